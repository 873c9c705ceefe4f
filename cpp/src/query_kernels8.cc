/*
 * Computes dot products of a float query with one-byte vectors, one vector or four per call, and
 * hands them out as function pointers. A kernel is assembled from two template parameters: a
 * Values type, which says how a byte becomes a float and how the sum is finished, and a Path type,
 * which sums the leading multiple of eight elements. The remaining elements go through finishedSum
 * on either path, so a path has only the head to reproduce bit for bit. The path is picked when
 * the kernels are requested, so the kernels themselves make no processor check.
 */
#include "query_kernels8.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(BRONTEL_PORTABLE_KERNELS)
// Left undefined elsewhere, the name counts as 0 in the later #if tests, which then drop the AVX2
// code.
#define BRONTEL_SIMILARITY_FAST_KERNELS 1
#include <immintrin.h>
#endif

namespace hnsw {
namespace {

// Fixed by the 256-bit register, which holds eight floats, and by combineLanes, which names eight
// lanes; it cannot be changed alone.
constexpr size_t kLanes = 8;
// The float nearest to 1/127, as the Float8 distances use it.
constexpr float kFloat8Scale = 0x1.020408p-7f;

// The element values of each storage type, and how a finished sum becomes the similarity.
struct Float8Values {
  using Element = signed char;
  static float value(const signed char* vector, size_t i) { return static_cast<float>(vector[i]); }
  // Scaling once, after the last element is added, rounds once; scaling element by element would
  // give other bits.
  static float finish(float sum) { return sum * kFloat8Scale; }
};

struct E4M3Values {
  using Element = E4M3;
  static float value(const E4M3* vector, size_t i) {
    return E4M3::decode(reinterpret_cast<const uint8_t*>(vector)[i]);
  }
  static float finish(float sum) { return sum; }
};

// The head's fixed order of lane additions.
inline float combineLanes(const float* lane) {
  // Float addition is not associative, so both paths must end in this one function to agree in the
  // last bit.
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// For n = 19 this is 16, leaving elements 16 to 18 to finishedSum; for n = 5 it is 0, so the head
// is an empty sum of 0.
inline size_t headEnd(size_t n) { return n - n % kLanes; }

// The head sum plus the rest, finished.
template <typename Values>
float finishedSum(float head, const float* query, const typename Values::Element* vector,
                  size_t start, size_t n) {
  // Adds onto the head itself, one element at a time; summing the rest separately and adding it
  // afterwards could round differently.
  for (size_t i = start; i < n; ++i) head += query[i] * Values::value(vector, i);
  return Values::finish(head);
}

// ---- The portable path.

struct PortablePath {
  template <typename Values>
  static float head(const float* query, const typename Values::Element* vector, size_t end) {
    float lane[kLanes] = {};
    // Steps by whole blocks, so end must be a multiple of kLanes or the last block would read past
    // it.
    for (size_t i = 0; i < end; i += kLanes) {
      for (size_t j = 0; j < kLanes; ++j) lane[j] += query[i + j] * Values::value(vector, i + j);
    }
    return combineLanes(lane);
  }

  template <typename Values>
  static void heads(const float* query, const typename Values::Element* const* vectors, size_t end,
                    float* sums) {
    // A separate set of lanes for each vector keeps sums[k] identical to what head() returns for
    // vectors[k].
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
#define BRONTEL_SIMILARITY_INLINE __attribute__((target("avx2"), always_inline)) inline
// Enables avx2 for single functions, so the rest of the file stays runnable on processors without
// it. It does not add fma: a fused multiply-add rounds once where the portable path rounds twice.
#define BRONTEL_SIMILARITY_TARGET __attribute__((target("avx2")))

// Eight element values from position 0, exactly.
BRONTEL_SIMILARITY_INLINE __m256 eightValues(const signed char* vector) {
  // Reads exactly eight bytes, with no alignment needed, so the last block of a head does not
  // touch memory beyond it.
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vector));
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

// The decoding table's values, built from the bits (e4m3.h): a normal value's float has the
// exponent field plus 120 and the mantissa field on top of its fraction; a subnormal is
// +-mantissa * 2^-10 (both zeros +0); bytes 0xFE and 0xFF are the table's quiet NaN.
BRONTEL_SIMILARITY_INLINE __m256 eightValues(const E4M3* vector) {
  const __m256i bytes =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(vector)));
  // The sign is bit 0, the exponent bits 1 to 4 and the mantissa bits 5 to 7. Byte 0x8E has sign
  // 0, exponent 7 and mantissa 4: 7 + 120 = 127 in the exponent field and 4 at bit 20 give
  // 0x3FC00000, which is 1.5.
  const __m256i sign = _mm256_and_si256(bytes, _mm256_set1_epi32(1));
  const __m256i exponent = _mm256_and_si256(_mm256_srli_epi32(bytes, 1), _mm256_set1_epi32(15));
  const __m256i mantissa = _mm256_srli_epi32(bytes, 5);
  const __m256i normal = _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi32(sign, 31),
                      _mm256_slli_epi32(_mm256_add_epi32(exponent, _mm256_set1_epi32(120)), 23)),
      _mm256_slli_epi32(mantissa, 20));
  // -mantissa where the sign is set (two's complement by the mask of all ones): its conversion is
  // exact and 0 stays +0.
  const __m256i negative = _mm256_sub_epi32(_mm256_setzero_si256(), sign);
  // With mantissa 3 and the sign set, 3 xor -1 is -4, and -4 minus -1 is -3; with the sign clear
  // both steps leave the mantissa alone.
  const __m256i signedMantissa = _mm256_sub_epi32(_mm256_xor_si256(mantissa, negative), negative);
  const __m256 subnormal =
      _mm256_mul_ps(_mm256_cvtepi32_ps(signedMantissa), _mm256_set1_ps(0x1p-10f));
  const __m256 isSubnormal =
      _mm256_castsi256_ps(_mm256_cmpeq_epi32(exponent, _mm256_setzero_si256()));
  const __m256 value = _mm256_blendv_ps(_mm256_castsi256_ps(normal), subnormal, isSubnormal);
  // The bytes were widened with zeros to 0..255, so this signed comparison picks out just 0xFE and
  // 0xFF.
  const __m256 isNaN = _mm256_castsi256_ps(_mm256_cmpgt_epi32(bytes, _mm256_set1_epi32(0xFD)));
  return _mm256_blendv_ps(value, _mm256_set1_ps(kE4M3DecodeTable[0xFE]), isNaN);
}

