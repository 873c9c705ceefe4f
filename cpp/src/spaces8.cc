#include "spaces8.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "e4m3_avx2.h"
#include "e4m3_avx512.h"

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

struct SquaredDifference {
  static constexpr bool kNonNegative = true;
  static float term(float x, float y) {
    const float difference = x - y;
    return difference * difference;
  }
};

struct Product {
  static constexpr bool kNonNegative = false;
  static float term(float x, float y) { return x * y; }
};

// Positions summed in any order before the sum so far is checked against the exact range.
constexpr size_t kE4M3Block = 64;
// Positions summed sequentially between two checks of a bounded sum against its bound: checks
// are a few comparisons, and each one lets a vector past the bound stop sooner.
constexpr size_t kE4M3SequentialCheck = 16;

// Term of every pair of bytes: row x, column y holds Term::term(decode(x), decode(y)), the very
// float the sums would compute, so one load replaces two decodes and the arithmetic. 256 KB per
// term, made on first use.
template <typename Term>
class E4M3TermTable {
 public:
  static const float* rows() {
    static const E4M3TermTable table;
    return table.terms_.data();
  }

 private:
  E4M3TermTable() : terms_(256 * 256) {
    for (size_t x = 0; x < 256; ++x) {
      for (size_t y = 0; y < 256; ++y) {
        terms_[x * 256 + y] = Term::term(E4M3::decode(static_cast<uint8_t>(x)),
                                         E4M3::decode(static_cast<uint8_t>(y)));
      }
    }
  }
  std::vector<float> terms_;
};

// Calls f(std::integral_constant<size_t, i>) for i = 0 .. N - 1, written out, so that arrays
// indexed by i live in registers.
template <typename F, size_t... I>
inline void forEachIndex(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, I>{}), ...);
}
template <size_t N, typename F>
inline void forEachIndex(F&& f) {
  forEachIndex(f, std::make_index_sequence<N>{});
}

#if defined(__GNUC__) || defined(__clang__)
#define BRONTEL_E4M3_SUMS_BODY inline __attribute__((always_inline))
#else
#define BRONTEL_E4M3_SUMS_BODY inline
#endif

// The sequential sums of Term over [0, n) of one query `a` and kVectors vectors b[k] (1 or 4):
// sums[k] is bit-identical to the strictly sequential sum. Each block of kE4M3Block positions is
// summed by Blocks and kept while the magnitudes of each vector's terms so far add up to less than
// kE4M3ExactLimit: up to there every partial sum in any order is exact, so the kept prefix equals
// the sequential partial sum. Whether a block is kept does not depend on the order of its sums
// either: below the limit they are exact, a sum that reaches it rounds to at least the limit
// (rounding is monotonic), and a NaN fails the comparison. From the first block that would take
// one vector past the limit (or holds a NaN) on, every vector continues sequentially from its
// prefix.
//
// kBounded (non-negative terms only): every kE4M3Block positions (kE4M3SequentialCheck once
// sequential), a vector whose exact partial sum is not below `bound` is abandoned: its sum is
// left at that partial sum, which no later term can bring back below the bound, and the rest of
// it is not read (its lane goes on with the query against itself).
//
// Always inlined into the entry points of each path (Blocks::sums), so that the block sums inline
// into it and the accumulators stay in registers.
template <typename Term, typename Blocks, size_t kVectors, bool kBounded>
BRONTEL_E4M3_SUMS_BODY void e4m3Sums(const uint8_t* a, const uint8_t* const* b, size_t n,
                                     float* sums, float bound) {
  static_assert(kVectors == 1 || kVectors == 4, "one vector or four");
  static_assert(!kBounded || Term::kNonNegative, "only sums of non-negative terms can be cut");
  const uint8_t* lanes[kVectors];
  float prefix[kVectors];       // exact sums of the terms before `done`
  float prefixBound[kVectors];  // exact sums of their magnitudes, below the limit
  bool abandoned[kVectors];
  forEachIndex<kVectors>([&](auto k) {
    lanes[k] = b[k];
    prefix[k] = 0.0f;
    prefixBound[k] = 0.0f;
    abandoned[k] = false;
  });
  // Fetched once: its first use makes it, which is a call.
  const float* const terms = E4M3TermTable<Term>::rows();
  size_t left = kVectors;
  // True when every vector is settled.
  auto check = [&]() {
    forEachIndex<kVectors>([&](auto k) {
      if (!abandoned[k] && prefix[k] >= bound) {
        abandoned[k] = true;
        sums[k] = prefix[k];
        lanes[k] = a;
        --left;
      }
    });
    return left == 0;
  };
  size_t done = 0;
  while (done < n) {
    const size_t count = std::min(kE4M3Block, n - done);
    const uint8_t* blockVectors[kVectors];
    forEachIndex<kVectors>([&](auto k) { blockVectors[k] = lanes[k] + done; });
    float blockSum[kVectors];
    float blockBound[kVectors];
    Blocks::template block<Term, kVectors>(terms, a + done, blockVectors, count, blockSum,
                                           blockBound);
    bool exact = true;
    forEachIndex<kVectors>([&](auto k) {
      // A NaN term fails this comparison too.
      exact = exact && prefixBound[k] + blockBound[k] < kE4M3ExactLimit;
    });
    if (!exact) break;
    forEachIndex<kVectors>([&](auto k) {
      prefix[k] += blockSum[k];
      prefixBound[k] += blockBound[k];
    });
    done += count;
    if constexpr (kBounded) {
      if (done < n && check()) return;
    }
  }
  for (size_t i = done; i < n;) {
    const size_t stop = kBounded ? std::min(n, i + kE4M3SequentialCheck) : n;
    for (; i < stop; ++i) {
      const float* const row = terms + size_t{a[i]} * 256;
      forEachIndex<kVectors>([&](auto k) { prefix[k] += row[lanes[k][i]]; });
    }
    if constexpr (kBounded) {
      if (i < n && check()) return;
    }
  }
  forEachIndex<kVectors>([&](auto k) {
    if (!abandoned[k]) sums[k] = prefix[k];
  });
}

// ---- Block sums: lane i % kE4M3Lanes takes position i of a block, in increasing position from
// +0, and the lanes are combined by one fixed tree. The AVX2 path holds the lanes in a register
// and computes the terms from decoded values, the portable path holds them in an array and reads
// the terms from `terms` (E4M3TermTable); both do the same operations. Each gives, for a query
// `a`, kVectors vectors b[k] and `count` <= kE4M3Block positions, sums[k] (the terms' sum) and
// bounds[k] (their magnitudes' sum; the sum itself for non-negative terms).
constexpr size_t kE4M3Lanes = 8;

