#include "task_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "operation_queue.h"
#include "task_pool.h"

namespace brontel {
namespace {

using Access = OperationQueue::Access;
using Clock = std::chrono::steady_clock;

// Waits until `done` holds, failing after a few seconds rather than hanging.
template <typename Condition>
bool eventually(Condition done) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// A task that counts its runs, of the locality given.
class CountingTask : public RunTask {
 public:
  std::atomic<int> runs{0};
  size_t filedAs = 0;

 private:
  void run() noexcept override { runs++; }
  size_t locality() noexcept override { return filedAs; }
};

// A task that, once begun, waits until it is let go: it holds its run meanwhile.
class HeldTask : public RunTask {
 public:
  std::atomic<bool> begun{false};
  std::atomic<bool> ended{false};
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    let_ = true;
    changed_.notify_all();
  }

 private:
  void run() noexcept override {
    begun = true;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return let_; });
    ended = true;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool let_ = false;
};

// An exclusive turn held until the test finishes it, recording whether it was granted.
class HeldTurn : public OperationQueue::Turn {
 public:
  HeldTurn() : Turn(Access::kExclusive) {}
  std::atomic<bool> granted{false};
  std::atomic<int> returns{0};

 private:
  void start() override { granted = true; }
  void sharedTurnsReturned() override { returns++; }
};

TEST(TaskRun, TasksAskedForOneAfterAnotherShareOneTurn) {
  auto queue = std::make_shared<OperationQueue>();
  TaskPool pool(3);
  HeldTurn before;
  queue->submit(&before);
  std::vector<CountingTask> tasks(50);
  for (CountingTask& task : tasks) queue->submit(&task, pool);
  // The exclusive turn and one run.
  EXPECT_EQ(queue->size(), 2u);
  for (const CountingTask& task : tasks) EXPECT_EQ(task.runs.load(), 0);
  queue->finish(&before);
  ASSERT_TRUE(eventually([&] { return queue->idle(); }));
  for (const CountingTask& task : tasks) EXPECT_EQ(task.runs.load(), 1);
}

