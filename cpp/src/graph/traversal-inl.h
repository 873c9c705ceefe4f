// Template bodies of HierarchicalNSW's traversal: visiting a list's neighbours with four-way
// distances, one step of a greedy descent, and the best-first search of one level that both
// insertion and queries run. Included only by graph/hierarchical_nsw.cc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "graph/hierarchical_nsw.h"

namespace hnsw {

namespace internal {

// Locality 3 fetches into every cache level; 2 into the outer caches only, for the bulk of a
// vector, which would otherwise push the query and the visited marks out of the first-level cache
// before it is read.
template <int kLocality = 3>
inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 0, kLocality);
#else
  (void)address;
#endif
}

// Reserved storage for a search heap, so that growing it does not reallocate step by step.
template <typename Queue>
Queue reservedQueue(size_t capacity) {
  typename Queue::container_type storage;
  storage.reserve(capacity);
  return Queue(CompareByFirst(), std::move(storage));
}

// Ids a building search copies a list into before expanding it (GraphStore::copyListUnlocked);
// a longer list is expanded in place under its lock. Room for level 0 of M up to 64.
constexpr size_t kSnapshotIds = 128;
struct ListSnapshot {
  alignas(tableint) char bytes[GraphStore::kListHeaderBytes + kSnapshotIds * sizeof(tableint)];
};

// The policies of HierarchicalNSW::searchLayer and greedyDescent.
//   kSkipMarked     marked elements are explored but never returned, so the search ends only once
//                   the results are full (or nothing is left to explore)
//   kFilterLabels   likewise for elements whose label the search's LabelFilter refuses
//   kLockLists      each list is read under its element's lock, as other builders write lists;
//                   a descent waits for an element still being linked on the level it reads
//   kBaseLevelOnly  the level is always 0
//   kReserveHeaps   the heaps are reserved up front for ef + 1 results (the element count is read
//                   for it, so only where no insertion runs alongside)
//   kBoundLists     every list count read is capped at its capacity and every neighbour id at or
//                   beyond the element count is passed over: for a read-only view, whose file
//                   may be rewritten after its checks (a store that owns its records was checked
//                   once and needs no compare per neighbour)
//   kScaled         distances are those of searchKnnScaled (the ScaledRanking's ranks), and
//                   none is cut short; the data_t query is not read
struct BuildingSearch {
  static constexpr bool kSkipMarked = true;
  static constexpr bool kFilterLabels = false;
  static constexpr bool kLockLists = true;
  static constexpr bool kBaseLevelOnly = false;
  static constexpr bool kReserveHeaps = false;
  static constexpr bool kBoundLists = false;
  static constexpr bool kScaled = false;
};

template <bool filterDeleted, bool filterLabels = false, bool boundLists = false,
          bool scaled = false>
struct QuerySearch {
  static constexpr bool kSkipMarked = filterDeleted;
  static constexpr bool kFilterLabels = filterLabels;
  static constexpr bool kLockLists = false;
  static constexpr bool kBaseLevelOnly = true;
  static constexpr bool kReserveHeaps = true;
  static constexpr bool kBoundLists = boundLists;
  static constexpr bool kScaled = scaled;
};

// The distance searchKnnScaled ranks by, for the space's distance d = 1 - s and the element's
// scale: 1 - s * scale.
template <typename dist_t>
inline dist_t scaledDistance(dist_t d, dist_t scale) {
  return dist_t(1) - (dist_t(1) - d) * scale;
}

// Hands a pooled visited list back when the search that borrowed it leaves, also by an exception
// (a filter may throw).
class PooledListRelease {
 public:
  PooledListRelease(VisitedListPool* pool, VisitedList* list) : pool_(pool), list_(list) {}
  ~PooledListRelease() {
    if (list_ != nullptr) pool_->releaseVisitedList(list_);
  }
  PooledListRelease(const PooledListRelease&) = delete;
  PooledListRelease& operator=(const PooledListRelease&) = delete;

 private:
  VisitedListPool* pool_;
  VisitedList* list_;
};

}  // namespace internal

