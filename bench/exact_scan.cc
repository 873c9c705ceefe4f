// Exact k-nearest-neighbour scan on one thread: the yardstick that the graph's speed is reported
// against, and the source of ground truth for recall.
//
// Usage: exact_scan BASE.f32 N QUERIES.f32 Q DIM K OUT.u32 [TIMED [THREADS]]
// Reads N and Q row-major float vectors of DIM values, writes Q x K neighbour ids (uint32, nearest
// first) to OUT and prints the one-thread scan time per query in seconds on stdout. The first
// TIMED queries (default: all) are scanned alone on one thread and timed; the rest, which only
// supply ground truth, are shared out over THREADS threads (default 1). Distances are squared
// Euclidean.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::vector<float> readFloats(const char* path, size_t count) {
  std::vector<float> values(count);
  FILE* file = std::fopen(path, "rb");
  if (!file || std::fread(values.data(), sizeof(float), count, file) != count) {
    std::fprintf(stderr, "cannot read %zu floats from %s\n", count, path);
    std::exit(1);
  }
  std::fclose(file);
  return values;
}

// Sixteen independent lanes let the compiler vectorise the loop without reordering any one lane.
float squaredDistance(const float* a, const float* b, size_t dim) {
  constexpr size_t kLanes = 16;
  float lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= dim; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) {
      float d = a[i + l] - b[i + l];
      lanes[l] += d * d;
    }
  }
  float sum = 0;
  for (; i < dim; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  for (size_t l = 0; l < kLanes; ++l) sum += lanes[l];
  return sum;
}

}  // namespace

// Scans queries [begin, end) and writes their k nearest ids into result.
void scan(const std::vector<float>& base, const std::vector<float>& queries, size_t n, size_t dim,
          size_t k, size_t begin, size_t end, std::vector<uint32_t>& result) {
  for (size_t qi = begin; qi < end; ++qi) {
    std::priority_queue<std::pair<float, uint32_t>> best;
    const float* query = &queries[qi * dim];
    for (size_t i = 0; i < n; ++i) {
      float d = squaredDistance(query, &base[i * dim], dim);
      if (best.size() < k) {
        best.emplace(d, static_cast<uint32_t>(i));
      } else if (d < best.top().first) {
        best.pop();
        best.emplace(d, static_cast<uint32_t>(i));
      }
    }
    for (size_t j = best.size(); j-- > 0;) {
      result[qi * k + j] = best.top().second;
      best.pop();
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 8 || argc > 10) {
    std::fprintf(stderr, "usage: %s BASE.f32 N QUERIES.f32 Q DIM K OUT.u32 [TIMED [THREADS]]\n",
                 argv[0]);
    return 2;
  }
  const size_t n = std::strtoull(argv[2], nullptr, 10);
  const size_t q = std::strtoull(argv[4], nullptr, 10);
  const size_t dim = std::strtoull(argv[5], nullptr, 10);
  const size_t k = std::strtoull(argv[6], nullptr, 10);
  const size_t timed = std::min<size_t>(q, argc > 8 ? std::strtoull(argv[8], nullptr, 10) : q);
  const size_t threads = std::max<size_t>(1, argc > 9 ? std::strtoull(argv[9], nullptr, 10) : 1);
  if (timed == 0) {
    std::fprintf(stderr, "at least one query must be timed\n");
    return 2;
  }
  std::vector<float> base = readFloats(argv[1], n * dim);
  std::vector<float> queries = readFloats(argv[3], q * dim);
  std::vector<uint32_t> result(q * k);

  auto start = std::chrono::steady_clock::now();
  scan(base, queries, n, dim, k, 0, timed, result);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<std::thread> workers;
  const size_t rest = q - timed;
  for (size_t t = 0; t < threads && rest > 0; ++t) {
    size_t begin = timed + rest * t / threads;
    size_t end = timed + rest * (t + 1) / threads;
    workers.emplace_back([&, begin, end] { scan(base, queries, n, dim, k, begin, end, result); });
  }
  for (auto& worker : workers) worker.join();

  FILE* out = std::fopen(argv[7], "wb");
  if (!out || std::fwrite(result.data(), sizeof(uint32_t), result.size(), out) != result.size()) {
    std::fprintf(stderr, "cannot write %s\n", argv[7]);
    return 1;
  }
  std::fclose(out);
  std::printf("%.9f\n", seconds / static_cast<double>(timed));
  return 0;
}
