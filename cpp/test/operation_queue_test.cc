/*
 * Checks a queue that grants turns in the order they were asked for, shared ones side by side and
 * exclusive ones alone. Grants happen inside submit, finish, withdraw and lend, which call start()
 * on the turn, so the single-threaded tests can compare what each call granted as soon as it
 * returns. A granted exclusive turn can lend its place to the shared turns right behind it and is
 * called back when the last of them finishes. The threaded tests pass turns to a pool and compare
 * counters. The tests own the turns, and each must outlive its finish().
 */
#include "operation_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "task_pool.h"

namespace brontel {
namespace {

using Access = OperationQueue::Access;

// A turn that records when it is granted and when its loan comes back.
class RecordingTurn : public OperationQueue::Turn {
 public:
  RecordingTurn(Access access, std::vector<std::string>* log, std::string name)
      : Turn(access), log_(log), name_(std::move(name)) {}
  bool granted = false;
  int returns = 0;

 private:
  // The log is shared by the turns of a test and has no lock, so these turns are for tests where
  // grants do not happen on two threads at once.
  void start() override {
    granted = true;
    log_->push_back(name_);
  }
  // Counts calls and not turns: a loan of two turns adds 1, when the second one finishes.
  void sharedTurnsReturned() override { ++returns; }

  std::vector<std::string>* log_;
  std::string name_;
};

// One step of a scenario: submit a turn (S for shared, X for exclusive, by name), finish,
// withdraw or lend one, and the names granted by the step, in order.
struct Step {
  enum Kind { kSubmit, kFinish, kWithdraw, kLend } kind;
  std::string name;
  std::vector<std::string> granted;
  // kWithdraw: whether it succeeds; kLend: the turns lent.
  size_t expected = 0;
};

// The prefix becomes part of the key in the map of turns and tells which access to create. The
// steps after it, and the lists of grants, use the name without the prefix.
Step submitShared(std::string name, std::vector<std::string> granted) {
  return {Step::kSubmit, "S" + name, std::move(granted)};
}
Step submitExclusive(std::string name, std::vector<std::string> granted) {
  return {Step::kSubmit, "X" + name, std::move(granted)};
}
Step finish(std::string name, std::vector<std::string> granted) {
  return {Step::kFinish, std::move(name), std::move(granted)};
}
// The shared size field carries the result as 1 or 0.
Step withdraw(std::string name, bool succeeds, std::vector<std::string> granted) {
  return {Step::kWithdraw, std::move(name), std::move(granted), succeeds ? 1u : 0u};
}
Step lend(std::string name, size_t lent, std::vector<std::string> granted) {
  return {Step::kLend, std::move(name), std::move(granted), lent};
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // Per exclusive turn, how often its loan came back.
  std::map<std::string, int> returns = {};
};

TEST(OperationQueue, GrantsTurnsInOrder) {
  // In the second scenario b and c could run beside a, but they wait because x was asked for
  // first; otherwise a steady stream of shared turns could hold x off forever. When a finishes x
  // is granted, and when x finishes b and c are granted together. In the first loan scenario, x
  // lends to a and b and the loan stops at y. The later c stands behind y, so it is granted after
  // y ends and not during the loan.
  const Scenario scenarios[] = {
      {"shared turns run together",
       {submitShared("a", {"a"}), submitShared("b", {"b"}), finish("a", {}),
        submitShared("c", {"c"}), finish("b", {}), finish("c", {})}},
      {"an exclusive turn waits for the shared ones before it and holds back those after it",
       {submitShared("a", {"a"}), submitExclusive("x", {}), submitShared("b", {}),
        submitShared("c", {}), finish("a", {"x"}), finish("x", {"b", "c"}), finish("b", {}),
        finish("c", {})}},
      {"exclusive turns one after another",
       {submitExclusive("x", {"x"}), submitExclusive("y", {}), submitShared("a", {}),
        finish("x", {"y"}), finish("y", {"a"}), finish("a", {})}},
      {"the run of shared turns between two exclusive ones",
       {submitExclusive("x", {"x"}), submitShared("a", {}), submitShared("b", {}),
        submitExclusive("y", {}), submitShared("c", {}), finish("x", {"a", "b"}), finish("b", {}),
        finish("a", {"y"}), finish("y", {"c"}), finish("c", {})}},
      {"withdrawing a waiting exclusive turn lets the shared turns behind it join",
       {submitShared("a", {"a"}), submitExclusive("x", {}), submitShared("b", {}),
        withdraw("x", true, {"b"}), finish("a", {}), finish("b", {})}},
      {"withdrawing a waiting shared turn, and a granted one that cannot be",
       {submitExclusive("x", {"x"}), submitShared("a", {}), submitExclusive("y", {}),
        withdraw("a", true, {}), withdraw("x", false, {}), finish("x", {"y"}), finish("y", {})}},
      {"withdrawing the only turn behind an exclusive one",
       {submitExclusive("x", {"x"}), submitExclusive("y", {}), withdraw("y", true, {}),
        submitShared("a", {}), finish("x", {"a"}), finish("a", {})}},
      {"a loan grants the shared run behind the lender, not turns asked for later",
       {submitExclusive("x", {"x"}), submitShared("a", {}), submitShared("b", {}),
        submitExclusive("y", {}), lend("x", 2, {"a", "b"}), submitShared("c", {}), finish("a", {}),
        finish("b", {}), finish("x", {"y"}), finish("y", {"c"}), finish("c", {})},
       {{"Xx", 1}}},
      {"shared turns asked for during a loan wait for the next loan",
       {submitExclusive("x", {"x"}), submitShared("a", {}), lend("x", 1, {"a"}),
        submitShared("b", {}), submitShared("c", {}), finish("a", {}), lend("x", 2, {"b", "c"}),
        finish("c", {}), finish("b", {}), finish("x", {}), submitShared("d", {"d"}),
        finish("d", {})},
       {{"Xx", 2}}},
      {"nothing to lend behind an exclusive turn",
       {submitExclusive("x", {"x"}), lend("x", 0, {}), submitExclusive("y", {}),
        submitShared("a", {}), lend("x", 0, {}), finish("x", {"y"}), finish("y", {"a"}),
        finish("a", {})},
       {{"Xx", 0}}},
      {"a lender that ends before its loan leaves the loan at the head",
       {submitExclusive("x", {"x"}), submitShared("a", {}), lend("x", 1, {"a"}),
        submitShared("b", {}), submitExclusive("y", {}), finish("x", {"b"}), finish("a", {}),
        finish("b", {"y"}), finish("y", {})},
       {{"Xx", 0}}},
      {"withdrawing a turn asked for during a loan",
       {submitExclusive("x", {"x"}), submitShared("a", {}), lend("x", 1, {"a"}),
        submitShared("b", {}), withdraw("b", true, {}), finish("a", {}), finish("x", {})},
       {{"Xx", 1}}},
  };
  // A lender may also finish first: x ends while a still runs on loan, b joins a at once, and y
  // waits for both. Nobody is left to tell about the return, so x expects 0 callbacks.
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    OperationQueue queue;
    std::vector<std::string> log;
    std::map<std::string, std::unique_ptr<RecordingTurn>> turns;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(step.name);
      // Cleared for each step, so the expected list names just the grants this step caused, and an
      // empty list means that it granted nothing.
      log.clear();
      switch (step.kind) {
        case Step::kSubmit: {
          const Access access = step.name[0] == 'S' ? Access::kShared : Access::kExclusive;
          auto& turn = turns[step.name];
          turn = std::make_unique<RecordingTurn>(access, &log, step.name.substr(1));
          queue.submit(turn.get());
          break;
        }
        case Step::kFinish: {
          // Searching without the prefix is unambiguous because no scenario gives a shared and an
          // exclusive turn the same name.
          auto found = std::find_if(turns.begin(), turns.end(), [&](const auto& entry) {
            return entry.first.substr(1) == step.name;
          });
          ASSERT_NE(found, turns.end());
          queue.finish(found->second.get());
          break;
        }
        case Step::kWithdraw:
        case Step::kLend: {
          auto found = std::find_if(turns.begin(), turns.end(), [&](const auto& entry) {
            return entry.first.substr(1) == step.name;
          });
          ASSERT_NE(found, turns.end());
          if (step.kind == Step::kWithdraw) {
            // A turn already granted cannot be withdrawn. It keeps its place after the refusal and
            // still has to be finished.
            EXPECT_EQ(queue.withdraw(found->second.get()), step.expected == 1);
          } else {
            EXPECT_TRUE(found->second->granted);
            // Asked before lend(), since the answer is false while a loan is out.
            EXPECT_EQ(queue.lendable(), step.expected > 0);
            EXPECT_EQ(queue.lend(found->second.get()), step.expected);
          }
          break;
        }
      }
      EXPECT_EQ(log, step.granted);
    }
    // Every scenario ends all its turns, so one left over here was lost by the queue.
    EXPECT_EQ(queue.size(), 0u);
    for (const auto& [name, expected] : scenario.returns) {
      // The key includes the prefix, as in "Xx".
      EXPECT_EQ(turns[name]->returns, expected) << name;
    }
  }
}

