// E4M3: the one-byte floating-point element type of E4M3 indexes.
//
// Layout (part of the index file format): bit 0 is the sign, bits 1-4 the biased exponent, bits
// 5-7 the mantissa, so the byte is sign + 2 * exponent + 32 * mantissa (1.0 is 0x0E, -1.0 is 0x0F).
// Exponent 0 holds the subnormals +-mantissa * 2^-10; other exponents hold
// +-2^(exponent - 7) * (1 + mantissa / 8); exponent 15 with mantissa 7 (0xFE, 0xFF) is NaN. There
// are no infinities, both zero bytes decode to +0.0 and the range is [-448, 448].
//
// Decoding is one load from a constant 256-entry table. Encoding works on the bits of the float
// and rounds to nearest with ties to an even mantissa; below 2^-6 its rounding has quirks that
// stored indexes depend on (see encode). The type is trivially copyable, has no padding and no
// arithmetic; all values are immutable and safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

class E4M3 {
 public:
  // Returned by encode for values outside [-448, 448].
  static constexpr int kOutOfRange = -1;

  uint8_t sign : 1;
  uint8_t exponent : 4;
  uint8_t mantissa : 3;

  // +0.0 (byte 0x00).
  constexpr E4M3() : sign(0), exponent(0), mantissa(0) {}

  // Encodes `value`; NaN and infinities become the NaN pattern. Throws std::domain_error for
  // finite values outside [-448, 448].
  explicit E4M3(float value);

  static constexpr E4M3 fromBits(uint8_t byte) { return E4M3(byte, 0); }
  constexpr uint8_t bits() const {
    return static_cast<uint8_t>(sign | exponent << 1 | mantissa << 5);
  }

  // The decoding-table lookup; never fails.
  operator float() const { return decode(bits()); }
  static float decode(uint8_t byte);

  // The byte for `value`, or kOutOfRange. Never throws. The sign bit of the result is the sign bit
  // of `value` in every case, including zeros and NaN. Values in [2^-11, 2^-7) are rounded on
  // their fraction shifted into subnormal position, so bits shifted out do not count towards
  // rounding; values in [2^-7, 2^-6) give 2^-6 when |value| >= 1.5 * 2^-7 and otherwise round
  // from the largest subnormal on bit 19 of their fraction.
  static int encode(float value);

 private:
  constexpr E4M3(uint8_t byte, int)
      : sign(byte & 1), exponent((byte >> 1) & 15), mantissa(byte >> 5) {}
};

static_assert(sizeof(E4M3) == 1, "E4M3 must be exactly one byte");

// The value of every byte, by the rule above; both NaN entries hold the positive quiet NaN.
constexpr std::array<float, 256> makeE4M3DecodeTable() {
  std::array<float, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    const int exponentField = (byte >> 1) & 15;
    const int mantissaField = byte >> 5;
    if (exponentField == 15 && mantissaField == 7) {
      table[byte] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    float magnitude = 0.0f;
    if (exponentField == 0) {
      magnitude = static_cast<float>(mantissaField) / 1024.0f;
    } else {
      // Scaling by powers of two is exact.
      magnitude = 1.0f + static_cast<float>(mantissaField) / 8.0f;
      for (int step = exponentField; step < 7; ++step) magnitude /= 2.0f;
      for (int step = 7; step < exponentField; ++step) magnitude *= 2.0f;
    }
    table[byte] = (byte & 1) && magnitude != 0.0f ? -magnitude : magnitude;
  }
  return table;
}

inline constexpr std::array<float, 256> kE4M3DecodeTable = makeE4M3DecodeTable();

inline float E4M3::decode(uint8_t byte) { return kE4M3DecodeTable[byte]; }

// "E4M3 cannot represent values outside of [-448, 448]."
std::domain_error e4m3RangeError();

inline int E4M3::encode(float value) {
  uint32_t floatBits;
  std::memcpy(&floatBits, &value, sizeof floatBits);
  const int signBit = static_cast<int>(floatBits >> 31);
  const uint32_t magnitude = floatBits & 0x7FFFFFFFu;
  constexpr uint32_t kInfinityBits = 0x7F800000u;
  constexpr uint32_t k448Bits = 0x43E00000u;  // 1.75 * 2^8
  if (magnitude >= kInfinityBits) return signBit | 0xFE;
  if (magnitude == 0) return signBit;
  if (magnitude > k448Bits) return kOutOfRange;

  const uint32_t biasedExponent = magnitude >> 23;
  const uint32_t fraction = magnitude & 0x7FFFFFu;
  if (biasedExponent <= 115) return signBit;  // below 2^-11

  uint32_t exponentField;
  uint32_t mantissaField;
  uint32_t rounding;  // bit 19 is the guard bit, bits 0-18 the sticky bits
  if (biasedExponent <= 119) {
    const uint32_t shifted = (fraction | 0x800000u) >> (120 - biasedExponent);
    exponentField = 0;
    mantissaField = shifted >> 20;
    rounding = shifted;
  } else if (biasedExponent == 120) {
    if (fraction & 0x400000u) return signBit | 1 << 1;  // 2^-6
    exponentField = 0;
    mantissaField = 7;
    rounding = fraction;
  } else {
    exponentField = biasedExponent - 120;
    mantissaField = fraction >> 20;
    rounding = fraction;
  }
  const bool guard = rounding & 0x80000u;
  const bool sticky = rounding & 0x7FFFFu;
  if (guard && (sticky || (mantissaField & 1))) {
    if (mantissaField < 7) {
      ++mantissaField;
    } else {
      mantissaField = 0;
      ++exponentField;
    }
  }
  return signBit | static_cast<int>(exponentField << 1 | mantissaField << 5);
}

inline E4M3::E4M3(float value) : E4M3() {
  const int byte = encode(value);
  if (byte == kOutOfRange) throw e4m3RangeError();
  *this = fromBits(static_cast<uint8_t>(byte));
}
