/*
 * Tests the byte streams used for saving and loading: reading from memory, files and pipes,
 * writing to memory and files, and saveToFile, which replaces a file as a whole. Small helpers
 * drain a stream, turn an exception into its message and count what a directory holds, so tests
 * can compare plain values. The memory and file streams differ at their edges, in when they count
 * as exhausted, what a failed peek consumes and what a negative read returns, and the tests fix
 * those differences. Files live in a TempDir that disappears with the test.
 */
#include "streams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "stream_test_util.h"

namespace {

std::string readAll(InputStream& stream) {
  std::string out;
  // Seven bytes is deliberately less than most of the data, so the loop needs several reads, and
  // their boundaries do not line up with the four bytes a peek takes. The loop ends at 0 or at a
  // negative result.
  char chunk[7];
  long long got;
  while ((got = stream.read(chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<size_t>(got));
  return out;
}

std::string hundredBytes() {
  std::string bytes;
  // The cast keeps the low byte. Steps of 7 do not repeat within 256 values, so all hundred bytes
  // differ and a read from a wrong offset cannot match by chance.
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
  return bytes;
}

template <typename F>
std::string messageOf(F&& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    // The text is copied into the returned string before the exception object goes away.
    // Exceptions of other types pass through and fail the test.
    return error.what();
  }
  return "(no exception)";
}

TEST(MemoryInputStream, ShortDataReadAndPeek) {
  MemoryInputStream stream(std::string("xyz"));
  EXPECT_TRUE(stream.isSeekable());
  EXPECT_EQ(stream.getTotalLength(), 3);
  EXPECT_EQ(messageOf([&] { stream.peek(); }),
            "Failed to peek 4 bytes from memory stream at index 0.");
  char buffer[10] = {};
  EXPECT_FALSE(stream.isExhausted());
  // The failed peek above left the position at 0, so all three bytes are still there. Asking for
  // more than remains returns the number actually read.
  EXPECT_EQ(stream.read(buffer, 10), 3);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
  // A memory stream is exhausted as soon as its position reaches the end. A file stream reports it
  // only after a read has tried to go past the end.
  EXPECT_TRUE(stream.isExhausted());
  EXPECT_EQ(stream.read(buffer, 10), 0);
  // A negative count comes back unchanged and moves nothing, whereas the file stream returns 0 for
  // it.
  EXPECT_EQ(stream.read(buffer, -5), -5);
  EXPECT_EQ(stream.getPosition(), 3);
}

TEST(MemoryInputStream, Positioning) {
  MemoryInputStream stream(std::string("01234567"));
  // The position just past the last byte is valid. Anything beyond it, or below zero, is refused
  // and leaves the position where it was.
  EXPECT_TRUE(stream.setPosition(8));
  EXPECT_TRUE(stream.isExhausted());
  EXPECT_FALSE(stream.setPosition(9));
  EXPECT_FALSE(stream.setPosition(-1));
  EXPECT_EQ(stream.getPosition(), 8);
  EXPECT_TRUE(stream.advanceBy(-2));
  EXPECT_EQ(stream.getPosition(), 6);
  // 6 + 3 = 9 would pass the length of 8, so the whole move is refused rather than stopped at the
  // end.
  EXPECT_FALSE(stream.advanceBy(3));
  EXPECT_EQ(stream.getPosition(), 6);
  EXPECT_EQ(messageOf([&] { stream.peek(); }),
            "Failed to peek 4 bytes from memory stream at index 6.");
  EXPECT_TRUE(stream.setPosition(2));
  char buffer[3];
  EXPECT_EQ(stream.read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "234");
}

TEST(MemoryInputStream, PeekIsLittleEndianAndDoesNotMove) {
  MemoryInputStream stream(std::string("xABCD"));
  ASSERT_TRUE(stream.advanceBy(1));
  // The first byte, 'A' (0x41), becomes the lowest byte of the number. Starting at index 1 also
  // makes this a read from an unaligned place.
  EXPECT_EQ(stream.peek(), 0x44434241u);
  EXPECT_EQ(stream.getPosition(), 1);
  EXPECT_EQ(readAll(stream), "ABCD");
}

TEST(MemoryOutputStream, CollectsWritesInOrder) {
  MemoryOutputStream stream;
  EXPECT_TRUE(stream.write("abc", 3));
  // The length argument decides what is written, so a zero byte inside the data is kept rather
  // than ending it.
  EXPECT_TRUE(stream.write("\0defg", 5));
  EXPECT_TRUE(stream.write("", 0));
  stream.flush();
  EXPECT_EQ(stream.contents(), std::string("abc\0defg", 8));
  EXPECT_EQ(stream.takeContents(), std::string("abc\0defg", 8));
  // Taking the contents leaves the stream empty but usable: the next write starts a fresh buffer.
  EXPECT_EQ(stream.contents(), "");
  EXPECT_TRUE(stream.write("z", 1));
  EXPECT_EQ(stream.contents(), "z");
}

TEST(FileInputStream, RegularFile) {
  TempDir dir;
  std::string bytes = hundredBytes();
  writeFile(dir.file("data"), bytes);
  FileInputStream stream(dir.file("data"));
  EXPECT_TRUE(stream.isSeekable());
  EXPECT_EQ(stream.getTotalLength(), 100);

  uint32_t expected;
  std::memcpy(&expected, bytes.data() + 10, 4);
  ASSERT_TRUE(stream.setPosition(10));
  EXPECT_EQ(stream.peek(), expected);
  EXPECT_EQ(stream.getPosition(), 10);
  ASSERT_TRUE(stream.advanceBy(5));
  EXPECT_EQ(stream.getPosition(), 15);
  // 10 + 5 - 3 = 12. The moves follow a peek, so they also show that the four peeked bytes are not
  // counted as read.
  ASSERT_TRUE(stream.advanceBy(-3));
  EXPECT_EQ(readAll(stream), bytes.substr(12));

  // At the end, but no read has gone past it yet.
  ASSERT_TRUE(stream.setPosition(100));
  EXPECT_FALSE(stream.isExhausted());
  char buffer[4];
  EXPECT_EQ(stream.read(buffer, 4), 0);
  EXPECT_TRUE(stream.isExhausted());
  EXPECT_EQ(stream.read(buffer, -1), 0);
}

TEST(FileInputStream, PeekNearTheEndConsumesWhatItRead) {
  TempDir dir;
  std::string bytes = hundredBytes();
  writeFile(dir.file("data"), bytes);
  FileInputStream stream(dir.file("data"));
  ASSERT_TRUE(stream.setPosition(97));
  EXPECT_EQ(messageOf([&] { stream.peek(); }),
            "Failed to peek 4 bytes from file \"" + dir.file("data") + "\" at index 97.");
  // Three bytes were left and the failed peek used them up, so the position is 100 although the
  // message names 97. A memory stream stays where it was in this case.
  EXPECT_EQ(stream.getPosition(), 100);
}

TEST(FileInputStream, PipeKeepsPeekedBytes) {
  std::string bytes = hundredBytes();
  PipeSource source(bytes);
  FileInputStream stream(source.path());
  EXPECT_FALSE(stream.isSeekable());
  EXPECT_EQ(stream.getTotalLength(), -1);

  uint32_t first;
  std::memcpy(&first, bytes.data(), 4);
  EXPECT_EQ(stream.peek(), first);
  // The second peek must return the same bytes again, although a pipe cannot go back to them: the
  // stream has to keep what it took.
  EXPECT_EQ(stream.peek(), first);
  // Skipping inside the kept bytes works without seeking.
  EXPECT_TRUE(stream.advanceBy(1));
  char buffer[2];
  ASSERT_EQ(stream.read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), bytes.substr(1, 2));
  EXPECT_FALSE(stream.isExhausted());
  // One of the four kept bytes is still unread here, so the first chunk has to join it with bytes
  // that come from the pipe.
  EXPECT_EQ(readAll(stream), bytes.substr(3));
  EXPECT_TRUE(stream.isExhausted());
}

TEST(FileInputStream, PeekOnAShortPipeFails) {
  PipeSource source("ab");
  FileInputStream stream(source.path());
  // rfind with start position 0 can match only at the beginning, so this checks the prefix and
  // leaves the index at the end of the message open.
  EXPECT_EQ(messageOf([&] {
              stream.peek();
            }).rfind("Failed to peek 4 bytes from file \"" + source.path() + "\" at index ", 0),
            0u);
}

TEST(FileStreams, OpenFailures) {
  TempDir dir;
  EXPECT_EQ(messageOf([&] { FileInputStream stream(dir.file("missing")); }),
            "Failed to open file for reading: " + dir.file("missing"));
  // errno 2 means that no such path exists; missing parent directories are not created.
  EXPECT_EQ(messageOf([&] { FileOutputStream stream(dir.file("no/such/dir/file")); }),
            "Failed to open file for writing (errno 2): " + dir.file("no/such/dir/file"));
}

TEST(FileOutputStream, WritesCreateAndTruncate) {
  TempDir dir;
  // The old file is longer than the new text, so a stream that overwrote without truncating would
  // leave 50 bytes instead of 11.
  writeFile(dir.file("out"), std::string(50, 'x'));
  {
    FileOutputStream stream(dir.file("out"));
    EXPECT_TRUE(stream.write("hello ", 6));
    stream.flush();
    EXPECT_TRUE(stream.write("world", 5));
  }
  FileInputStream check(dir.file("out"));
  EXPECT_EQ(check.getTotalLength(), 11);
  EXPECT_EQ(readAll(check), "hello world");
}

// Writes `bytes` through saveToFile, throwing `failure` after the first half when it is set.
void save(const std::string& path, const std::string& bytes, bool failHalfway = false) {
  saveToFile(path, [&](const std::shared_ptr<OutputStream>& stream) {
    // Halving rounds down, so a one-byte string writes nothing first and its single byte second.
    const size_t half = bytes.size() / 2;
    if (!stream->write(bytes.data(), half)) throw std::runtime_error("write failed");
    if (failHalfway) throw std::runtime_error("stopped");
    if (!stream->write(bytes.data() + half, bytes.size() - half)) {
      throw std::runtime_error("write failed");
    }
  });
}

std::string contentsOf(const std::string& path) {
  FileInputStream stream(path);
  return readAll(stream);
}

size_t entriesIn(const std::string& directory) {
  size_t count = 0;
  // The iterator skips the "." and ".." entries, so an empty directory counts as 0 and a leftover
  // temporary file would show up.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(SaveToFile, ReplacesWholeOrKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("index.bin");
  save(path, hundredBytes());
  EXPECT_EQ(contentsOf(path), hundredBytes());
  // A failure part-way keeps the old bytes and leaves no temporary file.
  EXPECT_EQ(messageOf([&] { save(path, std::string(4000, 'n'), true); }), "stopped");
  EXPECT_EQ(contentsOf(path), hundredBytes());
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  // Shorter than what it replaces, so a tail of the old bytes would be noticed.
  save(path, "short");
  EXPECT_EQ(contentsOf(path), "short");
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(SaveToFile, AFailedFirstSaveLeavesNoFile) {
  TempDir dir;
  EXPECT_EQ(messageOf([&] { save(dir.file("new"), hundredBytes(), true); }), "stopped");
  // With no earlier file to keep, neither the target nor a temporary may remain.
  EXPECT_EQ(entriesIn(dir.path()), 0u);
}

TEST(SaveToFile, KeepsPermissionsAndLinks) {
  TempDir dir;
  const std::string path = dir.file("data");
  save(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(symlink(path.c_str(), dir.file("link").c_str()), 0);
  save(dir.file("link"), "new bytes");
  struct stat status;
  // lstat looks at the link itself and stat, below, at the file it points to. Replacing the link
  // by a new file would pass the content check but fail here.
  ASSERT_EQ(lstat(dir.file("link").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask drops the file type and keeps the permission bits, so the result can be compared with
  // the mode set before the save.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(contentsOf(path), "new bytes");
}

TEST(SaveToFile, ReportsFailuresWithThePath) {
  TempDir dir;
  EXPECT_EQ(messageOf([&] { save(dir.file("no/such/dir/file"), "x"); }),
            "Failed to open file for writing (errno 2): " + dir.file("no/such/dir/file"));
  EXPECT_EQ(messageOf([&] { save(dir.path(), "x"); }),
            "Failed to open file for writing (errno 21): " + dir.path());
  // A device that refuses the bytes fails at the latest when they are flushed.
  std::ifstream full("/dev/full");
  // Where the device does not exist the checks are skipped. On Linux every write to it fails for
  // lack of space.
  if (full.good()) {
    const std::string message = messageOf([&] { save("/dev/full", std::string(100000, 'x')); });
    EXPECT_NE(message.find("\"/dev/full\": No space left on device (errno 28)."), std::string::npos)
        << message;
    // Four bytes may sit in a buffer without any error from write, so the failure has to be
    // noticed when they are flushed and must still reach the caller.
    EXPECT_NE(messageOf([&] { save("/dev/full", "tiny"); }).find("No space left on device"),
              std::string::npos);
  }
}

TEST(FileInputStream, RefusesADirectory) {
  TempDir dir;
  // On Linux a directory can be opened for reading and fails only when read, so the constructor
  // has to detect it for the error to appear this early.
  EXPECT_EQ(messageOf([&] { FileInputStream stream(dir.path()); }),
            "Failed to read \"" + dir.path() + "\": it is a directory.");
}

}  // namespace
