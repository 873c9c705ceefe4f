// Loading damaged graph bodies: every check of the loader reached by a crafted buffer, truncation
// at every byte, and streams that cannot seek; the same checks on read-only views of the files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "mapped_file.h"
#include "persistence_test_util.h"
#include "platform_memory.h"
#include "stream_test_util.h"

namespace {

using namespace persistence_test;
using hnsw::EuclideanSpace;

// Two float dimensions and M = 4: records of 4 + 4 * 8 + 8 + 8 = 52 bytes (vector at 36, label at
// 44), upper-level lists of 4 + 4 * 4 = 20 bytes. Element 0 has level 2 and is the entry point,
// element 1 has level 1, elements 2 to 11 have level 0. The records end at 96 + 12 * 52 = 720;
// element 0's section (4 + 40 bytes) follows, then element 1's (4 + 20), then ten empty ones.
constexpr size_t kRecordBytes = 52;
constexpr size_t kRecordsEnd = 96 + 12 * kRecordBytes;
constexpr size_t kSection0 = kRecordsEnd;
constexpr size_t kBodyBytes = kRecordsEnd + 44 + 24 + 10 * 4;

// Within a record, byte 0 starts the 16-bit neighbor count, byte 2 holds the flags and byte 4
// starts the neighbor ids; recordAt(3) is 96 + 3 * 52 = 252.
size_t recordAt(size_t id) { return kRecords + id * kRecordBytes; }

// Gives each test a freshly built twelve-element graph and its saved bytes, whose layout is fixed
// enough that tests can patch single fields by offset. The seeds are constants, so a failure
// repeats.
class GraphCorrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    graph = std::make_unique<Graph>(&space, 12, 4, 32, 11);
    std::mt19937 random(3);
    // Kept so that the real value can go back before saving: the loader compares the stored
    // multiplier with M, and a saved 0 would make even the undamaged body unloadable.
    const double multiplier = graph->levelMultiplier_;
    for (int i = 0; i < 12; ++i) {
      // A multiplier of 0 draws level 0 only.
      graph->levelMultiplier_ = i < 2 ? multiplier : 0.0;
      std::vector<float> vector = randomVector(random, 2);
      // Levels 2 and 1 are passed explicitly for the first two elements; -1 leaves the level to
      // the draw, which the zero multiplier holds at 0. Labels run from 500 to 511.
      graph->addPoint(vector.data(), 500 + i, i == 0 ? 2 : i == 1 ? 1 : -1);
    }
    graph->levelMultiplier_ = multiplier;
    body = saveToString(*graph);
    // A fatal failure here keeps the test body from running, so no test patches offsets that do
    // not fit the saved bytes.
    ASSERT_EQ(body.size(), kBodyBytes);
    ASSERT_EQ(fieldAt<uint32_t>(body, kSection0), 40u);
    // Cases that overwrite the neighbor id at kSection0 + 8 need a list with at least one entry;
    // with a count of 0 that id would lie in an unused slot.
    ASSERT_GE(fieldAt<uint16_t>(body, kSection0 + 4), 1u) << "element 0 links to 1 on level 1";
  }

  // Copies bytes 724 to 762, skips byte 763 and goes on with element 1's section from 764. The
  // result has 827 bytes, and the later sections start where the shortened size says they do.
  std::string withoutSection0Byte() const {
    // Element 0's section shortened to 39 bytes, consistently, so only its size is wrong.
    std::string shortened = body.substr(0, kSection0);
    const uint32_t size = 39;
    shortened.append(reinterpret_cast<const char*>(&size), 4);
    shortened.append(body, kSection0 + 4, 39);
    shortened.append(body, kSection0 + 44, std::string::npos);
    return shortened;
  }

  // Declared before graph, which is given its address, so that it is destroyed after it.
  EuclideanSpace<float> space{2};
  std::unique_ptr<Graph> graph;
  std::string body;
};

// Takes the bytes by value, so each case damages its own copy and the fixture's body stays intact
// for the next.
template <typename Patch>
std::string patched(std::string bytes, Patch&& change) {
  change(bytes);
  return bytes;
}

// The exception class a case expects: std::runtime_error or std::domain_error. Neither derives
// from the other, so the two have to be told apart explicitly.
enum class Kind { Runtime, Domain };

struct Case {
  std::string name;
  std::string bytes;
  Kind kind;
  std::string message;
};

