#include "graph/float_kernels.h"

#include <algorithm>

#if defined(__SSE__) && !defined(BRONTEL_PORTABLE_KERNELS)
#define BRONTEL_SSE_KERNELS 1
#include <xmmintrin.h>
// The four-way kernels may also run in 256-bit registers, chosen at run time, so that one build
// serves every x86-64 processor.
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

float sequentialSquaredDifferences(const float* a, const float* b, size_t count) {
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    float difference = a[i] - b[i];
    float square = difference * difference;
    sum = sum + square;
  }
  return sum;
}

float sequentialProducts(const float* a, const float* b, size_t count) {
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    float product = a[i] * b[i];
    sum = sum + product;
  }
  return sum;
}

// Four accumulators fed in lockstep: the same additions as four single kernels, interleaved.
// Written out one by one so that the compiler keeps all four in registers.
template <bool kSquares>
struct FourLanes {
  FourLanes(const float* query, const float* const* vectors)
      : query(query), v0(vectors[0]), v1(vectors[1]), v2(vectors[2]), v3(vectors[3]) {}

  static void add(Lanes& lanes, const float* a, const float* b) {
    if (kSquares) {
      lanes.addSquaredDifferences(a, b);
    } else {
      lanes.addProducts(a, b);
    }
  }
  void addGroup(size_t i) {
    add(l0, query + i, v0 + i);
    add(l1, query + i, v1 + i);
    add(l2, query + i, v2 + i);
    add(l3, query + i, v3 + i);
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

// Sums of the leading part of n, as each shape defines it: blocks of 16 only, groups of 4
// only, or (inner-product groups) whole blocks of 16 followed by groups of 4.
enum class Head { kBlocks, kGroups, kBlocksThenGroups };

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

bool processorHasAvx() {
  static const bool hasAvx = __builtin_cpu_supports("avx");
  return hasAvx;
}
#endif

template <bool kSquares, Head kHead, bool kWide>
void headSums(const float* query, const float* const* vectors, size_t end, float* sums) {
#if BRONTEL_AVX_KERNELS
  if (kWide) {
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
template <Head kHead, bool kWide>
void boundedHeadSums(const float* query, const float* const* vectors, size_t end, float bound,
                     float* sums) {
#if BRONTEL_AVX_KERNELS
  if (kWide) {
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

template <bool kWide>
void euclideanBlocks16Batch(const float* query, const float* const* vectors, size_t n,
                            float* distances) {
  headSums<true, Head::kBlocks, kWide>(query, vectors, n - n % kBlock, distances);
}

template <bool kWide>
void euclideanGroups4Batch(const float* query, const float* const* vectors, size_t n,
                           float* distances) {
  headSums<true, Head::kGroups, kWide>(query, vectors, n - n % kGroup, distances);
}

template <bool kWide>
void euclideanBlocks16ResidualBatch(const float* query, const float* const* vectors, size_t n,
                                    float* distances) {
  const size_t head = n - n % kBlock;
  float blocked[4];
  headSums<true, Head::kBlocks, kWide>(query, vectors, head, blocked);
  for (int k = 0; k < 4; ++k) {
    float rest = sequentialSquaredDifferences(query + head, vectors[k] + head, n - head);
    distances[k] = rest + blocked[k];
  }
}

template <bool kWide>
void euclideanGroups4ResidualBatch(const float* query, const float* const* vectors, size_t n,
                                   float* distances) {
  const size_t head = n - n % kGroup;
  float grouped[4];
  headSums<true, Head::kGroups, kWide>(query, vectors, head, grouped);
  for (int k = 0; k < 4; ++k) {
    float rest = sequentialSquaredDifferences(query + head, vectors[k] + head, n - head);
    distances[k] = rest + grouped[k];
  }
}

template <bool kWide>
void euclideanPlainBatch(const float* query, const float* const* vectors, size_t n,
                         float* distances) {
  for (int k = 0; k < 4; ++k) distances[k] = sequentialSquaredDifferences(query, vectors[k], n);
}

template <bool kWide>
void euclideanBlocks16Bounded(const float* query, const float* const* vectors, size_t n,
                              float bound, float* distances) {
  boundedHeadSums<Head::kBlocks, kWide>(query, vectors, n - n % kBlock, bound, distances);
}

template <bool kWide>
void euclideanGroups4Bounded(const float* query, const float* const* vectors, size_t n, float bound,
                             float* distances) {
  boundedHeadSums<Head::kGroups, kWide>(query, vectors, n - n % kGroup, bound, distances);
}

// The rest is added last and is never negative, so a head at or past the bound settles it.
template <Head kHead, size_t kUnit, bool kWide>
void euclideanResidualBounded(const float* query, const float* const* vectors, size_t n,
                              float bound, float* distances) {
  const size_t head = n - n % kUnit;
  float partial[4];
  boundedHeadSums<kHead, kWide>(query, vectors, head, bound, partial);
  for (int k = 0; k < 4; ++k) {
    if (partial[k] >= bound) {
      distances[k] = partial[k];
    } else {
      float rest = sequentialSquaredDifferences(query + head, vectors[k] + head, n - head);
      distances[k] = rest + partial[k];
    }
  }
}

template <bool kWide>
void euclideanPlainBounded(const float* query, const float* const* vectors, size_t n, float,
                           float* distances) {
  euclideanPlainBatch<kWide>(query, vectors, n, distances);
}

template <bool kWide>
void innerProductBlocks16Batch(const float* query, const float* const* vectors, size_t n,
                               float* distances) {
  float sums[4];
  headSums<false, Head::kBlocks, kWide>(query, vectors, n - n % kBlock, sums);
  for (int k = 0; k < 4; ++k) distances[k] = 1.0f - sums[k];
}

template <bool kWide>
void innerProductGroups4Batch(const float* query, const float* const* vectors, size_t n,
                              float* distances) {
  float sums[4];
  headSums<false, Head::kBlocksThenGroups, kWide>(query, vectors, n - n % kGroup, sums);
  for (int k = 0; k < 4; ++k) distances[k] = 1.0f - sums[k];
}

template <bool kWide>
void innerProductBlocks16ResidualBatch(const float* query, const float* const* vectors, size_t n,
                                       float* distances) {
  const size_t head = n - n % kBlock;
  float sums[4];
  headSums<false, Head::kBlocks, kWide>(query, vectors, head, sums);
  for (int k = 0; k < 4; ++k) {
    float blocked = 1.0f - sums[k];
    float rest = 1.0f - sequentialProducts(query + head, vectors[k] + head, n - head);
    distances[k] = (blocked + rest) - 1.0f;
  }
}

template <bool kWide>
void innerProductGroups4ResidualBatch(const float* query, const float* const* vectors, size_t n,
                                      float* distances) {
  const size_t head = n - n % kGroup;
  float sums[4];
  headSums<false, Head::kBlocksThenGroups, kWide>(query, vectors, head, sums);
  for (int k = 0; k < 4; ++k) {
    float grouped = 1.0f - sums[k];
    float rest = 1.0f - sequentialProducts(query + head, vectors[k] + head, n - head);
    distances[k] = (grouped + rest) - 1.0f;
  }
}

template <bool kWide>
void innerProductPlainBatch(const float* query, const float* const* vectors, size_t n,
                            float* distances) {
  for (int k = 0; k < 4; ++k) distances[k] = 1.0f - sequentialProducts(query, vectors[k], n);
}

}  // namespace

namespace {

template <bool kWide>
FloatBatchKernel batchKernelOf(DistanceFunction<float, float> kernel) {
  struct Pair {
    DistanceFunction<float, float> single;
    FloatBatchKernel batch;
  };
  static const Pair kPairs[] = {
      {euclideanBlocks16, euclideanBlocks16Batch<kWide>},
      {euclideanGroups4, euclideanGroups4Batch<kWide>},
      {euclideanBlocks16Residual, euclideanBlocks16ResidualBatch<kWide>},
      {euclideanGroups4Residual, euclideanGroups4ResidualBatch<kWide>},
      {euclideanPlain, euclideanPlainBatch<kWide>},
      {innerProductBlocks16, innerProductBlocks16Batch<kWide>},
      {innerProductGroups4, innerProductGroups4Batch<kWide>},
      {innerProductBlocks16Residual, innerProductBlocks16ResidualBatch<kWide>},
      {innerProductGroups4Residual, innerProductGroups4ResidualBatch<kWide>},
      {innerProductPlain, innerProductPlainBatch<kWide>},
  };
  for (const Pair& pair : kPairs) {
    if (pair.single == kernel) return pair.batch;
  }
  return nullptr;
}

template <bool kWide>
FloatBoundedBatchKernel boundedBatchKernelOf(DistanceFunction<float, float> kernel) {
  struct Pair {
    DistanceFunction<float, float> single;
    FloatBoundedBatchKernel bounded;
  };
  static const Pair kPairs[] = {
      {euclideanBlocks16, euclideanBlocks16Bounded<kWide>},
      {euclideanGroups4, euclideanGroups4Bounded<kWide>},
      {euclideanBlocks16Residual, euclideanResidualBounded<Head::kBlocks, kBlock, kWide>},
      {euclideanGroups4Residual, euclideanResidualBounded<Head::kGroups, kGroup, kWide>},
      {euclideanPlain, euclideanPlainBounded<kWide>},
  };
  for (const Pair& pair : kPairs) {
    if (pair.single == kernel) return pair.bounded;
  }
  return nullptr;
}

}  // namespace

FloatBatchKernel batchKernelFor(DistanceFunction<float, float> kernel, bool wide) {
  if (wide && floatBatchKernelsCanBeWide()) return batchKernelOf<true>(kernel);
  return batchKernelOf<false>(kernel);
}

FloatBoundedBatchKernel boundedBatchKernelFor(DistanceFunction<float, float> kernel, bool wide) {
  if (wide && floatBatchKernelsCanBeWide()) return boundedBatchKernelOf<true>(kernel);
  return boundedBatchKernelOf<false>(kernel);
}

bool floatBatchKernelsCanBeWide() {
#if BRONTEL_AVX_KERNELS
  return processorHasAvx();
#else
  return false;
#endif
}

FloatKernel chooseFloatKernel(size_t n) {
  if (n % kBlock == 0) return FloatKernel::kBlocks16;
  if (n % kGroup == 0) return FloatKernel::kGroups4;
  if (n > kBlock) return FloatKernel::kBlocks16Residual;
  if (n > kGroup) return FloatKernel::kGroups4Residual;
  return FloatKernel::kPlain;
}

float euclideanBlocks16(const float* a, const float* b, size_t n) {
  Lanes lanes;
  const size_t end = n - n % kBlock;
  for (size_t i = 0; i < end; i += kBlock) {
    lanes.addSquaredDifferences(a + i, b + i);
    lanes.addSquaredDifferences(a + i + 4, b + i + 4);
    lanes.addSquaredDifferences(a + i + 8, b + i + 8);
    lanes.addSquaredDifferences(a + i + 12, b + i + 12);
  }
  return lanes.horizontalSum();
}

float euclideanGroups4(const float* a, const float* b, size_t n) {
  Lanes lanes;
  const size_t end = n - n % kGroup;
  for (size_t i = 0; i < end; i += kGroup) lanes.addSquaredDifferences(a + i, b + i);
  return lanes.horizontalSum();
}

float euclideanBlocks16Residual(const float* a, const float* b, size_t n) {
  const size_t head = n - n % kBlock;
  float blocked = euclideanBlocks16(a, b, head);
  float rest = sequentialSquaredDifferences(a + head, b + head, n - head);
  return rest + blocked;
}

float euclideanGroups4Residual(const float* a, const float* b, size_t n) {
  const size_t head = n - n % kGroup;
  float grouped = euclideanGroups4(a, b, head);
  float rest = sequentialSquaredDifferences(a + head, b + head, n - head);
  return rest + grouped;
}

float euclideanPlain(const float* a, const float* b, size_t n) {
  return sequentialSquaredDifferences(a, b, n);
}

float innerProductBlocks16(const float* a, const float* b, size_t n) {
  Lanes lanes;
  const size_t end = n - n % kBlock;
  for (size_t i = 0; i < end; i += kBlock) {
    lanes.addProducts(a + i, b + i);
    lanes.addProducts(a + i + 4, b + i + 4);
    lanes.addProducts(a + i + 8, b + i + 8);
    lanes.addProducts(a + i + 12, b + i + 12);
  }
  return 1.0f - lanes.horizontalSum();
}

float innerProductGroups4(const float* a, const float* b, size_t n) {
  Lanes lanes;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    lanes.addProducts(a + i, b + i);
    lanes.addProducts(a + i + 4, b + i + 4);
    lanes.addProducts(a + i + 8, b + i + 8);
    lanes.addProducts(a + i + 12, b + i + 12);
  }
  const size_t end = n - n % kGroup;
  for (; i < end; i += kGroup) lanes.addProducts(a + i, b + i);
  return 1.0f - lanes.horizontalSum();
}

float innerProductBlocks16Residual(const float* a, const float* b, size_t n) {
  const size_t head = n - n % kBlock;
  float blocked = innerProductBlocks16(a, b, head);
  float rest = 1.0f - sequentialProducts(a + head, b + head, n - head);
  return (blocked + rest) - 1.0f;
}

float innerProductGroups4Residual(const float* a, const float* b, size_t n) {
  const size_t head = n - n % kGroup;
  float grouped = innerProductGroups4(a, b, head);
  float rest = 1.0f - sequentialProducts(a + head, b + head, n - head);
  return (grouped + rest) - 1.0f;
}

float innerProductPlain(const float* a, const float* b, size_t n) {
  return 1.0f - sequentialProducts(a, b, n);
}

DistanceFunction<float, float> euclideanKernel(FloatKernel kernel) {
  switch (kernel) {
    case FloatKernel::kBlocks16:
      return euclideanBlocks16;
    case FloatKernel::kGroups4:
      return euclideanGroups4;
    case FloatKernel::kBlocks16Residual:
      return euclideanBlocks16Residual;
    case FloatKernel::kGroups4Residual:
      return euclideanGroups4Residual;
    case FloatKernel::kPlain:
      break;
  }
  return euclideanPlain;
}

DistanceFunction<float, float> innerProductKernel(FloatKernel kernel) {
  switch (kernel) {
    case FloatKernel::kBlocks16:
      return innerProductBlocks16;
    case FloatKernel::kGroups4:
      return innerProductGroups4;
    case FloatKernel::kBlocks16Residual:
      return innerProductBlocks16Residual;
    case FloatKernel::kGroups4Residual:
      return innerProductGroups4Residual;
    case FloatKernel::kPlain:
      break;
  }
  return innerProductPlain;
}

bool floatKernelsUseSse() {
#if BRONTEL_SSE_KERNELS
  return true;
#else
  return false;
#endif
}

}  // namespace hnsw
