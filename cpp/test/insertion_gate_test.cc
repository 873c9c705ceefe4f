/*
 * Runs batch insertions that hold the exclusive turn of an OperationQueue while a gate lets
 * waiting shared turns in between rows. GatedBatch ties queue, turn and gate together for one
 * scope; its gate is the last argument of addItems, and its turn forwards returned loans to the
 * gate. The one-thread tests compare gated and plain batches and check the row counts after a stop
 * or a failing row. The threaded tests run searches in the pauses or stop the batch from outside,
 * and turns have to stay alive until the queue is finished with them.
 */
#include "insertion_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index_factory.h"
#include "task_pool.h"
#include "typed_index_fixtures.h"

namespace brontel {
namespace {

using Access = OperationQueue::Access;
using fixtures::Rows;

NDArray<float, 2> matrixOf(const Rows& rows) { return vectorsToNDArray(rows); }

// Puts the whole index into memory, so that two indexes can be compared byte for byte instead of
// through sampled searches.
std::string savedBytes(Index& index) {
  auto stream = std::make_shared<MemoryOutputStream>();
  index.saveIndex(stream);
  return stream->takeContents();
}

// The exclusive turn of a batch: granted at once on an idle queue, and passing loans back to
// its gate.
class BatchTurn : public OperationQueue::Turn {
 public:
  BatchTurn() : Turn(Access::kExclusive) {}
  // Set after construction, because the gate's own constructor needs this turn first. It has to
  // point to the gate before any loan comes back.
  InsertionGate* gate = nullptr;
  bool granted = false;

 private:
  void start() override { granted = true; }
  // Called when the last lent turn finishes while the batch still holds its own turn.
  void sharedTurnsReturned() override { gate->sharedTurnsReturned(); }
};

// A batch insertion holding its turn in `queue`, with a gate.
struct GatedBatch {
  // Members are built in the order they are declared, so the turn exists when the gate takes it.
  // The turn gets its gate before submit(), which may grant at once.
  explicit GatedBatch(OperationQueue& queue) : queue(queue), gate(queue, turn) {
    turn.gate = &gate;
    queue.submit(&turn);
  }
  // The body of a destructor runs before its members are destroyed, so the turn leaves the queue
  // while turn and gate are both still alive.
  ~GatedBatch() { queue.finish(&turn); }
  OperationQueue& queue;
  BatchTurn turn;
  InsertionGate gate;
};

TEST(InsertionGate, WithNothingWaitingTheBatchIsTheSameAsWithoutAGate) {
  const Rows rows = fixtures::randomVectors(300, 8, 11);
  for (StorageDataType storage :
       {StorageDataType::Float32, StorageDataType::Float8, StorageDataType::E4M3}) {
    SCOPED_TRACE(toString(storage));
    // Both indexes get the same arguments and one inserting thread, so the order of the work is
    // fixed and the saved bytes can be compared.
    auto plain = fixtures::makeIndex(storage, SpaceType::InnerProduct, 8, 8, 40);
    auto gated = fixtures::makeIndex(storage, SpaceType::InnerProduct, 8, 8, 40);
    const std::vector<size_t> plainIds = plain->addItems(matrixOf(rows), {}, 1);
    OperationQueue queue;
    GatedBatch batch(queue);
    ASSERT_TRUE(batch.turn.granted);
    const std::vector<size_t> gatedIds = gated->addItems(matrixOf(rows), {}, 1, &batch.gate);
    EXPECT_EQ(gatedIds, plainIds);
    EXPECT_EQ(savedBytes(*gated), savedBytes(*plain));
    EXPECT_EQ(batch.gate.rowsDone(), rows.size());
    EXPECT_EQ(batch.gate.loans(), 0u);
  }
}

TEST(InsertionGate, StoppedBeforeTheFirstRowAddsNothing) {
  auto index = fixtures::makeIndex(StorageDataType::Float32, SpaceType::Euclidean, 4);
  OperationQueue queue;
  GatedBatch batch(queue);
  batch.gate.stop();
  EXPECT_TRUE(batch.gate.stopped());
  // The stop is not used up by the first batch that throws: the second round, with four threads,
  // meets the same stopped gate and must throw as well.
  for (int threads : {1, 4}) {
    EXPECT_THROW(
        index->addItems(matrixOf(fixtures::randomVectors(100, 4, 2)), {}, threads, &batch.gate),
        BatchStopped);
  }
  EXPECT_EQ(index->getNumElements(), 0u);
  EXPECT_EQ(batch.gate.rowsDone(), 0u);
  // The index was not left half-way: a batch without the gate still works.
  index->addItems(matrixOf(fixtures::randomVectors(10, 4, 3)), {}, 1);
  EXPECT_EQ(index->getNumElements(), 10u);
}

TEST(InsertionGate, ARowThatFailsStillCountsAsDone) {
  // Float8 holds [-128/127, 1]: row 5 cannot be stored and stops the one-thread batch there.
  Rows rows = fixtures::randomVectors(20, 4, 5, -0.5f, 0.5f);
  // The other values lie within -0.5 and 0.5, so this 3.0 is the one that cannot be stored.
  rows[5][2] = 3.0f;
  auto index = fixtures::makeIndex(StorageDataType::Float8, SpaceType::Euclidean, 4);
  OperationQueue queue;
  GatedBatch batch(queue);
  EXPECT_THROW(index->addItems(matrixOf(rows), {}, 1, &batch.gate), std::domain_error);
  EXPECT_EQ(index->getNumElements(), 5u);
  // Rows 0 to 4 are stored, which makes 5 elements. Row 5 was begun and failed, and it counts too,
  // which makes 6, so after a failure this number can exceed the number of elements.
  EXPECT_EQ(batch.gate.rowsDone(), 6u);
}

// --- Under threads (the ThreadSanitizer run picks these up) ----------------------------------

// A shared turn that searches `index` on `pool` once granted, and counts.
class SearchTurn : public OperationQueue::Turn {
 public:
  SearchTurn(OperationQueue* queue, TaskPool* pool, Index* index, std::vector<float> query,
             std::atomic<int>* searched, std::atomic<int>* failures)
      : Turn(Access::kShared),
        queue_(queue),
        pool_(pool),
        index_(index),
        query_(std::move(query)),
        searched_(searched),
        failures_(failures) {}