inline float combineE4M3Lanes(const float* lane) {
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// ---- Cross-vector sums: one query `a` against `count` vectors b[k] (1 <= count <= kWideBatch)
// over n positions, one lane per vector, each lane adding its terms in increasing position from
// +0. Each lane is therefore the strictly sequential sum itself, bit for bit, whatever its terms
// (NaN, subnormals, +-448): sums[k] for k < count. The AVX2 path computes the terms from decoded
// values, the portable path reads them from E4M3TermTable, which holds the very same floats.
//
// Blocks::wideSegment<Term, kBounded> adds the terms of positions [begin, n) to the partial sums
// of `live` lanes and returns the position it stopped at. kBounded (non-negative terms only): it
// stops early, at a multiple of kWideCheck, once some lane's partial sum is not below `bound`
// (NaN included). Such a lane is settled at that sum, which no later term could bring back below
// the bound, and the rest of its vector is not read; the lanes left go on together, so that the
// work shrinks with them.
constexpr size_t kWideCheck = 64;
// Lanes of one AVX2 register.
constexpr size_t kWideLanes = 8;

template <typename Term, typename Blocks, bool kBounded>
void e4m3WideSums(const uint8_t* a, const uint8_t* const* b, size_t count, size_t n, float* sums,
                  float bound) {
  static_assert(!kBounded || Term::kNonNegative, "only sums of non-negative terms can be cut");
  assert(count >= 1 && count <= kWideBatch);
  const uint8_t* vectors[kWideBatch] = {};
  float partial[kWideBatch];
  size_t slot[kWideBatch];  // where each live lane's sum goes
  for (size_t k = 0; k < count; ++k) {
    vectors[k] = b[k];
    partial[k] = 0.0f;
    slot[k] = k;
  }
  size_t live = count;
  size_t i = 0;
  while (true) {
    i = Blocks::template wideSegment<Term, kBounded>(a, vectors, live, i, n, partial, bound);
    if (!kBounded || i == n) break;
    size_t open = 0;
    for (size_t k = 0; k < live; ++k) {
      if (partial[k] < bound) {
        vectors[open] = vectors[k];
        partial[open] = partial[k];
        slot[open] = slot[k];
        ++open;
      } else {
        sums[slot[k]] = partial[k];
      }
    }
    live = open;
    if (live == 0) return;
  }
  for (size_t k = 0; k < live; ++k) sums[slot[k]] = partial[k];
}

// True when one of the first `live` lanes is not below `bound`.
inline bool someLaneSettled(const float* lane, size_t live, float bound) {
  bool settled = false;
  for (size_t k = 0; k < live; ++k) settled = settled || !(lane[k] < bound);
  return settled;
}

// wideSegment from the term table for kLanes lanes, of which the first `live` count: one lane
// per vector, in position order. Four lanes or more are held in vectors of four floats where the
// compiler has them (SSE2 or NEON registers), whose lanes add as the floats would one by one.
template <size_t kLanes, bool kBounded>
BRONTEL_E4M3_SUMS_BODY size_t tableLanes(const float* terms, const uint8_t* a,
                                         const uint8_t* const* vectors, size_t live, size_t begin,
                                         size_t end, float* partial, float bound) {
#if defined(__GNUC__) || defined(__clang__)
  typedef float FourFloats __attribute__((vector_size(16)));
  constexpr size_t kQuads = kLanes >= 4 ? kLanes / 4 : 0;
#else
  constexpr size_t kQuads = 0;
#endif
  constexpr size_t kSingles = kQuads > 0 ? 0 : kLanes;
  float lane[kLanes];
#if defined(__GNUC__) || defined(__clang__)
  FourFloats quad[kQuads > 0 ? kQuads : 1];
  forEachIndex<kQuads>([&](auto q) {
    quad[q] =
        FourFloats{partial[4 * q], partial[4 * q + 1], partial[4 * q + 2], partial[4 * q + 3]};
  });
#endif
  forEachIndex<kSingles>([&](auto k) { lane[k] = partial[k]; });
  size_t i = begin;
  while (i < end) {
    const size_t stop = kBounded ? std::min(end, (i / kWideCheck + 1) * kWideCheck) : end;
    for (; i < stop; ++i) {
      const float* const row = terms + size_t{a[i]} * 256;
#if defined(__GNUC__) || defined(__clang__)
      forEachIndex<kQuads>([&](auto q) {
        const uint8_t* const* const v = vectors + 4 * q;
        quad[q] += FourFloats{row[v[0][i]], row[v[1][i]], row[v[2][i]], row[v[3][i]]};
      });
#endif
      forEachIndex<kSingles>([&](auto k) { lane[k] += row[vectors[k][i]]; });
    }
    if constexpr (kBounded) {
#if defined(__GNUC__) || defined(__clang__)
      forEachIndex<kQuads>([&](auto q) {
        for (size_t j = 0; j < 4; ++j) lane[4 * q + j] = quad[q][j];
      });
#endif
      if (i < end && someLaneSettled(lane, live, bound)) break;
    }
  }
#if defined(__GNUC__) || defined(__clang__)
  forEachIndex<kQuads>([&](auto q) {
    for (size_t j = 0; j < 4; ++j) lane[4 * q + j] = quad[q][j];
  });
#endif
  forEachIndex<kLanes>([&](auto k) { partial[k] = lane[k]; });
  return i;
}

// wideSegment from the term table for any `live` up to kWideLanes: the lanes past `live` measure
// the query against itself, and their sums are dropped.
template <typename Term, bool kBounded>
size_t tableSegment(const uint8_t* a, const uint8_t* const* vectors, size_t live, size_t begin,
                    size_t end, float* partial, float bound) {
  assert(live >= 1 && live <= kWideLanes);
  const float* const terms = E4M3TermTable<Term>::rows();
  const uint8_t* padded[kWideLanes];
  float sums[kWideLanes];
  for (size_t k = 0; k < kWideLanes; ++k) {
    padded[k] = k < live ? vectors[k] : a;
    sums[k] = k < live ? partial[k] : 0.0f;
  }
  size_t stop;
  if (live > 4) {
    stop = tableLanes<8, kBounded>(terms, a, padded, live, begin, end, sums, bound);
  } else if (live > 2) {
    stop = tableLanes<4, kBounded>(terms, a, padded, live, begin, end, sums, bound);
  } else if (live == 2) {
    stop = tableLanes<2, kBounded>(terms, a, padded, live, begin, end, sums, bound);
  } else {
    stop = tableLanes<1, kBounded>(terms, a, padded, live, begin, end, sums, bound);
  }
  for (size_t k = 0; k < live; ++k) partial[k] = sums[k];
  return stop;
}

struct PortableBlocks {
  template <typename Term, size_t kVectors, bool kBounded>
  static void sums(const uint8_t* a, const uint8_t* const* b, size_t n, float* sums, float bound) {
    e4m3Sums<Term, PortableBlocks, kVectors, kBounded>(a, b, n, sums, bound);
  }

  // Eight lanes at a time.
  template <typename Term, bool kBounded>
  static size_t wideSegment(const uint8_t* a, const uint8_t* const* vectors, size_t live,
                            size_t begin, size_t end, float* partial, float bound) {
    if (live <= kWideLanes) {
      return tableSegment<Term, kBounded>(a, vectors, live, begin, end, partial, bound);
    }
    // Both halves to the same position: the first may stop early, the second then stops there.
    const size_t stop =
        tableSegment<Term, kBounded>(a, vectors, kWideLanes, begin, end, partial, bound);
    const size_t second = tableSegment<Term, false>(a, vectors + kWideLanes, live - kWideLanes,
                                                    begin, stop, partial + kWideLanes, bound);
    (void)second;
    return stop;
  }

#if defined(__GNUC__) || defined(__clang__)
  // Lanes 0-3 and 4-7 of a vector in two generic four-float vectors (SSE2 or NEON registers), so
  // that the four vectors' lanes fit the registers together and each position finds its query row
  // once.
  typedef float FourFloats __attribute__((vector_size(16)));
  typedef uint32_t FourBits __attribute__((vector_size(16)));

  static FourFloats magnitudes(FourFloats terms) {
    return reinterpret_cast<FourFloats>(reinterpret_cast<FourBits>(terms) & 0x7FFFFFFFu);
  }

  template <typename Term, size_t kVectors>
  static void block(const float* terms, const uint8_t* a, const uint8_t* const* b, size_t count,
                    float* sums, float* bounds) {
    FourFloats low[kVectors], high[kVectors], lowMagnitude[kVectors], highMagnitude[kVectors];
    for (size_t k = 0; k < kVectors; ++k) {
      low[k] = high[k] = lowMagnitude[k] = highMagnitude[k] = FourFloats{};
    }
    size_t i = 0;
    for (; i + kE4M3Lanes <= count; i += kE4M3Lanes) {
      const float* rows[kE4M3Lanes];
      for (size_t j = 0; j < kE4M3Lanes; ++j) rows[j] = terms + size_t{a[i + j]} * 256;
      for (size_t k = 0; k < kVectors; ++k) {
        const uint8_t* const vector = b[k] + i;
        const FourFloats first = {rows[0][vector[0]], rows[1][vector[1]], rows[2][vector[2]],
                                  rows[3][vector[3]]};
        const FourFloats second = {rows[4][vector[4]], rows[5][vector[5]], rows[6][vector[6]],
                                   rows[7][vector[7]]};
        low[k] += first;
        high[k] += second;
        if constexpr (!Term::kNonNegative) {
          lowMagnitude[k] += magnitudes(first);
          highMagnitude[k] += magnitudes(second);
        }
      }
    }
    for (size_t k = 0; k < kVectors; ++k) {
      float lane[kE4M3Lanes], magnitude[kE4M3Lanes];
      for (size_t j = 0; j < 4; ++j) {
        lane[j] = low[k][j];
        lane[j + 4] = high[k][j];
        magnitude[j] = lowMagnitude[k][j];
        magnitude[j + 4] = highMagnitude[k][j];
      }
      for (size_t j = 0; i + j < count; ++j) {
        const float term = terms[size_t{a[i + j]} * 256 + b[k][i + j]];
        lane[j] += term;
        if constexpr (!Term::kNonNegative) magnitude[j] += std::fabs(term);
      }
      sums[k] = combineE4M3Lanes(lane);
      bounds[k] = Term::kNonNegative ? sums[k] : combineE4M3Lanes(magnitude);
    }
  }
#else
  template <typename Term, size_t kVectors>
  static void block(const float* terms, const uint8_t* a, const uint8_t* const* b, size_t count,
                    float* sums, float* bounds) {
    // Several vectors find the query's rows of the term table once.
    const float* rows[kVectors > 1 ? kE4M3Block : 1];
    if constexpr (kVectors > 1) {
      for (size_t i = 0; i < count; ++i) rows[i] = terms + size_t{a[i]} * 256;
    }
    // One vector at a time: the lanes of different vectors never meet.
    for (size_t k = 0; k < kVectors; ++k) {
      const uint8_t* const vector = b[k];
      float lane[kE4M3Lanes] = {};
      float magnitude[kE4M3Lanes] = {};
      auto add = [&](size_t i, size_t j) {
        const float term =
            kVectors > 1 ? rows[i][vector[i]] : terms[size_t{a[i]} * 256 + vector[i]];
        lane[j] += term;
        if constexpr (!Term::kNonNegative) magnitude[j] += std::fabs(term);
      };
      size_t i = 0;
      for (; i + kE4M3Lanes <= count; i += kE4M3Lanes) {
        forEachIndex<kE4M3Lanes>([&](auto j) { add(i + j, j); });
      }
      for (size_t j = 0; i + j < count; ++j) add(i + j, j);
      sums[k] = combineE4M3Lanes(lane);
      bounds[k] = Term::kNonNegative ? sums[k] : combineE4M3Lanes(magnitude);
    }
  }
#endif
};

// The last `length` positions of a query and of kVectors vectors, copied to the front of kBytes
// bytes each and padded with byte 0 (+0), so that the register code reads whole chunks: a term of
// +0 and +0 is +0, which leaves a lane as it is (lanes start at +0 and never become -0).
template <size_t kVectors, size_t kBytes>
struct PaddedTail {
  // The query's positions from `query`, each vector's from vectors[k] + offset.
  PaddedTail(const uint8_t* query, const uint8_t* const* vectors, size_t offset, size_t length) {
    assert(length <= kBytes);
    std::memcpy(bytes[kVectors], query, length);
    for (size_t k = 0; k < kVectors; ++k) {
      std::memcpy(bytes[k], vectors[k] + offset, length);
      tails[k] = bytes[k];
    }
  }
  const uint8_t* query() const { return bytes[kVectors]; }

  uint8_t bytes[kVectors + 1][kBytes] = {};
  const uint8_t* tails[kVectors];
};

#if BRONTEL_E4M3_AVX2
// The terms of eight pairs of values, by the very operations of Term::term (the build never fuses
// a multiply with an add).
BRONTEL_AVX2_INLINE __m256 eightTerms(SquaredDifference, __m256 x, __m256 y) {
  const __m256 difference = _mm256_sub_ps(x, y);
  return _mm256_mul_ps(difference, difference);
}
BRONTEL_AVX2_INLINE __m256 eightTerms(Product, __m256 x, __m256 y) { return _mm256_mul_ps(x, y); }

// Adds the terms of the 32 positions from `a` and each b[k] to the lanes, eight positions at a
// time in position order.
template <typename Term, size_t kVectors>
BRONTEL_AVX2_INLINE void addThirtyTwoTerms(const uint8_t* a, const uint8_t* const* b, __m256* sum,
                                           __m256* magnitude) {
  __m256 x[4];
  e4m3ThirtyTwoValues(a, x);
  for (size_t k = 0; k < kVectors; ++k) {
    __m256 y[4];
    e4m3ThirtyTwoValues(b[k], y);
    for (size_t r = 0; r < 4; ++r) {
      const __m256 term = eightTerms(Term{}, x[r], y[r]);
      sum[k] = _mm256_add_ps(sum[k], term);
      if constexpr (!Term::kNonNegative) {
        magnitude[k] = _mm256_add_ps(magnitude[k], _mm256_andnot_ps(_mm256_set1_ps(-0.0f), term));
      }
    }
  }
}

BRONTEL_AVX2_INLINE float combineE4M3Register(__m256 lanes) {
  alignas(32) float lane[kE4M3Lanes];
  _mm256_store_ps(lane, lanes);
  return combineE4M3Lanes(lane);
}

// Positions decoded at once.
constexpr size_t kE4M3Chunk = 32;

// The 32 bytes at v[0 .. 7] + i (positions i .. i + 31 of eight vectors), position-major for
// e4m3ValuesInHalves: out[c] holds positions 4c .. 4c + 3, vectors 0-3 in its low half and 4-7
// in its high half, so that its values[r] are position 4c + r of vectors 0 .. 7.
BRONTEL_AVX2_INLINE void eightVectorsByPosition(const uint8_t* const* v, size_t i, __m256i* out) {
  __m256i pairs[8];  // vectors 2p, 2p + 1 interleaved: positions 0-7 | 16-23, then 8-15 | 24-31
  for (size_t p = 0; p < 4; ++p) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v[2 * p] + i));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v[2 * p + 1] + i));
    pairs[2 * p] = _mm256_unpacklo_epi8(first, second);
    pairs[2 * p + 1] = _mm256_unpackhi_epi8(first, second);
  }
  // fours[h][j]: vectors 4h .. 4h + 3 of positions 4j .. 4j + 3 (low half) and 16 + 4j .. 19 + 4j
  // (high half).
  __m256i fours[2][4];
  for (size_t h = 0; h < 2; ++h) {
    const __m256i* const pair = pairs + 4 * h;
    fours[h][0] = _mm256_unpacklo_epi16(pair[0], pair[2]);
    fours[h][1] = _mm256_unpackhi_epi16(pair[0], pair[2]);
    fours[h][2] = _mm256_unpacklo_epi16(pair[1], pair[3]);
    fours[h][3] = _mm256_unpackhi_epi16(pair[1], pair[3]);
  }
  for (size_t j = 0; j < 4; ++j) {
    out[j] = _mm256_permute2x128_si256(fours[0][j], fours[1][j], 0x20);
    out[j + 4] = _mm256_permute2x128_si256(fours[0][j], fours[1][j], 0x31);
  }
}

