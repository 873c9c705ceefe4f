// AVX2 decoding of E4M3 elements, 32 at a time into four registers of eight floats, shared by the
// kernels that read E4M3 vectors eight elements to a register. The decoded floats are the decoding
// table's values bit for bit (e4m3.h), NaN included.
//
// BRONTEL_E4M3_AVX2 is defined where the build can hold AVX2 code (x86-64 with GCC or Clang, and
// not BRONTEL_PORTABLE_KERNELS); the code runs only where e4m3Avx2Runs() says the processor has
// AVX2. Functions marked BRONTEL_AVX2_INLINE are inlined into callers compiled with
// BRONTEL_AVX2_TARGET. All are pure functions, safe on any thread; bytes need no alignment.
#pragma once

#include <cstdint>

#include "e4m3.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(BRONTEL_PORTABLE_KERNELS)
#define BRONTEL_E4M3_AVX2 1
#include <immintrin.h>

#define BRONTEL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define BRONTEL_AVX2_TARGET __attribute__((target("avx2")))

namespace hnsw {

// True when the processor runs AVX2, the operating system's saving of the 256-bit registers
// included.
inline bool e4m3Avx2Runs() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// Nibble tables of the 32-element decoding. Byte b has low nibble l (the sign and the low three
// exponent bits) and high nibble h (the top exponent bit and the mantissa); the top 16 bits of its
// float are the whole of it (every value has at most four significant bits), as two bytes:
// - normal values: top = kTopOfLow[l] + kTopOfHigh[h] (the sign, and the exponent + 120 halved),
//   bottom: the exponent's low bit and the mantissa, shifted into place;
// - special bytes, where kClassOfLow[l] & kClassOfHigh[h] is not 0 (bit 0: a subnormal, exponent
//   0; bit 1: 0xFE or 0xFF): top = kSpecialTop[h] with the sign bit kClassOfLow[l] &
//   kSignedOfHigh[h] (set for negative subnormals other than -0), bottom = kSpecialBottom[h]. The
//   odd h of a special byte is 0xF (NaN: 0x7FC0), its even h twice the mantissa of a subnormal.
enum E4M3Nibbles : int {
  kTopOfLow,
  kTopOfHigh,
  kClassOfLow,
  kClassOfHigh,
  kSignedOfHigh,
  kSpecialTop,
  kSpecialBottom,
  kE4M3NibbleTables
};

// The top 16 bits of the float of a special byte with high nibble h.
constexpr int e4m3SpecialHalf(int high) {
  if (high & 1) return 0x7FC0;  // the table's quiet NaN
  const int mantissa = high >> 1;
  if (mantissa == 0) return 0;
  // mantissa * 2^-10 = 2^(log - 10) * (mantissa / 2^log), with 7 fraction bits.
  const int log = mantissa >= 4 ? 2 : mantissa >= 2 ? 1 : 0;
  return (117 + log) << 7 | ((mantissa << (7 - log)) - 128);
}

constexpr uint8_t e4m3NibbleEntry(int table, int nibble) {
  switch (table) {
    case kTopOfLow:
      return static_cast<uint8_t>((nibble & 1) << 7 | (60 + ((nibble >> 2) & 3)));
    case kTopOfHigh:
      return static_cast<uint8_t>(4 * (nibble & 1));
    case kClassOfLow:
      return static_cast<uint8_t>((nibble & 1) << 7 | ((nibble & 0xE) == 0 ? 1 : 0) |
                                  ((nibble & 0xE) == 0xE ? 2 : 0));
    case kClassOfHigh:
      return static_cast<uint8_t>(((nibble & 1) == 0 ? 1 : 0) | (nibble == 0xF ? 2 : 0));
    case kSignedOfHigh:
      return (nibble & 1) == 0 && nibble != 0 ? 0x80 : 0;
    case kSpecialTop:
      return static_cast<uint8_t>(e4m3SpecialHalf(nibble) >> 8);
    default:
      return static_cast<uint8_t>(e4m3SpecialHalf(nibble) & 0xFF);
  }
}

struct E4M3NibbleTables {
  alignas(16) uint8_t entries[kE4M3NibbleTables][16];
};

constexpr E4M3NibbleTables makeE4M3NibbleTables() {
  E4M3NibbleTables tables{};
  for (int table = 0; table < kE4M3NibbleTables; ++table) {
    for (int nibble = 0; nibble < 16; ++nibble) {
      tables.entries[table][nibble] = e4m3NibbleEntry(table, nibble);
    }
  }
  return tables;
}

inline constexpr E4M3NibbleTables kE4M3Nibbles = makeE4M3NibbleTables();

BRONTEL_AVX2_INLINE __m256i e4m3LookUp(int table, __m256i nibbles) {
  const __m256i entries = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kE4M3Nibbles.entries[table])));
  return _mm256_shuffle_epi8(entries, nibbles);
}

// The values of the 32 elements in `bits`, in the order of unpacking within 128-bit halves:
// values[r] holds bytes 4r .. 4r + 3 of the low half, then bytes 4r .. 4r + 3 of the high half.
BRONTEL_AVX2_INLINE void e4m3ValuesInHalves(__m256i bits, __m256* values) {
  const __m256i nibbleMask = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_and_si256(bits, nibbleMask);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bits, 4), nibbleMask);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i classOfLow = e4m3LookUp(kClassOfLow, low);
  const __m256i isNormal = _mm256_cmpeq_epi8(
      _mm256_and_si256(_mm256_and_si256(classOfLow, e4m3LookUp(kClassOfHigh, high)),
                       _mm256_set1_epi8(3)),
      zero);
  const __m256i specialTop = _mm256_or_si256(
      e4m3LookUp(kSpecialTop, high), _mm256_and_si256(classOfLow, e4m3LookUp(kSignedOfHigh, high)));
  const __m256i top = _mm256_blendv_epi8(
      specialTop, _mm256_add_epi8(e4m3LookUp(kTopOfLow, low), e4m3LookUp(kTopOfHigh, high)),
      isNormal);
  // The exponent's low bit (bit 1) to bit 7 and the mantissa (bits 5-7) to bits 4-6: shifts of
  // 16-bit lanes, whose bits moved across bytes the masks clear. Arithmetic rather than lookups
  // here leaves registers to the tables.
  const __m256i normalBottom =
      _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(bits, 6), _mm256_set1_epi8(-128)),
                      _mm256_and_si256(_mm256_srli_epi16(bits, 1), _mm256_set1_epi8(0x70)));
  const __m256i bottom =
      _mm256_blendv_epi8(e4m3LookUp(kSpecialBottom, high), normalBottom, isNormal);
  const __m256i first = _mm256_unpacklo_epi8(bottom, top);
  const __m256i second = _mm256_unpackhi_epi8(bottom, top);
  values[0] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, first));
  values[1] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, first));
  values[2] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, second));
  values[3] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, second));
}

// The values of the 32 elements at `bytes`: values[r] holds those of positions 8r .. 8r + 7.
BRONTEL_AVX2_INLINE void e4m3ThirtyTwoValues(const uint8_t* bytes, __m256* values) {
  // Groups of four elements reordered so that the halves' order above is position order: 0-3,
  // 8-11, 16-19, 24-27 in the low half, the others high.
  e4m3ValuesInHalves(
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)),
                                  _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)),
      values);
}

}  // namespace hnsw

#endif
