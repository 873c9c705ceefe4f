#include "spaces16.h"

#include <cstring>
#include <type_traits>

#include "graph/float_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(BRONTEL_PORTABLE_KERNELS)
#define BRONTEL_HALF_FAST_KERNELS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace hnsw {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kGroup = 4;
// As in the Float32 kernels, a bound check falls between blocks of 16.
constexpr size_t kCheckSpan = kBoundCheckTerms;
static_assert(kCheckSpan % kBlock == 0, "checks fall between blocks");

template <typename T>
float valueOf(T element) {
  return T::decode(element.bits());
}

// The value of element i of a vector that may lie unaligned (a read-only view reads the records
// of a file in place, where they are not aligned).
template <typename T>
float valueAt(const T* vector, size_t i) {
  T element;
  std::memcpy(&element, vector + i, sizeof(element));
  return valueOf(element);
}

// One term of the two kinds: (x - y)^2 or x * y, rounded to float.
template <bool kSquares>
float term(float x, float y) {
  if (kSquares) {
    const float difference = x - y;
    return difference * difference;
  }
  return x * y;
}

// The sequential sum of a span, which both paths use for the rest past a head.
template <typename T, bool kSquares>
float sequentialSum(const T* a, const T* b, size_t count) {
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) sum = sum + term<kSquares>(valueAt(a, i), valueAt(b, i));
  return sum;
}

// ---- The portable path: four float lanes, each element decoded on its own.

template <typename T, bool kSquares>
struct PortableLanes {
  void addGroup(const T* a, const T* b) {
    for (int j = 0; j < 4; ++j) lane[j] = lane[j] + term<kSquares>(valueAt(a, j), valueAt(b, j));
  }
  float horizontalSum() const { return ((lane[0] + lane[1]) + lane[2]) + lane[3]; }
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

struct PortablePath {
  template <typename T, bool kSquares>
  static float headSum(const T* a, const T* b, size_t end) {
    PortableLanes<T, kSquares> lanes;
    for (size_t i = 0; i < end; i += kGroup) lanes.addGroup(a + i, b + i);
    return lanes.horizontalSum();
  }

  // Four sums in lockstep over [0, end); a vector whose partial sum reaches `bound` at a check
  // point is left at that sum and not read further. Without kBounded there are no checks.
  template <typename T, bool kSquares, bool kBounded>
  static void headSums(const T* query, const T* const* vectors, size_t end, float bound,
                       float* sums) {
    PortableLanes<T, kSquares> lanes[4];
    const T* v[4] = {vectors[0], vectors[1], vectors[2], vectors[3]};
    bool abandoned[4] = {false, false, false, false};
    size_t i = 0;
    while (i < end) {
      const size_t stop = kBounded && end - i > kCheckSpan ? i + kCheckSpan : end;
      for (; i < stop; i += kGroup) {
        for (int k = 0; k < 4; ++k) lanes[k].addGroup(query + i, v[k] + i);
      }
      if (!kBounded || i == end) break;
      int left = 0;
      for (int k = 0; k < 4; ++k) {
        if (abandoned[k]) continue;
        const float partial = lanes[k].horizontalSum();
        if (partial >= bound) {
          abandoned[k] = true;
          sums[k] = partial;
          // Further terms of this lane are read from the query; its sum is already set.
          v[k] = query;
        } else {
          ++left;
        }
      }
      if (left == 0) return;
    }
    for (int k = 0; k < 4; ++k) {
      if (!abandoned[k]) sums[k] = lanes[k].horizontalSum();
    }
  }
};

// ---- The AVX2 and F16C path: the same lanes in vector registers, two vectors to a 256-bit one.

#if BRONTEL_HALF_FAST_KERNELS
#define BRONTEL_HALF_INLINE __attribute__((target("avx2,f16c"), always_inline)) inline
#define BRONTEL_HALF_TARGET __attribute__((target("avx2,f16c")))

BRONTEL_HALF_INLINE __m128i loadFour(const void* elements) {
  return _mm_loadl_epi64(static_cast<const __m128i*>(elements));
}

// Four elements as four floats, exactly.
template <typename T>
BRONTEL_HALF_INLINE __m128 widenFour(__m128i bits) {
  if constexpr (std::is_same<T, Float16>::value) {
    return _mm_cvtph_ps(bits);
  } else {
    // A bfloat16 is the upper half of its float: interleaving zeros below gives the float.
    return _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), bits));
  }
}

// Eight elements (four of one vector, then four of another) as eight floats, exactly.
template <typename T>
BRONTEL_HALF_INLINE __m256 widenEight(__m128i bits) {
  if constexpr (std::is_same<T, Float16>::value) {
    return _mm256_cvtph_ps(bits);
  } else {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
  }
}

template <bool kSquares>
BRONTEL_HALF_INLINE __m128 addTerms(__m128 sum, __m128 x, __m128 y) {
  if (kSquares) {
    const __m128 difference = _mm_sub_ps(x, y);
    return _mm_add_ps(sum, _mm_mul_ps(difference, difference));
  }
  return _mm_add_ps(sum, _mm_mul_ps(x, y));
}

