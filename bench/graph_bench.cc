// Insert and search throughput of the bare graph, with the recall of each search setting
// against an exact scan, and the exact scan itself as yardstick.
//
// Two data sets: uniform random 128-dimension vectors (the hardest case: no structure at all),
// and 60,000 vectors of 784 dimensions that lie near a 16-dimensional subspace, shaped like
// image embeddings such as Fashion-MNIST (the figure to compare with an exact scan). Each
// search data set is built once, with all cores; search runs on one thread.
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

// The insert runs use these 20,000 rows; the two search fixtures set their own counts of 100,000
// and 60,000.
constexpr size_t kInsertCount = 20000;
constexpr size_t kQueries = 200;
constexpr size_t kK = 10;
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;

using Graph = hnsw::HierarchicalNSW<float, float>;

// Both vectors are row-major: row i starts at i * dim and holds dim floats. The insert data leaves
// queries empty, while the search fixtures need kQueries rows there.
struct DataSet {
  size_t dim;
  size_t count;
  std::vector<float> base;
  std::vector<float> queries;
};

// The same seed gives the same values on each run. lowRankFixture also calls this with 16 rows to
// make its latent map.
std::vector<float> uniformVectors(size_t count, size_t dim, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count * dim);
  for (float& value : values) value = uniform(generator);
  return values;
}

// Rows of (16 Gaussian latent values) x (a fixed random 16 x dim map), plus small noise.
std::vector<float> lowRankVectors(size_t count, size_t dim, const std::vector<float>& map,
                                  unsigned seed) {
  // The map must hold kLatent * dim values, with the weights of latent value j starting at j *
  // dim.
  constexpr size_t kLatent = 16;
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(count * dim);
  float latent[kLatent];
  for (size_t row = 0; row < count; ++row) {
    for (float& value : latent) value = normal(generator);
    for (size_t i = 0; i < dim; ++i) {
      // The noise has a standard deviation of 0.05. The 16 products summed on top of it have a
      // variance of about 16 * 1/3, a deviation near 2.3, so rows stay close to the subspace.
      float sum = 0.05f * normal(generator);
      for (size_t j = 0; j < kLatent; ++j) sum += latent[j] * map[j * dim + i];
      values[row * dim + i] = sum;
    }
  }
  return values;
}

