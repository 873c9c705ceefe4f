/*
 * Turns enum values into names; the stream operators go through toString, so printed and returned
 * names agree.
 */
#include "enums.h"

std::string toString(StorageDataType type) {
  switch (type) {
    case StorageDataType::Float8:
      return "Float8";
    case StorageDataType::Float32:
      return "Float32";
    case StorageDataType::E4M3:
      return "E4M3";
    case StorageDataType::Float16:
      return "Float16";
    case StorageDataType::BFloat16:
      return "BFloat16";
  }
  // Reached only by a value that matches no enumerator: 17 cast to the type ends with "(value
  // 17)".
  return "Unknown storage data type (value " + std::to_string(static_cast<int>(type)) + ")";
}

std::string toString(SpaceType space) {
  switch (space) {
    case SpaceType::Euclidean:
      return "Euclidean";
    case SpaceType::InnerProduct:
      return "InnerProduct";
    case SpaceType::Cosine:
      return "Cosine";
  }
  // A scoped enum does not convert to int by itself, hence the cast; 3 ends with "(value 3)".
  return "Unknown space type (value " + std::to_string(static_cast<int>(space)) + ")";
}

std::ostream& operator<<(std::ostream& out, StorageDataType type) { return out << toString(type); }

std::ostream& operator<<(std::ostream& out, SpaceType space) { return out << toString(space); }
