/*
 * Covers deletion marks, reading vectors back, the refusals of search only mode, and changes of
 * capacity. SmallGraph supplies a graph whose labels equal its row numbers, so a test can compare
 * any element with the row it came from. errorOf turns a thrown exception into its text, which
 * lets the tests compare messages in one line. After a refused operation the tests look at
 * counters and sizes again, because a failure must leave the graph as it was.
 */
#include <gtest/gtest.h>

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

// Returning "no error" when nothing is thrown makes a missing exception fail the comparison with a
// readable text. Only exceptions derived from std::exception are caught.
template <typename Call>
std::string errorOf(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

struct SmallGraph {
  explicit SmallGraph(size_t count, size_t capacity, size_t dim = 4)
      : space(dim), graph(&space, capacity, 8, 50, 5), dim(dim) {
    // The rows stay in the fixture after insertion, so row() can give the original values to
    // compare with what the graph returns.
    vectors = testing::randomVectors(count, dim, 17);
    testing::addRows(graph, vectors, dim);
  }
  std::vector<float> row(size_t i) const {
    return std::vector<float>(vectors.begin() + i * dim, vectors.begin() + (i + 1) * dim);
  }
  EuclideanSpace<float> space;
  FloatGraph graph;
  size_t dim;
  std::vector<float> vectors;
};

TEST(GraphMarks, MarkAndUnmarkErrors) {
  SmallGraph small(5, 5);
  FloatGraph& graph = small.graph;
  graph.markDelete(2);
  EXPECT_EQ(errorOf([&] { graph.markDelete(2); }),
            "The requested to delete element is already deleted");
  // The second markDelete was refused, so the element must be counted once only.
  EXPECT_EQ(graph.deletedCount_, 1u);
  EXPECT_EQ(errorOf([&] { graph.unmarkDelete(3); }),
            "The requested to undelete element is not deleted");
  EXPECT_EQ(errorOf([&] { graph.markDelete(99); }), "Label not found");
  EXPECT_EQ(errorOf([&] { graph.unmarkDelete(99); }), "Label not found");
  EXPECT_EQ(graph.deletedCount_, 1u);
  graph.unmarkDelete(2);
  EXPECT_EQ(graph.deletedCount_, 0u);
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

TEST(GraphMarks, MarkTouchesOnlyTheFlagBit) {
  SmallGraph small(5, 5);
  FloatGraph& graph = small.graph;
  char* header = graph.baseListOf(1);
  const unsigned short count = FloatGraph::listCount(header);
  // The mark is bit 0x01 of this byte. Marking has to add it, giving 0x80 | 0x01 = 0x81, and
  // unmarking has to clear it alone. Assigning the whole byte would lose the other bit.
  header[2] = static_cast<char>(0x80);  // an unused flag bit another writer set
  graph.markDelete(1);
  EXPECT_EQ(static_cast<unsigned char>(header[2]), 0x81);
  graph.unmarkDelete(1);
  EXPECT_EQ(static_cast<unsigned char>(header[2]), 0x80);
  // The neighbour count sits in the two bytes just before the flags, so it is checked for
  // accidental changes.
  EXPECT_EQ(FloatGraph::listCount(header), count);
  header[2] = 0;
}

TEST(GraphMarks, MarkedEntryPointStaysTheEntryPoint) {
  SmallGraph small(50, 50);
  FloatGraph& graph = small.graph;
  const tableint entry = graph.entryPoint_;
  const labeltype entryLabel = graph.labelOf(entry);
  graph.markDelete(entryLabel);
  EXPECT_EQ(graph.entryPoint_, entry);
  // The query is the marked element's own vector, which would rank first at distance 0 if marked
  // elements were returned.
  std::vector<float> query = small.row(entryLabel);
  auto results = graph.searchKnnCloserFirst(query.data(), 5);
  ASSERT_EQ(results.size(), 5u);
  for (const auto& result : results) EXPECT_NE(result.second, entryLabel);
}

TEST(GraphMarks, ReadingBackMarkedOrAbsentLabels) {
  SmallGraph small(6, 6);
  FloatGraph& graph = small.graph;
  EXPECT_EQ(graph.getDataByLabel(4), small.row(4));
  // With all six marked the elements are still stored and counted, but reading or searching finds
  // none of them.
  for (labeltype label = 0; label < 6; ++label) graph.markDelete(label);
  EXPECT_EQ(errorOf([&] { graph.getDataByLabel(4); }), "Label 4 not found in index.");
  // This label does not fit in 32 bits, so a message that cut it short would be noticed.
  EXPECT_EQ(errorOf([&] { graph.getDataByLabel(123456789012ull); }),
            "Label 123456789012 not found in index.");
  const std::vector<float> query = small.row(0);
  EXPECT_TRUE(graph.searchKnn(query.data(), 3).empty());
  EXPECT_EQ(graph.deletedCount_, 6u);
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

TEST(GraphMarks, SearchOnlyModeRefusals) {
  FloatGraph graph(true);
  const float vector[1] = {0};
  EXPECT_EQ(errorOf([&] { graph.addPoint(vector, 1); }),
            "addPoint is not supported in search only mode");
  EXPECT_EQ(errorOf([&] { graph.markDelete(1); }),
            "markDelete is not supported in search only mode");
  // Unlike its neighbours, unmarkDelete has no message of its own for this mode; the label is
  // simply not found.
  EXPECT_EQ(errorOf([&] { graph.unmarkDelete(1); }), "Label not found");
  EXPECT_EQ(errorOf([&] { graph.getDataByLabel(1); }),
            "getDataByLabel is not supported in search only mode");
  EXPECT_EQ(errorOf([&] { graph.resizeIndex(10); }),
            "resizeIndex is not supported in search only mode");
}

TEST(GraphResize, ShrinkLimits) {
  SmallGraph small(10, 20);
  FloatGraph& graph = small.graph;
  EXPECT_EQ(errorOf([&] { graph.resizeIndex(9); }),
            "Cannot resize to 9 elements, as this index already contains 10 elements.");
  // The first check sees only the text, this one the exception's type.
  EXPECT_THROW(graph.resizeIndex(9), IndexCannotBeShrunkError);
  EXPECT_EQ(graph.capacity_, 20u);
  // The element count itself is the smallest capacity allowed. Levels, locks and the visited lists
  // must all shrink along with it.
  graph.resizeIndex(10);
  EXPECT_EQ(graph.capacity_, 10u);
  EXPECT_EQ(graph.levels_.size(), 10u);
  EXPECT_EQ(graph.elementLocks_.size(), 10u);
  EXPECT_EQ(graph.visitedPool_->listSize, 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(graph.getDataByLabel(i), small.row(i));
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

TEST(GraphResize, GrowingKeepsEveryElementAndContinuesIds) {
  SmallGraph small(300, 300, 8);
  FloatGraph& graph = small.graph;
  graph.markDelete(7);
  std::vector<int> levelsBefore(graph.levels_.begin(), graph.levels_.begin() + 300);
  const tableint entryBefore = graph.entryPoint_;
  graph.resizeIndex(1000);
  EXPECT_EQ(graph.capacity_, 1000u);
  EXPECT_EQ(graph.entryPoint_, entryBefore);
  EXPECT_TRUE(graph.hasDeleteMark(graph.labelMap_.at(7)));
  EXPECT_EQ(graph.deletedCount_, 1u);
  for (size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(graph.levels_[i], levelsBefore[i]);
    // Element 7 is marked, so getDataByLabel would throw for it.
    if (i != 7) {
      EXPECT_EQ(graph.getDataByLabel(i), small.row(i));
    }
  }
  const std::vector<float> more = testing::randomVectors(500, 8, 99);
  for (size_t i = 0; i < 500; ++i) graph.addPoint(&more[i * 8], 1000 + i);
  // New ids go on from the old count: label 1000 becomes element 300 and label 1499 becomes
  // element 300 + 499 = 799.
  EXPECT_EQ(graph.labelMap_.at(1000), 300u);
  EXPECT_EQ(graph.labelMap_.at(1499), 799u);
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
  auto nearest = graph.searchKnnCloserFirst(&more[42 * 8], 1);
  ASSERT_EQ(nearest.size(), 1u);
  // Row 42 of the added vectors was stored under 1000 + 42.
  EXPECT_EQ(nearest[0].second, 1042u);
}

TEST(GraphResize, SameCapacityRebuildsThePool) {
  SmallGraph small(5, 5);
  FloatGraph& graph = small.graph;
  VisitedList* borrowed = graph.visitedPool_->getFreeVisitedList();
  graph.visitedPool_->releaseVisitedList(borrowed);
  // The borrowed list is back in the pool, so handing over a second one makes two idle. A rebuilt
  // pool starts with one, which shows that resizing to the same capacity does not return early.
  graph.visitedPool_->releaseVisitedList(new VisitedList(5));
  EXPECT_EQ(graph.visitedPool_->idleCount(), 2u);
  graph.resizeIndex(5);
  EXPECT_EQ(graph.visitedPool_->idleCount(), 1u);
  EXPECT_EQ(graph.capacity_, 5u);
}

TEST(GraphResize, RefusesCapacitiesThatCannotBeStored) {
  SmallGraph small(3, 3);
  FloatGraph& graph = small.graph;
  EXPECT_EQ(errorOf([&] { graph.resizeIndex(SIZE_MAX); }),
            "A maximum size of 18446744073709551615 elements is too large; the index can hold at "
            "most 4294967295 elements of this size.");
  // This capacity passes the limit on ids but needs about 395 GB at 92 bytes per record (4 + 64 +
  // 16 + 8), so the test counts on the allocation being refused. The old storage must survive that
  // failure.
  EXPECT_EQ(errorOf([&] { graph.resizeIndex(0xFFFFFFFF); }),
            "Not enough memory: resizeIndex failed to allocate base layer");
  EXPECT_EQ(graph.capacity_, 3u);
  EXPECT_EQ(graph.levels_.size(), 3u);
  EXPECT_EQ(graph.elementLocks_.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(graph.getDataByLabel(i), small.row(i));
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

}  // namespace
}  // namespace hnsw
