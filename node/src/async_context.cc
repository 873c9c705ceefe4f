/*
 * Carries finished native work back to JavaScript promises and keeps the bookkeeping that lets an
 * environment stop cleanly. Native threads append events under postMutex_; deliver() swaps them
 * into taken_ and hands them to deliverFrom(), which batches results through the shared room and
 * falls back to one at a time. Fast-path searches live in a slot table from submitSearch() to
 * releaseSearch(), other operations in a linked list from adopt() to release(). Each piece of
 * native work is bracketed by nativeStarted() and nativeFinished(), and tearDown() frees nothing a
 * thread may still use until that count is zero.
 */
#include "async_context.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "addon_data.h"
#include "async_operation.h"
#include "errors.h"
#include "single_search.h"
#include "spin_mutex.h"
#include "task_pool.h"

namespace brontel_node {
namespace {

// The strings of AsyncContext::Name, in its order.
const char* const kNames[] = {"ef",    "numThreads", "signal", "onProgress",
                              "allow", "deny",       "filter", "ranking"};
// Counts the 8 strings above. name() uses the enumerator's value as the index, so Name::kSignal,
// value 2, must find "signal" at position 2; a new name has to go into both lists at the same
// place.
constexpr uint32_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

// The result builder, run once per environment as a script; its value is a factory called with
// the room's ArrayBuffer and the sizes of its parts, returning buildResults(count): an array of
// the `count` results laid out in the room (ResultRoom), made as search's and query's results are
// made.
constexpr char kBuilderSource[] = R"js(
(function asyncResults(room, numbers, results) {
  'use strict';
  const Float64ArrayConstructor = Float64Array;
  const Float32ArrayConstructor = Float32Array;
  const ArrayConstructor = Array;
  const ids = new Float64ArrayConstructor(room, 0, numbers);
  const distances = new Float32ArrayConstructor(room, numbers * 8, numbers);
  const layout = new Float64ArrayConstructor(room, numbers * 12, results * 2);
  return function buildResults(count) {
    const built = new ArrayConstructor(count);
    let at = 0;
    for (let r = 0; r < count; r++) {
      const kind = layout[2 * r];
      const n = layout[2 * r + 1];
      if (kind === 0) {
        const neighborArray = new Float64ArrayConstructor(n);
        const distanceArray = new Float32ArrayConstructor(n);
        for (let i = 0; i < n; i++) {
          neighborArray[i] = ids[at + i];
          distanceArray[i] = distances[at + i];
        }
        built[r] = { neighbors: neighborArray, distances: distanceArray, rows: 1, k: n };
      } else {
        const neighborArray = new ArrayConstructor(n);
        for (let i = 0; i < n; i++) neighborArray[i] = ids[at + i];
        const distanceArray = new ArrayConstructor(n);
        for (let i = 0; i < n; i++) distanceArray[i] = distances[at + i];
        const result = [];
        result.neighbors = neighborArray;
        result.distances = distanceArray;
        built[r] = result;
      }
      at += n;
    }
    return built;
  };
})
)js";

// Makes the builder and its room; on failure results are built one by one.
void installBuilder(Napi::Env env, Napi::FunctionReference& builder,
                    Napi::Reference<Napi::ArrayBuffer>& buffer, double*& ids, float*& distances,
                    double*& layout, size_t numbers, size_t results) {
  try {
    Napi::HandleScope scope(env);
    // The room is one block in three parts: ids as doubles, distances as floats, then two doubles
    // per result. With 16384 numbers and 256 results the parts begin at bytes 0, 131072 and
    // 196608, and the whole takes 200704 bytes. The script computes the same offsets, so both must
    // change together, and numbers must stay even to keep the last part aligned to 8 bytes.
    Napi::ArrayBuffer room = Napi::ArrayBuffer::New(
        env, numbers * (sizeof(double) + sizeof(float)) + results * 2 * sizeof(double));
    napi_value factory = nullptr;
    if (napi_run_script(env, Napi::String::New(env, kBuilderSource), &factory) != napi_ok) {
      throw Napi::Error::New(env);
    }
    Napi::Value built = Napi::Function(env, factory)
                            .Call({room, Napi::Number::New(env, static_cast<double>(numbers)),
                                   Napi::Number::New(env, static_cast<double>(results))});
    // Returning here leaves ids null, which ResultRoom::add() and makeSearchAsync() take as the
    // sign that there is no room.
    if (!built.IsFunction()) return;
    char* bytes = static_cast<char*>(room.Data());
    ids = reinterpret_cast<double*>(bytes);
    distances = reinterpret_cast<float*>(bytes + numbers * sizeof(double));
    layout = reinterpret_cast<double*>(bytes + numbers * (sizeof(double) + sizeof(float)));
    // The raw pointers taken above stay valid only while the ArrayBuffer lives, and this reference
    // keeps it from being collected.
    buffer = Napi::Persistent(room);
    builder = Napi::Persistent(built.As<Napi::Function>());
  } catch (const Napi::Error&) {
    // A failed Node-API call can leave a JavaScript exception pending, which would make later
    // calls fail too; it is dropped because the module works without the builder.
    clearPendingException(env);
    builder.Reset();
    buffer.Reset();
    ids = nullptr;
  }
}

}  // namespace

