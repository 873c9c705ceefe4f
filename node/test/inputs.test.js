'use strict';

// Hostile input at every entry point: odd numbers, sparse arrays, getters that throw or change
// the array, very long vectors. Each call gives its specified result or an Error with a clear
// message, and the index stays usable afterwards.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');

const DIMS = 4;
const NUMBER_EXPECTED = 'A number was expected';

function freshIndex(storageDataType = StorageDataType.Float32) {
  const index = new Index({ space: Space.Euclidean, numDimensions: DIMS, storageDataType });
  index.addItems([[0, 0, 0, 0], [0.5, 0.5, 0.5, 0.5], [-0.5, 0, 0.5, 0]], [1, 2, 3]);
  return index;
}

// The index still holds what it held, answers queries and takes new vectors. (A stored vector
// holding NaN may rank anywhere, so answers are checked by membership.)
function assertUsable(index) {
  assert.deepEqual(index.getVector(2), [0.5, 0.5, 0.5, 0.5]);
  assert.ok(index.query([0.5, 0.5, 0.5, 0.5], 2).neighbors.includes(2));
  assert.ok(index.query([[0, 0, 0, 0]], 2).neighbors[0].includes(1));
  const id = index.addItem([0.25, -0.25, 0.25, -0.25], 900);
  assert.ok(index.query([0.25, -0.25, 0.25, -0.25], 2).neighbors.includes(id));
}

// Arrays that misbehave while they are read. Each call builds a fresh one.
const rows = {
  sparse: () => [0.1, , 0.3, 0.4], // eslint-disable-line no-sparse-arrays
  claimsHugeLength: () => {
    const row = [0.1, 0.2];
    row.length = 2 ** 32 - 1;
    return row;
  },
  throwingGetter: () => {
    const row = [0.1, 0.2, 0.3, 0.4];
    Object.defineProperty(row, 2, { get() { throw new RangeError('getter failed'); } });
    return row;
  },
  shrinking: () => {
    const row = [0.1, 0.2, 0.3, 0.4];
    Object.defineProperty(row, 1, { get() { row.length = 2; return 0.2; } });
    return row;
  },
  growing: () => {
    const row = [0.1, 0.2, 0.3, 0.4];
    Object.defineProperty(row, 1, { get() { row.push(0.5); return 0.2; } });
    return row;
  },
  growingForever: () => {
    const row = [];
    const grow = () => {
      const at = row.length;
      Object.defineProperty(row, at, { get: grow, enumerable: true, configurable: true });
      return at;
    };
    grow();
    return row;
  },
  hugeClaimGrowing: () => {
    const row = [0.1, 0.2];
    row.length = 2 ** 24 + 10;
    Object.defineProperty(row, 0, { get() { row.push(1); return 0.1; } });
    return row;
  },
  hugeClaimShrinking: () => {
    const row = [0.1, 0.2, 0.3];
    row.length = 2 ** 24 + 10;
    Object.defineProperty(row, 0, { get() { row.length = 3; return 0.1; } });
    return row;
  },
  stringAtEndOfLongRow: () => [...new Array(100000).fill(0.25), 'x'],
  veryLong: () => new Array(1000000).fill(0.25),
  oddNumbers: () => [NaN, Infinity, -0, 1e300],
  bigint: () => [1n, 2, 3, 4],
  numberObject: () => [new Number(1), 2, 3, 4], // eslint-disable-line no-new-wrappers
};

// What converting each row must give: the number of elements read, or the error.
const expected = {
  sparse: { error: TypeError, message: NUMBER_EXPECTED },
  claimsHugeLength: { error: TypeError, message: NUMBER_EXPECTED },
  throwingGetter: { error: RangeError, message: 'getter failed' },
  shrinking: { length: 2 },
  growing: { error: Error, message: 'Array grew from 4 to 5 elements while it was being read.' },
  growingForever: { error: Error, message: 'Array grew from 1 to 2 elements while it was being read.' },
  hugeClaimGrowing: { error: Error, message: `Array grew from ${2 ** 24 + 10} to ` +
    `${2 ** 24 + 11} elements while it was being read.` },
  hugeClaimShrinking: { length: 3 },
  stringAtEndOfLongRow: { error: TypeError, message: NUMBER_EXPECTED },
  veryLong: { length: 1000000 },
  oddNumbers: { length: 4 },
  bigint: { error: TypeError, message: NUMBER_EXPECTED },
  numberObject: { error: TypeError, message: NUMBER_EXPECTED },
};

function assertOutcome(fn, outcome, dimsMessage) {
  if (outcome.error) {
    assert.throws(fn, (error) => {
      assert.equal(error.constructor, outcome.error);
      assert.equal(error.message, outcome.message);
      return true;
    });
  } else if (outcome.length !== DIMS) {
    assert.throws(fn, (error) => {
      assert.equal(error.constructor, Error);
      assert.equal(error.message, dimsMessage(outcome.length));
      return true;
    });
  } else {
    fn();
  }
}

