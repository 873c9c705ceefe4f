'use strict';

// Builtins patched after the module is loaded, each patch keeping whatever it is handed, lying
// where it can, and later writing garbage into everything it kept, also while a batch is being
// read and searched. The library calls none of them: every call gives what it gives unpatched,
// and nothing of its memory is ever within reach.
const test = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');

const { Index, Space } = require('../..');
const { randomVectors } = require('./helpers');

// Builtins as they were, for the test's own use while they are patched.
const originals = {
  Array, Float32Array, Float64Array, Uint8Array, TypeError,
  apply: Reflect.apply, construct: Reflect.construct, isView: ArrayBuffer.isView,
  arrayIsArray: Array.isArray,
};
const typedArrayPrototype = Object.getPrototypeOf(Float32Array.prototype);

const DIMS = 16;
const BASE = randomVectors(600, DIMS, 3);
// Enough rows for four workers to search them while later ones are read.
const QUERIES = randomVectors(1500, DIMS, 4);
// Longer than the buffer that single vectors are read into.
const WIDE = randomVectors(2, 2000, 5);

// Where the code running now comes from: patches count only calls made by the library itself.
const state = { inLibrary: false, inTest: false };
function library(fn) {
  state.inLibrary = true;
  try {
    return { result: fn() };
  } catch (error) {
    return { error: error.constructor === originals.TypeError ? 'TypeError' : error.constructor.name,
      message: error.message };
  } finally {
    state.inLibrary = false;
  }
}
function testCode(fn) {
  const before = state.inTest;
  state.inTest = true;
  try {
    fn();
  } finally {
    state.inTest = before;
  }
}

// Writes garbage into everything kept: typed arrays and their buffers (a kept row counter would
// claim 2^32 - 1 rows), array buffers and arrays. Detached buffers refuse the writes.
function abuse(kept) {
  testCode(() => {
    for (let i = 0; i < kept.length; i++) {
      const value = kept[i];
      try {
        if (originals.isView(value)) {
          new originals.Uint8Array(value.buffer, value.byteOffset, value.byteLength).fill(0xff);
        } else if (value instanceof ArrayBuffer) {
          new originals.Uint8Array(value).fill(0xff);
        } else if (originals.arrayIsArray(value)) {
          for (let j = 0; j < value.length; j++) value[j] = 1e30;
        }
      } catch {
        // A detached buffer: nothing to reach.
      }
    }
  });
}

// Fresh inputs for one run; `midRead` runs while the batch query reads its row 1400, and the
// read then pauses long enough for workers to search whatever rows they are told of.
function inputs(midRead) {
  const queries = QUERIES.map((row) => row.slice());
  const value = queries[1400][0];
  Object.defineProperty(queries[1400], 0, {
    get() {
      midRead();
      const until = Date.now() + 10;
      while (Date.now() < until);
      return value;
    },
  });
  return {
    queries,
    ids: Array.from({ length: 20 }, (_, i) => i * 7),
    ragged: [BASE[0].slice(), [...BASE[1], ...BASE[2], ...BASE[3]]],
    notNumber: [BASE[0].slice(), [...BASE[1].slice(1), 'x']],
    proxyRow: [BASE[0].slice(), new Proxy(BASE[1].slice(), {})],
    wide: WIDE.map((row) => row.slice()),
  };
}

// Every entry point that reads or builds arrays, with what each gave.
function workload(input) {
  const index = new Index({ space: Space.Euclidean, numDimensions: DIMS, maxElements: 1000 });
  const wideIndex = new Index({ space: Space.Cosine, numDimensions: 2000 });
  return {
    added: library(() => index.addItems(BASE, undefined, 1)),
    batch: library(() => index.query(input.queries, 5, 4)),
    single: library(() => index.query(QUERIES[3], 5)),
    vectors: library(() => index.getVectors(input.ids)),
    vector: library(() => index.getVector(14)),
    ids: library(() => index.ids.length),
    ragged: library(() => index.addItems(input.ragged)),
    notNumber: library(() => index.addItems(input.notNumber)),
    proxyRow: library(() => index.addItems(input.proxyRow)),
    wideAdded: library(() => wideIndex.addItem(input.wide[0], 9)),
    wideDistance: library(() => wideIndex.getDistance(input.wide[0], input.wide[1])),
    wideVector: library(() => wideIndex.getVector(9)),
  };
}

// A patch of `owner[key]` that keeps its receiver and arguments and then does the original's work,
// or lies with `lie` when given.
function replace(owner, key, lie) {
  return ({ keep, called }) => {
    const descriptor = Object.getOwnPropertyDescriptor(owner, key);
    const original = descriptor.value;
    const replacement = function (...args) {
      called();
      keep(this);
      for (let i = 0; i < args.length; i++) keep(args[i]);
      if (lie) return lie(...args);
      if (!new.target) return originals.apply(original, this, args);
      return originals.construct(original, args, new.target === replacement ? original : new.target);
    };
    Object.defineProperty(owner, key, { ...descriptor, value: replacement });
    return () => Object.defineProperty(owner, key, descriptor);
  };
}

