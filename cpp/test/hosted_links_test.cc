// The scaled search of the graph (HierarchicalNSW::searchKnnScaled) and the hosted links that
// lead it to elements no level-0 list points to (graph/hosted_links.h, findHostedLinks).
#include "graph/hosted_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph_test_util.h"

namespace hnsw {
namespace {

using testing::FloatGraph;

constexpr size_t kDim = 8;
constexpr size_t kCount = 200;

// An inner-product graph of kCount random vectors labelled by row.
struct Fixture {
  std::vector<float> vectors = testing::randomVectors(kCount, kDim, 5);
  InnerProductSpace<float> space{kDim};
  FloatGraph graph{&space, kCount, 8, 60, 3};
  Fixture() { testing::addRows(graph, vectors, kDim); }
  const float* vector(size_t row) const { return &vectors[row * kDim]; }

  // The ranking of `query` by `scales` with the similarity 1 - d of the space's distance d, so
  // that an element's rank is 1 - (1 - d) * scale.
  ScaledRanking<float> ranking(const float* query, const std::vector<float>& scales,
                               const HostedLinks* hosted = nullptr) const {
    return ScaledRanking<float>{query, kDim, kernels(), scales.data(), hosted};
  }
  static SimilarityKernels<float> kernels() {
    SimilarityKernels<float> result;
    result.single = &similarity;
    result.batch = [](const float* query, const float* const* vectors, size_t dim, float* out) {
      for (size_t k = 0; k < 4; ++k) out[k] = similarity(query, vectors[k], dim);
    };
    return result;
  }
  static float similarity(const float* query, const float* vector, size_t dim) {
    return 1.0f - InnerProductSpace<float>(dim).get_dist_func()(query, vector, dim);
  }
};

// The labels and distances of a result queue, nearest first.
std::vector<std::pair<float, labeltype>> drain(FloatGraph::ResultQueue results) {
  std::vector<std::pair<float, labeltype>> out;
  for (; !results.empty(); results.pop()) out.push_back(results.top());
  std::reverse(out.begin(), out.end());
  return out;
}

bool holds(const std::vector<std::pair<float, labeltype>>& results, labeltype label) {
  return std::any_of(results.begin(), results.end(),
                     [label](const auto& result) { return result.second == label; });
}

TEST(ScaledSearch, RanksByOneMinusTheScaledSimilarity) {
  Fixture f;
  // A scale of 1 keeps the space's distance; others scale the similarity 1 - d of every element.
  for (float scale : {1.0f, 0.5f, 2.0f}) {
    SCOPED_TRACE(scale);
    const std::vector<float> scales(kCount, scale);
    for (size_t q = 0; q < 5; ++q) {
      const auto plain = drain(f.graph.searchKnn(f.vector(q), 10, nullptr, 200));
      const auto scaled =
          drain(f.graph.searchKnnScaled(f.ranking(f.vector(q), scales), 10, nullptr, nullptr, 200));
      ASSERT_EQ(scaled.size(), plain.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(scaled[i].second, plain[i].second) << "result " << i;
        EXPECT_EQ(scaled[i].first, 1.0f - (1.0f - plain[i].first) * scale) << "result " << i;
      }
    }
  }
  // Scales that differ by element reorder the results: a scale of 0 sends an element to 1.
  std::vector<float> scales(kCount, 1.0f);
  const auto plain = drain(f.graph.searchKnn(f.vector(0), 1, nullptr, 200));
  scales[plain[0].second] = 0.0f;
  const auto scaled =
      drain(f.graph.searchKnnScaled(f.ranking(f.vector(0), scales), kCount, nullptr, nullptr, 400));
  for (const auto& result : scaled) {
    if (result.second == plain[0].second) {
      EXPECT_EQ(result.first, 1.0f);
    }
  }
  EXPECT_NE(scaled[0].second, plain[0].second);
}

TEST(HostedLinks, AnElementNoListPointsToIsFoundThroughItsHosts) {
  Fixture f;
  // A level-0 element that is not the entry point; every level-0 link to it is cut.
  tableint target = 0;
  while (target == f.graph.entryPoint_ || f.graph.levels_[target] != 0) ++target;
  for (tableint id = 0; id < kCount; ++id) {
    char* list = f.graph.baseListOf(id);
    size_t kept = 0;
    for (size_t slot = 0; slot < FloatGraph::listCount(list); ++slot) {
      const tableint neighbor = FloatGraph::neighborAt(list, slot);
      if (neighbor != target) FloatGraph::setNeighborAt(list, kept++, neighbor);
    }
    FloatGraph::setListCount(list, static_cast<unsigned short>(kept));
  }
  const std::vector<float> scales(kCount, 1.0f);
  // With a candidate list as long as the graph, the walk reaches every element it can.
  const auto unreached = drain(f.graph.searchKnnScaled(f.ranking(f.vector(target), scales), kCount,
                                                       nullptr, nullptr, kCount));
  EXPECT_FALSE(holds(unreached, target));

  const HostedLinks hosted = f.graph.findHostedLinks(scales.data(), 0, 2);
  // The same links on several workers.
  const HostedLinks inParallel = f.graph.findHostedLinks(scales.data(), 0, 2, 4);
  EXPECT_EQ(inParallel.hosts, hosted.hosts);
  EXPECT_EQ(inParallel.offsets, hosted.offsets);
  EXPECT_EQ(inParallel.lists, hosted.lists);
  // The target's hosts: the two elements nearest to it among those of its own list and of theirs.
  const char* own = f.graph.baseListOf(target);
  std::set<tableint> candidates;
  for (size_t slot = 0; slot < FloatGraph::listCount(own); ++slot) {
    const tableint neighbor = FloatGraph::neighborAt(own, slot);
    candidates.insert(neighbor);
    const char* second = f.graph.baseListOf(neighbor);
    for (size_t next = 0; next < FloatGraph::listCount(second); ++next) {
      candidates.insert(FloatGraph::neighborAt(second, next));
    }
  }
  candidates.erase(target);
  std::vector<std::pair<float, tableint>> near;
  for (const tableint candidate : candidates) {
    near.emplace_back(f.graph.distFunc_(f.vector(target), f.vector(candidate), kDim), candidate);
  }
  std::sort(near.begin(), near.end());
  // The second hop brings candidates of its own.
  ASSERT_GT(near.size(), FloatGraph::listCount(own));
  std::set<tableint> expectedHosts = {near[0].second, near[1].second};
  std::set<tableint> hostsOfTarget;
  for (size_t i = 0; i < hosted.hosts.size(); ++i) {
    const char* guests = hosted.listOf(hosted.hosts[i]);
    ASSERT_NE(guests, nullptr);
    for (size_t slot = 0; slot < FloatGraph::listCount(guests); ++slot) {
      if (FloatGraph::neighborAt(guests, slot) == target) hostsOfTarget.insert(hosted.hosts[i]);
    }
  }
  EXPECT_EQ(hostsOfTarget, expectedHosts);
  EXPECT_TRUE(std::is_sorted(hosted.hosts.begin(), hosted.hosts.end()));
  EXPECT_EQ(hosted.listOf(kCount + 1), nullptr);

  const auto reached = drain(f.graph.searchKnnScaled(f.ranking(f.vector(target), scales, &hosted),
                                                     kCount, nullptr, nullptr, kCount));
  EXPECT_TRUE(holds(reached, target));
  EXPECT_EQ(reached.size(), kCount);
}

}  // namespace
}  // namespace hnsw