TEST(TaskRun, ATurnAskedForBehindARunClosesIt) {
  auto queue = std::make_shared<OperationQueue>();
  TaskPool pool(2);
  HeldTurn first;
  HeldTurn second;
  CountingTask a, b, c;
  queue->submit(&first);
  queue->submit(&a, pool);
  queue->submit(&b, pool);
  queue->submit(&second);
  queue->submit(&c, pool);
  // first, the run of a and b, second, the run of c.
  EXPECT_EQ(queue->size(), 4u);
  queue->finish(&first);
  ASSERT_TRUE(eventually([&] { return second.granted.load(); }));
  // second waited for a and b; c waits for second.
  EXPECT_EQ(a.runs.load(), 1);
  EXPECT_EQ(b.runs.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(c.runs.load(), 0);
  queue->finish(&second);
  ASSERT_TRUE(eventually([&] { return queue->idle(); }));
  EXPECT_EQ(c.runs.load(), 1);
}

TEST(TaskRun, ALentRunTakesNoMoreTasks) {
  auto queue = std::make_shared<OperationQueue>();
  TaskPool pool(2);
  HeldTurn lender;
  HeldTask a;
  CountingTask later;
  queue->submit(&lender);
  ASSERT_TRUE(lender.granted.load());
  queue->submit(&a, pool);
  EXPECT_TRUE(queue->lendable());
  EXPECT_EQ(queue->lend(&lender), 1u);
  ASSERT_TRUE(eventually([&] { return a.begun.load(); }));
  // Asked for during the loan: a run of its own, waiting for the next loan or the lender's end.
  queue->submit(&later, pool);
  EXPECT_EQ(queue->size(), 3u);
  a.letGo();
  ASSERT_TRUE(eventually([&] { return lender.returns.load() == 1; }));
  EXPECT_TRUE(a.ended.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(later.runs.load(), 0);
  EXPECT_EQ(queue->lend(&lender), 1u);
  ASSERT_TRUE(eventually([&] { return lender.returns.load() == 2; }));
  EXPECT_EQ(later.runs.load(), 1);
  queue->finish(&lender);
  EXPECT_TRUE(queue->idle());
}

TEST(TaskRun, WithdrawnTasksNeverRun) {
  // Each case withdraws some of the tasks of a run that waits behind an exclusive turn.
  struct Case {
    const char* name;
    size_t tasks;
    std::vector<size_t> withdrawn;
  };
  const Case cases[] = {
      {"the only task", 1, {0}}, {"the first of several", 3, {0}}, {"one in the middle", 3, {1}},
      {"the last", 3, {2}},      {"all of them", 4, {3, 0, 2, 1}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto queue = std::make_shared<OperationQueue>();
    TaskPool pool(2);
    HeldTurn before;
    queue->submit(&before);
    std::vector<CountingTask> tasks(test.tasks);
    for (CountingTask& task : tasks) queue->submit(&task, pool);
    for (size_t index : test.withdrawn) EXPECT_TRUE(queue->withdraw(&tasks[index]));
    // Once taken back, a task cannot be taken back again.
    EXPECT_FALSE(queue->withdraw(&tasks[test.withdrawn[0]]));
    queue->finish(&before);
    ASSERT_TRUE(eventually([&] { return queue->idle(); }));
    for (size_t i = 0; i < tasks.size(); ++i) {
      const bool wasWithdrawn =
          std::find(test.withdrawn.begin(), test.withdrawn.end(), i) != test.withdrawn.end();
      EXPECT_EQ(tasks[i].runs.load(), wasWithdrawn ? 0 : 1) << i;
      // Run or withdrawn, it is not in the run any more.
      EXPECT_FALSE(queue->withdraw(&tasks[i])) << i;
    }
  }
}

TEST(TaskRun, ARunThatEndedIsNotJoined) {
  auto queue = std::make_shared<OperationQueue>();
  TaskPool pool(1);
  CountingTask first, second;
  queue->submit(&first, pool);
  ASSERT_TRUE(eventually([&] { return queue->idle(); }));
  EXPECT_EQ(first.runs.load(), 1);
  // A new run, granted at once.
  queue->submit(&second, pool);
  ASSERT_TRUE(eventually([&] { return queue->idle(); }));
  EXPECT_EQ(second.runs.load(), 1);
}

// A task of a given locality that records the order tasks ran in, and may submit more tasks
// when it runs.
class LocalTask : public RunTask {
 public:
  LocalTask(int name, size_t locality, std::vector<int>& ran)
      : name_(name), locality_(locality), ran_(ran) {}
  std::vector<LocalTask*> submitsWhenRun;
  std::shared_ptr<OperationQueue> queue;
  TaskPool* pool = nullptr;

 private:
  // One thread runs the run (a pool of 2 gives a run one thread), so `ran_` needs no lock.
  void run() noexcept override {
    ran_.push_back(name_);
    for (LocalTask* task : submitsWhenRun) queue->submit(task, *pool);
  }
  size_t locality() noexcept override { return locality_; }
  const int name_;
  const size_t locality_;
  std::vector<int>& ran_;
};

TEST(TaskRun, TasksRunByLocalityOldestFirstAndLateOnesWaitForTheNextRound) {
  auto queue = std::make_shared<OperationQueue>();
  TaskPool pool(2);
  HeldTurn before;
  queue->submit(&before);
  std::vector<int> ran;
  // Tasks 0..5 of localities 3 1 3 2 1 3; task 1, when it runs, asks for 6 (locality 1, the one
  // being run) and 7 (locality 2). kRunLocalities + 1 counts as 1.
  const size_t localities[] = {3, 1, 3, 2, kRunLocalities + 1, 3, 1, 2};
  std::vector<std::unique_ptr<LocalTask>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(std::make_unique<LocalTask>(i, localities[i], ran));
    tasks.back()->queue = queue;
    tasks.back()->pool = &pool;
  }
  tasks[1]->submitsWhenRun = {tasks[6].get(), tasks[7].get()};
  for (int i = 0; i < 6; ++i) queue->submit(tasks[i].get(), pool);
  queue->finish(&before);
  ASSERT_TRUE(eventually([&] { return queue->idle(); }));
  // Locality 1 as filed (1, 4), then 2 with 7 filed meanwhile, then 3; 6 came to locality 1 while
  // it was being run, so it waits for the next round.
  EXPECT_EQ(ran, (std::vector<int>{1, 4, 3, 7, 0, 2, 5, 6}));
}

// --- Under threads (the ThreadSanitizer run picks these up) ----------------------------------

// What tasks and exclusive turns see: how many hold each kind of access, and how many exclusive
// turns have ended.
struct Shared {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> version{0};
  std::atomic<int> violations{0};
  std::atomic<int> done{0};
};

// A task that checks that no exclusive turn runs beside it and that it sees exactly the exclusive
// turns asked for before it.
class CheckingTask : public RunTask {
 public:
  CheckingTask(Shared* shared, int expectedVersion)
      : shared_(shared), expectedVersion_(expectedVersion) {}

 private:
  // Tasks of several localities, so that the runs file them apart.
  size_t locality() noexcept override { return static_cast<size_t>(expectedVersion_) % 5; }
  void run() noexcept override {
    shared_->readers.fetch_add(1);
    if (shared_->writers.load() != 0) shared_->violations++;
    if (shared_->version.load() != expectedVersion_) shared_->violations++;
    std::this_thread::sleep_for(std::chrono::microseconds(5));
    shared_->readers.fetch_sub(1);
    shared_->done++;
  }

  Shared* shared_;
  int expectedVersion_;
};

// An exclusive turn that checks it runs alone, on a pool thread, and ends.
class CheckingExclusive : public OperationQueue::Turn {
 public:
  CheckingExclusive(OperationQueue* queue, TaskPool* pool, Shared* shared, int expectedVersion)
      : Turn(Access::kExclusive),
        queue_(queue),
        pool_(pool),
        shared_(shared),
        expectedVersion_(expectedVersion) {}

 private:
  void start() override {
    pool_->submit([this] {
      if (shared_->writers.fetch_add(1) != 0 || shared_->readers.load() != 0) {
        shared_->violations++;
      }
      if (shared_->version.load() != expectedVersion_) shared_->violations++;
      std::this_thread::sleep_for(std::chrono::microseconds(30));
      shared_->version.fetch_add(1);
      shared_->writers.fetch_sub(1);
      Shared* shared = shared_;
      queue_->finish(this);
      shared->done++;
    });
  }

  OperationQueue* queue_;
  TaskPool* pool_;
  Shared* shared_;
  int expectedVersion_;
};

TEST(TaskRunConcurrency, TasksAndExclusiveTurnsFromManyThreadsKeepTheirOrder) {
  constexpr int kThreads = 4, kPerThread = 300;
  auto queue = std::make_shared<OperationQueue>();
  TaskPool pool(6);
  Shared shared;
  std::mutex submitting;
  int exclusiveAskedFor = 0;
  std::vector<std::unique_ptr<CheckingTask>> tasks;
  std::vector<std::unique_ptr<CheckingExclusive>> exclusives;
  tasks.reserve(kThreads * kPerThread);
  exclusives.reserve(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t + 1);
      for (int i = 0; i < kPerThread; ++i) {
        // The order of asking is the order of this lock.
        std::lock_guard<std::mutex> lock(submitting);
        if (random() % 20 == 0) {
          exclusives.push_back(std::make_unique<CheckingExclusive>(queue.get(), &pool, &shared,
                                                                   exclusiveAskedFor++));
          queue->submit(exclusives.back().get());
        } else {
          tasks.push_back(std::make_unique<CheckingTask>(&shared, exclusiveAskedFor));
          queue->submit(tasks.back().get(), pool);
        }
        if (random() % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(eventually([&] { return shared.done.load() == kThreads * kPerThread; }));
  ASSERT_TRUE(eventually([&] { return queue->idle(); }));
  EXPECT_EQ(shared.violations.load(), 0);
  EXPECT_EQ(shared.version.load(), exclusiveAskedFor);
}

TEST(TaskRunConcurrency, WithdrawingWhileTheRunRuns) {
  // Every task either runs once or is taken back, never both, whatever the race.
  auto queue = std::make_shared<OperationQueue>();
  TaskPool pool(4);
  for (int round = 0; round < 50; ++round) {
    std::vector<CountingTask> tasks(64);
    for (size_t i = 0; i < tasks.size(); ++i) {
      // Taken back new, filed or running, from any locality's list.
      tasks[i].filedAs = i % 7;
      queue->submit(&tasks[i], pool);
    }
    std::vector<bool> withdrawn(tasks.size());
    for (size_t i = tasks.size(); i-- > 0;) withdrawn[i] = queue->withdraw(&tasks[i]);
    ASSERT_TRUE(eventually([&] { return queue->idle(); }));
    for (size_t i = 0; i < tasks.size(); ++i) {
      EXPECT_EQ(tasks[i].runs.load(), withdrawn[i] ? 0 : 1) << round << " " << i;
    }
  }
}

TEST(TaskRunConcurrency, LoansFromAnotherThreadWhileTasksArrive) {
  auto queue = std::make_shared<OperationQueue>();
  TaskPool pool(4);
  HeldTurn lender;
  queue->submit(&lender);
  constexpr int kTasks = 400;
  std::vector<CountingTask> tasks(kTasks);
  std::atomic<bool> asking{true};
  std::thread asker([&] {
    for (int i = 0; i < kTasks; ++i) {
      queue->submit(&tasks[i], pool);
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    asking = false;
  });
  auto ran = [&] {
    int count = 0;
    for (const CountingTask& task : tasks) count += task.runs.load();
    return count;
  };
  int loans = 0;
  while (asking.load() || ran() < kTasks) {
    if (queue->lendable()) {
      const int before = lender.returns.load();
      if (queue->lend(&lender) > 0) {
        ++loans;
        ASSERT_TRUE(eventually([&] { return lender.returns.load() > before; }));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  asker.join();
  queue->finish(&lender);
  ASSERT_TRUE(eventually([&] { return queue->idle(); }));
  EXPECT_GT(loans, 0);
  for (const CountingTask& task : tasks) EXPECT_EQ(task.runs.load(), 1);
}

}  // namespace
}  // namespace brontel
