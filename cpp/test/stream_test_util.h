// Helpers for tests of saving and loading: a scratch directory removed at the end of the test, and
// a pipe that feeds bytes to a FileInputStream from a writer thread, so the reader sees a stream
// that cannot seek and does not know its length.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/brontel-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot create " + path);
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

// A pipe whose read end is reachable by path ("/dev/fd/N"); a thread writes `bytes` into it and
// closes the write end, so the reader sees the end of the data. Join happens in the destructor.
class PipeSource {
 public:
  explicit PipeSource(std::string bytes) : bytes_(std::move(bytes)) {
    // A reader that stops early must not kill the process through the writer.
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    readEnd_ = ends[0];
    int writeEnd = ends[1];
    writer_ = std::thread([this, writeEnd] {
      size_t done = 0;
      while (done < bytes_.size()) {
        ssize_t wrote = ::write(writeEnd, bytes_.data() + done, bytes_.size() - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
      }
      close(writeEnd);
    });
  }
  ~PipeSource() {
    // A reader that stopped early leaves the writer blocked; closing the read end frees it.
    close(readEnd_);
    writer_.join();
  }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  std::string path() const { return "/dev/fd/" + std::to_string(readEnd_); }

 private:
  std::string bytes_;
  int readEnd_ = -1;
  std::thread writer_;
};
