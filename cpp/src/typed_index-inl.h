// Template bodies of TypedIndex (typed_index.h): construction, parameters, deletion marks and
// capacity, and the conversion into the storage type that insertion and queries share. Included
// by the other typed_index_*-inl.h files and by typed_index.cc, which makes the instantiations;
// no other file needs it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "conversion.h"
#include "graph/float_spaces.h"
#include "parallel_for.h"
#include "spaces16.h"
#include "spaces8.h"
#include "typed_index.h"

namespace typed_index_internal {

// What an operation throws in place of std::bad_alloc, so that every allocation failure reads as
// the others do ("Not enough memory: ...").
inline std::runtime_error outOfMemoryError(const std::string& operation) {
  // `operation` is the subject of the sentence: "saving" gives "Not enough memory: saving failed
  // to allocate memory".
  return std::runtime_error("Not enough memory: " + operation + " failed to allocate memory");
}

inline std::runtime_error numDimensionsError(int numDimensions) {
  return std::runtime_error("The number of dimensions must be between 1 and " +
                            std::to_string(kMaxNumDimensions) + ", but " +
                            std::to_string(numDimensions) + " was given.");
}

// Copies `count` floats into float storage, or converts them into a one-byte storage type (with
// its range check).
template <typename data_t, typename scalefactor>
void convertFloats(const float* input, data_t* output, size_t count) {
  // Chosen at compile time, so the converting call is not instantiated for float storage. `output`
  // must have room for `count` values, and for the one-byte types `count` must fit in an int.
  if constexpr (std::is_same<data_t, float>::value) {
    std::copy(input, input + count, output);
  } else {
    floatToDataType<data_t, scalefactor>(input, output, static_cast<int>(count));
  }
}

// An array whose shape promises more values than it holds would be read past its end.
inline void checkArrayShape(const NDArray<float, 2>& vectors) {
  const long long rows = vectors.shape[0];
  const long long columns = vectors.shape[1];
  // Negative sizes are refused before the multiplication, because as unsigned values they could
  // wrap to a small product: -1 by -1 would give 1 and pass. More values than the shape needs are
  // accepted: 3 by 4 needs 12, so 11 values throw and 13 pass.
  if (rows < 0 || columns < 0 ||
      static_cast<unsigned long long>(rows) * static_cast<unsigned long long>(columns) >
          vectors.data.size()) {
    throw std::invalid_argument("An array of shape " + std::to_string(rows) + " by " +
                                std::to_string(columns) + " cannot hold only " +
                                std::to_string(vectors.data.size()) + " values.");
  }
}

// ParallelFor(start, end, workers, fn), with one worker run directly on this thread.
template <typename Function>
void forEachRow(size_t start, size_t end, size_t workers, Function fn) {
  // `fn` receives the row and a worker number, which picks that worker's part of a RowScratch. The
  // direct loop passes worker 0, so scratch made for one worker is enough, and an exception from
  // `fn` leaves the loop at that row.
  if (workers > 1) {
    ParallelFor(start, end, workers, fn);
    return;
  }
  for (size_t row = start; row < end; ++row) fn(row, size_t{0});
}

// Room for one row per worker of a batch, as floats and in the storage type. The floats start at
// 0, so the inner-product dimension of a slice that is never written there stays 0.
template <typename data_t>
class RowScratch {
 public:
  // Both buffers get their full size here and are not resized later, so the pointers handed out
  // stay valid as long as the object lives.
  RowScratch(size_t rowLength, size_t workers)
      : rowLength_(rowLength), floats_(rowLength * workers, 0.0f), stored_(rowLength * workers) {}
  // Workers get disjoint slices and so need no lock: with rows of 5 values, worker 0 has values 0
  // to 4 and worker 2 has 10 to 14. `worker` must be below the count given to the constructor.
  float* floats(size_t worker) { return floats_.data() + worker * rowLength_; }
  data_t* stored(size_t worker) { return stored_.data() + worker * rowLength_; }

 private:
  size_t rowLength_;
  std::vector<float> floats_;
  std::vector<data_t> stored_;
};

// Storage types whose rounding moves stored norms far enough from 1 to change a cosine order: their
// Cosine indexes keep EncodedNorms.
template <typename data_t>
constexpr bool kKeepsEncodedNorms =
    std::is_same<data_t, signed char>::value || std::is_same<data_t, E4M3>::value;

// 1 / |v| of a stored vector of a type with kKeepsEncodedNorms (spaces8.h).
inline float reciprocalNorm(const signed char* vector, size_t dim) {
  return hnsw::float8ReciprocalNorm(vector, dim);
}
inline float reciprocalNorm(const E4M3* vector, size_t dim) {
  return hnsw::e4m3ReciprocalNorm(vector, dim);
}

}  // namespace typed_index_internal

