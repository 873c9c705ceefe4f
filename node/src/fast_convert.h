// The fast path for reading numbers out of JavaScript arrays, and for building arrays of results.
//
// Reading a number through Node-API costs two calls per element (fetch, then convert). Instead, a
// small JavaScript helper, compiled once per environment, walks the arrays and writes the numbers
// into typed arrays that C++ then reads directly: a batch into Float32Arrays over native memory,
// sized for every row the batch claims, that becomes the batch's matrix (without another copy up
// to 2^24 elements, with one copy beyond), a single vector or id list into a reused
// Float64Array. The helper follows exactly the rules of the element-by-element reader in
// convert.cc: the same [[Get]] of each element in the same order, the length read again before
// every element, the same Node-API array test for rows (a native callback, so that proxies are
// refused as Node-API refuses them), the same errors with the same texts and classes. A double
// written into a Float32Array is rounded to the nearest float, as the C++ narrowing does.
//
// Results go the other way: C++ writes them into a Float64Array and the helper builds the arrays
// with the same element writes as Node-API's element calls.
//
// Nothing a call leaves behind can disturb another: the reused buffer is taken only when no read
// is using it, so a getter that reads other vectors through the index while its own array is
// being read gets a buffer of its own.
//
// When the helper cannot be compiled in an environment, the fast functions report that they did
// not run and callers use the element-by-element reader.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "convert.h"

namespace brontel_node {

// Compiles the helper for `env` and keeps it in the environment's instance data. Failure is not
// an error: the fast path then stays off in that environment.
void installFastConversion(Napi::Env env);

// The numbers of `array` as arrayToVector reads them, or nothing when the fast path is off.
std::optional<std::vector<float>> fastArrayToVector(const Napi::Array& array);

// The ids of `array` as arrayToIds reads them, or nothing when the fast path is off.
std::optional<std::vector<size_t>> fastArrayToIds(const Napi::Array& array);

// Memory lent to the helper: a vector, which becomes a batch's matrix without a copy, or, for
// buffers too large to clear ahead, memory from calloc, whose pages cost nothing until written.
struct LentMemory {
  struct Free {
    void operator()(float* memory) const { std::free(memory); }
  };
  std::unique_ptr<std::vector<float>> vector;
  std::unique_ptr<float, Free> raw;

  float* data() const { return vector ? vector->data() : raw.get(); }
  explicit operator bool() const { return vector || raw; }
};

// Rows of a batch made readable by other threads while the helper is still reading later ones.
// The helper writes rows one after another into the buffer at `rows` (set before the first row is
// written; it stays null when that buffer is not native memory) and publishes them with
// sequentially consistent stores: counters[1] the row length once the first row is whole, then
// counters[0] the number of whole rows after each one. It stops publishing as soon as a row has
// another length or the rows outgrow that buffer. Readers load counters[0] with acquire order and
// may then read that many rows of counters[1] floats. Every buffer the helper filled is kept in
// `retained`, so published rows stay readable for as long as this object lives.
struct RowProgress {
  uint32_t counters[2] = {0, 0};
  std::atomic<const float*> rows{nullptr};
  std::vector<LentMemory> retained;
};

// The rows of `outer` as arrayToRows reads them, or nothing when the fast path is off. With
// `progress`, rows are published there as they are read.
std::optional<Rows> fastArrayToRows(const Napi::Array& outer, const char* notArrayMessage,
                                    RowProgress* progress = nullptr);

// JavaScript arrays of native results, as convert.cc's element-by-element builders make them
// (a new array of the right length whose elements are set in ascending order), or nothing when
// the fast path is off.
std::optional<Napi::Array> fastNumbersToArray(Napi::Env env, const float* values, size_t count);
std::optional<Napi::Array> fastNumbersToArray(Napi::Env env, const size_t* values, size_t count);
std::optional<Napi::Array> fastMatrixToArrays(Napi::Env env, const float* values, size_t rows,
                                              size_t columns);
std::optional<Napi::Array> fastMatrixToArrays(Napi::Env env, const size_t* values, size_t rows,
                                              size_t columns);

}  // namespace brontel_node
