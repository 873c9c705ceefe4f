'use strict';

// The typed-array methods add, search and readVectors: the same index and answers as the methods
// over arrays of numbers, any view of any buffer, their refusals, ids in row order on many
// threads, and the result objects.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { Index, Space, StorageDataType } = require('../..');
const { assertOutcome, randomVectors } = require('./helpers');

const flat = (rows) => Float32Array.from(rows.flat());
// The bits of floats, so that equal arrays mean equal bits (NaN and -0 included).
const bitsOf = (floats) => new Uint32Array(Float32Array.from(floats).buffer);
const RESULT_KEYS = ['neighbors', 'distances', 'rows', 'k'];

function newIndex(storage, space, dims, extra = {}) {
  return new Index({ space, numDimensions: dims, storageDataType: storage, M: 8,
    efConstruction: 40, randomSeed: 3, ...extra });
}

// Values every storage type holds: Float8 needs [-1, 1].
const storageVectors = (count, dims, seed) =>
  randomVectors(count, dims, seed).map((row) => row.map((value) => value * 1.8));

test('add builds the index addItems builds: the same saved bytes, one thread', () => {
  const dims = 7;
  const rows = storageVectors(300, dims, 1);
  const replaced = storageVectors(3, dims, 2);
  const givenIds = [5, 1000, 2 ** 40];
  const idForms = {
    numbers: givenIds,
    Float64Array: Float64Array.from(givenIds),
    BigUint64Array: BigUint64Array.from(givenIds, BigInt),
    BigInt64Array: BigInt64Array.from(givenIds, BigInt),
  };
  for (const [storageName, storage] of Object.entries(StorageDataType)) {
    for (const [spaceName, space] of Object.entries(Space)) {
      const label = `${storageName} ${spaceName}`;
      const specified = newIndex(storage, space, dims);
      assert.deepEqual(specified.addItems(rows, undefined, 1), rows.map((_, i) => i), label);
      specified.addItems(replaced, givenIds, 1);
      for (const [formName, ids] of Object.entries(idForms)) {
        const typed = newIndex(storage, space, dims);
        assert.deepEqual(typed.add(flat(rows), { numThreads: 1 }),
          Float64Array.from(rows, (_, i) => i), label);
        assert.deepEqual(typed.add(flat(replaced), { ids, numThreads: 1 }),
          Float64Array.from(givenIds), `${label} ${formName}`);
        assert.ok(typed.toBuffer().equals(specified.toBuffer()), `${label} ${formName}`);
      }
      // Small ids in the 32-bit forms, and rows given one Float32Array each.
      const small = [3, 17, 299];
      const uint = newIndex(storage, space, dims);
      const int = newIndex(storage, space, dims);
      const reference = newIndex(storage, space, dims);
      for (const index of [uint, int, reference]) index.add(flat(rows), { numThreads: 1 });
      uint.add(replaced.map((row) => Float32Array.from(row)),
        { ids: Uint32Array.from(small), numThreads: 1 });
      int.add(flat(replaced), { ids: Int32Array.from(small), numThreads: 1 });
      reference.addItems(replaced, small, 1);
      assert.ok(uint.toBuffer().equals(reference.toBuffer()), label);
      assert.ok(int.toBuffer().equals(reference.toBuffer()), label);
    }
  }
});

test('search and readVectors answer as query and getVectors: ids and distance bits', () => {
  const dims = 9;
  const rows = storageVectors(400, dims, 3);
  const queries = storageVectors(30, dims, 4);
  for (const [storageName, storage] of Object.entries(StorageDataType)) {
    for (const [spaceName, space] of Object.entries(Space)) {
      const label = `${storageName} ${spaceName}`;
      const index = newIndex(storage, space, dims);
      index.add(flat(rows));
      index.markDeleted(11);
      for (const [k, ef] of [[1, -1], [5, 12], [10, 40]]) {
        for (const q of queries.slice(0, 10)) {
          const specified = index.query(q, k, 1, ef);
          const typed = index.search(Float32Array.from(q), k, { ef });
          assert.deepEqual(typed.neighbors, Float64Array.from(specified.neighbors), label);
          assert.deepEqual(bitsOf(typed.distances), bitsOf(specified.distances), label);
        }
        const batch = index.query(queries, k, 4, ef);
        for (const form of [flat(queries), queries.map((row) => Float32Array.from(row))]) {
          const typed = index.search(form, k, { ef, numThreads: 4 });
          assert.deepEqual(typed.neighbors, Float64Array.from(batch.neighbors.flat()), label);
          assert.deepEqual(bitsOf(typed.distances), bitsOf(batch.distances.flat()), label);
        }
      }
      const ids = [399, 0, 57, 57];
      assert.deepEqual(bitsOf(index.readVectors(ids)), bitsOf(index.getVectors(ids).flat()), label);
    }
  }
});

