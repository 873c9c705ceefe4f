// HierarchicalNSW: a layered proximity graph over fixed-size element records.
//
// Store layout. Every element has one record of recordSize_ bytes in the contiguous block
// baseLayer_ (record i at byte i * recordSize_, no padding, so fields are in general unaligned and
// are read and written with memcpy):
//   [0, 2)                      level-0 neighbour count (uint16)
//   [2]                         flags: bit 0 = deletion mark
//   [3]                         unused, 0
//   [4, baseListSize_)          baseDegree_ level-0 neighbour ids (tableint)
//   [dataOffset_, labelOffset_) the stored vector, dataSize_ bytes
//   [labelOffset_, +8)          the label (uint64)
// An element of level L >= 1 also owns upperLists_[i], one block of L * upperListSize_ + 1 bytes
// holding its lists for levels 1..L, each a 4-byte header (uint16 count, 2 unused bytes) followed
// by upperDegree_ ids. Level-0 elements own no block. Internal ids are dense from 0 in insertion
// order and never reused; labels map to them through labelMap_.
//
// Memory ownership. baseLayer_ (capacity_ * recordSize_ bytes), upperLists_ (capacity_ pointers)
// and every upper-level block are raw blocks from malloc/realloc, freed with free() by the
// destructor: baseLayer_, then upperLists_[i] for each i < cur_element_count with levels_[i] > 0,
// then upperLists_. Code that fills a store (loading) allocates them the same way; the helper
// allocateStore() does it for a given capacity with all size checks.
//
// Threading. Insertions (addPoint) may run concurrently with each other, and searches with each
// other, but never insertions beside searches: queries read level-0 lists without element locks.
// resizeLock_ is shared by insertion and search and exclusive for resizing and for the update of a
// present label (so a vector being replaced is never read half-written). Lock order, outermost
// first: resizeLock_, labelMapLock_ (released before the next), the update stripe, entryLock_,
// then one element lock at a time (a new element's own lock only while its list on one level is
// written; a builder that carries an element still being inserted down to a level whose list is
// not written yet waits for it through underConstruction_, whose lock is taken last and alone).
// Draws from the two random generators are serialised by randomLock_. Deletion marks,
// getDataByLabel and reads of labelMap_ take no lock and must not overlap insertions or searches.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <random>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.h"
#include "graph/algorithm_interface.h"
#include "graph/float_kernels.h"
#include "graph/space.h"
#include "graph/types.h"
#include "graph/visited_list.h"
#include "platform_memory.h"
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

namespace internal {

// Largest capacity the store accepts: internal ids must fit tableint below kNoEntryPoint, and the
// visited lists hold their size in 32 bits.
constexpr size_t kMaxCapacity = 0xFFFFFFFF;
// Level-0 lists hold 2 * M ids under a 16-bit count.
constexpr size_t kMaxM = 0xFFFF / 2;
constexpr size_t kUpdateStripes = 65536;

inline std::runtime_error tooSmallMError(size_t M) {
  return std::runtime_error("M of " + std::to_string(M) + " is too small; it must be at least 2.");
}

inline std::runtime_error tooLargeMError(size_t M) {
  return std::runtime_error("M of " + std::to_string(M) + " is too large; it must be at most " +
                            std::to_string(kMaxM) + ".");
}

inline std::runtime_error capacityTooLargeError(size_t capacity) {
  return std::runtime_error("A maximum size of " + std::to_string(capacity) +
                            " elements is too large; the index can hold at most " +
                            std::to_string(kMaxCapacity) + " elements of this size.");
}

inline std::runtime_error recordTooLargeError(size_t dataSize) {
  return std::runtime_error("Vectors of " + std::to_string(dataSize) +
                            " bytes are too large to be stored.");
}

// a * b, or false when it overflows size_t.
inline bool multiplyChecked(size_t a, size_t b, size_t* product) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  *product = a * b;
  return true;
}

inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 0, 3);
#else
  (void)address;
#endif
}

// A prefetch into the outer caches only: for the bulk of a vector, which would otherwise push
// the query and the visited marks out of the first-level cache before it is read.
inline void prefetchOuter(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 0, 2);
#else
  (void)address;
#endif
}

}  // namespace internal

template <typename dist_t, typename data_t>
class HierarchicalNSW : public AlgorithmInterface<dist_t, data_t> {
 public:
  using DistanceQueue =
      std::priority_queue<std::pair<dist_t, tableint>, std::vector<std::pair<dist_t, tableint>>,
                          CompareByFirst>;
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

  // --- Store helpers ----------------------------------------------------------------------

