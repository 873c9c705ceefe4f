/*
 * Builds the typed arrays and the search object that native methods hand back to JavaScript. A
 * result of at most kSmallResult elements borrows a reused room, which an installed script helper
 * copies into new arrays; a larger one, or one made when the helper is absent, is written straight
 * into its own ArrayBuffer. Native code fills the slots first, then finish() or searchResult()
 * turns ids into doubles in place and yields the JavaScript value. The room, its pointers and the
 * helper functions are shared through the environment's AddonData, so two id results must not use
 * the room at once.
 */
#include "typed_results.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "addon_data.h"

namespace brontel_node {
namespace {

// The helper, run once per environment as a script; its value is a factory called with the
// reused room (an ArrayBuffer of kSmallResult ids, then kSmallResult floats) and kSmallResult. It
// returns [idsOf, floatsOf, smallSearchResult, searchResultOf]:
//   idsOf(count), floatsOf(count)  a new Float64Array or Float32Array of the room's first `count`
//                                  ids or floats;
//   smallSearchResult(count, rows, k)  search's result made of idsOf(count) and floatsOf(count);
//   searchResultOf(neighbors, distances, rows, k)  search's result around the given arrays.
constexpr char kHelperSource[] = R"js(
(function typedResults(room, small) {
  'use strict';
  const Float64ArrayConstructor = Float64Array;
  const Float32ArrayConstructor = Float32Array;
  const ids = new Float64ArrayConstructor(room, 0, small);
  const floats = new Float32ArrayConstructor(room, small * 8, small);
  function idsOf(count) {
    const out = new Float64ArrayConstructor(count);
    for (let i = 0; i < count; i++) out[i] = ids[i];
    return out;
  }
  function floatsOf(count) {
    const out = new Float32ArrayConstructor(count);
    for (let i = 0; i < count; i++) out[i] = floats[i];
    return out;
  }
  function searchResultOf(neighbors, distances, rows, k) {
    return { neighbors, distances, rows, k };
  }
  function smallSearchResult(count, rows, k) {
    return searchResultOf(idsOf(count), floatsOf(count), rows, k);
  }
  return [idsOf, floatsOf, smallSearchResult, searchResultOf];
})
)js";

// Takes over the pending JavaScript exception if there is one, otherwise builds an error from the
// last failed Node-API call.
[[noreturn]] void throwLastError(napi_env env) { throw Napi::Error::New(env); }

void check(napi_env env, napi_status status) {
  if (status != napi_ok) throwLastError(env);
}

// A new typed array of `count` elements of `elementSize` bytes over an ArrayBuffer of its own;
// `*data` receives the memory.
napi_value newTypedArray(napi_env env, napi_typedarray_type type, size_t elementSize, size_t count,
                         void** data) {
  // Dividing avoids the overflow that count * elementSize could wrap into a small allocation;
  // elementSize must not be zero.
  if (count > std::numeric_limits<size_t>::max() / elementSize) {
    throw Napi::RangeError::New(env, "Array buffer allocation failed");
  }
  napi_value buffer = nullptr;
  napi_value array = nullptr;
  check(env, napi_create_arraybuffer(env, count * elementSize, data, &buffer));
  check(env, napi_create_typedarray(env, type, count, buffer, 0, &array));
  return array;
}

// One reference can stand for the whole set because installTypedResults either fills them all or
// resets them all.
bool helperInstalled(napi_env env) { return !addonData(env).idsOf.IsEmpty(); }

napi_value number(napi_env env, double value) {
  napi_value result = nullptr;
  check(env, napi_create_double(env, value, &result));
  return result;
}

}  // namespace

void installTypedResults(Napi::Env env) {
  AddonData& data = addonData(env);
  try {
    Napi::HandleScope scope(env);
    // Ids come first so that both parts are aligned: 1024 ids take bytes 0 to 8191 and 1024 floats
    // take bytes 8192 to 12287.
    Napi::ArrayBuffer room =
        Napi::ArrayBuffer::New(env, kSmallResult * (sizeof(double) + sizeof(float)));
    napi_value factory = nullptr;
    if (napi_run_script(env, Napi::String::New(env, kHelperSource), &factory) != napi_ok) {
      throw Napi::Error::New(env);
    }
    Napi::Array helpers =
        Napi::Function(env, factory)
            .Call({room, Napi::Number::New(env, static_cast<double>(kSmallResult))})
            .As<Napi::Array>();
    data.idsOf = Napi::Persistent(helpers.Get(0u).As<Napi::Function>());
    data.floatsOf = Napi::Persistent(helpers.Get(1u).As<Napi::Function>());
    data.smallSearchResult = Napi::Persistent(helpers.Get(2u).As<Napi::Function>());
    data.searchResultOf = Napi::Persistent(helpers.Get(3u).As<Napi::Function>());
    // This reference keeps the buffer alive, so the raw pointers taken below stay valid after the
    // handle scope closes.
    data.resultRoom = Napi::Persistent(room);
    data.roomIds = static_cast<size_t*>(room.Data());
    data.roomFloats =
        reinterpret_cast<float*>(static_cast<char*>(room.Data()) + kSmallResult * sizeof(double));
  } catch (const Napi::Error&) {
    // The error is swallowed here. Emptying idsOf makes helperInstalled() false, which sends later
    // results to buffers of their own.
    data.idsOf.Reset();
    data.floatsOf.Reset();
    data.smallSearchResult.Reset();
    data.searchResultOf.Reset();
    data.resultRoom.Reset();
    data.roomIds = nullptr;
    data.roomFloats = nullptr;
  }
}

