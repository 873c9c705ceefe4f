// AsyncOperation: one call of an asynchronous method, from the promise it returns to the moment it
// settles, and the native work between.
//
// A handler reads every argument on the JavaScript thread (plain arrays are copied then; buffers
// and typed arrays are held, not copied), creates the operation and dispatches it. On an index,
// the operation then waits for its turn in the index's queue (operation_queue.h): searches and
// other reads share the index, everything else has it alone. One short search joins the run of
// such searches that holds a single turn for all of them and runs on the shared task pool
// (task_run.h); other work runs on a thread of its own. The results go back through
// the environment's AsyncContext, and only building the result and settling the promise happen on
// the JavaScript thread again. Failures reject with what the synchronous form throws: a TypeError
// for an argument, else a plain Error with the native message.
//
// Lifetime: the operation holds the JavaScript values it was given (the Index, a buffer) and the
// native index until it has settled and its native work has ended, so that neither can be
// collected or freed under the work. It is owned by the context from dispatch on.
//
// Cancellation (the `signal` option): an operation still waiting for its turn is taken back and
// rejects at once with an AbortError, as Node.js's own; one whose work runs answers as its OnAbort
// says. Progress (the `onProgress` option): the native work reports its counts, and the callback
// is called with them on the JavaScript thread at most every kProgressInterval, then, unless the
// last call said as much, once more with done equal to total just before the promise resolves. An
// exception thrown by the callback stops the operation as an abort does and becomes its rejection.
#pragma once

#include <napi.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "index.h"
#include "operation_queue.h"
#include "task_run.h"

namespace brontel_node {

class AsyncContext;
class ResultRoom;

// Least time between two calls of an operation's onProgress callback.
constexpr std::chrono::milliseconds kProgressInterval{100};

// Thrown by native work for an argument that proves wrong only once data has been read (a saved
// index without a header and no dimensions given): it rejects as a TypeError.
class ArgumentTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AsyncOperation : public brontel::OperationQueue::Turn, private brontel::RunTask {
 public:
  using Access = brontel::OperationQueue::Access;

  // What an abort does once the native work has begun.
  enum class OnAbort {
    kRejectAtOnce,   // the work changes nothing: the promise rejects now, the result is dropped
    kStopAtNextRow,  // an insertion: it stops between rows and rejects once it has stopped
    kRunToTheEnd,    // a save: too late to undo; the promise settles with the outcome
  };
  // kOnTaskPool: short work on the shared task pool, as a task of a run when it is queued.
  enum class Runs { kOnTaskPool, kOnOwnThread };

  AsyncOperation(Napi::Env env, Access access, OnAbort onAbort, Runs runs);
  ~AsyncOperation() override;
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;

  // Holds `value` until the operation has settled and its work has ended; twice at most.
  void keep(Napi::Value value);
  // As keep() for the object of `wrapper` (an ObjectWrap), through the reference the wrapper
  // already has: cheaper than a reference of its own for every one of many calls.
  void keepWrapper(Napi::Reference<Napi::Object>& wrapper);
  // Where the work runs, when that is known only once the arguments are read.
  void setRuns(Runs runs) { runs_ = runs; }
  // For a single search run as a task of a run: lets the run order it by the locality of `query`
  // (numDimensions floats) in `index` (task_run.h), both held by the operation's work.
  void setLocality(const Index* index, const float* query) {
    localityIndex_ = index;
    localityQuery_ = query;
  }
  // Reads the `signal` option and, when `withProgress`, the `onProgress` option of `options`.
  // Throws TypeErrors naming `method`.
  void readSignalAndProgress(const Napi::Object& options, const char* method, bool withProgress);

  // Hands `operation` to its environment's context and starts it: in `queue`'s order when there
  // is one, else at once, and returns the promise it settles. An operation whose signal is
  // already aborted rejects at once instead.
  static Napi::Value dispatch(std::unique_ptr<AsyncOperation> operation,
                              std::shared_ptr<brontel::OperationQueue> queue);

  // --- For AsyncContext (JavaScript thread) ---------------------------------------------------

  void deliverProgress(Napi::Env env);
  void deliverCompletion(Napi::Env env);
  // For a completion whose result can be built with others': writes it into `room` and returns
  // true, after which deliverBuilt() is called with the result built; false when the operation
  // makes its own (deliverCompletion()).
  bool writeResult(ResultRoom& room);
  void deliverBuilt(Napi::Env env, Napi::Value result);
  void deliverRelease();
  // The environment is going away: stop whatever can stop. True when the operation was still
  // waiting for its turn and has been taken back.
  bool stopForTeardown();

