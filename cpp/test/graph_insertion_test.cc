#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "graph_test_util.h"

namespace hnsw {
namespace {

using testing::FloatGraph;

// The ids come back in stored order, which the tests compare directly, so nothing is sorted here.
std::vector<tableint> listIds(const FloatGraph& graph, tableint id, int level) {
  const char* list = graph.listOf(id, level);
  std::vector<tableint> ids;
  for (size_t i = 0; i < FloatGraph::listCount(list); ++i) {
    ids.push_back(FloatGraph::neighborAt(list, i));
  }
  return ids;
}

// A graph whose elements all stay on level 0 (the level scale is zeroed).
struct FlatGraph {
  FlatGraph(size_t dim, size_t capacity, size_t M)
      : space(dim), graph(&space, capacity, M, 10, 1), dim(dim) {
    // The scale has to be zeroed before the first add, since an element's level is settled when it
    // is inserted.
    graph.levelMultiplier_ = 0.0;
  }
  void add(std::vector<float> vector, labeltype label) {
    // A failed ASSERT returns from this helper only: the vector is not inserted, but the calling
    // test carries on.
    ASSERT_EQ(vector.size(), dim);
    graph.addPoint(vector.data(), label);
  }
  EuclideanSpace<float> space;
  FloatGraph graph;
  size_t dim;
};

TEST(GraphInsertion, FirstElementBecomesTheEntryPoint) {
  EuclideanSpace<float> space(2);
  FloatGraph graph(&space, 4, 16, 100, 3);
  const float vector[2] = {1, 2};
  graph.addPoint(vector, 77);
  EXPECT_EQ(graph.cur_element_count, 1u);
  // Internal ids count up from 0 whatever the label, so label 77 belongs to element 0.
  EXPECT_EQ(graph.entryPoint_, 0u);
  EXPECT_EQ(graph.maxLevel_, graph.levels_[0]);
  EXPECT_EQ(graph.labelMap_.at(77), 0u);
  EXPECT_EQ(graph.labelOf(0), 77u);
  for (int l = 0; l <= graph.levels_[0]; ++l) EXPECT_TRUE(listIds(graph, 0, l).empty());
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

// Points on a line at 0, 10 and 11 with M = 2: element 2 keeps only element 1, because element
// 1 is closer to element 0 (distance 100) than element 2 is (121).
TEST(GraphInsertion, SmallGraphLinksBothWaysAndPrunes) {
  FlatGraph flat(1, 8, 2);
  flat.add({0}, 100);
  flat.add({10}, 101);
  EXPECT_EQ(listIds(flat.graph, 0, 0), std::vector<tableint>({1}));
  EXPECT_EQ(listIds(flat.graph, 1, 0), std::vector<tableint>({0}));
  // Two candidates are not fewer than the limit M = 2, so the heuristic runs and drops element 0.
  // Element 1 can still take the new link, because a level-0 list holds 2 * M = 4 ids.
  flat.add({11}, 102);
  EXPECT_EQ(listIds(flat.graph, 0, 0), std::vector<tableint>({1}));
  EXPECT_EQ(listIds(flat.graph, 1, 0), std::vector<tableint>({0, 2}));
  EXPECT_EQ(listIds(flat.graph, 2, 0), std::vector<tableint>({1}));
  EXPECT_TRUE(checkGraphIntegrity(flat.graph).empty());
}

// The new element's list is stored farthest first.
TEST(GraphInsertion, OwnListIsFarthestFirst) {
  FlatGraph flat(2, 8, 2);
  flat.add({-1, 0}, 0);
  flat.add({0, 3}, 1);
  flat.add({0, 0}, 2);  // element 0 at distance 1, element 1 at distance 9
  // Both neighbours survive pruning because they are 1 + 9 = 10 apart, more than either one's
  // distance to the new element.
  EXPECT_EQ(listIds(flat.graph, 2, 0), std::vector<tableint>({1, 0}));
}

TEST(GraphInsertion, HeuristicKeepsTheLargerIdAmongEqualDistances) {
  FlatGraph flat(2, 8, 4);
  flat.add({-1, 0}, 0);
  flat.add({1, 0}, 1);
  FloatGraph::DistanceQueue candidates;
  candidates.emplace(1.0f, 0);
  candidates.emplace(1.0f, 1);
  flat.graph.getNeighborsByHeuristic2(candidates, 1);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates.top().second, 1u);

  // Six candidates one apart from the base and at least two from each other: all would be kept,
  // so a limit of three keeps the three largest ids, however the candidates were pushed.
  FlatGraph axes(3, 8, 4);
  const std::vector<std::vector<float>> units = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                                 {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
  for (tableint id = 0; id < units.size(); ++id) axes.add(units[id], id);
  for (const std::vector<tableint>& order :
       {std::vector<tableint>{0, 1, 2, 3, 4, 5}, std::vector<tableint>{5, 3, 1, 0, 2, 4}}) {
    FloatGraph::DistanceQueue six;
    for (tableint id : order) six.emplace(1.0f, id);
    axes.graph.getNeighborsByHeuristic2(six, 3);
    std::vector<tableint> kept;
    for (; !six.empty(); six.pop()) kept.push_back(six.top().second);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, std::vector<tableint>({3, 4, 5}));
  }
}

// Base element at the origin. k = (1, 0) is nearest; x = (0.5, 1) is exactly as far from k as
// from the base (1.25) and is kept; y = (0.6, 1) is nearer to k (1.16) than to the base (1.36)
// and is dropped.
TEST(GraphInsertion, HeuristicKeepsEquidistantCandidates) {
  FlatGraph flat(2, 8, 8);
  flat.add({1, 0}, 0);
  flat.add({0.5f, 1}, 1);
  flat.add({0.6f, 1}, 2);
  const float base[2] = {0, 0};
  FloatGraph::DistanceQueue candidates;
  // The distances come from the space's own function, so the tie at 1.25 is between values
  // computed the same way.
  for (tableint id = 0; id < 3; ++id) {
    candidates.emplace(flat.space.get_dist_func()(base, flat.graph.dataOf(id), 2), id);
  }
  flat.graph.getNeighborsByHeuristic2(candidates, 3);
  std::vector<tableint> kept;
  while (!candidates.empty()) {
    kept.push_back(candidates.top().second);
    candidates.pop();
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, std::vector<tableint>({0, 1}));

  // Fewer candidates than the limit: left as they are, however close to each other.
  FloatGraph::DistanceQueue few;
  few.emplace(1.36f, 2);
  few.emplace(1.0f, 0);
  // Ids 0 and 2 are the pair of which one was dropped above. Two candidates stay under the limit
  // of 3, so no comparison between them takes place.
  flat.graph.getNeighborsByHeuristic2(few, 3);
  EXPECT_EQ(few.size(), 2u);
}

TEST(GraphInsertion, ListsStayWithinTheirCapacityWithMTwo) {
  FlatGraph flat(1, 64, 2);
  // Points clustered so that lists fill and are pruned repeatedly.
  for (int i = 0; i < 64; ++i) flat.add({static_cast<float>((i * 37) % 64)}, i);
  size_t fullLists = 0;
  for (tableint id = 0; id < 64; ++id) {
    const size_t count = listIds(flat.graph, id, 0).size();
    // The limit on level 0 is 2 * M = 4.
    EXPECT_LE(count, 4u);
    fullLists += count == 4;
  }
  EXPECT_GT(fullLists, 0u);  // the pruning path ran
  EXPECT_TRUE(checkGraphIntegrity(flat.graph).empty());
}

TEST(GraphInsertion, FullStoreRefusesANewLabel) {
  EuclideanSpace<float> space(2);
  FloatGraph graph(&space, 2, 16, 100, 3);
  const float a[2] = {0, 0}, b[2] = {1, 1}, c[2] = {2, 2};
  graph.addPoint(a, 1);
  graph.addPoint(b, 2);
  // The exception is caught by hand because its text is checked too. After it, neither the element
  // count nor the label map may show a trace of label 3.
  try {
    graph.addPoint(c, 3);
    FAIL() << "expected IndexFullError";
  } catch (const IndexFullError& error) {
    EXPECT_STREQ(error.what(),
                 "Cannot insert elements; this index already contains 2 elements, and its maximum "
                 "size is 2. Call resizeIndex first to increase the maximum size of the index.");
  }
  EXPECT_EQ(graph.cur_element_count, 2u);
  EXPECT_EQ(graph.labelMap_.size(), 2u);
  EXPECT_EQ(graph.labelMap_.count(3), 0u);
  EXPECT_EQ(graph.searchKnn(c, 5).size(), 2u);
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

TEST(GraphInsertion, MarkedEntryPointIsStillOfferedAsNeighbour) {
  FlatGraph flat(1, 8, 2);
  flat.add({0}, 0);
  flat.add({100}, 1);
  flat.graph.markDelete(0);
  ASSERT_EQ(flat.graph.entryPoint_, 0u);
  flat.add({1}, 2);
  // A marked element is hidden from results but still takes part in linking. From position 1 the
  // distances are 1 and 9801, and the two old points are 10,000 apart, so both are kept, farthest
  // first.
  EXPECT_EQ(listIds(flat.graph, 2, 0), std::vector<tableint>({1, 0}));
  EXPECT_TRUE(checkGraphIntegrity(flat.graph).empty());
}

TEST(GraphInsertion, MarkedEntryPointOnEveryLevel) {
  EuclideanSpace<float> space(1);
  FloatGraph graph(&space, 8, 2, 10, 1);
  const float origin[1] = {0}, far[1] = {100}, near[1] = {1};
  // The third argument fixes the level at 2, so all three elements have lists on levels 0 to 2 and
  // each level can be checked for a link to the marked one.
  graph.addPoint(origin, 0, 2);
  graph.addPoint(far, 1, 2);
  graph.markDelete(0);
  graph.addPoint(near, 2, 2);
  for (int l = 0; l <= 2; ++l) {
    std::vector<tableint> ids = listIds(graph, 2, l);
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0u), ids.end()) << "level " << l;
  }
}

TEST(GraphInsertion, RecallAgainstExactSearch) {
  constexpr size_t kDim = 16, kCount = 3000, kQueries = 100, kK = 10;
  const std::vector<float> base = testing::randomVectors(kCount, kDim, 1);
  const std::vector<float> queries = testing::randomVectors(kQueries, kDim, 2);
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, kCount, 16, 200, 100);
  testing::addRows(graph, base, kDim);
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
  const double recall =
      testing::recallAtK(graph, base, queries, kDim, kK, 100, testing::plainSquaredDistance);
  EXPECT_GE(recall, 0.95);
}

TEST(GraphInsertion, CorruptUpperListIsReported) {
  EuclideanSpace<float> space(1);
  FloatGraph graph(&space, 8, 2, 10, 1);
  const float a[1] = {0}, b[1] = {1}, c[1] = {2};
  graph.addPoint(a, 0, 2);
  graph.addPoint(b, 1, 2);
  // Element 0 was inserted first at the top level and is the entry point, so every descent reads
  // this list. It already holds one link, to element 1, so slot 0 lies within its count.
  char* list = graph.upperListOf(0, 2);
  FloatGraph::setNeighborAt(list, 0, 1000);  // beyond the capacity
  try {
    graph.searchKnn(c, 1);
    ADD_FAILURE() << "search accepted a corrupt list";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "cand error");
  }
  // An element on level 0 must still descend through the upper levels to find where to link, so
  // this insertion reads the damaged list as well.
  graph.levelMultiplier_ = 0.0;  // the next element stays below the corrupt level
  try {
    graph.addPoint(c, 2);
    ADD_FAILURE() << "insertion accepted a corrupt list";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "cand error");
  }
  EXPECT_FALSE(checkGraphIntegrity(graph).empty());
}

}  // namespace
}  // namespace hnsw
