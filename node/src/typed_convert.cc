/*
 * Turns JavaScript arguments into native rows of floats and lists of ids, and words the refusals
 * for values that cannot be used. Rows go through two steps: checkKind settles the form from the
 * value alone, and read later borrows or gathers the floats, so that callers can read their other
 * arguments in between. Ids are copied in one step by readIds, and float32Room hands out a
 * caller's array as a place to write. Failures leave as C++ exceptions, from check for runtime
 * calls and from the throw helpers for bad values. A pointer taken from a view is good only until
 * JavaScript next runs, which decides the order of many steps below.
 */
#include "typed_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "convert.h"
#include "errors.h"
#include "index.h"

namespace brontel_node {
namespace {

// The largest number every smaller integer of which a double holds exactly: ids given as numbers
// may reach it.
constexpr double kMaxNumberId = 9007199254740992.0;  // 2^53

// Strings quoted in messages are cut to this many characters.
constexpr size_t kQuotedStringLength = 40;

// The most ids, and floats of rows, given room ahead of reading an Array; beyond, room grows as
// they arrive, so that an array claiming far more elements than it holds reserves little.
constexpr uint32_t kMaxReservedIds = 1u << 16;
// 16,777,216 floats, or 64 MiB at four bytes each. It bounds only the reservation: a larger batch
// is still read in full.
constexpr size_t kMaxReservedFloats = size_t{1} << 24;

const char kRowsExpected[] = "a Float32Array or an array of Float32Arrays";
const char kIdsExpected[] =
    "an array of numbers, a Float64Array, Uint32Array, Int32Array, BigUint64Array or "
    "BigInt64Array";

// A failed Node-API call: the runtime's pending exception, or a generic Error.
[[noreturn]] void throwLastError(napi_env env) { throw Napi::Error::New(env); }

// Throws on failure, so the lines after a checked call may rely on its outputs. The functions that
// must answer even when a call fails compare with napi_ok themselves.
void check(napi_env env, napi_status status) {
  if (status != napi_ok) throwLastError(env);
}

const char* typedArrayName(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array:
      return "an Int8Array";
    case napi_uint8_array:
      return "a Uint8Array";
    case napi_uint8_clamped_array:
      return "a Uint8ClampedArray";
    case napi_int16_array:
      return "an Int16Array";
    case napi_uint16_array:
      return "a Uint16Array";
    case napi_int32_array:
      return "an Int32Array";
    case napi_uint32_array:
      return "a Uint32Array";
    case napi_float32_array:
      return "a Float32Array";
    case napi_float64_array:
      return "a Float64Array";
    case napi_bigint64_array:
      return "a BigInt64Array";
    case napi_biguint64_array:
      return "a BigUint64Array";
    default:
      return "a typed array";
  }
}

// What a typed array holds and where.
struct TypedArrayView {
  napi_typedarray_type type = napi_int8_array;
  size_t length = 0;
  void* data = nullptr;
  bool detached = false;
};

// The view of `value`, which must be a typed array.
TypedArrayView viewOf(napi_env env, napi_value value) {
  // The data pointer already includes the view's byte offset, so the offset itself is not asked
  // for. Detachment belongs to the underlying buffer and needs a second call. Callers must test it
  // before trusting the length, since a detached array looks like an empty one.
  TypedArrayView view;
  napi_value buffer = nullptr;
  check(env, napi_get_typedarray_info(env, value, &view.type, &view.length, &view.data, &buffer,
                                      nullptr));
  // A SharedArrayBuffer is never detached, and Node-API says so.
  check(env, napi_is_detached_arraybuffer(env, buffer, &view.detached));
  return view;
}

// A failed call counts as "not a typed array", which lets describeKind use this while an error
// message is being built.
bool isTypedArray(napi_env env, napi_value value) {
  bool result = false;
  return napi_is_typedarray(env, value, &result) == napi_ok && result;
}

// The text JavaScript's ToString gives a number or a bigint; runs no code of the caller's.
std::string primitiveText(napi_env env, napi_value value) {
  // Coercing an object could run its toString or valueOf, so pass numbers and bigints only, as the
  // callers here do.
  napi_value text = nullptr;
  check(env, napi_coerce_to_string(env, value, &text));
  return Napi::String(env, text).Utf8Value();
}

// Goes through the runtime so that a refused id reads as JavaScript prints it: 1.5 gives "1.5",
// where std::to_string would give "1.500000".
std::string numberText(napi_env env, double value) {
  napi_value number = nullptr;
  check(env, napi_create_double(env, value, &number));
  return primitiveText(env, number);
}

// The 64 bits travel as int64_t whichever sign is meant; isSigned chooses how they are read. For
// -5 and true the result is "-5n".
std::string bigintText(napi_env env, int64_t value, bool isSigned) {
  napi_value bigint = nullptr;
  check(env, isSigned ? napi_create_bigint_int64(env, value, &bigint)
                      : napi_create_bigint_uint64(env, static_cast<uint64_t>(value), &bigint));
  return primitiveText(env, bigint) + "n";
}

// A value that is not a number, for messages: primitives with their value, objects by kind.
std::string describeValue(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  check(env, napi_typeof(env, value, &type));
  switch (type) {
    case napi_string: {
      std::string text = Napi::String(env, value).Utf8Value();
      if (text.size() > kQuotedStringLength) text = text.substr(0, kQuotedStringLength) + "...";
      return "the string \"" + text + "\"";
    }
    case napi_boolean:
      return Napi::Boolean(env, value).Value() ? "true" : "false";
    case napi_bigint:
      return "the bigint " + primitiveText(env, value) + "n";
    default:
      return describeKind(env, value);
  }
}

[[noreturn]] void throwDetached(napi_env env, const char* method, const std::string& what) {
  throw Napi::TypeError::New(
      env, std::string(method) + "() cannot read " + what + ": its ArrayBuffer is detached");
}

[[noreturn]] void throwIdOutOfRange(napi_env env, const char* method, const char* name,
                                    size_t position, const std::string& value, bool isBigint) {
  throw Napi::Error::New(env, std::string(method) + "() expected " + name + "[" +
                                  std::to_string(position) + "] to be an integer from 0 to " +
                                  (isBigint ? "2^64 - 1" : "2^53") + ", but it is " + value + ".");
}

// The id held by the number `value` at `position`, or the refusal.
size_t idFromNumber(napi_env env, double value, const char* method, const char* name,
                    size_t position) {
  // Written as a negated conjunction so that NaN, for which each comparison is false, is refused
  // too. The range test must precede the cast below, because converting a double outside size_t's
  // range is undefined. 1.5 fails the floor test, -0 passes and becomes 0, and 2^53 itself passes.
  if (!(value >= 0 && value <= kMaxNumberId && value == std::floor(value))) {
    throwIdOutOfRange(env, method, name, position, numberText(env, value), false);
  }
  return static_cast<size_t>(value);
}

// The ids of an Array, element by element by the reading rules of convert.h.
std::vector<size_t> idsOfArray(napi_env env, napi_value value, const char* method,
                               const char* name) {
  Napi::Array array(env, value);
  const uint32_t entryLength = array.Length();
  std::vector<size_t> ids;
  // entryLength is only what the array claims: one claiming 4 billion elements gets room for
  // 65,536 ids here, and push_back finds the rest if they really come.
  ids.reserve(std::min(entryLength, kMaxReservedIds));
  for (uint32_t i = 0;; i++) {
    // The length is read again on each turn because a getter run by Get can change it. If the
    // getter at index 2 cuts five elements to three, the loop ends with three ids; a changed
    // length is put to checkNotGrown before the next read.
    const uint32_t length = array.Length();
    if (i >= length) break;
    checkNotGrown(env, entryLength, length);
    // A hole reads as undefined and is refused below as not a number, so a sparse array stops at
    // its first hole.
    Napi::Value element = array.Get(i);
    if (!element.IsNumber()) {
      throw Napi::TypeError::New(env, std::string(method) + "() expected " + name + "[" +
                                          std::to_string(i) + "] to be a number, but it is " +
                                          describeValue(env, element));
    }
    ids.push_back(idFromNumber(env, element.As<Napi::Number>().DoubleValue(), method, name, i));
  }
  return ids;
}

// Element must be the C++ type that matches view.type, since the memory is simply reinterpreted.
// convert receives the element and its index, and refuses by throwing, which drops the partly
// filled list. It must run no JavaScript code of the caller's, or view.data could go stale in
// mid-loop.
template <typename Element, typename Convert>
std::vector<size_t> idsOfElements(const TypedArrayView& view, Convert convert) {
  const Element* elements = static_cast<const Element*>(view.data);
  std::vector<size_t> ids(view.length);
  for (size_t i = 0; i < view.length; i++) ids[i] = convert(elements[i], i);
  return ids;
}

}  // namespace

