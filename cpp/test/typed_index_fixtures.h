// Small helpers shared by the typed-index tests: building an index of any storage type behind the
// Index interface, random data, exact nearest neighbours computed the way the index sees the
// vectors (converted into the storage type, normalised for Cosine, 0 in the inner-product
// dimension), and a check of an exception's type and text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <ratio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "conversion.h"
#include "e4m3.h"
#include "index_factory.h"
#include "storage_types.h"
#include "streams.h"
#include "typed_index.h"

// Expects `statement` to throw exactly `Exception` with message `message`.
#define EXPECT_THROW_MESSAGE(statement, Exception, message)                          \
  do {                                                                               \
    try {                                                                            \
      statement;                                                                     \
      ADD_FAILURE() << "no exception from " #statement;                              \
    } catch (const Exception& error) {                                               \
      EXPECT_EQ(std::string(error.what()), std::string(message));                    \
    } catch (const std::exception& error) {                                          \
      ADD_FAILURE() << "wrong exception type from " #statement ": " << error.what(); \
    }                                                                                \
  } while (0)

namespace fixtures {

constexpr SpaceType kSpaces[] = {SpaceType::Euclidean, SpaceType::InnerProduct, SpaceType::Cosine};

using Rows = std::vector<std::vector<float>>;

// "Float32 Cosine", for traces of loops over storage types and spaces.
inline std::string describe(StorageDataType storage, SpaceType space) {
  return toString(storage) + " " + toString(space);
}

inline std::unique_ptr<Index> makeIndex(StorageDataType storage, SpaceType space, int dimensions,
                                        size_t M = 12, size_t efConstruction = 200,
                                        size_t maxElements = 1, size_t seed = 1,
                                        bool innerProductTransform = true) {
  IndexParameters parameters;
  parameters.space = space;
  parameters.numDimensions = dimensions;
  parameters.M = M;
  parameters.efConstruction = efConstruction;
  parameters.maxElements = maxElements;
  parameters.randomSeed = seed;
  parameters.storageDataType = storage;
  parameters.innerProductTransform = innerProductTransform;
  return ::makeIndex(parameters);
}

// Calls fn(typedIndex) with the concrete TypedIndex behind `index`.
template <typename Function>
auto withTyped(Index& index, Function fn) {
  if (auto* typed = dynamic_cast<Float8Index*>(&index)) return fn(*typed);
  if (auto* typed = dynamic_cast<E4M3Index*>(&index)) return fn(*typed);
  if (auto* typed = dynamic_cast<Float16Index*>(&index)) return fn(*typed);
  if (auto* typed = dynamic_cast<BFloat16Index*>(&index)) return fn(*typed);
  return fn(dynamic_cast<Float32Index&>(index));
}

inline float largestNormOf(Index& index) {
  return withTyped(index, [](auto& typed) { return typed.getLargestNorm(); });
}

inline std::vector<std::vector<float>> randomVectors(size_t count, int dimensions, uint32_t seed,
                                                     float low = -1.0f, float high = 1.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(low, high);
  std::vector<std::vector<float>> vectors(count, std::vector<float>(dimensions));
  for (auto& vector : vectors) {
    for (float& value : vector) value = uniform(generator);
  }
  return vectors;
}

// Ids 0 .. count - 1, for batches whose row r must get id r whatever the index's counter holds.
inline std::vector<size_t> sequentialIds(size_t count) {
  std::vector<size_t> ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = i;
  return ids;
}

// The rows one after another, as the entry points over borrowed memory read them.
inline std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
  std::vector<float> values;
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  return values;
}

// The bytes saveIndex writes for `index`.
inline std::string savedBytes(Index& index) {
  auto stream = std::make_shared<MemoryOutputStream>();
  index.saveIndex(std::shared_ptr<OutputStream>(stream));
  return stream->contents();
}

