/*
 * Fixes the 19-byte index header and the errors of its reader, by writing headers to memory,
 * changing or cutting the bytes and giving them to readIndexHeader. The reader peeks at the four
 * magic bytes and returns null, with nothing consumed, when they differ; otherwise it reads the
 * fields in order and stops right before the body. Unsupported versions and unusable norms raise
 * std::domain_error, while short reads and failed writes raise std::runtime_error. The exact
 * messages are compared, so a change of wording has to be made here too.
 */
#include "metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "binary_io.h"
#include "stream_test_util.h"

namespace {

using brontel::Metadata::V1;

std::string serialized(V1& header) {
  auto out = std::make_shared<MemoryOutputStream>();
  header.serializeToStream(out);
  return out->contents();
}

// 4 bytes of magic, 4 of version and 11 zeros make the full 19, so a refusal comes from the
// version and not from a short header. The version is copied in the machine's own byte order.
std::string headerWithVersion(int32_t version) {
  std::string bytes = "BRON";
  bytes.append(reinterpret_cast<const char*>(&version), 4);
  bytes.append(11, '\0');
  return bytes;
}

// Refuses each write, so the first one whose result is checked raises the error.
class FailingOutputStream : public OutputStream {
 public:
  void flush() override {}
  bool write(const char*, unsigned long long) override { return false; }
};

TEST(Metadata, ByteLayout) {
  V1 header(128, SpaceType::Euclidean, StorageDataType::Float32, 0.0f, false);
  // Byte 4 starts the version, 1; byte 8 the dimensions, 0x80 for 128; byte 12 is the space and
  // byte 13 the storage type, 0x20. The length 19 is given explicitly because a string built from
  // the pointer alone would end at the first zero.
  const unsigned char expected[] = {'B', 'R', 'O', 'N',  1, 0, 0, 0, 0x80, 0,
                                    0,   0,   0,   0x20, 0, 0, 0, 0, 0};
  EXPECT_EQ(serialized(header), std::string(reinterpret_cast<const char*>(expected), 19));

  // All the fields are non-zero here, so a field written to the wrong place shows up. The negative
  // dimension checks that the sign survives.
  V1 other(-2, SpaceType::Cosine, StorageDataType::E4M3, 1.5f, true);
  std::string bytes = serialized(other);
  ASSERT_EQ(bytes.size(), 19u);
  int32_t dimensions;
  std::memcpy(&dimensions, bytes.data() + 8, 4);
  EXPECT_EQ(dimensions, -2);
  // The numbers 2 for Cosine and 48 for E4M3 are part of the file format; renumbering the enums
  // would change what saved indexes mean.
  EXPECT_EQ(bytes[12], 2);
  EXPECT_EQ(bytes[13], 48);
  // The norm starts at offset 14, which is not a multiple of 4, so it is copied out instead of
  // being read through a float pointer.
  float norm;
  std::memcpy(&norm, bytes.data() + 14, 4);
  EXPECT_EQ(norm, 1.5f);
  EXPECT_EQ(bytes[18], 1);
}

TEST(Metadata, RoundTripLeavesTheBodyInPlace) {
  const std::vector<V1> cases = {
      V1(128, SpaceType::Euclidean, StorageDataType::Float32, 0.0f, false),
      V1(3, SpaceType::InnerProduct, StorageDataType::Float8, 12.25f, true),
      V1(1, SpaceType::Cosine, StorageDataType::E4M3, 0.0f, false),
  };
  // Taken by value because serialized() needs a header it may modify and the list is const.
  for (V1 original : cases) {
    auto stream = std::make_shared<MemoryInputStream>(serialized(original) + "body");
    std::unique_ptr<V1> loaded = readIndexHeader(stream);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->numDimensions, original.numDimensions);
    EXPECT_EQ(loaded->spaceType, original.spaceType);
    EXPECT_EQ(loaded->storageDataType, original.storageDataType);
    EXPECT_EQ(loaded->largestNorm, original.largestNorm);
    EXPECT_EQ(loaded->innerProductTransform, original.innerProductTransform);
    // Reading even one byte too many would take it from the body, whose reader starts at this
    // position.
    EXPECT_EQ(stream->getPosition(), 19);
  }
}

