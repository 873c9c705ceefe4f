#include "scratch_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace brontel {
namespace {

// Empties the process-wide pool, which other tests' batches may have left blocks in.
void drain() {
  size_t capacity = 0;
  takeScratchBytes(0, capacity).reset();
  takeScratchFloats(0).clear();
}

TEST(ScratchMemory, BytesAreHandedOnceAndOnlyWhenLargeEnough) {
  drain();
  size_t capacity = 0;
  std::unique_ptr<unsigned char[]> block = takeScratchBytes(4096, capacity);
  EXPECT_EQ(capacity, 4096u);
  const unsigned char* const address = block.get();
  keepScratchBytes(std::move(block), capacity);

  // A smaller request gets the kept block with its whole capacity; the next one a new block.
  std::unique_ptr<unsigned char[]> again = takeScratchBytes(100, capacity);
  EXPECT_EQ(again.get(), address);
  EXPECT_EQ(capacity, 4096u);
  std::unique_ptr<unsigned char[]> other = takeScratchBytes(100, capacity);
  EXPECT_NE(other.get(), address);
  EXPECT_EQ(capacity, 100u);

  // The larger of two returned blocks is kept; a request beyond it gets a new one.
  keepScratchBytes(std::move(again), 4096);
  keepScratchBytes(std::move(other), 100);
  std::unique_ptr<unsigned char[]> larger = takeScratchBytes(8192, capacity);
  EXPECT_NE(larger.get(), address);
  EXPECT_EQ(takeScratchBytes(4000, capacity).get(), address);

  // Nothing beyond the cap is kept.
  keepScratchBytes(std::unique_ptr<unsigned char[]>(new unsigned char[16]), kMostKeptBytes + 1);
  std::unique_ptr<unsigned char[]> fresh = takeScratchBytes(1, capacity);
  EXPECT_EQ(capacity, 1u);
}

TEST(ScratchMemory, FloatsAreKeptAtTheirCapacityAndShrunkWhenTaken) {
  drain();
  EXPECT_TRUE(takeScratchFloats(10).empty());
  std::vector<float> floats(1000, 1.5f);
  floats.resize(600);
  const float* const address = floats.data();
  keepScratchFloats(std::move(floats));

  std::vector<float> taken = takeScratchFloats(800);
  EXPECT_EQ(taken.size(), 800u);
  EXPECT_EQ(taken.data(), address);
  EXPECT_TRUE(takeScratchFloats(1).empty());  // held by one caller at a time

  keepScratchFloats(std::move(taken));
  EXPECT_TRUE(takeScratchFloats(1001).empty());  // too small: kept, not handed out
  EXPECT_EQ(takeScratchFloats(1000).data(), address);

  std::vector<float> huge;
  huge.reserve(kMostKeptBytes / sizeof(float) + 1);
  keepScratchFloats(std::move(huge));
  EXPECT_TRUE(takeScratchFloats(1).empty());
}

}  // namespace
}  // namespace brontel
