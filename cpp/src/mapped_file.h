// MappedFile: a saved index file mapped into memory read-only, for indexes that search the file's
// records where they lie instead of copying them (the read-only views of index_factory.h). And
// MappedInputStream, the input stream over such a mapping that tells the graph loader so.
//
// The mapping is private (MAP_PRIVATE) and read-only (PROT_READ): nothing ever writes its pages,
// so they remain the page cache's own pages, shared by every process and thread that maps the
// file. Within a process, opening a file that a live MappedFile already maps (same device, inode,
// size and modification time) shares that mapping, so several views of one file cost one set of
// mapped pages however many threads hold them.
//
// The pages follow the file: a file rewritten in place changes what the mapping reads (readers
// must bound every offset they take from it), and a file truncated below the mapping makes a read
// past its new end raise SIGBUS, which no reader can guard against. Replacing the file by rename
// (saveToFile) leaves the mapping on the old file, which lives on until the last mapping closes.
//
// Threading: a MappedFile is immutable once made and may be used from any thread; open() and the
// destructor lock the process-wide registry of mappings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "streams.h"

namespace brontel {

class MappedFile {
 public:
  // Maps the regular file at `path`, or shares the live mapping of the same file. Throws the
  // messages of FileInputStream's constructor ("Failed to open file for reading: <path>",
  // "Failed to read \"<path>\": it is a directory."), "Failed to map \"<path>\": <error text>
  // (errno N)." when the system refuses the mapping, and the same for a file that is not regular.
  // An empty file maps to no bytes (data() null, size() 0). A new mapping has every page mapped in
  // at once where the system offers it (its first reader, a loader's checks, reads them all).
  static std::shared_ptr<const MappedFile> open(const std::string& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The file's bytes, size() of them, valid while this object lives.
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // The path the mapping was first opened with.
  const std::string& path() const { return path_; }

  // Drops this process's page-table entries of the whole mapping, so that pages read once (by a
  // loader's checks) no longer count as resident until a reader touches them again; the pages
  // stay in the page cache. Done by the first call only, so that a later view of a shared
  // mapping leaves the pages of the views before it in place. Only advice: errors are ignored.
  void releaseResidentPagesOnce() const;

  // Whether a live mapping of this process maps the file of device `device`, inode `inode`.
  static bool isMapped(uint64_t device, uint64_t inode);

 private:
  MappedFile() = default;

  const char* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  long long modifiedSeconds_ = 0;
  long modifiedNanoseconds_ = 0;
  mutable std::atomic<bool> released_{false};
};

// Reads a MappedFile in place, as a FileInputStream reads the same regular file: the same
// positions (seeks past the end succeed, and reads there return nothing), results and errors.
// Hands the mapping to readers that ask for it (mappedFile()).
class MappedInputStream : public InputStream {
 public:
  explicit MappedInputStream(std::shared_ptr<const MappedFile> file) : file_(std::move(file)) {}

  bool isSeekable() override { return true; }
  long long getTotalLength() override { return static_cast<long long>(file_->size()); }
  long long read(char* buffer, long long bytes) override;
  // True only once a read has tried to go past the end; a seek clears it.
  bool isExhausted() override { return readPastEnd_; }
  long long getPosition() override { return position_; }
  // False, with the position unchanged, for a negative position.
  bool setPosition(long long position) override;
  // Throws FileInputStream's filePeekError when fewer than four bytes remain; the bytes before
  // the end stay consumed, as there.
  uint32_t peek() override;
  std::shared_ptr<const MappedFile> mappedFile() override { return file_; }

 private:
  std::shared_ptr<const MappedFile> file_;
  long long position_ = 0;
  bool readPastEnd_ = false;
};

}  // namespace brontel
