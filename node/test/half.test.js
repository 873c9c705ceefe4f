'use strict';

// The two-byte storage types through the module: rounding, range errors, saved forms and recall
// beside Float32.
const test = require('node:test');
const assert = require('node:assert/strict');

const { Index, Space, StorageDataType } = require('../..');
const { assertPlainError, randomVectors } = require('./helpers');

const halfTypes = [
  ['Float16', StorageDataType.Float16],
  ['BFloat16', StorageDataType.BFloat16],
];

function unitVectors(count, dims, seed) {
  return randomVectors(count, dims, seed).map((v) => {
    const norm = Math.hypot(...v);
    return v.map((x) => x / norm);
  });
}

test('stored values are rounded to nearest even; infinities and NaN are kept', () => {
  const cases = [
    // [storage, given, stored]
    [StorageDataType.Float16, [1 + 2 ** -11, 1 + 3 * 2 ** -11, 65504, 2 ** -25, 3 * 2 ** -25],
      [1, 1 + 2 ** -9, 65504, 0, 2 ** -23]],
    [StorageDataType.Float16, [Infinity, -Infinity, -0.1, 0.1, 1e-10],
      [Infinity, -Infinity, -0.0999755859375, 0.0999755859375, 0]],
    [StorageDataType.BFloat16, [1 + 2 ** -8, 1 + 3 * 2 ** -8, 2 ** 127 * (1 + 2 ** -8 + 2 ** -20),
      -1e6, 2 ** -130],
    [1, 1 + 2 ** -6, 2 ** 127 * (1 + 2 ** -7), -999424, 2 ** -130]],
  ];
  for (const [storageDataType, given, stored] of cases) {
    const index = new Index({ space: Space.Euclidean, numDimensions: 5, storageDataType });
    index.addItem(given, 1);
    assert.deepEqual(index.getVector(1), stored);
  }
  for (const [, storageDataType] of halfTypes) {
    const index = new Index({ space: Space.Euclidean, numDimensions: 2, storageDataType });
    index.addItem([NaN, 1], 0);
    assert.deepEqual(index.getVector(0), [NaN, 1]);
  }
});

test('finite values beyond the largest finite value are refused with the type\'s message', () => {
  const cases = [
    [StorageDataType.Float16, 65505, 'Float16 cannot represent values outside of [-65504, 65504].'],
    [StorageDataType.Float16, -1e9, 'Float16 cannot represent values outside of [-65504, 65504].'],
    [StorageDataType.BFloat16, 3.4e38, 'BFloat16 cannot represent values outside of ' +
      '[-3.3895314e+38, 3.3895314e+38].'],
  ];
  for (const [storageDataType, value, message] of cases) {
    const index = new Index({ space: Space.Euclidean, numDimensions: 2, storageDataType });
    assertPlainError(() => index.addItem([0, value]), message);
    assertPlainError(() => index.addItems([[0, 0], [value, 0]]), message);
    assertPlainError(() => index.query([value, 0], 1), message);
    assert.equal(index.numElements, 1);  // the batch's first row went in before the refusal
    // Cosine stores only the direction, so any finite vector is accepted.
    const cosine = new Index({ space: Space.Cosine, numDimensions: 2, storageDataType });
    cosine.addItem([value, value], 0);
    const [x, y] = cosine.getVector(0);
    assert.equal(x, y);
    assert.ok(Math.abs(Math.abs(x) - Math.SQRT1_2) < 0.005, `${x}`);
  }
});

test('saved indexes of both types load from their header and from options', () => {
  for (const [name, storageDataType] of halfTypes) {
    for (const space of [Space.Euclidean, Space.InnerProduct, Space.Cosine]) {
      const index = new Index({ space, numDimensions: 6, storageDataType, M: 8,
        efConstruction: 40, randomSeed: 3 });
      index.addItems(randomVectors(150, 6, 5), undefined, 1);
      index.markDeleted(4);
      const buffer = index.toBuffer();
      assert.equal(buffer[13], storageDataType);
      const loaded = Index.fromBuffer(buffer);
      assert.equal(loaded.storageDataType, storageDataType);
      assert.match(loaded.toString(), new RegExp(`storageDatatType=${name},`));
      const probes = randomVectors(5, 6, 6);
      assert.deepEqual(loaded.query(probes, 5), index.query(probes, 5));
      assert.deepEqual(loaded.toBuffer(), buffer);
      // Naming the other two-byte type is refused against the header.
      const other = storageDataType === StorageDataType.Float16
        ? StorageDataType.BFloat16 : StorageDataType.Float16;
      assert.throws(() => Index.fromBuffer(buffer, { storageDataType: other, numDimensions: 6 }),
        /Provided storage data type/);
      if (space === Space.InnerProduct) continue;
      const bare = Index.fromBuffer(buffer.subarray(19), { space, numDimensions: 6,
        storageDataType });
      assert.deepEqual(bare.query(probes, 5), index.query(probes, 5));
    }
  }
});

test('recall@10 stays within 0.01 of Float32 on unit vectors', () => {
  const dims = 24;
  const base = unitVectors(2000, dims, 11);
  const queries = unitVectors(50, dims, 12);
  const truth = queries.map((q) => base.map((v, id) => [1 - v.reduce((s, x, i) => s + x * q[i], 0), id])
    .sort((a, b) => a[0] - b[0]).slice(0, 10).map(([, id]) => id));
  const recall = (storageDataType) => {
    const index = new Index({ space: Space.Cosine, numDimensions: dims, storageDataType, M: 12,
      efConstruction: 100, randomSeed: 2 });
    index.addItems(base, undefined, 1);
    index.ef = 40;
    const { neighbors } = index.query(queries, 10, 1);
    let found = 0;
    neighbors.forEach((row, r) => { found += row.filter((id) => truth[r].includes(id)).length; });
    return found / (queries.length * 10);
  };
  const reference = recall(StorageDataType.Float32);
  assert.ok(reference > 0.9, `Float32 recall ${reference}`);
  for (const [name, storageDataType] of halfTypes) {
    const value = recall(storageDataType);
    assert.ok(value >= reference - 0.01, `${name} recall ${value} against ${reference}`);
  }
});
