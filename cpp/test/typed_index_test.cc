#include "typed_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "errors.h"
#include "graph/integrity.h"
#include "parallel_for.h"
#include "typed_index_fixtures.h"

using fixtures::kSpaces;

using fixtures::makeIndex;

namespace {

using Rows = std::vector<std::vector<float>>;

// Expects `statement` to throw exactly `Exception` with message `message`.
#define EXPECT_THROW_MESSAGE(statement, Exception, message)                          \
  do {                                                                               \
    try {                                                                            \
      statement;                                                                     \
      ADD_FAILURE() << "no exception from " #statement;                              \
    } catch (const Exception& error) {                                               \
      EXPECT_EQ(std::string(error.what()), std::string(message));                    \
    } catch (const std::exception& error) {                                          \
      ADD_FAILURE() << "wrong exception type from " #statement ": " << error.what(); \
    }                                                                                \
  } while (0)

std::string describe(StorageDataType storage, SpaceType space) {
  return toString(storage) + " " + toString(space);
}

}  // namespace

// --- Construction and parameters ------------------------------------------------------------

TEST(TypedIndex, NewIndexReportsItsParameters) {
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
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

TEST(TypedIndex, StoredDimensionCountFollowsTheTransform) {
  struct Case {
    SpaceType space;
    bool transform;
    size_t stored;
  };
  for (Case c : {Case{SpaceType::InnerProduct, true, 5}, Case{SpaceType::InnerProduct, false, 4},
                 Case{SpaceType::Cosine, true, 4}, Case{SpaceType::Euclidean, true, 4}}) {
    SCOPED_TRACE(toString(c.space) + (c.transform ? " with transform" : " without transform"));
    Float32Index index(c.space, 4, 12, 200, 1, 1, c.transform);
    EXPECT_EQ(index.storedDimensions(), c.stored);
    EXPECT_EQ(index.usesInnerProductTransform(), c.stored == 5);
    index.addItem({1, 2, 3, 4}, 0);
    EXPECT_EQ(index.getVector(0).size(), 4u);
  }
}

TEST(TypedIndex, RefusesParametersThatCannotMakeAnIndex) {
  struct Case {
    const char* what;
    SpaceType space;
    int dimensions;
    size_t M;
    size_t maxElements;
    const char* messageStart;
  };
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
  EXPECT_THROW_MESSAGE(index.loadIndex(std::shared_ptr<InputStream>(), false), std::runtime_error,
                       "Not implemented.");
}

TEST(TypedIndex, BatchWorkerCount) {
  const size_t eight = std::min<size_t>(8, hardwareThreads() * kMaxWorkersPerHardwareThread);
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
  index.setNumThreads(-3);
  EXPECT_EQ(index.getNumThreads(), -3);
  auto vectors = fixtures::randomVectors(200, 4, 1);
  // Several workers draw automatic ids as they take rows, so row r need not get id r.
  std::vector<size_t> added = index.addItems(vectors, {}, 0);
  EXPECT_EQ(std::set<size_t>(added.begin(), added.end()).size(), 200u);
  auto [ids, distances] = index.query(vectors, 1, -1, -1);
  for (size_t row = 0; row < vectors.size(); ++row) EXPECT_EQ(ids.data[row], added[row]);
}

// --- Adding ---------------------------------------------------------------------------------

TEST(TypedIndexAdd, AssignsIdsInSequenceAndReplacesPresentIds) {
  Float32Index index(SpaceType::Euclidean, 2);
  EXPECT_EQ(index.addItem({0, 0}, std::nullopt), 0u);
  EXPECT_EQ(index.addItem({1, 0}, std::nullopt), 1u);
  EXPECT_EQ(index.addItem({2, 0}, std::nullopt), 2u);
  EXPECT_EQ(index.addItems(Rows{{3, 0}, {4, 0}, {5, 0}}, {}, -1), (std::vector<size_t>{3, 4, 5}));

  // Caller ids leave the counter alone.
  EXPECT_EQ(index.addItems(Rows{{10, 0}, {11, 0}}, {10, 11}, -1), (std::vector<size_t>{10, 11}));
  EXPECT_EQ(index.addItem({6, 0}, std::nullopt), 6u);

  // The next automatic id already exists: its vector is replaced, nothing is added.
  EXPECT_EQ(index.addItem({7, 7}, 7), 7u);
  const size_t count = index.getNumElements();
  EXPECT_EQ(index.addItem({8, 8}, std::nullopt), 7u);
  EXPECT_EQ(index.getNumElements(), count);
  EXPECT_EQ(index.getVector(7), (std::vector<float>{8, 8}));
}

TEST(TypedIndexAdd, ReAddingADeletedIdRestoresItWithTheNewVector) {
  for (StorageDataType storage : kStorageDataTypes) {
    SCOPED_TRACE(toString(storage));
    auto index = makeIndex(storage, SpaceType::Euclidean, 2);
    index->addItems(Rows{{0.5f, 0.5f}, {0.25f, -0.25f}, {-0.5f, 0.0f}}, {}, -1);
    index->markDeleted(1);
    EXPECT_EQ(index->addItem({-0.25f, 0.25f}, 1), 1u);
    EXPECT_EQ(index->getNumElements(), 3u);
    EXPECT_EQ(index->getVector(1), fixtures::queryAsStored(*index, {-0.25f, 0.25f}));
    auto [ids, distances] = index->query(std::vector<float>{-0.25f, 0.25f}, 1, -1);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(distances[0], 0.0f);
  }
}

TEST(TypedIndexAdd, CapacityGrowsToExactlyWhatTheBatchNeeds) {
  auto vectors = fixtures::randomVectors(1000, 3, 2);
  Float32Index empty(SpaceType::Euclidean, 3, 12, 200, 1);
  empty.addItems(vectors, {}, -1);
  EXPECT_EQ(empty.getMaxElements(), 1000u);
  EXPECT_EQ(empty.getNumElements(), 1000u);

  Float32Index holdingOne(SpaceType::Euclidean, 3, 12, 200, 1);
  holdingOne.addItem({9, 9, 9}, std::nullopt);
  holdingOne.addItems(vectors, {}, -1);
  EXPECT_EQ(holdingOne.getMaxElements(), 1001u);

  // Replacing present ids needs no room, but the batch is measured by its rows.
  Float32Index roomy(SpaceType::Euclidean, 3, 12, 200, 5000);
  roomy.addItems(vectors, {}, -1);
  EXPECT_EQ(roomy.getMaxElements(), 5000u);
}

TEST(TypedIndexAdd, RefusesMalformedBatchesWithoutChangingAnything) {
  Float32Index index(SpaceType::Euclidean, 3, 12, 200, 1);
  EXPECT_THROW_MESSAGE(index.addItems(Rows{{1, 2, 3, 4}}, {}, -1), std::domain_error,
                       "The provided vector(s) have 4 dimensions, but this index expects vectors "
                       "with 3 dimensions.");
  EXPECT_THROW_MESSAGE(index.addItem({1, 2}, std::nullopt), std::domain_error,
                       "The provided vector(s) have 2 dimensions, but this index expects vectors "
                       "with 3 dimensions.");
  EXPECT_THROW_MESSAGE(index.addItems(Rows{{1, 2, 3}, {4, 5, 6}}, {1}, -1), std::runtime_error,
                       "2 vectors were provided, but 1 IDs were provided. If providing IDs along "
                       "with vectors, the number of provided IDs must match the number of "
                       "vectors.");
  EXPECT_THROW_MESSAGE(index.addItems(Rows{{1, 2, 3}, {3}}, {}, -1), std::invalid_argument,
                       "All vectors must be of the same size, but received vectors of size: 3 and "
                       "1.");
  EXPECT_THROW_MESSAGE(index.addItems(NDArray<float, 2>({1, 2, 3}, {2, 3}, {3, 1}), {}, -1),
                       std::invalid_argument,
                       "An array of shape 2 by 3 cannot hold only 3 values.");
  EXPECT_EQ(index.getNumElements(), 0u);
  EXPECT_EQ(index.getMaxElements(), 1u);

  // An empty list has no width to match the index; an empty array of the right width adds
  // nothing, and the next automatic id is still 0.
  EXPECT_THROW_MESSAGE(index.addItems(Rows{}, {}, -1), std::domain_error,
                       "The provided vector(s) have 0 dimensions, but this index expects vectors "
                       "with 3 dimensions.");
  EXPECT_TRUE(index.addItems(NDArray<float, 2>({}, {0, 3}, {3, 1}), {}, -1).empty());
  EXPECT_EQ(index.addItem({1, 2, 3}, std::nullopt), 0u);
}

TEST(TypedIndexAdd, ABatchFailingInItsMiddleKeepsTheRowsBefore) {
  // One thread: rows before the bad one are inserted in order and consume their ids; the bad
  // row's id is not consumed, since the id is taken after the conversion.
  {
    Float8Index index(SpaceType::Euclidean, 4, 12, 200, 1);
    auto vectors = fixtures::randomVectors(100, 4, 3);
    vectors[50][3] = 1.5f;
    EXPECT_THROW_MESSAGE(index.addItems(vectors, {}, 1), std::domain_error,
                         "One or more vectors contain values outside of [-1.007874, 1.000000]. "
                         "Index: 3, invalid value: 1.500000");
    EXPECT_EQ(index.getNumElements(), 50u);
    EXPECT_EQ(index.getMaxElements(), 100u);
    for (size_t id = 0; id < 50; ++id) EXPECT_NO_THROW(index.getVector(id));
    EXPECT_EQ(index.addItem({0, 0, 0, 0}, std::nullopt), 50u);
  }
  // Several threads: the failure reaches the caller after every worker stopped; whatever was
  // inserted is complete and readable.
  {
    E4M3Index index(SpaceType::Euclidean, 4, 12, 200, 1);
    auto vectors = fixtures::randomVectors(2000, 4, 4);
    vectors[1000][0] = 500.0f;
    std::vector<size_t> ids(vectors.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = 100000 + i;
    EXPECT_THROW_MESSAGE(index.addItems(vectors, ids, 4), std::domain_error,
                         "E4M3 cannot represent values outside of [-448, 448].");
    EXPECT_LT(index.getNumElements(), 2000u);
    EXPECT_EQ(index.getIDsCount(), index.getNumElements());
    for (size_t id : index.getIDs()) {
      ASSERT_GE(id, 100000u);
      ASSERT_NE(id, 101000u);
      EXPECT_NO_THROW(index.getVector(id));
    }
  }
}

// Reports "no growth needed" at the capacity check before the rows are inserted, as a concurrent
// batch that grew the capacity in between would make it appear; every later call is truthful.
class StaleCapacityIndex : public Float32Index {
 public:
  using Float32Index::Float32Index;
  size_t getMaxElements() const override {
    if (stale.exchange(false)) return SIZE_MAX;
    return Float32Index::getMaxElements();
  }
  mutable std::atomic<bool> stale{true};
};

TEST(TypedIndexAdd, RowsThatFindTheGraphFullAreInsertedAfterGrowing) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    StaleCapacityIndex index(SpaceType::Euclidean, 3, 12, 200, 10);
    auto vectors = fixtures::randomVectors(300, 3, 5);
    std::vector<size_t> ids = index.addItems(vectors, {}, threads);
    EXPECT_EQ(std::set<size_t>(ids.begin(), ids.end()).size(), 300u);
    EXPECT_EQ(index.getNumElements(), 300u);
    EXPECT_EQ(index.getIDsCount(), 300u);
    EXPECT_GE(index.getMaxElements(), 300u);
    for (size_t row = 0; row < vectors.size(); ++row) {
      EXPECT_EQ(index.getVector(ids[row]), vectors[row]);
    }
  }
}

