/*
 * Checks nearest-neighbour searches, first on points of a line whose answers can be worked out by
 * hand, then on random vectors. Result queues are popped into vectors, farthest first, so that
 * whole results can be compared. Other tests run two routes to the same answer against each other:
 * the level-0 search of insertion against that of queries, a caller's visited list against the
 * graph's own, and four-way bounded distances against single ones. Where two graphs are compared,
 * both need the same seed and insertion order, because levels are drawn at random and each
 * insertion links to earlier elements.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "graph_test_util.h"
#include "spaces8.h"

namespace hnsw {
namespace {

using testing::FloatGraph;

// Takes the queue by value, since reading it in order means emptying it. The farthest result lands
// at front() and the nearest at back(), the reverse of searchKnnCloserFirst.
std::vector<std::pair<float, labeltype>> drain(FloatGraph::ResultQueue results) {
  std::vector<std::pair<float, labeltype>> popped;  // largest first
  while (!results.empty()) {
    popped.push_back(results.top());
    results.pop();
  }
  return popped;
}

// Points on a line at 0, 1, ..., count - 1, labelled 100 + position.
struct LineGraph {
  // A capacity of 0 stands for as much room as there are points, so an empty graph with room has
  // to name its capacity, as LineGraph(0, 4) does.
  explicit LineGraph(size_t count, size_t capacity = 0)
      : space(1), graph(&space, capacity ? capacity : count, 16, 100, 7) {
    for (size_t i = 0; i < count; ++i) {
      const float x = static_cast<float>(i);
      graph.addPoint(&x, 100 + i);
    }
  }
  // Declared before graph, which is handed its address: members are built in this order and
  // destroyed in reverse, so the space outlives the graph.
  EuclideanSpace<float> space;
  FloatGraph graph;
};

TEST(GraphSearch, EmptyStoreGivesEmptyResult) {
  LineGraph line(0, 4);
  const float query = 1;
  EXPECT_TRUE(line.graph.searchKnn(&query, 3).empty());
  EXPECT_TRUE(line.graph.searchKnnCloserFirst(&query, 3).empty());
}

TEST(GraphSearch, KLargerThanTheStoreReturnsEverything) {
  LineGraph line(5);
  const float query = 0;
  auto results = drain(line.graph.searchKnn(&query, 50));
  ASSERT_EQ(results.size(), 5u);
  // Distances are squared and no root is taken: position 4 is 4 * 4 = 16 away from 0.
  EXPECT_EQ(results.front(), std::make_pair(16.0f, labeltype{104}));  // farthest on top
  EXPECT_EQ(results.back(), std::make_pair(0.0f, labeltype{100}));
}

TEST(GraphSearch, ZeroKGivesEmptyResult) {
  LineGraph line(5);
  const float query = 2;
  EXPECT_TRUE(line.graph.searchKnn(&query, 0).empty());
}

TEST(GraphSearch, CandidateListIsTheLargerOfEfAndK) {
  LineGraph line(60);
  const float query = 30;
  struct Case {
    size_t k;
    long queryEf;
    size_t expected;
  };
  // A search yields no more than its candidate list holds. With k 20 and ef 5 the list has to grow
  // to 20, and with k 3 and ef 50 the candidates are cut down to 3. An ef of -1 or 0 must not push
  // the list below k either.
  const Case cases[] = {{20, 5, 20}, {20, -1, 20}, {20, 0, 20}, {3, 50, 3}, {1, -1, 1}};
  for (const Case& c : cases) {
    auto results = drain(line.graph.searchKnn(&query, c.k, nullptr, c.queryEf));
    ASSERT_EQ(results.size(), c.expected) << c.k << " " << c.queryEf;
    // On a line the k nearest are exact: every distance up to the k-th.
    EXPECT_EQ(results.back().first, 0.0f);
  }
}

TEST(GraphSearch, EqualDistancesAreOrderedByLabel) {
  LineGraph line(3);  // 0, 1, 2
  const float query = 1;
  auto ordered = line.graph.searchKnnCloserFirst(&query, 3);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0], std::make_pair(0.0f, labeltype{101}));
  // Positions 0 and 2 both lie at squared distance 1 from the query, so only the label decides
  // that 100 comes before 102.
  EXPECT_EQ(ordered[1], std::make_pair(1.0f, labeltype{100}));
  EXPECT_EQ(ordered[2], std::make_pair(1.0f, labeltype{102}));
}

TEST(GraphSearch, CloserFirstOrdersByDistance) {
  EuclideanSpace<float> space(1);
  FloatGraph graph(&space, 3, 16, 100, 1);
  const float points[3] = {0.5f, 0.1f, 0.3f};
  for (int i = 0; i < 3; ++i) graph.addPoint(&points[i], i);
  const float origin = 0;
  auto ordered = graph.searchKnnCloserFirst(&origin, 3);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].second, 1u);
  EXPECT_EQ(ordered[1].second, 2u);
  EXPECT_EQ(ordered[2].second, 0u);
  EXPECT_FLOAT_EQ(ordered[0].first, 0.01f);
  EXPECT_FLOAT_EQ(ordered[2].first, 0.25f);
}

TEST(GraphSearch, MarkedElementsAreSkipped) {
  LineGraph line(40);
  // Label 100 + p is position p, so this marks the even positions, among them position 10, the
  // exact match of the query.
  for (labeltype label = 100; label < 140; label += 2) line.graph.markDelete(label);
  const float query = 10;
  auto results = drain(line.graph.searchKnn(&query, 10));
  ASSERT_EQ(results.size(), 10u);
  for (const auto& result : results) EXPECT_EQ(result.second % 2, 1u) << result.second;
  // The ten nearest odd positions to 10: 1, 3, ..., 19.
  std::set<labeltype> labels;
  for (const auto& result : results) labels.insert(result.second);
  // Positions 1 and 19 are the farthest of the ten, both at squared distance 81, while the next
  // odd position, 21, is at 121. The labels from 101 to 119 hold just ten odd ones, so the two
  // ends fix the range.
  EXPECT_EQ(*labels.begin(), 101u);
  EXPECT_EQ(*labels.rbegin(), 119u);
}

TEST(GraphSearch, OnlyElementMarkedThenUnmarked) {
  LineGraph line(1);
  const float query = 0;
  // The marked element is also the entry point, so the search starts from an element that it may
  // not return.
  line.graph.markDelete(100);
  EXPECT_TRUE(line.graph.searchKnn(&query, 1).empty());
  line.graph.unmarkDelete(100);
  auto results = drain(line.graph.searchKnn(&query, 1));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].second, 100u);
}

TEST(GraphSearch, EverythingMarkedGivesEmptyResult) {
  LineGraph line(30);
  for (labeltype label = 100; label < 130; ++label) line.graph.markDelete(label);
  const float query = 3;
  EXPECT_TRUE(line.graph.searchKnn(&query, 5).empty());
}

std::vector<std::pair<float, tableint>> drainIds(FloatGraph::DistanceQueue queue) {
  std::vector<std::pair<float, tableint>> popped;  // largest first
  while (!queue.empty()) {
    popped.push_back(queue.top());
    queue.pop();
  }
  return popped;
}

// The level-0 searches of insertion and of queries are one algorithm: with the same candidate
// list and marked elements skipped they find the same elements at the same distances;
// collectStats changes nothing, and without filtering marked elements are found as well.
TEST(GraphSearch, BuildingAndQuerySearchesOfLevelZeroAgree) {
  constexpr size_t kDim = 8, kCount = 300, kQueries = 20;
  const std::vector<float> base = testing::randomVectors(kCount, kDim, 5);
  const std::vector<float> queries = testing::randomVectors(kQueries, kDim, 6);
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, kCount, 8, 40, 3);
  testing::addRows(graph, base, kDim);
  // Marks 60 of the 300 elements. The 240 left are well above the list length of 40, so the
  // filtered searches can still fill their list.
  for (labeltype label = 0; label < kCount; label += 5) graph.markDelete(label);
  const tableint entry = graph.entryPoint_;
  // searchBaseLayer takes no list length and works with efConstruction_, so the query searches are
  // given the same number; another one could make the results differ.
  const size_t ef = graph.efConstruction_;
  size_t markedFound = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    const float* query = &queries[q * kDim];
    const auto filtered = drainIds(graph.searchBaseLayerST<true, true>(entry, query, ef));
    EXPECT_EQ(drainIds(graph.searchBaseLayer(entry, query, 0)), filtered) << q;
    EXPECT_EQ(drainIds(graph.searchBaseLayerST<true, false>(entry, query, ef)), filtered) << q;
    const auto unfiltered = drainIds(graph.searchBaseLayerST<false, true>(entry, query, ef));
    EXPECT_EQ(drainIds(graph.searchBaseLayerST<false, false>(entry, query, ef)), unfiltered) << q;
    EXPECT_EQ(filtered.size(), ef) << q;
    EXPECT_EQ(unfiltered.size(), ef) << q;
    for (const auto& found : filtered) EXPECT_FALSE(graph.hasDeleteMark(found.second)) << q;
    for (const auto& found : unfiltered) markedFound += graph.hasDeleteMark(found.second);
  }
  EXPECT_GT(markedFound, 0u);
}

TEST(GraphSearch, CallerVisitedListIsUsedAndChecked) {
  LineGraph line(20);
  const float query = 4;
  VisitedList list(20);
  auto withList = drain(line.graph.searchKnn(&query, 3, &list));
  auto withPool = drain(line.graph.searchKnn(&query, 3));
  EXPECT_EQ(withList, withPool);
  EXPECT_NE(list.currentMark, 0xFFFF);  // it was reset and used
  // Five marks cannot cover the ids 0 to 19, so the search has to refuse the list before it marks
  // an element past the end.
  VisitedList tooSmall(5);
  EXPECT_THROW(line.graph.searchKnn(&query, 3, &tooSmall), std::runtime_error);
}

TEST(GraphSearch, StoreWithoutEntryPointFindsNothing) {
  // The state left by a first insertion that failed after taking its record.
  LineGraph line(0, 4);
  // The count says one element while entryPoint_ still says none, so a search that checked only
  // for an empty store would start from an id that is not there.
  line.graph.cur_element_count = 1;
  const float query = 0;
  EXPECT_TRUE(line.graph.searchKnn(&query, 1).empty());
  line.graph.cur_element_count = 0;
}

TEST(GraphSearch, InnerProductRecall) {
  constexpr size_t kDim = 24, kCount = 2000, kK = 10;
  std::vector<float> base = testing::randomVectors(kCount, kDim, 3);
  std::vector<float> queries = testing::randomVectors(50, kDim, 4);
  // Scales each row to length 1. For such rows the inner product depends on the angle alone;
  // otherwise long base vectors would be favoured over short ones in the same direction.
  auto normalise = [](std::vector<float>& rows) {
    for (size_t r = 0; r < rows.size() / kDim; ++r) {
      float norm = 0;
      for (size_t i = 0; i < kDim; ++i) norm += rows[r * kDim + i] * rows[r * kDim + i];
      norm = std::sqrt(norm);
      for (size_t i = 0; i < kDim; ++i) rows[r * kDim + i] /= norm;
    }
  };
  normalise(base);
  normalise(queries);
  InnerProductSpace<float> space(kDim);
  FloatGraph graph(&space, kCount, 16, 200, 9);
  testing::addRows(graph, base, kDim);
  auto innerProductDistance = [](const float* a, const float* b, size_t dim) {
    float dot = 0;
    for (size_t i = 0; i < dim; ++i) dot += a[i] * b[i];
    return 1.0f - dot;
  };
  EXPECT_GE(testing::recallAtK(graph, base, queries, kDim, kK, 100, innerProductDistance), 0.95);
}

}  // namespace
}  // namespace hnsw

namespace hnsw {
namespace {

// The same kernels without their four-way forms (see SingleKernelSpace), so that the graph
// computes every distance exactly, one at a time.
float opaqueEuclidean(const float* a, const float* b, size_t n) {
  return euclideanKernel(chooseFloatKernel(n))(a, b, n);
}

// Tight clusters far apart: most neighbours of a node in another cluster are cut short by the
// bound after their first elements, in building and in searching.
std::vector<float> clusteredVectors(size_t count, size_t dim, unsigned seed) {
  const std::vector<float> centers = testing::randomVectors(8, dim, seed);
  std::vector<float> values = testing::randomVectors(count, dim, seed + 1);
  for (size_t i = 0; i < values.size(); ++i) {
    // Rows go to the 8 centers in turn. With dim 20, value 185 belongs to row 9 and is its element
    // 5, so it is offset from centers[1 * 20 + 5].
    values[i] = centers[(i / dim) % 8 * dim + i % dim] + 0.05f * values[i];
  }
  return values;
}

float opaqueE4M3Euclidean(const E4M3* a, const E4M3* b, size_t n) {
  return e4m3EuclideanKernels(n).single(a, b, n);
}

float opaqueE4M3InnerProduct(const E4M3* a, const E4M3* b, size_t n) {
  return e4m3InnerProductKernels(n).single(a, b, n);
}

// The vectors of `space` measured only by `single`: no four-way forms.
template <typename data_t>
class SingleKernelSpace : public Space<float, data_t> {
 public:
  SingleKernelSpace(Space<float, data_t>& space, DistanceFunction<float, data_t> single)
      : space_(space), single_(single) {}
  size_t get_data_size() override { return space_.get_data_size(); }
  DistanceFunction<float, data_t> get_dist_func() override { return single_; }
  size_t get_dist_func_param() override { return space_.get_dist_func_param(); }

 private:
  Space<float, data_t>& space_;
  DistanceFunction<float, data_t> single_;
};

// Builds the same rows into a graph using the space's own distance (four-way, cut short past
// the bound) and one using `opaque`, then expects the same lists on every level and the same
// results for every query.
template <typename data_t>
void expectSameGraphsAndResults(Space<float, data_t>& space, DistanceFunction<float, data_t> opaque,
                                const std::vector<data_t>& base, const std::vector<data_t>& queries,
                                size_t dim) {
  const size_t count = base.size() / dim;
  // Without a four-way form both graphs would take the same path and the comparison would show
  // nothing. A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_NE(space.get_batch_dist_func(), nullptr);
  SingleKernelSpace<data_t> opaqueSpace(space, opaque);
  HierarchicalNSW<float, data_t> fast(&space, count, 8, 50, 3);
  HierarchicalNSW<float, data_t> exact(&opaqueSpace, count, 8, 50, 3);
  for (size_t i = 0; i < count; ++i) {
    fast.addPoint(&base[i * dim], i);
    exact.addPoint(&base[i * dim], i);
  }
  for (tableint id = 0; id < count; ++id) {
    // Checked first because the loop below uses the levels of fast for both graphs.
    ASSERT_EQ(fast.levels_[id], exact.levels_[id]);
    for (int level = 0; level <= fast.levels_[id]; ++level) {
      ASSERT_EQ(fast.copyNeighborList(id, level), exact.copyNeighborList(id, level))
          << dim << " " << id << " " << level;
    }
  }
  fast.markDelete(5);
  exact.markDelete(5);
  for (size_t q = 0; q < queries.size() / dim; ++q) {
    // With k at 10, an ef of 1 is raised to 10; only 40 gives a longer list.
    for (long ef : {1, 10, 40}) {
      EXPECT_EQ(drain(fast.searchKnn(&queries[q * dim], 10, nullptr, ef)),
                drain(exact.searchKnn(&queries[q * dim], 10, nullptr, ef)))
          << dim << " " << q << " " << ef;
    }
  }
}

TEST(GraphSearch, FourWayAndAbandonedDistancesGiveTheSameGraphAndResults) {
  constexpr size_t kCount = 800;
  for (size_t dim : {20, 100, 150}) {
    for (bool clustered : {false, true}) {
      // Base rows and queries share seed 41 when clustered, which gives them the same centers, so
      // the queries fall inside the clusters.
      const std::vector<float> base =
          clustered ? clusteredVectors(kCount, dim, 41) : testing::randomVectors(kCount, dim, 41);
      std::vector<float> queries =
          clustered ? clusteredVectors(30, dim, 41) : testing::randomVectors(30, dim, 42);
      for (float& value : queries) value += 0.01f;
      EuclideanSpace<float> space(dim);
      ASSERT_NE(space.get_bounded_batch_dist_func(), nullptr);
      expectSameGraphsAndResults<float>(space, opaqueEuclidean, base, queries, dim);
      // E4M3 checks every 64 elements, and 301 elements are summed in two parts.
      for (size_t e4m3Dim : {dim, dim + 151}) {
        const std::vector<float> wide = clustered ? clusteredVectors(kCount, e4m3Dim, 41)
                                                  : testing::randomVectors(kCount, e4m3Dim, 41);
        const std::vector<float> near =
            clustered ? clusteredVectors(30, e4m3Dim, 41) : testing::randomVectors(30, e4m3Dim, 42);
        const std::vector<E4M3> e4m3Base(wide.begin(), wide.end());
        std::vector<E4M3> e4m3Queries;
        for (float value : near) e4m3Queries.emplace_back(value + 0.01f);
        EuclideanSpace<float, E4M3, std::ratio<1, 1>> e4m3Space(e4m3Dim);
        ASSERT_NE(e4m3Space.get_bounded_wide_batch_dist_func(), nullptr);
        expectSameGraphsAndResults<E4M3>(e4m3Space, opaqueE4M3Euclidean, e4m3Base, e4m3Queries,
                                         e4m3Dim);
        // Inner products have the wide form without a bound.
        InnerProductSpace<float, E4M3, std::ratio<1, 1>> productSpace(e4m3Dim);
        ASSERT_NE(productSpace.get_wide_batch_dist_func(), nullptr);
        expectSameGraphsAndResults<E4M3>(productSpace, opaqueE4M3InnerProduct, e4m3Base,
                                         e4m3Queries, e4m3Dim);
      }
    }
  }
}

}  // namespace
}  // namespace hnsw
