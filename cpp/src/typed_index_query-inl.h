// Template bodies of TypedIndex (typed_index.h) for querying and reading back: k-nearest
// queries (single, stepped and batch), stored vectors by id, the id list and the distance of two
// given vectors. None of these changes the index.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ratio>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "errors.h"
#include "parallel_for.h"
#include "query_kernels8.h"
#include "typed_index-inl.h"

namespace typed_index_internal {

inline void checkQueryEf(int k, long queryEf) {
  if (queryEf > 0 && k > queryEf) {
    throw std::runtime_error(
        "queryEf must be equal to or greater than the requested number of neighbors");
  }
}

// What std::vector reports for a negative size, raised before anything is allocated.
inline std::length_error resultTooLargeError() {
  return std::length_error("cannot create std::vector larger than max_size()");
}

// A negative k. Callers from JavaScript pass k as a signed 32-bit integer, so a k of 2^31 or
// more arrives wrapped around; the message says so.
inline std::invalid_argument negativeKError(int k) {
  return std::invalid_argument("Cannot return " + std::to_string(k) +
                               " neighbors: k must be from 0 to 2147483647 (it is read as a "
                               "signed 32-bit integer, so larger values wrap around).");
}

// Empties `results`, a max-heap of exactly k (distance, id) pairs, into ids[0..k) and
// distances[0..k), nearest first. A NaN distance breaks the heap's order around it, so when one
// is present the k results are ordered again by distance with the NaN ones last; without NaN the
// heap's own order, ties included, is kept.
template <typename Heap>
void fillNearestFirst(Heap& results, size_t k, size_t* ids, float* distances) {
  bool sawNaN = false;
  for (size_t i = k; i > 0; --i) {
    distances[i - 1] = results.top().first;
    ids[i - 1] = results.top().second;
    sawNaN = sawNaN || std::isnan(distances[i - 1]);
    results.pop();
  }
  if (!sawNaN) return;
  std::vector<std::pair<float, size_t>> ordered(k);
  for (size_t i = 0; i < k; ++i) ordered[i] = {distances[i], ids[i]};
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return !std::isnan(a.first) && (std::isnan(b.first) || a.first < b.first);
  });
  for (size_t i = 0; i < k; ++i) {
    distances[i] = ordered[i].first;
    ids[i] = ordered[i].second;
  }
}

// The cosine ranking hosts (graph/hosted_links.h) the elements that at most kHostedInDegree
// level-0 lists point to, each by the kHostsPerElement elements nearest to it among its
// neighbours and theirs. Measured on unit-normalised Fashion-MNIST (60,000 x 784, M 12) with
// Float8, recall@10 at ef 160: 0.870 with hosts from the element's own list alone (1 link, 2
// hosts; adding every reverse link gives no more than 0.874: a Float8 element's own list,
// chosen by the index's distance, holds few of its nearest by the cosine), 0.878 with 2 hops
// (2 links, 2 hosts), 0.882 with 3 and 3, and no more with 4 and 3; about 4 bytes an element.
constexpr size_t kHostedInDegree = 3;
constexpr size_t kHostsPerElement = 3;

// The cosine ranking's similarity kernels for a storage type with kKeepsEncodedNorms (none for
// the others, which never rank by their norms).
template <typename data_t>
hnsw::SimilarityKernels<data_t> similarityKernels() {
  if constexpr (std::is_same<data_t, signed char>::value) {
    return hnsw::float8SimilarityKernels();
  } else if constexpr (std::is_same<data_t, E4M3>::value) {
    return hnsw::e4m3SimilarityKernels();
  } else {
    return hnsw::SimilarityKernels<data_t>();
  }
}

}  // namespace typed_index_internal

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::checkSingleQuery(size_t size, int k,
                                                               long queryEf) const {
  typed_index_internal::checkQueryEf(k, queryEf);
  if (size != static_cast<size_t>(numDimensions)) {
    throw std::runtime_error("Query vector expected to share dimensionality with index.");
  }
  if (k < 0) throw typed_index_internal::negativeKError(k);
  // The search could never fill more; refusing first keeps a huge k from allocating its result.
  const size_t live = getLiveElementCount();
  if (static_cast<size_t>(k) > live) throw recallError(live, static_cast<size_t>(k));
}

