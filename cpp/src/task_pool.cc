/*
 * Runs tasks on a fixed set of threads, each looping in work(): take the oldest task under mutex_,
 * release the lock, run it, take the lock again. submit() and work() share the deque, the counts
 * of sleeping and looking threads and wakeSent_, all guarded by mutex_, while queued_ repeats the
 * deque's size for polling without the lock. The destructor sets stopping_, which work() obeys
 * only once the deque is empty.
 */
#include "task_pool.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "parallel_for.h"

namespace brontel {

TaskPool& TaskPool::shared() {
  // Deliberately leaked: see the header.
  static TaskPool* const pool = new TaskPool(hardwareThreads());
  return *pool;
}

TaskPool::TaskPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& error) {
      // A smaller pool still serves, so the first failure just ends the loop; with no thread at
      // all nothing could run a task, and the error goes to the caller.
      if (!threads_.empty()) break;
      throw threadStartError(i, threads, error);
    }
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  available_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void TaskPool::submit(Task task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    wake = sleeping_ > 0 && looking_ == 0 && !wakeSent_;
    if (wake) wakeSent_ = true;
  }
  if (wake) available_.notify_one();
}

void TaskPool::work() {
  // How long a thread out of work keeps looking before it sleeps: a burst of short tasks then
  // finds threads awake.
  constexpr auto kLookFor = std::chrono::microseconds(30);
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++looking_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kLookFor;
      while (queued_.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      lock.lock();
      --looking_;
      if (tasks_.empty() && !stopping_) {
        ++sleeping_;
        available_.wait(lock);
        --sleeping_;
        // Cleared by whichever thread wakes, even spuriously, so that a later submit() can send a
        // wake-up again.
        wakeSent_ = false;
      }
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_release);
    // More work than this thread: wake another, so that the submitting thread need not.
    const bool wake = !tasks_.empty() && sleeping_ > 0 && looking_ == 0 && !wakeSent_;
    if (wake) wakeSent_ = true;
    lock.unlock();
    if (wake) available_.notify_one();
    task();
    // Destroys what the task captured before the lock is taken again, so that those destructors
    // may call submit() without deadlock.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace brontel
