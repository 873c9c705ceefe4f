#include "task_pool.h"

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
    // A busy pool takes the task when a thread comes back for more; waking costs a system call.
    wake = idle_ > 0;
  }
  if (wake) available_.notify_one();
}

void TaskPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      available_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace brontel
