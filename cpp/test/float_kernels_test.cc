/*
 * Holds the float distance kernels to exact bits by repeating their arithmetic in scalar code.
 * Per-element terms are computed first, then summed in the order that belongs to the kernel
 * chooseFloatKernel picks for the dimension count, which is also the choice the two spaces must
 * make. With the single kernels pinned this way, they become the reference for the four-way forms
 * and for the bounded forms that may abandon a sum, across the register widths the processor runs.
 * Further tests cover kernel selection, misaligned input, threads, symmetry and how far an
 * abandoned vector is read.
 */
#include "graph/float_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "graph/float_spaces.h"

namespace hnsw {
namespace {

// The register widths of the four-way forms that run here.
std::vector<FloatRegisters> runningRegisters() {
  // Widths that do not run are left out because batchKernelFor answers them with a narrower form,
  // so a loop over them would test the same kernel twice under the wrong name.
  std::vector<FloatRegisters> widths;
  for (FloatRegisters registers :
       {FloatRegisters::k128, FloatRegisters::k256, FloatRegisters::k512}) {
    if (floatRegistersRun(registers)) widths.push_back(registers);
  }
  return widths;
}

// The leading space matters: the name is streamed directly after the vector's index in failure
// messages.
const char* nameOf(FloatRegisters registers) {
  return registers == FloatRegisters::k512   ? " 512-bit"
         : registers == FloatRegisters::k256 ? " 256-bit"
                                             : " 128-bit";
}

// Scalar emulation of each kernel's order of additions, written from the kernel definitions and
// independent of the library code. Compared bit for bit.
struct Terms {
  std::vector<float> values;  // t[i]: squared difference or product, each rounded to float
};

// Each term is stored as a float before any sum sees it, so the multiplication and the later
// addition round separately. b must be at least as long as a.
Terms squaredDifferences(const std::vector<float>& a, const std::vector<float>& b) {
  Terms terms;
  for (size_t i = 0; i < a.size(); ++i) {
    float difference = a[i] - b[i];
    float square = difference * difference;
    terms.values.push_back(square);
  }
  return terms;
}

// Holds the bare products; the "1 minus" of the inner product distance is applied by the summing
// functions, because where it happens affects rounding.
Terms products(const std::vector<float>& a, const std::vector<float>& b) {
  Terms terms;
  for (size_t i = 0; i < a.size(); ++i) {
    float product = a[i] * b[i];
    terms.values.push_back(product);
  }
  return terms;
}

// Four running sums, like the lanes of one 128-bit register. Groups start at multiples of 4, so
// term i lands in lane i % 4.
struct Accumulator {
  float lane[4] = {0, 0, 0, 0};
  void addGroup(const Terms& t, size_t i) {
    for (int j = 0; j < 4; ++j) lane[j] = lane[j] + t.values[i + j];
  }
  // The four groups go into the same four lanes one after another: lane 0 takes t[i], t[i+4],
  // t[i+8], t[i+12]. A block therefore adds exactly as four single groups would.
  void addBlock(const Terms& t, size_t i) {
    for (size_t g = 0; g < 16; g += 4) addGroup(t, i + g);
  }
  // The bracketing is part of the expected result: pairing the lanes as (0+1)+(2+3) could round
  // differently.
  float horizontal() const { return ((lane[0] + lane[1]) + lane[2]) + lane[3]; }
};

// Sums the half-open range [from, to) left to right; an empty range gives 0. It serves both the
// plain kernel and the tails of the residual ones.
float sequential(const Terms& t, size_t from, size_t to) {
  float sum = 0;
  for (size_t i = from; i < to; ++i) sum = sum + t.values[i];
  return sum;
}

// Terms past the last whole block are ignored: n = 33 takes blocks at 0 and 16 and leaves term 32
// to the caller. With n = 0 the lanes stay zero.
float blocksOf16(const Terms& t, size_t n) {
  Accumulator acc;
  for (size_t i = 0; i + 16 <= n - n % 16; i += 16) acc.addBlock(t, i);
  return acc.horizontal();
}

float euclideanGroups(const Terms& t, size_t n) {
  Accumulator acc;
  for (size_t i = 0; i + 4 <= n - n % 4; i += 4) acc.addGroup(t, i);
  return acc.horizontal();
}

// Unlike the other lane sums this returns a distance, already subtracted from 1, so callers must
// not subtract again. For n = 20 it adds one block at 0 and one group at 16.
float innerProductGroups(const Terms& t, size_t n) {
  Accumulator acc;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) acc.addBlock(t, i);
  for (; i + 4 <= n - n % 4; i += 4) acc.addGroup(t, i);
  return 1.0f - acc.horizontal();
}

// In the residual cases the tail gets a sum of its own that is added to the head's once, at the
// end. For n = 21 the head is terms 0 to 15 and terms 16 to 20 are summed in sequence; for n = 7
// the head is 0 to 3 and the tail 4 to 6.
float expectedEuclidean(const Terms& t, size_t n) {
  const size_t head16 = n - n % 16;
  const size_t head4 = n - n % 4;
  switch (chooseFloatKernel(n)) {
    case FloatKernel::kBlocks16:
      return blocksOf16(t, n);
    case FloatKernel::kGroups4:
      return euclideanGroups(t, n);
    case FloatKernel::kBlocks16Residual:
      return sequential(t, head16, n) + blocksOf16(t, head16);
    case FloatKernel::kGroups4Residual:
      return sequential(t, head4, n) + euclideanGroups(t, head4);
    case FloatKernel::kPlain:
      return sequential(t, 0, n);
  }
  // Reached only for a value outside the listed kernels; NaN cannot equal a finite kernel result,
  // so the comparison then fails.
  return NAN;
}

float expectedInnerProduct(const Terms& t, size_t n) {
  const size_t head16 = n - n % 16;
  const size_t head4 = n - n % 4;
  switch (chooseFloatKernel(n)) {
    case FloatKernel::kBlocks16:
      return 1.0f - blocksOf16(t, n);
    case FloatKernel::kGroups4:
      return innerProductGroups(t, n);
    case FloatKernel::kBlocks16Residual:
      // Head and tail each become a distance first, which counts the 1 twice, so one is taken off
      // at the end. With head product 0.5 and tail product 0.25: (0.5 + 0.75) - 1 = 0.25, the same
      // as 1 - 0.75. Folding this into one subtraction could change the rounding.
      return ((1.0f - blocksOf16(t, head16)) + (1.0f - sequential(t, head16, n))) - 1.0f;
    case FloatKernel::kGroups4Residual:
      return (innerProductGroups(t, head4) + (1.0f - sequential(t, head4, n))) - 1.0f;
    case FloatKernel::kPlain:
      return 1.0f - sequential(t, 0, n);
  }
  return NAN;
}

// Comparing bits separates 0 from -0 and lets equal NaN patterns match, neither of which == on
// floats does.
uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// Reaches all five kernels and both sides of the boundaries at 4, 16 and 32: for instance 3 is
// plain, 20 is groups only, 15 and 17 fall under different residual kernels.
const size_t kDimensions[] = {0, 1, 3, 4, 5, 7, 8, 15, 16, 17, 20, 21, 32, 33, 100, 128, 129, 784};

// Divisibility is decided before size: 20 is above 16 but takes groups of 4, because it divides by
// 4 and not by 16, while 21 takes blocks with a residual. Zero counts as a multiple of 16.
// Function pointers are compared, so the spaces must hand out the very kernel chosen.
TEST(FloatKernels, ChoiceByDimensionCount) {
  struct Case {
    size_t n;
    FloatKernel kernel;
  };
  const Case cases[] = {
      {0, FloatKernel::kBlocks16},
      {1, FloatKernel::kPlain},
      {3, FloatKernel::kPlain},
      {4, FloatKernel::kGroups4},
      {5, FloatKernel::kGroups4Residual},
      {7, FloatKernel::kGroups4Residual},
      {15, FloatKernel::kGroups4Residual},
      {16, FloatKernel::kBlocks16},
      {17, FloatKernel::kBlocks16Residual},
      {20, FloatKernel::kGroups4},
      {21, FloatKernel::kBlocks16Residual},
      {100, FloatKernel::kGroups4},
      {129, FloatKernel::kBlocks16Residual},
      {784, FloatKernel::kBlocks16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseFloatKernel(c.n), c.kernel) << c.n;
    EuclideanSpace<float> euclidean(c.n);
    InnerProductSpace<float> innerProduct(c.n);
    EXPECT_EQ(euclidean.get_dist_func(), euclideanKernel(c.kernel)) << c.n;
    EXPECT_EQ(innerProduct.get_dist_func(), innerProductKernel(c.kernel)) << c.n;
    EXPECT_EQ(euclidean.get_data_size(), 4 * c.n);
    EXPECT_EQ(euclidean.get_dist_func_param(), c.n);
    EXPECT_EQ(innerProduct.get_data_size(), 4 * c.n);
    EXPECT_EQ(innerProduct.get_dist_func_param(), c.n);
    // The spaces hand out the four-way forms of their kernels, in the widest registers available.
    EXPECT_EQ(euclidean.get_batch_dist_func(), batchKernelFor(euclideanKernel(c.kernel))) << c.n;
    EXPECT_EQ(innerProduct.get_batch_dist_func(), batchKernelFor(innerProductKernel(c.kernel)))
        << c.n;
    EXPECT_NE(euclidean.get_batch_dist_func(), nullptr) << c.n;
    EXPECT_NE(innerProduct.get_batch_dist_func(), nullptr) << c.n;
    EXPECT_EQ(euclidean.get_bounded_batch_dist_func(),
              boundedBatchKernelFor(euclideanKernel(c.kernel)))
        << c.n;
    EXPECT_NE(euclidean.get_bounded_batch_dist_func(), nullptr) << c.n;
    // Squared differences only make a sum grow, so a partial sum past the bound settles the
    // matter. Products can be negative and bring the sum back, so the inner product has no bounded
    // form.
    EXPECT_EQ(innerProduct.get_bounded_batch_dist_func(), nullptr) << c.n;
  }
}

TEST(FloatKernels, BitExactAgainstTheAdditionOrder) {
  std::mt19937 generator(7);
  // Wide magnitudes make rounding differ between addition orders, so a wrong order shows.
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  // Scales from 2^-8 to 2^8 put squared terms up to about 2^32 apart, more than a float's 24-bit
  // significand spans, so what gets rounded away depends on the order of addition.
  std::uniform_int_distribution<int> exponent(-8, 8);
  for (size_t n : kDimensions) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> a(n), b(n);
      for (size_t i = 0; i < n; ++i) {
        a[i] = std::ldexp(mantissa(generator), exponent(generator));
        b[i] = std::ldexp(mantissa(generator), exponent(generator));
      }
      EuclideanSpace<float> euclidean(n);
      InnerProductSpace<float> innerProduct(n);
      const float gotEuclidean = euclidean.get_dist_func()(a.data(), b.data(), n);
      const float gotInnerProduct = innerProduct.get_dist_func()(a.data(), b.data(), n);
      ASSERT_EQ(bitsOf(gotEuclidean), bitsOf(expectedEuclidean(squaredDifferences(a, b), n)))
          << "Euclidean n=" << n << " trial " << trial;
      ASSERT_EQ(bitsOf(gotInnerProduct), bitsOf(expectedInnerProduct(products(a, b), n)))
          << "inner product n=" << n << " trial " << trial;
    }
  }
}

