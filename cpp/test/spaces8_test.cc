#include "spaces8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <ratio>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "conversion.h"
#include "e4m3.h"

namespace {

using Float8Euclidean = hnsw::EuclideanSpace<float, signed char, std::ratio<1, 127>>;
using Float8InnerProduct = hnsw::InnerProductSpace<float, signed char, std::ratio<1, 127>>;
using E4M3Euclidean = hnsw::EuclideanSpace<float, E4M3, std::ratio<1, 1>>;
using E4M3InnerProduct = hnsw::InnerProductSpace<float, E4M3, std::ratio<1, 1>>;
using hnsw::E4M3Path;

// The E4M3 paths this processor runs, each with its name for failure messages.
std::vector<std::pair<E4M3Path, std::string>> runningE4M3Paths() {
  std::vector<std::pair<E4M3Path, std::string>> paths;
  for (const auto& [path, name] :
       {std::pair{E4M3Path::kPortable, "portable path"}, std::pair{E4M3Path::kAvx2, "AVX2 path"},
        std::pair{E4M3Path::kAvx512, "AVX-512 path"}}) {
    if (hnsw::e4m3PathRuns(path)) paths.emplace_back(path, name);
  }
  return paths;
}

// Comparing bits is stricter than comparing floats: +0.0 and -0.0 count as different, and a NaN
// can equal a NaN of the same bits, which == never allows.
uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float floatFromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Given as bits so that no decimal literal or run-time division decides the last digit. The
// Euclidean references multiply by c twice, rounding twice, while the inner product references
// multiply by c2 once; swapping one scheme for the other can change the result's bits.
const float c = floatFromBits(0x3C010204);   // nearest to 1/127
const float c2 = floatFromBits(0x38820610);  // nearest to 1/16129

float valueOf(signed char element) { return static_cast<float>(element); }
float valueOf(E4M3 element) { return static_cast<float>(element); }

// Strictly sequential single-precision sums over [begin, end).
template <typename T>
float squaredDifferences(const T* a, const T* b, size_t begin, size_t end) {
  float sum = 0.0f;
  for (size_t i = begin; i < end; ++i) {
    const float difference = valueOf(a[i]) - valueOf(b[i]);
    // The expected bits are those of a product rounded to float and then added. Fusing the two
    // steps into one rounding could change the last bit of the sum.
    const float term = difference * difference;
    sum += term;
  }
  return sum;
}

template <typename T>
float products(const T* a, const T* b, size_t begin, size_t end) {
  float sum = 0.0f;
  for (size_t i = begin; i < end; ++i) {
    const float term = valueOf(a[i]) * valueOf(b[i]);
    sum += term;
  }
  return sum;
}

// The cut, stated as the rule: whole for multiples of 4 and counts below 4, otherwise the largest
// of 128, 64, ..., 4 that is smaller than dim.
size_t expectedSplit(size_t dim) {
  // For example, 300 is a multiple of 4 and gives 0, meaning one uncut sum. 127 is not, so 128 is
  // tried and rejected and 64 is returned; 301 gives 128.
  if (dim % 4 == 0 || dim < 4) return 0;
  // dim is at least 5 here, so k = 4 fits at the latest. The comparison is strict, which leaves at
  // least one element for the second part: 129 is cut into 128 and 1.
  for (size_t k = 128; k >= 4; k /= 2) {
    if (k < dim) return k;
  }
  return 0;
}

float referenceFloat8Euclidean(const signed char* a, const signed char* b, size_t dim) {
  const size_t k = expectedSplit(dim);
  // The scale is applied as two separate multiplications from left to right. Writing it as sum *
  // (c * c) would round at another point.
  if (k == 0) return (squaredDifferences(a, b, 0, dim) * c) * c;
  // Both parts are scaled before they are added, unlike the inner product below, which adds its
  // parts first. Moving the scale outside the addition gives other bits for some inputs.
  return (squaredDifferences(a, b, 0, k) * c) * c + (squaredDifferences(a, b, k, dim) * c) * c;
}

float referenceFloat8InnerProduct(const signed char* a, const signed char* b, size_t dim) {
  const size_t k = expectedSplit(dim);
  if (k == 0) return 1.0f - products(a, b, 0, dim) * c2;
  // The raw parts are added, scaled once and then taken from 1. This order matters as soon as the
  // sums are too large to be exact.
  return 1.0f - (products(a, b, 0, k) + products(a, b, k, dim)) * c2;
}

// Elements count at their own value here, with a ratio of 1, so there is no scale step and the cut
// alone decides how the sum rounds.
float referenceE4M3Euclidean(const E4M3* a, const E4M3* b, size_t dim) {
  const size_t k = expectedSplit(dim);
  if (k == 0) return squaredDifferences(a, b, 0, dim);
  return squaredDifferences(a, b, 0, k) + squaredDifferences(a, b, k, dim);
}

float referenceE4M3InnerProduct(const E4M3* a, const E4M3* b, size_t dim) {
  const size_t k = expectedSplit(dim);
  if (k == 0) return 1.0f - products(a, b, 0, dim);
  // The parts are joined before the subtraction. Taking them from 1 one after the other rounds
  // differently for large sums, as the last block of SumsThatRoundFollowTheSequentialOrder shows
  // with numbers.
  return 1.0f - (products(a, b, 0, k) + products(a, b, k, dim));
}

// Checks both spaces of one element type on a pair, bit for bit. The vectors are placed at an odd
// offset so the kernels see unaligned data.
template <typename T>
struct SpacePair;
// Maps an element type to its two spaces and their reference functions, so expectMatchesReference
// can be written once for both types. A further element type needs its own specialisation, as the
// primary template has no definition.
template <>
struct SpacePair<signed char> {
  using Euclidean = Float8Euclidean;
  using InnerProduct = Float8InnerProduct;
  static float euclidean(const signed char* a, const signed char* b, size_t dim) {
    return referenceFloat8Euclidean(a, b, dim);
  }
  static float innerProduct(const signed char* a, const signed char* b, size_t dim) {
    return referenceFloat8InnerProduct(a, b, dim);
  }
};
template <>
struct SpacePair<E4M3> {
  using Euclidean = E4M3Euclidean;
  using InnerProduct = E4M3InnerProduct;
  static float euclidean(const E4M3* a, const E4M3* b, size_t dim) {
    return referenceE4M3Euclidean(a, b, dim);
  }
  static float innerProduct(const E4M3* a, const E4M3* b, size_t dim) {
    return referenceE4M3InnerProduct(a, b, dim);
  }
};

// The four-way form gives each vector the bits of the one-at-a-time function; the bounded form
// does too below its bound, and beyond it gives a value that is not below the bound either.
template <typename T>
void expectFourWayMatchesSingle(hnsw::Space<float, T>&& space, const T* query,
                                const T* const* vectors, size_t dim, const char* kind) {
  const hnsw::DistanceFunction<float, T> single = space.get_dist_func();
  const hnsw::BatchDistanceFunction<float, T> batch = space.get_batch_dist_func();
  // A space may have no four-way form, and then there is nothing to compare. The Float8 spaces
  // take this exit; SpaceMembers checks which spaces offer which form, so a form that went missing
  // would not pass unnoticed.
  if (batch == nullptr) return;
  float distances[4], exact[4];
  batch(query, vectors, dim, distances);
  for (int k = 0; k < 4; ++k) {
    // The one-pair result is kept for the bounded checks below, where it decides which lanes must
    // be exact.
    exact[k] = single(query, vectors[k], dim);
    EXPECT_EQ(bitsOf(distances[k]), bitsOf(exact[k]))
        << kind << ", four-way lane " << k << ", dim " << dim;
  }
  const hnsw::BoundedBatchDistanceFunction<float, T> bounded = space.get_bounded_batch_dist_func();
  if (bounded == nullptr) return;
  // The fixed bounds are the edge cases. No squared distance is below 0, every finite one is below
  // infinity, and no comparison with NaN is true, so under the NaN bound the lanes are held to
  // nothing but returning.
  std::vector<float> bounds = {0.0f, std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
  for (float distance : exact) {
    // Bounds are placed around each lane's own distance. For a distance of 10 they are 3, 7, 10
    // and 12: the first two lie below it, 10 tests equality, which counts as not below, and 12
    // requires the exact bits. Since all four lanes see every bound, some may have to finish while
    // others can stop.
    for (float f : {0.3f, 0.7f, 1.0f, 1.2f}) bounds.push_back(distance * f);
  }
  for (float bound : bounds) {
    bounded(query, vectors, dim, bound, distances);
    for (int k = 0; k < 4; ++k) {
      // A NaN distance fails this test whatever the bound and goes to the other branch, which
      // accepts a NaN result as well.
      if (exact[k] < bound) {
        EXPECT_EQ(bitsOf(distances[k]), bitsOf(exact[k]))
            << kind << ", bounded lane " << k << ", dim " << dim << ", bound " << bound;
      } else {
        // Written as not-less rather than greater-or-equal so that NaN passes. The value itself is
        // left open: an abandoned lane may return a partial sum, provided a caller comparing it
        // with the bound would still reject it.
        EXPECT_FALSE(distances[k] < bound)
            << kind << ", bounded lane " << k << ", dim " << dim << ", bound " << bound;
      }
    }
  }
}

template <typename T>
void expectMatchesReference(const std::vector<T>& a, const std::vector<T>& b, const char* kind) {
  const size_t dim = a.size();
  // The different offsets, 1 and 3, keep the two vectors from sharing an alignment. The extra
  // elements also keep the buffers non-empty at dim 0, so the shifted pointers stay within reach
  // of real storage.
  std::vector<T> aShifted(dim + 1), bShifted(dim + 3);
  std::copy(a.begin(), a.end(), aShifted.begin() + 1);
  std::copy(b.begin(), b.end(), bShifted.begin() + 3);
  typename SpacePair<T>::Euclidean euclidean(dim);
  typename SpacePair<T>::InnerProduct innerProduct(dim);
  const float euclideanDistance =
      euclidean.get_dist_func()(aShifted.data() + 1, bShifted.data() + 3, dim);
  const float innerProductDistance =
      innerProduct.get_dist_func()(aShifted.data() + 1, bShifted.data() + 3, dim);
  // The reference reads the unshifted originals, so this comparison also shows that the result
  // does not depend on where the vectors lie in memory.
  EXPECT_EQ(bitsOf(euclideanDistance), bitsOf(SpacePair<T>::euclidean(a.data(), b.data(), dim)))
      << kind << " Euclidean, dim " << dim;
  EXPECT_EQ(bitsOf(innerProductDistance),
            bitsOf(SpacePair<T>::innerProduct(a.data(), b.data(), dim)))
      << kind << " inner product, dim " << dim;
  // The lanes mix shifted and unshifted storage. Lane 1 has the query's values at another address,
  // and lane 3 is the query itself, so equal and aliased vectors are covered in every call.
  const T* vectors[4] = {bShifted.data() + 3, a.data(), b.data(), aShifted.data() + 1};
  // The spaces are given up only now, after their one-pair functions have been called above.
  expectFourWayMatchesSingle(std::move(euclidean), aShifted.data() + 1, vectors, dim, kind);
  expectFourWayMatchesSingle(std::move(innerProduct), aShifted.data() + 1, vectors, dim, kind);
}

std::vector<size_t> testedDimensions() {
  std::vector<size_t> dims;
  // The run up to 300 meets every cut from 4 to 128 as well as the uncut shape, with all the
  // remainders a kernel may have to handle after its full blocks.
  for (size_t dim = 0; dim <= 300; ++dim) dims.push_back(dim);
  // Of the larger counts, 1025 and 1153 are cut at 128 and the others, being multiples of 4, are
  // summed whole. They are long enough for extreme elements to push sums past 2^24.
  for (size_t dim : {784, 1024, 1025, 1100, 1153, 2048, 4100}) dims.push_back(dim);
  return dims;
}

TEST(Spaces8, ShapeByDimensionCount) {
  // Literal rows anchor the rule: expectedSplit and byteSpaceSplit could agree with each other and
  // both be wrong. The counts on either side of a power of two, such as 127 and 129, are where a
  // wrong comparison would show.
  const struct {
    size_t dim;
    size_t split;
  } rows[] = {{0, 0},     {1, 0},   {2, 0},   {3, 0},     {4, 0},     {5, 4},   {6, 4},
              {7, 4},     {8, 0},   {9, 8},   {17, 16},   {33, 32},   {65, 64}, {127, 64},
              {129, 128}, {256, 0}, {300, 0}, {301, 128}, {302, 128}, {784, 0}, {1025, 128}};
  for (const auto& row : rows) EXPECT_EQ(hnsw::byteSpaceSplit(row.dim), row.split) << row.dim;
  for (size_t dim = 0; dim <= 300; ++dim) {
    EXPECT_EQ(hnsw::byteSpaceSplit(dim), expectedSplit(dim)) << dim;
  }
}

TEST(Spaces8, SpaceMembers) {
  for (size_t dim : {0, 1, 7, 300}) {
    Float8Euclidean float8Euclidean(dim);
    Float8InnerProduct float8InnerProduct(dim);
    E4M3Euclidean e4m3Euclidean(dim);
    E4M3InnerProduct e4m3InnerProduct(dim);
    hnsw::Space<float, signed char>* float8Spaces[] = {&float8Euclidean, &float8InnerProduct};
    hnsw::Space<float, E4M3>* e4m3Spaces[] = {&e4m3Euclidean, &e4m3InnerProduct};
    for (auto* space : float8Spaces) {
      EXPECT_EQ(space->get_data_size(), dim);
      EXPECT_EQ(space->get_dist_func_param(), dim);
      EXPECT_NE(space->get_dist_func(), nullptr);
      EXPECT_EQ(space->get_batch_dist_func(), nullptr);
      EXPECT_EQ(space->get_bounded_batch_dist_func(), nullptr);
    }
    for (auto* space : e4m3Spaces) {
      EXPECT_EQ(space->get_data_size(), dim);
      EXPECT_EQ(space->get_dist_func_param(), dim);
      EXPECT_NE(space->get_dist_func(), nullptr);
      EXPECT_NE(space->get_batch_dist_func(), nullptr);
    }
    // Only the Euclidean sums, whose terms are never negative, can be cut short.
    EXPECT_NE(e4m3Euclidean.get_bounded_batch_dist_func(), nullptr) << dim;
    EXPECT_EQ(e4m3InnerProduct.get_bounded_batch_dist_func(), nullptr) << dim;
    // The wide forms: E4M3 only, bounded where the four-way form is.
    EXPECT_NE(e4m3Euclidean.get_wide_batch_dist_func(), nullptr) << dim;
    EXPECT_NE(e4m3Euclidean.get_bounded_wide_batch_dist_func(), nullptr) << dim;
    for (auto* space : float8Spaces) {
      EXPECT_EQ(space->get_wide_batch_dist_func(), nullptr) << dim;
      EXPECT_EQ(space->get_bounded_wide_batch_dist_func(), nullptr) << dim;
    }
    EXPECT_NE(e4m3InnerProduct.get_wide_batch_dist_func(), nullptr) << dim;
    EXPECT_EQ(e4m3InnerProduct.get_bounded_wide_batch_dist_func(), nullptr) << dim;
  }
  std::unique_ptr<hnsw::Space<float, E4M3>> owned = std::make_unique<E4M3InnerProduct>(3);
  EXPECT_EQ(owned->get_data_size(), 3u);
}

TEST(Spaces8, DistanceExamples) {
  const signed char high[] = {127};
  const signed char low[] = {-127};
  // The difference is 127 - (-127) = 254 and its square 64516, which is 4 * 16129, so scaling by
  // 1/127 twice gives 4. The next line has 127 * 127 = 16129, which scales to 1 and leaves 1 - 1 =
  // 0.
  EXPECT_EQ(Float8Euclidean(1).get_dist_func()(high, low, 1), 4.0f);
  EXPECT_EQ(Float8InnerProduct(1).get_dist_func()(high, high, 1), 0.0f);
  // An empty sum must be +0.0. Comparing bits rejects -0.0, which a plain float comparison would
  // accept.
  EXPECT_EQ(bitsOf(Float8Euclidean(0).get_dist_func()(high, low, 0)), bitsOf(0.0f));
  EXPECT_EQ(Float8InnerProduct(0).get_dist_func()(high, low, 0), 1.0f);
  const std::vector<E4M3> ones(3, E4M3(1.0f));
  EXPECT_EQ(E4M3Euclidean(0).get_dist_func()(ones.data(), ones.data(), 0), 0.0f);
  EXPECT_EQ(E4M3InnerProduct(0).get_dist_func()(ones.data(), ones.data(), 0), 1.0f);
  // Inner product distances can be negative: three products of 1 give 1 - 3 = -2.
  EXPECT_EQ(E4M3InnerProduct(3).get_dist_func()(ones.data(), ones.data(), 3), -2.0f);
  EXPECT_EQ(E4M3Euclidean(3).get_dist_func()(ones.data(), ones.data(), 3), 0.0f);

  // 300 positions are summed whole, 301 are cut at 128; both scale each sum before adding. The
  // two shapes round differently for some of the pairs.
  std::mt19937 shapeRandom(5);
  std::uniform_int_distribution<int> anyElement(-128, 127);
  for (size_t dim : {300, 301}) {
    int shapesDiffer = 0;
    for (int pair = 0; pair < 20; ++pair) {
      std::vector<signed char> a(dim), b(dim);
      for (size_t i = 0; i < dim; ++i) {
        a[i] = static_cast<signed char>(anyElement(shapeRandom));
        b[i] = static_cast<signed char>(anyElement(shapeRandom));
      }
      const float whole = (squaredDifferences(a.data(), b.data(), 0, dim) * c) * c;
      const float split = (squaredDifferences(a.data(), b.data(), 0, 128) * c) * c +
                          (squaredDifferences(a.data(), b.data(), 128, dim) * c) * c;
      // Counts the pairs for which the two shapes give different bits. Without at least one such
      // pair the comparison below could not tell a cut kernel from an uncut one, hence the check
      // after the loop.
      if (bitsOf(whole) != bitsOf(split)) ++shapesDiffer;
      EXPECT_EQ(bitsOf(Float8Euclidean(dim).get_dist_func()(a.data(), b.data(), dim)),
                bitsOf(dim == 300 ? whole : split));
    }
    EXPECT_GT(shapesDiffer, 0);
  }

  std::mt19937 random(3);
  std::uniform_int_distribution<int> element(-128, 127);
  for (size_t dim : {1, 5, 16, 129, 300}) {
    std::vector<signed char> a(dim);
    for (signed char& value : a) value = static_cast<signed char>(element(random));
    std::vector<E4M3> codes(dim);
    // Dividing by 128 brings the elements into [-1, 1). The conversion may round them, which does
    // no harm here because the vector is compared with itself.
    for (size_t i = 0; i < dim; ++i) codes[i] = E4M3(valueOf(a[i]) / 128.0f);
    // Every difference of a vector with itself is +0, so the distance must be zero to the bit,
    // with no rounding left over and no negative sign.
    EXPECT_EQ(bitsOf(Float8Euclidean(dim).get_dist_func()(a.data(), a.data(), dim)), 0u);
    EXPECT_EQ(bitsOf(E4M3Euclidean(dim).get_dist_func()(codes.data(), codes.data(), dim)), 0u);
  }
}

TEST(Spaces8, NaNElementGivesNaN) {
  for (size_t dim : {1, 7, 16, 33, 300, 301}) {
    // The first, middle and last positions reach different parts of a kernel. With dim 33 the cut
    // is at 32, so position 32 is alone in the second part; with dim 301 position 150 falls after
    // the cut at 128. For dim 1 all three are 0.
    for (size_t position : {size_t{0}, dim / 2, dim - 1}) {
      for (uint8_t nanByte : {0xFE, 0xFF}) {
        // NaN against zero too: NaN * 0 and NaN - 0 are NaN.
        for (float other : {-0.5f, 0.0f, 0.0009765625f}) {
          std::vector<E4M3> a(dim, E4M3(0.25f)), b(dim, E4M3(other));
          a[position] = E4M3::fromBits(nanByte);
          EXPECT_TRUE(std::isnan(E4M3Euclidean(dim).get_dist_func()(a.data(), b.data(), dim)))
              << dim << " " << position << " " << other;
          // The arguments are swapped compared with the Euclidean check, so the NaN is met in the
          // second vector as well as in the first.
          EXPECT_TRUE(std::isnan(E4M3InnerProduct(dim).get_dist_func()(b.data(), a.data(), dim)))
              << dim << " " << position << " " << other;
        }
      }
    }
  }
}

// Random vectors of several kinds at every dimension count 0..300 and some larger ones: full-range
// elements, extremes (whose sums leave the range where integer or reordered sums are exact), and
// small normalised-like elements.
TEST(Spaces8, Float8MatchesSequentialReference) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> full(-128, 127);
  std::uniform_int_distribution<int> small(-12, 12);
  // Extremes give terms up to (127 + 128)^2 = 65025, so 259 of them are enough to pass 2^24,
  // beyond which a float no longer holds every integer.
  const int extremes[] = {-128, -127, 126, 127};
  std::uniform_int_distribution<int> pick(0, 3);
  for (size_t dim : testedDimensions()) {
    for (int round = 0; round < 3; ++round) {
      std::vector<signed char> a(dim), b(dim), x(dim), y(dim), s(dim), t(dim);
      for (size_t i = 0; i < dim; ++i) {
        a[i] = static_cast<signed char>(full(random));
        b[i] = static_cast<signed char>(full(random));
        x[i] = static_cast<signed char>(extremes[pick(random)]);
        y[i] = static_cast<signed char>(extremes[pick(random)]);
        // Differences are at most 24, so terms are at most 576 and even 4100 of them stay far
        // below 2^24. Every partial sum is then an exact integer, the case in which any order of
        // summing gives the same bits.
        s[i] = static_cast<signed char>(small(random));
        t[i] = static_cast<signed char>(small(random));
      }
      expectMatchesReference(a, b, "full range");
      expectMatchesReference(x, y, "extremes");
      // Against itself every product is positive, so the inner product sum climbs without
      // cancelling while the Euclidean sum stays at zero.
      expectMatchesReference(x, x, "same extremes");
      expectMatchesReference(s, t, "small");
    }
  }
}

TEST(Spaces8, E4M3MatchesSequentialReference) {
  std::mt19937 random(13);
  std::uniform_int_distribution<int> anyByte(0, 0xFD);  // every byte but NaN
  std::normal_distribution<float> gaussian(0.0f, 1.0f);
  for (size_t dim : testedDimensions()) {
    for (int round = 0; round < 3; ++round) {
      std::vector<E4M3> a(dim), b(dim), u(dim), v(dim), w(dim);
      std::vector<float> direction(dim), other(dim), spread(dim);
      for (size_t i = 0; i < dim; ++i) {
        a[i] = E4M3::fromBits(static_cast<uint8_t>(anyByte(random)));
        b[i] = E4M3::fromBits(static_cast<uint8_t>(anyByte(random)));
        direction[i] = gaussian(random);
        other[i] = gaussian(random);
        // Doubling the spread and converting without normalising gives elements well beyond those
        // of a unit vector, so sums grow much faster with dim.
        spread[i] = gaussian(random) * 2.0f;
      }
      const int n = static_cast<int>(dim);
      normalizeVector<float, E4M3, std::ratio<1, 1>>(direction.data(), u.data(), n);
      normalizeVector<float, E4M3, std::ratio<1, 1>>(other.data(), v.data(), n);
      floatToDataType<E4M3, std::ratio<1, 1>>(spread.data(), w.data(), n);
      expectMatchesReference(a, b, "any byte");
      expectMatchesReference(u, v, "unit vectors");
      expectMatchesReference(u, w, "unit and spread");
      expectMatchesReference(w, w, "spread, same");
    }
  }
}

// Four vectors of different kinds, so that one lane leaves the exact range, or meets a NaN, while
// the others stay in it.
TEST(Spaces8, E4M3FourWayLanesAreIndependent) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> anyByte(0, 0xFF);
  std::normal_distribution<float> gaussian(0.0f, 1.0f);
  std::vector<size_t> dims;
  for (size_t dim = 0; dim <= 300; ++dim) dims.push_back(dim);
  dims.push_back(784);
  for (size_t dim : dims) {
    for (int round = 0; round < 4; ++round) {
      std::vector<float> direction(dim), other(dim), spread(dim);
      for (size_t i = 0; i < dim; ++i) {
        direction[i] = gaussian(random);
        other[i] = gaussian(random);
        spread[i] = gaussian(random) * (round + 1.0f);
      }
      const int n = static_cast<int>(dim);
      std::vector<E4M3> query(dim), unit(dim), wide(dim), bytes(dim), late(dim);
      normalizeVector<float, E4M3, std::ratio<1, 1>>(direction.data(), query.data(), n);
      normalizeVector<float, E4M3, std::ratio<1, 1>>(other.data(), unit.data(), n);
      floatToDataType<E4M3, std::ratio<1, 1>>(spread.data(), wide.data(), n);
      for (size_t i = 0; i < dim; ++i) {
        bytes[i] = E4M3::fromBits(static_cast<uint8_t>(anyByte(random)));  // NaN now and then
      }
      // Close to the query except for one large element somewhere, which ends the exact range.
      late = query;
      if (dim > 0) late[random() % dim] = E4M3(round % 2 == 0 ? 4.0f : -3.0f);
      const E4M3* vectors[4] = {unit.data(), wide.data(), bytes.data(), late.data()};
      for (int rotation = 0; rotation < 4; ++rotation) {
        const E4M3* rotated[4];
        for (int k = 0; k < 4; ++k) rotated[k] = vectors[(k + rotation) % 4];
        expectFourWayMatchesSingle(E4M3Euclidean(dim), query.data(), rotated, dim,
                                   "mixed lanes, Euclidean");
        expectFourWayMatchesSingle(E4M3InnerProduct(dim), query.data(), rotated, dim,
                                   "mixed lanes, inner product");
      }
      const E4M3* sameVector[4] = {query.data(), query.data(), query.data(), query.data()};
      expectFourWayMatchesSingle(E4M3Euclidean(dim), query.data(), sameVector, dim,
                                 "the query itself");
    }
  }
}

