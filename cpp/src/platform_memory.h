// What the operating system offers for large blocks of memory, behind portable functions: advice
// on huge pages and the amount of physical memory. Shared by the graph store and the binding's
// conversion buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace platform {

// Asks the kernel to back a large record block with huge pages where it can. A search touches
// records all over the block, and with small pages nearly every record costs a TLB miss.
// Only advice: failure, or a platform without it, changes nothing.
inline void adviseHugePages(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  if (block == nullptr || bytes < 4 * kHugePage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

// Bytes of physical memory, or SIZE_MAX when the platform does not say.
inline size_t physicalMemoryBytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pageSize > 0 &&
      static_cast<size_t>(pageSize) <= SIZE_MAX / static_cast<size_t>(pages)) {
    return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
  }
#endif
  return SIZE_MAX;
}

}  // namespace platform
