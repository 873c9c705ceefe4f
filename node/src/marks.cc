// Deletion marks, capacity and the default query breadth.
#include "convert.h"
#include "errors.h"
#include "index_wrapper.h"

using brontel_node::guarded;
using brontel_node::throwTypeError;

Napi::Value IndexWrapper::MarkDeleted(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&]() -> Napi::Value {
    if (info.Length() < 1 || !info[0].IsNumber()) {
      throwTypeError(info.Env(), "markDeleted() missing required argument: 'id' (a number)");
    }
    core()->markDeleted(brontel_node::toSize(info[0]));
    return info.Env().Undefined();
  });
}

Napi::Value IndexWrapper::UnmarkDeleted(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&]() -> Napi::Value {
    if (info.Length() < 1 || !info[0].IsNumber()) {
      throwTypeError(info.Env(), "unmarkDeleted() missing required argument: 'id' (a number)");
    }
    core()->unmarkDeleted(brontel_node::toSize(info[0]));
    return info.Env().Undefined();
  });
}

Napi::Value IndexWrapper::Resize(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&]() -> Napi::Value {
    if (info.Length() < 1 || !info[0].IsNumber()) {
      throwTypeError(info.Env(), "resize() missing required argument: 'newSize' (a number)");
    }
    MemoryReport report(this, info.Env());
    core()->resizeIndex(brontel_node::toSize(info[0]));
    return info.Env().Undefined();
  });
}

void IndexWrapper::SetMaxElements(const Napi::CallbackInfo& info, const Napi::Value& value) {
  guarded(info.Env(), [&] {
    if (!value.IsNumber()) throwTypeError(info.Env(), "maxElements must be set to a number");
    MemoryReport report(this, info.Env());
    core()->resizeIndex(brontel_node::toSize(value));
  });
}

void IndexWrapper::SetEf(const Napi::CallbackInfo& info, const Napi::Value& value) {
  guarded(info.Env(), [&] {
    if (!value.IsNumber()) throwTypeError(info.Env(), "ef must be set to a number");
    core()->setEF(brontel_node::toSize(value));
  });
}