// Adds the terms of the 32 positions from `query` and vectors[k] + i (8 * kGroups vectors) to
// sum[k / 8] lane k % 8, in position order.
template <typename Term, size_t kGroups>
BRONTEL_AVX2_INLINE void addThirtyTwoWide(const uint8_t* query, const uint8_t* const* vectors,
                                          size_t i, __m256* sum) {
  __m256 x[4];
  e4m3ThirtyTwoValues(query, x);
  alignas(32) float queryValues[kE4M3Chunk];
  for (size_t r = 0; r < 4; ++r) _mm256_store_ps(queryValues + 8 * r, x[r]);
  __m256i bits[kGroups][8];
  for (size_t g = 0; g < kGroups; ++g) eightVectorsByPosition(vectors + g * kWideLanes, i, bits[g]);
  for (size_t c = 0; c < 8; ++c) {
    __m256 y[kGroups][4];
    for (size_t g = 0; g < kGroups; ++g) e4m3ValuesInHalves(bits[g][c], y[g]);
    for (size_t r = 0; r < 4; ++r) {
      const __m256 position = _mm256_broadcast_ss(queryValues + 4 * c + r);
      for (size_t g = 0; g < kGroups; ++g) {
        sum[g] = _mm256_add_ps(sum[g], eightTerms(Term{}, position, y[g][r]));
      }
    }
  }
}

