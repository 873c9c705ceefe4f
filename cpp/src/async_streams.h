// An input stream for loading an index away from the thread that asked for it: it passes another
// stream through while telling an observer how far reading has got. It follows the contracts of
// streams.h and is used by one thread at a time; its observer may be anything that is safe to
// call from the reading thread. (Bytes the caller keeps alive are read by streams.h's
// BorrowedInputStream.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "streams.h"

namespace brontel {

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
