// Deletion marks, reading a vector back and resizing of HierarchicalNSW. Out-of-class members
// included at the end of hierarchical_nsw.h.
//
// Marks and reads take no lock: they must not overlap insertions or searches. resizeIndex takes
// resizeLock_ exclusively.
#pragma once

namespace hnsw {

// Marks elements deleted by a bit in their level-0 list, reads vectors back by label, and
// reallocates the store to a new capacity. Marking never frees or unlinks anything, so a marked
// element still counts towards the smallest capacity a resize accepts. Resizing first validates
// the sizes, then allocates, and changes capacity_ last.
template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::markDelete(labeltype label) {
  if (searchOnly_) throw std::runtime_error("markDelete is not supported in search only mode");
  auto found = labelMap_.find(label);
  if (found == labelMap_.end()) throw std::runtime_error("Label not found");
  markDeletedInternal(found->second);
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::markDeletedInternal(tableint internalId) {
  if (hasDeleteMark(internalId)) {
    throw std::runtime_error("The requested to delete element is already deleted");
  }
  baseListOf(internalId)[kFlagsByte] |= kDeleteMarkBit;
  deletedCount_.fetch_add(1);
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::unmarkDelete(labeltype label) {
  auto found = labelMap_.find(label);
  if (found == labelMap_.end()) throw std::runtime_error("Label not found");
  unmarkDeletedInternal(found->second);
}

// Refuses an element without the mark, which keeps deletedCount_ from dropping below the number of
// marked elements.
template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::unmarkDeletedInternal(tableint internalId) {
  if (!hasDeleteMark(internalId)) {
    throw std::runtime_error("The requested to undelete element is not deleted");
  }
  baseListOf(internalId)[kFlagsByte] &= static_cast<char>(~kDeleteMarkBit);
  deletedCount_.fetch_sub(1);
}

template <typename dist_t, typename data_t>
std::vector<data_t> HierarchicalNSW<dist_t, data_t>::getDataByLabel(labeltype label) const {
  if (searchOnly_) {
    throw std::runtime_error("getDataByLabel is not supported in search only mode");
  }
  auto found = labelMap_.find(label);
  // The mark is tested only after the label is found, and both cases give the same error.
  if (found == labelMap_.end() || hasDeleteMark(found->second)) {
    throw std::runtime_error("Label " + std::to_string(label) + " not found in index.");
  }
  std::vector<data_t> vector(distFuncParam_);
  std::memcpy(vector.data(), dataOf(found->second),
              std::min(dataSize_, distFuncParam_ * sizeof(data_t)));
  return vector;
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::resizeIndex(size_t newCapacity) {
  if (searchOnly_) throw std::runtime_error("resizeIndex is not supported in search only mode");
  std::unique_lock<std::shared_mutex> resizeGuard(resizeLock_);
  if (newCapacity < cur_element_count) {
    throw indexCannotBeShrunkError(newCapacity, cur_element_count);
  }
  // This bound comes first because the visited pool below takes the capacity as a uint32_t, and a
  // larger value would be cut off by the cast.
  if (newCapacity > internal::kMaxCapacity) throw internal::capacityTooLargeError(newCapacity);
  size_t baseBytes;
  size_t pointerBytes;
  if (!internal::multiplyChecked(newCapacity, recordSize_, &baseBytes) ||
      !internal::multiplyChecked(newCapacity, sizeof(char*), &pointerBytes)) {
    throw internal::capacityTooLargeError(newCapacity);
  }
  if (baseBytes > platform::physicalMemoryBytes()) {
    throw std::runtime_error("Not enough memory: resizeIndex failed to allocate base layer");
  }

  // Everything that can fail is built or reallocated before anything is committed, so a failure
  // leaves the store usable at its old capacity with every array at least that long.
  std::unique_ptr<VisitedListPool> newPool;
  // A std::mutex can be neither copied nor moved, so the lock vector cannot be resized in place; a
  // fresh one is built and swapped in.
  std::vector<std::mutex> newLocks;
  try {
    newPool = std::make_unique<VisitedListPool>(static_cast<uint32_t>(newCapacity));
    std::vector<std::mutex>(newCapacity).swap(newLocks);
    // Only growth happens here. Shrinking waits for the commit, so a failure cannot leave levels_
    // shorter than the old capacity.
    if (newCapacity > levels_.size()) levels_.resize(newCapacity, 0);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Not enough memory: resizeIndex failed to allocate base layer");
  }
  // A block that cannot shrink stays as it is: a larger block is as good.
  const bool growing = newCapacity > capacity_;
  // Asking for at least 1 byte avoids a zero-size realloc, whose null result could not be told
  // from a failure.
  char* newBase = static_cast<char*>(std::realloc(baseLayer_, std::max<size_t>(baseBytes, 1)));
  if (newBase == nullptr) {
    if (growing) {
      throw std::runtime_error("Not enough memory: resizeIndex failed to allocate base layer");
    }
  } else {
    // Stored at once, because a successful realloc has already given up the old block. If growing
    // from 100 to 200 then fails on the upper lists, the base block has room for 200 while
    // capacity_ stays 100, which is still consistent.
    baseLayer_ = newBase;
    platform::adviseHugePages(baseLayer_, baseBytes);
  }
  // Realloc leaves the added pointer slots uninitialised, so a slot past the old capacity must be
  // written before it is read or freed.
  char** newUpper =
      static_cast<char**>(std::realloc(upperLists_, std::max<size_t>(pointerBytes, 1)));
  if (newUpper == nullptr) {
    if (growing) {
      throw std::runtime_error("Not enough memory: resizeIndex failed to allocate other layers");
    }
  } else {
    upperLists_ = newUpper;
  }

  // From here on nothing allocates, so the commit cannot stop halfway.
  visitedPool_ = std::move(newPool);
  elementLocks_.swap(newLocks);
  // levels_ is already at least this long, so this only trims: going from 100 to 50 drops the last
  // 50 entries, and after growth it changes nothing.
  levels_.resize(newCapacity);
  capacity_ = newCapacity;
}

}  // namespace hnsw
