// TaskRun: many short shared tasks (single searches) carried by one shared turn of an
// OperationQueue (operation_queue.h) and run on a TaskPool (task_pool.h).
//
// A turn of its own for every search would cost each one the queue's lock and a task of the pool,
// both contended by every thread that finishes a search. Instead a task given to
// OperationQueue::submit(RunTask*, TaskPool&) joins the run that is the last turn asked for in
// the queue, while that run may still take tasks, and otherwise starts a new run, asked for as any
// shared turn is. A run takes tasks only while no turn has been asked for behind it, it was not
// granted by a loan and it has not ended, so a task that joins it has exactly the turn a shared
// turn of its own would have had: granted with it, after every exclusive turn asked for before
// the task and before every one asked for after it.
//
// Once granted, a run spreads its tasks over its pool's threads, leaving one thread of the
// machine to the thread that asks for the tasks and takes their results (the JavaScript thread),
// which would otherwise be slowed down by them; tasks that join the run meanwhile are taken as
// they come, a thread being added whenever more tasks wait than its threads look for.
//
// Tasks that wait are run by locality, as a batch search sorts its rows: a thread first gives each
// new task its locality (RunTask::locality(), on the thread, outside the lock), which files it
// with the tasks of equal locality; the threads then take the tasks of one locality, oldest
// first, all together, as many as were filed when they came to it, then those of the next. Searches
// of one part of the graph so run side by side and share the caches, which a burst of thousands
// of searches in the order asked for would not: on a large index that is most of the difference
// between the two rates. No task waits longer than one round of the localities. A run
// ends when no task is left and none runs: its last thread first looks for more for kRunLinger, so
// that a burst of tasks asked for one after another keeps one run, unless a turn asked for behind
// the run makes waiting pointless. A thread that has run tasks for kRunSlice while other work waits
// for the pool goes to the back of the pool's queue, so that runs of several indexes share the
// threads.
//
// Ownership: a run owns itself from the moment it is asked for until it ends, and holds its
// queue; a task holds its run. A task is not owned by the run, must outlive its run() or its
// withdrawal, and is touched by the run for nothing else.
//
// Threading: as OperationQueue. run() is called on a pool thread, without any lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "operation_queue.h"
#include "spin_mutex.h"

namespace brontel {

class TaskPool;
class TaskRun;

// How long the last thread of a run looks for more tasks before the run ends.
constexpr std::chrono::microseconds kRunLinger{30};
// How long a thread of a run runs its tasks before it lets other work waiting for the pool go
// first.
constexpr std::chrono::milliseconds kRunSlice{2};
// The localities a run files its tasks by; RunTask::locality() is taken modulo this.
constexpr size_t kRunLocalities = 16;

// One short piece of shared work, such as one search. It must wait for nothing.
class RunTask {
 public:
  RunTask() = default;
  virtual ~RunTask() = default;
  RunTask(const RunTask&) = delete;
  RunTask& operator=(const RunTask&) = delete;

 protected:
  // The work, on a pool thread, once its run has the turn. Must not throw. The run does not touch
  // the task once this has been called.
  virtual void run() noexcept = 0;
  // The task's locality, on a pool thread once its run has the turn, before run(): tasks of equal
  // locality are run side by side. Must not throw.
  virtual size_t locality() noexcept { return 0; }

 private:
  friend class TaskRun;
  friend class OperationQueue;

  // The run the task joined, from submission on.
  std::shared_ptr<TaskRun> run_;
  // The run's list the task waits in (see TaskRun::List), guarded by the run's lock.
  RunTask* previous_ = nullptr;
  RunTask* next_ = nullptr;
  bool queued_ = false;
  // kRunLocalities for the list of new tasks, else the locality it is filed by.
  size_t list_ = 0;
};

class TaskRun final : public OperationQueue::Turn, public std::enable_shared_from_this<TaskRun> {
 public:
  TaskRun(std::shared_ptr<OperationQueue> queue, TaskPool& pool);
  ~TaskRun() override = default;

  TaskPool& pool() const { return pool_; }

 private:
  friend class OperationQueue;

  // Called with the queue's lock held. Appends `task` unless the run has ended, and says whether
  // a thread must be added (addThread(), after the queue's lock is released).
  bool add(RunTask* task, bool& addThreadNow);
  // Takes `task` out of the list when no thread has taken it.
  bool withdraw(RunTask* task);
  // No task joins from now on: the run's last thread need not look for more.
  void seal() { sealed_.store(true, std::memory_order_release); }
  // From the queue's submission of a new run: the run owns itself until it ends.
  void own(std::shared_ptr<TaskRun> self) { self_ = std::move(self); }

  void start() override;
  // Hands one thread's share of the run to the pool (or, when the pool cannot take it, runs it
  // here).
  void addThread();
  // One thread's share: runs tasks until none is left (or kRunSlice has passed and others wait).
  void work();
  // Ends the run; its last reference may go with it.
  void end(std::unique_lock<SpinMutex>& lock);

  // Tasks waiting, oldest first, linked through their own fields.
  struct List {
    RunTask* first = nullptr;
    RunTask* last = nullptr;
    size_t size = 0;

    void push(RunTask* task, size_t list);
    void remove(RunTask* task);
    RunTask* pop();
  };

  // The next task to run, taken out of its list, or null; with the lock held.
  RunTask* nextToRun();

  const std::shared_ptr<OperationQueue> queue_;
  TaskPool& pool_;
  const size_t maxThreads_;
  std::shared_ptr<TaskRun> self_;
  std::atomic<bool> sealed_{false};
  // Tasks waiting, readable without the lock by a thread looking for more.
  std::atomic<size_t> waitingHint_{0};

  SpinMutex mutex_;
  // New tasks, and filed ones by locality; the locality being run and how many more of it may be
  // taken before the next.
  List fresh_;
  List filed_[kRunLocalities];
  size_t current_ = 0;
  size_t quota_ = 0;
  // Tasks waiting: in the lists, or being filed.
  size_t waiting_ = 0;
  // Threads given to the pool for this run and not yet returned, and how many of them are not
  // running a task.
  size_t threads_ = 0;
  size_t looking_ = 0;
  bool granted_ = false;
  bool ended_ = false;
};

}  // namespace brontel
