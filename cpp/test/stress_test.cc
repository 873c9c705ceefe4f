// Long-running concurrency tests of the typed index: many insertions from every thread with ids
// repeated inside their batches, interleaved insertions, deletion marks, re-adds and resizes, and
// an index lifecycle loop for leak checking. The suites are named StressConcurrency* so that the
// ThreadSanitizer run picks them up; sizes shrink under sanitizers so each stays under a minute on
// two cores.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "graph/integrity.h"
#include "index_factory.h"
#include "typed_index.h"
#include "typed_index_fixtures.h"

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Sanitized builds run about ten times slower, so they get a tenth of the work.
constexpr size_t kScale = kSanitized ? 1 : 10;
constexpr int kDimensions = 16;

using Case = std::tuple<StorageDataType, SpaceType>;

std::string caseName(const testing::TestParamInfo<Case>& info) {
  return toString(std::get<0>(info.param)) + toString(std::get<1>(info.param));
}

std::vector<std::string> integrityProblems(Index& index) {
  return fixtures::withTyped(
      index, [](auto& typed) { return hnsw::checkGraphIntegrity(typed.getGraph()); });
}

// Whether `read` is what the index stores for `given` (its storage precision, normalised for
// Cosine).
bool storedFormOf(Index& index, const std::vector<float>& read, const std::vector<float>& given) {
  return read == fixtures::queryAsStored(index, given);
}

std::set<size_t> keysOf(const std::map<size_t, std::vector<float>>& map) {
  std::set<size_t> keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

}  // namespace

class StressConcurrencyInsertion : public testing::TestWithParam<Case> {};

// Batches from every thread in which a fifth of the rows reuse an id of an earlier row of the same
// batch, so new labels and updates of labels being inserted race each other.
TEST_P(StressConcurrencyInsertion, RepeatedIdsInsideBatches) {
  const auto [storage, space] = GetParam();
  // 100,000 insertions rather than 200,000: an update of a present label repairs all of its
  // neighbours' lists (about a millisecond) and holds the graph exclusively, so the fifth of rows
  // that repeat an id run one at a time and 200,000 rows took 30 to 45 s on two cores.
  constexpr size_t kInsertions = 10000 * kScale;
  constexpr size_t kBatches = 10;
  constexpr size_t kRows = kInsertions / kBatches;

  auto index = fixtures::makeIndex(storage, space, kDimensions, 12, 60, 1, 17);
  std::mt19937 generator(5);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::map<size_t, std::vector<std::vector<float>>> candidates;  // id -> vectors given for it
  size_t nextFresh = 1000000;

  for (size_t batch = 0; batch < kBatches; ++batch) {
    auto vectors = fixtures::randomVectors(kRows, kDimensions, 100 + batch, 0.0f, 1.0f);
    std::vector<size_t> ids(kRows);
    for (size_t row = 0; row < kRows; ++row) {
      if (row > 0 && chance(generator) < 0.2) {
        ids[row] = ids[std::uniform_int_distribution<size_t>(0, row - 1)(generator)];
      } else {
        ids[row] = nextFresh++;
      }
      candidates[ids[row]].push_back(vectors[row]);
    }
    ASSERT_EQ(index->addItems(vectors, ids, 0), ids);
  }

  EXPECT_EQ(index->getNumElements(), candidates.size());
  EXPECT_EQ(index->getIDsCount(), candidates.size());
  EXPECT_EQ(integrityProblems(*index), std::vector<std::string>());

  // Rows of one id raced each other; the survivor is one of them, stored whole.
  std::set<size_t> live;
  for (const auto& [id, given] : candidates) {
    live.insert(id);
    const std::vector<float> read = index->getVector(id);
    bool matches = false;
    for (const auto& vector : given) matches = matches || storedFormOf(*index, read, vector);
    ASSERT_TRUE(matches) << "id " << id;
  }

  auto stored = fixtures::storedVectors(*index, live);
  auto queries = fixtures::randomVectors(100, kDimensions, 99, 0.0f, 1.0f);
  EXPECT_GE(fixtures::recallAtK(*index, stored, queries, 10, 100), 0.95);
}

INSTANTIATE_TEST_SUITE_P(StressConcurrency, StressConcurrencyInsertion,
                         testing::Values(Case{StorageDataType::Float32, SpaceType::InnerProduct},
                                         Case{StorageDataType::Float8, SpaceType::Euclidean},
                                         Case{StorageDataType::E4M3, SpaceType::Cosine}),
                         caseName);

