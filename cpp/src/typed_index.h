// TypedIndex<dist_t, data_t, scalefactor>: the one implementation of Index, instantiated once per
// storage type (float with ratio<1,1>, signed char with ratio<1,127>, E4M3 with ratio<1,1>).
//
// A typed index owns its graph, the distance space the graph measures with and the header record
// written in front of the graph when saving. It turns the caller's float vectors into the storage
// type (normalising them for Cosine, appending a norm factor for the inner-product transform),
// hands out ids and spreads batches over short-lived workers. The graph always exists.
//
// The stored dimension count is numDimensions + 1 with the inner-product transform, else
// numDimensions. Queries put 0 into the extra dimension, so stored norm factors shape only the
// graph, never a returned distance.
//
// Threading: the typed index takes no lock of its own. Batch insertion runs its rows concurrently
// (nextId and largestNorm are atomics, the graph locks itself); batch queries run their rows
// concurrently. Insertions, queries, deletion marks and setters must not overlap each other on
// one index; the binding makes one call at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ratio>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "conversion.h"
#include "e4m3.h"
#include "enums.h"
#include "errors.h"
#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "index.h"
#include "metadata.h"
#include "ndarray.h"
#include "parallel_for.h"
#include "spaces8.h"
#include "stepped_queries.h"
#include "streams.h"

// Rows of unequal length: std::invalid_argument "All vectors must be of the same size, ...".
inline NDArray<float, 2> vectorsToNDArray(std::vector<std::vector<float>> vectors) {
  const int count = static_cast<int>(vectors.size());
  const int columns = count > 0 ? static_cast<int>(vectors[0].size()) : 0;
  std::vector<float> values(static_cast<size_t>(count) * static_cast<size_t>(columns), 0.0f);
  for (size_t row = 0; row < vectors.size(); ++row) {
    if (vectors[row].size() != static_cast<size_t>(columns)) {
      throw std::invalid_argument(
          "All vectors must be of the same size, but received vectors of size: " +
          std::to_string(columns) + " and " + std::to_string(vectors[row].size()) + ".");
    }
    std::copy(vectors[row].begin(), vectors[row].end(),
              values.begin() + row * static_cast<size_t>(columns));
  }
  return NDArray<float, 2>(std::move(values), {count, columns}, {columns, 1});
}

// Workers for a batch of `rows` rows: the caller's count, or `defaultThreads` when that is zero
// or less, or the hardware concurrency when both are. Batches of at most four rows per worker run
// on the calling thread (1 worker). Never more than ParallelFor would use.
inline size_t batchWorkerCount(int requested, int defaultThreads, size_t rows) {
  int threads = requested > 0 ? requested : defaultThreads;
  const size_t count = threads > 0 ? static_cast<size_t>(threads) : hardwareThreads();
  if (4 * count >= rows) return 1;
  return workerCount(count, rows);
}

// Pivots that sort the rows of a batch by locality: few enough that finding the nearest costs
// a few per cent of a search, enough that each part of the graph fits the caches.
constexpr size_t kLocalityPivots = 16;
// Indexes smaller than this (their records) fit the processor's caches: grouping rows only costs.
constexpr size_t kLocalityMinBytes = size_t{16} << 20;

// One dimension may be added to the caller's count (the inner-product transform), and the stored
// count must still fit an int.
constexpr int kMaxNumDimensions = INT_MAX - 1;

inline std::runtime_error numDimensionsError(int numDimensions) {
  return std::runtime_error("The number of dimensions must be between 1 and " +
                            std::to_string(kMaxNumDimensions) + ", but " +
                            std::to_string(numDimensions) + " was given.");
}

template <typename dist_t, typename data_t = dist_t, typename scalefactor = std::ratio<1, 1>>
class TypedIndex : public Index, public SteppedQueries {
 public:
  using Graph = hnsw::HierarchicalNSW<dist_t, data_t>;

  // An empty index. Throws std::runtime_error for an unknown space ("Space must be one of
  // Euclidean, InnerProduct, or Cosine.") or a dimension count outside 1..kMaxNumDimensions; the
  // graph refuses an M outside 2..32767 and a maxElements above 4294967295 or beyond the machine's
  // memory, and reports allocation failures. Nothing is left behind on failure.
  TypedIndex(SpaceType space, int numDimensions, size_t M = 12, size_t efConstruction = 200,
             size_t maxElements = 1, size_t randomSeed = 1, bool innerProductTransform = false);

  // An index whose graph body is read from `stream` (positioned at the body, no header); the
  // parameters come from the caller, the inner-product transform is off. Throws what the graph
  // loader throws for truncated or inconsistent data.
  TypedIndex(std::shared_ptr<InputStream> stream, SpaceType space, int numDimensions,
             bool searchOnly);