// True when one of the first `live` lanes of sum[] is not below `bound` (or NaN).
template <size_t kGroups>
BRONTEL_AVX2_INLINE bool someRegisterLaneSettled(const __m256* sum, size_t live, float bound) {
  int settled = 0;
  for (size_t g = 0; g < kGroups; ++g) {
    const int notBelow =
        _mm256_movemask_ps(_mm256_cmp_ps(sum[g], _mm256_set1_ps(bound), _CMP_NLT_UQ));
    const size_t lanes = std::min(kWideLanes, live - std::min(live, g * kWideLanes));
    settled |= notBelow & ((1 << lanes) - 1);
  }
  return settled != 0;
}

// wideSegment with one or two registers of lanes (kGroups): live <= 8 * kGroups. Lanes past
// `live` measure the query against itself, and their sums are dropped.
template <typename Term, size_t kGroups, bool kBounded>
BRONTEL_AVX2_TARGET size_t avx2WideSegment(const uint8_t* a, const uint8_t* const* vectors,
                                           size_t live, size_t begin, size_t end, float* partial,
                                           float bound) {
  constexpr size_t kLanes = kGroups * kWideLanes;
  static_assert(kWideCheck % kE4M3Chunk == 0, "checks fall between chunks");
  assert(live >= 1 && live <= kLanes && begin % kE4M3Chunk == 0);
  const uint8_t* lanes[kLanes];
  alignas(32) float lane[kLanes];
  for (size_t k = 0; k < kLanes; ++k) {
    lanes[k] = k < live ? vectors[k] : a;
    lane[k] = k < live ? partial[k] : 0.0f;
  }
  __m256 sum[kGroups];
  for (size_t g = 0; g < kGroups; ++g) sum[g] = _mm256_load_ps(lane + g * kWideLanes);
  size_t i = begin;
  bool stopped = false;
  while (!stopped && i + kE4M3Chunk <= end) {
    addThirtyTwoWide<Term, kGroups>(a + i, lanes, i, sum);
    i += kE4M3Chunk;
    if constexpr (kBounded) {
      stopped =
          i % kWideCheck == 0 && i < end && someRegisterLaneSettled<kGroups>(sum, live, bound);
    }
  }
  if (!stopped && i < end) {
    const PaddedTail<kLanes, kE4M3Chunk> tail(a + i, lanes, i, end - i);
    addThirtyTwoWide<Term, kGroups>(tail.query(), tail.tails, 0, sum);
    i = end;
  }
  for (size_t g = 0; g < kGroups; ++g) _mm256_store_ps(lane + g * kWideLanes, sum[g]);
  for (size_t k = 0; k < live; ++k) partial[k] = lane[k];
  return i;
}

