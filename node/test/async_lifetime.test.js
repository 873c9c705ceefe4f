'use strict';

// How asynchronous work lives and ends: an index is not collected while its work runs, but is
// once its promises are dropped and settled; the event loop stays alive for pending work and only
// for it; a process that exits, or a worker that is terminated, in the middle of a build neither
// crashes nor hangs. Each scenario runs in a child process of its own (this file, with an
// argument naming it), so that a crash there fails the test here.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

const ROOT = require('node:path').join(__dirname, '..', '..');

const scenarios = {
  // Drops an index with work pending; it survives collections until the work is done, then goes.
  async collected() {
    const { Index, Space } = require(ROOT);
    const { randomVectors } = require('./helpers');
    let collected = false;
    const registry = new FinalizationRegistry(() => {
      collected = true;
    });
    const rows = randomVectors(20000, 16, 1);
    let settledCount = 0;
    (() => {
      const index = new Index({ space: Space.Euclidean, numDimensions: 16 });
      registry.register(index, 'index');
      // Nothing keeps the index or the promises but the work itself.
      index.addItemsAsync(rows, undefined, { numThreads: 2 }).finally(() => settledCount++);
      index.queryAsync(rows[0], 1).finally(() => settledCount++);
      // A single search of a typed array takes searchAsync's fast path.
      index.searchAsync(Float32Array.from(rows[1]), 1).finally(() => settledCount++);
    })();
    const turn = () => new Promise((resolve) => setImmediate(resolve));
    const collect = async () => {
      for (let round = 0; round < 3; round++) {
        global.gc();
        await turn();
      }
    };
    await collect();
    const whileRunning = collected;
    while (settledCount < 3) await new Promise((resolve) => setTimeout(resolve, 10));
    // The work lets go of the index once it has settled and its threads are done; the collector
    // then takes it, and the registry is told in a later turn. A loaded machine may take a while.
    const until = Date.now() + 10000;
    while (!collected && Date.now() < until) {
      await collect();
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    console.log(JSON.stringify({ whileRunning, afterwards: collected }));
  },

  // Starts a build and lets the script end: the process waits for it.
  waits() {
    const { Index, Space } = require(ROOT);
    const { randomVectors } = require('./helpers');
    const index = new Index({ space: Space.Euclidean, numDimensions: 16 });
    index.addItemsAsync(randomVectors(5000, 16, 2), undefined, { numThreads: 2 })
      .then((ids) => console.log(`added ${ids.length}`));
  },

  // An index with nothing pending keeps no process alive.
  idle() {
    const { Index, Space } = require(ROOT);
    const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
    index.addItems([[1, 2]]);
    index.queryAsync([1, 2], 1).then(({ neighbors }) => console.log(`found ${neighbors}`));
  },

  // The same with searchAsync's fast path alone: the process waits for its searches, then ends.
  idleAfterSearches() {
    const { Index, Space } = require(ROOT);
    const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
    index.addItems([[1, 2], [3, 4]]);
    // They settle in no particular order.
    let found = 0;
    let settled = 0;
    for (let i = 0; i < 300; i++) {
      index.searchAsync(new Float32Array([3, 4]), 1).then(({ neighbors }) => {
        found += neighbors[0];
        if (++settled === 300) console.log(`found ${found}`);
      });
    }
  },

  // Exits from within the progress of a long build, with work queued behind it.
  exits() {
    const { Index, Space } = require(ROOT);
    const { randomVectors } = require('./helpers');
    const index = new Index({ space: Space.Euclidean, numDimensions: 32 });
    const rows = randomVectors(60000, 32, 3);
    index.addItemsAsync(rows, undefined, {
      onProgress: (done) => {
        if (done > 0) {
          console.log('exiting');
          process.exit(0);
        }
      },
    });
    // Searches lent the index early in the build may find too few rows; it does not matter here.
    for (let i = 0; i < 100; i++) index.queryAsync(rows[i], 3).catch(() => {});
    index.toBufferAsync();
  },

  // Terminates workers in the middle of their builds, then builds in another one to the end.
  async terminates() {
    const { Worker } = require('node:worker_threads');
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { Index, Space } = require(workerData.root);
      const { randomVectors } = require(workerData.helpers);
      const index = new Index({ space: Space.Euclidean, numDimensions: 32 });
      const rows = randomVectors(workerData.rows, 32, 4);
      const other = Index.fromBuffer(new Index({ space: Space.Euclidean, numDimensions: 32 })
        .toBuffer());
      index.addItemsAsync(rows, undefined, {
        onProgress: (done) => parentPort.postMessage({ done }),
      }).then((ids) => parentPort.postMessage({ finished: ids.length }));
      // More kinds of work pending: searches behind the build, a load, a save of another index.
      for (let i = 0; i < 50; i++) index.queryAsync(rows[i], 2).catch(() => {});
      Index.fromBufferAsync(other.toBuffer()).catch(() => {});
      other.toBufferAsync().catch(() => {});
    `;
    const run = (rows, stopEarly) => new Promise((resolve, reject) => {
      const worker = new Worker(source, { eval: true, workerData: { root: ROOT, rows,
        helpers: require.resolve('./helpers') } });
      let result = null;
      let terminating = false;
      worker.on('message', (message) => {
        if (message.finished !== undefined) result = message.finished;
        if (stopEarly && message.done > 0 && result === null && !terminating) {
          terminating = true;
          const start = Date.now();
          worker.terminate().then(() => {
            resolve(`terminated in under 5 s: ${Date.now() - start < 5000}`);
          }, reject);
        }
      });
      worker.on('error', reject);
      worker.on('exit', () => {
        if (!terminating) resolve(result);
      });
    });
    const outcomes = [];
    for (let i = 0; i < 3; i++) outcomes.push(await run(60000, true));
    outcomes.push(await run(3000, false));
    // A worker whose thread waits in a synchronous call for the build ahead of it.
    const waiting = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { Index, Space } = require(workerData.root);
      const { randomVectors } = require(workerData.helpers);
      const index = new Index({ space: Space.Euclidean, numDimensions: 32 });
      const rows = randomVectors(60000, 32, 5);
      // On one thread, so that the build outlasts the wait below on any machine.
      index.addItemsAsync(rows, undefined, { numThreads: 1 });
      parentPort.postMessage('waiting');
      index.query(rows[0], 1);
    `, { eval: true, workerData: { root: ROOT, helpers: require.resolve('./helpers') } });
    outcomes.push(await new Promise((resolve, reject) => {
      waiting.on('message', () => {
        const start = Date.now();
        setTimeout(() => waiting.terminate().then(
          () => resolve(`terminated in under 5 s: ${Date.now() - start < 5000}`), reject), 50);
      });
      waiting.on('error', reject);
    }));
    console.log(JSON.stringify(outcomes));
  },

  // Terminates workers while thousands of single searches of both forms run and wait in their
  // run.
  async searching() {
    const { Worker } = require('node:worker_threads');
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { Index, Space } = require(workerData.root);
      const { randomVectors } = require(workerData.helpers);
      const index = new Index({ space: Space.Euclidean, numDimensions: 64 });
      const rows = randomVectors(4000, 64, 6);
      index.addItems(rows);
      const flat = Float32Array.from(rows.flat());
      let answered = 0;
      for (let round = 0; round < 20; round++) {
        for (let i = 0; i < rows.length; i++) {
          const search = i % 2 ? index.queryAsync(rows[i], 10)
            : index.searchAsync(flat.subarray(i * 64, (i + 1) * 64), 10);
          search.then(() => {
            if (++answered === 100) parentPort.postMessage('answering');
          }, () => {});
        }
      }
    `;
    const outcomes = [];
    for (let i = 0; i < 3; i++) {
      const worker = new Worker(source, { eval: true, workerData: { root: ROOT,
        helpers: require.resolve('./helpers') } });
      outcomes.push(await new Promise((resolve, reject) => {
        worker.once('message', () => {
          const start = Date.now();
          worker.terminate().then(
            () => resolve(`terminated in under 5 s: ${Date.now() - start < 5000}`), reject);
        });
        worker.on('error', reject);
      }));
    }
    console.log(JSON.stringify(outcomes));
  },
};

if (process.argv[2] in scenarios) {
  scenarios[process.argv[2]]();
} else {
  // Runs `name` in a child process and returns its status and output.
  const child = (name) => {
    const result = spawnSync(process.execPath, ['--expose-gc', __filename, name],
      { encoding: 'utf8', timeout: 60000 });
    const seen = `${name}: status ${result.status}, signal ${result.signal}, error ` +
      `${result.error}\nstdout:\n${result.stdout}\nstderr:\n${result.stderr}`;
    assert.equal(result.signal, null, seen);
    assert.equal(result.stderr, '', seen);
    assert.equal(result.status, 0, seen);
    return result.stdout.trim().split('\n');
  };

  test('an index is not collected while its work runs, and is once its promises are dropped',
    () => {
      assert.deepEqual(JSON.parse(child('collected').at(-1)),
        { whileRunning: false, afterwards: true });
    });

  test('the event loop stays alive for pending work and only for it', () => {
    assert.deepEqual(child('waits'), ['added 5000']);
    assert.deepEqual(child('idle'), ['found 0']);
    assert.deepEqual(child('idleAfterSearches'), ['found 300']);
  });

  test('exiting the process in the middle of a build neither crashes nor hangs', () => {
    assert.deepEqual(child('exits'), ['exiting']);
  });

  test('terminating a worker while many searches run and wait neither crashes nor hangs', () => {
    assert.deepEqual(JSON.parse(child('searching').at(-1)),
      Array(3).fill('terminated in under 5 s: true'));
  });

  test('terminating a worker in the middle of a build neither crashes nor hangs', () => {
    assert.deepEqual(JSON.parse(child('terminates').at(-1)), [
      'terminated in under 5 s: true',
      'terminated in under 5 s: true',
      'terminated in under 5 s: true',
      3000,
      'terminated in under 5 s: true',
    ]);
  });
}
