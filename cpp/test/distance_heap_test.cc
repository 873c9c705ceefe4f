#include "graph/distance_heap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include "graph/hierarchical_nsw.h"

namespace hnsw {
namespace {

using Entry = std::pair<float, tableint>;

// Stored graphs were built with the GNU library's priority_queue, whose moves decide which of
// equal distances comes out first; the heap must make the same moves, so the reference is that
// library's.
#if defined(__GLIBCXX__)
// Runs the same random pushes and pops on the heap and on std::priority_queue, over distances
// drawn from `values` (few values: many ties), and expects the same element on top, id included,
// after every step.
template <typename Compare>
void expectSameOrderAsPriorityQueue(const std::vector<float>& values, unsigned seed) {
  std::mt19937 generator(seed);
  DistanceHeap<Entry, Compare> heap(Compare(), {});
  std::priority_queue<Entry, std::vector<Entry>, Compare> reference;
  for (int step = 0; step < 20000; ++step) {
    // Pushes outnumber pops until the heap is a few hundred deep, then they balance.
    const bool push = reference.empty() || generator() % 100 < (reference.size() < 300 ? 70 : 50);
    if (push) {
      const Entry entry{values[generator() % values.size()],
                        static_cast<tableint>(generator() % 1000)};
      heap.push(entry);
      reference.push(entry);
    } else {
      heap.pop();
      reference.pop();
    }
    ASSERT_EQ(heap.size(), reference.size()) << "step " << step;
    if (reference.empty()) continue;
    const Entry got = heap.top();
    const Entry want = reference.top();
    ASSERT_EQ(got.second, want.second) << "step " << step;
    ASSERT_EQ(std::signbit(got.first), std::signbit(want.first)) << "step " << step;
    ASSERT_TRUE(got.first == want.first || (std::isnan(got.first) && std::isnan(want.first)))
        << "step " << step;
  }
}

TEST(DistanceHeap, MakesThePriorityQueuesMovesWhateverTheTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> draws = {
      {1.0f, 2.0f, 3.0f},      // ties everywhere
      {0.0f, -0.0f, 1.0f},     // zeros of both signs compare equal
      {1.0f, nan, 2.0f, nan},  // NaN compares with nothing
      {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f, 9.5f, 10.5f, 11.5f},
  };
  unsigned seed = 1;
  for (const std::vector<float>& values : draws) {
    expectSameOrderAsPriorityQueue<CompareByFirst>(values, seed++);
    expectSameOrderAsPriorityQueue<std::less<Entry>>(values, seed++);
  }
}
#endif

TEST(DistanceHeap, ArrangesGivenStorageAndHandsItBack) {
  std::vector<Entry> storage = {{3.0f, 0}, {9.0f, 1}, {1.0f, 2}, {7.0f, 3}};
  storage.reserve(64);
  DistanceHeap<Entry, CompareByFirst> heap(CompareByFirst(), std::move(storage));
  EXPECT_EQ(heap.top(), Entry(9.0f, 1));
  EXPECT_EQ(heap.items().front(), heap.top());
  std::vector<Entry> taken = heap.takeItems();
  EXPECT_TRUE(heap.empty());
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_GE(taken.capacity(), 64u);
  EXPECT_EQ(taken.front(), Entry(9.0f, 1));
  heap.emplace(2.0f, 5);
  EXPECT_EQ(heap.top(), Entry(2.0f, 5));
}

}  // namespace
}  // namespace hnsw