#if defined(__linux__)
// An abandoned vector is not read past the check that settles it: its tail lies in a page that
// cannot be read, so reading it would crash.
TEST(Spaces8, E4M3BoundedFormStopsReadingAnAbandonedVector) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* block = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  ASSERT_EQ(mprotect(block + page, page, PROT_NONE), 0);
  E4M3* far = reinterpret_cast<E4M3*>(block + page) - 64;  // 64 readable elements
  for (size_t i = 0; i < 64; ++i) far[i] = E4M3(448.0f);
  for (size_t dim : {size_t{256}, size_t{301}}) {
    std::vector<E4M3> query(dim, E4M3(0.0f)), near(dim, E4M3(1.0f));
    const hnsw::BoundedBatchDistanceFunction<float, E4M3> bounded =
        E4M3Euclidean(dim).get_bounded_batch_dist_func();
    ASSERT_NE(bounded, nullptr);
    const E4M3* vectors[4] = {near.data(), far, near.data(), far};
    float got[4];
    bounded(query.data(), vectors, dim, 1000.0f, got);
    EXPECT_EQ(got[0], static_cast<float>(dim));
    EXPECT_EQ(got[2], got[0]);
    EXPECT_GE(got[1], 1000.0f);
    EXPECT_GE(got[3], 1000.0f);
    const E4M3* allFar[4] = {far, far, far, far};
    bounded(query.data(), allFar, dim, 1000.0f, got);
    for (float d : got) EXPECT_GE(d, 1000.0f);
    // The wide forms of both paths, with the far vectors among near ones in every count.
    for (const auto& [path, name] : runningE4M3Paths()) {
      const hnsw::BoundedWideBatchDistanceFunction<float, E4M3> wide =
          hnsw::e4m3EuclideanKernels(dim, path).boundedWide;
      ASSERT_NE(wide, nullptr);
      for (size_t count = 1; count <= hnsw::kWideBatch; ++count) {
        const E4M3* vectors[hnsw::kWideBatch];
        for (size_t k = 0; k < count; ++k) vectors[k] = k % 3 == 1 ? near.data() : far;
        float distances[hnsw::kWideBatch];
        wide(query.data(), vectors, count, dim, 1000.0f, distances);
        for (size_t k = 0; k < count; ++k) {
          if (k % 3 == 1) {
            EXPECT_EQ(distances[k], static_cast<float>(dim)) << count << ", " << k;
          } else {
            EXPECT_GE(distances[k], 1000.0f) << count << ", " << k;
          }
        }
      }
    }
  }
  munmap(block, 2 * page);
}
#endif