class StressConcurrencyInterleaved : public testing::TestWithParam<Case> {};

// Rounds of threaded insert batches (new ids and re-adds, deleted ids among them), deletion marks,
// unmarks, resizes and threaded queries, checked against a model of what each id holds.
TEST_P(StressConcurrencyInterleaved, InsertDeleteUnmarkReaddResize) {
  const auto [storage, space] = GetParam();
  const size_t kRounds = 6 * (kSanitized ? 1 : 3);
  const size_t kRows = 400 * kScale / (kSanitized ? 1 : 3);

  auto index = fixtures::makeIndex(storage, space, kDimensions, 12, 60, 1, 23);
  std::mt19937 generator(9);
  std::map<size_t, std::vector<float>> last;  // id -> the vector it was last given
  std::set<size_t> deleted;
  size_t nextFresh = 0;

  auto pick = [&](const std::set<size_t>& from) {
    auto it = from.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, from.size() - 1)(generator));
    return *it;
  };

  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A batch of new ids and distinct re-adds of present ids, marked ones included.
    auto vectors = fixtures::randomVectors(kRows, kDimensions, 1000 + round, 0.0f, 1.0f);
    std::vector<size_t> ids;
    std::set<size_t> inBatch;
    const std::set<size_t> present = keysOf(last);
    for (size_t row = 0; row < kRows; ++row) {
      size_t id = nextFresh;
      if (!present.empty() && row % 10 < 3) {
        id = pick(present);
        if (inBatch.count(id)) id = nextFresh;
      }
      if (id == nextFresh) ++nextFresh;
      inBatch.insert(id);
      ids.push_back(id);
      last[id] = vectors[row];
      deleted.erase(id);
    }
    ASSERT_EQ(index->addItems(vectors, ids, 0), ids);
    EXPECT_GE(index->getMaxElements(), index->getNumElements());

    std::set<size_t> live;
    for (const auto& entry : last) {
      if (!deleted.count(entry.first)) live.insert(entry.first);
    }
    for (size_t i = 0; i < live.size() / 10; ++i) {
      const size_t id = pick(live);
      live.erase(id);
      index->markDeleted(id);
      deleted.insert(id);
    }
    for (size_t i = 0; i < deleted.size() / 3; ++i) {
      const size_t id = pick(deleted);
      deleted.erase(id);
      live.insert(id);
      index->unmarkDeleted(id);
    }

    if (round % 3 == 1) index->resizeIndex(index->getNumElements());
    if (round % 3 == 2) index->resizeIndex(index->getMaxElements() + 500);
    EXPECT_THROW(index->resizeIndex(index->getNumElements() - 1), IndexCannotBeShrunkError);

    auto queries = fixtures::randomVectors(50, kDimensions, 2000 + round, 0.0f, 1.0f);
    auto [found, distances] = index->query(queries, 10, 0, 50);
    for (size_t id : found.data) ASSERT_EQ(deleted.count(id), 0u) << "deleted id " << id;
  }

  EXPECT_EQ(index->getIDsCount(), last.size());
  EXPECT_EQ(index->getNumElements(), last.size());
  EXPECT_EQ(integrityProblems(*index), std::vector<std::string>());

  std::set<size_t> live;
  for (const auto& [id, vector] : last) {
    if (deleted.count(id)) {
      EXPECT_THROW(index->getVector(id), std::runtime_error) << id;
    } else {
      live.insert(id);
      ASSERT_TRUE(storedFormOf(*index, index->getVector(id), vector)) << "id " << id;
    }
  }
  auto stored = fixtures::storedVectors(*index, live);
  auto queries = fixtures::randomVectors(100, kDimensions, 77, 0.0f, 1.0f);
  EXPECT_GE(fixtures::recallAtK(*index, stored, queries, 10, 100), 0.95);
}

INSTANTIATE_TEST_SUITE_P(StressConcurrency, StressConcurrencyInterleaved,
                         testing::Values(Case{StorageDataType::Float32, SpaceType::Euclidean},
                                         Case{StorageDataType::Float8, SpaceType::Cosine},
                                         Case{StorageDataType::E4M3, SpaceType::InnerProduct}),
                         caseName);

