#include "async_context.h"

#include <chrono>
#include <utility>

#include "addon_data.h"
#include "async_operation.h"

namespace brontel_node {
namespace {

// How long one wake-up of the JavaScript thread may spend delivering before it yields to the
// event loop's other work and continues on the next turn.
constexpr auto kDeliveryBudget = std::chrono::milliseconds(4);

}  // namespace

AsyncContext& AsyncContext::of(Napi::Env env) {
  AddonData& data = addonData(env);
  if (data.asyncContext != nullptr) return *data.asyncContext;
  auto* context = new AsyncContext(env);
  napi_value name = Napi::String::New(env, "brontel-node asynchronous call");
  napi_status status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, context,
                                                       &AsyncContext::finalize, context,
                                                       &AsyncContext::deliver, &context->wakeUp_);
  if (status != napi_ok) {
    delete context;
    throw Napi::Error::New(env);
  }
  // An idle context keeps nothing alive.
  napi_unref_threadsafe_function(env, context->wakeUp_);
  // Added after the thread-safe function, so that it runs before that function's own teardown.
  napi_add_env_cleanup_hook(env, &AsyncContext::tearDown, context);
  data.asyncContext = context;
  return *context;
}

AsyncContext::AsyncContext(napi_env env) : env_(env) {}

void AsyncContext::adopt(AsyncOperation* operation) {
  live_.insert(operation);
  if (!referenced_) {
    napi_ref_threadsafe_function(env_, wakeUp_);
    referenced_ = true;
  }
}

void AsyncContext::release(AsyncOperation* operation) {
  live_.erase(operation);
  delete operation;
  if (live_.empty() && referenced_) {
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
  if (wakeUpPending_) return;
  wakeUpPending_ = true;
  // Under the lock, so that teardown cannot release the function meanwhile.
  napi_call_threadsafe_function(wakeUp_, nullptr, napi_tsfn_nonblocking);
}

void AsyncContext::deliver(napi_env env, napi_value /*callback*/, void* data, void* /*item*/) {
  // During teardown the function may be called without an environment: nothing to deliver.
  if (env == nullptr) return;
  auto* context = static_cast<AsyncContext*>(data);
  std::vector<Posted> events;
  {
    std::lock_guard<std::mutex> lock(context->mutex_);
    events.swap(context->posted_);
    context->wakeUpPending_ = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryBudget;
  size_t next = 0;
  while (next < events.size()) {
    const Posted posted = events[next++];
    {
      Napi::HandleScope scope(env);
      if (posted.event == Event::kProgress) {
        posted.operation->deliverProgress(Napi::Env(env));
      } else {
        posted.operation->deliverCompletion(Napi::Env(env));
      }
    }
    if (next < events.size() && std::chrono::steady_clock::now() >= deadline) break;
  }
  if (next == events.size()) return;
  // The rest, ahead of anything posted meanwhile, on the next wake-up.
  std::lock_guard<std::mutex> lock(context->mutex_);
  if (context->closed_) return;
  context->posted_.insert(context->posted_.begin(), events.begin() + next, events.end());
  if (!context->wakeUpPending_) {
    context->wakeUpPending_ = true;
    napi_call_threadsafe_function(context->wakeUp_, nullptr, napi_tsfn_nonblocking);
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
  for (AsyncOperation* operation : context->live_) {
    if (operation->stopForTeardown()) context->nativeFinished();
  }
  {
    std::unique_lock<std::mutex> lock(context->mutex_);
    context->nativeIdle_.wait(lock, [context] { return context->nativeRunning_ == 0; });
  }
  for (AsyncOperation* operation : context->live_) delete operation;
  context->live_.clear();
  napi_release_threadsafe_function(context->wakeUp_, napi_tsfn_abort);
}

void AsyncContext::finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  // The environment's instance data may already be gone with the environment.
  delete static_cast<AsyncContext*>(data);
}

}  // namespace brontel_node
