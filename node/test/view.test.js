'use strict';

// Index.view and Index.viewAsync: read-only indexes over a mapped saved file. They answer and read
// exactly as a loaded index of the same file does, refuse every change with a plain Error naming
// the file, refuse bad files as loadIndex does, and save copies.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const root = path.join(__dirname, '..', '..');
const { Index, IdSet, Space, StorageDataType } = require(root);
const { randomVectors, tempDir, outcome } = require('./helpers');

const DIMS = 6;
const COUNT = 400;

// An index of COUNT random rows under ids 10..., ids 12 and 40 marked deleted, saved at `file`.
function saveIndex(file, storageDataType = StorageDataType.Float32, space = Space.Euclidean) {
  const index = new Index({ space, numDimensions: DIMS, storageDataType, M: 8,
    efConstruction: 60, maxElements: COUNT + 25 });
  const rows = randomVectors(COUNT, DIMS, 3);
  index.addItems(rows, rows.map((_, i) => 10 + i), 1);
  index.markDeleted(12);
  index.markDeleted(40);
  index.saveIndex(file);
  return rows;
}

const queries = randomVectors(30, DIMS, 9);
const flatQueries = Float32Array.from(queries.flat());

// What `index` answers and reads, through every read-only entry point.
function everythingRead(index) {
  const allowed = new IdSet(Array.from({ length: 100 }, (_, i) => 10 + 3 * i));
  return {
    text: String(index),
    properties: [index.space, index.numDimensions, index.M, index.efConstruction,
      index.maxElements, index.storageDataType, index.numElements, index.length, index.ef],
    ids: [...index.ids].sort((a, b) => a - b),
    query: queries.map((q) => index.query(q, 5)),
    queryEf: index.query(queries[0], 8, 40),
    batch: index.query(queries, 4, 2),
    search: index.search(flatQueries, 6),
    allowed: index.search(flatQueries, 3, { allow: allowed }),
    denied: index.search(flatQueries, 3, { deny: [10, 11, 13, 14] }),
    filtered: index.search(flatQueries, 3, { filter: (id) => id % 2 === 1 }),
    vector: index.getVector(33),
    vectors: index.getVectors([10, 11, 409]),
    read: index.readVectors([409, 10]),
    has: [index.has(12), index.has(11), index.has(5000)],
    distance: index.getDistance(queries[0], queries[1]),
  };
}

test('a view answers and reads as a loaded index of the same file does', async (t) => {
  const dir = tempDir(t);
  for (const storageDataType of Object.values(StorageDataType)) {
    for (const space of [Space.Euclidean, Space.Cosine, Space.InnerProduct]) {
      const label = `storage ${storageDataType}, space ${space}`;
      const file = path.join(dir, `${storageDataType}-${space}`);
      saveIndex(file, storageDataType, space);
      const loaded = Index.loadIndex(file);
      const view = Index.view(file);
      assert.ok(view instanceof Index, label);
      assert.deepEqual(everythingRead(view), everythingRead(loaded), label);
      const fromAsync = await Index.viewAsync(file);
      assert.deepEqual(everythingRead(fromAsync), everythingRead(loaded), label);
      assert.deepEqual(await view.queryAsync(queries, 4), loaded.query(queries, 4), label);
      assert.deepEqual(await view.searchAsync(flatQueries, 4), loaded.search(flatQueries, 4), label);
      // ef lives beside the mapping, as a query parameter.
      view.ef = 77;
      loaded.ef = 77;
      assert.deepEqual(view.query(queries, 9), loaded.query(queries, 9), label);
      assert.equal(view.ef, 77);
      if (space === Space.Cosine) {
        const cosine = { ranking: 'cosine' };
        assert.deepEqual(view.search(flatQueries, 6, cosine), loaded.search(flatQueries, 6, cosine),
          label);
        assert.deepEqual(view.search(flatQueries, 3, { ...cosine, deny: [10, 11] }),
          loaded.search(flatQueries, 3, { ...cosine, deny: [10, 11] }), label);
      }
    }
  }
});

