// Insert and search throughput of the bare graph on random 128-dimension vectors, with the
// recall of each search setting against an exact scan, and the exact scan itself as yardstick.
//
// The search benchmarks share one graph of kSearchCount vectors, built once with all cores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"

namespace {

constexpr size_t kDim = 128;
constexpr size_t kInsertCount = 20000;
constexpr size_t kSearchCount = 100000;
constexpr size_t kQueries = 200;
constexpr size_t kK = 10;
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;

using Graph = hnsw::HierarchicalNSW<float, float>;

std::vector<float> randomVectors(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count * kDim);
  for (float& value : values) value = uniform(generator);
  return values;
}

void insertRows(Graph& graph, const std::vector<float>& vectors, size_t count, size_t threads) {
  std::atomic<size_t> next{0};
  graph.addPoint(&vectors[0], 0);
  next = 1;
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t row = next++; row < count; row = next++)
        graph.addPoint(&vectors[row * kDim], row);
    });
  }
  for (std::thread& worker : workers) worker.join();
}

void insertBenchmark(benchmark::State& state) {
  const size_t threads = static_cast<size_t>(state.range(0));
  static const std::vector<float> vectors = randomVectors(kInsertCount, 1);
  hnsw::EuclideanSpace<float> space(kDim);
  for (auto _ : state) {
    Graph graph(&space, kInsertCount, kM, kEfConstruction, 100);
    insertRows(graph, vectors, kInsertCount, threads);
  }
  state.SetItemsProcessed(state.iterations() * kInsertCount);
}
BENCHMARK(insertBenchmark)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

struct SearchFixture {
  SearchFixture()
      : space(kDim), base(randomVectors(kSearchCount, 2)), queries(randomVectors(kQueries, 3)) {
    graph = std::make_unique<Graph>(&space, kSearchCount, kM, kEfConstruction, 100);
    insertRows(*graph, base, kSearchCount,
               std::max<size_t>(1, std::thread::hardware_concurrency()));
    const hnsw::DistanceFunction<float, float> distance = space.get_dist_func();
    truth.resize(kQueries);
    for (size_t q = 0; q < kQueries; ++q) {
      std::vector<std::pair<float, size_t>> all(kSearchCount);
      for (size_t i = 0; i < kSearchCount; ++i) {
        all[i] = {distance(&queries[q * kDim], &base[i * kDim], kDim), i};
      }
      std::partial_sort(all.begin(), all.begin() + kK, all.end());
      for (size_t i = 0; i < kK; ++i) truth[q].push_back(all[i].second);
    }
  }
  hnsw::EuclideanSpace<float> space;
  std::vector<float> base;
  std::vector<float> queries;
  std::unique_ptr<Graph> graph;
  std::vector<std::vector<size_t>> truth;
};

SearchFixture& fixture() {
  static SearchFixture instance;
  return instance;
}

void searchBenchmark(benchmark::State& state) {
  SearchFixture& f = fixture();
  const long ef = static_cast<long>(state.range(0));
  size_t found = 0, asked = 0, q = 0;
  for (auto _ : state) {
    auto results = f.graph->searchKnn(&f.queries[q * kDim], kK, nullptr, ef);
    asked += kK;
    while (!results.empty()) {
      const size_t label = results.top().second;
      found += std::count(f.truth[q].begin(), f.truth[q].end(), label);
      results.pop();
    }
    q = (q + 1) % kQueries;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["recall"] = static_cast<double>(found) / static_cast<double>(asked);
}
BENCHMARK(searchBenchmark)->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Arg(160);

void exactScanBenchmark(benchmark::State& state) {
  SearchFixture& f = fixture();
  const hnsw::DistanceFunction<float, float> distance = f.space.get_dist_func();
  size_t q = 0;
  for (auto _ : state) {
    std::priority_queue<std::pair<float, size_t>> nearest;
    const float* query = &f.queries[q * kDim];
    for (size_t i = 0; i < kSearchCount; ++i) {
      const float d = distance(query, &f.base[i * kDim], kDim);
      if (nearest.size() < kK) {
        nearest.emplace(d, i);
      } else if (d < nearest.top().first) {
        nearest.pop();
        nearest.emplace(d, i);
      }
    }
    benchmark::DoNotOptimize(nearest);
    q = (q + 1) % kQueries;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(exactScanBenchmark)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