// The emulation above would also pass for a kernel that summed in plain sequence if the data
// never exposed the difference; this pins that the orders really differ on such data.
TEST(FloatKernels, AdditionOrderMatters) {
  // 20 selects the groups-of-4 kernel, where only the ones sharing lane 0 with the large term are
  // lost.
  const size_t n = 20;
  std::vector<float> a(n, 0.0f), b(n, 0.0f);
  a[0] = 4096.0f;                              // t = 2^24
  for (size_t i = 1; i < n; ++i) a[i] = 1.0f;  // t = 1, lost one by one in a plain sum
  const Terms terms = squaredDifferences(a, b);
  EuclideanSpace<float> space(n);
  const float got = space.get_dist_func()(a.data(), b.data(), n);
  EXPECT_EQ(got, expectedEuclidean(terms, n));
  // Lane 0 stays at 2^24 and the others reach 5 each; adding them with ties to even gives
  // 16777220, 16777224, then 16777228. The plain sum never leaves 16777216.
  EXPECT_NE(got, sequential(terms, 0, n));
}

TEST(FloatKernels, EmptyVectors) {
  EuclideanSpace<float> euclidean(0);
  InnerProductSpace<float> innerProduct(0);
  // One real float supplies valid pointers although no element is read. The results are the empty
  // sum, 0, and 1 minus it.
  const float unused = 0;
  EXPECT_EQ(euclidean.get_dist_func()(&unused, &unused, 0), 0.0f);
  EXPECT_EQ(innerProduct.get_dist_func()(&unused, &unused, 0), 1.0f);
}

