// Read-only views of saved index files: the same answers as a loaded index, every change refused,
// copies saved, mappings shared, and searches that stay inside the mapping when the file is
// rewritten under them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "index_factory.h"
#include "mapped_file.h"
#include "persistence_test_util.h"
#include "stream_test_util.h"
#include "typed_index_fixtures.h"

namespace {

using fixtures::Rows;

// Odd, so that the kernels' tails and every storage type's unaligned vectors are read.
constexpr int kDimensions = 7;
constexpr size_t kElements = 300;

// An index of kElements random rows with ids 0.., ids 3 and 200 marked deleted unless `unmarked`,
// saved at `path`.
Rows saveIndexAt(const std::string& path, StorageDataType storage, SpaceType space,
                 bool unmarked = false) {
  Rows rows = fixtures::randomVectors(kElements, kDimensions, 11);
  auto index = fixtures::makeIndex(storage, space, kDimensions, 6, 40, kElements + 50);
  index->addItems(rows, fixtures::sequentialIds(kElements), 1);
  if (!unmarked) {
    index->markDeleted(3);
    index->markDeleted(200);
  }
  index->saveIndex(path);
  return rows;
}

std::unique_ptr<Index> loadIndexAt(const std::string& path) {
  return loadIndexFromStream(std::make_shared<FileInputStream>(path));
}

std::string readFile(const std::string& path) {
  auto stream = std::make_shared<FileInputStream>(path);
  std::string bytes(static_cast<size_t>(stream->getTotalLength()), '\0');
  stream->read(&bytes[0], static_cast<long long>(bytes.size()));
  return bytes;
}

// The answers of `index` to `queries`: ids and distances, k of each per query.
std::vector<std::tuple<std::vector<size_t>, std::vector<float>>> answers(Index& index,
                                                                         const Rows& queries,
                                                                         int k) {
  std::vector<std::tuple<std::vector<size_t>, std::vector<float>>> all;
  for (const auto& query : queries) all.push_back(index.query(query, k, -1));
  return all;
}

TEST(View, AnswersAndReadsAsALoadedIndexDoes) {
  TempDir directory;
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : fixtures::kSpaces) {
      const std::string where = fixtures::describe(storage, space);
      const std::string path = directory.file(where);
      const Rows rows = saveIndexAt(path, storage, space);
      auto loaded = loadIndexAt(path);
      auto view = viewIndexFile(path);
      const Rows queries = fixtures::randomVectors(25, kDimensions, 5);
      for (long ef : {-1L, 50L}) {
        view->setEF(ef < 0 ? 10 : static_cast<size_t>(ef));
        loaded->setEF(ef < 0 ? 10 : static_cast<size_t>(ef));
        EXPECT_EQ(answers(*view, queries, 10), answers(*loaded, queries, 10)) << where;
      }
      const auto viewBatch = view->query(queries, 7, 1, 30);
      const auto loadedBatch = loaded->query(queries, 7, 1, 30);
      EXPECT_EQ(std::get<0>(viewBatch).data, std::get<0>(loadedBatch).data) << where;
      EXPECT_EQ(std::get<1>(viewBatch).data, std::get<1>(loadedBatch).data) << where;
      for (size_t id : {size_t{0}, size_t{17}, kElements - 1}) {
        EXPECT_EQ(view->getVector(id), loaded->getVector(id)) << where << " id " << id;
      }
      EXPECT_THROW(view->getVector(3), std::runtime_error) << where << ": marked deleted";
      std::vector<size_t> viewIds = view->getIDs(), loadedIds = loaded->getIDs();
      std::sort(viewIds.begin(), viewIds.end());
      std::sort(loadedIds.begin(), loadedIds.end());
      EXPECT_EQ(viewIds, loadedIds) << where;
      EXPECT_EQ(view->getNumElements(), kElements) << where;
      EXPECT_EQ(view->getMaxElements(), loaded->getMaxElements()) << where;
      EXPECT_EQ(view->getM(), 6u) << where;
      EXPECT_EQ(view->getEfConstruction(), 40u) << where;
      EXPECT_EQ(view->getSpace(), space) << where;
      EXPECT_EQ(view->getStorageDataType(), storage) << where;
      EXPECT_LT(view->memoryBytes(), loaded->memoryBytes()) << where << ": records are mapped";
      EXPECT_EQ(fixtures::savedBytes(*view), readFile(path)) << where;
    }
  }
}

