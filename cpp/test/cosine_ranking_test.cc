// The cosine ranking of stored vectors (SearchRanking::kCosine): the reciprocal norms it divides
// by (spaces8.h), searches against an exact scan by the cosine of the decoded vectors, and the
// norms kept through replacement, saving and loading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ratio>
#include <stdexcept>
#include <string>
#include <vector>

#include "e4m3.h"
#include "id_set.h"
#include "spaces8.h"
#include "streams.h"
#include "typed_index.h"
#include "typed_index_fixtures.h"

using fixtures::flatten;
using fixtures::makeIndex;
using fixtures::randomVectors;
using fixtures::Rows;

namespace {

// The storage types for which the tests expect a Cosine index to keep reciprocal norms.
constexpr StorageDataType kOneByteTypes[] = {StorageDataType::Float8, StorageDataType::E4M3};

// 1 / |v| in double of decoded values; 0 for a zero vector.
double reciprocalNorm(const std::vector<double>& values) {
  double sum = 0.0;
  for (double value : values) sum += value * value;
  // Returning 0 for a zero vector makes the term dot * reciprocal vanish, so its distance is
  // exactly 1 and not a NaN from 0 * infinity.
  return sum == 0.0 ? 0.0 : 1.0 / std::sqrt(sum);
}

// One row's k ids and distances.
struct Found {
  std::vector<size_t> ids;
  std::vector<float> distances;
};

// searchRows of one query with `ranking` (and `filter`, if any).
Found search(Index& index, const std::vector<float>& query, int k, long ef, SearchRanking ranking,
             const hnsw::LabelFilter* filter = nullptr) {
  // Both vectors get their full length here because searchRows writes through raw pointers.
  Found found{std::vector<size_t>(k), std::vector<float>(k)};
  // Written by a filtered search only.
  size_t count = static_cast<size_t>(k);
  index.searchRows(query.data(), 1, k, 1, ef, filter, ranking, found.ids.data(),
                   found.distances.data(), &count);
  // The count starts at k, so an unfiltered search passes unchanged. With a filter this demands k
  // results, so the filter must admit at least k stored ids.
  EXPECT_EQ(count, static_cast<size_t>(k));
  return found;
}

// The exact k nearest live ids by 1 - q'.v / |v|, q' the query normalised in float (never rounded
// into the storage type) and v each stored vector decoded, in double; with their distances.
struct Exact {
  std::vector<size_t> ids;
  std::vector<double> distances;
};

// Needs k to be no larger than the number of ids, since the first k entries are read without a
// check. The ids must be live in the index.
Exact exactCosineScan(Index& index, const std::vector<size_t>& ids, const std::vector<float>& query,
                      size_t k) {
  const std::vector<float> prepared = fixtures::asStored<float, std::ratio<1, 1>>(query, true);
  std::vector<std::pair<double, size_t>> all;
  for (size_t id : ids) {
    // Reads the vector back from the index, so the scan ranks what storage rounding left and not
    // the row that was added.
    const std::vector<float> stored = index.getVector(id);
    double dot = 0.0;
    std::vector<double> values(stored.begin(), stored.end());
    for (size_t i = 0; i < stored.size(); ++i) dot += static_cast<double>(prepared[i]) * stored[i];
    all.emplace_back(1.0 - dot * reciprocalNorm(values), id);
  }
  // Pairs sort by distance and then by id, so equal distances list the smaller id first.
  std::sort(all.begin(), all.end());
  Exact exact;
  for (size_t i = 0; i < k; ++i) {
    exact.ids.push_back(all[i].second);
    exact.distances.push_back(all[i].first);
  }
  return exact;
}

// Expects `found` to be `exact`: the same distances to float precision, and the same ids except
// where two distances tie to that precision.
void expectExact(const Found& found, const Exact& exact) {
  // Stops this helper on a length mismatch, before the loop indexes both lists.
  ASSERT_EQ(found.ids.size(), exact.ids.size());
  for (size_t i = 0; i < exact.ids.size(); ++i) {
    EXPECT_NEAR(found.distances[i], exact.distances[i], 1e-6) << "result " << i;
    // The exact distances ascend, so these differences are never negative and need no absolute
    // value. For 0.1, 0.1000005, 0.2 the first two results may swap ids, but the third must match.
    const bool tied =
        (i > 0 && exact.distances[i] - exact.distances[i - 1] < 1e-6) ||
        (i + 1 < exact.ids.size() && exact.distances[i + 1] - exact.distances[i] < 1e-6);
    if (!tied) {
      EXPECT_EQ(found.ids[i], exact.ids[i]) << "result " << i;
    }
  }
}

// Takes the dimension from the first row, so rows must not be empty. Ids are the row positions:
// the tests below rely on row 17 having id 17.
std::unique_ptr<Index> cosineIndex(StorageDataType storage, const Rows& rows) {
  auto index =
      makeIndex(storage, SpaceType::Cosine, static_cast<int>(rows[0].size()), 12, 100, rows.size());
  index->addItems(rows, fixtures::sequentialIds(rows.size()), 1);
  return index;
}

}  // namespace

