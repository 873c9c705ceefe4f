/*
 * Carries one asynchronous call from its promise through native work on another thread and back to
 * settlement on the JavaScript thread. dispatch() creates the promise, hands the operation to the
 * context, then queues or starts it. execute() runs through runNative(), and finishNative() stores
 * the failure and posts the completion, which deliverCompletion() or deliverBuilt() turns into a
 * settled promise. Aborts, callback exceptions and teardown cut in through stopWith() and
 * stopForTeardown(), which first try to take the operation back from its queue. isSettled_ lets
 * the first settlement win, and holders_ decides which side lets go last.
 */
#include "async_operation.h"

#include <cassert>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "async_context.h"
#include "errors.h"
#include "insertion_gate.h"
#include "task_pool.h"

namespace brontel_node {
namespace {

// Reads the steady clock, so the progress intervals are not disturbed when the wall clock is
// changed.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// With kProgressInterval at 100 ms this is 100,000,000, in the unit nowNanos() returns.
constexpr int64_t kProgressIntervalNanos =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kProgressInterval).count();

// What Node.js's own APIs reject with when their signal is aborted: an Error named AbortError
// with code ABORT_ERR and the signal's reason as its cause.
Napi::Value abortError(Napi::Env env, Napi::Value reason) {
  napi_value code = Napi::String::New(env, "ABORT_ERR");
  napi_value message = Napi::String::New(env, "The operation was aborted");
  napi_value error = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_error(env, code, message, &error), Napi::Value());
  Napi::Object object(env, error);
  object.Set("name", Napi::String::New(env, "AbortError"));
  // Defined without napi_enumerable, so the cause stays out of enumeration, as it does for an
  // Error built with a cause option.
  object.DefineProperty(Napi::PropertyDescriptor::Value(
      "cause", reason, static_cast<napi_property_attributes>(napi_writable | napi_configurable)));
  return object;
}

}  // namespace

// Returns false for undefined and null and leaves `options` untouched, so a caller must look at
// the result before using it.
bool readOptionsArgument(const Napi::Value& value, const char* method, Napi::Object& options) {
  if (value.IsUndefined() || value.IsNull()) return false;
  if (!isArgumentKind(value, ArgumentKind::kObject)) {
    throwTypeError(value.Env(),
                   (std::string(method) + "() expected 'options' to be an object").c_str());
  }
  options = value.As<Napi::Object>();
  return true;
}

Napi::Value rejectedPromise(Napi::Env env, Napi::Value error) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), Napi::Value());
  napi_reject_deferred(env, deferred, error);
  return Napi::Value(env, promise);
}

AsyncOperation::AsyncOperation(Napi::Env env, Access access, OnAbort onAbort, Runs runs)
    : Turn(access), env_(env), onAbort_(onAbort), runs_(runs) {}

AsyncOperation::~AsyncOperation() {
  if (link_) link_->operation = nullptr;
  // A failure leaves the object held: nothing better can be done in a destructor.
  if (keptWrapper_ != nullptr) napi_reference_unref(env_, keptWrapper_, nullptr);
}

void AsyncOperation::keep(Napi::Value value) {
  assert(keptCount_ < kept_.size());
  kept_[keptCount_++] = Napi::Persistent(value);
}

void AsyncOperation::keepWrapper(Napi::Reference<Napi::Object>& wrapper) {
  assert(keptWrapper_ == nullptr);
  // The count raised here is lowered once by the destructor through the raw reference in
  // keptWrapper_, which has room for one wrapper only.
  wrapper.Ref();
  keptWrapper_ = wrapper;
}

void AsyncOperation::readSignalAndProgress(const Napi::Object& options, const char* method,
                                           bool withProgress) {
  Napi::Env env = options.Env();
  const Napi::Value signal = options.Get(AsyncContext::name(env, AsyncContext::Name::kSignal));
  if (!signal.IsUndefined()) {
    // The signal is recognised by its shape, not its class: an object with `aborted` and a
    // callable addEventListener passes. A null signal is refused, since only undefined counts as
    // absent.
    bool isSignal = signal.IsObject() && signal.As<Napi::Object>().Has("aborted");
    if (isSignal) isSignal = signal.As<Napi::Object>().Get("addEventListener").IsFunction();
    if (!isSignal) {
      throwTypeError(env,
                     (std::string(method) + "() expected 'signal' to be an AbortSignal").c_str());
    }
    signal_ = Napi::Persistent(signal.As<Napi::Object>());
  }
  if (!withProgress) return;
  const Napi::Value onProgress =
      options.Get(AsyncContext::name(env, AsyncContext::Name::kOnProgress));
  if (!onProgress.IsUndefined()) {
    if (!onProgress.IsFunction()) {
      throwTypeError(env,
                     (std::string(method) + "() expected 'onProgress' to be a function").c_str());
    }
    onProgress_ = Napi::Persistent(onProgress.As<Napi::Function>());
    // A plain flag that noteProgress() can test on a native thread, where the JavaScript reference
    // in onProgress_ must not be touched.
    wantsProgress_ = true;
  }
}

