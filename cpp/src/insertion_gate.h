// InsertionGate: the observer (batch_observer.h) of a batch insertion that holds an exclusive turn
// of an OperationQueue (operation_queue.h). It counts the rows done, stops the batch between rows
// when asked, and lends the index to the searches queued behind the batch: once the batch has run
// for kMinInsertionSlice, and stored at least one row, since it started or last lent, and shared
// turns wait directly behind it, its workers stop at their next row, and when the last row in
// progress is done the gate lends those turns the index. The batch goes on when they have all
// ended. Without shared turns waiting, the batch never pauses; however busy the machine, it stores
// a row between two loans.
//
// Threading: beforeRow() and afterRow() come from the batch's workers, stop() from any thread,
// sharedTurnsReturned() from the queue (with its lock held, as OperationQueue::Turn states).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "batch_observer.h"
#include "operation_queue.h"

namespace brontel {

// How long a batch insertion runs before it lends the index to waiting searches: the longest a
// search waits for one, give or take a row. Shorter slices cost the batch more pauses, each of
// which leaves its workers idle while the rows in progress finish.
constexpr std::chrono::milliseconds kMinInsertionSlice{5};

// What beforeRow() throws once stop() was called.
class BatchStopped : public std::runtime_error {
 public:
  BatchStopped() : std::runtime_error("The batch was stopped.") {}
};

class InsertionGate : public BatchObserver {
 public:
  // `turn` is the batch's exclusive turn in `queue`, granted for as long as the gate is in use,
  // and forwards its sharedTurnsReturned() to this gate's.
  InsertionGate(OperationQueue& queue, OperationQueue::Turn& turn);

  void beforeRow() override;
  void afterRow() noexcept override;

  // Starts the first slice: to be called when the batch starts, so that the time it waited for
  // its turn does not count as its own. (Construction starts one too.)
  void restartSlice();

  // Makes beforeRow() throw BatchStopped from now on, in workers waiting in a pause too.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // The loan has come back: the batch goes on.
  void sharedTurnsReturned();

  // Rows whose afterRow() has been called.
  size_t rowsDone() const { return rowsDone_.load(std::memory_order_acquire); }
  // Loans made so far.
  size_t loans() const { return loans_.load(std::memory_order_acquire); }

 protected:
  // Called after every row with the rows done so far; by default nothing.
  virtual void rowDone(size_t /*done*/) noexcept {}

 private:
  using Clock = std::chrono::steady_clock;

  // Asks the workers to stop at their next row; the one that sees none in progress lends.
  void requestPause();
  // Lends the index once the pause is wanted and no row is in progress, at most once a pause.
  void lendIfIdle();
  void endPause();
  void waitWhilePaused();
  bool sliceOver() const;

  OperationQueue& queue_;
  OperationQueue::Turn& turn_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> pauseWanted_{false};
  // Workers between entering beforeRow()'s last check and their afterRow(). Both it and
  // pauseWanted_ are read and written sequentially consistently: a worker raises the count and
  // then reads the flag, a pausing thread raises the flag and then reads the count, so one of
  // them sees the other and no row starts once a loan is made.
  std::atomic<size_t> active_{0};
  std::atomic<size_t> rowsDone_{0};
  std::atomic<size_t> loans_{0};
  std::atomic<int64_t> sliceStart_;
  // rowsDone_ when the slice started.
  std::atomic<size_t> rowsAtSliceStart_{0};
  std::mutex mutex_;
  std::condition_variable resumed_;
  bool lending_ = false;
};

}  // namespace brontel
