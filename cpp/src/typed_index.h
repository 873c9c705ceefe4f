// TypedIndex<dist_t, data_t, scalefactor>: the one implementation of Index, instantiated once per
// storage type (float with ratio<1,1>, signed char with ratio<1,127>, E4M3, Float16 and BFloat16
// with ratio<1,1>).
//
// A typed index owns its graph, the distance space the graph measures with and the header record
// written in front of the graph when saving. It turns the caller's float vectors into the storage
// type (normalising them for Cosine, appending a norm factor for the inner-product transform),
// hands out ids (a batch without ids takes its rows' worth from the counter at once, so that row
// r gets start + r) and spreads batches over short-lived workers. The graph always exists.
//
// The stored dimension count is numDimensions + 1 with the inner-product transform, else
// numDimensions. Queries put 0 into the extra dimension, so stored norm factors shape only the
// graph, never a returned distance.
//
// Threading: the typed index takes no lock of its own. Batch insertion runs its rows concurrently
// (nextId and largestNorm are atomics, the graph locks itself); batch queries run their rows
// concurrently. Insertions, queries, deletion marks and setters must not overlap each other on
// one index; the binding makes one call at a time.
//
// This header only declares. The bodies are in typed_index-inl.h (construction, parameters,
// marks), typed_index_insert-inl.h, typed_index_query-inl.h and typed_index_persistence-inl.h;
// typed_index.cc instantiates the storage types of storage_types.h once, and the extern
// declarations at the end keep every other file from instantiating them again.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ratio>
#include <string>
#include <tuple>
#include <vector>

#include "e4m3.h"
#include "encoded_norms.h"
#include "enums.h"
#include "float16.h"
#include "graph/hierarchical_nsw.h"
#include "graph/space.h"
#include "graph/types.h"
#include "index.h"
#include "metadata.h"
#include "ndarray.h"
#include "stepped_queries.h"
#include "storage_types.h"
#include "streams.h"

// `vectors` as one row-major matrix of vectors.size() rows. Rows of unequal length:
// std::invalid_argument "All vectors must be of the same size, ...".
NDArray<float, 2> vectorsToNDArray(std::vector<std::vector<float>> vectors);

// Workers for a batch of `rows` rows: the caller's count, or `defaultThreads` when that is zero
// or less, or the hardware concurrency when both are. Batches of at most
// kRowsPerWorkerOnCallingThread rows per worker run on the calling thread (1 worker). Never more
// than ParallelFor would use.
size_t batchWorkerCount(int requested, int defaultThreads, size_t rows);

// Indexes smaller than this (their records) fit the processor's caches: grouping rows only costs.
constexpr size_t kLocalityMinBytes = size_t{16} << 20;

// One dimension may be added to the caller's count (the inner-product transform), and the stored
// count must still fit an int.
constexpr int kMaxNumDimensions = INT_MAX - 1;

template <typename dist_t, typename data_t = dist_t, typename scalefactor = std::ratio<1, 1>>
class TypedIndex : public Index, public SteppedQueries {
 public:
  using Graph = hnsw::HierarchicalNSW<dist_t, data_t>;

  // An empty index. Throws std::runtime_error for an unknown space ("Space must be one of
  // Euclidean, InnerProduct, or Cosine.") or a dimension count outside 1..kMaxNumDimensions; the
  // graph refuses an M outside 2..32767 and a maxElements above 4294967295 or beyond the machine's
  // memory, and reports allocation failures. Nothing is left behind on failure. The ef starts at
  // 10 and the default thread count at the hardware concurrency.
  TypedIndex(SpaceType space, int numDimensions, size_t M = 12, size_t efConstruction = 200,
             size_t maxElements = 1, size_t randomSeed = 1, bool innerProductTransform = false);

  // An index whose graph body is read from `stream` (positioned at the body, no header); the
  // parameters come from the caller, the inner-product transform is off. Throws what the graph
  // loader throws for truncated or inconsistent data.
  TypedIndex(std::shared_ptr<InputStream> stream, SpaceType space, int numDimensions,
             bool searchOnly);

  // An index described by `header`, whose graph body follows in `stream` (positioned just after
  // the header). header.storageDataType must be this instantiation's (else std::domain_error "A
  // header for X storage cannot describe an index of Y storage."). Restores largestNorm and the
  // transform flag.
  TypedIndex(const brontel::Metadata::V1& header, std::shared_ptr<InputStream> stream);

