'use strict';

// Module surface, construction from options, parameter getters and toString(), and odd numbers
// in every option.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');
const {
  assertTypeError, assertPlainError, assertNumberExpected, assertOutcome, ODD_NUMBERS, toInt32,
  toEnumByte, toSize,
} = require('./helpers');

const storageTypes = [
  ['Float32', StorageDataType.Float32],
  ['Float8', StorageDataType.Float8],
  ['E4M3', StorageDataType.E4M3],
  ['Float16', StorageDataType.Float16],
  ['BFloat16', StorageDataType.BFloat16],
];
const spaces = [
  ['Euclidean', Space.Euclidean],
  ['InnerProduct', Space.InnerProduct],
  ['Cosine', Space.Cosine],
];

test('the module exports the class and both enumerations with fixed values in order', () => {
  assert.equal(typeof Index, 'function');
  assert.equal(Index.name, 'Index');
  assert.deepEqual(Object.entries(Space), [
    ['Euclidean', 0],
    ['Cosine', 2],
    ['InnerProduct', 1],
  ]);
  assert.deepEqual(Object.entries(StorageDataType), [
    ['Float8', 16],
    ['Float32', 32],
    ['E4M3', 48],
    ['Float16', 64],
    ['BFloat16', 80],
  ]);
});

test('the class has its 25 members, 3 typed-array ones and the asynchronous ones, none ' +
  'enumerable or writable', () => {
  const typedArrayMethods = ['add', 'search', 'readVectors'];
  const asyncMethods = ['addItemsAsync', 'queryAsync', 'saveIndexAsync', 'toBufferAsync',
    'addAsync', 'searchAsync'];
  const methods = ['addItem', 'addItems', 'query', 'getVector', 'getVectors', 'markDeleted',
    'unmarkDeleted', 'resize', 'saveIndex', 'getDistance', 'toBuffer', 'has', 'toString',
    ...typedArrayMethods, ...asyncMethods];
  const getters = ['space', 'numDimensions', 'M', 'efConstruction', 'storageDataType',
    'numElements', 'ids', 'length'];
  const getterSetters = ['maxElements', 'ef'];
  const proto = Index.prototype;
  assert.deepEqual(Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor'),
    [...methods.slice(0, 9), 'getDistance', 'toBuffer', 'has', 'toString', 'space',
      'numDimensions', 'M', 'efConstruction', 'maxElements', 'storageDataType', 'numElements',
      'ids', 'ef', 'length', ...typedArrayMethods, ...asyncMethods]);
  for (const name of methods) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof d.value, 'function', name);
    assert.equal(d.enumerable || d.writable || d.configurable, false, name);
  }
  for (const name of getters) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof d.get, 'function', name);
    assert.equal(d.set, undefined, name);
  }
  for (const name of getterSetters) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof d.get, 'function', name);
    assert.equal(typeof d.set, 'function', name);
  }
  for (const name of ['loadIndex', 'fromBuffer', 'loadIndexAsync', 'fromBufferAsync']) {
    assert.equal(typeof Index[name], 'function', name);
  }
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  assert.deepEqual(Object.keys(index), []);
  assert.ok(index instanceof Index);
});

test('a new index has the default parameters', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 8 });
  assert.equal(index.space, Space.Euclidean);
  assert.equal(index.numDimensions, 8);
  assert.equal(index.storageDataType, StorageDataType.Float32);
  assert.equal(index.M, 12);
  assert.equal(index.efConstruction, 200);
  assert.equal(index.maxElements, 1);
  assert.equal(index.numElements, 0);
  assert.equal(index.length, 0);
  assert.equal(index.ef, 10);
  assert.deepEqual(index.ids, []);
});

test('toString names the parameters', () => {
  const index = new Index({ space: Space.Cosine, numDimensions: 4 });
  assert.equal(String(index), 'Index(space=Cosine, dimensions=4, storageDatatType=Float32, M=12, ' +
    'efConstruction=200, numElements=0, maxElements=1)');
});

test('console.log and the REPL show what toString shows', () => {
  const util = require('node:util');
  const index = new Index({ space: Space.Euclidean, numDimensions: 2, storageDataType:
    StorageDataType.E4M3 });
  index.addItem([1, 2], 7);
  assert.equal(util.inspect(index), index.toString());
  assert.ok(util.inspect({ index }).includes(`index: ${index.toString()}`));
});

