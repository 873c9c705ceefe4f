// Time of one float distance by dimension count, for both spaces and the kernel each picks.
#include <benchmark/benchmark.h>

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

BENCHMARK(euclidean)->Arg(3)->Arg(16)->Arg(21)->Arg(100)->Arg(128)->Arg(129)->Arg(784);
BENCHMARK(innerProduct)->Arg(3)->Arg(16)->Arg(21)->Arg(100)->Arg(128)->Arg(129)->Arg(784);

}  // namespace

BENCHMARK_MAIN();