TEST(CosineRanking, ReciprocalNormsOfStoredVectors) {
  // Worked case: bytes 3 and 4 stand for 3/127 and 4/127, whose length is 5/127, so the reciprocal
  // norm is 25.4. The row with -128 covers the one byte whose value lies beyond -1.
  const struct {
    std::vector<signed char> bytes;
  } float8Cases[] = {{{127, 0, 0, 0}}, {{3, 4}}, {{-128, 127, 1}}, {{0, 0, 0}}, {{1}}};
  for (const auto& c : float8Cases) {
    std::vector<double> values;
    for (signed char b : c.bytes) values.push_back(b / 127.0);
    // Equality is exact: the function must return the float nearest to the double result, so
    // summing in lower precision could fail here.
    EXPECT_EQ(hnsw::float8ReciprocalNorm(c.bytes.data(), c.bytes.size()),
              static_cast<float>(reciprocalNorm(values)))
        << "Float8 of " << c.bytes.size() << " elements starting " << int(c.bytes[0]);
  }
  const struct {
    std::vector<float> values;
  } e4m3Cases[] = {{{1.0f, 0.0f}},
                   {{3.0f, 4.0f}},
                   {{448.0f, -448.0f, 0.001953125f}},
                   {{0.0f, -0.0f}},
                   {{0.375f, 0.25f, 0.0625f}}};
  for (const auto& c : e4m3Cases) {
    std::vector<E4M3> stored;
    std::vector<double> values;
    for (float value : c.values) {
      stored.emplace_back(value);
      // Uses the value decoded from the code, so the expected norm includes any rounding done by
      // the encoder.
      values.push_back(static_cast<float>(stored.back()));
    }
    EXPECT_EQ(hnsw::e4m3ReciprocalNorm(stored.data(), stored.size()),
              static_cast<float>(reciprocalNorm(values)))
        << "E4M3 starting " << c.values[0];
  }
  const E4M3 withNaN[] = {E4M3(1.0f), E4M3(std::numeric_limits<float>::quiet_NaN())};
  // A NaN element has to show in the norm; it must not be mistaken for a zero vector, whose norm
  // entry is 0.
  EXPECT_TRUE(std::isnan(hnsw::e4m3ReciprocalNorm(withNaN, 2)));
}

TEST(CosineRanking, MatchesAnExactScanByTheCosineOfTheStoredVectors) {
  const Rows rows = randomVectors(300, 20, 7, -0.2f, 1.0f);
  const Rows queries = randomVectors(12, 20, 8, -0.2f, 1.0f);
  const std::vector<size_t> ids = fixtures::sequentialIds(rows.size());
  // Admits all the ids, so the filtered search has the same correct answer as the unfiltered one
  // and both can be held to one scan.
  const IdSet everyId(ids);
  for (StorageDataType storage : kOneByteTypes) {
    SCOPED_TRACE(toString(storage));
    auto index = cosineIndex(storage, rows);
    for (const auto& query : queries) {
      const Exact exact = exactCosineScan(*index, ids, query, 10);
      // The graph, with a candidate list as long as the index: every element reached.
      expectExact(search(*index, query, 10, 300, SearchRanking::kCosine), exact);
      // The exact search of a short list of ids.
      expectExact(search(*index, query, 10, 300, SearchRanking::kCosine, &everyId), exact);
    }
    // The default ranking is a different order: by 1 - q'.v, not by the cosine.
    const Found plain = search(*index, queries[0], 10, 300, SearchRanking::kDistance);
    const Found ranked = search(*index, queries[0], 10, 300, SearchRanking::kCosine);
    // The rankings differ because rounding into one byte changes a unit vector's length. For
    // example, (0.6, 0.8) becomes Float8 bytes 76 and 101, of length sqrt(15977) / 127, about
    // 0.995. The default distance keeps that error, while the cosine ranking divides it out.
    EXPECT_NE(plain.distances, ranked.distances);
  }
}

