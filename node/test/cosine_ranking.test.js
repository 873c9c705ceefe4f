'use strict';

// The search option ranking: 'cosine': the order and distances of an exact scan by the cosine of
// the stored vectors, kept through replacement, saving and loading; the default ranking left as it
// is; its refusals; and searchAsync.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');
const { assertTypeError, assertPlainError, randomVectors } = require('./helpers');

const DIMS = 16;
const ONE_BYTE = ['Float8', 'E4M3'];

function cosineIndex(storage, rows, space = Space.Cosine) {
  const index = new Index({ space, numDimensions: DIMS, storageDataType: StorageDataType[storage],
    M: 8, efConstruction: 60, randomSeed: 2, maxElements: rows.length });
  index.add(Float32Array.from(rows.flat()), { numThreads: 1 });
  return index;
}

// `vector` as a Cosine index of `storage` stores it (normalised, rounded), decoded.
function storedForm(storage, vector) {
  const scratch = cosineIndex(storage, [vector]);
  return scratch.readVectors([0]);
}

// The k nearest of `ids` by 1 - q'.v / |v| in double, q' the query normalised in float (as a
// Float32 index stores it, never rounded into the one-byte type), v each stored vector decoded (a
// zero vector at distance 1).
function exactCosine(index, storage, ids, query, k) {
  const q = storedForm('Float32', query);
  const stored = index.readVectors(ids);
  const scored = ids.map((id, i) => {
    let dot = 0;
    let squares = 0;
    for (let c = 0; c < DIMS; c++) {
      const value = stored[i * DIMS + c];
      dot += q[c] * value;
      squares += value * value;
    }
    return { id, distance: squares === 0 ? 1 : 1 - dot / Math.sqrt(squares) };
  });
  scored.sort((a, b) => a.distance - b.distance);
  return scored.slice(0, k);
}

// Expects one row of a search result to be the exact answer: distances to float precision, ids
// too where no two distances tie to that precision.
function assertExact(found, exact, label) {
  for (let i = 0; i < exact.length; i++) {
    const near = Math.abs(found.distances[i] - exact[i].distance);
    assert.ok(near < 1e-6, `${label}: distance ${i} is ${found.distances[i]}, not ` +
      `${exact[i].distance}`);
    const tied = (i > 0 && exact[i].distance - exact[i - 1].distance < 1e-6) ||
      (i + 1 < exact.length && exact[i + 1].distance - exact[i].distance < 1e-6);
    if (!tied) assert.equal(found.neighbors[i], exact[i].id, `${label}: id ${i}`);
  }
}

const rows = randomVectors(250, DIMS, 4).map((row) => row.map((value) => value + 0.3));
const queries = randomVectors(6, DIMS, 5).map((row) => row.map((value) => value + 0.3));
const ids = rows.map((_, i) => i);

test('ranking cosine gives the exact scan by the cosine of the stored vectors', () => {
  for (const storage of ONE_BYTE) {
    const index = cosineIndex(storage, rows);
    for (const [q, query] of queries.entries()) {
      const exact = exactCosine(index, storage, ids, query, 10);
      const vector = Float32Array.from(query);
      // A candidate list as long as the index reaches every element; an allow-list of every id
      // is measured one by one.
      assertExact(index.search(vector, 10, { ef: rows.length, ranking: 'cosine' }), exact,
        `${storage} query ${q}`);
      assertExact(index.search(vector, 10, { ef: rows.length, ranking: 'cosine', allow: ids }),
        exact, `${storage} query ${q}, allow-list`);
    }
    // An allow-list restricts the ranking as it restricts the default one.
    const odd = ids.filter((id) => id % 2 === 1);
    assertExact(index.search(Float32Array.from(queries[0]), 5, { ranking: 'cosine', allow: odd,
      ef: 50 }), exactCosine(index, storage, odd, queries[0], 5), `${storage} odd ids`);
  }
});

test('the default ranking stays the index distance, as query gives it', () => {
  const batch = Float32Array.from(queries.flat());
  for (const storage of ONE_BYTE) {
    const index = cosineIndex(storage, rows);
    const plain = index.search(batch, 5, { ef: 40 });
    assert.deepEqual(index.search(batch, 5, { ef: 40, ranking: 'distance' }), plain);
    assert.deepEqual(index.search(batch, 5, { ef: 40, ranking: undefined }), plain);
    const { neighbors, distances } = index.query(queries, 5, 1, 40);
    assert.deepEqual(Array.from(plain.neighbors), neighbors.flat());
    assert.deepEqual(Array.from(plain.distances), Array.from(Float32Array.from(distances.flat())));
    // The cosine ranking is another order, with other distances.
    assert.notDeepEqual(index.search(batch, 5, { ef: 40, ranking: 'cosine' }).distances,
      plain.distances);
  }
});