TEST(FloatKernels, CloseToTheExactSums) {
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (size_t n : kDimensions) {
    std::vector<float> a(n), b(n);
    double euclidean = 0, dot = 0;
    for (size_t i = 0; i < n; ++i) {
      a[i] = uniform(generator);
      b[i] = uniform(generator);
      // Widening before the subtraction keeps float rounding out of the reference.
      euclidean += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
      dot += double(a[i]) * b[i];
    }
    EuclideanSpace<float> euclideanSpace(n);
    InnerProductSpace<float> innerProductSpace(n);
    // The tolerance grows with the number of additions; the + 1 keeps it above zero for empty
    // vectors.
    EXPECT_NEAR(euclideanSpace.get_dist_func()(a.data(), b.data(), n), euclidean, 1e-4 * (n + 1));
    EXPECT_NEAR(innerProductSpace.get_dist_func()(a.data(), b.data(), n), 1.0 - dot,
                1e-4 * (n + 1));
  }
}

TEST(FloatKernels, UnalignedInputs) {
  const size_t n = 33;
  // a covers elements 1 to 33 and b elements 35 to 67, the last one. All values are small
  // multiples of 0.25, so the sums are exact and a mismatch points to how elements are loaded.
  std::vector<float> storage(2 * n + 2);
  for (size_t i = 0; i < storage.size(); ++i) storage[i] = 0.25f * static_cast<float>(i % 7);
  const float* a = storage.data() + 1;  // not 16-byte aligned
  const float* b = storage.data() + n + 2;
  const std::vector<float> alignedA(a, a + n), alignedB(b, b + n);
  EuclideanSpace<float> space(n);
  EXPECT_EQ(bitsOf(space.get_dist_func()(a, b, n)),
            bitsOf(space.get_dist_func()(alignedA.data(), alignedB.data(), n)));
}