template <typename dist_t, typename data_t, typename scalefactor>
TypedIndex<dist_t, data_t, scalefactor>::TypedIndex(SpaceType space, int numDimensions, size_t M,
                                                    size_t efConstruction, size_t maxElements,
                                                    size_t randomSeed, bool innerProductTransform)
    : TypedIndex(WithoutGraph{}, space, numDimensions, innerProductTransform) {
  // The delegated constructor has already checked the arguments and built distanceSpace, which the
  // graph is constructed over.
  graph = std::make_unique<Graph>(distanceSpace.get(), maxElements, M, efConstruction, randomSeed);
  graph->ef_ = configuredEf;
  // On a new graph this loop has no elements to measure, but for a Cosine index of a type with
  // kKeepsEncodedNorms it creates the table that measureStoredVector() writes to.
  rebuildEncodedNorms();
}

template <typename dist_t, typename data_t, typename scalefactor>
TypedIndex<dist_t, data_t, scalefactor>::TypedIndex(WithoutGraph, SpaceType space,
                                                    int numDimensions, bool innerProductTransform)
    : space(space), numDimensions(numDimensions) {
  // An enum can hold a number that is none of its named values. Such a value has to be stopped
  // here, because the switch below has no default case and would leave distanceSpace null.
  if (space != SpaceType::Euclidean && space != SpaceType::InnerProduct &&
      space != SpaceType::Cosine) {
    throw std::runtime_error("Space must be one of Euclidean, InnerProduct, or Cosine.");
  }
  if (numDimensions < 1 || numDimensions > kMaxNumDimensions) {
    throw typed_index_internal::numDimensionsError(numDimensions);
  }

  headerRecord = std::make_unique<brontel::Metadata::V1>(
      numDimensions, space, storageDataType<data_t>(), 0.0f, space == SpaceType::InnerProduct);
  largestNorm = 0.0f;
  const size_t dimensions = static_cast<size_t>(numDimensions);
  switch (space) {
    case SpaceType::Euclidean:
      distanceSpace =
          std::make_unique<hnsw::EuclideanSpace<dist_t, data_t, scalefactor>>(dimensions);
      break;
    case SpaceType::InnerProduct:
      // Written through `this` because the parameter hides the member of the same name. Only this
      // case reads the argument; the other spaces ignore it.
      this->innerProductTransform = innerProductTransform;
      // The transform stores one value more per vector, so 128 dimensions need a space over 129.
      // This must agree with storedDimensions(), which gives the length used when vectors are
      // converted and measured.
      distanceSpace = std::make_unique<hnsw::InnerProductSpace<dist_t, data_t, scalefactor>>(
          innerProductTransform ? dimensions + 1 : dimensions);
      break;
    case SpaceType::Cosine:
      // The inner product of two vectors of length 1 is their cosine, so this case shares the
      // inner-product space and has toStorage() normalize each vector it converts.
      distanceSpace =
          std::make_unique<hnsw::InnerProductSpace<dist_t, data_t, scalefactor>>(dimensions);
      normalizesVectors = true;
      break;
  }

  // hardware_concurrency() may return 0 when the number of threads cannot be determined, so 0 is a
  // possible value of this default.
  defaultNumThreads = static_cast<int>(std::thread::hardware_concurrency());
  configuredEf = 10;
  nextId = 0;
  firstElementAdded = false;
}

template <typename dist_t, typename data_t, typename scalefactor>
TypedIndex<dist_t, data_t, scalefactor>::~TypedIndex() = default;

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::setEF(size_t ef) {
  // Kept here as well as in the graph, because an index built through WithoutGraph has no graph
  // yet. The constructor that makes a graph copies configuredEf into it, and getEF() prefers the
  // graph's value once there is one.
  configuredEf = ef;
  if (graph) graph->ef_ = ef;
}

template <typename dist_t, typename data_t, typename scalefactor>
int TypedIndex<dist_t, data_t, scalefactor>::getEF() const {
  return graph ? static_cast<int>(graph->ef_) : static_cast<int>(configuredEf);
}

template <typename dist_t, typename data_t, typename scalefactor>
SpaceType TypedIndex<dist_t, data_t, scalefactor>::getSpace() const {
  return space;
}

