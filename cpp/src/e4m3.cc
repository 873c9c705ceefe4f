/*
 * Builds the exception E4M3(float) throws when encode returns kOutOfRange.
 */
#include "e4m3.h"

std::domain_error e4m3RangeError() {
  return std::domain_error("E4M3 cannot represent values outside of [-448, 448].");
}