// A constructor replaced by a subclass that keeps every instance.
function keepingSubclass(name) {
  return ({ keep, called }) => {
    const descriptor = Object.getOwnPropertyDescriptor(globalThis, name);
    const Base = descriptor.value;
    const Keeping = class extends Base {
      constructor(...args) {
        called();
        super(...args);
        keep(this);
        for (let i = 0; i < args.length; i++) keep(args[i]);
      }
    };
    Object.defineProperty(globalThis, name, { ...descriptor, value: Keeping });
    return () => Object.defineProperty(globalThis, name, descriptor);
  };
}

// A getter of %TypedArray%.prototype replaced by one that keeps the array and lies about it.
function lyingGetter(key, lie) {
  return ({ keep, called }) => {
    const descriptor = Object.getOwnPropertyDescriptor(typedArrayPrototype, key);
    Object.defineProperty(typedArrayPrototype, key, {
      ...descriptor,
      get() {
        called();
        keep(this);
        return lie;
      },
    });
    return () => Object.defineProperty(typedArrayPrototype, key, descriptor);
  };
}

const PATCHES = {
  'Atomics.store': replace(Atomics, 'store'),
  '%TypedArray%.prototype.subarray': replace(typedArrayPrototype, 'subarray'),
  '%TypedArray%.prototype.set': replace(typedArrayPrototype, 'set'),
  '%TypedArray%.prototype.fill': replace(typedArrayPrototype, 'fill'),
  '%TypedArray%.prototype.length': lyingGetter('length', 2 ** 30),
  '%TypedArray%.prototype.buffer': lyingGetter('buffer', new ArrayBuffer(8)),
  'Math.max': replace(Math, 'max', () => 2 ** 40),
  'Math.min': replace(Math, 'min', () => 0),
  'Array.isArray': replace(Array, 'isArray', () => true),
  'util.types.isProxy': replace(util.types, 'isProxy', () => false),
  'Array.prototype.push': replace(Array.prototype, 'push'),
  'Array.prototype.fill': replace(Array.prototype, 'fill'),
  'Function.prototype.call': replace(Function.prototype, 'call'),
  'Function.prototype.bind': replace(Function.prototype, 'bind'),
  'Reflect.apply': replace(Reflect, 'apply'),
  'Float32Array': keepingSubclass('Float32Array'),
  'Float64Array': keepingSubclass('Float64Array'),
  'Uint32Array': keepingSubclass('Uint32Array'),
  'Array': keepingSubclass('Array'),
  'TypeError': keepingSubclass('TypeError'),
  // Where typed arrays make new ones of their kind (subarray, slice, map), they ask the species.
  'Float32Array[Symbol.species]': ({ keep, called }) => {
    const Keeping = class extends originals.Float32Array {
      constructor(...args) {
        called();
        super(...args);
        keep(this);
        for (let i = 0; i < args.length; i++) keep(args[i]);
      }
    };
    Object.defineProperty(Float32Array, Symbol.species, { configurable: true, get: () => Keeping });
    return () => delete Float32Array[Symbol.species];
  },
  'a proxy behind Array.prototype': ({ keep, called }) => {
    const behind = Object.getPrototypeOf(Array.prototype);
    Object.setPrototypeOf(Array.prototype, new Proxy(behind, {
      get(target, key, receiver) {
        called();
        keep(receiver);
        return Reflect.get(target, key, receiver);
      },
    }));
    return () => Object.setPrototypeOf(Array.prototype, behind);
  },
};

test('builtins patched after loading are never called and reach nothing of the library', () => {
  const expected = workload(inputs(() => {}));
  assert.equal(expected.added.result.length, BASE.length);
  assert.equal(expected.batch.result.neighbors.length, QUERIES.length);
  assert.equal(expected.ragged.error, 'Error');
  assert.equal(expected.notNumber.error, 'TypeError');
  assert.equal(expected.proxyRow.error, 'TypeError');

  for (const [name, install] of Object.entries(PATCHES)) {
    const kept = [];
    const keep = (value) => {
      if (value !== null && (typeof value === 'object' || typeof value === 'function')) {
        kept[kept.length] = value;
      }
    };
    let calls = 0;
    const called = () => {
      if (state.inLibrary && !state.inTest) calls++;
    };
    const first = inputs(() => abuse(kept));
    const second = inputs(() => abuse(kept));
    const restore = install({ keep, called });
    let results;
    try {
      results = [workload(first)];
      abuse(kept);
      results[1] = workload(second);
      abuse(kept);
    } finally {
      restore();
    }
    assert.equal(calls, 0, `${name}: called by the library`);
    assert.deepEqual(results[0], expected, `${name}: first run`);
    assert.deepEqual(results[1], expected, `${name}: run after the abuse`);
  }
});
