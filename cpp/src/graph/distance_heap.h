// DistanceHeap: the binary heap the searches keep their candidates and results in.
//
// Elements equal under the comparison (equal distances) leave the heap in an order that depends
// on where the heap's moves have put them, and that order decides which of them a search keeps,
// hence the graph that is built and the results of queries. This heap makes exactly the moves of
// the classic sift-up push and the "hole to a leaf, then sift up" pop (the algorithms of the GNU
// standard library's push_heap and pop_heap), so it gives the same order as a
// std::priority_queue built on them, on every platform and standard library. It differs only in
// how the moves are compiled: the pop picks the larger child without a branch, which the
// processor could not predict for distances.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace hnsw {

// Compare(a, b) is true when a sorts below b; the largest element is on top.
template <typename T, typename Compare>
class DistanceHeap {
 public:
  using value_type = T;
  using container_type = std::vector<T>;
  using size_type = typename container_type::size_type;

  DistanceHeap() = default;
  // Takes `storage`, with its reserved room, and arranges its elements with std::make_heap: the
  // standard library's arrangement, so for storage that is empty or holds no equal elements.
  DistanceHeap(const Compare& compare, container_type storage)
      : items_(std::move(storage)), compare_(compare) {
    std::make_heap(items_.begin(), items_.end(), compare_);
  }

  bool empty() const noexcept { return items_.empty(); }
  size_type size() const noexcept { return items_.size(); }
  const T& top() const { return items_.front(); }

  void push(const T& value) { emplace(value); }
  template <typename... Args>
  void emplace(Args&&... args) {
    items_.emplace_back(std::forward<Args>(args)...);
    T value = std::move(items_.back());
    siftUp(items_.size() - 1, 0, std::move(value));
  }

  // The elements in their heap order, the top first.
  const container_type& items() const noexcept { return items_; }

  // Empties the heap and returns its elements, in their heap order, with the room reserved.
  container_type takeItems() noexcept {
    container_type taken = std::move(items_);
    items_.clear();
    return taken;
  }

  // Removes the top element. The heap must not be empty.
  void pop() {
    const size_type count = items_.size();
    if (count > 1) {
      T value = std::move(items_[count - 1]);
      items_[count - 1] = std::move(items_[0]);
      sinkFromRoot(count - 1, std::move(value));
    }
    items_.pop_back();
  }

 private:
  // Moves the hole at `hole` up past every parent below `value`, stopping at `top`, and fills it.
  void siftUp(size_type hole, size_type top, T value) {
    while (hole > top) {
      const size_type parent = (hole - 1) / 2;
      if (!compare_(items_[parent], value)) break;
      items_[hole] = std::move(items_[parent]);
      hole = parent;
    }
    items_[hole] = std::move(value);
  }

  // Refills a heap of the first `length` elements whose root is a hole, with `value`: the hole
  // goes down to a leaf along the larger children (the right one when they are equal), then
  // `value` sifts up from there.
  void sinkFromRoot(size_type length, T value) {
    size_type hole = 0;
    size_type child = 0;
    while (child < (length - 1) / 2) {
      child = 2 * (child + 1);
      child -= static_cast<size_type>(compare_(items_[child], items_[child - 1]));
      items_[hole] = std::move(items_[child]);
      hole = child;
    }
    if ((length & 1) == 0 && child == (length - 2) / 2) {
      child = 2 * (child + 1);
      items_[hole] = std::move(items_[child - 1]);
      hole = child - 1;
    }
    siftUp(hole, 0, std::move(value));
  }

  container_type items_;
  Compare compare_{};
};

}  // namespace hnsw