test('a bare body is viewed with the options loadIndex takes', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'index');
  saveIndex(file);
  const bare = path.join(dir, 'bare');
  fs.writeFileSync(bare, fs.readFileSync(file).subarray(19));
  const options = { space: Space.Euclidean, numDimensions: DIMS,
    storageDataType: StorageDataType.Float32 };
  assert.deepEqual(everythingRead(Index.view(bare, options)),
    everythingRead(Index.loadIndex(bare, options)));
});

test('every change to a view is refused with an Error naming the file', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'viewed');
  const rows = saveIndex(file);
  const view = Index.view(file);
  const before = everythingRead(view);
  const refusal = (what) => `This index is a read-only view of "${file}"; ${what} is not allowed.`;
  const cases = [
    ['addItem', () => view.addItem(rows[0]), 'adding elements'],
    ['addItem of a present id', () => view.addItem(rows[0], 10), 'adding elements'],
    ['addItems', () => view.addItems(rows.slice(0, 3)), 'adding elements'],
    ['addItems with ids', () => view.addItems(rows.slice(0, 2), [1, 2], 2), 'adding elements'],
    ['add', () => view.add(Float32Array.from(rows[1])), 'adding elements'],
    ['markDeleted', () => view.markDeleted(11), 'marking elements deleted'],
    ['markDeleted of a marked id', () => view.markDeleted(12), 'marking elements deleted'],
    ['unmarkDeleted', () => view.unmarkDeleted(12), 'unmarking deleted elements'],
    ['resize', () => view.resize(COUNT * 2), 'resizing'],
    ['maxElements', () => { view.maxElements = COUNT * 3; }, 'resizing'],
  ];
  for (const [name, change, what] of cases) {
    assert.deepEqual(outcome(change), { error: 'Error', message: refusal(what) }, name);
  }
  const asyncCases = [
    ['addItemsAsync', () => view.addItemsAsync(rows.slice(0, 3))],
    ['addAsync', () => view.addAsync(Float32Array.from(rows.slice(0, 2).flat()))],
  ];
  for (const [name, change] of asyncCases) {
    await assert.rejects(change(), (error) => {
      assert.equal(error.constructor, Error, name);
      assert.equal(error.message, refusal('adding elements'), name);
      return true;
    });
  }
  assert.deepEqual(everythingRead(view), before);
});

test('a view refuses a bad file as loadIndex does', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'good');
  saveIndex(file);
  const good = fs.readFileSync(file);
  const write = (name, bytes) => {
    const at = path.join(dir, name);
    fs.writeFileSync(at, bytes);
    return at;
  };
  const withField = (offset, value) => {
    const bytes = Buffer.from(good);
    bytes.writeUInt32LE(value, offset);
    return bytes;
  };
  // Level-0 neighbour of element 0: header, fixed block, list count and flags.
  const firstNeighbor = 19 + 96 + 4;
  const cases = [
    ['a missing file', [path.join(dir, 'missing')]],
    ['a folder', [dir]],
    ['an empty file', [write('empty', Buffer.alloc(0))]],
    ['three bytes', [write('three', Buffer.from('BRO'))]],
    ['a header alone', [write('header', good.subarray(0, 19))]],
    ['records cut short', [write('records', good.subarray(0, 19 + 96 + 30))]],
    ['sections cut short', [write('sections', good.subarray(0, good.length - 2))]],
    ['a byte too many', [write('extra', Buffer.concat([good, Buffer.from([0])]))]],
    ['a neighbour beyond the elements', [write('neighbor', withField(firstNeighbor, COUNT))]],
    ['an entry point beyond the elements', [write('entry', withField(19 + 52, COUNT + 1))]],
    ['a bare body without options', [write('bare', good.subarray(19))]],
    ['a bare body of another record size',
      [write('bare2', good.subarray(19)), { numDimensions: DIMS + 1 }]],
    ['options against the header', [file, { space: Space.Cosine }]],
    ['dimensions against the header', [file, { numDimensions: DIMS + 2 }]],
    ['storage against the header', [file, { storageDataType: StorageDataType.Float16 }]],
    ['no path', []],
    ['a path that is not a string', [42]],
  ];
  for (const [name, args] of cases) {
    const loading = outcome(() => Index.loadIndex(...args));
    assert.ok(loading.error, `${name}: loadIndex refuses it`);
    const viewing = outcome(() => Index.view(...args));
    assert.equal(viewing.error, loading.error, name);
    assert.equal(viewing.message, loading.message.replace('loadIndex()', 'view()'), name);
    let rejected;
    await Index.viewAsync(...args).catch((error) => { rejected = error; });
    let loadRejected;
    await Index.loadIndexAsync(...args).catch((error) => { loadRejected = error; });
    assert.ok(rejected && loadRejected, name);
    assert.equal(rejected.constructor, loadRejected.constructor, name);
    assert.equal(rejected.message, loadRejected.message.replace('loadIndex()', 'view()'), name);
  }
});

