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

// A space that hands out a fixed set of kernels.
template <typename dist_t, typename data_t>
class KernelSpace : public Space<dist_t, data_t> {
 public:
  size_t get_data_size() override { return dataSize_; }
  DistanceFunction<dist_t, data_t> get_dist_func() override { return kernels_.single; }
  size_t get_dist_func_param() override { return dim_; }
  BatchDistanceFunction<dist_t, data_t> get_batch_dist_func() override { return kernels_.batch; }
  BoundedBatchDistanceFunction<dist_t, data_t> get_bounded_batch_dist_func() override {
    return kernels_.bounded;
  }

 protected:
  KernelSpace(DistanceKernels<dist_t, data_t> kernels, size_t dataSize, size_t dim)
      : kernels_(kernels), dataSize_(dataSize), dim_(dim) {}

 private:
  DistanceKernels<dist_t, data_t> kernels_;
  size_t dataSize_;
  size_t dim_;
};

template <typename dist_t, typename data_t = dist_t, typename scalefactor = std::ratio<1, 1>>
class EuclideanSpace : public KernelSpace<dist_t, data_t> {
  using Table = SpaceKernels<dist_t, data_t, scalefactor>;

 public:
  explicit EuclideanSpace(size_t dim)
      : KernelSpace<dist_t, data_t>(Table::euclidean(dim), Table::dataSize(dim), dim) {}
};

template <typename dist_t, typename data_t = dist_t, typename scalefactor = std::ratio<1, 1>>
class InnerProductSpace : public KernelSpace<dist_t, data_t> {
  using Table = SpaceKernels<dist_t, data_t, scalefactor>;

 public:
  explicit InnerProductSpace(size_t dim)
      : KernelSpace<dist_t, data_t>(Table::innerProduct(dim), Table::dataSize(dim), dim) {}
};

}  // namespace hnsw
