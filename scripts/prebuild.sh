#!/usr/bin/env bash
# Builds the prebuilt addons that the package ships, in the layout lib/load-addon.js searches:
#   <out>/linux-x64/brontel-node.napi.node    built here (the build machine is linux x86-64)
#   <out>/linux-arm64/brontel-node.napi.node  cross-built with Debian's g++-aarch64-linux-gnu;
#                                             skipped, with a message, when it is not installed
# Each is a Node-API 8 addon (one file for every Node.js >= 18) for the baseline instruction set of
# its architecture, with libstdc++ linked in, stripped (cmake/prebuilt.cmake says how). It is
# checked before it is kept: its machine, the libraries it needs, the newest glibc symbol version
# it needs (at most GLIBC_FLOOR below, the version the README promises), and on this machine that
# it loads and answers a query.
#
#   bash scripts/prebuild.sh [--out DIR]   (default DIR: prebuilds, which `npm pack` ships)
#   bash scripts/prebuild.sh --clean       removes prebuilds/ (after `npm pack`)
#
# The build trees stay in build-prebuild-<platform>-<arch>/, so a second run only relinks.
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs (default: all cores).
set -euo pipefail
# `npm pack --json` prints its result on stdout: everything this script says goes to stderr.
exec 1>&2

repo=$(cd "$(dirname "$0")/.." && pwd)
GLIBC_FLOOR=2.34
CROSS_TRIPLE=aarch64-linux-gnu

out="$repo/prebuilds"
case "${1:-}" in
  --clean)
    rm -rf "$repo/prebuilds"
    exit 0
    ;;
  --out)
    out=$(mkdir -p "$2" && cd "$2" && pwd)
    ;;
  "") ;;
  *)
    echo "usage: bash scripts/prebuild.sh [--out DIR | --clean]"
    exit 2
    ;;
esac

if [ "$(uname -s)-$(uname -m)" != "Linux-x86_64" ]; then
  echo "prebuild: the prebuilt addons are built on linux x86-64, not on $(uname -s)-$(uname -m)"
  exit 1
fi
cmake_js=$(cd "$repo" && node -p "require.resolve('cmake-js/bin/cmake-js')" 2>/dev/null) || {
  echo "prebuild: cmake-js is not installed; run npm ci first"
  exit 1
}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
# Flags from the environment would reach the compiler and could raise the baseline.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS

# Builds the addon for one target into build-prebuild-<target>/ and copies it to <out>/<target>/.
build_one() {
  local target=$1 machine=$2
  shift 2
  local tree="$repo/build-prebuild-$target"
  echo "prebuild: building $target"
  local log
  log=$(mktemp)
  (cd "$repo" && node "$cmake_js" compile --out "$tree" --parallel "$jobs" \
    "--CDCMAKE_PROJECT_INCLUDE=$repo/cmake/prebuilt.cmake" "$@" >"$log" 2>&1) || {
    cat "$log"
    rm -f "$log"
    echo "prebuild: the $target build failed"
    exit 1
  }
  rm -f "$log"
  local built="$tree/Release/brontel-node.node"
  check_file "$built" "$target" "$machine"
  mkdir -p "$out/$target"
  cp "$built" "$out/$target/brontel-node.napi.node"
  echo "prebuild: $out/$target/brontel-node.napi.node ($(stat -c %s "$built") bytes," \
    "needs $(newest_glibc "$built"))"
}

newest_glibc() {
  readelf -V -W "$1" | grep -o 'GLIBC_[0-9.]*' | sort -u -V | tail -n 1
}

check_file() {
  local file=$1 target=$2 machine=$3
  local problems=()
  readelf -h "$file" | grep -q "Machine: *$machine\$" || problems+=("it is not built for $machine")
  local needed
  needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    grep -v -x -E 'libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1|ld-linux-[a-z0-9-]+\.so\.[0-9]+' || true)
  [ -z "$needed" ] || problems+=("it needs $(echo $needed)")
  if readelf -V -W "$file" | grep -q -E 'GLIBCXX_|CXXABI_'; then
    problems+=("it needs the system's libstdc++")
  fi
  if readelf -S -W "$file" | grep -q '\.symtab'; then problems+=("it is not stripped"); fi
  local newest
  newest=$(newest_glibc "$file")
  local newer
  newer=$(printf '%s\n' "GLIBC_$GLIBC_FLOOR" "$newest" | sort -V | tail -n 1)
  if [ "$newer" != "GLIBC_$GLIBC_FLOOR" ]; then
    problems+=("it needs $newest, newer than GLIBC_$GLIBC_FLOOR")
  fi
  if [ "$target" = linux-x64 ] && [ ${#problems[@]} -eq 0 ]; then
    node -e '
      const { Index, Space } = require(require("path").resolve(process.argv[1]));
      const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
      index.addItems([[0, 0], [3, 4]], [1, 2]);
      if (index.query([3, 3.5], 1).neighbors[0] !== 2) throw new Error("a query went wrong");
    ' "$file" || problems+=("it does not load here")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    local joined
    joined=$(printf '; %s' "${problems[@]}")
    echo "prebuild: $file is not fit to ship: ${joined:2}"
    exit 1
  fi
}

rm -rf "$out/linux-x64" "$out/linux-arm64"
build_one linux-x64 'Advanced Micro Devices X86-64'
if command -v "$CROSS_TRIPLE-g++" >/dev/null; then
  build_one linux-arm64 AArch64 --arch arm64 \
    "--CDCMAKE_TOOLCHAIN_FILE=$repo/cmake/aarch64-linux-gnu.cmake"
else
  echo "prebuild: skipping linux-arm64: $CROSS_TRIPLE-g++ is not installed" \
    "(apt-get install -y g++-$CROSS_TRIPLE)"
fi
