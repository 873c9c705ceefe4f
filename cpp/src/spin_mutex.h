// SpinMutex: a lock for critical sections of a few instructions that many threads enter often
// (a list of tasks, a queue of results). A std::mutex that finds itself taken puts its thread to
// sleep at once, and waking it costs far more than the section it waited for; this lock spins
// instead, yielding the processor only after a while, so it suits no section that blocks or runs
// long. Meets the Lockable requirements (std::lock_guard, std::unique_lock).
#pragma once

#include <atomic>
#include <thread>

namespace brontel {

class SpinMutex {
 public:
  void lock() noexcept {
    // Spins before each yield: long enough for a short section to end on another processor.
    constexpr int kSpinsBeforeYield = 128;
    int spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < kSpinsBeforeYield) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          spins = 0;
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace brontel