const addDims = (n) => `The provided vector(s) have ${n} dimensions, but this index expects ` +
  `vectors with ${DIMS} dimensions.`;
const queryDims = () => 'Query vector expected to share dimensionality with index.';
// In a batch, a row of another length than the first is reported as such.
const raggedBatch = (n) => `All vectors must be of the same size, but received vectors of size: ` +
  `${DIMS} and ${n}.`;
const distanceDims = (n) => `Index has ${DIMS} dimensions, but received vectors of size: ${n} ` +
  `and ${DIMS}.`;

test('misbehaving vectors at every entry point that reads one', () => {
  const entryPoints = [
    ['addItem', (index, row) => index.addItem(row, 500), addDims],
    ['addItems', (index, row) => index.addItems([[1, 1, 1, 1], row], [500, 501]), raggedBatch],
    ['query', (index, row) => index.query(row), queryDims],
    ['query batch', (index, row) => index.query([[1, 1, 1, 1], row]), raggedBatch],
    ['getDistance', (index, row) => index.getDistance(row, [0, 0, 0, 0]), distanceDims],
  ];
  for (const [entryName, call, dimsMessage] of entryPoints) {
    for (const [rowName, make] of Object.entries(rows)) {
      const index = freshIndex();
      const before = index.numElements;
      const outcome = expected[rowName];
      // query reads element 0 once more to choose the single form, and takes the row as a
      // batch when that element is not a number.
      let effective = outcome;
      if (entryName === 'query' && rowName === 'growingForever') {
        effective = { error: Error, message: 'Array grew from 2 to 3 elements while it was being ' +
          'read.' };
      }
      if (entryName === 'query' && rowName === 'hugeClaimGrowing') {
        effective = { error: Error, message: `Array grew from ${2 ** 24 + 11} to ` +
          `${2 ** 24 + 12} elements while it was being read.` };
      }
      if (entryName === 'query' && (rowName === 'bigint' || rowName === 'numberObject')) {
        effective = { error: TypeError, message: 'query() expected one- or two-dimensional ' +
          'input data (either a single query vector or multiple query vectors)' };
      }
      try {
        assertOutcome(() => call(index, make()), effective, dimsMessage);
      } catch (error) {
        error.message = `${entryName} / ${rowName}: ${error.message}`;
        throw error;
      }
      if (effective.error || effective.length !== DIMS) {
        assert.equal(index.numElements, before, `${entryName} / ${rowName} changed the index`);
      }
      assertUsable(index);
    }
  }
});

test('a sparse row reads holes through the prototype chain, like any element read', () => {
  const index = freshIndex();
  Array.prototype[1] = 0.75; // eslint-disable-line no-extend-native
  try {
    assert.equal(index.addItem([0.125, , 0.125, 0.125], 600), 600); // eslint-disable-line no-sparse-arrays
    assert.deepEqual(index.getVector(600), [0.125, 0.75, 0.125, 0.125]);
    assert.deepEqual(index.query([[0.125, , 0.125, 0.125]]).neighbors, [[600]]); // eslint-disable-line no-sparse-arrays
  } finally {
    delete Array.prototype[1];
  }
  assertUsable(index);
});

test('a batch claiming far more rows than it has fails at its first hole without holding memory',
  () => {
    const index = new Index({ space: Space.Euclidean, numDimensions: 4 });
    const notArray = "addItems() expected each element of 'vectors' to be an array";
    const before = process.memoryUsage.rss();
    for (let round = 0; round < 3; round++) {
      const batch = [[1, 1, 1, 1], [2, 2, 2, 2]];
      batch.length = 2 ** 32 - 1;
      assert.throws(() => index.addItems(batch), (error) => error.constructor === TypeError &&
        error.message === notArray);
      assert.throws(() => index.query(batch), TypeError);
    }
    assert.ok(process.memoryUsage.rss() - before < 256 * 1024 ** 2, 'no large resident growth');
    assert.equal(index.numElements, 0);
  });