// Loads and returns the error message, checking the exception class; "(loaded)" when it loads.
std::string loadError(std::shared_ptr<InputStream> stream, hnsw::Space<float, float>* space,
                      Kind kind) {
  // A graph that loads is dropped at once, since only the error matters. An exception of the wrong
  // class gets a prefix, so comparing the text also checks the class. Other exception types pass
  // through to the caller.
  try {
    loadFromStream(stream, space);
  } catch (const std::domain_error& error) {
    return std::string(kind == Kind::Domain ? "" : "(domain_error) ") + error.what();
  } catch (const std::runtime_error& error) {
    return std::string(kind == Kind::Runtime ? "" : "(runtime_error) ") + error.what();
  }
  return "(loaded)";
}

const std::string kCorrupt = "Index seems to be corrupted or unsupported. ";
const std::string kLayout = "Index appears to contain corrupted data; ";

// Every check of the loader reached by a crafted body, with the loader's message for it.
std::vector<Case> everyCheckCases(const std::string& body, const std::string& withoutSection0Byte) {
  // Size of the undamaged body, 828, as it appears in messages. The case cut to 720 bytes spells
  // out its own total.
  const std::string total = std::to_string(kBodyBytes);
  // Damage is kept to what a case needs, because the loader stops at its first error. Several
  // cases use the nearest bad value: entry point 12 with 12 elements, capacity 11, a count of 9
  // where 8 fit.
  return {
      {"level 0 offset beyond the data",
       patched(body, [](std::string& b) { patch<uint64_t>(b, kLevel0Offset, kBodyBytes + 1); }),
       Kind::Domain,
       kLayout + "level 0 offset parameter (" + std::to_string(kBodyBytes + 1) +
           ") exceeded size of index file (" + total + ")."},
      {"entry point not an element",
       patched(body, [](std::string& b) { patch<uint32_t>(b, kEntryPoint, 12); }), Kind::Runtime,
       kCorrupt + "Entry point into HNSW data structure was at element index 12, but only 12 "
                  "elements are present in the index."},
      {"record size of another storage type",
       patched(body, [](std::string& b) { patch<uint64_t>(b, kRecordSize, 46); }), Kind::Domain,
       "Storage data type does not match the index data being loaded; expected 52 bytes per "
       "element, but loaded data contains 46 bytes per element. Data being loaded might not be a "
       "Brontel index, may be corrupt, or may be using a different storage data type."},
      {"records without any section", body.substr(0, kRecordsEnd), Kind::Runtime,
       kCorrupt + "Seeked to 720 bytes to read linked list, but resulting stream position was "
                  "720 (of total file size 720 bytes)."},
      {"section running past the end",
       patched(body, [](std::string& b) { patch<uint32_t>(b, kSection0, 0x7FFFFFF0); }),
       Kind::Runtime,
       kCorrupt +
           "Advancing to the next linked list requires 2147483632 additional bytes (from "
           "position 724), but index data only has " +
           total + " bytes in total."},
      {"one byte too many", body + "x", Kind::Runtime,
       kCorrupt + "After reading all linked lists, extra data remained at the end of the index."},
      {"records cut short after a walk that passed",
       patched(body.substr(0, 100),
               [](std::string& b) {
                 // The 100 bytes left are 96 of fixed fields plus 4, zeroed so they can pass as
                 // the size of an empty section. The one remaining element needs a 52-byte record,
                 // so reading the records finds only 4.
                 patch<uint64_t>(b, kElementCount, 1);
                 patch<uint32_t>(b, 96, 0);
               }),
       Kind::Runtime, "Tried to read 52 bytes from stream, but only received 4 bytes!"},
      {"entry point of level 0 while the highest level is 2",
       patched(body, [](std::string& b) { patch<uint32_t>(b, kEntryPoint, 5); }), Kind::Runtime,
       kCorrupt + "Entry point into HNSW data structure was at element index 5, but no linked "
                  "list was present at that index."},
      {"fixed field cut short", body.substr(0, 50), Kind::Runtime,
       "Failed to read 4 bytes from stream! Got 2."},
      // Checks that keep a loaded graph safe to use.
      {"M below 2", patched(body, [](std::string& b) { patch<uint64_t>(b, kM, 1); }), Kind::Runtime,
       kCorrupt + "M of 1 is outside the supported range of 2 to 32767."},
      {"M far too large",
       patched(body, [](std::string& b) { patch<uint64_t>(b, kM, uint64_t{1} << 62); }),
       Kind::Runtime,
       kCorrupt + "M of 4611686018427387904 is outside the supported range of 2 to 32767."},
      {"upper-level capacity other than M",
       patched(body, [](std::string& b) { patch<uint64_t>(b, kUpperDegree, 5); }), Kind::Runtime,
       kCorrupt +
           "Stored list capacities of 5 (upper levels) and 8 (level 0) do not match M of 4."},
      {"level-0 capacity other than 2 M",
       patched(body, [](std::string& b) { patch<uint64_t>(b, kBaseDegree, 6); }), Kind::Runtime,
       kCorrupt +
           "Stored list capacities of 4 (upper levels) and 6 (level 0) do not match M of 4."},
      {"level 0 offset inside the data",
       patched(body, [](std::string& b) { patch<uint64_t>(b, kLevel0Offset, 4); }), Kind::Domain,
       kLayout + "level 0 offset parameter (4) does not match the element record layout (expected "
                 "0)."},
      {"vector offset", patched(body, [](std::string& b) { patch<uint64_t>(b, kDataOffset, 40); }),
       Kind::Domain,
       kLayout + "data offset parameter (40) does not match the element record layout (expected "
                 "36)."},
      {"label offset", patched(body, [](std::string& b) { patch<uint64_t>(b, kLabelOffset, 40); }),
       Kind::Domain,
       kLayout + "label offset parameter (40) does not match the element record layout (expected "
                 "44)."},
      {"level multiplier of another M",
       patched(body, [](std::string& b) { patch<double>(b, kLevelMultiplier, 2.0); }),
       Kind::Runtime, kCorrupt + "Level multiplier 2.000000 does not match M of 4."},
      {"level multiplier not a number",
       patched(body,
               [](std::string& b) {
                 // Ordered comparisons with NaN are false, so a check that merely rejects a
                 // difference above some limit would let it through.
                 patch<double>(b, kLevelMultiplier, std::numeric_limits<double>::quiet_NaN());
               }),
       Kind::Runtime, kCorrupt + "Level multiplier nan does not match M of 4."},
      {"construction breadth below M",
       patched(body, [](std::string& b) { patch<uint64_t>(b, kEfConstruction, 3); }), Kind::Runtime,
       kCorrupt + "Construction candidate-list size 3 is below M of 4."},
      {"capacity beyond 32-bit ids",
       patched(body, [](std::string& b) { patch<uint64_t>(b, kCapacity, uint64_t{1} << 32); }),
       Kind::Runtime,
       kCorrupt + "Stored capacity of 4294967296 elements exceeds the largest possible capacity "
                  "of 4294967295 elements."},
      {"capacity below the element count",
       patched(body, [](std::string& b) { patch<uint64_t>(b, kCapacity, 11); }), Kind::Runtime,
       kCorrupt + "The index holds 12 elements, but its stored capacity is only 11 elements."},
      {"no elements but an entry point",
       patched(body.substr(0, kRecords),
               [](std::string& b) { patch<uint64_t>(b, kElementCount, 0); }),
       Kind::Runtime,
       kCorrupt + "An index without elements has no entry point and no levels, but entry point 0 "
                  "and highest level 2 were stored."},
      {"elements but no levels",
       patched(body, [](std::string& b) { patch<int32_t>(b, kMaxLevel, -1); }), Kind::Runtime,
       kCorrupt + "The highest level is stored as -1, but the index holds 12 elements."},
      {"section size not a multiple of the list size", withoutSection0Byte, Kind::Runtime,
       kCorrupt + "The linked lists of element 0 take 39 bytes, which is not a multiple of the "
                  "list size of 20 bytes."},
      {"highest level other than the entry point's",
       patched(body, [](std::string& b) { patch<int32_t>(b, kMaxLevel, 3); }), Kind::Runtime,
       kCorrupt + "The highest level is stored as 3, but the entry point at element index 0 has "
                  "level 2."},
      {"element above the highest level",
       patched(body,
               [](std::string& b) {
                 // Element 1 does have level 1, so entry point and highest level agree with each
                 // other and only element 0, with level 2, breaks the rule.
                 patch<int32_t>(b, kMaxLevel, 1);
                 patch<uint32_t>(b, kEntryPoint, 1);
               }),
       Kind::Runtime, kCorrupt + "Element 0 has level 2, above the highest level of 1."},
      {"level-0 count above the capacity",
       patched(body, [](std::string& b) { patch<uint16_t>(b, recordAt(3), 9); }), Kind::Runtime,
       kCorrupt + "Element 3 holds 9 neighbors on level 0, but lists on that level hold at most "
                  "8."},
      {"upper-level count above the capacity",
       patched(body, [](std::string& b) { patch<uint16_t>(b, kSection0 + 4, 5); }), Kind::Runtime,
       kCorrupt + "Element 0 holds 5 neighbors on level 1, but lists on that level hold at most "
                  "4."},
      {"neighbor beyond the elements",
       patched(body, [](std::string& b) { patch<uint32_t>(b, recordAt(3) + 4, 12); }),
       Kind::Runtime,
       kCorrupt + "Element 3 has neighbor 12 on level 0, but only 12 elements are present in the "
                  "index."},
      {"neighbor beyond the elements on an upper level",
       patched(body, [](std::string& b) { patch<uint32_t>(b, kSection0 + 8, 0xFFFFFFFF); }),
       Kind::Runtime,
       kCorrupt + "Element 0 has neighbor 4294967295 on level 1, but only 12 elements are "
                  "present in the index."},
      {"upper-level neighbor without that level",
       patched(body, [](std::string& b) { patch<uint32_t>(b, kSection0 + 8, 7); }), Kind::Runtime,
       kCorrupt + "Element 0 has neighbor 7 on level 1, but that element only reaches level 0."},
      {"element linked to itself",
       patched(body, [](std::string& b) { patch<uint32_t>(b, recordAt(3) + 4, 3); }), Kind::Runtime,
       kCorrupt + "Element 3 is its own neighbor on level 0."},
  };
}

