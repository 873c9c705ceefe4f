'use strict';

// Large batch queries search rows while later rows are still being read. Nothing of that may be
// observable: the results and errors are those of the same batch run on one thread, and code that
// runs while the batch is read (getters) and changes the index is seen by every row.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space } = require('../..');
const { outcome, randomVectors } = require('./helpers');

const DIMS = 64;
const K = 5;
// Well above four rows per worker, so that four workers stream.
const ROWS = 1500;

function buildIndex() {
  const index = new Index({ space: Space.Euclidean, numDimensions: DIMS, maxElements: 3000 });
  index.addItems(randomVectors(2000, DIMS, 7));
  return index;
}

// Spins long enough for stream workers to have searched the rows read so far.
function pause() {
  const until = Date.now() + 20;
  while (Date.now() < until);
}

// A copy of `rows` whose row `at` runs `action` when its first element is read.
function withGetter(rows, at, action) {
  const copy = rows.map((row) => row.slice());
  const value = copy[at][0];
  Object.defineProperty(copy[at], 0, {
    get() {
      pause();
      action();
      return value;
    },
  });
  return copy;
}

test('a streamed batch gives what one thread and single queries give', () => {
  const index = buildIndex();
  const rows = randomVectors(ROWS, DIMS, 8);
  const streamed = index.query(rows, K, 4);
  assert.deepEqual(streamed, index.query(rows, K, 1));
  for (const r of [0, 1, 777, ROWS - 1]) {
    const single = index.query(rows[r], K);
    assert.deepEqual(streamed.neighbors[r], Array.from(single.neighbors));
    assert.deepEqual(streamed.distances[r], Array.from(single.distances));
  }
});

test('batches that reuse the memory of earlier, larger ones give what one thread gives', () => {
  const index = buildIndex();
  // Each batch may take the rows and prepared rows the one before it left: smaller batches find
  // the earlier numbers beyond their own, and a larger one must not take a block too small.
  const batches = [ROWS, ROWS / 3, ROWS / 3 + 1, ROWS * 2].map((rows, i) =>
    randomVectors(rows, DIMS, 10 + i));
  const streamed = batches.map((batch) => index.query(batch, K, 4));
  batches.forEach((batch, i) => {
    assert.deepEqual(streamed[i], index.query(batch, K, 1), `${batch.length} rows`);
  });
});

test('a streamed batch fails exactly as a one-thread batch does', () => {
  const rows = randomVectors(ROWS, DIMS, 9);
  const cases = {
    'non-number in the last row': () => {
      const copy = rows.map((row) => row.slice());
      copy[ROWS - 1][DIMS - 1] = 'x';
      return copy;
    },
    'shorter last row': () => [...rows.slice(0, -1), rows[ROWS - 1].slice(1)],
    'every row one short': () => rows.map((row) => row.slice(1)),
    'non-array last row': () => [...rows.slice(0, -1), 5],
    'getter that throws late': () => withGetter(rows, ROWS - 10, () => {
      throw new RangeError('late getter');
    }),
  };
  for (const [name, make] of Object.entries(cases)) {
    const index = buildIndex();
    const streamed = outcome(() => index.query(make(), K, 4));
    const alone = outcome(() => index.query(make(), K, 1));
    assert.ok(streamed.error, name);
    assert.deepEqual(streamed, alone, name);
    // The index is untouched and answers afterwards.
    assert.deepEqual(index.query(rows, K, 4), index.query(rows, K, 1), name);
  }
  const index = buildIndex();
  assert.deepEqual(outcome(() => index.query(rows, 2001, 4)), outcome(() => index.query(rows, 2001, 1)));
  assert.deepEqual(outcome(() => index.query(rows, K, 4, 2)), outcome(() => index.query(rows, K, 1, 2)));
});

test('changes made while a batch is read are seen by every row', () => {
  const rows = randomVectors(ROWS, DIMS, 10);
  const late = ROWS - 20;
  const cases = {
    'markDeleted of row 0\'s nearest': (index) => {
      const nearest = index.query(rows[0], 1).neighbors[0];
      return {
        action: () => index.markDeleted(nearest),
        check: (result) => assert.ok(result.neighbors.every((ids) => !ids.includes(nearest))),
      };
    },
    'addItems of row 0 itself': (index) => ({
      action: () => index.addItems([rows[0]], [5000]),
      check: (result) => {
        assert.equal(result.neighbors[0][0], 5000);
        assert.equal(result.distances[0][0], 0);
      },
    }),
    'resize': (index) => ({
      action: () => index.resize(6000),
      check: () => assert.equal(index.maxElements, 6000),
    }),
    'a larger ef': (index) => ({
      action: () => { index.ef = 400; },
      check: () => assert.equal(index.ef, 400),
    }),
    'a nested streamed batch': (index) => {
      let nested;
      return {
        action: () => { nested = index.query(rows.slice(0, 400), K, 4); },
        check: (result) => assert.deepEqual(nested.neighbors, result.neighbors.slice(0, 400)),
      };
    },
  };
  for (const [name, make] of Object.entries(cases)) {
    const index = buildIndex();
    const { action, check } = make(index);
    const result = index.query(withGetter(rows, late, action), K, 4);
    check(result);
    // Every row, early ones included, was searched after the change.
    assert.deepEqual(result, index.query(rows, K, 1), name);
  }
});

test('a batch too large to be read into one cleared buffer streams the same way', () => {
  // 4,200 rows of 4,096 numbers pass 2^24 elements, where the rows are read into memory that is
  // copied into the batch at the end; rows published from it must stay readable until then.
  const dims = 4096;
  const index = new Index({ space: Space.Euclidean, numDimensions: dims, maxElements: 100 });
  index.addItems(randomVectors(100, dims, 11));
  const distinct = randomVectors(8, dims, 12);
  const rows = Array.from({ length: 4200 }, (_, r) => distinct[r % distinct.length]);
  const streamed = index.query(rows, 3, 4);
  assert.deepEqual(streamed, index.query(rows, 3, 1));
  assert.deepEqual(streamed.neighbors[4199], Array.from(index.query(distinct[4199 % 8], 3).neighbors));
});