test('rows are read from any view: offsets, subarrays and shared buffers', () => {
  const dims = 4;
  const rows = randomVectors(50, dims, 5);
  const reference = newIndex(StorageDataType.Float32, Space.Euclidean, dims);
  reference.add(flat(rows), { numThreads: 1 });

  // The rows between floats that must not be read.
  const padded = new Float32Array(3 + rows.length * dims + 5).fill(1e30);
  padded.set(flat(rows), 3);
  const shared = new Float32Array(new SharedArrayBuffer(rows.length * dims * 4 + 16), 8,
    rows.length * dims);
  shared.set(flat(rows));
  const views = {
    'a subarray': padded.subarray(3, 3 + rows.length * dims),
    'a byteOffset': new Float32Array(padded.buffer, 12, rows.length * dims),
    'a SharedArrayBuffer': shared,
    'rows that are subarrays of one buffer': rows.map((_, r) => padded.subarray(3 + r * dims,
      3 + (r + 1) * dims)),
  };
  for (const [name, vectors] of Object.entries(views)) {
    const index = newIndex(StorageDataType.Float32, Space.Euclidean, dims);
    index.add(vectors, { numThreads: 1 });
    assert.ok(index.toBuffer().equals(reference.toBuffer()), name);
    const found = index.search(vectors, 3);
    assert.equal(found.rows, rows.length, name);
    assert.deepEqual(found.neighbors, reference.search(flat(rows), 3).neighbors, name);
  }

  // readVectors into a caller's buffer, where the view lies: it gets the vectors and is returned.
  const out = new Float32Array(new SharedArrayBuffer(4 * 20)).fill(-7);
  const view = out.subarray(2, 2 + 2 * dims);
  assert.equal(reference.readVectors([4, 9], view), view);
  assert.deepEqual(Array.from(view), [...reference.getVector(4), ...reference.getVector(9)]
    .map(Math.fround));
  assert.deepEqual(Array.from(out.subarray(0, 2)), [-7, -7]);
  assert.deepEqual(Array.from(out.subarray(2 + 2 * dims)), new Array(10).fill(-7));
  const exact = new Float32Array(dims);
  assert.equal(reference.readVectors(Uint32Array.of(4), exact), exact);
  assert.deepEqual(exact, Float32Array.from(reference.getVector(4)));
  // An unknown id is refused before anything is written.
  assert.throws(() => reference.readVectors([9, 99], view),
    { message: 'Label 99 not found in index.' });
  assert.deepEqual(Array.from(view), [...reference.getVector(4), ...reference.getVector(9)]
    .map(Math.fround));
});

