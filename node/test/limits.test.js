'use strict';

// Requests that would need more memory than the machine has: capacities at creation, in resize
// and the maxElements setter, and in saved data, and a k far beyond the stored elements. Each is
// refused with an Error before anything that large is allocated; the process stays small and the
// index stays usable.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');

const { Index, Space, StorageDataType } = require('../..');
const { assertPlainError } = require('./helpers');

const STORAGE_TYPES = [StorageDataType.Float32, StorageDataType.Float8, StorageDataType.E4M3];
const HEADER_BYTES = 19;
// Offsets of the capacity and the record size in the graph body, which follows the header.
const CAPACITY_OFFSET = HEADER_BYTES + 8;
const RECORD_SIZE_OFFSET = HEADER_BYTES + 24;
// Records of 1,024 dimensions take at least 1 KiB (Float8 and E4M3) or 4 KiB (Float32) each, so
// 2^32 - 1 of them need terabytes, more than any machine this runs on.
const WIDE = 1024;
const MOST_ELEMENTS = 2 ** 32 - 1;
// Resident memory well below any of the refused requests, and well above what the test needs.
const RESIDENT_LIMIT = 2 * 1024 ** 3;

const tooLarge = (capacity) => `A maximum size of ${capacity} elements is too large; the index ` +
  'can hold at most 4294967295 elements of this size.';
const negativeK = (k) => `Cannot return ${k} neighbors: k must be from 0 to 2147483647 (it is ` +
  'read as a signed 32-bit integer, so larger values wrap around).';
const fewerResults = (found, k) => `Fewer than expected results were retrieved; only found ` +
  `${found} of ${k} requested neighbors. Reconstruct the index with a higher M value to ` +
  'increase recall.';

function wideVector(seed) {
  return Array.from({ length: WIDE }, (_, i) => ((i * 31 + seed * 17) % 101) / 101 - 0.5);
}

function wideIndex(storageDataType) {
  const index = new Index({ space: Space.Euclidean, numDimensions: WIDE, storageDataType });
  index.addItems([wideVector(1), wideVector(2), wideVector(3)], [10, 20, 30]);
  return index;
}

// Still answers queries, takes vectors, saves and loads.
function assertUsable(index, count) {
  assert.equal(index.numElements, count);
  assert.deepEqual(index.query(wideVector(2), 1).neighbors, [20]);
  index.addItem(wideVector(4), 40);
  assert.equal(Index.fromBuffer(index.toBuffer()).numElements, count + 1);
  assert.ok(process.memoryUsage().rss < RESIDENT_LIMIT, 'resident memory stayed small');
}

test('the machine is smaller than the requests below', () => {
  assert.ok(os.totalmem() < MOST_ELEMENTS * WIDE, 'these tests need less than 4 TiB of memory');
});

test('a new index needing more memory than the machine has is refused', () => {
  for (const storageDataType of STORAGE_TYPES) {
    assertPlainError(() => new Index({ space: Space.Euclidean, numDimensions: 4, storageDataType,
      maxElements: 1e12 }), tooLarge(1e12));
    assertPlainError(() => new Index({ space: Space.Cosine, numDimensions: WIDE, storageDataType,
      maxElements: MOST_ELEMENTS }), 'Not enough memory');
    assertPlainError(() => new Index({ space: Space.InnerProduct, numDimensions: 2 ** 20,
      storageDataType, maxElements: 2 ** 24 }), 'Not enough memory');
  }
  assert.ok(process.memoryUsage().rss < RESIDENT_LIMIT);
  assert.equal(new Index({ space: Space.Euclidean, numDimensions: 4, maxElements: 1000 })
    .maxElements, 1000);
});

test('resize and the maxElements setter refuse capacities the machine cannot hold', () => {
  for (const storageDataType of STORAGE_TYPES) {
    const index = wideIndex(storageDataType);
    const capacity = index.maxElements;
    assertPlainError(() => index.resize(1e12), tooLarge(1e12));
    assertPlainError(() => { index.maxElements = 1e12; }, tooLarge(1e12));
    assertPlainError(() => index.resize(MOST_ELEMENTS),
      'Not enough memory: resizeIndex failed to allocate base layer');
    assertPlainError(() => { index.maxElements = MOST_ELEMENTS; },
      'Not enough memory: resizeIndex failed to allocate base layer');
    assert.equal(index.maxElements, capacity);
    assertUsable(index, 3);
    index.resize(100);
    assert.equal(index.maxElements, 100);
  }
});

test('saved data claiming a capacity the machine cannot hold is refused on loading', () => {
  for (const storageDataType of STORAGE_TYPES) {
    const index = wideIndex(storageDataType);
    const saved = index.toBuffer();
    const recordSize = saved.readBigUInt64LE(RECORD_SIZE_OFFSET);

    const huge = Buffer.from(saved);
    huge.writeBigUInt64LE(BigInt(MOST_ELEMENTS), CAPACITY_OFFSET);
    const bytes = BigInt(MOST_ELEMENTS) * recordSize;
    const message = `Not enough memory: loadIndex failed to allocate level0 (${bytes} bytes)`;
    assertPlainError(() => Index.fromBuffer(huge), message);
    const options = { space: Space.Euclidean, numDimensions: WIDE, storageDataType };
    assertPlainError(() => Index.fromBuffer(huge.subarray(HEADER_BYTES), options), message);

    const beyond = Buffer.from(saved);
    beyond.writeBigUInt64LE(2n ** 40n, CAPACITY_OFFSET);
    assert.throws(() => Index.fromBuffer(beyond), (error) => error.constructor === Error &&
      error.message.includes(`Stored capacity of ${2 ** 40} elements exceeds the largest ` +
        'possible capacity of 4294967295 elements.'));

    assertUsable(Index.fromBuffer(saved), 3);
    assertUsable(index, 3);
  }
});

