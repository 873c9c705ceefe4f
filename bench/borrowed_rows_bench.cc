// The Index interface's entry points over borrowed rows, timed without Node.js: the yardstick
// for the binding's typed-array methods, which bench/typed_arrays_bench.js times on the same data
// and prints beside these figures. A plain program driven by that script (built with the other
// benchmark programs).
//
//   borrowed_rows_bench build <floats> <dims> <M> <efConstruction> <threads>
//       seconds (wall clock) to add every row of <floats> (raw little-endian float32, row after
//       row) to a new Float32 Euclidean index with capacity for all of them, through addRows
//   borrowed_rows_bench single <floats> <dims> <queries> <k> <ef> <repeats>
//       builds the index of <floats> on one thread (M 12, efConstruction 200, seed 1, as the
//       script's), then times <repeats> passes of one searchRows call per row of <queries>;
//       prints the fastest and the median pass, in nanoseconds of processor time per call
//   borrowed_rows_bench batch <floats> <dims> <queries> <k> <ef> <repeats>
//       the same index, then <repeats> single-thread searchRows calls of all rows of <queries>;
//       prints the fastest and the median, in milliseconds of processor time
//
// Processor time, not the wall clock, for the searches: on a machine shared with other work it
// leaves out the time this process waits for a core, as the script's process.cpuUsage() does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "index.h"
#include "index_factory.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<float> readFloats(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::vector<float> values(static_cast<size_t>(file.tellg()) / sizeof(float));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
  if (!file) throw std::runtime_error("cannot read " + path);
  return values;
}

std::unique_ptr<Index> newIndex(int dims, size_t M, size_t efConstruction, size_t capacity) {
  IndexParameters parameters;
  parameters.space = SpaceType::Euclidean;
  parameters.numDimensions = dims;
  parameters.M = M;
  parameters.efConstruction = efConstruction;
  parameters.maxElements = capacity;
  parameters.storageDataType = StorageDataType::Float32;
  return makeIndex(parameters);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of the whole process, in seconds.
double processorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// "<fastest> <median>" of `samples`, each multiplied by `scale`.
void printFastestAndMedian(std::vector<double> samples, double scale) {
  std::sort(samples.begin(), samples.end());
  std::printf("%.3f %.3f\n", samples.front() * scale, samples[samples.size() / 2] * scale);
}

// The index of the single and batch modes: what the script builds with add() on one thread.
std::unique_ptr<Index> oneThreadIndex(const std::vector<float>& base, int dims) {
  const size_t rows = base.size() / dims;
  auto index = newIndex(dims, 12, 200, 1);
  std::vector<size_t> ids(rows);
  index->addRows(base.data(), rows, nullptr, 0, 1, ids.data());
  return index;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 4) throw std::runtime_error("usage: see the comment at the top of the source");
    const std::string mode = argv[1];
    const std::vector<float> base = readFloats(argv[2]);
    const int dims = std::atoi(argv[3]);
    const size_t rows = base.size() / dims;
    if (mode == "build" && argc == 7) {
      auto index = newIndex(dims, std::strtoul(argv[4], nullptr, 10),
                            std::strtoul(argv[5], nullptr, 10), rows);
      std::vector<size_t> ids(rows);
      const Clock::time_point start = Clock::now();
      index->addRows(base.data(), rows, nullptr, 0, std::atoi(argv[6]), ids.data());
      std::printf("%.6f\n", secondsSince(start));
      return 0;
    }
    if ((mode == "single" || mode == "batch") && argc == 8) {
      auto index = oneThreadIndex(base, dims);
      const std::vector<float> queries = readFloats(argv[4]);
      const size_t count = queries.size() / dims;
      const int k = std::atoi(argv[5]);
      const long ef = std::atol(argv[6]);
      const int repeats = std::atoi(argv[7]);
      std::vector<size_t> ids(count * k);
      std::vector<float> distances(count * k);
      // One untimed pass warms the caches, as the script's does.
      for (size_t q = 0; q < count; ++q) {
        index->searchRows(&queries[q * dims], 1, k, 1, ef, ids.data(), distances.data());
      }
      std::vector<double> samples;
      for (int r = 0; r < repeats; ++r) {
        const double start = processorSeconds();
        if (mode == "single") {
          for (size_t q = 0; q < count; ++q) {
            index->searchRows(&queries[q * dims], 1, k, 1, ef, ids.data(), distances.data());
          }
        } else {
          index->searchRows(queries.data(), count, k, 1, ef, ids.data(), distances.data());
        }
        samples.push_back(processorSeconds() - start);
      }
      printFastestAndMedian(samples, mode == "single" ? 1e9 / static_cast<double>(count) : 1e3);
      return 0;
    }
    throw std::runtime_error("unknown mode or wrong argument count");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "borrowed_rows_bench: %s\n", error.what());
    return 1;
  }
}
