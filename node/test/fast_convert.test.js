'use strict';

// The JavaScript half of the fast conversions (lib/fast_convert.js), run as the addon runs it and
// driven by a fake native side: its array reading rules, the requests it makes for room, the rows
// it publishes, and that builtins patched after it is set up are never called.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const vm = require('node:vm');

const SOURCE = fs.readFileSync(path.join(__dirname, '..', '..', 'lib', 'fast_convert.js'), 'utf8');
const NUMBER_EXPECTED = 'A number was expected';
const NOT_ARRAY = 'expected each element to be an array';
// What the helper calls large (rows given room as they arrive) and its publishing step.
const LARGE = 2 ** 24;
const PUBLISH_EVERY = 2048;

class GrewError extends Error {}

// The fake native side runs while builtins are patched; it uses them as they were.
const { from: arrayFrom } = Array;
const Float32ArrayOriginal = Float32Array;

// Calls into the fake native side under way; builtins it uses are not the helper's.
let nativeDepth = 0;
function native(fn) {
  return (...args) => {
    nativeDepth++;
    try {
      return fn(...args);
    } finally {
      nativeDepth--;
    }
  };
}

// The native side: Node-API's array test (an Array, not a Proxy of one), the grew Error and the
// not-a-number text, with a log of the array tests made.
function nativeSide() {
  const isArrayCalls = [];
  return {
    isArrayCalls,
    isArray: native((value) => {
      isArrayCalls.push(value);
      return Array.isArray(value) && !util.types.isProxy(value);
    }),
    grewError: native((entry, length) => new GrewError(`grew from ${entry} to ${length}`)),
  };
}

// The helper as the addon installs it, compiled in this context or in a fresh one (which has no
// `process`, so the helper falls back to the native array test).
function install({ context } = {}) {
  const side = nativeSide();
  const factory = context ? vm.runInNewContext(SOURCE, context) : vm.runInThisContext(SOURCE);
  const [packVector, packRows, unpackVector, unpackRows] =
    factory(side.isArray, side.grewError, NUMBER_EXPECTED);
  return { native: side, packVector, packRows, unpackVector, unpackRows };
}

// The numbers a packVector result holds.
function vectorOf(packed) {
  return Array.from(packed.subarray(1, 1 + packed[0]));
}

// allocate() and publish() as fast_convert.cc gives them, over Float32Arrays (or, for claims too
// large to hold here, plain arrays: the helper only writes elements), logging every call and
// taking a copy of the first buffer's published rows at each publication.
function lender({ failLarge = false, plainAbove = LARGE / 2 } = {}) {
  const log = { allocations: [], publications: [], buffers: [] };
  const allocate = native((length, keep, mayFail) => {
    log.allocations.push([length, keep, mayFail]);
    if (mayFail && failLarge) return undefined;
    const buffer = length > plainAbove ? [] : new Float32ArrayOriginal(length);
    const previous = log.buffers[log.buffers.length - 1];
    for (let i = 0; i < keep; i++) buffer[i] = previous[i];
    log.buffers.push(buffer);
    return buffer;
  });
  const publish = native((rows, columns) => {
    log.publications.push({ rows, columns, buffers: log.buffers.length,
      snapshot: arrayFrom(log.buffers[0]).slice(0, rows * columns) });
  });
  return { log, allocate, publish };
}

test('packVector reads by the array rules into one reused buffer', () => {
  const { packVector } = install();
  const shrinking = () => {
    const row = [1, 2, 3, 4];
    Object.defineProperty(row, 1, { get() { row.length = 2; return 2; } });
    return row;
  };
  const growing = () => {
    const row = [1, 2, 3, 4];
    Object.defineProperty(row, 1, { get() { row.push(5); return 2; } });
    return row;
  };
  const cases = [
    { name: 'plain numbers', make: () => [0.5, -1, 1e300, NaN], numbers: [0.5, -1, 1e300, NaN] },
    { name: 'empty', make: () => [], numbers: [] },
    { name: 'shrinks while read', make: shrinking, numbers: [1, 2] },
    { name: 'longer than the shared buffer', make: () => Array.from({ length: 3000 }, (_, i) => i),
      numbers: Array.from({ length: 3000 }, (_, i) => i) },
    { name: 'grows while read', make: growing, error: GrewError, message: 'grew from 4 to 5' },
    { name: 'a string', make: () => [1, '2'], error: TypeError, message: NUMBER_EXPECTED },
    { name: 'a hole', make: () => [1, , 3], error: TypeError, message: NUMBER_EXPECTED }, // eslint-disable-line no-sparse-arrays
    { name: 'a bigint', make: () => [1n], error: TypeError, message: NUMBER_EXPECTED },
  ];
  for (const { name, make, numbers, error, message } of cases) {
    if (error) {
      assert.throws(() => packVector(make()), (thrown) => thrown.constructor === error &&
        thrown.message === message, name);
    } else {
      const packed = packVector(make());
      assert.ok(packed instanceof Float64Array, name);
      assert.deepEqual(vectorOf(packed), numbers, name);
    }
  }
  // A failed read leaves the shared buffer free for the next one.
  assert.deepEqual(vectorOf(packVector([7, 8])), [7, 8]);
});