test('misbehaving outer arrays and id lists', () => {
  const notArray = "addItems() expected each element of 'vectors' to be an array";
  const cases = [
    ['sparse batch', (index) => index.addItems([[1, 1, 1, 1], , [2, 2, 2, 2]]), // eslint-disable-line no-sparse-arrays
      { error: TypeError, message: notArray }],
    ['throwing row getter', (index) => {
      const batch = [[1, 1, 1, 1], [2, 2, 2, 2]];
      Object.defineProperty(batch, 1, { get() { throw new SyntaxError('row getter'); } });
      return index.addItems(batch);
    }, { error: SyntaxError, message: 'row getter' }],
    ['batch growing forever', (index) => {
      const batch = [];
      const grow = () => {
        Object.defineProperty(batch, batch.length, { get: grow, configurable: true });
        return [1, 1, 1, 1];
      };
      grow();
      return index.query(batch);
    }, { error: Error, message: 'Array grew from 2 to 3 elements while it was being read.' }],
    ['batch shrinking', (index) => {
      const batch = [[1, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3]];
      Object.defineProperty(batch, 0, { get() { batch.length = 1; return [1, 1, 1, 1]; } });
      return index.query(batch).neighbors.length;
    }, { value: 1 }],
    ['ids sparse', (index) => index.addItems([[1, 1, 1, 1], [2, 2, 2, 2]], [5, , 7]), // eslint-disable-line no-sparse-arrays
      { error: TypeError, message: NUMBER_EXPECTED }],
    ['ids growing', (index) => {
      const ids = [5, 6];
      Object.defineProperty(ids, 0, { get() { ids.push(9); return 5; } });
      return index.getVectors(ids);
    }, { error: Error, message: 'Array grew from 2 to 3 elements while it was being read.' }],
    ['ids throwing', (index) => {
      const ids = [1, 2];
      Object.defineProperty(ids, 1, { get() { throw new EvalError('id getter'); } });
      return index.getVectors(ids);
    }, { error: EvalError, message: 'id getter' }],
    ['ids of odd numbers', (index) => index.addItems(
      [[1, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3], [4, 4, 4, 4], [5, 5, 5, 5]],
      [NaN, -0, 7.9, 2 ** 53 + 1, -1]).sort((a, b) => a - b),
    { value: [0, 0, 7, 2 ** 53, 2 ** 64] }],
  ];
  for (const [name, call, outcome] of cases) {
    const index = freshIndex();
    if (outcome.error) {
      assert.throws(() => call(index), (error) => {
        assert.equal(error.constructor, outcome.error, name);
        assert.equal(error.message, outcome.message, name);
        return true;
      });
      assert.equal(index.numElements, 3, name);
    } else {
      assert.deepEqual(call(index), outcome.value, name);
    }
    assertUsable(index);
  }
});

test('odd numbers as ids, sizes, counts and settings', () => {
  const odd = [NaN, Infinity, -Infinity, -0, -1, 0.5, 1e300, -1e300, 2 ** 53 + 1, 2 ** 64];
  const calls = [
    ['has', (index, v) => index.has(v)],
    ['getVector', (index, v) => index.getVector(v)],
    ['markDeleted', (index, v) => index.markDeleted(v)],
    ['unmarkDeleted', (index, v) => index.unmarkDeleted(v)],
    ['resize', (index, v) => index.resize(v)],
    ['maxElements', (index, v) => { index.maxElements = v; }],
    ['ef', (index, v) => { index.ef = v; }],
    ['addItem id', (index, v) => index.addItem([0.1, 0.1, 0.1, 0.1], v)],
    // Each of these values converts to a k of 0 or -1 (32-bit conversion).
    ['query k', (index, v) => index.query([0, 0, 0, 0], v)],
    ['query threads', (index, v) => index.query([[0, 0, 0, 0]], 1, v)],
    ['query ef', (index, v) => index.query([0, 0, 0, 0], 1, 1, v)],
    ['addItems threads', (index, v) => index.addItems([[0.2, 0.2, 0.2, 0.2]], [700], v)],
  ];
  for (const [name, call] of calls) {
    for (const value of odd) {
      const index = freshIndex();
      try {
        call(index, value);
      } catch (error) {
        assert.ok(error instanceof Error, `${name}(${value}) threw a non-Error`);
        assert.match(error.message, /\w+ \w+/, `${name}(${value})`);
      }
      index.ef = 10;
      assertUsable(index);
    }
  }
});

test('odd values in stored vectors never break the index', () => {
  for (const storageDataType of [StorageDataType.Float32, StorageDataType.Float8,
    StorageDataType.E4M3]) {
    for (const row of [[NaN, 0, 0, 0], [Infinity, -Infinity, 0, 0], [1e300, 0, 0, 0],
      [-0, -0, -0, -0], [1e-45, 0, 0, 0]]) {
      const index = freshIndex(storageDataType);
      try {
        index.addItem(row, 800);
        index.query(row, 2);
        index.query([row, [0, 0, 0, 0]], 2);
        index.getDistance(row, row);
      } catch (error) {
        assert.equal(error.constructor, Error);
        assert.match(error.message, /\w+ \w+/);
      }
      assert.equal(index.query([0.5, 0.5, 0.5, 0.5], 1).neighbors.length, 1);
      const loaded = Index.fromBuffer(index.toBuffer());
      assert.equal(loaded.numElements, index.numElements);
    }
  }
});

