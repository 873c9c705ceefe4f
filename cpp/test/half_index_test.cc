// Indexes of the two-byte storage types: what they store, how they compare with Float32, and their
// saved form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversion.h"
#include "float16.h"
#include "index_factory.h"
#include "metadata.h"
#include "streams.h"
#include "typed_index.h"
#include "typed_index_fixtures.h"

using fixtures::makeIndex;
using fixtures::Rows;

namespace {

constexpr StorageDataType kHalfTypes[] = {StorageDataType::Float16, StorageDataType::BFloat16};

std::string saved(Index& index) {
  auto stream = std::make_shared<MemoryOutputStream>();
  index.saveIndex(std::shared_ptr<OutputStream>(stream));
  return stream->contents();
}

std::shared_ptr<InputStream> reading(std::string bytes) {
  return std::make_shared<MemoryInputStream>(std::move(bytes));
}

// Each value as the storage type holds it.
Rows rounded(StorageDataType storage, const Rows& rows) {
  Rows result = rows;
  for (auto& row : result) {
    for (float& value : row) {
      value = storage == StorageDataType::Float16 ? static_cast<float>(Float16(value))
                                                  : static_cast<float>(BFloat16(value));
    }
  }
  return result;
}

// Recall@k of `index` against the exact neighbours among `base` (ids 0..), in double.
double recallAt(Index& index, SpaceType space, const Rows& base, const Rows& queries, int k,
                long ef) {
  size_t found = 0;
  for (const auto& query : queries) {
    std::vector<std::pair<double, size_t>> exact;
    for (size_t id = 0; id < base.size(); ++id) {
      exact.emplace_back(fixtures::exactDistance(space, query, base[id]), id);
    }
    std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
    std::set<size_t> truth;
    for (int i = 0; i < k; ++i) truth.insert(exact[i].second);
    auto [ids, distances] = index.query(query, k, ef);
    for (size_t id : ids) found += truth.count(id);
  }
  return static_cast<double>(found) / static_cast<double>(queries.size() * k);
}

Rows unitRows(size_t count, int dimensions, uint32_t seed) {
  Rows rows = fixtures::randomVectors(count, dimensions, seed);
  for (auto& row : rows) {
    double sum = 0.0;
    for (float value : row) sum += static_cast<double>(value) * value;
    for (float& value : row) value = static_cast<float>(value / std::sqrt(sum));
  }
  return rows;
}

TEST(HalfIndex, NamesAndHeaderBytes) {
  struct Case {
    StorageDataType storage;
    const char* name;
    int byte;
  } cases[] = {{StorageDataType::Float16, "Float16", 64},
               {StorageDataType::BFloat16, "BFloat16", 80}};
  for (const Case& c : cases) {
    auto index = makeIndex(c.storage, SpaceType::Euclidean, 3);
    EXPECT_EQ(index->getStorageDataType(), c.storage);
    EXPECT_EQ(index->getStorageDataTypeName(), c.name);
    EXPECT_EQ(toString(c.storage), c.name);
    EXPECT_TRUE(isKnownStorageType(c.storage));
    index->addItem({1, 2, 3}, std::nullopt);
    const std::string bytes = saved(*index);
    EXPECT_EQ(static_cast<unsigned char>(bytes[13]), c.byte);
  }
  // The values after them are still unknown.
  EXPECT_FALSE(isKnownStorageType(static_cast<StorageDataType>(96)));
  auto index = makeIndex(StorageDataType::Float16, SpaceType::Euclidean, 2);
  index->addItem({0.5f, 0.5f}, std::nullopt);
  std::string bytes = saved(*index);
  bytes[13] = 96;
  EXPECT_THROW_MESSAGE(loadIndexFromStream(reading(bytes)), std::domain_error,
                       "Unknown storage data type: 96");
  // A Float16 header in front of a BFloat16 body loads (same record size) but reads other values,
  // so the header must say which it is: a Float32 header is refused for its record size.
  bytes[13] = static_cast<char>(StorageDataType::Float32);
  EXPECT_THROW(loadIndexFromStream(reading(bytes)), std::domain_error);
}

TEST(HalfIndex, StoresTheRoundedValuesAndRefusesValuesBeyondTheRange) {
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    StorageDataType storage;
    std::vector<float> row;
    const char* refusal;  // null when the row is stored
  } cases[] = {
      {StorageDataType::Float16, {1.0f + 0x1p-11f, 65504.0f, -0x1p-25f, 0x1p-24f}, nullptr},
      {StorageDataType::Float16, {infinity, -infinity, 0, 1}, nullptr},
      {StorageDataType::Float16,
       {0, 65505.0f, 0, 0},
       "Float16 cannot represent values outside of [-65504, 65504]."},
      {StorageDataType::Float16,
       {-1e9f, 0, 0, 0},
       "Float16 cannot represent values outside of [-65504, 65504]."},
      {StorageDataType::BFloat16, {1.0f + 0x1p-8f, 3e38f, 1e-40f, -1e6f}, nullptr},
      {StorageDataType::BFloat16, {infinity, -infinity, 0, 1}, nullptr},
      {StorageDataType::BFloat16,
       {0, 0, 3.4e38f, 0},
       "BFloat16 cannot represent values outside of [-3.3895314e+38, 3.3895314e+38]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.storage) + " " + std::to_string(c.row[1]));
    auto index = makeIndex(c.storage, SpaceType::Euclidean, 4);
    if (c.refusal != nullptr) {
      EXPECT_THROW_MESSAGE(index->addItem(c.row, 1), std::domain_error, c.refusal);
      EXPECT_THROW_MESSAGE(index->addItems(Rows{c.row}, {1}, 1), std::domain_error, c.refusal);
      EXPECT_EQ(index->getNumElements(), 0u);
      continue;
    }
    index->addItem(c.row, 1);
    EXPECT_EQ(index->getVector(1), rounded(c.storage, Rows{c.row})[0]);
  }
  // NaN stays NaN.
  for (StorageDataType storage : kHalfTypes) {
    auto index = makeIndex(storage, SpaceType::Euclidean, 2);
    index->addItem({std::numeric_limits<float>::quiet_NaN(), 1.0f}, 0);
    const std::vector<float> stored = index->getVector(0);
    EXPECT_TRUE(std::isnan(stored[0]));
    EXPECT_EQ(stored[1], 1.0f);
  }
}

// Cosine normalises in float and then rounds, as Float32 normalises; the inner-product transform
// rounds its norm factor too.
TEST(HalfIndex, CosineNormalisesBeforeRounding) {
  const std::vector<float> row = {3.0f, -4.0f, 1e-3f, 12.0f};
  std::vector<float> unit(row.size());
  normalizeVector<float, float, std::ratio<1, 1>>(row.data(), unit.data(), 4);
  for (StorageDataType storage : kHalfTypes) {
    SCOPED_TRACE(toString(storage));
    auto index = makeIndex(storage, SpaceType::Cosine, 4);
    index->addItem(row, 0);
    EXPECT_EQ(index->getVector(0), rounded(storage, Rows{unit})[0]);
    // A vector scaled up past the storage range is stored alike, since only its direction is.
    std::vector<float> large = row;
    for (float& value : large) value *= 1e20f;
    if (storage == StorageDataType::BFloat16) {
      for (float& value : large) value *= 1e15f;
    }
    index->addItem(large, 1);
    EXPECT_EQ(index->getVector(1), index->getVector(0));
  }
}

// Euclidean distances of a two-byte index are those of a Float32 index holding the rounded
// values, bit for bit, so one thread builds the same graph and finds the same results.
TEST(HalfIndex, MeasuresLikeFloat32OverTheRoundedValues) {
  for (StorageDataType storage : kHalfTypes) {
    SCOPED_TRACE(toString(storage));
    for (int dimensions : {3, 16, 37, 130}) {
      const Rows base = fixtures::randomVectors(300, dimensions, 41, -8.0f, 8.0f);
      const Rows queries = fixtures::randomVectors(20, dimensions, 42, -8.0f, 8.0f);
      auto half = makeIndex(storage, SpaceType::Euclidean, dimensions, 8, 60, 300, 5);
      auto single =
          makeIndex(StorageDataType::Float32, SpaceType::Euclidean, dimensions, 8, 60, 300, 5);
      half->addItems(base, {}, 1);
      single->addItems(rounded(storage, base), {}, 1);
      auto [halfIds, halfDistances] = half->query(queries, 10, 1, 30);
      auto [ids, distances] = single->query(rounded(storage, queries), 10, 1, 30);
      EXPECT_EQ(halfIds.data, ids.data) << dimensions;
      EXPECT_EQ(halfDistances.data, distances.data) << dimensions;
      EXPECT_EQ(half->getDistance(base[0], base[1]),
                single->getDistance(rounded(storage, base)[0], rounded(storage, base)[1]));
    }
  }
}

// On embedding-like data the rounding costs next to no recall. One thread builds each index, so
// the figures do not vary from run to run.
TEST(HalfIndex, RecallCloseToFloat32) {
  constexpr int kDimensions = 24;
  const Rows base = unitRows(3000, kDimensions, 51);
  const Rows queries = unitRows(100, kDimensions, 52);
  for (SpaceType space : {SpaceType::Cosine, SpaceType::Euclidean}) {
    auto reference = makeIndex(StorageDataType::Float32, space, kDimensions, 12, 100, 3000, 2);
    reference->addItems(base, {}, 1);
    for (long ef : {20L, 80L}) {
      const double expected = recallAt(*reference, space, base, queries, 10, ef);
      for (StorageDataType storage : kHalfTypes) {
        SCOPED_TRACE(fixtures::describe(storage, space) + " ef " + std::to_string(ef));
        auto index = makeIndex(storage, space, kDimensions, 12, 100, 3000, 2);
        index->addItems(base, {}, 1);
        const double recall = recallAt(*index, space, base, queries, 10, ef);
        EXPECT_GE(recall, expected - 0.01);
        EXPECT_GT(recall, 0.8);
      }
    }
  }
}

// Saved with a header and as a bare body: both load into an index that answers alike, and the
// bare body needs the caller to name the storage type.
TEST(HalfIndex, SavedIndexesRoundTrip) {
  for (StorageDataType storage : kHalfTypes) {
    for (SpaceType space : fixtures::kSpaces) {
      SCOPED_TRACE(fixtures::describe(storage, space));
      auto index = makeIndex(storage, space, 9, 8, 40, 200, 3);
      const Rows base = fixtures::randomVectors(200, 9, 61, -4.0f, 4.0f);
      index->addItems(base, {}, -1);
      index->markDeleted(7);
      const Rows queries = fixtures::randomVectors(10, 9, 62, -4.0f, 4.0f);
      auto [ids, distances] = index->query(queries, 5, 1, 30);

      const std::string bytes = saved(*index);
      std::unique_ptr<Index> loaded = loadIndexFromStream(reading(bytes));
      EXPECT_EQ(loaded->getStorageDataType(), storage);
      EXPECT_EQ(saved(*loaded), bytes);
      auto [loadedIds, loadedDistances] = loaded->query(queries, 5, 1, 30);
      EXPECT_EQ(loadedIds.data, ids.data);
      EXPECT_EQ(loadedDistances.data, distances.data);
      EXPECT_EQ(loaded->getVector(3), index->getVector(3));

      if (space == SpaceType::InnerProduct) continue;  // the bare form has no transform
      const std::string body = bytes.substr(brontel::Metadata::kHeaderSize);
      std::unique_ptr<Index> bare = loadBareIndex(reading(body), storage, space, 9, false);
      auto [bareIds, bareDistances] = bare->query(queries, 5, 1, 30);
      EXPECT_EQ(bareIds.data, ids.data);
      EXPECT_EQ(bareDistances.data, distances.data);
      // The other two-byte type reads the same bytes as other values.
      const StorageDataType other = storage == StorageDataType::Float16 ? StorageDataType::BFloat16
                                                                        : StorageDataType::Float16;
      std::unique_ptr<Index> misread = loadBareIndex(reading(body), other, space, 9, false);
      EXPECT_NE(misread->getVector(3), index->getVector(3));
    }
  }
}

}  // namespace
