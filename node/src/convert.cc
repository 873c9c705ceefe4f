#include "convert.h"

#include <algorithm>
#include <climits>
#include <string>

#include "errors.h"

namespace brontel_node {
namespace {

// Room reserved up front for an array's elements. A sparse array can claim a length of 2^32 - 1
// while holding nothing; reserving for the claim would fail before the first hole is reported.
constexpr uint32_t kMaxReservedElements = 1u << 16;

template <typename T>
Napi::Array numbersToArray(Napi::Env env, const T* values, size_t count) {
  Napi::Array array = Napi::Array::New(env, count);
  for (size_t i = 0; i < count; i++) {
    array.Set(static_cast<uint32_t>(i), Napi::Number::New(env, static_cast<double>(values[i])));
  }
  return array;
}

template <typename T>
Napi::Array rowsToArrays(Napi::Env env, const T* values, size_t rows, size_t columns) {
  Napi::Array outer = Napi::Array::New(env, rows);
  for (size_t row = 0; row < rows; row++) {
    outer.Set(static_cast<uint32_t>(row), numbersToArray(env, values + row * columns, columns));
  }
  return outer;
}

}  // namespace

size_t toSize(const Napi::Value& value) { return static_cast<size_t>(toInt64(value)); }

int64_t toInt64(const Napi::Value& value) { return value.As<Napi::Number>().Int64Value(); }

int32_t toInt32(const Napi::Value& value) { return value.As<Napi::Number>().Int32Value(); }

uint8_t toEnumByte(const Napi::Value& value) {
  return static_cast<uint8_t>(value.As<Napi::Number>().Uint32Value() & 0xFF);
}

void checkNotGrown(Napi::Env env, uint32_t entryLength, uint32_t length) {
  if (length > entryLength) {
    throwError(env, "Array grew from " + std::to_string(entryLength) + " to " +
                        std::to_string(length) + " elements while it was being read.");
  }
}

std::vector<float> arrayToVector(const Napi::Array& array) {
  Napi::Env env = array.Env();
  const uint32_t entryLength = array.Length();
  std::vector<float> vector;
  vector.reserve(std::min(entryLength, kMaxReservedElements));
  for (uint32_t i = 0;; i++) {
    const uint32_t length = array.Length();
    if (i >= length) break;
    checkNotGrown(env, entryLength, length);
    vector.push_back(static_cast<float>(array.Get(i).As<Napi::Number>().DoubleValue()));
  }
  return vector;
}

Napi::Array vectorToArray(Napi::Env env, const float* values, size_t count) {
  return numbersToArray(env, values, count);
}

std::vector<size_t> arrayToIds(const Napi::Array& array) {
  Napi::Env env = array.Env();
  const uint32_t entryLength = array.Length();
  std::vector<size_t> ids;
  ids.reserve(std::min(entryLength, kMaxReservedElements));
  for (uint32_t i = 0;; i++) {
    const uint32_t length = array.Length();
    if (i >= length) break;
    checkNotGrown(env, entryLength, length);
    ids.push_back(toSize(array.Get(i)));
  }
  return ids;
}

Napi::Array idsToArray(Napi::Env env, const size_t* ids, size_t count) {
  return numbersToArray(env, ids, count);
}

Rows arrayToRows(const Napi::Array& outer, const char* notArrayMessage) {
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
    rows.ragged.push_back(arrayToVector(element.As<Napi::Array>()));
  }

  const size_t count = rows.ragged.size();
  const size_t columns = count > 0 ? rows.ragged[0].size() : 0;
  const bool uniform = std::all_of(rows.ragged.begin(), rows.ragged.end(),
                                   [columns](const auto& row) { return row.size() == columns; });
  if (!uniform) {
    rows.isRagged = true;
    return rows;
  }
  if (count > INT_MAX || columns > INT_MAX || (columns > 0 && count > INT_MAX / columns)) {
    throwError(env, "A batch of " + std::to_string(count) + " vectors of " +
                        std::to_string(columns) + " elements is too large.");
  }
  std::vector<float> values;
  values.reserve(count * columns);
  for (const auto& row : rows.ragged) values.insert(values.end(), row.begin(), row.end());
  rows.ragged.clear();
  const int intColumns = static_cast<int>(columns);
  rows.matrix =
      NDArray<float, 2>(std::move(values), {static_cast<int>(count), intColumns}, {intColumns, 1});
  return rows;
}

Napi::Array matrixToArrays(Napi::Env env, const float* values, size_t rows, size_t columns) {
  return rowsToArrays(env, values, rows, columns);
}

Napi::Array matrixToArrays(Napi::Env env, const size_t* values, size_t rows, size_t columns) {
  return rowsToArrays(env, values, rows, columns);
}

}  // namespace brontel_node
