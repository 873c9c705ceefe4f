// IndexWrapper: the native object behind each JavaScript Index.
//
// Each JavaScript Index wraps one IndexWrapper, which holds the only reference to its typed
// index; the typed index lives exactly as long as the JavaScript object. Handlers are named after
// the JavaScript member they serve (AddItems for addItems) and all run on the JavaScript thread
// that owns the object, one at a time, so the typed index is never used from two calls at once.
//
// Every handler checks its arguments first (TypeError with a fixed text), converts them all, and
// only then touches the index; native failures become plain Errors (see errors.h). The class table
// wraps each handler in Guarded (below), so a handler body is written without the guard.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>

#include "index.h"
#include "streamed_query.h"

namespace brontel_node {
class FloatRows;
class SearchFilter;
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
  // The handler `Method`, `Setter` or `Function` run through brontel_node::guarded, in the forms
  // DefineClass takes for instance methods and getters, setters, and static methods
  // (index_wrapper.cc).
  template <Napi::Value (IndexWrapper::*Method)(const Napi::CallbackInfo&)>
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
  // search's second half when its options hold a filter (id_set_wrapper.h), with the checks and
  // results of the filtered searchRows; the rows and everything before them already read.
  Napi::Value SearchFiltered(Napi::Env env, Index* target, const brontel_node::FloatRows& rows,
                             int k, long queryEf, int numThreads,
                             const brontel_node::SearchFilter& filter);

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
  // the Error "An index cannot be used from inside the filter of its own search." instead.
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
  // The batch whose rows are being searched while they are read, if any.
  brontel_node::StreamedQuery* streaming = nullptr;
  // True while a search of this index runs a filter function.
  bool filtering = false;
  // The amount last reported by ReportNativeMemory.
  int64_t reportedBytes = 0;
};
