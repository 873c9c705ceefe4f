// Reading: has, getVector, getVectors, ids and getDistance.
#include "convert.h"
#include "errors.h"
#include "index_wrapper.h"

using brontel_node::guarded;
using brontel_node::throwTypeError;

Napi::Value IndexWrapper::Has(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    if (info.Length() < 1 || !info[0].IsNumber()) {
      throwTypeError(env, "has() missing required argument: 'id' (a number)");
    }
    const size_t id = brontel_node::toSize(info[0]);
    const auto& ids = core()->getIDsMap();
    return Napi::Boolean::New(env, ids.find(id) != ids.end());
  });
}

Napi::Value IndexWrapper::GetVector(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    if (info.Length() < 1 || !info[0].IsNumber()) {
      throwTypeError(env, "getVector() missing required argument: 'id' (a number)");
    }
    const std::vector<float> vector = core()->getVector(brontel_node::toSize(info[0]));
    return brontel_node::vectorToArray(env, vector.data(), vector.size());
  });
}

Napi::Value IndexWrapper::GetVectors(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    if (info.Length() < 1 || !info[0].IsArray()) {
      throwTypeError(env, "getVectors() missing required argument: 'ids' (an array of numbers)");
    }
    std::vector<size_t> ids = brontel_node::arrayToIds(info[0].As<Napi::Array>());
    const NDArray<float, 2> vectors = core()->getVectors(std::move(ids));
    return brontel_node::matrixToArrays(env, vectors.data.data(), vectors.shape[0],
                                        vectors.shape[1]);
  });
}

Napi::Value IndexWrapper::GetIds(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    const std::vector<size_t> ids = core()->getIDs();
    return brontel_node::idsToArray(env, ids.data(), ids.size());
  });
}

Napi::Value IndexWrapper::GetDistance(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    if (info.Length() < 2 || !info[0].IsArray() || !info[1].IsArray()) {
      throwTypeError(env, "getDistance() missing required arguments: 'a' and 'b' (both arrays)");
    }
    std::vector<float> a = brontel_node::arrayToVector(info[0].As<Napi::Array>());
    std::vector<float> b = brontel_node::arrayToVector(info[1].As<Napi::Array>());
    return Napi::Number::New(env, core()->getDistance(std::move(a), std::move(b)));
  });
}