template <bool kSquares>
BRONTEL_HALF_INLINE __m256 addTerms(__m256 sum, __m256 x, __m256 y) {
  if (kSquares) {
    const __m256 difference = _mm256_sub_ps(x, y);
    return _mm256_add_ps(sum, _mm256_mul_ps(difference, difference));
  }
  return _mm256_add_ps(sum, _mm256_mul_ps(x, y));
}

// Each half's ((l0 + l1) + l2) + l3: the portable horizontal sum of either vector's lanes.
BRONTEL_HALF_INLINE void pairSums(__m256 pair, float* sums) {
  alignas(32) float lane[8];
  _mm256_store_ps(lane, pair);
  sums[0] = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  sums[1] = ((lane[4] + lane[5]) + lane[6]) + lane[7];
}

template <typename T, bool kSquares>
BRONTEL_HALF_TARGET float fastHeadSum(const T* a, const T* b, size_t end) {
  __m128 sum = _mm_setzero_ps();
  for (size_t i = 0; i < end; i += kGroup) {
    sum = addTerms<kSquares>(sum, widenFour<T>(loadFour(a + i)), widenFour<T>(loadFour(b + i)));
  }
  alignas(16) float lane[4];
  _mm_store_ps(lane, sum);
  return ((lane[0] + lane[1]) + lane[2]) + lane[3];
}

template <typename T, bool kSquares, bool kBounded>
BRONTEL_HALF_TARGET void fastHeadSums(const T* query, const T* const* vectors, size_t end,
                                      float bound, float* sums) {
  __m256 sum01 = _mm256_setzero_ps();
  __m256 sum23 = _mm256_setzero_ps();
  const T* v[4] = {vectors[0], vectors[1], vectors[2], vectors[3]};
  unsigned abandoned = 0;
  size_t i = 0;
  while (i < end) {
    const size_t stop = kBounded && end - i > kCheckSpan ? i + kCheckSpan : end;
    for (; i < stop; i += kGroup) {
      const __m128i q = loadFour(query + i);
      const __m256 q2 = widenEight<T>(_mm_unpacklo_epi64(q, q));
      const __m256 p01 = widenEight<T>(_mm_unpacklo_epi64(loadFour(v[0] + i), loadFour(v[1] + i)));
      const __m256 p23 = widenEight<T>(_mm_unpacklo_epi64(loadFour(v[2] + i), loadFour(v[3] + i)));
      sum01 = addTerms<kSquares>(sum01, q2, p01);
      sum23 = addTerms<kSquares>(sum23, q2, p23);
    }
    if (!kBounded || i == end) break;
    float partial[4];
    pairSums(sum01, partial);
    pairSums(sum23, partial + 2);
    for (int k = 0; k < 4; ++k) {
      if (!(abandoned >> k & 1) && partial[k] >= bound) {
        abandoned |= 1u << k;
        sums[k] = partial[k];
        // Further terms of this vector are read from the query; its sum is already set.
        v[k] = query;
      }
    }
    if (abandoned == 0xFu) return;
  }
  float partial[4];
  pairSums(sum01, partial);
  pairSums(sum23, partial + 2);
  for (int k = 0; k < 4; ++k) {
    if (!(abandoned >> k & 1)) sums[k] = partial[k];
  }
}

#undef BRONTEL_HALF_INLINE
#undef BRONTEL_HALF_TARGET

struct FastPath {
  template <typename T, bool kSquares>
  static float headSum(const T* a, const T* b, size_t end) {
    return fastHeadSum<T, kSquares>(a, b, end);
  }
  template <typename T, bool kSquares, bool kBounded>
  static void headSums(const T* query, const T* const* vectors, size_t end, float bound,
                       float* sums) {
    fastHeadSums<T, kSquares, kBounded>(query, vectors, end, bound, sums);
  }
};

bool processorRunsFastPath() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // AVX2 support includes the operating system's saving of the 256-bit registers.
  const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
  return f16c && __builtin_cpu_supports("avx2");
}
#endif

// ---- The Float32 kernels' shapes over either path.

// How a sum becomes a distance, as in the Float32 kernels.
struct SquaredDifferenceTerms {
  static constexpr bool kSquares = true;
  static float finish(float sum) { return sum; }
  static float sequential(float sum) { return sum; }
  static float combine(float head, float rest) { return rest + head; }
};

struct ProductTerms {
  static constexpr bool kSquares = false;
  static float finish(float sum) { return 1.0f - sum; }
  static float sequential(float sum) { return 1.0f - sum; }
  static float combine(float head, float rest) { return (head + rest) - 1.0f; }
};

// A head over the leading multiple of kUnit (the whole vector unless kResidual), and with
// kResidual the rest summed sequentially.
template <typename T, typename Terms, typename Path, size_t kUnit, bool kResidual>
float headKernel(const T* a, const T* b, size_t n) {
  const size_t head = n - n % kUnit;
  const float headDistance = Terms::finish(Path::template headSum<T, Terms::kSquares>(a, b, head));
  if (!kResidual) return headDistance;
  const float rest =
      Terms::sequential(sequentialSum<T, Terms::kSquares>(a + head, b + head, n - head));
  return Terms::combine(headDistance, rest);
}

