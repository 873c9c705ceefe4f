// How failures reach JavaScript.
//
// Two kinds, kept apart: a missing or wrongly typed argument is a TypeError with a fixed text
// naming the method, the argument and the expected kind; every failure of the native layers (any
// std::exception) is a plain Error carrying what() unchanged. Node-API failures are already
// Napi::Error (which node-addon-api rethrows into JavaScript, pending JavaScript exceptions
// included) and pass through untouched.
//
// Every handler runs its whole body through guarded(), so that nothing but a Napi::Error leaves a
// handler: node-addon-api's callback wrapper catches only that, and anything else would end the
// process.
#pragma once

#include <napi.h>

#include <exception>
#include <string>

namespace brontel_node {

// Throws a JavaScript TypeError with `message`.
[[noreturn]] inline void throwTypeError(Napi::Env env, const char* message) {
  throw Napi::TypeError::New(env, message);
}

// Throws a plain JavaScript Error with `message`.
[[noreturn]] inline void throwError(Napi::Env env, const std::string& message) {
  throw Napi::Error::New(env, message);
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
