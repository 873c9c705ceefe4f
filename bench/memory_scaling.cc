// Reads vector-sized blocks at random places of a block of memory much larger than the caches,
// on one thread and then on T threads, and prints the read rates: how far this machine's memory
// lets memory-bound work (searching a large index) scale with threads.
//
//   memory_scaling <block bytes> <threads>    prints "<GB/s on 1 thread> <GB/s on T threads>"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr size_t kArenaBytes = size_t{1} << 30;
constexpr size_t kReadsPerThread = 200000;

// Sums `reads` random blocks of `blockBytes`, so that every line is really loaded.
uint64_t readBlocks(const uint64_t* arena, size_t blockBytes, size_t reads, unsigned seed) {
  std::mt19937_64 random(seed);
  const size_t blocks = kArenaBytes / blockBytes;
  const size_t words = blockBytes / sizeof(uint64_t);
  uint64_t sum = 0;
  for (size_t r = 0; r < reads; ++r) {
    const uint64_t* block = arena + (random() % blocks) * words;
    for (size_t w = 0; w < words; ++w) sum += block[w];
  }
  return sum;
}

double gigabytesPerSecond(const uint64_t* arena, size_t blockBytes, unsigned threads) {
  std::vector<std::thread> workers;
  std::vector<uint64_t> sums(threads);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back(
        [&, t] { sums[t] = readBlocks(arena, blockBytes, kReadsPerThread, t + 1); });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Publishing the sums keeps the reads from being optimised away.
  static volatile uint64_t sink;
  for (uint64_t sum : sums) sink = sink + sum;
  return static_cast<double>(threads) * kReadsPerThread * blockBytes / seconds / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: memory_scaling <block bytes> <threads>\n");
    return 2;
  }
  const size_t blockBytes = std::max<size_t>(64, std::strtoull(argv[1], nullptr, 10) & ~size_t{7});
  const unsigned threads = std::max(1u, static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  std::vector<uint64_t> arena(kArenaBytes / sizeof(uint64_t));
  for (size_t i = 0; i < arena.size(); ++i) arena[i] = i;
  const double one = gigabytesPerSecond(arena.data(), blockBytes, 1);
  const double many = gigabytesPerSecond(arena.data(), blockBytes, threads);
  std::printf("%.2f %.2f\n", one, many);
  return 0;
}
