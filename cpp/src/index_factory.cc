/*
 * Turns a storage type known only at run time into a concrete index class: visitStorageType passes
 * a generic lambda a tag whose Type is constructed and returned as an Index. Stream and
 * mapped-file loads both end in loadIndexWithHeader; new and bare indexes are constructed
 * directly.
 */
#include "index_factory.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "mapped_file.h"
#include "storage_types.h"
#include "typed_index.h"

bool isKnownStorageType(StorageDataType type) {
  for (StorageDataType known : kStorageDataTypes) {
    if (known == type) return true;
  }
  return false;
}

std::unique_ptr<Index> makeIndex(const IndexParameters& p) {
  // The explicit return type gives every instantiation the same result type; otherwise each would
  // return its own unique_ptr<Typed>.
  return visitStorageType(p.storageDataType, [&](auto tag) -> std::unique_ptr<Index> {
    using Typed = typename decltype(tag)::Type;
    return std::make_unique<Typed>(p.space, p.numDimensions, p.M, p.efConstruction, p.maxElements,
                                   p.randomSeed, p.innerProductTransform);
  });
}

std::unique_ptr<Index> loadIndexWithHeader(std::unique_ptr<brontel::Metadata::V1> header,
                                           std::shared_ptr<InputStream> stream) {
  // Must precede the switch on storage type, which dereferences the header.
  if (!header) {
    throw std::domain_error(
        "The provided file contains no Brontel parameter metadata. Please "
        "specify the number of "
        "dimensions, SpaceType, and StorageDataType that this index contains.");
  }
  return visitStorageType(header->storageDataType, [&](auto tag) -> std::unique_ptr<Index> {
    using Typed = typename decltype(tag)::Type;
    // Moves from the captured stream, so the lambda may run only once per call.
    return std::make_unique<Typed>(*header, std::move(stream));
  });
}

std::unique_ptr<Index> loadIndexFromStream(std::shared_ptr<InputStream> stream) {
  // Reading the header first leaves the stream at the graph body, where the typed constructor
  // starts.
  std::unique_ptr<brontel::Metadata::V1> header = readIndexHeader(stream);
  return loadIndexWithHeader(std::move(header), std::move(stream));
}

std::unique_ptr<Index> loadBareIndex(std::shared_ptr<InputStream> stream, StorageDataType storage,
                                     SpaceType space, int numDimensions, bool searchOnly) {
  return visitStorageType(storage, [&](auto tag) -> std::unique_ptr<Index> {
    using Typed = typename decltype(tag)::Type;
    return std::make_unique<Typed>(std::move(stream), space, numDimensions, searchOnly);
  });
}

std::unique_ptr<Index> viewIndexFile(const std::string& path) {
  return loadIndexFromStream(
      std::make_shared<brontel::MappedInputStream>(brontel::MappedFile::open(path)));
}
