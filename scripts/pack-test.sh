#!/usr/bin/env bash
# Packs the package as it would be published (prepack builds the prebuilt addons) and checks the
# tarball's contents, then installs it into empty projects without the network (everything comes
# from the tarball and the npm cache that `npm ci` filled):
#   - with install scripts: the prebuilt addon is kept, no other package comes along, it behaves
#     like the source build (same fingerprint), and CommonJS, ES module and TypeScript users work;
#   - with --ignore-scripts;
#   - with neither cmake nor a compiler on PATH, where a prebuilt file that does not load makes
#     `require` say which file failed and the install step say what a source build needs;
#   - with cmake-js and node-addon-api in the project: --build-from-source builds from source,
#     and so does the install step when the prebuilt file does not load.
# Prints how long each install took. CMAKE_BUILD_PARALLEL_LEVEL sets the compile jobs.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'cd "$repo"; rm -rf "$work"; bash scripts/prebuild.sh --clean' EXIT
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

fail() {
  echo "pack-test: $*" >&2
  exit 1
}

cd "$repo"
tarball="$work/$(npm pack --json --pack-destination "$work" |
  node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(0, "utf8"))[0].filename)')"
echo "pack-test: packed $(basename "$tarball") ($(stat -c %s "$tarball") bytes)"
[ ! -e "$repo/prebuilds" ] || fail "npm pack left prebuilds/ in the checkout"

# Contents: the prebuilt files and what a source build needs; no tests, build trees or tools.
tar -tzf "$tarball" | sed 's|^package/||' | sort >"$work/contents"
mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
prebuilt_x64=prebuilds/linux-x64/brontel-node.napi.node
prebuilt_arm64=prebuilds/linux-arm64/brontel-node.napi.node
required=(package.json index.js lib/load-addon.js lib/install.js CMakeLists.txt "$prebuilt_x64")
if command -v aarch64-linux-gnu-g++ >/dev/null; then required+=("$prebuilt_arm64"); fi
for file in "${required[@]}"; do
  grep -q -x -F "$file" "$work/contents" || fail "the tarball lacks $file"
done
grep -q -x 'cpp/src/.*\.cc' "$work/contents" || fail "the tarball lacks the C++ sources"
not_shipped='node/test|cpp/test|bench|fuzz|examples|scripts|docs|cmake|build|build-[^/]*'
not_shipped+='|node_modules'
unwanted=$(grep -E "^($not_shipped)/|\\.tgz\$" "$work/contents" || true)
[ -z "$unwanted" ] || fail "the tarball ships $(echo $unwanted)"
echo "pack-test: the tarball holds $(grep -c '^prebuilds/.*\.node$' "$work/contents")" \
  "prebuilt files"

# Makes an empty project in $work/$1 and enters it.
new_project() {
  mkdir "$work/$1"
  cd "$work/$1"
  npm init -y >/dev/null
}

# Prints the seconds since $1 (an $EPOCHREALTIME), to a tenth; bash alone, for the bare PATH.
seconds_since() {
  local tenths=$(((${EPOCHREALTIME/./} - ${1/./}) / 100000))
  echo "$((tenths / 10)).$((tenths % 10))"
}

# Installs the tarball into the current project with the npm options given; prints the time.
install_tarball() {
  local start=$EPOCHREALTIME
  npm install --offline --no-audit --no-fund --loglevel=error "$@" "$tarball"
  echo "pack-test: installed in $PWD ${*:+($*) }in $(seconds_since "$start") s"
}

# Shows what the install step said in the npm output $1.
show_install_step() {
  grep -o 'brontel-node: .*' "$1" | sed 's/^/pack-test:   /' || true
}