test('every space and storage type is built as asked and reports itself', () => {
  for (const [typeName, storageDataType] of storageTypes) {
    for (const [spaceName, space] of spaces) {
      const index = new Index({ space, numDimensions: 5, storageDataType, M: 16,
        efConstruction: 50, maxElements: 20, randomSeed: 7 });
      const label = `${spaceName}/${typeName}`;
      assert.equal(index.space, space, label);
      assert.equal(index.storageDataType, storageDataType, label);
      assert.equal(index.numDimensions, 5, label);
      assert.equal(index.M, 16, label);
      assert.equal(index.efConstruction, 50, label);
      assert.equal(index.maxElements, 20, label);
      assert.equal(index.toString(), `Index(space=${spaceName}, dimensions=5, ` +
        `storageDatatType=${typeName}, M=16, efConstruction=50, numElements=0, maxElements=20)`);
    }
  }
});

test('only the low 8 bits of enumeration options count', () => {
  const index = new Index({ space: 256 + Space.Cosine, numDimensions: 3, storageDataType: 288 });
  assert.equal(index.space, Space.Cosine);
  assert.equal(index.storageDataType, StorageDataType.Float32);
  assert.equal(new Index({ space: 256, numDimensions: 3 }).space, Space.Euclidean);
  assert.equal(new Index({ space: 0, numDimensions: 3, storageDataType: 256 + 48 }).storageDataType,
    StorageDataType.E4M3);
});

test('missing or wrongly typed options are refused with their TypeErrors', () => {
  const options = "Index() missing required argument: 'options' (an object)";
  const required = "Index() missing required arguments: 'space' and 'numDimensions'";
  const cases = [
    [() => new Index(), options],
    [() => new Index(null), options],
    [() => new Index(5), options],
    [() => new Index('space'), options],
    [() => new Index(undefined), options],
    [() => new Index([]), required],
    [() => new Index({}), required],
    [() => new Index({ space: 0 }), required],
    [() => new Index({ numDimensions: 4 }), required],
    [() => new Index({ space: 0, numDimensions: 4, storageDataType: 33 }),
      'Unknown storage data type received.'],
    [() => new Index({ space: 0, numDimensions: 4, storageDataType: 0 }),
      'Unknown storage data type received.'],
    [() => Index({ space: 0, numDimensions: 4 }),
      "Class constructors cannot be invoked without 'new'"],
  ];
  for (const [fn, message] of cases) assertTypeError(fn, message);
});

test('presence is the in test: inherited keys count, and so do undefined values', () => {
  const inherited = Object.create({ space: Space.InnerProduct, numDimensions: 6 });
  const index = new Index(inherited);
  assert.equal(index.space, Space.InnerProduct);
  assert.equal(index.numDimensions, 6);

  // A function is accepted as the options object.
  const fn = () => {};
  fn.space = 0;
  fn.numDimensions = 2;
  assert.equal(new Index(fn).numDimensions, 2);

  // Present keys whose value is not a number fail in Node-API's number conversion.
  for (const key of ['space', 'numDimensions', 'M', 'efConstruction', 'randomSeed', 'maxElements',
    'storageDataType']) {
    for (const value of [undefined, '4', null, 4n]) {
      assertNumberExpected(() => new Index({ space: 0, numDimensions: 4, [key]: value }));
    }
  }
});

test('options are read in their fixed order and unknown keys are ignored', () => {
  const reads = [];
  const options = {};
  for (const [key, value] of [['storageDataType', 32], ['maxElements', 3], ['randomSeed', 1],
    ['efConstruction', 40], ['M', 8], ['numDimensions', 4], ['space', 0], ['extra', 'x']]) {
    Object.defineProperty(options, key, { get() { reads.push(key); return value; } });
  }
  const index = new Index(options);
  assert.deepEqual(reads, ['space', 'numDimensions', 'M', 'efConstruction', 'randomSeed',
    'maxElements', 'storageDataType']);
  assert.equal(index.M, 8);
  assert.equal(index.maxElements, 3);
});

test('a getter that throws in the options reaches the caller unchanged', () => {
  const failure = new RangeError('from getter');
  const options = { space: 0, get numDimensions() { throw failure; } };
  assert.throws(() => new Index(options), (error) => error === failure);
});

