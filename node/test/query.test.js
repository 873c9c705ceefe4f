'use strict';

// query: single and batch forms, argument handling, the index's refusals and recall, and hostile
// input: vectors and batches that misbehave while they are read, and odd numbers as k.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');
const {
  assertTypeError, assertPlainError, assertNumberExpected, ANY_RESULT, numberExpected, arrayGrew,
  raggedRows, assertOutcome, randomVectors, FIXTURE_DIMS, fixtureIndex, assertFixtureUsable,
  assertFixtureCases, misbehavingRowCases, assertClaimedBatchRefused, withInheritedElement,
  assertOddNumbersHarmless, ODD_NUMBERS, toInt32,
  ODD_ID_VECTORS, oddIdIndex, loggedArray, assertProxiesRefused,
} = require('./helpers');

// query's TypeError for a batch element that is not an array.
const NOT_ONE_OR_TWO_DIMENSIONAL = 'query() expected one- or two-dimensional input data (either ' +
  'a single query vector or multiple query vectors)';

// The distance an index of `space` reports, computed in doubles from float inputs.
function distance(space, a, b) {
  if (space === Space.Euclidean) return a.reduce((sum, v, i) => sum + (v - b[i]) ** 2, 0);
  let dot = 0;
  let na = 0;
  let nb = 0;
  for (let i = 0; i < a.length; i++) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return space === Space.Cosine ? 1 - dot / Math.sqrt(na * nb) : 1 - dot;
}

function smallIndex() {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [1, 0], [0, 1], [1, 1], [2, 2]], [10, 11, 12, 13, 14]);
  return index;
}

test('a single query gives an empty array carrying neighbors and distances', () => {
  const index = smallIndex();
  const result = index.query([0.9, 0.1]);
  assert.ok(Array.isArray(result));
  assert.equal(result.length, 0);
  assert.deepEqual(Object.keys(result), ['neighbors', 'distances']);
  assert.deepEqual(result.neighbors, [11]);
  assert.ok(Math.abs(result.distances[0] - 0.02) < 1e-7);
  assert.equal(JSON.stringify(result), '[]');

  const three = index.query([0.9, 0.1], 3);
  assert.deepEqual(three.neighbors.slice(0, 1), [11]);
  assert.equal(three.neighbors.length, 3);
  assert.ok(three.distances.every((d, i) => i === 0 || three.distances[i - 1] <= d));
});

test('a batch query gives a plain object with one row per query', () => {
  const index = smallIndex();
  const one = index.query([[0.5, 0.5]]);
  assert.ok(!Array.isArray(one));
  assert.equal(Object.getPrototypeOf(one), Object.prototype);
  assert.deepEqual(Object.keys(one), ['neighbors', 'distances']);
  assert.equal(one.neighbors.length, 1);
  assert.equal(one.neighbors[0].length, 1);

  const batch = index.query([[0, 0], [2, 2], [1, 0.1]], 2);
  assert.deepEqual(batch.neighbors.map((row) => row[0]), [10, 14, 11]);
  assert.deepEqual(batch.distances.map((row) => row[0]).slice(0, 2), [0, 0]);
  assert.ok(Math.abs(batch.distances[2][0] - 0.01) < 1e-7);
  assert.ok(batch.distances.every((row) => row.length === 2 && row[0] <= row[1]));

  // Optional arguments that are not numbers count as absent.
  const rows = [[0, 0], [1, 1]];
  assert.deepEqual(index.query(rows, 5, 'x', 50).neighbors.map((r) => r.length), [5, 5]);
  assert.deepEqual(index.query(rows, null).neighbors, [[10], [13]]);
  assert.deepEqual(index.query(rows, 2, 4).neighbors.map((r) => r[0]), [10, 13]);
});

