#include "operation_queue.h"

#include <cassert>
#include <vector>

#include "task_run.h"

namespace brontel {
namespace {

// Turns started per round of grantAndStart: the lock is released to start them, and taken again
// for the next round.
constexpr size_t kStartBatch = 64;

}  // namespace

OperationQueue::~OperationQueue() { assert(head_ == nullptr); }

void OperationQueue::submit(Turn* turn) {
  std::unique_lock<std::mutex> lock(mutex_);
  appendLocked(turn);
  grantAndStart(lock);
}

void OperationQueue::appendLocked(Turn* turn) {
  assert(turn->state_ == Turn::State::kIdle);
  if (lastRun_ != nullptr) {
    // Tasks asked for from now on come after this turn.
    lastRun_->seal();
    lastRun_ = nullptr;
  }
  turn->state_ = Turn::State::kWaiting;
  turn->previous_ = tail_;
  turn->next_ = nullptr;
  turn->lender_ = nullptr;
  turn->lentOut_ = 0;
  if (tail_ != nullptr) {
    tail_->next_ = turn;
  } else {
    head_ = turn;
  }
  tail_ = turn;
  if (firstWaiting_ == nullptr) firstWaiting_ = turn;
  size_.fetch_add(1, std::memory_order_release);
}

void OperationQueue::finish(Turn* turn) {
  std::unique_lock<std::mutex> lock(mutex_);
  assert(turn->state_ == Turn::State::kGranted);
  if (turn == lastRun_) lastRun_ = nullptr;
  if (turn->lender_ != nullptr) {
    Turn* lender = turn->lender_;
    if (--lender->lentOut_ == 0) lender->sharedTurnsReturned();
  }
  if (turn->lentOut_ > 0) {
    // The lender ends before its loan: the shared turns it lent to stay granted and now stand at
    // the head of the queue; they are lent by no one any more.
    for (Turn* lent = turn->next_; lent != nullptr && lent->lender_ == turn; lent = lent->next_) {
      lent->lender_ = nullptr;
    }
    turn->lentOut_ = 0;
  }
  unlinkLocked(turn);
  grantAndStart(lock);
}

bool OperationQueue::withdraw(Turn* turn) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (turn->state_ != Turn::State::kWaiting) return false;
  if (firstWaiting_ == turn) firstWaiting_ = turn->next_;
  if (turn == lastRun_) lastRun_ = nullptr;
  unlinkLocked(turn);
  grantAndStart(lock);
  return true;
}

size_t OperationQueue::lend(Turn* lender) {
  std::unique_lock<std::mutex> lock(mutex_);
  assert(lender == head_ && lender->state_ == Turn::State::kGranted &&
         lender->access_ == Access::kExclusive && lender->lentOut_ == 0);
  // The whole loan is granted under the lock, so that the count of turns out is complete before
  // any of them can end.
  // The loan is the run of shared turns that follows the lender.
  size_t count = 0;
  Turn* first = lender->next_;
  if (first == firstWaiting_) {
    for (Turn* turn = first; turn != nullptr && turn->access_ == Access::kShared;
         turn = turn->next_) {
      ++count;
    }
  }
  std::vector<Turn*> lent;
  lent.reserve(count);
  for (Turn* turn = first; lent.size() < count; turn = turn->next_) {
    turn->state_ = Turn::State::kGranted;
    turn->lender_ = lender;
    if (turn == lastRun_) {
      // A loan is not to be drawn out: tasks asked for from now on wait for the next one.
      lastRun_->seal();
      lastRun_ = nullptr;
    }
    lent.push_back(turn);
    firstWaiting_ = turn->next_;
  }
  lender->lentOut_ = lent.size();
  updateLendableLocked();
  lock.unlock();
  for (Turn* turn : lent) turn->start();
  return lent.size();
}

size_t OperationQueue::size() const { return size_.load(std::memory_order_acquire); }

void OperationQueue::grantLocked(Turn** granted, size_t& count, size_t capacity) {
  while (count < capacity && firstWaiting_ != nullptr) {
    Turn* turn = firstWaiting_;
    if (turn->access_ == Access::kExclusive) {
      // Only at the head: every turn before it has ended.
      if (turn != head_) break;
    } else if (turn != head_ && head_->access_ == Access::kExclusive) {
      // An exclusive turn is held (possibly lent, to a loan this turn is not part of).
      break;
    }
    turn->state_ = Turn::State::kGranted;
    firstWaiting_ = turn->next_;
    granted[count++] = turn;
    if (turn->access_ == Access::kExclusive) break;
  }
}

void OperationQueue::unlinkLocked(Turn* turn) {
  if (turn->previous_ != nullptr) {
    turn->previous_->next_ = turn->next_;
  } else {
    head_ = turn->next_;
  }
  if (turn->next_ != nullptr) {
    turn->next_->previous_ = turn->previous_;
  } else {
    tail_ = turn->previous_;
  }
  turn->previous_ = nullptr;
  turn->next_ = nullptr;
  turn->lender_ = nullptr;
  turn->state_ = Turn::State::kIdle;
  size_.fetch_sub(1, std::memory_order_release);
}

void OperationQueue::updateLendableLocked() {
  const bool value = head_ != nullptr && head_->access_ == Access::kExclusive &&
                     head_->state_ == Turn::State::kGranted && head_->lentOut_ == 0 &&
                     firstWaiting_ != nullptr && firstWaiting_ == head_->next_ &&
                     firstWaiting_->access_ == Access::kShared;
  lendable_.store(value, std::memory_order_release);
}

void OperationQueue::grantAndStart(std::unique_lock<std::mutex>& lock) {
  while (true) {
    Turn* batch[kStartBatch];
    size_t count = 0;
    grantLocked(batch, count, kStartBatch);
    updateLendableLocked();
    if (count == 0) return;
    lock.unlock();
    for (size_t i = 0; i < count; ++i) batch[i]->start();
    lock.lock();
  }
}

void BlockingTurn::acquire(OperationQueue& queue) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    isGranted_ = false;
  }
  queue_ = &queue;
  queue.submit(this);
  std::unique_lock<std::mutex> lock(mutex_);
  granted_.wait(lock, [this] { return isGranted_; });
}

bool BlockingTurn::acquireUnless(OperationQueue& queue, std::chrono::milliseconds interval,
                                 const std::function<bool()>& giveUp) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    isGranted_ = false;
  }
  queue_ = &queue;
  queue.submit(this);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!granted_.wait_for(lock, interval, [this] { return isGranted_; })) {
    lock.unlock();
    if (giveUp() && queue.withdraw(this)) {
      queue_ = nullptr;
      return false;
    }
    lock.lock();
  }
  return true;
}

void BlockingTurn::release() {
  OperationQueue* queue = queue_;
  queue_ = nullptr;
  queue->finish(this);
}

void BlockingTurn::start() {
  // Notified with the lock held: once the waiter sees the grant it may end and destroy the turn.
  std::lock_guard<std::mutex> lock(mutex_);
  isGranted_ = true;
  granted_.notify_one();
}

}  // namespace brontel
