#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace brontel {
namespace {

std::runtime_error mapError(const std::string& path, int error) {
  return std::runtime_error("Failed to map \"" + path + "\": " + std::strerror(error) + " (errno " +
                            std::to_string(error) + ").");
}

// The live mappings of the process. Entries hold no reference: a mapping removes its own entry
// when it closes.
struct Registry {
  std::mutex lock;
  std::vector<std::weak_ptr<const MappedFile>> mappings;
};

Registry& registry() {
  // Never destroyed: mappings may close during exit, after static destructors ran.
  static Registry* instance = new Registry();
  return *instance;
}

// Mappings at least this large are populated by several threads, each mapping its own share of
// the pages; below it, starting threads costs more than it saves.
constexpr size_t kParallelPopulateBytes = size_t{32} << 20;
constexpr unsigned kMaxPopulateThreads = 8;

// Maps in every page of a new mapping: its first reader, a loader's checks, reads them all, and
// mapping them in a few calls costs less than a fault per run of pages. Only advice: where the
// system does not offer it, or a thread cannot be started, pages are faulted in when read.
void populate(char* address, size_t size) {
#if defined(MADV_POPULATE_READ)
  const unsigned threads =
      size < kParallelPopulateBytes
          ? 1
          : std::min(kMaxPopulateThreads, std::max(1u, std::thread::hardware_concurrency()));
  const long pageSize = sysconf(_SC_PAGESIZE);
  const size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
  const size_t share = (size / threads + page - 1) / page * page;
  auto mapShare = [address, size, share](size_t from) {
    if (from >= size) return;
    madvise(address + from, std::min(share, size - from), MADV_POPULATE_READ);
  };
  std::vector<std::thread> helpers;
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(mapShare, t * share);
  } catch (const std::system_error&) {
    // Fewer helpers: the checks fault in the rest.
  }
  mapShare(0);
  for (std::thread& helper : helpers) helper.join();
#else
  (void)address;
  (void)size;
#endif
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::string& path) {
  Descriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) throw std::runtime_error("Failed to open file for reading: " + path);
  struct stat status;
  if (fstat(file.fd, &status) != 0) throw mapError(path, errno);
  if (S_ISDIR(status.st_mode)) {
    throw std::runtime_error("Failed to read \"" + path + "\": it is a directory.");
  }
  if (!S_ISREG(status.st_mode)) throw mapError(path, ENODEV);

  Registry& shared = registry();
  std::lock_guard<std::mutex> guard(shared.lock);
  for (const auto& entry : shared.mappings) {
    std::shared_ptr<const MappedFile> live = entry.lock();
    if (live && live->device_ == static_cast<uint64_t>(status.st_dev) &&
        live->inode_ == static_cast<uint64_t>(status.st_ino) &&
        live->size_ == static_cast<size_t>(status.st_size) &&
        live->modifiedSeconds_ == static_cast<long long>(status.st_mtim.tv_sec) &&
        live->modifiedNanoseconds_ == status.st_mtim.tv_nsec) {
      return live;
    }
  }

  std::shared_ptr<MappedFile> mapped(new MappedFile());
  mapped->path_ = path;
  mapped->device_ = static_cast<uint64_t>(status.st_dev);
  mapped->inode_ = static_cast<uint64_t>(status.st_ino);
  mapped->modifiedSeconds_ = static_cast<long long>(status.st_mtim.tv_sec);
  mapped->modifiedNanoseconds_ = status.st_mtim.tv_nsec;
  if (status.st_size > 0) {
    const size_t size = static_cast<size_t>(status.st_size);
    void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (address == MAP_FAILED) throw mapError(path, errno);
    mapped->data_ = static_cast<const char*>(address);
    mapped->size_ = size;
    populate(static_cast<char*>(address), size);
  }
  // Erasing expired entries here keeps the list as long as the live mappings.
  auto& mappings = shared.mappings;
  for (size_t i = 0; i < mappings.size();) {
    if (mappings[i].expired()) {
      mappings[i] = mappings.back();
      mappings.pop_back();
    } else {
      ++i;
    }
  }
  mappings.push_back(mapped);
  return mapped;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
}

void MappedFile::releaseResidentPagesOnce() const {
  if (data_ == nullptr || released_.exchange(true)) return;
#if defined(MADV_DONTNEED)
  madvise(const_cast<char*>(data_), size_, MADV_DONTNEED);
#endif
}

bool MappedFile::isMapped(uint64_t device, uint64_t inode) {
  Registry& shared = registry();
  std::lock_guard<std::mutex> guard(shared.lock);
  for (const auto& entry : shared.mappings) {
    std::shared_ptr<const MappedFile> live = entry.lock();
    if (live && live->device_ == device && live->inode_ == inode) return true;
  }
  return false;
}

long long MappedInputStream::read(char* buffer, long long bytes) {
  if (bytes <= 0) return 0;
  const long long size = getTotalLength();
  const long long count = position_ < size ? std::min(bytes, size - position_) : 0;
  if (count > 0) std::memcpy(buffer, file_->data() + position_, static_cast<size_t>(count));
  position_ += count;
  if (count < bytes) readPastEnd_ = true;
  return count;
}

bool MappedInputStream::setPosition(long long position) {
  if (position < 0) return false;
  position_ = position;
  readPastEnd_ = false;
  return true;
}

uint32_t MappedInputStream::peek() {
  const long long position = position_;
  unsigned char bytes[4] = {};
  if (read(reinterpret_cast<char*>(bytes), 4) != 4) throw filePeekError(file_->path(), position);
  position_ = position;
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace brontel