// The whole text is compared, so this also pins the numbers in each message. A case that loads
// yields "(loaded)" and fails by the same comparison.
TEST_F(GraphCorrupt, EveryCheckOnAMemoryStream) {
  for (const Case& c : everyCheckCases(body, withoutSection0Byte())) {
    EXPECT_EQ(loadError(std::make_shared<MemoryInputStream>(c.bytes), &space, c.kind), c.message)
        << c.name;
  }
}

// The loader's message for the file at `path`, read through stdio and through a read-only view of
// it; a view runs the loader's checks over the mapped file and must refuse alike, word for word,
// without reading outside the mapping.
std::pair<std::string, std::string> fileAndViewErrors(const std::string& path,
                                                      hnsw::Space<float, float>* space, Kind kind) {
  return {loadError(std::make_shared<FileInputStream>(path), space, kind),
          loadError(std::make_shared<brontel::MappedInputStream>(brontel::MappedFile::open(path)),
                    space, kind)};
}

TEST_F(GraphCorrupt, EveryCheckOnAView) {
  TempDir directory;
  int n = 0;
  for (const Case& c : everyCheckCases(body, withoutSection0Byte())) {
    const std::string path = directory.file("case" + std::to_string(n++));
    writeFile(path, c.bytes);
    const auto [fromFile, fromView] = fileAndViewErrors(path, &space, c.kind);
    // Needed beside the comparison below, which would also hold if both roads wrongly accepted the
    // bytes.
    EXPECT_NE(fromView, "(loaded)") << c.name;
    EXPECT_EQ(fromView, fromFile) << c.name;
    // A file seeks past its end where memory cannot: only the walk over records cut short tells
    // the two apart.
    if (c.name != "records cut short after a walk that passed") {
      EXPECT_EQ(fromView, c.message) << c.name;
    }
  }
}

