/*
 * Writes and reads the fixed header in front of a saved index. Writing and loading go field by
 * field in the same order, so a change to one needs the same change to the other. The reading
 * function handles the magic and the version itself, lets the record load the remaining fields,
 * and tests the norm last, once the space type is known.
 */
#include "metadata.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "binary_io.h"

namespace {

constexpr char kMagicBytes[4] = {'B', 'R', 'O', 'N'};
// Versions above this are taken for garbage rather than for a later format.
constexpr int32_t kLargestPlausibleVersion = 19;

std::domain_error unsupportedVersionError(int32_t version) {
  // Eight hex digits hold any 32-bit value, plus the terminator: -1 prints as ffffffff.
  char hex[9];
  std::snprintf(hex, sizeof(hex), "%x", static_cast<uint32_t>(version));
  std::string message =
      std::string("Unable to parse version of Brontel index file; found unsupported version \"0x") +
      hex + "\".";
  // Version 2 is reported as 0x2 with the hint at a newer library, version 20 as 0x14 with the
  // hint at corruption.
  if (version > kLargestPlausibleVersion) {
    message += " This index may be corrupted (or not a Brontel index).";
  } else {
    message += " A newer version of the Brontel library may be able to read this index.";
  }
  return std::domain_error(message);
}

// The inner-product transform squares the norm (sqrt(largest^2 - norm^2)), so a stored norm must
// be a finite float whose square is too.
void checkLargestNorm(const brontel::Metadata::V1& header) {
  if (header.spaceType != SpaceType::InnerProduct) return;
  const float norm = header.largestNorm;
  // NaN fails the first comparison. The square is tested because 1e20 is finite as a float while
  // its square, 1e40, exceeds the float maximum of about 3.4e38.
  if (norm >= 0.0f && std::isfinite(norm * norm)) return;
  char text[96];
  std::snprintf(text, sizeof(text), "(%g) must be a finite number from 0 to %.8g.",
                static_cast<double>(norm), static_cast<double>(std::sqrt(FLT_MAX)));
  throw std::domain_error(
      std::string("Index seems to be corrupted or unsupported. The largest vector norm in its "
                  "header ") +
      text);
}

}  // namespace

namespace brontel {
namespace Metadata {

void V1::serializeToStream(std::shared_ptr<OutputStream> stream) {
  // A refused magic shows up at the version, the next field.
  stream->write(kMagicBytes, sizeof(kMagicBytes));
  writeBinary(stream, kVersion1);
  writeBinary(stream, numDimensions);
  writeBinary(stream, spaceType);
  writeBinary(stream, storageDataType);
  writeBinary(stream, largestNorm);
  writeBinary(stream, static_cast<uint8_t>(innerProductTransform ? 1 : 0));
}

void V1::loadFromStream(std::shared_ptr<InputStream> stream) {
  readBinary(stream, numDimensions);
  readBinary(stream, spaceType);
  readBinary(stream, storageDataType);
  readBinary(stream, largestNorm);
  // Read as a byte, since a bool holding anything but 0 or 1 would be undefined behaviour.
  uint8_t transform = 0;
  readBinary(stream, transform);
  innerProductTransform = transform != 0;
}

}  // namespace Metadata
}  // namespace brontel

std::unique_ptr<brontel::Metadata::V1> readIndexHeader(std::shared_ptr<InputStream> stream) {
  if (stream->peek() != brontel::Metadata::kMagic) return nullptr;
  char magic[sizeof(kMagicBytes)];
  stream->read(magic, sizeof(magic));
  int32_t version = 0;
  readBinary(stream, version);
  // Checked before the fields are loaded, because their layout is known here for version 1 only.
  if (version != brontel::Metadata::kVersion1) throw unsupportedVersionError(version);
  auto header = std::make_unique<brontel::Metadata::V1>();
  header->loadFromStream(stream);
  checkLargestNorm(*header);
  return header;
}
