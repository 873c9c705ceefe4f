'use strict';

// Filtered search: search's allow, deny and filter options and the IdSet class, checked against
// an exact filtered scan.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { Index, IdSet, Space } = require('../..');
const { assertTypeError } = require('./helpers.js');

const DIM = 8;
const COUNT = 2000;
const K = 10;

// xorshift32 from `seed`: the same numbers every run.
function generator(seed) {
  let state = seed;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 2 ** 32;
  };
}

function randomVectors(count, seed) {
  const random = generator(seed);
  return Float32Array.from({ length: count * DIM }, () => random() * 2 - 1);
}

const base = randomVectors(COUNT, 7);
const queries = randomVectors(20, 8);
const QUERY_COUNT = queries.length / DIM;

// An index of the base vectors under ids 0..COUNT-1, with `deleted` marked.
function makeIndex(deleted = []) {
  const index = new Index({ space: Space.Euclidean, numDimensions: DIM, maxElements: COUNT });
  index.add(base);
  for (const id of deleted) index.markDeleted(id);
  return index;
}

// `count` distinct ids from 0..COUNT-1.
function randomIds(count, seed) {
  const random = generator(seed);
  const ids = Array.from({ length: COUNT }, (_, i) => i);
  for (let i = ids.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [ids[i], ids[j]] = [ids[j], ids[i]];
  }
  return ids.slice(0, count);
}

function squaredDistance(q, id) {
  let sum = 0;
  for (let c = 0; c < DIM; c++) {
    const d = queries[q * DIM + c] - base[id * DIM + c];
    sum += d * d;
  }
  return sum;
}

// The exact k nearest ids of query q that `allows` and are not in `deleted`, nearest first.
function exact(q, allows, deleted = new Set()) {
  const ids = [];
  for (let id = 0; id < COUNT; id++) if (allows(id) && !deleted.has(id)) ids.push(id);
  ids.sort((a, b) => squaredDistance(q, a) - squaredDistance(q, b));
  return ids.slice(0, K);
}

// Checks every row of a filtered search against the exact scan: each row holds only allowed,
// undeleted ids, each once, its short rows padded with -1 and Infinity exactly where the exact
// scan runs short; returns the share of exact neighbours found.
function checkAgainstExact(result, allows, deleted = new Set()) {
  assert.equal(result.rows, QUERY_COUNT);
  assert.equal(result.k, K);
  let found = 0;
  let expected = 0;
  for (let q = 0; q < QUERY_COUNT; q++) {
    const truth = exact(q, allows, deleted);
    const row = Array.from(result.neighbors.subarray(q * K, (q + 1) * K));
    const distances = Array.from(result.distances.subarray(q * K, (q + 1) * K));
    const present = row.filter((id) => id !== -1);
    assert.equal(present.length, truth.length, `row ${q}`);
    assert.deepEqual(row.slice(present.length), new Array(K - present.length).fill(-1));
    assert.deepEqual(distances.slice(present.length),
      new Array(K - present.length).fill(Infinity));
    assert.equal(new Set(present).size, present.length, `row ${q} repeats an id`);
    for (const id of present) {
      assert.ok(allows(id), `row ${q}: id ${id} is not allowed`);
      assert.ok(!deleted.has(id), `row ${q}: id ${id} is deleted`);
    }
    for (let i = 1; i < present.length; i++) assert.ok(distances[i - 1] <= distances[i]);
    found += truth.filter((id) => present.includes(id)).length;
    expected += truth.length;
  }
  return expected === 0 ? 1 : found / expected;
}