test('argument reads happen in the specified order', () => {
  const reads = [];
  const logged = (name, values) => {
    const array = [];
    values.forEach((value, i) => Object.defineProperty(array, i, {
      get() { reads.push(`${name}[${i}]`); return value; }, enumerable: true,
    }));
    return array;
  };
  const index = freshIndex();
  index.query(logged('q', [0, 0, 0, 0]));
  // Element 0 is read once to tell a single query from a batch, then again as a number.
  assert.deepEqual(reads, ['q[0]', 'q[0]', 'q[1]', 'q[2]', 'q[3]']);

  reads.length = 0;
  const batch = logged('b', [logged('r0', [1, 1, 1, 1]), logged('r1', [2, 2, 2, 2])]);
  index.addItems(batch, logged('id', [40, 41]));
  assert.deepEqual(reads, ['b[0]', 'r0[0]', 'r0[1]', 'r0[2]', 'r0[3]', 'b[1]', 'r1[0]', 'r1[1]',
    'r1[2]', 'r1[3]', 'id[0]', 'id[1]']);

  reads.length = 0;
  index.query(logged('b', [logged('r0', [1, 1, 1, 1]), logged('r1', [2, 2, 2, 2])]));
  assert.deepEqual(reads, ['b[0]', 'b[0]', 'r0[0]', 'r0[1]', 'r0[2]', 'r0[3]', 'b[1]', 'r1[0]',
    'r1[1]', 'r1[2]', 'r1[3]']);

  reads.length = 0;
  index.getDistance(logged('a', [1, 1, 1, 1]), logged('c', [0, 0, 0, 0]));
  assert.deepEqual(reads, ['a[0]', 'a[1]', 'a[2]', 'a[3]', 'c[0]', 'c[1]', 'c[2]', 'c[3]']);
});

// The conversion rules written out in JavaScript: the reads an array of numbers gets and what it
// converts to. Both native readers (element by element for short single vectors, the compiled
// helper otherwise) must agree with it exactly.
function referenceRead(array, convert = Math.fround) {
  const entry = array.length;
  const values = [];
  for (let i = 0; ; i++) {
    const length = array.length;
    if (i >= length) break;
    if (length > entry) {
      throw new Error(`Array grew from ${entry} to ${length} elements while it was being read.`);
    }
    const value = array[i];
    if (typeof value !== 'number') throw new TypeError(NUMBER_EXPECTED);
    values.push(convert(value));
  }
  return values;
}

// Families of arrays of length n whose element reads are logged into `log`; `at` picks the
// element that misbehaves.
const families = {
  plain: (n, log) => logged(Array.from({ length: n }, (_, i) => i / 7 - 1), log),
  oddValues: (n, log) => logged(Array.from({ length: n },
    (_, i) => [NaN, -0, Infinity, 1e300, -1e-320, 2 ** 24 + 1][i % 6]), log),
  hole: (n, log, at) => {
    const array = logged(Array.from({ length: n }, (_, i) => i), log);
    delete array[at];
    return array;
  },
  throwing: (n, log, at) => withGetter(n, log, at, () => { throw new URIError(`at ${at}`); }),
  shrinking: (n, log, at) => withGetter(n, log, at, (array) => { array.length = at + 1; return 1; }),
  growing: (n, log, at) => withGetter(n, log, at, (array) => { array.push(5); return 2; }),
  rewritesNext: (n, log, at) => withGetter(n, log, at, (array) => {
    if (at + 1 < array.length) Object.defineProperty(array, at + 1, { value: 42 });
    return 3;
  }),
  stringAtEnd: (n, log) => {
    const array = logged(Array.from({ length: n }, () => 0.5), log);
    Object.defineProperty(array, n - 1, { value: 'x' });
    return array;
  },
  nested: (n, log, at) => withGetter(n, log, at, () => {
    // Reads other vectors through the index while this one is being read.
    const inner = new Index({ space: Space.Euclidean, numDimensions: n });
    const row = Array.from({ length: n }, () => 0.25);
    inner.getDistance(row, row);
    inner.addItems([row, row]);
    return 4;
  }),
};

function logged(values, log) {
  const array = [];
  values.forEach((value, i) => Object.defineProperty(array, i, {
    get() { log.push(i); return value; }, enumerable: true, configurable: true,
  }));
  array.length = values.length;
  return array;
}

function withGetter(n, log, at, getter) {
  const array = logged(Array.from({ length: n }, (_, i) => i + 0.5), log);
  Object.defineProperty(array, at, {
    get() { log.push(at); return getter(array); }, enumerable: true, configurable: true,
  });
  return array;
}

// Runs `fn`, returning what it gave or the class and message of what it threw.
function outcome(fn) {
  try {
    return { value: fn() };
  } catch (error) {
    return { error: error.constructor.name, message: error.message };
  }
}