TEST_F(GraphCorrupt, ChecksOnAStreamThatCannotSeek) {
  // Without seeking, sizes are checked against the bytes that remain, so some messages differ from
  // those above. Twelve records need 12 * 52 = 624 bytes; after element 0's size field 828 - 720 -
  // 4 = 104 bytes are left; cutting the last byte leaves 3 of element 11's four.
  const std::vector<Case> cases = {
      {"records cut short", body.substr(0, kRecords + 10), Kind::Runtime,
       "Tried to read 624 bytes from stream, but only received 10 bytes!"},
      {"section running past the end",
       patched(body, [](std::string& b) { patch<uint32_t>(b, kSection0, 0x7FFFFFF0); }),
       Kind::Runtime,
       kCorrupt + "The linked lists of element 0 need 2147483632 bytes, but only " +
           std::to_string(kBodyBytes - kSection0 - 4) + " bytes of index data remain."},
      {"last size field cut short", body.substr(0, kBodyBytes - 1), Kind::Runtime,
       kCorrupt + "The linked lists of element 11 need 4 bytes, but only 3 bytes of index data "
                  "remain."},
      {"one byte too many", body + "x", Kind::Runtime,
       kCorrupt + "After reading all linked lists, extra data remained at the end of the index."},
      {"section size not a multiple of the list size", withoutSection0Byte(), Kind::Runtime,
       kCorrupt + "The linked lists of element 0 take 39 bytes, which is not a multiple of the "
                  "list size of 20 bytes."},
      {"records without any section", body.substr(0, kRecordsEnd), Kind::Runtime,
       kCorrupt + "The linked lists of element 0 need 4 bytes, but only 0 bytes of index data "
                  "remain."},
  };
  for (const Case& c : cases) {
    // A pipe delivers its bytes once, so each case needs a source of its own.
    PipeSource source(c.bytes);
    EXPECT_EQ(loadError(std::make_shared<FileInputStream>(source.path()), &space, c.kind),
              c.message)
        << c.name;
  }
}

