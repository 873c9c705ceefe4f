// Adding vectors: addItem and addItems.
#include "convert.h"
#include "errors.h"
#include "index_wrapper.h"

using brontel_node::guarded;
using brontel_node::throwTypeError;

Napi::Value IndexWrapper::AddItem(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    if (info.Length() < 1 || !info[0].IsArray()) {
      throwTypeError(env, "addItem() missing required argument: 'vector' (an array)");
    }
    std::vector<float> vector = brontel_node::arrayToVector(info[0].As<Napi::Array>());
    std::optional<size_t> id;
    if (info.Length() >= 2 && info[1].IsNumber()) id = brontel_node::toSize(info[1]);
    MemoryReport report(this, env);
    const size_t storedId = core()->addItem(std::move(vector), id);
    return Napi::Number::New(env, static_cast<double>(storedId));
  });
}

Napi::Value IndexWrapper::AddItems(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    if (info.Length() < 1 || !info[0].IsArray()) {
      throwTypeError(env, "addItems() missing required argument: 'vectors' (an array of arrays)");
    }
    brontel_node::Rows rows = brontel_node::arrayToRows(
        info[0].As<Napi::Array>(), "addItems() expected each element of 'vectors' to be an array");
    std::vector<size_t> ids;
    if (info.Length() >= 2 && info[1].IsArray()) {
      ids = brontel_node::arrayToIds(info[1].As<Napi::Array>());
    }
    int numThreads = -1;
    if (info.Length() >= 3 && info[2].IsNumber()) numThreads = brontel_node::toInt32(info[2]);

    MemoryReport report(this, env);
    const std::vector<size_t> stored =
        rows.isRagged ? core()->addItems(std::move(rows.ragged), std::move(ids), numThreads)
                      : core()->addItems(std::move(rows.matrix), std::move(ids), numThreads);
    return brontel_node::idsToArray(env, stored.data(), stored.size());
  });
}
