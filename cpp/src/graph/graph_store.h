// GraphStore: the element records and level lists of a layered proximity graph, as bytes, with
// the per-element arrays sized with them. HierarchicalNSW builds and searches a graph in it.
//
// Record layout. Every element has one record of recordSize_ bytes in the contiguous block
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
// Capacity and allocation. capacity_ is the logical capacity (maxElements): what insertion may
// fill, what resizing sets and what saving writes. allocatedRecords_ is how many records every
// per-element part is allocated for (baseLayer_, upperLists_, levels_, elementLocks_, the visited
// lists), so the ids that may be read are those below it. cur_element_count never exceeds either,
// but the two are independent: a loaded store allocates only its elements and grows on demand up
// to its capacity, and growth driven by insertion reserves ahead geometrically, past the capacity.
//
// Read-only views. A store loaded from a mapped file (mapped_file.h) keeps the mapping in
// mappedFile_ and points baseLayer_ at the records inside it instead of owning a block: such a
// store is never written or resized (its pages are read-only), holds no element locks and no
// update stripes (only insertion takes them), and its searches bound every level-0 neighbour id
// they read, as the file may be rewritten under them. refuseIfView() is the guard every changing
// operation passes first.
//
// Memory ownership. baseLayer_ (allocatedRecords_ * recordSize_ bytes, unless it is mapped),
// upperLists_ (allocatedRecords_ pointers) and every upper-level block are raw blocks from
// malloc/realloc, freed with free() by the destructor: baseLayer_, then upperLists_[i] for each i <
// cur_element_count with levels_[i] > 0, then upperLists_. Code that fills a store (loading)
// allocates them the same way.
//
// Threading. The store takes no lock of its own. It holds the locks the graph takes: one per
// element (elementLocks_, guarding that element's lists), the update stripes and labelMapLock_
// (guarding labelMap_ and cur_element_count while insertions run); the visited-list pool is
// thread-safe. The accessors are plain reads and writes of the blocks, except the published
// rewrite of a list and its unlocked copy (beginListRewrite, copyListUnlocked): builders read
// other builders' lists many times for each one they write, and a read that takes the element's
// lock writes the lock's cache line, which then moves between the cores of every reader.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "graph/types.h"
#include "graph/visited_list.h"
#include "mapped_file.h"

namespace hnsw {

namespace internal {

// Largest capacity the store accepts: internal ids must fit tableint below kNoEntryPoint, and the
// visited lists hold their size in 32 bits.
constexpr size_t kMaxCapacity = 0xFFFFFFFF;
// Level-0 lists hold 2 * M ids under a 16-bit count.
constexpr size_t kMaxM = 0xFFFF / 2;
constexpr size_t kUpdateStripes = 65536;
// The unit in which cores share memory on the processors this runs on.
constexpr size_t kCacheLineBytes = 64;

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

// The refusal of a change to a read-only view: "This index is a read-only view of \"<path>\";
// <what> is not allowed.".
inline std::runtime_error readOnlyViewError(const std::string& path, const std::string& what) {
  return std::runtime_error("This index is a read-only view of \"" + path + "\"; " + what +
                            " is not allowed.");
}

// a * b, or false when it overflows size_t.
inline bool multiplyChecked(size_t a, size_t b, size_t* product) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  *product = a * b;
  return true;
}

}  // namespace internal

// An element's lock, and the version of its lists: odd while a holder of the lock rewrites one of
// them (GraphStore::beginListRewrite), so that a copy made without the lock can tell whether a
// rewrite overlapped it. Both live together, as the writer holding the lock bumps the version.
//
// The lock is a word, not a std::mutex (40 bytes on glibc): there is one per element, counted in
// every index's memory, and it is held only while one list is read or rewritten (at most a
// pruning of that list). A thread that finds it taken spins a little, then yields its processor
// between tries, so that a holder taken off its processor gets it back. Meets the Lockable
// requirements (std::lock_guard).
struct ElementLock {
  std::atomic<uint32_t> locked{0};
  std::atomic<uint32_t> version{0};