Napi::Value AsyncOperation::dispatch(std::unique_ptr<AsyncOperation> owned,
                                     std::shared_ptr<brontel::OperationQueue> queue) {
  AsyncOperation* operation = owned.get();
  Napi::Env env = operation->env_;
  napi_value promise = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &operation->deferred_, &promise),
                       Napi::Value());
  try {
    operation->listen();
    // An already aborted signal has rejected the promise inside listen(). `owned` still holds the
    // operation here, so returning destroys it before the context or the queue has seen it.
    if (operation->isSettled_) return Napi::Value(env, promise);
    operation->context_ = &AsyncContext::of(env);
  } catch (const Napi::Error& error) {
    operation->reject(error.Value());
    return Napi::Value(env, promise);
  }
  AsyncContext* context = operation->context_;
  operation->queue_ = std::move(queue);
  // Adoption and nativeStarted() come before the work is submitted, because from then on another
  // thread may reach finishNative() at once, and that uses context_ and calls nativeFinished().
  context->adopt(owned.release());
  context->nativeStarted();
  if (!operation->queue_) {
    operation->start();
  } else if (operation->runs_ == Runs::kOnTaskPool) {
    // Set before submit(), since finishNative() may read it on another thread as soon as the task
    // is queued.
    operation->inRun_ = true;
    try {
      operation->queue_->submit(static_cast<brontel::RunTask*>(operation),
                                brontel::TaskPool::shared());
    } catch (const std::system_error& error) {
      // A failed submission ends like failed work: finishNative() posts a completion that rejects
      // the promise and gives up the native share of holders_.
      operation->finishNative(std::make_exception_ptr(
          std::runtime_error(std::string("Could not start a thread: ") + error.what())));
    } catch (...) {
      operation->finishNative(std::current_exception());
    }
  } else {
    operation->queue_->submit(static_cast<brontel::OperationQueue::Turn*>(operation));
  }
  return Napi::Value(env, promise);
}

void AsyncOperation::listen() {
  if (signal_.IsEmpty()) return;
  Napi::Object signal = signal_.Value();
  if (signal.Get("aborted").ToBoolean()) {
    reject(abortError(env_, signal.Get("reason")));
    return;
  }
  // The listener owns a share of the link rather than a pointer to the operation, because the
  // signal may keep the function after the operation is gone. settled() and the destructor null
  // the pointer, and the listener then does nothing.
  link_ = std::make_shared<ListenerLink>(ListenerLink{this});
  std::shared_ptr<ListenerLink> link = link_;
  Napi::Function listener = Napi::Function::New(
      env_,
      [link](const Napi::CallbackInfo& /*info*/) {
        AsyncOperation* target = link->operation;
        if (target == nullptr || target->signal_.IsEmpty()) return;
        try {
          target->aborted(target->signal_.Value().Get("reason"));
        } catch (const Napi::Error&) {
          // Nothing to report to: the signal's other listeners still run.
        }
      },
      "onAbort");
  signal.Get("addEventListener")
      .As<Napi::Function>()
      .Call(signal, {Napi::String::New(env_, "abort"), listener});
  listener_ = Napi::Persistent(listener);
}

size_t AsyncOperation::locality() noexcept {
  if (localityIndex_ == nullptr) return 0;
  try {
    return localityIndex_->queryLocality(localityQuery_);
  } catch (...) {
    // Only the order of the searches depends on it.
    return 0;
  }
}

std::exception_ptr AsyncOperation::abandonedFailure() const {
  if (!abandoned()) return nullptr;
  return std::make_exception_ptr(std::runtime_error("The operation was abandoned."));
}

// Reached when the queue grants a turn, or straight from dispatch() without a queue. Even
// abandoned work goes through finishNative(), or its turn would not end and the operation would
// not be released.
void AsyncOperation::start() {
  if (abandoned()) {
    finishNative(abandonedFailure());
    return;
  }
  try {
    if (runs_ == Runs::kOnTaskPool) {
      brontel::TaskPool::shared().submit([this] { runNative(); });
    } else {
      // Nothing joins the detached thread. `this` stays valid for it because the native share of
      // holders_ is given up only in finishNative().
      std::thread([this] { runNative(); }).detach();
    }
  } catch (const std::system_error& error) {
    finishNative(std::make_exception_ptr(
        std::runtime_error(std::string("Could not start a thread: ") + error.what())));
  } catch (...) {
    finishNative(std::current_exception());
  }
}

