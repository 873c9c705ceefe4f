#include "graph/float_kernels.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE__) && !defined(BRONTEL_PORTABLE_KERNELS)
#define BRONTEL_SSE_KERNELS 1
#include <xmmintrin.h>
// The four-way kernels may also run in 256-bit or 512-bit registers, chosen at run time, so that
// one build serves every x86-64 processor.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BRONTEL_AVX_KERNELS 1
#include <immintrin.h>
#endif
#endif

namespace hnsw {
namespace {

// One 4-lane accumulator with the three operations the kernels need. Both implementations add
// lane by lane in the same order, so they round identically.
#if BRONTEL_SSE_KERNELS
class Lanes {
 public:
  void addSquaredDifferences(const float* a, const float* b) {
    __m128 difference = _mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
    sum_ = _mm_add_ps(sum_, _mm_mul_ps(difference, difference));
  }
  void addProducts(const float* a, const float* b) {
    sum_ = _mm_add_ps(sum_, _mm_mul_ps(_mm_loadu_ps(a), _mm_loadu_ps(b)));
  }
  float horizontalSum() const {
    alignas(16) float lane[4];
    _mm_store_ps(lane, sum_);
    return ((lane[0] + lane[1]) + lane[2]) + lane[3];
  }

 private:
  __m128 sum_ = _mm_setzero_ps();
};
#else
class Lanes {
 public:
  void addSquaredDifferences(const float* a, const float* b) {
    for (int j = 0; j < 4; ++j) {
      float difference = a[j] - b[j];
      float square = difference * difference;
      lane_[j] = lane_[j] + square;
    }
  }
  void addProducts(const float* a, const float* b) {
    for (int j = 0; j < 4; ++j) {
      float product = a[j] * b[j];
      lane_[j] = lane_[j] + product;
    }
  }
  float horizontalSum() const { return ((lane_[0] + lane_[1]) + lane_[2]) + lane_[3]; }

 private:
  float lane_[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};
#endif

constexpr size_t kBlock = 16;
constexpr size_t kGroup = 4;
// A check falls between blocks, never inside one.
constexpr size_t kCheckSpan = kBoundCheckTerms;
static_assert(kCheckSpan % kBlock == 0, "checks fall between blocks");

// Element i of a vector that may lie unaligned (a read-only view reads the records of a file in
// place, where they are not aligned); the same load as a[i] where it is.
inline float elementAt(const float* vector, size_t i) {
  float value;
  std::memcpy(&value, vector + i, sizeof(value));
  return value;
}

float sequentialSquaredDifferences(const float* a, const float* b, size_t count) {
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    float difference = elementAt(a, i) - elementAt(b, i);
    float square = difference * difference;
    sum = sum + square;
  }
  return sum;
}

float sequentialProducts(const float* a, const float* b, size_t count) {
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    float product = elementAt(a, i) * elementAt(b, i);
    sum = sum + product;
  }
  return sum;
}

// One group of 4 terms into `lanes`: squared differences or products.
template <bool kSquares>
void addTerms(Lanes& lanes, const float* a, const float* b) {
  if (kSquares) {
    lanes.addSquaredDifferences(a, b);
  } else {
    lanes.addProducts(a, b);
  }
}

// Sums of the leading part of n, as each shape defines it: blocks of 16 only, groups of 4
// only, or (inner-product groups) whole blocks of 16 followed by groups of 4.
enum class Head { kBlocks, kGroups, kBlocksThenGroups };

// The horizontal sum of the head of n, for the single kernels. Always inlined, so that each
// kernel is one loop without a call, whichever kernels share it.
#if defined(__GNUC__) || defined(__clang__)
#define BRONTEL_KERNEL_BODY inline __attribute__((always_inline))
#else
#define BRONTEL_KERNEL_BODY inline
#endif
template <bool kSquares, Head kHead>
BRONTEL_KERNEL_BODY float headSum(const float* a, const float* b, size_t n) {
  Lanes lanes;
  size_t i = 0;
  if (kHead != Head::kGroups) {
    const size_t blocksEnd = n - n % kBlock;
    for (; i < blocksEnd; i += kBlock) {
      addTerms<kSquares>(lanes, a + i, b + i);
      addTerms<kSquares>(lanes, a + i + 4, b + i + 4);
      addTerms<kSquares>(lanes, a + i + 8, b + i + 8);
      addTerms<kSquares>(lanes, a + i + 12, b + i + 12);
    }
  }
  if (kHead != Head::kBlocks) {
    const size_t end = n - n % kGroup;
    for (; i < end; i += kGroup) addTerms<kSquares>(lanes, a + i, b + i);
  }
  return lanes.horizontalSum();
}

// Four accumulators fed in lockstep: the same additions as four single kernels, interleaved.
// Written out one by one so that the compiler keeps all four in registers.
template <bool kSquares>
struct FourLanes {
  FourLanes(const float* query, const float* const* vectors)
      : query(query), v0(vectors[0]), v1(vectors[1]), v2(vectors[2]), v3(vectors[3]) {}

