// Template bodies of HierarchicalNSW's query-time search: greedy descent through the upper
// levels, then a best-first search of level 0. Included only by graph/hierarchical_nsw.cc.
//
// Level 0 is read without element locks, so searches must not overlap insertions (see the
// threading notes of hierarchical_nsw.h). A search allocates only its two heaps and the result.
#pragma once

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <stdexcept>

#include "graph/hierarchical_nsw.h"
#include "graph/traversal-inl.h"

namespace hnsw {

template <typename dist_t, typename data_t>
typename HierarchicalNSW<dist_t, data_t>::ResultQueue HierarchicalNSW<dist_t, data_t>::searchKnn(
    const data_t* query, size_t k, VisitedList* list, long queryEf) {
  std::shared_lock<std::shared_mutex> resizeGuard(resizeLock_);
  ResultQueue result;
  // A store whose first insertion failed holds a record but no entry point: nothing to find.
  if (cur_element_count == 0 || entryPoint_ == kNoEntryPoint) return result;
  if (list != nullptr && list->markCount < cur_element_count) {
    throw std::runtime_error("The visited list is too small for this index.");
  }

  const tableint current =
      greedyDescent<internal::QuerySearch<false>>(query, entryPoint_, maxLevel_, 0);

  const size_t ef = queryEf >= 1 ? static_cast<size_t>(queryEf) : ef_;
  const size_t size = std::max(ef, k);
  DistanceQueue candidates = deletedCount_.load(std::memory_order_relaxed) != 0
                                 ? searchBaseLayerST<true, true>(current, query, size, list)
                                 : searchBaseLayerST<false, true>(current, query, size, list);
  while (candidates.size() > k) candidates.pop();
  while (!candidates.empty()) {
    result.emplace(candidates.top().first, labelOf(candidates.top().second));
    candidates.pop();
  }
  return result;
}

template <typename dist_t, typename data_t>
template <bool filterDeleted, bool collectStats>
typename HierarchicalNSW<dist_t, data_t>::DistanceQueue
HierarchicalNSW<dist_t, data_t>::searchBaseLayerST(tableint entry, const data_t* query, size_t ef,
                                                   VisitedList* list) {
  return searchLayer<internal::QuerySearch<filterDeleted>>(entry, query, 0, ef, list);
}

}  // namespace hnsw