test('both native readers follow the conversion rules exactly on tricky arrays', () => {
  for (const n of [1, 2, 3, 4, 5, 16, 64, 1000]) {
    for (const [name, make] of Object.entries(families)) {
      for (const at of new Set([0, Math.floor(n / 2), n - 1])) {
        const label = `${name} n=${n} at=${at}`;
        const modelLog = [];
        const model = outcome(() => referenceRead(make(n, modelLog, at)));

        // As a single vector: stored and read back.
        const index = new Index({ space: Space.Euclidean, numDimensions: n });
        const log = [];
        const single = outcome(() => index.getVector(index.addItem(make(n, log, at), 1)));
        assert.deepEqual(log, modelLog, `${label}: reads of a single vector`);
        assertSameOutcome(single, model, n, label);

        // As the second row of a batch.
        const batchLog = [];
        const first = Array.from({ length: n }, () => 0.125);
        const batch = outcome(() => {
          index.addItems([first, make(n, batchLog, at)], [2, 3]);
          return index.getVector(3);
        });
        assert.deepEqual(batchLog, modelLog, `${label}: reads of a batch row`);
        assertSameOutcome(batch, model, n, label, true);
      }
    }
  }
});

function assertSameOutcome(actual, model, n, label, inBatch = false) {
  if (model.error) {
    assert.deepEqual(actual, model, label);
  } else if (model.value.length !== n) {
    const message = inBatch
      ? `All vectors must be of the same size, but received vectors of size: ${n} and ` +
        `${model.value.length}.`
      : `The provided vector(s) have ${model.value.length} dimensions, but this index expects ` +
        `vectors with ${n} dimensions.`;
    assert.deepEqual(actual, { error: 'Error', message }, label);
  } else {
    assert.deepEqual(actual, { value: model.value }, label);
  }
}

// An id as the index receives it: Node-API's signed 64-bit conversion taken as unsigned, then
// returned as the nearest double.
function modelId(value) {
  if (!Number.isFinite(value)) return 0;
  const truncated = Math.trunc(value);
  if (truncated >= 2 ** 63 || truncated <= -(2 ** 63)) return 2 ** 63;
  return truncated < 0 ? 2 ** 64 + truncated : truncated + 0; // + 0 turns -0 into 0
}

test('both native readers convert id lists alike', () => {
  const oddIds = [NaN, -0, 0.9, -0.9, 2 ** 53 + 1, 2 ** 63, -(2 ** 63), 1e300, -1e300, Infinity,
    -Infinity, -1, -1e10, 2 ** 32 + 0.5, 12345.678];
  for (const n of [1, 2, 3, 4, 5, 16, 64]) {
    const ids = Array.from({ length: n }, (_, i) => oddIds[(i * 7) % oddIds.length]);
    const index = new Index({ space: Space.Euclidean, numDimensions: 1 });
    const rows = Array.from({ length: n }, () => [0.5]);
    assert.deepEqual(index.addItems(rows, ids), ids.map(modelId), `n=${n}`);
  }
  for (const n of [2, 3, 4, 16]) {
    for (const [name, make] of Object.entries(families)) {
      for (const at of new Set([0, n - 1])) {
        const label = `ids ${name} n=${n} at=${at}`;
        const modelLog = [];
        let model;
        try {
          model = { value: referenceRead(make(n, modelLog, at), modelId) };
        } catch (error) {
          model = { error: error.constructor.name, message: error.message };
        }
        const index = new Index({ space: Space.Euclidean, numDimensions: 1 });
        const log = [];
        const rows = Array.from({ length: n }, () => [0.5]);
        const actual = outcome(() => index.addItems(rows, make(n, log, at)));
        assert.deepEqual(log, modelLog, `${label}: reads`);
        if (model.error) {
          assert.deepEqual(actual, model, label);
        } else if (model.value.length !== n) {
          assert.deepEqual(actual, { error: 'Error', message: `${n} vectors were provided, but ` +
            `${model.value.length} IDs were provided. If providing IDs along with vectors, the ` +
            'number of provided IDs must match the number of vectors.' }, label);
        } else {
          assert.deepEqual(actual, model, label);
        }
      }
    }
  }
});