TEST(TypedIndexAdd, InnerProductNormFactor) {
  Float32Index index(SpaceType::InnerProduct, 2, 12, 200, 1, 1, true);
  const float first[] = {3, 4};
  const float shorter[] = {0, 3};
  const float longer[] = {0, 13};
  EXPECT_EQ(index.getDotFactorAndUpdateNorm(first), 0.0f);
  EXPECT_EQ(index.getLargestNorm(), 5.0f);
  EXPECT_FLOAT_EQ(index.getDotFactorAndUpdateNorm(shorter), 4.0f);
  EXPECT_EQ(index.getLargestNorm(), 5.0f);
  EXPECT_EQ(index.getDotFactorAndUpdateNorm(longer), 0.0f);
  EXPECT_EQ(index.getLargestNorm(), 13.0f);

  // Float8 measures its elements divided by 127.
  Float8Index bytes(SpaceType::InnerProduct, 2, 12, 200, 1, 1, true);
  const float unit[] = {0.6f, 0.8f};
  bytes.getDotFactorAndUpdateNorm(unit);
  EXPECT_FLOAT_EQ(bytes.getLargestNorm(), 1.0f / 127.0f);

  // Batches raise largestNorm to the longest vector added.
  Float32Index batch(SpaceType::InnerProduct, 2, 12, 200, 1, 1, true);
  batch.addItems(Rows{{1, 0}, {0, 7}, {2, 2}, {-6, 0}}, {}, -1);
  EXPECT_EQ(batch.getLargestNorm(), 7.0f);
  // The transform off: no norm is tracked.
  Float32Index plain(SpaceType::InnerProduct, 2, 12, 200, 1, 1, false);
  plain.addItems(Rows{{1, 0}, {0, 7}}, {}, -1);
  EXPECT_EQ(plain.getLargestNorm(), 0.0f);
}