TEST_F(GraphCorrupt, CapacityBeyondMemoryIsRefusedBeforeAllocating) {
  // 4294967295 * 52 = 223338299340 bytes; with a 64-bit size_t the product does not wrap.
  const size_t bytes = size_t{0xFFFFFFFF} * kRecordBytes;
  // With more than twice that much memory the allocation could succeed, so the refusal cannot be
  // expected there.
  if (platform::physicalMemoryBytes() / 2 > bytes) GTEST_SKIP() << "machine too large";
  // The largest capacity that 32-bit ids permit: one more is refused by the capacity check, so
  // this value gets through to the allocation.
  std::string huge =
      patched(body, [](std::string& b) { patch<uint64_t>(b, kCapacity, 0xFFFFFFFF); });
  EXPECT_EQ(loadError(std::make_shared<MemoryInputStream>(huge), &space, Kind::Runtime),
            "Not enough memory: loadIndex failed to allocate level0 (" + std::to_string(bytes) +
                " bytes)");
}

// Each cut from 0 to 827 bytes must be refused by memory, file and view. Inside the 96 bytes of
// fixed fields the exact message is known; beyond them only refusal, and equal text for file and
// view, is required.
TEST_F(GraphCorrupt, TruncationAtEveryByte) {
  // Fixed fields: six of 8 bytes, two of 4, five of 8.
  std::vector<std::pair<size_t, size_t>> fields;
  // Collects 13 pairs of offset and width that end at 96. The width advances the offset, so
  // kMaxLevel and kEntryPoint must be hit exactly.
  for (size_t offset = 0; offset < kRecords;) {
    const size_t width = offset == kMaxLevel || offset == kEntryPoint ? 4 : 8;
    fields.emplace_back(offset, width);
    offset += width;
  }
  TempDir directory;
  // One path serves all cuts. loadError keeps neither its stream nor a loaded graph, so the file
  // can be rewritten for the next cut.
  const std::string viewed = directory.file("cut");
  for (size_t cut = 0; cut < kBodyBytes; ++cut) {
    const std::string prefix = body.substr(0, cut);
    std::string expected;
    for (const auto& field : fields) {
      // A cut of 50 falls in the field at 48 with width 4, giving "Failed to read 4 bytes from
      // stream! Got 2." A cut at a field's start reports 0; from 96 on no field matches and
      // expected stays empty.
      if (cut >= field.first && cut < field.first + field.second) {
        expected = "Failed to read " + std::to_string(field.second) + " bytes from stream! Got " +
                   std::to_string(cut - field.first) + ".";
      }
    }
    const std::string fromMemory =
        loadError(std::make_shared<MemoryInputStream>(prefix), &space, Kind::Runtime);
    EXPECT_NE(fromMemory, "(loaded)") << "cut at " << cut;
    if (!expected.empty()) {
      EXPECT_EQ(fromMemory, expected) << "cut at " << cut;
    }
    // A view of the same bytes as a file: refused as loading the file is.
    writeFile(viewed, prefix);
    const auto [fromFile, fromView] = fileAndViewErrors(viewed, &space, Kind::Runtime);
    EXPECT_NE(fromView, "(loaded)") << "cut at " << cut;
    EXPECT_EQ(fromView, fromFile) << "cut at " << cut;
    // Streaming the same bytes through a pipe takes the other road; every seventh cut keeps the
    // test quick.
    if (cut % 7 == 0 || cut + 1 == kBodyBytes) {
      // The last cut, 827, is not a multiple of seven and is named in the condition: it lacks just
      // the final byte of element 11's size field.
      PipeSource source(prefix);
      const std::string fromPipe =
          loadError(std::make_shared<FileInputStream>(source.path()), &space, Kind::Runtime);
      EXPECT_NE(fromPipe, "(loaded)") << "cut at " << cut;
      if (!expected.empty()) {
        EXPECT_EQ(fromPipe, expected) << "cut at " << cut;
      }
    }
  }
}

