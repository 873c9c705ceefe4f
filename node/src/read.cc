// Reading: has, getVector, getVectors, ids and getDistance.
#include "convert.h"
#include "errors.h"
#include "index_wrapper.h"

using brontel_node::ArgumentKind;
using brontel_node::requireArgument;

Napi::Value IndexWrapper::Has(const Napi::CallbackInfo& info) {
  requireArgument(info[0], ArgumentKind::kNumber,
                  "has() missing required argument: 'id' (a number)");
  const size_t id = brontel_node::toSize(info[0]);
  // Bound by reference, so the lookup must finish before anything else can change the index; no
  // caller code runs between here and the find. An id that is not in the map gives false, not an
  // error.
  const auto& ids = stopStreamAndGetIndex()->getIDsMap();
  return Napi::Boolean::New(info.Env(), ids.find(id) != ids.end());
}

Napi::Value IndexWrapper::GetVector(const Napi::CallbackInfo& info) {
  requireArgument(info[0], ArgumentKind::kNumber,
                  "getVector() missing required argument: 'id' (a number)");
  // The vector arrives as floats whatever the storage type, and the JavaScript array is built from
  // this local copy.
  const std::vector<float> vector =
      stopStreamAndGetIndex()->getVector(brontel_node::toSize(info[0]));
  return brontel_node::vectorToArray(info.Env(), vector.data(), vector.size());
}

Napi::Value IndexWrapper::GetVectors(const Napi::CallbackInfo& info) {
  requireArgument(info[0], ArgumentKind::kArray,
                  "getVectors() missing required argument: 'ids' (an array of numbers)");
  // All ids are read before the index is reached, because a getter in the array may itself call
  // this index, for example to resize it.
  std::vector<size_t> ids = brontel_node::arrayToIds(info[0].As<Napi::Array>());
  const NDArray<float, 2> vectors = stopStreamAndGetIndex()->getVectors(std::move(ids));
  return brontel_node::matrixToArrays(info.Env(), vectors.data.data(), vectors.shape[0],
                                      vectors.shape[1]);
}

Napi::Value IndexWrapper::GetIds(const Napi::CallbackInfo& info) {
  const std::vector<size_t> ids = stopStreamAndGetIndex()->getIDs();
  return brontel_node::idsToArray(info.Env(), ids.data(), ids.size());
}

Napi::Value IndexWrapper::GetDistance(const Napi::CallbackInfo& info) {
  const char* missing = "getDistance() missing required arguments: 'a' and 'b' (both arrays)";
  // Both arguments are checked before either is converted, so a bad 'b' is refused before any
  // getter inside 'a' runs. One text serves both checks.
  requireArgument(info[0], ArgumentKind::kArray, missing);
  requireArgument(info[1], ArgumentKind::kArray, missing);
  std::vector<float> a = brontel_node::arrayToVector(info[0].As<Napi::Array>());
  std::vector<float> b = brontel_node::arrayToVector(info[1].As<Napi::Array>());
  // Both arrays are fully read by now, so no caller code runs once the index is reached. The moves
  // give away only the local copies; the caller's arrays stay as they were.
  return Napi::Number::New(info.Env(),
                           stopStreamAndGetIndex()->getDistance(std::move(a), std::move(b)));
}
