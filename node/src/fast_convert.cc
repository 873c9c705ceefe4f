#include "fast_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "addon_data.h"
#include "errors.h"
#include "fast_convert_js.h"
#include "platform_memory.h"
#include "scratch_memory.h"

namespace brontel_node {
namespace {

// The Error for a count or length from the helper that does not fit the room it was given. The
// helper never gives one; the checks keep a fault there from turning into a read past native
// memory.
constexpr const char kInconsistentReader[] =
    "The vectors could not be read: the array reader returned counts that do not fit its buffers.";

// The integer held by `value`, which must lie in [0, limit].
size_t countWithin(double value, size_t limit) {
  if (!(value >= 0) || value > static_cast<double>(limit) || value != std::floor(value)) {
    throw std::runtime_error(kInconsistentReader);
  }
  return static_cast<size_t>(value);
}

size_t countWithin(const Napi::Value& value, size_t limit) {
  double number = 0;
  if (napi_get_value_double(value.Env(), value, &number) != napi_ok) {
    throw std::runtime_error(kInconsistentReader);
  }
  return countWithin(number, limit);
}

// The elements of a Float64Array the helper returned, and their count.
const double* float64Elements(const Napi::Value& value, size_t& length) {
  napi_typedarray_type type = napi_int8_array;
  void* data = nullptr;
  if (napi_get_typedarray_info(value.Env(), value, &type, &length, &data, nullptr, nullptr) !=
          napi_ok ||
      type != napi_float64_array || (length > 0 && data == nullptr)) {
    clearPendingException(value.Env());
    throw std::runtime_error(kInconsistentReader);
  }
  return static_cast<const double*>(data);
}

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

// Float32Arrays that the helper fills during one packRows call, and the rows it publishes from
// them.
//
// Each is over memory owned here, lent to JavaScript as an external ArrayBuffer so that the
// numbers need not be copied again; where the runtime allows no external ArrayBuffers, over an
// ArrayBuffer of the runtime's, held by a reference and read by copying. The helper keeps the
// views in its locals and hands them to no other code, so once packRows returns nothing can reach
// them; release() detaches their ArrayBuffers all the same, so that a view kept through some path
// past the helper would find no memory behind it. External ArrayBuffers have no finalizer:
// collecting them does not touch the memory.
//
// Every count the helper passes is checked against what was handed to it: a buffer copies at
// most what the one before holds, and rows are published only from the first buffer while it is
// the only one, never more than it holds nor more than the batch has.
class LentBuffers {
 public:
  // `batchRows` is the outer array's length on entry: the most rows `progress` is told of (its
  // stream was sized with it).
  LentBuffers(napi_env env, RowProgress* progress, size_t batchRows, bool hugePages)
      : env(env), progress(progress), batchRows(batchRows), hugePages(hugePages) {}
  ~LentBuffers() {
    for (Lent& buffer : lent) {
      if (buffer.reference != nullptr) napi_delete_reference(env, buffer.reference);
    }
  }
  LentBuffers(const LentBuffers&) = delete;
  LentBuffers& operator=(const LentBuffers&) = delete;

