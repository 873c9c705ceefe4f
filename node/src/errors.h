// How failures reach JavaScript.
//
// Two kinds, kept apart: a missing or wrongly typed argument is a TypeError with a fixed text
// naming the method, the argument and the expected kind (requireArgument); every failure of the
// native layers (any std::exception) is a plain Error carrying what() unchanged. Node-API failures
// are already Napi::Error (which node-addon-api rethrows into JavaScript, pending JavaScript
// exceptions included) and pass through untouched.
//
// Every handler runs its whole body through guarded(), so that nothing but a Napi::Error leaves a
// handler: node-addon-api's callback wrapper catches only that, and anything else would end the
// process.
#pragma once

#include <napi.h>

#include <exception>
#include <string>

namespace brontel_node {

// The refusals of a saved index without a header when the options give no dimensions, from a
// file and from a buffer; TypeErrors, for the synchronous and asynchronous loaders alike.
inline constexpr char kFileWithoutMetadata[] =
    "Index file has no metadata. Please provide space, numDimensions, and storageDataType "
    "options.";
inline constexpr char kBufferWithoutMetadata[] =
    "Index buffer has no metadata. Please provide space, numDimensions, and storageDataType "
    "options.";

// Throws a JavaScript TypeError with `message`.
[[noreturn]] inline void throwTypeError(Napi::Env env, const char* message) {
  throw Napi::TypeError::New(env, message);
}

// Throws a plain JavaScript Error with `message`.
[[noreturn]] inline void throwError(Napi::Env env, const std::string& message) {
  throw Napi::Error::New(env, message);
}

// The kinds of JavaScript value an argument can be required to be.
enum class ArgumentKind {
  kArray,   // Node-API's array test: an Array, not a Proxy of one
  kNumber,  // a number primitive
  kString,  // a string primitive
  kBuffer,  // Node-API's buffer test: a Buffer, any other typed array, or a DataView
  kObject,  // an object or a function
};

// True when `value` is of `kind`. A missing argument (info[i] past the arguments given) is
// undefined, which is of no kind.
inline bool isArgumentKind(const Napi::Value& value, ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::kArray:
      return value.IsArray();
    case ArgumentKind::kNumber:
      return value.IsNumber();
    case ArgumentKind::kString:
      return value.IsString();
    case ArgumentKind::kBuffer:
      return value.IsBuffer();
    case ArgumentKind::kObject:
      return value.IsObject() || value.IsFunction();
  }
  return false;
}

// Throws a TypeError with `message` unless `value` is of `kind`.
inline void requireArgument(const Napi::Value& value, ArgumentKind kind, const char* message) {
  if (!isArgumentKind(value, kind)) throwTypeError(value.Env(), message);
}

// True when a JavaScript exception is pending in `env`.
inline bool exceptionPending(napi_env env) {
  bool pending = false;
  return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

// Drops the JavaScript exception pending in `env`, if any: for a failed Node-API call that has a
// fallback, so that the exception does not surface later in an unrelated call.
inline void clearPendingException(napi_env env) {
  napi_value ignored = nullptr;
  if (exceptionPending(env)) napi_get_and_clear_last_exception(env, &ignored);
}

// True when `env` can still run JavaScript: false in one that is being terminated, where
// detaching an ArrayBuffer would end the process, and where a wait must not go on. The probe calls
// a native function that does nothing, so it runs no JavaScript of its own. An exception already
// pending is left to its caller, and then the answer is false.
inline bool canRunJavaScript(napi_env env) {
  if (exceptionPending(env)) return false;
  napi_value probe = nullptr;
  napi_value receiver = nullptr;
  napi_value result = nullptr;
  auto nothing = [](napi_env, napi_callback_info) -> napi_value { return nullptr; };
  const bool ran =
      napi_create_function(env, "probe", NAPI_AUTO_LENGTH, nothing, nullptr, &probe) == napi_ok &&
      napi_get_undefined(env, &receiver) == napi_ok &&
      napi_call_function(env, receiver, probe, 0, nullptr, &result) == napi_ok;
  if (!ran) clearPendingException(env);
  return ran;
}

// Runs `body` and converts whatever it throws into a Napi::Error.
template <typename Body>
auto guarded(Napi::Env env, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Napi::Error&) {
    throw;
  } catch (const std::exception& failure) {
    throw Napi::Error::New(env, failure.what());
  } catch (...) {
    throw Napi::Error::New(env, "An unknown native failure occurred.");
  }
}

}  // namespace brontel_node
