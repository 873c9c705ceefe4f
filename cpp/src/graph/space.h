// The distance-space interface of the graph engine.
//
// A space knows the byte size of one stored vector and hands out a plain distance function with
// the parameter to pass it (the dimension count) and, where its element type has them, the
// four-way and wide forms of that function. Smaller distance means closer; distances are never
// square-rooted. Spaces are immutable after construction and safe to share between threads. The
// graph copies what a space hands out, so a space need only live while a graph is made or loaded.
#pragma once

#include <cstddef>

namespace hnsw {

// (first vector, second vector, dimension count) -> distance. A plain function pointer so that the
// hot loops pay for one indirect call and nothing else.
template <typename dist_t, typename data_t>
using DistanceFunction = dist_t (*)(const data_t*, const data_t*, size_t);

// Distances from one query to four vectors at once: distances[k] is bit-identical to
// single(query, vectors[k], dim) for the distance function it belongs to. The four sums may
// overlap, each in its own order of additions.
template <typename dist_t, typename data_t>
using BatchDistanceFunction = void (*)(const data_t* query, const data_t* const* vectors,
                                       size_t dim, dist_t* distances);

// The four-way form with an abandon bound: distances[k] is bit-identical to
// single(query, vectors[k], dim) whenever that is below `bound`, and otherwise some value that is
// not below `bound` either (its computation may be cut short, and the rest of the vector unread).
template <typename dist_t, typename data_t>
using BoundedBatchDistanceFunction = void (*)(const data_t* query, const data_t* const* vectors,
                                              size_t dim, dist_t bound, dist_t* distances);

// The most vectors one wide call measures.
constexpr size_t kWideBatch = 16;

// Distances from one query to `count` vectors, 1 <= count <= kWideBatch: distances[k] is
// bit-identical to single(query, vectors[k], dim) for k < count. Only distances[0 .. count) are
// written.
template <typename dist_t, typename data_t>
using WideBatchDistanceFunction = void (*)(const data_t* query, const data_t* const* vectors,
                                           size_t count, size_t dim, dist_t* distances);

// The wide form with an abandon bound, as BoundedBatchDistanceFunction is to the four-way form:
// distances[k] is bit-identical to single(query, vectors[k], dim) whenever that is below `bound`,
// and otherwise some value that is not below `bound` either.
template <typename dist_t, typename data_t>
using BoundedWideBatchDistanceFunction = void (*)(const data_t* query, const data_t* const* vectors,
                                                  size_t count, size_t dim, dist_t bound,
                                                  dist_t* distances);

// One distance function and its many-vector forms, any of which may be null. A bounded form is
// only used beside its plain form.
template <typename dist_t, typename data_t>
struct DistanceKernels {
  DistanceFunction<dist_t, data_t> single = nullptr;
  BatchDistanceFunction<dist_t, data_t> batch = nullptr;
  BoundedBatchDistanceFunction<dist_t, data_t> bounded = nullptr;
  WideBatchDistanceFunction<dist_t, data_t> wide = nullptr;
  BoundedWideBatchDistanceFunction<dist_t, data_t> boundedWide = nullptr;
};

template <typename dist_t, typename data_t>
class Space {
 public:
  virtual size_t get_data_size() = 0;
  virtual DistanceFunction<dist_t, data_t> get_dist_func() = 0;
  virtual size_t get_dist_func_param() = 0;
  // The four-way form of get_dist_func(), or null where there is none (the default).
  virtual BatchDistanceFunction<dist_t, data_t> get_batch_dist_func() { return nullptr; }
  // The four-way form of get_dist_func() with an abandon bound, or null (the default).
  virtual BoundedBatchDistanceFunction<dist_t, data_t> get_bounded_batch_dist_func() {
    return nullptr;
  }
  // The wide form of get_dist_func(), or null (the default).
  virtual WideBatchDistanceFunction<dist_t, data_t> get_wide_batch_dist_func() { return nullptr; }
  // The wide form with an abandon bound, or null (the default).
  virtual BoundedWideBatchDistanceFunction<dist_t, data_t> get_bounded_wide_batch_dist_func() {
    return nullptr;
  }
  virtual ~Space() = default;
};

}  // namespace hnsw
