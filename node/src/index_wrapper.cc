// The class table, construction from options, the parameter getters and toString().
#include "index_wrapper.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "addon_data.h"
#include "async_context.h"
#include "convert.h"
#include "errors.h"
#include "index_factory.h"

using brontel_node::addonData;
using brontel_node::ArgumentKind;
using brontel_node::guarded;
using brontel_node::readOption;
using brontel_node::requireArgument;
using brontel_node::throwTypeError;
using brontel_node::toEnumByte;
using brontel_node::toInt32;
using brontel_node::toSize;

namespace {

// Construction options after conversion. The values set here stay in force for the optional keys
// the caller leaves out; `space` and `numDimensions` are overwritten on each read, since the
// constructor refuses an object without them.
struct Options {
  SpaceType space = SpaceType::Euclidean;
  int numDimensions = 0;
  size_t M = 12;
  size_t efConstruction = 200;
  size_t randomSeed = 1;
  size_t maxElements = 1;
  uint8_t storageDataType = static_cast<uint8_t>(StorageDataType::Float32);
};

// Reads the options in their fixed order; a key counts as present by the `in` test.
Options readOptions(const Napi::Object& object) {
  Options options;
  // Each Get can run a getter of the caller, so this order is visible from JavaScript and also
  // decides which bad option is reported first.
  options.space = static_cast<SpaceType>(toEnumByte(object.Get("space")));
  options.numDimensions = toInt32(object.Get("numDimensions"));
  readOption(object, "M", options.M, toSize);
  readOption(object, "efConstruction", options.efConstruction, toSize);
  readOption(object, "randomSeed", options.randomSeed, toSize);
  readOption(object, "maxElements", options.maxElements, toSize);
  // Kept as a plain byte here; createIndex decides whether it names a storage type.
  readOption(object, "storageDataType", options.storageDataType, toEnumByte);
  return options;
}

// Builds the typed index from options already converted. The storage type is checked before
// makeIndex is reached, so an unknown byte ends in a TypeError with nothing allocated for the
// index.
std::shared_ptr<Index> createIndex(Napi::Env env, const Options& options) {
  const auto storage = static_cast<StorageDataType>(options.storageDataType);
  if (!isKnownStorageType(storage)) throwTypeError(env, "Unknown storage data type received.");
  IndexParameters parameters;
  parameters.space = options.space;
  parameters.numDimensions = options.numDimensions;
  parameters.M = options.M;
  parameters.efConstruction = options.efConstruction;
  parameters.maxElements = options.maxElements;
  parameters.randomSeed = options.randomSeed;
  parameters.storageDataType = storage;
  return makeIndex(parameters);
}

// Marks the objects that wrap an IndexWrapper.
const napi_type_tag kIndexTag = {0x6272'6f6e'7465'6c2dULL, 0x696e'6465'7800'0001ULL};

// JavaScript numbers are doubles, so a count comes out exact up to 2^53 and is rounded to a nearby
// double beyond that.
Napi::Value sizeToNumber(Napi::Env env, size_t value) {
  return Napi::Number::New(env, static_cast<double>(value));
}

}  // namespace

// The scope stands outside guarded, so it covers argument conversion as well as the index work,
// and ends after the handler's error has been dealt with. Handlers nest when a getter calls back
// into the same index: if addItems reads an array whose getter asks for numElements, the depth
// goes 1, 2, 1 and currentWork goes from kWaitsFor to kRunsBeside and back. A turn taken on the
// way is given back when the depth reaches 0.
template <Napi::Value (IndexWrapper::*Method)(const Napi::CallbackInfo&),
          IndexWrapper::AsyncWork work>
Napi::Value IndexWrapper::GuardedMethod(const Napi::CallbackInfo& info) {
  HandlerScope scope(this, work);
  return guarded(info.Env(), [&] { return (this->*Method)(info); });
}

// Setters change the index, so they have no kRunsBeside form: each waits for the queued work.
template <void (IndexWrapper::*Setter)(const Napi::CallbackInfo&, const Napi::Value&)>
void IndexWrapper::GuardedSetter(const Napi::CallbackInfo& info, const Napi::Value& value) {
  HandlerScope scope(this, AsyncWork::kWaitsFor);
  guarded(info.Env(), [&] { (this->*Setter)(info, value); });
}

// Static methods have no wrapper, hence no HandlerScope and no turn to take.
template <Napi::Value (*Function)(const Napi::CallbackInfo&)>
Napi::Value IndexWrapper::GuardedStatic(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return Function(info); });
}

