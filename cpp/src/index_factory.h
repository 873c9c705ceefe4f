// Making and loading indexes of a storage type chosen at run time. The binding and the tools
// reach typed indexes only through these functions and the Index interface.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "enums.h"
#include "index.h"
#include "metadata.h"
#include "streams.h"

// What a new index is made of; the defaults are the binding's.
struct IndexParameters {
  SpaceType space = SpaceType::Euclidean;
  int numDimensions = 0;
  size_t M = 12;
  size_t efConstruction = 200;
  size_t maxElements = 1;
  size_t randomSeed = 1;
  StorageDataType storageDataType = StorageDataType::Float32;
  // Off only for tests and bare bodies: the inner-product space without the extra dimension.
  bool innerProductTransform = true;
};

// True for a storage type the factory can make (callers that must refuse other values with their
// own message ask first).
bool isKnownStorageType(StorageDataType type);

// An empty index. Throws std::domain_error "Unknown storage data type: N" for an unknown storage
// type, and what the typed index constructor throws for the other parameters.
std::unique_ptr<Index> makeIndex(const IndexParameters& parameters);

// A typed index of the header's storage type whose graph body is read from `stream`, positioned
// just after the header. Throws std::domain_error when `header` is empty ("The provided file
// contains no Brontel parameter metadata. ...") or names an unknown storage type ("Unknown
// storage data type: N"), and whatever the graph loader throws for a bad body.
std::unique_ptr<Index> loadIndexWithHeader(std::unique_ptr<brontel::Metadata::V1> header,
                                           std::shared_ptr<InputStream> stream);

// Reads the header at the stream's position, then does what loadIndexWithHeader does. Data
// without a header is refused with the missing-metadata std::domain_error.
std::unique_ptr<Index> loadIndexFromStream(std::shared_ptr<InputStream> stream);

// An index whose bare graph body (no header) is read from `stream`, with the space, dimensions
// and storage type the caller gives; the inner-product transform is off. Throws what makeIndex
// and the graph loader throw.
std::unique_ptr<Index> loadBareIndex(std::shared_ptr<InputStream> stream, StorageDataType storage,
                                     SpaceType space, int numDimensions, bool searchOnly);

// A read-only view of the index saved at `path` (with its header): the file is mapped
// (mapped_file.h) and checked as loadIndexFromStream checks it, with the same errors, and its
// records are searched in place. Every change is refused (graph_store.h, "Read-only views").
std::unique_ptr<Index> viewIndexFile(const std::string& path);