template <typename T, typename Terms, typename Path, size_t kUnit, bool kResidual>
void headBatch(const T* query, const T* const* vectors, size_t n, float* distances) {
  const size_t head = n - n % kUnit;
  float sums[4];
  Path::template headSums<T, Terms::kSquares, false>(query, vectors, head, 0.0f, sums);
  for (int k = 0; k < 4; ++k) {
    const float headDistance = Terms::finish(sums[k]);
    if (!kResidual) {
      distances[k] = headDistance;
    } else {
      const float rest = Terms::sequential(
          sequentialSum<T, Terms::kSquares>(query + head, vectors[k] + head, n - head));
      distances[k] = Terms::combine(headDistance, rest);
    }
  }
}

// Euclidean only. The rest is added last and is never negative, so a head at or past the bound
// settles the distance.
template <typename T, typename Path, size_t kUnit, bool kResidual>
void headBounded(const T* query, const T* const* vectors, size_t n, float bound, float* distances) {
  const size_t head = n - n % kUnit;
  float partial[4];
  Path::template headSums<T, true, true>(query, vectors, head, bound, partial);
  for (int k = 0; k < 4; ++k) {
    if (!kResidual || partial[k] >= bound) {
      distances[k] = partial[k];
    } else {
      distances[k] = sequentialSum<T, true>(query + head, vectors[k] + head, n - head) + partial[k];
    }
  }
}

template <typename T, typename Terms>
float plainKernel(const T* a, const T* b, size_t n) {
  return Terms::sequential(sequentialSum<T, Terms::kSquares>(a, b, n));
}

template <typename T, typename Terms>
void plainBatch(const T* query, const T* const* vectors, size_t n, float* distances) {
  for (int k = 0; k < 4; ++k) distances[k] = plainKernel<T, Terms>(query, vectors[k], n);
}

template <typename T>
void plainBounded(const T* query, const T* const* vectors, size_t n, float, float* distances) {
  plainBatch<T, SquaredDifferenceTerms>(query, vectors, n, distances);
}

template <typename T, typename Terms, typename Path, size_t kUnit, bool kResidual>
DistanceKernels<float, T> headForms() {
  DistanceKernels<float, T> kernels;
  kernels.single = headKernel<T, Terms, Path, kUnit, kResidual>;
  kernels.batch = headBatch<T, Terms, Path, kUnit, kResidual>;
  if (Terms::kSquares) kernels.bounded = headBounded<T, Path, kUnit, kResidual>;
  return kernels;
}

// The kernels of the shape chooseFloatKernel(dim) gives. Blocks of 16 and groups of 4 add in the
// same order, so the shapes differ only in where the head ends.
template <typename T, typename Terms, typename Path>
DistanceKernels<float, T> shapeKernels(size_t dim) {
  switch (chooseFloatKernel(dim)) {
    case FloatKernel::kBlocks16:
    case FloatKernel::kGroups4:
      return headForms<T, Terms, Path, kGroup, false>();
    case FloatKernel::kBlocks16Residual:
      return headForms<T, Terms, Path, kBlock, true>();
    case FloatKernel::kGroups4Residual:
      return headForms<T, Terms, Path, kGroup, true>();
    case FloatKernel::kPlain:
      break;
  }
  DistanceKernels<float, T> kernels;
  kernels.single = plainKernel<T, Terms>;
  kernels.batch = plainBatch<T, Terms>;
  if (Terms::kSquares) kernels.bounded = plainBounded<T>;
  return kernels;
}

template <typename T, typename Terms>
DistanceKernels<float, T> kernelsFor(size_t dim, bool fast) {
#if BRONTEL_HALF_FAST_KERNELS
  if (fast && halfKernelsCanBeFast()) return shapeKernels<T, Terms, FastPath>(dim);
#else
  (void)fast;
#endif
  return shapeKernels<T, Terms, PortablePath>(dim);
}

}  // namespace

DistanceKernels<float, Float16> float16EuclideanKernels(size_t dim, bool fast) {
  return kernelsFor<Float16, SquaredDifferenceTerms>(dim, fast);
}

DistanceKernels<float, Float16> float16InnerProductKernels(size_t dim, bool fast) {
  return kernelsFor<Float16, ProductTerms>(dim, fast);
}

DistanceKernels<float, BFloat16> bfloat16EuclideanKernels(size_t dim, bool fast) {
  return kernelsFor<BFloat16, SquaredDifferenceTerms>(dim, fast);
}

DistanceKernels<float, BFloat16> bfloat16InnerProductKernels(size_t dim, bool fast) {
  return kernelsFor<BFloat16, ProductTerms>(dim, fast);
}

bool halfKernelsCanBeFast() {
#if BRONTEL_HALF_FAST_KERNELS
  static const bool canBeFast = processorRunsFastPath();
  return canBeFast;
#else
  return false;
#endif
}

}  // namespace hnsw
