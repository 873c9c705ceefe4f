// The distance-space interface of the graph engine.
//
// A space knows the byte size of one stored vector and hands out a plain distance function with
// the parameter to pass it (the dimension count). Smaller distance means closer; distances are
// never square-rooted. Spaces are immutable after construction and safe to share between threads.
#pragma once

#include <cstddef>

namespace hnsw {

// (first vector, second vector, dimension count) -> distance. A plain function pointer so that the
// hot loops pay for one indirect call and nothing else.
template <typename dist_t, typename data_t>
using DistanceFunction = dist_t (*)(const data_t*, const data_t*, size_t);

template <typename dist_t, typename data_t>
class Space {
 public:
  virtual size_t get_data_size() = 0;
  virtual DistanceFunction<dist_t, data_t> get_dist_func() = 0;
  virtual size_t get_dist_func_param() = 0;
  virtual ~Space() = default;
};

}  // namespace hnsw

#include <ratio>

namespace hnsw {

// The concrete spaces, specialised per element type: float storage in float_spaces.h, one-byte
// storage (signed char, E4M3) in spaces8.h. `scalefactor` multiplies finished sums.
template <typename dist_t, typename data_t = dist_t, typename scalefactor = std::ratio<1, 1>>
class EuclideanSpace;
template <typename dist_t, typename data_t = dist_t, typename scalefactor = std::ratio<1, 1>>
class InnerProductSpace;

}  // namespace hnsw