// The query as the index measures it, decoded back to floats: converted into the storage type
// (normalised first for Cosine).
template <typename data_t, typename scalefactor>
std::vector<float> asStored(const std::vector<float>& vector, bool normalize) {
  const int count = static_cast<int>(vector.size());
  std::vector<data_t> stored(vector.size());
  if (normalize) {
    normalizeVector<float, data_t, scalefactor>(vector.data(), stored.data(), count);
  } else if constexpr (std::is_same<data_t, float>::value) {
    stored.assign(vector.begin(), vector.end());
  } else {
    floatToDataType<data_t, scalefactor>(vector.data(), stored.data(), count);
  }
  std::vector<float> decoded(vector.size());
  for (size_t i = 0; i < vector.size(); ++i) {
    decoded[i] = floatFromDataType<data_t, scalefactor>(stored[i]);
  }
  return decoded;
}

inline std::vector<float> queryAsStored(Index& index, const std::vector<float>& query) {
  const bool normalize = index.getSpace() == SpaceType::Cosine;
  switch (index.getStorageDataType()) {
    case StorageDataType::Float8:
      return asStored<signed char, std::ratio<1, 127>>(query, normalize);
    case StorageDataType::E4M3:
      return asStored<E4M3, std::ratio<1, 1>>(query, normalize);
    case StorageDataType::Float16:
      return asStored<Float16, std::ratio<1, 1>>(query, normalize);
    case StorageDataType::BFloat16:
      return asStored<BFloat16, std::ratio<1, 1>>(query, normalize);
    case StorageDataType::Float32:
      break;
  }
  return asStored<float, std::ratio<1, 1>>(query, normalize);
}

// Exact distance in double of two decoded vectors in the index's space.
inline double exactDistance(SpaceType space, const std::vector<float>& a,
                            const std::vector<float>& b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (space == SpaceType::Euclidean) {
      const double difference = static_cast<double>(a[i]) - b[i];
      sum += difference * difference;
    } else {
      sum += static_cast<double>(a[i]) * b[i];
    }
  }
  return space == SpaceType::Euclidean ? sum : 1.0 - sum;
}

// Stored vectors of every live id, decoded, as the brute-force search reads them.
struct StoredSet {
  std::vector<size_t> ids;
  std::vector<std::vector<float>> vectors;
};

inline StoredSet storedVectors(Index& index, const std::set<size_t>& live) {
  StoredSet set;
  for (size_t id : live) {
    set.ids.push_back(id);
    set.vectors.push_back(index.getVector(id));
  }
  return set;
}

// Fraction of the index's k results per query that belong to the exact k nearest; a result
// exactly as far as the k-th true neighbour counts as a hit, so ties do not cost recall.
inline double recallAtK(Index& index, const StoredSet& stored,
                        const std::vector<std::vector<float>>& queries, int k, long queryEf) {
  size_t hits = 0;
  auto [ids, distances] = index.query(queries, k, -1, queryEf);
  for (size_t q = 0; q < queries.size(); ++q) {
    const std::vector<float> prepared = queryAsStored(index, queries[q]);
    std::vector<double> truth;
    truth.reserve(stored.vectors.size());
    for (size_t i = 0; i < stored.vectors.size(); ++i) {
      truth.push_back(exactDistance(index.getSpace(), prepared, stored.vectors[i]));
    }
    std::vector<double> sorted = truth;
    std::nth_element(sorted.begin(), sorted.begin() + (k - 1), sorted.end());
    const double kth = sorted[k - 1];
    const double tolerance = 1e-5 * std::max(1.0, std::fabs(kth));
    for (int i = 0; i < k; ++i) {
      const size_t id = ids.data[q * k + i];
      const size_t position =
          std::lower_bound(stored.ids.begin(), stored.ids.end(), id) - stored.ids.begin();
      if (position < stored.ids.size() && stored.ids[position] == id &&
          truth[position] <= kth + tolerance) {
        ++hits;
      }
    }
  }
  return static_cast<double>(hits) / (queries.size() * k);
}

}  // namespace fixtures