TEST(CosineRanking, DefaultRankingIsTheFilteredSearchsOwn) {
  const Rows rows = randomVectors(200, 12, 3);
  for (StorageDataType storage : kOneByteTypes) {
    SCOPED_TRACE(toString(storage));
    auto index = cosineIndex(storage, rows);
    const std::vector<float> queries = flatten(randomVectors(5, 12, 4));
    // Room for 5 queries with 10 results each, stored one query after another.
    std::vector<size_t> ids(50), rankedIds(50);
    std::vector<float> distances(50), rankedDistances(50);
    index->searchRows(queries.data(), 5, 10, 2, 40, ids.data(), distances.data());
    // With no filter the count pointer may be null. The results must equal those of the shorter
    // overload exactly, distances included.
    index->searchRows(queries.data(), 5, 10, 2, 40, nullptr, SearchRanking::kDistance,
                      rankedIds.data(), rankedDistances.data(), nullptr);
    EXPECT_EQ(ids, rankedIds);
    EXPECT_EQ(distances, rankedDistances);
  }
}

TEST(CosineRanking, ReplacedVectorsUpdateTheirNorms) {
  Rows rows = randomVectors(150, 16, 11, 0.0f, 1.0f);
  for (StorageDataType storage : kOneByteTypes) {
    SCOPED_TRACE(toString(storage));
    auto index = cosineIndex(storage, rows);
    // A short vector along one axis: its stored norm differs from the one it replaces.
    std::vector<float> replacement(16, 0.0f);
    replacement[3] = 1.0f;
    replacement[5] = 0.01f;
    // Adding under an id already in the index replaces that vector, so the index still holds 150
    // elements and the sequential ids still cover it.
    index->addItems(Rows{replacement}, {40}, 1);
    const std::vector<size_t> ids = fixtures::sequentialIds(rows.size());
    const Found found = search(*index, replacement, 5, 150, SearchRanking::kCosine);
    // The candidate list is as long as the index, so the graph search is expected to match the
    // full scan even though element 40 was relinked.
    expectExact(found, exactCosineScan(*index, ids, replacement, 5));
    EXPECT_EQ(found.ids[0], 40u);
  }
}

TEST(CosineRanking, SavedAndLoadedIndexesRankAlike) {
  const Rows rows = randomVectors(250, 24, 5);
  const std::vector<float> queries = flatten(randomVectors(8, 24, 6));
  for (StorageDataType storage : kOneByteTypes) {
    SCOPED_TRACE(toString(storage));
    auto index = cosineIndex(storage, rows);
    std::vector<size_t> ids(80), loadedIds(80);
    std::vector<float> distances(80), loadedDistances(80);
    // Taken before the first cosine search, so that the comparison below also catches a search
    // that alters the saved state.
    const std::string before = fixtures::savedBytes(*index);
    index->searchRows(queries.data(), 8, 10, 1, 30, nullptr, SearchRanking::kCosine, ids.data(),
                      distances.data(), nullptr);
    // The norms live beside the graph, never in the file.
    const std::string bytes = fixtures::savedBytes(*index);
    EXPECT_EQ(bytes, before);
    auto loaded = loadIndexFromStream(std::make_shared<MemoryInputStream>(bytes));
    loaded->searchRows(queries.data(), 8, 10, 1, 30, nullptr, SearchRanking::kCosine,
                       loadedIds.data(), loadedDistances.data(), nullptr);
    // As the file holds no norms, the loaded index must derive them from the stored codes. The
    // candidate list of 30 is shorter than the index, so the search is approximate, yet the same
    // graph and the same norms must give identical results.
    EXPECT_EQ(ids, loadedIds);
    EXPECT_EQ(distances, loadedDistances);
  }
}

