/*
 * Forwards each read to the source; a zero or negative result is returned without notifying the
 * observer.
 */
#include "async_streams.h"

namespace brontel {

long long CountingInputStream::read(char* buffer, long long bytes) {
  const long long count = source_->read(buffer, bytes);
  if (count > 0) {
    total_ += static_cast<uint64_t>(count);
    onRead_(total_);
  }
  return count;
}

}  // namespace brontel