// Insertion measures pairs from either end, so both E4M3 spaces must give the same bits both ways;
// even dimension counts keep to small elements (exact sums), odd ones take any byte.
TEST(Spaces8, E4M3SymmetricInTheirTwoVectors) {
  std::mt19937 random(31);
  std::uniform_int_distribution<int> anyByte(0, 0xFD);
  for (size_t dim = 0; dim <= 300; ++dim) {
    std::vector<E4M3> a(dim), b(dim);
    for (size_t i = 0; i < dim; ++i) {
      // The mask clears one bit, which can only lower the byte, so the result cannot reach the NaN
      // bytes 0xFE and 0xFF.
      a[i] = E4M3::fromBits(static_cast<uint8_t>(anyByte(random) & (dim % 2 == 0 ? 0xBF : 0xFF)));
      b[i] = E4M3::fromBits(static_cast<uint8_t>(anyByte(random) & (dim % 2 == 0 ? 0xBF : 0xFF)));
    }
    for (hnsw::DistanceFunction<float, E4M3> distance :
         {E4M3Euclidean(dim).get_dist_func(), E4M3InnerProduct(dim).get_dist_func()}) {
      EXPECT_EQ(bitsOf(distance(a.data(), b.data(), dim)),
                bitsOf(distance(b.data(), a.data(), dim)))
          << dim;
    }
  }
}

