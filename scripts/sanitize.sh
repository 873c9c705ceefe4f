#!/usr/bin/env bash
# Runs the C++ suite under AddressSanitizer + UBSan, with the float-to-integer overflow check that
# UBSan leaves out by default, and the concurrency tests under ThreadSanitizer. Each build lives
# in its own folder.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRONTEL_BUILD_TESTS=ON \
  -DBRONTEL_SANITIZE=address,undefined,float-cast-overflow >/dev/null
cmake --build build-asan --parallel "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --parallel "$jobs"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRONTEL_BUILD_TESTS=ON \
  -DBRONTEL_SANITIZE=thread >/dev/null
cmake --build build-tsan --parallel "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure --parallel "$jobs" -R 'Concurrency'
