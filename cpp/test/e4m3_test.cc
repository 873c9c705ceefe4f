/*
 * Checks the one-byte E4M3 float against a second model of the format written in double
 * arithmetic. referenceDecode gives the value of a byte and referenceEncode the byte for a float,
 * and the tests compare both with the real type. Hand-picked rows pin down ties, subnormals, the
 * gap below the smallest normal value and the limits of the range. The last test then runs the two
 * encoders side by side over hundreds of millions of float bit patterns, split among threads.
 */
#include "e4m3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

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

// Reads the object's memory directly, so the layout test can show that bits() agrees with the byte
// really stored.
uint8_t storedByte(E4M3 value) {
  uint8_t byte;
  std::memcpy(&byte, &value, 1);
  return byte;
}

// The value of a byte, computed in double from the format's definition.
double referenceDecode(int byte) {
  const int sign = byte & 1;
  const int exponent = (byte >> 1) & 15;
  const int mantissa = byte >> 5;
  if (exponent == 15 && mantissa == 7) return std::numeric_limits<double>::quiet_NaN();
  const double magnitude =
      exponent == 0 ? std::ldexp(mantissa, -10) : std::ldexp(1.0 + mantissa / 8.0, exponent - 7);
  // A zero magnitude drops the sign, so byte 0x01 decodes to +0.0.
  return sign && magnitude != 0.0 ? -magnitude : magnitude;
}

// Round to nearest, ties to even, of a non-negative value.
double roundHalfEven(double value) {
  const double below = static_cast<double>(static_cast<int64_t>(value));
  const double excess = value - below;
  if (excess != 0.5) return excess < 0.5 ? below : below + 1.0;
  return static_cast<int64_t>(below) % 2 == 0 ? below : below + 1.0;
}

// Does no masking, so callers must keep the sign in 0..1, the exponent in 0..15 and the mantissa
// in 0..7.
int byteOf(int sign, int exponent, int mantissa) { return sign | exponent << 1 | mantissa << 5; }

// The encoder written from the value-level rule, in double arithmetic: round to nearest with ties
// to an even mantissa from 2^-6 up; below 2^-7 the same on the value truncated to a multiple of
// 2^-30 (the bits a shift into subnormal position keeps); in [2^-7, 2^-6) 2^-6 from 1.5 * 2^-7 up,
// below that the largest subnormal rounded up when bit 19 of the fraction is set.
int referenceEncode(float x) {
  // signbit also sees the sign of -0.0 and of NaNs, which a comparison with zero would miss.
  const int sign = std::signbit(x) ? 1 : 0;
  if (std::isnan(x) || std::isinf(x)) return byteOf(sign, 15, 7);
  if (x == 0.0f) return sign;
  const double magnitude = std::fabs(static_cast<double>(x));
  // Values above 448 are refused before rounding, even one that would round back to 448. This also
  // keeps the normal branch below from producing exponent 15 with mantissa 7, the NaN code.
  if (magnitude > 448.0) return E4M3::kOutOfRange;
  if (magnitude < 0x1p-11) return sign;
  if (magnitude < 0x1p-7) {
    // Example: 2^-11 * (1 + 15 * 2^-23) is 2^19 + 0.9375 units of 2^-30. The fraction is cut off,
    // which leaves an exact tie at half a step, and this rounds to mantissa 0. With 16 in place of
    // 15 one whole unit survives and the result is mantissa 1.
    const double kept = static_cast<double>(static_cast<int64_t>(magnitude * 0x1p30));
    const double mantissa = roundHalfEven(kept * 0x1p-20);
    // Rounding up to 8 steps does not fit three bits and moves to the smallest normal code, 2^-6.
    return mantissa == 8 ? byteOf(sign, 1, 0) : byteOf(sign, 0, static_cast<int>(mantissa));
  }
  if (magnitude < 0x1p-6) {
    const double fraction = magnitude * 0x1p7 - 1.0;  // [0, 1)
    if (fraction >= 0.5) return byteOf(sign, 1, 0);
    // Bit 19 of a 23-bit fraction is worth 1/16, so the parity of fraction * 16 gives it. 1.0625 *
    // 2^-7 has fraction 1/16 and goes up to 0x02; 1.125 * 2^-7 has 2/16 and falls back to 0xE0.
    const bool bit19 = static_cast<int>(fraction * 16.0) % 2 == 1;
    return bit19 ? byteOf(sign, 1, 0) : byteOf(sign, 0, 7);
  }
  int binade;
  // Example: 300 is 0.5859375 * 2^9, so eighths is 9.375 rounded to 9 and the exponent is 8. The
  // fields become 15 and 1, which is byte 0x3E, the value 288.
  const double significand = std::frexp(magnitude, &binade);  // [0.5, 1)
  double eighths = roundHalfEven(significand * 16.0);         // 8..16
  int exponent = binade - 1;
  // Rounding carried into the next power of two, as 1.96875 does: 15.75 becomes 16, which is 2.0
  // with mantissa 0.
  if (eighths == 16.0) {
    eighths = 8.0;
    ++exponent;
  }
  return byteOf(sign, exponent + 7, static_cast<int>(eighths) - 8);
}

