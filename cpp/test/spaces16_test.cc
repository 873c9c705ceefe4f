/*
 * Checks the distance kernels for Float16 and BFloat16 vectors bit for bit against a reference
 * computed in plain float. The reference decodes both vectors, forms one term per element and adds
 * the terms in a fixed order, because float addition gives different bits in a different order.
 * Kind maps an element type to its kernels, so each typed test runs for both types and asks for
 * the portable and the fast path through one call. Further tests cover special values, the kernels
 * that the spaces hand out, the choice of path by processor, reads past an abandoned vector and
 * unaligned input.
 */
#include "spaces16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "graph/float_kernels.h"
#include "graph/float_spaces.h"

namespace hnsw {
namespace {

// Comparing bits is stricter than comparing floats: +0 and -0 count as different, and no rounding
// difference is tolerated.
uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The plain definition, written out from the Float32 kernels' order of additions over decoded
// elements, independent of the library's kernels: t[i] terms, a 4-lane accumulator over the head,
// its horizontal sum, the sequential rest, and the way the two combine.
std::vector<float> termsOf(const std::vector<float>& a, const std::vector<float>& b, bool squares) {
  std::vector<float> terms;
  for (size_t i = 0; i < a.size(); ++i) {
    const float difference = a[i] - b[i];
    terms.push_back(squares ? difference * difference : a[i] * b[i]);
  }
  return terms;
}

// The end must be a multiple of 4, as each step reads four terms. Lane j sums terms j, j + 4, j +
// 8 and so on, and the lanes are then added from left to right.
float lanesOver(const std::vector<float>& t, size_t end) {
  float lane[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < end; i += 4) {
    for (int j = 0; j < 4; ++j) lane[j] = lane[j] + t[i + j];
  }
  return ((lane[0] + lane[1]) + lane[2]) + lane[3];
}

float sequentialOver(const std::vector<float>& t, size_t from, size_t to) {
  float sum = 0;
  for (size_t i = from; i < to; ++i) sum = sum + t[i];
  return sum;
}

// The length decides how many terms go through the lanes. For example, 20 is a multiple of 4 and
// goes through whole, 37 splits into 32 and 5, 7 splits into 4 and 3, and 3 is summed in sequence
// without lanes. Length 0 counts as a whole head, giving 0 for euclidean and 1 for inner product.
float definition(const std::vector<float>& a, const std::vector<float>& b, bool euclidean) {
  const std::vector<float> t = termsOf(a, b, euclidean);
  const size_t n = t.size();
  size_t head;
  if (n % 4 == 0) {
    head = n;
  } else if (n > 16) {
    head = n - n % 16;
  } else if (n > 4) {
    head = n - n % 4;
  } else {
    const float sum = sequentialOver(t, 0, n);
    return euclidean ? sum : 1.0f - sum;
  }
  const float headSum = lanesOver(t, head);
  if (head == n) return euclidean ? headSum : 1.0f - headSum;
  const float rest = sequentialOver(t, head, n);
  // For the inner product, head and rest each become a distance of their own, and the extra 1 is
  // taken off at the end. Algebraically this equals 1 - (headSum + rest), but it rounds
  // differently, so it must not be simplified.
  return euclidean ? rest + headSum : ((1.0f - headSum) + (1.0f - rest)) - 1.0f;
}

// One element type's kernels and its encoder, so that the tests run over both.
template <typename T>
struct Kind;

template <>
struct Kind<Float16> {
  static DistanceKernels<float, Float16> kernels(size_t n, bool euclidean, bool fast) {
    return euclidean ? float16EuclideanKernels(n, fast) : float16InnerProductKernels(n, fast);
  }
  // Standard deviation of the elements that randomVector draws for this type.
  static constexpr float kSpread = 3.0f;
};

template <>
struct Kind<BFloat16> {
  static DistanceKernels<float, BFloat16> kernels(size_t n, bool euclidean, bool fast) {
    return euclidean ? bfloat16EuclideanKernels(n, fast) : bfloat16InnerProductKernels(n, fast);
  }
  static constexpr float kSpread = 1000.0f;
};

// The generator is passed by reference and advances, so successive calls give different vectors
// while a fixed seed keeps the run repeatable.
template <typename T>
std::vector<T> randomVector(std::mt19937& random, size_t n) {
  std::normal_distribution<float> gaussian(0.0f, Kind<T>::kSpread);
  std::vector<T> vector;
  for (size_t i = 0; i < n; ++i) vector.push_back(T(gaussian(random)));
  return vector;
}

// The reference must start from the stored elements, not from the floats they were made from, so
// that the rounding done by T's constructor does not count as a kernel difference.
template <typename T>
std::vector<float> decoded(const std::vector<T>& vector) {
  std::vector<float> values;
  for (T element : vector) values.push_back(static_cast<float>(element));
  return values;
}

// Every shape: the whole head, each residual, the plain sums, the check points of the bounded
// forms and the sizes of common embeddings.
std::vector<size_t> dimensionCounts() {
  std::vector<size_t> counts;
  // These lengths reach each branch of definition: 0 to 4, the split by 4 below 16, the split by
  // 16 above it, and the multiples of 4.
  for (size_t n = 0; n <= 40; ++n) counts.push_back(n);
  for (size_t n : {63, 64, 65, 127, 128, 129, 130, 131, 255, 256, 257, 301, 384, 515, 768}) {
    counts.push_back(n);
  }
  return counts;
}

template <typename T>
class Spaces16 : public testing::Test {};
using ElementTypes = testing::Types<Float16, BFloat16>;
TYPED_TEST_SUITE(Spaces16, ElementTypes);

// The single kernels and both four-way forms, on both paths, against the definition and against
// the Float32 kernel of the decoded vectors, bit for bit.
TYPED_TEST(Spaces16, EveryFormOnEveryPathMatchesTheDefinition) {
  using T = TypeParam;
  std::mt19937 random(3);
  for (size_t n : dimensionCounts()) {
    const std::vector<T> query = randomVector<T>(random, n);
    std::vector<std::vector<T>> others;
    for (int k = 0; k < 4; ++k) others.push_back(randomVector<T>(random, n));
    const T* vectors[4] = {others[0].data(), others[1].data(), others[2].data(), others[3].data()};
    for (bool euclidean : {true, false}) {
      const DistanceFunction<float, float> floatKernel =
          euclidean ? euclideanKernel(chooseFloatKernel(n))
                    : innerProductKernel(chooseFloatKernel(n));
      float expected[4];
      for (int k = 0; k < 4; ++k) {
        expected[k] = definition(decoded(query), decoded(others[k]), euclidean);
        // Checks the reference itself first. ASSERT leaves the test here, so a wrong reference is
        // not then blamed on the 16-bit kernels.
        ASSERT_EQ(bitsOf(expected[k]),
                  bitsOf(floatKernel(decoded(query).data(), decoded(others[k]).data(), n)))
            << n;
      }
      for (bool fast : {false, true}) {
        SCOPED_TRACE(std::to_string(n) + (euclidean ? " euclidean" : " inner product") +
                     (fast ? " fast" : " portable"));
        const DistanceKernels<float, T> kernels = Kind<T>::kernels(n, euclidean, fast);
        ASSERT_NE(kernels.single, nullptr);
        ASSERT_NE(kernels.batch, nullptr);
        // Only the euclidean distance has a bounded form. Its terms are squares, so a partial sum
        // that has reached the bound cannot fall below it again, whereas an inner product's terms
        // may have either sign.
        ASSERT_EQ(kernels.bounded != nullptr, euclidean);
        float batch[4];
        kernels.batch(query.data(), vectors, n, batch);
        for (int k = 0; k < 4; ++k) {
          EXPECT_EQ(bitsOf(kernels.single(query.data(), others[k].data(), n)), bitsOf(expected[k]));
          EXPECT_EQ(bitsOf(batch[k]), bitsOf(expected[k]));
        }
        if (!euclidean) continue;
        // With bound 0 no distance is below the bound, and with infinity each finite one is and
        // must be exact.
        std::vector<float> bounds = {0.0f, std::numeric_limits<float>::infinity()};
        for (int k = 0; k < 4; ++k) {
          // Factors around 1 put the bound just below, at and just above each distance. Each bound
          // is applied to all four vectors, so one call can mix vectors that may be abandoned with
          // vectors that must be finished.
          for (float f : {0.25f, 0.5f, 0.9f, 1.0f, 1.1f}) bounds.push_back(expected[k] * f);
        }
        for (float bound : bounds) {
          float bounded[4];
          kernels.bounded(query.data(), vectors, n, bound, bounded);
          for (int k = 0; k < 4; ++k) {
            // The comparison is strict: a distance equal to the bound need not be exact. From
            // there on the kernel may return a partial sum, so the test asks only that the result
            // is not below the bound.
            if (expected[k] < bound) {
              EXPECT_EQ(bitsOf(bounded[k]), bitsOf(expected[k])) << bound;
            } else {
              EXPECT_FALSE(bounded[k] < bound) << bound << " " << bounded[k];
            }
          }
        }
      }
    }
  }
}

// Extremes: infinities, NaN, subnormals and the largest finite values go through both paths alike.
TYPED_TEST(Spaces16, SpecialValuesGiveTheSameBitsOnBothPaths) {
  using T = TypeParam;
  const float infinity = std::numeric_limits<float>::infinity();
  const std::vector<float> specials = {
      0.0f,        -0.0f,        infinity, -infinity, std::numeric_limits<float>::quiet_NaN(),
      T::kLargest, -T::kLargest, 0x1p-24f, -0x1p-20f, 1.0f};
  std::mt19937 random(5);
  std::uniform_int_distribution<size_t> pick(0, specials.size() - 1);
  for (size_t n : {1, 7, 8, 20, 37, 160}) {
    for (int round = 0; round < 20; ++round) {
      // Row 0 is the query and rows 1 to 4 are the vectors compared with it.
      std::vector<std::vector<T>> rows(5, std::vector<T>(n));
      for (auto& row : rows) {
        for (T& element : row) element = T(specials[pick(random)]);
      }
      const T* vectors[4] = {rows[1].data(), rows[2].data(), rows[3].data(), rows[4].data()};
      for (bool euclidean : {true, false}) {
        const auto portable = Kind<T>::kernels(n, euclidean, false);
        const auto fast = Kind<T>::kernels(n, euclidean, true);
        float a[4], b[4];
        portable.batch(rows[0].data(), vectors, n, a);
        fast.batch(rows[0].data(), vectors, n, b);
        for (int k = 0; k < 4; ++k) {
          const float expected = definition(decoded(rows[0]), decoded(rows[k + 1]), euclidean);
          const float single = fast.single(rows[0].data(), rows[k + 1].data(), n);
          // NaN results, such as from infinity minus infinity or zero times infinity, are compared
          // only as NaN, because their sign and payload bits may differ between equally valid
          // computations.
          if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(a[k]) && std::isnan(b[k]) && std::isnan(single)) << n;
          } else {
            EXPECT_EQ(bitsOf(a[k]), bitsOf(expected)) << n;
            EXPECT_EQ(bitsOf(b[k]), bitsOf(expected)) << n;
            EXPECT_EQ(bitsOf(single), bitsOf(expected)) << n;
          }
        }
      }
    }
  }
}

