// AsyncContext: the asynchronous calls of one Node.js environment (the main thread or a worker).
//
// Native threads hand finished work and progress back to the JavaScript thread here: post() puts
// an event in a queue and wakes the environment's event loop through one thread-safe function,
// whose callback delivers the queued events in order, a few milliseconds' worth at a time so that
// other events get their turn. The context keeps the event loop alive while any operation is live
// (started and not yet settled and finished natively), and only then.
//
// When the environment is torn down (process exit, worker termination) its cleanup hook closes
// the queue, takes back every operation still waiting for its turn, asks running ones to stop
// (async_operation.h says how each kind stops), waits until no native work of this environment
// runs, and frees every operation without calling JavaScript. The context itself is freed with its
// thread-safe function, after the hook.
//
// Threading: post(), nativeFinished() and isClosed() may be called from any thread; everything
// else runs on the environment's JavaScript thread.
#pragma once

#include <napi.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace brontel_node {

class AsyncOperation;

class AsyncContext {
 public:
  // What a native thread reports about an operation.
  enum class Event { kProgress, kCompleted };

  // The context of `env`, created on first use. Throws Napi::Error when the thread-safe function
  // cannot be created.
  static AsyncContext& of(Napi::Env env);

  // Takes ownership of `operation`, which is live from now on.
  void adopt(AsyncOperation* operation);
  // Frees `operation`, which has settled and whose native work, if any, is over.
  void release(AsyncOperation* operation);

  // Native work of an operation is about to be handed out (to the queue or a thread);
  // nativeFinished() ends it. Teardown waits for every such piece of work.
  void nativeStarted();
  void nativeFinished();

  // Queues `event` for `operation` and wakes the JavaScript thread. Nothing happens once the
  // environment is being torn down.
  void post(AsyncOperation* operation, Event event);
  bool isClosed();

 private:
  explicit AsyncContext(napi_env env);
  ~AsyncContext() = default;

  static void deliver(napi_env env, napi_value callback, void* context, void* data);
  static void tearDown(void* context);
  static void finalize(napi_env env, void* data, void* hint);

  struct Posted {
    AsyncOperation* operation;
    Event event;
  };

  napi_env env_;
  napi_threadsafe_function wakeUp_ = nullptr;
  // JavaScript thread only.
  std::unordered_set<AsyncOperation*> live_;
  bool referenced_ = false;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable nativeIdle_;
  std::vector<Posted> posted_;
  bool wakeUpPending_ = false;
  bool closed_ = false;
  size_t nativeRunning_ = 0;
};

}  // namespace brontel_node