TEST(OperationQueue, LendableOnlyForAGrantedExclusiveTurnWithSharedTurnsBehind) {
  OperationQueue queue;
  std::vector<std::string> log;
  RecordingTurn reader(Access::kShared, &log, "a");
  RecordingTurn writer(Access::kExclusive, &log, "x");
  RecordingTurn later(Access::kShared, &log, "b");
  EXPECT_FALSE(queue.lendable());
  queue.submit(&reader);
  queue.submit(&writer);
  queue.submit(&later);
  EXPECT_FALSE(queue.lendable());  // the exclusive turn waits
  // Ends the last turn ahead of the writer, which is granted now with one shared turn behind it.
  queue.finish(&reader);
  EXPECT_TRUE(queue.lendable());
  EXPECT_EQ(queue.lend(&writer), 1u);
  EXPECT_FALSE(queue.lendable());  // a loan is out
  // This was the only turn lent, so the callback has already run when finish() returns.
  queue.finish(&later);
  EXPECT_EQ(writer.returns, 1);
  EXPECT_FALSE(queue.lendable());  // nothing behind
  queue.finish(&writer);
  EXPECT_FALSE(queue.lendable());
}

// A turn that ends from within start() lets the next one in at once.
class ImmediateTurn : public OperationQueue::Turn {
 public:
  ImmediateTurn(Access access, OperationQueue* queue, int* started)
      : Turn(access), queue_(queue), started_(started) {}

