// Querying a typed index and reading it back (typed_index_query-inl.h): stored vectors, ids and
// distances, single, stepped and batch queries, and recall against a brute-force search.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "errors.h"
#include "graph/integrity.h"
#include "metadata.h"
#include "stepped_queries.h"
#include "streams.h"
#include "typed_index.h"
#include "typed_index_fixtures.h"

using fixtures::describe;
using fixtures::kSpaces;
using fixtures::makeIndex;
using fixtures::Rows;

namespace {

// What a call gives: its ids and distances, or the text of what it threw.
struct Outcome {
  std::vector<size_t> ids;
  std::vector<float> distances;
  std::string error;
  // Distances are compared with ==, so one NaN distance would make two otherwise identical
  // outcomes unequal. The inputs given to outcomeOf below contain no NaN.
  bool operator==(const Outcome& other) const {
    return ids == other.ids && distances == other.distances && error == other.error;
  }
};

// The call fills the outcome through a reference, so whatever it wrote before throwing stays in
// the result beside the error text. Two calls that fail alike compare equal only if both leave ids
// and distances untouched until their checks have passed.
template <typename Call>
Outcome outcomeOf(Call call) {
  Outcome outcome;
  try {
    call(outcome);
  } catch (const std::exception& failure) {
    // Only the text is kept, not the exception's type, so a RecallError and a runtime_error with
    // the same message would count as the same outcome.
    outcome.error = failure.what();
  }
  return outcome;
}

}  // namespace

// --- Reading --------------------------------------------------------------------------------

TEST(TypedIndexRead, VectorsComeBackInTheStorageTypesPrecision) {
  Float32Index exact(SpaceType::Euclidean, 3);
  exact.addItem({0.1f, -2.5f, 1e6f}, 4);
  EXPECT_EQ(exact.getVector(4), (std::vector<float>{0.1f, -2.5f, 1e6f}));

  Float8Index bytes(SpaceType::Euclidean, 2);
  bytes.addItem({0.5f, -0.5f}, 0);
  // 0.5 * 127 is 63.5, and the expected value is 63 / 127: the fraction is dropped. The negative
  // value goes to -63, not -64, so the cut is towards zero.
  EXPECT_EQ(bytes.getVector(0), (std::vector<float>{63 / 127.0f, -63 / 127.0f}));

  E4M3Index e4m3(SpaceType::Euclidean, 2);
  // Both values fit an 8-bit float with three mantissa bits exactly: 448 is 1.75 * 2^8, the
  // largest finite E4M3 value. That is why plain equality can be used here.
  e4m3.addItem({0.5f, -448.0f}, 0);
  EXPECT_EQ(e4m3.getVector(0), (std::vector<float>{0.5f, -448.0f}));

  // Cosine stores the direction; the transform's extra dimension is never returned.
  for (StorageDataType storage : kStorageDataTypes) {
    SCOPED_TRACE(toString(storage));
    auto cosine = makeIndex(storage, SpaceType::Cosine, 2);
    // The vector has length 5, so the stored direction is 3/5 and 4/5, the 0.6 and 0.8 checked
    // below.
    cosine->addItem({3, 4}, 0);
    std::vector<float> read = cosine->getVector(0);
    ASSERT_EQ(read.size(), 2u);
    // The tolerance covers the coarser 8-bit format. Between 0.5 and 1, E4M3 values lie 1/16 =
    // 0.0625 apart, so 0.6 falls between 0.5625 and 0.625 and is off by less than 0.07 whichever
    // neighbour is stored.
    const float tolerance = storage == StorageDataType::Float32 ? 1e-6f : 0.07f;
    EXPECT_NEAR(read[0], 0.6f, tolerance);
    EXPECT_NEAR(read[1], 0.8f, tolerance);

    auto product = makeIndex(storage, SpaceType::InnerProduct, 2);
    // With an empty id list the index numbers the rows itself, from 0 in row order. The second row
    // is therefore read back as id 1, and many tests below rely on the same numbering.
    product->addItems(Rows{{0.5f, 0.25f}, {0.0f, 0.125f}}, {}, -1);
    EXPECT_EQ(product->getVector(1).size(), 2u);
  }
}

