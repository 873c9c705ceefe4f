// AsyncContext: the asynchronous calls of one Node.js environment (the main thread or a worker).
//
// Native threads hand finished work and progress back to the JavaScript thread here: post() puts
// an event in a queue and, when no delivery is under way, wakes the environment's event loop
// through one thread-safe function, whose callback delivers the queued events in order. A delivery
// takes at most kDeliveryBudget; what is left then is delivered from an immediate (setImmediate,
// as the module found it when it was loaded) in the next turn of the event loop, so that timers
// and I/O get their turns however fast results arrive. The context keeps the event loop alive
// while any operation is live (started and not yet settled and finished natively), and only then.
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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace brontel_node {

class AsyncOperation;

// The longest one delivery runs before it lets the event loop go on.
constexpr std::chrono::milliseconds kDeliveryBudget{4};

class AsyncContext {
 public:
  // What a native thread reports about an operation.
  enum class Event { kProgress, kCompleted, kReleased };

  // Makes the context of `env`, when the module is loaded there. A failure leaves the
  // environment without one: its asynchronous calls then reject.
  static void install(Napi::Env env);
  ~AsyncContext() = default;
  // The context of `env`. Throws Napi::Error when it has none.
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

  // The thread-safe function's callback, and the immediate's.
  static void wokenUp(napi_env env, napi_value callback, void* context, void* data);
  static napi_value continueDelivery(napi_env env, napi_callback_info info);
  static void tearDown(void* context);
  static void finalize(napi_env env, void* data, void* hint);

  // Delivers what is posted, for at most kDeliveryBudget; what is left goes to an immediate.
  void deliver(napi_env env);

  struct Posted {
    AsyncOperation* operation;
    Event event;
  };

  napi_env env_;
  napi_threadsafe_function wakeUp_ = nullptr;
  // setImmediate, and the function it is given to continue a delivery.
  Napi::FunctionReference setImmediate_;
  Napi::FunctionReference continuation_;
  // JavaScript thread only. The live operations, linked through their own fields, and the events
  // of the delivery under way.
  AsyncOperation* live_ = nullptr;
  std::vector<Posted> taken_;
  bool referenced_ = false;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable nativeIdle_;
  std::vector<Posted> posted_;
  // A delivery is under way or scheduled: posts need not wake the event loop.
  bool delivering_ = false;
  bool closed_ = false;
  size_t nativeRunning_ = 0;
};

// True when `env` can no longer run JavaScript (a worker being terminated). Call on its
// JavaScript thread, with no JavaScript exception pending.
bool environmentStopping(napi_env env);

}  // namespace brontel_node
