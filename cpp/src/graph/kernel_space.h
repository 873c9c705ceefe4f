// The two concrete distance spaces, squared Euclidean distance and one minus the dot product, for
// every element type that has a kernel table.
//
// A kernel table is a specialisation of SpaceKernels<dist_t, data_t, scalefactor> with
//   static size_t dataSize(size_t dim);    bytes of one vector of dim elements; throws
//                                          std::runtime_error for a size that cannot be stored
//   static DistanceKernels<dist_t, data_t> euclidean(size_t dim);
//   static DistanceKernels<dist_t, data_t> innerProduct(size_t dim);
// where each DistanceKernels must be called with that same dim. Float vectors have theirs in
// graph/float_spaces.h, the one-byte element types in spaces8.h; a space of an element type can
// be made where its table is included. `scalefactor` is the value of one element step (1/127 for
// Float8), part of the type so that each storage type names its own table.
//
// A space picks its kernels once, in its constructor, and is immutable afterwards.
#pragma once

#include <cstddef>
#include <ratio>

#include "graph/space.h"

namespace hnsw {

template <typename dist_t, typename data_t, typename scalefactor>
struct SpaceKernels;

// Which of a table's kernels a space takes.
enum class Metric { kEuclidean, kInnerProduct };

// A space of dim elements that hands out the kernels of kMetric from the element type's table.
template <typename dist_t, typename data_t, typename scalefactor, Metric kMetric>
class KernelSpace : public Space<dist_t, data_t> {
  using Table = SpaceKernels<dist_t, data_t, scalefactor>;

 public:
  explicit KernelSpace(size_t dim)
      : kernels_(kMetric == Metric::kEuclidean ? Table::euclidean(dim) : Table::innerProduct(dim)),
        dataSize_(Table::dataSize(dim)),
        dim_(dim) {}

  size_t get_data_size() override { return dataSize_; }
  DistanceFunction<dist_t, data_t> get_dist_func() override { return kernels_.single; }
  size_t get_dist_func_param() override { return dim_; }
  BatchDistanceFunction<dist_t, data_t> get_batch_dist_func() override { return kernels_.batch; }
  BoundedBatchDistanceFunction<dist_t, data_t> get_bounded_batch_dist_func() override {
    return kernels_.bounded;
  }
  WideBatchDistanceFunction<dist_t, data_t> get_wide_batch_dist_func() override {
    return kernels_.wide;
  }
  BoundedWideBatchDistanceFunction<dist_t, data_t> get_bounded_wide_batch_dist_func() override {
    return kernels_.boundedWide;
  }

 private:
  DistanceKernels<dist_t, data_t> kernels_;
  size_t dataSize_;
  size_t dim_;
};

template <typename dist_t, typename data_t = dist_t, typename scalefactor = std::ratio<1, 1>>
class EuclideanSpace : public KernelSpace<dist_t, data_t, scalefactor, Metric::kEuclidean> {
 public:
  using KernelSpace<dist_t, data_t, scalefactor, Metric::kEuclidean>::KernelSpace;
};

template <typename dist_t, typename data_t = dist_t, typename scalefactor = std::ratio<1, 1>>
class InnerProductSpace : public KernelSpace<dist_t, data_t, scalefactor, Metric::kInnerProduct> {
 public:
  using KernelSpace<dist_t, data_t, scalefactor, Metric::kInnerProduct>::KernelSpace;
};

}  // namespace hnsw
