/*
 * Carries one query from JavaScript to a pool thread and back. The script's searchAsync submits
 * the query and files the promise's functions under the slot it gets; run() searches and posts the
 * outcome to the context; later `settle` or `fail` looks the slot up again and settles the
 * promise. The slot is the only link between the two sides, and both clear its entries before they
 * resolve or reject, so a reused slot finds nothing left from the search before. Results lie
 * packed in the room: after counts of 3 and 2, the third result starts at position 5.
 */
#include "single_search.h"

#include "async_context.h"

namespace brontel_node {

// Whatever happens in the search, control reaches post(), so a refused or failed search is
// delivered like a successful one and its promise does not stay pending. The outcome travels in
// the members: ids_ and distances_ on success, failure_ otherwise.
void SingleSearch::run() noexcept {
  // As the general form's work: the refusals first, then the search.
  try {
    // A refusal throws, which skips the search below and leaves the result vectors untouched.
    index_->checkSearchRows(1, k_, ef_);
    // The results are written through raw pointers, so both vectors must already have room for the
    // row before the task is queued; run() does not size them. query_ is a bare pointer too: the
    // script's `queries` entry keeps the typed array reachable until the promise settles.
    index_->searchRows(query_, 1, k_, numThreads_, ef_, ids_.data(), distances_.data());
  } catch (...) {
    // An exception leaving this noexcept function would end the process, so it is kept here for
    // the JavaScript thread to turn into a rejection.
    failure_ = std::current_exception();
  }
  // Read before posting: once posted, the JavaScript thread may deliver and reuse this search.
  AsyncContext* context = context_;
  context->post(this);
  // Goes through the local pointer because context_ is cleared on delivery, which may already have
  // happened by now.
  context->nativeFinished();
}

// Gives a hint computed from the query alone; k_, ef_ and numThreads_ play no part. Since a
// failure yields 0 and is not recorded in failure_, an error here cannot reject the search, which
// still runs and reports its own.
size_t SingleSearch::locality() noexcept {
  try {
    return index_->queryLocality(query_);
  } catch (...) {
    // Only the order of the searches depends on it.
    return 0;
  }
}

// The builtins are taken as the module found them when it was loaded, and called only through
// bound functions, so that one patched later never sees the library's calls. searchAsync reads
// the options in the general form's order; whenever it leaves the fast path, it passes on the
// values it read rather than the object, so that no getter runs twice.
const char kSingleSearchSource[] = R"js(
(function singleSearches(room, numbers, results, submit, general) {
  'use strict';
  const PromiseConstructor = Promise;
  const rejected = Promise.reject.bind(Promise);
  const call = Function.prototype.call;
  const submitCall = call.bind(submit);
  const generalCall = call.bind(general);
  const typedArrayTag = call.bind(Object.getOwnPropertyDescriptor(
    Object.getPrototypeOf(Uint8Array.prototype), Symbol.toStringTag).get);
  const Float64ArrayConstructor = Float64Array;
  const Float32ArrayConstructor = Float32Array;
  const ids = new Float64ArrayConstructor(room, 0, numbers);
  const distances = new Float32ArrayConstructor(room, numbers * 8, numbers);
  const layout = new Float64ArrayConstructor(room, numbers * 12, results * 2);
  // By slot: the functions of each pending promise, and its index and query, held until it
  // settles so that neither can be collected meanwhile.
  const resolves = [];
  const rejects = [];
  const indexes = [];
  const queries = [];

  // The functions of the promise being made: one executor for every call, so that a call makes
  // no closure of its own (thousands pending at once are thousands fewer objects to collect).
  let madeResolve;
  let madeReject;
  function capture(resolve, reject) {
    madeResolve = resolve;
    madeReject = reject;
  }

  function forget(slot) {
    resolves[slot] = undefined;
    rejects[slot] = undefined;
    indexes[slot] = undefined;
    queries[slot] = undefined;
  }

  const methods = {
    searchAsync(query, k, options) {
      if (typedArrayTag(query) !== 'Float32Array' || (k !== undefined && typeof k !== 'number')) {
        return generalCall(this, query, k, options);
      }
      let ef;
      let numThreads;
      if (options !== undefined) {
        if (options === null || (typeof options !== 'object' && typeof options !== 'function')) {
          return generalCall(this, query, k, options);
        }
        ef = options.ef;
        if (ef !== undefined && typeof ef !== 'number') return generalCall(this, query, k, { ef });
        numThreads = options.numThreads;
        if (numThreads !== undefined && typeof numThreads !== 'number') {
          return generalCall(this, query, k, { ef, numThreads });
        }
        const allow = options.allow;
        const deny = options.deny;
        const filter = options.filter;
        const ranking = options.ranking;
        const signal = options.signal;
        if (allow !== undefined || deny !== undefined || filter !== undefined ||
            ranking !== undefined || signal !== undefined) {
          return generalCall(this, query, k,
            { ef, numThreads, allow, deny, filter, ranking, signal });
        }
      }
      let slot;
      try {
        slot = submitCall(this, query, k, ef, numThreads);
      } catch (error) {
        return rejected(error);
      }
      if (slot < 0) {
        return generalCall(this, query, k, options === undefined ? undefined : { ef, numThreads });
      }
      const promise = new PromiseConstructor(capture);
      resolves[slot] = madeResolve;
      rejects[slot] = madeReject;
      madeResolve = undefined;
      madeReject = undefined;
      indexes[slot] = this;
      queries[slot] = query;
      return promise;
    },
  };

  function settle(count) {
    let at = 0;
    for (let r = 0; r < count; r++) {
      const slot = layout[2 * r];
      const n = layout[2 * r + 1];
      const resolve = resolves[slot];
      const reject = rejects[slot];
      forget(slot);
      if (resolve === undefined) {
        // Its promise could not be made (the stack or the heap ran out): nothing waits for it.
        at += n;
        continue;
      }
      let result;
      try {
        const neighborArray = new Float64ArrayConstructor(n);
        const distanceArray = new Float32ArrayConstructor(n);
        for (let i = 0; i < n; i++) {
          neighborArray[i] = ids[at + i];
          distanceArray[i] = distances[at + i];
        }
        result = { neighbors: neighborArray, distances: distanceArray, rows: 1, k: n };
      } catch (error) {
        reject(error);
        at += n;
        continue;
      }
      resolve(result);
      at += n;
    }
  }

  function fail(slot, error) {
    const reject = rejects[slot];
    forget(slot);
    if (reject !== undefined) reject(error);
  }

  return { searchAsync: methods.searchAsync, settle, fail };
})
)js";

}  // namespace brontel_node
