// Helpers shared by the graph engine tests: random vectors, exact k-nearest neighbours, a small
// one-byte space, and building a float graph.
#pragma once

#include <algorithm>
#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"

namespace hnsw {
namespace testing {

// count x dim floats uniform in [-1, 1), row-major.
inline std::vector<float> randomVectors(size_t count, size_t dim, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count * dim);
  for (float& value : values) value = uniform(generator);
  return values;
}

// Labels of the k nearest rows of `base` to `query` under `distance`, nearest first.
template <typename Distance>
std::vector<labeltype> exactNeighbors(const std::vector<float>& base, size_t dim,
                                      const float* query, size_t k, Distance distance) {
  const size_t count = base.size() / dim;
  std::vector<std::pair<float, labeltype>> all(count);
  for (size_t i = 0; i < count; ++i) all[i] = {distance(query, &base[i * dim], dim), i};
  k = std::min(k, count);
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<labeltype> labels(k);
  for (size_t i = 0; i < k; ++i) labels[i] = all[i].second;
  return labels;
}

// Mean fraction of the exact k nearest found by searchKnn with the given ef.
template <typename Graph, typename Distance>
double recallAtK(Graph& graph, const std::vector<float>& base, const std::vector<float>& queries,
                 size_t dim, size_t k, long ef, Distance distance) {
  const size_t queryCount = queries.size() / dim;
  size_t found = 0;
  for (size_t q = 0; q < queryCount; ++q) {
    const float* query = &queries[q * dim];
    std::vector<labeltype> truth = exactNeighbors(base, dim, query, k, distance);
    auto results = graph.searchKnn(query, k, nullptr, ef);
    std::vector<labeltype> labels;
    while (!results.empty()) {
      labels.push_back(results.top().second);
      results.pop();
    }
    for (labeltype label : truth) {
      found += std::count(labels.begin(), labels.end(), label);
    }
  }
  return static_cast<double>(found) / static_cast<double>(queryCount * k);
}

inline float plainSquaredDistance(const float* a, const float* b, size_t dim) {
  float sum = 0;
  for (size_t i = 0; i < dim; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

// A one-byte space: squared difference of signed bytes. Enough to exercise records whose size
// is not a multiple of 4 (unaligned labels and lists).
class ByteSpace : public Space<float, signed char> {
 public:
  explicit ByteSpace(size_t dim) : dim_(dim) {}
  size_t get_data_size() override { return dim_; }
  DistanceFunction<float, signed char> get_dist_func() override { return distance; }
  size_t get_dist_func_param() override { return dim_; }

  static float distance(const signed char* a, const signed char* b, size_t dim) {
    float sum = 0;
    for (size_t i = 0; i < dim; ++i) {
      const float d = static_cast<float>(a[i]) - static_cast<float>(b[i]);
      sum += d * d;
    }
    return sum;
  }

 private:
  size_t dim_;
};

using FloatGraph = HierarchicalNSW<float, float>;

// Adds rows 0..count-1 of `vectors` under labels equal to their row numbers.
inline void addRows(FloatGraph& graph, const std::vector<float>& vectors, size_t dim) {
  for (size_t i = 0; i < vectors.size() / dim; ++i) graph.addPoint(&vectors[i * dim], i);
}

}  // namespace testing
}  // namespace hnsw
