// The asynchronous forms: addItemsAsync, queryAsync, saveIndexAsync, toBufferAsync and the static
// loadIndexAsync and fromBufferAsync. Each reads its arguments as its synchronous form does
// (add.cc, query.cc, persistence.cc), with the same checks in the same order and the same errors,
// then hands the native part to an AsyncOperation (async_operation.h) and returns its promise. The
// argument messages are those of the synchronous handlers, which keep theirs to themselves;
// node/test/async.test.js compares every rejection with what the synchronous form throws.
//
// The operations below are general enough for other forms: an insertion takes any function that
// inserts rows through a batch observer, a read any function of the index, so that an
// asynchronous form of another call is its argument reading plus one of these. The typed-array
// forms are such: addAsync is an InsertOperation over the held Float32Array's rows, searchAsync a
// CallOperation (on the task pool for one query) whose result is search's
// {neighbors, distances, rows, k}; both keep() their typed arrays while they run.
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_context.h"
#include "async_operation.h"
#include "async_streams.h"
#include "convert.h"
#include "errors.h"
#include "id_set_wrapper.h"
#include "index_factory.h"
#include "index_wrapper.h"
#include "insertion_gate.h"
#include "mapped_file.h"
#include "metadata.h"
#include "single_search.h"
#include "streams.h"
#include "typed_convert.h"
#include "typed_index.h"
#include "typed_results.h"

using brontel_node::ArgumentKind;
using brontel_node::AsyncOperation;
using brontel_node::requireArgument;

using brontel_node::bufferOf;
using brontel_node::readPath;

namespace {

using Access = AsyncOperation::Access;
using OnAbort = AsyncOperation::OnAbort;
using Runs = AsyncOperation::Runs;
using Name = brontel_node::AsyncContext::Name;

// An operation whose native work and result are given as functions: work() on the native
// thread, build(env) for the value to resolve with. Held as they are, not as std::function, so
// that the many small searches a server makes allocate less.
template <typename Work, typename Build>
class CallOperation : public AsyncOperation {
 public:
  CallOperation(Napi::Env env, Access access, OnAbort onAbort, Runs runs, Work work, Build build)
      : AsyncOperation(env, access, onAbort, runs),
        work_(std::move(work)),
        build_(std::move(build)) {}

 private:
  void execute() override { work_(); }
  Napi::Value result(Napi::Env env) override { return build_(env); }

  Work work_;
  Build build_;
};

// A single search: as a CallOperation, whose result can also be written with others' into the
// context's room by write(room) (AsyncContext builds them together).
template <typename Work, typename Build, typename Write>
class SearchCall : public CallOperation<Work, Build> {
 public:
  SearchCall(Napi::Env env, Work work, Build build, Write write)
      : CallOperation<Work, Build>(env, Access::kShared, OnAbort::kRejectAtOnce, Runs::kOnTaskPool,
                                   std::move(work), std::move(build)),
        write_(std::move(write)) {}

 private:
  bool writeResultInto(brontel_node::ResultRoom& room) override { return write_(room); }

  Write write_;
};

template <typename Work, typename Build, typename Write>
std::unique_ptr<AsyncOperation> makeSearchCall(Napi::Env env, Work work, Build build, Write write) {
  return std::make_unique<SearchCall<Work, Build, Write>>(env, std::move(work), std::move(build),
                                                          std::move(write));
}

template <typename Work, typename Build>
std::unique_ptr<AsyncOperation> makeCall(Napi::Env env, Access access, OnAbort onAbort, Runs runs,
                                         Work work, Build build) {
  return std::make_unique<CallOperation<Work, Build>>(env, access, onAbort, runs, std::move(work),
                                                      std::move(build));
}

// A batch insertion: it has the index alone, stops between rows when aborted, lends the index to
// the searches queued behind it (insertion_gate.h) and reports the rows done as its progress.
class InsertOperation : public AsyncOperation {
 public:
  using Insert = std::function<std::vector<size_t>(brontel::BatchObserver*)>;
  using Build = std::function<Napi::Value(Napi::Env, const std::vector<size_t>&)>;
  using After = std::function<void(Napi::Env)>;

  // `rows` is the batch's row count, for progress; setRows() gives it once known.
  InsertOperation(Napi::Env env, brontel::OperationQueue& queue, size_t rows, Insert insert,
                  Build build, After after)
      : AsyncOperation(env, Access::kExclusive, OnAbort::kStopAtNextRow, Runs::kOnOwnThread),
        gate_(*this, queue),
        rows_(rows),
        insert_(std::move(insert)),
        build_(std::move(build)),
        after_(std::move(after)) {}

