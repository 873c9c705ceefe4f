// Float16 and BFloat16: the two-byte floating-point element types of Float16 and BFloat16 indexes.
//
// Layout (part of the index file format): a 16-bit pattern stored least-significant byte first.
// Float16 is IEEE 754 binary16: sign bit 15, 5 exponent bits (bias 15), 10 mantissa bits; largest
// finite value 65504, smallest normal 2^-14, subnormals down to 2^-24. BFloat16 is the upper half
// of an IEEE binary32: sign bit 15, 8 exponent bits (bias 127), 7 mantissa bits; largest finite
// value 0x1.FEp127 (about 3.3895314e38). Both have infinities, NaNs and signed zeros, and every
// value of either is exactly a float, so decoding never rounds.
//
// Encoding rounds to nearest with ties to an even mantissa, subnormal results included. Infinities
// stay infinities and NaN stays NaN (made quiet, sign and leading payload bits kept; decoding a
// Float16 NaN also makes it quiet). Finite values
// beyond the largest finite value are refused rather than turned into infinities: an infinity in a
// stored vector makes its distances infinite or NaN, which silently breaks the graph, and the
// one-byte types refuse their out-of-range values too.
//
// The types are trivially copyable, have no padding and no arithmetic; all values are immutable
// and safe to share between threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>

class Float16 {
 public:
  // Returned by encode for finite values outside [-kLargest, kLargest].
  static constexpr int kOutOfRange = -1;
  static constexpr float kLargest = 65504.0f;

  // +0.0 (bits 0x0000).
  constexpr Float16() : bits_(0) {}

  // Encodes `value`. Throws float16RangeError() for finite values outside [-65504, 65504].
  explicit Float16(float value);

  static constexpr Float16 fromBits(uint16_t bits) { return Float16(bits, 0); }
  constexpr uint16_t bits() const { return bits_; }

  // The exact value; never fails.
  operator float() const { return decode(bits_); }
  static float decode(uint16_t bits);

  // The bits for `value`, or kOutOfRange. Never throws.
  static int encode(float value);

 private:
  constexpr Float16(uint16_t bits, int) : bits_(bits) {}
  uint16_t bits_;
};

class BFloat16 {
 public:
  // Returned by encode for finite values outside [-kLargest, kLargest].
  static constexpr int kOutOfRange = -1;
  static constexpr float kLargest = 0x1.FEp127f;

  // +0.0 (bits 0x0000).
  constexpr BFloat16() : bits_(0) {}

  // Encodes `value`. Throws bfloat16RangeError() for finite values outside the range.
  explicit BFloat16(float value);

  static constexpr BFloat16 fromBits(uint16_t bits) { return BFloat16(bits, 0); }
  constexpr uint16_t bits() const { return bits_; }

  // The exact value; never fails.
  operator float() const { return decode(bits_); }
  static float decode(uint16_t bits);

  // The bits for `value`, or kOutOfRange. Never throws.
  static int encode(float value);

 private:
  constexpr BFloat16(uint16_t bits, int) : bits_(bits) {}
  uint16_t bits_;
};

static_assert(sizeof(Float16) == 2, "Float16 must be exactly two bytes");
static_assert(sizeof(BFloat16) == 2, "BFloat16 must be exactly two bytes");

// "Float16 cannot represent values outside of [-65504, 65504]."
std::domain_error float16RangeError();
// "BFloat16 cannot represent values outside of [-3.3895314e+38, 3.3895314e+38]."
std::domain_error bfloat16RangeError();

namespace float16_internal {

inline uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline float floatOf(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

constexpr uint32_t kFloatInfinityBits = 0x7F800000u;

}  // namespace float16_internal

inline float Float16::decode(uint16_t bits) {
  using namespace float16_internal;
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1Fu;
  const uint32_t mantissa = bits & 0x3FFu;
  if (exponent == 0x1Fu) {
    // A NaN comes out quiet, as the processor's conversion gives it.
    const uint32_t quiet = mantissa != 0 ? 0x400000u : 0;
    return floatOf(sign | kFloatInfinityBits | quiet | mantissa << 13);
  }
  if (exponent == 0) {
    // mantissa * 2^-24: an integer below 2^10 times a power of two, exact, and a normal float, so
    // no subnormal float arithmetic is involved.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return floatOf(sign | bitsOf(magnitude));
  }
  return floatOf(sign | (exponent + (127 - 15)) << 23 | mantissa << 13);
}

inline int Float16::encode(float value) {
  using namespace float16_internal;
  const uint32_t floatBits = bitsOf(value);
  const int sign = static_cast<int>(floatBits >> 16) & 0x8000;
  const uint32_t magnitude = floatBits & 0x7FFFFFFFu;
  if (magnitude > kFloatInfinityBits) {
    return sign | 0x7E00 | static_cast<int>((magnitude >> 13) & 0x3FFu);
  }
  if (magnitude == kFloatInfinityBits) return sign | 0x7C00;
  constexpr uint32_t kLargestBits = 0x477FE000u;  // 65504
  if (magnitude > kLargestBits) return kOutOfRange;

  const uint32_t biasedExponent = magnitude >> 23;
  // Below 2^-25 every value rounds to zero; 2^-25 itself is a tie with zero, the even choice.
  if (biasedExponent < 102) return sign;
  uint32_t result;
  uint32_t shift;
  uint32_t shifted;
  if (biasedExponent < 113) {
    // A subnormal result: the significand (implicit bit included) scaled to units of 2^-24.
    shift = 126 - biasedExponent;
    shifted = (magnitude & 0x7FFFFFu) | 0x800000u;
    result = shifted >> shift;
  } else {
    shift = 13;
    shifted = magnitude;
    result = ((biasedExponent - 112) << 10) | ((magnitude >> 13) & 0x3FFu);
  }
  const uint32_t remainder = shifted & ((1u << shift) - 1);
  const uint32_t half = 1u << (shift - 1);
  // A carry out of the mantissa moves into the exponent, which is the correct next value.
  if (remainder > half || (remainder == half && (result & 1))) ++result;
  return sign | static_cast<int>(result);
}

inline Float16::Float16(float value) : Float16() {
  const int bits = encode(value);
  if (bits == kOutOfRange) throw float16RangeError();
  bits_ = static_cast<uint16_t>(bits);
}

inline float BFloat16::decode(uint16_t bits) {
  return float16_internal::floatOf(static_cast<uint32_t>(bits) << 16);
}

inline int BFloat16::encode(float value) {
  using namespace float16_internal;
  const uint32_t floatBits = bitsOf(value);
  const uint32_t magnitude = floatBits & 0x7FFFFFFFu;
  if (magnitude > kFloatInfinityBits) return static_cast<int>(floatBits >> 16) | 0x0040;
  constexpr uint32_t kLargestBits = 0x7F7F0000u;
  if (magnitude > kLargestBits && magnitude != kFloatInfinityBits) return kOutOfRange;
  // Adding just under half a unit, plus one when the kept part is odd, carries exactly when the
  // dropped part is above half or a tie with an odd kept part. Finite values up to kLargestBits
  // never carry into the infinity pattern.
  const uint32_t rounded = floatBits + 0x7FFFu + ((floatBits >> 16) & 1u);
  return magnitude == kFloatInfinityBits ? static_cast<int>(floatBits >> 16)
                                         : static_cast<int>(rounded >> 16);
}

inline BFloat16::BFloat16(float value) : BFloat16() {
  const int bits = encode(value);
  if (bits == kOutOfRange) throw bfloat16RangeError();
  bits_ = static_cast<uint16_t>(bits);
}