TYPED_TEST(Spaces16, SpacesHandOutTheirKernelsAndTwoBytesPerElement) {
  using T = TypeParam;
  for (size_t n : {1, 5, 16, 37, 384}) {
    EuclideanSpace<float, T, std::ratio<1, 1>> euclidean(n);
    InnerProductSpace<float, T, std::ratio<1, 1>> innerProduct(n);
    EXPECT_EQ(euclidean.get_data_size(), 2 * n);
    EXPECT_EQ(innerProduct.get_data_size(), 2 * n);
    EXPECT_EQ(euclidean.get_dist_func_param(), n);
    // The spaces are expected to hand out what a request for the fast path returns, whichever
    // functions that is on this processor. Comparing the pointers is enough here, since other
    // tests check the results.
    const auto expectedEuclidean = Kind<T>::kernels(n, true, true);
    const auto expectedInner = Kind<T>::kernels(n, false, true);
    EXPECT_EQ(euclidean.get_dist_func(), expectedEuclidean.single);
    EXPECT_EQ(euclidean.get_batch_dist_func(), expectedEuclidean.batch);
    EXPECT_EQ(euclidean.get_bounded_batch_dist_func(), expectedEuclidean.bounded);
    EXPECT_EQ(innerProduct.get_dist_func(), expectedInner.single);
    EXPECT_EQ(innerProduct.get_batch_dist_func(), expectedInner.batch);
    EXPECT_EQ(innerProduct.get_bounded_batch_dist_func(), nullptr);
  }
  using Space = EuclideanSpace<float, T, std::ratio<1, 1>>;
  // At two bytes per element this count is the first whose byte size no longer fits: twice
  // SIZE_MAX / 2 + 1 wraps to 0. The alias is needed because the commas between template arguments
  // would split the macro's arguments.
  EXPECT_THROW(Space(SIZE_MAX / 2 + 1), std::runtime_error);
}