// A row that fails to convert, or whose norm is infinite or NaN, leaves largestNorm as it was, so
// it cannot push the factor of every later row out of the storage range or make it NaN.
TEST(TypedIndexAdd, RefusedAndNonFiniteRowsLeaveTheNormFactorUsable) {
  const float infinity = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Rows valid{{0.1f, 0.2f, 0.3f, 0.4f}, {0.4f, 0.3f, 0.2f, 0.1f}};
  const std::vector<float> later{0.1f, 0.1f, 0.2f, 0.1f};
  struct Case {
    StorageDataType storage;
    std::vector<float> row;
    bool refused;
  } cases[] = {
      {StorageDataType::Float8, {1e6f, 0, 0, 0}, true},
      {StorageDataType::Float8, {infinity, 0, 0, 0}, true},
      {StorageDataType::E4M3, {1000, 0, 0, 0}, true},
      {StorageDataType::E4M3, {infinity, 0, 0, 0}, false},
      {StorageDataType::Float32, {infinity, 0, 0, 0}, false},
      {StorageDataType::Float32, {nan, 0, 0, 0}, false},
      {StorageDataType::Float32, {3e38f, 3e38f, 0, 0}, false},  // the squares overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.storage) + " " + std::to_string(c.row[0]));
    auto index = makeIndex(c.storage, SpaceType::InnerProduct, 4);
    index->addItems(valid, {10, 11}, -1);
    const float norm = fixtures::largestNormOf(*index);
    if (c.refused) {
      EXPECT_THROW(index->addItem(c.row, 12), std::domain_error);
    } else {
      EXPECT_EQ(index->addItem(c.row, 12), 12u);
    }
    EXPECT_EQ(fixtures::largestNormOf(*index), norm);

    EXPECT_EQ(index->addItem(later, 13), 13u);
    EXPECT_EQ(index->getVector(13), fixtures::queryAsStored(*index, later));
    // Its distance to a query is 1 - q.v, unaffected by its stored factor.
    auto [ids, distances] = index->query(later, static_cast<int>(index->getNumElements()), -1);
    const auto found = std::find(ids.begin(), ids.end(), 13u);
    ASSERT_NE(found, ids.end());
    const std::vector<float> stored = index->getVector(13);
    float dot = 0.0f;
    for (size_t i = 0; i < 4; ++i) dot += fixtures::queryAsStored(*index, later)[i] * stored[i];
    EXPECT_NEAR(distances[found - ids.begin()], 1.0f - dot, 1e-6f);
  }
}

