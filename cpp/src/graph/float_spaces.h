// The kernel table of 32-bit float vectors, which makes EuclideanSpace<float> and
// InnerProductSpace<float> (graph/kernel_space.h): squared Euclidean distance and one minus the
// dot product (a distance only for normalised or specially prepared vectors; the typed index
// prepares them).
//
// The kernel is picked from the dimension count (see float_kernels.h for the kernels and their
// fixed order of additions), with its four-way forms in 256-bit registers where the processor has
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ratio>
#include <stdexcept>
#include <string>

#include "graph/float_kernels.h"
#include "graph/kernel_space.h"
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

inline DistanceKernels<float, float> floatKernels(DistanceFunction<float, float> single) {
  return {single, batchKernelFor(single), boundedBatchKernelFor(single)};
}

}  // namespace internal

template <>
struct SpaceKernels<float, float, std::ratio<1, 1>> {
  static size_t dataSize(size_t n) { return internal::floatVectorBytes(n); }
  static DistanceKernels<float, float> euclidean(size_t n) {
    return internal::floatKernels(euclideanKernel(chooseFloatKernel(n)));
  }
  static DistanceKernels<float, float> innerProduct(size_t n) {
    return internal::floatKernels(innerProductKernel(chooseFloatKernel(n)));
  }
};

}  // namespace hnsw
