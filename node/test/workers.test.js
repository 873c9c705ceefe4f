'use strict';

// The module in several worker threads at once, each environment with its own class and indexes.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const root = path.join(__dirname, '..', '..');
const { Index, Space } = require(root);
const { tempDir } = require('./helpers');

// Runs in each worker: builds an index, saves it to a file and a buffer, loads both back with the
// static loaders and answers with what it saw.
const workerSource = `
const { parentPort, workerData } = require('node:worker_threads');
const { Index, Space, StorageDataType } = require(workerData.root);
const { seed, dims, count, file } = workerData;
let state = seed;
const next = () => { state = (Math.imul(state, 1664525) + 1013904223) >>> 0; return state / 2 ** 32 - 0.5; };
const rows = Array.from({ length: count }, () => Array.from({ length: dims }, next));
const index = new Index({ space: Space.Euclidean, numDimensions: dims,
  storageDataType: [StorageDataType.Float32, StorageDataType.Float8, StorageDataType.E4M3][seed % 3] });
const ids = index.addItems(rows, rows.map((_, i) => seed * 100000 + i), 2);
index.saveIndex(file);
const fromFile = Index.loadIndex(file);
const fromBuffer = Index.fromBuffer(index.toBuffer());
const probe = rows[seed % count];
parentPort.postMessage({
  ids: ids.length,
  self: index.query(probe).neighbors[0],
  file: fromFile.query(probe).neighbors[0],
  buffer: fromBuffer.query([probe]).neighbors[0][0],
  isIndex: fromFile instanceof Index && fromBuffer instanceof Index,
  text: String(fromBuffer),
});
`;

function runWorker(workerData) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(workerSource, { eval: true, workerData });
    let message;
    worker.once('message', (m) => { message = m; });
    worker.once('error', reject);
    worker.once('exit', (code) => {
      if (code === 0 && message) resolve(message);
      else reject(new Error(`worker exited with code ${code}`));
    });
  });
}

test('several workers use the module at once, each with its own indexes and loaders', async (t) => {
  const dir = tempDir(t);
  // The main thread holds an index of its own throughout.
  const mine = new Index({ space: Space.Cosine, numDimensions: 3 });
  mine.addItems([[1, 0, 0], [0, 1, 0]]);

  const seeds = [1, 2, 3, 4, 5, 6];
  const results = await Promise.all(seeds.map((seed) => runWorker({
    root, seed, dims: 16, count: 400, file: path.join(dir, `worker-${seed}.bin`),
  })));
  results.forEach((result, i) => {
    const seed = seeds[i];
    const expected = seed * 100000 + (seed % 400);
    assert.equal(result.ids, 400);
    assert.equal(result.self, expected);
    assert.equal(result.file, expected);
    assert.equal(result.buffer, expected);
    assert.ok(result.isIndex);
    assert.match(result.text, /^Index\(space=Euclidean, dimensions=16, .*numElements=400/);
  });

  // A second round after the first workers' environments are gone.
  const again = await runWorker({ root, seed: 7, dims: 4, count: 50, file: path.join(dir, 'w7') });
  assert.equal(again.self, 700007);

  assert.deepEqual(mine.query([0, 1, 0]).neighbors, [1]);
  const loaded = Index.fromBuffer(mine.toBuffer());
  assert.ok(loaded instanceof Index);
  assert.equal(loaded.numElements, 2);
});

test('workers terminated at any point while they work leave the other environments intact',
  async () => {
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { Index } = require(workerData.root);
      const rows = Array.from({ length: 300 }, (_, i) => Array(8).fill(i / 300));
      parentPort.postMessage('ready');
      for (;;) {
        const index = new Index({ space: 0, numDimensions: 8 });
        index.addItems(rows);
        const loaded = Index.fromBuffer(index.toBuffer());
        loaded.query(rows.slice(0, 50), 5);
        loaded.getVectors(Array.from({ length: 50 }, (_, i) => i));
        try { index.addItem([1, 'x']); } catch {}
        try { new Index({ space: 0, numDimensions: 4, maxElements: -1 }); } catch {}
      }`;
    // Termination lands somewhere different each time: in a conversion, a native call, a throw.
    for (let round = 0; round < 15; round++) {
      const worker = new Worker(source, { eval: true, workerData: { root } });
      await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      await new Promise((resolve) => setTimeout(resolve, (round * 7) % 40));
      assert.equal(await worker.terminate(), 1);
    }
    const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
    index.addItem([1, 1]);
    assert.deepEqual(Index.fromBuffer(index.toBuffer()).query([1, 1]).neighbors, [0]);
  });