TEST(TypedIndexRead, GetVectorsIdsAndMissingIds) {
  Float32Index index(SpaceType::Euclidean, 2);
  index.addItems(Rows{{1, 1}, {2, 2}, {3, 3}}, {10, 20, 30}, -1);
  // Rows follow the order of the request, not of insertion: asking for 30 and then 10 gives 3, 3,
  // 1, 1.
  NDArray<float, 2> rows = index.getVectors({30, 10});
  EXPECT_EQ(rows.shape, (std::array<int, 2>{2, 2}));
  // Strides count elements, not bytes: the next row is 2 floats on and the next column 1.
  EXPECT_EQ(rows.strides, (std::array<int, 2>{2, 1}));
  EXPECT_EQ(rows.data, (std::vector<float>{3, 3, 1, 1}));
  // An empty request is accepted and still reports the index's width, giving shape {0, 2}.
  EXPECT_EQ(index.getVectors({}).shape, (std::array<int, 2>{0, 2}));

  EXPECT_THROW_MESSAGE(index.getVector(11), std::runtime_error, "Label 11 not found in index.");
  EXPECT_THROW_MESSAGE(index.getVectors({10, 11}), std::runtime_error,
                       "Label 11 not found in index.");

  // Marking an element deleted makes its vector unreadable, with the same error as an unknown id.
  // The id itself remains in getIDs, getIDsCount and getIDsMap, so those do not give the number of
  // searchable elements.
  index.markDeleted(20);
  EXPECT_THROW_MESSAGE(index.getVector(20), std::runtime_error, "Label 20 not found in index.");
  std::vector<size_t> ids = index.getIDs();
  // Compared as sets because the order of getIDs is not part of what is checked.
  EXPECT_EQ(std::set<size_t>(ids.begin(), ids.end()), (std::set<size_t>{10, 20, 30}));
  EXPECT_EQ(index.getIDsCount(), 3u);
  EXPECT_EQ(index.getIDsMap().count(20), 1u);
}

TEST(TypedIndexRead, ReadVectorsDecodesAsGetVectorAndWritesNothingOnARefusal) {
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
      auto index = makeIndex(storage, space, 3);
      index->addItems(fixtures::randomVectors(20, 3, 12, -0.9f, 0.9f), {}, -1);
      // The order is neither ascending nor free of repeats: id 7 must be decoded into both of its
      // rows.
      const std::vector<size_t> ids = {19, 0, 7, 7};
      // The filler -5 lies well outside the stored range of -0.9 to 0.9, so a float that was not
      // written would stand out.
      std::vector<float> out(ids.size() * 3, -5.0f);
      index->readVectors(ids.data(), ids.size(), out.data());
      for (size_t i = 0; i < ids.size(); ++i) {
        // The vector of ids[i] occupies out[i * 3] up to, but not including, out[i * 3 + 3].
        EXPECT_EQ(std::vector<float>(out.begin() + i * 3, out.begin() + i * 3 + 3),
                  index->getVector(ids[i]));
      }
      EXPECT_EQ(index->getVectors(ids).data, out);
      // With a count of zero, null is accepted for both the ids and the output.
      index->readVectors(nullptr, 0, nullptr);

      // The first refused id throws getVector's error; nothing has been written.
      index->markDeleted(7);
      const std::vector<float> before = out;
      // Id 7 is marked deleted and id 21 never existed, as the ids run from 0 to 19. Swapping the
      // two shows that the error names the first refused id in request order. The valid id 0 comes
      // first because the first row of out holds id 19's vector: decoding before all ids were
      // checked would overwrite it and fail the comparison below.
      const size_t refused[][3] = {{0, 7, 21}, {0, 21, 7}};
      const char* messages[] = {"Label 7 not found in index.", "Label 21 not found in index."};
      for (size_t c = 0; c < 2; ++c) {
        EXPECT_THROW_MESSAGE(index->readVectors(refused[c], 3, out.data()), std::runtime_error,
                             messages[c]);
        EXPECT_EQ(out, before);
      }
    }
  }
  Float32Index index(SpaceType::Euclidean, 2);
  index.addItems(Rows{{0, 0}, {1, 0}}, {}, -1);
  // The header is cut off, so the stream starts at the index body. The space and the number of
  // dimensions then have to be passed to the constructor by hand.
  const std::string body = fixtures::savedBytes(index).substr(brontel::Metadata::kHeaderSize);
  Float32Index searchOnly(std::make_shared<MemoryInputStream>(body), SpaceType::Euclidean, 2, true);
  // Id 1 was stored, so the refusal comes from the search-only mode and not from a missing label.
  const size_t id = 1;
  float out[2] = {9, 9};
  EXPECT_THROW_MESSAGE(searchOnly.readVectors(&id, 1, out), std::runtime_error,
                       "getDataByLabel is not supported in search only mode");
  EXPECT_EQ(out[0], 9.0f);
}

