// AVX-512 decoding of E4M3 elements, 64 at a time: each 256-bit half of a register decodes exactly
// as e4m3ValuesInHalves decodes a 256-bit register (e4m3_avx2.h), into the same floats in the same
// lanes, so that kernels can hold two AVX2 registers' worth of lanes in one. The floats come from
// byte lookups (VBMI) of their top two bytes, where the AVX2 path builds them from nibble tables:
// seven instructions for 64 elements in place of about forty.
//
// BRONTEL_E4M3_AVX512 is defined where the build can hold the code (as BRONTEL_E4M3_AVX2); it runs
// only where e4m3Avx512Runs() says so. Pure functions, safe on any thread.
#pragma once

#include <cstdint>

#include "e4m3_avx2.h"

#if BRONTEL_E4M3_AVX2
#define BRONTEL_E4M3_AVX512 1

#define BRONTEL_AVX512_FEATURES "avx2,avx512f,avx512bw,avx512vl,avx512vbmi"
#define BRONTEL_AVX512_INLINE __attribute__((target(BRONTEL_AVX512_FEATURES), always_inline)) inline
#define BRONTEL_AVX512_TARGET __attribute__((target(BRONTEL_AVX512_FEATURES)))

namespace hnsw {

// True when the processor runs the AVX2 path and the 512-bit byte lookups, the operating system's
// saving of the 512-bit registers included.
inline bool e4m3Avx512Runs() {
  static const bool runs =
      e4m3Avx2Runs() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
  return runs;
}

// The top byte and the one below it of the float of every byte; the rest of each float is zero.
struct E4M3FloatBytes {
  alignas(64) uint8_t top[256];
  alignas(64) uint8_t second[256];
};

constexpr E4M3FloatBytes makeE4M3FloatBytes() {
  E4M3FloatBytes bytes{};
  for (int b = 0; b < 256; ++b) {
    const uint32_t bits = __builtin_bit_cast(uint32_t, kE4M3DecodeTable[b]);
    bytes.top[b] = static_cast<uint8_t>(bits >> 24);
    bytes.second[b] = static_cast<uint8_t>(bits >> 16);
  }
  return bytes;
}

inline constexpr E4M3FloatBytes kE4M3FloatBytes = makeE4M3FloatBytes();

constexpr bool e4m3FloatsHaveTwoBytes() {
  for (int b = 0; b < 256; ++b) {
    if ((__builtin_bit_cast(uint32_t, kE4M3DecodeTable[b]) & 0xFFFFu) != 0) return false;
  }
  return true;
}
static_assert(e4m3FloatsHaveTwoBytes(), "every E4M3 float is its top two bytes");

// The lookup tables in registers: each byte table as four quarters of 64 entries. Loaded once per
// kernel call and passed by reference into inlined code, so that they stay in registers.
struct E4M3LookUps {
  __m512i top[4];
  __m512i second[4];
};

BRONTEL_AVX512_INLINE E4M3LookUps loadE4M3LookUps() {
  E4M3LookUps tables;
  for (int q = 0; q < 4; ++q) {
    tables.top[q] = _mm512_load_si512(kE4M3FloatBytes.top + 64 * q);
    tables.second[q] = _mm512_load_si512(kE4M3FloatBytes.second + 64 * q);
  }
  return tables;
}

// Entry `bits` of a 256-entry byte table: the low 128 entries and the high 128 are looked up by the
// low seven bits, and the top bit picks between them.
BRONTEL_AVX512_INLINE __m512i e4m3LookUp512(const __m512i* table, __m512i bits, __mmask64 high) {
  return _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(table[0], bits, table[1]),
                                _mm512_permutex2var_epi8(table[2], bits, table[3]));
}

// e4m3ValuesInHalves of each 256-bit half of `bits`: values[r] holds in its low half what that
// function gives as values[r] for the low half of `bits`, and in its high half the same for the
// high half.
BRONTEL_AVX512_INLINE void e4m3ValuesInHalves512(__m512i bits, const E4M3LookUps& tables,
                                                 __m512* values) {
  const __mmask64 high = _mm512_movepi8_mask(bits);
  const __m512i top = e4m3LookUp512(tables.top, bits, high);
  const __m512i second = e4m3LookUp512(tables.second, bits, high);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i first = _mm512_unpacklo_epi8(second, top);
  const __m512i last = _mm512_unpackhi_epi8(second, top);
  values[0] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(zero, first));
  values[1] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(zero, first));
  values[2] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(zero, last));
  values[3] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(zero, last));
}

// The 32 elements at `low` in the low half and the 32 at `high` in the high half: values[r] holds
// positions 8r .. 8r + 7 of each, as e4m3ThirtyTwoValues gives them.
BRONTEL_AVX512_INLINE void e4m3TwiceThirtyTwoValues(const uint8_t* low, const uint8_t* high,
                                                    const E4M3LookUps& tables, __m512* values) {
  const __m512i both = _mm512_inserti64x4(
      _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(low))),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high)), 1);
  e4m3ValuesInHalves512(
      _mm512_permutexvar_epi32(
          _mm512_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15), both),
      tables, values);
}

}  // namespace hnsw

#endif