test('every refusal, with nothing added and no id used', () => {
  const dims = 4;
  const four = new Float32Array(4 * dims).fill(0.25);
  const detached = () => {
    const vectors = new Float32Array(dims);
    structuredClone(vectors.buffer, { transfer: [vectors.buffer] });
    return vectors;
  };
  const type = (message) => ({ error: TypeError, message });
  const plain = (message) => ({ error: Error, message });
  // Marks a refusal that comes while the batch inserts its rows.
  const INSERTING = 'while inserting';
  const rowsExpected = 'a Float32Array or an array of Float32Arrays';
  const idsExpected = 'an array of numbers, a Float64Array, Uint32Array, Int32Array, ' +
    'BigUint64Array or BigInt64Array';
  const idOutOfRange = (position, value) =>
    plain(`add() expected options.ids[${position}] to be an integer from 0 to 2^53, but it is ` +
      `${value}.`);
  const cases = [
    // The vectors and queries.
    ['add()', (index) => index.add(),
      type(`add() missing required argument: 'vectors' (${rowsExpected})`)],
    ['add(Float64Array)', (index) => index.add(new Float64Array(dims)),
      type(`add() expected 'vectors' to be ${rowsExpected}, but it is a Float64Array`)],
    ['add(number[])', (index) => index.add([0.1, 0.2, 0.3, 0.4]),
      type("add() expected each element of 'vectors' to be a Float32Array, but element 0 is " +
        'a number')],
    ['add(Buffer)', (index) => index.add(Buffer.alloc(16)),
      type(`add() expected 'vectors' to be ${rowsExpected}, but it is a Uint8Array`)],
    ['add of a length that is no multiple', (index) => index.add(new Float32Array(6)),
      plain("add() expected 'vectors' to hold rows of 4 floats, but its length 6 is not a " +
        'multiple of 4.')],
    ['add of rows of unequal length', (index) => index.add([new Float32Array(4),
      new Float32Array(3), new Float32Array(5)]),
    plain('All vectors must be of the same size, but received vectors of size: 4 and 3.')],
    ['add of rows of another width', (index) => index.add([new Float32Array(3)]),
      plain('The provided vector(s) have 3 dimensions, but this index expects vectors with 4 ' +
        'dimensions.')],
    ['add of a row that is an Array', (index) => index.add([new Float32Array(4), [1, 2, 3, 4]]),
      type("add() expected each element of 'vectors' to be a Float32Array, but element 1 is " +
        'an Array')],
    ['add of a proxy of a Float32Array', (index) => index.add(new Proxy(new Float32Array(4), {
      get() { throw new Error('a trap ran'); },
    })), type(`add() expected 'vectors' to be ${rowsExpected}, but it is an object`)],
    ['add of a proxy of an array of rows', (index) => index.add(new Proxy([new Float32Array(4)], {
      get() { throw new Error('a trap ran'); },
    })), type(`add() expected 'vectors' to be ${rowsExpected}, but it is an object`)],
    ['add of a detached buffer', (index) => index.add(detached()),
      type("add() cannot read 'vectors': its ArrayBuffer is detached")],
    ['add of a detached row', (index) => index.add([new Float32Array(4), detached()]),
      type("add() cannot read element 1 of 'vectors': its ArrayBuffer is detached")],
    ['add of a value out of Float8 range', (index) => index.add(Float32Array.of(0, 0, 2, 0)),
      plain('One or more vectors contain values outside of [-1.007874, 1.000000]. Index: 2, ' +
        'invalid value: 2.000000'), StorageDataType.Float8, INSERTING],
    ['search()', (index) => index.search(),
      type(`search() missing required argument: 'queries' (${rowsExpected})`)],
    ['search(Float64Array)', (index) => index.search(new Float64Array(dims)),
      type(`search() expected 'queries' to be ${rowsExpected}, but it is a Float64Array`)],
    ['search of a length that is no multiple', (index) => index.search(new Float32Array(5)),
      plain("search() expected 'queries' to hold rows of 4 floats, but its length 5 is not a " +
        'multiple of 4.')],
    ['search of rows of another width', (index) => index.search([new Float32Array(5)]),
      plain('Query vectors expected to share dimensionality with index.')],
    ['search of rows of unequal length', (index) => index.search([new Float32Array(4),
      new Float32Array(2)]),
    plain('All vectors must be of the same size, but received vectors of size: 4 and 2.')],
    ['search of a value out of E4M3 range', (index) => index.search(Float32Array.of(0, 500, 0, 0)),
      plain('E4M3 cannot represent values outside of [-448, 448].'), StorageDataType.E4M3],
    // k and the options.
    ['search with k beyond the live elements', (index) => index.search(four, 5),
      plain('Fewer than expected results were retrieved; only found 3 of 5 requested ' +
        'neighbors. Reconstruct the index with a higher M value to increase recall.')],
    ['search with a huge k', (index) => index.search(four, 2 ** 31 - 1),
      plain('Fewer than expected results were retrieved; only found 3 of 2147483647 requested ' +
        'neighbors. Reconstruct the index with a higher M value to increase recall.')],
    ['search with ef below k', (index) => index.search(four, 3, { ef: 2 }),
      plain('queryEf must be equal to or greater than the requested number of neighbors')],
    ['search with a negative k', (index) => index.search(four, -1),
      plain('Cannot return -1 neighbors: k must be from 0 to 2147483647 (it is read as a ' +
        'signed 32-bit integer, so larger values wrap around).')],
    ['search with a string k', (index) => index.search(four, '2'),
      type("search() expected 'k' to be a number, but it is a string")],
    ['search with options not an object', (index) => index.search(four, 1, 10),
      type("search() expected 'options' to be an object, but it is a number")],
    ['search with a null ef', (index) => index.search(four, 1, { ef: null }),
      type("search() expected 'options.ef' to be a number, but it is null")],
    ['search with a string numThreads', (index) => index.search(four, 1, { numThreads: '4' }),
      type("search() expected 'options.numThreads' to be a number, but it is a string")],
    ['add with options not an object', (index) => index.add(four, 'x'),
      type("add() expected 'options' to be an object, but it is a string")],
    ['add with a boolean numThreads', (index) => index.add(four, { numThreads: true }),
      type("add() expected 'options.numThreads' to be a number, but it is a boolean")],
    // The ids.
    ['add with too few ids', (index) => index.add(four, { ids: [7, 8] }),
      plain('4 vectors were provided, but 2 IDs were provided. If providing IDs along with ' +
        'vectors, the number of provided IDs must match the number of vectors.')],
    ['add with an empty id list', (index) => index.add(four, { ids: new Uint32Array(0) }),
      plain('4 vectors were provided, but 0 IDs were provided. If providing IDs along with ' +
        'vectors, the number of provided IDs must match the number of vectors.')],
    ['add with a negative id', (index) => index.add(four, { ids: [7, 8, -1, 9] }),
      idOutOfRange(2, -1)],
    ['add with a fractional id', (index) => index.add(four, { ids: Float64Array.of(7, 8.5, 1, 2) }),
      idOutOfRange(1, 8.5)],
    ['add with a NaN id', (index) => index.add(four, { ids: [NaN, 1, 2, 3] }),
      idOutOfRange(0, 'NaN')],
    ['add with an infinite id', (index) => index.add(four, { ids: [1, 2, 3, Infinity] }),
      idOutOfRange(3, 'Infinity')],
    ['add with an id above 2^53', (index) => index.add(four, { ids: [1, 2, 3, 2 ** 53 + 2] }),
      idOutOfRange(3, '9007199254740994')],
    ['add with a negative Int32Array id', (index) => index.add(four,
      { ids: Int32Array.of(1, -5, 2, 3) }), idOutOfRange(1, -5)],
    ['add with a negative BigInt64Array id', (index) => index.add(four,
      { ids: BigInt64Array.of(1n, 2n, -3n, 4n) }),
    plain('add() expected options.ids[2] to be an integer from 0 to 2^64 - 1, but it is -3n.')],
    ['add with a string id', (index) => index.add(four, { ids: [1, '2', 3, 4] }),
      type('add() expected options.ids[1] to be a number, but it is the string "2"')],
    ['add with a hole among the ids',
      // eslint-disable-next-line no-sparse-arrays
      (index) => index.add(four, { ids: [1, , 3, 4] }),
      type('add() expected options.ids[1] to be a number, but it is undefined')],
    ['add with a bigint in an id list', (index) => index.add(four, { ids: [1, 2n, 3, 4] }),
      type('add() expected options.ids[1] to be a number, but it is the bigint 2n')],
    ['add with Float32Array ids', (index) => index.add(four, { ids: new Float32Array(4) }),
      type(`add() expected 'options.ids' to be ${idsExpected}, but it is a Float32Array`)],
    ['add with ids of an object', (index) => index.add(four, { ids: { length: 4 } }),
      type(`add() expected 'options.ids' to be ${idsExpected}, but it is an object`)],
    // readVectors.
    ['readVectors()', (index) => index.readVectors(),
      type(`readVectors() missing required argument: 'ids' (${idsExpected})`)],
    ['readVectors of an unknown id', (index) => index.readVectors([1, 40, 41]),
      plain('Label 40 not found in index.')],
    ['readVectors of a deleted id', (index) => { index.markDeleted(2); index.readVectors([2]); },
      plain('Label 2 not found in index.')],
    ['readVectors of a negative id', (index) => index.readVectors([-1]),
      plain('readVectors() expected ids[0] to be an integer from 0 to 2^53, but it is -1.')],
    ['readVectors into an Array', (index) => index.readVectors([1], [0, 0, 0, 0]),
      type("readVectors() expected 'out' to be a Float32Array, but it is an Array")],
    ['readVectors into too little room', (index) => index.readVectors([1, 2], new Float32Array(7)),
      plain("readVectors() expected 'out' to hold 8 floats (4 for each id), but its length is 7.")],
    ['readVectors into too much room', (index) => index.readVectors([1], new Float32Array(5)),
      plain("readVectors() expected 'out' to hold 4 floats (4 for each id), but its length is 5.")],
  ];
  for (const [name, call, expected, storage = StorageDataType.Float32, when] of cases) {
    const index = newIndex(storage, Space.Euclidean, dims);
    index.add(flat([[0, 0, 0, 0], [0.5, 0.5, 0.5, 0.5], [-0.5, 0, 0.5, 0]]), { ids: [1, 2, 3] });
    index.add(flat([[0.1, 0.1, 0.1, 0.1]]));
    index.markDeleted(0);
    assertOutcome(() => call(index), expected, name);
    assert.equal(index.numElements, 4, `${name} changed the index`);
    // Refused before inserting, no automatic id was used: the next is still 1 (which replaces
    // the vector of id 1). A batch that failed while inserting used the ids of all its rows.
    const next = when === INSERTING ? 2 : 1;
    assert.deepEqual(index.add(new Float32Array(dims)), Float64Array.of(next), name);
  }
});

