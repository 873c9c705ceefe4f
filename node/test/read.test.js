'use strict';

// has, getVector, getVectors, ids and getDistance, and hostile input: vectors and id lists that
// misbehave while they are read, odd numbers as ids, and the writes that build result arrays.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');
const {
  assertTypeError, assertPlainError, assertNumberExpected, numberExpected, arrayGrew,
  assertOutcome, sortedIds, FIXTURE_DIMS, assertFixtureCases, misbehavingRowCases,
  withInheritedElement, assertOddNumbersHarmless, ODD_NUMBERS, toSize, ODD_ID_VECTORS, oddIdIndex,
  expectedOddIdVectors, loggedArray, assertProxiesRefused,
} = require('./helpers');

test('argument checks of the readers', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItem([1, 2], 3);
  const cases = [
    [() => index.has(), "has() missing required argument: 'id' (a number)"],
    [() => index.has('3'), "has() missing required argument: 'id' (a number)"],
    [() => index.has(3n), "has() missing required argument: 'id' (a number)"],
    [() => index.getVector(), "getVector() missing required argument: 'id' (a number)"],
    [() => index.getVector('3'), "getVector() missing required argument: 'id' (a number)"],
    [() => index.getVectors(), "getVectors() missing required argument: 'ids' (an array of numbers)"],
    [() => index.getVectors(3), "getVectors() missing required argument: 'ids' (an array of numbers)"],
    [() => index.getVectors(new Float64Array([3])),
      "getVectors() missing required argument: 'ids' (an array of numbers)"],
    [() => index.getDistance([1, 0]),
      "getDistance() missing required arguments: 'a' and 'b' (both arrays)"],
    [() => index.getDistance([1, 0], 'b'),
      "getDistance() missing required arguments: 'a' and 'b' (both arrays)"],
    [() => index.getDistance(null, [1, 0]),
      "getDistance() missing required arguments: 'a' and 'b' (both arrays)"],
  ];
  for (const [fn, message] of cases) assertTypeError(fn, message);
  assertNumberExpected(() => index.getVectors([3, '3']));
  assertNumberExpected(() => index.getDistance([1, 0], [0, 'x']));
});

test('has tells whether an id is present, deleted ones included', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[1, 2], [3, 4]], [10, 20]);
  assert.equal(index.has(10), true);
  assert.equal(index.has(11), false);
  assert.equal(index.has(10.7), true);
  index.markDeleted(20);
  assert.equal(index.has(20), true);
  assert.equal(index.has(-1), false);
});

test('getVector and getVectors return stored vectors and refuse unknown or deleted ids', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  index.addItems([[1, 2, 3], [4, 5, 6], [0.5, 0.25, -1]], [7, 8, 9]);
  assert.deepEqual(index.getVector(8), [4, 5, 6]);
  assert.deepEqual(index.getVectors([9, 7]), [[0.5, 0.25, -1], [1, 2, 3]]);
  assert.deepEqual(index.getVectors([]), []);
  assertPlainError(() => index.getVector(1), 'Label 1 not found in index.');
  assertPlainError(() => index.getVector(-1), 'Label 18446744073709551615 not found in index.');
  assertPlainError(() => index.getVectors([7, 1]), 'Label 1 not found in index.');
  index.markDeleted(7);
  assertPlainError(() => index.getVector(7), 'Label 7 not found in index.');
  index.unmarkDeleted(7);
  assert.deepEqual(index.getVector(7), [1, 2, 3]);
});

test('stored vectors carry the storage type and the space', () => {
  const float8 = new Index({ space: Space.Euclidean, numDimensions: 2,
    storageDataType: StorageDataType.Float8 });
  float8.addItem([0.5, -0.5]);
  assert.deepEqual(float8.getVector(0), [Math.fround(63 / 127), Math.fround(-63 / 127)]);

  const e4m3 = new Index({ space: Space.Euclidean, numDimensions: 3,
    storageDataType: StorageDataType.E4M3 });
  e4m3.addItem([0.5, -448, 1]);
  assert.deepEqual(e4m3.getVector(0), [0.5, -448, 1]);

  const cosine = new Index({ space: Space.Cosine, numDimensions: 2 });
  cosine.addItem([3, 4]);
  const [x, y] = cosine.getVector(0);
  assert.ok(Math.abs(x - 0.6) < 1e-6 && Math.abs(y - 0.8) < 1e-6);

  // The inner-product transform's extra dimension is not returned.
  const inner = new Index({ space: Space.InnerProduct, numDimensions: 2 });
  inner.addItems([[1, 2], [0.5, 0.5]]);
  assert.deepEqual(inner.getVector(1), [0.5, 0.5]);
});

test('ids lists every id once, in any order', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  assert.deepEqual(index.ids, []);
  index.addItems([[1, 2], [3, 4]], [10, 20]);
  index.addItem([5, 6], 2 ** 24 + 1);
  index.markDeleted(10);
  assert.deepEqual(sortedIds(index.ids), [10, 20, 2 ** 24 + 1]);
  assert.equal(index.length, 3);
});

