#include "spaces8.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__) && !defined(BRONTEL_PORTABLE_KERNELS)
#define BRONTEL_BYTE_KERNELS_SSE2 1
#include <emmintrin.h>
#endif

namespace hnsw {

namespace {

// The floats nearest to 1/127 (bits 0x3C010204) and 1/16129 (bits 0x38820610).
constexpr float kFloat8Scale = 0x1.020408p-7f;
constexpr float kFloat8ProductScale = 0x1.040c2p-14f;

// Every integer of magnitude up to 2^24 is a float. A sequential float sum of integer terms whose
// partial sums all stay within that bound is therefore exact, and equals the integer sum.
constexpr uint64_t kExactIntegerLimit = uint64_t{1} << 24;
// Float8 terms: (a - b)^2 <= 255^2 and |a * b| <= 128^2 = 2^14.
constexpr size_t kAlwaysExactProducts = kExactIntegerLimit >> 14;
// Positions handed to one integer pass; keeps its 32-bit totals from wrapping.
constexpr size_t kIntegerChunk = 32768;

// E4M3 values are multiples of 2^-10, so every term ((x - y)^2 rounded to a float, or x * y,
// which is exact) is a multiple of 2^-20. While partial sums stay below 16 = 2^24 * 2^-20 they
// are exact in any order of addition.
constexpr float kE4M3ExactLimit = 16.0f;

const uint8_t* bytesOf(const E4M3* vector) { return reinterpret_cast<const uint8_t*>(vector); }

// ---- The defining sequential sums, used where a faster evaluation could not be proven exact.

float sequentialSquaredDifferences(const signed char* a, const signed char* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float difference = static_cast<float>(a[i]) - static_cast<float>(b[i]);
    const float term = difference * difference;
    sum += term;
  }
  return sum;
}

float sequentialProducts(const signed char* a, const signed char* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float term = static_cast<float>(a[i]) * static_cast<float>(b[i]);
    sum += term;
  }
  return sum;
}

float sequentialSquaredDifferences(const uint8_t* a, const uint8_t* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float difference = E4M3::decode(a[i]) - E4M3::decode(b[i]);
    const float term = difference * difference;
    sum += term;
  }
  return sum;
}

float sequentialProducts(const uint8_t* a, const uint8_t* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float term = E4M3::decode(a[i]) * E4M3::decode(b[i]);
    sum += term;
  }
  return sum;
}

// ---- Float8: exact integer sums. n <= kIntegerChunk.

uint32_t integerSquaredDifferences(const signed char* a, const signed char* b, size_t n) {
  uint32_t total = 0;
  size_t i = 0;
#if BRONTEL_BYTE_KERNELS_SSE2
  const __m128i bias = _mm_set1_epi8(-128);
  const __m128i zero = _mm_setzero_si128();
  __m128i accumulator0 = zero;
  __m128i accumulator1 = zero;
  for (; i + 16 <= n; i += 16) {
    // Flipping the top bit maps signed bytes onto unsigned ones in the same order, so the
    // unsigned max - min is |a - b| (0..255).
    const __m128i ua =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)), bias);
    const __m128i ub =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)), bias);
    const __m128i difference = _mm_sub_epi8(_mm_max_epu8(ua, ub), _mm_min_epu8(ua, ub));
    const __m128i low = _mm_unpacklo_epi8(difference, zero);
    const __m128i high = _mm_unpackhi_epi8(difference, zero);
    accumulator0 = _mm_add_epi32(accumulator0, _mm_madd_epi16(low, low));
    accumulator1 = _mm_add_epi32(accumulator1, _mm_madd_epi16(high, high));
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi32(accumulator0, accumulator1));
  total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
  for (; i < n; ++i) {
    const int difference = a[i] - b[i];
    total += static_cast<uint32_t>(difference * difference);
  }
  return total;
}

