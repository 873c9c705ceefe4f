// SingleSearch: one searchAsync call of one Float32Array query, with at most k, ef and
// numThreads, taken by the call's fast path.
//
// A server asks for thousands of such searches a second, and the JavaScript thread must issue and
// settle every one of them, so that thread's cost per search bounds the rate. An AsyncOperation
// (async_operation.h) costs it several microseconds: a Node-API promise, references to what it
// holds, the options read through Node-API and an allocation of its own. The fast path costs a
// fraction of that. searchAsync itself is a small JavaScript function (kSingleSearchSource) that
// reads the options, creates the promise and holds the index and the query until it settles; it
// hands the search to the native side with one call (IndexWrapper::SubmitSearch), which takes a
// SingleSearch from the environment's AsyncContext and submits it to the index's queue as a task
// of a run (task_run.h), exactly where an AsyncOperation of the same search would have gone. When
// it has run, the context writes its result into its ResultRoom with other results, and one call
// of the function's `settle` builds them all and resolves their promises; a search that failed is
// rejected alone through `fail`, with the Error its AsyncOperation would have rejected with.
//
// Every other call of searchAsync (a batch, a filter, a ranking, a signal, anything to refuse)
// goes the general way, given the options exactly as read: each getter runs once.
//
// A SingleSearch is owned by its context, which reuses it for later searches; its slot is its
// place in the context's table and in the function's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "index.h"
#include "operation_queue.h"
#include "task_run.h"

namespace brontel_node {

class AsyncContext;

// The largest k a search of the fast path takes; larger ones go the general way.
constexpr int kSingleSearchMaxK = 1024;

class SingleSearch final : public brontel::RunTask {
 public:
  explicit SingleSearch(uint32_t slot) : slot_(slot) {}

 private:
  friend class AsyncContext;

  // On a pool thread: searches, then posts itself to its context.
  void run() noexcept override;
  // The query's locality in the index (Index::queryLocality).
  size_t locality() noexcept override;

  const uint32_t slot_;
  // Set on the JavaScript thread before submission and cleared once delivered.
  AsyncContext* context_ = nullptr;
  std::shared_ptr<Index> index_;
  std::shared_ptr<brontel::OperationQueue> queue_;
  const float* query_ = nullptr;
  int k_ = 1;
  long ef_ = -1;
  int numThreads_ = -1;
  bool inUse_ = false;
  // Written by run(), read once it has posted.
  std::vector<size_t> ids_;
  std::vector<float> distances_;
  std::exception_ptr failure_;
};

// The source of the fast path's functions, run once per environment. Its value is a factory
// called with the room's ArrayBuffer, the sizes of its parts (ResultRoom), `submit` and the
// general searchAsync; it returns { searchAsync, settle, fail }:
// - searchAsync(queries, k, options): the method, for the class's prototype;
// - settle(count): resolves the promises of the `count` results in the room, laid out as the
//   result builder's but with each result's slot in place of its kind;
// - fail(slot, error): rejects the promise of `slot` with `error`.
// submit(query, k, ef, numThreads), called with `this` the index, returns the slot of the search it
// queued, or -1 when the search must go the general way.
extern const char kSingleSearchSource[];

}  // namespace brontel_node
