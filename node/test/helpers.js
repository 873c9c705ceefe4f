'use strict';

// Assertions, fixtures and models shared by the binding's tests.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');

// Node-API's failed number conversion.
const NUMBER_EXPECTED = 'A number was expected';

// The call throws a TypeError (not a subclass) with exactly this message.
function assertTypeError(fn, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, TypeError);
    assert.equal(error.message, message);
    return true;
  });
}

// The call throws a plain Error whose message equals `message` or matches it (a RegExp).
function assertPlainError(fn, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, Error);
    if (message instanceof RegExp) assert.match(error.message, message);
    else assert.equal(error.message, message);
    return true;
  });
}

// The call fails in Node-API's number conversion.
function assertNumberExpected(fn) {
  assert.throws(fn, (error) => error instanceof TypeError && error.message === NUMBER_EXPECTED);
}

// Expected outcomes of a call, for assertOutcome: `{ error, message }` a throw of exactly that
// class with that message (a string, or a RegExp it matches); `{ value }` a return deeply equal
// to `value`; `{ value: ANY_RESULT }` a return of anything.
const ANY_RESULT = Symbol('any result');
const numberExpected = { error: TypeError, message: NUMBER_EXPECTED };
const arrayGrew = (from, to) => ({ error: Error, message: `Array grew from ${from} to ${to} ` +
  'elements while it was being read.' });
// A batch whose rows have `first` and then `other` elements.
const raggedRows = (first, other) => ({ error: Error, message: 'All vectors must be of the same ' +
  `size, but received vectors of size: ${first} and ${other}.` });

// Runs `fn` and checks what it does against `expected` (see ANY_RESULT).
function assertOutcome(fn, expected, label) {
  if (expected.error) {
    assert.throws(fn, (error) => {
      assert.equal(error.constructor, expected.error, label);
      if (expected.message instanceof RegExp) assert.match(error.message, expected.message, label);
      else assert.equal(error.message, expected.message, label);
      return true;
    }, label);
  } else if (expected.value === ANY_RESULT) {
    fn();
  } else {
    assert.deepEqual(fn(), expected.value, label);
  }
}

// Runs `fn`, returning what it gave or the class name and message of what it threw.
function outcome(fn) {
  try {
    return { value: fn() };
  } catch (error) {
    return { error: error.constructor.name, message: error.message };
  }
}

// `count` vectors of `dims` values in [-0.5, 0.5), the same for the same seed.
function randomVectors(count, dims, seed = 1) {
  let state = seed >>> 0;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32 - 0.5;
  };
  return Array.from({ length: count }, () => Array.from({ length: dims }, next));
}

// A list of ids in ascending order; `index.ids` and threaded batches give them in no fixed order.
function sortedIds(ids) {
  return [...ids].sort((a, b) => a - b);
}

// A new temporary folder, removed when the test `t` ends.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The index that hostile input is given to: ids 1, 2 and 3 in FIXTURE_DIMS dimensions.
const FIXTURE_DIMS = 4;
const FIXTURE_SIZE = 3;

function fixtureIndex(storageDataType = StorageDataType.Float32) {
  const index = new Index({ space: Space.Euclidean, numDimensions: FIXTURE_DIMS, storageDataType });
  index.addItems([[0, 0, 0, 0], [0.5, 0.5, 0.5, 0.5], [-0.5, 0, 0.5, 0]], [1, 2, 3]);
  return index;
}

// The fixture index still holds what it held, answers queries and takes new vectors. (A stored
// vector holding NaN may rank anywhere, so answers are checked by membership.)
function assertFixtureUsable(index) {
  assert.deepEqual(index.getVector(2), [0.5, 0.5, 0.5, 0.5]);
  assert.ok(index.query([0.5, 0.5, 0.5, 0.5], 2).neighbors.includes(2));
  assert.ok(index.query([[0, 0, 0, 0]], 2).neighbors[0].includes(1));
  const id = index.addItem([0.25, -0.25, 0.25, -0.25], 900);
  assert.ok(index.query([0.25, -0.25, 0.25, -0.25], 2).neighbors.includes(id));
}

