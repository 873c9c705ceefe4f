// The fast path for reading numbers out of JavaScript arrays, and for building arrays of results.
//
// Reading a number through Node-API costs two calls per element (fetch, then convert). Instead, a
// small JavaScript helper (lib/fast_convert.js, embedded at build time), compiled once per
// environment, walks the arrays and writes the numbers into typed arrays that C++ then reads
// directly: a batch into Float32Arrays over native memory, sized for every row the batch claims,
// that becomes the batch's matrix (without another copy up to 2^24 elements, with one copy
// beyond), a single vector or id list into a reused Float64Array. The helper follows exactly the
// rules of the element-by-element reader in convert.cc: the same [[Get]] of each element in the
// same order, the length read again before every element, the same Node-API array test for rows
// (so that proxies are refused as Node-API refuses them), the same errors with the same texts and
// classes. A double written into a Float32Array is rounded to the nearest float, as the C++
// narrowing does.
//
// Results go the other way: C++ writes them into a Float64Array and the helper builds the arrays
// with the same element writes as Node-API's element calls.
//
// Other code runs while arrays are read (getters) and may have patched any builtin. The helper
// captures the builtins it uses when it is compiled and hands the views of native memory to
// nothing but element writes and this file's callbacks; the ArrayBuffers under them are detached
// when the read ends. The native side trusts none of the helper's numbers: every count and length
// is checked against the room it was given (a plain Error when one does not fit), and the rows
// published to a streamed batch are clamped to what the first buffer holds and to the batch's
// rows.
//
// Nothing a call leaves behind can disturb another: the reused buffer is taken only when no read
// is using it, so a getter that reads other vectors through the index while its own array is
// being read gets a buffer of its own.
//
// When the helper cannot be compiled in an environment, the fast functions report that they did
// not run and callers use the element-by-element reader.
#pragma once

#include <napi.h>

#include <optional>
#include <vector>

#include "convert.h"
#include "row_progress.h"

namespace brontel_node {

// Compiles the helper for `env` and keeps it in the environment's instance data. Failure is not
// an error: the fast path then stays off in that environment.
void installFastConversion(Napi::Env env);

// The numbers of `array` as arrayToVector reads them, or nothing when the fast path is off.
std::optional<std::vector<float>> fastArrayToVector(const Napi::Array& array);

// The ids of `array` as arrayToIds reads them, or nothing when the fast path is off.
std::optional<std::vector<size_t>> fastArrayToIds(const Napi::Array& array);

// The rows of `outer` as arrayToRows reads them, or nothing when the fast path is off. With
// `progress`, rows are published there as they are read; kInPlace applies without it.
std::optional<Rows> fastArrayToRows(const Napi::Array& outer, const char* notArrayMessage,
                                    RowProgress* progress = nullptr,
                                    RowMemory memory = RowMemory::kMatrix);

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
