#include "insertion_gate.h"

namespace brontel {
namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

InsertionGate::InsertionGate(OperationQueue& queue, OperationQueue::Turn& turn)
    : queue_(queue), turn_(turn), sliceStart_(nowNanos()) {}

bool InsertionGate::sliceOver() const {
  const int64_t slice = std::chrono::nanoseconds(kMinInsertionSlice).count();
  return rowsDone_.load(std::memory_order_relaxed) >
             rowsAtSliceStart_.load(std::memory_order_relaxed) &&
         nowNanos() - sliceStart_.load(std::memory_order_relaxed) >= slice;
}

void InsertionGate::beforeRow() {
  while (true) {
    if (stopped()) throw BatchStopped();
    if (pauseWanted_.load()) {
      waitWhilePaused();
      continue;
    }
    if (queue_.lendable() && sliceOver()) {
      requestPause();
      continue;
    }
    active_.fetch_add(1);
    if (!pauseWanted_.load()) return;
    // A pause began meanwhile: this row waits for it, and may be the one to lend.
    if (active_.fetch_sub(1) == 1) lendIfIdle();
  }
}

void InsertionGate::afterRow() noexcept {
  rowDone(rowsDone_.fetch_add(1) + 1);
  if (active_.fetch_sub(1) == 1 && pauseWanted_.load()) lendIfIdle();
}

void InsertionGate::restartSlice() {
  rowsAtSliceStart_.store(rowsDone_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  sliceStart_.store(nowNanos(), std::memory_order_relaxed);
}

void InsertionGate::stop() {
  // Notified with the lock held, here and in endPause(): once the workers go on, the batch may
  // end and the gate be destroyed.
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_.store(true, std::memory_order_release);
  resumed_.notify_all();
}

void InsertionGate::sharedTurnsReturned() { endPause(); }

void InsertionGate::requestPause() {
  bool expected = false;
  if (pauseWanted_.compare_exchange_strong(expected, true) && active_.load() == 0) lendIfIdle();
}

void InsertionGate::lendIfIdle() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lending_ || stopped() || !pauseWanted_.load() || active_.load() != 0) return;
    lending_ = true;
  }
  // Without the gate's lock: the loan's turns may end, and the queue call endPause(), before
  // lend() returns.
  if (queue_.lend(&turn_) == 0) {
    endPause();
  } else {
    loans_.fetch_add(1, std::memory_order_release);
  }
}

void InsertionGate::endPause() {
  std::lock_guard<std::mutex> lock(mutex_);
  lending_ = false;
  restartSlice();
  pauseWanted_.store(false);
  resumed_.notify_all();
}

void InsertionGate::waitWhilePaused() {
  std::unique_lock<std::mutex> lock(mutex_);
  resumed_.wait(lock, [this] { return !pauseWanted_.load() || stopped(); });
}

}  // namespace brontel
