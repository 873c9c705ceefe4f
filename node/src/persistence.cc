// Saving to files and buffers, loading from them with or without a header, and read-only views of
// saved files.
#include <memory>
#include <string>

#include "convert.h"
#include "errors.h"
#include "index_factory.h"
#include "index_wrapper.h"
#include "mapped_file.h"
#include "metadata.h"
#include "streams.h"

using brontel_node::ArgumentKind;
using brontel_node::requireArgument;
using brontel_node::throwError;
using brontel_node::throwTypeError;

using brontel_node::bufferOf;
using brontel_node::readPath;

namespace {

// The loaders' options; `given` is false when no options object was passed.
struct LoadOptions {
  bool given = false;
  uint8_t space = static_cast<uint8_t>(SpaceType::Euclidean);
  int numDimensions = 0;
  uint8_t storageDataType = static_cast<uint8_t>(StorageDataType::Float32);
};

LoadOptions readLoadOptions(const Napi::CallbackInfo& info) {
  LoadOptions options;
  if (!brontel_node::isArgumentKind(info[1], ArgumentKind::kObject)) return options;
  options.given = true;
  Napi::Object object = info[1].As<Napi::Object>();
  brontel_node::readOption(object, "space", options.space, brontel_node::toEnumByte);
  brontel_node::readOption(object, "numDimensions", options.numDimensions, brontel_node::toInt32);
  brontel_node::readOption(object, "storageDataType", options.storageDataType,
                           brontel_node::toEnumByte);
  return options;
}

// Refuses options that contradict the header, checking each present key in a fixed order.
void checkOptionsAgainstHeader(Napi::Env env, const Napi::Object& object,
                               const brontel::Metadata::V1& header) {
  if (object.Has("storageDataType")) {
    const auto given =
        static_cast<StorageDataType>(brontel_node::toEnumByte(object.Get("storageDataType")));
    if (given != header.storageDataType) {
      throwError(env, "Provided storage data type (" + toString(given) +
                          ") does not match the data type used in this file (" +
                          toString(header.storageDataType) + ").");
    }
  }
  if (object.Has("space")) {
    const auto given = static_cast<SpaceType>(brontel_node::toEnumByte(object.Get("space")));
    if (given != header.spaceType) {
      throwError(env, "Provided space type (" + toString(given) +
                          ") does not match the space type used in this file (" +
                          toString(header.spaceType) + ").");
    }
  }
  if (object.Has("numDimensions")) {
    const auto given =
        static_cast<int32_t>(object.Get("numDimensions").As<Napi::Number>().Uint32Value());
    if (given != header.numDimensions) {
      throwError(env, "Provided number of dimensions (" + std::to_string(given) +
                          ") does not match the number of dimensions used in this file (" +
                          std::to_string(header.numDimensions) + ").");
    }
  }
}

// Reads an index from `stream`, choosing the typed index by the header or, without one, by the
// options; `noMetadataMessage` is the TypeError text for data that has neither.
std::shared_ptr<Index> loadFromStream(const Napi::CallbackInfo& info, const LoadOptions& options,
                                      std::shared_ptr<InputStream> stream,
                                      const char* noMetadataMessage) {
  Napi::Env env = info.Env();
  std::unique_ptr<brontel::Metadata::V1> header = readIndexHeader(stream);
  if (header) {
    if (options.given) checkOptionsAgainstHeader(env, info[1].As<Napi::Object>(), *header);
    return loadIndexWithHeader(std::move(header), stream);
  }
  if (!options.given || options.numDimensions < 1) throwTypeError(env, noMetadataMessage);
  const auto storage = static_cast<StorageDataType>(options.storageDataType);
  if (!isKnownStorageType(storage)) throwTypeError(env, "Unknown storage data type received.");
  return loadBareIndex(stream, storage, static_cast<SpaceType>(options.space),
                       options.numDimensions, false);
}

// The bytes of a value that passes Node-API's buffer test (a Buffer, any other typed array, or a
// DataView, whose bytes the buffer call cannot read: "Invalid argument"), in place.
void bytesOf(const Napi::Value& value, const char*& start, size_t& length) {
  if (value.IsDataView()) {
    Napi::DataView view = value.As<Napi::DataView>();
    start = static_cast<const char*>(view.ArrayBuffer().Data()) + view.ByteOffset();
    length = view.ByteLength();
  } else {
    Napi::Buffer<char> buffer = value.As<Napi::Buffer<char>>();
    start = buffer.Data();
    length = buffer.Length();
  }
}

}  // namespace

Napi::Value IndexWrapper::SaveIndex(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireArgument(info[0], ArgumentKind::kString,
                  "saveIndex() missing required argument: 'path' (a string)");
  stopStreamAndGetIndex()->saveIndex(readPath(env, info[0]));
  return env.Undefined();
}

Napi::Value IndexWrapper::ToBuffer(const Napi::CallbackInfo& info) {
  auto stream = std::make_shared<MemoryOutputStream>();
  stopStreamAndGetIndex()->saveIndex(stream);
  return bufferOf(info.Env(), stream->takeContents());
}

Napi::Value IndexWrapper::LoadIndex(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireArgument(info[0], ArgumentKind::kString,
                  "loadIndex() missing required argument: 'path' (a string)");
  const std::string path = readPath(env, info[0]);
  const LoadOptions options = readLoadOptions(info);
  auto stream = std::make_shared<FileInputStream>(path);
  return Adopt(env, loadFromStream(info, options, stream, brontel_node::kFileWithoutMetadata));
}

Napi::Value IndexWrapper::FromBuffer(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireArgument(info[0], ArgumentKind::kBuffer,
                  "fromBuffer() missing required argument: 'buffer' (a Buffer)");
  // Without an options object no JavaScript runs until the load ends, so the bytes are read in
  // place and copied once, by the loader. Reading options runs the caller's code (getters, proxy
  // traps), which could change or detach the buffer: the bytes are then copied first, as they
  // were when the call began.
  const bool withOptions = brontel_node::isArgumentKind(info[1], ArgumentKind::kObject);
  const char* start = nullptr;
  size_t length = 0;
  bytesOf(info[0], start, length);
  std::shared_ptr<InputStream> stream;
  if (withOptions) {
    stream = std::make_shared<MemoryInputStream>(length == 0 ? std::string()
                                                             : std::string(start, length));
  } else {
    stream = std::make_shared<BorrowedInputStream>(start, length);
  }
  const LoadOptions options = readLoadOptions(info);
  return Adopt(env, loadFromStream(info, options, stream, brontel_node::kBufferWithoutMetadata));
}

Napi::Value IndexWrapper::View(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireArgument(info[0], ArgumentKind::kString,
                  "view() missing required argument: 'path' (a string)");
  const std::string path = readPath(env, info[0]);
  const LoadOptions options = readLoadOptions(info);
  auto stream = std::make_shared<brontel::MappedInputStream>(brontel::MappedFile::open(path));
  return Adopt(env, loadFromStream(info, options, stream, brontel_node::kFileWithoutMetadata));
}
