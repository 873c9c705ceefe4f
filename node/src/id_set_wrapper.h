// IdSetWrapper: the native object behind each JavaScript IdSet, and the filter a search's
// options describe (allow, deny or filter).
//
// An IdSet is built once from its ids and immutable afterwards, so searches reuse it without
// reading or sorting the ids again; the set is shared, so a search holds it alive even if the
// JavaScript object is collected meanwhile. Objects are recognised by a type tag, never by
// `instanceof`, so no JavaScript runs while an argument is examined.
#pragma once

#include <napi.h>

#include <memory>

#include "graph/label_filter.h"
#include "id_set.h"

class IdSetWrapper : public Napi::ObjectWrap<IdSetWrapper> {
 public:
  // Defines the class IdSet in `env`, keeps its constructor in the instance data and sets it as
  // exports.IdSet.
  static void Init(Napi::Env env, Napi::Object exports);

  // new IdSet(ids): ids as search's `allow` takes them (typed_convert.h's readIds: an array of
  // numbers or an integer typed array), read and copied at once.
  explicit IdSetWrapper(const Napi::CallbackInfo& info);
  void Finalize(Napi::BasicEnv env) override;

  // The set behind `value` when it is an IdSet object, else null. Runs no JavaScript.
  static std::shared_ptr<const IdSet> setOf(napi_env env, napi_value value);

 private:
  Napi::Value GetSize(const Napi::CallbackInfo& info);
  Napi::Value ToString(const Napi::CallbackInfo& info);

  std::shared_ptr<const IdSet> set;
  // The memory reported to the garbage collector for `set`.
  int64_t reportedBytes = 0;
};

namespace brontel_node {

// The filter of a search, read from its options `allow`, `deny` and `filter` (at most one of them
// given; undefined and null count as not given):
//   allow   the ids a search may return: an IdSet, or ids as readIds takes them
//   deny    the ids it may not return, in the same forms
//   filter  a function called with an id (a number) whose truthy result allows it; it runs on the
//           calling thread in the middle of the search, which therefore runs on one thread
// Refusals, naming `method`: two of them given (TypeError "<method>() takes only one of
// 'options.allow', 'options.deny' and 'options.filter'"), a filter that is not a function
// (TypeError "<method>() expected 'options.filter' to be a function, but it is <kind>"), and what
// readIds refuses for the lists.
class SearchFilter {
 public:
  static SearchFilter read(Napi::Env env, const Napi::Value& allow, const Napi::Value& deny,
                           const Napi::Value& filter, const char* method);

  // The filter to hand the index, or null when none was given.
  const hnsw::LabelFilter* get() const { return active; }
  // True for a `filter` function: the search must run on the calling thread, and JavaScript runs
  // during it.
  bool callsJavaScript() const { return predicate != nullptr; }

 private:
  class Predicate;

  std::shared_ptr<const IdSet> set;
  std::shared_ptr<const ExcludedIds> excluded;
  std::shared_ptr<const Predicate> predicate;
  const hnsw::LabelFilter* active = nullptr;
};

}  // namespace brontel_node
