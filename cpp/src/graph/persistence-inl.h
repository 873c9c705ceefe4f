// Template bodies of HierarchicalNSW's saving and loading of the graph body. Included only by
// graph/hierarchical_nsw.cc. docs/format.md describes the bytes.
//
// The body is a 96-byte block of parameters, the element records exactly as they lie in
// baseLayer_, and for each element a 4-byte size followed by its upper-level lists (without the
// spare byte each block carries in memory).
//
// Loading treats the data as untrusted. Before anything is used it checks the parameters against
// each other and against the space, and once everything is read it checks the structure of the
// graph: list counts within their capacities, neighbour ids of existing elements that reach the
// level they are linked on, levels and entry point consistent with the highest level. A graph
// that loads can therefore be searched, extended, resized and saved again. On a stream of known
// length the whole body is walked with seeks before the large blocks are allocated. Memory is
// allocated for the elements stored, never for the capacity the data claims (which is only
// checked against the machine's memory), and a stream of unknown length is read only as far as
// the sizes in the body say, into blocks that grow with the bytes that actually arrive. Every
// failure throws, and leaves the object in a state its destructor can free; the caller discards
// it. A stream over a mapped file (InputStream::mappedFile) is loaded the same way, with the same
// checks, except that the records stay in the mapping (a read-only view, graph_store.h).
//
// Saving and loading take no lock: nothing else may use the graph meanwhile.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "binary_io.h"
#include "graph/graph_store.h"
#include "graph/hierarchical_nsw.h"
#include "graph/link_check-inl.h"
#include "mapped_file.h"
#include "platform_memory.h"
#include "streams.h"