 private:
  // Whichever thread grants the turn runs start(), so the search goes to the pool and that thread
  // is not held up by it.
  void start() override {
    pool_->submit([this] {
      // An exception is counted instead of leaving the task, so that finish() below is still
      // reached. A granted turn that never ended would block the batch waiting behind its loan.
      try {
        auto [ids, distances] = index_->query(query_, 3, 20);
        if (ids.size() != 3) (*failures_)++;
      } catch (const std::exception&) {
        (*failures_)++;
      }
      // The pointer is copied first so that nothing reads this turn after finish(). The count
      // rises last because the test waits for it before it destroys the turns.
      std::atomic<int>* searched = searched_;
      queue_->finish(this);
      (*searched)++;
    });
  }
  OperationQueue* queue_;
  TaskPool* pool_;
  Index* index_;
  std::vector<float> query_;
  std::atomic<int>* searched_;
  std::atomic<int>* failures_;
};

TEST(InsertionGateConcurrency, SearchesAskedForDuringABatchRunInItsPauses) {
  constexpr int kDims = 16;
  constexpr size_t kRows = 4000;
  const Rows rows = fixtures::randomVectors(kRows, kDims, 21);
  auto index = fixtures::makeIndex(StorageDataType::Float32, SpaceType::Euclidean, kDims, 12, 100);
  // Each search expects 3 neighbours, so some rows go in beforehand; on an empty index an early
  // search would count as a failure.
  index->addItems(matrixOf(Rows(rows.begin(), rows.begin() + 100)), {}, 1);
  OperationQueue queue;
  TaskPool pool(3);
  std::atomic<int> searched{0};
  std::atomic<int> failures{0};
  std::atomic<int> searchedDuringBatch{-1};
  std::vector<std::unique_ptr<SearchTurn>> searches;
  std::atomic<bool> batchDone{false};
  {
    // The end of this scope ends the batch's turn, and the searches still queued are granted then.
    // Waiting for them inside the scope could hang, since no more loans are made once addItems has
    // returned.
    GatedBatch batch(queue);
    std::thread searcher([&] {
      const Rows queries = fixtures::randomVectors(400, kDims, 22);
      for (const auto& query : queries) {
        if (batchDone.load()) break;
        searches.push_back(
            std::make_unique<SearchTurn>(&queue, &pool, index.get(), query, &searched, &failures));
        queue.submit(searches.back().get());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    index->addItems(matrixOf(Rows(rows.begin() + 100, rows.end())), {}, 4, &batch.gate);
    // Read while the batch still holds its exclusive turn, so it counts just the searches that ran
    // on loans.
    searchedDuringBatch = searched.load();
    batchDone = true;
    searcher.join();
    EXPECT_EQ(batch.gate.rowsDone(), kRows - 100);
    EXPECT_GT(batch.gate.loans(), 0u);
    // A row is stored between two loans, however busy the machine.
    EXPECT_LE(batch.gate.loans(), batch.gate.rowsDone());
  }
  // The searcher has been joined, so the size no longer changes. The turns are destroyed before
  // the pool, so each must have counted itself before the test leaves.
  while (searched.load() < static_cast<int>(searches.size())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(searchedDuringBatch.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(index->getNumElements(), kRows);
  EXPECT_EQ(queue.size(), 0u);
  std::set<size_t> all;
  for (size_t id = 0; id < kRows; ++id) all.insert(id);
  EXPECT_GE(fixtures::recallAtK(*index, fixtures::storedVectors(*index, all),
                                fixtures::randomVectors(30, kDims, 23), 5, 100),
            0.9);
}

TEST(InsertionGateConcurrency, StoppedFromAnotherThreadKeepsTheRowsDone) {
  constexpr int kDims = 12;
  const Rows rows = fixtures::randomVectors(6000, kDims, 31);
  auto index = fixtures::makeIndex(StorageDataType::E4M3, SpaceType::Cosine, kDims, 10, 80);
  OperationQueue queue;
  GatedBatch batch(queue);
  std::thread stopper([&] {
    while (batch.gate.rowsDone() < 500) std::this_thread::yield();
    batch.gate.stop();
  });
  EXPECT_THROW(index->addItems(matrixOf(rows), {}, 4, &batch.gate), BatchStopped);
  stopper.join();
  const size_t done = batch.gate.rowsDone();
  EXPECT_GE(done, 500u);
  EXPECT_LT(done, rows.size());
  // No row fails in this test, so rows done and rows stored are the same number, however many of
  // the 4 threads were inside a row when the stop came.
  EXPECT_EQ(index->getNumElements(), done);
  EXPECT_EQ(index->getIDsCount(), done);
  // Every row stored is whole and findable, and the index takes more rows.
  auto [ids, distances] = index->query(rows[0], 1, 50);
  EXPECT_EQ(ids.size(), 1u);
  // No ids are passed, so these repeated vectors become 50 new elements instead of replacing the
  // first ones.
  index->addItems(matrixOf(Rows(rows.begin(), rows.begin() + 50)), {}, 2);
  EXPECT_EQ(index->getNumElements(), done + 50);
}

// A shared turn that, once granted, tells the test and holds the index until released.
class HoldingTurn : public OperationQueue::Turn {
 public:
  HoldingTurn() : Turn(Access::kShared) {}
  std::mutex mutex;
  std::condition_variable changed;
  bool granted = false;
  bool released = false;

 private:
  // The flag changes under the mutex, so the waiting test cannot check it, miss the notification
  // and then sleep on.
  void start() override {
    std::lock_guard<std::mutex> lock(mutex);
    granted = true;
    changed.notify_all();
  }
};

TEST(InsertionGateConcurrency, StoppedDuringALoan) {
  constexpr int kDims = 8;
  const Rows rows = fixtures::randomVectors(20000, kDims, 41);
  auto index = fixtures::makeIndex(StorageDataType::Float32, SpaceType::Euclidean, kDims, 8, 60);
  OperationQueue queue;
  HoldingTurn holder;
  std::thread batchThread;
  std::atomic<bool> stoppedThrown{false};
  size_t rowsAtStop = 0;
  {
    GatedBatch batch(queue);
    batchThread = std::thread([&] {
      try {
        index->addItems(matrixOf(rows), {}, 3, &batch.gate);
      } catch (const BatchStopped&) {
        stoppedThrown = true;
      }
    });
    while (batch.gate.rowsDone() < 100) std::this_thread::yield();
    // The batch keeps its turn until the scope ends, so this shared turn can be granted by a loan
    // and in no other way.
    queue.submit(&holder);
    {
      std::unique_lock<std::mutex> lock(holder.mutex);
      holder.changed.wait(lock, [&] { return holder.granted; });
    }
    // The loan is out: no row is in progress, and none starts while it is.
    rowsAtStop = batch.gate.rowsDone();
    // Leaves time for a row to slip through if the pause did not hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(batch.gate.rowsDone(), rowsAtStop);
    EXPECT_EQ(batch.gate.loans(), 1u);
    // The holder has not finished, so the loan cannot come back. The join below returns only if
    // stop() itself ends the batch's wait for it.
    batch.gate.stop();
    batchThread.join();
    EXPECT_TRUE(stoppedThrown.load());
    EXPECT_EQ(batch.gate.rowsDone(), rowsAtStop);
  }  // the batch's turn ends before the loan does
  EXPECT_EQ(queue.size(), 1u);
  // The lender and its gate are already destroyed, so the end of this loan must not call back to
  // them.
  queue.finish(&holder);
  EXPECT_EQ(index->getNumElements(), rowsAtStop);
}

}  // namespace
}  // namespace brontel
