#!/usr/bin/env bash
# Checks the linux-arm64 build on this x86-64 machine, through qemu's user-mode emulation:
#   1. the C++ suite, cross-built with cmake/aarch64-linux-gnu.cmake against GoogleTest built from
#      the sources that libgtest-dev ships (/usr/src/googletest), run by CTest under
#      qemu-aarch64-static;
#   2. the prebuilt linux-arm64 addon (scripts/prebuild.sh) under Debian's arm64 Node.js, taken
#      from its packages with apt-get download and dpkg -x (nothing is installed): a smoke test,
#      then the fingerprint of scripts/fingerprint.js, which must equal the linux-x64 prebuilt's.
# Needs g++-aarch64-linux-gnu, qemu-user-static and libgtest-dev, and arm64 among dpkg's
# architectures (dpkg --add-architecture arm64 && apt-get update). Everything it makes stays in
# build-arm64/, so a second run only rebuilds what changed.
#
#   bash scripts/check-arm64.sh [--quick]   (--quick leaves out the concurrency stress tests,
#                                            the slowest under emulation)
# CMAKE_BUILD_PARALLEL_LEVEL sets the compile and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out="$repo/build-arm64"
triple=aarch64-linux-gnu
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
ctest_filter=()
case "${1:-}" in
  --quick) ctest_filter=(-E '^StressConcurrency') ;;
  "") ;;
  *)
    echo "usage: bash scripts/check-arm64.sh [--quick]" >&2
    exit 2
    ;;
esac

say() { printf '\n=== check-arm64: %s (%ds)\n' "$1" "$SECONDS"; }
missing=()
command -v "$triple-g++" >/dev/null || missing+=("g++-$triple")
command -v qemu-aarch64-static >/dev/null || missing+=(qemu-user-static)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(libgtest-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "check-arm64: needs apt-get install -y ${missing[*]}" >&2
  exit 1
fi
if ! dpkg --print-foreign-architectures | grep -q -x arm64; then
  echo "check-arm64: needs arm64 packages: dpkg --add-architecture arm64 && apt-get update" >&2
  exit 1
fi
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
toolchain="$repo/cmake/aarch64-linux-gnu.cmake"
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS

say "GoogleTest for arm64"
gtest="$out/googletest"
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$gtest/build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest/install" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$gtest/build" --parallel "$jobs" >/dev/null
  cmake --install "$gtest/build" >/dev/null
fi

say "C++ suite, cross-built"
cmake -S . -B "$out/tests" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_FIND_ROOT_PATH="$gtest/install" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRONTEL_BUILD_TESTS=ON >/dev/null
cmake --build "$out/tests" --parallel "$jobs" >/dev/null
say "C++ suite under qemu-aarch64-static"
ctest --test-dir "$out/tests" --output-on-failure --parallel "$jobs" "${ctest_filter[@]}"

say "Node.js for arm64 from Debian's packages"
root="$out/node-root"
if [ ! -x "$root/usr/bin/node" ]; then
  # nodejs and the packages it and its libraries depend on: the arm64 libraries and the
  # JavaScript modules (architecture all) that Debian's Node.js loads from /usr/share/nodejs.
  deps_of() { apt-cache depends "$@" | sed -n 's/^ *Depends: <\{0,1\}\([^<>]*\)>\{0,1\}$/\1/p'; }
  first=$(deps_of nodejs:arm64)
  packages=$(printf '%s\n' nodejs:arm64 $first $(deps_of $first) |
    sed 's/^\(node-[^:]*\):arm64$/\1/' | grep -E ':arm64$|^node-' | sort -u)
  rm -rf "$out/node-debs" "$root"
  mkdir -p "$out/node-debs"
  (cd "$out/node-debs" && apt-get download -q $packages)
  for deb in "$out"/node-debs/*.deb; do dpkg -x "$deb" "$root"; done
fi
node_arm64() { qemu-aarch64-static -L "$root" "$root/usr/bin/node" "$@"; }
node_arm64 -p '`Node.js ${process.version} on ${process.arch}, Node-API ${process.versions.napi}`'

say "prebuilt addons"
package="$out/package"
rm -rf "$package"
mkdir -p "$package/scripts"
cp -r package.json index.js index.mjs lib "$package/"
cp scripts/fingerprint.js "$package/scripts/"
bash scripts/prebuild.sh --out "$package/prebuilds"

say "the arm64 addon under the arm64 Node.js"
node_arm64 -e '
  const assert = require("assert");
  const { Index, Space, StorageDataType } = require(process.argv[1]);
  const loaded = Object.keys(require.cache).filter((file) => file.endsWith(".node"));
  assert.deepEqual(loaded.map((file) => file.split("/").slice(-2).join("/")),
    ["linux-arm64/brontel-node.napi.node"]);
  const index = new Index({ space: Space.Euclidean, numDimensions: 3,
    storageDataType: StorageDataType.E4M3 });
  index.addItems([[0, 0, 0], [1, 1, 1], [4, 4, 4]], [5, 6, 7], 2);
  assert.deepEqual(index.query([0.9, 1, 1.1], 2).neighbors, [6, 5]);
  const copy = Index.fromBuffer(index.toBuffer());
  assert.deepEqual(copy.query([[4, 4, 3.5]], 1, 2).neighbors, [[7]]);
  console.log("check-arm64: smoke test passed");
' "$package"
node "$package/scripts/fingerprint.js" >"$out/fingerprint-x64.txt"
node_arm64 "$package/scripts/fingerprint.js" >"$out/fingerprint-arm64.txt"
diff "$out/fingerprint-x64.txt" "$out/fingerprint-arm64.txt" || {
  echo "check-arm64: the arm64 addon builds or searches differently from the x64 one" >&2
  exit 1
}
echo "check-arm64: the arm64 addon's fingerprint matches the x64 addon's:" \
  "$(tail -n 1 "$out/fingerprint-arm64.txt")"
say "passed"
