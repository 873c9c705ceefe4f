// Time of one float distance by dimension count, for both spaces and the kernel each picks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "graph/float_spaces.h"

namespace {

template <typename Space>
void distanceBenchmark(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Many pairs, so the loop does not run out of one cache line.
  constexpr size_t kPairs = 256;
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(2 * kPairs * n + 1);
  for (float& value : values) value = uniform(generator);
  Space space(n);
  const hnsw::DistanceFunction<float, float> distance = space.get_dist_func();
  size_t pair = 0;
  for (auto _ : state) {
    const float* a = values.data() + 2 * pair * n;
    benchmark::DoNotOptimize(distance(a, a + n, n));
    pair = (pair + 1) % kPairs;
  }
  state.SetItemsProcessed(state.iterations());
}

void euclidean(benchmark::State& state) { distanceBenchmark<hnsw::EuclideanSpace<float>>(state); }
void innerProduct(benchmark::State& state) {
  distanceBenchmark<hnsw::InnerProductSpace<float>>(state);
}

// Times call(query, vectors) over groups of four vectors of range(0) floats, per distance.
template <typename Call>
void fourWayBenchmark(benchmark::State& state, Call call) {
  const size_t n = static_cast<size_t>(state.range(0));
  // About 256 KiB of vectors: in cache, so the figure is the arithmetic, not memory.
  const size_t kVectors = std::max<size_t>(4, (65536 / std::max<size_t>(n, 1)) & ~size_t{3});
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values((kVectors + 1) * n + 1);
  for (float& value : values) value = uniform(generator);
  const float* query = values.data() + kVectors * n;
  size_t next = 0;
  for (auto _ : state) {
    const float* vectors[4] = {&values[next * n], &values[(next + 1) * n], &values[(next + 2) * n],
                               &values[(next + 3) * n]};
    call(query, vectors);
    next = (next + 4) % kVectors;
  }
  state.SetItemsProcessed(4 * state.iterations());
}

// Per-distance time of the four-way form in the widest registers up to `kWidest` that run here
// (the graph search takes the widest).
template <typename Space, hnsw::FloatRegisters kWidest = hnsw::FloatRegisters::k512>
void batchBenchmark(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Space space(n);
  const hnsw::FloatBatchKernel batch = hnsw::batchKernelFor(space.get_dist_func(), kWidest);
  float distances[4];
  fourWayBenchmark(state, [&](const float* query, const float* const* vectors) {
    batch(query, vectors, n, distances);
    benchmark::DoNotOptimize(distances);
  });
}

void euclideanFourWay(benchmark::State& state) {
  batchBenchmark<hnsw::EuclideanSpace<float>>(state);
}
void innerProductFourWay(benchmark::State& state) {
  batchBenchmark<hnsw::InnerProductSpace<float>>(state);
}

// The 256-bit and 128-bit four-way forms, for comparison where wider ones run.
void euclideanFourWay256(benchmark::State& state) {
  batchBenchmark<hnsw::EuclideanSpace<float>, hnsw::FloatRegisters::k256>(state);
}
void innerProductFourWay256(benchmark::State& state) {
  batchBenchmark<hnsw::InnerProductSpace<float>, hnsw::FloatRegisters::k256>(state);
}
void euclideanFourWayNarrow(benchmark::State& state) {
  batchBenchmark<hnsw::EuclideanSpace<float>, hnsw::FloatRegisters::k128>(state);
}
void innerProductFourWayNarrow(benchmark::State& state) {
  batchBenchmark<hnsw::InnerProductSpace<float>, hnsw::FloatRegisters::k128>(state);
}

// Per-distance time of the bounded four-way form, with the bound at range(1) percent of the
// mean distance: about that share of each sum is computed before it is abandoned (none at all
// past 100).
template <hnsw::FloatRegisters kWidest>
void boundedBenchmark(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  hnsw::EuclideanSpace<float> space(n);
  const hnsw::FloatBoundedBatchKernel bounded =
      hnsw::boundedBatchKernelFor(space.get_dist_func(), kWidest);
  // Uniform values on [-1, 1) differ by a mean square of 2/3.
  const float bound = static_cast<float>(state.range(1)) / 100.0f * (2.0f / 3.0f) * n;
  float distances[4];
  fourWayBenchmark(state, [&](const float* query, const float* const* vectors) {
    bounded(query, vectors, n, bound, distances);
    benchmark::DoNotOptimize(distances);
  });
}

void euclideanFourWayBounded(benchmark::State& state) {
  boundedBenchmark<hnsw::FloatRegisters::k512>(state);
}
void euclideanFourWayBounded256(benchmark::State& state) {
  boundedBenchmark<hnsw::FloatRegisters::k256>(state);
}

BENCHMARK(euclidean)->Arg(3)->Arg(16)->Arg(21)->Arg(100)->Arg(128)->Arg(129)->Arg(784);
BENCHMARK(innerProduct)->Arg(3)->Arg(16)->Arg(21)->Arg(100)->Arg(128)->Arg(129)->Arg(784);
BENCHMARK(euclideanFourWay)->Arg(16)->Arg(100)->Arg(128)->Arg(784);
BENCHMARK(innerProductFourWay)->Arg(16)->Arg(100)->Arg(128)->Arg(784);
BENCHMARK(euclideanFourWayBounded)
    ->Args({784, 25})
    ->Args({784, 50})
    ->Args({784, 75})
    ->Args({784, 200});
BENCHMARK(euclideanFourWayBounded256)
    ->Args({784, 25})
    ->Args({784, 50})
    ->Args({784, 75})
    ->Args({784, 200});
BENCHMARK(euclideanFourWay256)->Arg(16)->Arg(100)->Arg(128)->Arg(784);
BENCHMARK(innerProductFourWay256)->Arg(16)->Arg(100)->Arg(128)->Arg(784);
BENCHMARK(euclideanFourWayNarrow)->Arg(16)->Arg(100)->Arg(128)->Arg(784);
BENCHMARK(innerProductFourWayNarrow)->Arg(16)->Arg(100)->Arg(128)->Arg(784);

}  // namespace

BENCHMARK_MAIN();