// Sums whose partial sums pass the limit of exact evaluation and then lose small terms to rounding:
// a kernel that reordered or summed exactly here would differ from the sequential sum.
TEST(Spaces8, SumsThatRoundFollowTheSequentialOrder) {
  {
    // 259 terms of 255^2 pass 2^24, after which each term 1 is a tie that rounds away.
    const size_t dim = 300;
    std::vector<signed char> a(dim, 0), b(dim, 0);
    for (size_t i = 0; i < 259; ++i) {
      a[i] = 127;
      b[i] = -128;
    }
    // After 259 large terms the float sum is 16841476, where neighbouring floats are 2 apart.
    // Adding 1 lands halfway and rounds back to the even neighbour, so all 41 ones vanish, while
    // the exact total is 16841516.
    for (size_t i = 259; i < dim; ++i) a[i] = 1;
    // Checks the premise of the case: if the sequential sum equalled the exact one, the comparison
    // that follows would prove nothing about order. The assertions in the blocks below serve the
    // same purpose.
    ASSERT_NE(squaredDifferences(a.data(), b.data(), 0, dim), 259.0f * 65025.0f + 41.0f);
    expectMatchesReference(a, b, "Float8 Euclidean past 2^24");
  }
  {
    // Products climb past 2^24, small terms round away, then the large ones cancel.
    const size_t dim = 2400;
    std::vector<signed char> a(dim, 0), b(dim, 0);
    for (size_t i = 0; i < 1100; ++i) a[i] = b[i] = 127;
    for (size_t i = 1100; i < 1200; ++i) a[i] = b[i] = 1;
    for (size_t i = 1200; i < 2300; ++i) {
      a[i] = 127;
      b[i] = -127;
    }
    // The exact total is 17741900 + 100 - 17741900 = 100, which is what an integer kernel would
    // find. The sequential float sum misses it because the ones were added while the sum was above
    // 2^24.
    ASSERT_NE(products(a.data(), b.data(), 0, dim), 100.0f);
    expectMatchesReference(a, b, "Float8 inner product past 2^24");
  }
  {
    // E4M3: a difference of 4 gives the term 16; later terms of 2^-20 are ties that round away.
    const size_t dim = 64;
    std::vector<E4M3> a(dim, E4M3(0.0f)), b(dim, E4M3(0.0f));
    a[0] = E4M3(2.0f);
    b[0] = E4M3(-2.0f);
    for (size_t i = 1; i < dim; ++i) a[i] = E4M3::fromBits(0x20);  // 2^-10
    // Floats just above 16 are 2^-19 apart, so a term of 2^-20 is half a step and rounds back to
    // 16. All 63 small terms are lost.
    ASSERT_EQ(squaredDifferences(a.data(), b.data(), 0, dim), 16.0f);
    expectMatchesReference(a, b, "E4M3 Euclidean at 16");

    // The same after 70 small terms, so the sum leaves the exact range part-way through.
    for (size_t dim : {100, 300}) {
      std::vector<E4M3> p(dim, E4M3::fromBits(0x20)), q(dim, E4M3(0.0f));
      p[70] = E4M3(3.0f);
      q[70] = E4M3(-1.0f);
      // The last term, 0.25, is large enough to count after the range has been left, so a kernel
      // that changes its method part-way must still carry on to the end.
      p[dim - 1] = E4M3(0.5f);
      expectMatchesReference(p, q, "E4M3 leaving the exact range after 70 terms");
      q[dim - 1] = E4M3::fromBits(0xFE);
      expectMatchesReference(p, q, "E4M3 NaN after leaving the exact range");
    }

    // Every block of terms stays far below 16, only their total passes it: 0.140625 and 2^-20
    // alternating.
    {
      const size_t dim = 300;
      std::vector<E4M3> p(dim), q(dim, E4M3(0.0f));
      // A double holds this total without rounding, so it stands for what an exact kernel would
      // return once converted to float.
      double exact = 0.0;
      for (size_t i = 0; i < dim; ++i) {
        // The 150 larger terms add up to 21.09375. The sum passes 16 late in the vector, and the
        // small terms after that point are the ones that get rounded.
        p[i] = i % 2 == 0 ? E4M3(0.375f) : E4M3::fromBits(0x20);
        exact += static_cast<double>(p[i]) * static_cast<double>(p[i]);
      }
      ASSERT_NE(squaredDifferences(p.data(), q.data(), 0, dim), static_cast<float>(exact));
      ASSERT_NE(products(p.data(), p.data(), 0, dim), static_cast<float>(exact));
      expectMatchesReference(p, q, "E4M3 many blocks past 16");
      expectMatchesReference(p, p, "E4M3 many blocks past 16, same");
    }

    // Products: +16, then 2^-20 terms that round away, then -16.
    std::vector<E4M3> x(dim, E4M3(0.0f)), y(dim, E4M3(0.0f));
    x[0] = y[0] = E4M3(4.0f);
    for (size_t i = 1; i < dim - 1; ++i) x[i] = y[i] = E4M3::fromBits(0x20);
    x[dim - 1] = E4M3(4.0f);
    y[dim - 1] = E4M3(-4.0f);
    // The 62 small products were rounded away at 16, so subtracting 16 leaves zero. An exact sum
    // would keep 62 * 2^-20.
    ASSERT_EQ(products(x.data(), y.data(), 0, dim), 0.0f);
    expectMatchesReference(x, y, "E4M3 inner product through 16");
  }
  {
    // Split sums beyond 2^24: 1 - (P1 + P2) rounds differently from (1 - P1) - P2.
    const size_t dim = 129;
    std::vector<E4M3> a(dim, E4M3(448.0f)), b(dim, E4M3(448.0f));
    a[128] = E4M3(1.5f);
    b[128] = E4M3(1.0f);
    const float p1 = products(a.data(), b.data(), 0, 128);
    const float p2 = products(a.data(), b.data(), 128, dim);
    // The first part is 128 * 200704 = 25690112 and the second 1.5. Joined first they round to
    // 25690114, and the distance is -25690112; subtracted one by one they give -25690114.
    ASSERT_NE(1.0f - (p1 + p2), (1.0f - p1) - p2);
    expectMatchesReference(a, b, "E4M3 split past 2^24");
    std::vector<signed char> x(dim, 127), y(dim, -128);
    x[128] = y[128] = 1;
    expectMatchesReference(x, y, "Float8 split past 2^24");
  }
}