test('getDistance measures in the index space without adding anything', () => {
  const cases = [
    [Space.Euclidean, StorageDataType.Float32, [1, 0], [0, 1], 2],
    [Space.Cosine, StorageDataType.Float32, [1, 0], [0, 1], 1],
    [Space.Cosine, StorageDataType.Float32, [2, 0], [5, 0], 0],
    [Space.Euclidean, StorageDataType.E4M3, [1, 0], [0, 1], 2],
    [Space.Euclidean, StorageDataType.Float8, [1, 0], [0, 1], 2],
  ];
  for (const [space, storageDataType, a, b, expected] of cases) {
    const index = new Index({ space, numDimensions: 2, storageDataType });
    assert.ok(Math.abs(index.getDistance(a, b) - expected) < 1e-6, `${space}/${storageDataType}`);
    assert.equal(index.numElements, 0);
  }
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  assertPlainError(() => index.getDistance([1, 2, 3], [1, 2]),
    'Index has 2 dimensions, but received vectors of size: 3 and 2.');
  assertPlainError(() => index.getDistance([], []),
    'Index has 2 dimensions, but received vectors of size: 0 and 0.');
});

test('misbehaving vectors given to getDistance', () => {
  const wrongDimensions = (length) => ({ error: Error, message: `Index has ${FIXTURE_DIMS} ` +
    `dimensions, but received vectors of size: ${length} and ${FIXTURE_DIMS}.` });
  assertFixtureCases(misbehavingRowCases('getDistance',
    (index, row) => index.getDistance(row, [0, 0, 0, 0]), {
      shrinking: wrongDimensions(2),
      growingForever: arrayGrew(1, 2),
      hugeClaimGrowing: arrayGrew(2 ** 24 + 10, 2 ** 24 + 11),
      hugeClaimShrinking: wrongDimensions(3),
      veryLong: wrongDimensions(1000000),
      // A NaN in either vector makes the distance NaN.
      oddNumbers: { value: NaN },
      bigint: numberExpected,
      numberObject: numberExpected,
    }));
});

test('id lists that grow or throw while they are read', () => {
  assertFixtureCases([
    ['ids growing', (index) => {
      const ids = [5, 6];
      Object.defineProperty(ids, 0, { get() { ids.push(9); return 5; } });
      return index.getVectors(ids);
    }, arrayGrew(2, 3)],
    ['ids throwing', (index) => {
      const ids = [1, 2];
      Object.defineProperty(ids, 1, { get() { throw new EvalError('id getter'); } });
      return index.getVectors(ids);
    }, { error: EvalError, message: 'id getter' }],
  ]);
});

test('odd numbers as the id of has and getVector', () => {
  assertOddNumbersHarmless([
    ['has', (index, v) => index.has(v)],
    ['getVector', (index, v) => index.getVector(v)],
  ]);
});

test('odd numbers as ids read what their conversions name', () => {
  for (const value of ODD_NUMBERS) {
    const label = String(value);
    const index = oddIdIndex();
    assert.equal(index.has(value), ODD_ID_VECTORS.has(toSize(value)), label);
    // getVector's vector, as a list of one, is what getVectors gives for that id alone.
    assertOutcome(() => [index.getVector(value)], expectedOddIdVectors([value]), label);
    assertOutcome(() => index.getVectors([value, 1]), expectedOddIdVectors([value, 1]), label);
    assertOutcome(() => index.getVectors([1, value]), expectedOddIdVectors([1, value]), label);
  }
});

test('getDistance reads a, then b, each element in order', () => {
  const reads = [];
  const index = new Index({ space: Space.Euclidean, numDimensions: 4 });
  index.getDistance(loggedArray([1, 1, 1, 1], reads, 'a'), loggedArray([0, 0, 0, 0], reads, 'c'));
  assert.deepEqual(reads, ['a[0]', 'a[1]', 'a[2]', 'a[3]', 'c[0]', 'c[1]', 'c[2]', 'c[3]']);
});

test('result arrays are built alike, small or large, with ordinary element writes', () => {
  for (const dims of [4, 40]) {
    const index = new Index({ space: Space.Euclidean, numDimensions: dims });
    const rows = Array.from({ length: 3 }, (_, r) => Array.from({ length: dims }, (_, c) => r + c));
    index.addItems(rows, [7, 8, 9]);
    assert.deepEqual(index.getVector(8), rows[1]);
    assert.deepEqual(index.getVectors([9, 7]), [rows[2], rows[0]]);

    // An element setter inherited from Array.prototype sees every first element written, in
    // order: inner elements before the row is placed in the outer array.
    let seen = '';
    const [vector, vectors] = withInheritedElement(0, {
      set(value) { seen += Array.isArray(value) ? ' row' : ` ${value}`; },
    }, () => [index.getVector(9), index.getVectors([7, 8])]);
    assert.equal(seen, ' 2 0 row 1');
    assert.equal(vector.length, dims);
    assert.ok(!Object.hasOwn(vector, 0));
    assert.deepEqual(vector.slice(1), rows[2].slice(1));
    assert.equal(vectors.length, 2);
    assert.ok(!Object.hasOwn(vectors, 0));
    assert.deepEqual(vectors[1].slice(1), rows[1].slice(1));
  }
});

test('proxies of arrays are refused by getDistance as arrays are by Node-API', () => {
  assertProxiesRefused((index, proxy) => [
    [() => index.getDistance(proxy(), [0, 0, 0, 0]),
      "getDistance() missing required arguments: 'a' and 'b' (both arrays)"],
  ]);
});
