#include <gtest/gtest.h>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"

namespace hnsw {
namespace {

TEST(GraphStore, NewStoreLayout) {
  EuclideanSpace<float> space(128);
  HierarchicalNSW<float, float> graph(&space, 100, 16, 200, 1);
  EXPECT_EQ(graph.baseListSize_, 132u);
  EXPECT_EQ(graph.dataOffset_, 132u);
  EXPECT_EQ(graph.labelOffset_, 644u);
  EXPECT_EQ(graph.recordSize_, 652u);
  EXPECT_EQ(graph.upperListSize_, 68u);
}

}  // namespace
}  // namespace hnsw