void AsyncOperation::runNative() {
  std::exception_ptr failure = abandonedFailure();
  if (!failure) {
    try {
      execute();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  finishNative(failure);
}

void AsyncOperation::finishNative(std::exception_ptr failure) {
  failure_ = std::move(failure);
  // Copied to a local because the JavaScript thread may free the operation as soon as holders_ is
  // lowered, while nativeFinished() still has to be called.
  AsyncContext* context = context_;
  // The completion is posted before the turn ends, so that operations that have the index alone
  // settle in the order they took it. The JavaScript thread frees the operation once both the
  // completion is delivered and the turn has ended, whichever comes last.
  context->post(this, AsyncContext::Event::kCompleted);
  // A task of a run has no turn of its own to end.
  if (queue_ && !inRun_) queue_->finish(this);
  // fetch_sub returns the earlier value: the first side to let go sees 2 and the last sees 1. If
  // that is this side, it posts kReleased instead of releasing directly, since the operation's
  // JavaScript references must be dropped on the JavaScript thread.
  if (holders_.fetch_sub(1) == 1) context->post(this, AsyncContext::Event::kReleased);
  context->nativeFinished();
}

void AsyncOperation::deliverRelease() { context_->release(this); }

void AsyncOperation::progressCounts(bool /*finished*/, double& done, double& total) const {
  done = 0;
  total = 0;
}

void AsyncOperation::noteProgress() {
  if (!wantsProgress_) return;
  const int64_t now = nowNanos();
  int64_t last = lastProgressPost_.load(std::memory_order_relaxed);
  if (now - last < kProgressIntervalNanos) return;
  // When several native threads report together, only the one whose exchange succeeds goes on.
  // progressQueued_ then keeps a second event from piling up while the JavaScript thread is busy.
  if (!lastProgressPost_.compare_exchange_strong(last, now)) return;
  if (progressQueued_.exchange(true)) return;
  context_->post(this, AsyncContext::Event::kProgress);
}

void AsyncOperation::deliverProgress(Napi::Env env) {
  // Cleared first, so that native work can queue the next event even if this one is dropped below.
  progressQueued_.store(false);
  if (isSettled_ || onProgress_.IsEmpty()) return;
  const int64_t now = nowNanos();
  // Spacing the posts does not space the calls. A post made at 1000 ms but delivered at 1090 ms,
  // followed by one delivered at 1101 ms, would give calls 11 ms apart, so the second is skipped.
  if (lastProgressCall_ != 0 && now - lastProgressCall_ < kProgressIntervalNanos) return;
  lastProgressCall_ = now;
  double done = 0;
  double total = 0;
  progressCounts(false, done, total);
  lastProgressDone_ = done;
  try {
    onProgress_.Call({Napi::Number::New(env, done), Napi::Number::New(env, total)});
  } catch (const Napi::Error& error) {
    stopWith(error.Value());
  }
}

void AsyncOperation::deliverCompletion(Napi::Env env) {
  // Set before JavaScript can run below: if the last onProgress call aborts the signal, stopWith()
  // then does not try to withdraw finished work.
  nativeDone_ = true;
  try {
    afterWork(env);
    if (!isSettled_) {
      if (failure_) {
        reject(failureValue(env));
      } else {
        if (!onProgress_.IsEmpty()) {
          double done = 0;
          double total = 0;
          progressCounts(true, done, total);
          // Unless the last call already told it all.
          if (lastProgressCall_ == 0 || lastProgressDone_ != done) {
            onProgress_.Call({Napi::Number::New(env, done), Napi::Number::New(env, total)});
          }
        }
        resolve(result(env));
      }
    }
  } catch (const Napi::Error& error) {
    reject(error.Value());
  }
  // Must stay the last step, as release() may free the operation. If the native side has not let
  // go yet, its kReleased event does this later.
  if (holders_.fetch_sub(1) == 1) context_->release(this);
}

bool AsyncOperation::writeResult(ResultRoom& room) {
  // These cases need what deliverCompletion() does: skipping a settled promise, rejecting with the
  // failure, or making the last progress call.
  if (isSettled_ || failure_ || !onProgress_.IsEmpty()) return false;
  return writeResultInto(room);
}

void AsyncOperation::deliverBuilt(Napi::Env /*env*/, Napi::Value result) {
  nativeDone_ = true;
  try {
    resolve(result);
  } catch (const Napi::Error& error) {
    reject(error.Value());
  }
  if (holders_.fetch_sub(1) == 1) context_->release(this);
}

Napi::Value failureError(Napi::Env env, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ArgumentTypeError& error) {
    return Napi::TypeError::New(env, error.what()).Value();
  } catch (const std::exception& error) {
    return Napi::Error::New(env, error.what()).Value();
  } catch (...) {
    return Napi::Error::New(env, "An unknown native failure occurred.").Value();
  }
}

Napi::Value AsyncOperation::failureValue(Napi::Env env) const {
  try {
    std::rethrow_exception(failure_);
  } catch (const brontel::BatchStopped&) {
    // stopValue_ is empty when the stop came from stopForTeardown(), which asks the work to stop
    // without choosing an error.
    if (!stopValue_.IsEmpty()) return stopValue_.Value();
    return Napi::Error::New(env, "The operation was stopped.").Value();
  } catch (...) {
    return failureError(env, failure_);
  }
}

bool AsyncOperation::withdrawFromQueue() {
  if (!queue_) return false;
  // The casts pick the withdraw() overload for the base under which dispatch() submitted the
  // operation, and inRun_ records which one that was.
  return inRun_ ? queue_->withdraw(static_cast<brontel::RunTask*>(this))
                : queue_->withdraw(static_cast<brontel::OperationQueue::Turn*>(this));
}

bool AsyncOperation::stopForTeardown() {
  // Raised before the withdrawal is tried, so an operation that leaves the queue at that moment
  // can still see it and skip execute().
  abandoned_.store(true, std::memory_order_release);
  if (withdrawFromQueue()) return true;
  if (onAbort_ == OnAbort::kStopAtNextRow) stopRequested();
  return false;
}

void AsyncOperation::aborted(Napi::Value reason) {
  if (isSettled_) return;
  stopWith(abortError(env_, reason));
}

void AsyncOperation::stopWith(Napi::Value error) {
  if (isSettled_) return;
  if (!nativeDone_ && withdrawFromQueue()) {
    // It never ran: nothing of it is left to wait for.
    abandoned_.store(true, std::memory_order_release);
    nativeDone_ = true;
    // No completion will be posted for withdrawn work, so this balances nativeStarted() here. The
    // operation is then released directly, without counting down holders_, and must not be touched
    // afterwards.
    context_->nativeFinished();
    reject(error);
    context_->release(this);
    return;
  }
  switch (onAbort_) {
    case OnAbort::kRejectAtOnce:
      // Work not yet begun will see the flag and skip execute(). Work already running goes on, and
      // its completion finds the promise settled and only cleans up.
      abandoned_.store(true, std::memory_order_release);
      reject(error);
      break;
    case OnAbort::kStopAtNextRow:
      // The first error is kept and the promise stays pending. failureValue() uses the error if
      // the work ends with BatchStopped; work that finishes successfully first still resolves.
      if (stopValue_.IsEmpty()) stopValue_ = Napi::Persistent(error);
      stopRequested();
      break;
    case OnAbort::kRunToTheEnd:
      break;
  }
}

void AsyncOperation::resolve(Napi::Value value) {
  if (isSettled_) return;
  // Set before settled() calls into JavaScript, so that a nested abort or a second settlement
  // returns early.
  isSettled_ = true;
  napi_resolve_deferred(env_, deferred_, value);
  settled();
}

void AsyncOperation::reject(Napi::Value error) {
  if (isSettled_) return;
  isSettled_ = true;
  napi_reject_deferred(env_, deferred_, error);
  settled();
}

void AsyncOperation::settled() {
  // The listener is not needed any more; a signal used for many calls must not collect them.
  if (!listener_.IsEmpty() && !signal_.IsEmpty()) {
    Napi::Object signal = signal_.Value();
    try {
      Napi::Value remove = signal.Get("removeEventListener");
      // readSignalAndProgress() does not require removeEventListener, so a signal without it is
      // accepted and only the link is cut.
      if (remove.IsFunction()) {
        remove.As<Napi::Function>().Call(signal,
                                         {Napi::String::New(env_, "abort"), listener_.Value()});
      }
    } catch (const Napi::Error&) {
      // A signal whose removal fails keeps a listener that does nothing once the link is cut.
    }
  }
  if (link_) link_->operation = nullptr;
}

}  // namespace brontel_node