test('a view saves copies, also over its own file', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'viewed');
  saveIndex(file, StorageDataType.Float16, Space.Cosine);
  const original = fs.readFileSync(file);
  const view = Index.view(file);
  const before = everythingRead(view);
  assert.deepEqual(view.toBuffer(), original);
  assert.deepEqual(await view.toBufferAsync(), original);
  const copy = path.join(dir, 'copy');
  view.saveIndex(copy);
  assert.deepEqual(fs.readFileSync(copy), original);
  await view.saveIndexAsync(path.join(dir, 'copy2'));
  assert.deepEqual(fs.readFileSync(path.join(dir, 'copy2')), original);
  // The save replaces the file by rename; the view goes on reading the file it mapped.
  view.saveIndex(file);
  assert.deepEqual(fs.readFileSync(file), original);
  assert.deepEqual(everythingRead(view), before);
  // So does a save of another index over it.
  const other = new Index({ space: Space.Euclidean, numDimensions: 2 });
  other.addItems([[1, 2], [3, 4]]);
  other.saveIndex(file);
  assert.deepEqual(everythingRead(view), before);
  assert.equal(Index.view(file).numElements, 2);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['copy', 'copy2', 'viewed']);
});

// Each worker views the same file and answers the same queries.
const workerSource = `
const { parentPort, workerData } = require('node:worker_threads');
const { Index } = require(workerData.root);
const view = Index.view(workerData.file);
parentPort.postMessage({ answers: view.query(workerData.queries, 5, 1), ids: view.numElements });
`;

test('worker threads view one file at once', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'shared');
  saveIndex(file, StorageDataType.E4M3, Space.Euclidean);
  const expected = Index.loadIndex(file).query(queries, 5, 1);
  const runs = Array.from({ length: 8 }, () => new Promise((resolve, reject) => {
    const worker = new Worker(workerSource, { eval: true, workerData: { root, file, queries } });
    worker.once('message', resolve);
    worker.once('error', reject);
  }));
  for (const result of await Promise.all(runs)) {
    assert.equal(result.ids, COUNT);
    assert.deepEqual(result.answers, expected);
  }
});

test('viewAsync takes the signal and progress options of loadIndexAsync', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'index');
  saveIndex(file);
  const progress = [];
  const view = await Index.viewAsync(file, { onProgress: (done, total) => progress.push([done, total]) });
  assert.equal(view.numElements, COUNT);
  assert.ok(progress.length > 0);
  const [done, total] = progress[progress.length - 1];
  assert.equal(done, total);
  assert.equal(total, fs.statSync(file).size);
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(Index.viewAsync(file, { signal: controller.signal }),
    (error) => error.name === 'AbortError' && error.code === 'ABORT_ERR');
  let expected;
  await Index.loadIndexAsync(file, { signal: 'no' }).catch((error) => { expected = error; });
  assert.ok(expected, 'loadIndexAsync refuses a signal that is not an AbortSignal');
  await assert.rejects(Index.viewAsync(file, { signal: 'no' }), (error) => {
    assert.equal(error.constructor, expected.constructor);
    assert.equal(error.message, expected.message.replace('loadIndexAsync()', 'viewAsync()'));
    return true;
  });
});