installed=node_modules/brontel-node
write_smoke() {
  cat >smoke.js <<'JS'
const assert = require('assert');
const fs = require('fs');
const { Index, Space, StorageDataType } = require('brontel-node');
const index = new Index({
  space: Space.Euclidean,
  numDimensions: 3,
  storageDataType: StorageDataType.E4M3,
});
index.addItems([[0, 0, 0], [1, 1, 1], [4, 4, 4]], [5, 6, 7]);
assert.deepEqual(index.query([0.9, 1, 1.1], 2).neighbors, [6, 5]);
index.saveIndex('smoke.bin');
const loaded = Index.loadIndex('smoke.bin');
assert.equal(loaded.storageDataType, StorageDataType.E4M3);
assert.deepEqual(loaded.query([[4, 4, 3.5]], 1).neighbors, [[7]]);
fs.unlinkSync('smoke.bin');
// The addon file in use, relative to the package.
const loadedAddon = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
assert.equal(loadedAddon.length, 1);
const root = require('path').dirname(require.resolve('brontel-node/package.json'));
console.log(require('path').relative(root, loadedAddon[0]));
JS
}

# Runs the CommonJS smoke test and checks which addon file it loaded.
smoke_loads() {
  local expected=$1 used
  used=$(node smoke.js) || fail "the CommonJS smoke test failed in $PWD"
  [ "$used" = "$expected" ] || fail "loaded $used, expected $expected"
  echo "pack-test: CommonJS smoke test passed with $used"
}

# Puts a file in place of the linux-x64 prebuilt one that cannot load here: the arm64 file (a
# prebuilt for another machine) where the tarball has it, else bytes that are not a library.
break_prebuilt() {
  if [ -f "$installed/$prebuilt_arm64" ]; then
    cp "$installed/$prebuilt_arm64" "$installed/$prebuilt_x64"
  else
    echo 'not a shared library' >"$installed/$prebuilt_x64"
  fi
}

# 1. Install scripts on: the prebuilt file, and nothing else comes along.
new_project scripts
install_tarball
[ ! -e "$installed/build" ] || fail "the install step built from source despite the prebuilt file"
others=$(ls -A node_modules | grep -v -x -E 'brontel-node|\.package-lock\.json' || true)
[ -z "$others" ] || fail "installing brought other packages: $(echo $others)"
echo "pack-test: the install brought 1 package (brontel-node)"
write_smoke
smoke_loads "$prebuilt_x64"

if [ -f "$repo/build/Release/brontel-node.node" ]; then
  # The prebuilt file builds and searches exactly as the checkout's source build.
  mkdir fingerprint
  cp "$repo/scripts/fingerprint.js" fingerprint/
  echo "module.exports = require('brontel-node');" >index.js
  node fingerprint/fingerprint.js >fingerprint/prebuilt.txt
  (cd "$repo" && node scripts/fingerprint.js) >fingerprint/source.txt
  diff fingerprint/source.txt fingerprint/prebuilt.txt ||
    fail "the prebuilt addon builds or searches differently from the source build" \
      "(is $repo/build/Release up to date?)"
  echo "pack-test: the prebuilt addon's fingerprint matches the source build's"
fi

cat >smoke.mjs <<'JS'
import assert from 'assert';
import { createRequire } from 'module';
import { Index, Space } from 'brontel-node';
const index = new Index({ space: Space.Cosine, numDimensions: 2 });
index.addItem([1, 0], 1);
assert.equal(index.query([2, 0]).neighbors[0], 1);
assert.equal(Index, createRequire(import.meta.url)('brontel-node').Index);
console.log('pack-test: ES module smoke test passed');
JS
node smoke.mjs

tsc="$repo/node_modules/.bin/tsc"
if [ -x "$tsc" ]; then
  cat >smoke.ts <<'TS'
import { Index, Space, QueryResult } from 'brontel-node';
const index = new Index({ space: Space.InnerProduct, numDimensions: 2 });
const result: QueryResult = index.query([1, 0]);
export const ids: number[] = result.neighbors;
TS
  "$tsc" --strict --noEmit --module nodenext --moduleResolution nodenext \
    --typeRoots "$repo/node_modules/@types" --types node smoke.ts
  echo "pack-test: the installed types compile"
fi

# 2. Install scripts off.
new_project no-scripts
install_tarball --ignore-scripts
write_smoke
smoke_loads "$prebuilt_x64"

