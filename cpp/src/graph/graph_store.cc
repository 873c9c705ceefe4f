/*
 * Computes the byte layout of element records and allocates, resizes and frees the arrays sized by
 * it. setLayout comes before any allocation, because block sizes are multiples of recordSize_.
 * Growth for insertion passes through growRecords, which reserves ahead, while resizeStore asks
 * reallocateRecords for an exact count. Both set capacity_ only after the reallocation has
 * succeeded, so a throw leaves the old capacity standing.
 */
#include "graph/graph_store.h"

#include <cstdlib>
#include <new>

#include "platform_memory.h"

namespace hnsw {

// With M = 16 and 512-byte vectors, the level-0 list takes 4 + 4 * 32 = 132 bytes and an upper
// list 68; the vector starts at 132, the label at 644, and a record is 652 bytes.
RecordLayout RecordLayout::of(size_t M, size_t dataSize) {
  RecordLayout layout;
  layout.baseListSize = GraphStore::kListHeaderBytes + sizeof(tableint) * 2 * M;
  layout.upperListSize = GraphStore::kListHeaderBytes + sizeof(tableint) * M;
  // Compares by subtraction because adding dataSize first could wrap; the limit on M keeps the
  // subtracted sizes small.
  if (dataSize > SIZE_MAX - layout.baseListSize - sizeof(labeltype)) {
    throw internal::recordTooLargeError(dataSize);
  }
  layout.dataOffset = layout.baseListSize;
  layout.labelOffset = layout.baseListSize + dataSize;
  layout.recordSize = layout.labelOffset + sizeof(labeltype);
  return layout;
}

GraphStore::GraphStore() : updateLocks_(internal::kUpdateStripes) {}

GraphStore::~GraphStore() { freeBlocks(); }

// The layout is computed before any field is assigned, so a throw changes nothing.
void GraphStore::setLayout(size_t M, size_t dataSize) {
  const RecordLayout layout = RecordLayout::of(M, dataSize);
  M_ = M;
  upperDegree_ = M;
  baseDegree_ = 2 * M;
  dataSize_ = dataSize;
  baseListSize_ = layout.baseListSize;
  upperListSize_ = layout.upperListSize;
  level0Offset_ = 0;
  dataOffset_ = layout.dataOffset;
  labelOffset_ = layout.labelOffset;
  recordSize_ = layout.recordSize;
}

void GraphStore::freeBlocks() {
  // Mapped records belong to the mapping, not to malloc; resetting mappedFile_ below gives up this
  // store's share of it.
  if (!mappedFile_) std::free(baseLayer_);
  baseLayer_ = nullptr;
  mappedFile_.reset();
  if (upperLists_ != nullptr) {
    const size_t owned = std::min(cur_element_count, levels_.size());
    for (size_t id = 0; id < owned; ++id) {
      // Pointers of level-0 elements are never set after malloc, so only levels_ tells which
      // entries may be freed.
      if (levels_[id] > 0) std::free(upperLists_[id]);
    }
  }
  std::free(upperLists_);
  upperLists_ = nullptr;
}

// Blocks go first, since freeBlocks reads levels_ and cur_element_count to find the upper-level
// blocks.
void GraphStore::releaseStore() {
  freeBlocks();
  levels_.clear();
  labelMap_.clear();
  cur_element_count = 0;
  capacity_ = 0;
  allocatedRecords_ = 0;
  deletedCount_ = 0;
}

void GraphStore::allocateStore(size_t capacity) {
  refuseIfView("allocating records");
  if (capacity > internal::kMaxCapacity) throw internal::capacityTooLargeError(capacity);
  // Everything the store holds per record; refuse what cannot be addressed or exceeds the
  // machine's memory before touching the allocator.
  const size_t perRecord = bytesPerElement();
  size_t totalBytes;
  // A sum smaller than one of its terms means that bytesPerElement itself wrapped.
  if (perRecord < recordSize_ || !internal::multiplyChecked(capacity, perRecord, &totalBytes)) {
    throw internal::capacityTooLargeError(capacity);
  }
  if (totalBytes > platform::physicalMemoryBytes()) throw std::runtime_error("Not enough memory");

  std::free(baseLayer_);
  baseLayer_ = nullptr;
  std::free(upperLists_);
  upperLists_ = nullptr;
  // Zeroed before the allocations that can throw, so a failure never leaves counts that promise
  // records without blocks.
  capacity_ = 0;
  allocatedRecords_ = 0;
  try {
    levels_.assign(capacity, 0);
    // Locks hold atomics, which can be neither copied nor moved, so a new vector is built at full
    // size and swapped in.
    std::vector<ElementLock>(capacity).swap(elementLocks_);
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
  allocatedRecords_ = capacity;
}

void GraphStore::checkCapacity(size_t capacity) const {
  size_t bytes;
  // Only the overflow results matter here; the products are discarded.
  if (capacity > internal::kMaxCapacity ||
      !internal::multiplyChecked(capacity, recordSize_, &bytes) ||
      !internal::multiplyChecked(capacity, sizeof(char*), &bytes)) {
    throw internal::capacityTooLargeError(capacity);
  }
}

void GraphStore::resizeStore(size_t newCapacity) {
  refuseIfView("resizing");
  checkCapacity(newCapacity);
  reallocateRecords(newCapacity, "resizeIndex");
  capacity_ = newCapacity;
}

void GraphStore::growStore(size_t newCapacity) {
  refuseIfView("adding elements");
  checkCapacity(newCapacity);
  // With 1000 records allocated, growing to 1001 allocates 1500 but sets the capacity to 1001, so
  // the next 499 steps of one need no reallocation.
  if (newCapacity > allocatedRecords_) {
    growRecords(newCapacity, internal::kMaxCapacity, "resizeIndex");
  }
  capacity_ = newCapacity;
}

void GraphStore::allocateNextRecord() {
  refuseIfView("adding elements");
  growRecords(cur_element_count + 1, capacity_, "addPoint");
}

void GraphStore::growRecords(size_t needed, size_t limit, const std::string& operation) {
  // Half again as many: growth by a constant factor keeps the copies amortised O(1) per record,
  // and 1.5 wastes less memory than doubling.
  const size_t step = allocatedRecords_ + allocatedRecords_ / 2;
  // For 1000 records, 1001 needed and a limit of 1200, this gives 1200. With 1 record the step is
  // still 1, so the needed count decides.
  const size_t target = std::min(limit, std::max(needed, step));
  if (target > needed) {
    try {
      reallocateRecords(target, operation);
      return;
    } catch (const std::runtime_error&) {
      // The step ahead is only a saving; what is needed may still be had.
    }
  }
  reallocateRecords(needed, operation);
}

void GraphStore::reallocateRecords(size_t records, const std::string& operation) {
  const std::string baseFailure =
      "Not enough memory: " + operation + " failed to allocate base layer";
  size_t baseBytes;
  size_t pointerBytes;
  if (!internal::multiplyChecked(records, recordSize_, &baseBytes) ||
      !internal::multiplyChecked(records, sizeof(char*), &pointerBytes) ||
      baseBytes > platform::physicalMemoryBytes()) {
    throw std::runtime_error(baseFailure);
  }

  // Everything that can fail is built or reallocated before anything is committed, so a failure
  // leaves the store usable as it was, with every array at least allocatedRecords_ long.
  std::unique_ptr<VisitedListPool> newPool;
  std::vector<ElementLock> newLocks;
  try {
    newPool = std::make_unique<VisitedListPool>(static_cast<uint32_t>(records));
    std::vector<ElementLock>(records).swap(newLocks);
    // Only lengthened here; shortening waits until nothing can fail any more.
    if (records > levels_.size()) levels_.resize(records, 0);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(baseFailure);
  }
  // A block that cannot shrink stays as it is: a larger block is as good.
  const bool growing = records > allocatedRecords_;
  char* newBase = static_cast<char*>(std::realloc(baseLayer_, std::max<size_t>(baseBytes, 1)));
  if (newBase == nullptr) {
    if (growing) throw std::runtime_error(baseFailure);
  } else {
    // Stored at once, since realloc has invalidated the old pointer. If the next realloc fails,
    // the base block is merely longer than allocatedRecords_ says.
    baseLayer_ = newBase;
    platform::adviseHugePages(baseLayer_, baseBytes);
  }
  char** newUpper =
      static_cast<char**>(std::realloc(upperLists_, std::max<size_t>(pointerBytes, 1)));
  if (newUpper == nullptr) {
    if (growing) {
      throw std::runtime_error("Not enough memory: " + operation +
                               " failed to allocate other layers");
    }
  } else {
    upperLists_ = newUpper;
  }

  // From here nothing allocates: levels_ already has at least this many entries. The new locks
  // start free at version 0, so no other thread may hold an element lock or be copying a list
  // during the call.
  visitedPool_ = std::move(newPool);
  elementLocks_.swap(newLocks);
  levels_.resize(records);
  allocatedRecords_ = records;
}

// Needs the element locks, so it cannot serve a view, which has none.
std::vector<tableint> GraphStore::copyNeighborList(tableint id, int level) {
  std::lock_guard<ElementLock> guard(elementLocks_[id]);
  const char* list = listOf(id, level);
  const size_t count = listCount(list);
  std::vector<tableint> ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = neighborAt(list, i);
  return ids;
}

}  // namespace hnsw
