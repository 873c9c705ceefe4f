/*
 * Checks ParallelFor by recording what its callback sees: the indices visited, the worker numbers
 * and the threads it runs on. Callbacks that may run on several threads record through atomics or
 * under a mutex, while the single-worker tests use plain vectors because the work stays on the
 * calling thread. The failure tests count callbacks in flight, so a zero after the exception shows
 * that the workers had finished before the caller saw it. ParallelForWithStarter takes the
 * thread-creating function as an argument, which lets a test make one start fail.
 */
#include "parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Runs ParallelFor over [start, end) and returns how often each index was visited.
std::vector<int> visitCounts(size_t start, size_t end, size_t numThreads) {
  // Sized by end rather than end - start because the callback indexes with the absolute index;
  // entries below start must stay 0.
  std::vector<std::atomic<int>> counts(end);
  ParallelFor(start, end, numThreads, [&](size_t index, size_t) { counts[index]++; });
  std::vector<int> result;
  for (auto& count : counts) result.push_back(count.load());
  return result;
}

}  // namespace

TEST(ParallelFor, VisitsEveryIndexOnce) {
  struct Case {
    size_t start, end, threads;
  };
  // The empty ranges expect no visit: 5..5 yields five counts, all 0. The last case requests 0
  // threads, which must still cover all 37 indices.
  for (Case c : {Case{0, 0, 1}, Case{0, 0, 4}, Case{5, 5, 4}, Case{0, 1, 4}, Case{0, 1000, 1},
                 Case{0, 1000, 4}, Case{10, 1000, 3}, Case{0, 37, 0}}) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " on " << c.threads);
    std::vector<int> counts = visitCounts(c.start, c.end, c.threads);
    for (size_t index = 0; index < c.end; ++index) {
      EXPECT_EQ(counts[index], index < c.start ? 0 : 1) << "index " << index;
    }
  }
}

TEST(ParallelFor, SingleWorkerRunsInOrderOnCallingThread) {
  std::vector<size_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  ParallelFor(3, 10, 1, [&](size_t index, size_t worker) {
    EXPECT_EQ(worker, 0u);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(index);
  });
  EXPECT_EQ(order, (std::vector<size_t>{3, 4, 5, 6, 7, 8, 9}));
}

TEST(ParallelFor, WorkerCountNeverExceedsRowsOrHardwareCap) {
  const size_t cap = hardwareThreads() * kMaxWorkersPerHardwareThread;
  EXPECT_EQ(workerCount(8, 3), 3u);
  // No rows still gives one worker, not zero.
  EXPECT_EQ(workerCount(8, 0), 1u);
  EXPECT_EQ(workerCount(1, 1000), 1u);
  // A request of 0 means one worker per hardware thread, as long as there are enough rows.
  EXPECT_EQ(workerCount(0, 1000000), hardwareThreads());
  EXPECT_EQ(workerCount(100000, 1000000), cap);
  EXPECT_EQ(workerCount(SIZE_MAX, 1000000), cap);

  // Eight requested workers for three indices: only three are used, numbered below 3.
  std::mutex mutex;
  std::set<size_t> workers;
  std::set<std::thread::id> threads;
  ParallelFor(0, 3, 8, [&](size_t, size_t worker) {
    std::lock_guard<std::mutex> lock(mutex);
    workers.insert(worker);
    threads.insert(std::this_thread::get_id());
  });
  // Checks only the upper limit, since one quick worker may take all three indices and leave the
  // others without any.
  for (size_t worker : workers) EXPECT_LT(worker, 3u);
  // With more than one worker, the calling thread runs none of the callbacks itself.
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

TEST(ParallelFor, HugeThreadCountIsCappedAndCompletes) {
  std::vector<int> counts = visitCounts(0, 5000, 100000);
  for (int count : counts) ASSERT_EQ(count, 1);
}

TEST(ParallelFor, FailureStopsHandOutAndIsRethrownAfterJoin) {
  // Raised on entry and lowered on both ways out, including just before the throw, so it returns
  // to 0 only when no callback is active.
  std::atomic<int> running(0);
  std::vector<std::atomic<int>> done(1000);
  try {
    ParallelFor(0, 1000, 4, [&](size_t index, size_t) {
      running++;
      if (index == 100) {
        running--;
        throw std::out_of_range("row 100");
      }
      // Slows the successful rows so the range cannot run out before the failure takes effect:
      // 1000 rows of 500 microseconds on 4 workers need about 125 ms.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      done[index]++;
      running--;
    });
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "row 100");
  }
  // Every worker has finished when the caller sees the failure.
  EXPECT_EQ(running.load(), 0);
  // Every index handed out before the failing one was processed; the hand-out stopped well before
  // the end of the range.
  for (size_t index = 0; index < 100; ++index) EXPECT_EQ(done[index].load(), 1) << index;
  int processed = 0;
  for (auto& row : done) processed += row.load();
  EXPECT_LT(processed, 900);
}

TEST(ParallelFor, SingleWorkerFailureStopsAtOnce) {
  std::vector<size_t> seen;
  EXPECT_THROW(ParallelFor(0, 10, 1,
                           [&](size_t index, size_t) {
                             seen.push_back(index);
                             // Index 4 is recorded before the throw, so it appears in the expected
                             // list while 5 to 9 do not.
                             if (index == 4) throw std::runtime_error("stop");
                           }),
               std::runtime_error);
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(ParallelFor, ThreadThatCannotStartIsAnErrorAfterJoiningTheOthers) {
  std::atomic<int> calls(0);
  std::atomic<int> running(0);
  auto fn = [&](size_t, size_t) {
    running++;
    calls++;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    running--;
  };
  int started = 0;
  auto starter = [&](auto& work, size_t workerNumber) {
    // Worker numbers start at 0, so number 2 is the "thread 3 of 4" in the expected message.
    if (workerNumber == 2) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    started++;
    return std::thread(work, workerNumber);
  };
  try {
    ParallelForWithStarter(0, 100000, 4, fn, starter);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    // rfind with position 0 tests for a prefix; the text after the colon comes from the system and
    // varies. The prefix also tells this error from the starter's own system_error, which the same
    // handler would catch.
    EXPECT_EQ(std::string(error.what()).rfind("Could not start worker thread 3 of 4: ", 0), 0u)
        << error.what();
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(running.load(), 0);
  // The workers already started must give up early: 100000 calls of at least 50 microseconds on
  // two threads would take 2.5 seconds.
  EXPECT_LT(calls.load(), 100000);
}
