// IndexWrapper: the native object behind each JavaScript Index.
//
// Each JavaScript Index wraps one IndexWrapper, which holds its typed index; the typed index lives
// as long as the JavaScript object, and as long as asynchronous work on it runs. Handlers are
// named after the JavaScript member they serve (AddItems for addItems) and all run on the
// JavaScript thread that owns the object, one at a time. Asynchronous forms (async_index.cc) take
// their turns with the index in its operation queue (operation_queue.h). A synchronous handler
// that reaches the index while asynchronous calls are queued takes a turn too, exclusive and after
// all of them, and keeps it until it returns; one that finds the queue empty uses the index at
// once, and an asynchronous call made while it runs (from a getter) first takes that turn for it.
// So the index is never used by two calls at once that must not overlap. Handlers that read only
// parameters and counts that are safe beside any work run without waiting
// (AsyncWork::kRunsBeside in the class table).
//
// Every handler checks its arguments first (TypeError with a fixed text), converts them all, and
// only then touches the index; native failures become plain Errors (see errors.h). The class table
// wraps each handler in Guarded (below), so a handler body is written without the guard.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>

#include "index.h"
#include "operation_queue.h"
#include "streamed_query.h"

namespace brontel_node {
class FloatRows;
class SearchFilter;

// The search option `ranking` (typed_arrays.cc): undefined or "distance" is kDistance, "cosine"
// kCosine. Anything else: the TypeError "<method>() expected 'options.ranking' to be \"distance\"
// or \"cosine\", but it is <kind>" for a value that is not a string, the Error of the same text
// ending in the string quoted for another string.
SearchRanking readRanking(Napi::Env env, const Napi::Value& value, const char* method);
}  // namespace brontel_node

class IndexWrapper : public Napi::ObjectWrap<IndexWrapper> {
 public:
  // Defines the class Index in `env`, keeps its constructor in the environment's instance data
  // and sets it as exports.Index.
  static void Init(Napi::Env env, Napi::Object exports);

  explicit IndexWrapper(const Napi::CallbackInfo& info);

  // Takes back the native memory this object reported (memory.cc).
  void Finalize(Napi::BasicEnv env) override;

 private:
  // Whether a handler waits for the asynchronous calls made before it when it reaches the index,
  // or only reads what is safe beside them.
  enum class AsyncWork { kWaitsFor, kRunsBeside };

  // The handler `Method`, `Setter` or `Function` run through brontel_node::guarded, in the forms
  // DefineClass takes for instance methods and getters, setters, and static methods
  // (index_wrapper.cc).
  template <Napi::Value (IndexWrapper::*Method)(const Napi::CallbackInfo&),
            AsyncWork work = AsyncWork::kWaitsFor>
  Napi::Value GuardedMethod(const Napi::CallbackInfo& info);
  template <void (IndexWrapper::*Setter)(const Napi::CallbackInfo&, const Napi::Value&)>
  void GuardedSetter(const Napi::CallbackInfo& info, const Napi::Value& value);
  template <Napi::Value (*Function)(const Napi::CallbackInfo&)>
  static Napi::Value GuardedStatic(const Napi::CallbackInfo& info);

  // Adding (add.cc).
  Napi::Value AddItem(const Napi::CallbackInfo& info);
  Napi::Value AddItems(const Napi::CallbackInfo& info);

  // Querying (query.cc).
  Napi::Value Query(const Napi::CallbackInfo& info);

  // The typed-array methods: add, search and readVectors (typed_arrays.cc).
  Napi::Value Add(const Napi::CallbackInfo& info);
  Napi::Value Search(const Napi::CallbackInfo& info);
  Napi::Value ReadVectors(const Napi::CallbackInfo& info);
  // search's second half when its options hold a filter (id_set_wrapper.h) or a ranking, with
  // the checks and results of the filtered searchRows; the rows and everything before them
  // already read.
  Napi::Value SearchFiltered(Napi::Env env, Index* target, const brontel_node::FloatRows& rows,
                             int k, long queryEf, int numThreads,
                             const brontel_node::SearchFilter& filter, SearchRanking ranking);