// --- Reading --------------------------------------------------------------------------------

TEST(TypedIndexRead, VectorsComeBackInTheStorageTypesPrecision) {
  Float32Index exact(SpaceType::Euclidean, 3);
  exact.addItem({0.1f, -2.5f, 1e6f}, 4);
  EXPECT_EQ(exact.getVector(4), (std::vector<float>{0.1f, -2.5f, 1e6f}));

  Float8Index bytes(SpaceType::Euclidean, 2);
  bytes.addItem({0.5f, -0.5f}, 0);
  EXPECT_EQ(bytes.getVector(0), (std::vector<float>{63 / 127.0f, -63 / 127.0f}));

  E4M3Index e4m3(SpaceType::Euclidean, 2);
  e4m3.addItem({0.5f, -448.0f}, 0);
  EXPECT_EQ(e4m3.getVector(0), (std::vector<float>{0.5f, -448.0f}));

  // Cosine stores the direction; the transform's extra dimension is never returned.
  for (StorageDataType storage : kStorageDataTypes) {
    SCOPED_TRACE(toString(storage));
    auto cosine = makeIndex(storage, SpaceType::Cosine, 2);
    cosine->addItem({3, 4}, 0);
    std::vector<float> read = cosine->getVector(0);
    ASSERT_EQ(read.size(), 2u);
    const float tolerance = storage == StorageDataType::Float32 ? 1e-6f : 0.07f;
    EXPECT_NEAR(read[0], 0.6f, tolerance);
    EXPECT_NEAR(read[1], 0.8f, tolerance);

    auto product = makeIndex(storage, SpaceType::InnerProduct, 2);
    product->addItems(Rows{{0.5f, 0.25f}, {0.0f, 0.125f}}, {}, -1);
    EXPECT_EQ(product->getVector(1).size(), 2u);
  }
}

TEST(TypedIndexRead, GetVectorsIdsAndMissingIds) {
  Float32Index index(SpaceType::Euclidean, 2);
  index.addItems(Rows{{1, 1}, {2, 2}, {3, 3}}, {10, 20, 30}, -1);
  NDArray<float, 2> rows = index.getVectors({30, 10});
  EXPECT_EQ(rows.shape, (std::array<int, 2>{2, 2}));
  EXPECT_EQ(rows.strides, (std::array<int, 2>{2, 1}));
  EXPECT_EQ(rows.data, (std::vector<float>{3, 3, 1, 1}));
  EXPECT_EQ(index.getVectors({}).shape, (std::array<int, 2>{0, 2}));

  EXPECT_THROW_MESSAGE(index.getVector(11), std::runtime_error, "Label 11 not found in index.");
  EXPECT_THROW_MESSAGE(index.getVectors({10, 11}), std::runtime_error,
                       "Label 11 not found in index.");

  index.markDeleted(20);
  EXPECT_THROW_MESSAGE(index.getVector(20), std::runtime_error, "Label 20 not found in index.");
  std::vector<size_t> ids = index.getIDs();
  EXPECT_EQ(std::set<size_t>(ids.begin(), ids.end()), (std::set<size_t>{10, 20, 30}));
  EXPECT_EQ(index.getIDsCount(), 3u);
  EXPECT_EQ(index.getIDsMap().count(20), 1u);
}

TEST(TypedIndexRead, GetDistanceMeasuresInTheIndexSpace) {
  struct Case {
    StorageDataType storage;
    SpaceType space;
    float expected;
  };
  for (Case c : {Case{StorageDataType::Float32, SpaceType::Euclidean, 2.0f},
                 Case{StorageDataType::Float32, SpaceType::Cosine, 1.0f},
                 Case{StorageDataType::Float32, SpaceType::InnerProduct, 1.0f},
                 Case{StorageDataType::Float8, SpaceType::Euclidean, 2.0f},
                 Case{StorageDataType::Float8, SpaceType::Cosine, 1.0f},
                 Case{StorageDataType::E4M3, SpaceType::Euclidean, 2.0f},
                 Case{StorageDataType::E4M3, SpaceType::Cosine, 1.0f}}) {
    SCOPED_TRACE(describe(c.storage, c.space));
    auto index = makeIndex(c.storage, c.space, 2);
    EXPECT_FLOAT_EQ(index->getDistance({1, 0}, {0, 1}), c.expected);
    EXPECT_EQ(index->getNumElements(), 0u);
  }
  Float32Index index(SpaceType::Euclidean, 2);
  EXPECT_THROW_MESSAGE(index.getDistance({1, 2, 3}, {1, 2}), std::runtime_error,
                       "Index has 2 dimensions, but received vectors of size: 3 and 2.");
}

