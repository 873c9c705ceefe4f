// Fixed-size fields of the index format: every integer and float is carried as its raw bytes, in
// the byte order of the machine, which is little-endian on every supported target. Each field is
// one write() or one read() call on the stream.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "streams.h"

inline std::runtime_error binaryWriteError(size_t width) {
  return std::runtime_error("Failed to write " + std::to_string(width) + " bytes to stream!");
}

inline std::runtime_error binaryReadError(size_t width, long long received) {
  return std::runtime_error("Failed to read " + std::to_string(width) + " bytes from stream! Got " +
                            std::to_string(received) + ".");
}

// Throws std::runtime_error "Failed to write N bytes to stream!" when the stream refuses.
template <typename T>
void writeBinary(std::shared_ptr<OutputStream> stream, const T& value) {
  static_assert(std::is_trivially_copyable<T>::value, "fields are raw bytes");
  if (!stream->write(reinterpret_cast<const char*>(&value), sizeof(T))) {
    throw binaryWriteError(sizeof(T));
  }
}

// Throws std::runtime_error "Failed to read N bytes from stream! Got K." on a short read; `value`
// may then hold part of the bytes. T must be valid for every bit pattern (no bool, no enum without
// a fixed underlying type).
template <typename T>
void readBinary(std::shared_ptr<InputStream> stream, T& value) {
  static_assert(std::is_trivially_copyable<T>::value, "fields are raw bytes");
  static_assert(!std::is_same<T, bool>::value, "read a byte and compare it with zero instead");
  long long received = stream->read(reinterpret_cast<char*>(&value), sizeof(T));
  if (received != static_cast<long long>(sizeof(T))) throw binaryReadError(sizeof(T), received);
}