test('ids follow row order on 15 threads, also when a batch fails part-way', () => {
  const dims = 4;
  const count = 100000;
  const vectors = Float32Array.from(randomVectors(count, dims, 6).flat(), (value) => value * 1.8);
  const rowIds = Float64Array.from({ length: count }, (_, r) => r);

  // On a new index (whose first row goes in alone), through add and through addItems.
  const index = newIndex(StorageDataType.Float8, Space.Euclidean, dims, { efConstruction: 16 });
  assert.deepEqual(index.add(vectors, { numThreads: 15 }), rowIds);
  const expected = newIndex(StorageDataType.Float8, Space.Euclidean, dims, { efConstruction: 16 });
  expected.add(vectors, { ids: rowIds, numThreads: 15 });
  assert.deepEqual(bitsOf(index.readVectors(rowIds)), bitsOf(expected.readVectors(rowIds)));
  const rows = [];
  for (let r = 0; r < 20000; r++) rows.push(Array.from(vectors.subarray(r * dims, (r + 1) * dims)));
  assert.deepEqual(index.addItems(rows, undefined, 15), rows.map((_, r) => count + r));
  const shifted = Float64Array.from({ length: rows.length }, (_, r) => count + r);
  assert.deepEqual(bitsOf(index.readVectors(shifted)),
    bitsOf(expected.readVectors(rowIds.subarray(0, rows.length))));

  // A batch whose row `bad` the storage type refuses: the rows before it are kept under their
  // own ids, some after it may be, and the batch used the ids of all its rows.
  const start = count + rows.length;
  const bad = 60000;
  const failing = vectors.slice();
  failing[bad * dims + 2] = 3;
  assert.throws(() => index.add(failing, { numThreads: 15 }), {
    constructor: Error,
    message: 'One or more vectors contain values outside of [-1.007874, 1.000000]. Index: 2, ' +
      'invalid value: 3.000000',
  });
  const kept = [];
  for (let r = 0; r < count; r++) {
    const present = index.has(start + r);
    if (r < bad) assert.ok(present, `row ${r} before the failing one is missing`);
    if (r === bad) assert.ok(!present, 'the failing row is present');
    if (present) kept.push(r);
  }
  assert.equal(index.numElements, start + kept.length);
  const keptRows = Float64Array.from(kept);
  assert.deepEqual(bitsOf(index.readVectors(keptRows.map((r) => start + r))),
    bitsOf(expected.readVectors(keptRows)));
  assert.deepEqual(index.add(new Float32Array(dims)), Float64Array.of(start + count));
});