  void addGroup(size_t i) {
    addTerms<kSquares>(l0, query + i, v0 + i);
    addTerms<kSquares>(l1, query + i, v1 + i);
    addTerms<kSquares>(l2, query + i, v2 + i);
    addTerms<kSquares>(l3, query + i, v3 + i);
  }
  void addBlock(size_t i) {
    addGroup(i);
    addGroup(i + 4);
    addGroup(i + 8);
    addGroup(i + 12);
  }
  void sums(float* out) const {
    out[0] = l0.horizontalSum();
    out[1] = l1.horizontalSum();
    out[2] = l2.horizontalSum();
    out[3] = l3.horizontalSum();
  }

  const float* query;
  const float* v0;
  const float* v1;
  const float* v2;
  const float* v3;
  Lanes l0, l1, l2, l3;
};

#if BRONTEL_AVX_KERNELS
// Two vectors' accumulators side by side in one 256-bit register: the low four lanes are the
// first vector's lanes, the high four the second's. Every lane performs the 128-bit kernel's
// operations on the same operands in the same order, so the sums are bit-identical; the gain is
// that one instruction serves two vectors.
#define BRONTEL_AVX __attribute__((target("avx"), always_inline)) inline

BRONTEL_AVX __m256 pairOf(const float* low, const float* high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

template <bool kSquares>
BRONTEL_AVX void addPair(__m256& sum, __m256 query, __m256 pair) {
  if (kSquares) {
    const __m256 difference = _mm256_sub_ps(query, pair);
    sum = _mm256_add_ps(sum, _mm256_mul_ps(difference, difference));
  } else {
    sum = _mm256_add_ps(sum, _mm256_mul_ps(query, pair));
  }
}

template <bool kSquares>
BRONTEL_AVX void addGroupPairs(const float* query, const float* const* vectors, size_t i,
                               __m256& sum01, __m256& sum23) {
  const __m256 q = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(query + i));
  addPair<kSquares>(sum01, q, pairOf(vectors[0] + i, vectors[1] + i));
  addPair<kSquares>(sum23, q, pairOf(vectors[2] + i, vectors[3] + i));
}

BRONTEL_AVX void pairSums(__m256 pair, float* sums) {
  alignas(32) float lane[8];
  _mm256_store_ps(lane, pair);
  sums[0] = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  sums[1] = ((lane[4] + lane[5]) + lane[6]) + lane[7];
}

template <bool kSquares, Head kHead>
__attribute__((target("avx"))) void wideHeadSums(const float* query, const float* const* vectors,
                                                 size_t end, float* sums) {
  __m256 sum01 = _mm256_setzero_ps();
  __m256 sum23 = _mm256_setzero_ps();
  size_t i = 0;
  if (kHead != Head::kGroups) {
    for (; i + kBlock <= end; i += kBlock) {
      for (size_t g = i; g < i + kBlock; g += kGroup) {
        addGroupPairs<kSquares>(query, vectors, g, sum01, sum23);
      }
    }
  }
  if (kHead != Head::kBlocks) {
    for (; i + kGroup <= end; i += kGroup) addGroupPairs<kSquares>(query, vectors, i, sum01, sum23);
  }
  pairSums(sum01, sums);
  pairSums(sum23, sums + 2);
}
// Groups of 4 over [from, to), whose ends are multiples of 4, taken a block of 16 at a time while
// whole blocks remain: the order of additions is that of groups of 4 either way.
BRONTEL_AVX void addSpan(const float* query, const float* v0, const float* v1, const float* v2,
                         const float* v3, size_t from, size_t to, __m256& sum01, __m256& sum23) {
  const float* const vectors[4] = {v0, v1, v2, v3};
  size_t i = from;
  for (; i + kBlock <= to; i += kBlock) {
    for (size_t g = i; g < i + kBlock; g += kGroup) {
      addGroupPairs<true>(query, vectors, g, sum01, sum23);
    }
  }
  for (; i < to; i += kGroup) addGroupPairs<true>(query, vectors, i, sum01, sum23);
}

// Each half's ((l0 + l1) + l2) + l3 in that half's first lane: the horizontal sum of pairSums,
// the same additions in the same order, without leaving the registers.
BRONTEL_AVX __m256 halfSums(__m256 pair) {
  __m256 sum = _mm256_add_ps(pair, _mm256_permute_ps(pair, 0x55));
  sum = _mm256_add_ps(sum, _mm256_permute_ps(pair, 0xAA));
  return _mm256_add_ps(sum, _mm256_permute_ps(pair, 0xFF));
}

// Bit 4k set when vector k's horizontal sum is not below `bound` (a NaN sum never is).
BRONTEL_AVX unsigned reachedBound(__m256 sum01, __m256 sum23, __m256 bound) {
  const int low = _mm256_movemask_ps(_mm256_cmp_ps(halfSums(sum01), bound, _CMP_GE_OQ));
  const int high = _mm256_movemask_ps(_mm256_cmp_ps(halfSums(sum23), bound, _CMP_GE_OQ));
  return static_cast<unsigned>(low | high << 8) & 0x1111u;
}

// Blocks-then-groups and groups-only heads add in the same order, so one form serves both.
__attribute__((target("avx"))) void wideBoundedHeadSums(const float* query,
                                                        const float* const* vectors, size_t end,
                                                        float bound, float* sums) {
  __m256 sum01 = _mm256_setzero_ps();
  __m256 sum23 = _mm256_setzero_ps();
  const __m256 bounds = _mm256_set1_ps(bound);
  const float* v[4] = {vectors[0], vectors[1], vectors[2], vectors[3]};
  unsigned abandoned = 0;
  size_t i = 0;
  while (i + kCheckSpan < end) {
    addSpan(query, v[0], v[1], v[2], v[3], i, i + kCheckSpan, sum01, sum23);
    i += kCheckSpan;
    const unsigned settled = reachedBound(sum01, sum23, bounds) & ~abandoned;
    if (settled != 0) {
      float partial[4];
      pairSums(sum01, partial);
      pairSums(sum23, partial + 2);
      for (int k = 0; k < 4; ++k) {
        if (settled >> 4 * k & 1) {
          sums[k] = partial[k];
          v[k] = query;
        }
      }
      abandoned |= settled;
      if (abandoned == 0x1111u) return;
    }
  }
  addSpan(query, v[0], v[1], v[2], v[3], i, end, sum01, sum23);
  float partial[4];
  pairSums(sum01, partial);
  pairSums(sum23, partial + 2);
  for (int k = 0; k < 4; ++k) {
    if (!(abandoned >> 4 * k & 1)) sums[k] = partial[k];
  }
}
#undef BRONTEL_AVX

// Four vectors' accumulators side by side in one 512-bit register, a 128-bit lane each: every lane
// performs the 128-bit kernel's operations on the same operands in the same order. A block of 16
// is read as one 512-bit load of each vector, turned by a 4x4 transposition of 128-bit lanes into
// its four groups, each of all four vectors.
//
// GCC 12 takes the undefined registers of its own 512-bit intrinsics for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define BRONTEL_AVX512 __attribute__((target("avx2,avx512f"), always_inline)) inline

template <bool kSquares>
BRONTEL_AVX512 void addQuad(__m512& sum, __m512 query, __m512 quad) {
  if (kSquares) {
    const __m512 difference = _mm512_sub_ps(query, quad);
    sum = _mm512_add_ps(sum, _mm512_mul_ps(difference, difference));
  } else {
    sum = _mm512_add_ps(sum, _mm512_mul_ps(query, quad));
  }
}

// The groups at i, i + 4, i + 8 and i + 12 of all four vectors, in that order. The terms are
// computed where the elements lie, then moved: a 4x4 transposition of 128-bit lanes.
template <bool kSquares>
BRONTEL_AVX512 __m512 blockTerms(__m512 query, const float* vector) {
  const __m512 elements = _mm512_loadu_ps(vector);
  if (kSquares) {
    const __m512 difference = _mm512_sub_ps(query, elements);
    return _mm512_mul_ps(difference, difference);
  }
  return _mm512_mul_ps(query, elements);
}

template <bool kSquares>
BRONTEL_AVX512 void addBlockQuads(const float* query, const float* const* vectors, size_t i,
                                  __m512& sum) {
  const __m512 q = _mm512_loadu_ps(query + i);
  const __m512 l0 = blockTerms<kSquares>(q, vectors[0] + i);
  const __m512 l1 = blockTerms<kSquares>(q, vectors[1] + i);
  const __m512 l2 = blockTerms<kSquares>(q, vectors[2] + i);
  const __m512 l3 = blockTerms<kSquares>(q, vectors[3] + i);
  const __m512 t0 = _mm512_shuffle_f32x4(l0, l1, 0x44);
  const __m512 t1 = _mm512_shuffle_f32x4(l0, l1, 0xEE);
  const __m512 t2 = _mm512_shuffle_f32x4(l2, l3, 0x44);
  const __m512 t3 = _mm512_shuffle_f32x4(l2, l3, 0xEE);
  sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t0, t2, 0x88));
  sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t0, t2, 0xDD));
  sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t1, t3, 0x88));
  sum = _mm512_add_ps(sum, _mm512_shuffle_f32x4(t1, t3, 0xDD));
}