struct Avx2Blocks {
  // Flattened: e4m3Sums and the blocks inline into it, so that no call leaves the sums in memory.
  template <typename Term, size_t kVectors, bool kBounded>
  __attribute__((target("avx2"), flatten)) static void sums(const uint8_t* a,
                                                            const uint8_t* const* b, size_t n,
                                                            float* sums, float bound) {
    e4m3Sums<Term, Avx2Blocks, kVectors, kBounded>(a, b, n, sums, bound);
  }

  // Four lanes or fewer are cheaper as table lookups than as a register each.
  template <typename Term, bool kBounded>
  static size_t wideSegment(const uint8_t* a, const uint8_t* const* vectors, size_t live,
                            size_t begin, size_t end, float* partial, float bound) {
    if (live > kWideLanes) {
      return avx2WideSegment<Term, 2, kBounded>(a, vectors, live, begin, end, partial, bound);
    }
    if (live > 4) {
      return avx2WideSegment<Term, 1, kBounded>(a, vectors, live, begin, end, partial, bound);
    }
    return tableSegment<Term, kBounded>(a, vectors, live, begin, end, partial, bound);
  }

  template <typename Term, size_t kVectors>
  BRONTEL_AVX2_TARGET static void block(const float*, const uint8_t* a, const uint8_t* const* b,
                                        size_t count, float* sums, float* bounds) {
    __m256 sum[kVectors];
    __m256 magnitude[kVectors];
    for (size_t k = 0; k < kVectors; ++k) {
      sum[k] = _mm256_setzero_ps();
      magnitude[k] = _mm256_setzero_ps();
    }
    const uint8_t* vectors[kVectors];
    size_t i = 0;
    for (; i + kE4M3Chunk <= count; i += kE4M3Chunk) {
      for (size_t k = 0; k < kVectors; ++k) vectors[k] = b[k] + i;
      addThirtyTwoTerms<Term, kVectors>(a + i, vectors, sum, magnitude);
    }
    if (i < count) {
      const PaddedTail<kVectors, kE4M3Chunk> tail(a + i, b, i, count - i);
      addThirtyTwoTerms<Term, kVectors>(tail.query(), tail.tails, sum, magnitude);
    }
    for (size_t k = 0; k < kVectors; ++k) {
      sums[k] = combineE4M3Register(sum[k]);
      bounds[k] = Term::kNonNegative ? sums[k] : combineE4M3Register(magnitude[k]);
    }
  }
};
#endif

#if BRONTEL_E4M3_AVX512
// GCC 12 takes the undefined registers of its own 512-bit intrinsics for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
BRONTEL_AVX512_INLINE __m512 sixteenTerms(SquaredDifference, __m512 x, __m512 y) {
  const __m512 difference = _mm512_sub_ps(x, y);
  return _mm512_mul_ps(difference, difference);
}
BRONTEL_AVX512_INLINE __m512 sixteenTerms(Product, __m512 x, __m512 y) {
  return _mm512_mul_ps(x, y);
}

// The 16 lanes of `lanes` as two AVX2 registers' worth: the sums of lanes 0-7 and of lanes 8-15,
// each combined as combineE4M3Register combines a register.
BRONTEL_AVX512_INLINE void combineE4M3Halves(__m512 lanes, float* low, float* high) {
  alignas(64) float lane[2 * kE4M3Lanes];
  _mm512_store_ps(lane, lanes);
  *low = combineE4M3Lanes(lane);
  *high = combineE4M3Lanes(lane + kE4M3Lanes);
}

// Adds the terms of the 32 positions from `query` and vectors[k] + i (16 vectors) to lane k of
// *sum, in position order: addThirtyTwoWide<Term, 2> with its two registers side by side.
template <typename Term>
BRONTEL_AVX512_INLINE void addThirtyTwoWide512(const uint8_t* query, const uint8_t* const* vectors,
                                               size_t i, const E4M3LookUps& tables, __m512* sum) {
  __m256 x[4];
  e4m3ThirtyTwoValues(query, x);
  alignas(32) float queryValues[kE4M3Chunk];
  for (size_t r = 0; r < 4; ++r) _mm256_store_ps(queryValues + 8 * r, x[r]);
  __m256i bits[2][8];
  eightVectorsByPosition(vectors, i, bits[0]);
  eightVectorsByPosition(vectors + kWideLanes, i, bits[1]);
  for (size_t c = 0; c < 8; ++c) {
    __m512 y[4];
    e4m3ValuesInHalves512(_mm512_inserti64x4(_mm512_zextsi256_si512(bits[0][c]), bits[1][c], 1),
                          tables, y);
    for (size_t r = 0; r < 4; ++r) {
      *sum =
          _mm512_add_ps(*sum, sixteenTerms(Term{}, _mm512_set1_ps(queryValues[4 * c + r]), y[r]));
    }
  }
}

// wideSegment for up to 16 lanes in one register: the additions of avx2WideSegment<Term, 2>, lane
// for lane and in the same order, with the two registers' lanes side by side and decoded together.
template <typename Term, bool kBounded>
BRONTEL_AVX512_TARGET size_t avx512WideSegment(const uint8_t* a, const uint8_t* const* vectors,
                                               size_t live, size_t begin, size_t end,
                                               float* partial, float bound) {
  constexpr size_t kLanes = 2 * kWideLanes;
  static_assert(kWideCheck % kE4M3Chunk == 0, "checks fall between chunks");
  assert(live >= 1 && live <= kLanes && begin % kE4M3Chunk == 0);
  const E4M3LookUps tables = loadE4M3LookUps();
  const uint8_t* lanes[kLanes];
  alignas(64) float lane[kLanes];
  for (size_t k = 0; k < kLanes; ++k) {
    lanes[k] = k < live ? vectors[k] : a;
    lane[k] = k < live ? partial[k] : 0.0f;
  }
  const __mmask16 liveLanes = static_cast<__mmask16>((1u << live) - 1);
  __m512 sum = _mm512_load_ps(lane);
  size_t i = begin;
  bool stopped = false;
  while (!stopped && i + kE4M3Chunk <= end) {
    addThirtyTwoWide512<Term>(a + i, lanes, i, tables, &sum);
    i += kE4M3Chunk;
    if constexpr (kBounded) {
      stopped = i % kWideCheck == 0 && i < end &&
                (_mm512_mask_cmp_ps_mask(liveLanes, sum, _mm512_set1_ps(bound), _CMP_NLT_UQ) != 0);
    }
  }
  if (!stopped && i < end) {
    const PaddedTail<kLanes, kE4M3Chunk> tail(a + i, lanes, i, end - i);
    addThirtyTwoWide512<Term>(tail.query(), tail.tails, 0, tables, &sum);
    i = end;
  }
  _mm512_store_ps(lane, sum);
  for (size_t k = 0; k < live; ++k) partial[k] = lane[k];
  return i;
}

