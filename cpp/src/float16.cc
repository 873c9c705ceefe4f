/*
 * Builds, without throwing, the exceptions that the converting constructors throw when encode
 * returns kOutOfRange.
 */
#include "float16.h"

std::domain_error float16RangeError() {
  return std::domain_error("Float16 cannot represent values outside of [-65504, 65504].");
}

std::domain_error bfloat16RangeError() {
  return std::domain_error(
      "BFloat16 cannot represent values outside of [-3.3895314e+38, 3.3895314e+38].");
}
