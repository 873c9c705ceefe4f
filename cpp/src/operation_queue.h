// OperationQueue: the order in which the operations on one index take their turns with it.
//
// An operation asks for shared access (searches and other reads, which may run beside each other)
// or exclusive access (whatever changes the index, or must not overlap a change). Turns are
// granted in the order they were asked for: a shared turn as soon as every turn asked for before
// it has been granted and none of them still held is exclusive; an exclusive turn once every turn
// asked for before it has ended. So shared turns asked for one after another run together, every
// operation sees the effects of each exclusive operation asked for before it and of none asked
// for after it, and since no turn waits for one asked for later, none starves.
//
// A held exclusive turn whose work can stop between steps (a batch insertion, between rows) may
// lend the index to the shared turns queued directly behind it: they are granted at once, the
// lender must not touch the index until all of them have ended, and its sharedTurnsReturned() is
// called when they have. Shared turns asked for meanwhile wait for the next loan or the end of
// the exclusive turn, so under a steady stream of reads the lender still makes progress.
//
// Short shared tasks, such as single searches, may instead join a run of such tasks that holds one
// shared turn for all of them (task_run.h says when they may, and defines the members that take
// tasks); for that the queue must be owned by a std::shared_ptr. A run counts as one turn.
//
// Threading: every member may be called from any thread. The queue keeps pointers to the turns
// it holds and never owns them. Granting calls Turn::start() without the queue's lock held, on
// the thread whose call granted the turn, so start() must hand long work to another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace brontel {

class RunTask;
class TaskPool;
class TaskRun;

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
 public:
  enum class Access { kShared, kExclusive };

  // One operation's place in a queue. A turn is used once: asked for (submit), granted (start),
  // ended (finish), or withdrawn before it was granted. It must outlive its time in the queue.
  class Turn {
   public:
    explicit Turn(Access access) : access_(access) {}
    virtual ~Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    Access access() const { return access_; }

   protected:
    // The turn is granted: the operation may use the index until it calls finish(). Called once,
    // without the queue's lock, on the thread whose submit(), finish(), withdraw() or lend()
    // granted it. May call finish() itself.
    virtual void start() = 0;
    // Every shared turn this exclusive turn lent the index to has ended. Called with the queue's
    // lock held, so it must neither block nor call into the queue. Never called once this turn
    // has ended.
    virtual void sharedTurnsReturned() {}

   private:
    friend class OperationQueue;
    enum class State { kIdle, kWaiting, kGranted };

    const Access access_;
    State state_ = State::kIdle;
    Turn* previous_ = nullptr;
    Turn* next_ = nullptr;
    // For a shared turn granted by a loan: the exclusive turn that lent the index, while it holds
    // its own turn.
    Turn* lender_ = nullptr;
    // For an exclusive turn: the shared turns of its current loan that have not ended.
    size_t lentOut_ = 0;
  };

  OperationQueue() = default;
  // Every turn must have ended or been withdrawn.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Asks for `turn`, which must be idle; it is granted now (start() runs before this returns) or
  // later.
  void submit(Turn* turn);
  // Ends the granted `turn`, granting whatever may go next. The turn is idle again afterwards.
  void finish(Turn* turn);
  // Takes back `turn` if it has not been granted, and returns true; returns false when it has
  // been (it must then be finished as usual).
  bool withdraw(Turn* turn);

  // Asks for a shared turn for `task`, run on `pool`: it joins the run that is the last turn asked
  // for when that run may take it, else a new run is asked for. The task may run before this
  // returns, on another thread. The queue must be owned by a std::shared_ptr. Throws
  // std::bad_alloc when no run can be made.
  void submit(RunTask* task, TaskPool& pool);
  // Takes back `task` if no thread has begun it, and returns true; returns false when one has (it
  // then runs to its end).
  bool withdraw(RunTask* task);

  // True when `lender`, a granted exclusive turn without a loan outstanding, could lend the index:
  // shared turns wait directly behind it. A hint read without the lock: lend() decides.
  bool lendable() const { return lendable_.load(std::memory_order_acquire); }
  // Grants the shared turns waiting directly behind `lender`, a granted exclusive turn without a
  // loan outstanding, and returns how many. When that is more than none, `lender` must not touch
  // the index until its sharedTurnsReturned() has been called.
  size_t lend(Turn* lender);

  // Turns asked for and not yet ended or withdrawn (granted or waiting).
  size_t size() const;
  // True when no turn is asked for, read without the lock: for a thread that is the only one to
  // submit, a fact until it submits again (turns of others can only end meanwhile).
  bool idle() const { return size_.load(std::memory_order_acquire) == 0; }

 private:
  // Appends to `granted` every turn that may start now, marking it granted.
  void grantLocked(Turn** granted, size_t& count, size_t capacity);
  void unlinkLocked(Turn* turn);
  void updateLendableLocked();
  // Grants and starts what may go next, in batches, with the lock released for the starts.
  void grantAndStart(std::unique_lock<std::mutex>& lock);
  // Appends `turn` to the queue; a run that was the last turn takes no task from now on.
  void appendLocked(Turn* turn);

  mutable std::mutex mutex_;
  Turn* head_ = nullptr;
  Turn* tail_ = nullptr;
  // The first turn not yet granted: granted turns always form a prefix of the queue.
  Turn* firstWaiting_ = nullptr;
  // The run that is the last turn and may take tasks, if any.
  TaskRun* lastRun_ = nullptr;
  // Written under the lock.
  std::atomic<size_t> size_{0};
  std::atomic<bool> lendable_{false};
};

// A turn that the calling thread waits for: for a synchronous call that must take its turn
// behind the operations already queued.
class BlockingTurn : public OperationQueue::Turn {
 public:
  BlockingTurn() : Turn(OperationQueue::Access::kExclusive) {}

  // Asks for the turn in `queue` and returns once it is granted.
  void acquire(OperationQueue& queue);
  // As acquire(), but while waiting calls `giveUp` every `interval`, on the waiting thread; once
  // it returns true the turn is taken back (unless granted meanwhile) and false is returned.
  bool acquireUnless(OperationQueue& queue, std::chrono::milliseconds interval,
                     const std::function<bool()>& giveUp);
  // Ends the turn acquired.
  void release();

 private:
  void start() override;

  OperationQueue* queue_ = nullptr;
  std::mutex mutex_;
  std::condition_variable granted_;
  bool isGranted_ = false;
};

}  // namespace brontel
