#include "fast_convert.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "addon_data.h"
#include "errors.h"
#include "fast_convert_js.h"
#include "platform_memory.h"

namespace brontel_node {
namespace {

// Node-API's array test, as the element-by-element reader applies it.
napi_value isArrayCallback(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argument = nullptr;
  napi_value result = nullptr;
  bool isArray = false;
  if (napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr) != napi_ok) return nullptr;
  if (argc >= 1) napi_is_array(env, argument, &isArray);
  napi_get_boolean(env, isArray, &result);
  return result;
}

// Float32Arrays that the helper fills during one packRows call, over memory owned here and lent
// to JavaScript as external ArrayBuffers, so that the numbers need not be copied again. Where
// external ArrayBuffers are not allowed, plain ones are handed out and read by copying.
//
// The lent memory outlives no JavaScript access: the views live only in the strict-mode helper's
// locals and are unreachable once packRows returns (user code it runs, getters, never sees them),
// and their ArrayBuffers have no finalizer, so collecting them does not touch the memory. (They
// are not detached: detaching fails fatally in a worker that is being terminated.)
class LentBuffers {
 public:
  LentBuffers(napi_env env, RowProgress* progress) : env(env), progress(progress) {}
  LentBuffers(const LentBuffers&) = delete;
  LentBuffers& operator=(const LentBuffers&) = delete;

  // A Float32Array of `length` elements; throws std::bad_alloc when the memory cannot be had.
  napi_value allocate(size_t length) {
    LentMemory memory;
    if (length > kClearedAhead) {
      memory.raw.reset(static_cast<float*>(std::calloc(length, sizeof(float))));
      if (!memory.raw) throw std::bad_alloc();
      // Fewer, larger page faults as the helper writes the rows in.
      platform::adviseHugePages(memory.raw.get(), length * sizeof(float));
    } else {
      memory.vector = std::make_unique<std::vector<float>>();
      memory.vector->reserve(std::max<size_t>(length, 1));
      platform::adviseHugePages(memory.vector->data(), length * sizeof(float));
      memory.vector->resize(std::max<size_t>(length, 1));
    }
    napi_value arrayBuffer = nullptr;
    bool lent = napi_create_external_arraybuffer(env, memory.data(), length * sizeof(float),
                                                 nullptr, nullptr, &arrayBuffer) == napi_ok;
    if (!lent) {
      clearPendingException(env);
      if (napi_create_arraybuffer(env, length * sizeof(float), nullptr, &arrayBuffer) != napi_ok) {
        throw std::bad_alloc();
      }
    }
    napi_value view = nullptr;
    if (napi_create_typedarray(env, napi_float32_array, length, arrayBuffer, 0, &view) != napi_ok) {
      throw std::bad_alloc();
    }
    // Rows can be published only from memory that C++ can read while the helper runs.
    if (progress != nullptr && memories.empty() && lent) {
      progress->rows.store(memory.data(), std::memory_order_release);
    }
    // Earlier buffers stay alive: the helper copies from the old one into the new one.
    memories.push_back(lent ? std::move(memory) : LentMemory());
    return view;
  }

  // Hands every buffer still held to `progress`, whose readers may still be reading rows
  // published from them.
  void retainIn(RowProgress& target) {
    for (auto& memory : memories) {
      if (memory) target.retained.push_back(std::move(memory));
    }
  }

  // The memory of the most recent allocation when it is owned here (the helper's result).
  LentMemory takeLast() { return memories.empty() ? LentMemory() : std::move(memories.back()); }

 private:
  // Up to this many elements a buffer is a cleared vector that the matrix takes over; beyond, it
  // is calloc memory, copied into the matrix at the end, so that a batch claiming far more rows
  // than it has costs no resident memory for the rows it never reaches.
  static constexpr size_t kClearedAhead = size_t{1} << 24;