TEST(CosineRanking, ZeroStoredVectorIsAtDistanceOne) {
  Rows rows = randomVectors(40, 8, 9);
  rows[17] = std::vector<float>(8, 0.0f);
  for (StorageDataType storage : kOneByteTypes) {
    SCOPED_TRACE(toString(storage));
    auto index = cosineIndex(storage, rows);
    // The filter admits the zero vector alone, so k has to be 1: the search helper expects k
    // results.
    const IdSet onlyZero({17});
    const Found found = search(*index, rows[3], 1, 10, SearchRanking::kCosine, &onlyZero);
    EXPECT_EQ(found.ids[0], 17u);
    // Exact equality is safe to ask for: the reciprocal norm is 0, so the distance is 1 - 0 with
    // no rounding.
    EXPECT_EQ(found.distances[0], 1.0f);
    // A zero query is at distance 1 from everything.
    const Found fromZero = search(*index, rows[17], 5, 40, SearchRanking::kCosine);
    for (float d : fromZero.distances) EXPECT_EQ(d, 1.0f);
  }
}

TEST(CosineRanking, OtherSpacesRefuseAndWiderTypesRankAsByDefault) {
  const Rows rows = randomVectors(60, 10, 2);
  const std::vector<float> query = randomVectors(1, 10, 3)[0];
  for (StorageDataType storage :
       {StorageDataType::Float32, StorageDataType::Float8, StorageDataType::E4M3,
        StorageDataType::Float16, StorageDataType::BFloat16}) {
    // The refusal depends on the space and not on the storage type, so the one-byte types must
    // refuse here as well.
    for (SpaceType space : {SpaceType::Euclidean, SpaceType::InnerProduct}) {
      SCOPED_TRACE(fixtures::describe(storage, space));
      auto index = makeIndex(storage, space, 10, 12, 100, 60);
      index->addItems(rows, {}, 1);
      const std::string message =
          "A cosine ranking needs a Cosine index, but this index is " + toString(space) + ".";
      EXPECT_THROW_MESSAGE(index->checkRanking(SearchRanking::kCosine), std::invalid_argument,
                           message);
      size_t id = 0;
      float distance = 0.0f;
      // searchRows must make the same check itself, with the same message, so a caller that skips
      // checkRanking does not get distances of another kind.
      EXPECT_THROW_MESSAGE(index->searchRows(query.data(), 1, 1, 1, 10, nullptr,
                                             SearchRanking::kCosine, &id, &distance, nullptr),
                           std::invalid_argument, message);
      EXPECT_NO_THROW(index->checkRanking(SearchRanking::kDistance));
    }
  }
  // On a Cosine index the wider types accept the request but must return exactly what the default
  // ranking returns, distances included.
  for (StorageDataType storage :
       {StorageDataType::Float32, StorageDataType::Float16, StorageDataType::BFloat16}) {
    SCOPED_TRACE(toString(storage));
    auto index = cosineIndex(storage, rows);
    const Found plain = search(*index, query, 10, 20, SearchRanking::kDistance);
    const Found ranked = search(*index, query, 10, 20, SearchRanking::kCosine);
    EXPECT_EQ(plain.ids, ranked.ids);
    EXPECT_EQ(plain.distances, ranked.distances);
  }
}

TEST(CosineRanking, NormsAreCountedInTheMemoryEstimate) {
  const Rows rows = randomVectors(500, 16, 12);
  for (StorageDataType storage : kOneByteTypes) {
    SCOPED_TRACE(toString(storage));
    auto cosine = cosineIndex(storage, rows);
    auto euclidean = makeIndex(storage, SpaceType::Euclidean, 16, 12, 100, rows.size());
    euclidean->addItems(rows, fixtures::sequentialIds(rows.size()), 1);
    // One float norm per vector takes 4 bytes, so 500 rows add at least 2000. The Euclidean index
    // has the same storage type, dimension and build settings, which leaves the norms as the
    // expected difference. The bound is a minimum, so spare capacity may be counted too.
    EXPECT_GE(cosine->memoryBytes(), euclidean->memoryBytes() + 4 * rows.size());
  }
  // The wider types keep no norms.
  auto cosine = cosineIndex(StorageDataType::Float16, rows);
  auto euclidean = makeIndex(StorageDataType::Float16, SpaceType::Euclidean, 16, 12, 100, 500);
  euclidean->addItems(rows, fixtures::sequentialIds(rows.size()), 1);
  EXPECT_EQ(cosine->memoryBytes(), euclidean->memoryBytes());
}
