/*
 * Exercises the conversions between float vectors and the storage types (signed char scaled by
 * 127, E4M3 and plain float) in both directions, and the normalisation to unit length done on the
 * way into storage. Helpers turn stored results into ints and thrown errors into text, so that
 * tests can compare them with literal tables. Several output buffers are prefilled with sentinels
 * such as 99 or 0x55, which reveal the elements a call did not write. The normalisation tests move
 * from hand-worked examples to a bit-exact restatement of the arithmetic, then to sums of squares
 * that underflow or overflow, and finally to infinities and NaNs.
 */
#include "conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <ratio>
#include <stdexcept>
#include <string>
#include <vector>

#include "e4m3.h"

namespace {

using Float8Scale = std::ratio<1, 127>;
using NoScale = std::ratio<1, 1>;

// Comparing bits tells -0.0 from 0.0, which compare equal as floats; memcpy reads them without
// breaking the aliasing rules.
uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::vector<int> float8Bytes(const std::vector<float>& input) {
  std::vector<signed char> output(input.size(), 99);
  floatToDataType<signed char, Float8Scale>(input.data(), output.data(),
                                            static_cast<int>(input.size()));
  // Widening to int lets the results be compared with plain int lists and makes a failure print
  // numbers instead of characters.
  return std::vector<int>(output.begin(), output.end());
}

std::vector<int> e4m3Bytes(const std::vector<E4M3>& values) {
  std::vector<int> bytes;
  for (E4M3 value : values) bytes.push_back(value.bits());
  return bytes;
}

// Catches std::domain_error alone; another exception type escapes and fails the test. When nothing
// is thrown, the fallback text matches none of the expected messages, so a missing error fails the
// comparison too.
template <typename Call>
std::string domainErrorText(Call call) {
  try {
    call();
  } catch (const std::domain_error& error) {
    return error.what();
  }
  return "no std::domain_error";
}

TEST(Conversion, Constants) {
  EXPECT_EQ(bitsOf(kFloat8Lowest), 0xBF810204u);
  EXPECT_EQ(kFloat8Lowest, static_cast<float>(-128.0 / 127.0));
  EXPECT_EQ(bitsOf(kNormGuard), 0x0DA24260u);
  EXPECT_EQ(kNormGuard, 1e-30f);
}

// The stored byte is value * 127 cut towards zero, not rounded: 0.5 gives 63.5 and then 63, and
// 0.999 gives 126.873 and then 126. Both bounds are valid input, with -128/127 reaching byte -128.
// NaN passes the range check and is stored as 0.
TEST(Conversion, Float8TruncatesWithinInclusiveBounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> input;
    std::vector<int> bytes;
  } rows[] = {
      {{1.0f, -1.0f, 0.5f, -0.5f, 0.0f}, {127, -127, 63, -63, 0}},
      {{kFloat8Lowest}, {-128}},
      {{0.999f, -0.999f, 1.0f / 127.0f, -0.0f}, {126, -126, 1, 0}},
      {{nan, -nan}, {0, 0}},
  };
  for (const auto& row : rows) EXPECT_EQ(float8Bytes(row.input), row.bytes);
}

TEST(Conversion, Float8RangeError) {
  std::vector<signed char> output(4, 99);
  const float input[] = {0.0f, 0.0f, 0.0f, 1.5f};
  EXPECT_EQ(
      domainErrorText([&] { floatToDataType<signed char, Float8Scale>(input, output.data(), 4); }),
      "One or more vectors contain values outside of [-1.007874, 1.000000]. Index: 3, "
      "invalid value: 1.500000");
  // The three elements before the bad one are already converted when the error is raised, so a
  // caller that catches it is left with a partly written buffer.
  EXPECT_EQ(std::vector<int>(output.begin(), output.end()), (std::vector<int>{0, 0, 0, 99}));

  // The offending element stops the conversion; later ones stay untouched.
  const float above = std::nextafter(1.0f, 2.0f);
  const float below = std::nextafter(kFloat8Lowest, -2.0f);
  const float infinity = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    const char* text;
  } rows[] = {
      {above, "1.000000"}, {below, "-1.007874"},     {infinity, "inf"},
      {-infinity, "-inf"}, {-250.0f, "-250.000000"},
  };
  for (const auto& row : rows) {
    const float values[] = {0.5f, row.value, 0.5f};
    signed char bytes[3] = {99, 99, 99};
    EXPECT_EQ(domainErrorText([&] { floatToDataType<signed char, Float8Scale>(values, bytes, 3); }),
              std::string("One or more vectors contain values outside of [-1.007874, "
                          "1.000000]. Index: 1, invalid value: ") +
                  row.text);
    EXPECT_EQ(bytes[0], 63);
    EXPECT_EQ(bytes[2], 99);
  }
}