TEST(E4M3, LayoutIsOneByteWithSignInBitZero) {
  static_assert(sizeof(E4M3) == 1);
  for (int byte = 0; byte < 256; ++byte) {
    const E4M3 value = E4M3::fromBits(static_cast<uint8_t>(byte));
    EXPECT_EQ(value.sign, byte & 1);
    EXPECT_EQ(value.exponent, (byte >> 1) & 15);
    EXPECT_EQ(value.mantissa, byte >> 5);
    EXPECT_EQ(storedByte(value), byte);
    EXPECT_EQ(value.bits(), byte);
  }
  // The mantissa is never assigned, so the expected 0x0F (1 | 7 << 1) also requires that a
  // default-constructed value start at zero.
  E4M3 fromFields;
  fromFields.sign = 1;
  fromFields.exponent = 7;
  EXPECT_EQ(storedByte(fromFields), 0x0F);

  const std::vector<E4M3> zeros(5);
  for (const E4M3& value : zeros) EXPECT_EQ(storedByte(value), 0);
}

TEST(E4M3, DecodeTableFollowsTheRule) {
  for (int byte = 0; byte < 256; ++byte) {
    const float decoded = E4M3::decode(static_cast<uint8_t>(byte));
    const double expected = referenceDecode(byte);
    if (std::isnan(expected)) {
      // Both NaN bytes must decode to this one bit pattern; the sign of 0xFF is not carried over.
      EXPECT_EQ(bitsOf(decoded), 0x7FC00000u) << "byte " << byte;
    } else {
      EXPECT_EQ(bitsOf(decoded), bitsOf(static_cast<float>(expected))) << "byte " << byte;
    }
    EXPECT_EQ(bitsOf(static_cast<float>(E4M3::fromBits(static_cast<uint8_t>(byte)))),
              bitsOf(decoded));
  }
}

TEST(E4M3, DecodesTellingRows) {
  const struct {
    uint8_t byte;
    float value;
  } rows[] = {
      {0x00, 0.0f},          {0x01, 0.0f},       {0x02, 0.015625f}, {0x03, -0.015625f},
      {0x0E, 1.0f},          {0x0F, -1.0f},      {0x1E, 256.0f},    {0x20, 0.0009765625f},
      {0x4E, 1.25f},         {0xA6, 0.1015625f}, {0xDE, 448.0f},    {0xDF, -448.0f},
      {0xE0, 0.0068359375f}, {0xFC, 240.0f},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bitsOf(E4M3::decode(row.byte)), bitsOf(row.value)) << "byte " << int{row.byte};
  }
  EXPECT_TRUE(std::isnan(E4M3::decode(0xFE)));
  EXPECT_TRUE(std::isnan(E4M3::decode(0xFF)));
}

TEST(E4M3, EveryFiniteByteRoundTrips) {
  for (int byte = 0; byte < 256; ++byte) {
    // Skips 0xFE and 0xFF, the two NaN codes.
    if ((byte | 1) == 0xFF) continue;
    const int expected = byte == 0x01 ? 0x00 : byte;  // both zeros decode to +0.0
    EXPECT_EQ(E4M3(E4M3::decode(static_cast<uint8_t>(byte))).bits(), expected) << "byte " << byte;
  }
}

TEST(E4M3, EncodesExamples) {
  // The spacing of the subnormal codes. Ties go to the even mantissa, so 1.5 and 2.5 steps both
  // give mantissa 2 (0x40).
  const float subnormalStep = std::ldexp(1.0f, -10);
  const float gapStart = std::ldexp(1.0f, -7);
  const struct {
    float input;
    int byte;
  } rows[] = {
      {1.0f, 0x0E},
      {-1.0f, 0x0F},
      {0.5f, 0x0C},
      {256.0f, 0x1E},
      {240.0f, 0xFC},
      {0.1f, 0xA6},
      {-0.1f, 0xA7},
      {448.0f, 0xDE},
      {-448.0f, 0xDF},
      {447.99997f, 0xDE},
      {1.0625f, 0x0E},  // tie, even mantissa 0
      {1.1875f, 0x4E},  // tie, even mantissa 2
      {300.0f, 0x3E},   // 288
      {1e-4f, 0x00},
      {-1e-5f, 0x01},  // a tiny negative keeps its sign
      {std::ldexp(1.0f, -11), 0x00},
      {std::ldexp(1.0f + 15 * 0x1p-23f, -11), 0x00},
      {std::ldexp(1.0f + 16 * 0x1p-23f, -11), 0x20},
      {std::ldexp(1.0f + 0x1p-19f, -11), 0x20},
      {1.5f * subnormalStep, 0x40},
      {2.5f * subnormalStep, 0x40},
      {-2.5f * subnormalStep, 0x41},
      {7.0f * subnormalStep, 0xE0},
      {7.4999f * subnormalStep, 0xE0},
      {7.5f * subnormalStep, 0x02},
      {0.0075f, 0x02},
      {gapStart, 0xE0},
      {0.008f, 0xE0},
      {1.0625f * gapStart, 0x02},  // bit 19 of the fraction set
      {1.125f * gapStart, 0xE0},   // bit 19 clear again: rounding from the largest subnormal
      {1.1875f * gapStart, 0x02},
      {1.375f * gapStart, 0xE0},
      {1.4375f * gapStart, 0x02},
      {1.5f * gapStart, 0x02},
      {std::nextafter(std::ldexp(1.0f, -6), 0.0f), 0x02},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(E4M3(row.input).bits(), row.byte) << "input " << row.input;
  }
}