describe('search with allow', () => {
  const index = makeIndex();
  // 50%, 10%, 1% and 0.1% of the ids.
  for (const count of [1000, 200, 20, 2]) {
    const ids = randomIds(count, count);
    const members = new Set(ids);
    const allows = (id) => members.has(id);
    const forms = {
      'an array': ids,
      'a Uint32Array': Uint32Array.from(ids),
      'a Float64Array': Float64Array.from(ids),
      'a BigUint64Array': BigUint64Array.from(ids, BigInt),
      'an IdSet': new IdSet(ids),
    };
    for (const [form, allow] of Object.entries(forms)) {
      test(`${count} of ${COUNT} ids as ${form}`, () => {
        const recall = checkAgainstExact(index.search(queries, K, { allow, ef: 64 }), allows);
        // At and below the exact search's threshold (a few per cent here) recall is 1.
        assert.ok(count <= 20 ? recall === 1 : recall >= 0.95, `recall ${recall}`);
      });
    }
  }

  test('ids not in the index are ignored', () => {
    const allow = [5, 17, COUNT, COUNT + 1, 2 ** 40, 2 ** 53];
    const recall = checkAgainstExact(index.search(queries, K, { allow }),
      (id) => id === 5 || id === 17);
    assert.equal(recall, 1);
  });

  test('one query, fewer allowed than k: the rest padded with -1 and Infinity', () => {
    const { neighbors, distances, rows, k } = index.search(queries.subarray(0, DIM), 4,
      { allow: new IdSet([3, 1999]) });
    assert.equal(rows, 1);
    assert.equal(k, 4);
    assert.deepEqual(Array.from(neighbors.subarray(0, 2)).sort((a, b) => a - b), [3, 1999]);
    assert.deepEqual(Array.from(neighbors.subarray(2)), [-1, -1]);
    assert.deepEqual(Array.from(distances.subarray(2)), [Infinity, Infinity]);
    assert.ok(Number.isFinite(distances[0]) && Number.isFinite(distances[1]));
  });

  test('k beyond the live elements is no error with a filter', () => {
    const small = new Index({ space: Space.Euclidean, numDimensions: DIM, maxElements: 3 });
    small.add(base.subarray(0, 3 * DIM));
    const result = small.search(queries.subarray(0, DIM), 5, { allow: [0, 1, 2] });
    assert.deepEqual(Array.from(result.neighbors.subarray(3)), [-1, -1]);
    assert.throws(() => small.search(queries.subarray(0, DIM), 5), /only found 3 of 5/);
  });
});

describe('search with deny', () => {
  const index = makeIndex();
  for (const count of [0, 200, 1800, 1995]) {
    test(`${count} of ${COUNT} ids denied`, () => {
      const ids = randomIds(count, 100 + count);
      const members = new Set(ids);
      for (const deny of [ids, new IdSet(ids)]) {
        const recall = checkAgainstExact(index.search(queries, K, { deny, ef: 64 }),
          (id) => !members.has(id));
        assert.ok(recall >= 0.95, `recall ${recall}`);
      }
    });
  }
});

describe('filters that exclude everything', () => {
  const index = makeIndex();
  const everything = randomIds(COUNT, 3);
  const cases = {
    'an empty allow-list': { allow: [] },
    'an empty IdSet': { allow: new IdSet([]) },
    'an allow-list of absent ids': { allow: [COUNT, COUNT * 2] },
    'a deny-list of every id': { deny: everything },
    'a predicate refusing every id': { filter: () => false },
  };
  for (const [name, options] of Object.entries(cases)) {
    test(name, () => {
      const result = index.search(queries, 3, options);
      assert.deepEqual(Array.from(result.neighbors), new Array(QUERY_COUNT * 3).fill(-1));
      assert.deepEqual(Array.from(result.distances), new Array(QUERY_COUNT * 3).fill(Infinity));
    });
  }
});

describe('deleted elements', () => {
  const deletedIds = randomIds(600, 9);
  const deleted = new Set(deletedIds);
  const index = makeIndex(deletedIds);
  for (const count of [1000, 20]) {
    test(`inside an allow-list of ${count}`, () => {
      const ids = randomIds(count, 40 + count).concat(deletedIds.slice(0, 50));
      const members = new Set(ids);
      const recall = checkAgainstExact(index.search(queries, K, { allow: ids, ef: 64 }),
        (id) => members.has(id), deleted);
      assert.ok(recall >= 0.95, `recall ${recall}`);
    });
  }
  test('an allow-list of deleted ids only finds nothing', () => {
    const result = index.search(queries, 2, { allow: new IdSet(deletedIds) });
    assert.deepEqual(Array.from(result.neighbors), new Array(QUERY_COUNT * 2).fill(-1));
  });
});

