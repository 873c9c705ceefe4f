#!/usr/bin/env bash
# Packs the package, installs the tarball into an empty project without the network (its
# dependencies come from the npm cache, filled by `npm ci`), which builds the addon from the
# shipped sources, and checks the installed package from CommonJS, an ES module and TypeScript.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$repo"
tarball=$(npm pack --json --ignore-scripts --pack-destination "$work" |
  node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(0, "utf8"))[0].filename)')
echo "pack-test: packed $tarball"

mkdir "$work/project"
cd "$work/project"
npm init -y >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL=$(nproc 2>/dev/null || echo 2) \
  npm install --offline --no-audit --no-fund --loglevel=error "$work/$tarball"
installed=node_modules/brontel-node
test -f "$installed/build/Release/brontel-node.node"
for unwanted in node/test cpp/test bench fuzz examples scripts docs; do
  if [ -e "$installed/$unwanted" ]; then
    echo "pack-test: the package ships $unwanted" >&2
    exit 1
  fi
done

cat > smoke.js <<'JS'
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
console.log('pack-test: CommonJS smoke test passed');
JS
node smoke.js

cat > smoke.mjs <<'JS'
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
  cat > smoke.ts <<'TS'
import { Index, Space, QueryResult } from 'brontel-node';
const index = new Index({ space: Space.InnerProduct, numDimensions: 2 });
const result: QueryResult = index.query([1, 0]);
export const ids: number[] = result.neighbors;
TS
  "$tsc" --strict --noEmit --module nodenext --moduleResolution nodenext \
    --typeRoots "$repo/node_modules/@types" --types node smoke.ts
  echo "pack-test: the installed types compile"
fi
echo "pack-test: passed"