template <typename dist_t, typename data_t>
template <bool kBoundLists, typename OnNeighbor>
void HierarchicalNSW<dist_t, data_t>::visitNeighbors(const char* list, VisitedList::Mark* marks,
                                                     VisitedList::Mark mark, const data_t* query,
                                                     const Kernels& kernels,
                                                     const dist_t* abandonAt,
                                                     OnNeighbor onNeighbor) const {
  const BatchKernel batch = kernels.batch;
  const BoundedKernel bounded = abandonAt != nullptr ? kernels.bounded : nullptr;
  auto four = [&](const data_t* const* vectors, dist_t* out) {
    if (bounded != nullptr) {
      bounded(query, vectors, distFuncParam_, *abandonAt, out);
    } else {
      batch(query, vectors, distFuncParam_, out);
    }
  };
  const WideKernel wide = kernels.wide;
  const BoundedWideKernel boundedWide = abandonAt != nullptr ? kernels.boundedWide : nullptr;
  auto many = [&](const data_t* const* vectors, size_t group, dist_t* out) {
    if (boundedWide != nullptr) {
      boundedWide(query, vectors, group, distFuncParam_, *abandonAt, out);
    } else {
      wide(query, vectors, group, distFuncParam_, out);
    }
  };
  // Lists are processed in chunks so the scratch space stays on the stack whatever the count.
  constexpr size_t kChunk = 64;
  constexpr size_t kCacheLine = 64;
  // Vectors are prefetched in two steps: the first lines of every pending vector when it is
  // found, the rest of a group of four (into the outer caches) while the group before it is
  // being computed, so that memory and arithmetic overlap without flooding the fill buffers.
  constexpr size_t kLeadBytes = 2 * kCacheLine;
  tableint pending[kChunk];
  dist_t distances[kChunk];
  const size_t leadBytes = std::min(dataSize_, kLeadBytes);
  auto prefetchLead = [&](tableint id) {
    const char* vector = reinterpret_cast<const char*>(dataOf(id));
    for (size_t offset = 0; offset < leadBytes; offset += kCacheLine) {
      internal::prefetch(vector + offset);
    }
  };
  auto prefetchRest = [&](tableint id) {
    const char* vector = reinterpret_cast<const char*>(dataOf(id));
    for (size_t offset = leadBytes; offset < dataSize_; offset += kCacheLine) {
      internal::prefetch<2>(vector + offset);
    }
  };
  // Bounded lists are level-0 lists (kBaseLevelOnly searches).
  const size_t count =
      kBoundLists ? std::min<size_t>(listCount(list), baseDegree_) : listCount(list);
  for (size_t start = 0; start < count; start += kChunk) {
    const size_t end = std::min(count, start + kChunk);
    for (size_t i = start; i < end; ++i) internal::prefetch(marks + neighborAt(list, i));
    // Without a branch on the marks, which no predictor can guess: every id is written to
    // `pending` and kept only when it was not yet marked, and every vector's first lines are
    // prefetched (one already visited was read recently and costs the prefetch little).
    size_t gathered = 0;
    for (size_t i = start; i < end; ++i) {
      const tableint id = neighborAt(list, i);
      if (kBoundLists && id >= cur_element_count) continue;
      const bool fresh = marks[id] != mark;
      marks[id] = mark;
      pending[gathered] = id;
      gathered += fresh;
      prefetchLead(id);
    }
    size_t j = 0;
    if (wide != nullptr) {
      // Groups of kWideBatch, the rest of the next group prefetched while one is computed.
      for (size_t k = 0; k < std::min(gathered, kWideBatch); ++k) prefetchRest(pending[k]);
      for (; j < gathered; j += kWideBatch) {
        const size_t group = std::min(kWideBatch, gathered - j);
        for (size_t k = j + kWideBatch; k < std::min(gathered, j + 2 * kWideBatch); ++k) {
          prefetchRest(pending[k]);
        }
        const data_t* vectors[kWideBatch];
        for (size_t k = 0; k < group; ++k) vectors[k] = dataOf(pending[j + k]);
        many(vectors, group, distances + j);
      }
      for (j = 0; j < gathered; ++j) onNeighbor(pending[j], distances[j]);
      continue;
    }
    for (size_t k = 0; k < std::min<size_t>(gathered, 4); ++k) {
      prefetchRest(pending[k]);
    }
    if (batch != nullptr) {
      for (; j + 4 <= gathered; j += 4) {
        for (size_t k = j + 4; k < std::min(gathered, j + 8); ++k) {
          prefetchRest(pending[k]);
        }
        const data_t* vectors[4] = {dataOf(pending[j]), dataOf(pending[j + 1]),
                                    dataOf(pending[j + 2]), dataOf(pending[j + 3])};
        four(vectors, distances + j);
      }
    }
    // Two or three left over: one four-way call (the last vector repeated) beats separate ones.
    if (batch != nullptr && gathered - j >= 2) {
      const data_t* vectors[4];
      dist_t padded[4];
      for (size_t k = 0; k < 4; ++k) vectors[k] = dataOf(pending[std::min(j + k, gathered - 1)]);
      four(vectors, padded);
      for (; j < gathered; ++j) distances[j] = padded[j % 4];
    }
    for (; j < gathered; ++j) distances[j] = distance(query, dataOf(pending[j]));
    for (j = 0; j < gathered; ++j) onNeighbor(pending[j], distances[j]);
  }
}