TEST(TypedIndexRead, InnerProductDistanceDoesNotChangeTheIndex) {
  Float32Index index(SpaceType::InnerProduct, 2, 12, 200, 1, 1, true);
  index.addItems(Rows{{1, 0}, {0, 2}}, {}, -1);
  ASSERT_EQ(index.getLargestNorm(), 2.0f);
  // Both longer than largestNorm: the distance is 1 - a.b, with no norm factor mixed in, and
  // largestNorm stays where insertions left it.
  EXPECT_FLOAT_EQ(index.getDistance({3, 4}, {6, 8}), 1.0f - 50.0f);
  EXPECT_FLOAT_EQ(index.getDistance({0.5f, 0}, {0, 0.5f}), 1.0f);
  EXPECT_EQ(index.getLargestNorm(), 2.0f);
  const float shorter[] = {0, 1};
  EXPECT_FLOAT_EQ(index.getDotFactorAndUpdateNorm(shorter), std::sqrt(3.0f));
}

// --- Querying -------------------------------------------------------------------------------

TEST(TypedIndexQuery, ChecksBeforeSearching) {
  Float32Index index(SpaceType::Euclidean, 2);
  index.addItems(Rows{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}}, {}, -1);
  const char* efMessage =
      "queryEf must be equal to or greater than the requested number of neighbors";
  EXPECT_THROW_MESSAGE(index.query(std::vector<float>{0, 0}, 3, 2), std::runtime_error, efMessage);
  EXPECT_THROW_MESSAGE(index.query(Rows{{0, 0}}, 3, -1, 2), std::runtime_error, efMessage);
  EXPECT_NO_THROW(index.query(std::vector<float>{0, 0}, 3, 3));
  EXPECT_NO_THROW(index.query(std::vector<float>{0, 0}, 3, -1));

  EXPECT_THROW_MESSAGE(index.query(std::vector<float>{0, 0, 0}, 1, -1), std::runtime_error,
                       "Query vector expected to share dimensionality with index.");
  EXPECT_THROW_MESSAGE(index.query(Rows{{0, 0, 0}}, 1, -1, -1), std::runtime_error,
                       "Query vectors expected to share dimensionality with index.");
  EXPECT_THROW(index.query(std::vector<float>{0, 0}, -1, -1), std::length_error);
  EXPECT_THROW(index.query(Rows{{0, 0}}, -1, -1, -1), std::length_error);

  const std::string recallMessage =
      "Fewer than expected results were retrieved; only found 5 of 10 requested neighbors. "
      "Reconstruct the index with a higher M value to increase recall.";
  EXPECT_THROW_MESSAGE(index.query(std::vector<float>{0, 0}, 10, -1), RecallError, recallMessage);
  std::vector<std::vector<float>> many(100, std::vector<float>{0, 0});
  EXPECT_THROW_MESSAGE(index.query(many, 10, 4, -1), RecallError, recallMessage);

  EXPECT_THROW_MESSAGE(index.query(Rows{}, 4, -1, -1), std::runtime_error,
                       "Query vectors expected to share dimensionality with index.");
  auto [ids, distances] = index.query(NDArray<float, 2>({}, {0, 2}, {2, 1}), 4, -1, -1);
  EXPECT_EQ(ids.shape, (std::array<int, 2>{0, 4}));
  EXPECT_EQ(distances.shape, (std::array<int, 2>{0, 4}));
  auto [none, noDistances] = index.query(std::vector<float>{0, 0}, 0, -1);
  EXPECT_TRUE(none.empty());
}

TEST(TypedIndexQuery, NearestFirstAndBatchesMatchSingleQueries) {
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
      auto index = makeIndex(storage, space, 8, 12, 100);
      auto vectors = fixtures::randomVectors(400, 8, 6);
      index->addItems(vectors, {}, -1);
      auto queries = fixtures::randomVectors(60, 8, 7);
      // Rows searched in their own order, and grouped by locality as in a large index.
      for (size_t localityMinBytes : {std::numeric_limits<size_t>::max(), size_t{0}}) {
        dynamic_cast<SteppedQueries&>(*index).setLocalityMinBytes(localityMinBytes);
        auto [batchIds, batchDistances] = index->query(queries, 5, 4, 50);
        EXPECT_EQ(batchIds.shape, (std::array<int, 2>{60, 5}));
        EXPECT_EQ(batchIds.strides, (std::array<int, 2>{5, 1}));
        for (size_t q = 0; q < queries.size(); ++q) {
          auto [ids, distances] = index->query(queries[q], 5, 50);
          for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(ids[i], batchIds.data[q * 5 + i]);
            EXPECT_EQ(distances[i], batchDistances.data[q * 5 + i]);
            if (i > 0) {
              EXPECT_LE(distances[i - 1], distances[i]);
            }
          }
        }
      }
    }
  }
}