// A failed call here never throws but falls back to a vaguer wording, because the callers are
// already composing an error of their own.
std::string describeKind(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "a value of unknown kind";
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "a boolean";
    case napi_number:
      return "a number";
    case napi_string:
      return "a string";
    case napi_symbol:
      return "a symbol";
    case napi_bigint:
      return "a bigint";
    case napi_function:
      return "a function";
    case napi_external:
      return "an external";
    case napi_object:
      // Arrays, typed arrays, DataViews and ArrayBuffers all have this type, so the tests after
      // the switch tell them apart, with "an object" for what is left.
      break;
  }
  bool result = false;
  if (napi_is_array(env, value, &result) == napi_ok && result) return "an Array";
  if (isTypedArray(env, value)) {
    napi_typedarray_type arrayType = napi_int8_array;
    if (napi_get_typedarray_info(env, value, &arrayType, nullptr, nullptr, nullptr, nullptr) ==
        napi_ok) {
      return typedArrayName(arrayType);
    }
    return "a typed array";
  }
  if (napi_is_dataview(env, value, &result) == napi_ok && result) return "a DataView";
  if (napi_is_arraybuffer(env, value, &result) == napi_ok && result) return "an ArrayBuffer";
  return "an object";
}

// A detached Float32Array still counts as one. Callers that go on to read or write its memory
// check detachment through viewOf.
bool isFloat32Array(napi_env env, napi_value value) {
  if (!isTypedArray(env, value)) return false;
  napi_typedarray_type type = napi_int8_array;
  return napi_get_typedarray_info(env, value, &type, nullptr, nullptr, nullptr, nullptr) ==
             napi_ok &&
         type == napi_float32_array;
}