# 3. No cmake and no compiler: PATH holds only node, npm and a shell.
bin="$work/bin"
mkdir "$bin"
for tool in node npm sh; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
for tool in cmake c++ g++ gcc cc clang clang++; do
  ! PATH=$bin command -v "$tool" >/dev/null || fail "$tool is on the restricted PATH"
done
new_project no-compiler
PATH=$bin install_tarball
write_smoke
PATH=$bin smoke_loads "$prebuilt_x64"

break_prebuilt
if PATH=$bin node smoke.js >/dev/null 2>require.err; then fail "a broken prebuilt file loaded"; fi
for expected in "Cannot load the brontel-node addon $PWD/$installed/$prebuilt_x64" \
  'Building from source is the fallback' 'npm rebuild brontel-node --build-from-source'; do
  grep -q -F "$expected" require.err ||
    fail "the load error lacks \"$expected\": $(cat require.err)"
done
if [ -f "$installed/$prebuilt_arm64" ]; then
  grep -q -F 'built for arm64' require.err || fail "the load error does not name the machine"
fi
echo "pack-test: a prebuilt file that does not load is named in the error"
if PATH=$bin npm rebuild brontel-node >rebuild.log 2>&1; then
  fail "the install step passed without a working addon: $(cat rebuild.log)"
fi
for expected in 'does not work here' \
  'building from source needs the cmake-js package, the node-addon-api package, cmake' \
  'npm install --save-dev cmake-js node-addon-api'; do
  grep -q -F "$expected" rebuild.log || fail "the install step does not say \"$expected\""
done
echo "pack-test: without cmake the install step says what a source build needs"
show_install_step rebuild.log

# 4. Source builds, with cmake-js and node-addon-api in the project (linked from the checkout's
# node_modules, which `npm ci` filled, as the network is not used).
new_project source
install_tarball
for package in cmake-js node-addon-api; do
  ln -s "$repo/node_modules/$package" "node_modules/$package"
done
write_smoke
start=$EPOCHREALTIME
npm rebuild brontel-node --build-from-source --foreground-scripts >rebuild.log 2>&1 ||
  fail "the source build failed: $(cat rebuild.log)"
echo "pack-test: --build-from-source built from source in $(seconds_since "$start") s"
show_install_step rebuild.log
smoke_loads build/Release/brontel-node.node

rm "$installed/build/Release/brontel-node.node"
break_prebuilt
npm rebuild brontel-node --foreground-scripts >rebuild.log 2>&1 ||
  fail "the fallback build failed: $(cat rebuild.log)"
grep -q -F 'does not work here' rebuild.log ||
  fail "the install step did not try the prebuilt file"
if [ -f "$installed/$prebuilt_arm64" ]; then
  grep -q -F 'built for arm64' rebuild.log || fail "the install step does not name the machine"
fi
show_install_step rebuild.log
smoke_loads build/Release/brontel-node.node

# A prebuilt file that imports a function this Node.js lacks, one that the smoke test never calls:
# it would load, and fail only when the function is called.
rm "$installed/build/Release/brontel-node.node"
node -e '
  const fs = require("fs");
  const [from, to] = process.argv.slice(1);
  const bytes = fs.readFileSync(from);
  const name = Buffer.from("\0napi_get_dataview_info\0");
  const at = bytes.indexOf(name);
  if (at < 0) throw new Error("the addon does not import napi_get_dataview_info");
  bytes[at + name.length - 2] = "q".charCodeAt(0);
  fs.writeFileSync(to, bytes);
' "$work/unpacked/package/$prebuilt_x64" "$installed/$prebuilt_x64"
npm rebuild brontel-node --foreground-scripts >rebuild.log 2>&1 ||
  fail "the fallback build failed: $(cat rebuild.log)"
grep -q -F 'undefined symbol: napi_get_dataview_infq' rebuild.log ||
  fail "the install step did not find the missing function"
show_install_step rebuild.log
smoke_loads build/Release/brontel-node.node
echo "pack-test: a prebuilt file that does not load makes the install step build from source"
echo "pack-test: passed"