// One group at i of all four vectors.
template <bool kSquares>
BRONTEL_AVX512 void addGroupQuad(const float* query, const float* const* vectors, size_t i,
                                 __m512& sum) {
  __m512 quad = _mm512_castps128_ps512(_mm_loadu_ps(vectors[0] + i));
  quad = _mm512_insertf32x4(quad, _mm_loadu_ps(vectors[1] + i), 1);
  quad = _mm512_insertf32x4(quad, _mm_loadu_ps(vectors[2] + i), 2);
  quad = _mm512_insertf32x4(quad, _mm_loadu_ps(vectors[3] + i), 3);
  addQuad<kSquares>(sum, _mm512_broadcast_f32x4(_mm_loadu_ps(query + i)), quad);
}

BRONTEL_AVX512 void quadSums(__m512 quad, float* sums) {
  alignas(64) float lane[16];
  _mm512_store_ps(lane, quad);
  for (size_t k = 0; k < 4; ++k) {
    sums[k] = ((lane[4 * k] + lane[4 * k + 1]) + lane[4 * k + 2]) + lane[4 * k + 3];
  }
}

// Groups of 4 over [from, to), whose ends are multiples of 4, a block of 16 at a time while whole
// blocks remain.
template <bool kSquares>
BRONTEL_AVX512 void addQuadSpan(const float* query, const float* const* vectors, size_t from,
                                size_t to, __m512& sum) {
  size_t i = from;
  for (; i + kBlock <= to; i += kBlock) addBlockQuads<kSquares>(query, vectors, i, sum);
  for (; i < to; i += kGroup) addGroupQuad<kSquares>(query, vectors, i, sum);
}

