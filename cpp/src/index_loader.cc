/*
 * Reads a saved index's header, then picks by its storage type the TypedIndex instance to build
 * from that header and the rest of the stream; a missing header passes between the two functions
 * as a null pointer and becomes an exception in the one that builds.
 */
#include "index_loader.h"

#include <ratio>
#include <stdexcept>
#include <string>

#include "e4m3.h"
#include "typed_index.h"

std::unique_ptr<Index> loadTypedIndexFromMetadata(std::unique_ptr<brontel::Metadata::V1> header,
                                                  std::shared_ptr<InputStream> stream) {
  if (!header) {
    throw std::domain_error(
        "The provided file contains no Brontel parameter metadata. Please "
        "specify the number of "
        "dimensions, SpaceType, and StorageDataType that this index contains.");
  }
  switch (header->storageDataType) {
    case StorageDataType::Float32:
      return std::make_unique<TypedIndex<float, float, std::ratio<1, 1>>>(*header,
                                                                          std::move(stream));
    case StorageDataType::E4M3:
      return std::make_unique<TypedIndex<float, E4M3, std::ratio<1, 1>>>(*header,
                                                                         std::move(stream));
    case StorageDataType::Float8:
      return std::make_unique<TypedIndex<float, signed char, std::ratio<1, 127>>>(
          *header, std::move(stream));
  }
  // Reached when the storage byte matches no case above, since loading the header does not check
  // it; the cast makes the message show a number.
  throw std::domain_error("Unknown storage data type: " +
                          std::to_string(static_cast<int>(header->storageDataType)));
}

std::unique_ptr<Index> loadTypedIndexFromStream(std::shared_ptr<InputStream> stream) {
  // Has to run before the build, because it leaves the stream at the graph body.
  std::unique_ptr<brontel::Metadata::V1> header = readIndexHeader(stream);
  return loadTypedIndexFromMetadata(std::move(header), std::move(stream));
}
