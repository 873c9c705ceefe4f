#!/usr/bin/env bash
# Runs every test: the C++ suite through CTest, the TypeScript declaration checks, the lint of the
# JavaScript, then the JavaScript suite against the built addon.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
build=build-tests
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRONTEL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --parallel "$jobs"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs"
bash scripts/typecheck.sh
npm run --silent lint
node --test node/test/