  napi_env env;
  RowProgress* progress;
  std::vector<LentMemory> memories;
};

// A Uint32Array over progress.counters, or undefined when external memory cannot be lent.
napi_value progressView(napi_env env, RowProgress* progress) {
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  if (progress == nullptr) return undefined;
  napi_value arrayBuffer = nullptr;
  napi_value view = nullptr;
  if (napi_create_external_arraybuffer(env, progress->counters, sizeof(progress->counters), nullptr,
                                       nullptr, &arrayBuffer) != napi_ok ||
      napi_create_typedarray(env, napi_uint32_array, 2, arrayBuffer, 0, &view) != napi_ok) {
    clearPendingException(env);
    return undefined;
  }
  return view;
}

napi_value allocateCallback(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argument = nullptr;
  void* data = nullptr;
  double length = 0;
  if (napi_get_cb_info(env, info, &argc, &argument, nullptr, &data) != napi_ok ||
      napi_get_value_double(env, argument, &length) != napi_ok) {
    return nullptr;
  }
  try {
    return static_cast<LentBuffers*>(data)->allocate(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    napi_throw_range_error(env, nullptr, "Not enough memory to read the vectors.");
    return nullptr;
  }
}

Napi::Value grewErrorCallback(const Napi::CallbackInfo& info) {
  const auto entry = static_cast<uint32_t>(info[0].As<Napi::Number>().Uint32Value());
  const auto length = static_cast<uint32_t>(info[1].As<Napi::Number>().Uint32Value());
  return arrayGrewError(info.Env(), entry, length).Value();
}

// Node-API's own message for a value that is not a number, taken from a real failure.
std::string numberExpectedMessage(Napi::Env env) {
  try {
    env.Undefined().As<Napi::Number>().DoubleValue();
  } catch (const Napi::Error& error) {
    return error.Message();
  }
  return "A number was expected";
}

const float* typedArrayFloats(const Napi::Value& value, size_t& length) {
  Napi::TypedArrayOf<float> array = value.As<Napi::TypedArrayOf<float>>();
  length = array.ElementLength();
  return array.Data();
}

size_t toCount(const Napi::Value& value) {
  return static_cast<size_t>(value.As<Napi::Number>().Int64Value());
}

}  // namespace

void installFastConversion(Napi::Env env) {
  AddonData& data = addonData(env);
  try {
    Napi::HandleScope scope(env);
    // The helper (fast_convert.js), compiled from its source embedded at build time.
    napi_value source = Napi::String::New(env, reinterpret_cast<const char*>(kFastConvertSource),
                                          sizeof(kFastConvertSource));
    napi_value factoryValue = nullptr;
    if (napi_run_script(env, source, &factoryValue) != napi_ok) {
      throw Napi::Error::New(env);
    }
    napi_value isArray = nullptr;
    if (napi_create_function(env, "isArray", NAPI_AUTO_LENGTH, isArrayCallback, nullptr,
                             &isArray) != napi_ok) {
      throw Napi::Error::New(env);
    }
    Napi::Function factory = Napi::Value(env, factoryValue).As<Napi::Function>();
    Napi::Array readers =
        factory
            .Call({Napi::Value(env, isArray), Napi::Function::New(env, grewErrorCallback),
                   Napi::String::New(env, numberExpectedMessage(env))})
            .As<Napi::Array>();
    data.packVector = Napi::Persistent(readers.Get(0u).As<Napi::Function>());
    data.packRows = Napi::Persistent(readers.Get(1u).As<Napi::Function>());
    data.unpackVector = Napi::Persistent(readers.Get(2u).As<Napi::Function>());
    data.unpackRows = Napi::Persistent(readers.Get(3u).As<Napi::Function>());
  } catch (const Napi::Error&) {
    data.packVector.Reset();
    data.packRows.Reset();
    data.unpackVector.Reset();
    data.unpackRows.Reset();
  }
}

namespace {

// Reads `array` with the helper and hands each number, as a double, to `convert`.
template <typename T, typename Convert>
std::optional<std::vector<T>> packNumbers(const Napi::Array& array, Convert convert) {
  AddonData& data = addonData(array.Env());
  if (data.packVector.IsEmpty()) return std::nullopt;
  Napi::TypedArrayOf<double> packed =
      data.packVector.Call({array}).As<Napi::TypedArrayOf<double>>();
  const double* values = packed.Data();
  const auto count = static_cast<size_t>(values[0]);
  std::vector<T> result(count);
  for (size_t i = 0; i < count; i++) result[i] = convert(values[i + 1]);
  return result;
}

}  // namespace

std::optional<std::vector<float>> fastArrayToVector(const Napi::Array& array) {
  // The same narrowing to the nearest float as the element-by-element reader.
  return packNumbers<float>(array, [](double value) { return static_cast<float>(value); });
}

std::optional<std::vector<size_t>> fastArrayToIds(const Napi::Array& array) {
  return packNumbers<size_t>(
      array, [](double value) { return static_cast<size_t>(int64FromDouble(value)); });
}

std::optional<Rows> fastArrayToRows(const Napi::Array& outer, const char* notArrayMessage,
                                    RowProgress* progress) {
  Napi::Env env = outer.Env();
  AddonData& data = addonData(env);
  if (data.packRows.IsEmpty()) return std::nullopt;
  LentBuffers lent(env, progress);
  // Published rows may still be read after this returns, whatever it returns.
  struct Retain {
    LentBuffers& lent;
    RowProgress* progress;
    ~Retain() {
      if (progress != nullptr) lent.retainIn(*progress);
    }
  } retain{lent, progress};
  napi_value allocate = nullptr;
  if (napi_create_function(env, "allocate", NAPI_AUTO_LENGTH, allocateCallback, &lent, &allocate) !=
      napi_ok) {
    throw Napi::Error::New(env);
  }
  Napi::Array packed =
      data.packRows
          .Call({outer, Napi::String::New(env, notArrayMessage), Napi::Value(env, allocate),
                 Napi::Value(env, progressView(env, progress))})
          .As<Napi::Array>();
  size_t capacity = 0;
  const float* values = typedArrayFloats(packed.Get(0u), capacity);
  const size_t count = toCount(packed.Get(1u));
  const int64_t columns = packed.Get(2u).As<Napi::Number>().Int64Value();
  const size_t used = toCount(packed.Get(4u));

  Rows rows;
  if (columns < 0) {
    rows.isRagged = true;
    Napi::Array lengths = packed.Get(3u).As<Napi::Array>();
    rows.ragged.reserve(count);
    size_t at = 0;
    for (uint32_t row = 0; row < count; row++) {
      const size_t length = toCount(lengths.Get(row));
      rows.ragged.emplace_back(values + at, values + at + length);
      at += length;
    }
    return rows;
  }
  LentMemory owned = lent.takeLast();
  std::vector<float> matrix;
  if (owned.vector) {
    owned.vector->resize(used);
    matrix = std::move(*owned.vector);
  } else {
    matrix.reserve(used);
    platform::adviseHugePages(matrix.data(), used * sizeof(float));
    matrix.assign(values, values + used);
    if (progress != nullptr && owned) progress->retained.push_back(std::move(owned));
  }
  rows.matrix = packMatrix(env, std::move(matrix), count, static_cast<size_t>(columns));
  return rows;
}

namespace {

// A new Float64Array holding `count` values widened (or, for ids, rounded) to doubles.
template <typename T>
Napi::Value doublesOf(Napi::Env env, const T* values, size_t count) {
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, count * sizeof(double));
  auto* doubles = static_cast<double*>(buffer.Data());
  for (size_t i = 0; i < count; i++) doubles[i] = static_cast<double>(values[i]);
  return Napi::Float64Array::New(env, count, buffer, 0);
}

template <typename T>
std::optional<Napi::Array> unpackNumbers(Napi::Env env, const T* values, size_t count) {
  AddonData& data = addonData(env);
  if (data.unpackVector.IsEmpty()) return std::nullopt;
  Napi::Value array = data.unpackVector.Call(
      {doublesOf(env, values, count), Napi::Number::New(env, static_cast<double>(count))});
  return array.As<Napi::Array>();
}

template <typename T>
std::optional<Napi::Array> unpackMatrix(Napi::Env env, const T* values, size_t rows,
                                        size_t columns) {
  AddonData& data = addonData(env);
  if (data.unpackRows.IsEmpty()) return std::nullopt;
  Napi::Value outer = data.unpackRows.Call({doublesOf(env, values, rows * columns),
                                            Napi::Number::New(env, static_cast<double>(rows)),
                                            Napi::Number::New(env, static_cast<double>(columns))});
  return outer.As<Napi::Array>();
}

}  // namespace

std::optional<Napi::Array> fastNumbersToArray(Napi::Env env, const float* values, size_t count) {
  return unpackNumbers(env, values, count);
}

std::optional<Napi::Array> fastNumbersToArray(Napi::Env env, const size_t* values, size_t count) {
  return unpackNumbers(env, values, count);
}

std::optional<Napi::Array> fastMatrixToArrays(Napi::Env env, const float* values, size_t rows,
                                              size_t columns) {
  return unpackMatrix(env, values, rows, columns);
}

std::optional<Napi::Array> fastMatrixToArrays(Napi::Env env, const size_t* values, size_t rows,
                                              size_t columns) {
  return unpackMatrix(env, values, rows, columns);
}

}  // namespace brontel_node