test('packVector gives a getter that reads another vector a buffer of its own', () => {
  const { packVector } = install();
  let inner;
  const outer = [1, 2, 3];
  Object.defineProperty(outer, 1, { get() { inner = packVector([9, 9, 9, 9, 9]); return 2; } });
  const packed = packVector(outer);
  assert.deepEqual(vectorOf(packed), [1, 2, 3]);
  assert.deepEqual(vectorOf(inner), [9, 9, 9, 9, 9]);
  assert.notEqual(packed.buffer, inner.buffer);
});

test('packRows returns counts, and row lengths once rows differ, of what it wrote', () => {
  const { packRows } = install();
  const cases = [
    { name: 'uniform', rows: [[1, 2], [3, 4], [5, 6]], result: [3, 2, undefined, 6],
      numbers: [1, 2, 3, 4, 5, 6] },
    { name: 'no rows', rows: [], result: [0, 0, undefined, 0], numbers: [] },
    { name: 'empty rows', rows: [[], []], result: [2, 0, undefined, 0], numbers: [] },
    { name: 'ragged', rows: [[1], [2, 3], [4]], result: [3, -1, [1, 2, 1], 4], numbers: [1, 2, 3, 4] },
    { name: 'ragged past the room for lengths',
      rows: [[0], []].concat(Array.from({ length: 38 }, (_, r) => [r + 2])),
      result: [40, -1, [1, 0, ...new Array(38).fill(1)], 39],
      numbers: [0, ...Array.from({ length: 38 }, (_, r) => r + 2)] },
  ];
  for (const { name, rows, result, numbers } of cases) {
    const { log, allocate } = lender();
    const [count, columns, lengths, used] = packRows(rows, NOT_ARRAY, allocate, undefined);
    assert.deepEqual([count, columns, lengths && Array.from(lengths).slice(0, count), used], result, name);
    if (lengths) assert.ok(lengths instanceof Float64Array, name);
    const last = log.buffers[log.buffers.length - 1] || [];
    assert.deepEqual(Array.from(last).slice(0, used), numbers, name);
  }
});

test('packRows fails by the array rules, naming a row that is not an array', () => {
  const { native, packRows } = install();
  const growingOuter = () => {
    const outer = [[1], [2]];
    Object.defineProperty(outer, 0, { get() { outer.push([3]); return [1]; } });
    return outer;
  };
  const cases = [
    { name: 'a number as a row', rows: [[1], 2], error: TypeError, message: NOT_ARRAY },
    { name: 'a proxy as a row', rows: [[1], new Proxy([2], {})], error: TypeError, message: NOT_ARRAY },
    { name: 'a typed array as a row', rows: [new Float32Array(2)], error: TypeError, message: NOT_ARRAY },
    { name: 'a string in a row', rows: [[1], ['x']], error: TypeError, message: NUMBER_EXPECTED },
    { name: 'the outer array grows', rows: growingOuter(), error: GrewError, message: 'grew from 2 to 3' },
  ];
  for (const { name, rows, error, message } of cases) {
    const { allocate } = lender();
    assert.throws(() => packRows(rows, NOT_ARRAY, allocate, undefined),
      (thrown) => thrown.constructor === error && thrown.message === message, name);
  }
  // Node's proxy test stands in for the native one.
  assert.equal(native.isArrayCalls.length, 0);
});