template <typename dist_t, typename data_t, typename scalefactor>
std::string TypedIndex<dist_t, data_t, scalefactor>::getSpaceName() const {
  return toString(space);
}

template <typename dist_t, typename data_t, typename scalefactor>
StorageDataType TypedIndex<dist_t, data_t, scalefactor>::getStorageDataType() const {
  return storageDataType<data_t>();
}

template <typename dist_t, typename data_t, typename scalefactor>
std::string TypedIndex<dist_t, data_t, scalefactor>::getStorageDataTypeName() const {
  return toString(storageDataType<data_t>());
}

template <typename dist_t, typename data_t, typename scalefactor>
int TypedIndex<dist_t, data_t, scalefactor>::getNumDimensions() const {
  return numDimensions;
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::setNumThreads(int numThreads) {
  defaultNumThreads = numThreads;
}

template <typename dist_t, typename data_t, typename scalefactor>
int TypedIndex<dist_t, data_t, scalefactor>::getNumThreads() {
  return defaultNumThreads;
}

template <typename dist_t, typename data_t, typename scalefactor>
size_t TypedIndex<dist_t, data_t, scalefactor>::getIDsCount() const {
  return graph->labelMap_.size();
}

template <typename dist_t, typename data_t, typename scalefactor>
const hnsw::LabelMap& TypedIndex<dist_t, data_t, scalefactor>::getIDsMap() const {
  // A reference to the graph's own map, not a copy: later changes to the labels show through it,
  // and it must not be used after the graph is gone.
  return graph->labelMap_;
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::markDeleted(size_t id) {
  // Asked before the graph is touched, so that a refused call leaves the marks as they were.
  // unmarkDeleted() and resizeIndex() keep the same order.
  graph->refuseIfView("marking elements deleted");
  graph->markDelete(id);
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::unmarkDeleted(size_t id) {
  graph->refuseIfView("unmarking deleted elements");
  graph->unmarkDelete(id);
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::resizeIndex(size_t newSize) {
  graph->refuseIfView("resizing");
  graph->resizeIndex(newSize);
}

template <typename dist_t, typename data_t, typename scalefactor>
size_t TypedIndex<dist_t, data_t, scalefactor>::getMaxElements() const {
  // Shared, so that readers do not hold each other up, while a holder of the exclusive lock cannot
  // change the capacity during the read.
  std::shared_lock<std::shared_mutex> lock(graph->resizeLock_);
  return graph->capacity_;
}

template <typename dist_t, typename data_t, typename scalefactor>
size_t TypedIndex<dist_t, data_t, scalefactor>::getNumElements() const {
  std::lock_guard<std::mutex> lock(graph->labelMapLock_);
  // Elements marked deleted are included; getLiveElementCount() leaves them out.
  return graph->cur_element_count;
}

template <typename dist_t, typename data_t, typename scalefactor>
size_t TypedIndex<dist_t, data_t, scalefactor>::getLiveElementCount() const {
  // With 10 elements of which 3 are marked deleted, the result is 7.
  return graph->cur_element_count - graph->deletedCount_.load();
}

template <typename dist_t, typename data_t, typename scalefactor>
size_t TypedIndex<dist_t, data_t, scalefactor>::getEfConstruction() const {
  return graph->efConstruction_;
}

template <typename dist_t, typename data_t, typename scalefactor>
size_t TypedIndex<dist_t, data_t, scalefactor>::getM() const {
  return graph->M_;
}

template <typename dist_t, typename data_t, typename scalefactor>
uint64_t TypedIndex<dist_t, data_t, scalefactor>::memoryBytes() const {
  const uint64_t perElement = graph->bytesPerElement();
  uint64_t records;
  {
    // What is allocated, which may be less (a loaded index) or more (grown ahead) than the
    // capacity.
    std::shared_lock<std::shared_mutex> lock(graph->resizeLock_);
    // Copied out so that the lock covers only this read and not the arithmetic below.
    records = graph->allocatedRecords_;
  }
  const uint64_t fixed = graph->fixedBytes();
  // Tests for overflow by division, since the product itself could wrap. If the largest value were
  // 100, with 10 fixed bytes and 20 records, 90 / 20 gives 4: 4 bytes per element pass (90 in all)
  // and 5 do not (110). The test for 0 records prevents a division by zero. A sum too large to
  // represent is reported as UINT64_MAX, here and when the norms are added.
  if (records != 0 && perElement > (UINT64_MAX - fixed) / records) return UINT64_MAX;
  const uint64_t total = fixed + records * perElement;
  const uint64_t norms = encodedNorms ? encodedNorms->memoryBytes() : 0;
  return norms > UINT64_MAX - total ? UINT64_MAX : total + norms;
}

// Measures each stored vector again and replaces the whole table. For storage types without
// kKeepsEncodedNorms the body compiles to nothing, and for spaces other than Cosine it returns
// before a table is made.
template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::rebuildEncodedNorms() {
  if constexpr (typed_index_internal::kKeepsEncodedNorms<data_t>) {
    if (space != SpaceType::Cosine) return;
    auto norms = std::make_unique<brontel::EncodedNorms>();
    const size_t dimensions = storedDimensions();
    // From the last element down, so that the table is sized once.
    for (size_t id = graph->cur_element_count; id-- > 0;) {
      const hnsw::tableint element = static_cast<hnsw::tableint>(id);
      norms->set(element, typed_index_internal::reciprocalNorm(graph->dataOf(element), dimensions));
    }
    // Installed only when complete: if an allocation throws earlier, the previous table stays in
    // place.
    encodedNorms = std::move(norms);
  }
}

// Updates the table entry of one vector from its stored form, so it must be called after the
// vector has been written. An unknown id is ignored. The index must be a Cosine one, because
// encodedNorms is used without a null test and rebuildEncodedNorms() makes the table for that
// space alone.
template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::measureStoredVector(size_t id) {
  if constexpr (typed_index_internal::kKeepsEncodedNorms<data_t>) {
    // Shared, so that no update rewrites the vector while it is read (updates hold it exclusively).
    std::shared_lock<std::shared_mutex> resizeGuard(graph->resizeLock_);
    hnsw::tableint element;
    {
      // Taken inside resizeLock_ and held only for the lookup, so other users of the label map do
      // not wait while the norm is computed. Code that needs both locks should take them in this
      // order.
      std::lock_guard<std::mutex> labelGuard(graph->labelMapLock_);
      const auto found = graph->labelMap_.find(id);
      if (found == graph->labelMap_.end()) return;
      element = found->second;
    }
    // The table is indexed by the graph's internal element number, not by the caller's id, as in
    // rebuildEncodedNorms().
    encodedNorms->set(
        element, typed_index_internal::reciprocalNorm(graph->dataOf(element), storedDimensions()));
  }
}

template <typename dist_t, typename data_t, typename scalefactor>
const typename TypedIndex<dist_t, data_t, scalefactor>::Graph&
TypedIndex<dist_t, data_t, scalefactor>::getGraph() const {
  return *graph;
}

template <typename dist_t, typename data_t, typename scalefactor>
float TypedIndex<dist_t, data_t, scalefactor>::getLargestNorm() const {
  return largestNorm.load();
}

template <typename dist_t, typename data_t, typename scalefactor>
bool TypedIndex<dist_t, data_t, scalefactor>::usesInnerProductTransform() const {
  return innerProductTransform;
}

template <typename dist_t, typename data_t, typename scalefactor>
size_t TypedIndex<dist_t, data_t, scalefactor>::storedDimensions() const {
  // The length of a vector as stored, which differs from getNumDimensions() when the transform is
  // on: 128 dimensions give 129 stored values.
  return static_cast<size_t>(numDimensions) + (innerProductTransform ? 1 : 0);
}

// Both buffers must hold storedDimensions() values, including the additional one under the
// inner-product transform, which the caller must have set in `floats` beforehand. `floats` is only
// read; the normalized or converted values go to `stored`.
template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::toStorage(const float* floats, data_t* stored) const {
  const size_t count = storedDimensions();
  if (normalizesVectors) {
    normalizeVector<dist_t, data_t, scalefactor>(floats, stored, static_cast<int>(count));
  } else {
    typed_index_internal::convertFloats<data_t, scalefactor>(floats, stored, count);
  }
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::queryToStorage(const float* vector, float* floats,
                                                             data_t* stored) const {
  // Copies numDimensions values, which is all that `vector` has to hold, while toStorage() reads
  // storedDimensions() of them. Under the transform the last float is therefore whatever the
  // caller's buffer already contains. A RowScratch row starts at 0 there, and a 0 in the query
  // keeps the additional coordinate of a stored vector out of the inner product.
  std::copy(vector, vector + numDimensions, floats);
  toStorage(floats, stored);
}
