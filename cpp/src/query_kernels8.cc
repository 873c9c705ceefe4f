/*
 * Scores a float query against stored one-byte vectors, one at a time or four together, as a dot
 * product with a fixed order of rounding. A kernel splits the n elements at headEnd: the chosen
 * path sums the head in eight lanes, then finishedSum adds the remaining elements in scalar code
 * shared by both paths. The path is a template argument, settled when the kernels are requested,
 * so the returned function pointers test nothing per call. Changes to one path's arithmetic must
 * be mirrored in the other, or their results stop being bit-identical.
 */
#include "query_kernels8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "e4m3_avx2.h"

#if BRONTEL_E4M3_AVX2
// Stays undefined in other builds; #if reads that as 0, which drops the AVX2 code and leaves the
// portable path.
#define BRONTEL_SIMILARITY_FAST_KERNELS 1
#endif

namespace hnsw {
namespace {

// Part of the result's definition, not a tuning value: another count would change the order of
// additions and so the rounding. It also equals the number of floats in a __m256.
constexpr size_t kLanes = 8;
// The float nearest to 1/127, as the Float8 distances use it.
constexpr float kFloat8Scale = 0x1.020408p-7f;

// The element values of each storage type, and how a finished sum becomes the similarity.
struct Float8Values {
  using Element = signed char;
  static float value(const signed char* vector, size_t i) { return static_cast<float>(vector[i]); }
  // Scaling once after the sum keeps the element values whole numbers until then: query {1} and
  // byte 127 sum to 127, which becomes about 1.
  static float finish(float sum) { return sum * kFloat8Scale; }
};

struct E4M3Values {
  using Element = E4M3;
  // Indexing raw bytes relies on an E4M3 occupying exactly one byte.
  static float value(const E4M3* vector, size_t i) {
    return E4M3::decode(reinterpret_cast<const uint8_t*>(vector)[i]);
  }
  static float finish(float sum) { return sum; }
};

// The head's fixed order of lane additions.
inline float combineLanes(const float* lane) {
  // Float addition is not associative, so regrouping these brackets could change the last bits.
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// For n = 19 this is 16, leaving three elements for finishedSum; for n = 5 it is 0, so the head is
// an empty sum of 0.
inline size_t headEnd(size_t n) { return n - n % kLanes; }

// The head sum plus the rest, finished.
template <typename Values>
float finishedSum(float head, const float* query, const typename Values::Element* vector,
                  size_t start, size_t n) {
  // Each product goes straight onto the head; summing the rest separately first would round
  // differently.
  for (size_t i = start; i < n; ++i) head += query[i] * Values::value(vector, i);
  return Values::finish(head);
}

// ---- The portable path.

struct PortablePath {
  template <typename Values>
  static float head(const float* query, const typename Values::Element* vector, size_t end) {
    float lane[kLanes] = {};
    // `end` must be a multiple of kLanes, as headEnd guarantees, since each step reads eight whole
    // elements.
    for (size_t i = 0; i < end; i += kLanes) {
      for (size_t j = 0; j < kLanes; ++j) lane[j] += query[i + j] * Values::value(vector, i + j);
    }
    return combineLanes(lane);
  }

  // Gives each of the four vectors its own lanes, so sums[k] matches what head() returns for
  // vectors[k].
  template <typename Values>
  static void heads(const float* query, const typename Values::Element* const* vectors, size_t end,
                    float* sums) {
    float lane[4][kLanes] = {};
    for (size_t i = 0; i < end; i += kLanes) {
      for (size_t k = 0; k < 4; ++k) {
        for (size_t j = 0; j < kLanes; ++j) {
          lane[k][j] += query[i + j] * Values::value(vectors[k], i + j);
        }
      }
    }
    for (size_t k = 0; k < 4; ++k) sums[k] = combineLanes(lane[k]);
  }
};

// ---- The AVX2 path: the eight lanes in one register.

#if BRONTEL_SIMILARITY_FAST_KERNELS
#define BRONTEL_SIMILARITY_INLINE BRONTEL_AVX2_INLINE
#define BRONTEL_SIMILARITY_TARGET BRONTEL_AVX2_TARGET

// Eight element values from position 0, exactly.
BRONTEL_SIMILARITY_INLINE __m256 eightValues(const signed char* vector) {
  // Loads exactly eight bytes, so the last step of a head never reads past the vector; sign
  // extension then keeps byte 0xFF as -1.
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vector));
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

BRONTEL_SIMILARITY_INLINE float combineRegister(__m256 sum) {
  // _mm256_store_ps requires a 32-byte aligned address.
  alignas(32) float lane[kLanes];
  _mm256_store_ps(lane, sum);
  return combineLanes(lane);
}

template <typename Element>
BRONTEL_SIMILARITY_TARGET float fastHead(const float* query, const Element* vector, size_t end) {
  __m256 sum = _mm256_setzero_ps();
  for (size_t i = 0; i < end; i += kLanes) {
    // Multiply and add stay separate to round twice, like the portable path; a fused multiply-add
    // would round once and could give other bits.
    sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(query + i), eightValues(vector + i)));
  }
  return combineRegister(sum);
}

