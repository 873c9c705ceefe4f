// The storage types an index can hold, as C++ types, and the one switch from a StorageDataType
// value to them. Everything that must pick a typed index for a runtime storage type (making,
// loading, tests) goes through visitStorageType, so a new storage type is added here once.
#pragma once

#include <ratio>
#include <stdexcept>
#include <string>

#include "e4m3.h"
#include "enums.h"
#include "float16.h"
#include "graph/hierarchical_nsw.h"

// The graph engine of each storage type is compiled once, in graph/hierarchical_nsw.cc.
extern template class hnsw::HierarchicalNSW<float, float>;
extern template class hnsw::HierarchicalNSW<float, signed char>;
extern template class hnsw::HierarchicalNSW<float, E4M3>;
extern template class hnsw::HierarchicalNSW<float, Float16>;
extern template class hnsw::HierarchicalNSW<float, BFloat16>;

template <typename dist_t, typename data_t, typename scalefactor>
class TypedIndex;

using Float32Index = TypedIndex<float, float, std::ratio<1, 1>>;
using Float8Index = TypedIndex<float, signed char, std::ratio<1, 127>>;
using E4M3Index = TypedIndex<float, E4M3, std::ratio<1, 1>>;
using Float16Index = TypedIndex<float, Float16, std::ratio<1, 1>>;
using BFloat16Index = TypedIndex<float, BFloat16, std::ratio<1, 1>>;

// Names a typed index type without making a value of it.
template <typename TypedIndexType>
struct StorageTag {
  using Type = TypedIndexType;
};

// Every storage type visitStorageType knows, in the order tests and tools go through them.
constexpr StorageDataType kStorageDataTypes[] = {StorageDataType::Float32, StorageDataType::Float8,
                                                 StorageDataType::E4M3, StorageDataType::Float16,
                                                 StorageDataType::BFloat16};

// std::domain_error "Unknown storage data type: N".
inline std::domain_error unknownStorageDataTypeError(StorageDataType type) {
  return std::domain_error("Unknown storage data type: " + std::to_string(static_cast<int>(type)));
}

// Returns visitor(StorageTag<T>{}) for the typed index type T of `type`; throws
// unknownStorageDataTypeError for a value that is none of them.
template <typename Visitor>
decltype(auto) visitStorageType(StorageDataType type, Visitor&& visitor) {
  switch (type) {
    case StorageDataType::Float32:
      return visitor(StorageTag<Float32Index>{});
    case StorageDataType::Float8:
      return visitor(StorageTag<Float8Index>{});
    case StorageDataType::E4M3:
      return visitor(StorageTag<E4M3Index>{});
    case StorageDataType::Float16:
      return visitor(StorageTag<Float16Index>{});
    case StorageDataType::BFloat16:
      return visitor(StorageTag<BFloat16Index>{});
  }
  throw unknownStorageDataTypeError(type);
}
