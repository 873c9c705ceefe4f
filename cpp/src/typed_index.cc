// The typed indexes of storage_types.h, instantiated once for the whole program, and the
// helpers typed_index.h declares.
#include "typed_index.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "parallel_for.h"
#include "typed_index-inl.h"
#include "typed_index_insert-inl.h"
#include "typed_index_persistence-inl.h"
#include "typed_index_query-inl.h"

// Error builders return their exception instead of throwing it, so callers write the throw
// themselves, as addItems does on a column mismatch. Nested vectors are flattened into one
// row-major matrix before they reach the array overloads, and batch calls ask for a worker count
// before spreading their rows. The explicit instantiations at the end emit the class members that
// other files only link to.
std::invalid_argument unequalRowSizesError(long long firstSize, size_t otherSize) {
  return std::invalid_argument(
      "All vectors must be of the same size, but received vectors of size: " +
      std::to_string(firstSize) + " and " + std::to_string(otherSize) + ".");
}

std::domain_error addColumnCountError(long long columns, int numDimensions) {
  return std::domain_error("The provided vector(s) have " + std::to_string(columns) +
                           " dimensions, but this index expects vectors with " +
                           std::to_string(numDimensions) + " dimensions.");
}

std::runtime_error queryColumnCountError() {
  return std::runtime_error("Query vectors expected to share dimensionality with index.");
}

NDArray<float, 2> vectorsToNDArray(std::vector<std::vector<float>> vectors) {
  const int count = static_cast<int>(vectors.size());
  // The first row sets the width for the whole batch; no rows gives a 0 by 0 matrix.
  const int columns = count > 0 ? static_cast<int>(vectors[0].size()) : 0;
  std::vector<float> values(static_cast<size_t>(count) * static_cast<size_t>(columns), 0.0f);
  for (size_t row = 0; row < vectors.size(); ++row) {
    // Checked before the copy, since a longer row would spill into the next one: lengths 3, 3, 2
    // throw at the third row, naming 3 and 2.
    if (vectors[row].size() != static_cast<size_t>(columns)) {
      throw unequalRowSizesError(columns, vectors[row].size());
    }
    std::copy(vectors[row].begin(), vectors[row].end(),
              values.begin() + row * static_cast<size_t>(columns));
  }
  return NDArray<float, 2>(std::move(values), {count, columns}, {columns, 1});
}

size_t batchWorkerCount(int requested, int defaultThreads, size_t rows) {
  int threads = requested > 0 ? requested : defaultThreads;
  const size_t count = threads > 0 ? static_cast<size_t>(threads) : hardwareThreads();
  // Zero rows always end here, so workerCount sees only non-empty batches.
  if (kRowsPerWorkerOnCallingThread * count >= rows) return 1;
  return workerCount(count, rows);
}

// Each line must match an extern declaration in typed_index.h; one missing here leaves its users
// with unresolved symbols at link time.
template class TypedIndex<float, float, std::ratio<1, 1>>;
template class TypedIndex<float, signed char, std::ratio<1, 127>>;
template class TypedIndex<float, E4M3, std::ratio<1, 1>>;
template class TypedIndex<float, Float16, std::ratio<1, 1>>;
template class TypedIndex<float, BFloat16, std::ratio<1, 1>>;