test('search results are plain objects of typed arrays, row-major', () => {
  const dims = 3;
  const index = newIndex(StorageDataType.Float32, Space.Euclidean, dims);
  index.add(flat([[0, 0, 0], [1, 0, 0], [0, 2, 0], [0, 0, 3]]), { ids: [10, 11, 12, 13] });

  const single = index.search(Float32Array.of(0.9, 0, 0), 2);
  assert.equal(Object.getPrototypeOf(single), Object.prototype);
  assert.deepEqual(Object.keys(single), RESULT_KEYS);
  assert.ok(single.neighbors instanceof Float64Array);
  assert.ok(single.distances instanceof Float32Array);
  assert.deepEqual([single.neighbors, single.rows, single.k], [Float64Array.of(11, 10), 1, 2]);
  // The distances are the index's own, bit for bit.
  const distance = (query, stored) => index.getDistance(query, stored);
  assert.deepEqual(bitsOf(single.distances),
    bitsOf([distance([0.9, 0, 0], [1, 0, 0]), distance([0.9, 0, 0], [0, 0, 0])]));
  // k is 1 unless given; JSON writes typed arrays as objects keyed by position.
  const one = index.search(Float32Array.of(0, 0, 2.5));
  assert.deepEqual(one, { neighbors: Float64Array.of(13), distances: Float32Array.of(0.25),
    rows: 1, k: 1 });
  assert.equal(JSON.stringify(one), '{"neighbors":{"0":13},"distances":{"0":0.25},"rows":1,"k":1}');
  assert.deepEqual(Array.from(one.neighbors), [13]);

  const batch = index.search([Float32Array.of(0, 1.9, 0), Float32Array.of(0.1, 0, 0)], 3);
  assert.deepEqual(Object.keys(batch), RESULT_KEYS);
  assert.equal(batch.rows, 2);
  assert.equal(batch.k, 3);
  assert.deepEqual(batch.neighbors, Float64Array.of(12, 10, 11, 10, 11, 12));
  const stored = { 10: [0, 0, 0], 11: [1, 0, 0], 12: [0, 2, 0] };
  assert.deepEqual(bitsOf(batch.distances), bitsOf([
    ...[12, 10, 11].map((id) => distance([0, 1.9, 0], stored[id])),
    ...[10, 11, 12].map((id) => distance([0.1, 0, 0], stored[id]))]));
  const none = index.search(new Float32Array(0), 3);
  assert.deepEqual(none, { neighbors: new Float64Array(0), distances: new Float32Array(0),
    rows: 0, k: 3 });
  assert.deepEqual(index.search([], 2), { neighbors: new Float64Array(0),
    distances: new Float32Array(0), rows: 0, k: 2 });
  assert.deepEqual(index.search(Float32Array.of(0, 0, 0), 0), { neighbors: new Float64Array(0),
    distances: new Float32Array(0), rows: 1, k: 0 });
});

