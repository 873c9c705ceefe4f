// The abstract nearest-neighbour structure that the typed index holds: insertion, k-nearest
// search and saving. HierarchicalNSW is its one implementation.
#pragma once

#include <cstddef>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "graph/types.h"
#include "graph/visited_list.h"

namespace hnsw {

template <typename dist_t, typename data_t>
class AlgorithmInterface {
 public:
  // Adds `data` (one stored vector in the storage type, copied) under `label`; a label already
  // present gets the new vector.
  virtual void addPoint(const data_t* data, labeltype label) = 0;

  // The k nearest non-deleted elements as (distance, label) pairs, largest pair on top. `list`
  // may be null (a pooled list is used); a queryEf below 1 stands for the structure's default.
  virtual std::priority_queue<std::pair<dist_t, labeltype>> searchKnn(const data_t* query, size_t k,
                                                                      VisitedList* list = nullptr,
                                                                      long queryEf = -1) = 0;

  // searchKnn with defaults, as a vector ordered nearest first (increasing (distance, label)).
  virtual std::vector<std::pair<dist_t, labeltype>> searchKnnCloserFirst(const data_t* query,
                                                                         size_t k) {
    std::priority_queue<std::pair<dist_t, labeltype>> results = searchKnn(query, k, nullptr, -1);
    std::vector<std::pair<dist_t, labeltype>> ordered(results.size());
    for (size_t i = ordered.size(); i > 0; --i) {
      ordered[i - 1] = results.top();
      results.pop();
    }
    return ordered;
  }

  virtual void saveIndex(const std::string& path) = 0;

  virtual ~AlgorithmInterface() = default;
};

}  // namespace hnsw