// Sum of a[i] * b[i]; with a bound, also the sum of |a[i] * b[i]| into *bound.
template <bool kWithBound>
int32_t integerProducts(const signed char* a, const signed char* b, size_t n, uint32_t* bound) {
  int32_t total = 0;
  uint32_t absoluteTotal = 0;
  size_t i = 0;
#if BRONTEL_BYTE_KERNELS_SSE2
  const __m128i zero = _mm_setzero_si128();
  __m128i accumulator = zero;
  __m128i absoluteAccumulator = zero;
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    // Sign extension to 16 bits: each byte into the high half of a lane, shifted back down.
    const __m128i aLow = _mm_srai_epi16(_mm_unpacklo_epi8(va, va), 8);
    const __m128i aHigh = _mm_srai_epi16(_mm_unpackhi_epi8(va, va), 8);
    const __m128i bLow = _mm_srai_epi16(_mm_unpacklo_epi8(vb, vb), 8);
    const __m128i bHigh = _mm_srai_epi16(_mm_unpackhi_epi8(vb, vb), 8);
    accumulator = _mm_add_epi32(accumulator, _mm_madd_epi16(aLow, bLow));
    accumulator = _mm_add_epi32(accumulator, _mm_madd_epi16(aHigh, bHigh));
    if constexpr (kWithBound) {
      const auto absolute = [zero](__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(zero, x)); };
      absoluteAccumulator =
          _mm_add_epi32(absoluteAccumulator, _mm_madd_epi16(absolute(aLow), absolute(bLow)));
      absoluteAccumulator =
          _mm_add_epi32(absoluteAccumulator, _mm_madd_epi16(absolute(aHigh), absolute(bHigh)));
    }
  }
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), accumulator);
  total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  if constexpr (kWithBound) {
    alignas(16) uint32_t absoluteLanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(absoluteLanes), absoluteAccumulator);
    absoluteTotal = absoluteLanes[0] + absoluteLanes[1] + absoluteLanes[2] + absoluteLanes[3];
  }
#endif
  for (; i < n; ++i) {
    const int product = a[i] * b[i];
    total += product;
    if constexpr (kWithBound)
      absoluteTotal += static_cast<uint32_t>(product < 0 ? -product : product);
  }
  if constexpr (kWithBound) *bound = absoluteTotal;
  return total;
}

// The sequential sum of (a[i] - b[i])^2 over [0, n): the integer total while it is at most 2^24.
float float8SquaredDifferences(const signed char* a, const signed char* b, size_t n) {
  uint64_t total = 0;
  for (size_t start = 0; start < n; start += kIntegerChunk) {
    // Terms are non-negative, so the total bounds every partial sum.
    total += integerSquaredDifferences(a + start, b + start, std::min(kIntegerChunk, n - start));
    if (total > kExactIntegerLimit) return sequentialSquaredDifferences(a, b, n);
  }
  return static_cast<float>(total);
}

// The sequential sum of a[i] * b[i] over [0, n): the integer total while the sum of the terms'
// magnitudes, which bounds every partial sum, is at most 2^24.
float float8Products(const signed char* a, const signed char* b, size_t n) {
  if (n <= kAlwaysExactProducts)
    return static_cast<float>(integerProducts<false>(a, b, n, nullptr));
  int64_t total = 0;
  uint64_t bound = 0;
  for (size_t start = 0; start < n; start += kIntegerChunk) {
    uint32_t chunkBound;
    total += integerProducts<true>(a + start, b + start, std::min(kIntegerChunk, n - start),
                                   &chunkBound);
    bound += chunkBound;
    if (bound > kExactIntegerLimit) return sequentialProducts(a, b, n);
  }
  return static_cast<float>(total);
}

// ---- E4M3: sums in any order, accepted when they are provably exact (see kE4M3ExactLimit).

#if BRONTEL_BYTE_KERNELS_SSE2
// Decodes 8 bytes held zero-extended in 16-bit lanes into floats (lanes 0-3 into `low`, 4-7 into
// `high`) by building the upper half of each float's bits. NaN bytes decode to +-480 here; callers
// detect them on the bytes.
inline void decodeE4M3(__m128i words, __m128& low, __m128& high) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i exponentBits = _mm_and_si128(words, _mm_set1_epi16(0x1E));
  const __m128i sign = _mm_slli_epi16(words, 15);
  // Biased float exponent e + 120 at bits 7-14, mantissa at bits 4-6, sign at bit 15:
  // 2^(e - 7) * (1 + m / 8).
  __m128i upper = _mm_add_epi16(_mm_slli_epi16(exponentBits, 6), _mm_set1_epi16(120 << 7));
  upper = _mm_or_si128(upper, _mm_srli_epi16(_mm_and_si128(words, _mm_set1_epi16(0xE0)), 1));
  upper = _mm_or_si128(upper, sign);
  // Exponent 0 holds m * 2^-10 = 2^-7 * (1 + m / 8) - 2^-7: subtract a signed 2^-7 (upper half
  // 0x3C00), and a signed zero elsewhere. Both zero bytes come out as +0.0.
  const __m128i correction = _mm_or_si128(
      _mm_and_si128(_mm_cmpeq_epi16(exponentBits, zero), _mm_set1_epi16(0x3C00)), sign);
  low = _mm_sub_ps(_mm_castsi128_ps(_mm_unpacklo_epi16(zero, upper)),
                   _mm_castsi128_ps(_mm_unpacklo_epi16(zero, correction)));
  high = _mm_sub_ps(_mm_castsi128_ps(_mm_unpackhi_epi16(zero, upper)),
                    _mm_castsi128_ps(_mm_unpackhi_epi16(zero, correction)));
}