FloatRows::Form FloatRows::checkKind(napi_env env, napi_value value, const char* method,
                                     const char* name) {
  if (isFloat32Array(env, value)) return Form::kFloat32Array;
  bool isArray = false;
  check(env, napi_is_array(env, value, &isArray));
  if (isArray) return Form::kArray;
  // Only undefined is a missing argument. null gets the "expected ... but it is null" refusal,
  // unlike in readIds, where null means not given.
  napi_valuetype type = napi_undefined;
  check(env, napi_typeof(env, value, &type));
  if (type == napi_undefined) {
    throw Napi::TypeError::New(env, std::string(method) + "() missing required argument: '" + name +
                                        "' (" + kRowsExpected + ")");
  }
  throw Napi::TypeError::New(env, std::string(method) + "() expected '" + name + "' to be " +
                                      kRowsExpected + ", but it is " + describeKind(env, value));
}

FloatRows FloatRows::read(napi_env env, napi_value value, Form form, const char* method,
                          const char* name, int numDimensions, RowsReader reader) {
  // Used as a divisor below, so numDimensions must be at least 1.
  const size_t columns = static_cast<size_t>(numDimensions);
  FloatRows rows;
  if (form == Form::kFloat32Array) {
    const TypedArrayView view = viewOf(env, value);
    // Must come before the length test: a detached array has length 0, which is a multiple of
    // anything, and would pass as a batch of no rows.
    if (view.detached) throwDetached(env, method, std::string("'") + name + "'");
    // With 128 dimensions, 384 floats make 3 rows, while 400 leave a remainder of 16 and are
    // refused.
    if (view.length % columns != 0) {
      throw Napi::Error::New(env, std::string(method) + "() expected '" + name +
                                      "' to hold rows of " + std::to_string(columns) +
                                      " floats, but its length " + std::to_string(view.length) +
                                      " is not a multiple of " + std::to_string(columns) + ".");
    }
    rows.borrowed_ = static_cast<const float*>(view.data);
    rows.rows_ = view.length / columns;
    return rows;
  }

  Napi::Array array(env, value);
  const uint32_t entryLength = array.Length();
  size_t firstLength = 0;
  size_t otherLength = 0;
  // Set at the first row whose length differs from row 0's. From then on nothing more is copied,
  // but the loop still visits the remaining elements, so a later element of the wrong kind or a
  // detached one is reported in preference to the unequal lengths. For lengths 3, 2, 4 the error
  // carries 3 and 2.
  bool ragged = false;
  uint32_t count = 0;
  for (;; count++) {
    const uint32_t length = array.Length();
    if (count >= length) break;
    checkNotGrown(env, entryLength, length);
    Napi::Value element = array.Get(count);
    if (!isFloat32Array(env, element)) {
      throw Napi::TypeError::New(env, std::string(method) + "() expected each element of '" + name +
                                          "' to be a Float32Array, but element " +
                                          std::to_string(count) + " is " +
                                          describeKind(env, element));
    }
    const TypedArrayView view = viewOf(env, element);
    if (view.detached) {
      throwDetached(env, method,
                    "element " + std::to_string(count) + " of '" + std::string(name) + "'");
    }
    if (count == 0) {
      firstLength = view.length;
      // Room for the rows the array claims, up to a bound: a sparse array can claim 2^32 - 1
      // rows and fail at its first hole.
      const size_t claimed = firstLength == 0 || entryLength <= kMaxReservedFloats / firstLength
                                 ? static_cast<size_t>(entryLength) * firstLength
                                 : kMaxReservedFloats;
      // The bound is tested by division, so the product is formed only when it fits, and an empty
      // first row skips the division. 1,000 rows of 128 reserve 128,000 floats; 2^32 - 1 claimed
      // rows exceed 2^24 / 128 = 131,072 and reserve the bound.
      rows.gathered_.reserve(std::min(claimed, kMaxReservedFloats));
    } else if (view.length != firstLength && !ragged) {
      ragged = true;
      otherLength = view.length;
    }
    // Copied at once: a later getter may detach this row's buffer.
    if (!ragged) {
      const float* values = static_cast<const float*>(view.data);
      rows.gathered_.insert(rows.gathered_.end(), values, values + view.length);
    }
  }
  if (ragged) throw unequalRowSizesError(static_cast<long long>(firstLength), otherLength);
  // The count test keeps an empty array valid, as firstLength is then still 0. An array of empty
  // rows does have a count and is refused here.
  if (count > 0 && firstLength != columns) {
    if (reader == RowsReader::kAdd) {
      throw addColumnCountError(static_cast<long long>(firstLength), numDimensions);
    }
    throw queryColumnCountError();
  }
  // The rows actually read, which may be fewer than entryLength if a getter shortened the array.
  // borrowed_ stays null, so data() points into gathered_.
  rows.rows_ = count;
  return rows;
}