TEST(TypedIndexRead, GetDistanceMeasuresInTheIndexSpace) {
  struct Case {
    StorageDataType storage;
    SpaceType space;
    float expected;
  };
  // The inputs are the unit vectors (1, 0) and (0, 1). Euclidean distance is the squared one, 1 +
  // 1 = 2, with no square root taken. Cosine and inner product give 1 - 0 = 1.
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
    // Measuring a distance must not insert either vector.
    EXPECT_EQ(index->getNumElements(), 0u);
  }
  Float32Index index(SpaceType::Euclidean, 2);
  // The message names both sizes, even though only the first vector is the wrong length.
  EXPECT_THROW_MESSAGE(index.getDistance({1, 2, 3}, {1, 2}), std::runtime_error,
                       "Index has 2 dimensions, but received vectors of size: 3 and 2.");
}

TEST(TypedIndexRead, InnerProductDistanceDoesNotChangeTheIndex) {
  Float32Index index(SpaceType::InnerProduct, 2, 12, 200, 1, 1, true);
  index.addItems(Rows{{1, 0}, {0, 2}}, {}, -1);
  // The two rows have lengths 1 and 2, so insertion leaves the largest norm at 2. ASSERT is used
  // because the expectations below are worked out from that value.
  ASSERT_EQ(index.getLargestNorm(), 2.0f);
  // Both longer than largestNorm: the distance is 1 - a.b, with no norm factor mixed in, and
  // largestNorm stays where insertions left it.
  EXPECT_FLOAT_EQ(index.getDistance({3, 4}, {6, 8}), 1.0f - 50.0f);
  EXPECT_FLOAT_EQ(index.getDistance({0.5f, 0}, {0, 0.5f}), 1.0f);
  EXPECT_EQ(index.getLargestNorm(), 2.0f);
  const float shorter[] = {0, 1};
  // A vector of length 1 gets the factor sqrt(2^2 - 1^2) = sqrt(3). Had getDistance raised the
  // largest norm to 10, this would be sqrt(99) instead, so the check also catches a change in the
  // stored state.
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
  // A queryEf equal to k is allowed, and -1 leaves the choice to the index, so it is not compared
  // with k.
  EXPECT_NO_THROW(index.query(std::vector<float>{0, 0}, 3, 3));
  EXPECT_NO_THROW(index.query(std::vector<float>{0, 0}, 3, -1));

  // A single query and a batch word this error differently, \"vector\" against \"vectors\", and
  // both texts are pinned.
  EXPECT_THROW_MESSAGE(index.query(std::vector<float>{0, 0, 0}, 1, -1), std::runtime_error,
                       "Query vector expected to share dimensionality with index.");
  EXPECT_THROW_MESSAGE(index.query(Rows{{0, 0, 0}}, 1, -1, -1), std::runtime_error,
                       "Query vectors expected to share dimensionality with index.");
  // A negative k (from JavaScript, also 2^31 and above, wrapped) is refused naming it, with or
  // without rows.
  for (int k : {-1, INT_MIN}) {
    const std::string negativeK = "Cannot return " + std::to_string(k) +
                                  " neighbors: k must be from 0 to 2147483647 (it is read as a "
                                  "signed 32-bit integer, so larger values wrap around).";
    EXPECT_THROW_MESSAGE(index.query(std::vector<float>{0, 0}, k, -1), std::invalid_argument,
                         negativeK);
    EXPECT_THROW_MESSAGE(index.query(Rows{{0, 0}}, k, -1, -1), std::invalid_argument, negativeK);
    // Forty rows with four threads must give the same exception type and text as a single row.
    EXPECT_THROW_MESSAGE(index.query(Rows(40, {0, 0}), k, 4, -1), std::invalid_argument, negativeK);
    EXPECT_THROW_MESSAGE(index.query(NDArray<float, 2>({}, {0, 2}, {2, 1}), k, -1, -1),
                         std::invalid_argument, negativeK);
    // preparedQueryBytes counts bytes, so a vector with that many floats has more room than is
    // needed. The call is refused before the buffer's contents matter.
    std::vector<float> stored(index.preparedQueryBytes());
    const float vector[2] = {0, 0};
    EXPECT_THROW_MESSAGE(index.prepareQuery(vector, 2, k, -1, stored.data(), {}),
                         std::invalid_argument, negativeK);
  }

  const std::string recallMessage =
      "Fewer than expected results were retrieved; only found 5 of 10 requested neighbors. "
      "Reconstruct the index with a higher M value to increase recall.";
  EXPECT_THROW_MESSAGE(index.query(std::vector<float>{0, 0}, 10, -1), RecallError, recallMessage);
  // The batch holds a hundred rows that each fall short, yet the caller gets one RecallError with
  // the same text as a single query.
  std::vector<std::vector<float>> many(100, std::vector<float>{0, 0});
  EXPECT_THROW_MESSAGE(index.query(many, 10, 4, -1), RecallError, recallMessage);

  // An empty list of rows carries no width, so it fails the dimension check. The array below also
  // has no rows, but its shape {0, 2} states the width, and it is accepted.
  EXPECT_THROW_MESSAGE(index.query(Rows{}, 4, -1, -1), std::runtime_error,
                       "Query vectors expected to share dimensionality with index.");
  auto [ids, distances] = index.query(NDArray<float, 2>({}, {0, 2}, {2, 1}), 4, -1, -1);
  EXPECT_EQ(ids.shape, (std::array<int, 2>{0, 4}));
  EXPECT_EQ(distances.shape, (std::array<int, 2>{0, 4}));
  // k may be 0: the result is empty and no error is raised.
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
        // The largest size_t keeps the index under the grouping threshold, and 0 puts it over.
        // Results must not depend on which path is taken. The cast to a reference throws
        // std::bad_cast if the index does not offer the stepped interface.
        dynamic_cast<SteppedQueries&>(*index).setLocalityMinBytes(localityMinBytes);
        // In the batch form the thread count comes before queryEf, so this is four threads with a
        // queryEf of 50. The single queries below pass the same 50, since a different search width
        // could find different neighbours.
        auto [batchIds, batchDistances] = index->query(queries, 5, 4, 50);
        EXPECT_EQ(batchIds.shape, (std::array<int, 2>{60, 5}));
        EXPECT_EQ(batchIds.strides, (std::array<int, 2>{5, 1}));
        for (size_t q = 0; q < queries.size(); ++q) {
          auto [ids, distances] = index->query(queries[q], 5, 50);
          for (size_t i = 0; i < 5; ++i) {
            // Results are row-major: rank 3 of query 2 is at 2 * 5 + 3 = 13. Ids are compared rank
            // by rank, so ties must also fall in the same order on both paths.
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

TEST(TypedIndexQuery, SearchRowsGivesTheBatchQuerysResults) {
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
      auto index = makeIndex(storage, space, 6, 12, 100);
      index->addItems(fixtures::randomVectors(500, 6, 13, -0.9f, 0.9f), {}, -1);
      index->markDeleted(3);
      const auto queries = fixtures::randomVectors(40, 6, 14, -0.9f, 0.9f);
      // searchRows takes one contiguous block of floats, row after row, and not a list of vectors.
      const std::vector<float> flat = fixtures::flatten(queries);
      for (size_t localityMinBytes : {std::numeric_limits<size_t>::max(), size_t{0}}) {
        dynamic_cast<SteppedQueries&>(*index).setLocalityMinBytes(localityMinBytes);
        for (int threads : {1, 4}) {
          SCOPED_TRACE(threads);
          auto [batchIds, batchDistances] = index->query(queries, 7, threads, 30);
          // The caller owns both result buffers and must size them as rows * k, here 280 entries
          // each.
          std::vector<size_t> ids(40 * 7, 1);
          std::vector<float> distances(40 * 7, -1.0f);
          index->searchRows(flat.data(), 40, 7, threads, 30, ids.data(), distances.data());
          EXPECT_EQ(ids, batchIds.data);
          // Bit for bit, NaN included.
          EXPECT_EQ(0, std::memcmp(distances.data(), batchDistances.data.data(),
                                   distances.size() * sizeof(float)));
          // One row is the single query.
          auto [single, singleDistances] = index->query(queries[5], 7, 30);
          // The larger buffers are used again; one row fills just the first seven entries, so only
          // those are compared.
          index->searchRows(queries[5].data(), 1, 7, threads, 30, ids.data(), distances.data());
          EXPECT_EQ(std::vector<size_t>(ids.begin(), ids.begin() + 7), single);
          EXPECT_EQ(std::vector<float>(distances.begin(), distances.begin() + 7), singleDistances);
        }
      }
    }
  }
}

TEST(TypedIndexQuery, SearchRowsChecksInOrderBeforeWriting) {
  // searchRows and checkSearchRows refuse alike, in the order of the interface.
  Float32Index index(SpaceType::Euclidean, 2);
  index.addItems(Rows{{0, 0}, {1, 0}, {0, 1}}, {}, -1);
  const float rows[] = {0, 0, 1, 1};
  const char* efMessage =
      "queryEf must be equal to or greater than the requested number of neighbors";
  const char* negativeKMessage =
      "Cannot return -1 neighbors: k must be from 0 to 2147483647 (it is read as a signed 32-bit "
      "integer, so larger values wrap around).";
  const std::string recallMessage =
      "Fewer than expected results were retrieved; only found 3 of 4 requested neighbors. "
      "Reconstruct the index with a higher M value to increase recall.";
  struct Case {
    size_t rows;
    int k;
    long queryEf;
    std::string message;  // empty: accepted
  } cases[] = {
      {2, 4, 2, efMessage},  // before the recall check
      {2, -1, 5, negativeKMessage},
      {0, -1, -1, negativeKMessage},
      {2, 4, -1, recallMessage},
      {2, 4, 10, recallMessage},
      {0, 4, -1, ""},  // no row, so nothing to find
      {2, 0, -1, ""},
      {2, 3, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, k " + std::to_string(c.k) + ", ef " +
                 std::to_string(c.queryEf));
    // Eight entries are enough for the largest case, 2 rows of 4. The filler 99 cannot be a real
    // result because the ids are 0 to 2.
    std::vector<size_t> ids(8, 99);
    std::vector<float> distances(8, 99.0f);
    try {
      index.searchRows(rows, c.rows, c.k, -1, c.queryEf, ids.data(), distances.data());
      // Reached only if nothing was thrown, so a case that should have been refused fails here
      // with its expected message shown.
      EXPECT_EQ(c.message, "");
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // The same checks alone.
    try {
      index.checkSearchRows(c.rows, c.k, c.queryEf);
      EXPECT_EQ(c.message, "");
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // The k > 0 test comes before the cast, since -1 as size_t would be huge. For 2 rows and k of
    // 3, six entries are written and two fillers remain; a refused case must leave all eight.
    const size_t written = c.message.empty() && c.k > 0 ? c.rows * static_cast<size_t>(c.k) : 0;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 99u), static_cast<long>(8 - written));
  }
  std::vector<size_t> ids(6);
  std::vector<float> distances(6);
  index.searchRows(rows, 2, 3, -1, -1, ids.data(), distances.data());
  // Row-major, nearest first; which of two equally near ids comes first is not fixed.
  EXPECT_EQ(distances, (std::vector<float>{0, 1, 1, 1, 1, 2}));
  EXPECT_EQ(ids[0], 0u);
  EXPECT_EQ(std::set<size_t>(ids.begin() + 1, ids.begin() + 3), (std::set<size_t>{1, 2}));
  EXPECT_EQ(std::set<size_t>(ids.begin() + 3, ids.begin() + 5), (std::set<size_t>{1, 2}));
  EXPECT_EQ(ids[5], 0u);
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
  // The second query is ten times this one. The ids must match exactly, while the distances get a
  // small tolerance because scaling to unit length can round differently.
  auto [shortIds, shortDistances] = cosine.query(std::vector<float>{0.1f, 0.2f, -0.3f}, 10, -1);
  auto [longIds, longDistances] = cosine.query(std::vector<float>{1, 2, -3}, 10, -1);
  EXPECT_EQ(shortIds, longIds);
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(shortDistances[i], longDistances[i], 1e-6f);

  // With the transform, the stored norm factors never enter a query distance.
  Float32Index product(SpaceType::InnerProduct, 3, 12, 200, 1, 1, true);
  auto stored = fixtures::randomVectors(30, 3, 9, -2, 2);
  product.addItems(stored, fixtures::sequentialIds(stored.size()), -1);
  const std::vector<float> query{0.5f, -1.0f, 0.25f};
  // k equals the number of stored vectors, so the formula is checked for all thirty and not just
  // the nearest.
  auto [productIds, productDistances] = product.query(query, 30, 100);
  for (size_t i = 0; i < productIds.size(); ++i) {
    // The ids were assigned in sequence, so an id is also the position of its vector in stored.
    const std::vector<float>& vector = stored[productIds[i]];
    const float dot = query[0] * vector[0] + query[1] * vector[1] + query[2] * vector[2];
    EXPECT_NEAR(productDistances[i], 1.0f - dot, 1e-5f);
  }
}

// A k beyond the elements that are not marked deleted is refused with the search's own error
// before anything k-sized is allocated; a k of 2^31 - 1 would otherwise ask for 24 GiB of results.
// The queryEf and dimension checks still come first.
TEST(TypedIndexQuery, KBeyondTheLiveElementsIsRefusedBeforeAllocating) {
  // Each result takes 8 bytes for a 64-bit id and 4 for the distance; 12 bytes times about 2^31
  // gives the 24 GiB named above.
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
      // An empty index is the extreme case: even k of 1 is refused, with 0 found.
      EXPECT_THROW_MESSAGE(index->query(query, 1, -1), RecallError, recallMessage(0, 1));

      index->addItems(Rows{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5f, 0.5f}}, {}, -1);
      index->markDeleted(1);
      index->markDeleted(3);
      // Five elements less two marked deleted leaves three, so 4 is the smallest k that must fail.
      for (int k : {4, 1000, kHuge}) {
        EXPECT_THROW_MESSAGE(index->query(query, k, -1), RecallError, recallMessage(3, k));
        EXPECT_THROW_MESSAGE(index->query(Rows{query}, k, 1, -1), RecallError, recallMessage(3, k));
        EXPECT_THROW_MESSAGE(index->query(Rows(50, query), k, 4, -1), RecallError,
                             recallMessage(3, k));
      }
      // This k is also beyond the live count, so getting the queryEf text shows that this check
      // runs first. The calls below show the same for the dimension checks.
      EXPECT_THROW_MESSAGE(
          index->query(query, kHuge, 5), std::runtime_error,
          "queryEf must be equal to or greater than the requested number of neighbors");
      EXPECT_THROW_MESSAGE(index->query(std::vector<float>{0, 0, 0}, kHuge, -1), std::runtime_error,
                           "Query vector expected to share dimensionality with index.");
      EXPECT_THROW_MESSAGE(index->query(Rows{{0, 0, 0}}, kHuge, -1, -1), std::runtime_error,
                           "Query vectors expected to share dimensionality with index.");
      // A negative k has its own exception type and is not reported as a shortfall in recall.
      EXPECT_THROW(index->query(query, -1, -1), std::invalid_argument);

      // No row, no search: the empty result keeps its shape.
      auto [noIds, noDistances] =
          index->query(NDArray<float, 2>({}, {0, 2}, {2, 1}), kHuge, -1, -1);
      // The shape keeps the requested k although no storage is needed for it, as 0 rows times k is
      // 0.
      EXPECT_EQ(noIds.shape, (std::array<int, 2>{0, kHuge}));
      EXPECT_TRUE(noDistances.data.empty());

      // Exactly the live elements can still be asked for, and an unmarked one counts again.
      auto [three, threeDistances] = index->query(query, 3, -1);
      EXPECT_EQ(std::set<size_t>(three.begin(), three.end()), (std::set<size_t>{0, 2, 4}));
      index->unmarkDeleted(3);
      // Ten equal rows are sent, but only the first row's four ids are examined.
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
      // Ten rows, 0 to 270, get a NaN. Multiples of 30 are also multiples of 6, so it is in
      // component 0 each time, the component read back below.
      for (size_t row = 0; row < kElements; row += 30) vectors[row][row % kDimensions] = nan;
      index->addItems(vectors, fixtures::sequentialIds(kElements), 4);
      // Row 60 is one of those with a NaN, so this element is both NaN and deleted, and it must
      // not appear in any result.
      index->markDeleted(60);
      // checkGraphIntegrity returns a list of problems, so an empty list means the links built
      // from NaN distances still form a valid graph.
      EXPECT_EQ(
          fixtures::withTyped(
              *index, [](auto& typed) { return hnsw::checkGraphIntegrity(typed.getGraph()); }),
          std::vector<std::string>());

      const std::vector<float> read = index->getVector(30);
      // Cosine with Float8 matches neither branch, so nothing is asserted about how its NaN row is
      // stored.
      if (storage == StorageDataType::Float8 && space != SpaceType::Cosine) {
        EXPECT_EQ(read[0], 0.0f);
      } else if (storage != StorageDataType::Float8) {
        EXPECT_TRUE(std::isnan(read[0]));
      }

      auto queries = fixtures::randomVectors(40, kDimensions, 22, 0.0f, 1.0f);
      // Every fourth query gets a NaN, and its position varies: queries 0, 4 and 8 have it in
      // components 0, 4 and 2. The other queries are finite but can still meet stored NaNs.
      for (size_t q = 0; q < queries.size(); q += 4) queries[q][q % kDimensions] = nan;
      auto [ids, distances] = index->query(queries, kK, 4, -1);
      for (size_t q = 0; q < queries.size(); ++q) {
        SCOPED_TRACE("query " + std::to_string(q));
        auto [single, singleDistances] = index->query(queries[q], kK, -1);
        std::set<size_t> distinct;
        // Starting from minus infinity lets the first comparable distance pass, whatever its sign.
        float previous = -std::numeric_limits<float>::infinity();
        for (int i = 0; i < kK; ++i) {
          const size_t id = ids.data[q * kK + i];
          EXPECT_EQ(single[i], id);
          EXPECT_LT(id, kElements);
          EXPECT_NE(id, 60u);
          distinct.insert(id);
          const float distance = distances.data[q * kK + i];
          // A NaN is skipped before it can reach previous. Any comparison with NaN is false, so
          // keeping it would fail the next check even when the finite distances are in order.
          if (std::isnan(distance)) continue;
          EXPECT_LE(previous, distance);
          previous = distance;
        }
        EXPECT_EQ(distinct.size(), static_cast<size_t>(kK));
      }
    }
  }
}