TEST(FloatKernels, SameResultOnEveryThread) {
  const size_t n = 129;
  std::vector<float> a(n), b(n);
  for (size_t i = 0; i < n; ++i) {
    a[i] = std::sin(static_cast<float>(i));
    b[i] = std::cos(static_cast<float>(i));
  }
  InnerProductSpace<float> space(n);
  const float reference = space.get_dist_func()(a.data(), b.data(), n);
  std::vector<float> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes only its own
    // slot of a vector that is not resized, and the results are read after the joins.
    threads.emplace_back([&, t] { results[t] = space.get_dist_func()(a.data(), b.data(), n); });
  }
  for (std::thread& thread : threads) thread.join();
  for (float result : results) EXPECT_EQ(bitsOf(result), bitsOf(reference));
}

}  // namespace
}  // namespace hnsw

namespace hnsw {
namespace {

TEST(FloatKernels, PathFollowsTheBuildOption) {
#if defined(BRONTEL_PORTABLE_KERNELS)
  EXPECT_FALSE(floatKernelsUseSse());
#elif defined(__SSE__)
  EXPECT_TRUE(floatKernelsUseSse());
#else
  EXPECT_FALSE(floatKernelsUseSse());
#endif
  // The narrowest width must run in every build, portable ones included, so runningRegisters() is
  // never empty.
  EXPECT_TRUE(floatRegistersRun(FloatRegisters::k128));
#if defined(BRONTEL_PORTABLE_KERNELS) || !defined(__x86_64__)
  EXPECT_FALSE(floatRegistersRun(FloatRegisters::k256));
  EXPECT_FALSE(floatRegistersRun(FloatRegisters::k512));
#else
  // The builtin returns some nonzero int rather than 1, so it is reduced to a bool before being
  // compared.
  EXPECT_EQ(floatRegistersRun(FloatRegisters::k256), __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ(floatRegistersRun(FloatRegisters::k512), __builtin_cpu_supports("avx2") &&
                                                         __builtin_cpu_supports("avx512f") &&
                                                         __builtin_cpu_supports("avx512vbmi"));
#endif
  // A width that does not run gives the next narrower one.
  const DistanceFunction<float, float> kernel = euclideanKernel(FloatKernel::kBlocks16);
  for (FloatRegisters registers : {FloatRegisters::k256, FloatRegisters::k512}) {
    // The 256-bit condition is right for both requests: with 256-bit registers available, k512
    // gives at least that form, and without them both requests fall back to the 128-bit one.
    EXPECT_EQ(batchKernelFor(kernel, registers) != batchKernelFor(kernel, FloatRegisters::k128),
              floatRegistersRun(FloatRegisters::k256));
  }
}

}  // namespace
}  // namespace hnsw

namespace hnsw {
namespace {

TEST(FloatKernels, FourWayFormsMatchTheSingleKernels) {
  std::mt19937 generator(5);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-8, 8);
  // Now and then an infinity or a NaN, which must come out the same way (a NaN as a NaN: which
  // payload survives is up to the compiler's choice of operand order).
  std::uniform_int_distribution<int> special(0, 199);
  std::uniform_int_distribution<uint32_t> payload(1, 0x3FFFFF);
  bool withSpecials = false;
  auto draw = [&]() {
    // Kind 2 stands for an ordinary number. With specials on, an infinity and a NaN each turn up
    // about once in 200 draws.
    const int kind = withSpecials ? special(generator) : 2;
    if (kind == 0) return std::numeric_limits<float>::infinity();
    if (kind == 1) {
      // The payload fills only the low 22 bits, so the NaN stays quiet whatever is drawn.
      const uint32_t bits = 0x7FC00000u | payload(generator);
      float nan;
      std::memcpy(&nan, &bits, sizeof nan);
      return nan;
    }
    return std::ldexp(mantissa(generator), exponent(generator));
  };
  for (FloatRegisters registers : runningRegisters()) {
    for (bool specials : {false, true}) {
      withSpecials = specials;
      for (size_t n : kDimensions) {
        const FloatKernel kernel = chooseFloatKernel(n);
        for (DistanceFunction<float, float> single :
             {euclideanKernel(kernel), innerProductKernel(kernel)}) {
          const FloatBatchKernel batch = batchKernelFor(single, registers);
          ASSERT_NE(batch, nullptr) << n;
          std::vector<float> values(5 * n + 1);
          for (float& value : values) value = draw();
          const float* query = values.data();
          // The second vector starts one float late, which gives it another alignment and lets it
          // share one element with the third; the inputs are only read. The spare element in
          // values keeps query + 2 * n + 1 a valid pointer when n is 0.
          const float* vectors[4] = {query + n, query + 2 * n + 1, query + 3 * n, query + 4 * n};
          float distances[4];
          batch(query, vectors, n, distances);
          for (int k = 0; k < 4; ++k) {
            const float expected = single(query, vectors[k], n);
            if (std::isnan(expected)) {
              EXPECT_TRUE(std::isnan(distances[k])) << n << " " << k << nameOf(registers);
            } else {
              EXPECT_EQ(bitsOf(distances[k]), bitsOf(expected))
                  << n << " " << k << nameOf(registers);
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(batchKernelFor(nullptr), nullptr);
  EXPECT_EQ(batchKernelFor(nullptr, FloatRegisters::k128), nullptr);
}

TEST(FloatKernels, BoundedFormsAreExactBelowTheBound) {
  std::mt19937 generator(17);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::uniform_int_distribution<int> special(0, 299);
  for (FloatRegisters registers : runningRegisters()) {
    for (bool specials : {false, true}) {
      for (size_t n : kDimensions) {
        const DistanceFunction<float, float> single = euclideanKernel(chooseFloatKernel(n));
        const FloatBoundedBatchKernel bounded = boundedBatchKernelFor(single, registers);
        ASSERT_NE(bounded, nullptr) << n;
        std::vector<float> values(5 * n + 1);
        for (float& v : values) {
          const int kind = specials ? special(generator) : 2;
          v = kind == 0   ? std::numeric_limits<float>::infinity()
              : kind == 1 ? std::numeric_limits<float>::quiet_NaN()
                          : value(generator);
        }
        // Vectors nearer to and farther from the query, so that bounds cut at different checks.
        for (size_t i = 0; i < n; ++i) values[n + i] = values[i] + values[n + i] * 0.01f;
        // This is the fourth vector, usually the farthest, while the first stays within about 1%
        // noise of the query.
        for (size_t i = 0; i < n; ++i) values[4 * n + i] *= 8.0f;
        const float* query = values.data();
        const float* vectors[4] = {query + n, query + 2 * n + 1, query + 3 * n, query + 4 * n};
        float exact[4];
        for (int k = 0; k < 4; ++k) exact[k] = single(query, vectors[k], n);
        // Nothing lies below 0, so everything may be abandoned; below infinity every finite
        // distance must be exact. With a NaN bound both comparisons are false, so no particular
        // value is required.
        std::vector<float> bounds = {0.0f, std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN()};
        for (int k = 0; k < 4; ++k) {
          // The factor 1.0 sets the bound equal to a distance. The comparison is strict, so that
          // distance is not below the bound and need not be exact.
          for (float f : {0.25f, 0.5f, 0.9f, 1.0f, 1.1f}) bounds.push_back(exact[k] * f);
        }
        for (float bound : bounds) {
          float got[4];
          bounded(query, vectors, n, bound, got);
          for (int k = 0; k < 4; ++k) {
            if (exact[k] < bound) {
              EXPECT_EQ(bitsOf(got[k]), bitsOf(exact[k])) << n << " " << k << " " << bound;
            } else {
              // An abandoned result may be a partial sum, so it only has to not look nearer than
              // the bound. Writing it as a negated < also admits NaN, which >= would reject.
              EXPECT_FALSE(got[k] < bound) << n << " " << k << " " << bound << " " << got[k];
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(boundedBatchKernelFor(innerProductKernel(FloatKernel::kBlocks16)), nullptr);
  EXPECT_EQ(boundedBatchKernelFor(nullptr, FloatRegisters::k128), nullptr);
}

#if defined(__linux__)
// The point of abandoning a sum: the rest of that vector is never read. Its tail lies in a page
// that cannot be read, so reading it would crash.
TEST(FloatKernels, BoundedFormsStopReadingAnAbandonedVector) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kDim = 2 * kBoundCheckTerms;
  char* block = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // mmap reports failure as MAP_FAILED, not null, and this must be known before block is used.
  ASSERT_NE(block, MAP_FAILED);
  ASSERT_EQ(mprotect(block + page, page, PROT_NONE), 0);
  // Readable up to the first check only.
  float* far = reinterpret_cast<float*>(block + page) - kBoundCheckTerms;
  // Against the zero query each element contributes 10000, so a single term already exceeds the
  // bound of 1000 used below.
  for (size_t i = 0; i < kBoundCheckTerms; ++i) far[i] = 100.0f;
  std::vector<float> query(kDim, 0.0f), near(kDim, 0.5f);
  for (FloatRegisters registers : runningRegisters()) {
    for (size_t n : {kDim, kDim - 6, kBoundCheckTerms + 4}) {
      const FloatBoundedBatchKernel bounded =
          boundedBatchKernelFor(euclideanKernel(chooseFloatKernel(n)), registers);
      // Near and far vectors alternate, so the kernel has to stop reading two of them while it
      // finishes the other two.
      const float* vectors[4] = {near.data(), far, near.data(), far};
      float got[4];
      bounded(query.data(), vectors, n, 1000.0f, got);
      // Each term is 0.5 squared, so the full sum is n / 4, which lies below the bound as long as
      // n is under 4000 and must therefore be exact.
      EXPECT_EQ(got[0], 0.25f * static_cast<float>(n)) << n;
      EXPECT_EQ(got[2], got[0]);
      EXPECT_GE(got[1], 1000.0f);
      EXPECT_GE(got[3], 1000.0f);
      // All four past the bound: nothing beyond the first check is read either.
      const float* allFar[4] = {far, far, far, far};
      bounded(query.data(), allFar, n, 1000.0f, got);
      for (float d : got) EXPECT_GE(d, 1000.0f);
    }
  }
  munmap(block, 2 * page);
}
#endif

// Insertion measures pairs from either end, so a kernel must give the same bits both ways.
TEST(FloatKernels, SymmetricInTheirTwoVectors) {
  std::mt19937 random(29);
  std::normal_distribution<float> gaussian(0.0f, 3.0f);
  for (size_t n = 0; n <= 300; ++n) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = gaussian(random);
      b[i] = gaussian(random);
    }
    for (DistanceFunction<float, float> kernel :
         {euclideanKernel(chooseFloatKernel(n)), innerProductKernel(chooseFloatKernel(n))}) {
      // Swapping the vectors only flips the sign of each difference, which squaring removes, and a
      // product does not depend on operand order. The terms are then identical, and equal bits
      // follow as long as the order of addition ignores which vector came first.
      EXPECT_EQ(bitsOf(kernel(a.data(), b.data(), n)), bitsOf(kernel(b.data(), a.data(), n))) << n;
    }
  }
}

}  // namespace
}  // namespace hnsw
