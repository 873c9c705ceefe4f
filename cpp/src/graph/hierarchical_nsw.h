// HierarchicalNSW: a layered proximity graph over fixed-size element records, with insertion,
// k-nearest search, update of a present label, deletion marks, resizing and persistence.
//
// The records and lists live in the GraphStore it derives from (graph/graph_store.h describes
// their layout and ownership); the level draws come from RandomDraws (graph/random_draws.h). The
// template bodies are in graph/*-inl.h, one file per concern, and are compiled once, in
// graph/hierarchical_nsw.cc, for the element types of the three storage types; every other unit
// compiles against these declarations only. storage_types.h declares those instantiations.
//
// Distances come from the space the graph is made or loaded with: its distance function, its
// four-way forms where it has them (computing four distances at once, with identical results,
// and, once a search's results are full, abandoning a distance that cannot enter them).
//
// Threading. Insertions (addPoint) may run concurrently with each other, and searches with each
// other, but never insertions beside searches: queries read level-0 lists without element locks.
// resizeLock_ is shared by insertion and search and exclusive for resizing and for the update of a
// present label (so a vector being replaced is never read half-written). Lock order, outermost
// first: resizeLock_, labelMapLock_ (released before the next), the update stripe, entryLock_,
// then one element lock at a time (a new element's own lock only while its list on one level is
// written; a builder that carries an element still being inserted down to a level whose list is
// not written yet waits for it through underConstruction_, whose lock is taken last and alone).
// A building search copies the lists it expands without their locks where it can
// (GraphStore::copyListUnlocked), and under the lock otherwise; every list write takes the lock.
// Draws from the two random generators are serialised by randomLock_. Deletion marks,
// getDataByLabel and reads of labelMap_ take no lock and must not overlap insertions or searches.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.h"
#include "graph/algorithm_interface.h"
#include "graph/distance_heap.h"
#include "graph/graph_store.h"
#include "graph/hosted_links.h"
#include "graph/label_filter.h"
#include "graph/random_draws.h"
#include "graph/scaled_ranking.h"
#include "graph/space.h"
#include "graph/types.h"
#include "graph/visited_list.h"
#include "streams.h"