  // An index described by `header`, whose graph body follows in `stream` (positioned just after
  // the header). header.storageDataType must be this instantiation's. Restores largestNorm and
  // the transform flag.
  TypedIndex(const brontel::Metadata::V1& header, std::shared_ptr<InputStream> stream);

  TypedIndex(const TypedIndex&) = delete;
  TypedIndex& operator=(const TypedIndex&) = delete;
  ~TypedIndex() override = default;

  void setEF(size_t ef) override {
    configuredEf = ef;
    if (graph) graph->ef_ = ef;
  }
  int getEF() const override {
    return graph ? static_cast<int>(graph->ef_) : static_cast<int>(configuredEf);
  }
  SpaceType getSpace() const override { return space; }
  std::string getSpaceName() const override { return toString(space); }
  StorageDataType getStorageDataType() const override { return storageDataType<data_t>(); }
  std::string getStorageDataTypeName() const override { return storageDataTypeName<data_t>(); }
  int getNumDimensions() const override { return numDimensions; }
  // Any value is kept; batch calls treat a default of zero or less as the hardware concurrency.
  void setNumThreads(int numThreads) override { defaultNumThreads = numThreads; }
  int getNumThreads() override { return defaultNumThreads; }

  void saveIndex(const std::string& path) override;
  void saveIndex(std::shared_ptr<OutputStream> stream) override;
  void loadIndex(const std::string&, bool) override {
    throw std::runtime_error("Not implemented.");
  }
  void loadIndex(std::shared_ptr<InputStream>, bool) override {
    throw std::runtime_error("Not implemented.");
  }

  float getDistance(std::vector<float> a, std::vector<float> b) override;

  size_t addItem(std::vector<float> vector, std::optional<size_t> id) override;
  std::vector<size_t> addItems(std::vector<std::vector<float>> vectors, std::vector<size_t> ids,
                               int numThreads) override;
  std::vector<size_t> addItems(NDArray<float, 2> vectors, std::vector<size_t> ids,
                               int numThreads) override;

  std::vector<float> getVector(size_t id) override;
  NDArray<float, 2> getVectors(std::vector<size_t> ids) override;
  std::vector<size_t> getIDs() const override;
  size_t getIDsCount() const override { return graph->labelMap_.size(); }
  const hnsw::LabelMap& getIDsMap() const override { return graph->labelMap_; }

  std::tuple<std::vector<size_t>, std::vector<float>> query(std::vector<float> vector, int k,
                                                            long queryEf) override;
  std::tuple<NDArray<size_t, 2>, NDArray<float, 2>> query(std::vector<std::vector<float>> vectors,
                                                          int k, int numThreads,
                                                          long queryEf) override;
  std::tuple<NDArray<size_t, 2>, NDArray<float, 2>> query(NDArray<float, 2> vectors, int k,
                                                          int numThreads, long queryEf) override;

  void markDeleted(size_t id) override { graph->markDelete(id); }
  void unmarkDeleted(size_t id) override { graph->unmarkDelete(id); }
  // IndexCannotBeShrunkError below the element count; the graph refuses capacities whose memory
  // cannot exist.
  void resizeIndex(size_t newSize) override { graph->resizeIndex(newSize); }
  // Both counts are read under the graph lock that guards their writes, since a batch worker that
  // found the graph full measures them while other workers insert and resize.
  size_t getMaxElements() const override {
    std::shared_lock<std::shared_mutex> lock(graph->resizeLock_);
    return graph->capacity_;
  }
  size_t getNumElements() const override {
    std::lock_guard<std::mutex> lock(graph->labelMapLock_);
    return graph->cur_element_count;
  }
  // Elements a query can return: those stored and not marked deleted. Read without locks, like
  // the marks themselves, so it must not overlap insertions or marking.
  size_t getLiveElementCount() const {
    return graph->cur_element_count - graph->deletedCount_.load();
  }
  size_t getEfConstruction() const override { return graph->efConstruction_; }
  size_t getM() const override { return graph->M_; }
  uint64_t memoryBytes() const override {
    const uint64_t perElement = graph->bytesPerElement();
    const uint64_t capacity = getMaxElements();
    const uint64_t fixed = graph->fixedBytes();
    if (capacity != 0 && perElement > (UINT64_MAX - fixed) / capacity) return UINT64_MAX;
    return fixed + capacity * perElement;
  }

  size_t preparedQueryBytes() const override { return storedDimensions() * sizeof(data_t); }
  std::vector<uint32_t> localityPivots(size_t count) const override;
  void setLocalityMinBytes(size_t bytes) override { localityMinBytes = bytes; }
  uint32_t prepareQuery(const float* vector, size_t size, int k, long queryEf, void* stored,
                        const std::vector<uint32_t>& pivots) override;
  void completeQuery(const void* stored, int k, long queryEf, size_t* ids,
                     float* distances) override;

