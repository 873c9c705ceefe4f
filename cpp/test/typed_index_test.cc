// The typed index's construction, parameters, deletion marks and capacity (typed_index-inl.h).
#include "typed_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "parallel_for.h"
#include "typed_index_fixtures.h"

using fixtures::describe;
using fixtures::kSpaces;
using fixtures::makeIndex;
using fixtures::Rows;

// --- Construction and parameters ------------------------------------------------------------

TEST(TypedIndex, NewIndexReportsItsParameters) {
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
      // The fifth argument, a construction breadth of 10, is deliberately smaller than M at 16.
      // The later check can then tell max(10, 16) = 16 from the value that was passed in.
      auto index = makeIndex(storage, space, 7, 16, 10, 100, 12345);
      EXPECT_EQ(index->getSpace(), space);
      EXPECT_EQ(index->getSpaceName(), toString(space));
      EXPECT_EQ(index->getStorageDataType(), storage);
      EXPECT_EQ(index->getStorageDataTypeName(), toString(storage));
      EXPECT_EQ(index->getNumDimensions(), 7);
      EXPECT_EQ(index->getEF(), 10);
      EXPECT_EQ(index->getNumElements(), 0u);
      EXPECT_EQ(index->getIDsCount(), 0u);
      EXPECT_TRUE(index->getIDs().empty());
      // The standard lets hardware_concurrency return 0, so the expected value is the raw number
      // and not "at least one".
      EXPECT_EQ(index->getNumThreads(), static_cast<int>(std::thread::hardware_concurrency()));
      EXPECT_EQ(index->getMaxElements(), 100u);
      EXPECT_EQ(index->getM(), 16u);
      // The graph raises the construction breadth to at least M.
      EXPECT_EQ(index->getEfConstruction(), 16u);
      index->setEF(50);
      EXPECT_EQ(index->getEF(), 50);
    }
  }
}

// The inner product transform stores one extra component per vector, so 4 dimensions become 5. The
// flag matters for InnerProduct alone: Cosine and Euclidean are given true here and still store 4.
TEST(TypedIndex, StoredDimensionCountFollowsTheTransform) {
  struct Case {
    SpaceType space;
    bool transform;
    size_t stored;
  };
  for (Case c : {Case{SpaceType::InnerProduct, true, 5}, Case{SpaceType::InnerProduct, false, 4},
                 Case{SpaceType::Cosine, true, 4}, Case{SpaceType::Euclidean, true, 4}}) {
    SCOPED_TRACE(toString(c.space) + (c.transform ? " with transform" : " without transform"));
    // The two ones after the breadth of 200 are the capacity and the seed; a single element is all
    // this case adds.
    Float32Index index(c.space, 4, 12, 200, 1, 1, c.transform);
    EXPECT_EQ(index.storedDimensions(), c.stored);
    EXPECT_EQ(index.usesInnerProductTransform(), c.stored == 5);
    index.addItem({1, 2, 3, 4}, 0);
    // Callers get back the dimensions they put in, even when 5 components are stored.
    EXPECT_EQ(index.getVector(0).size(), 4u);
  }
}

// Each row has one bad parameter or an impossible total size, and the constructor must refuse it
// for every storage type with a runtime_error. Any other exception type escapes the catch and
// fails the test.
TEST(TypedIndex, RefusesParametersThatCannotMakeAnIndex) {
  struct Case {
    const char* what;
    SpaceType space;
    int dimensions;
    size_t M;
    size_t maxElements;
    const char* messageStart;
  };
  // The dimension limit is INT_MAX - 1, so INT_MAX is the first value refused and one added
  // component still fits an int. The last row needs 1,000,000 x 100,000,000 = 10^14 components, at
  // least 100 TB even at one byte each.
  const Case cases[] = {
      {"space 3", static_cast<SpaceType>(3), 4, 12, 1,
       "Space must be one of Euclidean, InnerProduct, or Cosine."},
      {"0 dimensions", SpaceType::Euclidean, 0, 12, 1,
       "The number of dimensions must be between 1 and 2147483646, but 0 was given."},
      {"-5 dimensions", SpaceType::InnerProduct, -5, 12, 1,
       "The number of dimensions must be between 1 and 2147483646, but -5 was given."},
      {"INT_MAX dimensions", SpaceType::InnerProduct, std::numeric_limits<int>::max(), 12, 1,
       "The number of dimensions must be between 1 and 2147483646"},
      {"M 0", SpaceType::Euclidean, 4, 0, 1, "M of 0"},
      {"M 1", SpaceType::Euclidean, 4, 1, 1, "M of 1"},
      {"M 40000", SpaceType::Euclidean, 4, 40000, 1, "M of 40000"},
      {"maxElements 2^64-1", SpaceType::Euclidean, 4, 12, SIZE_MAX, "A maximum size of"},
      {"maxElements 2^32", SpaceType::Euclidean, 4, 12, size_t{1} << 32, "A maximum size of"},
      {"more memory than the machine has", SpaceType::Euclidean, 1000000, 12, 100000000,
       "Not enough memory"},
  };
  for (StorageDataType storage : kStorageDataTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(toString(storage) + ": " + c.what);
      try {
        makeIndex(storage, c.space, c.dimensions, c.M, 200, c.maxElements);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& error) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It lets the table leave out the parts of a message that follow the given text.
        EXPECT_EQ(std::string(error.what()).rfind(c.messageStart, 0), 0u) << error.what();
      }
    }
  }
}