test('a saved and loaded index ranks as the original; the saved bytes do not change', () => {
  const batch = Float32Array.from(queries.flat());
  for (const storage of ONE_BYTE) {
    const index = cosineIndex(storage, rows);
    const before = index.toBuffer();
    const ranked = index.search(batch, 8, { ef: 30, ranking: 'cosine' });
    const bytes = index.toBuffer();
    assert.ok(bytes.equals(before), `${storage}: the norms are not saved`);
    const loaded = Index.fromBuffer(bytes);
    assert.deepEqual(loaded.search(batch, 8, { ef: 30, ranking: 'cosine' }), ranked);
  }
});

test('a replaced vector is ranked by its new norm, and a zero vector is at distance 1', () => {
  for (const storage of ONE_BYTE) {
    const index = cosineIndex(storage, rows);
    // Along one axis: rounding shortens it differently from the vector it replaces.
    const replacement = new Float32Array(DIMS);
    replacement[2] = 1;
    replacement[9] = 0.02;
    index.add(replacement, { ids: [77] });
    const exact = exactCosine(index, storage, ids, Array.from(replacement), 4);
    const found = index.search(replacement, 4, { ef: rows.length, ranking: 'cosine' });
    assertExact(found, exact, `${storage} replaced`);
    assert.equal(found.neighbors[0], 77);

    index.add(new Float32Array(DIMS), { ids: [78] });
    const zero = index.search(Float32Array.from(queries[1]), 1, { ranking: 'cosine', allow: [78] });
    assert.deepEqual(Array.from(zero.distances), [1]);
  }
});

test('other spaces refuse ranking cosine; the wider storage types rank as by default', () => {
  const query = Float32Array.from(queries[0]);
  for (const storage of Object.keys(StorageDataType)) {
    for (const space of ['Euclidean', 'InnerProduct']) {
      const index = cosineIndex(storage, rows.map((row) => row.map((value) => value / 2)),
        Space[space]);
      assertPlainError(() => index.search(query, 3, { ranking: 'cosine' }),
        `A cosine ranking needs a Cosine index, but this index is ${space}.`);
      assert.deepEqual(index.search(query, 3, { ranking: 'distance' }), index.search(query, 3));
    }
  }
  for (const storage of ['Float32', 'Float16', 'BFloat16']) {
    const index = cosineIndex(storage, rows);
    assert.deepEqual(index.search(query, 10, { ef: 40, ranking: 'cosine' }),
      index.search(query, 10, { ef: 40 }), storage);
  }
});

test('ranking takes "distance" or "cosine" only', () => {
  const index = cosineIndex('Float8', rows);
  const query = Float32Array.from(queries[0]);
  const expected = 'search() expected \'options.ranking\' to be "distance" or "cosine", but it is ';
  for (const [value, kind] of [[1, 'a number'], [null, 'null'], [{}, 'an object'],
    [true, 'a boolean']]) {
    assertTypeError(() => index.search(query, 1, { ranking: value }), expected + kind);
  }
  assertPlainError(() => index.search(query, 1, { ranking: 'angle' }), `${expected}"angle".`);
  assertPlainError(() => index.search(query, 1, { ranking: 'Cosine' }), `${expected}"Cosine".`);
  assertPlainError(() => index.search(query, 1, { ranking: 'x'.repeat(40) }),
    `${expected}"${'x'.repeat(32)}...".`);
});

test('searchAsync takes the ranking and refuses as search does', async () => {
  const batch = Float32Array.from(queries.flat());
  for (const storage of ONE_BYTE) {
    const index = cosineIndex(storage, rows);
    for (const options of [{ ranking: 'cosine', ef: 30 }, { ranking: 'cosine', deny: [1, 2] },
      { ranking: 'distance', ef: 30 }]) {
      assert.deepEqual(await index.searchAsync(batch, 6, options), index.search(batch, 6, options));
      assert.deepEqual(await index.searchAsync(batch.subarray(0, DIMS), 6, options),
        index.search(batch.subarray(0, DIMS), 6, options));
    }
  }
  const euclidean = cosineIndex('E4M3', rows, Space.Euclidean);
  await assert.rejects(euclidean.searchAsync(batch, 2, { ranking: 'cosine' }),
    { constructor: Error, message: 'A cosine ranking needs a Cosine index, but this index is ' +
      'Euclidean.' });
  await assert.rejects(euclidean.searchAsync(batch, 2, { ranking: 7 }), {
    constructor: TypeError,
    message: 'search() expected \'options.ranking\' to be "distance" or "cosine", but it is a ' +
      'number',
  });
});
