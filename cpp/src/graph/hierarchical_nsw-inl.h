// Template bodies of HierarchicalNSW: construction, the distance it measures with and the
// bookkeeping of elements under construction. Included only by graph/hierarchical_nsw.cc, with
// the other graph/*-inl.h files.
#pragma once

#include <algorithm>
#include <cmath>
#include <mutex>

#include "graph/hierarchical_nsw.h"

namespace hnsw {

template <typename dist_t, typename data_t>
HierarchicalNSW<dist_t, data_t>::HierarchicalNSW(Space<dist_t, data_t>* space, size_t maxElements,
                                                 size_t M, size_t efConstruction,
                                                 size_t randomSeed) {
  // M = 1 would make the logarithm below zero and the level multiplier infinite.
  if (M < 2) throw internal::tooSmallMError(M);
  if (M > internal::kMaxM) throw internal::tooLargeMError(M);
  takeDistance(space);
  ef_ = 10;
  // The construction beam is never narrower than M, even when a smaller value is asked for.
  efConstruction_ = std::max(M, efConstruction);
  seedGenerators(randomSeed);
  // Must precede allocateStore, which sizes the record block from this layout.
  setLayout(M, space->get_data_size());
  allocateStore(maxElements);
  cur_element_count = 0;
  // No entry point and a top level of -1 together mark an empty graph.
  entryPoint_ = kNoEntryPoint;
  maxLevel_ = -1;
  // The reciprocal of the natural logarithm of M, for example about 0.36 for M = 16.
  levelMultiplier_ = 1.0 / std::log(static_cast<double>(M));
}

template <typename dist_t, typename data_t>
HierarchicalNSW<dist_t, data_t>::HierarchicalNSW(bool searchOnly) : searchOnly_(searchOnly) {}

// The store frees its blocks.
template <typename dist_t, typename data_t>
HierarchicalNSW<dist_t, data_t>::~HierarchicalNSW() = default;

template <typename dist_t, typename data_t>
data_t* HierarchicalNSW<dist_t, data_t>::dataOf(tableint id) const {
  // Records are packed without padding, so the address may not be aligned for data_t.
  return reinterpret_cast<data_t*>(vectorOf(id));
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::takeDistance(Space<dist_t, data_t>* space) {
  distFunc_ = space->get_dist_func();
  batchDistFunc_ = space->get_batch_dist_func();
  boundedBatchDistFunc_ = space->get_bounded_batch_dist_func();
  wideBatchDistFunc_ = space->get_wide_batch_dist_func();
  boundedWideBatchDistFunc_ = space->get_bounded_wide_batch_dist_func();
  distFuncParam_ = space->get_dist_func_param();
}

template <typename dist_t, typename data_t>
typename HierarchicalNSW<dist_t, data_t>::Kernels HierarchicalNSW<dist_t, data_t>::kernels() const {
  return {batchDistFunc_, boundedBatchDistFunc_, wideBatchDistFunc_, boundedWideBatchDistFunc_};
}

template <typename dist_t, typename data_t>
dist_t HierarchicalNSW<dist_t, data_t>::distance(const data_t* a, const data_t* b) const {
  return distFunc_(a, b, distFuncParam_);
}

// Blocks until id is linked on the given level. The recorded value falls as linking proceeds
// downwards: at 2, a wait for level 2 or 3 returns and one for level 1 sleeps. An id not in the
// map counts as finished.
template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::waitUntilLinked(tableint id, int level) {
  std::unique_lock<std::mutex> guard(constructionLock_);
  constructionProgress_.wait(guard, [&] {
    auto found = underConstruction_.find(id);
    return found == underConstruction_.end() || found->second <= level;
  });
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::recordLinked(tableint id, int level) {
  {
    std::lock_guard<std::mutex> guard(constructionLock_);
    auto found = underConstruction_.find(id);
    // An id that is not under construction is left out, not added, as an entry made here could
    // hold up later waiters.
    if (found != underConstruction_.end()) found->second = level;
  }
  // Waiters for different ids and levels share one condition, so all are woken to test their own;
  // the lock is released first so that they can take it.
  constructionProgress_.notify_all();
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::finishConstruction(tableint id) {
  {
    std::lock_guard<std::mutex> guard(constructionLock_);
    // Removal satisfies waiters on every level; an entry left behind would block those waiting
    // below its recorded level.
    underConstruction_.erase(id);
  }
  constructionProgress_.notify_all();
}

}  // namespace hnsw