  // Reading (read.cc).
  Napi::Value GetVector(const Napi::CallbackInfo& info);
  Napi::Value GetVectors(const Napi::CallbackInfo& info);
  Napi::Value GetDistance(const Napi::CallbackInfo& info);
  Napi::Value Has(const Napi::CallbackInfo& info);
  Napi::Value GetIds(const Napi::CallbackInfo& info);

  // Deletion marks and capacity (marks.cc).
  Napi::Value MarkDeleted(const Napi::CallbackInfo& info);
  Napi::Value UnmarkDeleted(const Napi::CallbackInfo& info);
  Napi::Value Resize(const Napi::CallbackInfo& info);
  void SetMaxElements(const Napi::CallbackInfo& info, const Napi::Value& value);
  void SetEf(const Napi::CallbackInfo& info, const Napi::Value& value);

  // Saving and loading (persistence.cc).
  Napi::Value SaveIndex(const Napi::CallbackInfo& info);
  Napi::Value ToBuffer(const Napi::CallbackInfo& info);
  static Napi::Value LoadIndex(const Napi::CallbackInfo& info);
  static Napi::Value FromBuffer(const Napi::CallbackInfo& info);
  // A read-only view of a saved file, its records mapped in place (mapped_file.h).
  static Napi::Value View(const Napi::CallbackInfo& info);

  // The asynchronous forms (async_index.cc); each returns a promise.
  Napi::Value AddItemsAsync(const Napi::CallbackInfo& info);
  Napi::Value QueryAsync(const Napi::CallbackInfo& info);
  Napi::Value SaveIndexAsync(const Napi::CallbackInfo& info);
  Napi::Value ToBufferAsync(const Napi::CallbackInfo& info);
  static Napi::Value LoadIndexAsync(const Napi::CallbackInfo& info);
  static Napi::Value FromBufferAsync(const Napi::CallbackInfo& info);
  static Napi::Value ViewAsync(const Napi::CallbackInfo& info);
  Napi::Value AddAsync(const Napi::CallbackInfo& info);
  Napi::Value SearchAsync(const Napi::CallbackInfo& info);
  // searchAsync's fast path (single_search.h): queues the search of info[0] (a Float32Array)
  // with k info[1], ef info[2] and numThreads info[3] (numbers or undefined), and returns its slot,
  // or -1 when the call must go the general way (SearchAsync).
  Napi::Value SubmitSearch(const Napi::CallbackInfo& info);
  // The class's searchAsync: the fast path's function over SubmitSearch and SearchAsync, or an
  // empty value when it could not be made (the class then has SearchAsync itself).
  static Napi::Value FastSearchAsync(Napi::Env env);
  // The object's wrapper when `value` is an Index, else null: a check for functions that are not
  // methods of the class, whose receiver Node-API does not check.
  static IndexWrapper* WrapperOf(const Napi::Value& value);

  // Parameters (index_wrapper.cc).
  Napi::Value ToString(const Napi::CallbackInfo& info);
  Napi::Value GetSpace(const Napi::CallbackInfo& info);
  Napi::Value GetNumDimensions(const Napi::CallbackInfo& info);
  Napi::Value GetM(const Napi::CallbackInfo& info);
  Napi::Value GetEfConstruction(const Napi::CallbackInfo& info);
  Napi::Value GetMaxElements(const Napi::CallbackInfo& info);
  Napi::Value GetStorageDataType(const Napi::CallbackInfo& info);
  Napi::Value GetNumElements(const Napi::CallbackInfo& info);
  Napi::Value GetEf(const Napi::CallbackInfo& info);
  Napi::Value GetLength(const Napi::CallbackInfo& info);

  // Creates a JavaScript Index around `loaded` (the loaders' last step).
  static Napi::Object Adopt(Napi::Env env, std::shared_ptr<Index> loaded);

