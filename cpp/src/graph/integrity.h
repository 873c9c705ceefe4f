// Structural checks of a HierarchicalNSW store, for tests, stress runs and fuzzing.
//
// checkGraphIntegrity reads the store without locks (nothing may modify it meanwhile) and returns
// one sentence per problem found; an empty list means the store is sound. It never trusts a
// count or id before checking it, so it can run on damaged stores without reading out of bounds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "graph/hierarchical_nsw.h"

namespace hnsw {

template <typename dist_t, typename data_t>
std::vector<std::string> checkGraphIntegrity(const HierarchicalNSW<dist_t, data_t>& graph) {
  using Graph = HierarchicalNSW<dist_t, data_t>;
  std::vector<std::string> problems;
  const size_t count = graph.cur_element_count;
  if (count > graph.capacity_) {
    problems.push_back("element count " + std::to_string(count) + " exceeds capacity " +
                       std::to_string(graph.capacity_));
    return problems;
  }
  if (graph.levels_.size() < count) {
    problems.push_back("levels_ holds " + std::to_string(graph.levels_.size()) + " entries for " +
                       std::to_string(count) + " elements");
    return problems;
  }

  size_t marks = 0;
  int highestLevel = -1;
  for (size_t id = 0; id < count; ++id) {
    const tableint element = static_cast<tableint>(id);
    const int level = graph.levels_[id];
    const std::string name = "element " + std::to_string(id);
    if (level < 0) {
      problems.push_back(name + " has negative level " + std::to_string(level));
      continue;
    }
    if (level > graph.maxLevel_) {
      problems.push_back(name + " has level " + std::to_string(level) + " above maxLevel_ " +
                         std::to_string(graph.maxLevel_));
    }
    highestLevel = std::max(highestLevel, level);
    if (graph.hasDeleteMark(element)) ++marks;
    if (level > 0 && graph.upperLists_[id] == nullptr) {
      problems.push_back(name + " of level " + std::to_string(level) + " has no upper lists");
      continue;
    }
    for (int l = 0; l <= level; ++l) {
      const char* list = graph.listOf(element, l);
      const size_t listSize = Graph::listCount(list);
      const size_t limit = l == 0 ? graph.baseDegree_ : graph.upperDegree_;
      const std::string where = name + " level " + std::to_string(l);
      if (listSize > limit) {
        problems.push_back(where + " holds " + std::to_string(listSize) + " ids, above " +
                           std::to_string(limit));
        continue;
      }
      for (size_t slot = 0; slot < listSize; ++slot) {
        const tableint neighbor = Graph::neighborAt(list, slot);
        if (neighbor >= count) {
          problems.push_back(where + " links to " + std::to_string(neighbor) +
                             ", not below the element count");
        } else if (neighbor == element) {
          problems.push_back(where + " links to itself");
        } else if (graph.levels_[neighbor] < l) {
          problems.push_back(where + " links to " + std::to_string(neighbor) + " of level " +
                             std::to_string(graph.levels_[neighbor]));
        }
      }
    }
  }

  if (marks != graph.deletedCount_) {
    problems.push_back("deletedCount_ is " + std::to_string(graph.deletedCount_) + " but " +
                       std::to_string(marks) + " records carry the mark");
  }
  if (count == 0) {
    if (graph.entryPoint_ != kNoEntryPoint || graph.maxLevel_ != -1) {
      problems.push_back("an empty store has an entry point or a maxLevel_ other than -1");
    }
  } else if (graph.entryPoint_ == kNoEntryPoint || graph.entryPoint_ >= count) {
    problems.push_back("entry point " + std::to_string(graph.entryPoint_) + " is not an element");
  } else if (graph.levels_[graph.entryPoint_] != graph.maxLevel_) {
    problems.push_back("entry point " + std::to_string(graph.entryPoint_) + " has level " +
                       std::to_string(graph.levels_[graph.entryPoint_]) + " but maxLevel_ is " +
                       std::to_string(graph.maxLevel_));
  }
  if (count != 0 && highestLevel != graph.maxLevel_) {
    problems.push_back("the highest element level is " + std::to_string(highestLevel) +
                       " but maxLevel_ is " + std::to_string(graph.maxLevel_));
  }

  if (!graph.searchOnly_) {
    if (graph.labelMap_.size() != count) {
      problems.push_back("the label map holds " + std::to_string(graph.labelMap_.size()) +
                         " labels for " + std::to_string(count) + " elements");
    }
    for (size_t id = 0; id < count; ++id) {
      const labeltype label = graph.labelOf(static_cast<tableint>(id));
      auto found = graph.labelMap_.find(label);
      if (found == graph.labelMap_.end() || found->second != id) {
        problems.push_back("label " + std::to_string(label) + " of element " + std::to_string(id) +
                           " does not map back to it");
      }
    }
  }
  return problems;
}

}  // namespace hnsw