 private:
  // Calls back into the queue while the queue is still granting turns, so the queue cannot hold an
  // ordinary mutex during start().
  void start() override {
    ++*started_;
    queue_->finish(this);
  }
  OperationQueue* queue_;
  int* started_;
};

TEST(OperationQueue, TurnsMayEndWhileStarting) {
  OperationQueue queue;
  int started = 0;
  std::vector<std::unique_ptr<ImmediateTurn>> turns;
  // More than one round of starts, alternating kinds.
  for (int i = 0; i < 300; ++i) {
    // One exclusive turn followed by two shared ones, over and over: 100 exclusive and 200 shared
    // in all.
    turns.push_back(std::make_unique<ImmediateTurn>(
        i % 3 == 0 ? Access::kExclusive : Access::kShared, &queue, &started));
  }
  std::vector<std::string> log;
  // Keeps all 300 turns waiting, so that the single finish() below sets off the whole chain. It
  // returns when the last of them has started and ended.
  RecordingTurn blocker(Access::kExclusive, &log, "x");
  queue.submit(&blocker);
  for (auto& turn : turns) queue.submit(turn.get());
  EXPECT_EQ(started, 0);
  queue.finish(&blocker);
  EXPECT_EQ(started, 300);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(OperationQueue, BlockingTurnOnAnIdleQueueIsGrantedAtOnce) {
  OperationQueue queue;
  BlockingTurn turn;
  // There is no other thread here to grant the turn, so the test would hang if an idle queue did
  // not do it at once.
  turn.acquire(queue);
  EXPECT_EQ(queue.size(), 1u);
  turn.release();
  turn.acquire(queue);  // a turn can be taken again once released
  turn.release();
  EXPECT_EQ(queue.size(), 0u);
}

TEST(OperationQueue, BlockingTurnGivesUpWhenAsked) {
  OperationQueue queue;
  std::vector<std::string> log;
  RecordingTurn holder(Access::kExclusive, &log, "x");
  queue.submit(&holder);
  BlockingTurn turn;
  int asked = 0;
  // The first two questions are answered with false and the third with true, so the wait ends at
  // asked == 3. The false result means that the turn is not held and must not be released.
  EXPECT_FALSE(
      turn.acquireUnless(queue, std::chrono::milliseconds(1), [&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(queue.size(), 1u);  // taken back
  // Granted as soon as the holder ends, which shows that the withdrawn turn left nothing in the
  // queue ahead of it.
  RecordingTurn next(Access::kShared, &log, "a");
  queue.submit(&next);
  queue.finish(&holder);
  EXPECT_TRUE(next.granted);
  queue.finish(&next);
  // Granted at once, it never asks.
  EXPECT_TRUE(turn.acquireUnless(queue, std::chrono::milliseconds(1), [&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 3);
  turn.release();
}

// --- Under threads (the ThreadSanitizer run picks these up) ----------------------------------

// What the turns of the concurrency test see: how many hold each kind of access, and how many
// exclusive turns have ended.
struct Shared {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  // Raised by exclusive holders just before they let go, so it tells how many of them came before
  // the current one.
  std::atomic<int> version{0};
  std::atomic<int> violations{0};
  // Raised after finish(), so once it reaches the number of turns no pool task will touch a turn
  // again.
  std::atomic<int> done{0};
};

// A turn that, once granted, checks that its access is respected and records the version it saw,
// holds the turn a little on a pool thread, and ends.
class CheckingTurn : public OperationQueue::Turn {
 public:
  CheckingTurn(Access access, OperationQueue* queue, TaskPool* pool, Shared* shared,
               int expectedVersion)
      : Turn(access),
        queue_(queue),
        pool_(pool),
        shared_(shared),
        expectedVersion_(expectedVersion) {}

 private:
  // Runs the check on a pool thread, so that several shared turns can really overlap and the
  // granting thread moves on.
  void start() override {
    pool_->submit([this] { run(); });
  }
  void run() {
    const bool exclusive = access() == Access::kExclusive;
    if (exclusive) {
      // fetch_add gives the count before the addition, so anything but 0 is another writer.
      // Readers and writers both announce themselves before they look at the other side, so if two
      // turns overlap wrongly, at least one of them sees it.
      if (shared_->writers.fetch_add(1) != 0 || shared_->readers.load() != 0) {
        shared_->violations++;
      }
    } else {
      shared_->readers.fetch_add(1);
      if (shared_->writers.load() != 0) shared_->violations++;
    }
    // Every exclusive turn asked for before this one has ended, and none asked for after it.
    if (shared_->version.load() != expectedVersion_) shared_->violations++;
    // Holding the turn for a moment makes a wrong overlap more likely to be seen.
    std::this_thread::sleep_for(std::chrono::microseconds(exclusive ? 50 : 20));
    if (exclusive) {
      // Has to come before finish(), because the next turn may start inside that call and compares
      // the version at once.
      shared_->version.fetch_add(1);
      shared_->writers.fetch_sub(1);
    } else {
      shared_->readers.fetch_sub(1);
    }
    // Copied so that nothing reads this turn after finish().
    Shared* shared = shared_;
    queue_->finish(this);
    shared->done++;
  }

  OperationQueue* queue_;
  TaskPool* pool_;
  Shared* shared_;
  int expectedVersion_;
};

TEST(OperationQueueConcurrency, ManyThreadsAskingForTurnsSeeThemInOrder) {
  constexpr int kThreads = 6, kTurnsPerThread = 150;
  OperationQueue queue;
  TaskPool pool(8);
  Shared shared;
  std::mutex submitting;
  int exclusiveAskedFor = 0;
  std::vector<std::unique_ptr<CheckingTurn>> turns(kThreads * kTurnsPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds give each thread the same mix of accesses on every run, about one exclusive
      // turn in five. How the threads interleave still varies.
      std::mt19937 random(t + 1);
      for (int i = 0; i < kTurnsPerThread; ++i) {
        const Access access = random() % 5 == 0 ? Access::kExclusive : Access::kShared;
        // The order turns are asked for is the order of this lock.
        std::lock_guard<std::mutex> lock(submitting);
        auto& turn = turns[t * kTurnsPerThread + i];
        // The number expected is taken before the counter rises, so an exclusive turn does not
        // count itself: with two asked for so far, a third expects 2 and a shared turn after it
        // expects 3. Creating, counting and submitting share one lock. If submit() came after the
        // unlock, another thread could get in between, and the number would no longer match the
        // place in the queue.
        turn = std::make_unique<CheckingTurn>(access, &queue, &pool, &shared, exclusiveAskedFor);
        if (access == Access::kExclusive) ++exclusiveAskedFor;
        queue.submit(turn.get());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Joining the threads shows only that the turns were asked for. They must also have run, since
  // they are destroyed before the pool that uses them.
  while (shared.done.load() < kThreads * kTurnsPerThread) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(shared.violations.load(), 0);
  EXPECT_EQ(shared.version.load(), exclusiveAskedFor);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(OperationQueueConcurrency, BlockingTurnsWaitForTheTurnsBeforeThem) {
  OperationQueue queue;
  TaskPool pool(4);
  Shared shared;
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<CheckingTurn>> turns;
  turns.reserve(kRounds * 3);
  std::thread waiter;
  std::atomic<int> violations{0};
  for (int round = 0; round < kRounds; ++round) {
    // Two shared turns and an exclusive one ahead of each blocking turn.
    turns.push_back(
        std::make_unique<CheckingTurn>(Access::kShared, &queue, &pool, &shared, 2 * round));
    turns.push_back(
        std::make_unique<CheckingTurn>(Access::kShared, &queue, &pool, &shared, 2 * round));
    turns.push_back(
        std::make_unique<CheckingTurn>(Access::kExclusive, &queue, &pool, &shared, 2 * round));
    // Submits the three turns just added in the order they were made, so the exclusive one comes
    // after both shared ones.
    for (size_t i = turns.size() - 3; i < turns.size(); ++i) queue.submit(turns[i].get());
    BlockingTurn turn;
    // The counts of readers and writers drop before finish(), so they are already 0 when this turn
    // is granted. The done count rises after it and may lag behind, which is why it is not checked
    // here.
    turn.acquire(queue);
    // Holding it: nothing else runs, and everything asked for before has ended.
    if (shared.readers.load() != 0 || shared.writers.load() != 0 ||
        shared.version.load() != 2 * round + 1) {
      violations++;
    }
    // This turn is exclusive as well and counts itself by hand, so each round adds 2. Round 3
    // starts at 6, sees 7 here and leaves 8, which is what the turns of round 4 expect.
    shared.version.fetch_add(1);
    turn.release();
  }
  while (shared.done.load() < kRounds * 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(shared.violations.load(), 0);
}

TEST(OperationQueueConcurrency, BlockingTurnGrantedWhileGivingUp) {
  // Whatever the race between the grant and the withdrawal, the turn ends up held or taken back.
  for (int round = 0; round < 200; ++round) {
    OperationQueue queue;
    std::vector<std::string> log;
    RecordingTurn holder(Access::kExclusive, &log, "x");
    queue.submit(&holder);
    std::thread finisher([&] {
      // Waits of 0 to 49 microseconds move the grant to different points before, during and after
      // the attempt to give up.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
      queue.finish(&holder);
    });
    BlockingTurn turn;
    // Gives up at the first question. If the grant gets there first, the withdrawal fails and the
    // result has to be true, because the turn is then held and must be released.
    const bool held = turn.acquireUnless(queue, std::chrono::milliseconds(0), [] { return true; });
    // The holder is finished on that thread, so the queue can be expected empty only after the
    // join.
    finisher.join();
    if (held) turn.release();
    EXPECT_EQ(queue.size(), 0u);
  }
}

TEST(OperationQueueConcurrency, LoansFromAnotherThread) {
  // An exclusive turn that lends the index whenever shared turns wait, from its own thread,
  // while other threads keep asking for shared turns.
  OperationQueue queue;
  TaskPool pool(4);
  Shared shared;
  class Lender : public OperationQueue::Turn {
   public:
    Lender() : Turn(Access::kExclusive) {}
    std::mutex mutex;
    std::condition_variable changed;
    bool granted = false;
    bool returned = false;

   private:
    void start() override {
      std::lock_guard<std::mutex> lock(mutex);
      granted = true;
      changed.notify_all();
    }
    // Runs on the thread that finishes the last lent turn, here one of the pool, while the test's
    // own thread waits; hence the lock and the notification.
    void sharedTurnsReturned() override {
      std::lock_guard<std::mutex> lock(mutex);
      returned = true;
      changed.notify_all();
    }
  } lender;
  queue.submit(&lender);
  {
    std::unique_lock<std::mutex> lock(lender.mutex);
    lender.changed.wait(lock, [&] { return lender.granted; });
  }
  constexpr int kReaders = 300;
  std::vector<std::unique_ptr<CheckingTurn>> turns(kReaders);
  std::atomic<bool> asking{true};
  std::thread asker([&] {
    for (int i = 0; i < kReaders; ++i) {
      // No other exclusive turn is submitted, so the version stays 0 for every reader.
      turns[i] = std::make_unique<CheckingTurn>(Access::kShared, &queue, &pool, &shared, 0);
      queue.submit(turns[i].get());
      // A short pause at every tenth turn spreads the requests out, so that more than one loan is
      // likely to be needed.
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    asking = false;
  });
  size_t loans = 0;
  // The lender keeps its exclusive turn during the whole loop, so readers run on loans alone. The
  // loop therefore goes on after the last request, until all 300 have run.
  while (asking.load() || shared.done.load() < kReaders) {
    if (queue.lendable()) {
      {
        std::lock_guard<std::mutex> lock(lender.mutex);
        // Cleared before lend(), because the lent turns may all finish before that call returns.
        // Clearing it afterwards could wipe out the callback and leave the wait below without an
        // end.
        lender.returned = false;
      }
      // Waits only if something was lent, since no callback follows a loan of nothing.
      if (queue.lend(&lender) > 0) {
        ++loans;
        std::unique_lock<std::mutex> lock(lender.mutex);
        lender.changed.wait(lock, [&] { return lender.returned; });
      }
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  asker.join();
  queue.finish(&lender);
  EXPECT_GT(loans, 0u);
  EXPECT_EQ(shared.done.load(), kReaders);
  EXPECT_EQ(shared.violations.load(), 0);
}

TEST(OperationQueueConcurrency, TaskPoolRunsEveryTaskGivenFromManyThreads) {
  constexpr int kThreads = 4, kTasks = 2000;
  std::atomic<int> ran{0};
  {
    TaskPool pool(3);
    EXPECT_EQ(pool.threadCount(), 3u);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Tasks refer to a counter declared outside the pool's scope, so it is still alive while
        // the destructor works through the queue.
        for (int i = 0; i < kTasks; ++i) pool.submit([&] { ran++; });
      });
    }
    // The threads that submit are joined before the scope ends, so no task is handed to a pool
    // that is being destroyed. The total is 4 times 2000, which is 8000.
    for (std::thread& thread : threads) thread.join();
  }  // the destructor runs what is still queued
  EXPECT_EQ(ran.load(), kThreads * kTasks);
}

}  // namespace
}  // namespace brontel
