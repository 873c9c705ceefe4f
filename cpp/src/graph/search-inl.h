// Template bodies of HierarchicalNSW's query-time search: greedy descent through the upper
// levels, then a best-first search of level 0, unfiltered or filtered by label; and the exact
// search of a short list of labels. Included only by graph/hierarchical_nsw.cc.
//
// Level 0 is read without element locks, so searches must not overlap insertions (see the
// threading notes of hierarchical_nsw.h). A search allocates only its two heaps and the result.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <shared_mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "graph/hierarchical_nsw.h"
#include "graph/traversal-inl.h"
#include "parallel_for.h"

namespace hnsw {

namespace internal {

// exactSearchIsCheaper's constant: about how many distances a filtered walk measures per
// allowed element it must find, over the share of live elements allowed (each element it expands
// brings neighbours to measure, most of them refused). Measured on Fashion-MNIST (60,000 x 784,
// M 12, k 10): the two cost the same between 3% and 5% allowed at ef 10 and between 5% and 10%
// at ef 32 and 64; the constants the measurements imply lie between 4.5 and 22, and 8 picks the
// faster search at every point measured.
constexpr size_t kExactSearchFactor = 8;

}  // namespace internal

template <typename dist_t, typename data_t>
bool HierarchicalNSW<dist_t, data_t>::readyToSearch(const VisitedList* list) const {
  // A store whose first insertion failed holds a record but no entry point: nothing to find.
  if (cur_element_count == 0 || entryPoint_ == kNoEntryPoint) return false;
  if (list != nullptr && list->markCount < cur_element_count) {
    throw std::runtime_error("The visited list is too small for this index.");
  }
  return true;
}

template <typename dist_t, typename data_t>
typename HierarchicalNSW<dist_t, data_t>::ResultQueue HierarchicalNSW<dist_t, data_t>::toResults(
    DistanceQueue& candidates, size_t k) const {
  ResultQueue result;
  while (candidates.size() > k) candidates.pop();
  while (!candidates.empty()) {
    result.emplace(candidates.top().first, labelOf(candidates.top().second));
    candidates.pop();
  }
  return result;
}

template <typename dist_t, typename data_t>
typename HierarchicalNSW<dist_t, data_t>::ResultQueue HierarchicalNSW<dist_t, data_t>::searchKnn(
    const data_t* query, size_t k, VisitedList* list, long queryEf) {
  std::shared_lock<std::shared_mutex> resizeGuard(resizeLock_);
  if (!readyToSearch(list)) return ResultQueue();

  const tableint current =
      greedyDescent<internal::QuerySearch<false>>(query, entryPoint_, maxLevel_, 0);

  const size_t ef = queryEf >= 1 ? static_cast<size_t>(queryEf) : ef_;
  const size_t size = std::max(ef, k);
  const bool marked = deletedCount_.load(std::memory_order_relaxed) != 0;
  if (isView()) {
    DistanceQueue candidates =
        marked
            ? searchLayer<internal::QuerySearch<true, false, true>>(current, query, 0, size, list)
            : searchLayer<internal::QuerySearch<false, false, true>>(current, query, 0, size, list);
    return toResults(candidates, k);
  }
  DistanceQueue candidates = marked ? searchBaseLayerST<true, true>(current, query, size, list)
                                    : searchBaseLayerST<false, true>(current, query, size, list);
  return toResults(candidates, k);
}

template <typename dist_t, typename data_t>
typename HierarchicalNSW<dist_t, data_t>::ResultQueue
HierarchicalNSW<dist_t, data_t>::searchKnnFiltered(const data_t* query, size_t k,
                                                   const LabelFilter& filter, VisitedList* list,
                                                   long queryEf) {
  std::shared_lock<std::shared_mutex> resizeGuard(resizeLock_);
  if (!readyToSearch(list)) return ResultQueue();

  const size_t ef = queryEf >= 1 ? static_cast<size_t>(queryEf) : ef_;
  const size_t size = std::max(ef, k);
  const std::vector<labeltype>* labels = filter.allowedLabels();
  if (labels != nullptr && exactSearchIsCheaper(labels->size(), size)) {
    DistanceQueue nearest = measureLabels(query, k, *labels);
    return toResults(nearest, k);
  }

  const tableint current =
      greedyDescent<internal::QuerySearch<false>>(query, entryPoint_, maxLevel_, 0);
  const bool marked = deletedCount_.load(std::memory_order_relaxed) != 0;
  if (isView()) {
    DistanceQueue candidates = marked ? searchLayer<internal::QuerySearch<true, true, true>>(
                                            current, query, 0, size, list, &filter)
                                      : searchLayer<internal::QuerySearch<false, true, true>>(
                                            current, query, 0, size, list, &filter);
    return toResults(candidates, k);
  }
  DistanceQueue candidates =
      marked
          ? searchLayer<internal::QuerySearch<true, true>>(current, query, 0, size, list, &filter)
          : searchLayer<internal::QuerySearch<false, true>>(current, query, 0, size, list, &filter);
  return toResults(candidates, k);
}

template <typename dist_t, typename data_t>
typename HierarchicalNSW<dist_t, data_t>::ResultQueue
HierarchicalNSW<dist_t, data_t>::searchKnnScaled(const ScaledRanking<data_t>& ranking, size_t k,
                                                 const LabelFilter* filter, VisitedList* list,
                                                 long queryEf) {
  static_assert(std::is_same<dist_t, float>::value, "a scaled ranking is in single precision");
  std::shared_lock<std::shared_mutex> resizeGuard(resizeLock_);
  if (!readyToSearch(list)) return ResultQueue();

  const size_t ef = queryEf >= 1 ? static_cast<size_t>(queryEf) : ef_;
  const size_t size = std::max(ef, k);
  const std::vector<labeltype>* labels = filter != nullptr ? filter->allowedLabels() : nullptr;
  if (labels != nullptr && exactSearchIsCheaper(labels->size(), size)) {
    DistanceQueue nearest = measureLabels(nullptr, k, *labels, &ranking);
    return toResults(nearest, k);
  }

  using internal::QuerySearch;
  const tableint current = greedyDescent<QuerySearch<false, false, false, true>>(
      nullptr, entryPoint_, maxLevel_, 0, &ranking);
  const bool skipMarked = deletedCount_.load(std::memory_order_relaxed) != 0;
  auto search = [&](auto policy) {
    using Policy = decltype(policy);
    return searchLayer<Policy>(current, nullptr, 0, size, list, filter, &ranking);
  };
  // A view bounds the lists it reads from its mapping (see QuerySearch).
  DistanceQueue candidates;
  if (filter == nullptr) {
    candidates = isView() ? (skipMarked ? search(QuerySearch<true, false, true, true>())
                                        : search(QuerySearch<false, false, true, true>()))
                          : (skipMarked ? search(QuerySearch<true, false, false, true>())
                                        : search(QuerySearch<false, false, false, true>()));
  } else {
    candidates = isView() ? (skipMarked ? search(QuerySearch<true, true, true, true>())
                                        : search(QuerySearch<false, true, true, true>()))
                          : (skipMarked ? search(QuerySearch<true, true, false, true>())
                                        : search(QuerySearch<false, true, false, true>()));
  }
  return toResults(candidates, k);
}

template <typename dist_t, typename data_t>
HostedLinks HierarchicalNSW<dist_t, data_t>::findHostedLinks(const dist_t* scales,
                                                             size_t maxInDegree,
                                                             size_t hostsPerElement,
                                                             size_t numThreads) const {
  const size_t count = cur_element_count;
  std::vector<size_t> inDegree(count, 0);
  for (size_t id = 0; id < count; ++id) {
    const char* list = baseListOf(static_cast<tableint>(id));
    // Counts and ids are bounded: a view's lists may have been rewritten after their checks.
    for (size_t slot = 0, links = std::min<size_t>(listCount(list), baseDegree_); slot < links;
         ++slot) {
      const tableint neighbor = neighborAt(list, slot);
      if (neighbor < count) ++inDegree[neighbor];
    }
  }
  std::vector<tableint> guests;
  for (size_t id = 0; id < count; ++id) {
    if (inDegree[id] <= maxInDegree) guests.push_back(static_cast<tableint>(id));
  }

  // The hosts of guests[i] in hostSlots[i * hostsPerElement ...], kNoHost past the last.
  constexpr tableint kNoHost = std::numeric_limits<tableint>::max();
  std::vector<tableint> hostSlots(guests.size() * hostsPerElement, kNoHost);
  const size_t workers = workerCount(numThreads, guests.size());
  std::vector<std::vector<tableint>> candidateScratch(workers);
  std::vector<std::vector<std::pair<dist_t, tableint>>> nearScratch(workers);
  // A NaN distance ranks last; ties go to the smaller id.
  auto nearer = [](const std::pair<dist_t, tableint>& a, const std::pair<dist_t, tableint>& b) {
    if (std::isnan(a.first) || std::isnan(b.first))
      return !std::isnan(a.first) && std::isnan(b.first);
    return a < b;
  };
  ParallelFor(0, guests.size(), workers, [&](size_t i, size_t worker) {
    const tableint guest = guests[i];
    std::vector<tableint>& candidates = candidateScratch[worker];
    std::vector<std::pair<dist_t, tableint>>& near = nearScratch[worker];
    candidates.clear();
    near.clear();
    // The guest's own neighbours and theirs: a walk that reaches the guest's part of the graph
    // by the scaled distance expands some of them. Counts are capped and ids bounded: a view's
    // lists may have been rewritten after their checks.
    const char* list = baseListOf(guest);
    for (size_t slot = 0, links = std::min<size_t>(listCount(list), baseDegree_); slot < links;
         ++slot) {
      const tableint neighbor = neighborAt(list, slot);
      if (neighbor >= count) continue;
      candidates.push_back(neighbor);
      const char* second = baseListOf(neighbor);
      for (size_t next = 0, more = std::min<size_t>(listCount(second), baseDegree_); next < more;
           ++next) {
        candidates.push_back(neighborAt(second, next));
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const tableint candidate : candidates) {
      if (candidate >= count || candidate == guest) continue;
      const dist_t d = distance(dataOf(guest), dataOf(candidate));
      near.emplace_back(internal::scaledDistance(d, scales[candidate]), candidate);
    }
    const size_t hosts = std::min(near.size(), hostsPerElement);
    std::partial_sort(near.begin(), near.begin() + hosts, near.end(), nearer);
    for (size_t h = 0; h < hosts; ++h) hostSlots[i * hostsPerElement + h] = near[h].second;
  });

  // (host, guest) pairs.
  std::vector<std::pair<tableint, tableint>> pairs;
  for (size_t i = 0; i < guests.size(); ++i) {
    for (size_t h = 0; h < hostsPerElement; ++h) {
      const tableint host = hostSlots[i * hostsPerElement + h];
      if (host != kNoHost) pairs.emplace_back(host, guests[i]);
    }
  }
  std::sort(pairs.begin(), pairs.end());

  // A list counts at most this many guests; a host past it keeps the first ones.
  constexpr size_t kMostGuests = std::numeric_limits<unsigned short>::max();
  HostedLinks result;
  for (size_t i = 0; i < pairs.size();) {
    const tableint host = pairs[i].first;
    size_t end = i;
    while (end < pairs.size() && pairs[end].first == host) ++end;
    const size_t guests = std::min(end - i, kMostGuests);
    const size_t start = result.lists.size();
    result.hosts.push_back(host);
    result.offsets.push_back(start);
    result.lists.resize(start + kListHeaderBytes + guests * sizeof(tableint), 0);
    char* list = result.lists.data() + start;
    setListCount(list, static_cast<unsigned short>(guests));
    for (size_t slot = 0; slot < guests; ++slot) setNeighborAt(list, slot, pairs[i + slot].second);
    i = end;
  }
  return result;
}

template <typename dist_t, typename data_t>
bool HierarchicalNSW<dist_t, data_t>::exactSearchIsCheaper(size_t allowedCount, size_t ef) const {
  const size_t live = cur_element_count - deletedCount_.load(std::memory_order_relaxed);
  // In long double: the product of three sizes may exceed 64 bits.
  const long double allowed = static_cast<long double>(allowedCount);
  return allowed * allowed <= static_cast<long double>(internal::kExactSearchFactor) *
                                  static_cast<long double>(ef) * static_cast<long double>(live);
}

template <typename dist_t, typename data_t>
typename HierarchicalNSW<dist_t, data_t>::ResultQueue
HierarchicalNSW<dist_t, data_t>::searchLabelsExactly(const data_t* query, size_t k,
                                                     const std::vector<labeltype>& labels) {
  std::shared_lock<std::shared_mutex> resizeGuard(resizeLock_);
  if (!readyToSearch(nullptr)) return ResultQueue();
  DistanceQueue nearest = measureLabels(query, k, labels);
  return toResults(nearest, k);
}

template <typename dist_t, typename data_t>
typename HierarchicalNSW<dist_t, data_t>::DistanceQueue
HierarchicalNSW<dist_t, data_t>::measureLabels(const data_t* query, size_t k,
                                               const std::vector<labeltype>& labels,
                                               const ScaledRanking<data_t>* ranking) const {
  DistanceQueue nearest = internal::reservedQueue<DistanceQueue>(std::min(k, labels.size()) + 1);
  if (k == 0) return nearest;
  // With a ranking, `d` is its similarity until it is ranked here.
  auto offer = [&](tableint id, dist_t d) {
    if (ranking != nullptr) d = ranking->rank(d, id);
    if (nearest.size() < k) {
      nearest.emplace(d, id);
    } else if (d < nearest.top().first) {
      nearest.pop();
      nearest.emplace(d, id);
    }
  };
  // Elements are measured four at a time where the space has a four-way kernel, in list order,
  // so the result is the one single distances would give.
  const BatchKernel batch = kernels().batch;
  auto one = [&](const data_t* vector) {
    return ranking != nullptr ? ranking->kernels.single(ranking->query, vector, ranking->dim)
                              : distance(query, vector);
  };
  tableint group[4];
  size_t grouped = 0;
  for (const labeltype label : labels) {
    const auto found = labelMap_.find(label);
    if (found == labelMap_.end() || hasDeleteMark(found->second)) continue;
    const tableint id = found->second;
    if (ranking == nullptr && batch == nullptr) {
      offer(id, distance(query, dataOf(id)));
      continue;
    }
    internal::prefetch(dataOf(id));
    group[grouped++] = id;
    if (grouped < 4) continue;
    const data_t* vectors[4] = {dataOf(group[0]), dataOf(group[1]), dataOf(group[2]),
                                dataOf(group[3])};
    dist_t distances[4];
    if (ranking != nullptr) {
      ranking->kernels.batch(ranking->query, vectors, ranking->dim, distances);
    } else {
      batch(query, vectors, distFuncParam_, distances);
    }
    for (size_t i = 0; i < 4; ++i) offer(group[i], distances[i]);
    grouped = 0;
  }
  for (size_t i = 0; i < grouped; ++i) offer(group[i], one(dataOf(group[i])));
  return nearest;
}

template <typename dist_t, typename data_t>
template <bool filterDeleted, bool collectStats>
typename HierarchicalNSW<dist_t, data_t>::DistanceQueue
HierarchicalNSW<dist_t, data_t>::searchBaseLayerST(tableint entry, const data_t* query, size_t ef,
                                                   VisitedList* list) {
  return searchLayer<internal::QuerySearch<filterDeleted>>(entry, query, 0, ef, list);
}

}  // namespace hnsw