TEST(TypedIndex, ExtremeButValidParametersWork) {
  // A construction breadth of 2^64 - 1 and a seed whose successor wraps allocate nothing extra.
  Float32Index index(SpaceType::Euclidean, 2, 2, SIZE_MAX, 0, SIZE_MAX);
  EXPECT_EQ(index.getMaxElements(), 0u);
  EXPECT_EQ(index.getEfConstruction(), SIZE_MAX);
  index.addItems(fixtures::randomVectors(50, 2, 1), fixtures::sequentialIds(50), -1);
  auto [ids, distances] = index.query(std::vector<float>{0.5f, 0.5f}, 10, -1);
  EXPECT_EQ(ids.size(), 10u);
}

TEST(TypedIndex, LoadingIntoAnExistingIndexIsNotOffered) {
  Float32Index index(SpaceType::Euclidean, 2);
  EXPECT_THROW_MESSAGE(index.loadIndex("somewhere", false), std::runtime_error, "Not implemented.");
  // The stream is null, so the refusal has to come before anything is read from it.
  EXPECT_THROW_MESSAGE(index.loadIndex(std::shared_ptr<InputStream>(), false), std::runtime_error,
                       "Not implemented.");
}

// The arguments are the requested count, the index's default and the number of rows. A request of
// zero or less falls back to the default, and the result is capped at a multiple of the hardware
// threads.
TEST(TypedIndex, BatchWorkerCount) {
  // A machine with few hardware threads may cap a request for 8, so the expected value applies the
  // same limit.
  const size_t eight = std::min<size_t>(8, hardwareThreads() * kMaxWorkersPerHardwareThread);
  // With 8 workers requested, 32 rows still run on one worker, and the 33rd row brings in the
  // others.
  EXPECT_EQ(batchWorkerCount(8, 1, 32), 1u);
  EXPECT_EQ(batchWorkerCount(8, 1, 33), eight);
  EXPECT_EQ(batchWorkerCount(-1, 8, 33), eight);
  EXPECT_EQ(batchWorkerCount(0, 8, 33), eight);
  // A default of zero or less stands for the hardware concurrency.
  EXPECT_EQ(batchWorkerCount(-1, 0, 100000), hardwareThreads());
  EXPECT_EQ(batchWorkerCount(-1, -3, 100000), hardwareThreads());
  EXPECT_EQ(batchWorkerCount(100000, 1, 100000000),
            hardwareThreads() * kMaxWorkersPerHardwareThread);
}

TEST(TypedIndex, NegativeDefaultThreadCountStillRunsBatches) {
  Float32Index index(SpaceType::Euclidean, 4);
  // The setter keeps -3 as given, and it is resolved only when a batch runs: addItems is passed 0,
  // falls back to -3, and that in turn means the hardware concurrency.
  index.setNumThreads(-3);
  EXPECT_EQ(index.getNumThreads(), -3);
  auto vectors = fixtures::randomVectors(200, 4, 1);
  // Several workers take the rows, and row r still gets id r.
  std::vector<size_t> added = index.addItems(vectors, {}, 0);
  EXPECT_EQ(added, fixtures::sequentialIds(200));
  // The stored vectors say which row each id got; a query could not, as an approximate search of
  // a many-worker build may miss a vector's own element.
  for (size_t row = 0; row < vectors.size(); ++row) EXPECT_EQ(index.getVector(row), vectors[row]);
}

// --- Deletion marks and resizing ------------------------------------------------------------

TEST(TypedIndexMarks, MarkUnmarkAndTheirRefusals) {
  // Element i lies at (i, 0) and gets id i, since an empty id list numbers the rows from 0.
  // Distances and expected neighbors can be read straight off the ids.
  Float32Index index(SpaceType::Euclidean, 2);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 10; ++i) vectors.push_back({static_cast<float>(i), 0});
  index.addItems(vectors, {}, -1);

  index.markDeleted(7);
  EXPECT_THROW_MESSAGE(index.markDeleted(7), std::runtime_error,
                       "The requested to delete element is already deleted");
  EXPECT_THROW_MESSAGE(index.unmarkDeleted(6), std::runtime_error,
                       "The requested to undelete element is not deleted");
  EXPECT_THROW_MESSAGE(index.markDeleted(70), std::runtime_error, "Label not found");
  EXPECT_THROW_MESSAGE(index.unmarkDeleted(70), std::runtime_error, "Label not found");

  // One of ten elements is marked, so 9 is the largest k that can still be filled. The query must
  // return every live element and leave out its own exact match.
  auto [ids, distances] = index.query(std::vector<float>{7, 0}, 9, -1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 7u), 0);
  EXPECT_THROW_MESSAGE(index.getVector(7), std::runtime_error, "Label 7 not found in index.");

  // Ids 2, 3 and 7 are now marked, leaving 7 live elements. The counts stay at 10 because a mark
  // removes nothing, while a query for 8 has to fail with "7 of 8".
  index.markDeleted(2);
  index.markDeleted(3);
  EXPECT_EQ(index.getNumElements(), 10u);
  EXPECT_EQ(index.getIDsCount(), 10u);
  EXPECT_THROW_MESSAGE(index.query(std::vector<float>{0, 0}, 8, -1), RecallError,
                       "Fewer than expected results were retrieved; only found 7 of 8 requested "
                       "neighbors. Reconstruct the index with a higher M value to increase "
                       "recall.");

  // Unmarking is enough to bring the element back: its vector and links stayed in the graph, so
  // nothing is added again.
  index.unmarkDeleted(7);
  auto [after, afterDistances] = index.query(std::vector<float>{7, 0}, 1, -1);
  EXPECT_EQ(after[0], 7u);
  EXPECT_EQ(index.getVector(7), (std::vector<float>{7, 0}));
}