  void setRows(size_t rows) { rows_ = rows; }

 private:
  // The gate, telling its operation of every row.
  class Gate : public brontel::InsertionGate {
   public:
    Gate(InsertOperation& operation, brontel::OperationQueue& queue)
        : InsertionGate(queue, operation), operation_(operation) {}

   private:
    void rowDone(size_t /*done*/) noexcept override { operation_.noteProgress(); }
    InsertOperation& operation_;
  };

  void execute() override {
    gate_.restartSlice();
    stored_ = insert_(&gate_);
  }
  Napi::Value result(Napi::Env env) override { return build_(env, stored_); }
  void stopRequested() override { gate_.stop(); }
  void sharedTurnsReturned() override { gate_.sharedTurnsReturned(); }
  void progressCounts(bool finished, double& done, double& total) const override {
    total = static_cast<double>(rows_);
    done = finished ? total : static_cast<double>(gate_.rowsDone());
  }
  void afterWork(Napi::Env env) override { after_(env); }

  Gate gate_;
  size_t rows_;
  Insert insert_;
  Build build_;
  After after_;
  std::vector<size_t> stored_;
};

// What the loaders were told to expect: keys present in the options object, read in the
// synchronous loaders' order with their conversions.
struct LoadExpectations {
  bool given = false;
  bool hasStorage = false;
  bool hasSpace = false;
  bool hasDimensions = false;
  uint8_t storage = static_cast<uint8_t>(StorageDataType::Float32);
  uint8_t space = static_cast<uint8_t>(SpaceType::Euclidean);
  int32_t dimensions = 0;
};

LoadExpectations readLoadExpectations(const Napi::Object& options) {
  LoadExpectations expected;
  expected.given = true;
  expected.hasSpace = options.Has("space");
  if (expected.hasSpace) expected.space = brontel_node::toEnumByte(options.Get("space"));
  expected.hasDimensions = options.Has("numDimensions");
  if (expected.hasDimensions) {
    expected.dimensions = brontel_node::toInt32(options.Get("numDimensions"));
  }
  expected.hasStorage = options.Has("storageDataType");
  if (expected.hasStorage) {
    expected.storage = brontel_node::toEnumByte(options.Get("storageDataType"));
  }
  return expected;
}

// The loaders' refusals of options that contradict a header, in their order and words.
void checkAgainstHeader(const LoadExpectations& expected, const brontel::Metadata::V1& header) {
  if (expected.hasStorage &&
      static_cast<StorageDataType>(expected.storage) != header.storageDataType) {
    throw std::runtime_error("Provided storage data type (" +
                             toString(static_cast<StorageDataType>(expected.storage)) +
                             ") does not match the data type used in this file (" +
                             toString(header.storageDataType) + ").");
  }
  if (expected.hasSpace && static_cast<SpaceType>(expected.space) != header.spaceType) {
    throw std::runtime_error(
        "Provided space type (" + toString(static_cast<SpaceType>(expected.space)) +
        ") does not match the space type used in this file (" + toString(header.spaceType) + ").");
  }
  if (expected.hasDimensions && expected.dimensions != header.numDimensions) {
    throw std::runtime_error("Provided number of dimensions (" +
                             std::to_string(expected.dimensions) +
                             ") does not match the number of dimensions used in this file (" +
                             std::to_string(header.numDimensions) + ").");
  }
}

// A load: it reads a file or a held buffer into a new index, reporting bytes read as progress.
class LoadOperation : public AsyncOperation {
 public:
  using Open = std::function<std::shared_ptr<InputStream>()>;
  using Adopt = std::function<Napi::Value(Napi::Env, std::shared_ptr<Index>)>;

  LoadOperation(Napi::Env env, Open open, LoadExpectations expected, const char* noMetadataMessage,
                Adopt adopt)
      : AsyncOperation(env, Access::kShared, OnAbort::kRejectAtOnce, Runs::kOnOwnThread),
        open_(std::move(open)),
        expected_(expected),
        noMetadataMessage_(noMetadataMessage),
        adopt_(std::move(adopt)) {}

