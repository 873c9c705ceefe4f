// ParallelFor: runs fn(index, workerNumber) once for every index of [start, end) on short-lived
// worker threads that take indices one at a time from a shared atomic counter.
//
// Workers are created for one call and joined before it returns; there is no pool. The worker
// count is never larger than the number of indices, nor than kMaxWorkersPerHardwareThread times
// the hardware concurrency, so workerNumber always lies below workerCount(numThreads, rows);
// callers size per-worker scratch space with that function. The first failure of fn stops the
// hand-out of further indices; calls already running finish, every worker is joined and the failure
// is rethrown on the calling thread. A worker thread that cannot be started stops the run the same
// way and is reported as a std::runtime_error.
//
// fn must be safe to call concurrently for different indices.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// CPU-bound rows gain nothing from more threads than cores; a few per core still let a caller
// oversubscribe on purpose, while a count like 100000 cannot exhaust the process's threads.
constexpr size_t kMaxWorkersPerHardwareThread = 4;

// A batch with at most this many rows per worker runs on the calling thread: starting threads
// would cost more than they save.
constexpr size_t kRowsPerWorkerOnCallingThread = 4;

// The hardware concurrency (at least 1), looked up once per process: the lookup reads the system's
// list of processors, which costs microseconds, as much as adding one small row to an index.
inline size_t hardwareThreads() {
  static const size_t count = [] {
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? size_t{1} : static_cast<size_t>(reported);
  }();
  return count;
}

// The number of workers ParallelFor uses for `rows` indices when asked for `numThreads`
// (0 means the hardware concurrency). At least 1, at most `rows` (when rows > 0).
inline size_t workerCount(size_t numThreads, size_t rows) {
  const size_t hardware = hardwareThreads();
  size_t workers = numThreads == 0 ? hardware : numThreads;
  workers = std::min(workers, hardware * kMaxWorkersPerHardwareThread);
  workers = std::min(workers, rows);
  return std::max<size_t>(workers, 1);
}

inline std::runtime_error threadStartError(size_t workerNumber, size_t workers,
                                           const std::system_error& error) {
  return std::runtime_error("Could not start worker thread " + std::to_string(workerNumber + 1) +
                            " of " + std::to_string(workers) + ": " + error.what());
}

// ParallelFor with the way worker threads are started made explicit: startThread(work,
// workerNumber) returns a std::thread running work(workerNumber), or throws std::system_error.
template <typename Function, typename ThreadStarter>
void ParallelForWithStarter(size_t start, size_t end, size_t numThreads, Function& fn,
                            ThreadStarter startThread) {
  const size_t rows = end > start ? end - start : 0;
  const size_t workers = workerCount(numThreads, rows);

  if (workers == 1) {
    for (size_t index = start; index < end; ++index) {
      fn(index, size_t{0});
    }
    return;
  }

  std::atomic<size_t> nextIndex(start);
  std::mutex failureMutex;
  std::exception_ptr firstFailure;

  auto work = [&](size_t workerNumber) {
    while (true) {
      const size_t index = nextIndex.fetch_add(1);
      if (index >= end) {
        return;
      }
      try {
        fn(index, workerNumber);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (!firstFailure) {
          firstFailure = std::current_exception();
        }
        nextIndex = end;
        return;
      }
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t workerNumber = 0; workerNumber < workers; ++workerNumber) {
    try {
      threads.push_back(startThread(work, workerNumber));
    } catch (const std::system_error& error) {
      std::lock_guard<std::mutex> lock(failureMutex);
      if (!firstFailure) {
        firstFailure = std::make_exception_ptr(threadStartError(workerNumber, workers, error));
      }
      nextIndex = end;
      break;
    }
  }

  for (std::thread& thread : threads) {
    thread.join();
  }
  if (firstFailure) {
    std::rethrow_exception(firstFailure);
  }
}

template <typename Function>
void ParallelFor(size_t start, size_t end, size_t numThreads, Function fn) {
  ParallelForWithStarter(start, end, numThreads, fn, [](auto& work, size_t workerNumber) {
    return std::thread(work, workerNumber);
  });
}