namespace hnsw {

namespace internal {

// Fixed block of the body: 11 eight-byte fields and 2 four-byte fields.
constexpr size_t kBodyHeaderBytes = 96;
// A block read from a stream of unknown length starts this large and doubles as data arrives.
constexpr size_t kFirstReadBytes = size_t{1} << 20;
// A stored level multiplier may differ from 1 / ln(M) by rounding of another math library, not
// more.
constexpr double kLevelMultiplierTolerance = 1e-9;

inline std::runtime_error corruptedIndexError(const std::string& detail) {
  return std::runtime_error("Index seems to be corrupted or unsupported. " + detail);
}

inline std::domain_error corruptedLayoutError(const std::string& detail) {
  return std::domain_error("Index appears to contain corrupted data; " + detail);
}

inline std::domain_error level0OffsetBeyondDataError(size_t offset, long long total) {
  return corruptedLayoutError("level 0 offset parameter (" + std::to_string(offset) +
                              ") exceeded size of index file (" + std::to_string(total) + ").");
}

inline std::domain_error layoutFieldError(const std::string& field, size_t stored,
                                          size_t expected) {
  return corruptedLayoutError(field + " (" + std::to_string(stored) +
                              ") does not match the element record layout (expected " +
                              std::to_string(expected) + ").");
}

inline std::runtime_error entryPointOutOfRangeError(tableint entryPoint, size_t count) {
  return corruptedIndexError("Entry point into HNSW data structure was at element index " +
                             std::to_string(entryPoint) + ", but only " + std::to_string(count) +
                             " elements are present in the index.");
}

inline std::runtime_error entryPointWithoutListsError(tableint entryPoint) {
  return corruptedIndexError("Entry point into HNSW data structure was at element index " +
                             std::to_string(entryPoint) +
                             ", but no linked list was present at that index.");
}

inline std::domain_error recordSizeMismatchError(size_t expected, size_t stored) {
  return std::domain_error(
      "Storage data type does not match the index data being loaded; expected " +
      std::to_string(expected) + " bytes per element, but loaded data contains " +
      std::to_string(stored) +
      " bytes per element. Data being loaded might not be a Brontel index, may be corrupt, or may "
      "be using a different storage data type.");
}

inline std::runtime_error seekedOutsideError(long long expected, long long actual,
                                             long long total) {
  return corruptedIndexError("Seeked to " + std::to_string(expected) +
                             " bytes to read linked list, but resulting stream position was " +
                             std::to_string(actual) + " (of total file size " +
                             std::to_string(total) + " bytes).");
}

inline std::runtime_error sectionPastEndError(uint32_t bytes, long long position, long long total) {
  return corruptedIndexError("Advancing to the next linked list requires " + std::to_string(bytes) +
                             " additional bytes (from position " + std::to_string(position) +
                             "), but index data only has " + std::to_string(total) +
                             " bytes in total.");
}

inline std::runtime_error extraDataError() {
  return corruptedIndexError(
      "After reading all linked lists, extra data remained at the end of the index.");
}

inline std::runtime_error loadAllocationError(const std::string& what, size_t bytes) {
  return std::runtime_error("Not enough memory: loadIndex failed to allocate " + what + " (" +
                            std::to_string(bytes) + " bytes)");
}

inline std::runtime_error recordsTruncatedError(size_t requested, long long received) {
  return std::runtime_error("Tried to read " + std::to_string(requested) +
                            " bytes from stream, but only received " + std::to_string(received) +
                            " bytes!");
}

inline std::runtime_error listsBeyondDataError(size_t id, size_t bytes, size_t remaining) {
  return corruptedIndexError("The linked lists of element " + std::to_string(id) + " need " +
                             std::to_string(bytes) + " bytes, but only " +
                             std::to_string(remaining) + " bytes of index data remain.");
}

// Blocks at least this large have their pages faulted in by several threads before they are
// read: a kernel that zeroes and maps pages on several cores at once fills fresh memory two to
// three times faster than one reader faulting page after page, and the read is then a plain
// copy. Below it, starting the threads costs more than it saves.
constexpr size_t kParallelPopulateBytes = size_t{32} << 20;
constexpr unsigned kMaxPopulateThreads = 8;

// Faults in every page of `block` (`bytes` long, contents unspecified afterwards) from up to
// kMaxPopulateThreads threads. Only a speed-up: if threads cannot be started, the pages left are
// faulted in by whoever touches them first.
inline void populateInParallel(char* block, size_t bytes) {
  // Asked only for large blocks: the thread count is read from the file system.
  if (bytes < kParallelPopulateBytes) return;
  const unsigned threads = std::min(kMaxPopulateThreads, std::thread::hardware_concurrency());
  if (threads < 2) return;
  const long pageSize = sysconf(_SC_PAGESIZE);
  const size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
  const size_t share = (bytes / threads + page - 1) / page * page;
  auto touch = [block, bytes, page](size_t from, size_t to) {
    for (size_t offset = from; offset < std::min(to, bytes); offset += page) {
      reinterpret_cast<volatile char*>(block)[offset] = 0;
    }
  };
  std::vector<std::thread> workers;
  try {
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(touch, t * share, (t + 1) * share);
  } catch (const std::system_error&) {
    // Fewer helpers: the reader faults the rest.
  }
  touch(0, share);
  for (std::thread& worker : workers) worker.join();
}

// Reads `bytes` bytes of `stream` into a new block from malloc, `spare` bytes longer, whose
// address is kept in *block from the first allocation on (the caller frees it, also when this
// throws). On a stream of known length the checking walk has seen the bytes, and the block is
// allocated whole; otherwise it starts at kFirstReadBytes and doubles as the bytes arrive, so
// that memory follows what the stream delivers, not the size it claims. Returns the count read,
// short at the end of the data. Throws loadAllocationError(what, ...) when memory runs out.
inline long long readBlock(InputStream& stream, size_t bytes, size_t spare, bool knownLength,
                           const std::string& what, char** block) {
  size_t room = knownLength ? bytes : std::min(bytes, kFirstReadBytes);
  *block = static_cast<char*>(std::malloc(std::max<size_t>(room + spare, 1)));
  if (*block == nullptr) throw loadAllocationError(what, room + spare);
  // The walk has seen these bytes: they arrive whole.
  if (knownLength) populateInParallel(*block, room);
  size_t filled = 0;
  while (true) {
    const long long wanted = static_cast<long long>(room - filled);
    const long long got = stream.read(*block + filled, wanted);
    if (got > 0) filled += static_cast<size_t>(got);
    if (got < wanted || room == bytes) break;
    room = bytes - room < room ? bytes : room * 2;
    char* grown = static_cast<char*>(std::realloc(*block, room + spare));
    if (grown == nullptr) throw loadAllocationError(what, room + spare);
    *block = grown;
  }
  return static_cast<long long>(filled);
}

// The links of a graph being loaded: the first problem throws (see checkLinks). Counts the
// marked elements on the way.
template <typename Graph>
struct LoadedLinks {
  const Graph& graph;
  size_t marked = 0;