TEST(Metadata, AnyNonZeroTransformByteIsTrue) {
  V1 header(4, SpaceType::InnerProduct, StorageDataType::Float32, 0.0f, false);
  std::string bytes = serialized(header);
  // The reader has to compare the byte with zero. A test for 1 would turn 7 into false, and
  // copying 7 straight into a bool is undefined behaviour.
  bytes[18] = 7;
  std::unique_ptr<V1> loaded = readIndexHeader(std::make_shared<MemoryInputStream>(bytes));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->innerProductTransform);
}

TEST(Metadata, NoMagicConsumesNothing) {
  // Differs from the magic in the fourth byte alone, so all four have to be compared.
  auto stream = std::make_shared<MemoryInputStream>(std::string("BROM1234"));
  EXPECT_EQ(readIndexHeader(stream), nullptr);
  EXPECT_EQ(stream->getPosition(), 0);

  // With fewer than 4 bytes the peek itself fails, so the caller gets an exception and not the
  // null that stands for a body without a header.
  auto tooShort = std::make_shared<MemoryInputStream>(std::string("BRO"));
  try {
    readIndexHeader(tooShort);
    FAIL() << "expected the peek error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to peek 4 bytes from memory stream at index 0.");
  }
}

TEST(Metadata, HeaderAndBareBodyFromAPipe) {
  V1 header(5, SpaceType::Cosine, StorageDataType::Float8, 0.0f, false);
  {
    PipeSource source(serialized(header) + "rest");
    auto stream = std::make_shared<FileInputStream>(source.path());
    std::unique_ptr<V1> loaded = readIndexHeader(stream);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->numDimensions, 5);
    char rest[5] = {};
    // Asks for one byte more than is left: the 4 returned show that the body is complete and that
    // nothing follows it.
    EXPECT_EQ(stream->read(rest, 5), 4);
    EXPECT_EQ(std::string(rest, 4), "rest");
  }
  {
    // A pipe cannot be rewound, so the peeked bytes have to be kept by the stream and handed out
    // again. All 11 bytes arrive, the first 4 included.
    PipeSource source("a bare body");
    auto stream = std::make_shared<FileInputStream>(source.path());
    EXPECT_EQ(readIndexHeader(stream), nullptr);
    char body[16] = {};
    EXPECT_EQ(stream->read(body, 16), 11);
    EXPECT_EQ(std::string(body, 11), "a bare body");
  }
}

TEST(Metadata, UnsupportedVersions) {
  const std::string newer =
      " A newer version of the Brontel library may be able to read this index.";
  const std::string corrupt = " This index may be corrupted (or not a Brontel index).";
  // The sentence changes between 19 and 20. The comparison is signed, so -1 and INT32_MIN fall on
  // the low side and count as newer, although both are shown as unsigned hexadecimal.
  const struct {
    int32_t version;
    std::string shown;
    std::string sentence;
  } cases[] = {
      {2, "0x2", newer},
      {19, "0x13", newer},
      {0, "0x0", newer},
      {-1, "0xffffffff", newer},
      {20, "0x14", corrupt},
      {0x100, "0x100", corrupt},
      {INT32_MIN, "0x80000000", newer},
  };
  for (const auto& c : cases) {
    try {
      readIndexHeader(std::make_shared<MemoryInputStream>(headerWithVersion(c.version)));
      ADD_FAILURE() << "version " << c.version << " was accepted";
    } catch (const std::domain_error& error) {
      EXPECT_EQ(error.what(),
                "Unable to parse version of Brontel index file; found unsupported version \"" +
                    c.shown + "\"." + c.sentence);
    }
  }
}

