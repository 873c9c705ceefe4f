// EncodedNorms: the reciprocal norm of every stored vector of an index, by element, for searches
// that rank by the cosine of the vectors as stored rather than by the space's distance.
//
// Cosine indexes store unit vectors, but rounding into a one-byte storage type leaves their norms
// between about 0.87 and 0.98, so one minus the dot product no longer orders elements by angle.
// The table holds 1 / |v'| for each stored vector v' (spaces8.h: float8ReciprocalNorm,
// e4m3ReciprocalNorm), so that a search can rank by 1 - (1 - d) / |v'| = 1 - q.v' / |v'|. It is
// derived from the stored vectors alone: never saved, rebuilt when an index is loaded.
//
// Threading: set() may be called from several insertion workers at once (a mutex guards the
// table's growth). Searches read the table without a lock, so they must not overlap set(); the
// index never runs searches beside insertions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace brontel {

class EncodedNorms {
 public:
  // Stores `scale` for element `id`, growing the table to cover it (entries between read 0).
  // Throws std::bad_alloc when the table cannot grow.
  void set(uint32_t id, float scale);

  // The entries of elements 0 .. size() - 1.
  const float* data() const { return scales_.data(); }
  size_t size() const { return scales_.size(); }
  // Bytes the table holds (its capacity).
  uint64_t memoryBytes() const { return scales_.capacity() * sizeof(float); }

 private:
  std::mutex lock_;
  std::vector<float> scales_;
};

}  // namespace brontel
