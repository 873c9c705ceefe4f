// The two distance spaces over 32-bit float vectors: squared Euclidean distance and one minus the
// dot product (a distance only for normalised or specially prepared vectors; the typed index
// prepares them).
//
// Each space picks its kernel once, from the dimension count, in its constructor (see
// float_kernels.h for the kernels and their fixed order of additions). Spaces are immutable after
// construction and may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ratio>
#include <stdexcept>
#include <string>

#include "graph/float_kernels.h"
#include "graph/space.h"

namespace hnsw {

namespace internal {

// Bytes of one float vector of n dimensions; refuses counts whose byte size does not fit size_t.
inline size_t floatVectorBytes(size_t n) {
  if (n > SIZE_MAX / sizeof(float)) {
    throw std::runtime_error("A vector of " + std::to_string(n) +
                             " dimensions is too large to be stored.");
  }
  return n * sizeof(float);
}

}  // namespace internal

// What both float spaces hold: the chosen kernel, the vector size and the dimension count.
class FloatSpace : public Space<float, float> {
 public:
  size_t get_data_size() override { return dataSize_; }
  DistanceFunction<float, float> get_dist_func() override { return distFunc_; }
  size_t get_dist_func_param() override { return dim_; }

 protected:
  FloatSpace(DistanceFunction<float, float> distFunc, size_t n)
      : distFunc_(distFunc), dataSize_(internal::floatVectorBytes(n)), dim_(n) {}

 private:
  DistanceFunction<float, float> distFunc_;
  size_t dataSize_;
  size_t dim_;
};

template <>
class EuclideanSpace<float, float, std::ratio<1, 1>> : public FloatSpace {
 public:
  explicit EuclideanSpace(size_t n) : FloatSpace(euclideanKernel(chooseFloatKernel(n)), n) {}
};

template <>
class InnerProductSpace<float, float, std::ratio<1, 1>> : public FloatSpace {
 public:
  explicit InnerProductSpace(size_t n) : FloatSpace(innerProductKernel(chooseFloatKernel(n)), n) {}
};

}  // namespace hnsw
