/*
 * Runs insertions, searches, updates, list rewrites and resizes of one graph on several threads at
 * once, then checks the result for lost elements, broken structure or answers that differ from a
 * single-threaded run. Work is mostly handed out by row number through parallelRows, which joins
 * its workers before returning, so the checks after it read the graph without locks. Two tests
 * also start threads of their own and stop them through an atomic flag. The data seeds are fixed
 * but scheduling is not, so tests that insert in parallel check counts, integrity and recall
 * rather than an exact graph layout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "graph_test_util.h"

namespace hnsw {
namespace {

using testing::FloatGraph;

constexpr size_t kThreads = 8;

// Runs fn(row) for rows 0..count-1 spread over kThreads threads.
template <typename Fn>
void parallelRows(size_t count, Fn fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The atomic increment gives each row to exactly one thread, and a slow row holds up only
      // its own thread. An exception leaving fn would terminate the process, so fn must not throw.
      for (size_t row = next++; row < count; row = next++) fn(row);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// Increments of a plain counter under one element lock from every thread all count: the lock
// excludes, also while a holder is kept past the spinning and the waiters yield.
TEST(GraphConcurrency, ElementLockExcludes) {
  ElementLock lock;
  size_t counter = 0;
  constexpr size_t kRounds = 20000;
  parallelRows(kThreads * kRounds, [&](size_t row) {
    std::lock_guard<ElementLock> guard(lock);
    // Reading and writing back are separate steps, so two holders at once would lose an increment.
    // The sleep falls between them on rows 0, 4096, 8192 and so on, 40 times in 160,000 rows.
    const size_t seen = counter;
    if (row % 4096 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    counter = seen + 1;
  });
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_TRUE(lock.try_lock());
  // The lock is not recursive: a second attempt fails even on the thread that holds it.
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

TEST(GraphConcurrency, InsertionFromEightThreads) {
  constexpr size_t kDim = 16, kCount = 3000;
  const std::vector<float> base = testing::randomVectors(kCount, kDim, 31);
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, kCount, 16, 100, 5);
  parallelRows(kCount, [&](size_t row) { graph.addPoint(&base[row * kDim], row); });
  EXPECT_EQ(graph.cur_element_count, kCount);
  EXPECT_EQ(graph.labelMap_.size(), kCount);
  const std::vector<std::string> problems = checkGraphIntegrity(graph);
  // The message is evaluated only on failure, so front() is never called on an empty vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  for (size_t row = 0; row < kCount; row += 97) {
    EXPECT_EQ(graph.getDataByLabel(row),
              std::vector<float>(&base[row * kDim], &base[(row + 1) * kDim]));
  }
  const std::vector<float> queries = testing::randomVectors(50, kDim, 32);
  EXPECT_GE(testing::recallAtK(graph, base, queries, kDim, 10, 100, testing::plainSquaredDistance),
            0.95);
}

TEST(GraphConcurrency, SearchesFromEightThreadsMatchOneThread) {
  constexpr size_t kDim = 8, kCount = 1500, kQueries = 200;
  const std::vector<float> base = testing::randomVectors(kCount, kDim, 33);
  const std::vector<float> queries = testing::randomVectors(kQueries, kDim, 34);
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, kCount, 12, 80, 6);
  testing::addRows(graph, base, kDim);
  graph.markDelete(3);  // the filtering search runs too
  // Both vectors get their full size here, so each thread writes only its own slot and nothing
  // reallocates.
  std::vector<std::vector<std::pair<float, labeltype>>> expected(kQueries), got(kQueries);
  for (size_t q = 0; q < kQueries; ++q) {
    expected[q] = graph.searchKnnCloserFirst(&queries[q * kDim], 10);
  }
  parallelRows(kQueries,
               [&](size_t q) { got[q] = graph.searchKnnCloserFirst(&queries[q * kDim], 10); });
  EXPECT_EQ(got, expected);
  EXPECT_GE(graph.visitedPool_->idleCount(), 1u);
  // The 200 searches must share lists through the pool: at most 8 + 1 may be idle, not one per
  // query.
  EXPECT_LE(graph.visitedPool_->idleCount(), kThreads + 1);
}

TEST(GraphConcurrency, NewLabelsAndUpdatesInOneBatch) {
  constexpr size_t kDim = 8, kFirst = 500, kSecond = 1500;
  const std::vector<float> base = testing::randomVectors(kFirst + kSecond, kDim, 35);
  const std::vector<float> replacements = testing::randomVectors(kFirst, kDim, 36);
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, kFirst + kSecond, 8, 60, 7);
  testing::addRows(graph, std::vector<float>(base.begin(), base.begin() + kFirst * kDim), kDim);
  graph.markDelete(10);
  // Every third row of the batch re-adds an existing label with a new vector.
  parallelRows(kSecond, [&](size_t row) {
    // Rows 0, 3, ..., 1497 update labels 0 to 499, each once; the other rows use labels from 501
    // up, so no two threads touch the same label.
    if (row % 3 == 0 && row / 3 < kFirst) {
      graph.addPoint(&replacements[(row / 3) * kDim], row / 3);
    } else {
      graph.addPoint(&base[(kFirst + row) * kDim], kFirst + row);
    }
  });
  // 500 of the 1500 rows are updates ((1500 + 2) / 3), which leaves 2000 - 500 = 1500 elements.
  EXPECT_EQ(graph.cur_element_count, kFirst + kSecond - (kSecond + 2) / 3);
  EXPECT_EQ(graph.deletedCount_, 0u);  // label 10 was re-added, which clears its mark
  const std::vector<std::string> problems = checkGraphIntegrity(graph);
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(graph.getDataByLabel(3),
            std::vector<float>(&replacements[3 * kDim], &replacements[4 * kDim]));
}

// A writer rewrites one list over and over, each time to k copies of the id k; readers copying
// it without the lock must only ever accept such a state, never a mix of two.
TEST(GraphConcurrency, UnlockedCopiesNeverMixTwoRewrites) {
  constexpr size_t kDim = 4, kRewrites = 20000, kAccepted = 3000;
  const std::vector<float> base = testing::randomVectors(64, kDim, 43);
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, 64, 8, 40, 3);
  testing::addRows(graph, base, kDim);
  constexpr tableint kListed = 5;
  char* list = graph.baseListOf(kListed);
  auto rewriteTo = [&](tableint k) {
    std::lock_guard<ElementLock> guard(graph.elementLocks_[kListed]);
    // Declared after the guard, so it is destroyed first and the rewrite ends while the lock is
    // still held.
    const GraphStore::ListRewrite rewrite(&graph, kListed);
    for (size_t i = 0; i < k; ++i) GraphStore::publishNeighborAt(list, i, k);
    GraphStore::publishListCount(list, static_cast<unsigned short>(k));
  };
  // Insertion left ordinary neighbours in the list, which a reader would report as mixed, so this
  // must come before the readers start.
  rewriteTo(1);
  std::atomic<bool> done{false};
  std::atomic<bool> mixed{false};
  std::atomic<size_t> accepted{0};
  std::vector<std::thread> readers;
  for (size_t t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      alignas(tableint) char copy[GraphStore::kListHeaderBytes + 16 * sizeof(tableint)];
      while (!done) {
        // A refused copy says nothing about the list; the reader tries again after checking the
        // flag.
        if (!graph.copyListUnlocked(kListed, 0, copy, 16)) continue;
        const size_t count = GraphStore::listCount(copy);
        bool consistent = true;
        for (size_t i = 0; i < count; ++i) {
          // The count doubles as the expected id: a copy of 7 entries must hold seven 7s.
          consistent = consistent && GraphStore::neighborAt(copy, i) == count;
        }
        EXPECT_TRUE(consistent) << "a copy of " << count << " ids mixed two lists";
        if (!consistent) {
          // Stops the writer as well, which could otherwise wait forever for accepted copies once
          // the readers have quit.
          mixed = true;
          return;
        }
        ++accepted;
      }
    });
  }
  // Until the readers have taken enough copies to have met rewrites, however they are scheduled.
  for (size_t r = 0; !mixed && (r < kRewrites || accepted < kAccepted); ++r) {
    // The sizes cycle through 1 to 16, the most the readers' buffer holds, so successive rewrites
    // differ in every id and in the count.
    rewriteTo(static_cast<tableint>(1 + r % 16));
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
}

TEST(GraphConcurrency, ResizeWaitsForInsertions) {
  constexpr size_t kDim = 4, kCount = 2000;
  const std::vector<float> base = testing::randomVectors(kCount, kDim, 37);
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, kCount, 8, 40, 8);
  std::atomic<bool> done{false};
  std::thread resizer([&] {
    // Requests start at 2001 and only rise, so none asks for less room than the elements need.
    size_t capacity = kCount;
    while (!done) graph.resizeIndex(++capacity);
  });
  parallelRows(kCount, [&](size_t row) { graph.addPoint(&base[row * kDim], row); });
  done = true;
  // The resizer writes the capacity, so it must have ended before the checks read the graph.
  resizer.join();
  EXPECT_GT(graph.capacity_, kCount);
  EXPECT_EQ(graph.cur_element_count, kCount);
  const std::vector<std::string> problems = checkGraphIntegrity(graph);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

}  // namespace
}  // namespace hnsw