// Labels are row numbers, which lets search results be compared with the exact scan. Row 0 is read
// unconditionally, so count must be at least 1.
void insertRows(Graph& graph, const DataSet& data, size_t count, size_t threads) {
  // Row 0 goes in before any worker starts, so the threads begin on a graph that already has an
  // element.
  graph.addPoint(&data.base[0], 0);
  std::atomic<size_t> next{1};
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // The atomic increment hands each row to exactly one thread. A thread stops at the first
      // number it draws that is not below count.
      for (size_t row = next++; row < count; row = next++) {
        graph.addPoint(&data.base[row * data.dim], row);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
}

const DataSet& uniformInsertData() {
  // Built on the first call and kept, so generating the vectors stays outside the timed loop.
  static const DataSet data{128, kInsertCount, uniformVectors(kInsertCount, 128, 1), {}};
  return data;
}

void insertBenchmark(benchmark::State& state) {
  const size_t threads = static_cast<size_t>(state.range(0));
  const DataSet& data = uniformInsertData();
  hnsw::EuclideanSpace<float> space(data.dim);
  for (auto _ : state) {
    // The graph is created and destroyed within the iteration, so both are part of the measured
    // time.
    Graph graph(&space, data.count, kM, kEfConstruction, 100);
    insertRows(graph, data, data.count, threads);
  }
  state.SetItemsProcessed(state.iterations() * data.count);
}
// One iteration is one complete build. Wall-clock time is needed because the inserts run in worker
// threads, whose work the main thread's processor time would leave out.
BENCHMARK(insertBenchmark)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Member order matters: data is initialised before space, which reads data.dim from the member
// because the parameter has been moved from. The graph receives the address of space and, being
// declared later, is destroyed before it.
struct SearchFixture {
  explicit SearchFixture(DataSet dataSet) : data(std::move(dataSet)), space(data.dim) {
    graph = std::make_unique<Graph>(&space, data.count, kM, kEfConstruction, 100);
    // hardware_concurrency() may return 0, and with no workers only row 0 would be inserted.
    insertRows(*graph, data, data.count, std::max(1u, std::thread::hardware_concurrency()));
    const hnsw::DistanceFunction<float, float> distance = space.get_dist_func();
    truth.resize(kQueries);
    for (size_t q = 0; q < kQueries; ++q) {
      std::vector<std::pair<float, size_t>> all(data.count);
      for (size_t i = 0; i < data.count; ++i) {
        all[i] = {distance(&data.queries[q * data.dim], &data.base[i * data.dim], data.dim), i};
      }
      // Pairs compare by distance, then by row, so ties go to the lower row number. The range
      // needs at least kK rows.
      std::partial_sort(all.begin(), all.begin() + kK, all.end());
      for (size_t i = 0; i < kK; ++i) truth[q].push_back(all[i].second);
    }
  }
  DataSet data;
  hnsw::EuclideanSpace<float> space;
  std::unique_ptr<Graph> graph;
  std::vector<std::vector<size_t>> truth;
};

// The static fixture is built once, on first use, and shared by each ef setting and the exact
// scan. The seeds differ because an equal seed would make the queries copies of the first base
// rows.
SearchFixture& uniformFixture() {
  static SearchFixture fixture(
      DataSet{128, 100000, uniformVectors(100000, 128, 2), uniformVectors(kQueries, 128, 3)});
  return fixture;
}

SearchFixture& lowRankFixture() {
  static SearchFixture fixture([] {
    constexpr size_t kDim = 784, kCount = 60000;
    // Base and queries share one map, so they lie near the same subspace; only their latent values
    // and noise differ.
    const std::vector<float> map = uniformVectors(16, kDim, 4);
    return DataSet{kDim, kCount, lowRankVectors(kCount, kDim, map, 5),
                   lowRankVectors(kQueries, kDim, map, 6)};
  }());
  return fixture;
}

// Recall is the share of true neighbours among kK per query: 9 matches out of 10 for each query
// gives 0.9. The matching is done inside the timed loop and so adds to the reported time.
void search(benchmark::State& state, SearchFixture& f) {
  const long ef = static_cast<long>(state.range(0));
  size_t found = 0, asked = 0, q = 0;
  for (auto _ : state) {
    auto results = f.graph->searchKnn(&f.data.queries[q * f.data.dim], kK, nullptr, ef);
    // Adding kK rather than the number of results makes a short result list count as misses.
    asked += kK;
    while (!results.empty()) {
      found += std::count(f.truth[q].begin(), f.truth[q].end(), results.top().second);
      results.pop();
    }
    q = (q + 1) % kQueries;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["recall"] = static_cast<double>(found) / static_cast<double>(asked);
}

// Keeps the kK nearest rows in a max-heap whose top is the worst one kept, so most rows cost one
// distance and one comparison. An equal distance does not displace the top, which keeps the lower
// row, as in the fixture's truth.
void exactScan(benchmark::State& state, SearchFixture& f) {
  const hnsw::DistanceFunction<float, float> distance = f.space.get_dist_func();
  size_t q = 0;
  for (auto _ : state) {
    std::priority_queue<std::pair<float, size_t>> nearest;
    const float* query = &f.data.queries[q * f.data.dim];
    for (size_t i = 0; i < f.data.count; ++i) {
      const float d = distance(query, &f.data.base[i * f.data.dim], f.data.dim);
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

// The fixture is an argument, so it is fully built before search enters its timed loop.
void searchUniform128(benchmark::State& state) { search(state, uniformFixture()); }
void exactScanUniform128(benchmark::State& state) { exactScan(state, uniformFixture()); }
void searchLowRank784(benchmark::State& state) { search(state, lowRankFixture()); }
void exactScanLowRank784(benchmark::State& state) { exactScan(state, lowRankFixture()); }

// Each Arg is the ef passed to searchKnn, starting at kK.
BENCHMARK(searchUniform128)->Arg(10)->Arg(40)->Arg(160);
BENCHMARK(exactScanUniform128)->Unit(benchmark::kMillisecond);
BENCHMARK(searchLowRank784)->Arg(10)->Arg(20)->Arg(40)->Arg(80);
BENCHMARK(exactScanLowRank784)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
