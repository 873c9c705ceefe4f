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
// Building each result through Node-API calls costs more than a search, so the results of single
// searches are built together: consecutive completions whose operations can write their result
// into the context's ResultRoom (native memory a small JavaScript helper reads) are built by one
// call of that helper, and then settled one by one in their order. The searches of searchAsync's
// fast path (single_search.h) are kept here too, and their results are built and settled by one
// call of the fast path's own function.
//
// Threading: post(), nativeFinished() and isClosed() may be called from any thread; everything
// else runs on the environment's JavaScript thread.
#pragma once

#include <napi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "index.h"
#include "operation_queue.h"
#include "spin_mutex.h"

namespace brontel_node {

class AsyncOperation;
class SingleSearch;

// Room for the numbers of results built together, as the helper reads them. JavaScript thread only.
class ResultRoom {
 public:
  // What a result is made of: search's { neighbors: Float64Array, distances: Float32Array,
  // rows: 1, k } with k = count, or query's single-vector result, an array with the properties
  // neighbors and distances, arrays of numbers.
  enum class Kind { kSearchRow = 0, kQueryVector = 1 };

  // Room for one more result of `count` ids and `count` distances: false when it does not fit.
  bool add(Kind kind, size_t count, double*& ids, float*& distances);

 private:
  friend class AsyncContext;
  static constexpr size_t kNumbers = 16384;
  // Results built by one call at most: the delivery looks at its clock between calls.
  static constexpr size_t kResults = 256;

  double* ids_ = nullptr;
  float* distances_ = nullptr;
  // Per result: its kind and its count.
  double* layout_ = nullptr;
  size_t numbers_ = 0;
  size_t results_ = 0;
};

// The longest one delivery runs before it lets the event loop go on.
constexpr std::chrono::milliseconds kDeliveryBudget{2};

class AsyncContext {
 public:
  // What a native thread reports about an operation.
  enum class Event { kProgress, kCompleted, kReleased, kSearched };

  // Makes the context of `env`, when the module is loaded there. A failure leaves the
  // environment without one: its asynchronous calls then reject.
  static void install(Napi::Env env);
  ~AsyncContext();
  // The context of `env`. Throws Napi::Error when it has none.
  static AsyncContext& of(Napi::Env env);

  // The names of the options the asynchronous methods read, made once: a name given as a C
  // string is made into a string and looked up at every read.
  enum class Name { kEf, kNumThreads, kSignal, kOnProgress, kAllow, kDeny, kFilter, kRanking };
  // The name in `env`, made anew where the environment has no context.
  static Napi::Value name(Napi::Env env, Name which);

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
  // As post(), for a search of the fast path that has run.
  void post(SingleSearch* search);
  bool isClosed();

  // The fast path's searchAsync, made with `submit` and `general` (single_search.h), or an empty
  // value when it could not be made: the class then takes the general form itself.
  Napi::Value makeSearchAsync(Napi::Env env, Napi::Function submit, Napi::Function general);
  // Queues a search of `query` (numDimensions floats, held by the caller until it settles) on
  // `index` in `queue`'s order; returns its slot, or -1 when it must go the general way.
  int32_t submitSearch(std::shared_ptr<Index> index, std::shared_ptr<brontel::OperationQueue> queue,
                       const float* query, int k, long ef, int numThreads);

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
    SingleSearch* search;
  };

  // Delivers events[next] and, when its result can be built with theirs, the completions after
  // it; returns the index of the first event not delivered.
  size_t deliverFrom(napi_env env, const std::vector<Posted>& events, size_t next);
  // Queues `posted` and wakes the JavaScript thread unless a delivery is under way; any thread.
  void enqueue(const Posted& posted);
  // Delivers one event alone.
  void deliverOne(napi_env env, const Posted& posted);
  // Settles the searches of the fast path from events[next] on; returns the index of the first
  // event not delivered.
  size_t deliverSearches(napi_env env, const std::vector<Posted>& events, size_t next);
  // A delivered search goes back to the table.
  void releaseSearch(SingleSearch* search);
  // References the thread-safe function while anything is live, and only then.
  void updateReference();

  napi_env env_;
  napi_threadsafe_function wakeUp_ = nullptr;
  // setImmediate, and the function it is given to continue a delivery.
  Napi::FunctionReference setImmediate_;
  Napi::FunctionReference continuation_;
  // The strings of Name, as the elements of an array in its order (a reference cannot be made to
  // a string itself).
  Napi::ObjectReference names_;
  // JavaScript thread only. The live operations, linked through their own fields, and the events
  // of the delivery under way.
  AsyncOperation* live_ = nullptr;
  std::vector<Posted> taken_;
  size_t takenNext_ = 0;
  // The helper that builds the results written in room_, when it could be made.
  Napi::FunctionReference buildResults_;
  Napi::Reference<Napi::ArrayBuffer> roomBuffer_;
  ResultRoom room_;
  bool referenced_ = false;
  // The fast path's searches by slot (null for a slot whose search was freed), the free slots,
  // the searches submitted and not yet delivered, and the fast path's settle and fail.
  std::vector<std::unique_ptr<SingleSearch>> searches_;
  std::vector<uint32_t> freeSlots_;
  size_t searchesLive_ = 0;
  Napi::FunctionReference settleSearches_;
  Napi::FunctionReference failSearch_;
  // Guarded by postMutex_, which every search that ends takes.
  brontel::SpinMutex postMutex_;
  std::vector<Posted> posted_;
  // A delivery is under way or scheduled: posts need not wake the event loop.
  bool delivering_ = false;
  bool closed_ = false;
  // For teardown's wait. nativeRunning_ changes without mutex_ except by the change that could
  // make it zero, so that teardown, which waits for zero under mutex_, sees every piece of work
  // end.
  std::mutex mutex_;
  std::condition_variable nativeIdle_;
  std::atomic<size_t> nativeRunning_{0};
};

}  // namespace brontel_node