TEST(Spaces16, FastPathFollowsTheBuildAndTheProcessor) {
#if defined(BRONTEL_PORTABLE_KERNELS) || !defined(__x86_64__)
  EXPECT_FALSE(halfKernelsCanBeFast());
#else
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Queries the processor directly for F16C; the fast path needs both this and AVX2.
  const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
  EXPECT_EQ(halfKernelsCanBeFast(), f16c && __builtin_cpu_supports("avx2") != 0);
#endif
  // Without the fast path the two requests give the same functions.
  if (!halfKernelsCanBeFast()) {
    EXPECT_EQ(float16EuclideanKernels(64, true).single, float16EuclideanKernels(64, false).single);
  } else {
    // Different pointers show that the fast request is really served by other code, so the
    // comparisons between paths do not test one function twice.
    EXPECT_NE(float16EuclideanKernels(64, true).single, float16EuclideanKernels(64, false).single);
  }
}

#if defined(__linux__)
// An abandoned vector is not read past the check where it reached the bound: its tail lies in a
// page that cannot be read.
TYPED_TEST(Spaces16, BoundedFormsStopReadingAnAbandonedVector) {
  using T = TypeParam;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kDim = 2 * kBoundCheckTerms;
  char* block = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  // Any access to the second page now faults and ends the test process, so reading too far cannot
  // go unnoticed.
  ASSERT_EQ(mprotect(block + page, page, PROT_NONE), 0);
  // Places the vector so that its first kBoundCheckTerms elements end exactly at the page
  // boundary; the next element is already unreadable.
  T* far = reinterpret_cast<T*>(block + page) - kBoundCheckTerms;
  // Against a zero query each of these terms is 10000, so the bound of 1000 is passed well before
  // the check.
  for (size_t i = 0; i < kBoundCheckTerms; ++i) far[i] = T(100.0f);
  const std::vector<T> query(kDim, T(0.0f)), near(kDim, T(0.5f));
  for (bool fast : {false, true}) {
    // The lengths place a full second block, a shortened one and just four terms behind the check.
    for (size_t n : {kDim, kDim - 6, kBoundCheckTerms + 4}) {
      const auto kernels = Kind<T>::kernels(n, true, fast);
      // Near and far vectors alternate, so the kernel must go on to the end for 0 and 2 without
      // touching the tails of 1 and 3.
      const T* vectors[4] = {near.data(), far, near.data(), far};
      float got[4];
      kernels.bounded(query.data(), vectors, n, 1000.0f, got);
      // Each near term is 0.5 squared, and sums of 0.25 are exact in float at these lengths, so
      // plain equality holds.
      EXPECT_EQ(got[0], 0.25f * static_cast<float>(n)) << n;
      EXPECT_EQ(got[2], got[0]);
      EXPECT_GE(got[1], 1000.0f);
      EXPECT_GE(got[3], 1000.0f);
      // With all four vectors past the bound, there is none left that needs the remaining terms.
      const T* allFar[4] = {far, far, far, far};
      kernels.bounded(query.data(), allFar, n, 1000.0f, got);
      for (float d : got) EXPECT_GE(d, 1000.0f);
    }
  }
  munmap(block, 2 * page);
}
#endif

// Unaligned vectors (an odd element offset) give the same bits.
TYPED_TEST(Spaces16, UnalignedInputs) {
  using T = TypeParam;
  std::mt19937 random(9);
  for (size_t n : {16, 37, 128}) {
    // One spare element lets the kernels start at element 1, two bytes into the buffer, and still
    // read n elements.
    const std::vector<T> a = randomVector<T>(random, n + 1), b = randomVector<T>(random, n + 1);
    for (bool fast : {false, true}) {
      const auto kernels = Kind<T>::kernels(n, true, fast);
      // The reference gets copies that begin at element 1, so both sides see the same values and
      // only the alignment differs.
      const float expected = definition(decoded(std::vector<T>(a.begin() + 1, a.end())),
                                        decoded(std::vector<T>(b.begin() + 1, b.end())), true);
      EXPECT_EQ(bitsOf(kernels.single(a.data() + 1, b.data() + 1, n)), bitsOf(expected));
    }
  }
}

}  // namespace
}  // namespace hnsw
