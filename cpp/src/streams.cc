#include "streams.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// The byte count of peek(), as its messages name it.
constexpr int kPeekBytes = 4;

std::runtime_error filePeekError(const std::string& filename, long long position) {
  return std::runtime_error("Failed to peek " + std::to_string(kPeekBytes) + " bytes from file \"" +
                            filename + "\" at index " + std::to_string(position) + ".");
}

std::runtime_error memoryPeekError(long long position) {
  return std::runtime_error("Failed to peek " + std::to_string(kPeekBytes) +
                            " bytes from memory stream at index " + std::to_string(position) + ".");
}

// Assembles four bytes in data order into a little-endian value.
uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

FileInputStream::FileInputStream(const std::string& path) : filename(path) {
  handle = fopen(path.c_str(), "r");
  if (!handle) throw std::runtime_error("Failed to open file for reading: " + path);
  struct stat status;
  if (fstat(fileno(handle), &status) == 0 && S_ISREG(status.st_mode)) {
    seekable = true;
    totalLength = static_cast<long long>(status.st_size);
  }
}

FileInputStream::~FileInputStream() {
  if (handle) fclose(handle);
}

bool FileInputStream::isSeekable() { return seekable; }

long long FileInputStream::getTotalLength() { return totalLength; }

long long FileInputStream::read(char* buffer, long long bytes) {
  if (bytes <= 0) return 0;
  long long done = std::min<long long>(bytes, pendingCount());
  if (done > 0) {
    std::memcpy(buffer, pending + pendingStart, static_cast<size_t>(done));
    pendingStart += static_cast<int>(done);
  }
  if (done < bytes) {
    done +=
        static_cast<long long>(fread(buffer + done, 1, static_cast<size_t>(bytes - done), handle));
  }
  return done;
}

bool FileInputStream::isExhausted() { return pendingCount() == 0 && feof(handle) != 0; }

long long FileInputStream::getPosition() {
  long long position = ftell(handle);
  return position < 0 ? position : position - pendingCount();
}

bool FileInputStream::setPosition(long long position) {
  if (fseek(handle, static_cast<long>(position), SEEK_SET) != 0) return false;
  pendingStart = pendingEnd = 0;
  return true;
}

bool FileInputStream::advanceBy(long long bytes) {
  // Moving within the bytes kept by peek() needs no seek, so it works on a pipe too.
  if (bytes >= 0 && bytes <= pendingCount()) {
    pendingStart += static_cast<int>(bytes);
    return true;
  }
  if (fseek(handle, static_cast<long>(bytes - pendingCount()), SEEK_CUR) != 0) return false;
  pendingStart = pendingEnd = 0;
  return true;
}

uint32_t FileInputStream::peek() {
  long long position = getPosition();
  unsigned char bytes[kPeekBytes] = {};
  if (read(reinterpret_cast<char*>(bytes), kPeekBytes) != kPeekBytes) {
    throw filePeekError(filename, position);
  }
  if (seekable) {
    setPosition(position);
  } else {
    // Nothing was left pending: read() hands out pending bytes before touching the file.
    std::memcpy(pending, bytes, kPeekBytes);
    pendingStart = 0;
    pendingEnd = kPeekBytes;
  }
  return littleEndian32(bytes);
}

FileOutputStream::FileOutputStream(const std::string& path) {
  errno = 0;
  handle = fopen(path.c_str(), "wb");
  if (!handle) {
    throw std::runtime_error("Failed to open file for writing (errno " + std::to_string(errno) +
                             "): " + path);
  }
}

FileOutputStream::~FileOutputStream() {
  if (handle) fclose(handle);
}

void FileOutputStream::flush() { fflush(handle); }

bool FileOutputStream::write(const char* data, unsigned long long bytes) {
  return fwrite(data, 1, static_cast<size_t>(bytes), handle) == bytes;
}

MemoryInputStream::MemoryInputStream(const std::string& bytes) : buffer(bytes) {}

MemoryInputStream::MemoryInputStream(std::string&& bytes) : buffer(std::move(bytes)) {}

bool MemoryInputStream::isSeekable() { return true; }

long long MemoryInputStream::getTotalLength() { return static_cast<long long>(buffer.size()); }

long long MemoryInputStream::read(char* destination, long long bytes) {
  if (bytes < 0) return bytes;
  long long count = std::min(bytes, static_cast<long long>(buffer.size()) - position);
  if (count > 0) {
    std::memcpy(destination, buffer.data() + position, static_cast<size_t>(count));
    position += count;
  }
  return count;
}

bool MemoryInputStream::isExhausted() { return position >= static_cast<long long>(buffer.size()); }

long long MemoryInputStream::getPosition() { return position; }

bool MemoryInputStream::setPosition(long long newPosition) {
  if (newPosition < 0 || newPosition > static_cast<long long>(buffer.size())) return false;
  position = newPosition;
  return true;
}

uint32_t MemoryInputStream::peek() {
  if (static_cast<long long>(buffer.size()) - position < kPeekBytes) {
    throw memoryPeekError(position);
  }
  return littleEndian32(reinterpret_cast<const unsigned char*>(buffer.data()) + position);
}

void MemoryOutputStream::flush() {}

bool MemoryOutputStream::write(const char* data, unsigned long long bytes) {
  try {
    if (bytes > buffer.max_size() - buffer.size()) return false;
    buffer.append(data, static_cast<size_t>(bytes));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::string MemoryOutputStream::contents() const { return buffer; }

std::string MemoryOutputStream::takeContents() {
  std::string taken;
  taken.swap(buffer);
  return taken;
}
