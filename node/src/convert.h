// Conversions between JavaScript values and the native index's types.
//
// Numbers follow Node-API's conversions: ids, sizes and counts are read as signed 64-bit values
// (fractions truncated toward zero, NaN and infinities 0) and handed on as unsigned 64-bit, so a
// negative number becomes a very large one; k and thread counts are signed 32-bit; enumeration
// values are unsigned 32-bit of which the low 8 bits count. A value that is not a number fails
// with Node-API's own Error. Unsigned 64-bit results go back as the nearest double.
//
// Arrays are read element by element in ascending order with [[Get]] (prototype lookups and
// getters included), and their length is read again before every element: an array that shrinks
// while it is read ends early. One that grows past the length it had when reading started is
// refused with an Error, so that a getter that keeps appending cannot make a call run forever.
//
// Everything here runs on the JavaScript thread of the environment it is given.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ndarray.h"

namespace brontel_node {

// Node-API's signed 64-bit conversion, taken as an unsigned 64-bit value.
size_t toSize(const Napi::Value& value);
// Node-API's signed 64-bit conversion.
int64_t toInt64(const Napi::Value& value);
// Node-API's signed 64-bit conversion of a number already read as a double: truncated toward
// zero, saturated at the int64 limits, 0 for NaN and the infinities.
int64_t int64FromDouble(double value);
// Node-API's signed 32-bit conversion.
int32_t toInt32(const Napi::Value& value);
// The low 8 bits of Node-API's unsigned 32-bit conversion.
uint8_t toEnumByte(const Napi::Value& value);
// An optional argument: Node-API's signed 32-bit conversion of `value` when it is a number,
// otherwise `fallback`.
int32_t optionalInt32(const Napi::Value& value, int32_t fallback);

// An option of `object`: when `key` is present (the `in` test), `target` becomes `convert` of its
// value; otherwise `target` keeps its default.
template <typename T, typename Convert>
void readOption(const Napi::Object& object, const char* key, T& target, Convert convert) {
  if (object.Has(key)) target = convert(object.Get(key));
}

// The Error for an array that grew from `entryLength` to `length` elements while it was read.
Napi::Error arrayGrewError(Napi::Env env, uint32_t entryLength, uint32_t length);
// Throws arrayGrewError when `length` exceeds `entryLength`.
void checkNotGrown(Napi::Env env, uint32_t entryLength, uint32_t length);

// The numbers of `array`, each narrowed to the nearest float. Uses the fast path of
// fast_convert.h when it is available and worth it; the result is the same either way.
std::vector<float> arrayToVector(const Napi::Array& array);
// A new JavaScript array holding `count` floats widened to doubles.
Napi::Array vectorToArray(Napi::Env env, const float* values, size_t count);

// The ids held by `array` (through the fast path when it is available and worth it).
std::vector<size_t> arrayToIds(const Napi::Array& array);
// A new JavaScript array holding `count` ids as numbers.
Napi::Array idsToArray(Napi::Env env, const size_t* ids, size_t count);

// Rows read from a JavaScript array of arrays. When every row has the same length they are packed
// into `matrix`; otherwise they stay apart in `ragged`, so that the index reports the mismatch in
// its own words.
struct Rows {
  bool isRagged = false;
  NDArray<float, 2> matrix;
  std::vector<std::vector<float>> ragged;
  // A large batch read with RowMemory::kInPlace keeps its numbers in the memory they were read
  // into, owned here; `matrix` then holds their shape and no data.
  std::shared_ptr<float> inPlace;
  const float* values() const { return inPlace ? inPlace.get() : matrix.data.data(); }
};

// Whether a batch's numbers end up in `Rows::matrix` (every caller can read them there) or may
// stay in place (the caller reads them through Rows::values()), which saves a copy of a large
// batch.
enum class RowMemory { kMatrix, kInPlace };

struct RowProgress;

// Reads every element of `outer` as a row. An element that is not an array fails with a TypeError
// carrying `notArrayMessage`; nothing after it is read. Uses the fast path when available, and
// then publishes rows to `progress` (fast_convert.h) as they are read.
Rows arrayToRows(const Napi::Array& outer, const char* notArrayMessage,
                 RowProgress* progress = nullptr, RowMemory memory = RowMemory::kMatrix);

// `values` as a rows x columns matrix; fails with an Error when a dimension does not fit an int.
NDArray<float, 2> packMatrix(Napi::Env env, std::vector<float> values, size_t rows, size_t columns);

// A JavaScript array of `rows` arrays of `columns` elements each, element (r, c) taken from
// values[r * columns + c].
Napi::Array matrixToArrays(Napi::Env env, const float* values, size_t rows, size_t columns);
Napi::Array matrixToArrays(Napi::Env env, const size_t* values, size_t rows, size_t columns);

// The string `value` as UTF-8, for use as a file path. A null byte would end the path early in
// the C library and name another file than the caller's, so such a path is refused with an
// Error "The path must not contain null bytes.".
std::string readPath(Napi::Env env, const Napi::Value& value);

// A Buffer that takes over `bytes` without copying them, or a copy where the runtime does not
// allow buffers over outside memory.
Napi::Value bufferOf(Napi::Env env, std::string bytes);

}  // namespace brontel_node
