#!/usr/bin/env bash
# Builds the benchmark programs, times single addItem calls (bench/add_item.js) and the build over
# a sweep of thread counts (bench/build_threads.js), runs the Fashion-MNIST benchmark, its filtered
# search (bench/filtered_bench.js), the recall of the Cosine space by storage type and ranking
# (bench/cosine_recall.js), the benchmark of the asynchronous forms (bench/async_bench.js),
# loading against plain copies of the same bytes (bench/load_bench.js) and read-only views against
# loading (bench/view_bench.js); arguments (--quick for all) go to all. The chart of recall against
# QPS goes to build-bench/bench-recall-qps.svg unless --svg=FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d /usr/share/datasets/fashion-mnist ]; then
  echo "Fashion-MNIST is missing: apt-get install -y dataset-fashion-mnist" >&2
  exit 1
fi
if [ ! -f /usr/include/benchmark/benchmark.h ]; then
  echo "Google Benchmark is missing: apt-get install -y libbenchmark-dev" >&2
  exit 1
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRONTEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench --parallel "$(nproc)" --target exact_scan memory_scaling >/dev/null
node bench/add_item.js "$@"
node bench/build_threads.js "$@"
node --expose-gc bench/fashion_mnist.js "$@"
node bench/filtered_bench.js "$@"
# The Cosine recall takes the options it shares with the others; its own chart has its own name.
cosine_args=()
for arg in "$@"; do
  case "$arg" in --quick | --threads=*) cosine_args+=("$arg") ;; esac
done
node bench/cosine_recall.js ${cosine_args[@]+"${cosine_args[@]}"}
node bench/async_bench.js "$@"
node bench/load_bench.js "$@"
node bench/view_bench.js "$@"