// Blocks-then-groups and groups-only heads add in the same order as groups alone.
template <bool kSquares>
__attribute__((target("avx2,avx512f"))) void quadHeadSums(const float* query,
                                                          const float* const* vectors, size_t end,
                                                          float* sums) {
  __m512 sum = _mm512_setzero_ps();
  addQuadSpan<kSquares>(query, vectors, 0, end, sum);
  quadSums(sum, sums);
}

__attribute__((target("avx2,avx512f"))) void quadBoundedHeadSums(const float* query,
                                                                 const float* const* vectors,
                                                                 size_t end, float bound,
                                                                 float* sums) {
  __m512 sum = _mm512_setzero_ps();
  const __m512 bounds = _mm512_set1_ps(bound);
  const float* v[4] = {vectors[0], vectors[1], vectors[2], vectors[3]};
  unsigned abandoned = 0;
  size_t i = 0;
  while (i + kCheckSpan < end) {
    addQuadSpan<true>(query, v, i, i + kCheckSpan, sum);
    i += kCheckSpan;
    // Each lane's ((l0 + l1) + l2) + l3 in its first element, as quadSums adds them.
    __m512 horizontal = _mm512_add_ps(sum, _mm512_permute_ps(sum, 0x55));
    horizontal = _mm512_add_ps(horizontal, _mm512_permute_ps(sum, 0xAA));
    horizontal = _mm512_add_ps(horizontal, _mm512_permute_ps(sum, 0xFF));
    const unsigned settled =
        static_cast<unsigned>(_mm512_cmp_ps_mask(horizontal, bounds, _CMP_GE_OQ)) & 0x1111u &
        ~abandoned;
    if (settled != 0) {
      float partial[4];
      quadSums(sum, partial);
      for (unsigned k = 0; k < 4; ++k) {
        if (settled >> 4 * k & 1) {
          sums[k] = partial[k];
          v[k] = query;
        }
      }
      abandoned |= settled;
      if (abandoned == 0x1111u) return;
    }
  }
  addQuadSpan<true>(query, v, i, end, sum);
  float partial[4];
  quadSums(sum, partial);
  for (unsigned k = 0; k < 4; ++k) {
    if (!(abandoned >> 4 * k & 1)) sums[k] = partial[k];
  }
}
#undef BRONTEL_AVX512
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// AVX-512 with VBMI, as the E4M3 kernels take it: the processors (Ice Lake and Zen 4 on) whose
// 512-bit arithmetic costs them little clock speed, unlike the first ones with AVX-512.
bool processorHasAvx512() {
  static const bool hasAvx512 = __builtin_cpu_supports("avx2") &&
                                __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512vbmi");
  return hasAvx512;
}

