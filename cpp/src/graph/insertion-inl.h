// Template bodies of HierarchicalNSW's insertion: addPoint, the best-first search of one level
// used while building, the neighbour-selection heuristic and linking. Included only by
// graph/hierarchical_nsw.cc.
//
// Every integrity check below detects a corrupted store (a consistent one never triggers them)
// and throws std::runtime_error with a fixed message.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "errors.h"
#include "graph/hierarchical_nsw.h"
#include "graph/traversal-inl.h"

namespace hnsw {

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::addPoint(const data_t* data, labeltype label) {
  if (searchOnly_) throw std::runtime_error("addPoint is not supported in search only mode");
  addPoint(data, label, -1);
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::addPoint(const data_t* data, labeltype label, int level) {
  std::shared_lock<std::shared_mutex> resizeGuard(resizeLock_);
  std::unique_lock<std::mutex> labelGuard(labelMapLock_);
  auto found = labelMap_.find(label);
  if (found != labelMap_.end()) {
    const tableint existing = found->second;
    labelGuard.unlock();
    // Replacing a vector rewrites data that concurrent builders read without locks, so an
    // update runs alone. The label stays mapped while the lock is re-taken: entries are never
    // removed.
    resizeGuard.unlock();
    std::unique_lock<std::shared_mutex> exclusiveGuard(resizeLock_);
    std::lock_guard<std::mutex> stripeGuard(updateLocks_[existing % internal::kUpdateStripes]);
    if (hasDeleteMark(existing)) unmarkDeletedInternal(existing);
    updatePoint(data, existing, 1.0f);
    return;
  }
  if (cur_element_count >= capacity_) throw indexFullError(cur_element_count, capacity_);
  if (cur_element_count >= allocatedRecords_) {
    // Records are allocated behind the capacity (a loaded store holds only its elements): grow
    // them alone, then start again, as another insertion may have taken the label meanwhile.
    labelGuard.unlock();
    resizeGuard.unlock();
    {
      std::unique_lock<std::shared_mutex> exclusiveGuard(resizeLock_);
      if (cur_element_count < capacity_ && cur_element_count >= allocatedRecords_) {
        allocateNextRecord();
      }
    }
    addPoint(data, label, level);
    return;
  }
  const tableint id = static_cast<tableint>(cur_element_count);
  ++cur_element_count;
  labelMap_[label] = id;
  labelGuard.unlock();

  // The new element's own lock is taken only while one of its lists is written, so a thread
  // holds at most one element lock at a time. Others reach the element on a level through the
  // links made there, after its list on that level is complete; a builder that carries it down
  // from a higher level waits for that level (waitUntilLinked).
  std::lock_guard<std::mutex> stripeGuard(updateLocks_[id % internal::kUpdateStripes]);
  // Set before the level, so that whatever fails below the destructor never frees garbage.
  upperLists_[id] = nullptr;
  const int drawnLevel = drawLevel();
  const int elementLevel = level > 0 ? level : drawnLevel;
  levels_[id] = elementLevel;
  {
    std::lock_guard<std::mutex> guard(constructionLock_);
    underConstruction_[id] = elementLevel + 1;
  }
  struct ConstructionGuard {
    HierarchicalNSW* graph;
    tableint id;
    ~ConstructionGuard() { graph->finishConstruction(id); }
  } constructionGuard{this, id};

  std::unique_lock<std::mutex> entryGuard(entryLock_);
  const int maxLevelCopy = maxLevel_;
  const tableint entryCopy = entryPoint_;
  if (elementLevel <= maxLevelCopy) entryGuard.unlock();

  std::memset(recordOf(id), 0, recordSize_);
  setLabel(id, label);
  std::memcpy(dataOf(id), data, dataSize_);
  if (elementLevel != 0) {
    const size_t blockBytes = upperListSize_ * elementLevel + 1;
    upperLists_[id] = static_cast<char*>(std::malloc(blockBytes));
    if (upperLists_[id] == nullptr) {
      // Without its block the element can only live on level 0.
      levels_[id] = 0;
      throw std::runtime_error("Not enough memory: addPoint failed to allocate linklist");
    }
    std::memset(upperLists_[id], 0, blockBytes);
  }

  if (entryCopy != kNoEntryPoint) {
    tableint current =
        greedyDescent<internal::BuildingSearch>(data, entryCopy, maxLevelCopy, elementLevel);
    const bool deletedEntry = hasDeleteMark(entryCopy);
    for (int l = std::min(elementLevel, maxLevelCopy); l >= 0; --l) {
      if (l > maxLevelCopy) throw std::runtime_error("Level error");
      waitUntilLinked(current, l);
      DistanceQueue candidates = searchBaseLayer(current, data, l);
      if (deletedEntry) {
        candidates.emplace(distance(data, dataOf(entryCopy)), entryCopy);
        if (candidates.size() > efConstruction_) candidates.pop();
      }
      // Only marked elements were reachable: nothing to link on this level; go on from here.
      if (!candidates.empty()) current = connectNewElement(data, id, candidates, l);
      recordLinked(id, l);
    }
  }
  if (elementLevel > maxLevelCopy) {
    entryPoint_ = id;
    maxLevel_ = elementLevel;
  }
}

template <typename dist_t, typename data_t>
typename HierarchicalNSW<dist_t, data_t>::DistanceQueue
HierarchicalNSW<dist_t, data_t>::searchBaseLayer(tableint entry, const data_t* query, int level,
                                                 VisitedList* list) {
  return searchLayer<internal::BuildingSearch>(entry, query, level, efConstruction_, list);
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::getNeighborsByHeuristic2(DistanceQueue& candidates,
                                                               size_t limit) {
  if (candidates.size() < limit) return;
  // Nearest first; among equal distances the larger internal id first. Without NaN that order is
  // total (pairs it cannot tell apart are the same pair), so the heap may be arranged in one pass
  // however the candidates lie. With a NaN it is not, and the order depends on the arrangement:
  // there they are handed over one by one as they leave `candidates`, the order graphs have been
  // built in.
  using NearestFirst =
      DistanceHeap<std::pair<dist_t, tableint>, std::less<std::pair<dist_t, tableint>>>;
  NearestFirst nearestFirst;
  const auto& items = candidates.items();
  if (std::none_of(items.begin(), items.end(), [](const auto& c) { return std::isnan(c.first); })) {
    std::vector<std::pair<dist_t, tableint>> negated = candidates.takeItems();
    for (std::pair<dist_t, tableint>& c : negated) c.first = -c.first;
    nearestFirst = NearestFirst(std::less<std::pair<dist_t, tableint>>(), std::move(negated));
  } else {
    while (!candidates.empty()) {
      nearestFirst.emplace(-candidates.top().first, candidates.top().second);
      candidates.pop();
    }
  }
  std::vector<std::pair<dist_t, tableint>> kept;
  kept.reserve(limit);
  if (wideBatchDistFunc_ != nullptr) {
    keepByBlocks(nearestFirst, limit, kept);
  } else {
    const BatchKernel batch = batchDistFunc_;
    while (!nearestFirst.empty() && kept.size() < limit) {
      const std::pair<dist_t, tableint> candidate = nearestFirst.top();
      nearestFirst.pop();
      const dist_t toBase = -candidate.first;
      bool good = true;
      size_t j = 0;
      // Four kept neighbours at a time, measured from the candidate: every term of a distance is
      // symmetric in its two vectors and the order of additions is the same, so each value equals
      // distance(kept, candidate), or both are NaN and the comparison fails alike.
      if (batch != nullptr) {
        const data_t* const from = dataOf(candidate.second);
        for (; good && j + 4 <= kept.size(); j += 4) {
          const data_t* vectors[4] = {dataOf(kept[j].second), dataOf(kept[j + 1].second),
                                      dataOf(kept[j + 2].second), dataOf(kept[j + 3].second)};
          dist_t distances[4];
          batch(from, vectors, distFuncParam_, distances);
          for (int k = 0; k < 4; ++k) good = good && !(distances[k] < toBase);
        }
      }
      // Two or three left: one four-way call with the last one repeated.
      if (batch != nullptr && good && kept.size() - j >= 2) {
        const data_t* vectors[4];
        for (size_t k = 0; k < 4; ++k) {
          vectors[k] = dataOf(kept[std::min(j + k, kept.size() - 1)].second);
        }
        dist_t distances[4];
        batch(dataOf(candidate.second), vectors, distFuncParam_, distances);
        for (size_t k = 0; j < kept.size(); ++k, ++j) good = good && !(distances[k] < toBase);
      }
      for (; good && j < kept.size(); ++j) {
        if (distance(dataOf(kept[j].second), dataOf(candidate.second)) < toBase) good = false;
      }
      if (good) kept.emplace_back(toBase, candidate.second);
    }
  }
  // `candidates` is empty; it takes back the room the candidates came in.
  std::vector<std::pair<dist_t, tableint>> room = nearestFirst.takeItems();
  room.clear();
  candidates = DistanceQueue(CompareByFirst(), std::move(room));
  for (const std::pair<dist_t, tableint>& keptNeighbor : kept) candidates.push(keptNeighbor);
}

template <typename dist_t, typename data_t>
template <typename NearestFirst>
void HierarchicalNSW<dist_t, data_t>::keepByBlocks(NearestFirst& nearestFirst, size_t limit,
                                                   std::vector<std::pair<dist_t, tableint>>& kept) {
  // Candidates are taken kWideBatch at a time, nearest first, and each neighbour that may drop
  // them is measured against all of the block still standing in one call: the distance is
  // symmetric in its two vectors, term by term and in the order of its additions. A candidate is
  // kept exactly when no neighbour kept before it is nearer to it than the base is, as when each
  // is measured on its own.
  const WideKernel wide = wideBatchDistFunc_;
  const BoundedWideKernel boundedWide = boundedWideBatchDistFunc_;
  std::pair<dist_t, tableint> block[kWideBatch];
  bool standing[kWideBatch];
  // Drops the candidates of the block from `first` to `count` that `from` is nearer to than the
  // base. The bounded form is cut short at the largest of their distances to the base: a value
  // not below it drops none of them, and one below it is exact.
  auto drop = [&](const data_t* from, size_t first, size_t count) {
    size_t lanes = 0;
    size_t lane[kWideBatch];
    const data_t* vectors[kWideBatch];
    dist_t bound = 0;
    for (size_t k = first; k < count; ++k) {
      if (!standing[k]) continue;
      const dist_t toBase = -block[k].first;
      bound = lanes == 0 ? toBase : std::max(bound, toBase);
      lane[lanes] = k;
      vectors[lanes++] = dataOf(block[k].second);
    }
    if (lanes == 0) return;
    dist_t distances[kWideBatch];
    if (boundedWide != nullptr) {
      boundedWide(from, vectors, lanes, distFuncParam_, bound, distances);
    } else {
      wide(from, vectors, lanes, distFuncParam_, distances);
    }
    for (size_t l = 0; l < lanes; ++l) {
      if (distances[l] < -block[lane[l]].first) standing[lane[l]] = false;
    }
  };
  while (!nearestFirst.empty() && kept.size() < limit) {
    size_t count = 0;
    for (; count < kWideBatch && !nearestFirst.empty(); ++count) {
      block[count] = nearestFirst.top();
      standing[count] = true;
      nearestFirst.pop();
    }
    for (const std::pair<dist_t, tableint>& neighbor : kept) {
      drop(dataOf(neighbor.second), 0, count);
    }
    for (size_t k = 0; k < count && kept.size() < limit; ++k) {
      if (!standing[k]) continue;
      kept.emplace_back(-block[k].first, block[k].second);
      drop(dataOf(block[k].second), k + 1, count);
    }
  }
}

template <typename dist_t, typename data_t>
tableint HierarchicalNSW<dist_t, data_t>::connectNewElement(const data_t* data, tableint id,
                                                            DistanceQueue& candidates, int level,
                                                            bool isUpdate) {
  (void)data;
  getNeighborsByHeuristic2(candidates, M_);
  if (candidates.size() > M_) {
    throw std::runtime_error("Should be not be more than M_ candidates returned by the heuristic");
  }
  std::vector<tableint> selected;
  selected.reserve(candidates.size());
  while (!candidates.empty()) {
    selected.push_back(candidates.top().second);
    candidates.pop();
  }
  const tableint nearest = selected.back();

  {
    std::lock_guard<ElementLock> ownGuard(elementLocks_[id]);
    char* own = listOf(id, level);
    if (!isUpdate) {
      static const char kBlankHeader[kListHeaderBytes] = {0, 0, 0, 0};
      if (std::memcmp(own, kBlankHeader, kListHeaderBytes) != 0) {
        throw std::runtime_error("The newly inserted element should have blank link list");
      }
    }
    const ListRewrite rewrite(this, id);
    // Only the count changes in the header; the flags byte keeps the deletion mark.
    publishListCount(own, static_cast<unsigned short>(selected.size()));
    for (size_t i = 0; i < selected.size(); ++i) {
      if (!isUpdate && neighborAt(own, i) != 0) {
        throw std::runtime_error("Possible memory corruption");
      }
      if (levels_[selected[i]] < level) {
        throw std::runtime_error("Trying to make a link on a non-existent level");
      }
      publishNeighborAt(own, i, selected[i]);
    }
  }

  const size_t limit = level == 0 ? baseDegree_ : upperDegree_;
  const BatchKernel batch = batchDistFunc_;
  const WideKernel wide = wideBatchDistFunc_;
  for (const tableint neighbor : selected) {
    std::lock_guard<ElementLock> guard(elementLocks_[neighbor]);
    char* other = listOf(neighbor, level);
    const size_t size = listCount(other);
    if (size > limit) throw std::runtime_error("Bad value of sz_link_list_other");
    if (neighbor == id) throw std::runtime_error("Trying to connect an element to itself");
    if (levels_[neighbor] < level) {
      throw std::runtime_error("Trying to make a link on a non-existent level");
    }
    if (isUpdate) {
      bool present = false;
      for (size_t i = 0; i < size && !present; ++i) present = neighborAt(other, i) == id;
      if (present) continue;
    }
    if (size < limit) {
      const ListRewrite rewrite(this, neighbor);
      publishNeighborAt(other, size, id);
      publishListCount(other, static_cast<unsigned short>(size + 1));
      continue;
    }
    const data_t* neighborData = dataOf(neighbor);
    DistanceQueue pruned;
    pruned.emplace(distance(dataOf(id), neighborData), id);
    size_t i = 0;
    // Measured from the neighbour many or four at a time: the same values (see
    // getNeighborsByHeuristic2).
    if (wide != nullptr) {
      for (; i < size; i += kWideBatch) {
        const size_t group = std::min(kWideBatch, size - i);
        tableint existing[kWideBatch];
        const data_t* vectors[kWideBatch];
        for (size_t k = 0; k < group; ++k) {
          existing[k] = neighborAt(other, i + k);
          vectors[k] = dataOf(existing[k]);
        }
        dist_t distances[kWideBatch];
        wide(neighborData, vectors, group, distFuncParam_, distances);
        for (size_t k = 0; k < group; ++k) pruned.emplace(distances[k], existing[k]);
      }
    }
    if (batch != nullptr) {
      for (; i + 4 <= size; i += 4) {
        const tableint existing[4] = {neighborAt(other, i), neighborAt(other, i + 1),
                                      neighborAt(other, i + 2), neighborAt(other, i + 3)};
        const data_t* vectors[4] = {dataOf(existing[0]), dataOf(existing[1]), dataOf(existing[2]),
                                    dataOf(existing[3])};
        dist_t distances[4];
        batch(neighborData, vectors, distFuncParam_, distances);
        for (int k = 0; k < 4; ++k) pruned.emplace(distances[k], existing[k]);
      }
    }
    for (; i < size; ++i) {
      const tableint existing = neighborAt(other, i);
      pruned.emplace(distance(dataOf(existing), neighborData), existing);
    }
    getNeighborsByHeuristic2(pruned, limit);
    const ListRewrite rewrite(this, neighbor);
    size_t written = 0;
    while (!pruned.empty()) {
      publishNeighborAt(other, written++, pruned.top().second);
      pruned.pop();
    }
    publishListCount(other, static_cast<unsigned short>(written));
  }
  return nearest;
}

}  // namespace hnsw
