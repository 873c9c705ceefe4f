// Similarity kernels of a float query against stored one-byte vectors (graph/scaled_ranking.h),
// for the cosine ranking of Float8 and E4M3 indexes: the query is measured as it is, not rounded
// into the storage type first.
//
// The similarity of query q and stored vector v of n elements is the dot product of q and the
// element values x[i] (Float8: the byte as an integer; E4M3: the decoded float), defined by this
// order of single-precision operations: eight lanes L0..L7 start at 0; for each i below
// h = n - n % 8, L(i % 8) += q[i] * x[i]; the head is ((L0 + L1) + (L2 + L3)) + ((L4 + L5) +
// (L6 + L7)); then q[i] * x[i] is added to it for each i from h to n - 1 in increasing order.
// Float8 multiplies the result by the float nearest to 1/127, so that it is q . (b / 127). A NaN
// element (E4M3) gives a NaN similarity.
//
// Two paths compute the same bits: a portable one (E4M3 decoded by its table) and one with AVX2
// (eight lanes to a register; E4M3 decoded from its bits into the table's values, which costs
// less than a gather from the table), chosen at run time where the processor has AVX2.
// BRONTEL_PORTABLE_KERNELS leaves only the portable one. The kernels are pure functions, safe on
// any thread; vectors need no alignment.
#pragma once

#include "e4m3.h"
#include "graph/scaled_ranking.h"

namespace hnsw {

// The kernels for any dimension count. With `fast`, the AVX2 path where
// similarityKernelsCanBeFast(); otherwise the portable path.
SimilarityKernels<signed char> float8SimilarityKernels(bool fast = true);
SimilarityKernels<E4M3> e4m3SimilarityKernels(bool fast = true);

// True when this build has the AVX2 path and the processor runs it.
bool similarityKernelsCanBeFast();

}  // namespace hnsw