 private:
  void execute() override {
    auto stream = std::make_shared<brontel::CountingInputStream>(open_(), [this](uint64_t read) {
      bytesRead_.store(read, std::memory_order_relaxed);
      noteProgress();
    });
    totalBytes_.store(stream->getTotalLength(), std::memory_order_relaxed);
    std::unique_ptr<brontel::Metadata::V1> header = readIndexHeader(stream);
    if (header) {
      if (expected_.given) checkAgainstHeader(expected_, *header);
      loaded_ = loadIndexWithHeader(std::move(header), stream);
      return;
    }
    if (!expected_.given || expected_.dimensions < 1) {
      throw brontel_node::ArgumentTypeError(noMetadataMessage_);
    }
    const auto storage = static_cast<StorageDataType>(expected_.storage);
    if (!isKnownStorageType(storage)) {
      throw brontel_node::ArgumentTypeError("Unknown storage data type received.");
    }
    loaded_ = loadBareIndex(stream, storage, static_cast<SpaceType>(expected_.space),
                            expected_.dimensions, false);
  }

  Napi::Value result(Napi::Env env) override { return adopt_(env, std::move(loaded_)); }

  void progressCounts(bool finished, double& done, double& total) const override {
    const double read = static_cast<double>(bytesRead_.load(std::memory_order_relaxed));
    const long long length = totalBytes_.load(std::memory_order_relaxed);
    // A few bytes are read twice; the size of a pipe is not known until it ends.
    total = length >= 0 ? static_cast<double>(length) : (finished ? read : INFINITY);
    done = finished ? total : std::min(read, total);
  }

  Open open_;
  const LoadExpectations expected_;
  const char* const noMetadataMessage_;
  Adopt adopt_;
  std::shared_ptr<Index> loaded_;
  std::atomic<uint64_t> bytesRead_{0};
  std::atomic<long long> totalBytes_{-1};
};

// The load of the asynchronous loader `method`: its options argument read as the synchronous
// loaders read theirs (the expectations), then its signal and onProgress; the data opened by
// `open` on the native thread, the loaded index handed to `adopt` on the JavaScript thread.
std::unique_ptr<LoadOperation> makeLoad(Napi::Env env, const Napi::Value& optionsArgument,
                                        const char* method, LoadOperation::Open open,
                                        const char* noMetadataMessage, LoadOperation::Adopt adopt) {
  Napi::Object options;
  const bool hasOptions = brontel_node::readOptionsArgument(optionsArgument, method, options);
  LoadExpectations expected;
  if (hasOptions) expected = readLoadExpectations(options);
  auto operation = std::make_unique<LoadOperation>(env, std::move(open), expected,
                                                   noMetadataMessage, std::move(adopt));
  if (hasOptions) operation->readSignalAndProgress(options, method, true);
  return operation;
}

// The bytes of a value that passes Node-API's buffer test (a Buffer, another typed array or a
// DataView), in place.
void bytesIn(const Napi::Value& value, const char*& data, size_t& length) {
  void* start = nullptr;
  napi_env env = value.Env();
  if (value.IsDataView()) {
    NAPI_THROW_IF_FAILED_VOID(
        env, napi_get_dataview_info(env, value, &length, &start, nullptr, nullptr));
  } else if (value.IsTypedArray()) {
    napi_typedarray_type type = napi_uint8_array;
    size_t elements = 0;
    NAPI_THROW_IF_FAILED_VOID(
        env, napi_get_typedarray_info(env, value, &type, &elements, &start, nullptr, nullptr));
    length = value.As<Napi::TypedArray>().ByteLength();
  } else {
    NAPI_THROW_IF_FAILED_VOID(env, napi_get_buffer_info(env, value, &start, &length));
  }
  data = static_cast<const char*>(start);
}

// The options object of a typed-array method, as add and search read it: nothing for undefined,
// else an object or the TypeError "<method>() expected 'options' to be an object, but it is
// <kind>".
std::optional<Napi::Object> typedOptionsOf(const Napi::Value& value, const char* method) {
  if (value.IsUndefined()) return std::nullopt;
  if (!brontel_node::isArgumentKind(value, ArgumentKind::kObject)) {
    throw Napi::TypeError::New(value.Env(),
                               std::string(method) + "() expected 'options' to be an object, " +
                                   "but it is " + brontel_node::describeKind(value.Env(), value));
  }
  return value.As<Napi::Object>();
}

// A number option of a typed-array method read with `convert`, or `fallback` when undefined;
// else the TypeError "<method>() expected '<name>' to be a number, but it is <kind>".
template <typename T, typename Convert>
T typedNumberOr(const Napi::Value& value, T fallback, const char* method, const char* name,
                Convert convert) {
  if (value.IsUndefined()) return fallback;
  if (!value.IsNumber()) {
    throw Napi::TypeError::New(value.Env(), std::string(method) + "() expected '" + name +
                                                "' to be a number, but it is " +
                                                brontel_node::describeKind(value.Env(), value));
  }
  return convert(value);
}

Napi::Value option(const Napi::Object& options, Name name) {
  return options.Get(brontel_node::AsyncContext::name(options.Env(), name));
}

Napi::Value typedOption(const std::optional<Napi::Object>& options, Name name, Napi::Env env) {
  return options ? option(*options, name) : env.Undefined();
}

// Runs `prepare`, which reads the arguments and makes the operation, then `beforeQueueing`, and
// dispatches the operation; or returns a promise rejected with what `prepare` threw, as the
// synchronous form would have thrown it.
template <typename Prepare, typename BeforeQueueing>
Napi::Value startAsync(Napi::Env env, std::shared_ptr<brontel::OperationQueue> queue,
                       Prepare prepare, BeforeQueueing beforeQueueing) {
  std::unique_ptr<AsyncOperation> operation;
  try {
    brontel_node::guarded(env, [&] {
      operation = prepare();
      beforeQueueing();
    });
  } catch (const Napi::Error& error) {
    return brontel_node::rejectedPromise(env, error.Value());
  }
  return AsyncOperation::dispatch(std::move(operation), std::move(queue));
}

template <typename Prepare>
Napi::Value startAsync(Napi::Env env, std::shared_ptr<brontel::OperationQueue> queue,
                       Prepare prepare) {
  return startAsync(env, std::move(queue), prepare, [] {});
}

}  // namespace