// Reserves the next stretch of the room and gives the caller pointers to fill; nothing changes
// when it returns false. numbers_ never exceeds kNumbers, so the subtraction cannot wrap: with
// 16380 numbers used, a count of 4 fits and 5 is refused.
bool ResultRoom::add(Kind kind, size_t count, double*& ids, float*& distances) {
  if (ids_ == nullptr || results_ == kResults || count > kNumbers - numbers_) return false;
  layout_[2 * results_] = static_cast<double>(kind);
  layout_[2 * results_ + 1] = static_cast<double>(count);
  ids = ids_ + numbers_;
  distances = distances_ + numbers_;
  numbers_ += count;
  ++results_;
  return true;
}

// The context is published in the instance data as the last step. A failure before that leaves the
// pointer null, so of() throws and name() makes its strings anew.
void AsyncContext::install(Napi::Env env) {
  try {
    Napi::HandleScope scope(env);
    Napi::Value setImmediate = env.Global().Get("setImmediate");
    if (!setImmediate.IsFunction()) return;
    // The unique_ptr owns the context while a failing step can still abandon it; the callbacks
    // created below receive the raw pointer, so the object must keep its address.
    std::unique_ptr<AsyncContext> context(new AsyncContext(env));
    context->setImmediate_ = Napi::Persistent(setImmediate.As<Napi::Function>());
    napi_value continuation = nullptr;
    if (napi_create_function(env, "continueDelivery", NAPI_AUTO_LENGTH,
                             &AsyncContext::continueDelivery, context.get(),
                             &continuation) != napi_ok) {
      throw Napi::Error::New(env);
    }
    context->continuation_ = Napi::Persistent(Napi::Function(env, continuation));
    Napi::Array names = Napi::Array::New(env, kNameCount);
    for (uint32_t i = 0; i < kNameCount; ++i) names.Set(i, Napi::String::New(env, kNames[i]));
    context->names_ = Napi::Persistent(names.As<Napi::Object>());
    Napi::String name = Napi::String::New(env, "brontel-node asynchronous call");
    // The 0 sets no limit on the function's queue, so a nonblocking call is not refused for a full
    // queue. The 1 is the initial thread count, given up by the single release in tearDown().
    if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, context.get(),
                                        &AsyncContext::finalize, context.get(),
                                        &AsyncContext::wokenUp, &context->wakeUp_) != napi_ok) {
      throw Napi::Error::New(env);
    }
    installBuilder(env, context->buildResults_, context->roomBuffer_, context->room_.ids_,
                   context->room_.distances_, context->room_.layout_, ResultRoom::kNumbers,
                   ResultRoom::kResults);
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

// Defined here, where single_search.h is included, because destroying searches_ needs the complete
// SingleSearch type.
AsyncContext::~AsyncContext() = default;

Napi::Value AsyncContext::name(Napi::Env env, Name which) {
  const size_t index = static_cast<size_t>(which);
  AsyncContext* context = addonData(env).asyncContext;
  if (context == nullptr) return Napi::String::New(env, kNames[index]);
  napi_value name = nullptr;
  NAPI_THROW_IF_FAILED(
      env, napi_get_element(env, context->names_.Value(), static_cast<uint32_t>(index), &name),
      Napi::Value());
  return Napi::Value(env, name);
}