void IndexWrapper::Init(Napi::Env env, Napi::Object exports) {
  using W = IndexWrapper;
  constexpr AsyncWork beside = AsyncWork::kRunsBeside;
  // Made first: a function cannot be a member of the class table, and is set on the prototype
  // after it, where the table would have put it.
  const Napi::Value fastSearchAsync = FastSearchAsync(env);
  // Entries marked `beside` answer without waiting for queued work. `length` and `ids` are left
  // unmarked although `numElements` is marked: GetLength reads the id map, which is not among the
  // counts that can be read beside running work.
  std::vector<Napi::ClassPropertyDescriptor<W>> members = {
      InstanceMethod<&W::GuardedMethod<&W::AddItem>>("addItem"),
      InstanceMethod<&W::GuardedMethod<&W::AddItems>>("addItems"),
      InstanceMethod<&W::GuardedMethod<&W::Query>>("query"),
      InstanceMethod<&W::GuardedMethod<&W::GetVector>>("getVector"),
      InstanceMethod<&W::GuardedMethod<&W::GetVectors>>("getVectors"),
      InstanceMethod<&W::GuardedMethod<&W::MarkDeleted>>("markDeleted"),
      InstanceMethod<&W::GuardedMethod<&W::UnmarkDeleted>>("unmarkDeleted"),
      InstanceMethod<&W::GuardedMethod<&W::Resize>>("resize"),
      InstanceMethod<&W::GuardedMethod<&W::SaveIndex>>("saveIndex"),
      StaticMethod<&W::GuardedStatic<&W::LoadIndex>>("loadIndex"),
      InstanceMethod<&W::GuardedMethod<&W::GetDistance>>("getDistance"),
      InstanceMethod<&W::GuardedMethod<&W::ToBuffer>>("toBuffer"),
      StaticMethod<&W::GuardedStatic<&W::FromBuffer>>("fromBuffer"),
      InstanceMethod<&W::GuardedMethod<&W::Has>>("has"),
      InstanceMethod<&W::GuardedMethod<&W::ToString, beside>>("toString"),
      InstanceAccessor<&W::GuardedMethod<&W::GetSpace, beside>>("space"),
      InstanceAccessor<&W::GuardedMethod<&W::GetNumDimensions, beside>>("numDimensions"),
      InstanceAccessor<&W::GuardedMethod<&W::GetM, beside>>("M"),
      InstanceAccessor<&W::GuardedMethod<&W::GetEfConstruction, beside>>("efConstruction"),
      InstanceAccessor<&W::GuardedMethod<&W::GetMaxElements, beside>,
                       &W::GuardedSetter<&W::SetMaxElements>>("maxElements"),
      InstanceAccessor<&W::GuardedMethod<&W::GetStorageDataType, beside>>("storageDataType"),
      InstanceAccessor<&W::GuardedMethod<&W::GetNumElements, beside>>("numElements"),
      InstanceAccessor<&W::GuardedMethod<&W::GetIds>>("ids"),
      InstanceAccessor<&W::GuardedMethod<&W::GetEf, beside>, &W::GuardedSetter<&W::SetEf>>("ef"),
      InstanceAccessor<&W::GuardedMethod<&W::GetLength>>("length"),
      InstanceMethod<&W::GuardedMethod<&W::Add>>("add"),
      InstanceMethod<&W::GuardedMethod<&W::Search>>("search"),
      InstanceMethod<&W::GuardedMethod<&W::ReadVectors>>("readVectors"),
      InstanceMethod<&W::GuardedMethod<&W::AddItemsAsync>>("addItemsAsync"),
      InstanceMethod<&W::GuardedMethod<&W::QueryAsync>>("queryAsync"),
      InstanceMethod<&W::GuardedMethod<&W::SaveIndexAsync>>("saveIndexAsync"),
      InstanceMethod<&W::GuardedMethod<&W::ToBufferAsync>>("toBufferAsync"),
      StaticMethod<&W::GuardedStatic<&W::LoadIndexAsync>>("loadIndexAsync"),
      StaticMethod<&W::GuardedStatic<&W::FromBufferAsync>>("fromBufferAsync"),
      StaticMethod<&W::GuardedStatic<&W::View>>("view"),
      StaticMethod<&W::GuardedStatic<&W::ViewAsync>>("viewAsync"),
      InstanceMethod<&W::GuardedMethod<&W::AddAsync>>("addAsync"),
  };
  // Exactly one of the two routes defines searchAsync: this table entry when the fast function
  // could not be made, or the prototype property below when it could.
  if (fastSearchAsync.IsEmpty()) {
    members.push_back(InstanceMethod<&W::GuardedMethod<&W::SearchAsync>>("searchAsync"));
  }
  Napi::Function constructor = DefineClass(env, "Index", members);
  if (!fastSearchAsync.IsEmpty()) {
    constructor.Get("prototype")
        .As<Napi::Object>()
        .DefineProperty(Napi::PropertyDescriptor::Value("searchAsync", fastSearchAsync));
  }
  // The persistent reference keeps the constructor alive for Adopt, which creates objects from
  // native code long after Init has returned. Being instance data, it belongs to this environment
  // alone.
  addonData(env).indexConstructor = Napi::Persistent(constructor);
  exports.Set("Index", constructor);
}

