// The two enumerations shared by every layer: distance spaces and storage types.
//
// Both are 8 bits wide and their values are stored in index headers and exposed to JavaScript,
// so the numbers are fixed forever.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

class E4M3;
class Float16;
class BFloat16;

enum class SpaceType : uint8_t {
  Euclidean = 0,
  InnerProduct = 1,
  Cosine = 2,
};

enum class StorageDataType : uint8_t {
  Float8 = 1 << 4,
  Float32 = 2 << 4,
  E4M3 = 3 << 4,
  Float16 = 4 << 4,
  BFloat16 = 5 << 4,
};

// "Float8", "Float32", "E4M3", "Float16", "BFloat16", or "Unknown storage data type (value N)".
std::string toString(StorageDataType type);
// "Euclidean", "InnerProduct", "Cosine", or "Unknown space type (value N)".
std::string toString(SpaceType space);

std::ostream& operator<<(std::ostream& out, StorageDataType type);
std::ostream& operator<<(std::ostream& out, SpaceType space);

// The storage type whose elements are of C++ type T; toString gives its name.
template <typename T>
constexpr StorageDataType storageDataType();
template <>
constexpr StorageDataType storageDataType<signed char>() {
  return StorageDataType::Float8;
}
template <>
constexpr StorageDataType storageDataType<float>() {
  return StorageDataType::Float32;
}
template <>
constexpr StorageDataType storageDataType<E4M3>() {
  return StorageDataType::E4M3;
}
template <>
constexpr StorageDataType storageDataType<Float16>() {
  return StorageDataType::Float16;
}
template <>
constexpr StorageDataType storageDataType<BFloat16>() {
  return StorageDataType::BFloat16;
}