// Adds the terms of x[r] and y[r], r = 0 .. 3 in that order, to *sum, and their magnitudes to
// *magnitude for terms of either sign.
template <typename Term>
BRONTEL_AVX512_INLINE void addTerms512(const __m512* x, const __m512* y, __m512* sum,
                                       __m512* magnitude) {
  for (size_t r = 0; r < 4; ++r) {
    const __m512 term = sixteenTerms(Term{}, x[r], y[r]);
    *sum = _mm512_add_ps(*sum, term);
    if constexpr (!Term::kNonNegative) *magnitude = _mm512_add_ps(*magnitude, _mm512_abs_ps(term));
  }
}

// Adds the terms of the 64 positions from `query` and `vector` to *sum (positions 32 on in its
// high half), and their magnitudes to *magnitude for terms of either sign.
template <typename Term>
BRONTEL_AVX512_INLINE void addSixtyFourTerms512(const uint8_t* query, const uint8_t* vector,
                                                const E4M3LookUps& tables, __m512* sum,
                                                __m512* magnitude) {
  __m512 x[4], y[4];
  e4m3TwiceThirtyTwoValues(query, query + kE4M3Chunk, tables, x);
  e4m3TwiceThirtyTwoValues(vector, vector + kE4M3Chunk, tables, y);
  addTerms512<Term>(x, y, sum, magnitude);
}

// Adds the terms of positions i .. i + 31 of the query and of vectors[k] + i to the lanes of
// pair k / 2, as addThirtyTwoTerms adds them to register k: vector 2p in the low half of sum[p],
// vector 2p + 1 in the high half.
template <typename Term, size_t kPairs>
BRONTEL_AVX512_INLINE void addThirtyTwoTerms512(const uint8_t* query, const uint8_t* const* vectors,
                                                size_t i, const E4M3LookUps& tables, __m512* sum,
                                                __m512* magnitude) {
  __m512 x[4];
  e4m3TwiceThirtyTwoValues(query, query, tables, x);
  for (size_t p = 0; p < kPairs; ++p) {
    __m512 y[4];
    e4m3TwiceThirtyTwoValues(vectors[2 * p] + i, vectors[2 * p + 1] + i, tables, y);
    for (size_t r = 0; r < 4; ++r) {
      const __m512 term = sixteenTerms(Term{}, x[r], y[r]);
      sum[p] = _mm512_add_ps(sum[p], term);
      if constexpr (!Term::kNonNegative) {
        magnitude[p] = _mm512_add_ps(magnitude[p], _mm512_abs_ps(term));
      }
    }
  }
}

// Avx2Blocks with the four-way block sums and the wide sums of more than four vectors in 512-bit
// registers: the same additions in the same order, two vectors' lanes to a register.
struct Avx512Blocks {
  template <typename Term, size_t kVectors, bool kBounded>
  __attribute__((target(BRONTEL_AVX512_FEATURES), flatten)) static void sums(
      const uint8_t* a, const uint8_t* const* b, size_t n, float* sums, float bound) {
    e4m3Sums<Term, Avx512Blocks, kVectors, kBounded>(a, b, n, sums, bound);
  }

  template <typename Term, bool kBounded>
  static size_t wideSegment(const uint8_t* a, const uint8_t* const* vectors, size_t live,
                            size_t begin, size_t end, float* partial, float bound) {
    if (live > 4) {
      return avx512WideSegment<Term, kBounded>(a, vectors, live, begin, end, partial, bound);
    }
    return tableSegment<Term, kBounded>(a, vectors, live, begin, end, partial, bound);
  }

