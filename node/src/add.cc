// Adding vectors: addItem and addItems.
#include "convert.h"
#include "errors.h"
#include "index_wrapper.h"

using brontel_node::ArgumentKind;
using brontel_node::requireArgument;

Napi::Value IndexWrapper::AddItem(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireArgument(info[0], ArgumentKind::kArray,
                  "addItem() missing required argument: 'vector' (an array)");
  // The array is converted before the stream is stopped, so an exception from the conversion
  // leaves the stream as it was.
  std::vector<float> vector = brontel_node::arrayToVector(info[0].As<Napi::Array>());
  std::optional<size_t> id;
  // A second argument that is not a number leaves id empty instead of raising an error; the
  // returned storedId tells the caller which id was used.
  if (info[1].IsNumber()) id = brontel_node::toSize(info[1]);
  MemoryReport report(this, env);
  const size_t storedId = stopStreamAndGetIndex()->addItem(std::move(vector), id);
  return Napi::Number::New(env, static_cast<double>(storedId));
}

Napi::Value IndexWrapper::AddItems(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireArgument(info[0], ArgumentKind::kArray,
                  "addItems() missing required argument: 'vectors' (an array of arrays)");
  brontel_node::Rows rows = brontel_node::arrayToRows(
      info[0].As<Napi::Array>(), "addItems() expected each element of 'vectors' to be an array",
      nullptr, brontel_node::RowMemory::kInPlace);
  std::vector<size_t> ids;
  if (info[1].IsArray()) ids = brontel_node::arrayToIds(info[1].As<Napi::Array>());
  const int numThreads = brontel_node::optionalInt32(info[2], -1);

  MemoryReport report(this, env);
  Index* target = stopStreamAndGetIndex();
  // One branch of the conditional is evaluated, so ids is moved once although three branches name
  // it. Rows held in place go in as a pointer with shape[0] and shape[1], e.g. 3 and 4 for three
  // rows of four floats; ragged rows and the plain matrix are moved.
  const std::vector<size_t> stored =
      rows.isRagged  ? target->addItems(std::move(rows.ragged), std::move(ids), numThreads)
      : rows.inPlace ? target->addItems(rows.values(), static_cast<size_t>(rows.matrix.shape[0]),
                                        rows.matrix.shape[1], std::move(ids), numThreads, nullptr)
                     : target->addItems(std::move(rows.matrix), std::move(ids), numThreads);
  return brontel_node::idsToArray(env, stored.data(), stored.size());
}
