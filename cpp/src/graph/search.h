// Query-time search of HierarchicalNSW: greedy descent through the upper levels, then a
// best-first search of level 0. Out-of-class members included at the end of hierarchical_nsw.h.
//
// Level 0 is read without element locks, so searches must not overlap insertions (see the
// threading notes of hierarchical_nsw.h). A search allocates only its two heaps and the result.
#pragma once

namespace hnsw {

namespace internal {

// Reserved storage for a search heap, so that growing it does not reallocate step by step.
template <typename Queue>
Queue reservedQueue(size_t capacity) {
  typename Queue::container_type storage;
  storage.reserve(capacity);
  return Queue(CompareByFirst(), std::move(storage));
}

}  // namespace internal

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

  tableint current = entryPoint_;
  dist_t best = distance(query, dataOf(current));
  const Kernels fourWay = kernels();
  for (int l = maxLevel_; l > 0; --l) {
    while (greedyStep(upperListOf(current, l), query, fourWay, best, current)) {
    }
  }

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
  VisitedList* visited = list;
  if (visited != nullptr) {
    visited->reset();
  } else {
    visited = visitedPool_->getFreeVisitedList();
  }
  VisitedList::Mark* const marks = visited->marks;
  const VisitedList::Mark mark = visited->currentMark;
  const Kernels fourWay = kernels();

  // Both heaps rarely exceed a few times ef; reserving avoids regrowth in the loop.
  const size_t reserve = std::min<size_t>(ef + 1, cur_element_count + 1);
  DistanceQueue results = internal::reservedQueue<DistanceQueue>(reserve);
  DistanceQueue frontier = internal::reservedQueue<DistanceQueue>(reserve * 2);
  dist_t bound;
  if (filterDeleted && hasDeleteMark(entry)) {
    bound = std::numeric_limits<dist_t>::max();
    frontier.emplace(-bound, entry);
  } else {
    const dist_t d = distance(query, dataOf(entry));
    results.emplace(d, entry);
    frontier.emplace(-d, entry);
    bound = d;
  }
  marks[entry] = mark;

  while (!frontier.empty()) {
    const std::pair<dist_t, tableint> nearest = frontier.top();
    if (-nearest.first > bound && (!filterDeleted || results.size() == ef)) break;
    frontier.pop();

    // Once the results are full, a neighbour at or past the bound is rejected whatever its
    // exact distance, and the bound only tightens while the list is handled.
    visitNeighbors(baseListOf(nearest.second), marks, mark, query, fourWay,
                   results.size() == ef ? &bound : nullptr,
                   [&](tableint candidate, dist_t d) {
                     if (results.size() < ef || d < bound) {
                       frontier.emplace(-d, candidate);
                       if (!filterDeleted || !hasDeleteMark(candidate)) {
                         results.emplace(d, candidate);
                       }
                       if (results.size() > ef) results.pop();
                       if (!results.empty()) bound = results.top().first;
                     }
                   });
  }
  if (list == nullptr) visitedPool_->releaseVisitedList(visited);
  return results;
}

}  // namespace hnsw