  // The inner-product transform: the norm of `vector` (numDimensions floats, each divided by 127
  // for Float8) raises largestNorm if larger and finite; returns sqrt(largestNorm² - norm²), or 0
  // when the vector is at least as long as largestNorm. Safe to call from several workers at once.
  float getDotFactorAndUpdateNorm(const float* vector);

  // The graph, read-only, for structural checks; nothing may modify the index meanwhile.
  const Graph& getGraph() const { return *graph; }
  float getLargestNorm() const { return largestNorm.load(); }
  bool usesInnerProductTransform() const { return innerProductTransform; }
  size_t storedDimensions() const {
    return static_cast<size_t>(numDimensions) + (innerProductTransform ? 1 : 0);
  }

 protected:
  SpaceType space;
  int numDimensions;
  size_t configuredEf = 10;
  bool firstElementAdded = false;
  bool normalizesVectors = false;
  bool innerProductTransform = false;
  int defaultNumThreads = 0;
  std::atomic<size_t> nextId{0};
  std::unique_ptr<Graph> graph;
  std::unique_ptr<hnsw::Space<dist_t, data_t>> distanceSpace;
  std::unique_ptr<brontel::Metadata::V1> headerRecord;
  std::atomic<float> largestNorm{0.0f};
  // Records below this many bytes stay in the caches: batch rows are not grouped by locality.
  size_t localityMinBytes = kLocalityMinBytes;

 private:
  struct WithoutGraph {};
  // Everything but the graph, with the checks of the public constructor; the caller creates or
  // loads the graph before the index is used (loading thus never builds a graph it replaces).
  TypedIndex(WithoutGraph, SpaceType space, int numDimensions, bool innerProductTransform);

  // The single-vector query's checks of size, k and queryEf, in its order.
  void checkSingleQuery(size_t size, int k, long queryEf) const;
  // The position in `pivots` of the pivot nearest to `stored` (0 for none, or only NaN).
  uint32_t nearestPivot(const data_t* stored, const std::vector<uint32_t>& pivots) const;

  // Converts storedDimensions() floats into the storage type, normalising for Cosine. Throws
  // std::domain_error for values the storage type cannot hold.
  void toStorage(const float* floats, data_t* stored) const;
  // Replaces the graph by one read from `stream` with this index's space.
  void loadGraph(std::shared_ptr<InputStream> stream, bool searchOnly);
  // Grows the capacity until `rows` more elements fit, tolerating concurrent growth.
  void makeRoom(size_t rows);
  // addPoint that, when the graph is full (a concurrent insertion used up the room), grows the
  // capacity and inserts again, so no row is reported without being stored.
  void insertMakingRoom(const data_t* stored, size_t id, size_t rows);
};

template <typename dist_t, typename data_t, typename scalefactor>
TypedIndex<dist_t, data_t, scalefactor>::TypedIndex(SpaceType space, int numDimensions, size_t M,
                                                    size_t efConstruction, size_t maxElements,
                                                    size_t randomSeed, bool innerProductTransform)
    : TypedIndex(WithoutGraph{}, space, numDimensions, innerProductTransform) {
  graph = std::make_unique<Graph>(distanceSpace.get(), maxElements, M, efConstruction, randomSeed);
  graph->ef_ = configuredEf;
}

template <typename dist_t, typename data_t, typename scalefactor>
TypedIndex<dist_t, data_t, scalefactor>::TypedIndex(WithoutGraph, SpaceType space,
                                                    int numDimensions, bool innerProductTransform)
    : space(space), numDimensions(numDimensions) {
  if (space != SpaceType::Euclidean && space != SpaceType::InnerProduct &&
      space != SpaceType::Cosine) {
    throw std::runtime_error("Space must be one of Euclidean, InnerProduct, or Cosine.");
  }
  if (numDimensions < 1 || numDimensions > kMaxNumDimensions) {
    throw numDimensionsError(numDimensions);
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
      this->innerProductTransform = innerProductTransform;
      distanceSpace = std::make_unique<hnsw::InnerProductSpace<dist_t, data_t, scalefactor>>(
          innerProductTransform ? dimensions + 1 : dimensions);
      break;
    case SpaceType::Cosine:
      distanceSpace =
          std::make_unique<hnsw::InnerProductSpace<dist_t, data_t, scalefactor>>(dimensions);
      normalizesVectors = true;
      break;
  }

  defaultNumThreads = static_cast<int>(std::thread::hardware_concurrency());
  configuredEf = 10;
  nextId = 0;
  firstElementAdded = false;
}

#include "typed_index_insert.h"
#include "typed_index_persistence.h"
#include "typed_index_query.h"