TEST(Conversion, E4M3EncodesEachElement) {
  const float infinity = std::numeric_limits<float>::infinity();
  const float input[] = {1.0f, -0.1f, 448.0f, infinity, 0.0f};
  std::vector<E4M3> output(5);
  floatToDataType<E4M3, NoScale>(input, output.data(), 5);
  // In 0xA7 the sign is bit 0 (1), the exponent bits 1 to 4 (3) and the mantissa the top three
  // bits (5), so -0.1 is stored as -1.625 * 2^-4 = -0.1015625. Infinity is not a range error: it
  // takes the NaN code 0xFE.
  EXPECT_EQ(e4m3Bytes(output), (std::vector<int>{0x0E, 0xA7, 0xDE, 0xFE, 0x00}));

  const float tooLarge[] = {1.0f, 500.0f, 1.0f};
  std::vector<E4M3> partial(3, E4M3::fromBits(0x55));
  EXPECT_EQ(domainErrorText([&] { floatToDataType<E4M3, NoScale>(tooLarge, partial.data(), 3); }),
            "E4M3 cannot represent values outside of [-448, 448].");
  // As with Float8, the element before the bad one is written (0x0E is 1.0) and the rest keep
  // their earlier code.
  EXPECT_EQ(e4m3Bytes(partial), (std::vector<int>{0x0E, 0x55, 0x55}));
}

TEST(Conversion, FloatStorageCopies) {
  const float input[] = {1.5f, -1e30f, std::numeric_limits<float>::infinity()};
  float output[3];
  floatToDataType<float, NoScale>(input, output, 3);
  // Plain float storage has no range to check, so -1e30 and infinity pass through with the same
  // bits.
  EXPECT_EQ(std::memcmp(input, output, sizeof input), 0);
}

TEST(Conversion, ZeroCountTouchesNothing) {
  // 5.0 lies outside the Float8 range, so reading even one element in the first call would throw.
  const float input[] = {5.0f};
  signed char byte = 99;
  floatToDataType<signed char, Float8Scale>(input, &byte, 0);
  normalizeVector<float, signed char, Float8Scale>(input, &byte, 0);
  EXPECT_EQ(byte, 99);
}

