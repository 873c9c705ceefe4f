// The input layout shared by the load fuzz target and its corpus generator.
//
// Byte 0 chooses the road:
//   kWithHeader (bit 7 set): the rest is a saved index with its header, loaded by
//     loadIndexFromStream.
//   otherwise: a bare graph body follows byte 1. Byte 0 gives the storage type (value % 3:
//     Float32, Float8, E4M3), the space ((value / 3) % 2: Euclidean, inner product) and search
//     only mode (bit 6); byte 1 gives the dimension count, 1 + (value % kMaxBareDimensions).
#pragma once

#include <cstddef>
#include <cstdint>

namespace load_fuzz {

constexpr uint8_t kWithHeader = 0x80;
constexpr uint8_t kSearchOnly = 0x40;
constexpr size_t kMaxBareDimensions = 16;

enum class Storage { Float32 = 0, Float8 = 1, E4M3 = 2 };

inline uint8_t bareSelector(Storage storage, bool innerProduct, bool searchOnly) {
  return static_cast<uint8_t>(static_cast<int>(storage) + 3 * (innerProduct ? 1 : 0) +
                              (searchOnly ? kSearchOnly : 0));
}

inline uint8_t dimensionsByte(size_t dimensions) { return static_cast<uint8_t>(dimensions - 1); }

}  // namespace load_fuzz
