// The package imported as an ES module, by its name: named and default exports, and the
// guarantee that `import` and `require` see one and the same addon.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import brontel, { Index, Space, StorageDataType } from 'brontel-node';

const require = createRequire(import.meta.url);

describe('ES module entry', () => {
  it('exports the class and both enumerations with their values', () => {
    assert.equal(typeof Index, 'function');
    assert.deepEqual({ ...Space }, { Euclidean: 0, Cosine: 2, InnerProduct: 1 });
    assert.deepEqual({ ...StorageDataType }, { Float8: 16, Float32: 32, E4M3: 48, Float16: 64, BFloat16: 80 });
  });

  it('shares its objects with require() and the default export', () => {
    const required = require('brontel-node');
    assert.equal(Index, required.Index);
    assert.equal(Space, required.Space);
    assert.equal(StorageDataType, required.StorageDataType);
    assert.equal(brontel, required);
    const index = new required.Index({ space: Space.Euclidean, numDimensions: 2 });
    assert.ok(index instanceof Index);
  });

  it('resolves the import condition to the ES module file', () => {
    const expected = new URL('../../index.mjs', import.meta.url).href;
    assert.equal(import.meta.resolve('brontel-node'), expected);
  });

  it('builds, queries and reloads an index', () => {
    const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
    index.addItems([[0, 0], [1, 0], [0, 5]], [7, 8, 9]);
    const { neighbors, distances } = index.query([0.9, 0.1], 2);
    assert.deepEqual(neighbors, [8, 7]);
    assert.equal(distances.length, 2);
    const again = Index.fromBuffer(index.toBuffer());
    assert.ok(again instanceof Index);
    assert.deepEqual(again.query([0.9, 0.1], 2).neighbors, [8, 7]);
  });
});
