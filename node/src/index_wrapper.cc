// The class table, construction from options, the parameter getters and toString().
#include "index_wrapper.h"

#include <sstream>
#include <string>

#include "addon_data.h"
#include "convert.h"
#include "errors.h"
#include "index_factory.h"

using brontel_node::addonData;
using brontel_node::guarded;
using brontel_node::throwTypeError;

namespace {

struct Options {
  SpaceType space = SpaceType::Euclidean;
  int numDimensions = 0;
  size_t M = 12;
  size_t efConstruction = 200;
  size_t randomSeed = 1;
  size_t maxElements = 1;
  uint8_t storageDataType = static_cast<uint8_t>(StorageDataType::Float32);
};

// Reads the options in their fixed order; a key counts as present by the `in` test.
Options readOptions(const Napi::Object& object) {
  Options options;
  options.space = static_cast<SpaceType>(brontel_node::toEnumByte(object.Get("space")));
  options.numDimensions = brontel_node::toInt32(object.Get("numDimensions"));
  if (object.Has("M")) options.M = brontel_node::toSize(object.Get("M"));
  if (object.Has("efConstruction")) {
    options.efConstruction = brontel_node::toSize(object.Get("efConstruction"));
  }
  if (object.Has("randomSeed")) options.randomSeed = brontel_node::toSize(object.Get("randomSeed"));
  if (object.Has("maxElements")) {
    options.maxElements = brontel_node::toSize(object.Get("maxElements"));
  }
  if (object.Has("storageDataType")) {
    options.storageDataType = brontel_node::toEnumByte(object.Get("storageDataType"));
  }
  return options;
}

std::shared_ptr<Index> createIndex(Napi::Env env, const Options& options) {
  const auto storage = static_cast<StorageDataType>(options.storageDataType);
  if (!isKnownStorageType(storage)) throwTypeError(env, "Unknown storage data type received.");
  IndexParameters parameters;
  parameters.space = options.space;
  parameters.numDimensions = options.numDimensions;
  parameters.M = options.M;
  parameters.efConstruction = options.efConstruction;
  parameters.maxElements = options.maxElements;
  parameters.randomSeed = options.randomSeed;
  parameters.storageDataType = storage;
  return makeIndex(parameters);
}

Napi::Value sizeToNumber(Napi::Env env, size_t value) {
  return Napi::Number::New(env, static_cast<double>(value));
}

}  // namespace

void IndexWrapper::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(
      env, "Index",
      {
          InstanceMethod<&IndexWrapper::AddItem>("addItem"),
          InstanceMethod<&IndexWrapper::AddItems>("addItems"),
          InstanceMethod<&IndexWrapper::Query>("query"),
          InstanceMethod<&IndexWrapper::GetVector>("getVector"),
          InstanceMethod<&IndexWrapper::GetVectors>("getVectors"),
          InstanceMethod<&IndexWrapper::MarkDeleted>("markDeleted"),
          InstanceMethod<&IndexWrapper::UnmarkDeleted>("unmarkDeleted"),
          InstanceMethod<&IndexWrapper::Resize>("resize"),
          InstanceMethod<&IndexWrapper::SaveIndex>("saveIndex"),
          StaticMethod<&IndexWrapper::LoadIndex>("loadIndex"),
          InstanceMethod<&IndexWrapper::GetDistance>("getDistance"),
          InstanceMethod<&IndexWrapper::ToBuffer>("toBuffer"),
          StaticMethod<&IndexWrapper::FromBuffer>("fromBuffer"),
          InstanceMethod<&IndexWrapper::Has>("has"),
          InstanceMethod<&IndexWrapper::ToString>("toString"),
          InstanceAccessor<&IndexWrapper::GetSpace>("space"),
          InstanceAccessor<&IndexWrapper::GetNumDimensions>("numDimensions"),
          InstanceAccessor<&IndexWrapper::GetM>("M"),
          InstanceAccessor<&IndexWrapper::GetEfConstruction>("efConstruction"),
          InstanceAccessor<&IndexWrapper::GetMaxElements, &IndexWrapper::SetMaxElements>(
              "maxElements"),
          InstanceAccessor<&IndexWrapper::GetStorageDataType>("storageDataType"),
          InstanceAccessor<&IndexWrapper::GetNumElements>("numElements"),
          InstanceAccessor<&IndexWrapper::GetIds>("ids"),
          InstanceAccessor<&IndexWrapper::GetEf, &IndexWrapper::SetEf>("ef"),
          InstanceAccessor<&IndexWrapper::GetLength>("length"),
      });
  addonData(env).indexConstructor = Napi::Persistent(constructor);
  exports.Set("Index", constructor);
}