  // (Re)allocates every capacity-sized part for `capacity` records of recordSize_ bytes:
  // baseLayer_ and upperLists_ (uninitialised), levels_ (zeros), elementLocks_, visitedPool_.
  // Frees blocks held before (not the upper-level blocks they point to). Sets capacity_. Throws
  // the size errors above or "Not enough memory"; on failure the store holds no blocks.
  void allocateStore(size_t capacity);

  // Bytes the store holds per element of capacity: the record and the per-element arrays beside
  // it (upper-level blocks and the label map, a few per cent, are left out).
  size_t bytesPerElement() const {
    return recordSize_ + sizeof(char*) + sizeof(int) + sizeof(std::mutex) +
           sizeof(VisitedList::Mark);
  }
  // Bytes the store holds whatever its capacity: the update stripes.
  size_t fixedBytes() const { return updateLocks_.size() * sizeof(std::mutex); }

  char* recordOf(tableint id) const { return baseLayer_ + id * recordSize_; }
  data_t* dataOf(tableint id) const {
    return reinterpret_cast<data_t*>(baseLayer_ + id * recordSize_ + dataOffset_);
  }
  labeltype labelOf(tableint id) const {
    labeltype label;
    std::memcpy(&label, baseLayer_ + id * recordSize_ + labelOffset_, sizeof(label));
    return label;
  }
  void setLabel(tableint id, labeltype label) {
    std::memcpy(baseLayer_ + id * recordSize_ + labelOffset_, &label, sizeof(label));
  }
  char* baseListOf(tableint id) const { return baseLayer_ + id * recordSize_ + level0Offset_; }
  char* upperListOf(tableint id, int level) const {
    return upperLists_[id] + (level - 1) * upperListSize_;
  }
  char* listOf(tableint id, int level) const {
    return level == 0 ? baseListOf(id) : upperListOf(id, level);
  }
  static unsigned short listCount(const char* list) {
    unsigned short count;
    std::memcpy(&count, list, sizeof(count));
    return count;
  }
  static void setListCount(char* list, unsigned short count) {
    std::memcpy(list, &count, sizeof(count));
  }
  // Slot i of a list (0-based, after the 4-byte header).
  static tableint neighborAt(const char* list, size_t slot) {
    tableint id;
    std::memcpy(&id, list + kListHeaderBytes + slot * sizeof(tableint), sizeof(id));
    return id;
  }
  static void setNeighborAt(char* list, size_t slot, tableint id) {
    std::memcpy(list + kListHeaderBytes + slot * sizeof(tableint), &id, sizeof(id));
  }
  bool hasDeleteMark(tableint id) const {
    return (baseListOf(id)[kFlagsByte] & kDeleteMarkBit) != 0;
  }
  // The ids of id's list on `level`, copied under its element lock.
  std::vector<tableint> copyNeighborList(tableint id, int level);

  // A level drawn from levelRng_ (two outputs of the generator).
  int drawLevel();
  // A uniform float in [0, 1) from one output of updateRng_.
  float drawSampleProbability();

  // --- Insertion --------------------------------------------------------------------------

  void addPoint(const data_t* data, labeltype label) override;
  // A level above 0 forces the new element's level; 0 or less draws it.
  void addPoint(const data_t* data, labeltype label, int level);

  // Best-first search of one level with a candidate list of efConstruction_, taking element
  // locks; never returns marked elements. `list` may be null.
  DistanceQueue searchBaseLayer(tableint entry, const data_t* query, int level,
                                VisitedList* list = nullptr);

  // Prunes `candidates` in place to at most `limit` entries, keeping a candidate only when it is
  // not closer to an already kept one than to the base element.
  void getNeighborsByHeuristic2(DistanceQueue& candidates, size_t limit);

  // Links element `id` on `level` to its selected candidates (at least one), both ways. Returns
  // the nearest kept neighbour. In update mode, id's own list is overwritten and links already
  // present in a neighbour's list are left as they are.
  tableint connectNewElement(const data_t* data, tableint id, DistanceQueue& candidates, int level,
                             bool isUpdate = false);

  // --- Search -----------------------------------------------------------------------------

  ResultQueue searchKnn(const data_t* query, size_t k, VisitedList* list = nullptr,
                        long queryEf = -1) override;

  // Level-0 best-first search with candidate list `ef`, without element locks. With
  // filterDeleted, marked elements are explored but not returned.
  template <bool filterDeleted, bool collectStats>
  DistanceQueue searchBaseLayerST(tableint entry, const data_t* query, size_t ef,
                                  VisitedList* list = nullptr);

  // --- Update of a present label ---------------------------------------------------------