test('result arrays are built alike, small or large, with ordinary element writes', () => {
  for (const dims of [4, 40]) {
    const index = new Index({ space: Space.Euclidean, numDimensions: dims });
    const rows = Array.from({ length: 3 }, (_, r) => Array.from({ length: dims }, (_, c) => r + c));
    index.addItems(rows, [7, 8, 9]);
    assert.deepEqual(index.getVector(8), rows[1]);
    assert.deepEqual(index.getVectors([9, 7]), [rows[2], rows[0]]);
    const batch = index.query(rows, 3);
    assert.deepEqual(batch.neighbors.map((row) => row[0]), [7, 8, 9]);

    // An element setter inherited from Array.prototype sees every first element written, in
    // order: inner elements before the row is placed in the outer array.
    let seen = '';
    Object.defineProperty(Array.prototype, 0, { // eslint-disable-line no-extend-native
      set(value) { seen += Array.isArray(value) ? ' row' : ` ${value}`; }, configurable: true,
    });
    let vector;
    let vectors;
    try {
      vector = index.getVector(9);
      vectors = index.getVectors([7, 8]);
    } finally {
      delete Array.prototype[0];
    }
    assert.equal(seen, ' 2 0 row 1');
    assert.equal(vector.length, dims);
    assert.ok(!Object.hasOwn(vector, 0));
    assert.deepEqual(vector.slice(1), rows[2].slice(1));
    assert.equal(vectors.length, 2);
    assert.ok(!Object.hasOwn(vectors, 0));
    assert.deepEqual(vectors[1].slice(1), rows[1].slice(1));
  }
});

test('proxies of arrays are refused as arrays are by Node-API, revoked ones included', () => {
  const index = freshIndex();
  const reads = [];
  const proxy = () => new Proxy([0.5, 0.5, 0.5, 0.5], {
    get(target, key) { reads.push(key); return target[key]; },
  });
  const revoked = () => {
    const { proxy: p, revoke } = Proxy.revocable([0.5, 0.5, 0.5, 0.5], {});
    revoke();
    return p;
  };
  const cases = [
    [() => index.addItem(proxy()), "addItem() missing required argument: 'vector' (an array)"],
    [() => index.addItems(proxy()),
      "addItems() missing required argument: 'vectors' (an array of arrays)"],
    [() => index.addItems([[1, 1, 1, 1], proxy()]),
      "addItems() expected each element of 'vectors' to be an array"],
    [() => index.addItems([[1, 1, 1, 1], revoked()]),
      "addItems() expected each element of 'vectors' to be an array"],
    [() => index.query([[1, 1, 1, 1], proxy()]), 'query() expected one- or two-dimensional ' +
      'input data (either a single query vector or multiple query vectors)'],
    [() => index.query([revoked()]), 'query() expected one- or two-dimensional input data ' +
      '(either a single query vector or multiple query vectors)'],
    [() => index.getDistance(proxy(), [0, 0, 0, 0]),
      "getDistance() missing required arguments: 'a' and 'b' (both arrays)"],
  ];
  for (const [fn, message] of cases) {
    assert.throws(fn, (error) => error.constructor === TypeError && error.message === message);
  }
  assert.deepEqual(reads, []);
  assert.equal(index.numElements, 3);
});

// Odd numbers for every numeric argument, with the outcome the Node-API conversions imply: ids,
// sizes and counts as signed 64-bit taken as unsigned, k and enumerations as 32-bit.
const ODD_NUMBERS = [NaN, Infinity, -Infinity, -0, -1, 0.5, 4.7, 1e300, -1e300, 2 ** 53 + 1,
  2 ** 32 + 3, 2 ** 31];
const toInt32 = (value) => value | 0;
const toEnumByte = (value) => (value >>> 0) & 0xff;
const toSize = (value) => modelId(value);

test('odd numbers in the constructor options are converted, and refusals are sentences', () => {
  const base = { space: Space.Euclidean, numDimensions: DIMS };
  const refusals = {
    space: (value) => (toEnumByte(value) > 2 ? [Error,
      'Space must be one of Euclidean, InnerProduct, or Cosine.'] : null),
    numDimensions: (value) => (toInt32(value) < 1 ? [Error, 'The number of dimensions must be ' +
      `between 1 and 2147483646, but ${toInt32(value)} was given.`] : null),
    M: (value) => {
      const m = toSize(value);
      if (m < 2) return [Error, `M of ${m} is too small; it must be at least 2.`];
      if (m > 32767) return [Error, /^M of \d+ is too large; it must be at most 32767\.$/];
      return null;
    },
    efConstruction: () => null,
    randomSeed: () => null,
    maxElements: (value) => {
      if (toSize(value) > 2 ** 32 - 1) {
        return [Error, new RegExp('^A maximum size of \\d+ elements is too large; the index can ' +
          'hold at most 4294967295 elements of this size\\.$')];
      }
      return toSize(value) > 1e6 ? [Error, 'Not enough memory'] : null;
    },
    storageDataType: (value) => ([16, 32, 48].includes(toEnumByte(value)) ? null
      : [TypeError, 'Unknown storage data type received.']),
  };
  for (const [key, refusal] of Object.entries(refusals)) {
    for (const value of ODD_NUMBERS) {
      const label = `${key}: ${value}`;
      const options = { ...base, [key]: value };
      const refused = refusal(value);
      if (refused) {
        assert.throws(() => new Index(options), (error) => {
          assert.equal(error.constructor, refused[0], label);
          if (refused[1] instanceof RegExp) assert.match(error.message, refused[1], label);
          else assert.equal(error.message, refused[1], label);
          return true;
        }, label);
        continue;
      }
      const index = new Index(options);
      const M = key === 'M' ? toSize(value) : 12;
      assert.deepEqual([index.space, index.numDimensions, index.M, index.efConstruction,
        index.maxElements, index.storageDataType], [
        key === 'space' ? toEnumByte(value) : Space.Euclidean,
        key === 'numDimensions' ? toInt32(value) : DIMS,
        M,
        key === 'efConstruction' ? Math.max(M, toSize(value)) : 200,
        key === 'maxElements' ? toSize(value) : 1,
        key === 'storageDataType' ? toEnumByte(value) : StorageDataType.Float32,
      ], label);
      const row = Array.from({ length: index.numDimensions }, (_, i) => (i % 2 ? 0.5 : -0.25));
      index.addItems([row, row.map((x) => -x)], [4, 5]);
      assert.deepEqual(index.query(row, 1).neighbors, [4], label);
    }
  }
});

