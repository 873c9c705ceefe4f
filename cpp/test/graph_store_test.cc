/*
 * Checks the storage beneath the graph: how a record is laid out, how levels are drawn, how
 * visited marks and unlocked list copies behave, and how sizes that cannot be held are refused.
 * The tests build small graphs, read their fields directly and compare them with numbers worked
 * out from field sizes or from the standard library's generators. The i-th addPoint fills record
 * i, which lets a test address an element by id as well as by label. Where checkGraphIntegrity is
 * called, an empty answer means that it found nothing wrong.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "graph_test_util.h"

namespace hnsw {
namespace {

using testing::ByteSpace;
using testing::FloatGraph;

TEST(GraphStore, NewStoreState) {
  EuclideanSpace<float> space(128);
  FloatGraph graph(&space, 100, 16, 10, 1);
  EXPECT_EQ(graph.capacity_, 100u);
  EXPECT_EQ(graph.cur_element_count, 0u);
  EXPECT_EQ(graph.deletedCount_, 0u);
  EXPECT_EQ(graph.entryPoint_, kNoEntryPoint);
  EXPECT_EQ(graph.maxLevel_, -1);
  EXPECT_EQ(graph.efConstruction_, 16u);  // never below M
  EXPECT_EQ(graph.ef_, 10u);
  EXPECT_EQ(graph.upperDegree_, 16u);
  EXPECT_EQ(graph.baseDegree_, 32u);
  // The level is -ln(u) times this multiplier, cut to a whole number. It reaches 1 when u is at
  // most 1/16, so about one element in 16 rises above level 0.
  EXPECT_DOUBLE_EQ(graph.levelMultiplier_, 1.0 / std::log(16.0));
  EXPECT_EQ(graph.levels_.size(), 100u);
  EXPECT_EQ(graph.elementLocks_.size(), 100u);
  EXPECT_EQ(graph.updateLocks_.size(), 65536u);
  EXPECT_EQ(graph.visitedPool_->listSize, 100u);
  EXPECT_TRUE(graph.labelMap_.empty());
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
  EXPECT_TRUE(graph.searchKnn(std::vector<float>(128).data(), 5).empty());
}

TEST(GraphStore, RecordLayout) {
  EuclideanSpace<float> floatSpace(128);
  FloatGraph floatGraph(&floatSpace, 1, 16, 200, 1);
  EXPECT_EQ(floatGraph.baseListSize_, 132u);
  EXPECT_EQ(floatGraph.dataOffset_, 132u);
  // The list takes 4 + 32 * 4 = 132 bytes and the vector 128 * 4 = 512, so the label starts at 644
  // and its 8 bytes end the record at 652.
  EXPECT_EQ(floatGraph.labelOffset_, 644u);
  EXPECT_EQ(floatGraph.recordSize_, 652u);
  EXPECT_EQ(floatGraph.upperListSize_, 68u);
  EXPECT_EQ(floatGraph.level0Offset_, 0u);

  ByteSpace byteSpace(3);
  HierarchicalNSW<float, signed char> byteGraph(&byteSpace, 4, 12, 200, 1);
  // With M 12 the list takes 4 + 24 * 4 = 100 bytes, and the 3 vector bytes follow it without
  // padding.
  EXPECT_EQ(byteGraph.labelOffset_, 103u);
  EXPECT_EQ(byteGraph.recordSize_, 111u);
}

// Layouts worked out from the field sizes: a 4-byte list header, 4-byte ids (2M of them on level
// 0, M above), the vector, an 8-byte label.
TEST(GraphStore, RecordLayoutOfMAndVectorSize) {
  struct Case {
    size_t M;
    size_t dataSize;
    size_t baseList;
    size_t upperList;
  };
  const Case cases[] = {{2, 0, 4 + 4 * 4, 4 + 4 * 2},
                        {12, 3, 4 + 4 * 24, 4 + 4 * 12},
                        {16, 512, 4 + 4 * 32, 4 + 4 * 16},
                        {32767, 7, 4 + 4 * 65534, 4 + 4 * 32767}};
  for (const Case& c : cases) {
    const RecordLayout layout = RecordLayout::of(c.M, c.dataSize);
    EXPECT_EQ(layout.baseListSize, c.baseList) << c.M;
    EXPECT_EQ(layout.upperListSize, c.upperList) << c.M;
    EXPECT_EQ(layout.dataOffset, c.baseList) << c.M;
    EXPECT_EQ(layout.labelOffset, c.baseList + c.dataSize) << c.M;
    EXPECT_EQ(layout.recordSize, c.baseList + c.dataSize + 8) << c.M;
  }
  // The largest vector whose record still fits size_t, and one byte more.
  const size_t largest = SIZE_MAX - (4 + 4 * 32) - 8;
  EXPECT_EQ(RecordLayout::of(16, largest).recordSize, SIZE_MAX);
  try {
    // One byte more makes the record total 2^64 bytes, which wraps to 0 in size_t, so the refusal
    // has to come before the sum is used.
    RecordLayout::of(16, largest + 1);
    ADD_FAILURE() << "a record beyond size_t was laid out";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Vectors of " + std::to_string(largest + 1) + " bytes are too large to be stored.");
  }
}

// Records of 111 bytes put labels, lists and vectors at odd addresses; they are still read and
// written byte-exactly (the sanitizer build checks that nothing is accessed through a misaligned
// pointer).
TEST(GraphStore, UnalignedRecordsReadBack) {
  ByteSpace space(3);
  HierarchicalNSW<float, signed char> graph(&space, 8, 12, 200, 1);
  // The bytes of the first two labels differ from one another, so a shifted or swapped byte shows;
  // 0 is an ordinary label. Record 0 has its label at offset 103 and record 1 starts at 111.
  const labeltype labels[] = {0x0102030405060708ull, 0xFFEEDDCCBBAA9988ull, 7, 0};
  signed char vectors[4][3] = {{1, 2, 3}, {-4, 5, -6}, {127, -128, 0}, {9, 9, 9}};
  for (int i = 0; i < 4; ++i) graph.addPoint(vectors[i], labels[i]);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(graph.labelOf(i), labels[i]);
    std::vector<signed char> stored = graph.getDataByLabel(labels[i]);
    EXPECT_EQ(stored, std::vector<signed char>(vectors[i], vectors[i] + 3));
  }
  auto nearest = graph.searchKnnCloserFirst(vectors[1], 1);
  ASSERT_EQ(nearest.size(), 1u);
  EXPECT_EQ(nearest[0].second, labels[1]);
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

// Copies of the first `count` ids of a list as copyListUnlocked lays them out.
std::vector<tableint> copiedIds(const char* copy) {
  std::vector<tableint> ids(GraphStore::listCount(copy));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = GraphStore::neighborAt(copy, i);
  return ids;
}

TEST(GraphStore, UnlockedListCopies) {
  constexpr size_t kDim = 4;
  const std::vector<float> base = testing::randomVectors(200, kDim, 41);
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, 200, 4, 40, 2);
  testing::addRows(graph, base, kDim);
  // Finds the first element that has a list on level 1. The loop has no bound and relies on the
  // 200 levels drawn with M 4, of which about a quarter are expected above 0.
  tableint upper = 0;
  while (graph.levels_[upper] == 0) ++upper;
  alignas(tableint) char copy[GraphStore::kListHeaderBytes + 64 * sizeof(tableint)];
  for (const auto& [id, level] : {std::pair<tableint, int>{7, 0}, {upper, 1}}) {
    SCOPED_TRACE(::testing::Message() << "id " << id << " level " << level);
    const std::vector<tableint> stored = graph.copyNeighborList(id, level);
    ASSERT_GE(stored.size(), 2u);
    ASSERT_TRUE(graph.copyListUnlocked(id, level, copy, 64));
    EXPECT_EQ(copiedIds(copy), stored);
    // Too little room, even by one id.
    EXPECT_FALSE(graph.copyListUnlocked(id, level, copy, stored.size() - 1));
    EXPECT_TRUE(graph.copyListUnlocked(id, level, copy, stored.size()));
    {
      // While a rewrite runs, no copy is taken; once it ends, the copy is the new list.
      const GraphStore::ListRewrite rewrite(&graph, id);
      EXPECT_FALSE(graph.copyListUnlocked(id, level, copy, 64));
      // The id is published before the count. The new list holds one id where the old one held at
      // least two, so a copy of the old list could not pass for it.
      GraphStore::publishNeighborAt(graph.listOf(id, level), 0, stored[1]);
      GraphStore::publishListCount(graph.listOf(id, level), 1);
      EXPECT_FALSE(graph.copyListUnlocked(id, level, copy, 64));
    }
    ASSERT_TRUE(graph.copyListUnlocked(id, level, copy, 64));
    EXPECT_EQ(copiedIds(copy), std::vector<tableint>{stored[1]});
  }

  // 111-byte records: only those on a 4-byte boundary are copied.
  ByteSpace byteSpace(3);
  HierarchicalNSW<float, signed char> byteGraph(&byteSpace, 8, 12, 200, 1);
  const signed char vectors[4][3] = {{1, 2, 3}, {-4, 5, -6}, {7, -8, 0}, {9, 9, 9}};
  for (int i = 0; i < 4; ++i) byteGraph.addPoint(vectors[i], i);
  for (tableint id = 0; id < 4; ++id) {
    // 111 leaves 3 when divided by 4, so records 0 to 3 start 0, 3, 2 and 1 bytes past a boundary,
    // and only record 0 can be copied.
    const bool aligned = (id * byteGraph.recordSize_) % sizeof(tableint) == 0;
    EXPECT_EQ(byteGraph.copyListUnlocked(id, 0, copy, 64), aligned) << "id " << id;
    if (aligned) {
      EXPECT_EQ(copiedIds(copy), byteGraph.copyNeighborList(id, 0));
    }
  }
}

TEST(GraphStore, SeedsFollowTheStandardEngine) {
  EuclideanSpace<float> space(4);
  const std::minstd_rand0 stateOne(1);
  struct Case {
    size_t seed;
    std::minstd_rand0 level;
    std::minstd_rand0 update;
  };
  // The level generator takes the seed and the update generator seed + 1. The engine reduces a
  // seed modulo 2147483647 and replaces a result of 0 by 1: seed 2147483647 gives 0 and so 1,
  // while 2147483648 gives 1 directly. SIZE_MAX leaves 3.
  const Case cases[] = {
      {0, stateOne, std::minstd_rand0(1)},
      {2147483647, stateOne, std::minstd_rand0(1)},
      {2147483646, std::minstd_rand0(2147483646), stateOne},
      {SIZE_MAX, std::minstd_rand0(SIZE_MAX % 2147483647), stateOne},  // seed + 1 wraps to 0
      {100, std::minstd_rand0(100), std::minstd_rand0(101)},
  };
  for (const Case& c : cases) {
    FloatGraph graph(&space, 1, 16, 200, c.seed);
    EXPECT_EQ(graph.levelRng_, c.level) << c.seed;
    EXPECT_EQ(graph.updateRng_, c.update) << c.seed;
  }
}

TEST(GraphStore, LevelDrawsMatchTheStandardDistribution) {
  EuclideanSpace<float> space(4);
  FloatGraph graph(&space, 1, 16, 200, 42);
  std::minstd_rand0 reference(42);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  size_t aboveZero = 0;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    const int level = graph.drawLevel();
    const int expected = static_cast<int>(-std::log(uniform(reference)) * graph.levelMultiplier_);
    // Stops at the first mismatch, since once the two engines are out of step the later draws mean
    // nothing.
    ASSERT_EQ(level, expected) << "draw " << i;
    aboveZero += level > 0;
  }
  // Equal states show that both consumed the same number of draws, which equal levels alone would
  // not prove.
  EXPECT_EQ(graph.levelRng_, reference);
  // About one element in 16 reaches level 1 when M is 16.
  EXPECT_NEAR(static_cast<double>(aboveZero) / kDraws, 1.0 / 16, 0.01);

  std::uniform_real_distribution<float> uniformFloat(0.0f, 1.0f);
  // Seeded with 42 + 1. The update generator is a separate engine, so the 20,000 level draws above
  // have not moved it.
  std::minstd_rand0 updateReference(43);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(graph.drawSampleProbability(), uniformFloat(updateReference)) << "draw " << i;
  }
}

TEST(GraphStore, ForcedLevelStillConsumesTwoDraws) {
  EuclideanSpace<float> space(2);
  FloatGraph graph(&space, 4, 2, 10, 5);
  std::minstd_rand0 reference(5);
  const float vector[2] = {1, 2};
  graph.addPoint(vector, 9, 3);
  // A double needs 53 random bits and one number of this engine gives about 31, so a level costs
  // two. Drawing them for a forced level as well leaves the levels of later elements unchanged.
  reference.discard(2);
  EXPECT_EQ(graph.levelRng_, reference);
  EXPECT_EQ(graph.levels_[0], 3);
  EXPECT_EQ(graph.maxLevel_, 3);
  EXPECT_EQ(graph.entryPoint_, 0u);
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

TEST(GraphStore, VisitedListWrapsAndClears) {
  VisitedList list(8);
  list.reset();  // a fresh list clears on its first reset
  EXPECT_EQ(list.currentMark, 1);
  for (uint32_t id = 0; id < 8; ++id) EXPECT_FALSE(list.isVisited(id));
  list.visit(3);
  EXPECT_TRUE(list.isVisited(3));
  // The mark climbs from 1 to 65,535 with nothing cleared. Element 3 still holds 1 and counts as
  // unvisited only because the current mark has moved on.
  for (int i = 0; i < 65534; ++i) list.reset();
  EXPECT_EQ(list.currentMark, 0xFFFF);
  EXPECT_FALSE(list.isVisited(3));
  list.visit(5);
  list.reset();  // the 65,535th reset after first use wraps
  EXPECT_EQ(list.currentMark, 1);
  EXPECT_FALSE(list.isVisited(3));  // held mark 1 before the clear
  EXPECT_FALSE(list.isVisited(5));
}

TEST(GraphStore, VisitedListPoolIsLastInFirstOut) {
  VisitedListPool pool(16);
  EXPECT_EQ(pool.idleCount(), 1u);
  VisitedList* first = pool.getFreeVisitedList();
  VisitedList* second = pool.getFreeVisitedList();  // none idle: a new list
  EXPECT_NE(first, second);
  EXPECT_EQ(second->markCount, 16u);
  pool.releaseVisitedList(first);
  pool.releaseVisitedList(second);
  EXPECT_EQ(pool.idleCount(), 2u);
  EXPECT_EQ(pool.getFreeVisitedList(), second);
  EXPECT_EQ(pool.getFreeVisitedList(), first);
  pool.releaseVisitedList(first);
  pool.releaseVisitedList(second);
}

TEST(GraphStore, ZeroCapacityIsAValidEmptyStore) {
  EuclideanSpace<float> space(3);
  FloatGraph graph(&space, 0, 16, 200, 1);
  EXPECT_EQ(graph.visitedPool_->listSize, 0u);
  const float vector[3] = {1, 2, 3};
  EXPECT_TRUE(graph.searchKnn(vector, 3).empty());
  try {
    graph.addPoint(vector, 1);
    FAIL() << "expected IndexFullError";
  } catch (const IndexFullError& error) {
    EXPECT_STREQ(error.what(),
                 "Cannot insert elements; this index already contains 0 elements, and its maximum "
                 "size is 0. Call resizeIndex first to increase the maximum size of the index.");
  }
  // A refused insertion must not leave its label in the map, or the label would lead to a record
  // that does not exist.
  EXPECT_TRUE(graph.labelMap_.empty());
}

// A space whose vectors are as large as a caller can claim.
class HugeSpace : public Space<float, float> {
 public:
  explicit HugeSpace(size_t bytes) : bytes_(bytes) {}
  size_t get_data_size() override { return bytes_; }
  DistanceFunction<float, float> get_dist_func() override {
    return euclideanKernel(FloatKernel::kPlain);
  }
  size_t get_dist_func_param() override { return bytes_ / 4; }

 private:
  size_t bytes_;
};

TEST(GraphStore, ConstructionRefusals) {
  struct Case {
    size_t dataBytes;
    size_t maxElements;
    size_t M;
    const char* message;
  };
  // M is bounded from 2 to 32767, so twice M is at most 65534. Ids of 4 bytes bound the capacity
  // at 4294967295. SIZE_MAX - 8 bytes of vector overflow the record size once the 140 bytes of
  // list and label are added. The last case passes the arithmetic: 4,236 bytes times 4294967295
  // records is about 18 terabytes, which fits size_t, and fails only for want of memory.
  const Case cases[] = {
      {16, 10, 0, "M of 0 is too small; it must be at least 2."},
      {16, 10, 1, "M of 1 is too small; it must be at least 2."},
      {16, 10, 32768, "M of 32768 is too large; it must be at most 32767."},
      {16, SIZE_MAX, 16,
       "A maximum size of 18446744073709551615 elements is too large; the index can hold at "
       "most 4294967295 elements of this size."},
      {16, 0x100000000ull, 16,
       "A maximum size of 4294967296 elements is too large; the index can hold at most "
       "4294967295 elements of this size."},
      {SIZE_MAX - 8, 1, 16, "Vectors of 18446744073709551607 bytes are too large to be stored."},
      {size_t(1) << 40, 0xFFFFFFFF, 16,
       "A maximum size of 4294967295 elements is too large; the index can hold at most "
       "4294967295 elements of this size."},
      {4096, 0xFFFFFFFF, 16, "Not enough memory"},
  };
  for (const Case& c : cases) {
    HugeSpace space(c.dataBytes);
    try {
      // When a constructor throws, the destructor of graph does not run, so whatever was allocated
      // up to the refusal has to be freed by the constructor or by members already built.
      FloatGraph graph(&space, c.maxElements, c.M, 200, 1);
      ADD_FAILURE() << "constructed with " << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(GraphStore, LargestAcceptedM) {
  EuclideanSpace<float> space(2);
  FloatGraph graph(&space, 3, 32767, 10, 1);
  EXPECT_EQ(graph.baseDegree_, 65534u);
  const float vectors[3][2] = {{0, 0}, {1, 0}, {0, 1}};
  for (int i = 0; i < 3; ++i) graph.addPoint(vectors[i], i);
  EXPECT_EQ(graph.listCount(graph.baseListOf(0)), 2);
  EXPECT_TRUE(checkGraphIntegrity(graph).empty());
}

// A released store holds no block, element, label or mark, keeps its layout, and frees nothing
// twice: neither a second release nor the destructor (the sanitizer builds check both).
TEST(GraphStore, ReleasedStoreHoldsNothing) {
  EuclideanSpace<float> space(2);
  FloatGraph graph(&space, 60, 2, 10, 3);  // M = 2: many elements above level 0
  for (int i = 0; i < 60; ++i) {
    const float vector[2] = {static_cast<float>(i), static_cast<float>(i % 7)};
    graph.addPoint(vector, i);
  }
  graph.markDelete(3);
  // Elements above level 0 have lists outside the base block; without such an element the release
  // of those lists would go untested.
  ASSERT_GT(graph.maxLevel_, 0);
  graph.releaseStore();
  EXPECT_EQ(graph.baseLayer_, nullptr);
  EXPECT_EQ(graph.upperLists_, nullptr);
  EXPECT_TRUE(graph.levels_.empty());
  EXPECT_TRUE(graph.labelMap_.empty());
  EXPECT_EQ(graph.cur_element_count, 0u);
  EXPECT_EQ(graph.capacity_, 0u);
  EXPECT_EQ(graph.deletedCount_, 0u);
  EXPECT_EQ(graph.recordSize_, RecordLayout::of(2, 8).recordSize);
  graph.releaseStore();
  EXPECT_EQ(graph.baseLayer_, nullptr);
}

TEST(GraphStore, SearchOnlyStorePreparedForLoading) {
  FloatGraph graph(true);
  EXPECT_TRUE(graph.searchOnly_);
  EXPECT_EQ(graph.capacity_, 0u);
  EXPECT_EQ(graph.baseLayer_, nullptr);
  EXPECT_EQ(graph.upperLists_, nullptr);
  EXPECT_EQ(graph.visitedPool_, nullptr);
  EXPECT_TRUE(graph.levels_.empty());
  EXPECT_TRUE(graph.elementLocks_.empty());
  EXPECT_EQ(graph.levelRng_, std::minstd_rand0(1));
  EXPECT_EQ(graph.updateRng_, std::minstd_rand0(1));
  const float vector[1] = {0};
  // There is no visited pool yet, so the search has to return before it asks for a visited list.
  EXPECT_TRUE(graph.searchKnn(vector, 1).empty());
}

}  // namespace
}  // namespace hnsw