  void lock() {
    // Pauses before the first yield: about as long as a short list update takes elsewhere.
    constexpr int kSpins = 64;
    int spins = 0;
    while (locked.exchange(1, std::memory_order_acquire) != 0) {
      while (locked.load(std::memory_order_relaxed) != 0) {
        if (spins < kSpins) {
          ++spins;
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() { return locked.exchange(1, std::memory_order_acquire) == 0; }
  void unlock() { locked.store(0, std::memory_order_release); }
};

// Where the fields of a record lie for lists of M ids (2 * M on level 0) and vectors of a given
// size; see the record layout above.
struct RecordLayout {
  size_t baseListSize;
  size_t upperListSize;
  size_t dataOffset;
  size_t labelOffset;
  size_t recordSize;

  // Throws internal::recordTooLargeError when a record would not fit size_t. M must be at most
  // internal::kMaxM.
  static RecordLayout of(size_t M, size_t dataSize);
};

class GraphStore {
 public:
  static constexpr size_t kListHeaderBytes = 4;
  static constexpr size_t kFlagsByte = 2;
  static constexpr unsigned char kDeleteMarkBit = 1;

  // A store that holds nothing: no layout, capacity 0, null blocks, no visited pool, empty label
  // map and level/element-lock vectors, deletion count 0, 65,536 update stripes.
  GraphStore();
  ~GraphStore();
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  // Sets M_, both degrees, dataSize_ and the record layout. Throws what RecordLayout::of throws.
  void setLayout(size_t M, size_t dataSize);

  // (Re)allocates every per-element part for `capacity` records of recordSize_ bytes:
  // baseLayer_ and upperLists_ (uninitialised), levels_ (zeros), elementLocks_, visitedPool_.
  // Frees blocks held before (not the upper-level blocks they point to). Sets capacity_ and
  // allocatedRecords_. Throws
  // capacityTooLargeError for a capacity above kMaxCapacity or whose bytes overflow, "Not enough
  // memory" for one beyond physical memory or when allocation fails, and "Not enough memory:
  // HierarchicalNSW failed to allocate linklists"; on failure the store holds no blocks.
  void allocateStore(size_t capacity);

  // Changes the capacity to `newCapacity` and allocates exactly that many records, keeping every
  // record and block. Throws capacityTooLargeError, or "Not enough memory: resizeIndex failed to
  // allocate base layer" / "... other layers"; a failure leaves the store as it was. The caller
  // checks newCapacity >= cur_element_count.
  void resizeStore(size_t newCapacity);

  // As resizeStore, for a capacity that insertion needs: when more records must be allocated,
  // at least 1.5 times those allocated are (or exactly newCapacity, should that much memory not
  // be had), so that growing one element at a time costs amortised O(1) per element. The
  // capacity becomes newCapacity all the same.
  void growStore(size_t newCapacity);

  // Makes room for the record of element cur_element_count, which must be below capacity_:
  // allocates 1.5 times the records allocated (at least one more, at most capacity_). Throws "Not
  // enough memory: addPoint failed to allocate base layer" / "... other layers", leaving the store
  // as it was.
  void allocateNextRecord();

  // Frees every block and empties the store (capacity, allocation and counts 0, no levels, no
  // labels), so that loading into an object that was used before neither leaks nor mixes old
  // levels with new blocks. The layout, locks and visited pool stay.
  void releaseStore();

  // Bytes the store holds per allocated record: the record and the element lock (a view holds
  // neither: its records are mapped and it takes no locks) and the per-element arrays beside it
  // (upper-level blocks and the label map, a few per cent, are left out).
  size_t bytesPerElement() const {
    return (mappedFile_ ? 0 : recordSize_ + sizeof(ElementLock)) + sizeof(char*) + sizeof(int) +
           sizeof(VisitedList::Mark);
  }

  // Whether the records lie in a read-only mapping (see Read-only views above).
  bool isView() const { return mappedFile_ != nullptr; }
  // Throws readOnlyViewError(path of the mapping, what) for a view; does nothing otherwise.
  void refuseIfView(const std::string& what) const {
    if (mappedFile_) throw internal::readOnlyViewError(mappedFile_->path(), what);
  }
  // Bytes the store holds whatever its capacity: the update stripes.
  size_t fixedBytes() const { return updateLocks_.size() * sizeof(std::mutex); }

  char* recordOf(tableint id) const { return baseLayer_ + id * recordSize_; }
  char* vectorOf(tableint id) const { return baseLayer_ + id * recordSize_ + dataOffset_; }
  labeltype labelOf(tableint id) const {
    labeltype label;
    std::memcpy(&label, baseLayer_ + id * recordSize_ + labelOffset_, sizeof(label));
    return label;
  }
  void setLabel(tableint id, labeltype label) {
    std::memcpy(baseLayer_ + id * recordSize_ + labelOffset_, &label, sizeof(label));
  }
  char* baseListOf(tableint id) const { return baseLayer_ + id * recordSize_ + level0Offset_; }
  // `level` from 1 to levels_[id].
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
  // A rewrite of id's list on `level` that builders may be copying meanwhile
  // (copyListUnlocked): with id's lock held, beginListRewrite, then the list's new count and ids
  // through publishListCount and publishNeighborAt, then endListRewrite. The stores release and
  // the copy's loads acquire, so a copy that reads any of them also sees the odd version.
  void beginListRewrite(tableint id) {
    std::atomic<uint32_t>& version = elementLocks_[id].version;
    version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void endListRewrite(tableint id) {
    std::atomic<uint32_t>& version = elementLocks_[id].version;
    version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // beginListRewrite on construction and endListRewrite on destruction, also by an exception.
  class ListRewrite {
   public:
    ListRewrite(GraphStore* store, tableint id) : store_(store), id_(id) {
      store_->beginListRewrite(id_);
    }
    ~ListRewrite() { store_->endListRewrite(id_); }
    ListRewrite(const ListRewrite&) = delete;
    ListRewrite& operator=(const ListRewrite&) = delete;

   private:
    GraphStore* store_;
    tableint id_;
  };
  static void publishListCount(char* list, unsigned short count) {
#if defined(__GNUC__) || defined(__clang__)
    if (isWordAligned(list)) {
      __atomic_store_n(reinterpret_cast<unsigned short*>(list), count, __ATOMIC_RELEASE);
      return;
    }
#endif
    setListCount(list, count);
  }
  static void publishNeighborAt(char* list, size_t slot, tableint id) {
#if defined(__GNUC__) || defined(__clang__)
    if (isWordAligned(list)) {
      __atomic_store_n(
          reinterpret_cast<tableint*>(list + kListHeaderBytes + slot * sizeof(tableint)), id,
          __ATOMIC_RELEASE);
      return;
    }
#endif
    setNeighborAt(list, slot, id);
  }
  // Copies id's list on `level` (header and ids, as one state it held) into `copy`, which is
  // aligned for tableint and has room for `room` ids, without taking id's lock, while builders may
  // rewrite the list (they publish their rewrites). Returns false, having copied nothing usable,
  // when the list does not lie on a 4-byte boundary, holds more than `room` ids, or was being
  // rewritten, and always where the compiler lacks GCC's atomic builtins: the caller then reads it
  // under the lock.
  bool copyListUnlocked(tableint id, int level, char* copy, size_t room) const {
#if defined(__GNUC__) || defined(__clang__)
    const char* list = listOf(id, level);
    if (!isWordAligned(list)) return false;
    const std::atomic<uint32_t>& version = elementLocks_[id].version;
    // A second try for a rewrite that ended just before; a longer one is waited for on the lock.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const uint32_t before = version.load(std::memory_order_acquire);
      if ((before & 1) != 0) continue;
      const unsigned short count =
          __atomic_load_n(reinterpret_cast<const unsigned short*>(list), __ATOMIC_ACQUIRE);
      if (count > room) return false;
      const tableint* ids = reinterpret_cast<const tableint*>(list + kListHeaderBytes);
      tableint* copied = reinterpret_cast<tableint*>(copy + kListHeaderBytes);
      for (size_t i = 0; i < count; ++i) copied[i] = __atomic_load_n(ids + i, __ATOMIC_ACQUIRE);
      if (version.load(std::memory_order_relaxed) == before) {
        std::memset(copy, 0, kListHeaderBytes);
        setListCount(copy, count);
        return true;
      }
    }
#else
    (void)id;
    (void)level;
    (void)copy;
    (void)room;
#endif
    return false;
  }
  bool hasDeleteMark(tableint id) const {
    return (baseListOf(id)[kFlagsByte] & kDeleteMarkBit) != 0;
  }
  // The ids of id's list on `level`, copied under its element lock.
  std::vector<tableint> copyNeighborList(tableint id, int level);

  size_t capacity_ = 0;
  size_t allocatedRecords_ = 0;
  std::atomic<size_t> deletedCount_{0};
  size_t M_ = 0;
  size_t upperDegree_ = 0;
  size_t baseDegree_ = 0;
  size_t dataSize_ = 0;
  size_t recordSize_ = 0;
  size_t baseListSize_ = 0;
  size_t upperListSize_ = 0;
  size_t level0Offset_ = 0;
  size_t dataOffset_ = 0;
  size_t labelOffset_ = 0;
  char* baseLayer_ = nullptr;
  char** upperLists_ = nullptr;
  std::vector<int> levels_;
  // Written by every insertion, so apart from the fields above and below, which every search
  // reads: a write would take their cache line from the cores of all other builders.
  alignas(internal::kCacheLineBytes) size_t cur_element_count = 0;
  LabelMap labelMap_;
  std::mutex labelMapLock_;
  alignas(internal::kCacheLineBytes) std::vector<ElementLock> elementLocks_;
  std::vector<std::mutex> updateLocks_;
  std::unique_ptr<VisitedListPool> visitedPool_;
  // The mapping baseLayer_ points into, for a read-only view; null for a store that owns its
  // records.
  std::shared_ptr<const brontel::MappedFile> mappedFile_;

 private:
  static bool isWordAligned(const char* list) {
    return reinterpret_cast<uintptr_t>(list) % alignof(tableint) == 0;
  }
  // Frees baseLayer_, the upper-level blocks of the elements present and upperLists_, and nulls
  // both pointers.
  void freeBlocks();
  // Throws capacityTooLargeError for a capacity above kMaxCapacity or whose blocks' bytes
  // overflow.
  void checkCapacity(size_t capacity) const;
  // Reallocates every per-element part for exactly `records` records (at least
  // cur_element_count), keeping what lies below both the old and the new count; sets
  // allocatedRecords_. Throws "Not enough memory: <operation> failed to allocate base layer" /
  // "... other layers", leaving the store as it was.
  void reallocateRecords(size_t records, const std::string& operation);
  // reallocateRecords of max(needed, 1.5 times allocatedRecords_), at most `limit` (but never
  // below `needed`), falling back to exactly `needed` records when that fails.
  void growRecords(size_t needed, size_t limit, const std::string& operation);
};

}  // namespace hnsw
