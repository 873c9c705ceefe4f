// The store's allocation apart from its capacity: a loaded store allocates for the elements it
// holds, whatever capacity the data claims, and grows on demand up to it; a stream of unknown
// length is read only as far as the body's sizes say; growth that insertion drives reserves
// memory ahead geometrically while the capacity reads exactly what was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"
#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "persistence_test_util.h"

namespace {

using namespace persistence_test;
using hnsw::EuclideanSpace;

void expectSound(const Graph& graph) {
  std::vector<std::string> problems = hnsw::checkGraphIntegrity(graph);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

void expectAllocatedFor(const Graph& graph, size_t records) {
  EXPECT_EQ(graph.allocatedRecords_, records);
  EXPECT_EQ(graph.levels_.size(), records);
  EXPECT_EQ(graph.elementLocks_.size(), records);
  EXPECT_EQ(graph.visitedPool_->listSize, records);
}

std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// A stream of unknown length: `bytes`, then `zeros` zero bytes. Counts what it hands out.
class ZeroTailedPipe : public InputStream {
 public:
  ZeroTailedPipe(std::string bytes, long long zeros) : bytes_(std::move(bytes)), zeros_(zeros) {}
  bool isSeekable() override { return false; }
  long long getTotalLength() override { return -1; }
  long long read(char* buffer, long long bytes) override {
    const long long total = static_cast<long long>(bytes_.size()) + zeros_;
    const long long count = std::max(0LL, std::min(bytes, total - delivered_));
    for (long long i = 0; i < count; ++i, ++delivered_) {
      const size_t at = static_cast<size_t>(delivered_);
      buffer[i] = at < bytes_.size() ? bytes_[at] : 0;
    }
    return count;
  }
  bool isExhausted() override {
    return delivered_ >= static_cast<long long>(bytes_.size()) + zeros_;
  }
  long long getPosition() override { return delivered_; }
  bool setPosition(long long) override { return false; }
  uint32_t peek() override { throw std::runtime_error("no peeking"); }
  long long delivered() const { return delivered_; }

 private:
  std::string bytes_;
  long long zeros_;
  long long delivered_ = 0;
};

TEST(GraphAllocation, LoadingAllocatesForTheStoredElementsWhateverTheCapacity) {
  EuclideanSpace<float> space(4);
  std::unique_ptr<Graph> graph = buildGraph(&space, 30, 4, 0, 2);
  const std::string body = saveToString(*graph);
  // Capacities up to tens of millions are within the machine's memory: loading must accept them
  // without allocating for them.
  for (const uint64_t capacity : {uint64_t{30}, uint64_t{45}, uint64_t{40000000}}) {
    std::string variant = body;
    patch<uint64_t>(variant, kCapacity, capacity);
    for (const bool fromPipe : {false, true}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + (fromPipe ? " from a pipe" : ""));
      std::unique_ptr<Graph> loaded =
          fromPipe ? loadFromStream(std::make_shared<ZeroTailedPipe>(variant, 0), &space)
                   : loadFromString(variant, &space);
      EXPECT_EQ(loaded->capacity_, capacity);
      expectAllocatedFor(*loaded, 30);
      expectSound(*loaded);
      EXPECT_EQ(saveToString(*loaded), variant);
    }
  }
  // A capacity requested on loading is the capacity; the allocation still follows the elements.
  std::unique_ptr<Graph> requested = loadFromString(body, &space, 1000);
  EXPECT_EQ(requested->capacity_, 1000u);
  expectAllocatedFor(*requested, 30);
}

TEST(GraphAllocation, LoadedStoreGrowsOnDemandUpToItsCapacity) {
  EuclideanSpace<float> space(4);
  std::unique_ptr<Graph> graph = buildGraph(&space, 30, 4, 0, 2);
  std::string body = saveToString(*graph);
  patch<uint64_t>(body, kCapacity, 64);
  std::unique_ptr<Graph> loaded = loadFromString(body, &space);

  std::mt19937 random(11);
  std::vector<std::vector<float>> added;
  for (size_t i = 0; i < 34; ++i) {
    added.push_back(randomVector(random, 4));
    loaded->addPoint(added.back().data(), 5000 + i);
    EXPECT_GE(loaded->allocatedRecords_, loaded->cur_element_count);
    EXPECT_LE(loaded->allocatedRecords_, 64u);
  }
  EXPECT_EQ(loaded->capacity_, 64u);
  EXPECT_EQ(loaded->cur_element_count, 64u);
  expectSound(*loaded);
  for (size_t i = 0; i < added.size(); ++i) {
    auto nearest = loaded->searchKnnCloserFirst(added[i].data(), 1);
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_EQ(nearest[0].second, 5000 + i);
  }
  const std::vector<float> one = randomVector(random, 4);
  EXPECT_THROW(loaded->addPoint(one.data(), 9999), IndexFullError);
  EXPECT_EQ(fieldAt<uint64_t>(saveToString(*loaded), kCapacity), 64u);
}

TEST(GraphAllocation, EmptyBodyWithAHugeCapacityTakesElements) {
  EuclideanSpace<float> space(4);
  Graph empty(&space, 10, 8, 50, 1);
  std::string body = saveToString(empty);
  patch<uint64_t>(body, kCapacity, 40000000);
  std::unique_ptr<Graph> loaded = loadFromString(body, &space);
  EXPECT_EQ(loaded->capacity_, 40000000u);
  expectAllocatedFor(*loaded, 0);
  std::mt19937 random(3);
  for (int i = 0; i < 100; ++i) {
    std::vector<float> vector = randomVector(random, 4);
    loaded->addPoint(vector.data(), i);
  }
  EXPECT_EQ(loaded->capacity_, 40000000u);
  EXPECT_LT(loaded->allocatedRecords_, 200u);
  expectSound(*loaded);
}

TEST(GraphAllocation, PipeIsReadOnlyAsFarAsTheBodySays) {
  EuclideanSpace<float> space(4);
  std::unique_ptr<Graph> graph = buildGraph(&space, 20, 4, 0, 2);
  const std::string body = saveToString(*graph);
  const long long kZeros = 64LL << 20;
  auto pipe = std::make_shared<ZeroTailedPipe>(body, kZeros);
  EXPECT_EQ(errorOf([&] { loadFromStream(pipe, &space); }),
            "Index seems to be corrupted or unsupported. After reading all linked lists, extra "
            "data remained at the end of the index.");
  // One byte past the body tells that something follows.
  EXPECT_EQ(pipe->delivered(), static_cast<long long>(body.size()) + 1);

  // A body that claims a million elements but holds twenty is refused for what it holds.
  std::string claims = body;
  patch<uint64_t>(claims, kCapacity, 1000000);
  patch<uint64_t>(claims, kElementCount, 1000000);
  const size_t recordBytes = 1000000 * graph->recordSize_;
  auto truncated = std::make_shared<ZeroTailedPipe>(claims, 0);
  EXPECT_EQ(errorOf([&] { loadFromStream(truncated, &space); }),
            "Tried to read " + std::to_string(recordBytes) +
                " bytes from stream, but only received " + std::to_string(body.size() - kRecords) +
                " bytes!");
}

TEST(GraphAllocation, GrowingOneAtATimeReservesAheadAndReportsTheCapacityAsked) {
  EuclideanSpace<float> space(3);
  Graph graph(&space, 1, 4, 20, 1);
  std::mt19937 random(5);
  std::set<size_t> allocations;
  for (size_t count = 0; count < 3000; ++count) {
    if (graph.capacity_ < count + 1) graph.growIndex(count + 1);
    EXPECT_EQ(graph.capacity_, std::max<size_t>(count + 1, 1));
    const std::vector<float> vector = randomVector(random, 3);
    graph.addPoint(vector.data(), count);
    EXPECT_GE(graph.allocatedRecords_, graph.capacity_);
    allocations.insert(graph.allocatedRecords_);
  }
  // Growth by half again from 1 to 3,000 records reallocates about 20 times, not 3,000.
  EXPECT_LE(allocations.size(), 25u);
  EXPECT_LE(graph.allocatedRecords_, 3000u * 3 / 2);
  expectSound(graph);

  // Saving writes the capacity, never the memory reserved behind it.
  const std::string body = saveToString(graph);
  EXPECT_EQ(fieldAt<uint64_t>(body, kCapacity), 3000u);

  // An explicit resize allocates exactly what it asks for, up or down.
  for (const size_t capacity : {size_t{3000}, size_t{3100}, size_t{5000}}) {
    graph.resizeIndex(capacity);
    EXPECT_EQ(graph.capacity_, capacity);
    expectAllocatedFor(graph, capacity);
  }
  expectSound(graph);
}

TEST(GraphAllocation, GrowIndexRefusesAsResizeDoes) {
  EuclideanSpace<float> space(3);
  std::unique_ptr<Graph> graph = buildGraph(&space, 10, 4, 12);
  EXPECT_EQ(errorOf([&] { graph->growIndex(9); }),
            "Cannot resize to 9 elements, as this index already contains 10 elements.");
  EXPECT_EQ(errorOf([&] { graph->growIndex(SIZE_MAX); }),
            "A maximum size of 18446744073709551615 elements is too large; the index can hold at "
            "most 4294967295 elements of this size.");
  EXPECT_EQ(errorOf([&] { graph->growIndex(0xFFFFFFFF); }),
            "Not enough memory: resizeIndex failed to allocate base layer");
  EXPECT_EQ(graph->capacity_, 12u);
  expectAllocatedFor(*graph, 12);
  Graph searchOnly(true);
  EXPECT_EQ(errorOf([&] { searchOnly.growIndex(5); }),
            "resizeIndex is not supported in search only mode");
}

}  // namespace
