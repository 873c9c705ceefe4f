// Conversions between caller float vectors and the storage types of an index.
//
// Storage pairs (data_t, scalefactor): (float, 1/1) stores the floats themselves; (signed char,
// 1/127) stores a byte b standing for b / 127, range [-128/127, 1]; (E4M3, 1/1) stores the byte
// of e4m3.h; (Float16, 1/1) and (BFloat16, 1/1) store the two-byte floats of float16.h. Vectors are
// contiguous arrays of numDimensions elements; `input` and `output` are distinct arrays of that
// length, and a count of 0 (or less) does nothing.
//
// Arithmetic is single precision in the order written below; stored vectors and distances depend
// on it. The functions are pure, allocate nothing and are safe to call from any thread.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstring>
#include <ratio>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "e4m3.h"
#include "float16.h"

// Lower bound of the Float8 range: the float nearest to -128/127 (bits 0xBF810204).
constexpr float kFloat8Lowest = -0x1.020408p+0f;
// Added to a norm before it is inverted, so that a zero vector gives zeros (bits 0x0DA24260,
// the float nearest to 1e-30).
constexpr float kNormGuard = 0x1.4484c0p-100f;

// "One or more vectors contain values outside of [-1.007874, 1.000000]. Index: I, invalid
// value: V", with V written by std::to_string.
inline std::domain_error float8RangeError(int index, float value) {
  return std::domain_error("One or more vectors contain values outside of [" +
                           std::to_string(kFloat8Lowest) + ", " + std::to_string(1.0f) +
                           "]. Index: " + std::to_string(index) +
                           ", invalid value: " + std::to_string(value));
}

namespace conversion_internal {

// The two-byte float types, which convert element by element through their constructor.
template <typename data_t>
constexpr bool isHalfType() {
  return std::is_same<data_t, Float16>::value || std::is_same<data_t, BFloat16>::value;
}

template <typename data_t, typename scalefactor>
constexpr bool isStoragePair() {
  return (std::is_same<data_t, float>::value &&
          std::ratio_equal<scalefactor, std::ratio<1>>::value) ||
         (std::is_same<data_t, signed char>::value &&
          std::ratio_equal<scalefactor, std::ratio<1, 127>>::value) ||
         ((std::is_same<data_t, E4M3>::value || isHalfType<data_t>()) &&
          std::ratio_equal<scalefactor, std::ratio<1>>::value);
}

// The element as it enters the sum of squares: Float8 input is divided by 127 first.
template <typename data_t>
inline float normElement(float value) {
  if constexpr (std::is_same<data_t, signed char>::value) {
    return value / 127.0f;
  } else {
    return value;
  }
}

inline float scaleByPowerOfTwo(float value, int shift) {
  return shift == 0 ? value : std::ldexp(value, shift);
}

template <typename data_t>
inline float sumOfSquares(const float* input, int numDimensions, int shift) {
  float sum = 0.0f;
  for (int i = 0; i < numDimensions; ++i) {
    const float element = normElement<data_t>(scaleByPowerOfTwo(input[i], shift));
    const float square = element * element;
    sum += square;
  }
  return sum;
}

// The power of two that brings the largest finite nonzero element into [0.5, 1), or 0 when the
// vector is all zeros or holds an infinity (those keep the plain formula).
inline int rescaleShift(const float* input, int numDimensions) {
  float largest = 0.0f;
  for (int i = 0; i < numDimensions; ++i) largest = std::fmax(largest, std::fabs(input[i]));
  if (largest == 0.0f || std::isinf(largest)) return 0;
  int exponent;
  std::frexp(largest, &exponent);
  return -exponent;
}

// Truncation toward zero of a normalised Float8 product. NaN gives 0; rounding noise past +-127 is
// held at +-127 so the byte never wraps.
inline signed char truncateNormalizedFloat8(float product) {
  if (std::isnan(product)) return 0;
  return static_cast<signed char>(static_cast<int>(std::fmin(std::fmax(product, -127.0f), 127.0f)));
}

}  // namespace conversion_internal