test('parameters the index refuses give a plain Error with a sentence, never a crash', () => {
  const cases = [
    { space: 3, numDimensions: 4 },
    { space: 0, numDimensions: 0 },
    { space: 0, numDimensions: -1 },
    { space: 0, numDimensions: 4, M: 1 },
    { space: 0, numDimensions: 4, M: -1 },
    { space: 0, numDimensions: 4, maxElements: -1 },
    { space: 0, numDimensions: 4, maxElements: 2 ** 53 },
    { space: 0, numDimensions: 4, M: 1e12 },
    { space: 0, numDimensions: 2 ** 31 - 1 },
  ];
  for (const options of cases) {
    assertPlainError(() => new Index(options), /\w+ \w+/);
  }
  assertPlainError(() => new Index({ space: 3, numDimensions: 4 }),
    /^Space must be one of Euclidean, InnerProduct, or Cosine\.$/);
  // The module stays usable afterwards.
  assert.equal(new Index({ space: 0, numDimensions: 4 }).numDimensions, 4);
});

test('fractional and non-finite numbers follow the Node-API conversions', () => {
  const index = new Index({ space: 2.9, numDimensions: 4.7, M: 8.9, efConstruction: 30.5,
    maxElements: 5.99 });
  assert.equal(index.space, Space.Cosine);
  assert.equal(index.numDimensions, 4);
  assert.equal(index.M, 8);
  assert.equal(index.efConstruction, 30);
  assert.equal(index.maxElements, 5);
  // NaN converts to 0.
  assertPlainError(() => new Index({ space: 0, numDimensions: NaN }), /\w+ \w+/);
  assert.equal(new Index({ space: NaN, numDimensions: 3, maxElements: -0 }).space,
    Space.Euclidean);
});

test('odd numbers in the constructor options are converted, and refusals are sentences', () => {
  const dims = 4;
  const defaults = { space: Space.Euclidean, numDimensions: dims, M: 12, efConstruction: 200,
    maxElements: 1, storageDataType: StorageDataType.Float32 };
  const built = (parameters) => ({ value: { ...defaults, ...parameters } });
  // For each option, what an odd value gives: a refusal, or the parameters the index reports.
  const cases = {
    space: (value) => (toEnumByte(value) > 2
      ? { error: Error, message: 'Space must be one of Euclidean, InnerProduct, or Cosine.' }
      : built({ space: toEnumByte(value) })),
    numDimensions: (value) => (toInt32(value) < 1
      ? { error: Error, message: 'The number of dimensions must be between 1 and 2147483646, ' +
        `but ${toInt32(value)} was given.` }
      : built({ numDimensions: toInt32(value) })),
    M: (value) => {
      const m = toSize(value);
      if (m < 2) return { error: Error, message: `M of ${m} is too small; it must be at least 2.` };
      if (m > 32767) {
        return { error: Error, message: /^M of \d+ is too large; it must be at most 32767\.$/ };
      }
      return built({ M: m });
    },
    // efConstruction is at least M.
    efConstruction: (value) => built({ efConstruction: Math.max(defaults.M, toSize(value)) }),
    randomSeed: () => built({}),
    maxElements: (value) => {
      if (toSize(value) > 2 ** 32 - 1) {
        return { error: Error, message: new RegExp('^A maximum size of \\d+ elements is too ' +
          'large; the index can hold at most 4294967295 elements of this size\\.$') };
      }
      if (toSize(value) > 1e6) return { error: Error, message: 'Not enough memory' };
      return built({ maxElements: toSize(value) });
    },
    storageDataType: (value) => ([16, 32, 48].includes(toEnumByte(value))
      ? built({ storageDataType: toEnumByte(value) })
      : { error: TypeError, message: 'Unknown storage data type received.' }),
  };
  for (const [key, expectedFor] of Object.entries(cases)) {
    for (const value of ODD_NUMBERS) {
      const label = `${key}: ${value}`;
      let index;
      assertOutcome(() => {
        index = new Index({ space: Space.Euclidean, numDimensions: dims, [key]: value });
        const { space, numDimensions, M, efConstruction, maxElements, storageDataType } = index;
        return { space, numDimensions, M, efConstruction, maxElements, storageDataType };
      }, expectedFor(value), label);
      // A built index takes vectors and answers queries.
      if (index === undefined) continue;
      const row = Array.from({ length: index.numDimensions }, (_, i) => (i % 2 ? 0.5 : -0.25));
      index.addItems([row, row.map((x) => -x)], [4, 5]);
      assert.deepEqual(index.query(row, 1).neighbors, [4], label);
    }
  }
});
