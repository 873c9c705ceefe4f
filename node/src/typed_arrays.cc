// The typed-array methods: add, search and readVectors. Vectors and results cross as typed
// arrays, read and written where they lie (typed_convert.h), beside the methods of the other
// files that take and give arrays of numbers.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "addon_data.h"
#include "convert.h"
#include "errors.h"
#include "id_set_wrapper.h"
#include "index_wrapper.h"
#include "typed_convert.h"
#include "typed_results.h"

using brontel_node::describeKind;
using brontel_node::FloatRows;
using brontel_node::RowsReader;

namespace {

// The options object of a method, or nothing for undefined. Anything else: the TypeError
// "<method>() expected 'options' to be an object, but it is <kind>".
std::optional<Napi::Object> optionsOf(const Napi::Value& value, const char* method) {
  if (value.IsUndefined()) return std::nullopt;
  if (!brontel_node::isArgumentKind(value, brontel_node::ArgumentKind::kObject)) {
    throw Napi::TypeError::New(
        value.Env(), std::string(method) + "() expected 'options' to be an object, but it is " +
                         describeKind(value.Env(), value));
  }
  return value.As<Napi::Object>();
}

// A number argument or option read with `convert`, or `fallback` when it is undefined. Any other
// value: the TypeError "<method>() expected '<name>' to be a number, but it is <kind>".
template <typename T, typename Convert>
T numberOr(const Napi::Value& value, T fallback, const char* method, const char* name,
           Convert convert) {
  const napi_valuetype type = value.Type();
  if (type == napi_undefined) return fallback;
  if (type != napi_number) {
    throw Napi::TypeError::New(value.Env(), std::string(method) + "() expected '" + name +
                                                "' to be a number, but it is " +
                                                describeKind(value.Env(), value));
  }
  return convert(value);
}

// The option `name` of `options`, undefined without options. Runs the caller's getters.
Napi::Value optionOf(const std::optional<Napi::Object>& options, const char* name, Napi::Env env) {
  return options ? options->Get(name) : env.Undefined();
}

// The longest ranking string quoted whole in a refusal.
constexpr size_t kQuotedRankingLength = 32;

}  // namespace

SearchRanking brontel_node::readRanking(Napi::Env env, const Napi::Value& value,
                                        const char* method) {
  if (value.IsUndefined()) return SearchRanking::kDistance;
  const std::string expected =
      std::string(method) +
      "() expected 'options.ranking' to be \"distance\" or \"cosine\", but it is ";
  if (!value.IsString()) throw Napi::TypeError::New(env, expected + describeKind(env, value));
  std::string text = value.As<Napi::String>().Utf8Value();
  if (text == "distance") return SearchRanking::kDistance;
  if (text == "cosine") return SearchRanking::kCosine;
  if (text.size() > kQuotedRankingLength) text = text.substr(0, kQuotedRankingLength) + "...";
  throw Napi::Error::New(env, expected + "\"" + text + "\".");
}

Napi::Value IndexWrapper::Add(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const FloatRows::Form form = FloatRows::checkKind(env, info[0], "add", "vectors");
  const std::optional<Napi::Object> options = optionsOf(info[1], "add");
  // Read in this order: ids, then numThreads (each may run getters), then the vectors last.
  const brontel_node::Ids ids =
      brontel_node::readIds(env, optionOf(options, "ids", env), "add", "options.ids");
  const int numThreads = numberOr(optionOf(options, "numThreads", env), -1, "add",
                                  "options.numThreads", brontel_node::toInt32);

  Index* target = stopStreamAndGetIndex();
  const FloatRows rows = FloatRows::read(env, info[0], form, "add", "vectors",
                                         target->getNumDimensions(), RowsReader::kAdd);
  // A list given empty is a list all the same (refused for any rows), so it needs a pointer too.
  static const size_t kEmptyList = 0;
  const size_t* idList = !ids.isGiven         ? nullptr
                         : ids.values.empty() ? &kEmptyList
                                              : ids.values.data();
  brontel_node::IdResult assigned(env, rows.rows());
  MemoryReport report(this, env);
  target->addRows(rows.data(), rows.rows(), idList, ids.values.size(), numThreads,
                  assigned.slots());
  return Napi::Value(env, assigned.finish());
}

