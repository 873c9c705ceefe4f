// Nanoseconds per distance of the one-byte spaces, next to the strictly sequential loop that
// defines their results and, where present, the float spaces.
//
// Vectors are unit-length Gaussian directions converted to the storage type (the Cosine case,
// where E4M3 sums stay in their exact range); "Wide" E4M3 vectors have elements of a few units,
// so their sums leave that range and take the sequential path. Each iteration measures one
// distance between a fixed query and the next of 256 stored vectors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <random>
#include <ratio>
#include <vector>

#include "conversion.h"
#include "e4m3.h"
#include "spaces8.h"

#if __has_include("graph/float_spaces.h")
#include "graph/float_spaces.h"
#define BRONTEL_BENCH_FLOAT_SPACES 1
#endif

namespace {

constexpr size_t kStored = 256;

std::vector<float> gaussianRows(size_t rows, size_t dim, float scale, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> gaussian(0.0f, scale);
  std::vector<float> values(rows * dim);
  for (float& value : values) value = gaussian(random);
  return values;
}

template <typename data_t, typename scalefactor>
std::vector<data_t> unitRows(size_t rows, size_t dim) {
  const std::vector<float> raw = gaussianRows(rows, dim, 1.0f, 42);
  std::vector<data_t> stored(rows * dim);
  for (size_t row = 0; row < rows; ++row) {
    normalizeVector<float, data_t, scalefactor>(raw.data() + row * dim, stored.data() + row * dim,
                                                static_cast<int>(dim));
  }
  return stored;
}

std::vector<E4M3> wideE4M3Rows(size_t rows, size_t dim) {
  const std::vector<float> raw = gaussianRows(rows, dim, 3.0f, 43);
  std::vector<E4M3> stored(rows * dim);
  floatToDataType<E4M3, std::ratio<1, 1>>(raw.data(), stored.data(), static_cast<int>(rows * dim));
  return stored;
}

template <typename data_t>
void measure(benchmark::State& state, hnsw::DistanceFunction<float, data_t> distance,
             const std::vector<data_t>& rows, size_t dim) {
  const data_t* query = rows.data();
  size_t next = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(distance(query, rows.data() + next * dim, dim));
    next = next + 1 == kStored ? 1 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Space, typename data_t, typename scalefactor>
void BM_Space(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  Space space(dim);
  measure<data_t>(state, space.get_dist_func(), unitRows<data_t, scalefactor>(kStored, dim), dim);
}

template <typename Space>
void BM_WideE4M3(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  Space space(dim);
  measure<E4M3>(state, space.get_dist_func(), wideE4M3Rows(kStored, dim), dim);
}

// The median distance of the first stored vector to the others.
template <typename data_t>
float medianDistance(const hnsw::DistanceKernels<float, data_t>& kernels,
                     const std::vector<data_t>& rows, size_t dim) {
  std::vector<float> distances;
  for (size_t row = 1; row < kStored; ++row) {
    distances.push_back(kernels.single(rows.data(), rows.data() + row * dim, dim));
  }
  std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
  return distances[distances.size() / 2];
}

// The four-way form (items are distances, four per call): the query against the next four stored
// vectors. With `boundedAtMedian`, the bounded form, its bound the median distance of the query
// to the stored vectors, so that about half of them may be cut short, as in a search whose
// results are full.
template <typename data_t>
void measureFourWay(benchmark::State& state, const hnsw::DistanceKernels<float, data_t>& kernels,
                    const std::vector<data_t>& rows, size_t dim, bool boundedAtMedian) {
  const data_t* query = rows.data();
  const float bound = medianDistance(kernels, rows, dim);
  size_t next = 1;
  float out[4];
  for (auto _ : state) {
    const data_t* vectors[4];
    for (size_t k = 0; k < 4; ++k)
      vectors[k] = rows.data() + (1 + (next + k) % (kStored - 1)) * dim;
    if (boundedAtMedian) {
      kernels.bounded(query, vectors, dim, bound, out);
    } else {
      kernels.batch(query, vectors, dim, out);
    }
    benchmark::DoNotOptimize(out);
    next = (next + 4) % (kStored - 1);
  }
  state.SetItemsProcessed(state.iterations() * 4);
}

template <bool kWide, bool kBounded>
void BM_E4M3EuclideanFourWay(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  const std::vector<E4M3> rows =
      kWide ? wideE4M3Rows(kStored, dim) : unitRows<E4M3, std::ratio<1, 1>>(kStored, dim);
  measureFourWay<E4M3>(state, hnsw::e4m3EuclideanKernels(dim), rows, dim, kBounded);
}

void BM_E4M3InnerProductFourWay(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  measureFourWay<E4M3>(state, hnsw::e4m3InnerProductKernels(dim),
                       unitRows<E4M3, std::ratio<1, 1>>(kStored, dim), dim, false);
}

// The wide form (items are distances, `count` per call): the query against the next `count`
// stored vectors, one lane per vector; bounded as in measureFourWay.
template <typename data_t>
void measureWide(benchmark::State& state, const hnsw::DistanceKernels<float, data_t>& kernels,
                 const std::vector<data_t>& rows, size_t dim, size_t count, bool boundedAtMedian) {
  const data_t* query = rows.data();
  const float bound = medianDistance(kernels, rows, dim);
  size_t next = 1;
  float out[hnsw::kWideBatch];
  for (auto _ : state) {
    const data_t* vectors[hnsw::kWideBatch];
    for (size_t k = 0; k < count; ++k) {
      vectors[k] = rows.data() + (1 + (next + k) % (kStored - 1)) * dim;
    }
    if (boundedAtMedian) {
      kernels.boundedWide(query, vectors, count, dim, bound, out);
    } else {
      kernels.wide(query, vectors, count, dim, out);
    }
    benchmark::DoNotOptimize(out);
    next = (next + count) % (kStored - 1);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Arguments: dimension count, vectors per call.
// The kernels of `path`, or nothing (and the benchmark skipped) where it does not run here.
template <bool kInnerProduct>
std::optional<hnsw::DistanceKernels<float, E4M3>> e4m3KernelsOf(benchmark::State& state,
                                                                hnsw::E4M3Path path, size_t dim) {
  if (!hnsw::e4m3PathRuns(path)) {
    state.SkipWithError("this processor does not run the path");
    return std::nullopt;
  }
  return kInnerProduct ? hnsw::e4m3InnerProductKernels(dim, path)
                       : hnsw::e4m3EuclideanKernels(dim, path);
}

// The four-way forms of one path.
template <bool kInnerProduct, hnsw::E4M3Path kPath>
void BM_E4M3PathFourWay(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  const auto kernels = e4m3KernelsOf<kInnerProduct>(state, kPath, dim);
  if (!kernels) return;
  measureFourWay<E4M3>(state, *kernels, unitRows<E4M3, std::ratio<1, 1>>(kStored, dim), dim, false);
}

template <bool kWide, bool kBounded, hnsw::E4M3Path kPath>
void BM_E4M3EuclideanWideForm(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  const auto kernels = e4m3KernelsOf<false>(state, kPath, dim);
  if (!kernels) return;
  const std::vector<E4M3> rows =
      kWide ? wideE4M3Rows(kStored, dim) : unitRows<E4M3, std::ratio<1, 1>>(kStored, dim);
  measureWide<E4M3>(state, *kernels, rows, dim, static_cast<size_t>(state.range(1)), kBounded);
}

// Arguments as above; unit vectors, whose inner products stay where any order is exact.
template <hnsw::E4M3Path kPath>
void BM_E4M3InnerProductWideForm(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  const auto kernels = e4m3KernelsOf<true>(state, kPath, dim);
  if (!kernels) return;
  measureWide<E4M3>(state, *kernels, unitRows<E4M3, std::ratio<1, 1>>(kStored, dim), dim,
                    static_cast<size_t>(state.range(1)), false);
}

// The portable path of the E4M3 kernels, which processors without AVX2 take (the forms above take
// the AVX2 path where the processor has it).
template <bool kInnerProduct>
hnsw::DistanceKernels<float, E4M3> portableE4M3Kernels(size_t dim) {
  return kInnerProduct ? hnsw::e4m3InnerProductKernels(dim, hnsw::E4M3Path::kPortable)
                       : hnsw::e4m3EuclideanKernels(dim, hnsw::E4M3Path::kPortable);
}

template <bool kInnerProduct>
void BM_E4M3Portable(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  measure<E4M3>(state, portableE4M3Kernels<kInnerProduct>(dim).single,
                unitRows<E4M3, std::ratio<1, 1>>(kStored, dim), dim);
}

template <bool kInnerProduct>
void BM_E4M3PortableFourWay(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  measureFourWay<E4M3>(state, portableE4M3Kernels<kInnerProduct>(dim),
                       unitRows<E4M3, std::ratio<1, 1>>(kStored, dim), dim, false);
}

// The defining loops, for comparison (whole shape; the cut adds no work).
float sequentialFloat8Euclidean(const signed char* a, const signed char* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float difference = static_cast<float>(a[i]) - static_cast<float>(b[i]);
    const float term = difference * difference;
    sum += term;
  }
  return (sum * 0x1.020408p-7f) * 0x1.020408p-7f;
}

float sequentialE4M3Euclidean(const E4M3* a, const E4M3* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float difference = static_cast<float>(a[i]) - static_cast<float>(b[i]);
    const float term = difference * difference;
    sum += term;
  }
  return sum;
}

void BM_SequentialFloat8Euclidean(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  measure<signed char>(state, &sequentialFloat8Euclidean,
                       unitRows<signed char, std::ratio<1, 127>>(kStored, dim), dim);
}

void BM_SequentialE4M3Euclidean(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  measure<E4M3>(state, &sequentialE4M3Euclidean, unitRows<E4M3, std::ratio<1, 1>>(kStored, dim),
                dim);
}

using Float8Scale = std::ratio<1, 127>;
using NoScale = std::ratio<1, 1>;

#define BRONTEL_DIMS ->Arg(32)->Arg(128)->Arg(300)->Arg(784)

BENCHMARK_TEMPLATE(BM_Space, hnsw::EuclideanSpace<float, signed char, Float8Scale>, signed char,
                   Float8Scale)
BRONTEL_DIMS->Name("Float8Euclidean");
BENCHMARK_TEMPLATE(BM_Space, hnsw::InnerProductSpace<float, signed char, Float8Scale>, signed char,
                   Float8Scale)
BRONTEL_DIMS->Name("Float8InnerProduct");
BENCHMARK_TEMPLATE(BM_Space, hnsw::EuclideanSpace<float, E4M3, NoScale>, E4M3, NoScale)
BRONTEL_DIMS->Name("E4M3Euclidean");
BENCHMARK_TEMPLATE(BM_Space, hnsw::InnerProductSpace<float, E4M3, NoScale>, E4M3, NoScale)
BRONTEL_DIMS->Name("E4M3InnerProduct");
BENCHMARK_TEMPLATE(BM_WideE4M3, hnsw::EuclideanSpace<float, E4M3, NoScale>)
BRONTEL_DIMS->Name("E4M3EuclideanWide");
BENCHMARK_TEMPLATE(BM_WideE4M3, hnsw::InnerProductSpace<float, E4M3, NoScale>)
BRONTEL_DIMS->Name("E4M3InnerProductWide");
BENCHMARK_TEMPLATE(BM_E4M3EuclideanFourWay, false, false)
BRONTEL_DIMS->Name("E4M3EuclideanFourWay");
BENCHMARK_TEMPLATE(BM_E4M3EuclideanFourWay, true, false)
BRONTEL_DIMS->Name("E4M3EuclideanWideFourWay");
BENCHMARK_TEMPLATE(BM_E4M3EuclideanFourWay, true, true)
BRONTEL_DIMS->Name("E4M3EuclideanWideBoundedFourWay");
#define BRONTEL_WIDE_ARGS ->ArgsProduct({{128, 300, 784}, {4, 8, 16}})
// The forms of each fast path (the fastest path is the one the spaces take).
constexpr hnsw::E4M3Path kAvx2 = hnsw::E4M3Path::kAvx2;
constexpr hnsw::E4M3Path kAvx512 = hnsw::E4M3Path::kAvx512;
constexpr hnsw::E4M3Path kPortable = hnsw::E4M3Path::kPortable;
BENCHMARK_TEMPLATE(BM_E4M3PathFourWay, false, kAvx2) BRONTEL_DIMS->Name("E4M3EuclideanAvx2FourWay");
BENCHMARK_TEMPLATE(BM_E4M3PathFourWay, false, kAvx512)
BRONTEL_DIMS->Name("E4M3EuclideanAvx512FourWay");
BENCHMARK_TEMPLATE(BM_E4M3EuclideanWideForm, false, false, kAvx2)
BRONTEL_WIDE_ARGS->Name("E4M3EuclideanAvx2WideForm");
BENCHMARK_TEMPLATE(BM_E4M3EuclideanWideForm, false, false, kAvx512)
BRONTEL_WIDE_ARGS->Name("E4M3EuclideanAvx512WideForm");
BENCHMARK_TEMPLATE(BM_E4M3EuclideanWideForm, true, false, kAvx2)
BRONTEL_WIDE_ARGS->Name("E4M3EuclideanWideAvx2WideForm");
BENCHMARK_TEMPLATE(BM_E4M3EuclideanWideForm, true, false, kAvx512)
BRONTEL_WIDE_ARGS->Name("E4M3EuclideanWideAvx512WideForm");
BENCHMARK_TEMPLATE(BM_E4M3EuclideanWideForm, true, true, kAvx2)
BRONTEL_WIDE_ARGS->Name("E4M3EuclideanWideBoundedAvx2WideForm");
BENCHMARK_TEMPLATE(BM_E4M3EuclideanWideForm, true, true, kAvx512)
BRONTEL_WIDE_ARGS->Name("E4M3EuclideanWideBoundedAvx512WideForm");
BENCHMARK_TEMPLATE(BM_E4M3EuclideanWideForm, true, false, kPortable)
BRONTEL_WIDE_ARGS->Name("E4M3EuclideanWidePortableWideForm");
BENCHMARK(BM_E4M3InnerProductFourWay) BRONTEL_DIMS->Name("E4M3InnerProductFourWay");
BENCHMARK_TEMPLATE(BM_E4M3PathFourWay, true, kAvx2)
BRONTEL_DIMS->Name("E4M3InnerProductAvx2FourWay");
BENCHMARK_TEMPLATE(BM_E4M3PathFourWay, true, kAvx512)
BRONTEL_DIMS->Name("E4M3InnerProductAvx512FourWay");
BENCHMARK_TEMPLATE(BM_E4M3InnerProductWideForm, kAvx2)
BRONTEL_WIDE_ARGS->Name("E4M3InnerProductAvx2WideForm");
BENCHMARK_TEMPLATE(BM_E4M3InnerProductWideForm, kAvx512)
BRONTEL_WIDE_ARGS->Name("E4M3InnerProductAvx512WideForm");
BENCHMARK_TEMPLATE(BM_E4M3InnerProductWideForm, kPortable)
BRONTEL_WIDE_ARGS->Name("E4M3InnerProductPortableWideForm");
BENCHMARK_TEMPLATE(BM_E4M3Portable, false) BRONTEL_DIMS->Name("E4M3EuclideanPortable");
BENCHMARK_TEMPLATE(BM_E4M3Portable, true) BRONTEL_DIMS->Name("E4M3InnerProductPortable");
BENCHMARK_TEMPLATE(BM_E4M3PortableFourWay, false)
BRONTEL_DIMS->Name("E4M3EuclideanPortableFourWay");
BENCHMARK_TEMPLATE(BM_E4M3PortableFourWay, true)
BRONTEL_DIMS->Name("E4M3InnerProductPortableFourWay");
BENCHMARK(BM_SequentialFloat8Euclidean) BRONTEL_DIMS->Name("SequentialFloat8Euclidean");
BENCHMARK(BM_SequentialE4M3Euclidean) BRONTEL_DIMS->Name("SequentialE4M3Euclidean");

#if BRONTEL_BENCH_FLOAT_SPACES
BENCHMARK_TEMPLATE(BM_Space, hnsw::EuclideanSpace<float, float, NoScale>, float, NoScale)
BRONTEL_DIMS->Name("Float32Euclidean");
BENCHMARK_TEMPLATE(BM_Space, hnsw::InnerProductSpace<float, float, NoScale>, float, NoScale)
BRONTEL_DIMS->Name("Float32InnerProduct");
#endif

}  // namespace

BENCHMARK_MAIN();