test('odd numbers as ids and k give what their conversions name', () => {
  const make = () => {
    const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
    index.addItems([[0, 0], [1, 1], [2, 2]], [0, 1, 2 ** 53]);
    return index;
  };
  const stored = new Map([[0, [0, 0]], [1, [1, 1]], [2 ** 53, [2, 2]]]);
  // The id exactly as the index holds it, an unsigned 64-bit integer.
  const exactId = (value) => {
    if (!Number.isFinite(value)) return 0n;
    const truncated = BigInt(Math.trunc(value));
    const limit = 2n ** 63n;
    const saturated = truncated >= limit ? limit - 1n : truncated < -limit ? -limit : truncated;
    return BigInt.asUintN(64, saturated);
  };
  for (const value of ODD_NUMBERS) {
    const label = String(value);
    const id = toSize(value);
    let index = make();
    assert.equal(index.has(value), stored.has(id), label);
    if (stored.has(id)) {
      assert.deepEqual(index.getVector(value), stored.get(id), label);
      assert.deepEqual(index.getVectors([value, 1]), [stored.get(id), [1, 1]], label);
      index.markDeleted(value);
      assert.equal(index.query([[0, 0]], 2).neighbors[0].includes(id), false, label);
      index.unmarkDeleted(value);
      assert.deepEqual(index.getVector(id), stored.get(id), label);
    } else {
      const missing = `Label ${exactId(value)} not found in index.`;
      assert.throws(() => index.getVector(value), { message: missing }, label);
      assert.throws(() => index.getVectors([1, value]), { message: missing }, label);
      assert.throws(() => index.markDeleted(value), { message: 'Label not found' }, label);
      assert.throws(() => index.unmarkDeleted(value), { message: 'Label not found' }, label);
    }

    // k is a signed 32-bit number: negative fails as an allocation, more than 3 as recall.
    const k = toInt32(value);
    for (const run of [(v) => index.query([0, 0], v).neighbors,
      (v) => index.query([[0, 0], [1, 1]], v).neighbors[1]]) {
      if (k < 0) {
        assert.throws(() => run(value),
          { message: 'cannot create std::vector larger than max_size()' }, label);
      } else if (k > 3) {
        assert.throws(() => run(value), { message: 'Fewer than expected results were retrieved; ' +
          `only found 3 of ${k} requested neighbors. Reconstruct the index with a higher M ` +
          'value to increase recall.' }, label);
      } else {
        assert.equal(run(value).length, k, label);
      }
    }

    // Sizes: refused below the element count and beyond what can be held, else the capacity.
    // The query breadth is kept as given and read back as a signed 32-bit number.
    for (const resize of [(v) => index.resize(v), (v) => { index.maxElements = v; }]) {
      const before = index.maxElements;
      if (id < 3) {
        assert.throws(() => resize(value), { message: `Cannot resize to ${id} elements, as this ` +
          'index already contains 3 elements.' }, label);
      } else if (id > 2 ** 32 - 1) {
        assert.throws(() => resize(value),
          { message: /^A maximum size of \d+ elements is too large/ }, label);
      } else if (id > 1e6) {
        assert.throws(() => resize(value),
          { message: 'Not enough memory: resizeIndex failed to allocate base layer' }, label);
      } else {
        resize(value);
        assert.equal(index.maxElements, id, label);
        continue;
      }
      assert.equal(index.maxElements, before, label);
    }
    index.ef = value;
    assert.equal(index.ef, Number(BigInt.asIntN(32, exactId(value))), label);
    assert.deepEqual(index.query([1, 1], 1).neighbors, [1], label);

    // A new id from an odd number, stored under what the conversion gives. (Ids of 2^63 and
    // above are reached through negative numbers only, as the conversion saturates.)
    index = make();
    assert.equal(index.addItem([5, 5], value), id, label);
    assert.deepEqual(index.getVector(value), [5, 5], label);
    assert.ok(index.ids.includes(id), label);
    assert.equal(index.numElements, stored.has(id) ? 3 : 4, label);
    assertConsistent(index, label);
  }
});