describe('search with a filter function', () => {
  const index = makeIndex();

  test('the results are those the predicate allows', () => {
    const seen = new Set();
    const allows = (id) => id % 3 === 0;
    const result = index.search(queries, K, {
      ef: 64,
      filter: (id) => {
        assert.equal(typeof id, 'number');
        seen.add(id);
        return allows(id);
      },
    });
    assert.ok(checkAgainstExact(result, allows) >= 0.95);
    assert.ok(seen.size > 0);
  });

  test('a truthy or falsy result decides', () => {
    const result = index.search(queries, K, { filter: (id) => (id < 1000 ? 'yes' : 0) });
    assert.ok(checkAgainstExact(result, (id) => id < 1000) >= 0.9);
  });

  test('an exception reaches the caller and changes nothing', () => {
    const before = index.search(queries, K, { allow: randomIds(1000, 1) });
    const thrown = new RangeError('no more ids');
    let calls = 0;
    assert.throws(() => index.search(queries, K, {
      filter: () => {
        if (++calls === 50) throw thrown;
        return true;
      },
    }), (error) => error === thrown);
    assert.equal(calls, 50);
    assert.equal(index.numElements, COUNT);
    assert.deepEqual(index.search(queries, K, { allow: randomIds(1000, 1) }), before);
  });

  test('the index cannot be used from inside its own filter', () => {
    let inner = null;
    const result = index.search(queries.subarray(0, DIM), 1, {
      filter: () => {
        try {
          index.markDeleted(0);
        } catch (error) {
          inner = error;
        }
        return true;
      },
    });
    assert.equal(result.rows, 1);
    assert.match(inner.message, /cannot be used from inside the filter of its own search/);
    assert.ok(index.has(0));
    // Another index can be searched there.
    const other = makeIndex();
    const nested = index.search(queries.subarray(0, DIM), 2, {
      filter: (id) => other.search(base.subarray(id * DIM, (id + 1) * DIM), 1).neighbors[0] === id,
    });
    assert.equal(nested.rows, 1);
  });
});

describe('filter options refused', () => {
  const index = makeIndex();
  const one = queries.subarray(0, DIM);
  test('more than one of allow, deny and filter', () => {
    const message = "search() takes only one of 'options.allow', 'options.deny' and " +
      "'options.filter'";
    assertTypeError(() => index.search(one, 1, { allow: [1], deny: [2] }), message);
    assertTypeError(() => index.search(one, 1, { allow: [1], filter: () => true }), message);
    assertTypeError(() => index.search(one, 1, { deny: new IdSet([]), filter: () => true }),
      message);
  });
  test('undefined and null are not given', () => {
    const plain = index.search(one, 3);
    assert.deepEqual(index.search(one, 3, { allow: undefined, deny: null, filter: null }), plain);
  });
  test('a filter that is not a function', () => {
    assertTypeError(() => index.search(one, 1, { filter: [1, 2] }),
      "search() expected 'options.filter' to be a function, but it is an Array");
  });
  test('lists of the wrong kind', () => {
    assertTypeError(() => index.search(one, 1, { allow: 'abc' }),
      "search() expected 'options.allow' to be an array of numbers, a Float64Array, " +
      'Uint32Array, Int32Array, BigUint64Array or BigInt64Array, but it is a string');
    assert.throws(() => index.search(one, 1, { deny: [-1] }),
      { message: 'search() expected options.deny[0] to be an integer from 0 to 2^53, but it is -1.' });
  });
});

describe('IdSet', () => {
  test('counts distinct ids and prints them', () => {
    const set = new IdSet([3, 1, 3, 2 ** 40]);
    assert.equal(set.size, 3);
    assert.equal(set.toString(), 'IdSet(size=3)');
    assert.equal(new IdSet(new Int32Array([4, 4])).size, 1);
  });
  test('is refused without ids or with ids of the wrong kind', () => {
    assertTypeError(() => new IdSet(),
      "IdSet() missing required argument: 'ids' (an array of numbers, a Float64Array, " +
      'Uint32Array, Int32Array, BigUint64Array or BigInt64Array)');
    assertTypeError(() => new IdSet({}),
      "IdSet() expected 'ids' to be an array of numbers, a Float64Array, Uint32Array, " +
      'Int32Array, BigUint64Array or BigInt64Array, but it is an object');
  });
  test('one set serves many searches of several indexes', () => {
    const ids = randomIds(300, 77);
    const set = new IdSet(ids);
    const first = makeIndex();
    const second = makeIndex();
    const members = new Set(ids);
    for (const index of [first, second, first]) {
      assert.ok(checkAgainstExact(index.search(queries, K, { allow: set, ef: 64 }),
        (id) => members.has(id)) >= 0.95);
    }
  });
  test('an object that only looks like one is read as a list', () => {
    const fake = Object.create(IdSet.prototype);
    assertTypeError(() => makeIndex().search(queries.subarray(0, DIM), 1, { allow: fake }),
      "search() expected 'options.allow' to be an array of numbers, a Float64Array, " +
      'Uint32Array, Int32Array, BigUint64Array or BigInt64Array, but it is an object');
  });
});