Napi::Value IndexWrapper::AddItemsAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return startAsync(
      env, operations,
      [&]() -> std::unique_ptr<AsyncOperation> {
        requireArgument(info[0], ArgumentKind::kArray,
                        "addItems() missing required argument: 'vectors' (an array of arrays)");
        auto rows = std::make_shared<brontel_node::Rows>(brontel_node::arrayToRows(
            info[0].As<Napi::Array>(),
            "addItems() expected each element of 'vectors' to be an array", nullptr,
            brontel_node::RowMemory::kInPlace));
        auto ids = std::make_shared<std::vector<size_t>>();
        if (info[1].IsArray()) *ids = brontel_node::arrayToIds(info[1].As<Napi::Array>());
        Napi::Object options;
        int numThreads = -1;
        const bool hasOptions =
            brontel_node::readOptionsArgument(info[2], "addItemsAsync", options);
        if (hasOptions)
          numThreads = brontel_node::optionalInt32(option(options, Name::kNumThreads), -1);
        const size_t count = rows->isRagged ? rows->ragged.size() : rows->matrix.shape[0];
        std::shared_ptr<Index> target = index;
        auto operation = std::make_unique<InsertOperation>(
            env, *operations, count,
            [target, rows, ids, numThreads](brontel::BatchObserver* observer) {
              if (rows->inPlace) {
                return target->addItems(rows->values(), static_cast<size_t>(rows->matrix.shape[0]),
                                        rows->matrix.shape[1], std::move(*ids), numThreads,
                                        observer);
              }
              NDArray<float, 2> matrix = rows->isRagged ? vectorsToNDArray(std::move(rows->ragged))
                                                        : std::move(rows->matrix);
              return target->addItems(std::move(matrix), std::move(*ids), numThreads, observer);
            },
            [](Napi::Env e, const std::vector<size_t>& stored) {
              return brontel_node::idsToArray(e, stored.data(), stored.size());
            },
            [this](Napi::Env e) { ReportNativeMemory(e); });
        if (hasOptions) operation->readSignalAndProgress(options, "addItemsAsync", true);
        operation->keepWrapper(*this);
        return operation;
      },
      [this] { TakeTurnForHandlers(); });
}