bool processorHasAvx() {
  static const bool hasAvx = __builtin_cpu_supports("avx");
  return hasAvx;
}
#endif

template <bool kSquares, Head kHead, FloatRegisters kRegisters>
void headSums(const float* query, const float* const* vectors, size_t end, float* sums) {
#if BRONTEL_AVX_KERNELS
  if constexpr (kRegisters == FloatRegisters::k512) {
    quadHeadSums<kSquares>(query, vectors, end, sums);
    return;
  }
  if constexpr (kRegisters == FloatRegisters::k256) {
    wideHeadSums<kSquares, kHead>(query, vectors, end, sums);
    return;
  }
#endif
  FourLanes<kSquares> four(query, vectors);
  size_t i = 0;
  if (kHead != Head::kGroups) {
    for (; i + kBlock <= end; i += kBlock) four.addBlock(i);
  }
  if (kHead != Head::kBlocks) {
    for (; i + kGroup <= end; i += kGroup) four.addGroup(i);
  }
  four.sums(sums);
}

// headSums for squared differences, abandoning a vector once its partial sum, horizontally
// summed as the full one will be, is not below `bound`. The terms are never negative and
// rounding is monotonic, so no later term can bring that vector's sum back below `bound`; its
// sum is left at the partial one and its remaining elements are never read. The other vectors
// go on with exactly the additions of headSums.
template <Head kHead, FloatRegisters kRegisters>
void boundedHeadSums(const float* query, const float* const* vectors, size_t end, float bound,
                     float* sums) {
#if BRONTEL_AVX_KERNELS
  if constexpr (kRegisters == FloatRegisters::k512) {
    quadBoundedHeadSums(query, vectors, end, bound, sums);
    return;
  }
  if constexpr (kRegisters == FloatRegisters::k256) {
    wideBoundedHeadSums(query, vectors, end, bound, sums);
    return;
  }
#endif
  FourLanes<true> four(query, vectors);
  const float** pointers[4] = {&four.v0, &four.v1, &four.v2, &four.v3};
  float partial[4];
  bool abandoned[4] = {false, false, false, false};
  size_t left = 4;
  size_t i = 0;
  while (i < end) {
    const size_t stop = std::min(end, i + kCheckSpan);
    if (kHead == Head::kBlocks) {
      for (; i < stop; i += kBlock) four.addBlock(i);
    } else {
      for (; i < stop; i += kGroup) four.addGroup(i);
    }
    if (i == end) break;
    four.sums(partial);
    for (int k = 0; k < 4; ++k) {
      if (!abandoned[k] && partial[k] >= bound) {
        abandoned[k] = true;
        sums[k] = partial[k];
        // Further terms of this lane are (q - q)^2 read from the query; its sum is already set.
        *pointers[k] = query;
        --left;
      }
    }
    if (left == 0) return;
  }
  four.sums(partial);
  for (int k = 0; k < 4; ++k) {
    if (!abandoned[k]) sums[k] = partial[k];
  }
}

