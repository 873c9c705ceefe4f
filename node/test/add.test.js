'use strict';

// addItem and addItems: argument checks, id assignment, replacement and batch failures, and
// hostile input: vectors, batches and id lists that misbehave while they are read, odd numbers
// as ids, and the reads both native readers make.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');
const {
  NUMBER_EXPECTED, assertTypeError, assertNumberExpected, assertPlainError, numberExpected,
  arrayGrew, raggedRows, outcome, randomVectors, sortedIds, FIXTURE_DIMS, fixtureIndex,
  assertFixtureUsable, assertFixtureCases, misbehavingRowCases, assertClaimedBatchRefused,
  withInheritedElement, assertOddNumbersHarmless,
  ODD_NUMBERS, toSize, ODD_ID_VECTORS, oddIdIndex, loggedArray, assertProxiesRefused,
  assertConsistent,
} = require('./helpers');

const storageTypes = [StorageDataType.Float32, StorageDataType.Float8, StorageDataType.E4M3];
const spaces = [Space.Euclidean, Space.InnerProduct, Space.Cosine];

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
  assert.deepEqual(sortedIds(index.ids), [0, 1, 2, 3, 4, 5, 6, 10, 20]);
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
  assert.deepEqual(sortedIds(index.ids), ids);
  for (const id of ids) assert.ok(index.has(id));
  assert.equal(index.addItem([3, 3], 2 ** 24 + 3), 2 ** 24 + 3);
});

test('every space and storage type takes single vectors and batches', () => {
  for (const space of spaces) {
    for (const storageDataType of storageTypes) {
      const index = new Index({ space, numDimensions: 8, storageDataType });
      const rows = randomVectors(50, 8, space + storageDataType);
      // Workers take assigned ids as they go, so the order of a threaded batch is not fixed.
      assert.deepEqual(sortedIds(index.addItems(rows.slice(1), null, 2)),
        Array.from({ length: 49 }, (_, i) => i));
      assert.equal(index.addItem(rows[0]), 49);
      assert.equal(index.numElements, 50);
      assert.equal(index.length, 50);
    }
  }
});

test('misbehaving vectors given to addItem and addItems', () => {
  const wrongDimensions = (length) => ({ error: Error, message: 'The provided vector(s) have ' +
    `${length} dimensions, but this index expects vectors with ${FIXTURE_DIMS} dimensions.` });
  const ragged = (length) => raggedRows(FIXTURE_DIMS, length);
  assertFixtureCases([
    ...misbehavingRowCases('addItem', (index, row) => index.addItem(row, 500), {
      shrinking: wrongDimensions(2),
      growingForever: arrayGrew(1, 2),
      hugeClaimGrowing: arrayGrew(2 ** 24 + 10, 2 ** 24 + 11),
      hugeClaimShrinking: wrongDimensions(3),
      veryLong: wrongDimensions(1000000),
      oddNumbers: { value: 500 },
      bigint: numberExpected,
      numberObject: numberExpected,
    }),
    ...misbehavingRowCases('addItems',
      (index, row) => index.addItems([[1, 1, 1, 1], row], [500, 501]), {
        shrinking: ragged(2),
        growingForever: arrayGrew(1, 2),
        hugeClaimGrowing: arrayGrew(2 ** 24 + 10, 2 ** 24 + 11),
        hugeClaimShrinking: ragged(3),
        veryLong: ragged(1000000),
        oddNumbers: { value: [500, 501] },
        bigint: numberExpected,
        numberObject: numberExpected,
      }),
  ]);
});

test('a sparse vector reads holes through the prototype chain, like any element read', () => {
  const index = fixtureIndex();
  withInheritedElement(1, { value: 0.75, writable: true, enumerable: true }, () => {
    assert.equal(index.addItem([0.125, , 0.125, 0.125], 600), 600); // eslint-disable-line no-sparse-arrays
    assert.deepEqual(index.getVector(600), [0.125, 0.75, 0.125, 0.125]);
  });
  assertFixtureUsable(index);
});

test('a batch claiming far more rows than it has fails at its first hole without holding memory',
  () => {
    assertClaimedBatchRefused((index, batch) => index.addItems(batch),
      "addItems() expected each element of 'vectors' to be an array");
  });

