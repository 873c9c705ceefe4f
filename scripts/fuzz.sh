#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UBSan) and runs each one for a
# bounded time on a scratch copy of its seed corpus. Fails when any target finds a crash, a leak,
# undefined behaviour or a timeout; the failing input is left in fuzz/artifacts/.
#
# Usage: scripts/fuzz.sh [SECONDS]   (default 60 per target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=$(nproc 2>/dev/null || echo 2)
build=${BRONTEL_FUZZ_BUILD_DIR:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRONTEL_BUILD_FUZZ=ON -DBRONTEL_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --parallel "$jobs"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p fuzz/artifacts
status=0
for target in "$build"/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  mkdir -p "$scratch/$name"
  echo "fuzzing $name for ${seconds}s"
  # New inputs go to the scratch folder (the first one named), never into the repository.
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=fuzz/artifacts/ -print_final_stats=1 \
    "$scratch/$name" "${seeds[@]}" >"$scratch/$name.log" 2>&1; then
    tail -n 60 "$scratch/$name.log"
    echo "FAILED: $name found a problem; input saved in fuzz/artifacts/"
    status=1
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$scratch/$name.log" || true
  fi
done
exit $status
