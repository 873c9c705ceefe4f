// The distance spaces over two-byte float elements, Float16 and BFloat16: squared Euclidean
// distance and one minus the dot product.
//
// Every distance is, bit for bit, the Float32 kernel's distance (graph/float_kernels.h) of the
// decoded vectors: the shape chooseFloatKernel(dim) gives, its terms (x - y)^2 or x * y of the
// decoded floats and its order of additions. Decoding is exact, so a two-byte index measures its
// stored vectors exactly as a Float32 index holding the same values would. There is no clamping;
// a NaN element gives a NaN distance.
//
// Two paths compute the same bits: a portable one, and one with AVX2 and F16C (converting four or
// eight elements per instruction, two vectors to a 256-bit register in the four-way forms), chosen
// at run time where the processor has both. BRONTEL_PORTABLE_KERNELS leaves only the portable one.
// The kernels are pure functions, safe on any thread. This header holds the kernel tables that
// make EuclideanSpace and InnerProductSpace (graph/kernel_space.h) of Float16 and BFloat16 with
// ratio<1, 1>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ratio>
#include <stdexcept>
#include <string>

#include "float16.h"
#include "graph/kernel_space.h"
#include "graph/space.h"

namespace hnsw {

// The kernels for `dim` elements; each must be called with that same `dim`. Both distances have
// four-way forms, and the Euclidean one a bounded form too (abandoned at the Float32 kernels'
// check points, see kBoundCheckTerms). With `fast`, the AVX2 and F16C path where
// halfKernelsCanBeFast(); otherwise the portable path. The results are the same bits either way.
DistanceKernels<float, Float16> float16EuclideanKernels(size_t dim, bool fast = true);
DistanceKernels<float, Float16> float16InnerProductKernels(size_t dim, bool fast = true);
DistanceKernels<float, BFloat16> bfloat16EuclideanKernels(size_t dim, bool fast = true);
DistanceKernels<float, BFloat16> bfloat16InnerProductKernels(size_t dim, bool fast = true);

// True when this build has the AVX2 and F16C path and the processor runs it.
bool halfKernelsCanBeFast();

namespace internal {

// Bytes of one vector of n two-byte elements; refuses counts whose byte size does not fit size_t.
inline size_t halfVectorBytes(size_t n) {
  if (n > SIZE_MAX / 2) {
    throw std::runtime_error("A vector of " + std::to_string(n) +
                             " dimensions is too large to be stored.");
  }
  return n * 2;
}

template <typename data_t, DistanceKernels<float, data_t> (*kEuclidean)(size_t, bool),
          DistanceKernels<float, data_t> (*kInnerProduct)(size_t, bool)>
struct HalfKernelTable {
  static size_t dataSize(size_t dim) { return halfVectorBytes(dim); }
  static DistanceKernels<float, data_t> euclidean(size_t dim) { return kEuclidean(dim, true); }
  static DistanceKernels<float, data_t> innerProduct(size_t dim) {
    return kInnerProduct(dim, true);
  }
};

}  // namespace internal

template <>
struct SpaceKernels<float, Float16, std::ratio<1, 1>>
    : internal::HalfKernelTable<Float16, float16EuclideanKernels, float16InnerProductKernels> {};

template <>
struct SpaceKernels<float, BFloat16, std::ratio<1, 1>>
    : internal::HalfKernelTable<BFloat16, bfloat16EuclideanKernels, bfloat16InnerProductKernels> {};

}  // namespace hnsw