// Links the operation in at the head of the list. livePrevious_ is not set here, so it must arrive
// null: release() takes a null there to mean the head.
void AsyncContext::adopt(AsyncOperation* operation) {
  operation->liveNext_ = live_;
  if (live_ != nullptr) live_->livePrevious_ = operation;
  live_ = operation;
  updateReference();
}

// The neighbours are joined while the operation's links can still be read, and the delete follows.
// The reference is updated last, since this may have been the last live work holding the event
// loop.
void AsyncContext::release(AsyncOperation* operation) {
  if (operation->livePrevious_ != nullptr) {
    operation->livePrevious_->liveNext_ = operation->liveNext_;
  } else {
    live_ = operation->liveNext_;
  }
  if (operation->liveNext_ != nullptr)
    operation->liveNext_->livePrevious_ = operation->livePrevious_;
  delete operation;
  updateReference();
}

// Acts only when the answer changes. referenced_ starts false, which matches the unreferenced
// state install() leaves the function in. Searches count separately because they are not in the
// live_ list.
void AsyncContext::updateReference() {
  const bool live = live_ != nullptr || searchesLive_ > 0;
  if (live == referenced_) return;
  if (live) {
    napi_ref_threadsafe_function(env_, wakeUp_);
  } else {
    napi_unref_threadsafe_function(env_, wakeUp_);
  }
  referenced_ = live;
}

// Must run before the work is handed out: a thread could otherwise finish first and take the count
// below zero, or teardown could see zero while work is starting.
void AsyncContext::nativeStarted() { nativeRunning_.fetch_add(1, std::memory_order_relaxed); }

// A count above one is lowered without the lock, so 3 becomes 2 by the exchange alone, and a
// failed exchange reloads running and tries again. The release order pairs with teardown's
// acquiring load, making what the thread wrote visible before it is freed.
void AsyncContext::nativeFinished() {
  size_t running = nativeRunning_.load(std::memory_order_relaxed);
  while (running > 1) {
    if (nativeRunning_.compare_exchange_weak(running, running - 1, std::memory_order_release,
                                             std::memory_order_relaxed)) {
      return;
    }
  }
  // Perhaps the last: notified with the lock held, since the waiting teardown frees the context
  // soon after.
  std::lock_guard<std::mutex> lock(mutex_);
  // Other work may have started since running was read as 1, so the value returned by the
  // subtraction decides whether this was really the last.
  if (nativeRunning_.fetch_sub(1, std::memory_order_acq_rel) == 1) nativeIdle_.notify_all();
}

bool AsyncContext::isClosed() {
  std::lock_guard<brontel::SpinMutex> lock(postMutex_);
  return closed_;
}

void AsyncContext::post(AsyncOperation* operation, Event event) {
  enqueue({operation, event, nullptr});
}

void AsyncContext::post(SingleSearch* search) { enqueue({nullptr, Event::kSearched, search}); }

void AsyncContext::enqueue(const Posted& posted) {
  std::lock_guard<brontel::SpinMutex> lock(postMutex_);
  if (closed_) return;
  posted_.push_back(posted);
  // One wake-up serves a whole burst: the first post sets delivering_, and later ones just append
  // until deliver() finds the queue empty and clears it.
  if (delivering_) return;
  delivering_ = true;
  // Under the lock, so that teardown cannot release the function meanwhile.
  napi_call_threadsafe_function(wakeUp_, nullptr, napi_tsfn_nonblocking);
}