inline float horizontalSum(__m128 v) {
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, v);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// Calls accumulate(k, x, y) for k = 0..3 on each 16 decoded elements of a and b in
// [0, n rounded down to 16) and returns that bound. With kDetectNaN, sets *sawNaN when a NaN byte
// occurred there (such bytes decode as +-480 here).
template <bool kDetectNaN, typename Accumulate>
size_t forEachDecodedBlock(const uint8_t* a, const uint8_t* b, size_t n, bool* sawNaN,
                           Accumulate accumulate) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  const __m128i allOnes = _mm_set1_epi8(-1);
  __m128i nanSeen = zero;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    if constexpr (kDetectNaN) {
      // NaN bytes are 0xFE and 0xFF.
      nanSeen = _mm_or_si128(nanSeen, _mm_cmpeq_epi8(_mm_or_si128(va, one), allOnes));
      nanSeen = _mm_or_si128(nanSeen, _mm_cmpeq_epi8(_mm_or_si128(vb, one), allOnes));
    }
    __m128 x0, x1, x2, x3, y0, y1, y2, y3;
    decodeE4M3(_mm_unpacklo_epi8(va, zero), x0, x1);
    decodeE4M3(_mm_unpackhi_epi8(va, zero), x2, x3);
    decodeE4M3(_mm_unpacklo_epi8(vb, zero), y0, y1);
    decodeE4M3(_mm_unpackhi_epi8(vb, zero), y2, y3);
    accumulate(0, x0, y0);
    accumulate(1, x1, y1);
    accumulate(2, x2, y2);
    accumulate(3, x3, y3);
  }
  *sawNaN = _mm_movemask_epi8(nanSeen) != 0;
  return i;
}
#endif

