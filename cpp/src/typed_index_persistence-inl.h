// Template bodies of TypedIndex (typed_index.h) for saving (header record, then graph body, on
// one stream) and for building an index from saved data.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "typed_index-inl.h"

// Both constructors start from the graphless constructor and then hand the stream to loadGraph,
// which fills in the graph, the next id and the norms. Saving runs the other way: the header
// record is refreshed from the live fields and written ahead of the graph. The header-taking
// constructor gets its header already parsed, so its stream must stand at the graph body. Loading
// happens only during construction; the loadIndex members of an existing index throw.
template <typename dist_t, typename data_t, typename scalefactor>
TypedIndex<dist_t, data_t, scalefactor>::TypedIndex(std::shared_ptr<InputStream> stream,
                                                    SpaceType space, int numDimensions,
                                                    bool searchOnly)
    : TypedIndex(WithoutGraph{}, space, numDimensions, false) {
  loadGraph(std::move(stream), searchOnly);
}

template <typename dist_t, typename data_t, typename scalefactor>
TypedIndex<dist_t, data_t, scalefactor>::TypedIndex(const brontel::Metadata::V1& header,
                                                    std::shared_ptr<InputStream> stream)
    : TypedIndex(WithoutGraph{}, header.spaceType, header.numDimensions,
                 header.innerProductTransform) {
  // Checked before the stream is touched, since the graph's vectors are read as data_t: a Float8
  // header given to an E4M3 index throws here.
  if (header.storageDataType != storageDataType<data_t>()) {
    throw std::domain_error("A header for " + toString(header.storageDataType) +
                            " storage cannot describe an index of " +
                            toString(storageDataType<data_t>()) + " storage.");
  }
  loadGraph(std::move(stream), false);
  // The value comes from the header, not from the graph, and a later saveIndex writes it out
  // again.
  largestNorm = header.largestNorm;
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::loadGraph(std::shared_ptr<InputStream> stream,
                                                        bool searchOnly) try {
  // Loaded into a local first, so a read that throws leaves the graph member as it was.
  auto loaded = std::make_unique<Graph>(searchOnly);
  loaded->loadIndex(std::move(stream), distanceSpace.get(), 0);
  graph = std::move(loaded);
  // Read from the new graph, so it must follow the move: 200 loaded elements give a nextId of 200.
  nextId = static_cast<size_t>(graph->cur_element_count);
  // The norms are not part of the file: they follow from the vectors.
  rebuildEncodedNorms();
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("loadIndex");
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::saveIndex(std::shared_ptr<OutputStream> stream) {
  // The record holds its own copies, so both are brought up to date before it is serialized.
  headerRecord->largestNorm = largestNorm.load();
  headerRecord->innerProductTransform = innerProductTransform;
  headerRecord->serializeToStream(stream);
  graph->saveIndex(stream);
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::saveIndex(const std::string& path) {
  saveToFile(path, [this](const std::shared_ptr<OutputStream>& stream) { saveIndex(stream); });
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::loadIndex(const std::string&, bool) {
  throw std::runtime_error("Not implemented.");
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::loadIndex(std::shared_ptr<InputStream>, bool) {
  throw std::runtime_error("Not implemented.");
}