TEST(Conversion, NormalizeExamples) {
  float unit[2];
  const float threeFour[] = {3.0f, 4.0f};
  normalizeVector<float, float, NoScale>(threeFour, unit, 2);
  // s = 25, f = 1 / (5 + 1e-30) = 0.2f; the products are rounded once.
  EXPECT_EQ(unit[0], 3.0f * 0.2f);
  EXPECT_EQ(unit[1], 4.0f * 0.2f);
  EXPECT_NEAR(unit[0], 0.6f, 1e-7f);
  EXPECT_NEAR(unit[1], 0.8f, 1e-7f);

  const float zeros[] = {0.0f, 0.0f};
  float zeroOut[2] = {9.0f, 9.0f};
  // For a zero vector the guard makes the factor 1 / 1e-30, which is finite, so 0 * factor stays
  // +0.0. Without it the product would be 0 * infinity, a NaN.
  normalizeVector<float, float, NoScale>(zeros, zeroOut, 2);
  EXPECT_EQ(bitsOf(zeroOut[0]), 0u);
  EXPECT_EQ(bitsOf(zeroOut[1]), 0u);

  signed char bytes[2];
  normalizeVector<float, signed char, Float8Scale>(threeFour, bytes, 2);
  EXPECT_EQ(bytes[0], 76);   // 76.2
  EXPECT_EQ(bytes[1], 101);  // 101.6
  const float large[] = {1000.0f, 0.0f};
  // 1000 is far outside the Float8 range, but the range applies to the normalised value, so no
  // error is raised.
  normalizeVector<float, signed char, Float8Scale>(large, bytes, 2);
  EXPECT_EQ(bytes[0], 127);
  EXPECT_EQ(bytes[1], 0);
  normalizeVector<float, signed char, Float8Scale>(zeros, bytes, 2);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0);

  std::vector<E4M3> codes(2);
  normalizeVector<float, E4M3, NoScale>(threeFour, codes.data(), 2);
  // Between 0.5 and 1 the E4M3 codes are 0.0625 apart: 0.6 is 9.6 steps and rounds to 10 (0.625),
  // while 0.8 is 12.8 steps and rounds to 13 (0.8125).
  EXPECT_EQ(static_cast<float>(codes[0]), 0.625f);
  EXPECT_EQ(static_cast<float>(codes[1]), 0.8125f);
  const float outsideStorageRange[] = {-1000.0f, 2000.0f};
  normalizeVector<float, E4M3, NoScale>(outsideStorageRange, codes.data(), 2);
  EXPECT_EQ(codes[0].bits(), E4M3(-1000.0f / std::sqrt(5e6f)).bits());
}

// The single-precision order of each storage type, restated for random vectors of ordinary size.
TEST(Conversion, NormalizeFollowsSinglePrecisionOrder) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  for (int n : {1, 3, 17, 128, 300}) {
    std::vector<float> input(n);
    for (float& value : input) value = uniform(random);
    float sum = 0.0f, scaledSum = 0.0f;
    for (float value : input) {
      // The square is rounded to float before it is added, and the terms are added in index order.
      // A fused multiply-add or a sum split into lanes could change the last bits and fail the
      // exact comparisons below.
      const float square = value * value;
      sum += square;
      // Float8 divides by 127 before squaring and multiplies by 127 only after applying the
      // factor. Mathematically the two scalings cancel, but each step rounds, and truncation can
      // turn a last-bit difference into a different byte.
      const float scaled = value / 127.0f;
      const float scaledSquare = scaled * scaled;
      scaledSum += scaledSquare;
    }
    const float factor = 1.0f / (std::sqrt(sum) + 1e-30f);
    const float scaledFactor = 1.0f / (std::sqrt(scaledSum) + 1e-30f);

    std::vector<float> floats(n);
    std::vector<signed char> bytes(n);
    std::vector<E4M3> codes(n);
    normalizeVector<float, float, NoScale>(input.data(), floats.data(), n);
    normalizeVector<float, signed char, Float8Scale>(input.data(), bytes.data(), n);
    normalizeVector<float, E4M3, NoScale>(input.data(), codes.data(), n);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(bitsOf(floats[i]), bitsOf(input[i] * factor));
      EXPECT_EQ(bytes[i], static_cast<int>(((input[i] / 127.0f) * scaledFactor) * 127.0f));
      EXPECT_EQ(codes[i].bits(), E4M3(input[i] * factor).bits());
    }
  }
}