IdResult::IdResult(napi_env env, size_t count) : env_(env), count_(count) {
  if (count <= kSmallResult && helperInstalled(env)) {
    slots_ = addonData(env).roomIds;
    return;
  }
  static_assert(sizeof(size_t) == sizeof(double), "ids and numbers share their 8-byte slots");
  void* memory = nullptr;
  array_ = newTypedArray(env, napi_float64_array, sizeof(double), count, &memory);
  slots_ = static_cast<size_t*>(memory);
}

// Must run exactly once per result: a second pass would read the bits of doubles as integers. Each
// id is read before its own slot is overwritten, and memcpy avoids accessing one type through a
// pointer to another.
void IdResult::toNumbers() {
  char* bytes = reinterpret_cast<char*>(slots_);
  for (size_t i = 0; i < count_; i++) {
    size_t id;
    std::memcpy(&id, bytes + i * sizeof(id), sizeof(id));
    // Ids above 2^53 may be rounded: 2^53 + 1 becomes 2^53.
    const double value = static_cast<double>(id);
    std::memcpy(bytes + i * sizeof(value), &value, sizeof(value));
  }
  // A zero row length would also divide by zero below.
  if (found_ == nullptr || rowLength_ == 0) return;
  const double none = -1.0;
  // Runs after the conversion, so whatever lay in the unused slots is overwritten. With rowLength_
  // 3 and found_ {3, 1}, row 0 is untouched and slots 4 and 5 become -1.
  for (size_t row = 0; row < count_ / rowLength_; row++) {
    for (size_t i = found_[row]; i < rowLength_; i++) {
      std::memcpy(bytes + (row * rowLength_ + i) * sizeof(none), &none, sizeof(none));
    }
  }
}

napi_value IdResult::finish() {
  toNumbers();
  if (array_ != nullptr) return array_;
  // The helper reads the room as doubles, so the conversion has to come first.
  return addonData(env_).idsOf.Call({number(env_, static_cast<double>(count_))});
}

FloatResult::FloatResult(napi_env env, size_t count) : env_(env), count_(count) {
  if (count <= kSmallResult && helperInstalled(env)) {
    data_ = addonData(env).roomFloats;
    return;
  }
  void* memory = nullptr;
  array_ = newTypedArray(env, napi_float32_array, sizeof(float), count, &memory);
  data_ = static_cast<float*>(memory);
}

// Floats are already in their final form, so only a result in the room needs copying.
napi_value FloatResult::finish() {
  if (array_ != nullptr) return array_;
  return addonData(env_).floatsOf.Call({number(env_, static_cast<double>(count_))});
}

napi_value searchResult(napi_env env, IdResult& neighbors, FloatResult& distances, size_t rows,
                        int k) {
  napi_value rowCount = number(env, static_cast<double>(rows));
  napi_value columns = number(env, k);
  AddonData& data = addonData(env);
  // One helper call builds both arrays and the object, saving separate crossings into JavaScript.
  // It passes only the neighbors' count, so distances must hold equally many elements.
  if (neighbors.array_ == nullptr && distances.array_ == nullptr) {
    neighbors.toNumbers();
    return data.smallSearchResult.Call(
        {number(env, static_cast<double>(neighbors.count_)), rowCount, columns});
  }
  napi_value neighborArray = neighbors.finish();
  napi_value distanceArray = distances.finish();
  if (!data.searchResultOf.IsEmpty()) {
    return data.searchResultOf.Call({neighborArray, distanceArray, rowCount, columns});
  }
  // Without the helper the object is built here, with properties added in the order of the
  // helper's literal.
  napi_value result = nullptr;
  check(env, napi_create_object(env, &result));
  check(env, napi_set_named_property(env, result, "neighbors", neighborArray));
  check(env, napi_set_named_property(env, result, "distances", distanceArray));
  check(env, napi_set_named_property(env, result, "rows", rowCount));
  check(env, napi_set_named_property(env, result, "k", columns));
  return result;
}

}  // namespace brontel_node
