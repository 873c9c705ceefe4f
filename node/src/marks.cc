// Deletion marks, capacity and the default query breadth.
#include "convert.h"
#include "errors.h"
#include "index_wrapper.h"

using brontel_node::ArgumentKind;
using brontel_node::requireArgument;

Napi::Value IndexWrapper::MarkDeleted(const Napi::CallbackInfo& info) {
  requireArgument(info[0], ArgumentKind::kNumber,
                  "markDeleted() missing required argument: 'id' (a number)");
  // The index is reached before the id is converted, since C++17 evaluates the object expression
  // ahead of the argument. The id is already known to be a number, so converting it runs no caller
  // code in between.
  stopStreamAndGetIndex()->markDeleted(brontel_node::toSize(info[0]));
  return info.Env().Undefined();
}

Napi::Value IndexWrapper::UnmarkDeleted(const Napi::CallbackInfo& info) {
  requireArgument(info[0], ArgumentKind::kNumber,
                  "unmarkDeleted() missing required argument: 'id' (a number)");
  stopStreamAndGetIndex()->unmarkDeleted(brontel_node::toSize(info[0]));
  return info.Env().Undefined();
}

Napi::Value IndexWrapper::Resize(const Napi::CallbackInfo& info) {
  requireArgument(info[0], ArgumentKind::kNumber,
                  "resize() missing required argument: 'newSize' (a number)");
  // Declared before the resize so that its destructor runs after it, and also when the resize
  // throws; the collector then hears of whatever capacity the index ended up with.
  MemoryReport report(this, info.Env());
  stopStreamAndGetIndex()->resizeIndex(brontel_node::toSize(info[0]));
  return info.Env().Undefined();
}

// Assigning 500 to maxElements takes the same path as resize(500), memory report included.
void IndexWrapper::SetMaxElements(const Napi::CallbackInfo& info, const Napi::Value& value) {
  requireArgument(value, ArgumentKind::kNumber, "maxElements must be set to a number");
  MemoryReport report(this, info.Env());
  stopStreamAndGetIndex()->resizeIndex(brontel_node::toSize(value));
}

// Waits its turn as the resizes do, but needs no MemoryReport, which serves calls that can change
// the capacity.
void IndexWrapper::SetEf(const Napi::CallbackInfo& /*info*/, const Napi::Value& value) {
  requireArgument(value, ArgumentKind::kNumber, "ef must be set to a number");
  stopStreamAndGetIndex()->setEF(brontel_node::toSize(value));
}