 protected:
  // The native work, on a thread other than the JavaScript thread. May throw.
  virtual void execute() = 0;
  // The value the promise resolves with, once execute() has succeeded.
  virtual Napi::Value result(Napi::Env env) = 0;
  // For OnAbort::kStopAtNextRow: asks the running work to stop. Any thread.
  virtual void stopRequested() {}
  // The counts passed to onProgress; `finished` for the last call. Any thread.
  virtual void progressCounts(bool finished, double& done, double& total) const;
  // Called on the JavaScript thread once the work has ended, however it ended.
  virtual void afterWork(Napi::Env /*env*/) {}
  // Writes the result of work that succeeded into `room` (AsyncContext) and returns true, for an
  // operation whose afterWork() does nothing; by default false.
  virtual bool writeResultInto(ResultRoom& /*room*/) { return false; }

  // Reports progress from the native work; posts it at most every kProgressInterval.
  void noteProgress();
  // True once the work need not run: the operation was settled early or its environment is
  // going away.
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  void start() override;
  // As a task of a run.
  void run() noexcept override { runNative(); }
  size_t locality() noexcept override;
  // Takes the operation back from its queue if it has not begun.
  bool withdrawFromQueue();
  // Adds the abort listener to the signal, or rejects when it is already aborted.
  void listen();
  void runNative();
  // The failure of work that did not run because it was abandoned, or null.
  std::exception_ptr abandonedFailure() const;
  void finishNative(std::exception_ptr failure);

  // Settling, on the JavaScript thread. Each does nothing once settled.
  void resolve(Napi::Value value);
  void reject(Napi::Value error);
  void settled();
  // The abort listener: the signal was aborted with `reason`.
  void aborted(Napi::Value reason);
  // Stops the operation as an abort does, rejecting with `error` (an AbortError or what a
  // callback threw).
  void stopWith(Napi::Value error);
  Napi::Value failureValue(Napi::Env env) const;

  // Links the abort listener to this operation for as long as it lives.
  struct ListenerLink {
    AsyncOperation* operation;
  };

  friend class AsyncContext;

  Napi::Env env_;
  AsyncContext* context_ = nullptr;
  // The context's list of live operations.
  AsyncOperation* livePrevious_ = nullptr;
  AsyncOperation* liveNext_ = nullptr;
  const OnAbort onAbort_;
  Runs runs_;
  napi_deferred deferred_ = nullptr;
  std::shared_ptr<brontel::OperationQueue> queue_;
  // What keep() holds: at most the Index and one argument.
  std::array<Napi::Reference<Napi::Value>, 2> kept_;
  size_t keptCount_ = 0;
  // The wrapper reference counted up by keepWrapper(), if any.
  napi_ref keptWrapper_ = nullptr;
  Napi::ObjectReference signal_;
  Napi::FunctionReference listener_;
  std::shared_ptr<ListenerLink> link_;
  Napi::FunctionReference onProgress_;
  // The rejection chosen when the work was asked to stop (kStopAtNextRow).
  Napi::Reference<Napi::Value> stopValue_;
  // Set before dispatch, read by the native work.
  bool wantsProgress_ = false;
  bool isSettled_ = false;
  bool nativeDone_ = false;
  // Queued as a task of a run rather than as a turn of its own.
  bool inRun_ = false;
  const Index* localityIndex_ = nullptr;
  const float* localityQuery_ = nullptr;
  int64_t lastProgressCall_ = 0;
  double lastProgressDone_ = -1;
  // Written by the native work before it posts its completion, read after.
  std::exception_ptr failure_;
  std::atomic<bool> abandoned_{false};
  // The delivery of the completion and the native side's end of the turn: the last of the two
  // to let go frees the operation.
  std::atomic<int> holders_{2};
  std::atomic<bool> progressQueued_{false};
  std::atomic<int64_t> lastProgressPost_{0};
};

// A promise rejected with `error`, for a call refused before its operation was made.
Napi::Value rejectedPromise(Napi::Env env, Napi::Value error);

// What native work that threw `failure` rejects with: a TypeError for an ArgumentTypeError, else a
// plain Error with the native message.
Napi::Value failureError(Napi::Env env, const std::exception_ptr& failure);

// The options argument of an asynchronous method: undefined and null stand for none; any other
// value that is not an object is refused with a TypeError naming `method`.
bool readOptionsArgument(const Napi::Value& value, const char* method, Napi::Object& options);

}  // namespace brontel_node