template <typename dist_t, typename data_t>
template <bool kBoundLists, typename OnNeighbor>
void HierarchicalNSW<dist_t, data_t>::visitNeighborsScaled(const char* list,
                                                           VisitedList::Mark* marks,
                                                           VisitedList::Mark mark,
                                                           const ScaledRanking<data_t>& ranking,
                                                           OnNeighbor onNeighbor) const {
  // visitNeighbors' walk with the ranking's kernels, none cut short; written apart so that the
  // default walk stays exactly as it was compiled.
  const SimilarityKernels<data_t> kernels = ranking.kernels;
  const float* query = ranking.query;
  const size_t dim = ranking.dim;
  constexpr size_t kChunk = 64;
  constexpr size_t kCacheLine = 64;
  constexpr size_t kLeadBytes = 2 * kCacheLine;
  tableint pending[kChunk];
  dist_t similarities[kChunk];
  const size_t leadBytes = std::min(dataSize_, kLeadBytes);
  auto prefetchLead = [&](tableint id) {
    const char* vector = reinterpret_cast<const char*>(dataOf(id));
    for (size_t offset = 0; offset < leadBytes; offset += kCacheLine) {
      internal::prefetch(vector + offset);
    }
  };
  auto prefetchRest = [&](tableint id) {
    const char* vector = reinterpret_cast<const char*>(dataOf(id));
    for (size_t offset = leadBytes; offset < dataSize_; offset += kCacheLine) {
      internal::prefetch<2>(vector + offset);
    }
  };
  // Bounded lists are level-0 lists, as in visitNeighbors.
  const size_t count =
      kBoundLists ? std::min<size_t>(listCount(list), baseDegree_) : listCount(list);
  for (size_t start = 0; start < count; start += kChunk) {
    const size_t end = std::min(count, start + kChunk);
    for (size_t i = start; i < end; ++i) internal::prefetch(marks + neighborAt(list, i));
    size_t gathered = 0;
    for (size_t i = start; i < end; ++i) {
      const tableint id = neighborAt(list, i);
      if (kBoundLists && id >= cur_element_count) continue;
      if (marks[id] == mark) continue;
      marks[id] = mark;
      pending[gathered++] = id;
      prefetchLead(id);
    }
    for (size_t k = 0; k < std::min<size_t>(gathered, 4); ++k) prefetchRest(pending[k]);
    size_t j = 0;
    for (; j + 4 <= gathered; j += 4) {
      for (size_t k = j + 4; k < std::min(gathered, j + 8); ++k) prefetchRest(pending[k]);
      const data_t* vectors[4] = {dataOf(pending[j]), dataOf(pending[j + 1]),
                                  dataOf(pending[j + 2]), dataOf(pending[j + 3])};
      kernels.batch(query, vectors, dim, similarities + j);
    }
    if (gathered - j >= 2) {
      const data_t* vectors[4];
      dist_t padded[4];
      for (size_t k = 0; k < 4; ++k) vectors[k] = dataOf(pending[std::min(j + k, gathered - 1)]);
      kernels.batch(query, vectors, dim, padded);
      for (; j < gathered; ++j) similarities[j] = padded[j % 4];
    }
    for (; j < gathered; ++j) similarities[j] = kernels.single(query, dataOf(pending[j]), dim);
    for (j = 0; j < gathered; ++j) onNeighbor(pending[j], similarities[j]);
  }
}