TEST(Metadata, TruncationAtEveryByte) {
  // Field boundaries after the magic: version, numDimensions, spaceType, storageDataType,
  // largestNorm, innerProductTransform.
  const struct {
    int start;
    int width;
  } fields[] = {{4, 4}, {8, 4}, {12, 1}, {13, 1}, {14, 4}, {18, 1}};
  V1 header(9, SpaceType::InnerProduct, StorageDataType::Float32, 2.0f, true);
  std::string bytes = serialized(header);
  // Shorter cuts would already fail in the peek. A cut at 10 leaves 2 of the 4 bytes of
  // numDimensions, so the message says 4 and 2; a cut at 12 falls between fields and says 1 and 0.
  for (int cut = 4; cut < 19; ++cut) {
    int start = 0, width = 0;
    for (const auto& field : fields) {
      // The end is exclusive, so a cut on a boundary belongs to the field that starts there, and
      // exactly one field matches.
      if (cut >= field.start && cut < field.start + field.width) {
        start = field.start;
        width = field.width;
      }
    }
    try {
      readIndexHeader(std::make_shared<MemoryInputStream>(bytes.substr(0, cut)));
      ADD_FAILURE() << "a header cut at " << cut << " was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), "Failed to read " + std::to_string(width) +
                                  " bytes from stream! Got " + std::to_string(cut - start) + ".")
          << "cut at " << cut;
    }
  }
}

TEST(Metadata, WriteFailureNamesTheVersionField) {
  V1 header(3, SpaceType::Euclidean, StorageDataType::Float32, 0.0f, false);
  try {
    header.serializeToStream(std::make_shared<FailingOutputStream>());
    FAIL() << "expected a write error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to write 4 bytes to stream!");
  }
}

TEST(BinaryIO, WidthsAndShortReads) {
  auto out = std::make_shared<MemoryOutputStream>();
  // The type of the argument decides the width, hence the casts: 1 + 8 + 8 bytes make the 17
  // checked below. The large number therefore begins at byte 1.
  writeBinary(out, static_cast<uint8_t>(0xAB));
  writeBinary(out, static_cast<uint64_t>(0x0102030405060708ull));
  writeBinary(out, 0.5);
  std::string bytes = out->contents();
  ASSERT_EQ(bytes.size(), 17u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x08);  // least significant byte first
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 0x01);

  auto in = std::make_shared<MemoryInputStream>(bytes);
  uint8_t small = 0;
  uint64_t large = 0;
  double real = 0;
  readBinary(in, small);
  readBinary(in, large);
  readBinary(in, real);
  EXPECT_EQ(small, 0xAB);
  EXPECT_EQ(large, 0x0102030405060708ull);
  EXPECT_EQ(real, 0.5);
  try {
    // All 17 bytes have been used up, so the read gets 0 of the 8 it wants and must throw instead
    // of leaving the old value in place.
    readBinary(in, large);
    FAIL() << "expected a read error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to read 8 bytes from stream! Got 0.");
  }
}

TEST(Metadata, RefusesAnUnusableInnerProductNorm) {
  struct Case {
    SpaceType space;
    float norm;
    const char* shown;  // nullptr: accepted
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 0 is allowed and 1.8e19 lies just under the limit. NaN needs care: every ordered comparison
  // with it is false, so a check that only asks whether the norm is too small or too large would
  // let it pass.
  const Case cases[] = {
      {SpaceType::InnerProduct, 0.0f, nullptr},
      {SpaceType::InnerProduct, 1.8e19f, nullptr},
      {SpaceType::InnerProduct, std::nanf(""), "nan"},
      {SpaceType::InnerProduct, inf, "inf"},
      {SpaceType::InnerProduct, 3.4e38f, "3.4e+38"},
      {SpaceType::InnerProduct, -1.0f, "-1"},
      // Other spaces never use the norm.
      {SpaceType::Euclidean, std::nanf(""), nullptr},
  };
  for (const Case& c : cases) {
    V1 header(4, c.space, StorageDataType::Float32, c.norm, true);
    // Building and writing the header does not check the norm; the refusal comes from the reader.
    auto stream = std::make_shared<MemoryInputStream>(serialized(header));
    if (c.shown == nullptr) {
      EXPECT_NE(readIndexHeader(stream), nullptr);
      continue;
    }
    try {
      readIndexHeader(stream);
      ADD_FAILURE() << "accepted " << c.shown;
    } catch (const std::domain_error& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("Index seems to be corrupted or unsupported. The largest vector norm "
                            "in its header (") +
                    c.shown + ") must be a finite number from 0 to 1.8446743e+19.");
    }
  }
}

}  // namespace
