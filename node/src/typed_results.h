// The results of the typed-array methods (typed_arrays.cc): new Float64Arrays of ids, new
// Float32Arrays of floats, and search's { neighbors, distances, rows, k } objects, each filled by
// native code where the result will lie, with nothing converted one element at a time in
// JavaScript.
//
// Making a typed array costs through Node-API several times what it costs in JavaScript, where
// small ones even live in the heap; for a single query the arrays and the object would cost more
// than the search. So results of up to kSmallResult elements are written into reused native
// room and copied into new arrays by a small JavaScript helper (below), compiled once per
// environment; larger ones get ArrayBuffers of their own and are written in place. Both give the
// same kinds of array and objects of the same shape, created in the same order.
//
// The reused room belongs to one result at a time: a result takes it only while no JavaScript
// runs between its making and finish(), which every handler ensures. The helper captures the
// constructors it uses when it is compiled, so builtins patched later change nothing, and it
// hands the room to nobody.
#pragma once

#include <napi.h>

#include <cstddef>

namespace brontel_node {

// Results of at most this many elements are copied out of the reused room.
constexpr size_t kSmallResult = 1024;

// Compiles the helper for `env` and makes the reused room, kept in the environment's instance
// data. Failure is not an error: every result then gets an ArrayBuffer of its own.
void installTypedResults(Napi::Env env);

class FloatResult;

// A new Float64Array of `count` ids: native code writes size_t ids into slots(), then finish()
// turns each into the nearest double and returns the array.
class IdResult {
 public:
  IdResult(napi_env env, size_t count);
  size_t* slots() const { return slots_; }
  napi_value finish();
  // Rows of `k` ids of which row r holds only found[r] (a filtered search's): the places past
  // them become -1 when the ids are turned into numbers. `found` must live until then.
  void padShortRows(const size_t* found, size_t k) {
    found_ = found;
    rowLength_ = k;
  }

 private:
  friend napi_value searchResult(napi_env, IdResult&, FloatResult&, size_t, int);
  // Turns the slots into doubles in place.
  void toNumbers();

  napi_env env_;
  size_t count_;
  size_t* slots_ = nullptr;
  napi_value array_ = nullptr;  // null while the reused room holds the ids
  const size_t* found_ = nullptr;
  size_t rowLength_ = 0;
};

// A new Float32Array of `count` floats: native code writes data(), then finish() returns it.
class FloatResult {
 public:
  FloatResult(napi_env env, size_t count);
  float* data() const { return data_; }
  napi_value finish();

 private:
  friend napi_value searchResult(napi_env, IdResult&, FloatResult&, size_t, int);

  napi_env env_;
  size_t count_;
  float* data_ = nullptr;
  napi_value array_ = nullptr;  // null while the reused room holds the floats
};

// search's result, { neighbors, distances, rows, k }, from the filled `neighbors` and
// `distances` (rows x k elements each).
napi_value searchResult(napi_env env, IdResult& neighbors, FloatResult& distances, size_t rows,
                        int k);

}  // namespace brontel_node