Napi::Value AsyncContext::makeSearchAsync(Napi::Env env, Napi::Function submit,
                                          Napi::Function general) {
  // The fast path's script reads its results from the same room as the builder, so without a room
  // it cannot be made.
  if (room_.ids_ == nullptr) return Napi::Value();
  try {
    Napi::EscapableHandleScope scope(env);
    napi_value factory = nullptr;
    if (napi_run_script(env, Napi::String::New(env, kSingleSearchSource), &factory) != napi_ok) {
      throw Napi::Error::New(env);
    }
    Napi::Value made = Napi::Function(env, factory)
                           .Call({roomBuffer_.Value(),
                                  Napi::Number::New(env, static_cast<double>(ResultRoom::kNumbers)),
                                  Napi::Number::New(env, static_cast<double>(ResultRoom::kResults)),
                                  submit, general});
    if (!made.IsObject()) return Napi::Value();
    Napi::Object functions = made.As<Napi::Object>();
    Napi::Value searchAsync = functions.Get("searchAsync");
    Napi::Value settle = functions.Get("settle");
    Napi::Value fail = functions.Get("fail");
    if (!searchAsync.IsFunction() || !settle.IsFunction() || !fail.IsFunction()) {
      return Napi::Value();
    }
    // Stored after all three functions are checked. submitSearch() takes an empty settleSearches_
    // to mean that there is no fast path.
    settleSearches_ = Napi::Persistent(settle.As<Napi::Function>());
    failSearch_ = Napi::Persistent(fail.As<Napi::Function>());
    return scope.Escape(searchAsync);
  } catch (const Napi::Error&) {
    clearPendingException(env);
    settleSearches_.Reset();
    failSearch_.Reset();
    return Napi::Value();
  }
}

// Returning -1 leaves nothing queued and no slot in use, so the caller can take the general way
// with the same arguments. On success the slot number identifies the search to the settle and fail
// functions.
int32_t AsyncContext::submitSearch(std::shared_ptr<Index> index,
                                   std::shared_ptr<brontel::OperationQueue> queue,
                                   const float* query, int k, long ef, int numThreads) {
  if (settleSearches_.IsEmpty() || k < 1 || k > kSingleSearchMaxK) return -1;
  uint32_t slot = 0;
  SingleSearch* search = nullptr;
  try {
    if (!freeSlots_.empty()) {
      slot = freeSlots_.back();
      // A free slot may have lost its search in releaseSearch(). It is made again before the slot
      // is popped, so running out of memory here leaves the slot in the free list.
      if (!searches_[slot]) searches_[slot] = std::make_unique<SingleSearch>(slot);
      freeSlots_.pop_back();
    } else {
      // Slots are returned as int32_t with -1 reserved, so the table must not grow past what that
      // type can number.
      if (searches_.size() >= static_cast<size_t>(INT32_MAX)) return -1;
      slot = static_cast<uint32_t>(searches_.size());
      searches_.push_back(std::make_unique<SingleSearch>(slot));
    }
    search = searches_[slot].get();
    search->ids_.resize(static_cast<size_t>(k));
    search->distances_.resize(static_cast<size_t>(k));
  } catch (const std::bad_alloc&) {
    // search is set only after the slot has left the free list or joined the table, so a non-null
    // pointer means that the slot has to be given back.
    if (search != nullptr) freeSlots_.push_back(slot);
    return -1;
  }
  search->context_ = this;
  search->index_ = std::move(index);
  search->queue_ = std::move(queue);
  search->query_ = query;
  search->k_ = k;
  search->ef_ = ef;
  search->numThreads_ = numThreads;
  search->failure_ = nullptr;
  search->inUse_ = true;
  ++searchesLive_;
  updateReference();
  // Counted before submit(), since a pool thread may run and finish the search before submit()
  // returns.
  nativeStarted();
  try {
    search->queue_->submit(static_cast<brontel::RunTask*>(search), brontel::TaskPool::shared());
  } catch (...) {
    // Not queued: the general form tries again and reports what it meets.
    nativeFinished();
    releaseSearch(search);
    return -1;
  }
  return static_cast<int32_t>(slot);
}

