#include "float16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define BRONTEL_TEST_F16C 1
#endif

namespace {

uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float floatOf(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// binary16 from its fields, written from the IEEE definition in double arithmetic.
double referenceFloat16(uint16_t bits) {
  const int sign = bits >> 15;
  const int exponent = (bits >> 10) & 0x1F;
  const int mantissa = bits & 0x3FF;
  double magnitude;
  if (exponent == 0x1F) {
    magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::quiet_NaN();
  } else if (exponent == 0) {
    magnitude = std::ldexp(mantissa, -24);
  } else {
    magnitude = std::ldexp(1024 + mantissa, exponent - 25);
  }
  return sign ? -magnitude : magnitude;
}

TEST(Float16, DecodesEveryPatternExactly) {
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const float decoded = Float16::decode(static_cast<uint16_t>(bits));
    const double expected = referenceFloat16(static_cast<uint16_t>(bits));
    SCOPED_TRACE(bits);
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(decoded));
      // Quiet, with the sign and the payload kept.
      ASSERT_EQ(bitsOf(decoded), (bits & 0x8000u) << 16 | 0x7FC00000u | (bits & 0x3FFu) << 13);
    } else {
      ASSERT_EQ(static_cast<double>(decoded), expected);
      ASSERT_EQ(std::signbit(decoded), (bits & 0x8000u) != 0);
    }
  }
}

TEST(Float16, EveryNonNaNPatternRoundTrips) {
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const float value = Float16::decode(static_cast<uint16_t>(bits));
    if (std::isnan(value)) continue;
    ASSERT_EQ(Float16::encode(value), static_cast<int>(bits)) << bits;
  }
}

TEST(Float16, EncodesTheTable) {
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    int bits;
  } cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},  // the largest finite value
      {-65504.0f, 0xFBFF},
      {infinity, 0x7C00},
      {-infinity, 0xFC00},
      // Ties between neighbours 1 and 1 + 2^-10 go to the even mantissa, others to the nearest.
      {1.0f + 0x1p-11f, 0x3C00},
      {1.0f + 3 * 0x1p-11f, 0x3C02},
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
      {1.0f + 0x1p-11f - 0x1p-20f, 0x3C00},
      // A carry out of the mantissa raises the exponent.
      {2.0f - 0x1p-12f, 0x4000},
      // Normal range floor and subnormals: 2^-14 is the smallest normal, 2^-24 the smallest
      // subnormal; 2^-25 is a tie with zero (even), anything above it rounds up.
      {0x1p-14f, 0x0400},
      {0x1p-14f - 0x1p-24f, 0x03FF},
      {0x1p-24f, 0x0001},
      {0x1p-25f, 0x0000},
      {0x1p-25f + 0x1p-40f, 0x0001},
      {-0x1p-25f, 0x8000},
      {1.5f * 0x1p-24f, 0x0002},      // tie between 1 and 2 units: even
      {2.5f * 0x1p-24f, 0x0002},      // tie between 2 and 3 units: even
      {0x1p-14f - 0x1p-25f, 0x0400},  // tie between the largest subnormal and 2^-14: even
      {std::numeric_limits<float>::denorm_min(), 0x0000},
      {1e-30f, 0x0000},
      // Just below the refusal bound, rounding to the largest finite value.
      {65504.0f - 8.0f, 0x7BFF},
      {65504.0f - 16.0f, 0x7BFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value));
    EXPECT_EQ(Float16::encode(c.value), c.bits);
    EXPECT_EQ(Float16(c.value).bits(), c.bits);
  }
}

TEST(Float16, RefusesFiniteValuesBeyondItsRange) {
  for (float value : {65504.004f, 65519.0f, 65520.0f, 1e6f, -65505.0f, 3.4e38f}) {
    SCOPED_TRACE(std::to_string(value));
    EXPECT_EQ(Float16::encode(value), Float16::kOutOfRange);
    try {
      Float16 ignored(value);
      ADD_FAILURE() << "no exception";
    } catch (const std::domain_error& error) {
      EXPECT_STREQ(error.what(), "Float16 cannot represent values outside of [-65504, 65504].");
    }
  }
}

TEST(Float16, KeepsNaN) {
  for (uint32_t bits : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0x7FA00000u, 0x7FFFFFFFu}) {
    const int encoded = Float16::encode(floatOf(bits));
    SCOPED_TRACE(bits);
    ASSERT_NE(encoded, Float16::kOutOfRange);
    EXPECT_EQ(encoded & 0x7C00, 0x7C00);
    EXPECT_NE(encoded & 0x3FF, 0);
    EXPECT_EQ(encoded >> 15, static_cast<int>(bits >> 31));
    EXPECT_TRUE(std::isnan(Float16::decode(static_cast<uint16_t>(encoded))));
  }
}

#if BRONTEL_TEST_F16C
bool processorHasF16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

__attribute__((target("f16c"))) uint16_t hardwareEncode(float value) {
  const __m128i bits = _mm_cvtps_ph(_mm_set1_ps(value), _MM_FROUND_TO_NEAREST_INT);
  return static_cast<uint16_t>(_mm_extract_epi16(bits, 0));
}

__attribute__((target("f16c"))) uint32_t hardwareDecode(uint16_t bits) {
  return bitsOf(_mm_cvtss_f32(_mm_cvtph_ps(_mm_set1_epi16(static_cast<short>(bits)))));
}

