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
// result bit for bit, on every build; they are pure functions, safe on any thread. A space picks
// its function once in its constructor and is immutable afterwards.
#pragma once

#include <cstddef>
#include <ratio>

#include "e4m3.h"
#include "graph/space.h"

namespace hnsw {

// 0 when a vector of `dim` elements is summed whole, otherwise the position K of the single cut.
// Whole when dim is a multiple of 4 or below 4; otherwise K is the largest of 128, 64, 32, 16, 8, 4
// below dim.
size_t byteSpaceSplit(size_t dim);

// The distance functions for `dim` elements, in the shape byteSpaceSplit(dim) gives. Each must
// be called with that same `dim` as its third argument.
DistanceFunction<float, signed char> float8EuclideanDistance(size_t dim);
DistanceFunction<float, signed char> float8InnerProductDistance(size_t dim);
DistanceFunction<float, E4M3> e4m3EuclideanDistance(size_t dim);
DistanceFunction<float, E4M3> e4m3InnerProductDistance(size_t dim);

// Distances from one query to four stored vectors at once: distances[k] is bit-identical to
// single(query, vectors[k], dim) for the function it was looked up from. The four sums overlap,
// each in its own order of additions.
template <typename data_t>
using BatchDistanceFunction = void (*)(const data_t* query, const data_t* const* vectors,
                                       size_t dim, float* distances);

// The four-way form of one of the E4M3 distance functions above, or nullptr for any other.
BatchDistanceFunction<E4M3> e4m3BatchDistanceFor(DistanceFunction<float, E4M3> single);

// The four-way form with an abandon bound, for the E4M3 Euclidean functions only (nullptr for any
// other): distances[k] is bit-identical to single(query, vectors[k], dim) whenever that is below
// `bound`, and otherwise some value that is not below `bound` either. A vector is abandoned, and
// the rest of it not read, once its exact partial sum reaches the bound: the terms are never
// negative and rounding is monotonic, so no later term can bring it back.
template <typename data_t>
using BoundedBatchDistanceFunction = void (*)(const data_t* query, const data_t* const* vectors,
                                              size_t dim, float bound, float* distances);
BoundedBatchDistanceFunction<E4M3> e4m3BoundedBatchDistanceFor(
    DistanceFunction<float, E4M3> single);

// True when this build evaluates the Float8 sums with SSE2 rather than the portable loops (the
// E4M3 sums are the same code everywhere).
bool byteKernelsUseSse2();

// The members and accessors shared by the four one-byte spaces.
template <typename data_t>
class ByteSpace : public Space<float, data_t> {
 public:
  size_t get_data_size() override { return dataSize_; }
  DistanceFunction<float, data_t> get_dist_func() override { return distFunc_; }
  size_t get_dist_func_param() override { return dim_; }

 protected:
  ByteSpace(DistanceFunction<float, data_t> distFunc, size_t dim)
      : distFunc_(distFunc), dataSize_(dim), dim_(dim) {}

 private:
  DistanceFunction<float, data_t> distFunc_;
  size_t dataSize_;  // one byte per element
  size_t dim_;
};

template <>
class EuclideanSpace<float, signed char, std::ratio<1, 127>> : public ByteSpace<signed char> {
 public:
  explicit EuclideanSpace(size_t dim) : ByteSpace(float8EuclideanDistance(dim), dim) {}
};

template <>
class InnerProductSpace<float, signed char, std::ratio<1, 127>> : public ByteSpace<signed char> {
 public:
  explicit InnerProductSpace(size_t dim) : ByteSpace(float8InnerProductDistance(dim), dim) {}
};

template <>
class EuclideanSpace<float, E4M3, std::ratio<1, 1>> : public ByteSpace<E4M3> {
 public:
  explicit EuclideanSpace(size_t dim) : ByteSpace(e4m3EuclideanDistance(dim), dim) {}
};

template <>
class InnerProductSpace<float, E4M3, std::ratio<1, 1>> : public ByteSpace<E4M3> {
 public:
  explicit InnerProductSpace(size_t dim) : ByteSpace(e4m3InnerProductDistance(dim), dim) {}
};

}  // namespace hnsw