  bool element(tableint id, int level) {
    if (level > graph.maxLevel_) {
      throw corruptedIndexError("Element " + std::to_string(id) + " has level " +
                                std::to_string(level) + ", above the highest level of " +
                                std::to_string(graph.maxLevel_) + ".");
    }
    if (graph.hasDeleteMark(id)) ++marked;
    return true;
  }
  void listTooLong(tableint id, int level, size_t count, size_t limit) {
    throw corruptedIndexError("Element " + std::to_string(id) + " holds " + std::to_string(count) +
                              " neighbors on level " + std::to_string(level) +
                              ", but lists on that level hold at most " + std::to_string(limit) +
                              ".");
  }
  void neighborOutOfRange(tableint id, int level, tableint neighbor) {
    throw corruptedIndexError("Element " + std::to_string(id) + " has neighbor " +
                              std::to_string(neighbor) + " on level " + std::to_string(level) +
                              ", but only " + std::to_string(graph.cur_element_count) +
                              " elements are present in the index.");
  }
  void selfLink(tableint id, int level) {
    throw corruptedIndexError("Element " + std::to_string(id) + " is its own neighbor on level " +
                              std::to_string(level) + ".");
  }
  void neighborBelowLevel(tableint id, int level, tableint neighbor) {
    throw corruptedIndexError("Element " + std::to_string(id) + " has neighbor " +
                              std::to_string(neighbor) + " on level " + std::to_string(level) +
                              ", but that element only reaches level " +
                              std::to_string(graph.levels_[neighbor]) + ".");
  }
};

}  // namespace internal

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::saveIndex(std::shared_ptr<OutputStream> stream) {
  writeBinary(stream, level0Offset_);
  writeBinary(stream, capacity_);
  writeBinary(stream, cur_element_count);
  writeBinary(stream, recordSize_);
  writeBinary(stream, labelOffset_);
  writeBinary(stream, dataOffset_);
  writeBinary(stream, maxLevel_);
  writeBinary(stream, entryPoint_);
  writeBinary(stream, upperDegree_);
  writeBinary(stream, baseDegree_);
  writeBinary(stream, M_);
  writeBinary(stream, levelMultiplier_);
  writeBinary(stream, efConstruction_);

  // A short block would leave a file that loads as garbage or not at all: report it like a
  // fixed field.
  const size_t recordBytes = cur_element_count * recordSize_;
  if (!stream->write(baseLayer_, recordBytes)) throw binaryWriteError(recordBytes);
  for (size_t id = 0; id < cur_element_count; ++id) {
    const uint32_t sectionBytes =
        levels_[id] > 0 ? static_cast<uint32_t>(levels_[id]) * static_cast<uint32_t>(upperListSize_)
                        : 0;
    writeBinary(stream, sectionBytes);
    if (sectionBytes > 0 && !stream->write(upperLists_[id], sectionBytes)) {
      throw binaryWriteError(sectionBytes);
    }
  }
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::saveIndex(const std::string& path) {
  saveToFile(path, [this](const std::shared_ptr<OutputStream>& stream) { saveIndex(stream); });
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::loadIndex(std::shared_ptr<InputStream> stream,
                                                Space<dist_t, data_t>* space, size_t maxElements) {
  using namespace internal;
  releaseStore();
  const bool seekable = stream->isSeekable();
  const long long total = seekable ? stream->getTotalLength() : 0;

  // --- Fixed block --------------------------------------------------------------------------
  readBinary(stream, level0Offset_);
  if (seekable && static_cast<unsigned long long>(total) < level0Offset_) {
    throw level0OffsetBeyondDataError(level0Offset_, total);
  }
  size_t storedCapacity = 0;
  readBinary(stream, storedCapacity);
  readBinary(stream, cur_element_count);
  readBinary(stream, recordSize_);
  readBinary(stream, labelOffset_);
  readBinary(stream, dataOffset_);
  readBinary(stream, maxLevel_);
  readBinary(stream, entryPoint_);
  if (cur_element_count > 0 && entryPoint_ >= cur_element_count) {
    throw entryPointOutOfRangeError(entryPoint_, cur_element_count);
  }
  readBinary(stream, upperDegree_);
  readBinary(stream, baseDegree_);
  readBinary(stream, M_);
  readBinary(stream, levelMultiplier_);
  readBinary(stream, efConstruction_);

  // The list capacities follow from M; checking them first also keeps the size arithmetic below
  // from overflowing.
  if (M_ < 2 || M_ > kMaxM) {
    throw corruptedIndexError("M of " + std::to_string(M_) +
                              " is outside the supported range of 2 to " + std::to_string(kMaxM) +
                              ".");
  }
  if (upperDegree_ != M_ || baseDegree_ != 2 * M_) {
    throw corruptedIndexError("Stored list capacities of " + std::to_string(upperDegree_) +
                              " (upper levels) and " + std::to_string(baseDegree_) +
                              " (level 0) do not match M of " + std::to_string(M_) + ".");
  }

  dataSize_ = space->get_data_size();
  takeDistance(space);
  // The stored offsets must be the ones the layout gives; only the record size may tell of
  // another storage type.
  const RecordLayout layout = RecordLayout::of(M_, dataSize_);
  upperListSize_ = layout.upperListSize;
  baseListSize_ = layout.baseListSize;
  if (recordSize_ != layout.recordSize) {
    throw recordSizeMismatchError(layout.recordSize, recordSize_);
  }
  if (level0Offset_ != 0) throw layoutFieldError("level 0 offset parameter", level0Offset_, 0);
  if (dataOffset_ != layout.dataOffset) {
    throw layoutFieldError("data offset parameter", dataOffset_, layout.dataOffset);
  }
  if (labelOffset_ != layout.labelOffset) {
    throw layoutFieldError("label offset parameter", labelOffset_, layout.labelOffset);
  }
  const double expectedMultiplier = 1.0 / std::log(static_cast<double>(M_));
  if (!(std::fabs(levelMultiplier_ - expectedMultiplier) <=
        kLevelMultiplierTolerance * expectedMultiplier)) {
    throw corruptedIndexError("Level multiplier " + std::to_string(levelMultiplier_) +
                              " does not match M of " + std::to_string(M_) + ".");
  }
  if (efConstruction_ < M_) {
    throw corruptedIndexError("Construction candidate-list size " +
                              std::to_string(efConstruction_) + " is below M of " +
                              std::to_string(M_) + ".");
  }
  if (storedCapacity > kMaxCapacity) {
    throw corruptedIndexError("Stored capacity of " + std::to_string(storedCapacity) +
                              " elements exceeds the largest possible capacity of " +
                              std::to_string(kMaxCapacity) + " elements.");
  }
  if (cur_element_count > storedCapacity) {
    throw corruptedIndexError("The index holds " + std::to_string(cur_element_count) +
                              " elements, but its stored capacity is only " +
                              std::to_string(storedCapacity) + " elements.");
  }
  if (cur_element_count == 0 && (entryPoint_ != kNoEntryPoint || maxLevel_ != -1)) {
    throw corruptedIndexError(
        "An index without elements has no entry point and no levels, but entry point " +
        std::to_string(entryPoint_) + " and highest level " + std::to_string(maxLevel_) +
        " were stored.");
  }
  if (cur_element_count > 0 && maxLevel_ < 0) {
    throw corruptedIndexError("The highest level is stored as " + std::to_string(maxLevel_) +
                              ", but the index holds " + std::to_string(cur_element_count) +
                              " elements.");
  }
  // A request of 0 keeps the stored capacity, also for an index without elements.
  if (maxElements != 0 && maxElements >= cur_element_count) {
    if (maxElements > kMaxCapacity) throw capacityTooLargeError(maxElements);
    capacity_ = maxElements;
  } else {
    capacity_ = storedCapacity;
  }
  // Both products fit: capacity_ < 2^32 and the record size was checked against the space.
  size_t storeBytes, recordBytes;
  if (!multiplyChecked(capacity_, recordSize_, &storeBytes) ||
      storeBytes > static_cast<size_t>(LLONG_MAX)) {
    throw capacityTooLargeError(capacity_);
  }
  recordBytes = cur_element_count * recordSize_;

  // --- Checking walk over a body of known length ---------------------------------------------
  const long long start = stream->getPosition();
  if (seekable) {
    if (start < 0 || static_cast<unsigned long long>(LLONG_MAX - start) <
                         recordBytes + sizeof(uint32_t) * cur_element_count) {
      throw corruptedIndexError("The records of " + std::to_string(cur_element_count) +
                                " elements do not fit in a stream.");
    }
    stream->advanceBy(static_cast<long long>(recordBytes));
    for (size_t id = 0; id < cur_element_count; ++id) {
      const long long position = stream->getPosition();
      if (position < 0 || position >= total) {
        throw seekedOutsideError(start + static_cast<long long>(recordBytes + 4 * id), position,
                                 total);
      }
      uint32_t sectionBytes = 0;
      readBinary(stream, sectionBytes);
      if (sectionBytes > 0) {
        const long long here = stream->getPosition();
        if (here + static_cast<long long>(sectionBytes) > total) {
          throw sectionPastEndError(sectionBytes, here, total);
        }
        stream->advanceBy(sectionBytes);
      }
    }
    if (stream->getPosition() != total) throw extraDataError();
    stream->setPosition(start);
  }

  // --- Records ---------------------------------------------------------------------------
  // The stored capacity is a number the data claims: one the machine could never hold is
  // refused, but memory is allocated only for the elements present (insertion grows it later),
  // so what loading commits follows the size of the data.
  size_t wholeStore;
  if (!multiplyChecked(capacity_, bytesPerElement(), &wholeStore) ||
      wholeStore > platform::physicalMemoryBytes()) {
    throw loadAllocationError("level0", storeBytes);
  }
  // A mapped stream lends its records in place: the walk above has measured them inside the
  // mapping, and nothing will write them.
  std::shared_ptr<const brontel::MappedFile> mapped = seekable ? stream->mappedFile() : nullptr;
  if (mapped) {
    // The walk's seeks do not fail past the end, so the records are measured here.
    const size_t available =
        mapped->size() > static_cast<size_t>(start) ? mapped->size() - start : 0;
    if (available < recordBytes) {
      throw recordsTruncatedError(recordBytes, static_cast<long long>(available));
    }
    baseLayer_ = const_cast<char*>(mapped->data()) + start;
    mappedFile_ = mapped;
    stream->advanceBy(static_cast<long long>(recordBytes));
  } else {
    const long long received = readBlock(*stream, recordBytes, 0, seekable, "level0", &baseLayer_);
    if (received != static_cast<long long>(recordBytes)) {
      throw recordsTruncatedError(recordBytes, received);
    }
    platform::adviseHugePages(baseLayer_, recordBytes);
  }

  // Every per-element part, for the records just read (so for no more than the data holds).
  const size_t pointerBytes = cur_element_count * sizeof(char*);
  upperLists_ = static_cast<char**>(std::malloc(std::max<size_t>(pointerBytes, 1)));
  if (upperLists_ == nullptr) throw loadAllocationError("linklists", pointerBytes);
  std::memset(upperLists_, 0, pointerBytes);
  try {
    labelMap_.reserve(searchOnly_ ? 0 : cur_element_count);
    // Only insertion takes element locks: a search-only store or a view never does.
    if (!searchOnly_ && !mapped) std::vector<ElementLock>(cur_element_count).swap(elementLocks_);
    visitedPool_ = std::make_unique<VisitedListPool>(static_cast<uint32_t>(cur_element_count));
    levels_.assign(cur_element_count, 0);
  } catch (const std::bad_alloc&) {
    throw loadAllocationError("element arrays",
                              cur_element_count * (bytesPerElement() - recordSize_));
  }
  allocatedRecords_ = cur_element_count;
  ef_ = 10;

  // --- Upper-level sections, each read as far as its size says -------------------------------
  for (size_t id = 0; id < cur_element_count; ++id) {
    if (!searchOnly_) {
      try {
        labelMap_[labelOf(static_cast<tableint>(id))] = static_cast<tableint>(id);
      } catch (const std::bad_alloc&) {
        throw loadAllocationError("label map", sizeof(tableint) + sizeof(labeltype));
      }
    }
    uint32_t sectionBytes = 0;
    const long long sizeBytes = stream->read(reinterpret_cast<char*>(&sectionBytes), 4);
    if (sizeBytes != static_cast<long long>(sizeof(sectionBytes))) {
      throw listsBeyondDataError(id, sizeof(sectionBytes), std::max<long long>(sizeBytes, 0));
    }
    if (sectionBytes == 0) continue;
    // One spare byte, as every upper-level block in the store has.
    char* block = nullptr;
    struct BlockGuard {
      char*& block;
      ~BlockGuard() { std::free(block); }
    } guard{block};
    const long long got = readBlock(*stream, sectionBytes, 1, seekable, "linklist", &block);
    if (got != static_cast<long long>(sectionBytes)) {
      throw listsBeyondDataError(id, sectionBytes, std::max<long long>(got, 0));
    }
    if (sectionBytes % upperListSize_ != 0) {
      throw corruptedIndexError("The linked lists of element " + std::to_string(id) + " take " +
                                std::to_string(sectionBytes) +
                                " bytes, which is not a multiple of the list size of " +
                                std::to_string(upperListSize_) + " bytes.");
    }
    block[sectionBytes] = 0;
    upperLists_[id] = block;
    block = nullptr;
    levels_[id] = static_cast<int>(sectionBytes / upperListSize_);
  }
  // Nothing may follow the last section; a single byte tells, however long the rest would be.
  char extra;
  if (stream->read(&extra, 1) > 0) throw extraDataError();

  if (entryPoint_ != 0 && entryPoint_ != kNoEntryPoint && levels_[entryPoint_] == 0) {
    throw entryPointWithoutListsError(entryPoint_);
  }

  // --- Structure -----------------------------------------------------------------------------
  if (cur_element_count > 0 && levels_[entryPoint_] != maxLevel_) {
    throw corruptedIndexError("The highest level is stored as " + std::to_string(maxLevel_) +
                              ", but the entry point at element index " +
                              std::to_string(entryPoint_) + " has level " +
                              std::to_string(levels_[entryPoint_]) + ".");
  }
  LoadedLinks<HierarchicalNSW> links{*this};
  checkLinks(*this, links);
  deletedCount_ = links.marked;
  if (mapped) {
    // The checks read every record; a view should not hold them all resident for it. Nor the
    // update stripes, which only insertion takes.
    mapped->releaseResidentPagesOnce();
    std::vector<std::mutex>().swap(updateLocks_);
  }
}

}  // namespace hnsw