  void updatePoint(const data_t* data, tableint internalId, float probability);
  void repairConnectionsForUpdate(const data_t* data, tableint entry, tableint internalId,
                                  int level, int topLevel);

  // --- Deletion marks, reading back, resizing ---------------------------------------------

  void markDelete(labeltype label);
  void markDeletedInternal(tableint internalId);
  void unmarkDelete(labeltype label);
  void unmarkDeletedInternal(tableint internalId);
  std::vector<data_t> getDataByLabel(labeltype label) const;
  void resizeIndex(size_t newCapacity);

  // --- Persistence (defined in graph/persistence.h) ----------------------------------------

  void saveIndex(std::shared_ptr<OutputStream> stream);
  void saveIndex(const std::string& path) override;
  void loadIndex(std::shared_ptr<InputStream> stream, Space<dist_t, data_t>* space,
                 size_t maxElements);

  static constexpr size_t kListHeaderBytes = 4;
  static constexpr size_t kFlagsByte = 2;
  static constexpr unsigned char kDeleteMarkBit = 1;

  // --- Members ----------------------------------------------------------------------------

  size_t capacity_ = 0;
  size_t cur_element_count = 0;
  size_t recordSize_ = 0;
  size_t upperListSize_ = 0;
  std::atomic<size_t> deletedCount_{0};
  size_t M_ = 0;
  size_t upperDegree_ = 0;
  size_t baseDegree_ = 0;
  size_t efConstruction_ = 0;
  double levelMultiplier_ = 0.0;
  int maxLevel_ = -1;
  std::shared_mutex resizeLock_;
  std::unique_ptr<VisitedListPool> visitedPool_;
  std::mutex labelMapLock_;
  std::vector<std::mutex> elementLocks_;
  std::vector<std::mutex> updateLocks_;
  tableint entryPoint_ = kNoEntryPoint;
  size_t baseListSize_ = 0;
  size_t dataOffset_ = 0;
  size_t level0Offset_ = 0;
  char* baseLayer_ = nullptr;
  char** upperLists_ = nullptr;
  std::vector<int> levels_;
  size_t dataSize_ = 0;
  bool searchOnly_ = false;
  size_t labelOffset_ = 0;
  DistanceFunction<dist_t, data_t> distFunc_ = nullptr;
  // The space's four-way forms of distFunc_ (either may be null).
  BatchDistanceFunction<dist_t, data_t> batchDistFunc_ = nullptr;
  BoundedBatchDistanceFunction<dist_t, data_t> boundedBatchDistFunc_ = nullptr;
  size_t distFuncParam_ = 0;
  LabelMap labelMap_;
  std::minstd_rand0 levelRng_;
  std::minstd_rand0 updateRng_;
  std::mutex entryLock_;
  size_t ef_ = 10;
  // Serialises draws from levelRng_ and updateRng_.
  std::mutex randomLock_;
  // Elements being inserted, with the lowest level whose own list is written (level + 1 while
  // none is). A builder that steps onto such an element on a level it has not written yet waits
  // (waitUntilLinked) instead of reading or extending a list that is about to be filled.
  std::mutex constructionLock_;
  std::condition_variable constructionProgress_;
  std::unordered_map<tableint, int> underConstruction_;

  void waitUntilLinked(tableint id, int level);
  void recordLinked(tableint id, int level);
  void finishConstruction(tableint id);

 private:
  using BatchKernel = BatchDistanceFunction<dist_t, data_t>;
  using BoundedKernel = BoundedBatchDistanceFunction<dist_t, data_t>;

  // The four-way kernels of this store's distance (either may be null), copied once a search.
  struct Kernels {
    BatchKernel batch;
    BoundedKernel bounded;
  };
  Kernels kernels() const { return {batchDistFunc_, boundedBatchDistFunc_}; }

  dist_t distance(const data_t* a, const data_t* b) const {
    return distFunc_(a, b, distFuncParam_);
  }

  // Marks the ids of `list` that are not yet visited and calls onNeighbor(id, distance to
  // query) for each, in list order. Distances are computed four at a time where the store has a
  // four-way kernel (same values, overlapped), and the vectors are prefetched first. With a
  // non-null `abandonAt`, a distance that is not below *abandonAt may be passed as any value not
  // below it (its computation cut short), so the caller must reject every such distance.
  template <typename OnNeighbor>
  void visitNeighbors(const char* list, VisitedList::Mark* marks, VisitedList::Mark mark,
                      const data_t* query, const Kernels& kernels, const dist_t* abandonAt,
                      OnNeighbor onNeighbor) const;
  // One step of a greedy descent: moves `current` to the first neighbour in `list` that is nearer
  // to `query` than `best` and every neighbour before it, as a loop of single distances in list
  // order would, computing four distances at a time (cut short once not below `best`, as such a
  // neighbour cannot be taken). Returns whether it moved. Throws "cand error" for a neighbour id
  // beyond the capacity.
  bool greedyStep(const char* list, const data_t* query, const Kernels& kernels, dist_t& best,
                  tableint& current) const;
  friend struct GraphTestAccess;
};

