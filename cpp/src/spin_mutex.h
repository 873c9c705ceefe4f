// SpinMutex: a lock for critical sections of a few instructions that many threads enter often
// (a list of tasks, a queue of results). A std::mutex that finds itself taken puts its thread to
// sleep at once, and waking it costs far more than the section it waited for; this lock first
// tries for a few microseconds, and only then sleeps as a std::mutex does, so that a thread whose
// holder was taken off its processor does not spin away the processor the holder needs. Meets the
// Lockable requirements (std::lock_guard, std::unique_lock).
#pragma once

#include <mutex>

namespace brontel {

class SpinMutex {
 public:
  void lock() {
    // Tries before sleeping: long enough for a short section to end on another processor.
    constexpr int kTries = 100;
    for (int i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace brontel
