// Byte streams for saving and loading: abstract interfaces and implementations over C stdio files
// and over memory.
//
// Streams are always held through std::shared_ptr and used by one thread at a time. Short reads
// and failed writes are not errors here: read() returns the count it achieved and write() returns
// false; the callers decide what that means. Positions and lengths are byte offsets from the start
// of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace brontel {
class MappedFile;
}  // namespace brontel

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
  // The mapping whose bytes this stream reads, position 0 at its first byte, for readers that
  // use blocks of it in place (mapped_file.h); null for a stream that reads no mapping.
  virtual std::shared_ptr<const brontel::MappedFile> mappedFile() { return nullptr; }
};

// FileInputStream's refusal to peek with fewer than four bytes left: "Failed to peek 4 bytes
// from file \"<path>\" at index P.".
std::runtime_error filePeekError(const std::string& path, long long position);

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void flush() = 0;
  // True when all bytes were written.
  virtual bool write(const char* data, unsigned long long bytes) = 0;
};

// Reads a file through C stdio. A regular file is seekable and knows its length; anything else
// (a pipe, a FIFO, a character device) is read front to back with length -1. On such a stream
// peek() keeps the four bytes it read and hands them out again before anything else, so data
// that starts with a header can still be streamed in from a pipe.
class FileInputStream : public InputStream {
 public:
  // Throws std::runtime_error "Failed to open file for reading: <path>", and
  // "Failed to read \"<path>\": it is a directory." for a directory.
  explicit FileInputStream(const std::string& path);
  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  bool isSeekable() override;
  long long getTotalLength() override;
  // A count of zero or less reads nothing and returns 0.
  long long read(char* buffer, long long bytes) override;
  // True only once a read has tried to go past the end, not merely at the end.
  bool isExhausted() override;
  long long getPosition() override;
  bool setPosition(long long position) override;
  bool advanceBy(long long bytes) override;
  // Throws std::runtime_error when fewer than four bytes remain; those bytes stay consumed.
  uint32_t peek() override;

 private:
  FILE* handle = nullptr;
  std::string filename;
  bool seekable = false;
  long long totalLength = -1;
  // Bytes that peek() took from a non-seekable file and that the next reads return first:
  // pending[pendingStart, pendingEnd).
  unsigned char pending[4] = {};
  int pendingStart = 0;
  int pendingEnd = 0;

  int pendingCount() const { return pendingEnd - pendingStart; }
};

// Writes a file through C stdio, created or truncated on open, closed (and so flushed) by the
// destructor, whose result is lost: writers that must know the file holds their bytes call
// close() (saveToFile does).
class FileOutputStream : public OutputStream {
 public:
  // Throws std::runtime_error "Failed to open file for writing (errno N): <path>".
  explicit FileOutputStream(const std::string& path);
  // Takes ownership of an open file; `path` names it in messages.
  FileOutputStream(FILE* handle, std::string path);
  ~FileOutputStream() override;
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;

  void flush() override;
  bool write(const char* data, unsigned long long bytes) override;
  // Flushes, optionally forces the bytes to the device (fsync), and closes. Throws
  // std::runtime_error naming the path and the system's error text when any earlier write, the
  // flush, the sync or the close failed. Writes after close() fail.
  void close(bool sync);
  // The errno of the first failed write, or 0.
  int writeError() const { return firstWriteError; }
  const std::string& path() const { return filename; }

 private:
  FILE* handle = nullptr;
  std::string filename;
  int firstWriteError = 0;
};

// Writes `path` through `write`, so that the file ends up holding exactly the bytes written or,
// on any failure, what it held before. A regular file (or a new one) is written to a temporary
// file in the same directory, flushed, synced and renamed over it, and the directory is synced;
// two concurrent writers leave one whole file. A device, FIFO or other special file is written
// in place. Where no temporary file can be created beside it (a directory that cannot be written
// holding a file that can), the file is written in place, as a plain FileOutputStream would.
//
// Throws "Failed to open file for writing (errno N): <path>" when `path` cannot be opened for
// writing. Exceptions from `write` propagate; a std::runtime_error among them gets the path and
// the system's error text of a failed write appended. Failures to flush, sync, close or rename
// throw std::runtime_error "Failed to save to \"<path>\": <error text> (errno N)." A temporary
// file is removed on every failure (a process killed meanwhile leaves it behind, named
// ".<name>.<random>.tmp"), and a file that the call itself created is removed again. A file that a
// read-only view of this process maps (mapped_file.h) is only ever replaced by rename, never
// truncated and rewritten, which would make the view's reads fault: where no temporary file can
// be made, the call throws "Failed to save to \"<path>\": it is mapped by a read-only view and no
// temporary file can be written beside it to replace it (<error text>, errno N)."
void saveToFile(const std::string& path,
                const std::function<void(const std::shared_ptr<OutputStream>&)>& write);

// Reads `size` bytes at `data` in place. Always seekable; positions 0 to size inclusive are
// valid. The bytes must stay alive and unchanged while the stream is used (a JavaScript buffer
// held while a load runs, or a MemoryInputStream's own copy).
class BorrowedInputStream : public InputStream {
 public:
  BorrowedInputStream(const char* data, size_t size) : data_(data), size_(size) {}

  bool isSeekable() override;
  long long getTotalLength() override;
  // A negative count is returned unchanged and copies nothing.
  long long read(char* buffer, long long bytes) override;
  bool isExhausted() override;
  long long getPosition() override;
  // False, with the position unchanged, outside 0 to size.
  bool setPosition(long long position) override;
  // Throws std::runtime_error when fewer than four bytes remain.
  uint32_t peek() override;

 private:
  const char* data_;
  size_t size_;
  long long position_ = 0;
};

namespace internal {
// The bytes a MemoryInputStream owns, as a base so that they exist before the stream over them.
struct OwnedBytes {
  std::string bytes;
};
}  // namespace internal

// A BorrowedInputStream over its own copy of a byte string.
class MemoryInputStream : private internal::OwnedBytes, public BorrowedInputStream {
 public:
  explicit MemoryInputStream(std::string bytes)
      : OwnedBytes{std::move(bytes)},
        BorrowedInputStream(OwnedBytes::bytes.data(), OwnedBytes::bytes.size()) {}
  // The stream reads its own bytes in place: a copy would read the original's.
  MemoryInputStream(const MemoryInputStream&) = delete;
  MemoryInputStream& operator=(const MemoryInputStream&) = delete;
};

// Collects everything written in memory.
class MemoryOutputStream : public OutputStream {
 public:
  MemoryOutputStream() = default;

  void flush() override;
  // False only when memory for the bytes could not be had; nothing is then appended.
  bool write(const char* data, unsigned long long bytes) override;
  // A copy of everything written so far.
  std::string contents() const;
  // Everything written so far, handed over without a copy; the stream is empty afterwards.
  std::string takeContents();

 private:
  std::string buffer;
};