TEST(TypedIndexQuery, DistancesAreThoseOfTheSpace) {
  // A stored vector finds itself at distance 0.
  Float32Index euclidean(SpaceType::Euclidean, 3);
  euclidean.addItems(Rows{{1, 2, 3}, {3, 2, 1}, {0, 0, 0}}, {7, 8, 9}, -1);
  auto [ids, distances] = euclidean.query(std::vector<float>{3, 2, 1}, 3, -1);
  EXPECT_EQ(ids[0], 8u);
  EXPECT_EQ(distances[0], 0.0f);

  // Cosine ignores the query's length.
  Float32Index cosine(SpaceType::Cosine, 3);
  cosine.addItems(fixtures::randomVectors(50, 3, 8), {}, -1);
  auto [shortIds, shortDistances] = cosine.query(std::vector<float>{0.1f, 0.2f, -0.3f}, 10, -1);
  auto [longIds, longDistances] = cosine.query(std::vector<float>{1, 2, -3}, 10, -1);
  EXPECT_EQ(shortIds, longIds);
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(shortDistances[i], longDistances[i], 1e-6f);

  // With the transform, the stored norm factors never enter a query distance.
  Float32Index product(SpaceType::InnerProduct, 3, 12, 200, 1, 1, true);
  auto stored = fixtures::randomVectors(30, 3, 9, -2, 2);
  product.addItems(stored, fixtures::sequentialIds(stored.size()), -1);
  const std::vector<float> query{0.5f, -1.0f, 0.25f};
  auto [productIds, productDistances] = product.query(query, 30, 100);
  for (size_t i = 0; i < productIds.size(); ++i) {
    const std::vector<float>& vector = stored[productIds[i]];
    const float dot = query[0] * vector[0] + query[1] * vector[1] + query[2] * vector[2];
    EXPECT_NEAR(productDistances[i], 1.0f - dot, 1e-5f);
  }
}

// A k beyond the elements that are not marked deleted is refused with the search's own error
// before anything k-sized is allocated; a k of 2^31 - 1 would otherwise ask for 24 GiB of results.
// The queryEf and dimension checks still come first.
TEST(TypedIndexQuery, KBeyondTheLiveElementsIsRefusedBeforeAllocating) {
  constexpr int kHuge = std::numeric_limits<int>::max();
  auto recallMessage = [](size_t found, long long k) {
    return "Fewer than expected results were retrieved; only found " + std::to_string(found) +
           " of " + std::to_string(k) +
           " requested neighbors. Reconstruct the index with a higher M value to increase recall.";
  };
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
      auto index = makeIndex(storage, space, 2);
      const std::vector<float> query{0.5f, 0.25f};
      EXPECT_THROW_MESSAGE(index->query(query, 1, -1), RecallError, recallMessage(0, 1));

      index->addItems(Rows{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5f, 0.5f}}, {}, -1);
      index->markDeleted(1);
      index->markDeleted(3);
      for (int k : {4, 1000, kHuge}) {
        EXPECT_THROW_MESSAGE(index->query(query, k, -1), RecallError, recallMessage(3, k));
        EXPECT_THROW_MESSAGE(index->query(Rows{query}, k, 1, -1), RecallError, recallMessage(3, k));
        EXPECT_THROW_MESSAGE(index->query(Rows(50, query), k, 4, -1), RecallError,
                             recallMessage(3, k));
      }
      EXPECT_THROW_MESSAGE(
          index->query(query, kHuge, 5), std::runtime_error,
          "queryEf must be equal to or greater than the requested number of neighbors");
      EXPECT_THROW_MESSAGE(index->query(std::vector<float>{0, 0, 0}, kHuge, -1), std::runtime_error,
                           "Query vector expected to share dimensionality with index.");
      EXPECT_THROW_MESSAGE(index->query(Rows{{0, 0, 0}}, kHuge, -1, -1), std::runtime_error,
                           "Query vectors expected to share dimensionality with index.");
      EXPECT_THROW(index->query(query, -1, -1), std::length_error);

      // No row, no search: the empty result keeps its shape.
      auto [noIds, noDistances] =
          index->query(NDArray<float, 2>({}, {0, 2}, {2, 1}), kHuge, -1, -1);
      EXPECT_EQ(noIds.shape, (std::array<int, 2>{0, kHuge}));
      EXPECT_TRUE(noDistances.data.empty());

      // Exactly the live elements can still be asked for, and an unmarked one counts again.
      auto [three, threeDistances] = index->query(query, 3, -1);
      EXPECT_EQ(std::set<size_t>(three.begin(), three.end()), (std::set<size_t>{0, 2, 4}));
      index->unmarkDeleted(3);
      auto [four, fourDistances] = index->query(Rows(10, query), 4, 2, -1);
      EXPECT_EQ(std::set<size_t>(four.data.begin(), four.data.begin() + 4),
                (std::set<size_t>{0, 2, 3, 4}));
    }
  }
}