test('a k beyond the live elements is refused before k results are allocated', () => {
  const huge = 2 ** 31 - 1;
  for (const storageDataType of STORAGE_TYPES) {
    const index = new Index({ space: Space.Euclidean, numDimensions: 2, storageDataType });
    assertPlainError(() => index.query([0.5, 0.5], 1), fewerResults(0, 1));
    index.addItems([[0, 0], [0.5, 0], [0, 0.5], [0.5, 0.5], [0.25, 0.25]]);
    index.markDeleted(1);
    for (const k of [5, 1e6, huge]) {
      assertPlainError(() => index.query([0.5, 0.5], k), fewerResults(4, k));
      assertPlainError(() => index.query([[0.5, 0.5]], k), fewerResults(4, k));
      assertPlainError(() => index.query(Array.from({ length: 40 }, () => [0.5, 0.5]), k, 4),
        fewerResults(4, k));
    }
    // The queryEf and dimension checks still come first.
    assertPlainError(() => index.query([0.5, 0.5], huge, 1, 10),
      'queryEf must be equal to or greater than the requested number of neighbors');
    assertPlainError(() => index.query([0.5, 0.5, 0.5], huge),
      'Query vector expected to share dimensionality with index.');
    assertPlainError(() => index.query([[0.5, 0.5, 0.5]], huge),
      'Query vectors expected to share dimensionality with index.');
    assert.ok(process.memoryUsage().rss < RESIDENT_LIMIT);

    assert.deepEqual(new Set(index.query([0.5, 0.5], 4).neighbors), new Set([0, 2, 3, 4]));
    index.unmarkDeleted(1);
    assert.equal(index.query([[0.5, 0.5]], 5).neighbors[0].length, 5);
  }
});

test('a negative k, or one of 2**31 or more that wraps negative, is refused naming k', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems(Array.from({ length: 200 }, (_, i) => [Math.sin(i), Math.cos(i)]));
  // A batch this large on several threads is searched while it is still being read.
  const many = Array.from({ length: 400 }, (_, i) => [Math.cos(i), Math.sin(i)]);
  for (const [k, seen] of [[-1, -1], [-(2 ** 31), -(2 ** 31)], [2 ** 31, -(2 ** 31)],
    [2 ** 32 - 1, -1]]) {
    assertPlainError(() => index.query([0.5, 0.5], k), negativeK(seen));
    assertPlainError(() => index.query([[0.5, 0.5]], k), negativeK(seen));
    assertPlainError(() => index.query(many, k, 4), negativeK(seen));
  }
  // The checks that come first still do.
  assertPlainError(() => index.query([0.5, 0.5, 0.5], -1),
    'Query vector expected to share dimensionality with index.');
  assertPlainError(() => index.query([[0.5, 0.5, 0.5]], -1),
    'Query vectors expected to share dimensionality with index.');
  assert.equal(index.query(many, 0, 4).neighbors[399].length, 0);
  assert.equal(index.query(many, 3, 4).neighbors[399].length, 3);
});

test('an allocation that fails under an address-space limit reads "Not enough memory"', () => {
  // A child under `ulimit -v`: batch results of 200,000 rows x 3,000 neighbours need 7.2 GB.
  const script = `
    const { Index, Space } = require(${JSON.stringify(require.resolve('../..'))});
    const index = new Index({ space: Space.Euclidean, numDimensions: 2, M: 4, efConstruction: 8 });
    index.addItems(Array.from({ length: 3000 }, (_, i) => [Math.sin(i), Math.cos(1.3 * i)]),
      undefined, 1);
    const rows = Array.from({ length: 200000 }, (_, i) => [Math.sin(i), Math.cos(i)]);
    const outcome = (call) => {
      try { call(); return 'no error'; } catch (error) { return error.constructor.name + ': ' +
        error.message; }
    };
    console.log(JSON.stringify([outcome(() => index.query(rows, 3000, 1)),
      outcome(() => index.resize(2 ** 31)), index.query([0, 0], 3).neighbors.length]));
  `;
  const { spawnSync } = require('node:child_process');
  const child = spawnSync('bash', ['-c', 'ulimit -v 3000000 && exec "$0" -e "$1"',
    process.execPath, script], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), [
    'Error: Not enough memory: query failed to allocate memory',
    'Error: Not enough memory: resizeIndex failed to allocate base layer',
    3,
  ]);
});

test('a small saved index claiming a huge capacity loads small and keeps that capacity', () => {
  for (const storageDataType of STORAGE_TYPES) {
    const index = new Index({ space: Space.Euclidean, numDimensions: 16, storageDataType });
    const saved = Buffer.from(index.toBuffer());
    saved.writeBigUInt64LE(40000000n, CAPACITY_OFFSET);
    const before = process.memoryUsage().rss;
    const loaded = Index.fromBuffer(saved);
    // Allocated for the capacity, this would take well over a gigabyte.
    assert.ok(process.memoryUsage().rss - before < 64 * 1024 ** 2, 'resident memory stayed small');
    assert.equal(loaded.maxElements, 40000000);
    assert.deepEqual(loaded.toBuffer(), saved);
    const row = (i) => Array.from({ length: 16 }, (_, d) => Math.sin(i * 16 + d));
    for (let i = 0; i < 50; i++) loaded.addItem(row(i));
    assert.equal(loaded.maxElements, 40000000);
    assert.deepEqual(loaded.query(row(7), 1).neighbors, [7]);
  }
});