Napi::Value IndexWrapper::QueryAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return startAsync(
      env, operations,
      [&]() -> std::unique_ptr<AsyncOperation> {
        std::unique_ptr<AsyncOperation> operation;
        requireArgument(
            info[0], ArgumentKind::kArray,
            "query() missing required argument: 'vector' (an array or an array of arrays)");
        const int k = brontel_node::optionalInt32(info[1], 1);
        Napi::Object options;
        int numThreads = -1;
        long queryEf = -1;
        const bool hasOptions = brontel_node::readOptionsArgument(info[2], "queryAsync", options);
        if (hasOptions) {
          numThreads = brontel_node::optionalInt32(option(options, Name::kNumThreads), -1);
          const Napi::Value ef = option(options, Name::kEf);
          if (ef.IsNumber()) queryEf = static_cast<long>(brontel_node::toInt64(ef));
        }
        std::shared_ptr<Index> target = index;
        Napi::Array vectors = info[0].As<Napi::Array>();
        // The vector of a single query, held by its operation's work.
        const std::vector<float>* single = nullptr;
        if (vectors.Length() != 0 && vectors.Get(0u).IsNumber()) {
          struct Single {
            std::vector<float> vector;
            std::vector<size_t> ids;
            std::vector<float> distances;
          };
          auto state = std::make_shared<Single>();
          state->vector = brontel_node::arrayToVector(vectors);
          single = &state->vector;
          operation = makeSearchCall(
              env,
              [target, state, k, queryEf] {
                // A copy, so that the vector read on the JavaScript thread is freed there: memory
                // freed by another thread than the one that took it costs both threads a lock.
                std::tie(state->ids, state->distances) = target->query(state->vector, k, queryEf);
              },
              [state](Napi::Env e) -> Napi::Value {
                Napi::Array result = Napi::Array::New(e);
                result.Set("neighbors",
                           brontel_node::idsToArray(e, state->ids.data(), state->ids.size()));
                result.Set("distances", brontel_node::vectorToArray(e, state->distances.data(),
                                                                    state->distances.size()));
                return result;
              },
              [state](brontel_node::ResultRoom& room) {
                const size_t count = state->ids.size();
                double* ids = nullptr;
                float* distances = nullptr;
                if (state->distances.size() != count ||
                    !room.add(brontel_node::ResultRoom::Kind::kQueryVector, count, ids,
                              distances)) {
                  return false;
                }
                for (size_t i = 0; i < count; ++i) {
                  ids[i] = static_cast<double>(state->ids[i]);
                  distances[i] = state->distances[i];
                }
                return true;
              });
        } else {
          struct Batch {
            brontel_node::Rows rows;
            NDArray<size_t, 2> ids;
            NDArray<float, 2> distances;
          };
          auto state = std::make_shared<Batch>();
          state->rows = brontel_node::arrayToRows(vectors,
                                                  "query() expected one- or two-dimensional input "
                                                  "data (either a single query vector or "
                                                  "multiple query vectors)");
          operation = makeCall(
              env, Access::kShared, OnAbort::kRejectAtOnce, Runs::kOnOwnThread,
              [target, state, k, numThreads, queryEf] {
                std::tie(state->ids, state->distances) =
                    state->rows.isRagged
                        ? target->query(std::move(state->rows.ragged), k, numThreads, queryEf)
                        : target->query(std::move(state->rows.matrix), k, numThreads, queryEf);
              },
              [state](Napi::Env e) -> Napi::Value {
                Napi::Object result = Napi::Object::New(e);
                result.Set("neighbors",
                           brontel_node::matrixToArrays(e, state->ids.data.data(),
                                                        state->ids.shape[0], state->ids.shape[1]));
                result.Set("distances", brontel_node::matrixToArrays(
                                            e, state->distances.data.data(),
                                            state->distances.shape[0], state->distances.shape[1]));
                return result;
              });
        }
        if (hasOptions) operation->readSignalAndProgress(options, "queryAsync", false);
        if (single != nullptr &&
            single->size() == static_cast<size_t>(target->getNumDimensions())) {
          operation->setLocality(target.get(), single->data());
        }
        operation->keepWrapper(*this);
        return operation;
      },
      [this] { TakeTurnForHandlers(); });
}

Napi::Value IndexWrapper::SaveIndexAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return startAsync(
      env, operations,
      [&]() -> std::unique_ptr<AsyncOperation> {
        requireArgument(info[0], ArgumentKind::kString,
                        "saveIndex() missing required argument: 'path' (a string)");
        auto path = std::make_shared<std::string>(readPath(env, info[0]));
        Napi::Object options;
        const bool hasOptions =
            brontel_node::readOptionsArgument(info[1], "saveIndexAsync", options);
        std::shared_ptr<Index> target = index;
        // A save that has begun replaces the file or leaves it; an abort cannot take that back.
        auto operation = makeCall(
            env, Access::kExclusive, OnAbort::kRunToTheEnd, Runs::kOnOwnThread,
            [target, path] { target->saveIndex(*path); },
            [](Napi::Env e) -> Napi::Value { return e.Undefined(); });
        if (hasOptions) operation->readSignalAndProgress(options, "saveIndexAsync", false);
        operation->keepWrapper(*this);
        return operation;
      },
      [this] { TakeTurnForHandlers(); });
}