// Converts input[0..numDimensions) into the storage type, in order. Float8: values outside
// [kFloat8Lowest, 1] (bounds included) throw float8RangeError; others become the truncation toward
// zero of value * 127; NaN becomes 0. E4M3: each element through E4M3(float), which throws for
// values outside [-448, 448] and turns NaN and infinities into the NaN pattern. Float16 and
// BFloat16: rounded to nearest even by their constructor, which throws for finite values beyond
// their largest finite value and keeps infinities and NaN. float: a copy. On a
// throw, the elements before the offending one have been written and the rest are untouched.
template <typename data_t, typename scalefactor>
void floatToDataType(const float* input, data_t* output, int numDimensions) {
  static_assert(conversion_internal::isStoragePair<data_t, scalefactor>(),
                "unsupported storage type and scale factor");
  for (int i = 0; i < numDimensions; ++i) {
    const float value = input[i];
    if constexpr (std::is_same<data_t, signed char>::value) {
      if (value > 1.0f || value < kFloat8Lowest) throw float8RangeError(i, value);
      // NaN passes the bounds check; it is stored as 0 rather than cast (undefined for NaN).
      output[i] =
          std::isnan(value) ? 0 : static_cast<signed char>(static_cast<int>(value * 127.0f));
    } else if constexpr (std::is_same<data_t, E4M3>::value) {
      output[i] = E4M3(value);
    } else if constexpr (conversion_internal::isHalfType<data_t>()) {
      output[i] = data_t(value);
    } else {
      output[i] = value;
    }
  }
}

// Writes input scaled to unit length in the storage type; never checks the storage range, since
// only the direction is stored. s = sum of squares in index order (Float8: of value / 127),
// f = 1 / (sqrt(s) + kNormGuard); the output is value * f (float), the truncation of
// ((value / 127) * f) * 127 (Float8), E4M3(value * f) (E4M3) or the two-byte float nearest to
// value * f (Float16, BFloat16). A vector whose s underflows below
// FLT_MIN or overflows is first scaled by a power of two, so it too comes out with unit length;
// the all-zero vector gives zeros.
template <typename dist_t, typename data_t, typename scalefactor>
void normalizeVector(const dist_t* input, data_t* output, int numDimensions) {
  static_assert(std::is_same<dist_t, float>::value, "distances are single precision");
  static_assert(conversion_internal::isStoragePair<data_t, scalefactor>(),
                "unsupported storage type and scale factor");
  using namespace conversion_internal;
  int shift = 0;
  float sum = sumOfSquares<data_t>(input, numDimensions, 0);
  if (sum < FLT_MIN || std::isinf(sum)) {
    shift = rescaleShift(input, numDimensions);
    if (shift != 0) sum = sumOfSquares<data_t>(input, numDimensions, shift);
  }
  const float factor = 1.0f / (std::sqrt(sum) + kNormGuard);
  for (int i = 0; i < numDimensions; ++i) {
    const float value = scaleByPowerOfTwo(input[i], shift);
    if constexpr (std::is_same<data_t, signed char>::value) {
      output[i] = truncateNormalizedFloat8(((value / 127.0f) * factor) * 127.0f);
    } else if constexpr (std::is_same<data_t, E4M3>::value) {
      output[i] = E4M3(value * factor);
    } else if constexpr (isHalfType<data_t>()) {
      // At most 1 in magnitude (or NaN), so always within range.
      output[i] = data_t(value * factor);
    } else {
      output[i] = value * factor;
    }
  }
}

// One stored element as a float: itself (float), b / 127 as a single-precision division (Float8;
// 127 gives exactly 1.0), the decoding table (E4M3) or the exact value (Float16, BFloat16).
template <typename data_t, typename scalefactor>
float floatFromDataType(data_t value) {
  static_assert(conversion_internal::isStoragePair<data_t, scalefactor>(),
                "unsupported storage type and scale factor");
  if constexpr (std::is_same<data_t, signed char>::value) {
    return static_cast<float>(value) / 127.0f;
  } else {
    return static_cast<float>(value);
  }
}