TEST(View, RefusesEveryChangeAndStaysAsItWas) {
  TempDir directory;
  const std::string path = directory.file("index");
  const Rows rows = saveIndexAt(path, StorageDataType::Float32, SpaceType::Euclidean);
  auto view = viewIndexFile(path);
  const Rows queries = fixtures::randomVectors(10, kDimensions, 9);
  const auto before = answers(*view, queries, 5);
  const std::string prefix = "This index is a read-only view of \"" + path + "\"; ";
  struct Refusal {
    std::string name;
    std::function<void()> change;
    std::string message;
  };
  std::vector<float> flat = fixtures::flatten(Rows(rows.begin(), rows.begin() + 2));
  size_t assigned[2];
  const std::vector<Refusal> refusals = {
      {"addItem", [&] { view->addItem(rows[0], 5000); }, "adding elements"},
      {"addItem of a present id", [&] { view->addItem(rows[1], 0); }, "adding elements"},
      {"addItems", [&] { view->addItems(Rows(rows.begin(), rows.begin() + 3), {}, 2); },
       "adding elements"},
      {"addRows", [&] { view->addRows(flat.data(), 2, nullptr, 0, 1, assigned); },
       "adding elements"},
      {"addRows of no rows", [&] { view->addRows(flat.data(), 0, nullptr, 0, 1, assigned); },
       "adding elements"},
      {"markDeleted", [&] { view->markDeleted(1); }, "marking elements deleted"},
      {"markDeleted of a marked id", [&] { view->markDeleted(3); }, "marking elements deleted"},
      {"unmarkDeleted", [&] { view->unmarkDeleted(3); }, "unmarking deleted elements"},
      {"resizeIndex up", [&] { view->resizeIndex(kElements * 4); }, "resizing"},
      {"resizeIndex down", [&] { view->resizeIndex(1); }, "resizing"},
  };
  for (const Refusal& refusal : refusals) {
    try {
      refusal.change();
      ADD_FAILURE() << refusal.name << " was allowed";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), prefix + refusal.message + " is not allowed.") << refusal.name;
    }
    EXPECT_EQ(view->getNumElements(), kElements) << refusal.name;
    EXPECT_EQ(answers(*view, queries, 5), before) << refusal.name;
  }
  EXPECT_EQ(view->getMaxElements(), kElements + 50);
  EXPECT_THROW(view->getVector(3), std::runtime_error) << "still marked";
  EXPECT_EQ(view->getVector(1), rows[1]) << "still present";
  // A query parameter, not part of the file.
  view->setEF(64);
  EXPECT_EQ(view->getEF(), 64);
}

TEST(View, SavesCopiesAndSurvivesASaveOverItsOwnFile) {
  TempDir directory;
  const std::string path = directory.file("index");
  saveIndexAt(path, StorageDataType::Float16, SpaceType::Cosine);
  const std::string original = readFile(path);
  auto view = viewIndexFile(path);
  const Rows queries = fixtures::randomVectors(10, kDimensions, 4);
  const auto before = answers(*view, queries, 5);

  view->saveIndex(directory.file("copy"));
  EXPECT_EQ(readFile(directory.file("copy")), original);
  // Replaced by rename: the view keeps reading the old file, which lives while it is mapped.
  view->saveIndex(path);
  EXPECT_EQ(readFile(path), original);
  EXPECT_EQ(answers(*view, queries, 5), before);
  auto again = viewIndexFile(path);
  EXPECT_EQ(answers(*again, queries, 5), before);
  // Another index saved over the viewed file replaces it the same way.
  auto other = fixtures::makeIndex(StorageDataType::Float32, SpaceType::Euclidean, kDimensions);
  other->addItems(fixtures::randomVectors(5, kDimensions, 1), {}, 1);
  other->saveIndex(path);
  EXPECT_EQ(answers(*view, queries, 5), before);
  EXPECT_EQ(viewIndexFile(path)->getNumElements(), 5u);
}

TEST(View, OneMappingPerFileAndProcess) {
  TempDir directory;
  const std::string path = directory.file("index");
  saveIndexAt(path, StorageDataType::Float32, SpaceType::Euclidean);
  auto first = brontel::MappedFile::open(path);
  auto second = brontel::MappedFile::open(path);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->size(), readFile(path).size());
  EXPECT_EQ(std::string(first->data(), first->size()), readFile(path));
  // A replaced file is another file.
  saveIndexAt(directory.file("next"), StorageDataType::Float32, SpaceType::Euclidean);
  ASSERT_EQ(rename(directory.file("next").c_str(), path.c_str()), 0);
  auto third = brontel::MappedFile::open(path);
  EXPECT_NE(third.get(), first.get());
  EXPECT_EQ(std::string(third->data(), third->size()), readFile(path));
  EXPECT_EQ(first->size(), second->size()) << "the old mapping is still readable";
}

