// Visited marks for graph searches, and a pool that lends them out.
//
// A VisitedList holds one 16-bit mark per internal id. Each search starts with reset(), which
// moves to a fresh mark value, so the array is cleared only when the mark wraps (once every 65,535
// searches); an id is visited when its entry equals the current mark. A list is used by one
// search at a time.
//
// The pool hands out idle lists last-in first-out and creates a new list when none is idle, so it
// ends up holding as many lists as there were simultaneous searches. getFreeVisitedList and
// releaseVisitedList may be called from any number of threads. Lists are owned by the pool and
// freed with it; a borrowed list must be released before the pool is destroyed.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

namespace hnsw {

class VisitedList {
 public:
  using Mark = uint16_t;

  // The marks array is left uninitialised: the first reset() wraps the mark and clears it.
  explicit VisitedList(uint32_t count)
      : currentMark(0xFFFF), marks(new Mark[count]), markCount(count) {}
  ~VisitedList() { delete[] marks; }
  VisitedList(const VisitedList&) = delete;
  VisitedList& operator=(const VisitedList&) = delete;

  void reset() {
    ++currentMark;
    if (currentMark == 0) {
      std::memset(marks, 0, sizeof(Mark) * markCount);
      currentMark = 1;
    }
  }

  // `id` must be below markCount.
  bool isVisited(uint32_t id) const { return marks[id] == currentMark; }
  void visit(uint32_t id) { marks[id] = currentMark; }

  Mark currentMark;
  Mark* marks;
  uint32_t markCount;
};

class VisitedListPool {
 public:
  // Creates one idle list of `listSize` marks.
  explicit VisitedListPool(uint32_t listSize) : listSize(listSize) {
    freeLists.push_front(new VisitedList(listSize));
  }
  ~VisitedListPool() {
    for (VisitedList* list : freeLists) delete list;
  }
  VisitedListPool(const VisitedListPool&) = delete;
  VisitedListPool& operator=(const VisitedListPool&) = delete;

  // An idle list, reset for a new search. Release it with releaseVisitedList.
  VisitedList* getFreeVisitedList() {
    VisitedList* list = nullptr;
    {
      std::lock_guard<std::mutex> guard(poolLock);
      if (!freeLists.empty()) {
        list = freeLists.front();
        freeLists.pop_front();
      }
    }
    if (list == nullptr) list = new VisitedList(listSize);
    list->reset();
    return list;
  }

  void releaseVisitedList(VisitedList* list) {
    std::lock_guard<std::mutex> guard(poolLock);
    freeLists.push_front(list);
  }

  // Number of idle lists.
  size_t idleCount() {
    std::lock_guard<std::mutex> guard(poolLock);
    return freeLists.size();
  }

  std::deque<VisitedList*> freeLists;
  std::mutex poolLock;
  uint32_t listSize;
};

}  // namespace hnsw