Ids readIds(napi_env env, napi_value value, const char* method, const char* name) {
  Ids ids;
  napi_valuetype type = napi_undefined;
  check(env, napi_typeof(env, value, &type));
  if (type == napi_undefined || type == napi_null) return ids;
  // Set before reading, so an empty list still counts as given; Add passes the two cases on
  // differently.
  ids.isGiven = true;
  bool isArray = false;
  check(env, napi_is_array(env, value, &isArray));
  if (isArray) {
    ids.values = idsOfArray(env, value, method, name);
    return ids;
  }
  if (isTypedArray(env, value)) {
    const TypedArrayView view = viewOf(env, value);
    // Without this, a detached array would read as an empty list of ids.
    if (view.detached) throwDetached(env, method, std::string("'") + name + "'");
    switch (view.type) {
      case napi_float64_array:
        ids.values = idsOfElements<double>(
            view, [&](double id, size_t i) { return idFromNumber(env, id, method, name, i); });
        return ids;
      case napi_uint32_array:
        // No value of this type can be negative or exceed 2^53, so there is nothing to check.
        ids.values = idsOfElements<uint32_t>(view, [](uint32_t id, size_t) { return id; });
        return ids;
      case napi_int32_array:
        ids.values = idsOfElements<int32_t>(view, [&](int32_t id, size_t i) {
          // Only the sign needs checking. Without it, -1 would convert to the largest size_t and
          // pass as an id.
          if (id < 0) throwIdOutOfRange(env, method, name, i, std::to_string(id), false);
          return static_cast<size_t>(id);
        });
        return ids;
      case napi_biguint64_array:
        ids.values = idsOfElements<uint64_t>(view, [](uint64_t id, size_t) { return id; });
        return ids;
      case napi_bigint64_array:
        ids.values = idsOfElements<int64_t>(view, [&](int64_t id, size_t i) {
          // Same sign check, but the message gives the bigint bound and an "n" suffix, as in
          // "-5n".
          if (id < 0) throwIdOutOfRange(env, method, name, i, bigintText(env, id, true), true);
          return static_cast<size_t>(id);
        });
        return ids;
      // Other element types, such as Float32Array, leave the switch and reach the TypeError at the
      // end, which names their kind.
      default:
        break;
    }
  }
  throw Napi::TypeError::New(env, std::string(method) + "() expected '" + name + "' to be " +
                                      kIdsExpected + ", but it is " + describeKind(env, value));
}

// Each check comes before the pointer is handed out, so *data is left untouched on a refusal.
void float32Room(napi_env env, napi_value value, size_t ids, int numDimensions, float** data) {
  if (!isFloat32Array(env, value)) {
    throw Napi::TypeError::New(
        env,
        "readVectors() expected 'out' to be a Float32Array, but it is " + describeKind(env, value));
  }
  const TypedArrayView view = viewOf(env, value);
  if (view.detached) throwDetached(env, "readVectors", "'out'");
  // The length must match exactly, so a larger array is refused as well: 3 ids of 128 dimensions
  // need 384 floats, and no ids need an empty array.
  const size_t count = ids * static_cast<size_t>(numDimensions);
  if (view.length != count) {
    throw Napi::Error::New(env, "readVectors() expected 'out' to hold " + std::to_string(count) +
                                    " floats (" + std::to_string(numDimensions) +
                                    " for each id), but its length is " +
                                    std::to_string(view.length) + ".");
  }
  *data = static_cast<float*>(view.data);
}

}  // namespace brontel_node
