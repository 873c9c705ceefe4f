// The index header: the parameters a saved index carries in front of its graph body, so that it
// can be loaded without the caller restating them.
//
// On disk the header is 19 unpadded little-endian bytes: the magic "BRON", the signed 32-bit format
// version (1), numDimensions (signed 32-bit), spaceType (1 byte), storageDataType (1 byte),
// largestNorm (IEEE single) and innerProductTransform (1 byte, 0 or 1). The record itself does not
// keep the version: version 1 is implied by the class. docs/format.md describes the bytes.
//
// A record is owned through std::unique_ptr by one typed index and used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "enums.h"
#include "streams.h"

namespace brontel {
namespace Metadata {

// "BRON" read as a little-endian 32-bit value, as InputStream::peek() returns it.
constexpr uint32_t kMagic = 0x4E4F5242;
constexpr int32_t kVersion1 = 1;
constexpr int kHeaderSize = 19;

class V1 {
 public:
  V1() = default;
  V1(int32_t numDimensions, SpaceType spaceType, StorageDataType storageDataType, float largestNorm,
     bool innerProductTransform)
      : numDimensions(numDimensions),
        spaceType(spaceType),
        storageDataType(storageDataType),
        largestNorm(largestNorm),
        innerProductTransform(innerProductTransform) {}
  virtual ~V1() = default;

  // Writes the whole 19-byte header. Throws std::runtime_error "Failed to write N bytes to
  // stream!" when a field cannot be written.
  virtual void serializeToStream(std::shared_ptr<OutputStream> stream);
  // Reads the five fields that follow the magic and the version; the caller has consumed those
  // 8 bytes. Checks no value (an unknown space or storage type is refused by whoever uses it);
  // a non-zero transform byte means true. Throws the readBinary error on a short read.
  virtual void loadFromStream(std::shared_ptr<InputStream> stream);

  int32_t numDimensions = 0;
  SpaceType spaceType = SpaceType::Euclidean;
  StorageDataType storageDataType = StorageDataType::Float32;
  float largestNorm = 0.0f;
  bool innerProductTransform = false;
};

}  // namespace Metadata
}  // namespace brontel

// The header at the stream's current position, or nullptr (with nothing consumed) when the data
// there does not start with the magic. Throws the stream's peek error when fewer than four bytes
// remain, std::domain_error for a version other than 1 or for an InnerProduct header whose
// largest norm is negative, not finite or has a square that overflows, and the readBinary error
// when the header is cut short.
std::unique_ptr<brontel::Metadata::V1> readIndexHeader(std::shared_ptr<InputStream> stream);

namespace brontel {
namespace Metadata {
using ::readIndexHeader;
}  // namespace Metadata
}  // namespace brontel