test('odd loader options, odd paths and other array views at the loaders', (t) => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-node-inputs-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const index = freshIndex(StorageDataType.E4M3);
  const saved = index.toBuffer();
  const body = saved.subarray(19);

  for (const value of ODD_NUMBERS) {
    const label = String(value);
    // With a header, each given option must name what the header holds.
    const dims = toInt32(value >>> 0);
    if (dims === DIMS) {
      assert.equal(Index.fromBuffer(saved, { numDimensions: value }).numElements, 3);
    } else {
      assert.throws(() => Index.fromBuffer(saved, { numDimensions: value }), { message:
        `Provided number of dimensions (${dims}) does not match the number of dimensions used ` +
        `in this file (${DIMS}).` }, label);
    }
    if (toEnumByte(value) === Space.Euclidean) {
      assert.equal(Index.fromBuffer(saved, { space: value }).numElements, 3, label);
    } else {
      assert.throws(() => Index.fromBuffer(saved, { space: value }),
        { message: /^Provided space type \(Unknown space type \(value \d+\)\) does not match/ },
        label);
    }
    assert.throws(() => Index.fromBuffer(saved, { storageDataType: value }), { message:
      `Provided storage data type (Unknown storage data type (value ${toEnumByte(value)})) ` +
      'does not match the data type used in this file (E4M3).' }, label);

    // Without one, numDimensions below 1 means no usable description.
    const options = { space: Space.Euclidean, numDimensions: value,
      storageDataType: StorageDataType.E4M3 };
    if (toInt32(value) < 1) {
      assert.throws(() => Index.fromBuffer(body, options), { name: 'TypeError', message:
        'Index buffer has no metadata. Please provide space, numDimensions, and ' +
        'storageDataType options.' }, label);
    } else if (toInt32(value) !== DIMS) {
      assert.throws(() => Index.fromBuffer(body, options),
        { message: /^Storage data type does not match the index data being loaded/ }, label);
    }
  }
  assert.equal(Index.fromBuffer(body, { space: 256, numDimensions: 2 ** 32 + DIMS,
    storageDataType: 48 + 256 }).numElements, 3);

  // Every view that passes Node-API's buffer test is read as its bytes.
  const copy = new ArrayBuffer(saved.length + 8);
  new Uint8Array(copy).set(saved, 8);
  for (const view of [new Uint8Array(copy, 8), new DataView(copy, 8)]) {
    assertConsistent(Index.fromBuffer(view), view.constructor.name);
  }
  assert.throws(() => Index.fromBuffer(new DataView(copy, 0, 0)),
    { message: 'Failed to peek 4 bytes from memory stream at index 0.' });
  assert.throws(() => Index.fromBuffer(new Float32Array(2)), { name: 'TypeError' });

  const long = path.join(dir, 'x'.repeat(5000));
  const paths = [
    ['', 'Failed to open file for writing (errno 2): ', 'Failed to open file for reading: '],
    [dir, `Failed to open file for writing (errno 21): ${dir}`,
      `Failed to peek 4 bytes from file "${dir}" at index 0.`],
    [long, `Failed to open file for writing (errno 36): ${long}`,
      `Failed to open file for reading: ${long}`],
  ];
  for (const [file, saving, loading] of paths) {
    assert.throws(() => index.saveIndex(file), { message: saving });
    assert.throws(() => Index.loadIndex(file), { message: loading });
    assert.throws(() => Index.loadIndex(file, { numDimensions: DIMS }), { message: loading });
  }
  assert.throws(() => Index.loadIndex('/dev/null'),
    { message: 'Failed to peek 4 bytes from file "/dev/null" at index 0.' });
  assertUsable(index);
});

// The index agrees with itself: a saved copy lists the same ids, and every listed id is readable
// and found by a query for its vector. (A listed 2^63 or above is the nearest double of an id
// that only a negative number names, so it is not read back.)
function assertConsistent(index, label) {
  const ids = index.ids;
  assert.equal(ids.length, index.length, label);
  const copy = Index.fromBuffer(index.toBuffer());
  assert.deepEqual(copy.ids.sort((a, b) => a - b), [...ids].sort((a, b) => a - b), label);
  for (const id of ids.filter((listed) => listed < 2 ** 63)) {
    const vector = index.getVector(id);
    assert.deepEqual(copy.getVector(id), vector, label);
    assert.ok(index.query(vector, Math.min(3, ids.length)).neighbors.includes(id), label);
  }
}