// The processor's conversions are an independent definition of both directions: within the range
// they must agree bit for bit, NaN included.
TEST(Float16, AgreesWithTheProcessorsConversions) {
  if (!processorHasF16c()) GTEST_SKIP() << "no F16C";
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    ASSERT_EQ(bitsOf(Float16::decode(static_cast<uint16_t>(bits))),
              hardwareDecode(static_cast<uint16_t>(bits)))
        << bits;
  }
  std::mt19937 generator(7);
  std::uniform_int_distribution<uint32_t> anyBits;
  for (int i = 0; i < 2000000; ++i) {
    // Random patterns, most of them drawn near the half range so that every path is exercised.
    uint32_t bits = anyBits(generator);
    if (i % 4 != 0) bits = (bits & 0x807FFFFFu) | (96u + (bits >> 23) % 52u) << 23;
    const float value = floatOf(bits);
    const int encoded = Float16::encode(value);
    if (encoded == Float16::kOutOfRange) {
      ASSERT_GT(std::fabs(value), 65504.0f);
      continue;
    }
    ASSERT_EQ(encoded, hardwareEncode(value)) << std::hex << bits;
  }
}
#endif

TEST(BFloat16, DecodesToTheUpperHalfOfAFloat) {
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    ASSERT_EQ(bitsOf(BFloat16::decode(static_cast<uint16_t>(bits))), bits << 16) << bits;
  }
}

TEST(BFloat16, EveryNonNaNPatternRoundTrips) {
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const float value = BFloat16::decode(static_cast<uint16_t>(bits));
    if (std::isnan(value)) continue;
    ASSERT_EQ(BFloat16::encode(value), static_cast<int>(bits)) << bits;
  }
}

TEST(BFloat16, EncodesTheTable) {
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    uint32_t floatBits;
    int bits;
  } cases[] = {
      {0x00000000u, 0x0000},
      {0x80000000u, 0x8000},
      {0x3F800000u, 0x3F80},
      {0x7F7F0000u, 0x7F7F},  // the largest finite value
      {0xFF7F0000u, 0xFF7F},
      {bitsOf(infinity), 0x7F80},
      {bitsOf(-infinity), 0xFF80},
      // Ties go to the even kept part; anything past half rounds up, anything below down.
      {0x3F808000u, 0x3F80},
      {0x3F818000u, 0x3F82},
      {0x3F808001u, 0x3F81},
      {0x3F807FFFu, 0x3F80},
      // A carry out of the mantissa raises the exponent.
      {0x3FFF8000u, 0x4000},
      // Subnormals round the same way: the smallest, a tie with zero, and just above it.
      {0x00010000u, 0x0001},
      {0x00008000u, 0x0000},
      {0x00008001u, 0x0001},
      {0x00018000u, 0x0002},
      {0x807F8000u, 0x8080},  // to the smallest normal
      // The largest finite float's neighbour below is kept.
      {0x7F7EFFFFu, 0x7F7F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.floatBits);
    EXPECT_EQ(BFloat16::encode(floatOf(c.floatBits)), c.bits);
    EXPECT_EQ(BFloat16(floatOf(c.floatBits)).bits(), c.bits);
  }
}

TEST(BFloat16, RefusesFiniteValuesBeyondItsRange) {
  for (uint32_t bits : {0x7F7F0001u, 0x7F7F8000u, 0x7F7FFFFFu, 0xFF7F0001u}) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(BFloat16::encode(floatOf(bits)), BFloat16::kOutOfRange);
    try {
      BFloat16 ignored(floatOf(bits));
      ADD_FAILURE() << "no exception";
    } catch (const std::domain_error& error) {
      EXPECT_STREQ(error.what(),
                   "BFloat16 cannot represent values outside of [-3.3895314e+38, 3.3895314e+38].");
    }
  }
  EXPECT_EQ(BFloat16::kLargest, floatOf(0x7F7F0000u));
}

TEST(BFloat16, KeepsNaN) {
  for (uint32_t bits : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0x7FA00000u, 0x7FFFFFFFu}) {
    const int encoded = BFloat16::encode(floatOf(bits));
    SCOPED_TRACE(bits);
    // Quiet, sign and the leading payload bits kept.
    EXPECT_EQ(encoded, static_cast<int>(bits >> 16 | 0x0040u));
    EXPECT_TRUE(std::isnan(BFloat16::decode(static_cast<uint16_t>(encoded))));
  }
}

// Nearest with ties to even, checked against a search over the neighbours of each float.
TEST(BFloat16, RoundsRandomFloatsToTheNearest) {
  std::mt19937 generator(11);
  std::uniform_int_distribution<uint32_t> anyBits;
  for (int i = 0; i < 1000000; ++i) {
    const float value = floatOf(anyBits(generator));
    const int encoded = BFloat16::encode(value);
    if (std::isnan(value) || encoded == BFloat16::kOutOfRange) continue;
    const uint32_t below = bitsOf(value) >> 16;
    const double low = BFloat16::decode(static_cast<uint16_t>(below));
    const double high = BFloat16::decode(static_cast<uint16_t>(below + 1));
    const double distanceLow = std::fabs(static_cast<double>(value) - low);
    const double distanceHigh = std::fabs(high - static_cast<double>(value));
    int expected;
    if (distanceLow < distanceHigh) {
      expected = static_cast<int>(below);
    } else if (distanceHigh < distanceLow) {
      expected = static_cast<int>(below + 1);
    } else {
      expected = static_cast<int>(below % 2 == 0 ? below : below + 1);
    }
    ASSERT_EQ(encoded, expected) << std::hex << bitsOf(value);
  }
}

}  // namespace