float e4m3SquaredDifferences(const uint8_t* a, const uint8_t* b, size_t n) {
  float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
#if BRONTEL_BYTE_KERNELS_SSE2
  __m128 accumulators[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  // A NaN byte needs no test here: decoded as +-480, its difference from any value is at least 32
  // and its term alone passes the limit below.
  bool unused;
  i = forEachDecodedBlock<false>(a, b, n, &unused, [&](int k, __m128 x, __m128 y) {
    const __m128 difference = _mm_sub_ps(x, y);
    accumulators[k] = _mm_add_ps(accumulators[k], _mm_mul_ps(difference, difference));
  });
  sums[0] = horizontalSum(_mm_add_ps(_mm_add_ps(accumulators[0], accumulators[1]),
                                     _mm_add_ps(accumulators[2], accumulators[3])));
#endif
  for (; i + 4 <= n; i += 4) {
    for (size_t k = 0; k < 4; ++k) {
      const float difference = E4M3::decode(a[i + k]) - E4M3::decode(b[i + k]);
      const float term = difference * difference;
      sums[k] += term;
    }
  }
  for (; i < n; ++i) {
    const float difference = E4M3::decode(a[i]) - E4M3::decode(b[i]);
    const float term = difference * difference;
    sums[0] += term;
  }
  const float sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  // The terms are non-negative: a sum below the limit is exact in every order, and a NaN term
  // fails the comparison.
  if (sum < kE4M3ExactLimit) return sum;
  return sequentialSquaredDifferences(a, b, n);
}

float e4m3Products(const uint8_t* a, const uint8_t* b, size_t n) {
  float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float bounds[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
#if BRONTEL_BYTE_KERNELS_SSE2
  const __m128 signMask = _mm_set1_ps(-0.0f);
  __m128 accumulators[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
  __m128 boundAccumulators[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
  bool sawNaN;
  i = forEachDecodedBlock<true>(a, b, n, &sawNaN, [&](int k, __m128 x, __m128 y) {
    const __m128 product = _mm_mul_ps(x, y);
    accumulators[k & 1] = _mm_add_ps(accumulators[k & 1], product);
    boundAccumulators[k & 1] =
        _mm_add_ps(boundAccumulators[k & 1], _mm_andnot_ps(signMask, product));
  });
  if (sawNaN) return sequentialProducts(a, b, n);
  sums[0] = horizontalSum(_mm_add_ps(accumulators[0], accumulators[1]));
  bounds[0] = horizontalSum(_mm_add_ps(boundAccumulators[0], boundAccumulators[1]));
#endif
  for (; i + 4 <= n; i += 4) {
    for (size_t k = 0; k < 4; ++k) {
      const float term = E4M3::decode(a[i + k]) * E4M3::decode(b[i + k]);
      sums[k] += term;
      bounds[k] += std::fabs(term);
    }
  }
  for (; i < n; ++i) {
    const float term = E4M3::decode(a[i]) * E4M3::decode(b[i]);
    sums[0] += term;
    bounds[0] += std::fabs(term);
  }
  const float sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  const float bound = (bounds[0] + bounds[1]) + (bounds[2] + bounds[3]);
  // The sum of the terms' magnitudes bounds every partial sum of the terms in every order; a NaN
  // term fails the comparison.
  if (bound < kE4M3ExactLimit) return sum;
  return sequentialProducts(a, b, n);
}

// ---- Shapes.

struct Float8Euclidean {
  using Element = signed char;
  static float sum(const signed char* a, const signed char* b, size_t n) {
    return float8SquaredDifferences(a, b, n);
  }
  static float whole(float s) { return (s * kFloat8Scale) * kFloat8Scale; }
  static float split(float s1, float s2) { return whole(s1) + whole(s2); }
};

struct Float8InnerProduct {
  using Element = signed char;
  static float sum(const signed char* a, const signed char* b, size_t n) {
    return float8Products(a, b, n);
  }
  static float whole(float p) { return 1.0f - p * kFloat8ProductScale; }
  static float split(float p1, float p2) { return whole(p1 + p2); }
};

struct E4M3Euclidean {
  using Element = E4M3;
  static float sum(const E4M3* a, const E4M3* b, size_t n) {
    return e4m3SquaredDifferences(bytesOf(a), bytesOf(b), n);
  }
  static float whole(float s) { return s; }
  static float split(float s1, float s2) { return s1 + s2; }
};

struct E4M3InnerProduct {
  using Element = E4M3;
  static float sum(const E4M3* a, const E4M3* b, size_t n) {
    return e4m3Products(bytesOf(a), bytesOf(b), n);
  }
  static float whole(float p) { return 1.0f - p; }
  static float split(float p1, float p2) { return 1.0f - (p1 + p2); }
};

// kSplit 0: one sum over [0, dim); otherwise sums over [0, kSplit) and [kSplit, dim).
template <typename Family, size_t kSplit>
float shapedDistance(const typename Family::Element* a, const typename Family::Element* b,
                     size_t dim) {
  if constexpr (kSplit == 0) {
    return Family::whole(Family::sum(a, b, dim));
  } else {
    assert(dim > kSplit);
    return Family::split(Family::sum(a, b, kSplit),
                         Family::sum(a + kSplit, b + kSplit, dim - kSplit));
  }
}

template <typename Family>
DistanceFunction<float, typename Family::Element> chooseDistance(size_t dim) {
  switch (byteSpaceSplit(dim)) {
    case 128:
      return &shapedDistance<Family, 128>;
    case 64:
      return &shapedDistance<Family, 64>;
    case 32:
      return &shapedDistance<Family, 32>;
    case 16:
      return &shapedDistance<Family, 16>;
    case 8:
      return &shapedDistance<Family, 8>;
    case 4:
      return &shapedDistance<Family, 4>;
    default:
      return &shapedDistance<Family, 0>;
  }
}

}  // namespace

size_t byteSpaceSplit(size_t dim) {
  for (size_t unroll : {128, 64, 32, 16, 8, 4}) {
    if (dim % unroll == 0) return 0;
  }
  for (size_t split : {128, 64, 32, 16, 8}) {
    if (dim > split) return split;
  }
  return dim < 5 ? 0 : 4;
}

DistanceFunction<float, signed char> float8EuclideanDistance(size_t dim) {
  return chooseDistance<Float8Euclidean>(dim);
}
DistanceFunction<float, signed char> float8InnerProductDistance(size_t dim) {
  return chooseDistance<Float8InnerProduct>(dim);
}
DistanceFunction<float, E4M3> e4m3EuclideanDistance(size_t dim) {
  return chooseDistance<E4M3Euclidean>(dim);
}
DistanceFunction<float, E4M3> e4m3InnerProductDistance(size_t dim) {
  return chooseDistance<E4M3InnerProduct>(dim);
}

bool byteKernelsUseSse2() {
#if BRONTEL_BYTE_KERNELS_SSE2
  return true;
#else
  return false;
#endif
}

}  // namespace hnsw