// The two kinds of terms: whether they are squared differences, the head of the groups shape,
// the sequential sum of a span as a distance, how a head's sum becomes one, and how a head's
// distance and the sequential rest make the distance of a residual shape.
struct SquaredDifferenceTerms {
  static constexpr bool kSquares = true;
  static constexpr Head kGroupsHead = Head::kGroups;
  static float sequential(const float* a, const float* b, size_t n) {
    return sequentialSquaredDifferences(a, b, n);
  }
  static float finish(float sum) { return sum; }
  static float combine(float head, float rest) { return rest + head; }
};

struct ProductTerms {
  static constexpr bool kSquares = false;
  static constexpr Head kGroupsHead = Head::kBlocksThenGroups;
  static float sequential(const float* a, const float* b, size_t n) {
    return 1.0f - sequentialProducts(a, b, n);
  }
  static float finish(float sum) { return 1.0f - sum; }
  static float combine(float head, float rest) { return (head + rest) - 1.0f; }
};

// The single kernels: the head of kHead over the leading multiple of kUnit, then (residual shapes)
// the rest summed sequentially; or one sequential sum.
template <typename Terms, Head kHead>
float headKernel(const float* a, const float* b, size_t n) {
  return Terms::finish(headSum<Terms::kSquares, kHead>(a, b, n));
}

template <typename Terms, Head kHead, size_t kUnit>
float residualKernel(const float* a, const float* b, size_t n) {
  const size_t head = n - n % kUnit;
  float headDistance = headKernel<Terms, kHead>(a, b, head);
  float rest = Terms::sequential(a + head, b + head, n - head);
  return Terms::combine(headDistance, rest);
}

// Their four-way forms.
template <typename Terms, Head kHead, size_t kUnit, FloatRegisters kRegisters>
void headBatch(const float* query, const float* const* vectors, size_t n, float* distances) {
  headSums<Terms::kSquares, kHead, kRegisters>(query, vectors, n - n % kUnit, distances);
  for (int k = 0; k < 4; ++k) distances[k] = Terms::finish(distances[k]);
}

template <typename Terms, Head kHead, size_t kUnit, FloatRegisters kRegisters>
void residualBatch(const float* query, const float* const* vectors, size_t n, float* distances) {
  const size_t head = n - n % kUnit;
  float sums[4];
  headSums<Terms::kSquares, kHead, kRegisters>(query, vectors, head, sums);
  for (int k = 0; k < 4; ++k) {
    float headDistance = Terms::finish(sums[k]);
    float rest = Terms::sequential(query + head, vectors[k] + head, n - head);
    distances[k] = Terms::combine(headDistance, rest);
  }
}

template <typename Terms>
void plainBatch(const float* query, const float* const* vectors, size_t n, float* distances) {
  for (int k = 0; k < 4; ++k) distances[k] = Terms::sequential(query, vectors[k], n);
}

// The bounded forms, Euclidean only.
template <Head kHead, size_t kUnit, FloatRegisters kRegisters>
void headBounded(const float* query, const float* const* vectors, size_t n, float bound,
                 float* distances) {
  boundedHeadSums<kHead, kRegisters>(query, vectors, n - n % kUnit, bound, distances);
}

// The rest is added last and is never negative, so a head at or past the bound settles it.
template <Head kHead, size_t kUnit, FloatRegisters kRegisters>
void residualBounded(const float* query, const float* const* vectors, size_t n, float bound,
                     float* distances) {
  const size_t head = n - n % kUnit;
  float partial[4];
  boundedHeadSums<kHead, kRegisters>(query, vectors, head, bound, partial);
  for (int k = 0; k < 4; ++k) {
    if (partial[k] >= bound) {
      distances[k] = partial[k];
    } else {
      float rest = sequentialSquaredDifferences(query + head, vectors[k] + head, n - head);
      distances[k] = rest + partial[k];
    }
  }
}

void plainBounded(const float* query, const float* const* vectors, size_t n, float,
                  float* distances) {
  plainBatch<SquaredDifferenceTerms>(query, vectors, n, distances);
}

