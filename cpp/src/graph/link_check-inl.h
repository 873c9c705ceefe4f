// The check of every element's level lists that loading and checkGraphIntegrity share: list
// counts within their level's capacity, and neighbour ids that name another element reaching the
// list's level. Included only by graph/hierarchical_nsw.cc (through persistence-inl.h and
// integrity-inl.h).
#pragma once

#include <cstddef>

#include "graph/types.h"

namespace hnsw {
namespace internal {

// Walks the elements of `graph` in id order and hands every problem to `sink`:
//   sink.element(id, level)                -> whether id's lists can be read; the sink checks
//                                             the element itself (its level, its blocks)
//   sink.listTooLong(id, level, count, limit)  the list is then skipped
//   sink.neighborOutOfRange(id, level, neighbor)
//   sink.selfLink(id, level)
//   sink.neighborBelowLevel(id, level, neighbor)
// at most one of the last three per slot, in that order. A sink may throw to stop at the first
// problem. Reads nothing it has not checked, given that levels_ holds cur_element_count entries
// and that sink.element accepts only elements whose levels 1..level have blocks.
template <typename Graph, typename Sink>
void checkLinks(const Graph& graph, Sink& sink) {
  const size_t count = graph.cur_element_count;
  for (size_t id = 0; id < count; ++id) {
    const tableint element = static_cast<tableint>(id);
    const int elementLevel = graph.levels_[id];
    if (!sink.element(element, elementLevel)) continue;
    for (int level = 0; level <= elementLevel; ++level) {
      const char* list = graph.listOf(element, level);
      const size_t size = Graph::listCount(list);
      const size_t limit = level == 0 ? graph.baseDegree_ : graph.upperDegree_;
      if (size > limit) {
        sink.listTooLong(element, level, size, limit);
        continue;
      }
      for (size_t slot = 0; slot < size; ++slot) {
        const tableint neighbor = Graph::neighborAt(list, slot);
        if (neighbor >= count) {
          sink.neighborOutOfRange(element, level, neighbor);
        } else if (neighbor == element) {
          sink.selfLink(element, level);
        } else if (graph.levels_[neighbor] < level) {
          sink.neighborBelowLevel(element, level, neighbor);
        }
      }
    }
  }
}

}  // namespace internal
}  // namespace hnsw