// The stepped query (prepare, then complete) is the single-vector query in two parts: the same
// results and the same errors, in the same order of checks.
TEST(TypedIndexQuery, SteppedQueriesAreTheSingleQuery) {
  for (StorageDataType storage : kStorageDataTypes) {
    for (SpaceType space : kSpaces) {
      SCOPED_TRACE(describe(storage, space));
      auto index = makeIndex(storage, space, 6, 8, 100);
      index->addItems(fixtures::randomVectors(300, 6, 21), {}, -1);
      index->markDeleted(4);
      // The pointer form of the cast gives null when the interface is not there, which the
      // assertion turns into a clear failure before any use.
      auto* steps = dynamic_cast<SteppedQueries*>(index.get());
      ASSERT_NE(steps, nullptr);
      // A small index fits the caches and is not grouped; with the threshold lowered, the
      // pivots are spread over every id.
      EXPECT_TRUE(steps->localityPivots(16).empty());
      steps->setLocalityMinBytes(0);
      const std::vector<uint32_t> pivots = steps->localityPivots(16);
      ASSERT_EQ(pivots.size(), 16u);
      EXPECT_EQ(pivots.front(), 0u);
      // Evenly spread over 300 ids, 16 pivots are 18.75 apart, so the last is near 15 * 18.75 =
      // 281. The bound of 280 rules out pivots bunched among the low ids.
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
      // These twenty ordinary queries must be added first, because later cases borrow the vectors
      // of cases[0] and cases[1].
      for (const auto& vector : fixtures::randomVectors(20, 6, 22))
        cases.push_back({vector, 5, -1});
      cases.push_back({{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 5, -1});  // too short
      cases.push_back({cases[0].vector, 5, 3});                  // queryEf below k
      // One of the 300 elements is marked deleted, leaving 299, so this k is too large by exactly
      // one.
      cases.push_back({cases[0].vector, 300, -1});               // beyond the live count
      cases.push_back({cases[0].vector, -1, -1});                // negative k
      cases.push_back({{1e6f, 0, 0, 0, 0, 0}, 3, -1});           // out of range for 8 bits
      cases.push_back({cases[1].vector, 0, -1});
      for (const Case& c : cases) {
        const Outcome single = outcomeOf([&](Outcome& out) {
          // The assignment happens only after query has returned, so a refused query leaves both
          // vectors empty.
          std::tie(out.ids, out.distances) = index->query(c.vector, c.k, c.queryEf);
        });
        const Outcome stepped = outcomeOf([&](Outcome& out) {
          std::vector<unsigned char> stored(steps->preparedQueryBytes());
          // This part runs the checks and fills the buffer that completeQuery reads, so it must
          // come first. The buffer has to hold preparedQueryBytes bytes and stay alive until the
          // second call is done.
          const uint32_t locality = steps->prepareQuery(c.vector.data(), c.vector.size(), c.k,
                                                        c.queryEf, stored.data(), pivots);
          // The returned locality is a position in the pivot list, not an element id. The max
          // keeps the bound at 1 for an empty list, where 0 is the only possible value.
          EXPECT_LT(locality, std::max<size_t>(pivots.size(), 1));
          // Sizing the results must wait until prepareQuery has accepted k. A k of -1 cast to
          // size_t would ask for an enormous vector, and sizing early would also leave zeros in a
          // refused outcome, which would then differ from the single query's empty one.
          out.ids.resize(static_cast<size_t>(c.k));
          out.distances.resize(static_cast<size_t>(c.k));
          // k and queryEf are passed again with the same values as in the first part.
          steps->completeQuery(stored.data(), c.k, c.queryEf, out.ids.data(), out.distances.data());
        });
        EXPECT_EQ(stepped, single) << single.error << " | " << stepped.error;
      }
    }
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
  // The reference vectors are obtained through the index and the live ids, not taken from the
  // input rows, which the 8-bit types cannot hold exactly.
  auto stored = fixtures::storedVectors(*index, live);
  auto queries = fixtures::randomVectors(100, kDimensions, 12, 0.0f, 1.0f);
  // The arguments after the queries are k, 10, and queryEf, 100.
  const double recall = fixtures::recallAtK(*index, stored, queries, 10, 100);
  // A hundred queries for ten neighbours make 1000 expected hits, so 0.95 tolerates 50 misses. A
  // failure here does not end the test, so the recall is still recorded below.
  EXPECT_GE(recall, 0.95);
  RecordProperty("recall", std::to_string(recall));
}

// Combine pairs every storage type with every space, and each pair runs as a test of its own.
INSTANTIATE_TEST_SUITE_P(TypedIndex, TypedIndexRecall,
                         testing::Combine(testing::ValuesIn(kStorageDataTypes),
                                          testing::ValuesIn(kSpaces)),
                         [](const testing::TestParamInfo<TypedIndexRecall::ParamType>& info) {
                           // Googletest requires these suffixes to be unique and made of letters,
                           // digits and underscores, so both toString functions must keep to such
                           // names. Joining the two parts tells the pairs apart.
                           return toString(std::get<0>(info.param)) +
                                  toString(std::get<1>(info.param));
                         });
