/*
 * Tests checkGraphIntegrity from both sides: it must stay silent on sound stores and describe the
 * damage in broken ones. A table pairs each kind of damage with a piece of the expected message.
 * Every case builds its own graph, confirms that it is sound, damages it and then looks for that
 * piece among the reported problems.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "graph_test_util.h"

namespace hnsw {
namespace {

using testing::FloatGraph;

// Each case damages a sound store in one way; the checker must name it.
TEST(GraphIntegrity, DetectsEachKindOfDamage) {
  struct Case {
    const char* what;
    std::function<void(FloatGraph&)> damage;
    const char* expectedFragment;
  };
  const Case cases[] = {
      {"neighbour beyond count",
       [](FloatGraph& g) { FloatGraph::setNeighborAt(g.baseListOf(0), 0, 999); },
       "not below the element count"},
      {"self link", [](FloatGraph& g) { FloatGraph::setNeighborAt(g.baseListOf(3), 0, 3); },
       "links to itself"},
      {"count above capacity", [](FloatGraph& g) { FloatGraph::setListCount(g.baseListOf(1), 9); },
       "above 8"},
      {"mark without count", [](FloatGraph& g) { g.baseListOf(2)[2] = 1; },
       "deletedCount_ is 0 but 1 records"},
      {"label map mismatch", [](FloatGraph& g) { g.setLabel(5, 12345); },
       "label 12345 of element 5 does not map back"},
      {"level above maxLevel_", [](FloatGraph& g) { g.maxLevel_ = g.maxLevel_ - 1; },
       "above maxLevel_"},
      {"entry point missing", [](FloatGraph& g) { g.entryPoint_ = kNoEntryPoint; },
       "is not an element"},
      {"neighbour on a lower level",
       [](FloatGraph& g) {
         // Put a level-0 element into the entry point's top list.
         tableint low = 0;
         while (g.levels_[low] != 0) ++low;
         char* list = g.upperListOf(g.entryPoint_, g.maxLevel_);
         FloatGraph::setNeighborAt(list, 0, low);
         FloatGraph::setListCount(list, 1);
       },
       "of level 0"},
  };
  constexpr size_t kDim = 2;
  const std::vector<float> vectors = testing::randomVectors(200, kDim, 21);
  // The damage is not undone, so each case needs a fresh graph. M is 4, which gives level-0 lists
  // room for 8 ids, and a count of 9 is one too many.
  for (const Case& c : cases) {
    EuclideanSpace<float> space(kDim);
    FloatGraph graph(&space, 200, 4, 20, 1);
    testing::addRows(graph, vectors, kDim);
    // Two cases need upper levels: one lowers maxLevel_ below an existing element, the other
    // writes into the entry point's top list.
    ASSERT_GT(graph.maxLevel_, 0);
    ASSERT_TRUE(checkGraphIntegrity(graph).empty()) << c.what;
    c.damage(graph);
    const std::vector<std::string> problems = checkGraphIntegrity(graph);
    bool named = false;
    for (const std::string& problem : problems) {
      // One change can break several rules at once, so the expected text may appear in any of the
      // problems, not only the first.
      named = named || problem.find(c.expectedFragment) != std::string::npos;
    }
    EXPECT_TRUE(named) << c.what << ": " << (problems.empty() ? "no problem" : problems[0]);
  }
}

TEST(GraphIntegrity, EmptyAndSearchOnlyStores) {
  EuclideanSpace<float> space(2);
  FloatGraph empty(&space, 10, 16, 100, 1);
  EXPECT_TRUE(checkGraphIntegrity(empty).empty());
  // An empty store must have maxLevel_ at -1, so 0 without elements is reported.
  empty.maxLevel_ = 0;
  EXPECT_FALSE(checkGraphIntegrity(empty).empty());
  empty.maxLevel_ = -1;

  FloatGraph loaded(true);
  EXPECT_TRUE(checkGraphIntegrity(loaded).empty());
}

}  // namespace
}  // namespace hnsw