Napi::Value IndexWrapper::ToBufferAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return startAsync(
      env, operations,
      [&]() -> std::unique_ptr<AsyncOperation> {
        Napi::Object options;
        const bool hasOptions =
            brontel_node::readOptionsArgument(info[0], "toBufferAsync", options);
        std::shared_ptr<Index> target = index;
        auto bytes = std::make_shared<std::string>();
        auto operation = makeCall(
            env, Access::kExclusive, OnAbort::kRejectAtOnce, Runs::kOnOwnThread,
            [target, bytes] {
              auto stream = std::make_shared<MemoryOutputStream>();
              target->saveIndex(stream);
              *bytes = stream->takeContents();
            },
            [bytes](Napi::Env e) { return bufferOf(e, std::move(*bytes)); });
        if (hasOptions) operation->readSignalAndProgress(options, "toBufferAsync", false);
        operation->keepWrapper(*this);
        return operation;
      },
      [this] { TakeTurnForHandlers(); });
}

Napi::Value IndexWrapper::LoadIndexAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return startAsync(env, nullptr, [&]() -> std::unique_ptr<AsyncOperation> {
    requireArgument(info[0], ArgumentKind::kString,
                    "loadIndex() missing required argument: 'path' (a string)");
    std::string path = readPath(env, info[0]);
    return makeLoad(
        env, info[1], "loadIndexAsync", [path] { return std::make_shared<FileInputStream>(path); },
        brontel_node::kFileWithoutMetadata, Adopt);
  });
}

Napi::Value IndexWrapper::ViewAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return startAsync(env, nullptr, [&]() -> std::unique_ptr<AsyncOperation> {
    requireArgument(info[0], ArgumentKind::kString,
                    "view() missing required argument: 'path' (a string)");
    std::string path = readPath(env, info[0]);
    // A load whose stream lends the mapping: the graph keeps its records in place.
    return makeLoad(
        env, info[1], "viewAsync",
        [path] {
          return std::make_shared<brontel::MappedInputStream>(brontel::MappedFile::open(path));
        },
        brontel_node::kFileWithoutMetadata, Adopt);
  });
}

Napi::Value IndexWrapper::FromBufferAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return startAsync(env, nullptr, [&]() -> std::unique_ptr<AsyncOperation> {
    requireArgument(info[0], ArgumentKind::kBuffer,
                    "fromBuffer() missing required argument: 'buffer' (a Buffer)");
    // The bytes are read where they are: the buffer is held, not copied, while the load runs.
    auto bytes = std::make_shared<std::pair<const char*, size_t>>(nullptr, 0);
    auto operation = makeLoad(
        env, info[1], "fromBufferAsync",
        [bytes] { return std::make_shared<BorrowedInputStream>(bytes->first, bytes->second); },
        brontel_node::kBufferWithoutMetadata, Adopt);
    // Found once the options are read: their getters may have detached or shrunk the buffer.
    bytesIn(info[0], bytes->first, bytes->second);
    operation->keep(info[0]);
    return operation;
  });
}

