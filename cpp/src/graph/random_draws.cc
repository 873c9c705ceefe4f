#include "graph/random_draws.h"

#include <cmath>

namespace hnsw {

void RandomDraws::seedGenerators(size_t seed) {
  levelRng_ = internal::seededGenerator(seed);
  updateRng_ = internal::seededGenerator(seed + 1);
}

int RandomDraws::drawLevel() {
  // The two-output canonical draw of the standard uniform_real_distribution<double>, written out
  // so the levels do not depend on the standard library.
  constexpr double kRange = 2147483646.0;             // outputs are 1 .. 2^31 - 2
  constexpr double kDivisor = 4611686009837453312.0;  // kRange^2 rounded to double
  unsigned long first, second;
  {
    std::lock_guard<std::mutex> guard(randomLock_);
    first = levelRng_();
    second = levelRng_();
  }
  double u = (static_cast<double>(first - 1) + static_cast<double>(second - 1) * kRange) / kDivisor;
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  // u = 0 would give an infinite level; the smallest positive draw bounds it instead.
  if (u <= 0.0) u = 1.0 / kDivisor;
  return static_cast<int>(-std::log(u) * levelMultiplier_);
}

float RandomDraws::drawSampleProbability() {
  unsigned long output;
  {
    std::lock_guard<std::mutex> guard(randomLock_);
    output = updateRng_();
  }
  float u = static_cast<float>(output - 1) / 2147483648.0f;
  if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
  return u;
}

}  // namespace hnsw
