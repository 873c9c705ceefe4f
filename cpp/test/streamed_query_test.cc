// The hand-over of a batch's rows from the thread reading them to the workers that start on them
// early (the streamed batch query), driven here by a thread that publishes rows as the binding's
// array reader does.
#include "streamed_query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "typed_index_fixtures.h"

namespace {

using brontel::StreamedQuery;
using Rows = std::vector<std::vector<float>>;

constexpr int kDims = 16;
constexpr int kK = 5;

std::shared_ptr<Index> builtIndex() {
  std::shared_ptr<Index> index =
      fixtures::makeIndex(StorageDataType::Float32, SpaceType::Euclidean, kDims, 8, 60, 2000);
  index->addItems(fixtures::randomVectors(2000, kDims, 3), {}, 4);
  // Grouped by locality as a large index would be.
  dynamic_cast<SteppedQueries&>(*index).setLocalityMinBytes(0);
  return index;
}

// Publishes rows [0, rows) of `values` one at a time, as the reader does, pausing now and then.
void publish(brontel::RowProgress& progress, const std::vector<float>& values, size_t rows,
             std::mt19937& random) {
  progress.rows.store(values.data(), std::memory_order_release);
  for (size_t row = 0; row < rows; ++row) {
    if (row == 0) __atomic_store_n(&progress.counters[1], uint32_t{kDims}, __ATOMIC_SEQ_CST);
    __atomic_store_n(&progress.counters[0], static_cast<uint32_t>(row + 1), __ATOMIC_SEQ_CST);
    if (random() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
  }
}

std::vector<float> flatten(const Rows& rows) {
  std::vector<float> values;
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  return values;
}

TEST(StreamedQueryConcurrency, GivesWhatSingleQueriesGive) {
  std::shared_ptr<Index> index = builtIndex();
  auto& steps = dynamic_cast<SteppedQueries&>(*index);
  std::mt19937 random(5);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Some rounds publish every row, some only a part (the rest arrive with the whole batch,
    // from another buffer), some none.
    const size_t rows = 1500 + 400 * static_cast<size_t>(round);
    const Rows queries = fixtures::randomVectors(rows, kDims, 10 + round);
    const std::vector<float> values = flatten(queries);
    StreamedQuery stream(index, steps, rows, kK, -1, 4);
    publish(stream.progress(), values, round % 3 == 2 ? 0 : rows / (1 + round % 3), random);
    const NDArray<float, 2> batch(values, {static_cast<int>(rows), kDims}, {kDims, 1});
    ASSERT_TRUE(stream.finish(batch));
    for (size_t row = 0; row < rows; row += 7) {
      auto [ids, distances] = index->query(queries[row], kK, -1);
      for (int i = 0; i < kK; ++i) {
        EXPECT_EQ(stream.ids().data[row * kK + i], ids[i]) << row;
        EXPECT_EQ(stream.distances().data[row * kK + i], distances[i]) << row;
      }
    }
  }
}

TEST(StreamedQueryConcurrency, AbortAndFailureDecline) {
  std::shared_ptr<Index> index = builtIndex();
  auto& steps = dynamic_cast<SteppedQueries&>(*index);
  std::mt19937 random(6);
  const size_t rows = 2000;
  const std::vector<float> values = flatten(fixtures::randomVectors(rows, kDims, 20));
  const NDArray<float, 2> batch(values, {static_cast<int>(rows), kDims}, {kDims, 1});
  {
    // Aborted halfway: the workers stop and the batch is declined.
    StreamedQuery stream(index, steps, rows, kK, -1, 4);
    publish(stream.progress(), values, rows / 2, random);
    stream.abort();
    EXPECT_FALSE(stream.finish(batch));
  }
  {
    // A k beyond the elements fails every row: declined, so the ordinary query reports it.
    StreamedQuery stream(index, steps, rows, 2001, -1, 4);
    publish(stream.progress(), values, rows, random);
    EXPECT_FALSE(stream.finish(batch));
  }
  {
    // Rows of another length than the batch's: declined.
    StreamedQuery stream(index, steps, rows, kK, -1, 4);
    publish(stream.progress(), values, 10, random);
    const NDArray<float, 2> narrower(std::vector<float>(rows * 8), {static_cast<int>(rows), 8},
                                     {8, 1});
    EXPECT_FALSE(stream.finish(narrower));
  }
  {
    // Destroyed while rows are still coming: nothing hangs.
    StreamedQuery stream(index, steps, rows, kK, -1, 4);
    publish(stream.progress(), values, rows / 3, random);
  }
}

}  // namespace
