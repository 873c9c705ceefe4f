// The distance spaces over one-byte elements: Float8 (signed char b standing for b / 127) and E4M3,
// each with squared Euclidean distance and one minus the dot product.
//
// Every distance is defined by strictly sequential single-precision sums: terms (x - y)^2 or
// x * y of the element values, added in increasing position into an accumulator starting at 0.
// Float8 element values are the bytes as integers; the scale is applied to the finished sums:
// (S * c) * c for Euclidean and 1 - P * c2 for inner product, with c the float nearest to 1/127
// and c2 the float nearest to 1/16129. E4M3 element values are the decoded floats: S and 1 - P.
// There is no clamping; a NaN element (E4M3 only) gives a NaN distance.
//
// Shape: the dimension count alone decides whether a vector is summed whole or cut once at K into
// two sums (byteSpaceSplit); a split distance is (S1 * c) * c + (S2 * c) * c, 1 - (P1 + P2) * c2,
// S1 + S2 or 1 - (P1 + P2). The kernels may evaluate a sum in any way that yields the sequential
// result bit for bit, on every build; they are pure functions, safe on any thread. This header
// holds the kernel tables that make EuclideanSpace and InnerProductSpace (graph/kernel_space.h)
// of signed char with ratio<1, 127> (Float8) and of E4M3 with ratio<1, 1>.
#pragma once

#include <cstddef>
#include <ratio>

#include "e4m3.h"
#include "graph/kernel_space.h"
#include "graph/space.h"

namespace hnsw {

// 0 when a vector of `dim` elements is summed whole, otherwise the position K of the single cut.
// Whole when dim is a multiple of 4 or below 4; otherwise K is the largest of 128, 64, 32, 16, 8, 4
// below dim.
size_t byteSpaceSplit(size_t dim);

// The kernels for `dim` elements, in the shape byteSpaceSplit(dim) gives. Each must be called with
// that same `dim` as its third argument. Float8 has no four-way forms. E4M3 has four-way forms of
// both distances, and the Euclidean one a bounded form too: a vector is abandoned, and the rest
// of it not read, once its exact partial sum reaches the bound (the terms are never negative and
// rounding is monotonic, so no later term can bring it back).
DistanceKernels<float, signed char> float8EuclideanKernels(size_t dim);
DistanceKernels<float, signed char> float8InnerProductKernels(size_t dim);
DistanceKernels<float, E4M3> e4m3EuclideanKernels(size_t dim);
DistanceKernels<float, E4M3> e4m3InnerProductKernels(size_t dim);

// The reciprocal of the norm of a stored vector of `dim` elements, its element values decoded as
// the distances read them (b / 127 for Float8): 1 / sqrt(sum of squares), summed and rooted in
// double in increasing position and rounded once to float; 0 for a vector of zeros (no direction,
// so a cosine ranking puts it at distance 1 from every query), NaN where an element is NaN (E4M3).
float float8ReciprocalNorm(const signed char* vector, size_t dim);
float e4m3ReciprocalNorm(const E4M3* vector, size_t dim);

// The paths of the E4M3 sums: the portable one, the AVX2 one, and the AVX-512 one (the AVX2 path
// with 512-bit registers and byte lookups, on processors with AVX-512 F, BW, VL and VBMI).
enum class E4M3Path { kPortable, kAvx2, kAvx512 };

// True when this build has `path` and the processor runs it (always for kPortable).
bool e4m3PathRuns(E4M3Path path);

// The E4M3 kernels of one path, or of the portable one where `path` does not run. The forms above
// take the fastest path that runs. All paths give the same bits: they differ only in the order of
// sums that are exact in any order, and otherwise make the same additions in the same order.
DistanceKernels<float, E4M3> e4m3EuclideanKernels(size_t dim, E4M3Path path);
DistanceKernels<float, E4M3> e4m3InnerProductKernels(size_t dim, E4M3Path path);

// True when this build evaluates the Float8 sums with SSE2 rather than the portable loops.
bool byteKernelsUseSse2();

namespace internal {

// A kernel table of one-byte elements: a vector of dim elements takes dim bytes.
template <typename data_t, DistanceKernels<float, data_t> (*kEuclidean)(size_t),
          DistanceKernels<float, data_t> (*kInnerProduct)(size_t)>
struct ByteKernelTable {
  static size_t dataSize(size_t dim) { return dim; }
  static DistanceKernels<float, data_t> euclidean(size_t dim) { return kEuclidean(dim); }
  static DistanceKernels<float, data_t> innerProduct(size_t dim) { return kInnerProduct(dim); }
};

}  // namespace internal

template <>
struct SpaceKernels<float, signed char, std::ratio<1, 127>>
    : internal::ByteKernelTable<signed char, float8EuclideanKernels, float8InnerProductKernels> {};

template <>
struct SpaceKernels<float, E4M3, std::ratio<1, 1>>
    : internal::ByteKernelTable<E4M3, e4m3EuclideanKernels, e4m3InnerProductKernels> {};

}  // namespace hnsw