template <typename dist_t, typename data_t>
template <bool kScaled>
bool HierarchicalNSW<dist_t, data_t>::greedyStep(const char* list, const data_t* query,
                                                 const Kernels& kernels, dist_t& best,
                                                 tableint& current,
                                                 const ScaledRanking<data_t>* ranking) const {
  // Groups of four as in visitNeighbors, written apart on purpose (hot path): a descent checks
  // every id and takes no marks, prefetches or chunks, which the shared form would test per group.
  const BatchKernel batch = kernels.batch;
  // `best` only falls while a group is considered, so a distance not below its value at the
  // group's start is never taken.
  // A scaled distance may fall below `best` from a space distance above it: nothing is cut short.
  const BoundedKernel bounded = kScaled ? nullptr : kernels.bounded;
  auto four = [&](const data_t* const* vectors, dist_t* out) {
    if constexpr (kScaled) {
      ranking->kernels.batch(ranking->query, vectors, ranking->dim, out);
    } else if (bounded != nullptr) {
      bounded(query, vectors, distFuncParam_, best, out);
    } else {
      batch(query, vectors, distFuncParam_, out);
    }
  };
  auto one = [&](const data_t* vector) {
    if constexpr (kScaled) {
      return ranking->kernels.single(ranking->query, vector, ranking->dim);
    } else {
      return distance(query, vector);
    }
  };
  const size_t count = listCount(list);
  bool moved = false;
  // With kScaled, `d` is the ranking's similarity until it is ranked here.
  auto consider = [&](tableint candidate, dist_t d) {
    if constexpr (kScaled) d = ranking->rank(d, candidate);
    if (d < best) {
      best = d;
      current = candidate;
      moved = true;
    }
  };
  auto checked = [&](size_t i) {
    const tableint candidate = neighborAt(list, i);
    if (candidate >= allocatedRecords_) throw std::runtime_error("cand error");
    return candidate;
  };
  size_t i = 0;
  if constexpr (!kScaled) {
    if (kernels.wide != nullptr) {
      const BoundedWideKernel boundedWide = kernels.boundedWide;
      for (; i < count; i += kWideBatch) {
        const size_t group = std::min(kWideBatch, count - i);
        tableint ids[kWideBatch];
        const data_t* vectors[kWideBatch];
        for (size_t k = 0; k < group; ++k) {
          ids[k] = checked(i + k);
          vectors[k] = dataOf(ids[k]);
        }
        dist_t distances[kWideBatch];
        if (boundedWide != nullptr) {
          boundedWide(query, vectors, group, distFuncParam_, best, distances);
        } else {
          kernels.wide(query, vectors, group, distFuncParam_, distances);
        }
        for (size_t k = 0; k < group; ++k) consider(ids[k], distances[k]);
      }
      return moved;
    }
  }
  if (kScaled || batch != nullptr) {
    for (; i + 4 <= count; i += 4) {
      const tableint ids[4] = {checked(i), checked(i + 1), checked(i + 2), checked(i + 3)};
      const data_t* vectors[4] = {dataOf(ids[0]), dataOf(ids[1]), dataOf(ids[2]), dataOf(ids[3])};
      dist_t distances[4];
      four(vectors, distances);
      for (int k = 0; k < 4; ++k) consider(ids[k], distances[k]);
    }
    // Two or three left over: one four-way call with the last one repeated.
    if (count - i >= 2) {
      tableint ids[4];
      const data_t* vectors[4];
      for (size_t k = 0; k < 4; ++k) {
        ids[k] = k < count - i ? checked(i + k) : ids[k - 1];
        vectors[k] = dataOf(ids[k]);
      }
      dist_t distances[4];
      four(vectors, distances);
      for (size_t k = 0; i < count; ++k, ++i) consider(ids[k], distances[k]);
    }
  }
  for (; i < count; ++i) {
    const tableint candidate = checked(i);
    consider(candidate, one(dataOf(candidate)));
  }
  return moved;
}

template <typename dist_t, typename data_t>
template <typename Policy>
tableint HierarchicalNSW<dist_t, data_t>::greedyDescent(const data_t* query, tableint entry,
                                                        int fromLevel, int toLevel,
                                                        const ScaledRanking<data_t>* ranking) {
  tableint current = entry;
  if (fromLevel <= toLevel) return current;
  dist_t best;
  if constexpr (Policy::kScaled) {
    best = ranking->rank(ranking->kernels.single(ranking->query, dataOf(current), ranking->dim),
                         current);
  } else {
    best = distance(query, dataOf(current));
  }
  const Kernels fourWay = kernels();
  for (int level = fromLevel; level > toLevel; --level) {
    if constexpr (Policy::kLockLists) {
      waitUntilLinked(current, level);
      bool changed = true;
      while (changed) {
        std::lock_guard<ElementLock> guard(elementLocks_[current]);
        changed = greedyStep<Policy::kScaled>(upperListOf(current, level), query, fourWay, best,
                                              current, ranking);
      }
    } else {
      while (greedyStep<Policy::kScaled>(upperListOf(current, level), query, fourWay, best, current,
                                         ranking)) {
      }
    }
  }
  return current;
}