IndexWrapper::IndexWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<IndexWrapper>(info) {
  Napi::Env env = info.Env();
  guarded(env, [&] {
    // The tag goes on before anything can fail or return, so adopted and newly built objects alike
    // are recognised by WrapperOf.
    NAPI_THROW_IF_FAILED_VOID(env, napi_type_tag_object(env, info.This(), &kIndexTag));
    brontel_node::AddonData& data = addonData(env);
    // Set when Adopt is the caller. It passes no arguments, so this branch must come before the
    // check for `options`.
    if (data.adoptedIndex) {
      // Moving empties the slot, so the next construction reads its options again instead of
      // sharing this index.
      index = std::move(data.adoptedIndex);
      ReportNativeMemory(env);
      return;
    }
    requireArgument(info[0], ArgumentKind::kObject,
                    "Index() missing required argument: 'options' (an object)");
    Napi::Object object = info[0].As<Napi::Object>();
    if (!object.Has("space") || !object.Has("numDimensions")) {
      throwTypeError(env, "Index() missing required arguments: 'space' and 'numDimensions'");
    }
    index = createIndex(env, readOptions(object));
    ReportNativeMemory(env);
  });
}

// The tag is checked before Unwrap because Unwrap casts whatever native pointer the object
// carries; on an object of another native class that would yield a pointer of the wrong type.
IndexWrapper* IndexWrapper::WrapperOf(const Napi::Value& value) {
  if (!value.IsObject()) return nullptr;
  bool tagged = false;
  if (napi_check_object_type_tag(value.Env(), value, &kIndexTag, &tagged) != napi_ok || !tagged) {
    // A failed check may leave an exception pending, which would disturb the callers, as they
    // treat null as an ordinary answer and go on to make their own result or error.
    brontel_node::clearPendingException(value.Env());
    return nullptr;
  }
  return Unwrap(value.As<Napi::Object>());
}

// Makes two free functions, which must find the wrapper from their receiver themselves, and hands
// both to the async context. Without a context the returned value stays empty, which Init takes as
// the sign to use the class table.
Napi::Value IndexWrapper::FastSearchAsync(Napi::Env env) {
  using W = IndexWrapper;
  Napi::Function submit = Napi::Function::New(
      env,
      [](const Napi::CallbackInfo& info) -> Napi::Value {
        W* wrapper = WrapperOf(info.This());
        // The same answer as SubmitSearch gives for a call it cannot take, so a wrong receiver
        // goes on to `general`, which refuses it with a TypeError.
        if (wrapper == nullptr) return Napi::Number::New(info.Env(), -1);
        // Goes through GuardedMethod like a table entry, so the handler depth and turn are kept
        // here too.
        return wrapper->GuardedMethod<&W::SubmitSearch>(info);
      },
      "submit");
  Napi::Function general = Napi::Function::New(
      env,
      [](const Napi::CallbackInfo& info) -> Napi::Value {
        W* wrapper = WrapperOf(info.This());
        // As Node-API's own methods refuse another receiver.
        if (wrapper == nullptr) throwTypeError(info.Env(), "Illegal invocation");
        return wrapper->GuardedMethod<&W::SearchAsync>(info);
      },
      "searchAsync");
  Napi::Value method;
  if (brontel_node::AsyncContext* context = addonData(env).asyncContext) {
    method = context->makeSearchAsync(env, submit, general);
  }
  return method;
}