TEST_F(GraphCorrupt, SpecifiedOddRecordsStillLoad) {
  // A label stored twice maps to the later element; unused flag bits are carried, not judged.
  std::string duplicate = patched(body, [](std::string& b) {
    // Element 4 takes the label of element 9, 500 + 9, and loses its own, 504, so the map ends up
    // with eleven entries for twelve elements.
    patch<uint64_t>(b, recordAt(4) + 44, 509);
    // The delete mark is bit 0 of this byte: 0x06 leaves it clear on element 6, while 0x01 marks
    // element 8.
    b[recordAt(6) + 2] = 0x06;
    b[recordAt(8) + 2] = 0x01;
  });
  std::unique_ptr<Graph> loaded = loadFromString(duplicate, &space);
  EXPECT_EQ(loaded->labelMap_.size(), 11u);
  EXPECT_EQ(loaded->labelMap_.at(509), 9u);
  EXPECT_EQ(loaded->deletedCount_, 1u);
  EXPECT_FALSE(loaded->hasDeleteMark(6));
  // Saving must give back the input byte for byte, including the spare flag bits and the label
  // that lost its place in the map.
  EXPECT_EQ(saveToString(*loaded), duplicate);
}

TEST_F(GraphCorrupt, RandomDamageNeverYieldsAnUnsoundGraph) {
  // mt19937 yields the same sequence for a given seed on every implementation, so a reported round
  // number can be replayed.
  std::mt19937 random(17);
  int loaded = 0;
  for (int round = 0; round < 1000; ++round) {
    std::string damaged = body;
    const int flips = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < flips; ++i) {
      // The mask is 1 to 255, never 0, so a flip changes its byte; only a later flip on the same
      // byte can undo it.
      damaged[random() % damaged.size()] ^= static_cast<char>(1 + random() % 255);
    }
    std::unique_ptr<Graph> graph;
    try {
      // Room for one more element, whatever capacity the damage left.
      graph = loadFromString(damaged, &space, 13);
    } catch (const std::exception&) {
      // Refusal is a correct outcome for damaged bytes, whichever check raised it.
      continue;
    }
    ++loaded;
    std::unordered_set<size_t> labels;
    for (hnsw::tableint id = 0; id < graph->cur_element_count; ++id)
      labels.insert(graph->labelOf(id));
    // A repeated label leaves the label map with fewer entries than there are elements, so such a
    // graph is set aside before the integrity check.
    if (labels.size() != graph->cur_element_count) continue;  // duplicate labels are accepted
    std::vector<std::string> problems = hnsw::checkGraphIntegrity(*graph);
    // Ends the test before the search and the insertion follow links already known to be wrong.
    ASSERT_TRUE(problems.empty()) << problems.front() << " in round " << round;
    const float query[2] = {0.25f, -0.5f};
    graph->searchKnn(query, 3);
    // Uses the thirteenth place; the label lies outside 500 to 511, so with undamaged labels this
    // is an insertion, not an update. It writes new links into the loaded lists, hence the second
    // integrity check.
    graph->addPoint(query, 99999);
    EXPECT_TRUE(hnsw::checkGraphIntegrity(*graph).empty());
  }
  // Damage inside vectors, labels and spare bytes still loads.
  EXPECT_GT(loaded, 0);
}

}  // namespace
