// The IdSet class and the reading of a search's filter options.
#include "id_set_wrapper.h"

#include <string>
#include <utility>

#include "addon_data.h"
#include "errors.h"
#include "typed_convert.h"

using brontel_node::addonData;
using brontel_node::guarded;

namespace {

// Marks IdSet objects, so that an argument is recognised without running JavaScript.
constexpr napi_type_tag kIdSetTag = {0x6272'6f6e'7465'6c2dULL, 0x6964'2d73'6574'0001ULL};

// Worded to stand inside the parentheses of the constructor's missing-argument message.
constexpr char kIdsKinds[] =
    "an array of numbers, a Float64Array, Uint32Array, Int32Array, BigUint64Array or "
    "BigInt64Array";

}  // namespace

void IdSetWrapper::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(env, "IdSet",
                                           {
                                               InstanceAccessor<&IdSetWrapper::GetSize>("size"),
                                               InstanceMethod<&IdSetWrapper::ToString>("toString"),
                                           });
  // The local handle ends with the current handle scope; the persistent reference keeps the class
  // reachable afterwards.
  addonData(env).idSetConstructor = Napi::Persistent(constructor);
  exports.Set("IdSet", constructor);
}

// The order of the steps carries the guarantees. The ids are read and checked before anything is
// stored, the object is tagged after `set` is filled, so setOf cannot return the set of a
// half-built object, and memory is reported last, so an earlier failure leaves reportedBytes at 0
// and Finalize subtracts nothing.
IdSetWrapper::IdSetWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<IdSetWrapper>(info) {
  Napi::Env env = info.Env();
  guarded(env, [&] {
    brontel_node::Ids ids = brontel_node::readIds(env, info[0], "IdSet", "ids");
    if (!ids.isGiven) {
      throw Napi::TypeError::New(
          env, std::string("IdSet() missing required argument: 'ids' (") + kIdsKinds + ")");
    }
    set = std::make_shared<const IdSet>(std::move(ids.values));
    // This is the plain C call, which returns a status instead of throwing, so a failure is turned
    // into an exception by hand.
    if (napi_type_tag_object(env, info.This(), &kIdSetTag) != napi_ok) throw Napi::Error::New(env);
    reportedBytes = static_cast<int64_t>(set->memoryBytes());
    // The ids live outside the JavaScript heap. Without this report the collector would weigh the
    // object by its small wrapper alone.
    Napi::MemoryManagement::AdjustExternalMemory(env, reportedBytes);
  });
}

// Takes back exactly the amount the constructor reported, and zeroes it so that a repeated call
// subtracts nothing. A search still sharing `set` keeps the ids themselves alive beyond this
// point.
void IdSetWrapper::Finalize(Napi::BasicEnv env) {
  if (reportedBytes != 0) {
    Napi::MemoryManagement::AdjustExternalMemory(env, -reportedBytes);
    reportedBytes = 0;
  }
}

// A failed step gives null instead of an error, which lets SearchFilter::read go on to treat the
// value as a plain list. The returned pointer shares ownership with the wrapper.
std::shared_ptr<const IdSet> IdSetWrapper::setOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  // Primitives and functions are turned away here, before the tag check, which expects an object.
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_object) return nullptr;
  bool tagged = false;
  if (napi_check_object_type_tag(env, value, &kIdSetTag, &tagged) != napi_ok || !tagged) {
    return nullptr;
  }
  IdSetWrapper* wrapper = nullptr;
  // The cast is valid only because the tag matched: objects of other native classes, Index among
  // them, also unwrap to a pointer, but to a different type.
  if (napi_unwrap(env, value, reinterpret_cast<void**>(&wrapper)) != napi_ok ||
      wrapper == nullptr) {
    return nullptr;
  }
  return wrapper->set;
}

Napi::Value IdSetWrapper::GetSize(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(set->size()));
}

Napi::Value IdSetWrapper::ToString(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), "IdSet(size=" + std::to_string(set->size()) + ")");
}

namespace brontel_node {

// A `filter` function as a LabelFilter. Called on the JavaScript thread only (the search runs on
// it); each call gets a handle scope of its own, so a long search does not pile up handles. An
// exception the function throws leaves allows() as the Napi::Error carrying it.
class SearchFilter::Predicate : public hnsw::LabelFilter {
 public:
  Predicate(Napi::Env env, Napi::Function function)
      : env_(env), function_(Napi::Persistent(function)) {}

  bool allows(hnsw::labeltype label) const override {
    Napi::HandleScope scope(env_);
    const Napi::Value verdict =
        function_.Call(env_.Undefined(), {Napi::Number::New(env_, static_cast<double>(label))});
    // Ordinary truthiness decides: 0, NaN, null and an empty string refuse the id, while an object
    // allows it, even a Promise. The bool is taken out before the handle scope closes.
    return verdict.ToBoolean().Value();
  }

 private:
  Napi::Env env_;
  Napi::FunctionReference function_;
};

SearchFilter SearchFilter::read(Napi::Env env, const Napi::Value& allow, const Napi::Value& deny,
                                const Napi::Value& filter, const char* method) {
  auto given = [](const Napi::Value& value) { return !value.IsUndefined() && !value.IsNull(); };
  const bool hasAllow = given(allow);
  const bool hasDeny = given(deny);
  const bool hasFilter = given(filter);
  SearchFilter result;
  if (hasAllow + hasDeny + hasFilter == 0) return result;
  // The flags add up as integers: `allow` with `filter` gives 1 + 0 + 1 = 2 and is refused. An
  // empty array counts as given.
  if (hasAllow + hasDeny + hasFilter > 1) {
    throw Napi::TypeError::New(env, std::string(method) +
                                        "() takes only one of 'options.allow', 'options.deny' "
                                        "and 'options.filter'");
  }
  if (hasFilter) {
    if (!filter.IsFunction()) {
      throw Napi::TypeError::New(env, std::string(method) +
                                          "() expected 'options.filter' to be a function, but it "
                                          "is " +
                                          describeKind(env, filter));
    }
    result.predicate = std::make_shared<const Predicate>(env, filter.As<Napi::Function>());
    // `active` points into an object that a shared_ptr member owns, so it stays valid when the
    // SearchFilter is copied or moved.
    result.active = result.predicate.get();
    return result;
  }
  const Napi::Value& list = hasAllow ? allow : deny;
  const char* name = hasAllow ? "options.allow" : "options.deny";
  result.set = IdSetWrapper::setOf(env, list);
  if (result.set == nullptr) {
    // isGiven needs no test here, since `list` is neither undefined nor null by now.
    Ids ids = readIds(env, list, method, name);
    result.set = std::make_shared<const IdSet>(std::move(ids.values));
  }
  if (hasAllow) {
    result.active = result.set.get();
  } else {
    // `set` stays filled beside `excluded`, so the denied ids live as long as this filter.
    result.excluded = std::make_shared<const ExcludedIds>(*result.set);
    result.active = result.excluded.get();
  }
  return result;
}

}  // namespace brontel_node