template <typename dist_t, typename data_t, typename scalefactor>
std::tuple<std::vector<size_t>, std::vector<float>> TypedIndex<dist_t, data_t, scalefactor>::query(
    std::vector<float> vector, int k, long queryEf) try {
  // The stepped query in one go, so that both give the same results and errors by construction.
  std::vector<data_t> stored(storedDimensions());
  prepareQuery(vector.data(), vector.size(), k, queryEf, stored.data(), {});
  std::vector<size_t> ids(static_cast<size_t>(k));
  std::vector<float> distances(static_cast<size_t>(k));
  completeQuery(stored.data(), k, queryEf, ids.data(), distances.data());
  return {std::move(ids), std::move(distances)};
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("query");
}

template <typename dist_t, typename data_t, typename scalefactor>
size_t TypedIndex<dist_t, data_t, scalefactor>::preparedQueryBytes() const {
  return storedDimensions() * sizeof(data_t);
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::setLocalityMinBytes(size_t bytes) {
  localityMinBytes = bytes;
}

template <typename dist_t, typename data_t, typename scalefactor>
std::vector<uint32_t> TypedIndex<dist_t, data_t, scalefactor>::localityPivots(size_t count) const {
  // An index that fits the caches gains nothing from grouping rows.
  const size_t elements = graph->cur_element_count;
  if (elements == 0 || elements * graph->recordSize_ < localityMinBytes) return {};
  // Evenly spaced ids: a sample of the whole index whatever the order vectors were added in.
  count = std::min(count, elements);
  std::vector<uint32_t> pivots(count);
  for (size_t i = 0; i < count; ++i) pivots[i] = static_cast<uint32_t>(i * elements / count);
  return pivots;
}

template <typename dist_t, typename data_t, typename scalefactor>
uint32_t TypedIndex<dist_t, data_t, scalefactor>::nearestPivot(
    const data_t* stored, const std::vector<uint32_t>& pivots) const {
  const auto distance = distanceSpace->get_dist_func();
  const size_t parameter = distanceSpace->get_dist_func_param();
  uint32_t nearest = 0;
  dist_t best = std::numeric_limits<dist_t>::infinity();
  for (size_t p = 0; p < pivots.size(); ++p) {
    const dist_t d = distance(stored, graph->dataOf(pivots[p]), parameter);
    if (d < best) {
      best = d;
      nearest = static_cast<uint32_t>(p);
    }
  }
  return nearest;
}

template <typename dist_t, typename data_t, typename scalefactor>
uint32_t TypedIndex<dist_t, data_t, scalefactor>::queryLocality(const float* vector) const {
  const std::vector<uint32_t> pivots = localityPivots(kLocalityPivots);
  if (pivots.empty()) return 0;
  thread_local std::vector<float> floats;
  thread_local std::vector<data_t> stored;
  floats.assign(storedDimensions(), 0.0f);
  stored.resize(storedDimensions());
  queryToStorage(vector, floats.data(), stored.data());
  return nearestPivot(stored.data(), pivots);
}

template <typename dist_t, typename data_t, typename scalefactor>
uint32_t TypedIndex<dist_t, data_t, scalefactor>::prepareQuery(
    const float* vector, size_t size, int k, long queryEf, void* stored,
    const std::vector<uint32_t>& pivots) try {
  checkSingleQuery(size, k, queryEf);
  std::vector<float> floats(storedDimensions(), 0.0f);
  data_t* converted = static_cast<data_t*>(stored);
  queryToStorage(vector, floats.data(), converted);
  return nearestPivot(converted, pivots);
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("query");
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::completeQuery(const void* stored, int k, long queryEf,
                                                            size_t* ids, float* distances) try {
  const size_t count = static_cast<size_t>(k);
  auto results = graph->searchKnn(static_cast<const data_t*>(stored), count, nullptr, queryEf);
  if (results.size() != count) throw recallError(results.size(), count);
  typed_index_internal::fillNearestFirst(results, count, ids, distances);
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("query");
}

template <typename dist_t, typename data_t, typename scalefactor>
std::tuple<NDArray<size_t, 2>, NDArray<float, 2>> TypedIndex<dist_t, data_t, scalefactor>::query(
    std::vector<std::vector<float>> vectors, int k, int numThreads, long queryEf) try {
  return query(vectorsToNDArray(std::move(vectors)), k, numThreads, queryEf);
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("query");
}

template <typename dist_t, typename data_t, typename scalefactor>
std::tuple<NDArray<size_t, 2>, NDArray<float, 2>> TypedIndex<dist_t, data_t, scalefactor>::query(
    NDArray<float, 2> vectors, int k, int numThreads, long queryEf) try {
  typed_index_internal::checkQueryEf(k, queryEf);
  const int rows = vectors.shape[0];
  const int columns = vectors.shape[1];
  if (columns != numDimensions) throw queryColumnCountError();
  typed_index_internal::checkArrayShape(vectors);
  if (k < 0) throw typed_index_internal::negativeKError(k);
  // Every row's search would fail the same way; refused before rows x k results are allocated.
  const size_t live = getLiveElementCount();
  if (rows > 0 && k > 0 && static_cast<size_t>(k) > live) {
    throw recallError(live, static_cast<size_t>(k));
  }
  const long long cells = static_cast<long long>(rows) * k;
  if (cells < 0 || cells > INT_MAX) throw typed_index_internal::resultTooLargeError();

  NDArray<size_t, 2> ids(std::vector<size_t>(static_cast<size_t>(cells), 0), {rows, k}, {k, 1});
  NDArray<float, 2> distances(std::vector<float>(static_cast<size_t>(cells), 0.0f), {rows, k},
                              {k, 1});
  // No rows: two empty arrays of k columns, whatever k is.
  if (rows > 0) {
    searchRows(vectors.data.data(), static_cast<size_t>(rows), k, numThreads, queryEf,
               ids.data.data(), distances.data.data());
  }
  return {std::move(ids), std::move(distances)};
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("query");
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::checkSearchRows(size_t rows, int k,
                                                              long queryEf) const {
  checkSearchRows(rows, k, queryEf, nullptr);
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::checkSearchRows(
    size_t rows, int k, long queryEf, const hnsw::LabelFilter* filter) const {
  typed_index_internal::checkQueryEf(k, queryEf);
  if (k < 0) throw typed_index_internal::negativeKError(k);
  if (filter != nullptr) return;
  const size_t live = getLiveElementCount();
  if (rows > 0 && static_cast<size_t>(k) > live) throw recallError(live, static_cast<size_t>(k));
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::searchRows(const float* data, size_t rows, int k,
                                                         int numThreads, long queryEf, size_t* ids,
                                                         float* distances) {
  searchRows(data, rows, k, numThreads, queryEf, nullptr, ids, distances, nullptr);
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::checkRanking(SearchRanking ranking) const {
  if (ranking == SearchRanking::kCosine && space != SpaceType::Cosine) {
    throw std::invalid_argument("A cosine ranking needs a Cosine index, but this index is " +
                                toString(space) + ".");
  }
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::searchRows(const float* data, size_t rows, int k,
                                                         int numThreads, long queryEf,
                                                         const hnsw::LabelFilter* filter,
                                                         size_t* ids, float* distances,
                                                         size_t* found) {
  searchRows(data, rows, k, numThreads, queryEf, filter, SearchRanking::kDistance, ids, distances,
             found);
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::searchRows(const float* data, size_t rows, int k,
                                                         int numThreads, long queryEf,
                                                         const hnsw::LabelFilter* filter,
                                                         SearchRanking ranking, size_t* ids,
                                                         float* distances, size_t* found) try {
  checkRanking(ranking);
  checkSearchRows(rows, k, queryEf, filter);
  if (rows == 0) return;
  const size_t count = static_cast<size_t>(k);
  // Only the one-byte types keep norms; for the others the cosine ranking is the space's own.
  const float* scales = nullptr;
  const hnsw::HostedLinks* hosted = nullptr;
  if (ranking == SearchRanking::kCosine && encodedNorms) {
    // Every stored element has its entry unless its insertion failed before it had an id.
    if (encodedNorms->size() < graph->cur_element_count) {
      throw std::logic_error("The norms of the stored vectors are incomplete.");
    }
    scales = encodedNorms->data();
    // Made once after each insertion, by the first search that needs them.
    hosted = encodedNorms->hostedLinks([&] {
      // On the search's own workers: the pass measures a few hundred pairs for each element hosted.
      const size_t elements = static_cast<size_t>(graph->cur_element_count);
      return graph->findHostedLinks(scales, typed_index_internal::kHostedInDegree,
                                    typed_index_internal::kHostsPerElement,
                                    batchWorkerCount(numThreads, defaultNumThreads, elements));
    });
  }
  const hnsw::SimilarityKernels<data_t> similarity =
      typed_index_internal::similarityKernels<data_t>();

  const size_t workers = batchWorkerCount(numThreads, defaultNumThreads, rows);
  typed_index_internal::RowScratch<data_t> scratch(storedDimensions(), workers);
  const size_t rowStride = static_cast<size_t>(numDimensions);

  auto convert = [&](size_t row, size_t worker) {
    data_t* converted = scratch.stored(worker);
    queryToStorage(data + row * rowStride, scratch.floats(worker), converted);
    return converted;
  };
  // The graph search of one row: by the space's distance, or with the norms against the query
  // normalised in float (a Cosine index has no extra stored dimension), never rounded.
  auto searchOne = [&](size_t row, size_t worker) {
    if (scales != nullptr) {
      float* query = scratch.floats(worker);
      normalizeVector<float, float, std::ratio<1, 1>>(data + row * rowStride, query, numDimensions);
      const hnsw::ScaledRanking<data_t> ranking{query, storedDimensions(), similarity, scales,
                                                hosted};
      return graph->searchKnnScaled(ranking, count, filter, nullptr, queryEf);
    }
    const data_t* converted = convert(row, worker);
    return filter == nullptr
               ? graph->searchKnn(converted, count, nullptr, queryEf)
               : graph->searchKnnFiltered(converted, count, *filter, nullptr, queryEf);
  };

  // Rows nearest to the same pivot search the same part of the graph; searched side by side,
  // they share the caches. Only the order in which rows are searched changes.
  const std::vector<uint32_t> pivots =
      workers > 1 ? localityPivots(kLocalityPivots) : std::vector<uint32_t>();
  std::vector<size_t> order;
  if (!pivots.empty()) {
    order.resize(rows);
    for (size_t i = 0; i < rows; ++i) order[i] = i;
    std::vector<uint32_t> locality(rows);
    ParallelFor(0, rows, workers, [&](size_t row, size_t worker) {
      locality[row] = nearestPivot(convert(row, worker), pivots);
    });
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return locality[a] < locality[b]; });
  }

  typed_index_internal::forEachRow(0, rows, workers, [&](size_t position, size_t worker) {
    const size_t row = order.empty() ? position : order[position];
    auto results = searchOne(row, worker);
    if (filter == nullptr) {
      if (results.size() != count) throw recallError(results.size(), count);
      typed_index_internal::fillNearestFirst(results, count, ids + row * count,
                                             distances + row * count);
      return;
    }
    const size_t n = results.size();
    typed_index_internal::fillNearestFirst(results, n, ids + row * count, distances + row * count);
    std::fill(ids + row * count + n, ids + (row + 1) * count, kNoNeighbor);
    std::fill(distances + row * count + n, distances + (row + 1) * count,
              std::numeric_limits<float>::infinity());
    if (found != nullptr) found[row] = n;
  });
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("query");
}

template <typename dist_t, typename data_t, typename scalefactor>
std::vector<float> TypedIndex<dist_t, data_t, scalefactor>::getVector(size_t id) {
  std::vector<float> result(static_cast<size_t>(numDimensions));
  readVectors(&id, 1, result.data());
  return result;
}

template <typename dist_t, typename data_t, typename scalefactor>
NDArray<float, 2> TypedIndex<dist_t, data_t, scalefactor>::getVectors(std::vector<size_t> ids) try {
  if (ids.size() > static_cast<size_t>(INT_MAX)) throw typed_index_internal::resultTooLargeError();
  const size_t columns = static_cast<size_t>(numDimensions);
  NDArray<float, 2> result(std::vector<float>(ids.size() * columns, 0.0f),
                           {static_cast<int>(ids.size()), numDimensions}, {numDimensions, 1});
  readVectors(ids.data(), ids.size(), result.data.data());
  return result;
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("getVectors");
}

template <typename dist_t, typename data_t, typename scalefactor>
hnsw::tableint TypedIndex<dist_t, data_t, scalefactor>::readableElement(size_t id) const {
  const auto found = graph->labelMap_.find(id);
  if (graph->searchOnly_ || found == graph->labelMap_.end() ||
      graph->hasDeleteMark(found->second)) {
    // The graph refuses exactly these cases, with its own text.
    graph->getDataByLabel(id);
    throw std::logic_error("The graph returned a vector it does not hold.");
  }
  return found->second;
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::readVectors(const size_t* ids, size_t count,
                                                          float* out) {
  std::vector<hnsw::tableint> elements(count);
  for (size_t i = 0; i < count; ++i) elements[i] = readableElement(ids[i]);
  const size_t columns = static_cast<size_t>(numDimensions);
  for (size_t i = 0; i < count; ++i) {
    const data_t* stored = graph->dataOf(elements[i]);
    float* row = out + i * columns;
    for (size_t c = 0; c < columns; ++c) {
      // Read as bytes: a read-only view's vectors need not be aligned.
      data_t element;
      std::memcpy(&element, stored + c, sizeof(element));
      row[c] = floatFromDataType<data_t, scalefactor>(element);
    }
  }
}

template <typename dist_t, typename data_t, typename scalefactor>
std::vector<size_t> TypedIndex<dist_t, data_t, scalefactor>::getIDs() const {
  std::vector<size_t> ids;
  ids.reserve(graph->labelMap_.size());
  for (const auto& entry : graph->labelMap_) ids.push_back(entry.first);
  return ids;
}

template <typename dist_t, typename data_t, typename scalefactor>
float TypedIndex<dist_t, data_t, scalefactor>::getDistance(std::vector<float> a,
                                                           std::vector<float> b) {
  const size_t dimensions = static_cast<size_t>(numDimensions);
  if (a.size() != dimensions || b.size() != dimensions) {
    throw std::runtime_error("Index has " + std::to_string(numDimensions) +
                             " dimensions, but received vectors of size: " +
                             std::to_string(a.size()) + " and " + std::to_string(b.size()) + ".");
  }
  // Both vectors are measured as a query would be: 0 in the inner-product dimension, leaving
  // largestNorm untouched, so the result is 1 - a.b and reading never changes the index.
  std::vector<float> floats(storedDimensions(), 0.0f);
  std::vector<data_t> storedA(storedDimensions());
  std::vector<data_t> storedB(storedDimensions());
  queryToStorage(a.data(), floats.data(), storedA.data());
  queryToStorage(b.data(), floats.data(), storedB.data());
  return distanceSpace->get_dist_func()(storedA.data(), storedB.data(),
                                        distanceSpace->get_dist_func_param());
}