test('the shape of the first argument decides between single and batch', () => {
  const index = smallIndex();
  assertTypeError(() => index.query([[0.5, 0.5], 3]), NOT_ONE_OR_TWO_DIMENSIONAL);
  assertTypeError(() => index.query(['a', [0.5]]), NOT_ONE_OR_TWO_DIMENSIONAL);
  assertTypeError(() => index.query([null]), NOT_ONE_OR_TWO_DIMENSIONAL);
  // Element 0 is a number, so it is a single query whose element 1 cannot be converted.
  assertNumberExpected(() => index.query([0.5, [1]]));
  // No queries: passed on, and the index refuses the 0 columns.
  assertPlainError(() => index.query([]), 'Query vectors expected to share dimensionality with index.');
  const vector = "query() missing required argument: 'vector' (an array or an array of arrays)";
  assertTypeError(() => index.query(), vector);
  assertTypeError(() => index.query(new Float32Array(2)), vector);
  assertTypeError(() => index.query(0.5), vector);
});

test('the index refuses bad k, queryEf and dimensions in its own words', () => {
  const index = smallIndex();
  const efMessage = 'queryEf must be equal to or greater than the requested number of neighbors';
  assertPlainError(() => index.query([0, 0], 3, 1, 2), efMessage);
  assertPlainError(() => index.query([[0, 0]], 3, 1, 2), efMessage);
  assert.equal(index.query([0, 0], 3, 1, 3).neighbors.length, 3);
  assert.equal(index.query([0, 0], 3, 1, -1).neighbors.length, 3);
  assertPlainError(() => index.query([0, 0, 0]),
    'Query vector expected to share dimensionality with index.');
  assertPlainError(() => index.query([[0, 0, 0]]),
    'Query vectors expected to share dimensionality with index.');
  assertPlainError(() => index.query([[0, 0], [0]]),
    'All vectors must be of the same size, but received vectors of size: 2 and 1.');
  assertPlainError(() => index.query([0, 0], 10),
    'Fewer than expected results were retrieved; only found 5 of 10 requested neighbors. ' +
    'Reconstruct the index with a higher M value to increase recall.');
  assertPlainError(() => index.query([[0, 0], [1, 1]], 6), /^Fewer than expected results/);
  assertPlainError(() => index.query([0, 0], -1), /\w+ \w+/);
  assertPlainError(() => index.query([[0, 0]], -1), /\w+ \w+/);
  // Still usable.
  assert.deepEqual(index.query([0, 0]).neighbors, [10]);
});

test('k = 0 gives empty rows', () => {
  const index = smallIndex();
  assert.deepEqual(index.query([0, 0], 0).neighbors, []);
  assert.deepEqual(index.query([[0, 0], [1, 1]], 0).neighbors, [[], []]);
});

test('large ids come back unchanged in both forms', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [5, 5]], [2 ** 24 + 1, 2 ** 40 + 3]);
  assert.deepEqual(index.query([0, 0]).neighbors, [2 ** 24 + 1]);
  assert.deepEqual(index.query([[0, 0], [5, 5]]).neighbors, [[2 ** 24 + 1], [2 ** 40 + 3]]);
});

test('distances are those of the space', () => {
  const rows = randomVectors(20, 6, 9);
  const probe = randomVectors(1, 6, 10)[0];
  for (const space of [Space.Euclidean, Space.InnerProduct, Space.Cosine]) {
    const index = new Index({ space, numDimensions: 6 });
    index.addItems(rows);
    const { neighbors, distances } = index.query(probe, 20, -1, 40);
    const f = (v) => v.map(Math.fround);
    for (let i = 0; i < 20; i++) {
      const expected = distance(space, f(probe), f(rows[neighbors[i]]));
      assert.ok(Math.abs(distances[i] - expected) < 1e-5, `space ${space} row ${i}`);
    }
  }
});

test('a Cosine query is unaffected by the scale of the query vector', () => {
  const index = new Index({ space: Space.Cosine, numDimensions: 8 });
  index.addItems(randomVectors(100, 8, 5));
  const probe = randomVectors(1, 8, 6)[0];
  const a = index.query(probe, 5);
  const b = index.query(probe.map((v) => v * 10), 5);
  assert.deepEqual(a.neighbors, b.neighbors);
  a.distances.forEach((d, i) => assert.ok(Math.abs(d - b.distances[i]) < 1e-6));
});