// NaN in stored or query vectors never crashes or stalls a search, and results stay well formed:
// k distinct ids of live elements, the finite distances in ascending order. Float8 stores NaN as
// 0; Float32 and E4M3 keep it, so such an element is at NaN distance from every query and may
// take any place in a result.
TEST(TypedIndexQuery, NaNInStoredAndQueryVectorsKeepsResultsWellFormed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr int kDimensions = 6;
  constexpr size_t kElements = 300;
  constexpr int kK = 10;
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
      auto index = makeIndex(storage, space, kDimensions, 8, 60);
      auto vectors = fixtures::randomVectors(kElements, kDimensions, 21, 0.0f, 1.0f);
      for (size_t row = 0; row < kElements; row += 30) vectors[row][row % kDimensions] = nan;
      index->addItems(vectors, fixtures::sequentialIds(kElements), 4);
      index->markDeleted(60);
      EXPECT_EQ(
          fixtures::withTyped(
              *index, [](auto& typed) { return hnsw::checkGraphIntegrity(typed.getGraph()); }),
          std::vector<std::string>());

      const std::vector<float> read = index->getVector(30);
      if (storage == StorageDataType::Float8 && space != SpaceType::Cosine) {
        EXPECT_EQ(read[0], 0.0f);
      } else if (storage != StorageDataType::Float8) {
        EXPECT_TRUE(std::isnan(read[0]));
      }

      auto queries = fixtures::randomVectors(40, kDimensions, 22, 0.0f, 1.0f);
      for (size_t q = 0; q < queries.size(); q += 4) queries[q][q % kDimensions] = nan;
      auto [ids, distances] = index->query(queries, kK, 4, -1);
      for (size_t q = 0; q < queries.size(); ++q) {
        SCOPED_TRACE("query " + std::to_string(q));
        auto [single, singleDistances] = index->query(queries[q], kK, -1);
        std::set<size_t> distinct;
        float previous = -std::numeric_limits<float>::infinity();
        for (int i = 0; i < kK; ++i) {
          const size_t id = ids.data[q * kK + i];
          EXPECT_EQ(single[i], id);
          EXPECT_LT(id, kElements);
          EXPECT_NE(id, 60u);
          distinct.insert(id);
          const float distance = distances.data[q * kK + i];
          if (std::isnan(distance)) continue;
          EXPECT_LE(previous, distance);
          previous = distance;
        }
        EXPECT_EQ(distinct.size(), static_cast<size_t>(kK));
      }
    }
  }
}

// --- Deletion marks and resizing ------------------------------------------------------------

TEST(TypedIndexMarks, MarkUnmarkAndTheirRefusals) {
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

  auto [ids, distances] = index.query(std::vector<float>{7, 0}, 9, -1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 7u), 0);
  EXPECT_THROW_MESSAGE(index.getVector(7), std::runtime_error, "Label 7 not found in index.");

  index.markDeleted(2);
  index.markDeleted(3);
  EXPECT_EQ(index.getNumElements(), 10u);
  EXPECT_EQ(index.getIDsCount(), 10u);
  EXPECT_THROW_MESSAGE(index.query(std::vector<float>{0, 0}, 8, -1), RecallError,
                       "Fewer than expected results were retrieved; only found 7 of 8 requested "
                       "neighbors. Reconstruct the index with a higher M value to increase "
                       "recall.");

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
  index.resizeIndex(3);
  EXPECT_EQ(index.getMaxElements(), 3u);
  EXPECT_THROW_MESSAGE(index.resizeIndex(2), IndexCannotBeShrunkError,
                       "Cannot resize to 2 elements, as this index already contains 3 elements.");
  index.resizeIndex(50);
  EXPECT_EQ(index.getMaxElements(), 50u);
  EXPECT_EQ(index.getVector(2), (std::vector<float>{2, 2}));
  EXPECT_THROW(index.resizeIndex(SIZE_MAX), std::runtime_error);
  EXPECT_EQ(index.getMaxElements(), 50u);
  EXPECT_EQ(index.addItem({3, 3}, std::nullopt), 3u);
}

TEST(TypedIndexMarks, LargeIdsRoundTrip) {
  const size_t ids[] = {(size_t{1} << 24) + 1, (size_t{1} << 53) + 1, SIZE_MAX - 1};
  for (StorageDataType storage : kStorageDataTypes) {
    SCOPED_TRACE(toString(storage));
    auto index = makeIndex(storage, SpaceType::Euclidean, 2);
    index->addItems(Rows{{0.5f, 0.5f}, {-0.5f, 0.5f}, {0.5f, -0.5f}},
                    std::vector<size_t>(std::begin(ids), std::end(ids)), -1);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NO_THROW(index->getVector(ids[i]));
      EXPECT_THROW(index->getVector(ids[i] - 1), std::runtime_error);
    }
    auto [found, distances] = index->query(std::vector<float>{0.5f, 0.5f}, 1, -1);
    EXPECT_EQ(found[0], ids[0]);
    index->markDeleted(ids[0]);
    index->unmarkDeleted(ids[0]);
    std::vector<size_t> listed = index->getIDs();
    EXPECT_EQ(std::set<size_t>(listed.begin(), listed.end()),
              std::set<size_t>(std::begin(ids), std::end(ids)));
  }
}

