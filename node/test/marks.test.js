'use strict';

// Deletion marks, capacity and the default query breadth, and odd numbers as their ids and sizes.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');
const {
  assertTypeError, assertPlainError, assertOutcome, randomVectors, assertOddNumbersHarmless,
  ODD_NUMBERS, toSize, exactId, ODD_ID_VECTORS, oddIdIndex, expectedOddIdVectors,
} = require('./helpers');

test('argument checks of the marks, resize and the setters', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItem([1, 2], 3);
  const cases = [
    [() => index.markDeleted(), "markDeleted() missing required argument: 'id' (a number)"],
    [() => index.markDeleted('3'), "markDeleted() missing required argument: 'id' (a number)"],
    [() => index.unmarkDeleted(), "unmarkDeleted() missing required argument: 'id' (a number)"],
    [() => index.unmarkDeleted([3]), "unmarkDeleted() missing required argument: 'id' (a number)"],
    [() => index.resize(), "resize() missing required argument: 'newSize' (a number)"],
    [() => index.resize('10'), "resize() missing required argument: 'newSize' (a number)"],
    [() => { index.maxElements = '10'; }, 'maxElements must be set to a number'],
    [() => { index.maxElements = undefined; }, 'maxElements must be set to a number'],
    [() => { index.ef = '10'; }, 'ef must be set to a number'],
    [() => { index.ef = null; }, 'ef must be set to a number'],
  ];
  for (const [fn, message] of cases) assertTypeError(fn, message);
  assert.equal(index.ef, 10);
  assert.equal(index.maxElements, 1);
  assert.deepEqual(index.getVector(3), [1, 2]);
});

test('ef and the capacity can be set', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.ef = 50;
  assert.equal(index.ef, 50);
  index.maxElements = 100;
  assert.equal(index.maxElements, 100);
  index.resize(200);
  assert.equal(index.maxElements, 200);
  index.addItems(randomVectors(10, 2));
  assertPlainError(() => index.resize(5),
    'Cannot resize to 5 elements, as this index already contains 10 elements.');
  assertPlainError(() => { index.maxElements = 9; },
    'Cannot resize to 9 elements, as this index already contains 10 elements.');
  assert.equal(index.maxElements, 200);
  index.resize(10);
  assert.equal(index.maxElements, 10);
  // Huge or negative capacities are refused by the index with a sentence.
  for (const size of [-1, 2 ** 53, 1e300]) {
    assert.throws(() => index.resize(size),
      (error) => error.constructor === Error && /\w+ \w+/.test(error.message));
  }
  assert.equal(index.maxElements, 10);
  assert.equal(index.numElements, 10);
});

test('marking refuses unknown ids and double marks, and unmarking unmarked ids', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[1, 2], [3, 4]], [1, 2]);
  assertPlainError(() => index.markDeleted(7), 'Label not found');
  assertPlainError(() => index.unmarkDeleted(7), 'Label not found');
  assertPlainError(() => index.unmarkDeleted(1), 'The requested to undelete element is not deleted');
  index.markDeleted(1);
  assertPlainError(() => index.markDeleted(1), 'The requested to delete element is already deleted');
  assert.equal(index.numElements, 2);
  assert.equal(index.length, 2);
});

test('deleted ids are never returned and come back when unmarked', () => {
  for (const storageDataType of [StorageDataType.Float32, StorageDataType.Float8,
    StorageDataType.E4M3]) {
    const index = new Index({ space: Space.Euclidean, numDimensions: 8, storageDataType });
    const rows = randomVectors(500, 8, 21);
    index.addItems(rows);
    const deleted = new Set();
    for (let id = 0; id < 500; id += 3) {
      index.markDeleted(id);
      deleted.add(id);
    }
    const single = rows.slice(0, 30).map((row) => index.query(row, 10).neighbors);
    const batch = index.query(rows.slice(0, 30), 10).neighbors;
    for (const neighbors of [...single, ...batch]) {
      assert.equal(neighbors.length, 10);
      for (const id of neighbors) assert.ok(!deleted.has(id), `deleted id ${id} returned`);
    }
    index.unmarkDeleted(0);
    assert.equal(index.query(rows[0]).neighbors[0], 0);
    assert.deepEqual(index.getVector(0).length, 8);
    assert.equal(index.numElements, 500);
  }
});

test('a re-added deleted id is live again', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [5, 5]], [1, 2]);
  index.markDeleted(1);
  assert.deepEqual(index.query([0, 0]).neighbors, [2]);
  index.addItem([0.5, 0.5], 1);
  assert.deepEqual(index.query([0, 0]).neighbors, [1]);
  assert.deepEqual(index.getVector(1), [0.5, 0.5]);
});

test('odd numbers as ids, sizes and settings', () => {
  assertOddNumbersHarmless([
    ['markDeleted', (index, v) => index.markDeleted(v)],
    ['unmarkDeleted', (index, v) => index.unmarkDeleted(v)],
    ['resize', (index, v) => index.resize(v)],
    ['maxElements', (index, v) => { index.maxElements = v; }],
    ['ef', (index, v) => { index.ef = v; }],
  ]);
});

test('odd numbers as ids mark and unmark what their conversions name', () => {
  // Marking or unmarking `value`: done when it names a held id, else refused.
  const expectedMark = (value) => (ODD_ID_VECTORS.has(toSize(value)) ? { value: undefined }
    : { error: Error, message: 'Label not found' });
  for (const value of ODD_NUMBERS) {
    const label = String(value);
    const id = toSize(value);
    const index = oddIdIndex();
    assertOutcome(() => index.markDeleted(value), expectedMark(value), label);
    assert.equal(index.query([[0, 0]], 2).neighbors[0].includes(id), false, label);
    assertOutcome(() => index.unmarkDeleted(value), expectedMark(value), label);
    // An unmarked id reads as it did before it was marked.
    assertOutcome(() => [index.getVector(id)], expectedOddIdVectors([id]), label);
  }
});

test('odd numbers as sizes give what their conversion names', () => {
  // Refused below the element count and beyond what can be held, else the new capacity.
  const expectedCapacity = (value) => {
    const size = toSize(value);
    if (size < ODD_ID_VECTORS.size) {
      return { error: Error, message: `Cannot resize to ${size} elements, as this index already ` +
        `contains ${ODD_ID_VECTORS.size} elements.` };
    }
    if (size > 2 ** 32 - 1) {
      return { error: Error, message: /^A maximum size of \d+ elements is too large/ };
    }
    if (size > 1e6) {
      return { error: Error,
        message: 'Not enough memory: resizeIndex failed to allocate base layer' };
    }
    return { value: size };
  };
  for (const value of ODD_NUMBERS) {
    const label = String(value);
    const expected = expectedCapacity(value);
    const resizes = [(index) => index.resize(value), (index) => { index.maxElements = value; }];
    for (const resize of resizes) {
      const index = oddIdIndex();
      const before = index.maxElements;
      assertOutcome(() => { resize(index); return index.maxElements; }, expected, label);
      // A refused size leaves the capacity as it was.
      if (expected.error) assert.equal(index.maxElements, before, label);
    }
  }
});

test('odd numbers as ef are kept as given and read back as a signed 32-bit number', () => {
  for (const value of ODD_NUMBERS) {
    const label = String(value);
    const index = oddIdIndex();
    index.ef = value;
    assert.equal(index.ef, Number(BigInt.asIntN(32, exactId(value))), label);
    assert.deepEqual(index.query([1, 1], 1).neighbors, [1], label);
  }
});
