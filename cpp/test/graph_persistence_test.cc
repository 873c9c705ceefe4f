/*
 * Saves graphs and loads them back through memory, files and pipes, and compares the results field
 * by field and byte by byte. Helpers build a graph, turn it into a string of bytes and load that
 * string again; expectSameGraph then compares both graphs and expectSound runs the integrity
 * checker. Some tests read single fields at fixed offsets, so a change of the saved layout shows
 * up at once. The rest cover the choice of capacity, search only loading, mismatched storage and
 * failing writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "index_factory.h"
#include "persistence_test_util.h"
#include "stream_test_util.h"
#include "typed_index.h"

namespace {

using namespace persistence_test;
using hnsw::EuclideanSpace;
using hnsw::tableint;

// A float space that claims one byte per dimension, as the one-byte storage types do.
class OneBytePerDimensionSpace : public hnsw::Space<float, float> {
 public:
  explicit OneBytePerDimensionSpace(size_t dimensions) : dimensions_(dimensions) {}
  size_t get_data_size() override { return dimensions_; }
  // There is no distance function, so this space serves only where the load fails before any
  // distance is needed.
  hnsw::DistanceFunction<float, float> get_dist_func() override { return nullptr; }
  size_t get_dist_func_param() override { return dimensions_; }

 private:
  size_t dimensions_;
};

class FailingAfter : public OutputStream {
 public:
  explicit FailingAfter(int allowedWrites) : allowed_(allowedWrites) {}
  void flush() override {}
  // The counter is compared before it drops: with 2 allowed, two writes succeed, and the third and
  // later ones fail.
  bool write(const char*, unsigned long long) override { return allowed_-- > 0; }

 private:
  int allowed_;
};

void expectSound(const Graph& graph) {
  std::vector<std::string> problems = hnsw::checkGraphIntegrity(graph);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
}

void expectSameGraph(const Graph& loaded, const Graph& original) {
  EXPECT_EQ(loaded.cur_element_count, original.cur_element_count);
  EXPECT_EQ(loaded.M_, original.M_);
  EXPECT_EQ(loaded.upperDegree_, original.upperDegree_);
  EXPECT_EQ(loaded.baseDegree_, original.baseDegree_);
  EXPECT_EQ(loaded.efConstruction_, original.efConstruction_);
  EXPECT_EQ(loaded.levelMultiplier_, original.levelMultiplier_);
  EXPECT_EQ(loaded.maxLevel_, original.maxLevel_);
  EXPECT_EQ(loaded.entryPoint_, original.entryPoint_);
  EXPECT_EQ(loaded.recordSize_, original.recordSize_);
  EXPECT_EQ(loaded.dataOffset_, original.dataOffset_);
  EXPECT_EQ(loaded.labelOffset_, original.labelOffset_);
  EXPECT_EQ(loaded.upperListSize_, original.upperListSize_);
  EXPECT_EQ(loaded.baseListSize_, original.baseListSize_);
  EXPECT_EQ(loaded.deletedCount_, original.deletedCount_);
  // The search width is compared with 10 rather than with the original's value. Capacity is not
  // compared at all, since a load may ask for a different one.
  EXPECT_EQ(loaded.ef_, 10u);
  // The comparison ends after the stored elements. Records hold links, flags, vector and label, so
  // this one check covers all four.
  ASSERT_EQ(std::memcmp(loaded.baseLayer_, original.baseLayer_,
                        original.cur_element_count * original.recordSize_),
            0);
  for (tableint id = 0; id < original.cur_element_count; ++id) {
    // This has to stop the helper on a mismatch, because the level gives the number of bytes
    // compared next.
    ASSERT_EQ(loaded.levels_[id], original.levels_[id]) << "element " << id;
    // Elements on level 0 have no upper lists to compare.
    if (original.levels_[id] > 0) {
      EXPECT_EQ(std::memcmp(loaded.upperLists_[id], original.upperLists_[id],
                            original.levels_[id] * original.upperListSize_),
                0)
          << "element " << id;
    }
  }
}

std::vector<std::pair<float, size_t>> nearest(Graph& graph, const std::vector<float>& query,
                                              size_t k) {
  return graph.searchKnnCloserFirst(query.data(), k);
}

TEST(GraphPersistence, ByteLayoutOfThreeLevelZeroElements) {
  EuclideanSpace<float> space(2);
  Graph graph(&space, 5, 16, 40, 3);
  const float vectors[3][2] = {{0.0f, 1.0f}, {2.0f, 3.0f}, {-4.0f, 0.5f}};
  for (int i = 0; i < 3; ++i) graph.addPoint(vectors[i], 70 + i);
  // Levels are drawn at random, and an upper list would lengthen a section and break the sizes
  // expected below.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(graph.levels_[i], 0) << "fixture needs level 0 only";

  const std::string body = saveToString(graph);
  // Fixed block, three records of 4 + 4 * 32 + 2 * 4 + 8 bytes, three empty sections.
  ASSERT_EQ(body.size(), 96u + 3 * 148 + 3 * 4);
  // The fixed block has 13 fields: eleven of 8 bytes and, at offsets 48 and 52, two of 4 bytes,
  // which makes 88 + 8 = 96.
  EXPECT_EQ(fieldAt<uint64_t>(body, 0), 0u);
  EXPECT_EQ(fieldAt<uint64_t>(body, 8), 5u);
  EXPECT_EQ(fieldAt<uint64_t>(body, 16), 3u);
  EXPECT_EQ(fieldAt<uint64_t>(body, 24), 148u);
  EXPECT_EQ(fieldAt<uint64_t>(body, 32), 140u);
  EXPECT_EQ(fieldAt<uint64_t>(body, 40), 132u);
  EXPECT_EQ(fieldAt<int32_t>(body, 48), 0);
  EXPECT_EQ(fieldAt<uint32_t>(body, 52), 0u);
  EXPECT_EQ(fieldAt<uint64_t>(body, 56), 16u);
  EXPECT_EQ(fieldAt<uint64_t>(body, 64), 32u);
  EXPECT_EQ(fieldAt<uint64_t>(body, 72), 16u);
  EXPECT_EQ(fieldAt<double>(body, 80), 1.0 / std::log(16.0));
  EXPECT_EQ(fieldAt<uint64_t>(body, 88), 40u);
  for (int i = 0; i < 3; ++i) {
    // Record 1 starts at 96 + 148 = 244, so its vector is at 376 and its label at 384.
    const size_t record = 96 + 148 * i;
    EXPECT_EQ(fieldAt<uint64_t>(body, record + 140), 70u + i);
    EXPECT_EQ(fieldAt<float>(body, record + 132), vectors[i][0]);
    EXPECT_EQ(fieldAt<float>(body, record + 136), vectors[i][1]);
    EXPECT_EQ(body[record + 2], 0) << "flags";
    EXPECT_EQ(fieldAt<uint16_t>(body, record), 2u) << "each links to the other two";
    // Each element has a 4-byte section size after the records. With three records these sizes lie
    // at 540, 544 and 548 and are zero, since no element has upper lists.
    EXPECT_EQ(fieldAt<uint32_t>(body, 96 + 3 * 148 + 4 * i), 0u);
  }
}

TEST(GraphPersistence, UpperLevelSection) {
  EuclideanSpace<float> space(3);
  std::unique_ptr<Graph> graph = buildGraph(&space, 20, 16, 0, 2);
  const std::string body = saveToString(*graph);
  // Element 0 comes first: its section follows the records directly.
  const size_t section = 96 + 20 * graph->recordSize_;
  // An upper list takes 4 bytes plus 16 ids of 4 bytes, 68 in total, and element 0 has one for
  // each of its two upper levels.
  ASSERT_EQ(fieldAt<uint32_t>(body, section), 2u * 68);
  // The lists start after the 4-byte section size.
  EXPECT_EQ(std::memcmp(body.data() + section + 4, graph->upperLists_[0], 136), 0);

  std::unique_ptr<Graph> loaded = loadFromString(body, &space);
  EXPECT_EQ(loaded->levels_[0], 2);
  EXPECT_EQ(loaded->maxLevel_, 2);
  EXPECT_EQ(loaded->entryPoint_, 0u);
  expectSameGraph(*loaded, *graph);
  expectSound(*loaded);
}

TEST(GraphPersistence, RoundTripKeepsEverything) {
  EuclideanSpace<float> space(8);
  std::unique_ptr<Graph> graph = buildGraph(&space, 300, 6, 400, 3);
  // Deletion marks go into the records; set a few by hand.
  for (tableint id : {5u, 17u, 150u}) {
    // Setting the bit directly bypasses markDelete, so the counter has to be raised by hand or the
    // graph would be unsound.
    graph->baseListOf(id)[Graph::kFlagsByte] |= Graph::kDeleteMarkBit;
    ++graph->deletedCount_;
  }
  const std::string body = saveToString(*graph);
  std::unique_ptr<Graph> loaded = loadFromString(body, &space);
  expectSameGraph(*loaded, *graph);
  expectSound(*loaded);
  EXPECT_EQ(loaded->capacity_, 400u);
  EXPECT_EQ(loaded->deletedCount_, 3u);
  EXPECT_EQ(loaded->labelMap_, graph->labelMap_);

  std::mt19937 random(99);
  for (int q = 0; q < 20; ++q) {
    std::vector<float> query = randomVector(random, 8);
    std::vector<std::pair<float, size_t>> found = nearest(*loaded, query, 10);
    // Distances and labels must agree exactly, since both graphs hold the same links and vectors.
    EXPECT_EQ(found, nearest(*graph, query, 10));
    for (const auto& hit : found) {
      // 1005 and 1017 are the labels of the marked elements 5 and 17.
      EXPECT_NE(hit.second, 1005u);
      EXPECT_NE(hit.second, 1017u);
    }
  }
  // Saving the loaded graph gives the same bytes.
  EXPECT_EQ(saveToString(*loaded), body);

  // The loaded graph takes new elements and stays sound.
  for (int i = 0; i < 50; ++i) {
    std::vector<float> vector = randomVector(random, 8);
    // Fifty more elements bring the count to 350, within the loaded capacity of 400, so no resize
    // is needed.
    loaded->addPoint(vector.data(), 5000 + i);
  }
  EXPECT_EQ(loaded->cur_element_count, 350u);
  expectSound(*loaded);
}

// Record blocks of at least 32 MB have their pages faulted in by several threads before they are
// read; every byte must still be the one saved, from a file and from memory.
TEST(GraphPersistence, LargeRecordBlockRoundTrips) {
  constexpr size_t kDimensions = 1 << 20;  // 4 MB vectors: 9 of them make a 36 MB block
  EuclideanSpace<float> space(kDimensions);
  std::unique_ptr<Graph> graph = buildGraph(&space, 9, 4);
  const std::string body = saveToString(*graph);
  // Without this check a smaller record layout could drop below the 32 MB limit and the test would
  // no longer reach the threaded path.
  ASSERT_GT(body.size(), size_t{32} << 20);
  TempDir directory;
  const std::string path = directory.file("large");
  writeFile(path, body);
  for (const auto& stream : std::vector<std::shared_ptr<InputStream>>{
           std::make_shared<MemoryInputStream>(body), std::make_shared<FileInputStream>(path)}) {
    std::unique_ptr<Graph> loaded = loadFromStream(stream, &space);
    expectSameGraph(*loaded, *graph);
    EXPECT_EQ(saveToString(*loaded), body);
  }
}

TEST(GraphPersistence, FileAndPipe) {
  EuclideanSpace<float> space(5);
  std::unique_ptr<Graph> graph = buildGraph(&space, 120, 4, 0, 1);
  TempDir dir;
  graph->saveIndex(dir.file("graph.bin"));
  const std::string body = saveToString(*graph);

  FileInputStream check(dir.file("graph.bin"));
  // The file must hold the graph's body and nothing more, so its length equals that of the version
  // saved to memory.
  ASSERT_EQ(check.getTotalLength(), static_cast<long long>(body.size()));

  std::unique_ptr<Graph> fromFile =
      loadFromStream(std::make_shared<FileInputStream>(dir.file("graph.bin")), &space);
  expectSameGraph(*fromFile, *graph);
  expectSound(*fromFile);

  // A pipe cannot be rewound or asked for its length, so the loader has to manage with reading
  // forward only.
  PipeSource source(body);
  std::unique_ptr<Graph> fromPipe =
      loadFromStream(std::make_shared<FileInputStream>(source.path()), &space);
  expectSameGraph(*fromPipe, *graph);
  expectSound(*fromPipe);
}

TEST(GraphPersistence, SavedIndexWithHeaderStreamsInFromAPipe) {
  TypedIndex<float> index(SpaceType::Cosine, 4, 8, 50, 30, 1, false);
  std::mt19937 random(21);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 30; ++i) vectors.push_back(randomVector(random, 4));
  index.addItems(vectors, {}, 1);
  auto out = std::make_shared<MemoryOutputStream>();
  index.saveIndex(out);

  PipeSource source(out->contents());
  // No space or dimension is passed in: the loader takes both from the saved header, and the
  // checks below confirm them.
  std::unique_ptr<Index> loaded =
      loadIndexFromStream(std::make_shared<FileInputStream>(source.path()));
  EXPECT_EQ(loaded->getSpace(), SpaceType::Cosine);
  EXPECT_EQ(loaded->getNumDimensions(), 4);
  EXPECT_EQ(loaded->getNumElements(), 30u);
  const std::vector<float> query = randomVector(random, 4);
  EXPECT_EQ(loaded->query(query, 5, -1), index.query(query, 5, -1));
}

TEST(GraphPersistence, EmptyGraphRoundTripsAndTakesVectors) {
  EuclideanSpace<float> space(4);
  Graph graph(&space, 10, 8, 50, 1);
  const std::string body = saveToString(graph);
  // Without elements there are no records and no section sizes, only the fixed block.
  ASSERT_EQ(body.size(), 96u);
  EXPECT_EQ(fieldAt<uint32_t>(body, kEntryPoint), hnsw::kNoEntryPoint);
  EXPECT_EQ(fieldAt<int32_t>(body, kMaxLevel), -1);

  for (size_t capacity : {size_t{10}, size_t{0}}) {
    std::string variant = body;
    // The capacity is overwritten in the saved bytes, which gives a body that allows no elements
    // at all.
    patch<uint64_t>(variant, kCapacity, capacity);
    std::unique_ptr<Graph> loaded = loadFromString(variant, &space);
    EXPECT_EQ(loaded->capacity_, capacity);
    EXPECT_EQ(loaded->cur_element_count, 0u);
    EXPECT_EQ(loaded->entryPoint_, hnsw::kNoEntryPoint);
    expectSound(*loaded);
    // A capacity of 0 leaves no room for the insertions that follow.
    if (capacity == 0) continue;
    std::mt19937 random(5);
    for (int i = 0; i < 10; ++i) {
      std::vector<float> vector = randomVector(random, 4);
      loaded->addPoint(vector.data(), i);
    }
    expectSound(*loaded);
    EXPECT_EQ(loaded->searchKnnCloserFirst(randomVector(random, 4).data(), 3).size(), 3u);
  }

  PipeSource source(body);
  std::unique_ptr<Graph> fromPipe =
      loadFromStream(std::make_shared<FileInputStream>(source.path()), &space);
  EXPECT_EQ(fromPipe->capacity_, 10u);
}

TEST(GraphPersistence, RequestedCapacity) {
  EuclideanSpace<float> space(3);
  std::unique_ptr<Graph> graph = buildGraph(&space, 30, 4, 50);
  const std::string body = saveToString(*graph);
  const struct {
    size_t requested;
    // A request below the 30 stored elements, such as 0 or 29, falls back to the saved capacity of
    // 50. From 30 upwards the request is used as it stands, even when it is smaller than the saved
    // value.
    size_t expected;
  } cases[] = {{0, 50}, {29, 50}, {30, 30}, {31, 31}, {1000, 1000}};
  for (const auto& c : cases) {
    std::unique_ptr<Graph> loaded = loadFromString(body, &space, c.requested);
    EXPECT_EQ(loaded->capacity_, c.expected) << "requested " << c.requested;
    // Memory follows the elements stored, not the capacity.
    EXPECT_EQ(loaded->levels_.size(), 30u);
    EXPECT_EQ(loaded->allocatedRecords_, 30u);
    expectSound(*loaded);
  }
}

TEST(GraphPersistence, SearchOnlyMapsNoLabels) {
  EuclideanSpace<float> space(3);
  std::unique_ptr<Graph> graph = buildGraph(&space, 40);
  std::unique_ptr<Graph> loaded = loadFromString(saveToString(*graph), &space, 0, true);
  EXPECT_TRUE(loaded->labelMap_.empty());
  // The per-element locks are left out along with the label map, as this graph takes no
  // insertions.
  EXPECT_TRUE(loaded->elementLocks_.empty());
  expectSound(*loaded);
  std::vector<float> query = {0.1f, 0.2f, 0.3f};
  // Results still carry labels, because these are read from the records and not from the map.
  EXPECT_EQ(nearest(*loaded, query, 5), nearest(*graph, query, 5));
  try {
    loaded->addPoint(query.data(), 1);
    FAIL() << "search only graphs take no elements";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "addPoint is not supported in search only mode");
  }
}

TEST(GraphPersistence, LoadingIntoAUsedGraphReplacesIt) {
  EuclideanSpace<float> space(3);
  std::unique_ptr<Graph> first = buildGraph(&space, 60, 4, 0, 3, 1);
  std::unique_ptr<Graph> second = buildGraph(&space, 25, 4, 0, 2, 2);
  // The graph being replaced is larger and has more levels than the loaded one, so anything left
  // over would show in the counts, the levels or the integrity check.
  first->loadIndex(std::make_shared<MemoryInputStream>(saveToString(*second)), &space, 0);
  expectSameGraph(*first, *second);
  expectSound(*first);
}

TEST(GraphPersistence, OtherStorageTypeIsRecognised) {
  EuclideanSpace<float> space(6);
  std::unique_ptr<Graph> graph = buildGraph(&space, 5, 12);
  // With M = 12 the links take 4 + 24 * 4 = 100 bytes and the label 8. Six floats make the record
  // 132 bytes, whereas six one-byte values would make it 114, and this difference is how the
  // mismatch is noticed.
  OneBytePerDimensionSpace oneByte(6);
  try {
    loadFromString(saveToString(*graph), &oneByte);
    FAIL() << "a float body loaded with one-byte storage";
  } catch (const std::domain_error& error) {
    EXPECT_STREQ(error.what(),
                 "Storage data type does not match the index data being loaded; expected 114 "
                 "bytes per element, but loaded data contains 132 bytes per element. Data being "
                 "loaded might not be a Brontel index, may be corrupt, or may be using a "
                 "different storage data type.");
  }
}

TEST(GraphPersistence, SaveFailures) {
  EuclideanSpace<float> space(3);
  // Element 0 is given level 1, so the first section holds exactly one upper list, the write that
  // fails in the last case.
  std::unique_ptr<Graph> graph = buildGraph(&space, 10, 4, 0, 1);
  TempDir dir;
  try {
    graph->saveIndex(dir.file("missing/graph.bin"));
    FAIL() << "saved into a missing directory";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Failed to open file for writing (errno 2): " + dir.file("missing/graph.bin"));
  }
  // 13 fixed fields, then the records block, then the first section size and its lists.
  const struct {
    // The number of successful writes picks the one that fails: after 6 it is the seventh field,
    // the first of 4 bytes, and after 13 it is the block of records.
    int allowedWrites;
    std::string message;
  } cases[] = {
      {0, "Failed to write 8 bytes to stream!"},
      {6, "Failed to write 4 bytes to stream!"},
      {13, "Failed to write " + std::to_string(10 * graph->recordSize_) + " bytes to stream!"},
      {14, "Failed to write 4 bytes to stream!"},
      {15, "Failed to write " + std::to_string(graph->upperListSize_) + " bytes to stream!"},
  };
  for (const auto& c : cases) {
    try {
      graph->saveIndex(std::make_shared<FailingAfter>(c.allowedWrites));
      // ADD_FAILURE records the problem without leaving the test, so the remaining cases still
      // run.
      ADD_FAILURE() << "write " << c.allowedWrites << " failed silently";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.message) << "after " << c.allowedWrites << " writes";
    }
  }
}

}  // namespace