// --- Construction and store helpers ---------------------------------------------------------

namespace internal {

// The state of a minimal-standard generator seeded with `seed`, as the standard engine computes
// it (seed modulo 2^31 - 1, and 1 instead of 0), done in 64 bits on every platform.
inline std::minstd_rand0 seededGenerator(size_t seed) {
  size_t state = seed % std::minstd_rand0::modulus;
  return std::minstd_rand0(static_cast<std::minstd_rand0::result_type>(state == 0 ? 1 : state));
}

}  // namespace internal

template <typename dist_t, typename data_t>
HierarchicalNSW<dist_t, data_t>::HierarchicalNSW(Space<dist_t, data_t>* space, size_t maxElements,
                                                 size_t M, size_t efConstruction, size_t randomSeed)
    : updateLocks_(internal::kUpdateStripes) {
  if (M < 2) throw internal::tooSmallMError(M);
  if (M > internal::kMaxM) throw internal::tooLargeMError(M);
  dataSize_ = space->get_data_size();
  distFunc_ = space->get_dist_func();
  batchDistFunc_ = space->get_batch_dist_func();
  boundedBatchDistFunc_ = space->get_bounded_batch_dist_func();
  distFuncParam_ = space->get_dist_func_param();
  M_ = M;
  upperDegree_ = M;
  baseDegree_ = 2 * M;
  ef_ = 10;
  efConstruction_ = std::max(M, efConstruction);
  levelRng_ = internal::seededGenerator(randomSeed);
  updateRng_ = internal::seededGenerator(randomSeed + 1);
  baseListSize_ = kListHeaderBytes + sizeof(tableint) * baseDegree_;
  dataOffset_ = baseListSize_;
  if (dataSize_ > SIZE_MAX - baseListSize_ - sizeof(labeltype)) {
    throw internal::recordTooLargeError(dataSize_);
  }
  labelOffset_ = baseListSize_ + dataSize_;
  recordSize_ = labelOffset_ + sizeof(labeltype);
  level0Offset_ = 0;
  upperListSize_ = kListHeaderBytes + sizeof(tableint) * upperDegree_;
  allocateStore(maxElements);
  cur_element_count = 0;
  entryPoint_ = kNoEntryPoint;
  maxLevel_ = -1;
  levelMultiplier_ = 1.0 / std::log(static_cast<double>(M));
}

template <typename dist_t, typename data_t>
HierarchicalNSW<dist_t, data_t>::HierarchicalNSW(bool searchOnly)
    : updateLocks_(internal::kUpdateStripes), searchOnly_(searchOnly) {}