namespace hnsw {

// Orders (distance, id) pairs by distance alone: a priority queue under it has the largest
// distance on top.
struct CompareByFirst {
  template <typename Pair>
  bool operator()(const Pair& a, const Pair& b) const noexcept {
    return a.first < b.first;
  }
};

template <typename dist_t, typename data_t>
class HierarchicalNSW : public AlgorithmInterface<dist_t, data_t>,
                        public GraphStore,
                        public RandomDraws {
 public:
  using DistanceQueue = DistanceHeap<std::pair<dist_t, tableint>, CompareByFirst>;
  using ResultQueue = std::priority_queue<std::pair<dist_t, labeltype>>;

  // An empty store for up to maxElements elements. The space need only live during the call.
  // Throws std::runtime_error for M below 2 or above 32767, for a capacity above 4294967295 or
  // whose memory cannot be addressed or exceeds physical memory, and "Not enough memory" /
  // "Not enough memory: HierarchicalNSW failed to allocate linklists" when allocation fails.
  HierarchicalNSW(Space<dist_t, data_t>* space, size_t maxElements, size_t M = 16,
                  size_t efConstruction = 200, size_t randomSeed = 100);

  // A store prepared for loading: no records, nothing allocated (capacity 0, null blocks, no
  // visited pool), empty label map and level/element-lock vectors, deletion count 0, both random
  // generators in their default state (seed 1), 65,536 update stripes, searchOnly_ as given. The
  // loader sets the sizes and offsets, calls allocateStore() (or allocates the same way) and fills
  // the records, levels_, upper-level blocks, labelMap_ and counters.
  explicit HierarchicalNSW(bool searchOnly);

  ~HierarchicalNSW() override;
  HierarchicalNSW(const HierarchicalNSW&) = delete;
  HierarchicalNSW& operator=(const HierarchicalNSW&) = delete;

  // The stored vector of element `id` (below allocatedRecords_).
  data_t* dataOf(tableint id) const;

  // --- Insertion --------------------------------------------------------------------------

  // Adds a copy of `data` under `label`, or replaces the vector of a label already present (and
  // clears its deletion mark). Below the capacity but past the records allocated, allocates more
  // first (GraphStore::allocateNextRecord, under resizeLock_ held exclusively). Throws "addPoint is
  // not supported in search only mode", IndexFullError at capacity, "Not enough memory: addPoint
  // failed to allocate linklist" / "... base layer" / "... other layers", and a fixed message
  // for each integrity check that detects a corrupted store.
  void addPoint(const data_t* data, labeltype label) override;
  // A level above 0 forces the new element's level; 0 or less draws it. Allowed in search-only
  // mode.
  void addPoint(const data_t* data, labeltype label, int level);

  // Best-first search of one level with a candidate list of efConstruction_, taking element
  // locks; never returns marked elements. `list` may be null (a pooled list is used).
  DistanceQueue searchBaseLayer(tableint entry, const data_t* query, int level,
                                VisitedList* list = nullptr);

  // Prunes `candidates` in place to at most `limit` entries, keeping a candidate only when it is
  // not closer to an already kept one than to the base element.
  void getNeighborsByHeuristic2(DistanceQueue& candidates, size_t limit);
  // The heuristic's selection for a space with the wide form (bounded where it has one): takes
  // candidates from `nearestFirst` (a heap of (-distance, id), nearest on top) into `kept` until
  // it holds `limit` or none is left.
  template <typename NearestFirst>
  void keepByBlocks(NearestFirst& nearestFirst, size_t limit,
                    std::vector<std::pair<dist_t, tableint>>& kept);

  // Links element `id` on `level` to its selected candidates (at least one), both ways. Returns
  // the nearest kept neighbour. In update mode, id's own list is overwritten and links already
  // present in a neighbour's list are left as they are.
  tableint connectNewElement(const data_t* data, tableint id, DistanceQueue& candidates, int level,
                             bool isUpdate = false);

  // --- Search -----------------------------------------------------------------------------

  // The k nearest unmarked elements as (distance, label), largest on top: a greedy descent through
  // the upper levels, then a level-0 search with candidate list max(ef, k), ef being queryEf when
  // at least 1 and ef_ otherwise. Empty for an empty store. Throws "The visited list is too small
  // for this index." for a caller's list with fewer marks than elements, and "cand error" for a
  // neighbour id beyond the records allocated on an upper level.
  ResultQueue searchKnn(const data_t* query, size_t k, VisitedList* list = nullptr,
                        long queryEf = -1) override;

  // searchKnn restricted to the unmarked elements whose label `filter` allows: up to k of them,
  // fewer only when fewer can be found. Refused elements are traversed as marked ones are, never
  // returned. When the filter lists its labels (LabelFilter::allowedLabels) and they are few
  // (exactSearchIsCheaper), they are measured one by one instead (searchLabelsExactly): exact,
  // and faster than a walk that must pass many refused elements to find each allowed one. Throws
  // what searchKnn throws and whatever filter.allows throws.
  ResultQueue searchKnnFiltered(const data_t* query, size_t k, const LabelFilter& filter,
                                VisitedList* list = nullptr, long queryEf = -1);

  // The exact k nearest of the elements labelled `labels` (ids absent from the graph or marked
  // deleted are passed over; repeats are not allowed), as (distance, label), largest on top.
  ResultQueue searchLabelsExactly(const data_t* query, size_t k,
                                  const std::vector<labeltype>& labels);

  // searchKnn, or searchKnnFiltered for a non-null `filter`, ranking each element by
  // ranking.rank (graph/scaled_ranking.h) in place of the space's distance, in the walk and the
  // results; the ranking's scales hold an entry for every element (cur_element_count), and no
  // distance is cut short. With ranking.hosted, expanding an element on level 0 also measures the
  // elements it hosts. Throws what those throw.
  ResultQueue searchKnnScaled(const ScaledRanking<data_t>& ranking, size_t k,
                              const LabelFilter* filter, VisitedList* list = nullptr,
                              long queryEf = -1);

  // The HostedLinks of the elements that at most `maxInDegree` level-0 lists point to, each hosted
  // by the hostsPerElement elements nearest to it, by 1 - (1 - d) * scales[host] with d the
  // space's distance between the two, among the elements of its own level-0 list and of theirs
  // (an element with an empty list has no host; ties go to the smaller id). Measures on up to
  // numThreads workers (0: the hardware concurrency; see parallel_for.h). Must not overlap
  // insertions.
  HostedLinks findHostedLinks(const dist_t* scales, size_t maxInDegree, size_t hostsPerElement,
                              size_t numThreads = 1) const;

  // Whether measuring `allowedCount` listed labels costs less than a filtered walk of the graph
  // with candidate list `ef`. The walk finds about one allowed element per live / allowedCount it
  // measures, so it costs about ef * live / allowedCount distances against allowedCount for the
  // list: the list wins while allowedCount² < kExactSearchFactor * ef * live.
  bool exactSearchIsCheaper(size_t allowedCount, size_t ef) const;

  // Level-0 best-first search with candidate list `ef`, without element locks. With
  // filterDeleted, marked elements are explored but not returned. collectStats has no effect:
  // the search keeps no statistics. Instantiated for all four combinations.
  template <bool filterDeleted, bool collectStats>
  DistanceQueue searchBaseLayerST(tableint entry, const data_t* query, size_t ef,
                                  VisitedList* list = nullptr);

  // --- Update of a present label ---------------------------------------------------------

  // Replaces the vector of element internalId, rebuilds the lists of the neighbours sampled with
  // `probability` from their two-hop candidates and re-links the element on each of its levels.
  // The caller holds resizeLock_ exclusively.
  void updatePoint(const data_t* data, tableint internalId, float probability);
  void repairConnectionsForUpdate(const data_t* data, tableint entry, tableint internalId,
                                  int level, int topLevel);

  // --- Deletion marks, reading back, resizing ---------------------------------------------

  // Throw "Label not found" for an absent label, and "The requested to delete element is already
  // deleted" / "The requested to undelete element is not deleted"; markDelete also "markDelete is
  // not supported in search only mode".
  void markDelete(labeltype label);
  void markDeletedInternal(tableint internalId);
  void unmarkDelete(labeltype label);
  void unmarkDeletedInternal(tableint internalId);
  // A copy of the stored vector of `label` (get_dist_func_param() elements). Throws "Label N not
  // found in index." for an absent or marked label, and in search-only mode.
  std::vector<data_t> getDataByLabel(labeltype label) const;
  // Takes resizeLock_ exclusively. Throws in search-only mode, IndexCannotBeShrunkError below the
  // element count, and what GraphStore::resizeStore throws.
  void resizeIndex(size_t newCapacity);
  // resizeIndex for growth that insertion needs: the same checks and errors, with the records
  // reserved ahead as GraphStore::growStore does.
  void growIndex(size_t newCapacity);

  // --- Persistence (graph/persistence-inl.h, docs/format.md) --------------------------------

  // Write the body: parameters, records and upper-level lists. Throw what the stream's writes
  // report. Take no lock: nothing else may use the graph meanwhile.
  void saveIndex(std::shared_ptr<OutputStream> stream);
  void saveIndex(const std::string& path) override;
  // Replaces whatever the graph holds by the body read from `stream`, measured with `space`
  // (which need only live during the call); a maxElements of at least the element count sets the
  // capacity, 0 keeps the stored one. Records are allocated for the stored elements only; later
  // insertions allocate more up to the capacity. The data is untrusted: every inconsistency
  // throws (see graph/persistence-inl.h), leaving an object that can only be destroyed.
  void loadIndex(std::shared_ptr<InputStream> stream, Space<dist_t, data_t>* space,
                 size_t maxElements);

  // --- Members ----------------------------------------------------------------------------

  // The locks every insertion takes each have a cache line of their own, apart from the fields
  // every search reads (the draws' state, written by every insertion too, lies just before).
  alignas(internal::kCacheLineBytes) size_t efConstruction_ = 0;
  size_t ef_ = 10;
  int maxLevel_ = -1;
  tableint entryPoint_ = kNoEntryPoint;
  alignas(internal::kCacheLineBytes) std::mutex entryLock_;
  alignas(internal::kCacheLineBytes) std::shared_mutex resizeLock_;
  alignas(internal::kCacheLineBytes) bool searchOnly_ = false;
  DistanceFunction<dist_t, data_t> distFunc_ = nullptr;
  // The space's four-way and wide forms of distFunc_ (any may be null).
  BatchDistanceFunction<dist_t, data_t> batchDistFunc_ = nullptr;
  BoundedBatchDistanceFunction<dist_t, data_t> boundedBatchDistFunc_ = nullptr;
  WideBatchDistanceFunction<dist_t, data_t> wideBatchDistFunc_ = nullptr;
  BoundedWideBatchDistanceFunction<dist_t, data_t> boundedWideBatchDistFunc_ = nullptr;
  size_t distFuncParam_ = 0;
  // Elements being inserted, with the lowest level whose own list is written (level + 1 while
  // none is). A builder that steps onto such an element on a level it has not written yet waits
  // (waitUntilLinked) instead of reading or extending a list that is about to be filled.
  alignas(internal::kCacheLineBytes) std::mutex constructionLock_;
  std::condition_variable constructionProgress_;
  std::unordered_map<tableint, int> underConstruction_;

  void waitUntilLinked(tableint id, int level);
  void recordLinked(tableint id, int level);
  void finishConstruction(tableint id);

 private:
  using BatchKernel = BatchDistanceFunction<dist_t, data_t>;
  using BoundedKernel = BoundedBatchDistanceFunction<dist_t, data_t>;
  using WideKernel = WideBatchDistanceFunction<dist_t, data_t>;
  using BoundedWideKernel = BoundedWideBatchDistanceFunction<dist_t, data_t>;

  // The four-way and wide kernels of this store's distance (any may be null), copied once a
  // search. Where the wide form is present the graph measures with it alone.
  struct Kernels {
    BatchKernel batch;
    BoundedKernel bounded;
    WideKernel wide;
    BoundedWideKernel boundedWide;
  };
  Kernels kernels() const;
  // Copies the distance and its four-way and wide forms from `space`.
  void takeDistance(Space<dist_t, data_t>* space);
  dist_t distance(const data_t* a, const data_t* b) const;

  // --- Traversal (graph/traversal-inl.h) ---------------------------------------------------

  // Marks the ids of `list` that are not yet visited and calls onNeighbor(id, distance to
  // query) for each, in list order. Distances are computed kWideBatch at a time where the store
  // has a wide kernel, otherwise four at a time where it has a four-way kernel (same values,
  // overlapped), and the vectors are prefetched first. With a non-null `abandonAt`, a distance
  // that is not below *abandonAt may be passed as any value not below it (its computation cut
  // short), so the caller must reject every such distance. With kBoundLists, a level-0 list as a
  // view reads it (see internal::QuerySearch).
  template <bool kBoundLists, typename OnNeighbor>
  void visitNeighbors(const char* list, VisitedList::Mark* marks, VisitedList::Mark mark,
                      const data_t* query, const Kernels& kernels, const dist_t* abandonAt,
                      OnNeighbor onNeighbor) const;
  // visitNeighbors passing the similarities of `ranking` (not yet ranked), none cut short.
  template <bool kBoundLists, typename OnNeighbor>
  void visitNeighborsScaled(const char* list, VisitedList::Mark* marks, VisitedList::Mark mark,
                            const ScaledRanking<data_t>& ranking, OnNeighbor onNeighbor) const;
  // One step of a greedy descent: moves `current` to the first neighbour in `list` that is nearer
  // to `query` than `best` and every neighbour before it, as a loop of single distances in list
  // order would, computing several distances at a time as visitNeighbors does (cut short once not
  // below `best`, as such a neighbour cannot be taken). Returns whether it moved. Throws "cand
  // error" for a neighbour id beyond the records allocated. With kScaled, distances are the ranks
  // of `ranking` (non-null then), none is cut short, and `query` is not read.
  template <bool kScaled = false>
  bool greedyStep(const char* list, const data_t* query, const Kernels& kernels, dist_t& best,
                  tableint& current, const ScaledRanking<data_t>* ranking = nullptr) const;
  // A greedy descent from `entry` through the levels fromLevel down to toLevel + 1, each until
  // greedyStep stays; returns the element reached. With Policy::kLockLists (see
  // traversal-inl.h), each list is read under its element's lock, and an element still being
  // linked is waited for on each level.
  // With Policy::kScaled, distances are the ranks of `ranking` (non-null then).
  template <typename Policy>
  tableint greedyDescent(const data_t* query, tableint entry, int fromLevel, int toLevel,
                         const ScaledRanking<data_t>* ranking = nullptr);
  // The best-first search of one level behind searchBaseLayer and searchBaseLayerST: a candidate
  // list of `ef` from `entry`; Policy (see traversal-inl.h) fixes at compile time whether marked
  // elements are returned, whether `filter` (non-null then) decides which are, whether lists are
  // read under their element locks, whether the level is always 0, and whether distances are
  // the ranks of `ranking` (non-null then; `query` is not read).
  template <typename Policy>
  DistanceQueue searchLayer(tableint entry, const data_t* query, int level, size_t ef,
                            VisitedList* list, const LabelFilter* filter = nullptr,
                            const ScaledRanking<data_t>* ranking = nullptr);
  // Whether a search can start: false for a store with no entry point. Throws searchKnn's error
  // for a caller's visited list that is too small.
  bool readyToSearch(const VisitedList* list) const;
  // searchLabelsExactly without taking resizeLock_, which the caller holds; with non-null
  // `ranking`, by its ranks (`query` is not read then).
  DistanceQueue measureLabels(const data_t* query, size_t k, const std::vector<labeltype>& labels,
                              const ScaledRanking<data_t>* ranking = nullptr) const;
  // Empties `candidates` into a result queue of labels, keeping the k nearest.
  ResultQueue toResults(DistanceQueue& candidates, size_t k) const;
};

}  // namespace hnsw