Napi::Value IndexWrapper::AddAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return startAsync(
      env, operations,
      [&]() -> std::unique_ptr<AsyncOperation> {
        // As add reads them: the kind of the vectors, ids, numThreads, and the rows last.
        const brontel_node::FloatRows::Form form =
            brontel_node::FloatRows::checkKind(env, info[0], "add", "vectors");
        const std::optional<Napi::Object> options = typedOptionsOf(info[1], "add");
        auto ids = std::make_shared<brontel_node::Ids>(brontel_node::readIds(
            env, (options ? options->Get("ids") : env.Undefined()), "add", "options.ids"));
        const int numThreads = typedNumberOr(typedOption(options, Name::kNumThreads, env), -1,
                                             "add", "options.numThreads", brontel_node::toInt32);
        std::shared_ptr<Index> target = index;
        auto rows = std::make_shared<brontel_node::FloatRows>();
        auto operation = std::make_unique<InsertOperation>(
            env, *operations, 0,
            [target, rows, ids, numThreads](brontel::BatchObserver* observer) {
              // A list given empty is a list all the same (refused for any rows).
              static const size_t kEmptyList = 0;
              const size_t* idList = !ids->isGiven         ? nullptr
                                     : ids->values.empty() ? &kEmptyList
                                                           : ids->values.data();
              std::vector<size_t> assigned(rows->rows());
              target->addRows(rows->data(), rows->rows(), idList, ids->values.size(), numThreads,
                              assigned.data(), observer);
              return assigned;
            },
            [](Napi::Env e, const std::vector<size_t>& stored) -> Napi::Value {
              brontel_node::IdResult result(e, stored.size());
              std::copy(stored.begin(), stored.end(), result.slots());
              return Napi::Value(e, result.finish());
            },
            [this](Napi::Env e) { ReportNativeMemory(e); });
        if (options) operation->readSignalAndProgress(*options, "addAsync", true);
        // The rows are held where they lie until the work ends.
        *rows = brontel_node::FloatRows::read(env, info[0], form, "add", "vectors",
                                              target->getNumDimensions(),
                                              brontel_node::RowsReader::kAdd);
        operation->setRows(rows->rows());
        operation->keep(info[0]);
        operation->keepWrapper(*this);
        return operation;
      },
      [this] { TakeTurnForHandlers(); });
}

Napi::Value IndexWrapper::SearchAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return startAsync(
      env, operations,
      [&]() -> std::unique_ptr<AsyncOperation> {
        // As search reads them: the kind of the queries, k, ef, numThreads, the filter, the rows.
        const brontel_node::FloatRows::Form form =
            brontel_node::FloatRows::checkKind(env, info[0], "search", "queries");
        const int k = typedNumberOr(info[1], 1, "search", "k", brontel_node::toInt32);
        const std::optional<Napi::Object> options = typedOptionsOf(info[2], "search");
        const long queryEf = typedNumberOr(typedOption(options, Name::kEf, env), -1L, "search",
                                           "options.ef", [](const Napi::Value& value) {
                                             return static_cast<long>(brontel_node::toInt64(value));
                                           });
        const int numThreads = typedNumberOr(typedOption(options, Name::kNumThreads, env), -1,
                                             "search", "options.numThreads", brontel_node::toInt32);
        // The filter, the rows and the results in one block, shared by the functions below.
        struct Found {
          brontel_node::SearchFilter filter;
          brontel_node::FloatRows rows;
          std::vector<size_t> ids;
          std::vector<float> distances;
          std::vector<size_t> found;
        };
        auto state = std::make_shared<Found>();
        // Read one by one, as search reads them.
        const Napi::Value allow = typedOption(options, Name::kAllow, env);
        const Napi::Value deny = typedOption(options, Name::kDeny, env);
        const Napi::Value filterFunction = typedOption(options, Name::kFilter, env);
        state->filter =
            brontel_node::SearchFilter::read(env, allow, deny, filterFunction, "search");
        const brontel_node::SearchFilter* filter = &state->filter;
        if (filter->callsJavaScript()) {
          brontel_node::throwTypeError(env,
                                       "searchAsync() cannot take 'options.filter': a filter "
                                       "function runs on the calling thread; give 'allow' or "
                                       "'deny', or use search()");
        }
        const SearchRanking ranking =
            brontel_node::readRanking(env, typedOption(options, Name::kRanking, env), "search");
        std::shared_ptr<Index> target = index;
        auto work = [target, state, filter, k, queryEf, numThreads, ranking] {
          const size_t rows = state->rows.rows();
          const hnsw::LabelFilter* labels = filter->get();
          // Refusals first, so that a huge k beyond the live elements allocates nothing.
          if (labels != nullptr) {
            target->checkSearchRows(rows, k, queryEf, labels);
          } else {
            target->checkSearchRows(rows, k, queryEf);
          }
          const size_t count = rows * static_cast<size_t>(k);
          try {
            state->ids.resize(count);
            state->distances.resize(count);
            if (labels != nullptr) state->found.resize(rows);
          } catch (const std::bad_alloc&) {
            throw std::runtime_error("Not enough memory: search failed to allocate memory");
          }
          if (ranking != SearchRanking::kDistance) {
            target->searchRows(state->rows.data(), rows, k, numThreads, queryEf, labels, ranking,
                               state->ids.data(), state->distances.data(),
                               labels != nullptr ? state->found.data() : nullptr);
          } else if (labels != nullptr) {
            target->searchRows(state->rows.data(), rows, k, numThreads, queryEf, labels,
                               state->ids.data(), state->distances.data(), state->found.data());
          } else {
            target->searchRows(state->rows.data(), rows, k, numThreads, queryEf, state->ids.data(),
                               state->distances.data());
          }
        };
        auto build = [state, filter, k](Napi::Env e) -> Napi::Value {
          brontel_node::IdResult neighbors(e, state->ids.size());
          brontel_node::FloatResult distances(e, state->distances.size());
          std::copy(state->ids.begin(), state->ids.end(), neighbors.slots());
          std::copy(state->distances.begin(), state->distances.end(), distances.data());
          if (filter->get() != nullptr) {
            neighbors.padShortRows(state->found.data(), static_cast<size_t>(k));
          }
          return Napi::Value(
              e, brontel_node::searchResult(e, neighbors, distances, state->rows.rows(), k));
        };
        // One row is written with other results; a search of no rows or several builds its own.
        auto write = [state, filter, k](brontel_node::ResultRoom& room) {
          const size_t count = state->ids.size();
          double* ids = nullptr;
          float* distances = nullptr;
          if (state->rows.rows() != 1 || state->distances.size() != count ||
              count != static_cast<size_t>(k) ||
              !room.add(brontel_node::ResultRoom::Kind::kSearchRow, count, ids, distances)) {
            return false;
          }
          // As IdResult::padShortRows: the places past the ids found become -1.
          const size_t found = filter->get() != nullptr ? state->found[0] : count;
          for (size_t i = 0; i < count; ++i) {
            ids[i] = i < found ? static_cast<double>(state->ids[i]) : -1.0;
            distances[i] = state->distances[i];
          }
          return true;
        };
        auto operation = makeSearchCall(env, work, build, write);
        operation->setRuns(Runs::kOnOwnThread);
        if (options) operation->readSignalAndProgress(*options, "searchAsync", false);
        // Read last, as search reads it; the pool takes one query, a thread of its own a batch.
        state->rows = brontel_node::FloatRows::read(env, info[0], form, "search", "queries",
                                                    target->getNumDimensions(),
                                                    brontel_node::RowsReader::kSearch);
        if (state->rows.rows() == 1) {
          operation->setRuns(Runs::kOnTaskPool);
          operation->setLocality(target.get(), state->rows.data());
          // Room for a small result taken here, so that it is freed by the thread that took it.
          if (k > 0 && static_cast<size_t>(k) <= brontel_node::kSmallResult) {
            state->ids.reserve(static_cast<size_t>(k));
            state->distances.reserve(static_cast<size_t>(k));
          }
        }
        operation->keep(info[0]);
        operation->keepWrapper(*this);
        return operation;
      },
      [this] { TakeTurnForHandlers(); });
}