TEST(TypedIndexMarks, DeletedIdsAreNeverReturned) {
  for (StorageDataType storage : kStorageDataTypes) {
    SCOPED_TRACE(toString(storage));
    auto index = makeIndex(storage, SpaceType::Euclidean, 8, 12, 100);
    auto vectors = fixtures::randomVectors(1000, 8, 10);
    index->addItems(vectors, fixtures::sequentialIds(1000), -1);
    std::set<size_t> deleted;
    // Every fifth id is marked, 200 of the 1000, which leaves plenty of live neighbors for k = 10.
    for (size_t id = 0; id < 1000; id += 5) {
      index->markDeleted(id);
      deleted.insert(id);
    }
    // Query with the deleted vectors themselves, where they would be nearest.
    std::vector<std::vector<float>> queries;
    for (size_t id : deleted) queries.push_back(vectors[id]);
    auto [ids, distances] = index->query(queries, 10, -1, 50);
    for (size_t id : ids.data) ASSERT_EQ(deleted.count(id), 0u) << id;
  }
}

TEST(TypedIndexMarks, ResizeDownToTheElementCountButNoFurther) {
  Float32Index index(SpaceType::Euclidean, 2, 12, 200, 10);
  index.addItems(Rows{{0, 0}, {1, 1}, {2, 2}}, {}, -1);
  // The capacity may shrink to exactly the 3 elements held; 2 would drop one and is refused.
  index.resizeIndex(3);
  EXPECT_EQ(index.getMaxElements(), 3u);
  EXPECT_THROW_MESSAGE(index.resizeIndex(2), IndexCannotBeShrunkError,
                       "Cannot resize to 2 elements, as this index already contains 3 elements.");
  index.resizeIndex(50);
  EXPECT_EQ(index.getMaxElements(), 50u);
  EXPECT_EQ(index.getVector(2), (std::vector<float>{2, 2}));
  // A resize that fails must leave the index usable with its former capacity, which the next two
  // checks confirm.
  EXPECT_THROW(index.resizeIndex(SIZE_MAX), std::runtime_error);
  EXPECT_EQ(index.getMaxElements(), 50u);
  // Without an id the element takes the next one, 3 after 0, 1 and 2, so neither the resizes nor
  // the refusals disturbed the numbering.
  EXPECT_EQ(index.addItem({3, 3}, std::nullopt), 3u);
}

TEST(TypedIndexMarks, LargeIdsRoundTrip) {
  // 2^24 + 1 and 2^53 + 1 are the first whole numbers that float and double cannot hold, so an id
  // passing through either type would be changed. SIZE_MAX - 1 needs nearly the full width of
  // size_t.
  const size_t ids[] = {(size_t{1} << 24) + 1, (size_t{1} << 53) + 1, SIZE_MAX - 1};
  for (StorageDataType storage : kStorageDataTypes) {
    SCOPED_TRACE(toString(storage));
    auto index = makeIndex(storage, SpaceType::Euclidean, 2);
    index->addItems(Rows{{0.5f, 0.5f}, {-0.5f, 0.5f}, {0.5f, -0.5f}},
                    std::vector<size_t>(std::begin(ids), std::end(ids)), -1);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NO_THROW(index->getVector(ids[i]));
      // Rounding would turn 2^24 + 1 into 2^24, the id just below. Looking up that neighbor must
      // fail, which shows that the exact id was stored.
      EXPECT_THROW(index->getVector(ids[i] - 1), std::runtime_error);
    }
    auto [found, distances] = index->query(std::vector<float>{0.5f, 0.5f}, 1, -1);
    EXPECT_EQ(found[0], ids[0]);
    index->markDeleted(ids[0]);
    index->unmarkDeleted(ids[0]);
    std::vector<size_t> listed = index->getIDs();
    // Comparing sets makes the order of getIDs irrelevant. The id that was marked and unmarked
    // must still be listed.
    EXPECT_EQ(std::set<size_t>(listed.begin(), listed.end()),
              std::set<size_t>(std::begin(ids), std::end(ids)));
  }
}