test('results own their memory: small and large ones, from every method', () => {
  const dims = 8;
  const index = newIndex(StorageDataType.Float32, Space.Euclidean, dims);
  const vectors = flat(randomVectors(3000, dims, 7));
  const ids = index.add(vectors);
  // Results below and above the size that is copied out of reused room.
  for (const rows of [1, 2000]) {
    const queries = vectors.subarray(0, rows * dims);
    const first = index.search(queries, 10);
    const kept = { neighbors: first.neighbors.slice(), distances: first.distances.slice() };
    const second = index.search(vectors.subarray(dims, dims + rows * dims), 10);
    assert.deepEqual(first.neighbors, kept.neighbors, `${rows} rows`);
    assert.deepEqual(first.distances, kept.distances, `${rows} rows`);
    for (const array of [first.neighbors, first.distances, second.neighbors]) {
      assert.equal(array.byteOffset, 0);
      assert.equal(array.buffer.byteLength, array.byteLength, 'a buffer of its own');
    }
    assert.notEqual(first.neighbors.buffer, second.neighbors.buffer);
    assert.deepEqual(Object.keys(second), RESULT_KEYS);
    // Another thread can have the result, buffers moved or copied.
    assert.deepEqual(structuredClone(first, { transfer: [first.neighbors.buffer] }).neighbors,
      kept.neighbors);
    assert.equal(first.neighbors.length, 0, 'moved away');
    assert.deepEqual(first.distances, kept.distances);
  }
  for (const count of [3, 500]) {
    const read = index.readVectors(ids.subarray(0, count));
    const again = index.readVectors(ids.subarray(0, count));
    assert.notEqual(read.buffer, again.buffer);
    assert.equal(read.buffer.byteLength, count * dims * 4);
    assert.deepEqual(read, vectors.subarray(0, count * dims));
  }
  assert.deepEqual(ids, Float64Array.from({ length: 3000 }, (_, i) => i));
  assert.equal(ids.buffer.byteLength, 3000 * 8);
});

