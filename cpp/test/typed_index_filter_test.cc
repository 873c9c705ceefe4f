// The filtered form of searchRows and checkSearchRows, over every storage type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "errors.h"
#include "id_set.h"
#include "typed_index_fixtures.h"

namespace {

using fixtures::describe;

constexpr int kDim = 8;
// Ids run from 0 to 399. Marking every seventh one deletes 58 (0, 7, ... 399) and leaves 342 live,
// the count that the recall limits below depend on.
constexpr size_t kCount = 400;
constexpr StorageDataType kStorageTypes[] = {StorageDataType::Float32, StorageDataType::Float8,
                                             StorageDataType::E4M3, StorageDataType::Float16,
                                             StorageDataType::BFloat16};

struct Filtered {
  std::vector<size_t> ids;
  std::vector<float> distances;
  std::vector<size_t> found;
};

Filtered search(Index& index, const std::vector<float>& flat, int k, int threads, long ef,
                const hnsw::LabelFilter* filter) {
  const size_t rows = flat.size() / kDim;
  // Each query owns k consecutive slots, so result i of query q is at q * k + i. The found counts
  // start at 12345 so that a test can tell whether searchRows wrote them.
  Filtered out{std::vector<size_t>(rows * k), std::vector<float>(rows * k),
               std::vector<size_t>(rows, 12345)};
  index.searchRows(flat.data(), rows, k, threads, ef, filter, out.ids.data(), out.distances.data(),
                   out.found.data());
  return out;
}

struct FilterFixture {
  explicit FilterFixture(StorageDataType storage)
      : index(fixtures::makeIndex(storage, SpaceType::Euclidean, kDim, 12, 100, kCount)),
        queries(fixtures::randomVectors(12, kDim, 4)),
        flat(fixtures::flatten(queries)) {
    const auto rows = fixtures::flatten(fixtures::randomVectors(kCount, kDim, 3));
    std::vector<size_t> assigned(kCount);
    // With no caller ids and one thread on an empty index, row r gets id r, so ids can be compared
    // with plain numbers from here on.
    index->addRows(rows.data(), kCount, nullptr, 0, 1, assigned.data());
    for (size_t id = 0; id < kCount; id += 7) index->markDeleted(id);
  }

  // Has to agree with the marking loop in the constructor; the exact scan relies on it to know
  // which ids are gone.
  bool deleted(size_t id) const { return id % 7 == 0; }

  // The exact k nearest undeleted ids that `filter` allows, ordered by the index's own distance.
  std::vector<size_t> exact(size_t q, int k, const hnsw::LabelFilter& filter) {
    // The query goes through the same conversion as the stored rows, so rounding in a narrow type
    // such as Float8 affects both sides alike.
    const std::vector<float> prepared = fixtures::queryAsStored(*index, queries[q]);
    std::vector<std::pair<double, size_t>> passing;
    for (size_t id = 0; id < kCount; ++id) {
      // Deleted ids must be skipped before getVector is reached, because it throws for them.
      if (deleted(id) || !filter.allows(id)) continue;
      passing.emplace_back(
          fixtures::exactDistance(SpaceType::Euclidean, prepared, index->getVector(id)), id);
    }
    std::sort(passing.begin(), passing.end());
    // A narrow filter may leave fewer than k pairs. Without the min, resize would add made-up
    // (0.0, 0) entries.
    passing.resize(std::min(passing.size(), static_cast<size_t>(k)));
    std::vector<size_t> ids;
    for (const auto& entry : passing) ids.push_back(entry.second);
    return ids;
  }