BRONTEL_SIMILARITY_INLINE float combineRegister(__m256 sum) {
  // _mm256_store_ps requires 32-byte alignment and may fault without it.
  alignas(32) float lane[kLanes];
  _mm256_store_ps(lane, sum);
  return combineLanes(lane);
}

template <typename Element>
BRONTEL_SIMILARITY_TARGET float fastHead(const float* query, const Element* vector, size_t end) {
  __m256 sum = _mm256_setzero_ps();
  for (size_t i = 0; i < end; i += kLanes) {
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
    // The query block is loaded once and shared by the four vectors, whose sums stay in separate
    // registers.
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

#undef BRONTEL_SIMILARITY_INLINE
#undef BRONTEL_SIMILARITY_TARGET

struct FastPath {
  template <typename Values>
  static float head(const float* query, const typename Values::Element* vector, size_t end) {
    // Values serves only to name the element type here; the overload of eightValues for that type
    // does the decoding.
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

template <typename Values, typename Path>
void batchSimilarity(const float* query, const typename Values::Element* const* vectors, size_t n,
                     float* similarities) {
  const size_t end = headEnd(n);
  // A batch is always four vectors: vectors and similarities must both have four entries.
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
  // The processor check must come before a FastPath pointer is handed out, since running AVX2
  // instructions without support ends in an illegal instruction.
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
  // AVX2 support includes the operating system's saving of the 256-bit registers.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // The static is initialized once, safely even when several threads ask first at the same time.
  return avx2;
#else
  return false;
#endif
}

}  // namespace hnsw
