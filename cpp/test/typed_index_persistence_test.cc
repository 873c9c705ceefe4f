/*
 * Saves indexes to memory or to a file, loads them back and checks that the copy behaves like the
 * original. Most tests go through saved, which returns the bytes, and reading, which wraps bytes
 * in a fresh stream for loadIndexFromStream; expectSameIndex then compares settings, ids, vectors
 * and query results. Other tests cut the header off or edit single bytes of it to pin which errors
 * loading raises. The rest cover what a loaded index does next: growing, handing out ids, or
 * refusing changes in search-only mode.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index_factory.h"
#include "metadata.h"
#include "streams.h"
#include "typed_index.h"
#include "typed_index_fixtures.h"

using fixtures::describe;
using fixtures::kSpaces;
using fixtures::makeIndex;
using fixtures::Rows;

namespace {

std::string saved(Index& index) {
  auto stream = std::make_shared<MemoryOutputStream>();
  index.saveIndex(std::shared_ptr<OutputStream>(stream));
  return stream->contents();
}

// Each call builds a new stream over its own copy of the bytes, so one saved string can be loaded
// repeatedly, with edits in between.
std::shared_ptr<InputStream> reading(std::string bytes) {
  return std::make_shared<MemoryInputStream>(std::move(bytes));
}

// Everything a user can observe of two indexes agrees, including which ids are marked.
void expectSameIndex(Index& original, Index& loaded, const std::set<size_t>& deleted,
                     const Rows& queries) {
  EXPECT_EQ(loaded.getSpace(), original.getSpace());
  EXPECT_EQ(loaded.getNumDimensions(), original.getNumDimensions());
  EXPECT_EQ(loaded.getStorageDataType(), original.getStorageDataType());
  EXPECT_EQ(loaded.getM(), original.getM());
  EXPECT_EQ(loaded.getEfConstruction(), original.getEfConstruction());
  EXPECT_EQ(loaded.getMaxElements(), original.getMaxElements());
  EXPECT_EQ(loaded.getNumElements(), original.getNumElements());
  EXPECT_EQ(fixtures::largestNormOf(loaded), fixtures::largestNormOf(original));
  // The two nested calls recover the concrete type of each index separately, so the lambda bodies
  // must compile for every pairing of storage types, not just equal ones.
  fixtures::withTyped(loaded, [&](auto& typed) {
    fixtures::withTyped(original, [&](auto& other) {
      EXPECT_EQ(typed.usesInnerProductTransform(), other.usesInnerProductTransform());
    });
  });

  std::vector<size_t> ids = original.getIDs();
  std::vector<size_t> loadedIds = loaded.getIDs();
  // Compared as sets, so the order in which getIDs lists them is not part of the contract.
  EXPECT_EQ(std::set<size_t>(loadedIds.begin(), loadedIds.end()),
            std::set<size_t>(ids.begin(), ids.end()));
  for (size_t id : ids) {
    // A marked id must still be listed but refuse to give its vector, which shows that the mark
    // itself was saved.
    if (deleted.count(id)) {
      EXPECT_THROW(loaded.getVector(id), std::runtime_error) << id;
    } else {
      EXPECT_EQ(loaded.getVector(id), original.getVector(id)) << id;
    }
  }
  // Both searches use one thread and the same ef of 40. Ids and distances must then match exactly,
  // with no tolerance, so a graph restored with different links could fail here.
  auto [originalIds, originalDistances] = original.query(queries, 5, 1, 40);
  auto [sameIds, sameDistances] = loaded.query(queries, 5, 1, 40);
  EXPECT_EQ(sameIds.data, originalIds.data);
  EXPECT_EQ(sameDistances.data, originalDistances.data);
  for (size_t id : sameIds.data) EXPECT_EQ(deleted.count(id), 0u);
}

}  // namespace

TEST(TypedIndexPersistence, RoundTripsEveryStorageTypeAndSpace) {
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
      auto index = makeIndex(storage, space, 6, 8, 40, 300, 3);
      Rows vectors = fixtures::randomVectors(120, 6, 21);
      std::vector<size_t> ids;
      // Ids start at 16777217, which is 2^24 + 1, the first whole number a 32-bit float cannot
      // hold, and are spaced 1000003 apart. They are far from row numbers, so a loader that
      // confused ids with positions would be caught.
      for (size_t i = 0; i < vectors.size(); ++i) ids.push_back(i * 1000003 + (1u << 24) + 1);
      index->addItems(vectors, ids, -1);
      std::set<size_t> deleted = {ids[3], ids[50], ids[119]};
      for (size_t id : deleted) index->markDeleted(id);
      const Rows queries = fixtures::randomVectors(20, 6, 22);

      const std::string bytes = saved(*index);
      ASSERT_GE(bytes.size(), 19u);
      EXPECT_EQ(bytes.substr(0, 4), "BRON");

      std::unique_ptr<Index> loaded = loadIndexFromStream(reading(bytes));
      // Must run before the loaded index is changed below, as must the byte comparison after it.
      expectSameIndex(*index, *loaded, deleted, queries);
      // Saving the loaded index gives the same bytes.
      EXPECT_EQ(saved(*loaded), bytes);

      // The loaded index goes on working: new vectors, unmarking, growth.
      loaded->unmarkDeleted(ids[50]);
      // Compared with the converted input because the original index still has this id marked and
      // would throw. The vector's data therefore has to survive both marking and saving.
      EXPECT_EQ(loaded->getVector(ids[50]), fixtures::queryAsStored(*loaded, vectors[50]));
      Rows more = fixtures::randomVectors(300, 6, 23);
      // Automatic ids continue from the element count, 120, well below the caller's ids, so
      // nothing is replaced. 120 + 300 = 420 rows exceed the loaded capacity of 300 and force
      // growth to exactly 420.
      loaded->addItems(more, {}, -1);
      EXPECT_EQ(loaded->getNumElements(), 420u);
      EXPECT_EQ(loaded->getMaxElements(), 420u);
    }
  }
}

TEST(TypedIndexPersistence, AutomaticIdsContinueAfterTheLoadedElements) {
  auto index = makeIndex(StorageDataType::Float32, SpaceType::Euclidean, 2);
  index->addItems(Rows{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, {}, -1);
  std::unique_ptr<Index> loaded = loadIndexFromStream(reading(saved(*index)));
  // The five saved rows hold ids 0 to 4. A counter restarting at 0 would replace the first row
  // instead of adding one.
  EXPECT_EQ(loaded->addItem({5, 0}, std::nullopt), 5u);
  EXPECT_EQ(loaded->getEF(), 10);
  EXPECT_EQ(loaded->getNumThreads(), static_cast<int>(std::thread::hardware_concurrency()));
}

TEST(TypedIndexPersistence, EmptyIndexRoundTripsAndAcceptsVectors) {
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
      auto index = makeIndex(storage, space, 3, 12, 200, 7);
      std::unique_ptr<Index> loaded = loadIndexFromStream(reading(saved(*index)));
      EXPECT_EQ(loaded->getNumElements(), 0u);
      // The capacity is restored as saved, even with no elements to fill it.
      EXPECT_EQ(loaded->getMaxElements(), 7u);
      EXPECT_TRUE(loaded->getIDs().empty());
      EXPECT_THROW(loaded->query(std::vector<float>{0.5f, 0.5f, 0.5f}, 1, -1), RecallError);
      EXPECT_EQ(loaded->addItems(Rows{{0.5f, 0, 0}, {0, 0.5f, 0}}, {}, -1),
                (std::vector<size_t>{0, 1}));
      auto [ids, distances] = loaded->query(std::vector<float>{0, 0.5f, 0}, 1, -1);
      // Row 1 wins in every space: for the inner product its distance is about 1 - 0.25 = 0.75,
      // against 1 for row 0.
      EXPECT_EQ(ids[0], 1u);
    }
  }
}

TEST(TypedIndexPersistence, InnerProductKeepsItsLargestNorm) {
  auto index = makeIndex(StorageDataType::Float32, SpaceType::InnerProduct, 2);
  index->addItems(Rows{{3, 4}, {0, 1}}, {}, -1);
  ASSERT_EQ(fixtures::largestNormOf(*index), 5.0f);
  std::unique_ptr<Index> loaded = loadIndexFromStream(reading(saved(*index)));
  EXPECT_EQ(fixtures::largestNormOf(*loaded), 5.0f);
  // Later insertions take their factor from the restored norm.
  auto& typed = dynamic_cast<Float32Index&>(*loaded);
  EXPECT_TRUE(typed.usesInnerProductTransform());
  const float shorter[] = {0, 3};
  // sqrt(5^2 - 3^2) = 4. Had the norm been lost, this vector would itself be the longest and the
  // factor 0.
  EXPECT_FLOAT_EQ(typed.getDotFactorAndUpdateNorm(shorter), 4.0f);

  // An index built without the transform loads without it.
  auto plain =
      makeIndex(StorageDataType::Float32, SpaceType::InnerProduct, 2, 12, 200, 1, 1, false);
  plain->addItems(Rows{{3, 4}}, {}, -1);
  std::unique_ptr<Index> plainLoaded = loadIndexFromStream(reading(saved(*plain)));
  EXPECT_FALSE(dynamic_cast<Float32Index&>(*plainLoaded).usesInnerProductTransform());
  // The plain inner-product distance: 1 - (1 * 3 + 0 * 4) = -2.
  EXPECT_FLOAT_EQ(plainLoaded->getDistance({1, 0}, {3, 4}), -2.0f);
}

TEST(TypedIndexPersistence, BareGraphBodyNeedsTheCallersParameters) {
  auto index = makeIndex(StorageDataType::Float32, SpaceType::Cosine, 4);
  Rows vectors = fixtures::randomVectors(30, 4, 31);
  index->addItems(vectors, {}, -1);
  // Dropping the header leaves only the graph body, which does not say what space or dimension
  // count it was built for.
  const std::string body = saved(*index).substr(brontel::Metadata::kHeaderSize);

  EXPECT_THROW(
      {
        try {
          // The inner try checks the message and then rethrows, so that the surrounding
          // EXPECT_THROW can check the type.
          loadIndexFromStream(reading(body));
        } catch (const std::domain_error& error) {
          EXPECT_STREQ(error.what(),
                       "The provided file contains no Brontel parameter metadata. Please specify "
                       "the number of dimensions, SpaceType, and StorageDataType that this index "
                       "contains.");
          throw;
        }
      },
      std::domain_error);
  EXPECT_THROW(loadIndexWithHeader(nullptr, reading(body)), std::domain_error);

  // The caller supplies only space, dimensions and the search-only flag. M, efConstruction and the
  // capacity are compared next, so they have to come from the body.
  Float32Index loaded(reading(body), SpaceType::Cosine, 4, false);
  expectSameIndex(*index, loaded, {}, fixtures::randomVectors(10, 4, 32));
  EXPECT_EQ(loaded.addItem(vectors[0], std::nullopt), 30u);

  // The stream constructor refuses a body of another storage type.
  EXPECT_THROW(E4M3Index(reading(body), SpaceType::Cosine, 4, false), std::domain_error);
}

TEST(TypedIndexPersistence, RefusesHeadersThatDoNotDescribeTheBody) {
  auto index = makeIndex(StorageDataType::Float8, SpaceType::Euclidean, 2);
  index->addItem({0.5f, 0.5f}, std::nullopt);
  std::string bytes = saved(*index);
  // Byte 13 of the header holds the storage type, byte 12 the space, and byte 8 is part of the
  // dimension count. Each edit is undone before the next, so every load meets a single wrong
  // value.
  bytes[13] = 7;
  try {
    loadIndexFromStream(reading(bytes));
    ADD_FAILURE() << "no exception";
  } catch (const std::domain_error& error) {
    EXPECT_STREQ(error.what(), "Unknown storage data type: 7");
  }
  // A header naming another storage type or dimension count than its body: the record sizes do
  // not match.
  bytes[13] = static_cast<char>(StorageDataType::Float32);
  // Two Float32 values take 8 bytes where the Float8 body stores 2.
  EXPECT_THROW(loadIndexFromStream(reading(bytes)), std::domain_error);
  bytes[13] = static_cast<char>(StorageDataType::Float8);
  bytes[8] = 3;
  // Three Float8 values would take 3 bytes per vector, not 2.
  EXPECT_THROW(loadIndexFromStream(reading(bytes)), std::domain_error);
  // An unknown space or a dimension count below 1 is refused by the constructor.
  bytes[8] = 2;
  bytes[12] = 5;
  try {
    // This refusal is a runtime_error, whereas the mismatches above are domain_error, which
    // derives from logic_error and would not be caught here.
    loadIndexFromStream(reading(bytes));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Space must be one of Euclidean, InnerProduct, or Cosine.");
  }
  bytes[12] = 0;
  bytes[8] = 0;
  EXPECT_THROW(loadIndexFromStream(reading(bytes)), std::runtime_error);
  bytes[8] = 2;
  // With all bytes restored the same string loads again, so the refusals above came from the edits
  // alone.
  EXPECT_EQ(loadIndexFromStream(reading(bytes))->getNumElements(), 1u);
}

TEST(TypedIndexPersistence, SearchOnlyIndexAnswersQueriesButRefusesChanges) {
  auto index = makeIndex(StorageDataType::Float32, SpaceType::Euclidean, 2);
  index->addItems(Rows{{0, 0}, {1, 0}, {0, 1}}, {}, -1);
  const std::string body = saved(*index).substr(brontel::Metadata::kHeaderSize);
  // The final true selects search-only mode.
  Float32Index searchOnly(reading(body), SpaceType::Euclidean, 2, true);
  auto [ids, distances] = searchOnly.query(std::vector<float>{1, 0}, 1, -1);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(searchOnly.getNumElements(), 3u);
  // The ids cannot be listed although three elements are present, yet the query above still
  // reports its result by id.
  EXPECT_TRUE(searchOnly.getIDs().empty());
  try {
    searchOnly.getVector(1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "getDataByLabel is not supported in search only mode");
  }
  EXPECT_THROW(searchOnly.markDeleted(1), std::runtime_error);
  EXPECT_THROW(searchOnly.addItem({2, 2}, std::nullopt), std::runtime_error);
  // The refused insertion must not have changed the element count.
  EXPECT_EQ(searchOnly.getNumElements(), 3u);
}

TEST(TypedIndexPersistence, SavesToAndLoadsFromFiles) {
  auto index = makeIndex(StorageDataType::E4M3, SpaceType::InnerProduct, 5);
  Rows vectors = fixtures::randomVectors(40, 5, 41);
  index->addItems(vectors, {}, -1);
  const std::string path = testing::TempDir() + "typed_index_persistence_test.bin";
  index->saveIndex(path);
  {
    // The inner scope destroys the loaded index and its file stream before the file is removed;
    // some platforms do not delete a file that is still open.
    std::unique_ptr<Index> loaded = loadIndexFromStream(std::make_shared<FileInputStream>(path));
    expectSameIndex(*index, *loaded, {}, fixtures::randomVectors(10, 5, 42));
  }
  std::remove(path.c_str());

  const std::string unwritable = testing::TempDir() + "no/such/directory/index.bin";
  try {
    index->saveIndex(unwritable);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    // rfind with position 0 tests for a prefix. The errno value after it is left unchecked, and
    // the next line looks for the path behind it.
    EXPECT_EQ(std::string(error.what()).rfind("Failed to open file for writing (errno ", 0), 0u);
    EXPECT_NE(std::string(error.what()).find("): " + unwritable), std::string::npos);
  }
}