void AsyncContext::releaseSearch(SingleSearch* search) {
  // Freed searches beyond this many are not kept for reuse.
  constexpr size_t kKeptSearches = 1024;
  search->inUse_ = false;
  // An idle search is kept for reuse, so its shared pointers are dropped here; otherwise it would
  // keep the index and queue alive.
  search->index_.reset();
  search->queue_.reset();
  search->failure_ = nullptr;
  // Copied out because the search may be destroyed below, and its fields must not be read after
  // that.
  const uint32_t slot = search->slot_;
  try {
    freeSlots_.push_back(slot);
    // Only the object is freed; the slot number stays available. When this push makes 1025 free
    // slots, the search just returned is destroyed, and submitSearch() makes a new one if the slot
    // comes up again.
    if (freeSlots_.size() > kKeptSearches) searches_[slot].reset();
  } catch (const std::bad_alloc&) {
    // The slot is lost to reuse; the search stays allocated.
  }
  --searchesLive_;
  updateReference();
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
  while (true) {
    // The events taken are delivered from a buffer kept between deliveries, whose room goes back
    // to the queue each time: thousands of results a second then allocate nothing here. What one
    // delivery leaves of them waits there, ahead of anything posted meanwhile.
    {
      std::lock_guard<brontel::SpinMutex> lock(postMutex_);
      if (closed_) return;
      // The queue is taken only once the previous batch is used up, which keeps events in the
      // order they were posted, also across deliveries.
      if (takenNext_ == taken_.size()) {
        taken_.clear();
        takenNext_ = 0;
        if (posted_.empty()) {
          // Cleared under the same lock that saw the queue empty. A post is therefore either seen
          // here or finds delivering_ false and wakes the loop; none can be stranded between the
          // two.
          delivering_ = false;
          return;
        }
        taken_.swap(posted_);
      }
    }
    bool late = false;
    while (takenNext_ < taken_.size() && !late) {
      // The clock is read after the batch, so each delivery with events makes progress even when
      // one batch alone outlasts the budget.
      takenNext_ = deliverFrom(env, taken_, takenNext_);
      late = std::chrono::steady_clock::now() >= deadline;
    }
    // Everything taken was delivered in time, so the queue is looked at again; the deadline still
    // counts from the start of this delivery.
    if (!late) continue;
    // The rest in the next turn of the event loop; posts until then need not wake it.
    try {
      Napi::HandleScope scope(env);
      // delivering_ stays true while the immediate is waiting, and the remaining events stay in
      // taken_ from takenNext_ on.
      setImmediate_.Call({continuation_.Value()});
    } catch (const Napi::Error&) {
      // Without an immediate (the environment is stopping), the thread-safe function goes on.
      std::lock_guard<brontel::SpinMutex> lock(postMutex_);
      if (!closed_) napi_call_threadsafe_function(wakeUp_, nullptr, napi_tsfn_nonblocking);
    }
    return;
  }
}

void AsyncContext::deliverOne(napi_env env, const Posted& posted) {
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
    case Event::kSearched:
      // Delivered by deliverSearches().
      break;
  }
}

size_t AsyncContext::deliverSearches(napi_env env, const std::vector<Posted>& events, size_t next) {
  Napi::HandleScope scope(env);
  SingleSearch* first = events[next].search;
  // A failed search at the front is rejected by a call of its own; one further on ends the batch
  // below and comes to the front in a later call.
  if (first->failure_) {
    Napi::Value error = failureError(Napi::Env(env), first->failure_);
    try {
      failSearch_.Call({Napi::Number::New(env, first->slot_), error});
    } catch (const Napi::Error&) {
      // Only a failure of the engine itself can land here; the promise stays pending.
    }
    releaseSearch(first);
    return next + 1;
  }
  size_t numbers = 0;
  size_t end = next;
  // A batch is a run of successful searches, ended by 256 results, another kind of event, a
  // failure or a full room.
  while (end < events.size() && end - next < ResultRoom::kResults &&
         events[end].event == Event::kSearched && !events[end].search->failure_) {
    const SingleSearch* search = events[end].search;
    const size_t count = search->ids_.size();
    // Three searches of 6000 numbers show the limit: two use 12000 of 16384, and the third waits
    // for the next call. The first must fit, or next would not advance and the delivery would
    // repeat forever, so kSingleSearchMaxK has to stay within kNumbers.
    if (count > ResultRoom::kNumbers - numbers) break;
    const size_t r = end - next;
    // Here the first number of each pair is the slot, where the general builder expects a result
    // kind; the two scripts read the same room differently.
    room_.layout_[2 * r] = static_cast<double>(search->slot_);
    room_.layout_[2 * r + 1] = static_cast<double>(count);
    for (size_t i = 0; i < count; ++i) {
      room_.ids_[numbers + i] = static_cast<double>(search->ids_[i]);
      room_.distances_[numbers + i] = search->distances_[i];
    }
    numbers += count;
    ++end;
  }
  try {
    settleSearches_.Call({Napi::Number::New(env, static_cast<double>(end - next))});
  } catch (const Napi::Error&) {
    // As above.
  }
  // Slots are freed after the call, so a search submitted while it runs cannot be given a slot
  // that is still being settled.
  for (size_t i = next; i < end; ++i) releaseSearch(events[i].search);
  return end;
}