  // Members are initialised in this order, and flat is built from queries, so queries has to stay
  // declared before it.
  std::unique_ptr<Index> index;
  std::vector<std::vector<float>> queries;
  std::vector<float> flat;
};

TEST(TypedIndexFilter, RowsMatchTheExactFilteredScanAndArePadded) {
  for (const StorageDataType storage : kStorageTypes) {
    FilterFixture fixture(storage);
    // 399 is 57 * 7 and so deleted as well. That leaves 3, 8, 9 and 200: with k = 8 each row finds
    // four ids and has four padded slots.
    const IdSet few({3, 8, 9, 14, 200, 399, 5000});  // 14 deleted, 5000 absent
    const IdSet many(fixtures::sequentialIds(kCount / 2));
    const ExcludedIds denied(many);
    const hnsw::LabelFilter* filters[] = {&few, &many, &denied};
    for (const hnsw::LabelFilter* filter : filters) {
      constexpr int k = 8;
      const Filtered out = search(*fixture.index, fixture.flat, k, 1, 40, filter);
      size_t hits = 0;
      size_t expected = 0;
      for (size_t q = 0; q < fixture.queries.size(); ++q) {
        const std::vector<size_t> truth = fixture.exact(q, k, *filter);
        // The count must be exact even though the neighbours may be approximate. Truth never
        // exceeds k, so passing this assertion also keeps the reads below inside the query's own
        // slots.
        ASSERT_EQ(out.found[q], truth.size()) << describe(storage, SpaceType::Euclidean);
        for (size_t i = 0; i < out.found[q]; ++i) {
          const size_t id = out.ids[q * k + i];
          EXPECT_TRUE(filter->allows(id) && !fixture.deleted(id)) << id;
          if (i > 0) {
            EXPECT_LE(out.distances[q * k + i - 1], out.distances[q * k + i]);
          }
          // Adds 1 or 0, since an id occurs at most once in truth.
          hits += std::count(truth.begin(), truth.end(), id);
        }
        for (size_t i = out.found[q]; i < static_cast<size_t>(k); ++i) {
          EXPECT_EQ(out.ids[q * k + i], Index::kNoNeighbor);
          EXPECT_EQ(out.distances[q * k + i], std::numeric_limits<float>::infinity());
        }
        expected += truth.size();
      }
      // Recall is pooled over the 12 queries. For `few`, 12 * 4 = 48 ids are expected and at least
      // 46 must be hit.
      EXPECT_GE(static_cast<double>(hits) / static_cast<double>(expected), 0.95)
          << describe(storage, SpaceType::Euclidean);
    }
  }
}

TEST(TypedIndexFilter, WorkerCountsGiveTheSameRows) {
  FilterFixture fixture(StorageDataType::Float32);
  const IdSet many(fixtures::sequentialIds(300));
  const ExcludedIds denied(many);
  const hnsw::LabelFilter* filters[] = {&many, &denied};
  for (const hnsw::LabelFilter* filter : filters) {
    const Filtered one = search(*fixture.index, fixture.flat, 5, 1, 30, filter);
    const Filtered four = search(*fixture.index, fixture.flat, 5, 4, 30, filter);
    // Exact equality, distances included: splitting the queries over four workers may change
    // neither a result nor the row it lands in.
    EXPECT_EQ(one.ids, four.ids);
    EXPECT_EQ(one.distances, four.distances);
    EXPECT_EQ(one.found, four.found);
  }
}

TEST(TypedIndexFilter, NullFilterIsTheUnfilteredSearch) {
  FilterFixture fixture(StorageDataType::Float32);
  const size_t rows = fixture.queries.size();
  std::vector<size_t> ids(rows * 6);
  std::vector<float> distances(rows * 6);
  // The overload without filter and found counts gives the reference result.
  fixture.index->searchRows(fixture.flat.data(), rows, 6, 1, 20, ids.data(), distances.data());
  const Filtered out = search(*fixture.index, fixture.flat, 6, 1, 20, nullptr);
  EXPECT_EQ(out.ids, ids);
  EXPECT_EQ(out.distances, distances);
  // The found counts are left alone; a k beyond the live elements is the recall error.
  EXPECT_EQ(out.found, std::vector<size_t>(rows, 12345));
  // k = 400 exceeds the 342 live elements, though not the 400 stored ones.
  EXPECT_THROW(search(*fixture.index, fixture.flat, kCount, 1, -1, nullptr), RecallError);
}

TEST(TypedIndexFilter, ChecksWithAFilterRefuseAllButTheRecallError) {
  FilterFixture fixture(StorageDataType::Float32);
  const IdSet some({1, 2});
  // k = 800 is twice what the index holds, yet passes with a filter; the same call with a null
  // filter throws.
  EXPECT_NO_THROW(fixture.index->checkSearchRows(3, kCount * 2, -1, &some));
  EXPECT_THROW(fixture.index->checkSearchRows(3, kCount * 2, -1, nullptr), RecallError);
  EXPECT_THROW_MESSAGE(fixture.index->checkSearchRows(3, 20, 10, &some), std::runtime_error,
                       "queryEf must be equal to or greater than the requested number of "
                       "neighbors");
  EXPECT_THROW(fixture.index->checkSearchRows(3, -1, -1, &some), std::invalid_argument);
  // More than the index holds: every row has what passes, then padding.
  const Filtered out = search(*fixture.index, fixture.flat, 1000, 1, -1, &some);
  // Ids 1 and 2 are both live, so each row finds two. Padding in the first row then runs from slot
  // 2 to slot 999.
  EXPECT_EQ(out.found, std::vector<size_t>(fixture.queries.size(), 2));
  EXPECT_EQ(out.ids[2], Index::kNoNeighbor);
  EXPECT_EQ(out.ids[999], Index::kNoNeighbor);
}

}  // namespace
