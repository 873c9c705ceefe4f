// Saving and loading a graph of 100,000 float vectors of 128 dimensions (M = 16, about 65 MB),
// to and from a file and a memory buffer, against a plain copy of the same bytes: fread/fwrite
// through a 1 MiB buffer for files, one memcpy for memory. Rates are bytes of the saved body per
// second of wall-clock time.
//
// The graph is filled directly (random level-0 links, geometric levels with empty upper lists)
// rather than built, so the setup takes a second instead of minutes; saving and loading do not
// care how the links were chosen.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "streams.h"

namespace {

using Graph = hnsw::HierarchicalNSW<float, float>;

constexpr size_t kElements = 100000;
constexpr size_t kDimensions = 128;
constexpr size_t kM = 16;

hnsw::EuclideanSpace<float>& space() {
  static hnsw::EuclideanSpace<float> instance(kDimensions);
  return instance;
}

std::unique_ptr<Graph> filledGraph() {
  auto graph = std::make_unique<Graph>(&space(), kElements, kM, 100, 1);
  std::mt19937 random(42);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::uniform_int_distribution<hnsw::tableint> anyElement(0, kElements - 1);
  std::vector<float> vector(kDimensions);
  int maxLevel = 0;
  hnsw::tableint entry = 0;
  for (hnsw::tableint id = 0; id < kElements; ++id) {
    std::memset(graph->recordOf(id), 0, graph->recordSize_);
    char* list = graph->baseListOf(id);
    for (size_t slot = 0; slot < graph->baseDegree_; ++slot) {
      hnsw::tableint neighbor;
      do neighbor = anyElement(random);
      while (neighbor == id);
      Graph::setNeighborAt(list, slot, neighbor);
    }
    Graph::setListCount(list, static_cast<unsigned short>(graph->baseDegree_));
    for (float& value : vector) value = uniform(random);
    std::memcpy(graph->dataOf(id), vector.data(), graph->dataSize_);
    graph->setLabel(id, id);
    graph->labelMap_[id] = id;
    const int level = graph->drawLevel();
    graph->levels_[id] = level;
    if (level > 0) {
      const size_t bytes = level * graph->upperListSize_ + 1;
      graph->upperLists_[id] = static_cast<char*>(std::calloc(bytes, 1));
    }
    if (level > maxLevel || id == 0) {
      maxLevel = level;
      entry = id;
    }
  }
  graph->cur_element_count = kElements;
  graph->maxLevel_ = maxLevel;
  graph->entryPoint_ = entry;
  return graph;
}

Graph& sharedGraph() {
  static std::unique_ptr<Graph> graph = filledGraph();
  return *graph;
}

const std::string& savedBody() {
  static const std::string body = [] {
    auto out = std::make_shared<MemoryOutputStream>();
    sharedGraph().saveIndex(out);
    return out->contents();
  }();
  return body;
}

std::string scratchPath(const char* name) {
  return "/tmp/brontel-persistence-bench-" + std::to_string(getpid()) + "-" + name;
}

void removeScratch(const std::string& path) { std::remove(path.c_str()); }

void BM_SaveToBuffer(benchmark::State& state) {
  Graph& graph = sharedGraph();
  for (auto _ : state) {
    auto out = std::make_shared<MemoryOutputStream>();
    graph.saveIndex(out);
    benchmark::DoNotOptimize(out->takeContents().size());
  }
  state.SetBytesProcessed(state.iterations() * savedBody().size());
}

void BM_LoadFromBuffer(benchmark::State& state) {
  const std::string& body = savedBody();
  for (auto _ : state) {
    // The stream's own copy of the bytes is made by whoever hands them over, not by loading.
    state.PauseTiming();
    auto in = std::make_shared<MemoryInputStream>(body);
    state.ResumeTiming();
    Graph graph(false);
    graph.loadIndex(in, &space(), 0);
    benchmark::DoNotOptimize(graph.cur_element_count);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}

void BM_CopyBuffer(benchmark::State& state) {
  const std::string& body = savedBody();
  for (auto _ : state) {
    char* copy = static_cast<char*>(std::malloc(body.size()));
    std::memcpy(copy, body.data(), body.size());
    benchmark::DoNotOptimize(copy);
    std::free(copy);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}

void BM_SaveToFile(benchmark::State& state) {
  Graph& graph = sharedGraph();
  const std::string path = scratchPath("save");
  for (auto _ : state) graph.saveIndex(path);
  state.SetBytesProcessed(state.iterations() * savedBody().size());
  removeScratch(path);
}

void BM_LoadFromFile(benchmark::State& state) {
  const std::string path = scratchPath("load");
  sharedGraph().saveIndex(path);
  for (auto _ : state) {
    Graph graph(false);
    graph.loadIndex(std::make_shared<FileInputStream>(path), &space(), 0);
    benchmark::DoNotOptimize(graph.cur_element_count);
  }
  state.SetBytesProcessed(state.iterations() * savedBody().size());
  removeScratch(path);
}

// Reads the saved file and writes it to another one, as `cp` would.
void BM_CopyFile(benchmark::State& state) {
  const std::string source = scratchPath("copy-source");
  const std::string target = scratchPath("copy-target");
  sharedGraph().saveIndex(source);
  std::vector<char> chunk(1 << 20);
  for (auto _ : state) {
    FILE* in = std::fopen(source.c_str(), "rb");
    FILE* out = std::fopen(target.c_str(), "wb");
    size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) {
      std::fwrite(chunk.data(), 1, got, out);
    }
    std::fclose(in);
    std::fclose(out);
  }
  state.SetBytesProcessed(state.iterations() * savedBody().size());
  removeScratch(source);
  removeScratch(target);
}

}  // namespace

BENCHMARK(BM_SaveToBuffer)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LoadFromBuffer)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CopyBuffer)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

BENCHMARK_MAIN();