// Runs each [name, call, expected] case on a new fixture index: `call(index)` must give
// `expected` (see assertOutcome), a call that throws must leave the elements as they were, and
// the index stays usable either way.
function assertFixtureCases(cases) {
  for (const [name, call, expected] of cases) {
    const index = fixtureIndex();
    assertOutcome(() => call(index), expected, name);
    if (expected.error) assert.equal(index.numElements, FIXTURE_SIZE, `${name} changed the index`);
    assertFixtureUsable(index);
  }
}

// Vectors that misbehave while they are read. Each call builds a fresh one.
const misbehavingRows = {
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

// What the rows of misbehavingRows that fail in the element reads give, the same wherever a
// vector is read.
const readFailures = {
  sparse: numberExpected,
  claimsHugeLength: numberExpected,
  throwingGetter: { error: RangeError, message: 'getter failed' },
  growing: arrayGrew(4, 5),
  stringAtEndOfLongRow: numberExpected,
};

// Fixture cases giving every one of misbehavingRows to `call(index, row)`, named
// `${entryName} / ${row}`: those of readFailures with their outcomes there, and every other row
// with its outcome in `expected`.
function misbehavingRowCases(entryName, call, expected) {
  const outcomes = { ...readFailures, ...expected };
  assert.deepEqual(Object.keys(expected).filter((row) => Object.hasOwn(readFailures, row)), [],
    `${entryName} restates a read failure`);
  assert.deepEqual(Object.keys(outcomes).sort(), Object.keys(misbehavingRows).sort(), entryName);
  return Object.entries(outcomes).map(([row, outcomeOfRow]) =>
    [`${entryName} / ${row}`, (index) => call(index, misbehavingRows[row]()), outcomeOfRow]);
}

// A batch of two rows claiming 2^32 - 1 is refused at its first hole by `call(index, batch)`, a
// TypeError with `message`, without holding memory for the rows it claims, and adds nothing.
function assertClaimedBatchRefused(call, message) {
  const index = new Index({ space: Space.Euclidean, numDimensions: 4 });
  const before = process.memoryUsage.rss();
  for (let round = 0; round < 3; round++) {
    const batch = [[1, 1, 1, 1], [2, 2, 2, 2]];
    batch.length = 2 ** 32 - 1;
    assertTypeError(() => call(index, batch), message);
  }
  assert.ok(process.memoryUsage.rss() - before < 256 * 1024 ** 2, 'no large resident growth');
  assert.equal(index.numElements, 0);
}

// Runs `fn` while every array inherits `descriptor` as its element `at` from Array.prototype.
function withInheritedElement(at, descriptor, fn) {
  // eslint-disable-next-line no-extend-native
  Object.defineProperty(Array.prototype, at, { configurable: true, ...descriptor });
  try {
    return fn();
  } finally {
    delete Array.prototype[at];
  }
}

// Odd numbers that no numeric argument may crash on.
const HARMLESS_ODD_NUMBERS = [NaN, Infinity, -Infinity, -0, -1, 0.5, 1e300, -1e300, 2 ** 53 + 1,
  2 ** 64];

// Each [name, call] gets every harmless odd number as `call(index, value)` on a new fixture index:
// it returns or throws an Error with a sentence, and the index stays usable.
function assertOddNumbersHarmless(calls) {
  for (const [name, call] of calls) {
    for (const value of HARMLESS_ODD_NUMBERS) {
      const index = fixtureIndex();
      try {
        call(index, value);
      } catch (error) {
        assert.ok(error instanceof Error, `${name}(${value}) threw a non-Error`);
        assert.match(error.message, /\w+ \w+/, `${name}(${value})`);
      }
      index.ef = 10;
      assertFixtureUsable(index);
    }
  }
}

// Odd numbers for every numeric argument. What each gives follows from Node-API's conversions:
// ids, sizes and counts are signed 64-bit taken as unsigned, k and enumerations 32-bit.
const ODD_NUMBERS = [NaN, Infinity, -Infinity, -0, -1, 0.5, 4.7, 1e300, -1e300, 2 ** 53 + 1,
  2 ** 32 + 3, 2 ** 31];

// Node-API's conversions written out: signed 32-bit, and the low byte of unsigned 32-bit.
const toInt32 = (value) => value | 0;
const toEnumByte = (value) => (value >>> 0) & 0xff;

// An id or size as the index receives it: Node-API's signed 64-bit conversion taken as unsigned,
// then returned as the nearest double.
function toSize(value) {
  if (!Number.isFinite(value)) return 0;
  const truncated = Math.trunc(value);
  if (truncated >= 2 ** 63 || truncated <= -(2 ** 63)) return 2 ** 63;
  return truncated < 0 ? 2 ** 64 + truncated : truncated + 0; // + 0 turns -0 into 0
}

// The id exactly as the index holds it, an unsigned 64-bit integer.
function exactId(value) {
  if (!Number.isFinite(value)) return 0n;
  const truncated = BigInt(Math.trunc(value));
  const limit = 2n ** 63n;
  const saturated = truncated >= limit ? limit - 1n : truncated < -limit ? -limit : truncated;
  return BigInt.asUintN(64, saturated);
}

// The index that odd ids are given to: 2-dimensional vectors under ids 0, 1 and 2^53.
const ODD_ID_VECTORS = new Map([[0, [0, 0]], [1, [1, 1]], [2 ** 53, [2, 2]]]);

function oddIdIndex() {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([...ODD_ID_VECTORS.values()], [...ODD_ID_VECTORS.keys()]);
  return index;
}

// What reading `ids` from oddIdIndex() gives (an outcome for assertOutcome): their vectors, or the
// refusal of the first id not held, naming it exactly as the index received it.
function expectedOddIdVectors(ids) {
  const missing = ids.filter((id) => !ODD_ID_VECTORS.has(toSize(id)));
  if (missing.length > 0) {
    return { error: Error, message: `Label ${exactId(missing[0])} not found in index.` };
  }
  return { value: ids.map((id) => ODD_ID_VECTORS.get(toSize(id))) };
}

// An array of `values` whose element reads are logged into `log`: as `${name}[i]` when `name` is
// given, else as the index i.
function loggedArray(values, log, name) {
  const array = [];
  values.forEach((value, i) => Object.defineProperty(array, i, {
    get() { log.push(name === undefined ? i : `${name}[${i}]`); return value; },
    enumerable: true, configurable: true,
  }));
  array.length = values.length;
  return array;
}

// Proxies of arrays, which Node-API's array test refuses. `casesFor(index, proxy, revoked)` gives
// [call, message] cases on a fixture index, where proxy() makes a proxy of a 4-element array and
// revoked() a revoked one: each call throws a TypeError with its message before any property of
// a proxy is read, and adds nothing.
function assertProxiesRefused(casesFor) {
  const index = fixtureIndex();
  const reads = [];
  const proxy = () => new Proxy([0.5, 0.5, 0.5, 0.5], {
    get(target, key) { reads.push(key); return target[key]; },
  });
  const revoked = () => {
    const { proxy: made, revoke } = Proxy.revocable([0.5, 0.5, 0.5, 0.5], {});
    revoke();
    return made;
  };
  for (const [fn, message] of casesFor(index, proxy, revoked)) assertTypeError(fn, message);
  assert.deepEqual(reads, []);
  assert.equal(index.numElements, FIXTURE_SIZE);
}

// The index agrees with itself: a saved copy lists the same ids, and every listed id is readable
// and found by a query for its vector. (A listed 2^63 or above is the nearest double of an id
// that only a negative number names, so it is not read back.)
function assertConsistent(index, label) {
  const ids = index.ids;
  assert.equal(ids.length, index.length, label);
  const copy = Index.fromBuffer(index.toBuffer());
  assert.deepEqual(sortedIds(copy.ids), sortedIds(ids), label);
  for (const id of ids.filter((listed) => listed < 2 ** 63)) {
    const vector = index.getVector(id);
    assert.deepEqual(copy.getVector(id), vector, label);
    assert.ok(index.query(vector, Math.min(3, ids.length)).neighbors.includes(id), label);
  }
}

module.exports = {
  NUMBER_EXPECTED, assertTypeError, assertPlainError, assertNumberExpected,
  ANY_RESULT, numberExpected, arrayGrew, raggedRows, assertOutcome, outcome,
  randomVectors, sortedIds, tempDir,
  FIXTURE_DIMS, FIXTURE_SIZE, fixtureIndex, assertFixtureUsable, assertFixtureCases,
  misbehavingRowCases, assertClaimedBatchRefused, withInheritedElement,
  assertOddNumbersHarmless,
  ODD_NUMBERS, toInt32, toEnumByte, toSize, exactId, ODD_ID_VECTORS, oddIdIndex,
  expectedOddIdVectors,
  loggedArray, assertProxiesRefused, assertConsistent,
};