IndexWrapper::IndexWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<IndexWrapper>(info) {
  Napi::Env env = info.Env();
  guarded(env, [&] {
    brontel_node::AddonData& data = addonData(env);
    if (data.adoptedIndex) {
      index = std::move(data.adoptedIndex);
      ReportNativeMemory(env);
      return;
    }
    if (info.Length() < 1 || !(info[0].IsObject() || info[0].IsFunction())) {
      throwTypeError(env, "Index() missing required argument: 'options' (an object)");
    }
    Napi::Object object = info[0].As<Napi::Object>();
    if (!object.Has("space") || !object.Has("numDimensions")) {
      throwTypeError(env, "Index() missing required arguments: 'space' and 'numDimensions'");
    }
    index = createIndex(env, readOptions(object));
    ReportNativeMemory(env);
  });
}

Index* IndexWrapper::core() {
  if (streaming != nullptr) {
    streaming->abort();
    streaming = nullptr;
  }
  return index.get();
}

Napi::Object IndexWrapper::Adopt(Napi::Env env, std::shared_ptr<Index> loaded) {
  brontel_node::AddonData& data = addonData(env);
  data.adoptedIndex = std::move(loaded);
  try {
    Napi::Object object = data.indexConstructor.New({});
    data.adoptedIndex.reset();
    return object;
  } catch (...) {
    data.adoptedIndex.reset();
    throw;
  }
}

std::vector<float> IndexWrapper::ArrayToVector(const Napi::Array& array) {
  return brontel_node::arrayToVector(array);
}

Napi::Array IndexWrapper::VectorToArray(Napi::Env env, const std::vector<float>& vector) {
  return brontel_node::vectorToArray(env, vector.data(), vector.size());
}

Napi::Value IndexWrapper::ToString(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&]() -> Napi::Value {
    std::ostringstream text;
    text << "Index(space=" << core()->getSpaceName()
         << ", dimensions=" << core()->getNumDimensions()
         << ", storageDatatType=" << core()->getStorageDataType() << ", M=" << core()->getM()
         << ", efConstruction=" << core()->getEfConstruction()
         << ", numElements=" << core()->getNumElements()
         << ", maxElements=" << core()->getMaxElements() << ")";
    return Napi::String::New(info.Env(), text.str());
  });
}

Napi::Value IndexWrapper::GetSpace(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&]() -> Napi::Value {
    return Napi::Number::New(info.Env(), static_cast<int>(core()->getSpace()));
  });
}

Napi::Value IndexWrapper::GetNumDimensions(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&]() -> Napi::Value {
    return Napi::Number::New(info.Env(), core()->getNumDimensions());
  });
}

Napi::Value IndexWrapper::GetM(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return sizeToNumber(info.Env(), core()->getM()); });
}

Napi::Value IndexWrapper::GetEfConstruction(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return sizeToNumber(info.Env(), core()->getEfConstruction()); });
}

Napi::Value IndexWrapper::GetMaxElements(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return sizeToNumber(info.Env(), core()->getMaxElements()); });
}

Napi::Value IndexWrapper::GetStorageDataType(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&]() -> Napi::Value {
    return Napi::Number::New(info.Env(), static_cast<int>(core()->getStorageDataType()));
  });
}

Napi::Value IndexWrapper::GetNumElements(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return sizeToNumber(info.Env(), core()->getNumElements()); });
}

Napi::Value IndexWrapper::GetEf(const Napi::CallbackInfo& info) {
  return guarded(info.Env(),
                 [&]() -> Napi::Value { return Napi::Number::New(info.Env(), core()->getEF()); });
}

Napi::Value IndexWrapper::GetLength(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return sizeToNumber(info.Env(), core()->getIDsMap().size()); });
}
