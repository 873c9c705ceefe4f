// IdSet: a set of ids built once and reused by filtered searches, and ExcludedIds, the filter that
// allows every id a set does not hold.
//
// An IdSet keeps its ids sorted without repeats (so an allow-list can be searched exactly, id by
// id) and, when they are dense enough, a bitmap beside them, so that a membership test costs one
// load; sparse ids are found by binary search. It is immutable once built: any number of
// searches, on any threads and indexes, may use one at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/label_filter.h"

class IdSet : public hnsw::LabelFilter {
 public:
  // The set of `ids` (any order, repeats allowed). Throws std::bad_alloc when memory runs out.
  explicit IdSet(std::vector<size_t> ids);

  bool contains(size_t id) const {
    if (id < bitmapLimit_) return (bitmap_[id >> 6] >> (id & 63)) & 1u;
    return !bitmap_.empty() ? false : containsSparse(id);
  }
  // The number of distinct ids.
  size_t size() const { return ids_.size(); }
  // The ids, ascending.
  const std::vector<size_t>& ids() const { return ids_; }
  // Bytes held (the ids and the bitmap).
  size_t memoryBytes() const;

  // LabelFilter: an allow-list of the set's ids.
  bool allows(hnsw::labeltype label) const override { return contains(label); }
  const std::vector<hnsw::labeltype>* allowedLabels() const override { return &ids_; }

 private:
  bool containsSparse(size_t id) const;

  std::vector<size_t> ids_;
  // One bit per id below bitmapLimit_, which exceeds every id when the bitmap exists (it is empty
  // otherwise and bitmapLimit_ 0).
  std::vector<uint64_t> bitmap_;
  size_t bitmapLimit_ = 0;
};

// The filter allowing every id that `denied` does not hold. `denied` is borrowed: it must outlive
// this filter and every search using it.
class ExcludedIds : public hnsw::LabelFilter {
 public:
  explicit ExcludedIds(const IdSet& denied) : denied_(denied) {}
  bool allows(hnsw::labeltype label) const override { return !denied_.contains(label); }

 private:
  const IdSet& denied_;
};