template <typename dist_t, typename data_t>
template <typename Policy>
typename HierarchicalNSW<dist_t, data_t>::DistanceQueue
HierarchicalNSW<dist_t, data_t>::searchLayer(tableint entry, const data_t* query, int level,
                                             size_t ef, VisitedList* list,
                                             const LabelFilter* filter,
                                             const ScaledRanking<data_t>* ranking) {
  VisitedList* visited = list;
  if (visited != nullptr) {
    visited->reset();
  } else {
    visited = visitedPool_->getFreeVisitedList();
  }
  const internal::PooledListRelease release(visitedPool_.get(),
                                            list == nullptr ? visited : nullptr);
  VisitedList::Mark* const marks = visited->marks;
  const VisitedList::Mark mark = visited->currentMark;
  const Kernels fourWay = kernels();

  // Both heaps rarely exceed a few times ef; reserving avoids regrowth in the loop.
  const size_t reserve =
      Policy::kReserveHeaps ? std::min<size_t>(ef + 1, cur_element_count + 1) : 0;
  DistanceQueue results = internal::reservedQueue<DistanceQueue>(reserve);
  // Negated distances: nearest on top.
  DistanceQueue frontier = internal::reservedQueue<DistanceQueue>(reserve * 2);
  // Whether `id` may be among the results; the filter is asked last, as it costs the most.
  auto returnable = [&](tableint id) {
    if (Policy::kSkipMarked && hasDeleteMark(id)) return false;
    if constexpr (Policy::kFilterLabels) return filter->allows(labelOf(id));
    return true;
  };
  constexpr bool kSkipsSome = Policy::kSkipMarked || Policy::kFilterLabels;
  dist_t bound;
  if (!returnable(entry)) {
    bound = std::numeric_limits<dist_t>::max();
    frontier.emplace(-bound, entry);
  } else {
    dist_t d;
    if constexpr (Policy::kScaled) {
      d = ranking->rank(ranking->kernels.single(ranking->query, dataOf(entry), ranking->dim),
                        entry);
    } else {
      d = distance(query, dataOf(entry));
    }
    results.emplace(d, entry);
    frontier.emplace(-d, entry);
    bound = d;
  }
  marks[entry] = mark;

  // Once the results are full, a neighbour at or past the bound is rejected whatever its exact
  // distance, and the bound only tightens while the list is handled. Scaled distances are never
  // cut short: the bound is on the scaled distance, not on the space's. With Policy::kScaled, `d`
  // is the ranking's similarity until it is ranked here.
  auto consider = [&](tableint candidate, dist_t d) {
    if constexpr (Policy::kScaled) d = ranking->rank(d, candidate);
    if (results.size() < ef || d < bound) {
      frontier.emplace(-d, candidate);
      if (returnable(candidate)) results.emplace(d, candidate);
      if (results.size() > ef) results.pop();
      if (!results.empty()) bound = results.top().first;
    }
  };
  // Expands id's list, or a copy of it (`neighbors`).
  auto expandList = [&](const char* neighbors, tableint id) {
    static_assert(!Policy::kBoundLists || Policy::kBaseLevelOnly, "bounds are for level 0");
    if constexpr (Policy::kScaled) {
      visitNeighborsScaled<Policy::kBoundLists>(neighbors, marks, mark, *ranking, consider);
      const HostedLinks* hosted = ranking->hosted;
      const char* guests = hosted != nullptr && level == 0 ? hosted->listOf(id) : nullptr;
      // Guest lists are built in memory from bounded reads: they need no bounds of their own.
      if (guests != nullptr) visitNeighborsScaled<false>(guests, marks, mark, *ranking, consider);
    } else {
      const bool full = results.size() == ef;
      visitNeighbors<Policy::kBoundLists>(neighbors, marks, mark, query, fourWay,
                                          full ? &bound : nullptr, consider);
    }
  };
  auto expand = [&](tableint id) {
    expandList(Policy::kBaseLevelOnly ? baseListOf(id) : listOf(id, level), id);
  };
  while (!frontier.empty()) {
    const std::pair<dist_t, tableint> nearest = frontier.top();
    if (-nearest.first > bound && (!kSkipsSome || results.size() == ef)) break;
    frontier.pop();
    if constexpr (Policy::kLockLists) {
      // The list is copied without its lock where it can be; the copy is expanded as the list.
      internal::ListSnapshot snapshot;
      if (copyListUnlocked(nearest.second, level, snapshot.bytes, internal::kSnapshotIds)) {
        expandList(snapshot.bytes, nearest.second);
      } else {
        std::lock_guard<ElementLock> guard(elementLocks_[nearest.second]);
        expand(nearest.second);
      }
    } else {
      expand(nearest.second);
    }
  }
  return results;
}

}  // namespace hnsw
