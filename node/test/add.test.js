'use strict';

// addItem and addItems: argument checks, id assignment, replacement and batch failures.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');
const { assertTypeError, assertNumberExpected, assertPlainError, randomVectors } = require('./helpers');

const storageTypes = [StorageDataType.Float32, StorageDataType.Float8, StorageDataType.E4M3];
const spaces = [Space.Euclidean, Space.InnerProduct, Space.Cosine];

// Node-API's own failure for a value that is not a number.

// Deterministic vectors with values in [-0.5, 0.5), representable in every storage type.

test('addItem assigns ids in sequence and takes a numeric id', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  assert.equal(index.addItem([0.1, 0.2, 0.3]), 0);
  assert.equal(index.addItem([0.2, 0.2, 0.3]), 1);
  assert.equal(index.addItem([0.3, 0.2, 0.3], 42), 42);
  // A second argument that is not a number is ignored.
  for (const ignored of ['42', null, undefined, [7], {}]) {
    const id = index.addItem([0.4, 0.2, 0.3], ignored);
    assert.notEqual(id, 7);
    assert.ok(index.has(id));
  }
  assert.equal(index.addItem([1, 1, 1], 3.9), 3);
  assert.equal(index.numElements, index.length);
});

test('addItems returns the ids in row order, given or assigned', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  assert.deepEqual(index.addItems([[1, 2], [3, 4]], [10, 20]), [10, 20]);
  assert.deepEqual(index.addItems([[5, 6], [7, 8], [9, 0]]), [0, 1, 2]);
  assert.deepEqual(index.addItems([[1, 1], [2, 2]], null, 4), [3, 4]);
  assert.deepEqual(index.addItems([[1, 3], [2, 3]], 'x', 'y'), [5, 6]);
  // An empty batch has 0 columns, which the index refuses.
  assertPlainError(() => index.addItems([]),
    'The provided vector(s) have 0 dimensions, but this index expects vectors with 2 dimensions.');
  assert.deepEqual(index.ids.sort((a, b) => a - b), [0, 1, 2, 3, 4, 5, 6, 10, 20]);
  assert.equal(index.numElements, 9);
});

test('a batch larger than the capacity grows it to exactly what is needed', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 4 });
  index.addItems(randomVectors(1000, 4));
  assert.equal(index.maxElements, 1000);
  assert.equal(index.numElements, 1000);
  index.addItem([0, 0, 0, 1]);
  assert.equal(index.maxElements, 1001);
});

// What an index of `storageDataType` gives back for `value`; the values used here are exact in
// E4M3, and Float8 keeps the truncated multiple of 1/127.
function storedValue(storageDataType, value) {
  if (storageDataType !== StorageDataType.Float8) return value;
  return Math.fround(Math.trunc(Math.fround(value * 127)) / 127);
}

test('re-adding an id replaces its vector without adding an element', () => {
  for (const storageDataType of storageTypes) {
    const index = new Index({ space: Space.Euclidean, numDimensions: 2, storageDataType });
    index.addItems([[0.5, 0.5], [-0.5, 0.25]], [1, 2]);
    index.addItem([-0.25, 0.125], 1);
    index.addItems([[0.75, -0.75]], [2]);
    assert.equal(index.numElements, 2);
    assert.equal(index.length, 2);
    const expect = (vector) => vector.map((v) => storedValue(storageDataType, v));
    assert.deepEqual(index.getVector(1), expect([-0.25, 0.125]));
    assert.deepEqual(index.getVector(2), expect([0.75, -0.75]));
    assert.deepEqual(index.query([-0.25, 0.125]).neighbors, [1]);
  }
});

test('values are stored as the nearest float', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  index.addItem([0.1, -0, 1e-50]);
  const stored = index.getVector(0);
  assert.equal(stored[0], 0.10000000149011612);
  assert.equal(stored[0], Math.fround(0.1));
  assert.ok(Object.is(stored[1], -0));
  assert.equal(stored[2], 0);
});