test('packRows asks for room for the whole claim at once, then doubles, keeping what it wrote', () => {
  const { packRows } = install();
  // A row claiming more than LARGE elements that holds three once its first is read.
  const hugeClaim = () => {
    const row = [0.25, 0.5, 0.75];
    row.length = LARGE + 10;
    Object.defineProperty(row, 0, { get() { row.length = 3; return 0.25; } });
    return row;
  };
  const cases = [
    { name: 'uniform rows: one request for the claim', rows: () => [[1, 2], [3, 4], [5, 6]],
      allocations: [[6, 0, false]], result: [3, 2, undefined, 6] },
    { name: 'a longer row makes room for itself', rows: () => [[1, 2], [3, 4, 5, 6, 7]],
      allocations: [[4, 0, false], [16, 2, false]], result: [2, -1, [2, 5], 7] },
    { name: 'a row past LARGE gets room as it arrives', rows: () => [[1], hugeClaim()],
      allocations: [[2, 0, false], [16, 2, false]], result: [2, -1, [1, 3], 4] },
    { name: 'a claim past LARGE may fail, then LARGE is asked for', rows: () => [hugeClaim()],
      failLarge: true, allocations: [[LARGE + 10, 0, true], [LARGE, 0, false]],
      result: [1, 3, undefined, 3] },
    { name: 'a claim past LARGE is taken when it can be had', rows: () => [hugeClaim()],
      allocations: [[LARGE + 10, 0, true]], result: [1, 3, undefined, 3] },
  ];
  for (const { name, rows, failLarge, allocations, result } of cases) {
    const { log, allocate } = lender({ failLarge });
    const [count, columns, lengths, used] = packRows(rows(), NOT_ARRAY, allocate, undefined);
    assert.deepEqual(log.allocations, allocations, name);
    assert.deepEqual([count, columns, lengths && Array.from(lengths).slice(0, count), used], result, name);
  }
});

test('packRows publishes whole rows of the first buffer only, every few thousand numbers', () => {
  const { packRows } = install();
  const width = 64;
  const rows = Array.from({ length: 200 }, (_, r) => Array.from({ length: width }, (_, c) => r + c / 100));
  const flat = rows.flat().map((value) => Math.fround(value));
  const cases = [
    { name: 'uniform batch', rows, publishedUpTo: rows.length },
    // The rows stop being published where the lengths start to differ or the buffer changes.
    { name: 'a short row at 150', rows: rows.map((row, r) => (r === 150 ? row.slice(1) : row)),
      publishedUpTo: 150 },
    { name: 'a long row at 150', rows: rows.map((row, r) => (r === 150 ? [...row, 1] : row)),
      publishedUpTo: 150 },
  ];
  for (const { name, rows: batch, publishedUpTo } of cases) {
    const { log, allocate, publish } = lender();
    packRows(batch, NOT_ARRAY, allocate, publish);
    const { publications } = log;
    assert.ok(publications.length >= Math.floor((publishedUpTo - 1) * width / PUBLISH_EVERY), name);
    let before = 0;
    for (const { rows: published, columns, snapshot, buffers } of publications) {
      assert.equal(columns, width, name);
      assert.equal(buffers, 1, name);
      assert.ok(published > before && published <= publishedUpTo, name);
      assert.ok((published - before) * width >= PUBLISH_EVERY, name);
      // Every row published is whole and in place when it is published.
      assert.deepEqual(snapshot, flat.slice(0, published * width), name);
      before = published;
    }
    // Rows are published close behind the reading: never more than one step short of it.
    assert.ok((publishedUpTo - before) * width < PUBLISH_EVERY + width, name);
  }
});

test('result arrays are built with ordinary element writes', () => {
  const { unpackVector, unpackRows } = install();
  const values = Float64Array.from([1, 2, 3, 4, 5, 6]);
  assert.deepEqual(unpackVector(values, 4), [1, 2, 3, 4]);
  assert.deepEqual(unpackRows(values, 3, 2), [[1, 2], [3, 4], [5, 6]]);
  assert.deepEqual(unpackRows(values, 0, 2), []);
  const seen = [];
  Object.defineProperty(Array.prototype, 1, { // eslint-disable-line no-extend-native
    set(value) { seen.push(value); }, configurable: true,
  });
  try {
    const built = unpackVector(values, 3);
    assert.ok(!Object.hasOwn(built, 1));
  } finally {
    delete Array.prototype[1];
  }
  assert.deepEqual(seen, [2]);
});