// Creates, fills, queries, saves, loads and drops many indexes; run in the address build, the
// leak checker reports anything a lifecycle leaves behind.
TEST(StressConcurrencyLifecycle, CreateFillQuerySaveLoadDrop) {
  const size_t kIterations = kSanitized ? 30 : 120;
  const std::string path = testing::TempDir() + "stress_lifecycle.bin";
  for (size_t iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    const StorageDataType storage = kStorageDataTypes[iteration % 3];
    const SpaceType space = fixtures::kSpaces[(iteration / 3) % 3];
    auto index = fixtures::makeIndex(storage, space, 8, 8, 40, 1, iteration);
    auto vectors = fixtures::randomVectors(200, 8, iteration, 0.0f, 1.0f);
    index->addItems(vectors, {}, 4);
    index->markDeleted(3);
    auto queries = fixtures::randomVectors(20, 8, iteration + 1, 0.0f, 1.0f);
    auto [ids, distances] = index->query(queries, 5, 4, -1);

    std::unique_ptr<Index> loaded;
    if (iteration % 10 == 0) {
      index->saveIndex(path);
      loaded = loadIndexFromStream(std::make_shared<FileInputStream>(path));
    } else {
      auto out = std::make_shared<MemoryOutputStream>();
      index->saveIndex(std::shared_ptr<OutputStream>(out));
      loaded = loadIndexFromStream(std::make_shared<MemoryInputStream>(out->contents()));
    }
    index.reset();
    auto [loadedIds, loadedDistances] = loaded->query(queries, 5, 4, -1);
    ASSERT_EQ(loadedIds.data, ids.data);
    ASSERT_EQ(loadedDistances.data, distances.data);
    loaded->addItems(fixtures::randomVectors(50, 8, iteration + 2, 0.0f, 1.0f), {}, 4);
    ASSERT_EQ(loaded->getNumElements(), 250u);
  }
  std::remove(path.c_str());
}

// A thousand small indexes of every storage type and space, each created, filled, queried, saved
// (to memory, every hundredth to a file), loaded, grown and dropped; the address build's leak
// checker sees whatever one lifecycle leaves behind, a thousand times over.
TEST(StressLifecycle, ThousandSmallIndexes) {
  constexpr size_t kIterations = 1000;
  constexpr int kDimensions = 4;
  const std::string path = testing::TempDir() + "stress_small_lifecycle.bin";
  for (size_t iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    const StorageDataType storage = kStorageDataTypes[iteration % 3];
    const SpaceType space = fixtures::kSpaces[(iteration / 3) % 3];
    auto index = fixtures::makeIndex(storage, space, kDimensions, 4, 20, 1, iteration);
    index->addItems(fixtures::randomVectors(20, kDimensions, iteration, 0.0f, 1.0f), {}, 2);
    index->addItem(std::vector<float>{0.5f, 0.25f, 0.125f, 1.0f}, 100);
    index->markDeleted(7);
    const std::vector<float> query{0.25f, 0.5f, 0.75f, 1.0f};
    auto [ids, distances] = index->query(query, 5, -1);
    auto queries = fixtures::randomVectors(10, kDimensions, iteration + 1, 0.0f, 1.0f);
    auto [batchIds, batchDistances] = index->query(queries, 3, 2, -1);
    ASSERT_EQ(index->getVector(100).size(), static_cast<size_t>(kDimensions));

    std::unique_ptr<Index> loaded;
    if (iteration % 100 == 0) {
      index->saveIndex(path);
      loaded = loadIndexFromStream(std::make_shared<FileInputStream>(path));
    } else {
      auto out = std::make_shared<MemoryOutputStream>();
      index->saveIndex(std::shared_ptr<OutputStream>(out));
      loaded = loadIndexFromStream(std::make_shared<MemoryInputStream>(out->contents()));
    }
    index.reset();
    auto [loadedIds, loadedDistances] = loaded->query(query, 5, -1);
    ASSERT_EQ(loadedIds, ids);
    ASSERT_EQ(loadedDistances, distances);
    loaded->addItems(fixtures::randomVectors(10, kDimensions, iteration + 2, 0.0f, 1.0f), {}, 2);
    ASSERT_EQ(loaded->getNumElements(), 31u);
    loaded->resizeIndex(64);
  }
  std::remove(path.c_str());
}
