#include "async_streams.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace brontel {
namespace {

constexpr long long kPeekBytes = 4;

}  // namespace

bool BorrowedInputStream::isSeekable() { return true; }

long long BorrowedInputStream::getTotalLength() { return static_cast<long long>(size_); }

long long BorrowedInputStream::read(char* buffer, long long bytes) {
  if (bytes < 0) return bytes;
  const long long count = std::min(bytes, static_cast<long long>(size_) - position_);
  if (count > 0) {
    std::memcpy(buffer, data_ + position_, static_cast<size_t>(count));
    position_ += count;
  }
  return count;
}

bool BorrowedInputStream::isExhausted() { return position_ >= static_cast<long long>(size_); }

long long BorrowedInputStream::getPosition() { return position_; }

bool BorrowedInputStream::setPosition(long long position) {
  if (position < 0 || position > static_cast<long long>(size_)) return false;
  position_ = position;
  return true;
}

uint32_t BorrowedInputStream::peek() {
  // The memory stream decodes the bytes and words the failure; copying its few bytes (or, on
  // failure, the data up to here) keeps the two streams alike.
  if (static_cast<long long>(size_) - position_ >= kPeekBytes) {
    return MemoryInputStream(std::string(data_ + position_, kPeekBytes)).peek();
  }
  MemoryInputStream copy(std::string(data_, size_));
  copy.setPosition(position_);
  return copy.peek();
}

long long CountingInputStream::read(char* buffer, long long bytes) {
  const long long count = source_->read(buffer, bytes);
  if (count > 0) {
    total_ += static_cast<uint64_t>(count);
    onRead_(total_);
  }
  return count;
}

}  // namespace brontel
