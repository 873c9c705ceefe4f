// Template bodies of HierarchicalNSW's update of a present element: the vector is replaced, the
// neighbourhoods of (a sample of) its neighbours are rebuilt from their two-hop candidates, and
// the element is searched for again and re-linked on each of its levels. Included only by
// graph/hierarchical_nsw.cc.
//
// addPoint runs an update with resizeLock_ held exclusively, so no builder reads the vector or
// lists while they are rewritten; every list is still read and written under its element lock.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "graph/hierarchical_nsw.h"
#include "graph/traversal-inl.h"

namespace hnsw {

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::updatePoint(const data_t* data, tableint internalId,
                                                  float probability) {
  {
    std::lock_guard<ElementLock> guard(elementLocks_[internalId]);
    std::memcpy(dataOf(internalId), data, dataSize_);
  }
  int maxLevelCopy;
  tableint entryCopy;
  {
    std::lock_guard<std::mutex> guard(entryLock_);
    maxLevelCopy = maxLevel_;
    entryCopy = entryPoint_;
  }
  size_t elementCount;
  {
    std::lock_guard<std::mutex> guard(labelMapLock_);
    elementCount = cur_element_count;
  }
  if (entryCopy == internalId && elementCount == 1) return;

  const int elementLevel = levels_[internalId];
  for (int l = 0; l <= elementLevel; ++l) {
    const std::vector<tableint> neighbors = copyNeighborList(internalId, l);
    if (neighbors.empty()) continue;
    std::unordered_set<tableint> candidates{internalId};
    std::unordered_set<tableint> sampled;
    for (const tableint neighbor : neighbors) {
      candidates.insert(neighbor);
      if (drawSampleProbability() > probability) continue;
      sampled.insert(neighbor);
      for (const tableint twoHop : copyNeighborList(neighbor, l)) candidates.insert(twoHop);
    }

    for (const tableint rebuilt : sampled) {
      const size_t available = candidates.size() - (candidates.count(rebuilt) != 0 ? 1 : 0);
      const size_t keep = std::min(efConstruction_, available);
      const data_t* rebuiltData = dataOf(rebuilt);
      DistanceQueue queue;
      for (const tableint candidate : candidates) {
        if (candidate == rebuilt) continue;
        const dist_t d = distance(rebuiltData, dataOf(candidate));
        if (queue.size() < keep) {
          queue.emplace(d, candidate);
        } else if (d < queue.top().first) {
          queue.pop();
          queue.emplace(d, candidate);
        }
      }
      getNeighborsByHeuristic2(queue, l == 0 ? baseDegree_ : upperDegree_);

      std::lock_guard<ElementLock> guard(elementLocks_[rebuilt]);
      char* list = listOf(rebuilt, l);
      setListCount(list, static_cast<unsigned short>(queue.size()));
      for (size_t slot = 0; !queue.empty(); ++slot) {
        setNeighborAt(list, slot, queue.top().second);
        queue.pop();
      }
    }
  }
  repairConnectionsForUpdate(data, entryCopy, internalId, elementLevel, maxLevelCopy);
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::repairConnectionsForUpdate(const data_t* data, tableint entry,
                                                                 tableint internalId, int level,
                                                                 int topLevel) {
  // greedyStep refuses ids outside the store, so a corrupted list cannot send the descent there.
  tableint current = greedyDescent<internal::BuildingSearch>(data, entry, topLevel, level);
  if (level > topLevel) {
    throw std::runtime_error("Level of item to be updated cannot be bigger than max level");
  }

  for (int l = level; l >= 0; --l) {
    DistanceQueue found = searchBaseLayer(current, data, l);
    DistanceQueue filtered;
    while (!found.empty()) {
      if (found.top().second != internalId) filtered.push(found.top());
      found.pop();
    }
    if (filtered.empty()) continue;
    if (hasDeleteMark(entry)) {
      filtered.emplace(distance(data, dataOf(entry)), entry);
      if (filtered.size() > efConstruction_) filtered.pop();
    }
    current = connectNewElement(data, internalId, filtered, l, true);
  }
}

}  // namespace hnsw