  // A Float32Array of `length` elements whose first `keep` hold those of the previous buffer.
  // Throws std::bad_alloc when the memory cannot be had, and std::runtime_error when `keep`
  // exceeds `length` or what the previous buffer holds.
  napi_value allocate(size_t length, size_t keep) {
    const size_t previous = lent.empty() ? 0 : lent.back().length;
    if (keep > length || keep > previous) throw std::runtime_error(kInconsistentReader);
    if (length > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
    const size_t bytes = length * sizeof(float);
    Lent next;
    next.length = length;
    LentMemory& memory = next.memory;
    if (length > kClearedAhead) {
      memory.raw.reset(static_cast<float*>(std::calloc(length, sizeof(float))));
      if (!memory.raw) throw std::bad_alloc();
      if (hugePages) platform::adviseHugePages(memory.raw.get(), bytes);
    } else {
      // A streamed query batch takes the rows an earlier one kept (query.cc), with their pages
      // in place, and gives them back; their old numbers are overwritten before anything reads
      // them. Other batches leave them, as they would not give them back.
      const bool streamed = hugePages && progress != nullptr && lent.empty();
      memory.vector = std::make_unique<std::vector<float>>(
          streamed ? brontel::takeScratchFloats(std::max<size_t>(length, 1))
                   : std::vector<float>());
      if (memory.vector->empty()) {
        memory.vector->reserve(std::max<size_t>(length, 1));
        if (hugePages) platform::adviseHugePages(memory.vector->data(), bytes);
        memory.vector->resize(std::max<size_t>(length, 1));
      }
    }
    napi_value arrayBuffer = nullptr;
    const bool external = napi_create_external_arraybuffer(env, memory.data(), bytes, nullptr,
                                                           nullptr, &arrayBuffer) == napi_ok;
    if (external) {
      next.data = memory.data();
    } else {
      clearPendingException(env);
      memory = LentMemory();
      void* data = nullptr;
      if (napi_create_arraybuffer(env, bytes, &data, &arrayBuffer) != napi_ok) {
        throw std::bad_alloc();
      }
      next.data = static_cast<float*>(data);
    }
    napi_value view = nullptr;
    if (napi_create_typedarray(env, napi_float32_array, length, arrayBuffer, 0, &view) != napi_ok ||
        napi_create_reference(env, arrayBuffer, 1, &next.reference) != napi_ok) {
      throw std::bad_alloc();
    }
    if (keep > 0) std::memcpy(next.data, lent.back().data, keep * sizeof(float));
    // Rows can be published only from memory that C++ can read while the helper runs, and only
    // while the helper writes there.
    publishable = progress != nullptr && lent.empty() && external;
    if (publishable) progress->rows.store(next.data, std::memory_order_release);
    lent.push_back(std::move(next));
    return view;
  }

  // Tells the stream that `rows` whole rows of `columns` numbers sit at the start of the first
  // buffer. Counts that are not whole numbers or change the row length stop publishing; the row
  // count is clamped to what the first buffer holds and to the batch's rows, and never goes back.
  void publish(double rows, double columns) noexcept {
    if (!publishable) return;
    if (!(columns >= 0 && columns <= UINT32_MAX && columns == std::floor(columns) && rows >= 0 &&
          rows == std::floor(rows))) {
      publishable = false;
      return;
    }
    const auto rowLength = static_cast<uint32_t>(columns);
    if (publishedRows == 0) {
      publishedColumns = rowLength;
      __atomic_store_n(&progress->counters[1], rowLength, __ATOMIC_SEQ_CST);
    } else if (rowLength != publishedColumns) {
      publishable = false;
      return;
    }
    const size_t held = rowLength == 0 ? batchRows : lent.front().length / rowLength;
    const double limit = static_cast<double>(std::min({held, batchRows, size_t{UINT32_MAX}}));
    const auto whole = static_cast<uint32_t>(std::min(rows, limit));
    if (whole <= publishedRows) return;
    publishedRows = whole;
    __atomic_store_n(&progress->counters[0], whole, __ATOMIC_SEQ_CST);
  }

  // Detaches every ArrayBuffer lent, so that JavaScript keeps no view of the memory. Skipped in an
  // environment being terminated (where the helper failed), which runs no JavaScript again.
  void release(bool helperFailed) noexcept {
    if (helperFailed && !canRunJavaScript(env)) return;
    for (Lent& buffer : lent) {
      napi_value arrayBuffer = nullptr;
      if (napi_get_reference_value(env, buffer.reference, &arrayBuffer) == napi_ok &&
          arrayBuffer != nullptr) {
        napi_detach_arraybuffer(env, arrayBuffer);
      }
    }
  }

  // The numbers of the last buffer and how many it holds (nullptr and 0 before the first).
  const float* lastData() const { return lent.empty() ? nullptr : lent.back().data; }
  size_t lastLength() const { return lent.empty() ? 0 : lent.back().length; }

  // The rows published so far.
  uint32_t published() const { return publishedRows; }

  // The memory of the last buffer when it is owned here (the helper's result).
  LentMemory takeLast() { return lent.empty() ? LentMemory() : std::move(lent.back().memory); }

  // Hands every buffer still held to `target`, whose readers may still be reading rows published
  // from them.
  void retainIn(RowProgress& target) {
    for (Lent& buffer : lent) {
      if (buffer.memory) target.retained.push_back(std::move(buffer.memory));
    }
  }

 private:
  struct Lent {
    LentMemory memory;  // empty for an ArrayBuffer of the runtime's
    float* data = nullptr;
    size_t length = 0;
    napi_ref reference = nullptr;  // the ArrayBuffer
  };

  // Up to this many elements a buffer is a vector that the matrix takes over (cleared, or kept by
  // an earlier streamed batch, whose numbers are never read); beyond, it is calloc memory, so that
  // a batch claiming far more rows than it has costs no resident memory for the rows it never
  // reaches, and the rows stay there (RowMemory::kInPlace) or are copied into the matrix at the
  // end.
  static constexpr size_t kClearedAhead = size_t{1} << 24;

  napi_env env;
  RowProgress* progress;
  const size_t batchRows;
  // Whether buffers are advised onto huge pages: fewer, larger page faults for batches read again
  // and again (queries), where the kernel soon has huge pages to hand; not for a batch added once,
  // whose fresh huge pages can take far longer to fault in than the small pages they replace.
  const bool hugePages;
  std::vector<Lent> lent;
  bool publishable = false;
  uint32_t publishedRows = 0;
  uint32_t publishedColumns = 0;
};

// allocate(length, keep, mayFail) for the helper: LentBuffers::allocate, or undefined with
// mayFail when the memory cannot be had.
napi_value allocateCallback(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value arguments[3] = {nullptr, nullptr, nullptr};
  void* data = nullptr;
  double length = 0;
  double keep = 0;
  bool mayFail = false;
  if (napi_get_cb_info(env, info, &argc, arguments, nullptr, &data) != napi_ok || argc < 3 ||
      napi_get_value_double(env, arguments[0], &length) != napi_ok ||
      napi_get_value_double(env, arguments[1], &keep) != napi_ok ||
      napi_get_value_bool(env, arguments[2], &mayFail) != napi_ok) {
    clearPendingException(env);
    napi_throw_error(env, nullptr, kInconsistentReader);
    return nullptr;
  }
  try {
    constexpr size_t kMostElements = size_t{1} << 52;
    return static_cast<LentBuffers*>(data)->allocate(countWithin(length, kMostElements),
                                                     countWithin(keep, kMostElements));
  } catch (const std::bad_alloc&) {
    if (mayFail) {
      clearPendingException(env);
      napi_value undefined = nullptr;
      napi_get_undefined(env, &undefined);
      return undefined;
    }
    napi_throw_range_error(env, nullptr, "Not enough memory to read the vectors.");
  } catch (const std::exception& failure) {
    napi_throw_error(env, nullptr, failure.what());
  }
  return nullptr;
}

// publish(rows, columns) for the helper: LentBuffers::publish.
napi_value publishCallback(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value arguments[2] = {nullptr, nullptr};
  void* data = nullptr;
  double rows = 0;
  double columns = 0;
  if (napi_get_cb_info(env, info, &argc, arguments, nullptr, &data) == napi_ok && argc >= 2 &&
      napi_get_value_double(env, arguments[0], &rows) == napi_ok &&
      napi_get_value_double(env, arguments[1], &columns) == napi_ok) {
    static_cast<LentBuffers*>(data)->publish(rows, columns);
  } else {
    // Not counts: nothing is published.
    static_cast<LentBuffers*>(data)->publish(-1, -1);
  }
  return nullptr;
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

Napi::Value nativeFunction(napi_env env, const char* name, napi_callback callback, void* data) {
  napi_value function = nullptr;
  if (napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, data, &function) != napi_ok) {
    throw Napi::Error::New(env);
  }
  return Napi::Value(env, function);
}

}  // namespace

void installFastConversion(Napi::Env env) {
  AddonData& data = addonData(env);
  try {
    Napi::HandleScope scope(env);
    // The helper (lib/fast_convert.js), compiled from its source embedded at build time.
    napi_value source = Napi::String::New(env, reinterpret_cast<const char*>(kFastConvertSource),
                                          sizeof(kFastConvertSource));
    napi_value factoryValue = nullptr;
    if (napi_run_script(env, source, &factoryValue) != napi_ok) {
      throw Napi::Error::New(env);
    }
    Napi::Function factory = Napi::Value(env, factoryValue).As<Napi::Function>();
    Napi::Array readers = factory
                              .Call({nativeFunction(env, "isArray", isArrayCallback, nullptr),
                                     Napi::Function::New(env, grewErrorCallback),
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
  // The helper never reads more numbers than the array holds on entry.
  const uint32_t entryLength = array.Length();
  size_t length = 0;
  const double* values = float64Elements(data.packVector.Call({array}), length);
  if (length == 0) throw std::runtime_error(kInconsistentReader);
  const size_t count = countWithin(values[0], std::min<size_t>(length - 1, entryLength));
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
                                    RowProgress* progress, RowMemory memory) {
  Napi::Env env = outer.Env();
  AddonData& data = addonData(env);
  if (data.packRows.IsEmpty()) return std::nullopt;
  const uint32_t batchRows = outer.Length();
  LentBuffers lent(env, progress, batchRows, memory == RowMemory::kMatrix);
  // However this returns, JavaScript loses its views of the buffers, and rows published from
  // them stay readable for as long as `progress` lives.
  struct Release {
    LentBuffers& lent;
    RowProgress* progress;
    int exceptionsOnEntry;
    ~Release() {
      lent.release(std::uncaught_exceptions() > exceptionsOnEntry);
      if (progress != nullptr) lent.retainIn(*progress);
    }
  } release{lent, progress, std::uncaught_exceptions()};
  Napi::Value publish = progress != nullptr ? nativeFunction(env, "publish", publishCallback, &lent)
                                            : env.Undefined();
  Napi::Value result =
      data.packRows.Call({outer, Napi::String::New(env, notArrayMessage),
                          nativeFunction(env, "allocate", allocateCallback, &lent), publish});
  if (!result.IsArray()) throw std::runtime_error(kInconsistentReader);
  Napi::Array packed = result.As<Napi::Array>();
  const size_t count = countWithin(packed.Get(0u), batchRows);
  const size_t used = countWithin(packed.Get(3u), lent.lastLength());
  const Napi::Value columnsValue = packed.Get(1u);
  const bool ragged =
      columnsValue.IsNumber() && columnsValue.As<Napi::Number>().DoubleValue() == -1;
  const size_t columns = ragged ? 0 : countWithin(columnsValue, used);
  if (lent.published() > count) throw std::runtime_error(kInconsistentReader);
  const float* values = lent.lastData();

  Rows rows;
  if (ragged) {
    size_t lengthCount = 0;
    const double* lengths = float64Elements(packed.Get(2u), lengthCount);
    if (lengthCount < count) throw std::runtime_error(kInconsistentReader);
    rows.isRagged = true;
    rows.ragged.reserve(count);
    size_t at = 0;
    for (size_t row = 0; row < count; row++) {
      const size_t length = countWithin(lengths[row], used - at);
      rows.ragged.emplace_back(values + at, values + at + length);
      at += length;
    }
    if (at != used) throw std::runtime_error(kInconsistentReader);
    return rows;
  }
  const bool whole = columns == 0 ? used == 0 : used % columns == 0 && used / columns == count;
  if (!whole) throw std::runtime_error(kInconsistentReader);
  LentMemory owned = lent.takeLast();
  std::vector<float> matrix;
  if (owned.vector) {
    owned.vector->resize(used);
    matrix = std::move(*owned.vector);
  } else if (owned.raw && memory == RowMemory::kInPlace && progress == nullptr) {
    rows.inPlace = std::shared_ptr<float>(std::move(owned.raw));
  } else {
    matrix.reserve(used);
    platform::adviseHugePages(matrix.data(), used * sizeof(float));
    if (used > 0) matrix.assign(values, values + used);
    if (progress != nullptr && owned) progress->retained.push_back(std::move(owned));
  }
  rows.matrix = packMatrix(env, std::move(matrix), count, columns);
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
