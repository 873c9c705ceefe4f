// SteppedQueries: the single-vector query split into two steps, for callers that schedule many
// rows themselves (a batch whose rows arrive while it runs).
//
// prepareQuery then completeQuery give exactly the result, or the error, of
// Index::query(vector, k, queryEf), provided nothing changes the index in between. The first step
// is cheap: the checks, the conversion to the stored form, and the row's locality, the nearest of
// a few elements spread over the index (localityPivots). Rows of equal locality search the same
// part of the graph, so searching them side by side lets threads share the caches.
//
// Every typed index implements this beside Index. Both steps may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Pivots that sort the rows of a batch by locality: few enough that finding the nearest costs
// a few per cent of a search, enough that each part of the graph fits the caches.
constexpr size_t kLocalityPivots = 16;

class SteppedQueries {
 public:
  virtual ~SteppedQueries() = default;

  // Bytes of one row's stored query.
  virtual size_t preparedQueryBytes() const = 0;

  // Up to `count` element ids spread over the index, or none where grouping rows by locality
  // would not pay (an index that fits the caches, or an empty one).
  virtual std::vector<uint32_t> localityPivots(size_t count) const = 0;
  // The size of an index's records below which it counts as fitting the caches (16 MiB unless
  // set); for tuning and tests.
  virtual void setLocalityMinBytes(size_t bytes) = 0;

  // Makes the checks of the single-vector query for `vector` (size floats) and converts it into
  // `stored` (preparedQueryBytes()). Returns the position in `pivots` of the pivot nearest to it
  // (0 when there are none).
  virtual uint32_t prepareQuery(const float* vector, size_t size, int k, long queryEf, void* stored,
                                const std::vector<uint32_t>& pivots) = 0;

  // The search of a prepared row: writes its k ids and distances, nearest first, or throws what
  // the single-vector query throws when fewer are found.
  virtual void completeQuery(const void* stored, int k, long queryEf, size_t* ids,
                             float* distances) = 0;
};