Napi::Value IndexWrapper::SubmitSearch(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Napi::Value notTaken = Napi::Number::New(env, -1);
  if (!brontel_node::isFloat32Array(env, info[0])) return notTaken;
  napi_typedarray_type type = napi_float32_array;
  size_t length = 0;
  void* data = nullptr;
  napi_value buffer = nullptr;
  bool detached = false;
  if (napi_get_typedarray_info(env, info[0], &type, &length, &data, &buffer, nullptr) != napi_ok ||
      napi_is_detached_arraybuffer(env, buffer, &detached) != napi_ok) {
    brontel_node::clearPendingException(env);
    return notTaken;
  }
  if (detached || length != static_cast<size_t>(index->getNumDimensions())) return notTaken;
  // As search converts them; the general form refuses what is out of range.
  const int k = info[1].IsUndefined() ? 1 : brontel_node::toInt32(info[1]);
  const long queryEf =
      info[2].IsUndefined() ? -1L : static_cast<long>(brontel_node::toInt64(info[2]));
  const int numThreads = info[3].IsUndefined() ? -1 : brontel_node::toInt32(info[3]);
  if (k < 1 || k > brontel_node::kSingleSearchMaxK) return notTaken;
  TakeTurnForHandlers();
  const int32_t slot = brontel_node::AsyncContext::of(env).submitSearch(
      index, operations, static_cast<const float*>(data), k, queryEf, numThreads);
  return Napi::Number::New(env, slot);
}
