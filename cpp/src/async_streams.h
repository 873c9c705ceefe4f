// Input streams for loading an index away from the thread that asked for it: one over bytes that
// the caller keeps alive and unchanged (a JavaScript buffer held while the load runs), and one
// that passes another stream through while telling an observer how far reading has got.
//
// Both follow the contracts of streams.h; each is used by one thread at a time, except that a
// CountingInputStream's observer may be anything that is safe to call from the reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "streams.h"

namespace brontel {

// Reads `size` bytes at `data` in place, as a MemoryInputStream over a copy of them would (the
// same positions, results and errors). The bytes must stay alive and unchanged while the stream
// is used.
class BorrowedInputStream : public InputStream {
 public:
  BorrowedInputStream(const char* data, size_t size) : data_(data), size_(size) {}

  bool isSeekable() override;
  long long getTotalLength() override;
  long long read(char* buffer, long long bytes) override;
  bool isExhausted() override;
  long long getPosition() override;
  bool setPosition(long long position) override;
  uint32_t peek() override;

 private:
  const char* data_;
  size_t size_;
  long long position_ = 0;
};

// Passes every call through to `source` unchanged, and after each read() that returned bytes
// calls `onRead` with the total read so far.
class CountingInputStream : public InputStream {
 public:
  CountingInputStream(std::shared_ptr<InputStream> source, std::function<void(uint64_t)> onRead)
      : source_(std::move(source)), onRead_(std::move(onRead)) {}

  bool isSeekable() override { return source_->isSeekable(); }
  long long getTotalLength() override { return source_->getTotalLength(); }
  long long read(char* buffer, long long bytes) override;
  bool isExhausted() override { return source_->isExhausted(); }
  long long getPosition() override { return source_->getPosition(); }
  bool setPosition(long long position) override { return source_->setPosition(position); }
  bool advanceBy(long long bytes) override { return source_->advanceBy(bytes); }
  uint32_t peek() override { return source_->peek(); }
  std::shared_ptr<const MappedFile> mappedFile() override { return source_->mappedFile(); }

 private:
  std::shared_ptr<InputStream> source_;
  std::function<void(uint64_t)> onRead_;
  uint64_t total_ = 0;
};

}  // namespace brontel