  // Tells the garbage collector how much native memory the index now holds (memory.cc). Called
  // after construction and after every call that can change the capacity, whether it succeeded
  // or not; never throws.
  void ReportNativeMemory(napi_env env) noexcept;

  // Calls ReportNativeMemory when it leaves scope, also when the handler throws.
  class MemoryReport {
   public:
    MemoryReport(IndexWrapper* wrapper, napi_env env) : wrapper(wrapper), env(env) {}
    ~MemoryReport() { wrapper->ReportNativeMemory(env); }
    MemoryReport(const MemoryReport&) = delete;
    MemoryReport& operator=(const MemoryReport&) = delete;

   private:
    IndexWrapper* wrapper;
    napi_env env;
  };

  // Aborts the batch still streaming on this index, if any (streamed_query.h), and returns the
  // index: stream workers search the index, so nothing else may use it until they have stopped.
  // Handlers reach the index only through this, so that a getter running while a batch is read
  // cannot change the index under a search. While a search's filter function runs, it throws
  // the Error "An index cannot be used from inside the filter of its own search." instead. A
  // handler that waits for asynchronous work first takes its turn (blocking until the calls made
  // before it have finished).
  Index* stopStreamAndGetIndex();

  // Marks this index as searched with a filter function while it is in scope.
  class FilterScope {
   public:
    explicit FilterScope(IndexWrapper* wrapper) : wrapper(wrapper) { wrapper->filtering = true; }
    ~FilterScope() { wrapper->filtering = false; }
    FilterScope(const FilterScope&) = delete;
    FilterScope& operator=(const FilterScope&) = delete;

   private:
    IndexWrapper* wrapper;
  };

  // Called by an asynchronous form before it queues its work: when a synchronous handler below
  // it uses the index without a turn, takes the turn for it (granted at once, the queue being
  // empty), so that the work waits for that handler to return.
  void TakeTurnForHandlers();

  // Marks a handler's run: the outermost one gives back the turn its handlers took.
  class HandlerScope {
   public:
    HandlerScope(IndexWrapper* wrapper, AsyncWork work)
        : wrapper(wrapper), outerWork(wrapper->currentWork) {
      ++wrapper->handlerDepth;
      wrapper->currentWork = work;
    }
    ~HandlerScope() {
      wrapper->currentWork = outerWork;
      if (--wrapper->handlerDepth > 0) return;
      wrapper->usesIndexUnqueued = false;
      if (wrapper->holdsTurn) {
        wrapper->holdsTurn = false;
        wrapper->handlerTurn.release();
      }
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

   private:
    IndexWrapper* wrapper;
    AsyncWork outerWork;
  };

  // Marks `stream` as the batch streaming on this index while it is in scope.
  class StreamingScope {
   public:
    StreamingScope(IndexWrapper* wrapper, brontel_node::StreamedQuery* stream)
        : wrapper(wrapper), stream(stream) {
      if (stream != nullptr) wrapper->streaming = stream;
    }
    ~StreamingScope() {
      if (stream != nullptr && wrapper->streaming == stream) wrapper->streaming = nullptr;
    }
    StreamingScope(const StreamingScope&) = delete;
    StreamingScope& operator=(const StreamingScope&) = delete;

   private:
    IndexWrapper* wrapper;
    brontel_node::StreamedQuery* stream;
  };

  std::shared_ptr<Index> index;
  // The order of the calls on the index, and the turn the running synchronous handlers hold.
  std::shared_ptr<brontel::OperationQueue> operations = std::make_shared<brontel::OperationQueue>();
  brontel::BlockingTurn handlerTurn;
  bool holdsTurn = false;
  // A running synchronous handler found the queue empty and uses the index without a turn.
  bool usesIndexUnqueued = false;
  int handlerDepth = 0;
  AsyncWork currentWork = AsyncWork::kWaitsFor;
  // The batch whose rows are being searched while they are read, if any.
  brontel_node::StreamedQuery* streaming = nullptr;
  // True while a search of this index runs a filter function.
  bool filtering = false;
  // The amount last reported by ReportNativeMemory.
  int64_t reportedBytes = 0;
};