TEST(E4M3, OutOfRangeThrowsAndSpecialsDoNot) {
  const float justAbove = std::nextafter(448.0f, 1000.0f);
  for (float input : {justAbove, -justAbove, 500.0f, -1e30f, std::numeric_limits<float>::max()}) {
    try {
      E4M3 value(input);
      ADD_FAILURE() << "no exception for " << input;
    } catch (const std::domain_error& error) {
      EXPECT_STREQ(error.what(), "E4M3 cannot represent values outside of [-448, 448].");
    }
    // encode reports the failure through its return value, while the constructor throws for the
    // same input.
    EXPECT_EQ(E4M3::encode(input), E4M3::kOutOfRange);
  }
  const float infinity = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float input;
    int byte;
  } rows[] = {{infinity, 0xFE}, {-infinity, 0xFF}, {nan, 0xFE},
              {-nan, 0xFF},     {0.0f, 0x00},      {-0.0f, 0x01}};
  for (const auto& row : rows) {
    const E4M3 value(row.input);
    EXPECT_EQ(value.bits(), row.byte) << "input " << row.input;
  }
  EXPECT_TRUE(std::isnan(static_cast<float>(E4M3(infinity))));
  EXPECT_TRUE(std::isnan(static_cast<float>(E4M3(nan))));
}

// Compares the encoder with the reference on float bit patterns [begin, end), on all threads.
void expectMatchesReference(uint64_t begin, uint64_t end, uint64_t stride) {
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
  const unsigned threadCount = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::atomic<uint64_t> mismatches{0};
  std::atomic<uint64_t> firstMismatch{UINT64_MAX};
  std::vector<std::thread> threads;
  // Rounds up, so a last partial stride still contributes its first pattern.
  const uint64_t steps = (end - begin + stride - 1) / stride;
  for (unsigned t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      // Neighbouring threads compute the same boundary, one as its end and the next as its start,
      // so each step is tested exactly once even when steps does not divide evenly.
      for (uint64_t step = steps * t / threadCount; step < steps * (t + 1) / threadCount; ++step) {
        const uint64_t bits = begin + step * stride;
        const float value = floatFromBits(static_cast<uint32_t>(bits));
        if (E4M3::encode(value) != referenceEncode(value)) {
          // The increment returns the old count, so a single thread sees 0 and records its
          // pattern. That is the first mismatch noticed in time, not necessarily the lowest one.
          if (mismatches++ == 0) firstMismatch = bits;
        }
      }
    });
  }
  // The threads refer to local variables, and the counts are final only once all of them have
  // ended.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0u)
      << "first mismatch at float bits 0x" << std::hex << firstMismatch.load();
}

// Exhaustive over every float whose exponent field lies in 114..137 (all of [2^-13, 1024), around
// and inside the range where the encoder does arithmetic), of both signs; a stride sample of
// everything else (zeros, out of range, infinities, NaNs).
TEST(E4M3, EncoderMatchesReference) {
  // A float's exponent field starts at bit 23, so these bounds enclose 24 binades of 2^23
  // patterns, about 201 million for each sign. Arithmetic is in 64 bits because the last range
  // ends at 2^32.
  const uint64_t lowBinade = uint64_t{114} << 23;
  const uint64_t highBinade = uint64_t{138} << 23;
  const uint64_t signHalf = uint64_t{1} << 31;
  for (uint64_t sign : {uint64_t{0}, signHalf}) {
    expectMatchesReference(sign + lowBinade, sign + highBinade, 1);
    // The stride is odd, so the sampled patterns vary in their lowest bits as well.
    expectMatchesReference(sign, sign + lowBinade, 997);
    expectMatchesReference(sign + highBinade, sign + signHalf, 997);
  }
}

}  // namespace
