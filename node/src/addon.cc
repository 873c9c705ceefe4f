// Module registration: the class Index, the enumeration objects Space and StorageDataType, and
// the environment's context of asynchronous calls.
#include <napi.h>

#include <initializer_list>
#include <utility>

#include "addon_data.h"
#include "async_context.h"
#include "enums.h"
#include "fast_convert.h"
#include "id_set_wrapper.h"
#include "index_wrapper.h"
#include "typed_results.h"

namespace {

// An object holding each enumeration value under its name, set in the order given.
template <typename Enum>
Napi::Object enumerationObject(Napi::Env env,
                               std::initializer_list<std::pair<const char*, Enum>> members) {
  Napi::Object object = Napi::Object::New(env);
  for (const auto& [name, value] : members) {
    object.Set(name, Napi::Number::New(env, static_cast<int>(value)));
  }
  return object;
}

// Runs once per environment that loads the module (the main thread and each worker thread).
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  env.SetInstanceData(new brontel_node::AddonData());
  brontel_node::installFastConversion(env);
  brontel_node::installTypedResults(env);
  brontel_node::AsyncContext::install(env);
  IndexWrapper::Init(env, exports);
  IdSetWrapper::Init(env, exports);
  exports.Set("Space",
              enumerationObject<SpaceType>(env, {{"Euclidean", SpaceType::Euclidean},
                                                 {"Cosine", SpaceType::Cosine},
                                                 {"InnerProduct", SpaceType::InnerProduct}}));
  exports.Set("StorageDataType",
              enumerationObject<StorageDataType>(env, {{"Float8", StorageDataType::Float8},
                                                       {"Float32", StorageDataType::Float32},
                                                       {"E4M3", StorageDataType::E4M3},
                                                       {"Float16", StorageDataType::Float16},
                                                       {"BFloat16", StorageDataType::BFloat16}}));
  return exports;
}

}  // namespace

NODE_API_MODULE(brontel_node, Init)
