// Template bodies of TypedIndex (typed_index.h) for adding vectors: id assignment, capacity
// growth, the inner-product transform and conversion into the storage type, with the rows of a
// batch spread over workers.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "batch_observer.h"
#include "errors.h"
#include "parallel_for.h"
#include "typed_index-inl.h"

namespace typed_index_internal {

inline std::runtime_error idCountError(size_t rows, size_t ids) {
  return std::runtime_error(std::to_string(rows) + " vectors were provided, but " +
                            std::to_string(ids) +
                            " IDs were provided. If providing IDs along with vectors, the number "
                            "of provided IDs must match the number of vectors.");
}

}  // namespace typed_index_internal

template <typename dist_t, typename data_t, typename scalefactor>
float TypedIndex<dist_t, data_t, scalefactor>::getDotFactorAndUpdateNorm(const float* vector) {
  float sumOfSquares = 0.0f;
  for (int i = 0; i < numDimensions; ++i) {
    float element = vector[i];
    if constexpr (std::is_same<data_t, signed char>::value) element /= 127.0f;
    sumOfSquares += element * element;
  }
  const float norm = std::sqrt(sumOfSquares);

  // An infinite or NaN norm (a vector holding one, or whose squares overflow) would make the
  // factor of every later vector infinite or NaN; such a vector gets its own factor but leaves
  // largestNorm alone.
  float seen = largestNorm.load();
  while (std::isfinite(norm) && norm > seen && !largestNorm.compare_exchange_weak(seen, norm)) {
  }

  const float largest = largestNorm.load();
  if (norm >= largest) return 0.0f;
  return std::sqrt(largest * largest - norm * norm);
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::makeRoom(size_t rows) {
  while (getMaxElements() < getNumElements() + rows) {
    try {
      // The capacity still reads count + rows; the memory behind it is reserved ahead.
      graph->growIndex(getNumElements() + rows);
    } catch (const IndexCannotBeShrunkError&) {
      // Another insertion raised the element count in between; measure again.
    }
  }
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::insertMakingRoom(const data_t* stored, size_t id,
                                                               size_t rows) {
  auto insert = [&] {
    while (true) {
      try {
        graph->addPoint(stored, id);
        return;
      } catch (const IndexFullError&) {
        makeRoom(rows);
      }
    }
  };
  if (!encodedNorms) {
    insert();
    return;
  }
  try {
    insert();
  } catch (...) {
    try {
      measureStoredVector(id);
    } catch (...) {
      // The insertion's own error is the one to report.
    }
    throw;
  }
  measureStoredVector(id);
}

template <typename dist_t, typename data_t, typename scalefactor>
size_t TypedIndex<dist_t, data_t, scalefactor>::addItem(std::vector<float> vector,
                                                        std::optional<size_t> id) {
  const int size = static_cast<int>(vector.size());
  NDArray<float, 2> row(std::move(vector), {1, size}, {size, 1});
  std::vector<size_t> ids;
  if (id) ids.push_back(*id);
  return addItems(std::move(row), std::move(ids), -1)[0];
}

template <typename dist_t, typename data_t, typename scalefactor>
std::vector<size_t> TypedIndex<dist_t, data_t, scalefactor>::addItems(
    std::vector<std::vector<float>> vectors, std::vector<size_t> ids, int numThreads) try {
  return addItems(vectorsToNDArray(std::move(vectors)), std::move(ids), numThreads);
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("addItems");
}

template <typename dist_t, typename data_t, typename scalefactor>
std::vector<size_t> TypedIndex<dist_t, data_t, scalefactor>::addItems(NDArray<float, 2> vectors,
                                                                      std::vector<size_t> ids,
                                                                      int numThreads) {
  return addItems(std::move(vectors), std::move(ids), numThreads, nullptr);
}

template <typename dist_t, typename data_t, typename scalefactor>
std::vector<size_t> TypedIndex<dist_t, data_t, scalefactor>::addItems(
    NDArray<float, 2> vectors, std::vector<size_t> ids, int numThreads,
    brontel::BatchObserver* observer) {
  const int columns = vectors.shape[1];
  if (columns != numDimensions) throw addColumnCountError(columns, numDimensions);
  typed_index_internal::checkArrayShape(vectors);
  return addItems(vectors.data.data(), static_cast<size_t>(vectors.shape[0]), columns,
                  std::move(ids), numThreads, observer);
}

template <typename dist_t, typename data_t, typename scalefactor>
std::vector<size_t> TypedIndex<dist_t, data_t, scalefactor>::addItems(
    const float* data, size_t rows, int columns, std::vector<size_t> ids, int numThreads,
    brontel::BatchObserver* observer) try {
  if (columns != numDimensions) throw addColumnCountError(columns, numDimensions);
  std::vector<size_t> result(rows, 0);
  addRows(data, rows, ids.empty() ? nullptr : ids.data(), ids.size(), numThreads, result.data(),
          observer);
  return result;
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("addItems");
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::addRows(const float* data, size_t rows,
                                                      const size_t* ids, size_t idCount,
                                                      int numThreads, size_t* assignedIds) {
  addRows(data, rows, ids, idCount, numThreads, assignedIds, nullptr);
}

template <typename dist_t, typename data_t, typename scalefactor>
void TypedIndex<dist_t, data_t, scalefactor>::addRows(const float* data, size_t rows,
                                                      const size_t* ids, size_t idCount,
                                                      int numThreads, size_t* assignedIds,
                                                      brontel::BatchObserver* observer) try {
  graph->refuseIfView("adding elements");
  if (ids != nullptr && idCount != rows) throw typed_index_internal::idCountError(rows, idCount);
  const size_t workers = batchWorkerCount(numThreads, defaultNumThreads, rows);

  makeRoom(rows);
  if (rows == 0) return;

  // Reserved all at once, so that row r gets firstId + r whichever worker takes it when.
  const size_t firstId = ids == nullptr ? nextId.fetch_add(rows) : 0;
  auto idOf = [&](size_t row) { return ids == nullptr ? firstId + row : ids[row]; };

  typed_index_internal::RowScratch<data_t> scratch(storedDimensions(), workers);
  const size_t rowStride = static_cast<size_t>(numDimensions);

  // Fills worker `worker`'s slices from `row` and returns its converted slice.
  auto prepareRow = [&](size_t row, size_t worker) -> const data_t* {
    float* floats = scratch.floats(worker);
    data_t* converted = scratch.stored(worker);
    const float* source = data + row * rowStride;
    std::copy(source, source + numDimensions, floats);
    if (innerProductTransform) {
      // The elements are converted before largestNorm may grow: a row that the storage type
      // refuses must not raise it, or every later factor could exceed the storage range too.
      if constexpr (!std::is_same<data_t, float>::value) {
        typed_index_internal::convertFloats<data_t, scalefactor>(
            floats, converted, static_cast<size_t>(numDimensions));
      }
      floats[numDimensions] = getDotFactorAndUpdateNorm(source);
    }
    toStorage(floats, converted);
    return converted;
  };

  size_t startRow = 0;
  if (!firstElementAdded) {
    // One element inserted alone gives the graph its entry point before workers compete.
    brontel::ObservedRow observed(observer);
    insertMakingRoom(prepareRow(0, 0), idOf(0), rows);
    firstElementAdded = true;
    assignedIds[0] = idOf(0);
    startRow = 1;
  }

  typed_index_internal::forEachRow(startRow, rows, workers, [&](size_t row, size_t worker) {
    brontel::ObservedRow observed(observer);
    insertMakingRoom(prepareRow(row, worker), idOf(row), rows);
    assignedIds[row] = idOf(row);
  });
} catch (const std::bad_alloc&) {
  throw typed_index_internal::outOfMemoryError("addItems");
}
