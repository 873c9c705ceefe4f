#include "task_run.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "task_pool.h"

namespace brontel {

// A pool of 8 threads gives a run at most 7, and a pool of 1 still gives it 1.
TaskRun::TaskRun(std::shared_ptr<OperationQueue> queue, TaskPool& pool)
    : Turn(OperationQueue::Access::kShared),
      queue_(std::move(queue)),
      pool_(pool),
      maxThreads_(pool.threadCount() > 1 ? pool.threadCount() - 1 : 1) {}

void TaskRun::List::push(RunTask* task, size_t list) {
  task->previous_ = last;
  task->next_ = nullptr;
  if (last != nullptr) {
    last->next_ = task;
  } else {
    first = task;
  }
  last = task;
  task->queued_ = true;
  task->list_ = list;
  ++size;
}

void TaskRun::List::remove(RunTask* task) {
  if (task->previous_ != nullptr) {
    task->previous_->next_ = task->next_;
  } else {
    first = task->next_;
  }
  if (task->next_ != nullptr) {
    task->next_->previous_ = task->previous_;
  } else {
    last = task->previous_;
  }
  task->previous_ = nullptr;
  task->next_ = nullptr;
  task->queued_ = false;
  --size;
}

RunTask* TaskRun::List::pop() {
  RunTask* task = first;
  if (task != nullptr) remove(task);
  return task;
}

bool TaskRun::add(RunTask* task, bool& addThreadNow) {
  std::lock_guard<SpinMutex> lock(mutex_);
  addThreadNow = false;
  if (ended_) return false;
  task->run_ = shared_from_this();
  fresh_.push(task, kRunLocalities);
  ++waiting_;
  waitingHint_.store(waiting_, std::memory_order_release);
  if (granted_ && threads_ < maxThreads_ && waiting_ > looking_) {
    ++threads_;
    ++looking_;
    addThreadNow = true;
  }
  return true;
}

bool TaskRun::withdraw(RunTask* task) {
  std::lock_guard<SpinMutex> lock(mutex_);
  if (!task->queued_) return false;
  (task->list_ == kRunLocalities ? fresh_ : filed_[task->list_]).remove(task);
  --waiting_;
  waitingHint_.store(waiting_, std::memory_order_release);
  return true;
}

RunTask* TaskRun::nextToRun() {
  for (size_t looked = 0; looked <= kRunLocalities; ++looked) {
    List& list = filed_[current_];
    if (quota_ > 0 && list.first != nullptr) {
      --quota_;
      return list.pop();
    }
    current_ = (current_ + 1) % kRunLocalities;
    quota_ = filed_[current_].size;
  }
  return nullptr;
}

void TaskRun::start() {
  std::unique_lock<SpinMutex> lock(mutex_);
  granted_ = true;
  if (waiting_ == 0) {
    // Every task was taken back while the run waited.
    end(lock);
    return;
  }
  // With 7 threads allowed, 3 waiting tasks start 3 shares and 20 start 7. All are counted before
  // the first is added; otherwise a quick first share could bring threads_ to 0 and end the run
  // too early.
  const size_t count = std::min(maxThreads_, waiting_);
  threads_ += count;
  looking_ += count;
  lock.unlock();
  for (size_t i = 0; i < count; ++i) addThread();
}

void TaskRun::addThread() {
  try {
    pool_.submit([run = shared_from_this()] { run->work(); });
  } catch (...) {
    // Without room for a task of the pool, this thread does the share itself.
    work();
  }
}

void TaskRun::work() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point sliceEnd = Clock::now() + kRunSlice;
  std::unique_lock<SpinMutex> lock(mutex_);
  bool lookedFor = false;
  while (true) {
    if (fresh_.first != nullptr) {
      // Filing: still waiting, but in no list until filed.
      RunTask* task = fresh_.pop();
      --looking_;
      lock.unlock();
      const size_t locality = task->locality() % kRunLocalities;
      lock.lock();
      ++looking_;
      filed_[locality].push(task, locality);
      continue;
    }
    if (RunTask* task = nextToRun()) {
      --waiting_;
      waitingHint_.store(waiting_, std::memory_order_release);
      --looking_;
      // A backlog calls in more threads from here: once the tasks stop coming, nothing else would.
      const bool recruit = threads_ < maxThreads_ && waiting_ > looking_;
      if (recruit) {
        ++threads_;
        ++looking_;
      }
      lock.unlock();
      if (recruit) {
        try {
          pool_.submit([run = shared_from_this()] { run->work(); });
        } catch (...) {
          // Without room for a task of the pool, the threads there are carry on.
          std::lock_guard<SpinMutex> relock(mutex_);
          --threads_;
          --looking_;
        }
      }
      task->run();
      lookedFor = false;
      if (pool_.hasQueued() && Clock::now() >= sliceEnd) {
        // Other work waits for the pool: this share goes on from the back of its queue.
        {
          std::lock_guard<SpinMutex> relock(mutex_);
          ++looking_;
        }
        try {
          pool_.submit([run = shared_from_this()] { run->work(); });
          return;
        } catch (...) {
          // No room to go to the back: go on here.
        }
        lock.lock();
        continue;
      }
      lock.lock();
      ++looking_;
      continue;
    }
    if (threads_ == 1 && !lookedFor && !sealed_.load(std::memory_order_acquire)) {
      // The last thread of the run: tasks asked for one after another are likely on their way.
      lock.unlock();
      const Clock::time_point until = Clock::now() + kRunLinger;
      while (waitingHint_.load(std::memory_order_acquire) == 0 &&
             !sealed_.load(std::memory_order_acquire) && Clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      lookedFor = true;
      lock.lock();
      continue;
    }
    --threads_;
    --looking_;
    if (threads_ == 0) end(lock);
    return;
  }
}

void TaskRun::end(std::unique_lock<SpinMutex>& lock) {
  assert(waiting_ == 0 && threads_ == 0);
  ended_ = true;
  // Released before the queue is called, because submit() takes the queue's lock first and this
  // one inside it, through add().
  lock.unlock();
  // Once ended, nothing else touches self_: the run may go with it.
  std::shared_ptr<TaskRun> self = std::move(self_);
  queue_->finish(this);
}

void OperationQueue::submit(RunTask* task, TaskPool& pool) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (lastRun_ != nullptr && &lastRun_->pool() == &pool) {
    bool addThread = false;
    if (lastRun_->add(task, addThread)) {
      if (!addThread) return;
      std::shared_ptr<TaskRun> run = lastRun_->shared_from_this();
      lock.unlock();
      run->addThread();
      return;
    }
  }
  lock.unlock();
  auto run = std::make_shared<TaskRun>(shared_from_this(), pool);
  bool addThread = false;
  run->add(task, addThread);
  // Must precede the request for the turn: a granted run may finish at once, and until then self_
  // keeps it alive.
  run->own(run);
  lock.lock();
  appendLocked(run.get());
  lastRun_ = run.get();
  grantAndStart(lock);
}

bool OperationQueue::withdraw(RunTask* task) {
  return task->run_ != nullptr && task->run_->withdraw(task);
}

}  // namespace brontel
