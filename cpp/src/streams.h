// Byte streams for saving and loading: abstract interfaces and implementations over C stdio files
// and over memory.
//
// Streams are always held through std::shared_ptr and used by one thread at a time. Short reads
// and failed writes are not errors here: read() returns the count it achieved and write() returns
// false; the callers decide what that means.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual bool isSeekable() = 0;
  // Total number of bytes, or -1 when unknown (pipes, devices).
  virtual long long getTotalLength() = 0;
  // Reads up to `bytes` bytes into `buffer`; returns how many were read.
  virtual long long read(char* buffer, long long bytes) = 0;
  virtual bool isExhausted() = 0;
  virtual long long getPosition() = 0;
  virtual bool setPosition(long long position) = 0;
  virtual bool advanceBy(long long bytes) { return setPosition(getPosition() + bytes); }
  // The next four bytes as a little-endian value, without consuming them.
  virtual uint32_t peek() = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void flush() = 0;
  // True when all bytes were written.
  virtual bool write(const char* data, unsigned long long bytes) = 0;
};
