#include "async_context.h"

#include <chrono>
#include <memory>
#include <utility>

#include "addon_data.h"
#include "async_operation.h"
#include "errors.h"

namespace brontel_node {

void AsyncContext::install(Napi::Env env) {
  try {
    Napi::HandleScope scope(env);
    Napi::Value setImmediate = env.Global().Get("setImmediate");
    if (!setImmediate.IsFunction()) return;
    std::unique_ptr<AsyncContext> context(new AsyncContext(env));
    context->setImmediate_ = Napi::Persistent(setImmediate.As<Napi::Function>());
    napi_value continuation = nullptr;
    if (napi_create_function(env, "continueDelivery", NAPI_AUTO_LENGTH,
                             &AsyncContext::continueDelivery, context.get(),
                             &continuation) != napi_ok) {
      throw Napi::Error::New(env);
    }
    context->continuation_ = Napi::Persistent(Napi::Function(env, continuation));
    Napi::String name = Napi::String::New(env, "brontel-node asynchronous call");
    if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, context.get(),
                                        &AsyncContext::finalize, context.get(),
                                        &AsyncContext::wokenUp, &context->wakeUp_) != napi_ok) {
      throw Napi::Error::New(env);
    }
    // From here on the thread-safe function's finalizer frees the context.
    AsyncContext* created = context.release();
    // An idle context keeps nothing alive; while operations are live, the function is referenced.
    napi_unref_threadsafe_function(env, created->wakeUp_);
    // Added after the thread-safe function, so that it runs before that function's own teardown.
    napi_add_env_cleanup_hook(env, &AsyncContext::tearDown, created);
    addonData(env).asyncContext = created;
  } catch (const Napi::Error&) {
    // Asynchronous calls stay off in this environment.
  }
}

AsyncContext& AsyncContext::of(Napi::Env env) {
  AsyncContext* context = addonData(env).asyncContext;
  if (context == nullptr) {
    throw Napi::Error::New(env, "Asynchronous calls are not available in this environment.");
  }
  return *context;
}

AsyncContext::AsyncContext(napi_env env) : env_(env) {}

void AsyncContext::adopt(AsyncOperation* operation) {
  operation->liveNext_ = live_;
  if (live_ != nullptr) live_->livePrevious_ = operation;
  live_ = operation;
  if (!referenced_) {
    napi_ref_threadsafe_function(env_, wakeUp_);
    referenced_ = true;
  }
}

void AsyncContext::release(AsyncOperation* operation) {
  if (operation->livePrevious_ != nullptr) {
    operation->livePrevious_->liveNext_ = operation->liveNext_;
  } else {
    live_ = operation->liveNext_;
  }
  if (operation->liveNext_ != nullptr)
    operation->liveNext_->livePrevious_ = operation->livePrevious_;
  delete operation;
  if (live_ == nullptr && referenced_) {
    napi_unref_threadsafe_function(env_, wakeUp_);
    referenced_ = false;
  }
}

void AsyncContext::nativeStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++nativeRunning_;
}

void AsyncContext::nativeFinished() {
  // Notified with the lock held: the waiting teardown frees the context soon after.
  std::lock_guard<std::mutex> lock(mutex_);
  if (--nativeRunning_ == 0) nativeIdle_.notify_all();
}

bool AsyncContext::isClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void AsyncContext::post(AsyncOperation* operation, Event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  posted_.push_back({operation, event});
  if (delivering_) return;
  delivering_ = true;
  // Under the lock, so that teardown cannot release the function meanwhile.
  napi_call_threadsafe_function(wakeUp_, nullptr, napi_tsfn_nonblocking);
}

void AsyncContext::wokenUp(napi_env env, napi_value /*callback*/, void* data, void* /*item*/) {
  // During teardown the function may be called without an environment: nothing to deliver.
  if (env == nullptr) return;
  static_cast<AsyncContext*>(data)->deliver(env);
}

napi_value AsyncContext::continueDelivery(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok) {
    static_cast<AsyncContext*>(data)->deliver(env);
  }
  return nullptr;
}

void AsyncContext::deliver(napi_env env) {
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryBudget;
  // The events taken are delivered from a buffer kept between deliveries, whose room goes back
  // to the queue each time: thousands of results a second then allocate nothing here.
  std::vector<Posted>& events = taken_;
  while (true) {
    events.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      if (posted_.empty()) {
        delivering_ = false;
        return;
      }
      events.swap(posted_);
    }
    size_t next = 0;
    bool late = false;
    while (next < events.size() && !late) {
      const Posted posted = events[next++];
      {
        Napi::HandleScope scope(env);
        switch (posted.event) {
          case Event::kProgress:
            posted.operation->deliverProgress(Napi::Env(env));
            break;
          case Event::kCompleted:
            posted.operation->deliverCompletion(Napi::Env(env));
            break;
          case Event::kReleased:
            posted.operation->deliverRelease();
            break;
        }
      }
      late = std::chrono::steady_clock::now() >= deadline;
    }
    if (!late) continue;
    // The rest, ahead of anything posted meanwhile, in the next turn of the event loop; posts
    // until then need not wake it.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      posted_.insert(posted_.begin(), events.begin() + next, events.end());
    }
    try {
      Napi::HandleScope scope(env);
      setImmediate_.Call({continuation_.Value()});
    } catch (const Napi::Error&) {
      // Without an immediate (the environment is stopping), the thread-safe function goes on.
      napi_call_threadsafe_function(wakeUp_, nullptr, napi_tsfn_nonblocking);
    }
    return;
  }
}

void AsyncContext::tearDown(void* data) {
  auto* context = static_cast<AsyncContext*>(data);
  {
    std::lock_guard<std::mutex> lock(context->mutex_);
    context->closed_ = true;
    context->posted_.clear();
  }
  // Operations still waiting for their turn never start; running ones stop where they can.
  for (AsyncOperation* operation = context->live_; operation != nullptr;
       operation = operation->liveNext_) {
    if (operation->stopForTeardown()) context->nativeFinished();
  }
  {
    std::unique_lock<std::mutex> lock(context->mutex_);
    context->nativeIdle_.wait(lock, [context] { return context->nativeRunning_ == 0; });
  }
  while (context->live_ != nullptr) {
    AsyncOperation* operation = context->live_;
    context->live_ = operation->liveNext_;
    delete operation;
  }
  context->continuation_.Reset();
  context->setImmediate_.Reset();
  napi_release_threadsafe_function(context->wakeUp_, napi_tsfn_abort);
}

void AsyncContext::finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  // The environment's instance data may already be gone with the environment.
  delete static_cast<AsyncContext*>(data);
}

bool environmentStopping(napi_env env) {
  // A native function that does nothing, called: the call fails only where JavaScript can no
  // longer run.
  napi_value probe = nullptr;
  napi_value receiver = nullptr;
  napi_value result = nullptr;
  auto nothing = [](napi_env, napi_callback_info) -> napi_value { return nullptr; };
  const bool ran =
      napi_create_function(env, "probe", NAPI_AUTO_LENGTH, nothing, nullptr, &probe) == napi_ok &&
      napi_get_undefined(env, &receiver) == napi_ok &&
      napi_call_function(env, receiver, probe, 0, nullptr, &result) == napi_ok;
  if (!ran) clearPendingException(env);
  return !ran;
}

}  // namespace brontel_node
