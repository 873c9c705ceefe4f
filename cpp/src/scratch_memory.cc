#include "scratch_memory.h"

#include <mutex>
#include <new>
#include <utility>

namespace brontel {
namespace {

struct Kept {
  std::mutex lock;
  std::unique_ptr<unsigned char[]> bytes;
  size_t byteCapacity = 0;
  std::vector<float> floats;
};

// Never destroyed: callers on other threads may still return blocks while the process exits.
Kept& kept() {
  static Kept* const instance = new Kept();
  return *instance;
}

}  // namespace

std::unique_ptr<unsigned char[]> takeScratchBytes(size_t bytes, size_t& capacity) {
  {
    Kept& pool = kept();
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.bytes && pool.byteCapacity >= bytes) {
      capacity = pool.byteCapacity;
      pool.byteCapacity = 0;
      return std::move(pool.bytes);
    }
  }
  capacity = bytes;
  return std::unique_ptr<unsigned char[]>(new unsigned char[bytes]);
}

void keepScratchBytes(std::unique_ptr<unsigned char[]> block, size_t capacity) {
  if (!block || capacity > kMostKeptBytes) return;
  Kept& pool = kept();
  std::lock_guard<std::mutex> guard(pool.lock);
  if (capacity <= pool.byteCapacity) return;
  // The smaller block is freed on return, once the lock is released.
  std::swap(pool.bytes, block);
  pool.byteCapacity = capacity;
}

std::vector<float> takeScratchFloats(size_t count) {
  std::vector<float> floats;
  {
    Kept& pool = kept();
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.floats.size() < count) return floats;
    floats.swap(pool.floats);
  }
  floats.resize(count);
  return floats;
}

void keepScratchFloats(std::vector<float> floats) {
  if (floats.capacity() > kMostKeptBytes / sizeof(float)) return;
  // Kept at its full capacity, so that a later, larger batch within it only shrinks it. Growing
  // it back clears what a smaller batch left unused: pages in place, cheaper to write than new
  // ones are to fault in.
  floats.resize(floats.capacity());
  Kept& pool = kept();
  std::lock_guard<std::mutex> guard(pool.lock);
  // As for bytes, the smaller vector is freed on return.
  if (floats.size() > pool.floats.size()) pool.floats.swap(floats);
}

}  // namespace brontel