// Past 2^24 numbers a batch is read into memory of its own and the rows are added from there:
// the same vectors, ids and errors as a smaller batch.
test('a batch of more than 2^24 numbers is stored as a smaller one is, synchronously or not',
  async () => {
    const dims = 2 ** 20 + 3;
    const rows = Array.from({ length: 17 }, (_, r) =>
      Array.from({ length: dims }, (_, i) => ((i * 7 + r * 13) % 1000) / 8));
    const ids = rows.map((_, r) => 100 + 3 * r);
    const stored = (index, id, row) => {
      const vector = index.getVector(id);
      return vector.length === row.length && vector.every((value, i) => value === row[i]);
    };
    const make = () => new Index({ space: Space.Euclidean, numDimensions: dims, M: 4,
      efConstruction: 8 });
    const sync = make();
    assert.deepEqual(sortedIds(sync.addItems(rows, ids, 2)), ids);
    const pending = make();
    assert.deepEqual(sortedIds(await pending.addItemsAsync(rows, ids, { numThreads: 2 })), ids);
    for (const index of [sync, pending]) {
      assert.equal(index.numElements, rows.length);
      for (const r of [0, 8, 16]) assert.ok(stored(index, ids[r], rows[r]), `row ${r}`);
      assert.deepEqual(index.query(rows[5], 1).neighbors, [ids[5]]);
    }
    const narrower = new Index({ space: Space.Euclidean, numDimensions: 5 });
    const small = outcome(() => narrower.addItems(rows.slice(0, 1)));
    assert.ok(small.error !== undefined, 'a small batch of the wrong width is refused');
    assert.deepEqual(outcome(() => narrower.addItems(rows)), small);
    await assert.rejects(narrower.addItemsAsync(rows),
      (error) => error.constructor.name === small.error && error.message === small.message);
    assert.equal(narrower.numElements, 0);
  });

test('misbehaving batches and id lists given to addItems', () => {
  const notArray = { error: TypeError,
    message: "addItems() expected each element of 'vectors' to be an array" };
  assertFixtureCases([
    ['sparse batch', (index) => index.addItems([[1, 1, 1, 1], , [2, 2, 2, 2]]), notArray], // eslint-disable-line no-sparse-arrays
    ['throwing row getter', (index) => {
      const batch = [[1, 1, 1, 1], [2, 2, 2, 2]];
      Object.defineProperty(batch, 1, { get() { throw new SyntaxError('row getter'); } });
      return index.addItems(batch);
    }, { error: SyntaxError, message: 'row getter' }],
    ['ids sparse', (index) => index.addItems([[1, 1, 1, 1], [2, 2, 2, 2]], [5, , 7]), // eslint-disable-line no-sparse-arrays
      numberExpected],
    ['ids of odd numbers', (index) => sortedIds(index.addItems(
      [[1, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3], [4, 4, 4, 4], [5, 5, 5, 5]],
      [NaN, -0, 7.9, 2 ** 53 + 1, -1])),
    { value: [0, 0, 7, 2 ** 53, 2 ** 64] }],
  ]);
});

test('odd numbers as the id of addItem and the thread count of addItems', () => {
  assertOddNumbersHarmless([
    ['addItem id', (index, v) => index.addItem([0.1, 0.1, 0.1, 0.1], v)],
    ['addItems threads', (index, v) => index.addItems([[0.2, 0.2, 0.2, 0.2]], [700], v)],
  ]);
});

test('odd numbers as new ids store the vector under what their conversion gives', () => {
  // Ids of 2^63 and above are reached through negative numbers only, as the conversion saturates.
  for (const value of ODD_NUMBERS) {
    const label = String(value);
    const id = toSize(value);
    const index = oddIdIndex();
    assert.equal(index.addItem([5, 5], value), id, label);
    assert.deepEqual(index.getVector(value), [5, 5], label);
    assert.ok(index.ids.includes(id), label);
    // A new id adds an element; one already held is replaced.
    assert.equal(index.numElements, new Set([...ODD_ID_VECTORS.keys(), id]).size, label);
    assertConsistent(index, label);
  }
});

