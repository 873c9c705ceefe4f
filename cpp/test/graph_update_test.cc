/*
 * Checks what addPoint does when its label is already in the graph. Each test builds a small
 * FloatGraph, adds a present label again, and then reads the graph's fields, lists or search
 * results. Lists and levels are indexed by internal id, so labelMap_ is used to get from a label
 * to them. An id or generator state to compare with is captured before the update.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "graph_test_util.h"

namespace hnsw {
namespace {

using testing::FloatGraph;

// Copies the ids in slot order, so the result outlasts a later rewrite of the list. The level must
// not exceed the element's own.
std::vector<tableint> listIds(const FloatGraph& graph, tableint id, int level) {
  const char* list = graph.listOf(id, level);
  std::vector<tableint> ids;
  for (size_t i = 0; i < FloatGraph::listCount(list); ++i) {
    ids.push_back(FloatGraph::neighborAt(list, i));
  }
  return ids;
}

TEST(GraphUpdate, PresentLabelInAFullStoreIsReplaced) {
  constexpr size_t kDim = 4;
  EuclideanSpace<float> space(kDim);
  // Capacity equals the number of rows, so label 20 cannot be given a fresh slot.
  FloatGraph graph(&space, 50, 8, 50, 1);
  const std::vector<float> vectors = testing::randomVectors(50, kDim, 5);
  testing::addRows(graph, vectors, kDim);
  const std::vector<float> replacement = {5, 5, 5, 5};  // far outside the others
  const tableint id = graph.labelMap_.at(20);
  graph.addPoint(replacement.data(), 20);
  EXPECT_EQ(graph.cur_element_count, 50u);
  EXPECT_EQ(graph.labelMap_.at(20), id);
  EXPECT_EQ(graph.getDataByLabel(20), replacement);
  auto nearest = graph.searchKnnCloserFirst(replacement.data(), 1);
  ASSERT_EQ(nearest.size(), 1u);
  // The other rows have components below 1, so each is more than 4 * 16 = 64 away in squared
  // distance.
  EXPECT_EQ(nearest[0], std::make_pair(0.0f, labeltype{20}));
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

TEST(GraphUpdate, MarkedLabelIsUnmarkedAndReplaced) {
  constexpr size_t kDim = 3;
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, 30, 8, 50, 1);
  const std::vector<float> vectors = testing::randomVectors(30, kDim, 6);
  testing::addRows(graph, vectors, kDim);
  graph.markDelete(11);
  // This second mark must survive the update of label 11: the count goes from 2 to 1, not to 0.
  graph.markDelete(12);
  const tableint id = graph.labelMap_.at(11);
  const std::vector<float> replacement = {0.5f, -0.5f, 0.25f};
  graph.addPoint(replacement.data(), 11);
  EXPECT_FALSE(graph.hasDeleteMark(id));
  EXPECT_EQ(graph.deletedCount_, 1u);
  EXPECT_EQ(graph.labelMap_.at(11), id);
  EXPECT_EQ(graph.getDataByLabel(11), replacement);
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

TEST(GraphUpdate, OnlyElementGetsItsNewVector) {
  EuclideanSpace<float> space(2);
  FloatGraph graph(&space, 1, 16, 100, 1);
  const float first[2] = {1, 2}, second[2] = {3, 4};
  graph.addPoint(first, 9);
  const std::minstd_rand0 rngBefore = graph.updateRng_;
  graph.addPoint(second, 9);
  EXPECT_EQ(graph.getDataByLabel(9), std::vector<float>({3, 4}));
  EXPECT_EQ(graph.cur_element_count, 1u);
  EXPECT_EQ(graph.updateRng_, rngBefore);  // nothing to repair
  EXPECT_TRUE(listIds(graph, 0, 0).empty());
}

TEST(GraphUpdate, UnchangedVectorStaysFindableWithoutSelfLinks) {
  constexpr size_t kDim = 6;
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, 200, 6, 40, 2);
  const std::vector<float> vectors = testing::randomVectors(200, kDim, 7);
  testing::addRows(graph, vectors, kDim);
  for (labeltype label : {0, 50, 199}) {
    // The element already stored is at distance 0 from the vector being written, so it would be
    // the best candidate for its own list unless the update leaves it out.
    graph.addPoint(&vectors[label * kDim], label);
    auto nearest = graph.searchKnnCloserFirst(&vectors[label * kDim], 1);
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_EQ(nearest[0], std::make_pair(0.0f, label));
  }
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());  // includes "no self-links"
}

TEST(GraphUpdate, TwoElementsStayEachOthersOnlyNeighbour) {
  for (labeltype updated : {0, 1}) {
    EuclideanSpace<float> space(1);
    FloatGraph graph(&space, 2, 4, 10, 1);
    // A multiplier of 0 keeps both elements on level 0, so the two lists checked below are the
    // only ones.
    graph.levelMultiplier_ = 0.0;
    const float a = 0, b = 1, moved = 3;
    graph.addPoint(&a, 0);
    graph.addPoint(&b, 1);
    graph.addPoint(&moved, updated);
    EXPECT_EQ(listIds(graph, 0, 0), std::vector<tableint>({1})) << updated;
    EXPECT_EQ(listIds(graph, 1, 0), std::vector<tableint>({0})) << updated;
  }
}

TEST(GraphUpdate, OneSamplingDrawPerNeighbourAndLevel) {
  constexpr size_t kDim = 4;
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, 100, 4, 20, 3);
  const std::vector<float> vectors = testing::randomVectors(100, kDim, 8);
  testing::addRows(graph, vectors, kDim);
  for (labeltype label : {3, 40, 77}) {
    const tableint id = graph.labelMap_.at(label);
    size_t neighbours = 0;
    // Counted before the update, which may rewrite these lists. An element with 6 links on level 0
    // and 2 on level 1 must advance the generator by 8 steps.
    for (int l = 0; l <= graph.levels_[id]; ++l) neighbours += listIds(graph, id, l).size();
    ASSERT_GT(neighbours, 0u);
    std::minstd_rand0 expected = graph.updateRng_;
    expected.discard(neighbours);
    graph.addPoint(&vectors[((label + 1) % 100) * kDim], label);
    EXPECT_EQ(graph.updateRng_, expected) << label;
  }
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

TEST(GraphUpdate, MarkedEntryPointIsOfferedOnEveryLevel) {
  EuclideanSpace<float> space(1);
  FloatGraph graph(&space, 4, 2, 10, 1);
  const float origin = 0, far = 100, elsewhere = 50, near = 1;
  graph.addPoint(&origin, 0, 2);
  graph.addPoint(&far, 1, 2);
  graph.addPoint(&elsewhere, 2, 2);
  graph.markDelete(0);
  // Moving from 50 to 1 puts element 2 at squared distance 1 from the marked element 0 and 9801
  // from element 1. A deletion mark hides an element from results but must not keep it from being
  // linked, here on all three levels.
  graph.addPoint(&near, 2);
  for (int l = 0; l <= 2; ++l) {
    std::vector<tableint> ids = listIds(graph, 2, l);
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0u), ids.end()) << "level " << l;
  }
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

TEST(GraphUpdate, RecallHoldsAfterManyUpdates) {
  constexpr size_t kDim = 12, kCount = 1500;
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, kCount, 16, 100, 4);
  std::vector<float> vectors = testing::randomVectors(kCount, kDim, 9);
  testing::addRows(graph, vectors, kDim);
  const std::vector<float> replacements = testing::randomVectors(500, kDim, 10);
  std::mt19937 generator(11);
  for (size_t i = 0; i < 500; ++i) {
    const size_t label = generator() % kCount;
    // Keeps the rows in step with the graph, since the exact neighbours for the recall are
    // computed from them. A label drawn twice ends with its later vector in both.
    std::copy(&replacements[i * kDim], &replacements[(i + 1) * kDim], &vectors[label * kDim]);
    graph.addPoint(&vectors[label * kDim], label);
  }
  EXPECT_EQ(graph.cur_element_count, kCount);
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
  const std::vector<float> queries = testing::randomVectors(50, kDim, 12);
  // 50 queries with 10 neighbours each give 500 to find, so at least 475 must turn up.
  EXPECT_GE(
      testing::recallAtK(graph, vectors, queries, kDim, 10, 100, testing::plainSquaredDistance),
      0.95);
}

}  // namespace
}  // namespace hnsw
