// Querying: one vector or a batch.
#include <new>

#include "convert.h"
#include "errors.h"
#include "index_wrapper.h"
#include "parallel_for.h"
#include "scratch_memory.h"
#include "streamed_query.h"

using brontel_node::ArgumentKind;
using brontel_node::requireArgument;

// A first element that is a number makes the whole array one vector, answered with two flat
// arrays; anything else is read as rows and answered with one inner array per row. So [1, 2] gives
// flat results, while [[1, 2]] gives the same search wrapped in an outer array.
Napi::Value IndexWrapper::Query(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireArgument(info[0], ArgumentKind::kArray,
                  "query() missing required argument: 'vector' (an array or an array of arrays)");
  const int k = brontel_node::optionalInt32(info[1], 1);
  const int numThreads = brontel_node::optionalInt32(info[2], -1);
  long queryEf = -1;
  if (info[3].IsNumber()) queryEf = static_cast<long>(brontel_node::toInt64(info[3]));

  Index* target = stopStreamAndGetIndex();
  Napi::Array vectors = info[0].As<Napi::Array>();
  // An empty array fails the length test and continues as a batch without rows.
  if (vectors.Length() != 0 && vectors.Get(0u).IsNumber()) {
    std::vector<float> vector = brontel_node::arrayToVector(vectors);
    // Reading elements can run the caller's getters, so the index is fetched anew here instead of
    // reusing `target`.
    auto [ids, distances] = stopStreamAndGetIndex()->query(std::move(vector), k, queryEf);
    Napi::Array result = Napi::Array::New(env);
    result.Set("neighbors", brontel_node::idsToArray(env, ids.data(), ids.size()));
    result.Set("distances", brontel_node::vectorToArray(env, distances.data(), distances.size()));
    return result;
  }

  // Rows are searched while later ones are still being read when the batch is large enough.
  const size_t maxRows = vectors.Length();
  // A positive argument wins; zero or a negative one takes the index's own setting. With -1 and an
  // index set to 8, `requested` is 8.
  const int requested = numThreads > 0 ? numThreads : target->getNumThreads();
  const size_t workers = workerCount(requested > 0 ? static_cast<size_t>(requested) : 0, maxRows);
  std::unique_ptr<brontel_node::StreamedQuery> stream;
  auto* steps = dynamic_cast<SteppedQueries*>(target);
  // The cast gives null for an index that does not implement SteppedQueries, and the null test
  // must come first because `steps` is dereferenced right after it.
  if (steps != nullptr &&
      brontel_node::StreamedQuery::worthwhile(maxRows, workers, k, steps->preparedQueryBytes())) {
    try {
      stream = std::make_unique<brontel_node::StreamedQuery>(index, *steps, maxRows, k, queryEf,
                                                             workers);
    } catch (const std::bad_alloc&) {
      // Reading everything first needs none of the stream's room.
    }
  }
  brontel_node::Rows rows;
  {
    // The braces end this scope with the reading, before the stream is finished or reset below.
    StreamingScope scope(this, stream.get());
    rows = brontel_node::arrayToRows(
        vectors,
        "query() expected one- or two-dimensional input data (either a single query vector or "
        "multiple query vectors)",
        stream ? &stream->progress() : nullptr);
  }
  NDArray<size_t, 2> ids;
  NDArray<float, 2> distances;
  // Ragged rows never reach finish(). When it returns false, the else branch searches the same
  // rows from the start.
  if (stream && !rows.isRagged && stream->finish(rows.matrix)) {
    ids = std::move(stream->ids());
    distances = std::move(stream->distances());
    // Once its workers are joined, the rows' memory is kept for the next batch.
    stream.reset();
    brontel::keepScratchFloats(std::move(rows.matrix.data));
  } else {
    // The stream goes first, so that its workers are joined before the rows they may be reading
    // are moved into the query.
    stream.reset();
    target = stopStreamAndGetIndex();
    std::tie(ids, distances) = rows.isRagged
                                   ? target->query(std::move(rows.ragged), k, numThreads, queryEf)
                                   : target->query(std::move(rows.matrix), k, numThreads, queryEf);
  }
  Napi::Object result = Napi::Object::New(env);
  result.Set("neighbors",
             brontel_node::matrixToArrays(env, ids.data.data(), ids.shape[0], ids.shape[1]));
  result.Set("distances", brontel_node::matrixToArrays(env, distances.data.data(),
                                                       distances.shape[0], distances.shape[1]));
  return result;
}
