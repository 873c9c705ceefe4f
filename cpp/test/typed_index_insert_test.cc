// Adding vectors to a typed index (typed_index_insert-inl.h): ids, capacity growth, refused
// batches and the inner-product norm factor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "typed_index.h"
#include "typed_index_fixtures.h"

using fixtures::makeIndex;
using fixtures::Rows;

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
  // One thread: rows before the bad one are inserted in order under their ids; the batch took
  // the ids of all its rows when it started, so the next automatic id follows the whole batch.
  {
    Float8Index index(SpaceType::Euclidean, 4, 12, 200, 1);
    auto vectors = fixtures::randomVectors(100, 4, 3);
    vectors[50][3] = 1.5f;
    EXPECT_THROW_MESSAGE(index.addItems(vectors, {}, 1), std::domain_error,
                         "One or more vectors contain values outside of [-1.007874, 1.000000]. "
                         "Index: 3, invalid value: 1.500000");
    EXPECT_EQ(index.getNumElements(), 50u);
    EXPECT_EQ(index.getMaxElements(), 100u);
    for (size_t id = 0; id < 50; ++id) {
      EXPECT_EQ(index.getVector(id), fixtures::queryAsStored(index, vectors[id]));
    }
    EXPECT_EQ(index.addItem({0, 0, 0, 0}, std::nullopt), 100u);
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

TEST(TypedIndexAdd, AddRowsIsAddItemsOverBorrowedRows) {
  // The same saved bytes as addItems, one thread, for every storage type and space; the two
  // share one path, and this pins the ids and conversions of the borrowed rows to it.
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : fixtures::kSpaces) {
      SCOPED_TRACE(fixtures::describe(storage, space));
      const auto vectors = fixtures::randomVectors(300, 5, 8, -0.9f, 0.9f);
      const std::vector<float> flat = fixtures::flatten(vectors);
      auto specified = makeIndex(storage, space, 5, 8, 40);
      auto borrowed = makeIndex(storage, space, 5, 8, 40);
      EXPECT_EQ(specified->addItems(vectors, {}, 1), fixtures::sequentialIds(300));
      std::vector<size_t> assigned(300, 7);
      borrowed->addRows(flat.data(), 300, nullptr, 0, 1, assigned.data());
      EXPECT_EQ(assigned, fixtures::sequentialIds(300));
      // Caller ids, replacing some present ones.
      const std::vector<size_t> ids = {5, 1000, 7};
      EXPECT_EQ(specified->addItems(Rows(vectors.begin(), vectors.begin() + 3), ids, 1), ids);
      borrowed->addRows(flat.data(), 3, ids.data(), ids.size(), 1, assigned.data());
      EXPECT_EQ(std::vector<size_t>(assigned.begin(), assigned.begin() + 3), ids);
      EXPECT_EQ(fixtures::savedBytes(*borrowed), fixtures::savedBytes(*specified));
    }
  }
}

TEST(TypedIndexAdd, AddRowsRefusals) {
  Float32Index index(SpaceType::Euclidean, 2, 12, 200, 1);
  const float rows[] = {1, 2, 3, 4, 5, 6};
  const size_t ids[] = {10, 11, 12};
  size_t assigned[3] = {0, 0, 0};
  struct Case {
    const char* name;
    size_t rows;
    size_t idCount;
    const char* message;
  } cases[] = {
      {"too few ids", 3, 2,
       "3 vectors were provided, but 2 IDs were provided. If providing IDs along with vectors, "
       "the number of provided IDs must match the number of vectors."},
      {"too many ids", 2, 3,
       "2 vectors were provided, but 3 IDs were provided. If providing IDs along with vectors, "
       "the number of provided IDs must match the number of vectors."},
      {"an empty id list for rows", 1, 0,
       "1 vectors were provided, but 0 IDs were provided. If providing IDs along with vectors, "
       "the number of provided IDs must match the number of vectors."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MESSAGE(index.addRows(rows, c.rows, ids, c.idCount, -1, assigned),
                         std::runtime_error, c.message);
  }
  EXPECT_EQ(index.getNumElements(), 0u);
  EXPECT_EQ(index.getMaxElements(), 1u);
  EXPECT_EQ(assigned[0], 0u);

  // No rows: nothing added, no id used; without ids the count is not looked at.
  index.addRows(nullptr, 0, nullptr, 5, -1, nullptr);
  index.addRows(rows, 0, ids, 0, -1, assigned);
  EXPECT_EQ(index.getNumElements(), 0u);
  index.addRows(rows, 1, nullptr, 99, -1, assigned);
  EXPECT_EQ(assigned[0], 0u);
  EXPECT_EQ(index.getVector(0), (std::vector<float>{1, 2}));
}

// Row r of a batch without ids gets start + r on any number of workers, also when the batch
// fails part-way: the rows kept are those before the failing one, maybe some after it, each under
// its own id, and the batch has used the ids of all its rows.
TEST(TypedIndexAdd, AutomaticIdsFollowRowOrderOnManyWorkers) {
  const size_t count = 20000;
  const auto vectors = fixtures::randomVectors(count, 4, 9, -0.9f, 0.9f);
  Float8Index index(SpaceType::Euclidean, 4, 8, 20, 1);
  index.addItems(Rows{{0, 0, 0, 0}, {0.5f, 0, 0, 0}}, {}, -1);

  std::vector<float> flat = fixtures::flatten(vectors);
  std::vector<size_t> assigned(count);
  index.addRows(flat.data(), count, nullptr, 0, 8, assigned.data());
  for (size_t row = 0; row < count; ++row) {
    ASSERT_EQ(assigned[row], 2 + row);
    ASSERT_EQ(index.getVector(2 + row), fixtures::queryAsStored(index, vectors[row]));
  }

  const size_t start = 2 + count;
  const size_t bad = count / 2;
  flat[bad * 4 + 1] = 3.0f;
  EXPECT_THROW(index.addRows(flat.data(), count, nullptr, 0, 8, assigned.data()),
               std::domain_error);
  size_t kept = 0;
  for (size_t row = 0; row < count; ++row) {
    const bool present = index.getIDsMap().count(start + row) == 1;
    if (row < bad) {
      ASSERT_TRUE(present) << row;
    } else if (row == bad) {
      ASSERT_FALSE(present);
    }
    if (!present) continue;
    ++kept;
    ASSERT_EQ(index.getVector(start + row), fixtures::queryAsStored(index, vectors[row])) << row;
  }
  EXPECT_EQ(index.getNumElements(), start + kept);
  EXPECT_EQ(index.addItem({0, 0, 0, 0}, std::nullopt), start + count);
}

namespace {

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

}  // namespace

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