template <typename Element>
BRONTEL_SIMILARITY_TARGET void fastHeads(const float* query, const Element* const* vectors,
                                         size_t end, float* sums) {
  __m256 sum0 = _mm256_setzero_ps();
  __m256 sum1 = _mm256_setzero_ps();
  __m256 sum2 = _mm256_setzero_ps();
  __m256 sum3 = _mm256_setzero_ps();
  const Element* v0 = vectors[0];
  const Element* v1 = vectors[1];
  const Element* v2 = vectors[2];
  const Element* v3 = vectors[3];
  for (size_t i = 0; i < end; i += kLanes) {
    // One load of the query serves all four vectors, while their sums stay in separate registers.
    const __m256 q = _mm256_loadu_ps(query + i);
    sum0 = _mm256_add_ps(sum0, _mm256_mul_ps(q, eightValues(v0 + i)));
    sum1 = _mm256_add_ps(sum1, _mm256_mul_ps(q, eightValues(v1 + i)));
    sum2 = _mm256_add_ps(sum2, _mm256_mul_ps(q, eightValues(v2 + i)));
    sum3 = _mm256_add_ps(sum3, _mm256_mul_ps(q, eightValues(v3 + i)));
  }
  sums[0] = combineRegister(sum0);
  sums[1] = combineRegister(sum1);
  sums[2] = combineRegister(sum2);
  sums[3] = combineRegister(sum3);
}

// E4M3: 32 elements decoded at a time (e4m3_avx2.h), the products of each eight added in turn;
// the head's last 8, 16 or 24 elements come from a copy padded to 32.
constexpr size_t kE4M3Chunk = 32;

// Adds q[i] * x[i] over the `count` (a multiple of 8, at most 32) positions from 0 to `sum`.
BRONTEL_SIMILARITY_INLINE void addE4M3Products(const float* query, const uint8_t* bytes,
                                               size_t count, __m256& sum) {
  __m256 values[4];
  if (count == kE4M3Chunk) {
    e4m3ThirtyTwoValues(bytes, values);
  } else {
    // Decoding takes 32 bytes, so reading a shorter remainder in place could run past the vector's
    // end.
    uint8_t padded[kE4M3Chunk] = {};
    std::memcpy(padded, bytes, count);
    e4m3ThirtyTwoValues(padded, values);
  }
  // Stops before the padding: with count = 8 only values[0] is used. Going on would read query
  // positions beyond the head, which may not exist.
  for (size_t r = 0; r * kLanes < count; ++r) {
    sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(query + r * kLanes), values[r]));
  }
}

