// TaskPool: a fixed set of threads that run short tasks in the order they are given.
//
// The process has one shared pool (shared()), used by every index and every Node.js environment
// for work that takes little time and waits for nothing, such as one search; long work runs on
// threads of its own, so that it never holds back the short tasks. Tasks run on whichever thread
// is free, several at once; a task must not wait for another task, or all threads could wait.
//
// Waking a sleeping thread costs a system call, which the submitting thread should not pay for
// every task of a burst: submit() wakes a thread only when none is awake looking for work and no
// wake-up is already on its way, and a thread that takes a task while more wait wakes the next
// one. A thread that runs out of work looks for more for a few microseconds before it sleeps.
//
// Threading: submit() may be called from any thread. A task must not throw.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brontel {

class TaskPool {
 public:
  using Task = std::function<void()>;

  // The process's pool: one thread per hardware thread, started on first use. It is never
  // destroyed, so that threads still running when the process exits are not torn down under
  // their tasks. Throws std::runtime_error when not even one thread can be started.
  static TaskPool& shared();

  // A pool of `threads` threads (as many as can be started, at least one, or std::runtime_error
  // "Could not start worker thread ...").
  explicit TaskPool(size_t threads);
  // Runs every task already given, then joins the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task` to run on a pool thread. Throws std::bad_alloc when it cannot be queued.
  void submit(Task task);

  size_t threadCount() const { return threads_.size(); }
  // True when tasks wait for a thread; read without the lock, a hint.
  bool hasQueued() const { return queued_.load(std::memory_order_acquire) > 0; }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<Task> tasks_;
  // Tasks queued, readable without the lock by threads looking for work.
  std::atomic<size_t> queued_{0};
  // Threads asleep, threads awake and looking for work, and whether a wake-up was sent that no
  // thread has answered yet.
  size_t sleeping_ = 0;
  size_t looking_ = 0;
  bool wakeSent_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brontel
