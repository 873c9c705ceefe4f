'use strict';

// searchAsync's fast path, taken by a single Float32Array query with no options beyond ef and
// numThreads: the same results and errors as search, thousands at once and beside adds; every
// option read once, in search's order, whichever way the call goes; no other receiver; and no
// builtin patched after loading called by it.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, IdSet, Space } = require('../..');
const { randomVectors } = require('./helpers');

const DIMS = 8;
const FLAT = Float32Array.from(randomVectors(1300, DIMS, 41).flat());
const row = (i) => FLAT.subarray(i * DIMS, (i + 1) * DIMS);

function built(count = 1100) {
  const index = new Index({ space: Space.Euclidean, numDimensions: DIMS, maxElements: 2000 });
  index.add(FLAT.subarray(0, count * DIMS), { numThreads: 1 });
  return index;
}

test('single searches give what search gives, thousands at once, and fail as it fails',
  async () => {
    const index = built();
    // k up to 1024 takes the fast path, 1025 the general one.
    for (const [k, options] of [[1, undefined], [10, { ef: 40 }], [10, { numThreads: 3 }],
      [1024, undefined], [1025, { ef: 2000 }], [undefined, {}]]) {
      const label = `k ${k}, ${JSON.stringify(options)}`;
      assert.deepEqual(await index.searchAsync(row(3), k, options), index.search(row(3), k, options),
        label);
    }
    const answers = await Promise.all(Array.from({ length: 3000 },
      (_, i) => index.searchAsync(row(i % 1300), 5)));
    for (let i = 0; i < answers.length; i += 97) {
      assert.deepEqual(answers[i], index.search(row(i % 1300), 5), `search ${i}`);
    }

    const detached = new Float32Array(DIMS);
    structuredClone(detached.buffer, { transfer: [detached.buffer] });
    for (const [name, args] of [
      ['a detached query', [detached, 1]],
      ['a query of the wrong length', [new Float32Array(DIMS + 1), 1]],
      ['k of 0', [row(0), 0]],
      ['k of NaN', [row(0), NaN]],
      ['k above the elements', [row(0), 1101]],
      ['ef below k', [row(0), 9, { ef: 3 }]],
      ['null options', [row(0), 1, null]],
      ['options that are a string', [row(0), 1, 'ef']],
    ]) {
      const outcome = async (fn) => {
        try {
          return { value: await fn() };
        } catch (error) {
          return { error: error.constructor, message: error.message };
        }
      };
      assert.deepEqual(await outcome(() => index.searchAsync(...args)),
        await outcome(() => index.search(...args)), name);
    }
  });

test('single searches run between adds and see the adds that ended before them', async () => {
  const index = built(100);
  const pending = [];
  for (let i = 100; i < 1300; i += 100) {
    pending.push(index.addAsync(FLAT.subarray(i * DIMS, (i + 100) * DIMS)));
    // A search asked for after an add may run in its pauses, but the add before it has ended:
    // a row of that one is its own nearest.
    pending.push(index.searchAsync(row(i - 50), 1).then(({ neighbors }) => neighbors[0]));
  }
  const found = (await Promise.all(pending)).filter((_, i) => i % 2 === 1);
  assert.deepEqual(found, Array.from({ length: 12 }, (_, i) => 50 + 100 * i));
});

test('every option is read once, in search\'s order, whichever way the call goes', async () => {
  const index = built();
  // Options whose getters log their reads; `values` gives what each returns.
  const logged = (values) => {
    const log = [];
    const options = {};
    for (const name of ['signal', 'ranking', 'filter', 'deny', 'allow', 'numThreads', 'ef']) {
      Object.defineProperty(options, name, {
        get() {
          log.push(name);
          return values[name];
        },
      });
    }
    return { options, log };
  };
  const cases = [
    ['fast', {}],
    ['fast with ef and numThreads', { ef: 30, numThreads: 2 }],
    ['an ef that is not a number', { ef: '30' }],
    ['a numThreads that is not a number', { numThreads: {} }],
    ['an allow-list', { allow: [1, 2, 3] }],
    ['a deny-set', { deny: new IdSet([1]) }],
    ['a ranking', { ranking: 'distance' }],
    ['a signal', { signal: new AbortController().signal }],
  ];
  for (const [name, values] of cases) {
    const sync = logged(values);
    const async = logged(values);
    let expected;
    try {
      expected = { value: index.search(row(5), 3, sync.options) };
    } catch (error) {
      expected = { error: error.message };
    }
    let got;
    try {
      got = { value: await index.searchAsync(row(5), 3, async.options) };
    } catch (error) {
      got = { error: error.message };
    }
    assert.deepEqual(got, expected, name);
    // search has no signal to read.
    assert.deepEqual(async.log, [...sync.log, ...(sync.log.length === 6 ? ['signal'] : [])],
      `${name}: reads`);
  }
});

test('searchAsync refuses a receiver that is not an Index, as the other methods do', () => {
  const { searchAsync, addAsync } = Index.prototype;
  let expected;
  try {
    addAsync.call({}, row(0));
  } catch (error) {
    expected = error;
  }
  assert.ok(expected instanceof TypeError);
  // An IdSet wraps a native object too; it must not be taken for an index.
  for (const receiver of [{}, new IdSet([1]), Object.create(Index.prototype), undefined]) {
    assert.throws(() => searchAsync.call(receiver, row(0), 1),
      { name: 'TypeError', message: expected.message });
  }
  const descriptor = Object.getOwnPropertyDescriptor(Index.prototype, 'searchAsync');
  assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable],
    [false, false, false]);
});

test('builtins patched after loading are not called by the fast path', async () => {
  const index = built();
  const expected = await Promise.all([1, 2, 3].map((i) => index.searchAsync(row(i), 4)));
  let calls = 0;
  const patches = [];
  const patch = (owner, key) => {
    const descriptor = Object.getOwnPropertyDescriptor(owner, key);
    const original = descriptor.value;
    const replacement = function (...args) {
      calls++;
      return new.target ? Reflect.construct(original, args, new.target)
        : Reflect.apply(original, this, args);
    };
    Object.defineProperty(owner, key, { ...descriptor, value: replacement });
    patches.push(() => Object.defineProperty(owner, key, descriptor));
  };
  const typedArrayPrototype = Object.getPrototypeOf(Float32Array.prototype);
  const tag = Object.getOwnPropertyDescriptor(typedArrayPrototype, Symbol.toStringTag);
  patch(Promise, 'reject');
  patch(globalThis, 'Promise');
  patch(globalThis, 'Float64Array');
  patch(globalThis, 'Float32Array');
  patch(Function.prototype, 'call');
  patch(Function.prototype, 'bind');
  patch(Object, 'getOwnPropertyDescriptor');
  calls = 0;
  Object.defineProperty(typedArrayPrototype, Symbol.toStringTag, {
    ...tag,
    get() {
      calls++;
      return 'Float32Array';
    },
  });
  let got;
  try {
    const pending = [1, 2, 3].map((i) => index.searchAsync(row(i), 4));
    got = [];
    for (const promise of pending) got.push(await promise);
  } finally {
    Object.defineProperty(typedArrayPrototype, Symbol.toStringTag, tag);
    for (const restore of patches.reverse()) restore();
  }
  assert.equal(calls, 0);
  assert.deepEqual(got, expected);
});