test('getters that run while arguments are read cannot pull memory away from the call', () => {
  const dims = 4;
  const index = newIndex(StorageDataType.Float32, Space.Euclidean, dims);
  index.add(flat(randomVectors(20, dims, 8)));
  // The vectors are read after the options, so a getter that detaches them is seen.
  const vectors = Float32Array.of(1, 2, 3, 4);
  assert.throws(() => index.add(vectors, {
    get numThreads() {
      structuredClone(vectors.buffer, { transfer: [vectors.buffer] });
      return 1;
    },
  }), { constructor: TypeError,
    message: "add() cannot read 'vectors': its ArrayBuffer is detached" });
  const queries = Float32Array.of(1, 2, 3, 4);
  assert.throws(() => index.search(queries, 1, {
    get ef() {
      structuredClone(queries.buffer, { transfer: [queries.buffer] });
      return 10;
    },
  }), { constructor: TypeError,
    message: "search() cannot read 'queries': its ArrayBuffer is detached" });
  // A row already read is copied: a later getter that detaches it changes nothing.
  const first = Float32Array.of(0.5, 0.5, 0.5, 0.5);
  const rows = [first];
  Object.defineProperty(rows, 1, {
    get() {
      structuredClone(first.buffer, { transfer: [first.buffer] });
      index.search(Float32Array.of(0, 0, 0, 0), 2);
      return Float32Array.of(0.25, 0.25, 0.25, 0.25);
    },
    enumerable: true,
  });
  assert.deepEqual(index.add(rows, { ids: [100, 101] }), Float64Array.of(100, 101));
  assert.deepEqual(index.readVectors([100, 101]),
    Float32Array.of(0.5, 0.5, 0.5, 0.5, 0.25, 0.25, 0.25, 0.25));
  // The ids are copied before the vectors are read: a row's getter may detach them.
  const ids = Uint32Array.of(200, 201);
  const late = [Float32Array.of(1, 1, 1, 1)];
  Object.defineProperty(late, 1, {
    get() {
      structuredClone(ids.buffer, { transfer: [ids.buffer] });
      return Float32Array.of(2, 2, 2, 2);
    },
    enumerable: true,
  });
  assert.deepEqual(index.add(late, { ids }), Float64Array.of(200, 201));
  assert.equal(ids.length, 0);
  assert.deepEqual(index.readVectors([201]), Float32Array.of(2, 2, 2, 2));
});

test('builtins patched after loading do not change the results', () => {
  const index = newIndex(StorageDataType.Float32, Space.Euclidean, 2);
  index.add(Float32Array.of(0, 0, 1, 1));
  const saved = { Float64Array: globalThis.Float64Array, Float32Array: globalThis.Float32Array };
  const fail = () => { throw new Error('a patched builtin ran'); };
  try {
    globalThis.Float64Array = fail;
    globalThis.Float32Array = fail;
    const found = index.search(saved.Float32Array.of(1, 1), 2);
    assert.ok(found.neighbors instanceof saved.Float64Array);
    assert.deepEqual(Array.from(found.neighbors), [1, 0]);
    assert.ok(index.readVectors([1]) instanceof saved.Float32Array);
    assert.deepEqual(Array.from(index.add(saved.Float32Array.of(2, 2))), [2]);
  } finally {
    Object.assign(globalThis, saved);
  }
});

test('each worker thread has methods of its own', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { Index, Space } = require(workerData.root);
    const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
    const ids = index.add(new Float32Array([0, 0, 1, 1, 2, 2]), { numThreads: 2 });
    const found = index.search(new Float32Array([1.9, 1.9, 0.1, 0.1]), 1);
    parentPort.postMessage({ ids, neighbors: found.neighbors, rows: found.rows, k: found.k,
      read: index.readVectors([2]) });`;
  const root = path.join(__dirname, '..', '..');
  const answers = await Promise.all([1, 2, 3].map(() => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { root } });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
  for (const answer of answers) {
    assert.deepEqual(answer, { ids: Float64Array.of(0, 1, 2), neighbors: Float64Array.of(2, 0),
      rows: 2, k: 1, read: Float32Array.of(2, 2) });
  }
});
