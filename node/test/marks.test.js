'use strict';

// Deletion marks, capacity and the default query breadth.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');
const { assertTypeError, assertPlainError, randomVectors } = require('./helpers');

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