// ---- The two paths of the E4M3 sums (AVX2 where the processor has it, and portable), each
// against the strictly sequential sums.

// A query and a vector of one kind, each kind aimed at one part of the block sums.
struct E4M3Pair {
  const char* kind;
  std::vector<E4M3> query;
  std::vector<E4M3> vector;
};

std::vector<E4M3Pair> e4m3PathPairs(size_t dim, std::mt19937& random) {
  std::uniform_int_distribution<int> anyByte(0, 0xFF);
  std::uniform_int_distribution<int> bit(0, 1);
  std::uniform_int_distribution<int> mantissa(0, 7);
  std::uniform_int_distribution<size_t> position(0, dim - 1);
  std::normal_distribution<float> gaussian(0.0f, 1.0f);
  auto unit = [&]() {
    std::vector<float> direction(dim);
    for (float& value : direction) value = gaussian(random);
    std::vector<E4M3> stored(dim);
    normalizeVector<float, E4M3, std::ratio<1, 1>>(direction.data(), stored.data(),
                                                   static_cast<int>(dim));
    return stored;
  };
  std::vector<E4M3Pair> pairs;
  {
    E4M3Pair pair{"any byte, NaN now and then", std::vector<E4M3>(dim), std::vector<E4M3>(dim)};
    for (size_t i = 0; i < dim; ++i) {
      pair.query[i] = E4M3::fromBits(static_cast<uint8_t>(anyByte(random)));
      pair.vector[i] = E4M3::fromBits(static_cast<uint8_t>(anyByte(random)));
    }
    pairs.push_back(pair);
  }
  pairs.push_back({"unit vectors", unit(), unit()});
  {
    // Exponent 0: both zeros and every subnormal of either sign.
    E4M3Pair pair{"subnormals", std::vector<E4M3>(dim), std::vector<E4M3>(dim)};
    for (size_t i = 0; i < dim; ++i) {
      pair.query[i] = E4M3::fromBits(static_cast<uint8_t>(bit(random) | mantissa(random) << 5));
      pair.vector[i] = E4M3::fromBits(static_cast<uint8_t>(bit(random) | mantissa(random) << 5));
    }
    pairs.push_back(pair);
  }
  {
    // +-448 against zeros: the products stay exact, the differences do not.
    E4M3Pair pair{"448 against zeros", unit(), unit()};
    for (int count = 0; count < 3; ++count) {
      const size_t i = position(random);
      pair.query[i] = E4M3(bit(random) ? 448.0f : -448.0f);
      pair.vector[i] = E4M3::fromBits(static_cast<uint8_t>(bit(random)));
    }
    pairs.push_back(pair);
  }
  {
    // Small terms, then one that takes the sum past the exact range somewhere in a block.
    E4M3Pair pair{"leaving the exact range mid-block", unit(), unit()};
    const size_t i = position(random);
    pair.query[i] = E4M3(4.0f);
    pair.vector[i] = E4M3(bit(random) ? 4.0f : -1.5f);
    pairs.push_back(pair);
  }
  {
    // +16 and -16 among terms of 2^-20, which the sequential sum rounds away after the +16: only
    // the magnitudes, not the sum, show that the block is not exact.
    E4M3Pair pair{"cancelling products", std::vector<E4M3>(dim, E4M3::fromBits(0x20)),
                  std::vector<E4M3>(dim, E4M3::fromBits(0x20))};
    const size_t first = position(random) / 2;
    pair.query[first] = pair.vector[first] = E4M3(4.0f);
    const size_t second = first + 1 + (dim - first - 1) / 2;
    if (second < dim) {
      pair.query[second] = E4M3(4.0f);
      pair.vector[second] = E4M3(-4.0f);
    }
    pairs.push_back(pair);
  }
  return pairs;
}

