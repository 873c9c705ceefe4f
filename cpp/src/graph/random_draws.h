// RandomDraws: the two random generators of a graph and the draws made from them, so that a
// graph built from the same seed and the same insertions is the same on every platform.
//
// levelRng_ gives the level of each new element (exponential, scale levelMultiplier_);
// updateRng_ samples the neighbours whose lists an update rebuilds. Both are minimal-standard
// generators, and the draws are computed from their outputs here rather than by the standard
// library's distributions, whose results differ between implementations. Draws may be made
// from any number of threads: randomLock_ serialises them.
#pragma once

#include <cstddef>
#include <mutex>
#include <random>

namespace hnsw {

namespace internal {

// The state of a minimal-standard generator seeded with `seed`, as the standard engine computes
// it (seed modulo 2^31 - 1, and 1 instead of 0), done in 64 bits on every platform.
inline std::minstd_rand0 seededGenerator(size_t seed) {
  size_t state = seed % std::minstd_rand0::modulus;
  return std::minstd_rand0(static_cast<std::minstd_rand0::result_type>(state == 0 ? 1 : state));
}

}  // namespace internal

class RandomDraws {
 public:
  // Seeds levelRng_ with `seed` and updateRng_ with seed + 1.
  void seedGenerators(size_t seed);

  // A level drawn from levelRng_ (two outputs of the generator): floor(-ln(u) * levelMultiplier_)
  // for u uniform in (0, 1).
  int drawLevel();
  // A uniform float in [0, 1) from one output of updateRng_.
  float drawSampleProbability();

  double levelMultiplier_ = 0.0;
  std::minstd_rand0 levelRng_;
  std::minstd_rand0 updateRng_;
  // Serialises draws from levelRng_ and updateRng_.
  std::mutex randomLock_;
};

}  // namespace hnsw