Index* IndexWrapper::stopStreamAndGetIndex() {
  // Comes first, and applies to kRunsBeside handlers too: the search that called the filter is
  // still on this thread's stack, so nothing may be aborted or waited for on its behalf.
  if (filtering) {
    throw Napi::Error::New(Env(),
                           "An index cannot be used from inside the filter of its own search.");
  }
  // Clearing the pointer keeps a later call in the same handler from aborting the stream twice;
  // StreamingScope compares pointers and then leaves the field alone.
  if (streaming != nullptr) {
    streaming->abort();
    streaming = nullptr;
  }
  // A turn already held must not be requested again, as it is exclusive and would wait for itself.
  // Outside a handler none is taken, because the HandlerScope destructor is what releases it.
  if (currentWork == AsyncWork::kWaitsFor && !holdsTurn && handlerDepth > 0) {
    // Only this thread queues work on the index: an empty queue stays empty until it does.
    if (operations->idle()) {
      // Remembered so that TakeTurnForHandlers can still claim a turn if a getter queues work
      // before this handler returns.
      usesIndexUnqueued = true;
      return index.get();
    }
    // A worker terminated meanwhile must not wait for the work ahead to end.
    napi_env env = Env();
    if (!handlerTurn.acquireUnless(*operations, std::chrono::milliseconds(10),
                                   [env] { return !brontel_node::canRunJavaScript(env); })) {
      throw Napi::Error::New(Env(), "The environment is stopping.");
    }
    // Set after the wait has succeeded; when it was given up, the throw above leaves this false
    // and HandlerScope releases nothing.
    holdsTurn = true;
  }
  return index.get();
}

// Does nothing when no running handler uses the index unqueued, or when the turn is already held,
// so several asynchronous calls from one getter acquire it once. The outermost HandlerScope gives
// it back.
void IndexWrapper::TakeTurnForHandlers() {
  if (!usesIndexUnqueued || holdsTurn) return;
  handlerTurn.acquire(*operations);
  holdsTurn = true;
}

// A native pointer cannot be passed as a JavaScript argument, so the index travels through the
// instance data: stored here, then picked up by the constructor that New runs.
Napi::Object IndexWrapper::Adopt(Napi::Env env, std::shared_ptr<Index> loaded) {
  brontel_node::AddonData& data = addonData(env);
  data.adoptedIndex = std::move(loaded);
  try {
    Napi::Object object = data.indexConstructor.New({});
    data.adoptedIndex.reset();
    return object;
  } catch (...) {
    // If construction failed before the constructor took the index, a leftover would be adopted by
    // the next `new Index(options)`, whose options would then be ignored.
    data.adoptedIndex.reset();
    throw;
  }
}

// Runs beside queued work and reads the values one after another, so they need not all describe
// the same moment.
Napi::Value IndexWrapper::ToString(const Napi::CallbackInfo& info) {
  const Index* target = stopStreamAndGetIndex();
  std::ostringstream text;
  text << "Index(space=" << target->getSpaceName() << ", dimensions=" << target->getNumDimensions()
       << ", storageDatatType=" << target->getStorageDataType() << ", M=" << target->getM()
       << ", efConstruction=" << target->getEfConstruction()
       << ", numElements=" << target->getNumElements()
       << ", maxElements=" << target->getMaxElements() << ")";
  return Napi::String::New(info.Env(), text.str());
}

// The enum's number, in the form the `space` option accepts.
Napi::Value IndexWrapper::GetSpace(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<int>(stopStreamAndGetIndex()->getSpace()));
}

Napi::Value IndexWrapper::GetNumDimensions(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), stopStreamAndGetIndex()->getNumDimensions());
}

Napi::Value IndexWrapper::GetM(const Napi::CallbackInfo& info) {
  return sizeToNumber(info.Env(), stopStreamAndGetIndex()->getM());
}

Napi::Value IndexWrapper::GetEfConstruction(const Napi::CallbackInfo& info) {
  return sizeToNumber(info.Env(), stopStreamAndGetIndex()->getEfConstruction());
}

Napi::Value IndexWrapper::GetMaxElements(const Napi::CallbackInfo& info) {
  return sizeToNumber(info.Env(), stopStreamAndGetIndex()->getMaxElements());
}

Napi::Value IndexWrapper::GetStorageDataType(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(),
                           static_cast<int>(stopStreamAndGetIndex()->getStorageDataType()));
}

Napi::Value IndexWrapper::GetNumElements(const Napi::CallbackInfo& info) {
  return sizeToNumber(info.Env(), stopStreamAndGetIndex()->getNumElements());
}

Napi::Value IndexWrapper::GetEf(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), stopStreamAndGetIndex()->getEF());
}

// Counts the entries of the id map, and waits its turn because queued work may be changing that
// map.
Napi::Value IndexWrapper::GetLength(const Napi::CallbackInfo& info) {
  return sizeToNumber(info.Env(), stopStreamAndGetIndex()->getIDsMap().size());
}