// The kernels of one path against the sequential reference: single and four-way bit for bit, and
// the bounded form as its rule says.
void expectSequentialSums(const hnsw::DistanceKernels<float, E4M3>& kernels,
                          float (*reference)(const E4M3*, const E4M3*, size_t), const E4M3* query,
                          const E4M3* const* vectors, size_t dim, const std::string& label) {
  float exact[4], distances[4];
  for (int k = 0; k < 4; ++k) {
    exact[k] = reference(query, vectors[k], dim);
    EXPECT_EQ(bitsOf(kernels.single(query, vectors[k], dim)), bitsOf(exact[k]))
        << label << ", vector " << k;
  }
  kernels.batch(query, vectors, dim, distances);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(bitsOf(distances[k]), bitsOf(exact[k])) << label << ", four-way lane " << k;
  }
  if (kernels.bounded == nullptr) return;
  std::vector<float> bounds = {0.0f, std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
  for (float distance : exact) {
    for (float f : {0.3f, 0.7f, 1.0f, 1.2f}) bounds.push_back(distance * f);
  }
  for (float bound : bounds) {
    kernels.bounded(query, vectors, dim, bound, distances);
    for (int k = 0; k < 4; ++k) {
      if (exact[k] < bound) {
        EXPECT_EQ(bitsOf(distances[k]), bitsOf(exact[k]))
            << label << ", bounded lane " << k << ", bound " << bound;
      } else {
        EXPECT_FALSE(distances[k] < bound)
            << label << ", bounded lane " << k << ", bound " << bound;
      }
    }
  }
}

