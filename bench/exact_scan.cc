// Exact k-nearest-neighbour scan on one thread: the yardstick that the graph's speed is reported
// against, and the source of ground truth for recall.
//
// Usage: exact_scan BASE.f32 N QUERIES.f32 Q DIM K OUT.u32
// Reads N and Q row-major float vectors of DIM values, writes Q x K neighbour ids (uint32, nearest
// first) to OUT and prints the scan time in seconds on stdout. Distances are squared Euclidean.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <queue>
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

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s BASE.f32 N QUERIES.f32 Q DIM K OUT.u32\n", argv[0]);
    return 2;
  }
  const size_t n = std::strtoull(argv[2], nullptr, 10);
  const size_t q = std::strtoull(argv[4], nullptr, 10);
  const size_t dim = std::strtoull(argv[5], nullptr, 10);
  const size_t k = std::strtoull(argv[6], nullptr, 10);
  std::vector<float> base = readFloats(argv[1], n * dim);
  std::vector<float> queries = readFloats(argv[3], q * dim);
  std::vector<uint32_t> result(q * k);

  auto start = std::chrono::steady_clock::now();
  for (size_t qi = 0; qi < q; ++qi) {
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
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  FILE* out = std::fopen(argv[7], "wb");
  if (!out || std::fwrite(result.data(), sizeof(uint32_t), result.size(), out) != result.size()) {
    std::fprintf(stderr, "cannot write %s\n", argv[7]);
    return 1;
  }
  std::fclose(out);
  std::printf("%.6f\n", seconds);
  return 0;
}