test('odd values in stored vectors never break the index', () => {
  for (const storageDataType of storageTypes) {
    for (const row of [[NaN, 0, 0, 0], [Infinity, -Infinity, 0, 0], [1e300, 0, 0, 0],
      [-0, -0, -0, -0], [1e-45, 0, 0, 0]]) {
      const index = fixtureIndex(storageDataType);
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

test('addItems reads the rows in order, each element by element, then the ids', () => {
  const reads = [];
  const index = fixtureIndex();
  const batch = loggedArray([loggedArray([1, 1, 1, 1], reads, 'r0'),
    loggedArray([2, 2, 2, 2], reads, 'r1')], reads, 'b');
  index.addItems(batch, loggedArray([40, 41], reads, 'id'));
  assert.deepEqual(reads, ['b[0]', 'r0[0]', 'r0[1]', 'r0[2]', 'r0[3]', 'b[1]', 'r1[0]', 'r1[1]',
    'r1[2]', 'r1[3]', 'id[0]', 'id[1]']);
});

test('proxies of arrays are refused as arrays are by Node-API, revoked ones included', () => {
  const notArray = "addItems() expected each element of 'vectors' to be an array";
  assertProxiesRefused((index, proxy, revoked) => [
    [() => index.addItem(proxy()), "addItem() missing required argument: 'vector' (an array)"],
    [() => index.addItems(proxy()),
      "addItems() missing required argument: 'vectors' (an array of arrays)"],
    [() => index.addItems([[1, 1, 1, 1], proxy()]), notArray],
    [() => index.addItems([[1, 1, 1, 1], revoked()]), notArray],
  ]);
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

// What the index makes of `array` where it expects `count` numbers: what referenceRead reads, or
// an Error with `mismatch(length)` when it reads another number of them.
function referenceCall(array, count, mismatch, convert) {
  const values = referenceRead(array, convert);
  if (values.length !== count) throw new Error(mismatch(values.length));
  return values;
}

// Families of arrays of length n whose element reads are logged into `log`; `at` picks the
// element that misbehaves.
const families = {
  plain: (n, log) => loggedArray(Array.from({ length: n }, (_, i) => i / 7 - 1), log),
  oddValues: (n, log) => loggedArray(Array.from({ length: n },
    (_, i) => [NaN, -0, Infinity, 1e300, -1e-320, 2 ** 24 + 1][i % 6]), log),
  hole: (n, log, at) => {
    const array = loggedArray(Array.from({ length: n }, (_, i) => i), log);
    delete array[at];
    return array;
  },
  throwing: (n, log, at) => withGetter(n, log, at, () => { throw new URIError(`at ${at}`); }),
  shrinking: (n, log, at) => withGetter(n, log, at, (array) => {
    array.length = at + 1;
    return 1;
  }),
  growing: (n, log, at) => withGetter(n, log, at, (array) => { array.push(5); return 2; }),
  rewritesNext: (n, log, at) => withGetter(n, log, at, (array) => {
    if (at + 1 < array.length) Object.defineProperty(array, at + 1, { value: 42 });
    return 3;
  }),
  stringAtEnd: (n, log) => {
    const array = loggedArray(Array.from({ length: n }, () => 0.5), log);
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

function withGetter(n, log, at, getter) {
  const array = loggedArray(Array.from({ length: n }, (_, i) => i + 0.5), log);
  Object.defineProperty(array, at, {
    get() { log.push(at); return getter(array); }, enumerable: true, configurable: true,
  });
  return array;
}

test('both native readers follow the conversion rules exactly on tricky arrays', () => {
  for (const n of [1, 2, 3, 4, 5, 16, 64, 1000]) {
    const wrongDimensions = (length) => `The provided vector(s) have ${length} dimensions, but ` +
      `this index expects vectors with ${n} dimensions.`;
    const ragged = (length) => raggedRows(n, length).message;
    for (const [name, make] of Object.entries(families)) {
      for (const at of new Set([0, Math.floor(n / 2), n - 1])) {
        const label = `${name} n=${n} at=${at}`;

        // As a single vector: stored and read back.
        const index = new Index({ space: Space.Euclidean, numDimensions: n });
        const modelLog = [];
        const model = outcome(() => referenceCall(make(n, modelLog, at), n, wrongDimensions));
        const log = [];
        const single = outcome(() => index.getVector(index.addItem(make(n, log, at), 1)));
        assert.deepEqual(log, modelLog, `${label}: reads of a single vector`);
        assert.deepEqual(single, model, label);

        // As the second row of a batch.
        const batchModelLog = [];
        const batchModel = outcome(() => referenceCall(make(n, batchModelLog, at), n, ragged));
        const batchLog = [];
        const first = Array.from({ length: n }, () => 0.125);
        const batch = outcome(() => {
          index.addItems([first, make(n, batchLog, at)], [2, 3]);
          return index.getVector(3);
        });
        assert.deepEqual(batchLog, batchModelLog, `${label}: reads of a batch row`);
        assert.deepEqual(batch, batchModel, label);
      }
    }
  }
});

test('both native readers convert id lists alike', () => {
  const oddIds = [NaN, -0, 0.9, -0.9, 2 ** 53 + 1, 2 ** 63, -(2 ** 63), 1e300, -1e300, Infinity,
    -Infinity, -1, -1e10, 2 ** 32 + 0.5, 12345.678];
  for (const n of [1, 2, 3, 4, 5, 16, 64]) {
    const ids = Array.from({ length: n }, (_, i) => oddIds[(i * 7) % oddIds.length]);
    const index = new Index({ space: Space.Euclidean, numDimensions: 1 });
    const rows = Array.from({ length: n }, () => [0.5]);
    assert.deepEqual(index.addItems(rows, ids), ids.map(toSize), `n=${n}`);
  }
  for (const n of [2, 3, 4, 16]) {
    const wrongCount = (length) => `${n} vectors were provided, but ${length} IDs were ` +
      'provided. If providing IDs along with vectors, the number of provided IDs must match the ' +
      'number of vectors.';
    for (const [name, make] of Object.entries(families)) {
      for (const at of new Set([0, n - 1])) {
        const label = `ids ${name} n=${n} at=${at}`;
        const modelLog = [];
        const model = outcome(() => referenceCall(make(n, modelLog, at), n, wrongCount, toSize));
        const index = new Index({ space: Space.Euclidean, numDimensions: 1 });
        const log = [];
        const rows = Array.from({ length: n }, () => [0.5]);
        const actual = outcome(() => index.addItems(rows, make(n, log, at)));
        assert.deepEqual(log, modelLog, `${label}: reads`);
        assert.deepEqual(actual, model, label);
      }
    }
  }
});