TEST(Spaces8, E4M3PathsFollowTheSequentialSums) {
  std::mt19937 random(23);
  for (size_t dim : {1, 3, 7, 31, 32, 33, 63, 64, 65, 96, 127, 129, 300, 301, 784, 1000}) {
    for (int round = 0; round < 4; ++round) {
      const std::vector<E4M3Pair> pairs = e4m3PathPairs(dim, random);
      for (size_t p = 0; p < pairs.size(); ++p) {
        // Unaligned copies; the lanes mix kinds, so that one leaves the exact range (or meets a
        // NaN) while others stay in it.
        std::vector<E4M3> query(dim + 1), vector(dim + 3);
        std::copy(pairs[p].query.begin(), pairs[p].query.end(), query.begin() + 1);
        std::copy(pairs[p].vector.begin(), pairs[p].vector.end(), vector.begin() + 3);
        const E4M3* vectors[4] = {vector.data() + 3, pairs[(p + 1) % pairs.size()].vector.data(),
                                  pairs[p].query.data(),
                                  pairs[(p + 2) % pairs.size()].vector.data()};
        for (const auto& [path, name] : runningE4M3Paths()) {
          const std::string label =
              std::string(pairs[p].kind) + ", dim " + std::to_string(dim) + ", " + name;
          expectSequentialSums(hnsw::e4m3EuclideanKernels(dim, path), referenceE4M3Euclidean,
                               query.data() + 1, vectors, dim, label + ", Euclidean");
          expectSequentialSums(hnsw::e4m3InnerProductKernels(dim, path), referenceE4M3InnerProduct,
                               query.data() + 1, vectors, dim, label + ", inner product");
        }
      }
    }
  }
}

// ---- The wide forms: one query against 1 .. kWideBatch vectors, one lane per vector.

