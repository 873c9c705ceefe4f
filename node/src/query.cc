// Querying: one vector or a batch.
#include "convert.h"
#include "errors.h"
#include "index_wrapper.h"

using brontel_node::guarded;
using brontel_node::throwTypeError;

Napi::Value IndexWrapper::Query(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    if (info.Length() < 1 || !info[0].IsArray()) {
      throwTypeError(
          env, "query() missing required argument: 'vector' (an array or an array of arrays)");
    }
    int k = 1;
    if (info.Length() >= 2 && info[1].IsNumber()) k = brontel_node::toInt32(info[1]);
    int numThreads = -1;
    if (info.Length() >= 3 && info[2].IsNumber()) numThreads = brontel_node::toInt32(info[2]);
    long queryEf = -1;
    if (info.Length() >= 4 && info[3].IsNumber()) {
      queryEf = static_cast<long>(brontel_node::toInt64(info[3]));
    }

    Napi::Array vectors = info[0].As<Napi::Array>();
    if (vectors.Length() != 0 && vectors.Get(0u).IsNumber()) {
      std::vector<float> vector = brontel_node::arrayToVector(vectors);
      auto [ids, distances] = index->query(std::move(vector), k, queryEf);
      Napi::Array result = Napi::Array::New(env);
      result.Set("neighbors", brontel_node::idsToArray(env, ids.data(), ids.size()));
      result.Set("distances", brontel_node::vectorToArray(env, distances.data(), distances.size()));
      return result;
    }

    brontel_node::Rows rows = brontel_node::arrayToRows(
        vectors,
        "query() expected one- or two-dimensional input data (either a single query vector or "
        "multiple query vectors)");
    auto [ids, distances] = rows.isRagged
                                ? index->query(std::move(rows.ragged), k, numThreads, queryEf)
                                : index->query(std::move(rows.matrix), k, numThreads, queryEf);
    Napi::Object result = Napi::Object::New(env);
    result.Set("neighbors",
               brontel_node::matrixToArrays(env, ids.data.data(), ids.shape[0], ids.shape[1]));
    result.Set("distances", brontel_node::matrixToArrays(env, distances.data.data(),
                                                         distances.shape[0], distances.shape[1]));
    return result;
  });
}