  template <typename Term, size_t kVectors>
  BRONTEL_AVX512_TARGET static void block(const float*, const uint8_t* a, const uint8_t* const* b,
                                          size_t count, float* sums, float* bounds) {
    if constexpr (kVectors == 1) {
      // One vector: 64 positions to a register, positions 32 on in its high half. The sum of a
      // block is only kept where any order of it is exact, so the halves may meet at the end.
      const E4M3LookUps tables = loadE4M3LookUps();
      __m512 sum = _mm512_setzero_ps();
      __m512 magnitude = _mm512_setzero_ps();
      size_t i = 0;
      for (; i + 2 * kE4M3Chunk <= count; i += 2 * kE4M3Chunk) {
        addSixtyFourTerms512<Term>(a + i, b[0] + i, tables, &sum, &magnitude);
      }
      if (i < count) {
        const PaddedTail<1, 2 * kE4M3Chunk> tail(a + i, b, i, count - i);
        addSixtyFourTerms512<Term>(tail.query(), tail.tails[0], tables, &sum, &magnitude);
      }
      float low, high;
      combineE4M3Halves(sum, &low, &high);
      sums[0] = low + high;
      if constexpr (Term::kNonNegative) {
        bounds[0] = sums[0];
      } else {
        combineE4M3Halves(magnitude, &low, &high);
        bounds[0] = low + high;
      }
    } else {
      static_assert(kVectors % 2 == 0, "vectors in pairs");
      constexpr size_t kPairs = kVectors / 2;
      const E4M3LookUps tables = loadE4M3LookUps();
      __m512 sum[kPairs];
      __m512 magnitude[kPairs];
      for (size_t p = 0; p < kPairs; ++p) {
        sum[p] = _mm512_setzero_ps();
        magnitude[p] = _mm512_setzero_ps();
      }
      size_t i = 0;
      for (; i + kE4M3Chunk <= count; i += kE4M3Chunk) {
        addThirtyTwoTerms512<Term, kPairs>(a + i, b, i, tables, sum, magnitude);
      }
      if (i < count) {
        const PaddedTail<kVectors, kE4M3Chunk> tail(a + i, b, i, count - i);
        addThirtyTwoTerms512<Term, kPairs>(tail.query(), tail.tails, 0, tables, sum, magnitude);
      }
      for (size_t p = 0; p < kPairs; ++p) {
        combineE4M3Halves(sum[p], &sums[2 * p], &sums[2 * p + 1]);
        if constexpr (Term::kNonNegative) {
          bounds[2 * p] = sums[2 * p];
          bounds[2 * p + 1] = sums[2 * p + 1];
        } else {
          combineE4M3Halves(magnitude[p], &bounds[2 * p], &bounds[2 * p + 1]);
        }
      }
    }
  }
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The sequential sum of Term over [0, n) for one vector.
template <typename Term, typename Blocks>
float e4m3Sum(const uint8_t* a, const uint8_t* b, size_t n) {
  const uint8_t* vectors[1] = {b};
  float sum;
  Blocks::template sums<Term, 1, false>(a, vectors, n, &sum, 0.0f);
  return sum;
}

// ---- Shapes.

// A family names the element type, the sum of one part of a vector and how part sums make the
// distance; kFourWay, kBounded and kWide say whether it has the four-way forms of that sum and
// the wide ones (bounded where kBounded).
// The Float8 sums have no four-way forms.
struct Float8Sums {
  using Element = signed char;
  static constexpr bool kFourWay = false;
  static constexpr bool kBounded = false;
  static constexpr bool kWide = false;
};

struct Float8Euclidean : Float8Sums {
  static float sum(const signed char* a, const signed char* b, size_t n) {
    return float8SquaredDifferences(a, b, n);
  }
  static float whole(float s) { return (s * kFloat8Scale) * kFloat8Scale; }
  static float split(float s1, float s2) { return whole(s1) + whole(s2); }
};

struct Float8InnerProduct : Float8Sums {
  static float sum(const signed char* a, const signed char* b, size_t n) {
    return float8Products(a, b, n);
  }
  static float whole(float p) { return 1.0f - p * kFloat8ProductScale; }
  static float split(float p1, float p2) { return whole(p1 + p2); }
};

// The E4M3 sums of Term over positions [offset, offset + n), alone and four at a time, with the
// block sums of Blocks.
template <typename Term, typename Blocks>
struct E4M3Sums {
  using Element = E4M3;
  static constexpr bool kFourWay = true;
  static constexpr bool kBounded = Term::kNonNegative;
  static float sum(const E4M3* a, const E4M3* b, size_t n) {
    return e4m3Sum<Term, Blocks>(bytesOf(a), bytesOf(b), n);
  }
  // With kBoundedSums, a sum may stop once it is not below `bound` (see e4m3Sums).
  template <bool kBoundedSums = false>
  static void sumBatch(const E4M3* a, const E4M3* const* b, size_t offset, size_t n, float* sums,
                       float bound = 0.0f) {
    const uint8_t* vectors[4] = {bytesOf(b[0]) + offset, bytesOf(b[1]) + offset,
                                 bytesOf(b[2]) + offset, bytesOf(b[3]) + offset};
    Blocks::template sums<Term, 4, kBoundedSums>(bytesOf(a) + offset, vectors, n, sums, bound);
  }
  // The sums of `count` vectors, 1 <= count <= kWideBatch: the cross-vector sums, except that
  // four or fewer without a bound take the four-way sums (a lane costs as much as a vector in
  // the cross-vector sums, and the four-way ones are faster for four).
  template <bool kBoundedSums = false>
  static void sumWide(const E4M3* a, const E4M3* const* b, size_t count, size_t offset, size_t n,
                      float* sums, float bound = 0.0f) {
    if (!kBoundedSums && count == 1) {
      sums[0] = sum(a + offset, b[0] + offset, n);
    } else if (!kBoundedSums && count <= 4) {
      const E4M3* four[4];
      for (size_t k = 0; k < 4; ++k) four[k] = b[std::min(k, count - 1)];
      float out[4];
      sumBatch(a, four, offset, n, out);
      for (size_t k = 0; k < count; ++k) sums[k] = out[k];
    } else {
      const uint8_t* vectors[kWideBatch] = {};
      for (size_t k = 0; k < count; ++k) vectors[k] = bytesOf(b[k]) + offset;
      e4m3WideSums<Term, Blocks, kBoundedSums>(bytesOf(a) + offset, vectors, count, n, sums, bound);
    }
  }
};

// Both families take the cross-vector sums for more than four vectors: Euclidean sums leave the
// range where any order is exact within a few blocks on most data, and are sequential from there
// on; inner products mostly stay exact, but one lane per vector still does fewer operations per
// term than the four-way block sums.
template <typename Blocks>
struct E4M3Euclidean : E4M3Sums<SquaredDifference, Blocks> {
  static constexpr bool kWide = true;
  static float whole(float s) { return s; }
  static float split(float s1, float s2) { return s1 + s2; }
};

template <typename Blocks>
struct E4M3InnerProduct : E4M3Sums<Product, Blocks> {
  static constexpr bool kWide = true;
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

// Four distances of shapedDistance<Family, kSplit> from one query, in the same shape.
template <typename Family, size_t kSplit>
void shapedBatchDistance(const typename Family::Element* a,
                         const typename Family::Element* const* b, size_t dim, float* distances) {
  if constexpr (kSplit == 0) {
    float sums[4];
    Family::sumBatch(a, b, 0, dim, sums);
    for (int k = 0; k < 4; ++k) distances[k] = Family::whole(sums[k]);
  } else {
    assert(dim > kSplit);
    float first[4], second[4];
    Family::sumBatch(a, b, 0, kSplit, first);
    Family::sumBatch(a, b, kSplit, dim - kSplit, second);
    for (int k = 0; k < 4; ++k) distances[k] = Family::split(first[k], second[k]);
  }
}

// shapedBatchDistance with an abandon bound, for Euclidean families (whole(s) = s and
// split(s1, s2) = s1 + s2 with both sums non-negative, so either sum at or past the bound settles
// the distance).
template <typename Family, size_t kSplit>
void shapedBoundedBatchDistance(const typename Family::Element* a,
                                const typename Family::Element* const* b, size_t dim, float bound,
                                float* distances) {
  if constexpr (kSplit == 0) {
    Family::template sumBatch<true>(a, b, 0, dim, distances, bound);
  } else {
    assert(dim > kSplit);
    float first[4], second[4];
    Family::template sumBatch<true>(a, b, 0, kSplit, first, bound);
    // A vector settled by its first part is not read further (the query stands in for it).
    const typename Family::Element* rest[4];
    for (int k = 0; k < 4; ++k) rest[k] = first[k] >= bound ? a : b[k];
    Family::template sumBatch<true>(a, rest, kSplit, dim - kSplit, second, bound);
    for (int k = 0; k < 4; ++k) {
      distances[k] = first[k] >= bound ? first[k] : Family::split(first[k], second[k]);
    }
  }
}

// `count` distances of shapedDistance<Family, kSplit> from one query, by the wide sums.
template <typename Family, size_t kSplit>
void shapedWideDistance(const typename Family::Element* a, const typename Family::Element* const* b,
                        size_t count, size_t dim, float* distances) {
  if constexpr (kSplit == 0) {
    float sums[kWideBatch];
    Family::sumWide(a, b, count, 0, dim, sums);
    for (size_t k = 0; k < count; ++k) distances[k] = Family::whole(sums[k]);
  } else {
    assert(dim > kSplit);
    float first[kWideBatch], second[kWideBatch];
    Family::sumWide(a, b, count, 0, kSplit, first);
    Family::sumWide(a, b, count, kSplit, dim - kSplit, second);
    for (size_t k = 0; k < count; ++k) distances[k] = Family::split(first[k], second[k]);
  }
}

// shapedWideDistance with an abandon bound, for Euclidean families (as shapedBoundedBatchDistance).
template <typename Family, size_t kSplit>
void shapedBoundedWideDistance(const typename Family::Element* a,
                               const typename Family::Element* const* b, size_t count, size_t dim,
                               float bound, float* distances) {
  if constexpr (kSplit == 0) {
    Family::template sumWide<true>(a, b, count, 0, dim, distances, bound);
  } else {
    assert(dim > kSplit);
    float first[kWideBatch], second[kWideBatch];
    Family::template sumWide<true>(a, b, count, 0, kSplit, first, bound);
    // A vector settled by its first part is not read further (the query stands in for it).
    const typename Family::Element* rest[kWideBatch] = {};
    for (size_t k = 0; k < count; ++k) rest[k] = first[k] >= bound ? a : b[k];
    Family::template sumWide<true>(a, rest, count, kSplit, dim - kSplit, second, bound);
    for (size_t k = 0; k < count; ++k) {
      distances[k] = first[k] >= bound ? first[k] : Family::split(first[k], second[k]);
    }
  }
}

template <typename Family, size_t kSplit>
DistanceKernels<float, typename Family::Element> shapedKernels() {
  DistanceKernels<float, typename Family::Element> kernels;
  kernels.single = &shapedDistance<Family, kSplit>;
  if constexpr (Family::kFourWay) kernels.batch = &shapedBatchDistance<Family, kSplit>;
  if constexpr (Family::kBounded) kernels.bounded = &shapedBoundedBatchDistance<Family, kSplit>;
  if constexpr (Family::kWide) kernels.wide = &shapedWideDistance<Family, kSplit>;
  if constexpr (Family::kWide && Family::kBounded) {
    kernels.boundedWide = &shapedBoundedWideDistance<Family, kSplit>;
  }
  return kernels;
}

// The kernels of the shape `split` names: 0 for a whole vector, otherwise one of kCuts.
template <typename Family, size_t... kCuts>
DistanceKernels<float, typename Family::Element> kernelsOfSplit(size_t split,
                                                                std::index_sequence<kCuts...>) {
  DistanceKernels<float, typename Family::Element> kernels = shapedKernels<Family, 0>();
  ((split == kCuts ? (void)(kernels = shapedKernels<Family, kCuts>()) : (void)0), ...);
  return kernels;
}

template <typename Family>
DistanceKernels<float, typename Family::Element> chooseKernels(size_t dim) {
  return kernelsOfSplit<Family>(byteSpaceSplit(dim), std::index_sequence<128, 64, 32, 16, 8, 4>{});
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

DistanceKernels<float, signed char> float8EuclideanKernels(size_t dim) {
  return chooseKernels<Float8Euclidean>(dim);
}
DistanceKernels<float, signed char> float8InnerProductKernels(size_t dim) {
  return chooseKernels<Float8InnerProduct>(dim);
}
namespace {

// The kernels of an E4M3 family on `path`, or on the portable path where that does not run.
template <template <typename> class Family>
DistanceKernels<float, E4M3> e4m3Kernels(size_t dim, E4M3Path path) {
  if (!e4m3PathRuns(path)) path = E4M3Path::kPortable;
  switch (path) {
#if BRONTEL_E4M3_AVX512
    case E4M3Path::kAvx512:
      return chooseKernels<Family<Avx512Blocks>>(dim);
#endif
#if BRONTEL_E4M3_AVX2
    case E4M3Path::kAvx2:
      return chooseKernels<Family<Avx2Blocks>>(dim);
#endif
    default:
      return chooseKernels<Family<PortableBlocks>>(dim);
  }
}

E4M3Path fastestE4M3Path() {
  static const E4M3Path path = e4m3PathRuns(E4M3Path::kAvx512) ? E4M3Path::kAvx512
                               : e4m3PathRuns(E4M3Path::kAvx2) ? E4M3Path::kAvx2
                                                               : E4M3Path::kPortable;
  return path;
}

}  // namespace

DistanceKernels<float, E4M3> e4m3EuclideanKernels(size_t dim, E4M3Path path) {
  return e4m3Kernels<E4M3Euclidean>(dim, path);
}
DistanceKernels<float, E4M3> e4m3InnerProductKernels(size_t dim, E4M3Path path) {
  return e4m3Kernels<E4M3InnerProduct>(dim, path);
}
DistanceKernels<float, E4M3> e4m3EuclideanKernels(size_t dim) {
  return e4m3EuclideanKernels(dim, fastestE4M3Path());
}
DistanceKernels<float, E4M3> e4m3InnerProductKernels(size_t dim) {
  return e4m3InnerProductKernels(dim, fastestE4M3Path());
}

float float8ReciprocalNorm(const signed char* vector, size_t dim) {
  // Integer squares, so the sum is exact: kIntegerChunk squares of at most 2^14 fit 32 bits, and
  // the chunks' totals 64.
  uint64_t sumOfSquares = 0;
  for (size_t start = 0; start < dim; start += kIntegerChunk) {
    const size_t end = std::min(dim, start + kIntegerChunk);
    uint32_t chunk = 0;
    for (size_t i = start; i < end; ++i) {
      const int32_t value = vector[i];
      chunk += static_cast<uint32_t>(value * value);
    }
    sumOfSquares += chunk;
  }
  if (sumOfSquares == 0) return 0.0f;
  return static_cast<float>(127.0 / std::sqrt(static_cast<double>(sumOfSquares)));
}

float e4m3ReciprocalNorm(const E4M3* vector, size_t dim) {
  // Squares of decoded values are multiples of 2^-20 below 2^18, so up to 2^15 of them add
  // exactly in double in any order: four running sums then. Past that, the sum is the sequential
  // one.
  constexpr size_t kExactInAnyOrder = size_t{1} << 15;
  const uint8_t* bytes = bytesOf(vector);
  auto square = [bytes](size_t i) {
    const double value = E4M3::decode(bytes[i]);
    return value * value;
  };
  double sumOfSquares = 0.0;
  size_t i = 0;
  if (dim <= kExactInAnyOrder) {
    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
    for (; i + 4 <= dim; i += 4) {
      for (size_t lane = 0; lane < 4; ++lane) lanes[lane] += square(i + lane);
    }
    sumOfSquares = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
  for (; i < dim; ++i) sumOfSquares += square(i);
  // NaN compares unequal and goes on to give NaN.
  if (sumOfSquares == 0.0) return 0.0f;
  return static_cast<float>(1.0 / std::sqrt(sumOfSquares));
}

bool e4m3PathRuns(E4M3Path path) {
  switch (path) {
    case E4M3Path::kPortable:
      return true;
    case E4M3Path::kAvx2:
#if BRONTEL_E4M3_AVX2
      return e4m3Avx2Runs();
#else
      return false;
#endif
    case E4M3Path::kAvx512:
#if BRONTEL_E4M3_AVX512
      return e4m3Avx512Runs();
#else
      return false;
#endif
  }
  return false;
}

bool byteKernelsUseSse2() {
#if BRONTEL_BYTE_KERNELS_SSE2
  return true;
#else
  return false;
#endif
}

}  // namespace hnsw
