// State the module keeps per Node.js environment (the main thread and each worker thread that
// loads it), held as the environment's instance data and freed with the environment.
//
// Nothing here may be shared between environments: a JavaScript function or reference belongs to
// the environment that created it.
#pragma once

#include <napi.h>

#include <cstddef>
#include <memory>

class Index;

namespace brontel_node {

class AsyncContext;

struct AddonData {
  // The JavaScript class Index, used by the static loaders to create new objects.
  Napi::FunctionReference indexConstructor;
  // The JavaScript class IdSet (id_set_wrapper.h).
  Napi::FunctionReference idSetConstructor;
  // A typed index that the next run of the Index constructor adopts instead of building one from
  // options; set by the loaders just around their call of the constructor.
  std::shared_ptr<Index> adoptedIndex;
  // The fast array readers (fast_convert.h); empty when they could not be compiled.
  Napi::FunctionReference packVector;
  Napi::FunctionReference packRows;
  // The fast array builders for results (fast_convert.h); empty when they could not be compiled.
  Napi::FunctionReference unpackVector;
  Napi::FunctionReference unpackRows;
  // The typed-array results' helper (typed_results.h), empty when it could not be compiled, and
  // the reused room it copies small results from: kSmallResult ids, then kSmallResult floats, in
  // an ArrayBuffer held by `resultRoom`.
  Napi::FunctionReference idsOf;
  Napi::FunctionReference floatsOf;
  Napi::FunctionReference smallSearchResult;
  Napi::FunctionReference searchResultOf;
  Napi::Reference<Napi::ArrayBuffer> resultRoom;
  size_t* roomIds = nullptr;
  float* roomFloats = nullptr;
  // The asynchronous calls of this environment (async_context.h), made when the module is
  // loaded; it frees itself after the environment's teardown.
  AsyncContext* asyncContext = nullptr;
};

// The state of `env`; set up by the module's registration before any handler runs.
inline AddonData& addonData(Napi::Env env) { return *env.GetInstanceData<AddonData>(); }

}  // namespace brontel_node