// --- Recall -------------------------------------------------------------------------------

class TypedIndexRecall : public testing::TestWithParam<std::tuple<StorageDataType, SpaceType>> {};

TEST_P(TypedIndexRecall, AtTenAgainstBruteForce) {
  const auto [storage, space] = GetParam();
  constexpr int kDimensions = 64;
  constexpr size_t kElements = 5000;
  auto index = makeIndex(storage, space, kDimensions, 16, 200, 1, 7);
  index->setNumThreads(0);
  // Non-negative data, as embeddings often are. On data centred at 0 the inner-product transform
  // costs recall (about 0.89 at ef 100 for uniform [-1, 1], 0.75 for Gaussian data) and needs a
  // larger ef; the other spaces are not affected.
  auto vectors = fixtures::randomVectors(kElements, kDimensions, 11, 0.0f, 1.0f);
  index->addItems(vectors, {}, 0);
  std::set<size_t> live;
  for (size_t id = 0; id < kElements; ++id) live.insert(id);
  auto stored = fixtures::storedVectors(*index, live);
  auto queries = fixtures::randomVectors(100, kDimensions, 12, 0.0f, 1.0f);
  const double recall = fixtures::recallAtK(*index, stored, queries, 10, 100);
  EXPECT_GE(recall, 0.95);
  RecordProperty("recall", std::to_string(recall));
}

INSTANTIATE_TEST_SUITE_P(TypedIndex, TypedIndexRecall,
                         testing::Combine(testing::ValuesIn(kStorageDataTypes),
                                          testing::ValuesIn(kSpaces)),
                         [](const testing::TestParamInfo<TypedIndexRecall::ParamType>& info) {
                           return toString(std::get<0>(info.param)) +
                                  toString(std::get<1>(info.param));
                         });

namespace {

// What a call gives: its ids and distances, or the text of what it threw.
struct Outcome {
  std::vector<size_t> ids;
  std::vector<float> distances;
  std::string error;
  bool operator==(const Outcome& other) const {
    return ids == other.ids && distances == other.distances && error == other.error;
  }
};

template <typename Call>
Outcome outcomeOf(Call call) {
  Outcome outcome;
  try {
    call(outcome);
  } catch (const std::exception& failure) {
    outcome.error = failure.what();
  }
  return outcome;
}

}  // namespace

// The stepped query (prepare, then complete) is the single-vector query in two parts: the same
// results and the same errors, in the same order of checks.
TEST(TypedIndexQuery, SteppedQueriesAreTheSingleQuery) {
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
      auto index = makeIndex(storage, space, 6, 8, 100);
      index->addItems(fixtures::randomVectors(300, 6, 21), {}, -1);
      index->markDeleted(4);
      auto* steps = dynamic_cast<SteppedQueries*>(index.get());
      ASSERT_NE(steps, nullptr);
      // A small index fits the caches and is not grouped; with the threshold lowered, the
      // pivots are spread over every id.
      EXPECT_TRUE(steps->localityPivots(16).empty());
      steps->setLocalityMinBytes(0);
      const std::vector<uint32_t> pivots = steps->localityPivots(16);
      ASSERT_EQ(pivots.size(), 16u);
      EXPECT_EQ(pivots.front(), 0u);
      EXPECT_GE(pivots.back(), 280u);
      for (size_t i = 1; i < pivots.size(); ++i) {
        EXPECT_GT(pivots[i], pivots[i - 1]);
        EXPECT_LT(pivots[i], 300u);
      }

      struct Case {
        std::vector<float> vector;
        int k;
        long queryEf;
      };
      std::vector<Case> cases;
      for (const auto& vector : fixtures::randomVectors(20, 6, 22))
        cases.push_back({vector, 5, -1});
      cases.push_back({{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 5, -1});  // too short
      cases.push_back({cases[0].vector, 5, 3});                  // queryEf below k
      cases.push_back({cases[0].vector, 300, -1});               // beyond the live count
      cases.push_back({cases[0].vector, -1, -1});                // negative k
      cases.push_back({{1e6f, 0, 0, 0, 0, 0}, 3, -1});           // out of range for 8 bits
      cases.push_back({cases[1].vector, 0, -1});
      for (const Case& c : cases) {
        const Outcome single = outcomeOf([&](Outcome& out) {
          std::tie(out.ids, out.distances) = index->query(c.vector, c.k, c.queryEf);
        });
        const Outcome stepped = outcomeOf([&](Outcome& out) {
          std::vector<unsigned char> stored(steps->preparedQueryBytes());
          const uint32_t locality = steps->prepareQuery(c.vector.data(), c.vector.size(), c.k,
                                                        c.queryEf, stored.data(), pivots);
          EXPECT_LT(locality, std::max<size_t>(pivots.size(), 1));
          out.ids.resize(static_cast<size_t>(c.k));
          out.distances.resize(static_cast<size_t>(c.k));
          steps->completeQuery(stored.data(), c.k, c.queryEf, out.ids.data(), out.distances.data());
        });
        EXPECT_EQ(stepped, single) << single.error << " | " << stepped.error;
      }
    }
  }
}