  TypedIndex(const TypedIndex&) = delete;
  TypedIndex& operator=(const TypedIndex&) = delete;
  ~TypedIndex() override;

  // The Index interface; index.h states each contract. Notes below are what this implementation
  // adds to it.
  void setEF(size_t ef) override;
  int getEF() const override;
  SpaceType getSpace() const override;
  std::string getSpaceName() const override;
  StorageDataType getStorageDataType() const override;
  std::string getStorageDataTypeName() const override;
  int getNumDimensions() const override;
  // Any value is kept; batch calls treat a default of zero or less as the hardware concurrency.
  void setNumThreads(int numThreads) override;
  int getNumThreads() override;

  void saveIndex(const std::string& path) override;
  void saveIndex(std::shared_ptr<OutputStream> stream) override;
  // Loading replaces no graph in place: both throw std::runtime_error "Not implemented.". Use the
  // loading constructors (through index_factory.h).
  void loadIndex(const std::string& path, bool searchOnly) override;
  void loadIndex(std::shared_ptr<InputStream> stream, bool searchOnly) override;

  float getDistance(std::vector<float> a, std::vector<float> b) override;

  size_t addItem(std::vector<float> vector, std::optional<size_t> id) override;
  std::vector<size_t> addItems(std::vector<std::vector<float>> vectors, std::vector<size_t> ids,
                               int numThreads) override;
  std::vector<size_t> addItems(NDArray<float, 2> vectors, std::vector<size_t> ids,
                               int numThreads) override;
  std::vector<size_t> addItems(NDArray<float, 2> vectors, std::vector<size_t> ids, int numThreads,
                               brontel::BatchObserver* observer) override;
  std::vector<size_t> addItems(const float* data, size_t rows, int columns, std::vector<size_t> ids,
                               int numThreads, brontel::BatchObserver* observer) override;

  std::vector<float> getVector(size_t id) override;
  NDArray<float, 2> getVectors(std::vector<size_t> ids) override;
  std::vector<size_t> getIDs() const override;
  size_t getIDsCount() const override;
  const hnsw::LabelMap& getIDsMap() const override;

  std::tuple<std::vector<size_t>, std::vector<float>> query(std::vector<float> vector, int k,
                                                            long queryEf) override;
  std::tuple<NDArray<size_t, 2>, NDArray<float, 2>> query(std::vector<std::vector<float>> vectors,
                                                          int k, int numThreads,
                                                          long queryEf) override;
  std::tuple<NDArray<size_t, 2>, NDArray<float, 2>> query(NDArray<float, 2> vectors, int k,
                                                          int numThreads, long queryEf) override;

  void markDeleted(size_t id) override;
  void unmarkDeleted(size_t id) override;
  void resizeIndex(size_t newSize) override;
  // Both counts are read under the graph lock that guards their writes, since a batch worker that
  // found the graph full measures them while other workers insert and resize.
  size_t getMaxElements() const override;
  size_t getNumElements() const override;
  size_t getEfConstruction() const override;
  size_t getM() const override;
  uint64_t memoryBytes() const override;

  void addRows(const float* data, size_t rows, const size_t* ids, size_t idCount, int numThreads,
               size_t* assignedIds) override;
  void addRows(const float* data, size_t rows, const size_t* ids, size_t idCount, int numThreads,
               size_t* assignedIds, brontel::BatchObserver* observer) override;
  void searchRows(const float* data, size_t rows, int k, int numThreads, long queryEf, size_t* ids,
                  float* distances) override;
  void checkSearchRows(size_t rows, int k, long queryEf) const override;
  uint32_t queryLocality(const float* vector) const override;
  void readVectors(const size_t* ids, size_t count, float* out) override;
  void searchRows(const float* data, size_t rows, int k, int numThreads, long queryEf,
                  const hnsw::LabelFilter* filter, size_t* ids, float* distances,
                  size_t* found) override;
  void checkSearchRows(size_t rows, int k, long queryEf,
                       const hnsw::LabelFilter* filter) const override;
  void searchRows(const float* data, size_t rows, int k, int numThreads, long queryEf,
                  const hnsw::LabelFilter* filter, SearchRanking ranking, size_t* ids,
                  float* distances, size_t* found) override;
  void checkRanking(SearchRanking ranking) const override;