Napi::Value IndexWrapper::Search(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const FloatRows::Form form = FloatRows::checkKind(env, info[0], "search", "queries");
  const int k = numberOr(info[1], 1, "search", "k", brontel_node::toInt32);
  const std::optional<Napi::Object> options = optionsOf(info[2], "search");
  const long queryEf = numberOr(
      optionOf(options, "ef", env), -1L, "search", "options.ef",
      [](const Napi::Value& value) { return static_cast<long>(brontel_node::toInt64(value)); });
  const int numThreads = numberOr(optionOf(options, "numThreads", env), -1, "search",
                                  "options.numThreads", brontel_node::toInt32);
  // Read one by one: the order of a call's arguments is the compiler's.
  const Napi::Value allow = optionOf(options, "allow", env);
  const Napi::Value deny = optionOf(options, "deny", env);
  const Napi::Value filterFunction = optionOf(options, "filter", env);
  const brontel_node::SearchFilter filter =
      brontel_node::SearchFilter::read(env, allow, deny, filterFunction, "search");
  const SearchRanking ranking =
      brontel_node::readRanking(env, optionOf(options, "ranking", env), "search");

  Index* target = stopStreamAndGetIndex();
  target->checkRanking(ranking);
  const FloatRows rows = FloatRows::read(env, info[0], form, "search", "queries",
                                         target->getNumDimensions(), RowsReader::kSearch);
  if (filter.get() != nullptr || ranking != SearchRanking::kDistance)
    return SearchFiltered(env, target, rows, k, queryEf, numThreads, filter, ranking);
  // Refusals first, so that a huge k beyond the live elements allocates nothing.
  target->checkSearchRows(rows.rows(), k, queryEf);
  const size_t count = rows.rows() * static_cast<size_t>(k);
  brontel_node::IdResult neighbors(env, count);
  brontel_node::FloatResult distances(env, count);
  target->searchRows(rows.data(), rows.rows(), k, numThreads, queryEf, neighbors.slots(),
                     distances.data());
  return Napi::Value(env, brontel_node::searchResult(env, neighbors, distances, rows.rows(), k));
}

Napi::Value IndexWrapper::SearchFiltered(Napi::Env env, Index* target, const FloatRows& rows, int k,
                                         long queryEf, int numThreads,
                                         const brontel_node::SearchFilter& filter,
                                         SearchRanking ranking) {
  target->checkSearchRows(rows.rows(), k, queryEf, filter.get());
  const size_t count = rows.rows() * static_cast<size_t>(k);
  // Rows are full unless a filter says otherwise: without one (a ranking alone), found is left.
  std::vector<size_t> found(rows.rows(), static_cast<size_t>(k));
  if (!filter.callsJavaScript()) {
    brontel_node::IdResult neighbors(env, count);
    brontel_node::FloatResult distances(env, count);
    target->searchRows(rows.data(), rows.rows(), k, numThreads, queryEf, filter.get(), ranking,
                       neighbors.slots(), distances.data(), found.data());
    neighbors.padShortRows(found.data(), static_cast<size_t>(k));
    return Napi::Value(env, brontel_node::searchResult(env, neighbors, distances, rows.rows(), k));
  }
  // JavaScript runs in the middle of this search, so nothing it can reach is borrowed: the rows
  // are copied (it could detach their buffer), the results wait in native memory (it may search
  // another index, which uses the reused result room), and this index refuses every use meanwhile.
  const size_t columns = static_cast<size_t>(target->getNumDimensions());
  const std::vector<float> queries(rows.data(), rows.data() + rows.rows() * columns);
  std::vector<size_t> ids(count);
  std::vector<float> foundDistances(count);
  {
    const FilterScope scope(this);
    target->searchRows(queries.data(), rows.rows(), k, 1, queryEf, filter.get(), ranking,
                       ids.data(), foundDistances.data(), found.data());
  }
  brontel_node::IdResult neighbors(env, count);
  brontel_node::FloatResult distances(env, count);
  std::copy(ids.begin(), ids.end(), neighbors.slots());
  std::copy(foundDistances.begin(), foundDistances.end(), distances.data());
  neighbors.padShortRows(found.data(), static_cast<size_t>(k));
  return Napi::Value(env, brontel_node::searchResult(env, neighbors, distances, rows.rows(), k));
}

Napi::Value IndexWrapper::ReadVectors(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const brontel_node::Ids ids = brontel_node::readIds(env, info[0], "readVectors", "ids");
  if (!ids.isGiven) {
    throw Napi::TypeError::New(
        env,
        "readVectors() missing required argument: 'ids' (an array of numbers, a Float64Array, "
        "Uint32Array, Int32Array, BigUint64Array or BigInt64Array)");
  }
  Index* target = stopStreamAndGetIndex();
  const int numDimensions = target->getNumDimensions();
  if (info[1].IsUndefined()) {
    brontel_node::FloatResult vectors(env, ids.values.size() * static_cast<size_t>(numDimensions));
    target->readVectors(ids.values.data(), ids.values.size(), vectors.data());
    return Napi::Value(env, vectors.finish());
  }
  float* data = nullptr;
  brontel_node::float32Room(env, info[1], ids.values.size(), numDimensions, &data);
  target->readVectors(ids.values.data(), ids.values.size(), data);
  return info[1];
}
