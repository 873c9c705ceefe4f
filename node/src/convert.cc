#include "convert.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "errors.h"
#include "fast_convert.h"

namespace brontel_node {
namespace {

// Room reserved up front for an array's elements. A sparse array can claim a length of 2^32 - 1
// while holding nothing; reserving for the claim would fail before the first hole is reported.
constexpr uint32_t kMaxReservedElements = 1u << 16;

// Single vectors and id lists shorter than this are read element by element: below it, calling
// the JavaScript helper costs more than it saves.
constexpr uint32_t kFastVectorMinLength = 4;

// Results with fewer numbers than this are built element by element; below it, calling the
// JavaScript helper costs more than it saves.
constexpr size_t kFastResultMinLength = 16;

// The elements of `array`, each converted by `convert`, read by the rules of convert.h.
template <typename T, typename Convert>
std::vector<T> readByElement(const Napi::Array& array, Convert convert) {
  Napi::Env env = array.Env();
  const uint32_t entryLength = array.Length();
  std::vector<T> values;
  values.reserve(std::min(entryLength, kMaxReservedElements));
  for (uint32_t i = 0;; i++) {
    const uint32_t length = array.Length();
    if (i >= length) break;
    checkNotGrown(env, entryLength, length);
    values.push_back(convert(array.Get(i)));
  }
  return values;
}

std::vector<float> readVectorByElement(const Napi::Array& array) {
  return readByElement<float>(array, [](const Napi::Value& value) {
    return static_cast<float>(value.As<Napi::Number>().DoubleValue());
  });
}

// Fails with an Error when a batch of `rows` vectors of `columns` elements has a dimension that
// does not fit an int, before anything is allocated for it.
void checkBatchSize(Napi::Env env, size_t rows, size_t columns) {
  if (rows > INT_MAX || columns > INT_MAX || (columns > 0 && rows > INT_MAX / columns)) {
    throwError(env, "A batch of " + std::to_string(rows) + " vectors of " +
                        std::to_string(columns) + " elements is too large.");
  }
}

Rows readRowsByElement(const Napi::Array& outer, const char* notArrayMessage) {
  Napi::Env env = outer.Env();
  const uint32_t entryLength = outer.Length();
  Rows rows;
  rows.ragged.reserve(std::min(entryLength, kMaxReservedElements));
  for (uint32_t i = 0;; i++) {
    const uint32_t length = outer.Length();
    if (i >= length) break;
    checkNotGrown(env, entryLength, length);
    Napi::Value element = outer.Get(i);
    if (!element.IsArray()) throwTypeError(env, notArrayMessage);
    rows.ragged.push_back(readVectorByElement(element.As<Napi::Array>()));
  }

  const size_t count = rows.ragged.size();
  const size_t columns = count > 0 ? rows.ragged[0].size() : 0;
  const bool uniform = std::all_of(rows.ragged.begin(), rows.ragged.end(),
                                   [columns](const auto& row) { return row.size() == columns; });
  if (!uniform) {
    rows.isRagged = true;
    return rows;
  }
  checkBatchSize(env, count, columns);
  std::vector<float> values;
  values.reserve(count * columns);
  for (const auto& row : rows.ragged) values.insert(values.end(), row.begin(), row.end());
  rows.ragged.clear();
  rows.matrix = packMatrix(env, std::move(values), count, columns);
  return rows;
}

template <typename T>
Napi::Array numbersToArray(Napi::Env env, const T* values, size_t count) {
  if (count >= kFastResultMinLength) {
    if (std::optional<Napi::Array> array = fastNumbersToArray(env, values, count)) return *array;
  }
  Napi::Array array = Napi::Array::New(env, count);
  for (size_t i = 0; i < count; i++) {
    array.Set(static_cast<uint32_t>(i), Napi::Number::New(env, static_cast<double>(values[i])));
  }
  return array;
}

template <typename T>
Napi::Array rowsToArrays(Napi::Env env, const T* values, size_t rows, size_t columns) {
  if (rows * columns >= kFastResultMinLength) {
    if (std::optional<Napi::Array> outer = fastMatrixToArrays(env, values, rows, columns)) {
      return *outer;
    }
  }
  Napi::Array outer = Napi::Array::New(env, rows);
  for (size_t row = 0; row < rows; row++) {
    outer.Set(static_cast<uint32_t>(row), numbersToArray(env, values + row * columns, columns));
  }
  return outer;
}

}  // namespace

size_t toSize(const Napi::Value& value) { return static_cast<size_t>(toInt64(value)); }

int64_t toInt64(const Napi::Value& value) { return value.As<Napi::Number>().Int64Value(); }

int64_t int64FromDouble(double value) {
  // 2^63, the first double above INT64_MAX.
  constexpr double kTwoToThe63 = 9223372036854775808.0;
  if (!std::isfinite(value)) return 0;
  if (value >= kTwoToThe63) return INT64_MAX;
  if (value <= -kTwoToThe63) return INT64_MIN;
  return static_cast<int64_t>(value);
}

int32_t toInt32(const Napi::Value& value) { return value.As<Napi::Number>().Int32Value(); }

uint8_t toEnumByte(const Napi::Value& value) {
  return static_cast<uint8_t>(value.As<Napi::Number>().Uint32Value() & 0xFF);
}

int32_t optionalInt32(const Napi::Value& value, int32_t fallback) {
  return value.IsNumber() ? toInt32(value) : fallback;
}

Napi::Error arrayGrewError(Napi::Env env, uint32_t entryLength, uint32_t length) {
  return Napi::Error::New(env, "Array grew from " + std::to_string(entryLength) + " to " +
                                   std::to_string(length) + " elements while it was being read.");
}

void checkNotGrown(Napi::Env env, uint32_t entryLength, uint32_t length) {
  if (length > entryLength) throw arrayGrewError(env, entryLength, length);
}

NDArray<float, 2> packMatrix(Napi::Env env, std::vector<float> values, size_t rows,
                             size_t columns) {
  checkBatchSize(env, rows, columns);
  const int intColumns = static_cast<int>(columns);
  return NDArray<float, 2>(std::move(values), {static_cast<int>(rows), intColumns},
                           {intColumns, 1});
}

std::vector<float> arrayToVector(const Napi::Array& array) {
  if (array.Length() >= kFastVectorMinLength) {
    if (std::optional<std::vector<float>> vector = fastArrayToVector(array))
      return std::move(*vector);
  }
  return readVectorByElement(array);
}

Napi::Array vectorToArray(Napi::Env env, const float* values, size_t count) {
  return numbersToArray(env, values, count);
}

std::vector<size_t> arrayToIds(const Napi::Array& array) {
  if (array.Length() >= kFastVectorMinLength) {
    if (std::optional<std::vector<size_t>> ids = fastArrayToIds(array)) return *ids;
  }
  return readByElement<size_t>(array, toSize);
}

Napi::Array idsToArray(Napi::Env env, const size_t* ids, size_t count) {
  return numbersToArray(env, ids, count);
}

Rows arrayToRows(const Napi::Array& outer, const char* notArrayMessage, RowProgress* progress,
                 RowMemory memory) {
  if (std::optional<Rows> rows = fastArrayToRows(outer, notArrayMessage, progress, memory)) {
    return std::move(*rows);
  }
  return readRowsByElement(outer, notArrayMessage);
}

Napi::Array matrixToArrays(Napi::Env env, const float* values, size_t rows, size_t columns) {
  return rowsToArrays(env, values, rows, columns);
}

Napi::Array matrixToArrays(Napi::Env env, const size_t* values, size_t rows, size_t columns) {
  return rowsToArrays(env, values, rows, columns);
}

// The path as UTF-8. A null byte would end the path early in the C library and name another
// file than the caller's, so such a path is refused.
std::string readPath(Napi::Env env, const Napi::Value& value) {
  std::string path = value.As<Napi::String>().Utf8Value();
  if (path.find('\0') != std::string::npos) {
    brontel_node::throwError(env, "The path must not contain null bytes.");
  }
  return path;
}

// A Buffer that takes over `bytes` without copying them; a copy where the runtime does not allow
// buffers over outside memory.
Napi::Value bufferOf(Napi::Env env, std::string bytes) {
  auto owned = std::make_unique<std::string>(std::move(bytes));
  napi_value buffer = nullptr;
  napi_status status = napi_create_external_buffer(
      env, owned->size(), owned->data(),
      [](napi_env, void*, void* hint) { delete static_cast<std::string*>(hint); }, owned.get(),
      &buffer);
  if (status == napi_ok) {
    owned.release();
    return Napi::Value(env, buffer);
  }
  if (brontel_node::exceptionPending(env)) throw Napi::Error::New(env);
  return Napi::Buffer<char>::Copy(env, owned->data(), owned->size());
}

}  // namespace brontel_node