test('argument checks come first and leave the index unchanged', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  const vector = "addItem() missing required argument: 'vector' (an array)";
  const vectors = "addItems() missing required argument: 'vectors' (an array of arrays)";
  const element = "addItems() expected each element of 'vectors' to be an array";
  const cases = [
    [() => index.addItem(), vector],
    [() => index.addItem(new Float32Array(3)), vector],
    [() => index.addItem({ length: 3, 0: 1, 1: 2, 2: 3 }), vector],
    [() => index.addItem('abc'), vector],
    [() => index.addItems(), vectors],
    [() => index.addItems(new Float32Array(3)), vectors],
    [() => index.addItems([[1, 2, 3], 'x']), element],
    [() => index.addItems([[1, 2, 3], new Float32Array(3)]), element],
    [() => index.addItems([[1, 2, 3], [1, 2, 3], null]), element],
  ];
  for (const [fn, message] of cases) assertTypeError(fn, message);
  // Conversions fail with the runtime's number error before the index is touched.
  assertNumberExpected(() => index.addItem([1, 'a', 3]));
  assertNumberExpected(() => index.addItems([[1, 2, 3], [1, 2, {}]]));
  assertNumberExpected(() => index.addItems([[1, 2, 3]], [1n]));
  assertNumberExpected(() => index.addItems([[1, 2, 3], [3, 2, 1]], [1, '2']));
  assert.equal(index.numElements, 0);
  assert.deepEqual(index.ids, []);
});

test('the index refuses wrong dimensions, id counts and ragged batches in its own words', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  assertPlainError(() => index.addItem([1, 2, 3, 4]),
    'The provided vector(s) have 4 dimensions, but this index expects vectors with 3 dimensions.');
  assertPlainError(() => index.addItems([[1, 2], [3, 4]]),
    'The provided vector(s) have 2 dimensions, but this index expects vectors with 3 dimensions.');
  assertPlainError(() => index.addItems([[1, 2, 3], [4, 5, 6]], [1]),
    '2 vectors were provided, but 1 IDs were provided. If providing IDs along with vectors, the ' +
    'number of provided IDs must match the number of vectors.');
  assertPlainError(() => index.addItems([[1, 2, 3], [4, 5]]),
    'All vectors must be of the same size, but received vectors of size: 3 and 2.');
  assertPlainError(() => index.addItem([]),
    'The provided vector(s) have 0 dimensions, but this index expects vectors with 3 dimensions.');
  assert.equal(index.numElements, 0);
});

test('a batch that fails in its middle row reports the row and leaves the index usable', () => {
  for (const [storageDataType, bad, message] of [
    [StorageDataType.Float8, 1.5, /^One or more vectors contain values outside of \[-1\.007874, 1\.000000\]\. Index: 1, invalid value: 1\.500000$/],
    [StorageDataType.E4M3, 500, /^E4M3 cannot represent values outside of \[-448, 448\]\.$/],
  ]) {
    for (const numThreads of [1, 4]) {
      const index = new Index({ space: Space.Euclidean, numDimensions: 2, storageDataType });
      const rows = randomVectors(200, 2, 3);
      rows[100] = [0.5, bad];
      const ids = rows.map((_, i) => i);
      assertPlainError(() => index.addItems(rows, ids, numThreads), message);
      assert.ok(index.numElements < 200);
      assert.ok(!index.has(100));
      // The index still takes vectors and answers queries.
      const id = index.addItem([0.25, 0.25], 5000);
      assert.equal(index.query([0.25, 0.25]).neighbors[0], id);
      index.addItems(randomVectors(20, 2, 4), Array.from({ length: 20 }, (_, i) => 6000 + i));
      assert.ok(index.has(6019));
    }
  }
});

test('ids keep their value up to 2^53', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  const ids = [2 ** 24 + 1, 2 ** 32 + 5, 2 ** 53 - 1, 2 ** 53];
  assert.deepEqual(index.addItems([[1, 0], [0, 1], [1, 1], [2, 2]], ids), ids);
  assert.deepEqual(index.ids.sort((a, b) => a - b), ids);
  for (const id of ids) assert.ok(index.has(id));
  assert.equal(index.addItem([3, 3], 2 ** 24 + 3), 2 ** 24 + 3);
});

test('every space and storage type takes single vectors and batches', () => {
  for (const space of spaces) {
    for (const storageDataType of storageTypes) {
      const index = new Index({ space, numDimensions: 8, storageDataType });
      const rows = randomVectors(50, 8, space + storageDataType);
      // Workers take assigned ids as they go, so the order of a threaded batch is not fixed.
      assert.deepEqual(index.addItems(rows.slice(1), null, 2).sort((a, b) => a - b),
        Array.from({ length: 49 }, (_, i) => i));
      assert.equal(index.addItem(rows[0]), 49);
      assert.equal(index.numElements, 50);
      assert.equal(index.length, 50);
    }
  }
});