size_t AsyncContext::deliverFrom(napi_env env, const std::vector<Posted>& events, size_t next) {
  if (events[next].event == Event::kSearched) return deliverSearches(env, events, next);
  // The room is used afresh for each batch; the builder has copied the earlier numbers into arrays
  // of their own.
  room_.numbers_ = 0;
  room_.results_ = 0;
  size_t end = next;
  // The order of the tests matters: writeResult() fills the room, so it is asked only of
  // completions. If 300 completions in a row each write a small result, the first batch takes 256
  // and the next 44.
  while (end < events.size() && events[end].event == Event::kCompleted &&
         events[end].operation->writeResult(room_)) {
    ++end;
  }
  // Nothing was written, because the event is not a completion or its result did not go into the
  // room, so it is delivered alone.
  if (end == next) {
    deliverOne(env, events[next]);
    return next + 1;
  }
  Napi::HandleScope scope(env);
  napi_value built = nullptr;
  try {
    built = buildResults_.Call({Napi::Number::New(env, static_cast<double>(end - next))});
  } catch (const Napi::Error&) {
    // Each then makes its own.
  }
  for (size_t i = next; i < end; ++i) {
    napi_value result = nullptr;
    // A missing array or element costs only the shared building: that operation makes its own
    // result through deliverOne(), and the others go on.
    if (built == nullptr ||
        napi_get_element(env, built, static_cast<uint32_t>(i - next), &result) != napi_ok) {
      clearPendingException(env);
      deliverOne(env, events[i]);
      continue;
    }
    events[i].operation->deliverBuilt(Napi::Env(env), Napi::Value(env, result));
  }
  return end;
}

void AsyncContext::tearDown(void* data) {
  auto* context = static_cast<AsyncContext*>(data);
  {
    std::lock_guard<brontel::SpinMutex> lock(context->postMutex_);
    // Closing comes first: from here enqueue() returns early and deliver() stops, so no thread
    // calls the thread-safe function while it is being given up.
    context->closed_ = true;
    context->posted_.clear();
    context->taken_.clear();
    context->takenNext_ = 0;
  }
  // Operations still waiting for their turn never start; running ones stop where they can.
  for (AsyncOperation* operation = context->live_; operation != nullptr;
       operation = operation->liveNext_) {
    // A true result means the operation's native work will not end by itself, so its count is
    // given back here. Nothing is deleted yet, since other operations may still be running.
    if (operation->stopForTeardown()) context->nativeFinished();
  }
  for (const std::unique_ptr<SingleSearch>& search : context->searches_) {
    // A withdrawn search never runs and so cannot report its own end. One already running is not
    // withdrawn and lowers the count itself.
    if (search && search->inUse_ && search->queue_->withdraw(search.get())) {
      context->nativeFinished();
    }
  }
  {
    std::unique_lock<std::mutex> lock(context->mutex_);
    context->nativeIdle_.wait(
        lock, [context] { return context->nativeRunning_.load(std::memory_order_acquire) == 0; });
  }
  // From here no thread touches the operations. They are deleted directly, not through release(),
  // which would also reference or unreference the function about to be released.
  while (context->live_ != nullptr) {
    AsyncOperation* operation = context->live_;
    context->live_ = operation->liveNext_;
    delete operation;
  }
  context->searches_.clear();
  // The references are dropped while the environment still exists, because finalize() may delete
  // the context after it has gone.
  context->settleSearches_.Reset();
  context->failSearch_.Reset();
  context->names_.Reset();
  context->buildResults_.Reset();
  context->roomBuffer_.Reset();
  context->continuation_.Reset();
  context->setImmediate_.Reset();
  napi_release_threadsafe_function(context->wakeUp_, napi_tsfn_abort);
}

void AsyncContext::finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  // The environment's instance data may already be gone with the environment.
  delete static_cast<AsyncContext*>(data);
}

}  // namespace brontel_node