// Vectors whose sum of squares leaves the normal float range still come out with unit length, in
// every storage type, and never wrap or raise a range error.
TEST(Conversion, NormalizeRescuesTinyAndHugeVectors) {
  // Squaring is what fails for these inputs: (1e-20)^2 = 1e-40 is subnormal, (1e-24)^2 underflows
  // to 0, and (1e20)^2 exceeds the float maximum and becomes infinity.
  const float tiniest = std::numeric_limits<float>::denorm_min();
  const struct {
    std::vector<float> input;
    std::vector<float> expected;  // direction of unit length
    std::vector<int> bytes;       // its Float8 truncation
  } rows[] = {
      {{1e-20f, 0.0f}, {1.0f, 0.0f}, {127, 0}},
      {{-1e-24f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, {-127, 0, 0}},
      {{3e-25f, -4e-25f}, {0.6f, -0.8f}, {76, -101}},
      {{tiniest, 0.0f}, {1.0f, 0.0f}, {127, 0}},
      {{1e20f, 0.0f}, {1.0f, 0.0f}, {127, 0}},
      {{3e30f, 4e30f}, {0.6f, 0.8f}, {76, 101}},
      {{std::numeric_limits<float>::max(), std::numeric_limits<float>::max()},
       {0.70710678f, 0.70710678f},
       {89, 89}},
  };
  for (const auto& row : rows) {
    const int n = static_cast<int>(row.input.size());
    std::vector<float> floats(n);
    std::vector<signed char> bytes(n);
    std::vector<E4M3> codes(n);
    normalizeVector<float, float, NoScale>(row.input.data(), floats.data(), n);
    normalizeVector<float, signed char, Float8Scale>(row.input.data(), bytes.data(), n);
    normalizeVector<float, E4M3, NoScale>(row.input.data(), codes.data(), n);
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(floats[i], row.expected[i], 1e-6f) << "input " << row.input[0];
      // The bytes must match exactly. Because of truncation, a lone component that came out just
      // below 1 would give 126 instead of 127.
      EXPECT_EQ(bytes[i], row.bytes[i]) << "input " << row.input[0];
      EXPECT_EQ(codes[i].bits(), E4M3(row.expected[i]).bits()) << "input " << row.input[0];
    }
  }
}

// An infinite or NaN element poisons its own result: it comes out as NaN in float and E4M3 storage
// and as 0 in Float8, which has no NaN code. The element beside it is not checked.
TEST(Conversion, NormalizeNonFiniteInput) {
  const float infinity = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::vector<float>& input :
       {std::vector<float>{infinity, 1.0f}, std::vector<float>{nan, 1.0f}}) {
    float floats[2];
    signed char bytes[2] = {99, 99};
    std::vector<E4M3> codes(2);
    normalizeVector<float, float, NoScale>(input.data(), floats, 2);
    normalizeVector<float, signed char, Float8Scale>(input.data(), bytes, 2);
    normalizeVector<float, E4M3, NoScale>(input.data(), codes.data(), 2);
    EXPECT_TRUE(std::isnan(floats[0]));
    EXPECT_EQ(bytes[0], 0);
    EXPECT_TRUE(std::isnan(static_cast<float>(codes[0])));
  }
}

TEST(Conversion, FromDataType) {
  EXPECT_EQ(bitsOf(floatFromDataType<signed char, Float8Scale>(127)), bitsOf(1.0f));
  EXPECT_EQ(bitsOf(floatFromDataType<signed char, Float8Scale>(-128)), 0xBF810204u);
  // A division, not a multiplication by the rounded reciprocal: they differ for some bytes.
  int differing = 0;
  // The counter is an int because a signed char cannot reach 128, so the loop would never end.
  for (int byte = -128; byte < 128; ++byte) {
    const float value = floatFromDataType<signed char, Float8Scale>(static_cast<signed char>(byte));
    EXPECT_EQ(bitsOf(value), bitsOf(static_cast<float>(byte) / 127.0f));
    if (value != static_cast<float>(byte) * (1.0f / 127.0f)) ++differing;
  }
  // Shows that the bit comparison above has force: if the two formulas agreed for all 256 bytes,
  // it could not tell them apart.
  EXPECT_GT(differing, 0);
  for (int byte = 0; byte < 256; ++byte) {
    const E4M3 code = E4M3::fromBits(static_cast<uint8_t>(byte));
    EXPECT_EQ(bitsOf(floatFromDataType<E4M3, NoScale>(code)), bitsOf(E4M3::decode(byte)));
  }
  EXPECT_EQ(bitsOf(floatFromDataType<float, NoScale>(-0.0f)), bitsOf(-0.0f));
}

}  // namespace