TEST(View, OpeningFailsAsLoadingDoes) {
  TempDir directory;
  struct Case {
    std::string name;
    std::string bytes;
  };
  saveIndexAt(directory.file("good"), StorageDataType::Float32, SpaceType::Euclidean);
  const std::string body = readFile(directory.file("good"));
  const std::vector<Case> cases = {
      {"empty", ""},
      {"three bytes", "BRO"},
      {"header only", body.substr(0, 19)},
      {"header of another version", "BRON" + std::string("\x02\0\0\0", 4) + body.substr(8)},
      {"cut in the records", body.substr(0, 19 + 96 + 50)},
      {"cut in the sections", body.substr(0, body.size() - 3)},
      {"one byte too many", body + "x"},
      {"no header", body.substr(19)},
  };
  auto message = [](const std::function<void()>& open) {
    try {
      open();
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("(opened)");
  };
  for (const Case& c : cases) {
    const std::string path = directory.file("case");
    writeFile(path, c.bytes);
    const std::string loading = message([&] { loadIndexAt(path); });
    EXPECT_NE(loading, "(opened)") << c.name;
    EXPECT_EQ(message([&] { viewIndexFile(path); }), loading) << c.name;
  }
  const std::string missing = directory.file("missing");
  EXPECT_EQ(message([&] { viewIndexFile(missing); }), message([&] { loadIndexAt(missing); }));
  EXPECT_EQ(message([&] { viewIndexFile(directory.path()); }),
            message([&] { loadIndexAt(directory.path()); }));
}

// The pages of a private mapping follow the file until written, so a file rewritten in place
// changes what the view reads after its checks. Level-0 lists full of ids past the elements, and
// counts past the capacity, must not take a search outside the mapping.
// The same holds for the cosine ranking of an 8-bit Cosine view, which walks the lists by its own
// search and finds hosts in them.
class ViewRewritten : public ::testing::TestWithParam<std::tuple<StorageDataType, SpaceType>> {};

TEST_P(ViewRewritten, FileRewrittenInPlaceKeepsSearchesInBounds) {
  const auto [storage, space] = GetParam();
  TempDir directory;
  const std::string path = directory.file("index");
  const Rows rows = saveIndexAt(path, storage, space, true);
  auto view = viewIndexFile(path);
  const std::string bytes = readFile(path);
  const size_t body = 19;
  const uint64_t count = persistence_test::fieldAt<uint64_t>(bytes, body + 16);
  const uint64_t recordSize = persistence_test::fieldAt<uint64_t>(bytes, body + 24);
  const uint64_t baseDegree = persistence_test::fieldAt<uint64_t>(bytes, body + 64);
  ASSERT_EQ(count, kElements);

  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::mt19937 random(1);
  for (uint64_t id = 0; id < count; ++id) {
    const size_t record = body + persistence_test::kRecords + id * recordSize;
    // Every other record claims the largest count a list header can hold.
    const uint16_t listCount = id % 2 == 0 ? 0xFFFF : static_cast<uint16_t>(baseDegree);
    ASSERT_EQ(pwrite(fd, &listCount, sizeof(listCount), static_cast<off_t>(record)), 2);
    for (uint64_t slot = 0; slot < baseDegree; ++slot) {
      // Ids far past the elements, and some just past them.
      const uint32_t neighbor =
          slot % 3 == 0 ? static_cast<uint32_t>(random()) : static_cast<uint32_t>(count + slot);
      ASSERT_EQ(pwrite(fd, &neighbor, 4, static_cast<off_t>(record + 4 + slot * 4)), 4);
    }
  }
  close(fd);

  const Rows queries = fixtures::randomVectors(30, kDimensions, 2);
  for (const auto& query : queries) {
    // The upper levels were copied at opening, so the descent still reaches some element; level
    // 0 then offers nothing in range beyond it.
    const auto [ids, distances] = view->query(query, 1, 20);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_LT(ids[0], kElements);
    if (space == SpaceType::Cosine) {
      // Unfiltered, the row is full: the id is one the view holds.
      size_t id = 0;
      float distance = 0;
      view->searchRows(query.data(), 1, 1, 1, 20, nullptr, SearchRanking::kCosine, &id, &distance,
                       nullptr);
      EXPECT_LT(id, kElements);
    }
  }
  // The vectors themselves were not rewritten.
  if (storage == StorageDataType::Float32) {
    EXPECT_EQ(view->getVector(7), rows[7]);
  }
  // Opening the rewritten file again is refused, as loading it is.
  std::string viewing, loading;
  try {
    viewIndexFile(path);
  } catch (const std::runtime_error& error) {
    viewing = error.what();
  }
  try {
    loadIndexAt(path);
  } catch (const std::runtime_error& error) {
    loading = error.what();
  }
  EXPECT_EQ(viewing, loading);
  EXPECT_NE(loading.find("neighbors on level 0"), std::string::npos) << loading;
}

INSTANTIATE_TEST_SUITE_P(
    View, ViewRewritten,
    ::testing::Values(std::make_tuple(StorageDataType::Float32, SpaceType::Euclidean),
                      std::make_tuple(StorageDataType::Float8, SpaceType::Cosine)));

}  // namespace