test('without Node\'s proxy test the native array test decides', () => {
  const { native, packRows, packVector } = install({ context: {} });
  const { allocate } = lender();
  assert.deepEqual(vectorOf(packVector([1, 2])), [1, 2]);
  const rows = [[1, 2], [3, 4]];
  // (The result is an array of the other context.)
  assert.deepEqual([...packRows(rows, NOT_ARRAY, allocate, undefined)], [2, 2, undefined, 4]);
  assert.deepEqual(native.isArrayCalls, rows);
  assert.throws(() => packRows([[1], new Proxy([2], {})], NOT_ARRAY, lender().allocate, undefined),
    (thrown) => thrown.message === NOT_ARRAY);
});

// Builtins the helper could be tempted to use, each replaced by one that calls `record(name)`
// before doing its work. Returns the function that restores them.
function patchEverything(record) {
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const typedArrayPrototype = Object.getPrototypeOf(Float32Array.prototype);
  const patches = [
    [Math, 'max'], [Math, 'min'], [Array, 'isArray'], [Atomics, 'store'], [Reflect, 'apply'],
    [Array.prototype, 'push'], [Array.prototype, 'fill'], [typedArrayPrototype, 'set'],
    [typedArrayPrototype, 'subarray'], [Function.prototype, 'call'], [Function.prototype, 'bind'],
    [util.types, 'isProxy'], [globalThis, 'Float64Array'], [globalThis, 'Float32Array'],
    [globalThis, 'Array'], [globalThis, 'TypeError'],
  ];
  const descriptors = patches.map(([owner, key]) => [owner, key, Object.getOwnPropertyDescriptor(owner, key)]);
  const length = Object.getOwnPropertyDescriptor(typedArrayPrototype, 'length');
  for (const [owner, key, descriptor] of descriptors) {
    const original = descriptor.value;
    const replacement = function (...args) {
      record(key);
      if (!new.target) return apply(original, this, args);
      return construct(original, args, new.target === replacement ? original : new.target);
    };
    Object.defineProperty(owner, key, { ...descriptor, value: replacement });
  }
  Object.defineProperty(typedArrayPrototype, 'length', {
    ...length, get() { record('length'); return apply(length.get, this, []); },
  });
  return () => {
    Object.defineProperty(typedArrayPrototype, 'length', length);
    for (const [owner, key, descriptor] of descriptors) Object.defineProperty(owner, key, descriptor);
  };
}

test('builtins patched after the helper is set up are never called', () => {
  const helper = install();
  const { log, allocate, publish } = lender();
  const wide = Array.from({ length: 3000 }, (_, i) => i);
  const ragged = [[1, 2], [3, 4, 5], [6]];
  const batch = Array.from({ length: 100 }, () => wide.slice(0, 64));
  const calls = [];
  let measuring = false;
  const restore = patchEverything((name) => {
    if (measuring && nativeDepth === 0) calls[calls.length] = name;
  });
  let vector;
  let raggedResult;
  let batchResult;
  let notNumber;
  let notArray;
  try {
    measuring = true;
    // The shared buffer is read at once, as the native side does, before the next read reuses it.
    const packed = helper.packVector(wide);
    vector = [packed[0], packed[1], packed[3000]];
    raggedResult = helper.packRows(ragged, NOT_ARRAY, allocate, publish);
    batchResult = helper.packRows(batch, NOT_ARRAY, allocate, publish);
    try {
      helper.packVector([1, 'x']);
    } catch (error) {
      notNumber = error;
    }
    try {
      helper.packRows([1], NOT_ARRAY, allocate, undefined);
    } catch (error) {
      notArray = error;
    }
  } finally {
    measuring = false;
    restore();
  }
  assert.deepEqual(calls, []);
  assert.deepEqual(vector, [3000, 0, 2999]);
  assert.deepEqual([raggedResult[0], raggedResult[1], Array.from(raggedResult[2]).slice(0, 3),
    raggedResult[3]], [3, -1, [2, 3, 1], 6]);
  assert.deepEqual(batchResult, [100, 64, undefined, 6400]);
  assert.ok(notNumber instanceof TypeError && notNumber.message === NUMBER_EXPECTED);
  assert.ok(notArray instanceof TypeError && notArray.message === NOT_ARRAY);
  assert.ok(log.publications.length > 0);
});
