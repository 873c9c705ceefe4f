// Template body of checkGraphIntegrity (graph/integrity.h). Included only by
// graph/hierarchical_nsw.cc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "graph/link_check-inl.h"

namespace hnsw {

namespace internal {

// The links of a graph under check: every problem becomes a sentence (see checkLinks). Counts
// the marked elements and finds the highest level on the way.
template <typename Graph>
struct CheckedLinks {
  // The caller fills this struct by position as {graph, problems}, so these two members stay first
  // and in this order. `problems` is the caller's own vector, so sentences from the link walk land
  // among those the caller adds.
  const Graph& graph;
  std::vector<std::string>& problems;
  // Counts only elements whose level is not negative, as element() returns before the mark is read
  // for the others.
  size_t marks = 0;
  // Starts at -1, the value maxLevel_ must have in an empty store.
  int highestLevel = -1;

  static std::string name(tableint id) { return "element " + std::to_string(id); }
  static std::string where(tableint id, int level) {
    return name(id) + " level " + std::to_string(level);
  }

  // Returns false when the element has no usable lists for its level: the level is negative, or it
  // is above 0 and the upper block is null.
  bool element(tableint id, int level) {
    if (level < 0) {
      problems.push_back(name(id) + " has negative level " + std::to_string(level));
      return false;
    }
    // Reported without returning: the level still enters highestLevel, so the comparison with
    // maxLevel_ at the end fails too.
    if (level > graph.maxLevel_) {
      problems.push_back(name(id) + " has level " + std::to_string(level) + " above maxLevel_ " +
                         std::to_string(graph.maxLevel_));
    }
    highestLevel = std::max(highestLevel, level);
    if (graph.hasDeleteMark(id)) ++marks;
    if (level > 0 && graph.upperLists_[id] == nullptr) {
      problems.push_back(name(id) + " of level " + std::to_string(level) + " has no upper lists");
      return false;
    }
    return true;
  }
  void listTooLong(tableint id, int level, size_t count, size_t limit) {
    problems.push_back(where(id, level) + " holds " + std::to_string(count) + " ids, above " +
                       std::to_string(limit));
  }
  void neighborOutOfRange(tableint id, int level, tableint neighbor) {
    problems.push_back(where(id, level) + " links to " + std::to_string(neighbor) +
                       ", not below the element count");
  }
  void selfLink(tableint id, int level) {
    problems.push_back(where(id, level) + " links to itself");
  }
  // Reads levels_[neighbor], so it may be called only for an id below the element count; larger
  // ids belong to neighborOutOfRange.
  void neighborBelowLevel(tableint id, int level, tableint neighbor) {
    problems.push_back(where(id, level) + " links to " + std::to_string(neighbor) + " of level " +
                       std::to_string(graph.levels_[neighbor]));
  }
};

}  // namespace internal

// Returns one sentence per problem, and an empty vector when none was found. It takes no lock
// itself, while addPoint raises the element count before it fills the record, so a check run
// beside an insertion can report passing states.
template <typename dist_t, typename data_t>
std::vector<std::string> checkGraphIntegrity(const HierarchicalNSW<dist_t, data_t>& graph) {
  std::vector<std::string> problems;
  const size_t count = graph.cur_element_count;
  // This test and the next two return at once, because everything after them indexes records and
  // levels by ids below `count`.
  if (count > graph.capacity_) {
    problems.push_back("element count " + std::to_string(count) + " exceeds capacity " +
                       std::to_string(graph.capacity_));
    return problems;
  }
  if (count > graph.allocatedRecords_) {
    problems.push_back("element count " + std::to_string(count) + " exceeds the " +
                       std::to_string(graph.allocatedRecords_) + " records allocated");
    return problems;
  }
  // Only too few entries are a problem; levels_ may be longer than the element count.
  if (graph.levels_.size() < count) {
    problems.push_back("levels_ holds " + std::to_string(graph.levels_.size()) + " entries for " +
                       std::to_string(count) + " elements");
    return problems;
  }

  // The walk has to finish before `marks` and `highestLevel` are read below.
  internal::CheckedLinks<HierarchicalNSW<dist_t, data_t>> links{graph, problems};
  internal::checkLinks(graph, links);
  const int highestLevel = links.highestLevel;

  if (links.marks != graph.deletedCount_) {
    problems.push_back("deletedCount_ is " + std::to_string(graph.deletedCount_) + " but " +
                       std::to_string(links.marks) + " records carry the mark");
  }
  // The order of the branches matters: the entry point is known to be below `count` before it
  // indexes levels_.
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
  // Levels 0, 2 and 1 give a highest level of 2, so a maxLevel_ of 3 is reported.
  if (count != 0 && highestLevel != graph.maxLevel_) {
    problems.push_back("the highest element level is " + std::to_string(highestLevel) +
                       " but maxLevel_ is " + std::to_string(graph.maxLevel_));
  }

  // Skipped for a search only graph, where addPoint refuses to run and so never fills the map.
  if (!graph.searchOnly_) {
    if (graph.labelMap_.size() != count) {
      problems.push_back("the label map holds " + std::to_string(graph.labelMap_.size()) +
                         " labels for " + std::to_string(count) + " elements");
    }
    // Together with the size test this shows that labels and elements match one to one. If
    // elements 3 and 7 both carry label 50 and the map sends 50 to 7, element 3 is reported.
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