// Recall@10 of the graph against an exact scan of the vectors the index holds.
function recallAt10(space, storageDataType, count) {
  const dims = 64;
  const rows = randomVectors(count, dims, 1234 + space);
  const queries = randomVectors(100, dims, 99 + space);
  const index = new Index({ space, numDimensions: dims, storageDataType, M: 24,
    maxElements: count });
  index.addItems(rows);
  index.ef = 100;
  // The exact scan runs over what the index stores (rounded or normalised as it keeps them).
  const stored = index.getVectors(Array.from({ length: count }, (_, i) => i));
  const { neighbors } = index.query(queries, 10);
  let found = 0;
  queries.forEach((query, q) => {
    const exact = stored.map((row, id) => [distance(space, query.map(Math.fround), row), id])
      .sort((x, y) => x[0] - y[0]).slice(0, 10).map(([, id]) => id);
    const truth = new Set(exact);
    found += neighbors[q].filter((id) => truth.has(id)).length;
  });
  return found / (queries.length * 10);
}

test('recall@10 is at least 0.95 in every space', () => {
  for (const space of [Space.Euclidean, Space.InnerProduct, Space.Cosine]) {
    const recall = recallAt10(space, StorageDataType.Float32, 5000);
    assert.ok(recall >= 0.95, `space ${space}: recall ${recall}`);
  }
});

test('recall@10 is at least 0.95 for the 8-bit storage types', () => {
  for (const storageDataType of [StorageDataType.Float8, StorageDataType.E4M3]) {
    for (const space of [Space.Euclidean, Space.Cosine]) {
      const recall = recallAt10(space, storageDataType, 2000);
      assert.ok(recall >= 0.95, `space ${space}, type ${storageDataType}: recall ${recall}`);
    }
  }
});

test('misbehaving vectors given to query, single and as a batch row', () => {
  const wrongDimensions = { error: Error,
    message: 'Query vector expected to share dimensionality with index.' };
  const ragged = (length) => raggedRows(FIXTURE_DIMS, length);
  const notOneOrTwoDimensional = { error: TypeError, message: NOT_ONE_OR_TWO_DIMENSIONAL };
  assertFixtureCases([
    // query reads element 0 once more to choose the single form, and takes the row as a batch
    // when that element is not a number.
    ...misbehavingRowCases('query', (index, row) => index.query(row), {
      shrinking: wrongDimensions,
      growingForever: arrayGrew(2, 3),
      hugeClaimGrowing: arrayGrew(2 ** 24 + 11, 2 ** 24 + 12),
      hugeClaimShrinking: wrongDimensions,
      veryLong: wrongDimensions,
      oddNumbers: { value: ANY_RESULT },
      bigint: notOneOrTwoDimensional,
      numberObject: notOneOrTwoDimensional,
    }),
    ...misbehavingRowCases('query batch', (index, row) => index.query([[1, 1, 1, 1], row]), {
      shrinking: ragged(2),
      growingForever: arrayGrew(1, 2),
      hugeClaimGrowing: arrayGrew(2 ** 24 + 10, 2 ** 24 + 11),
      hugeClaimShrinking: ragged(3),
      veryLong: ragged(1000000),
      oddNumbers: { value: ANY_RESULT },
      bigint: numberExpected,
      numberObject: numberExpected,
    }),
  ]);
});

test('a sparse batch row reads holes through the prototype chain, like any element read', () => {
  const index = fixtureIndex();
  index.addItem([0.125, 0.75, 0.125, 0.125], 600);
  withInheritedElement(1, { value: 0.75, writable: true, enumerable: true }, () => {
    assert.deepEqual(index.query([[0.125, , 0.125, 0.125]]).neighbors, [[600]]); // eslint-disable-line no-sparse-arrays
  });
  assertFixtureUsable(index);
});

test('a batch claiming far more rows than it has fails at its first hole without holding memory',
  () => {
    assertClaimedBatchRefused((index, batch) => index.query(batch), NOT_ONE_OR_TWO_DIMENSIONAL);
  });