// Being a non-template, this overload is preferred to the template above when the elements are
// E4M3.
BRONTEL_SIMILARITY_TARGET float fastHead(const float* query, const E4M3* vector, size_t end) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(vector);
  __m256 sum = _mm256_setzero_ps();
  for (size_t i = 0; i < end; i += kE4M3Chunk) {
    // A head of 72 elements is taken as chunks of 32, 32 and 8.
    addE4M3Products(query + i, bytes + i, std::min(kE4M3Chunk, end - i), sum);
  }
  return combineRegister(sum);
}

BRONTEL_SIMILARITY_TARGET void fastHeads(const float* query, const E4M3* const* vectors, size_t end,
                                         float* sums) {
  __m256 sum[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  for (size_t i = 0; i < end; i += kE4M3Chunk) {
    const size_t count = std::min(kE4M3Chunk, end - i);
    for (size_t k = 0; k < 4; ++k) {
      addE4M3Products(query + i, reinterpret_cast<const uint8_t*>(vectors[k]) + i, count, sum[k]);
    }
  }
  for (size_t k = 0; k < 4; ++k) sums[k] = combineRegister(sum[k]);
}

#undef BRONTEL_SIMILARITY_INLINE
#undef BRONTEL_SIMILARITY_TARGET

// Offers the same two static functions as PortablePath, so the kernels accept either. Values only
// fixes the element type here, and that type selects the overload.
struct FastPath {
  template <typename Values>
  static float head(const float* query, const typename Values::Element* vector, size_t end) {
    return fastHead(query, vector, end);
  }
  template <typename Values>
  static void heads(const float* query, const typename Values::Element* const* vectors, size_t end,
                    float* sums) {
    fastHeads(query, vectors, end, sums);
  }
};
#endif

// ---- The kernels over either path.

template <typename Values, typename Path>
float similarity(const float* query, const typename Values::Element* vector, size_t n) {
  const size_t end = headEnd(n);
  return finishedSum<Values>(Path::template head<Values>(query, vector, end), query, vector, end,
                             n);
}

// The batch size is fixed: `vectors` must hold four readable pointers and `similarities` room for
// four results.
template <typename Values, typename Path>
void batchSimilarity(const float* query, const typename Values::Element* const* vectors, size_t n,
                     float* similarities) {
  const size_t end = headEnd(n);
  float heads[4];
  Path::template heads<Values>(query, vectors, end, heads);
  for (size_t k = 0; k < 4; ++k) {
    similarities[k] = finishedSum<Values>(heads[k], query, vectors[k], end, n);
  }
}

template <typename Values, typename Path>
SimilarityKernels<typename Values::Element> kernelsOfPath() {
  SimilarityKernels<typename Values::Element> kernels;
  kernels.single = &similarity<Values, Path>;
  kernels.batch = &batchSimilarity<Values, Path>;
  return kernels;
}

template <typename Values>
SimilarityKernels<typename Values::Element> kernelsFor(bool fast) {
#if BRONTEL_SIMILARITY_FAST_KERNELS
  // The processor check comes before any AVX2 kernel is handed out, because running one without
  // that support would be an illegal instruction. A request for `fast` that cannot be met falls
  // through to the portable kernels.
  if (fast && similarityKernelsCanBeFast()) return kernelsOfPath<Values, FastPath>();
#else
  (void)fast;
#endif
  return kernelsOfPath<Values, PortablePath>();
}

}  // namespace

SimilarityKernels<signed char> float8SimilarityKernels(bool fast) {
  return kernelsFor<Float8Values>(fast);
}

SimilarityKernels<E4M3> e4m3SimilarityKernels(bool fast) { return kernelsFor<E4M3Values>(fast); }

bool similarityKernelsCanBeFast() {
#if BRONTEL_SIMILARITY_FAST_KERNELS
  return e4m3Avx2Runs();
#else
  return false;
#endif
}

}  // namespace hnsw