  // Elements a query can return: those stored and not marked deleted. Read without locks, like
  // the marks themselves, so it must not overlap insertions or marking.
  size_t getLiveElementCount() const;

  // The SteppedQueries interface; stepped_queries.h states each contract.
  size_t preparedQueryBytes() const override;
  std::vector<uint32_t> localityPivots(size_t count) const override;
  void setLocalityMinBytes(size_t bytes) override;
  uint32_t prepareQuery(const float* vector, size_t size, int k, long queryEf, void* stored,
                        const std::vector<uint32_t>& pivots) override;
  void completeQuery(const void* stored, int k, long queryEf, size_t* ids,
                     float* distances) override;

  // The inner-product transform: the norm of `vector` (numDimensions floats, each divided by 127
  // for Float8) raises largestNorm if larger and finite; returns sqrt(largestNorm² - norm²), or 0
  // when the vector is at least as long as largestNorm. Safe to call from several workers at once.
  float getDotFactorAndUpdateNorm(const float* vector);

  // The graph, read-only, for structural checks; nothing may modify the index meanwhile.
  const Graph& getGraph() const;
  float getLargestNorm() const;
  bool usesInnerProductTransform() const;
  // numDimensions, plus one with the inner-product transform.
  size_t storedDimensions() const;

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
  // The reciprocal norms of the stored vectors, for the cosine ranking: only for Cosine with a
  // one-byte storage type (null otherwise), kept up to date by every insertion.
  std::unique_ptr<brontel::EncodedNorms> encodedNorms;

 private:
  struct WithoutGraph {};
  // Everything but the graph, with the checks of the public constructor; the caller creates or
  // loads the graph before the index is used (loading thus never builds a graph it replaces).
  TypedIndex(WithoutGraph, SpaceType space, int numDimensions, bool innerProductTransform);

  // The single-vector query's checks of size, k and queryEf, in its order.
  void checkSingleQuery(size_t size, int k, long queryEf) const;
  // The position in `pivots` of the pivot nearest to `stored` (0 for none, or only NaN).
  uint32_t nearestPivot(const data_t* stored, const std::vector<uint32_t>& pivots) const;
  // The element that holds `id`'s vector; throws getVector's refusal (the graph's own, with its
  // text) for an absent or deleted id and in search-only mode.
  hnsw::tableint readableElement(size_t id) const;

  // Converts storedDimensions() floats into the storage type, normalising for Cosine. Throws
  // std::domain_error for values the storage type cannot hold.
  void toStorage(const float* floats, data_t* stored) const;
  // A query of numDimensions floats in the stored form: copied into `floats` (storedDimensions()
  // long, whose inner-product dimension the caller keeps at 0, so stored norm factors never enter
  // a distance), then converted into `stored`. Throws what toStorage throws.
  void queryToStorage(const float* vector, float* floats, data_t* stored) const;
  // Replaces the graph by one read from `stream` with this index's space.
  void loadGraph(std::shared_ptr<InputStream> stream, bool searchOnly);
  // Grows the capacity until `rows` more elements fit, tolerating concurrent growth. The memory
  // behind it grows geometrically (Graph::growIndex), so one row at a time costs amortised O(1).
  void makeRoom(size_t rows);
  // addPoint that, when the graph is full (a concurrent insertion used up the room), grows the
  // capacity and inserts again, so no row is reported without being stored. Then, with
  // encodedNorms, measures the vector stored under `id`, also when the insertion failed part-way
  // (the element may be stored all the same).
  void insertMakingRoom(const data_t* stored, size_t id, size_t rows);
  // Sets the encodedNorms entry of the element stored under `id`, if any. Safe beside other
  // insertions.
  void measureStoredVector(size_t id);
  // A new encodedNorms for the storage and space that need one, with an entry for every element
  // of the graph; null for the others.
  void rebuildEncodedNorms();
};

// The storage types of storage_types.h (Float32Index, Float8Index, E4M3Index, Float16Index,
// BFloat16Index), made once in
// typed_index.cc.
extern template class TypedIndex<float, float, std::ratio<1, 1>>;
extern template class TypedIndex<float, signed char, std::ratio<1, 127>>;
extern template class TypedIndex<float, E4M3, std::ratio<1, 1>>;
extern template class TypedIndex<float, Float16, std::ratio<1, 1>>;
extern template class TypedIndex<float, BFloat16, std::ratio<1, 1>>;
