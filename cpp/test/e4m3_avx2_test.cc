// The AVX2 decoding of E4M3 elements (e4m3_avx2.h) against the decoding table.
#include "e4m3_avx2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

#if BRONTEL_E4M3_AVX2
BRONTEL_AVX2_TARGET void decodeThirtyTwo(const uint8_t* bytes, float* values) {
  __m256 registers[4];
  hnsw::e4m3ThirtyTwoValues(bytes, registers);
  for (int r = 0; r < 4; ++r) _mm256_storeu_ps(values + 8 * r, registers[r]);
}

uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
#endif

// Every byte in every position, beside neighbours that change from round to round: the floats
// are the table's, bit for bit (NaN and both zeros included), in position order.
TEST(E4M3Avx2, ThirtyTwoValuesAreTheTablesInEveryPosition) {
#if BRONTEL_E4M3_AVX2
  if (!hnsw::e4m3Avx2Runs()) GTEST_SKIP() << "the processor has no AVX2";
  for (int round = 0; round < 256; ++round) {
    for (int stride : {1, 37, 101}) {
      uint8_t bytes[32];
      for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(round + stride * i);
      float values[32];
      decodeThirtyTwo(bytes, values);
      for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(bitsOf(values[i]), bitsOf(E4M3::decode(bytes[i])))
            << "byte " << int{bytes[i]} << " at " << i;
      }
    }
  }
#else
  GTEST_SKIP() << "this build has no AVX2 code";
#endif
}

}  // namespace
