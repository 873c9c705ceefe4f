// ScaledRanking: what a scaled search (HierarchicalNSW::searchKnnScaled) ranks by. It measures a
// float query against the stored vectors with its own similarity kernels, in place of the space's
// distance, and ranks element `id` with stored vector v by 1 - s(query, v) * scales[id].
//
// With s the dot product of the query and the stored vector's element values and scales[id] =
// 1 / |v|, that is one minus the cosine of query and vector, the query kept in float rather than
// rounded into the storage type. The kernels are pure functions; a ScaledRanking only points at
// the query, scales and hosted links its caller owns, which must outlive the search, and is safe
// to share between searches.
#pragma once

#include <cstddef>

#include "graph/hosted_links.h"
#include "graph/types.h"

namespace hnsw {

// (float query, stored vector, dimension count) -> similarity.
template <typename data_t>
using SimilarityFunction = float (*)(const float* query, const data_t* vector, size_t dim);

// Similarities of one query to four vectors at once: similarities[k] is bit-identical to the
// single form's similarity to vectors[k].
template <typename data_t>
using BatchSimilarityFunction = void (*)(const float* query, const data_t* const* vectors,
                                         size_t dim, float* similarities);

// A similarity and its four-way form; both non-null.
template <typename data_t>
struct SimilarityKernels {
  SimilarityFunction<data_t> single = nullptr;
  BatchSimilarityFunction<data_t> batch = nullptr;
};

template <typename data_t>
struct ScaledRanking {
  // `dim` floats.
  const float* query = nullptr;
  size_t dim = 0;
  SimilarityKernels<data_t> kernels;
  // One entry for every element of the graph searched.
  const float* scales = nullptr;
  // Made by findHostedLinks with these scales since the last insertion, or null.
  const HostedLinks* hosted = nullptr;

  // The rank of element `id` whose similarity to the query is `similarity`; a scale of 0 puts an
  // element at 1.
  float rank(float similarity, tableint id) const { return 1.0f - similarity * scales[id]; }
};

}  // namespace hnsw
