// Template bodies of HierarchicalNSW's deletion marks, reading a vector back, resizing and growth.
// Included only by graph/hierarchical_nsw.cc.
//
// Marks and reads take no lock: they must not overlap insertions or searches. resizeIndex takes
// resizeLock_ exclusively, and so does growIndex.
#pragma once

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"
#include "graph/hierarchical_nsw.h"

namespace hnsw {

// Deletes and restores elements logically: one bit in the element's level-0 list is flipped, while
// its record and links stay in place. The label-based calls resolve an internal id through
// labelMap_, and the internal ones keep the bit and deletedCount_ in step. Reading a vector back
// treats a marked label as absent. Resizing and growing make the same checks under the lock and
// differ only in the store routine they end in.
template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::markDelete(labeltype label) {
  if (searchOnly_) throw std::runtime_error("markDelete is not supported in search only mode");
  auto found = labelMap_.find(label);
  if (found == labelMap_.end()) throw std::runtime_error("Label not found");
  markDeletedInternal(found->second);
}

// A second mark throws instead of being ignored, so deletedCount_ moves exactly once per change of
// the bit.
template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::markDeletedInternal(tableint internalId) {
  if (hasDeleteMark(internalId)) {
    throw std::runtime_error("The requested to delete element is already deleted");
  }
  // The bit is part of the record, so saveIndex writes it along with the links and loadIndex
  // recounts the marks from it.
  baseListOf(internalId)[kFlagsByte] |= kDeleteMarkBit;
  deletedCount_.fetch_add(1);
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::unmarkDelete(labeltype label) {
  auto found = labelMap_.find(label);
  if (found == labelMap_.end()) throw std::runtime_error("Label not found");
  unmarkDeletedInternal(found->second);
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::unmarkDeletedInternal(tableint internalId) {
  if (!hasDeleteMark(internalId)) {
    throw std::runtime_error("The requested to undelete element is not deleted");
  }
  // The inverted mask clears the mark alone and keeps the other bits of the flags byte.
  baseListOf(internalId)[kFlagsByte] &= static_cast<char>(~kDeleteMarkBit);
  deletedCount_.fetch_sub(1);
}

template <typename dist_t, typename data_t>
std::vector<data_t> HierarchicalNSW<dist_t, data_t>::getDataByLabel(labeltype label) const {
  if (searchOnly_) {
    throw std::runtime_error("getDataByLabel is not supported in search only mode");
  }
  auto found = labelMap_.find(label);
  if (found == labelMap_.end() || hasDeleteMark(found->second)) {
    throw std::runtime_error("Label " + std::to_string(label) + " not found in index.");
  }
  std::vector<data_t> vector(distFuncParam_);
  // The smaller size wins: 3 floats give a 12-byte buffer, so a dataSize_ of 16 would still copy
  // 12 bytes.
  std::memcpy(vector.data(), dataOf(found->second),
              std::min(dataSize_, distFuncParam_ * sizeof(data_t)));
  return vector;
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::resizeIndex(size_t newCapacity) {
  if (searchOnly_) throw std::runtime_error("resizeIndex is not supported in search only mode");
  std::unique_lock<std::shared_mutex> resizeGuard(resizeLock_);
  // Compared under the lock, so no other holder of resizeLock_ can change the count before the
  // resize. A capacity equal to the count passes.
  if (newCapacity < cur_element_count) {
    throw indexCannotBeShrunkError(newCapacity, cur_element_count);
  }
  resizeStore(newCapacity);
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::growIndex(size_t newCapacity) {
  if (searchOnly_) throw std::runtime_error("resizeIndex is not supported in search only mode");
  std::unique_lock<std::shared_mutex> resizeGuard(resizeLock_);
  if (newCapacity < cur_element_count) {
    throw indexCannotBeShrunkError(newCapacity, cur_element_count);
  }
  growStore(newCapacity);
}

}  // namespace hnsw
