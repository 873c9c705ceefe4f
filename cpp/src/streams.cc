#include "streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "mapped_file.h"

namespace {

// The byte count of peek(), as its messages name it.
constexpr int kPeekBytes = 4;

std::runtime_error memoryPeekError(long long position) {
  return std::runtime_error("Failed to peek " + std::to_string(kPeekBytes) +
                            " bytes from memory stream at index " + std::to_string(position) + ".");
}

std::runtime_error openForWritingError(int error, const std::string& path) {
  return std::runtime_error("Failed to open file for writing (errno " + std::to_string(error) +
                            "): " + path);
}

std::runtime_error saveError(const std::string& path, int error) {
  return std::runtime_error("Failed to save to \"" + path + "\": " + std::strerror(error) +
                            " (errno " + std::to_string(error) + ").");
}

// Assembles four bytes in data order into a little-endian value.
uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::runtime_error filePeekError(const std::string& filename, long long position) {
  return std::runtime_error("Failed to peek " + std::to_string(kPeekBytes) + " bytes from file \"" +
                            filename + "\" at index " + std::to_string(position) + ".");
}

FileInputStream::FileInputStream(const std::string& path) : filename(path) {
  handle = fopen(path.c_str(), "r");
  if (!handle) throw std::runtime_error("Failed to open file for reading: " + path);
  struct stat status;
  if (fstat(fileno(handle), &status) == 0 && S_ISDIR(status.st_mode)) {
    fclose(handle);
    handle = nullptr;
    throw std::runtime_error("Failed to read \"" + path + "\": it is a directory.");
  }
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

FileOutputStream::FileOutputStream(const std::string& path) : filename(path) {
  errno = 0;
  handle = fopen(path.c_str(), "wb");
  if (!handle) throw openForWritingError(errno, path);
}

FileOutputStream::FileOutputStream(FILE* handle, std::string path)
    : handle(handle), filename(std::move(path)) {}

FileOutputStream::~FileOutputStream() {
  if (handle) fclose(handle);
}

void FileOutputStream::flush() {
  if (handle) fflush(handle);
}

bool FileOutputStream::write(const char* data, unsigned long long bytes) {
  if (!handle) return false;
  errno = 0;
  const bool written = fwrite(data, 1, static_cast<size_t>(bytes), handle) == bytes;
  if (!written && firstWriteError == 0) firstWriteError = errno != 0 ? errno : EIO;
  return written;
}

void FileOutputStream::close(bool sync) {
  if (!handle) throw saveError(filename, EBADF);
  FILE* closing = handle;
  handle = nullptr;
  int error = firstWriteError;
  if (fflush(closing) != 0 && error == 0) error = errno;
  if (ferror(closing) && error == 0) error = EIO;
  // Devices and FIFOs cannot be synced (EINVAL); only a failure of the data itself counts.
  if (sync && error == 0 && fsync(fileno(closing)) != 0 && errno != EINVAL && errno != ENOTSUP) {
    error = errno;
  }
  if (fclose(closing) != 0 && error == 0) error = errno;
  if (error != 0) throw saveError(filename, error);
}

namespace {

// A file descriptor closed when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The directory part of a path ("." for a bare name).
std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens a new temporary file beside `target`, readable and writable as a file made by fopen
// would be (0666 less the umask). Returns -1 with errno set when none can be made.
int openTemporaryBeside(const std::string& target, std::string* temporaryPath) {
  // Short enough that a name near the length limit still leaves room for the suffix.
  constexpr size_t kNameChars = 64;
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  const std::string prefix = directoryOf(target) + "/." + nameOf(target).substr(0, kNameChars);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof(suffix), ".%ld-%u-%08x.tmp", static_cast<long>(getpid()),
                  counter.fetch_add(1), static_cast<unsigned>(entropy()));
    *temporaryPath = prefix + suffix;
    const int fd = open(temporaryPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes the bytes of `write` to an open descriptor through a FileOutputStream and closes it,
// appending the path and the failed write's error text to a runtime_error from `write`.
void writeThrough(int fd, const std::string& path, bool sync,
                  const std::function<void(const std::shared_ptr<OutputStream>&)>& write) {
  FILE* handle = fdopen(fd, "wb");
  if (!handle) {
    const int error = errno;
    ::close(fd);
    throw saveError(path, error);
  }
  auto stream = std::make_shared<FileOutputStream>(handle, path);
  try {
    write(stream);
  } catch (const std::runtime_error& failure) {
    const int error = stream->writeError();
    if (error == 0) throw;
    throw std::runtime_error(std::string(failure.what()) + " Could not save to \"" + path + "\": " +
                             std::strerror(error) + " (errno " + std::to_string(error) + ").");
  }
  stream->close(sync);
}

}  // namespace

void saveToFile(const std::string& path,
                const std::function<void(const std::shared_ptr<OutputStream>&)>& write) {
  // Opening the target itself gives the errors a plain open for writing would (a directory, no
  // permission, a missing directory, a name too long) without changing an existing file.
  Descriptor target;
  bool created = true;
  target.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (target.fd < 0 && errno == EEXIST) {
    created = false;
    target.fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (target.fd < 0) throw openForWritingError(errno, path);
  struct stat targetStatus;
  if (fstat(target.fd, &targetStatus) != 0) throw openForWritingError(errno, path);

  // Removes the file this call created, unless another writer has replaced it meanwhile.
  auto removeCreated = [&] {
    struct stat now;
    if (created && stat(path.c_str(), &now) == 0 && now.st_ino == targetStatus.st_ino &&
        now.st_dev == targetStatus.st_dev) {
      unlink(path.c_str());
    }
  };

  if (!S_ISREG(targetStatus.st_mode)) {
    // Nothing to preserve in a device or FIFO, and replacing it by a file would be wrong.
    const int fd = target.fd;
    target.fd = -1;
    writeThrough(fd, path, false, write);
    return;
  }

  // A link is followed, so that the file it names is replaced and the link stays.
  std::string resolved = path;
  char* real = realpath(path.c_str(), nullptr);
  if (real != nullptr) {
    resolved = real;
    std::free(real);
  }
  std::string temporary;
  const int fd = openTemporaryBeside(resolved, &temporary);
  if (fd < 0) {
    const int error = errno;
    if (brontel::MappedFile::isMapped(static_cast<uint64_t>(targetStatus.st_dev),
                                      static_cast<uint64_t>(targetStatus.st_ino))) {
      throw std::runtime_error("Failed to save to \"" + path +
                               "\": it is mapped by a read-only view and no temporary file can be "
                               "written beside it to replace it (" +
                               std::strerror(error) + ", errno " + std::to_string(error) + ").");
    }
    // No room for a temporary file beside it: write in place, as a plain open would.
    if (ftruncate(target.fd, 0) != 0) throw openForWritingError(errno, path);
    const int inPlace = target.fd;
    target.fd = -1;
    try {
      writeThrough(inPlace, path, true, write);
    } catch (...) {
      removeCreated();
      throw;
    }
    return;
  }
  if (!created) fchmod(fd, targetStatus.st_mode & 07777);
  try {
    writeThrough(fd, path, true, write);
    if (rename(temporary.c_str(), resolved.c_str()) != 0) throw saveError(path, errno);
  } catch (...) {
    unlink(temporary.c_str());
    removeCreated();
    throw;
  }
  // The rename is durable only once the directory is; a failure here loses nothing already
  // visible, so it is not reported.
  Descriptor directory;
  directory.fd = open(directoryOf(resolved).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory.fd >= 0) fsync(directory.fd);
}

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
  if (static_cast<long long>(size_) - position_ < kPeekBytes) throw memoryPeekError(position_);
  return littleEndian32(reinterpret_cast<const unsigned char*>(data_) + position_);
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