template <typename dist_t, typename data_t>
HierarchicalNSW<dist_t, data_t>::~HierarchicalNSW() {
  std::free(baseLayer_);
  if (upperLists_ != nullptr) {
    const size_t owned = std::min(cur_element_count, levels_.size());
    for (size_t id = 0; id < owned; ++id) {
      if (levels_[id] > 0) std::free(upperLists_[id]);
    }
  }
  std::free(upperLists_);
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::allocateStore(size_t capacity) {
  if (capacity > internal::kMaxCapacity) throw internal::capacityTooLargeError(capacity);
  // Everything the store holds per record; refuse what cannot be addressed or exceeds the
  // machine's memory before touching the allocator.
  const size_t perRecord = bytesPerElement();
  size_t totalBytes;
  if (perRecord < recordSize_ || !internal::multiplyChecked(capacity, perRecord, &totalBytes)) {
    throw internal::capacityTooLargeError(capacity);
  }
  if (totalBytes > platform::physicalMemoryBytes()) throw std::runtime_error("Not enough memory");

  std::free(baseLayer_);
  baseLayer_ = nullptr;
  std::free(upperLists_);
  upperLists_ = nullptr;
  capacity_ = 0;
  try {
    levels_.assign(capacity, 0);
    std::vector<std::mutex>(capacity).swap(elementLocks_);
    visitedPool_ = std::make_unique<VisitedListPool>(static_cast<uint32_t>(capacity));
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Not enough memory");
  }
  // malloc(0) may return null; a zero-byte store is not a failure.
  baseLayer_ = static_cast<char*>(std::malloc(std::max<size_t>(capacity * recordSize_, 1)));
  if (baseLayer_ == nullptr) throw std::runtime_error("Not enough memory");
  platform::adviseHugePages(baseLayer_, capacity * recordSize_);
  upperLists_ = static_cast<char**>(std::malloc(std::max<size_t>(capacity * sizeof(char*), 1)));
  if (upperLists_ == nullptr) {
    std::free(baseLayer_);
    baseLayer_ = nullptr;
    throw std::runtime_error("Not enough memory: HierarchicalNSW failed to allocate linklists");
  }
  capacity_ = capacity;
}

template <typename dist_t, typename data_t>
std::vector<tableint> HierarchicalNSW<dist_t, data_t>::copyNeighborList(tableint id, int level) {
  std::lock_guard<std::mutex> guard(elementLocks_[id]);
  const char* list = listOf(id, level);
  const size_t count = listCount(list);
  std::vector<tableint> ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = neighborAt(list, i);
  return ids;
}

template <typename dist_t, typename data_t>
template <typename OnNeighbor>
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
      internal::prefetchOuter(vector + offset);
    }
  };
  const size_t count = listCount(list);
  for (size_t start = 0; start < count; start += kChunk) {
    const size_t end = std::min(count, start + kChunk);
    for (size_t i = start; i < end; ++i) internal::prefetch(marks + neighborAt(list, i));
    size_t gathered = 0;
    for (size_t i = start; i < end; ++i) {
      const tableint id = neighborAt(list, i);
      if (marks[id] == mark) continue;
      marks[id] = mark;
      pending[gathered++] = id;
      prefetchLead(id);
    }
    for (size_t k = 0; k < std::min<size_t>(gathered, 4); ++k) {
      prefetchRest(pending[k]);
    }
    size_t j = 0;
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
bool HierarchicalNSW<dist_t, data_t>::greedyStep(const char* list, const data_t* query,
                                                 const Kernels& kernels, dist_t& best,
                                                 tableint& current) const {
  const BatchKernel batch = kernels.batch;
  // `best` only falls while a group is considered, so a distance not below its value at the
  // group's start is never taken.
  auto four = [&](const data_t* const* vectors, dist_t* out) {
    if (kernels.bounded != nullptr) {
      kernels.bounded(query, vectors, distFuncParam_, best, out);
    } else {
      batch(query, vectors, distFuncParam_, out);
    }
  };
  const size_t count = listCount(list);
  bool moved = false;
  auto consider = [&](tableint candidate, dist_t d) {
    if (d < best) {
      best = d;
      current = candidate;
      moved = true;
    }
  };
  auto checked = [&](size_t i) {
    const tableint candidate = neighborAt(list, i);
    if (candidate >= capacity_) throw std::runtime_error("cand error");
    return candidate;
  };
  size_t i = 0;
  if (batch != nullptr) {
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
    consider(candidate, distance(query, dataOf(candidate)));
  }
  return moved;
}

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
    if (found != underConstruction_.end()) found->second = level;
  }
  constructionProgress_.notify_all();
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::finishConstruction(tableint id) {
  {
    std::lock_guard<std::mutex> guard(constructionLock_);
    underConstruction_.erase(id);
  }
  constructionProgress_.notify_all();
}

template <typename dist_t, typename data_t>
int HierarchicalNSW<dist_t, data_t>::drawLevel() {
  // The two-output canonical draw of the standard uniform_real_distribution<double>, written out
  // so the levels do not depend on the standard library.
  constexpr double kRange = 2147483646.0;             // outputs are 1 .. 2^31 - 2
  constexpr double kDivisor = 4611686009837453312.0;  // kRange^2 rounded to double
  unsigned long first, second;
  {
    std::lock_guard<std::mutex> guard(randomLock_);
    first = levelRng_();
    second = levelRng_();
  }
  double u = (static_cast<double>(first - 1) + static_cast<double>(second - 1) * kRange) / kDivisor;
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  // u = 0 would give an infinite level; the smallest positive draw bounds it instead.
  if (u <= 0.0) u = 1.0 / kDivisor;
  return static_cast<int>(-std::log(u) * levelMultiplier_);
}

template <typename dist_t, typename data_t>
float HierarchicalNSW<dist_t, data_t>::drawSampleProbability() {
  unsigned long output;
  {
    std::lock_guard<std::mutex> guard(randomLock_);
    output = updateRng_();
  }
  float u = static_cast<float>(output - 1) / 2147483648.0f;
  if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
  return u;
}

}  // namespace hnsw

#include "graph/insertion.h"
#include "graph/marks.h"
#include "graph/persistence.h"
#include "graph/search.h"
#include "graph/update.h"
