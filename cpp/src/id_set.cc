#include "id_set.h"

#include <algorithm>
#include <utility>

namespace {

// A bitmap is kept while it costs at most this many bits per id (plus kBitmapSlackBits): 64
// bits, the size of the id itself, so the bitmap never more than doubles the set's memory.
constexpr size_t kBitmapBitsPerId = 64;
constexpr size_t kBitmapSlackBits = size_t{1} << 16;

}  // namespace

IdSet::IdSet(std::vector<size_t> ids) : ids_(std::move(ids)) {
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  ids_.shrink_to_fit();
  if (ids_.empty()) return;
  const size_t largest = ids_.back();
  const size_t budget = ids_.size() * kBitmapBitsPerId + kBitmapSlackBits;
  if (largest >= budget) return;
  bitmapLimit_ = largest + 1;
  bitmap_.assign(bitmapLimit_ / 64 + 1, 0);
  for (const size_t id : ids_) bitmap_[id >> 6] |= uint64_t{1} << (id & 63);
}

bool IdSet::containsSparse(size_t id) const {
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

size_t IdSet::memoryBytes() const {
  return ids_.capacity() * sizeof(size_t) + bitmap_.capacity() * sizeof(uint64_t);
}
