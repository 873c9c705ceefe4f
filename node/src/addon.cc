// Module registration: the class Index and the enumeration objects Space and StorageDataType.
#include <napi.h>

#include "addon_data.h"
#include "enums.h"
#include "fast_convert.h"
#include "index_wrapper.h"

namespace {

Napi::Object InitSpace(Napi::Env env) {
  Napi::Object space = Napi::Object::New(env);
  space.Set("Euclidean", Napi::Number::New(env, static_cast<int>(SpaceType::Euclidean)));
  space.Set("Cosine", Napi::Number::New(env, static_cast<int>(SpaceType::Cosine)));
  space.Set("InnerProduct", Napi::Number::New(env, static_cast<int>(SpaceType::InnerProduct)));
  return space;
}

Napi::Object InitStorageDataType(Napi::Env env) {
  Napi::Object type = Napi::Object::New(env);
  type.Set("Float8", Napi::Number::New(env, static_cast<int>(StorageDataType::Float8)));
  type.Set("Float32", Napi::Number::New(env, static_cast<int>(StorageDataType::Float32)));
  type.Set("E4M3", Napi::Number::New(env, static_cast<int>(StorageDataType::E4M3)));
  return type;
}

// Runs once per environment that loads the module (the main thread and each worker thread).
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  env.SetInstanceData(new brontel_node::AddonData());
  brontel_node::installFastConversion(env);
  IndexWrapper::Init(env, exports);
  exports.Set("Space", InitSpace(env));
  exports.Set("StorageDataType", InitStorageDataType(env));
  return exports;
}

}  // namespace

NODE_API_MODULE(brontel_node, Init)