test('batches that grow or shrink while they are read', () => {
  assertFixtureCases([
    ['batch growing forever', (index) => {
      const batch = [];
      const grow = () => {
        Object.defineProperty(batch, batch.length, { get: grow, configurable: true });
        return [1, 1, 1, 1];
      };
      grow();
      return index.query(batch);
    }, arrayGrew(2, 3)],
    ['batch shrinking', (index) => {
      const batch = [[1, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3]];
      Object.defineProperty(batch, 0, { get() { batch.length = 1; return [1, 1, 1, 1]; } });
      return index.query(batch).neighbors.length;
    }, { value: 1 }],
  ]);
});

test('odd numbers as k, thread count and queryEf', () => {
  assertOddNumbersHarmless([
    // Each of these values converts to a k of 0 or -1 (32-bit conversion).
    ['query k', (index, v) => index.query([0, 0, 0, 0], v)],
    ['query threads', (index, v) => index.query([[0, 0, 0, 0]], 1, v)],
    ['query ef', (index, v) => index.query([0, 0, 0, 0], 1, 1, v)],
  ]);
});

test('odd numbers as k give what their signed 32-bit conversion names', () => {
  // A negative k is refused naming it, one above the element count fails as recall.
  const expectedLength = (value) => {
    const k = toInt32(value);
    if (k < 0) {
      return { error: Error, message: `Cannot return ${k} neighbors: k must be from 0 to ` +
        '2147483647 (it is read as a signed 32-bit integer, so larger values wrap around).' };
    }
    if (k > ODD_ID_VECTORS.size) {
      return { error: Error, message: 'Fewer than expected results were retrieved; only found ' +
        `${ODD_ID_VECTORS.size} of ${k} requested neighbors. Reconstruct the index with a ` +
        'higher M value to increase recall.' };
    }
    return { value: k };
  };
  for (const value of ODD_NUMBERS) {
    const index = oddIdIndex();
    const expected = expectedLength(value);
    assertOutcome(() => index.query([0, 0], value).neighbors.length, expected, `single ${value}`);
    assertOutcome(() => index.query([[0, 0], [1, 1]], value).neighbors[1].length, expected,
      `batch ${value}`);
  }
});

test('query reads element 0 twice to choose the form, then every element in order', () => {
  const reads = [];
  const index = fixtureIndex();
  index.query(loggedArray([0, 0, 0, 0], reads, 'q'));
  // Element 0 is read once to tell a single query from a batch, then again as a number.
  assert.deepEqual(reads, ['q[0]', 'q[0]', 'q[1]', 'q[2]', 'q[3]']);

  reads.length = 0;
  index.query(loggedArray([loggedArray([1, 1, 1, 1], reads, 'r0'),
    loggedArray([2, 2, 2, 2], reads, 'r1')], reads, 'b'));
  assert.deepEqual(reads, ['b[0]', 'b[0]', 'r0[0]', 'r0[1]', 'r0[2]', 'r0[3]', 'b[1]', 'r1[0]',
    'r1[1]', 'r1[2]', 'r1[3]']);
});

test('batch results list each row\'s neighbours, for short and long vectors alike', () => {
  for (const dims of [4, 40]) {
    const index = new Index({ space: Space.Euclidean, numDimensions: dims });
    const rows = Array.from({ length: 3 }, (_, r) => Array.from({ length: dims }, (_, c) => r + c));
    index.addItems(rows, [7, 8, 9]);
    const batch = index.query(rows, 3);
    assert.deepEqual(batch.neighbors.map((row) => row[0]), [7, 8, 9]);
  }
});

test('proxies of query rows are refused as arrays are by Node-API, revoked ones included', () => {
  assertProxiesRefused((index, proxy, revoked) => [
    [() => index.query([[1, 1, 1, 1], proxy()]), NOT_ONE_OR_TWO_DIMENSIONAL],
    [() => index.query([revoked()]), NOT_ONE_OR_TWO_DIMENSIONAL],
  ]);
});