// The five shapes of Terms in FloatKernel order, each with its four-way forms (bounded for
// squared differences only).
template <typename Terms, FloatRegisters kRegisters>
const DistanceKernels<float, float>* shapesOf() {
  constexpr Head kGroups = Terms::kGroupsHead;
  constexpr bool kBounded = Terms::kSquares;
  static const DistanceKernels<float, float> kShapes[] = {
      {headKernel<Terms, Head::kBlocks>, headBatch<Terms, Head::kBlocks, kBlock, kRegisters>,
       kBounded ? headBounded<Head::kBlocks, kBlock, kRegisters> : nullptr},
      {headKernel<Terms, kGroups>, headBatch<Terms, kGroups, kGroup, kRegisters>,
       kBounded ? headBounded<kGroups, kGroup, kRegisters> : nullptr},
      {residualKernel<Terms, Head::kBlocks, kBlock>,
       residualBatch<Terms, Head::kBlocks, kBlock, kRegisters>,
       kBounded ? residualBounded<Head::kBlocks, kBlock, kRegisters> : nullptr},
      {residualKernel<Terms, kGroups, kGroup>, residualBatch<Terms, kGroups, kGroup, kRegisters>,
       kBounded ? residualBounded<kGroups, kGroup, kRegisters> : nullptr},
      {Terms::sequential, plainBatch<Terms>, kBounded ? plainBounded : nullptr},
  };
  return kShapes;
}

constexpr size_t kShapeCount = 5;

// `kernel` with its four-way forms, or nothing for a function that is none of the kernels.
template <FloatRegisters kRegisters>
DistanceKernels<float, float> formsOf(DistanceFunction<float, float> kernel) {
  for (const DistanceKernels<float, float>* shapes :
       {shapesOf<SquaredDifferenceTerms, kRegisters>(), shapesOf<ProductTerms, kRegisters>()}) {
    for (size_t i = 0; i < kShapeCount; ++i) {
      if (shapes[i].single == kernel) return shapes[i];
    }
  }
  return {};
}

DistanceKernels<float, float> formsOf(DistanceFunction<float, float> kernel,
                                      FloatRegisters widest) {
  if (widest == FloatRegisters::k512 && floatRegistersRun(FloatRegisters::k512)) {
    return formsOf<FloatRegisters::k512>(kernel);
  }
  if (widest != FloatRegisters::k128 && floatRegistersRun(FloatRegisters::k256)) {
    return formsOf<FloatRegisters::k256>(kernel);
  }
  return formsOf<FloatRegisters::k128>(kernel);
}

template <typename Terms>
DistanceFunction<float, float> kernelOf(FloatKernel kernel) {
  const size_t index = static_cast<size_t>(kernel);
  const size_t shape = index < kShapeCount ? index : static_cast<size_t>(FloatKernel::kPlain);
  return shapesOf<Terms, FloatRegisters::k128>()[shape].single;
}

}  // namespace

FloatBatchKernel batchKernelFor(DistanceFunction<float, float> kernel, FloatRegisters widest) {
  return formsOf(kernel, widest).batch;
}

FloatBoundedBatchKernel boundedBatchKernelFor(DistanceFunction<float, float> kernel,
                                              FloatRegisters widest) {
  return formsOf(kernel, widest).bounded;
}

bool floatRegistersRun(FloatRegisters registers) {
  switch (registers) {
    case FloatRegisters::k128:
      return true;
#if BRONTEL_AVX_KERNELS
    case FloatRegisters::k256:
      return processorHasAvx();
    case FloatRegisters::k512:
      return processorHasAvx512();
#endif
    default:
      return false;
  }
}

FloatKernel chooseFloatKernel(size_t n) {
  if (n % kBlock == 0) return FloatKernel::kBlocks16;
  if (n % kGroup == 0) return FloatKernel::kGroups4;
  if (n > kBlock) return FloatKernel::kBlocks16Residual;
  if (n > kGroup) return FloatKernel::kGroups4Residual;
  return FloatKernel::kPlain;
}

DistanceFunction<float, float> euclideanKernel(FloatKernel kernel) {
  return kernelOf<SquaredDifferenceTerms>(kernel);
}

DistanceFunction<float, float> innerProductKernel(FloatKernel kernel) {
  return kernelOf<ProductTerms>(kernel);
}

bool floatKernelsUseSse() {
#if BRONTEL_SSE_KERNELS
  return true;
#else
  return false;
#endif
}

#undef BRONTEL_KERNEL_BODY

}  // namespace hnsw