// The failures of a wide form (and its bounded form, where not null) against the sequential
// reference, for every count from 1 to kWideBatch, each count taking its vectors from `pool` in
// its own order: the plain form bit for bit, the bounded one as its rule says, and nothing
// written past `count`. Returned rather than expected, so that a faulty kernel can be shown to
// fail.
std::vector<std::string> wideFailures(hnsw::WideBatchDistanceFunction<float, E4M3> wide,
                                      hnsw::BoundedWideBatchDistanceFunction<float, E4M3> bounded,
                                      const E4M3* query, const std::vector<const E4M3*>& pool,
                                      size_t dim, const std::string& label,
                                      float (*reference)(const E4M3*, const E4M3*,
                                                         size_t) = referenceE4M3Euclidean) {
  constexpr uint32_t kUnwritten = 0x7FA5A5A5;  // a NaN no kernel produces
  std::vector<std::string> failures;
  auto fail = [&](size_t count, size_t k, const std::string& what) {
    failures.push_back(label + ", count " + std::to_string(count) + ", lane " + std::to_string(k) +
                       ": " + what);
  };
  for (size_t count = 1; count <= hnsw::kWideBatch; ++count) {
    const E4M3* vectors[hnsw::kWideBatch];
    float exact[hnsw::kWideBatch];
    for (size_t k = 0; k < count; ++k) {
      vectors[k] = pool[(5 * k + count) % pool.size()];
      exact[k] = reference(query, vectors[k], dim);
    }
    float distances[hnsw::kWideBatch + 1];
    // Every lane exact without a bound; with one, only those whose distance is below it.
    auto check = [&](const std::string& form, const float* bound) {
      for (size_t k = 0; k < count; ++k) {
        const bool below = bound == nullptr || exact[k] < *bound;
        if (below && bitsOf(distances[k]) != bitsOf(exact[k])) {
          fail(count, k,
               form + " gave " + std::to_string(distances[k]) + " for " + std::to_string(exact[k]));
        } else if (!below && distances[k] < *bound) {
          fail(count, k, form + " gave " + std::to_string(distances[k]) + " below its bound");
        }
      }
      if (bitsOf(distances[count]) != kUnwritten) fail(count, count, form + " wrote past count");
    };
    std::fill(distances, distances + count + 1, floatFromBits(kUnwritten));
    wide(query, vectors, count, dim, distances);
    check("wide", nullptr);
    if (bounded == nullptr) continue;
    std::vector<float> bounds = {0.0f, std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    for (size_t k : {size_t{0}, count / 2, count - 1}) {
      for (float f : {0.3f, 0.7f, 1.0f, 1.2f}) bounds.push_back(exact[k] * f);
    }
    for (float bound : bounds) {
      std::fill(distances, distances + count + 1, floatFromBits(kUnwritten));
      bounded(query, vectors, count, dim, bound, distances);
      check("bounded at " + std::to_string(bound), &bound);
    }
  }
  return failures;
}

// The E4M3 vectors of e4m3PathPairs (queries and vectors of every kind), each also at an odd
// offset so that the kernels see unaligned data.
struct WidePool {
  std::vector<E4M3Pair> pairs;
  std::vector<std::vector<E4M3>> shifted;
  std::vector<const E4M3*> vectors;

  WidePool(size_t dim, std::mt19937& random) : pairs(e4m3PathPairs(dim, random)) {
    for (const E4M3Pair& pair : pairs) {
      for (const std::vector<E4M3>* source : {&pair.query, &pair.vector}) {
        shifted.emplace_back(dim + 3);
        std::copy(source->begin(), source->end(), shifted.back().begin() + 1 + shifted.size() % 3);
      }
    }
    for (size_t p = 0; p < pairs.size(); ++p) {
      vectors.push_back(pairs[p].vector.data());
      vectors.push_back(shifted[2 * p].data() + 1 + (2 * p + 1) % 3);
      vectors.push_back(pairs[p].query.data());
      vectors.push_back(shifted[2 * p + 1].data() + 1 + (2 * p + 2) % 3);
    }
  }
};

TEST(Spaces8, E4M3WideFormsFollowTheSequentialSums) {
  std::mt19937 random(29);
  for (size_t dim : {1, 3, 7, 31, 32, 33, 63, 64, 65, 96, 127, 129, 300, 301, 784, 1000}) {
    for (int round = 0; round < 2; ++round) {
      const WidePool pool(dim, random);
      for (size_t p = 0; p < pool.pairs.size(); ++p) {
        const E4M3* query = pool.vectors[4 * p + 3];  // the unaligned copy of the pair's query
        for (const auto& [path, name] : runningE4M3Paths()) {
          const std::string label =
              std::string(pool.pairs[p].kind) + " query, dim " + std::to_string(dim) + ", " + name;
          const hnsw::DistanceKernels<float, E4M3> euclidean =
              hnsw::e4m3EuclideanKernels(dim, path);
          ASSERT_NE(euclidean.wide, nullptr);
          ASSERT_NE(euclidean.boundedWide, nullptr);
          for (const std::string& failure : wideFailures(euclidean.wide, euclidean.boundedWide,
                                                         query, pool.vectors, dim, label)) {
            ADD_FAILURE() << failure;
          }
          // Inner products have terms of either sign, so no bounded form.
          const hnsw::DistanceKernels<float, E4M3> inner = hnsw::e4m3InnerProductKernels(dim, path);
          ASSERT_NE(inner.wide, nullptr);
          EXPECT_EQ(inner.boundedWide, nullptr);
          for (const std::string& failure :
               wideFailures(inner.wide, nullptr, query, pool.vectors, dim,
                            "inner product, " + label, referenceE4M3InnerProduct)) {
            ADD_FAILURE() << failure;
          }
        }
      }
    }
  }
}

// Wide forms with one deliberate fault each, as a kernel could have: the check above must catch
// every one of them.
void wideKernel(const E4M3* query, const E4M3* const* vectors, size_t count, size_t dim,
                float* distances) {
  hnsw::e4m3EuclideanKernels(dim).wide(query, vectors, count, dim, distances);
}

// The last lane summed from the last position down.
void wideWithReversedLane(const E4M3* query, const E4M3* const* vectors, size_t count, size_t dim,
                          float* distances) {
  wideKernel(query, vectors, count, dim, distances);
  float sum = 0.0f;
  for (size_t i = dim; i-- > 0;) {
    const float difference = valueOf(query[i]) - valueOf(vectors[count - 1][i]);
    sum += difference * difference;
  }
  distances[count - 1] = sum;
}

// The first lane one position ahead in its vector (its last term against +0).
void wideWithShiftedLane(const E4M3* query, const E4M3* const* vectors, size_t count, size_t dim,
                         float* distances) {
  wideKernel(query, vectors, count, dim, distances);
  float sum = 0.0f;
  for (size_t i = 0; i < dim; ++i) {
    const float difference = valueOf(query[i]) - (i + 1 < dim ? valueOf(vectors[0][i + 1]) : 0.0f);
    sum += difference * difference;
  }
  distances[0] = sum;
}

// The first and last lanes exchanged.
void wideWithSwappedLanes(const E4M3* query, const E4M3* const* vectors, size_t count, size_t dim,
                          float* distances) {
  wideKernel(query, vectors, count, dim, distances);
  std::swap(distances[0], distances[count - 1]);
}

// The middle lane summed in double and rounded once.
void wideWithExactLane(const E4M3* query, const E4M3* const* vectors, size_t count, size_t dim,
                       float* distances) {
  wideKernel(query, vectors, count, dim, distances);
  double sum = 0.0;
  for (size_t i = 0; i < dim; ++i) {
    const double difference =
        static_cast<double>(valueOf(query[i])) - valueOf(vectors[count / 2][i]);
    sum += difference * difference;
  }
  distances[count / 2] = static_cast<float>(sum);
}

// The last lane of a full call dropped.
void wideWithUnwrittenLane(const E4M3* query, const E4M3* const* vectors, size_t count, size_t dim,
                           float* distances) {
  const float last = distances[count - 1];
  wideKernel(query, vectors, count, dim, distances);
  if (count == hnsw::kWideBatch) distances[count - 1] = last;
}

TEST(Spaces8, E4M3WideCheckCatchesLaneFaults) {
  const struct {
    const char* fault;
    hnsw::WideBatchDistanceFunction<float, E4M3> wide;
  } faults[] = {{"reversed lane", wideWithReversedLane},
                {"lane a position ahead", wideWithShiftedLane},
                {"swapped lanes", wideWithSwappedLanes},
                {"lane summed exactly", wideWithExactLane},
                {"lane left unwritten", wideWithUnwrittenLane}};
  std::mt19937 random(37);
  const size_t dim = 300;  // summed whole, and long enough for the sums to round
  const WidePool pool(dim, random);
  // +-448 among small elements: large distances whose later terms round, and no NaN, which would
  // hide any fault.
  const E4M3* query = pool.vectors[15];
  ASSERT_STREQ(pool.pairs[3].kind, "448 against zeros");
  EXPECT_TRUE(wideFailures(wideKernel, nullptr, query, pool.vectors, dim, "kernel").empty());
  for (const auto& row : faults) {
    EXPECT_FALSE(wideFailures(row.wide, nullptr, query, pool.vectors, dim, row.fault).empty())
        << row.fault;
  }
}

TEST(Spaces8, E4M3FastPathsOnlyWhereTheProcessorHasThem) {
  EXPECT_TRUE(hnsw::e4m3PathRuns(E4M3Path::kPortable));
#if defined(BRONTEL_PORTABLE_KERNELS) || !defined(__x86_64__)
  EXPECT_FALSE(hnsw::e4m3PathRuns(E4M3Path::kAvx2));
  EXPECT_FALSE(hnsw::e4m3PathRuns(E4M3Path::kAvx512));
#else
  EXPECT_EQ(hnsw::e4m3PathRuns(E4M3Path::kAvx2), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(hnsw::e4m3PathRuns(E4M3Path::kAvx512),
            __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                __builtin_cpu_supports("avx512vbmi"));
#endif
  const E4M3Path fastest = hnsw::e4m3PathRuns(E4M3Path::kAvx512) ? E4M3Path::kAvx512
                           : hnsw::e4m3PathRuns(E4M3Path::kAvx2) ? E4M3Path::kAvx2
                                                                 : E4M3Path::kPortable;
  for (size_t dim : {8, 301}) {
    // A path that does not run falls back to the portable one; the forms without a path take the
    // fastest.
    for (E4M3Path path : {E4M3Path::kAvx2, E4M3Path::kAvx512}) {
      const bool distinct = hnsw::e4m3EuclideanKernels(dim, path).batch !=
                            hnsw::e4m3EuclideanKernels(dim, E4M3Path::kPortable).batch;
      EXPECT_EQ(distinct, hnsw::e4m3PathRuns(path)) << dim;
    }
    EXPECT_EQ(hnsw::e4m3InnerProductKernels(dim).batch,
              hnsw::e4m3InnerProductKernels(dim, fastest).batch)
        << dim;
  }
}

}  // namespace
