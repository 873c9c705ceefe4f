'use strict';

// The asynchronous forms: the same results and errors as the synchronous forms, the order in
// which calls on one index take effect, a JavaScript thread that stays free while the work runs,
// cancellation with an AbortSignal at every stage, and progress.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Index, IdSet, Space, StorageDataType } = require('../..');
const { randomVectors, tempDir } = require('./helpers');

// Resolves after `ms` milliseconds.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What a promise settled with: its value, or the class and message of its rejection.
async function settled(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error: error.constructor, message: error.message, thrown: error };
  }
}

// What a synchronous call gave, in the same form.
function returned(fn) {
  try {
    return { value: fn() };
  } catch (error) {
    return { error: error.constructor, message: error.message, thrown: error };
  }
}

function assertAbortError(outcome, reason, label) {
  assert.ok(outcome.error, `${label}: expected a rejection`);
  const error = outcome.thrown;
  assert.equal(error.name, 'AbortError', label);
  assert.equal(error.code, 'ABORT_ERR', label);
  assert.equal(error.message, 'The operation was aborted', label);
  assert.ok(error instanceof Error, label);
  assert.equal(error.cause, reason, label);
}

// Two indexes built the same way, one with the synchronous forms and one with the asynchronous.
function twins(options = {}) {
  const make = () => new Index({ space: Space.Euclidean, numDimensions: 12, M: 8,
    efConstruction: 50, randomSeed: 3, ...options });
  return [make(), make()];
}

test('every asynchronous form gives what its synchronous form gives', async (t) => {
  const dir = tempDir(t);
  const cases = [
    [Space.Euclidean, StorageDataType.Float32],
    [Space.Cosine, StorageDataType.Float8],
    [Space.InnerProduct, StorageDataType.E4M3],
  ];
  for (const [space, storageDataType] of cases) {
    const label = `space ${space}, storage ${storageDataType}`;
    const [sync, async] = twins({ space, storageDataType });
    const rows = randomVectors(400, 12, space + storageDataType);
    const ids = rows.map((_, i) => i * 3);
    // One thread builds the same graph both ways.
    assert.deepEqual(await async.addItemsAsync(rows, ids, { numThreads: 1 }),
      sync.addItems(rows, ids, 1), label);
    assert.deepEqual(await async.addItemsAsync(rows.slice(0, 50), undefined, { numThreads: 1 }),
      sync.addItems(rows.slice(0, 50), undefined, 1), label);
    const bytes = sync.toBuffer();
    assert.deepEqual(await async.toBufferAsync(), bytes, label);

    const queries = randomVectors(30, 12, 99);
    for (const [k, options, args] of [[1, undefined, []], [5, { ef: 40 }, [1, 40]],
      [7, { numThreads: 3, ef: 7 }, [3, 7]]]) {
      assert.deepEqual(await async.queryAsync(queries[0], k, options), sync.query(queries[0], k,
        ...args), `${label}, single, k ${k}`);
      assert.deepEqual(await async.queryAsync(queries, k, options), sync.query(queries, k,
        ...args), `${label}, batch, k ${k}`);
    }
    // A single result is an empty array carrying its two arrays, as the synchronous one.
    const single = await async.queryAsync(queries[1], 2);
    assert.ok(Array.isArray(single) && single.length === 0, label);

    const syncFile = path.join(dir, 'sync.bin');
    const asyncFile = path.join(dir, 'async.bin');
    sync.saveIndex(syncFile);
    assert.equal(await async.saveIndexAsync(asyncFile), undefined, label);
    assert.deepEqual(fs.readFileSync(asyncFile), fs.readFileSync(syncFile), label);
    const fromFile = await Index.loadIndexAsync(asyncFile, { space, storageDataType });
    const fromBuffer = await Index.fromBufferAsync(bytes);
    for (const loaded of [fromFile, fromBuffer]) {
      assert.ok(loaded instanceof Index, label);
      assert.deepEqual(loaded.toBuffer(), Index.loadIndex(syncFile).toBuffer(), label);
      assert.equal(loaded.ef, 10, label);
    }
  }
});

test('fromBufferAsync reads every kind of buffer where it is, as fromBuffer reads a copy', async () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 4 });
  index.addItems(randomVectors(60, 4, 5));
  const bytes = index.toBuffer();
  const padded = Buffer.alloc(bytes.length + 24);
  bytes.copy(padded, 8);
  const views = {
    Buffer: bytes,
    'Buffer slice': padded.subarray(8, 8 + bytes.length),
    Uint8Array: new Uint8Array(padded.buffer, padded.byteOffset + 8, bytes.length),
    DataView: new DataView(padded.buffer, padded.byteOffset + 8, bytes.length),
    'too short': bytes.subarray(0, 3),
    'cut short': bytes.subarray(0, 100),
  };
  for (const [name, view] of Object.entries(views)) {
    const expected = returned(() => Index.fromBuffer(view).toBuffer());
    const got = await settled(Index.fromBufferAsync(view).then((loaded) => loaded.toBuffer()));
    assert.deepEqual({ ...got, thrown: undefined }, { ...expected, thrown: undefined }, name);
  }

  // An options getter that detaches the buffer: the load reads what is left, nothing freed.
  const detachedBy = () => {
    const buffer = new Uint8Array(bytes);
    const options = {
      get space() {
        structuredClone(buffer.buffer, { transfer: [buffer.buffer] });
        return Space.Euclidean;
      },
    };
    return [buffer, options];
  };
  const [gone] = detachedBy();
  structuredClone(gone.buffer, { transfer: [gone.buffer] });
  const expected = returned(() => Index.fromBuffer(gone).toBuffer());
  assert.ok(expected.error, 'a detached buffer is refused');
  const got = await settled(Index.fromBufferAsync(...detachedBy()));
  assert.deepEqual({ error: got.error, message: got.message },
    { error: expected.error, message: expected.message });
});

test('every failure rejects as the synchronous form throws', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'index.bin');
  const bare = path.join(dir, 'bare.bin');
  const make = () => {
    const index = new Index({ space: Space.Cosine, numDimensions: 4,
      storageDataType: StorageDataType.Float8 });
    index.addItems([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], [1, 2, 3]);
    return index;
  };
  make().saveIndex(file);
  // A bare graph body: the saved bytes without their 19-byte header.
  fs.writeFileSync(bare, fs.readFileSync(file).subarray(19));
  const plain = new Index({ space: Space.Euclidean, numDimensions: 2,
    storageDataType: StorageDataType.Float8 });
  plain.addItems([[0.5, 0.5]]);
  const cases = [
    // [name, synchronous call, asynchronous call]
    ['addItems without vectors', (i) => i.addItems(), (i) => i.addItemsAsync()],
    ['addItems of rows that are not arrays', (i) => i.addItems([1, 2]),
      (i) => i.addItemsAsync([1, 2])],
    ['addItems of a row with a string', (i) => i.addItems([[1, 2, 'x', 4]]),
      (i) => i.addItemsAsync([[1, 2, 'x', 4]])],
    ['addItems of ragged rows', (i) => i.addItems([[1, 2, 3, 4], [1, 2]]),
      (i) => i.addItemsAsync([[1, 2, 3, 4], [1, 2]])],
    ['addItems of the wrong width', (i) => i.addItems([[1, 2]]), (i) => i.addItemsAsync([[1, 2]])],
    ['addItems with too few ids', (i) => i.addItems([[1, 2, 3, 4], [4, 3, 2, 1]], [7]),
      (i) => i.addItemsAsync([[1, 2, 3, 4], [4, 3, 2, 1]], [7])],
    ['addItems with an id that is not a number', (i) => i.addItems([[1, 2, 3, 4]], ['7']),
      (i) => i.addItemsAsync([[1, 2, 3, 4]], ['7'])],
    ['addItems of an empty batch', (i) => i.addItems([]), (i) => i.addItemsAsync([])],
    ['addItems of a value Float8 cannot hold', () => plain.addItems([[0.5, 3]]),
      () => plain.addItemsAsync([[0.5, 3]])],
    ['query without a vector', (i) => i.query(), (i) => i.queryAsync()],
    ['query of a string', (i) => i.query('abcd'), (i) => i.queryAsync('abcd')],
    ['query of the wrong width', (i) => i.query([1, 2]), (i) => i.queryAsync([1, 2])],
    ['query of a batch of the wrong width', (i) => i.query([[1, 2]]),
      (i) => i.queryAsync([[1, 2]])],
    ['query of an empty batch', (i) => i.query([]), (i) => i.queryAsync([])],
    ['query of a batch with a number', (i) => i.query([[1, 2, 3, 4], 5]),
      (i) => i.queryAsync([[1, 2, 3, 4], 5])],
    ['query of a ragged batch', (i) => i.query([[1, 2, 3, 4], [1]]),
      (i) => i.queryAsync([[1, 2, 3, 4], [1]])],
    ['query with k above the elements', (i) => i.query([1, 2, 3, 4], 4),
      (i) => i.queryAsync([1, 2, 3, 4], 4)],
    ['query of a batch with k above the elements', (i) => i.query([[1, 2, 3, 4]], 9),
      (i) => i.queryAsync([[1, 2, 3, 4]], 9)],
    ['query with ef below k', (i) => i.query([1, 2, 3, 4], 3, 1, 2),
      (i) => i.queryAsync([1, 2, 3, 4], 3, { ef: 2 })],
    ['query with a negative k', (i) => i.query([1, 2, 3, 4], -1),
      (i) => i.queryAsync([1, 2, 3, 4], -1)],
    ['query of a value Float8 cannot hold', () => plain.query([0.5, 3]),
      () => plain.queryAsync([0.5, 3])],
    ['saveIndex without a path', (i) => i.saveIndex(), (i) => i.saveIndexAsync()],
    ['saveIndex to a path with a null byte', (i) => i.saveIndex('a\0b'),
      (i) => i.saveIndexAsync('a\0b')],
    ['saveIndex into a folder that does not exist', (i) => i.saveIndex(path.join(dir, 'no', 'x')),
      (i) => i.saveIndexAsync(path.join(dir, 'no', 'x'))],
    ['loadIndex without a path', () => Index.loadIndex(), () => Index.loadIndexAsync()],
    ['loadIndex of a missing file', () => Index.loadIndex(path.join(dir, 'none')),
      () => Index.loadIndexAsync(path.join(dir, 'none'))],
    ['loadIndex of a folder', () => Index.loadIndex(dir), () => Index.loadIndexAsync(dir)],
    ['loadIndex of a path with a null byte', () => Index.loadIndex('a\0b'),
      () => Index.loadIndexAsync('a\0b')],
    ['loadIndex expecting another storage type',
      () => Index.loadIndex(file, { storageDataType: StorageDataType.E4M3, space: Space.Euclidean }),
      () => Index.loadIndexAsync(file, { storageDataType: StorageDataType.E4M3,
        space: Space.Euclidean })],
    ['loadIndex expecting another space', () => Index.loadIndex(file, { space: Space.Euclidean }),
      () => Index.loadIndexAsync(file, { space: Space.Euclidean })],
    ['loadIndex expecting other dimensions', () => Index.loadIndex(file, { numDimensions: 5 }),
      () => Index.loadIndexAsync(file, { numDimensions: 5 })],
    ['loadIndex with an option that is not a number',
      () => Index.loadIndex(file, { numDimensions: 'four' }),
      () => Index.loadIndexAsync(file, { numDimensions: 'four' })],
    ['loadIndex of a bare body without options', () => Index.loadIndex(bare),
      () => Index.loadIndexAsync(bare)],
    ['loadIndex of a bare body with an unknown storage type',
      () => Index.loadIndex(bare, { numDimensions: 4, storageDataType: 3 }),
      () => Index.loadIndexAsync(bare, { numDimensions: 4, storageDataType: 3 })],
    ['loadIndex of a bare body of another storage type',
      () => Index.loadIndex(bare, { numDimensions: 4, space: Space.Cosine }),
      () => Index.loadIndexAsync(bare, { numDimensions: 4, space: Space.Cosine })],
    ['fromBuffer without a buffer', () => Index.fromBuffer(), () => Index.fromBufferAsync()],
    ['fromBuffer of a string', () => Index.fromBuffer('bytes'),
      () => Index.fromBufferAsync('bytes')],
    ['fromBuffer of three bytes', () => Index.fromBuffer(Buffer.from('BRO')),
      () => Index.fromBufferAsync(Buffer.from('BRO'))],
    ['fromBuffer of a bare body without options',
      () => Index.fromBuffer(fs.readFileSync(bare)), () => Index.fromBufferAsync(fs.readFileSync(bare))],
    ['fromBuffer expecting another space',
      () => Index.fromBuffer(fs.readFileSync(file), { space: Space.InnerProduct }),
      () => Index.fromBufferAsync(fs.readFileSync(file), { space: Space.InnerProduct })],
  ];
  for (const [name, syncCall, asyncCall] of cases) {
    const expected = returned(() => syncCall(make()));
    assert.ok(expected.error, `${name}: the synchronous form should fail`);
    const promise = returned(() => asyncCall(make()));
    assert.ok(promise.value instanceof Promise, `${name}: the asynchronous form must not throw`);
    const got = await settled(promise.value);
    assert.equal(got.error, expected.error, name);
    assert.equal(got.message, expected.message, name);
  }

  // Options that only the asynchronous forms take.
  const index = make();
  const asyncOnly = [
    [() => index.queryAsync([1, 2, 3, 4], 1, 5), "queryAsync() expected 'options' to be an object"],
    [() => index.queryAsync([1, 2, 3, 4], 1, { signal: {} }),
      "queryAsync() expected 'signal' to be an AbortSignal"],
    [() => index.addItemsAsync([[1, 2, 3, 4]], null, { signal: null }),
      "addItemsAsync() expected 'signal' to be an AbortSignal"],
    [() => index.addItemsAsync([[1, 2, 3, 4]], null, { onProgress: 'yes' }),
      "addItemsAsync() expected 'onProgress' to be a function"],
    [() => index.saveIndexAsync(path.join(dir, 'x.bin'), 'fast'),
      "saveIndexAsync() expected 'options' to be an object"],
    [() => index.toBufferAsync({ signal: 7 }), "toBufferAsync() expected 'signal' to be an AbortSignal"],
    [() => Index.loadIndexAsync(file, { onProgress: {} }),
      "loadIndexAsync() expected 'onProgress' to be a function"],
    [() => Index.fromBufferAsync(fs.readFileSync(file), true),
      "fromBufferAsync() expected 'options' to be an object"],
  ];
  for (const [call, message] of asyncOnly) {
    const got = await settled(call());
    assert.equal(got.error, TypeError, message);
    assert.equal(got.message, message);
  }
  assert.equal(index.numElements, 3, 'nothing refused was added');
});

test('calls on one index take effect in the order they are made', async () => {
  const [sync, async] = twins();
  const first = randomVectors(300, 12, 1);
  const second = randomVectors(300, 12, 2);
  const query = first[7];
  // Nothing awaited: every call is made before any of them has run.
  const settledOrder = [];
  const track = (name, promise) => promise.then((value) => {
    settledOrder.push(name);
    return value;
  });
  const queryBefore = track('query before', async.queryAsync(query, 3).catch((error) => error));
  const add1 = track('add 1', async.addItemsAsync(first, undefined, { numThreads: 1 }));
  const bytes1 = track('bytes 1', async.toBufferAsync());
  const add2 = track('add 2', async.addItemsAsync(second, undefined, { numThreads: 1 }));
  const bytes2 = track('bytes 2', async.toBufferAsync());
  const queryAfter = track('query after', async.queryAsync(query, 3));

  // The empty index had nothing to find.
  const before = await queryBefore;
  assert.equal(before.message, returned(() => sync.query(query, 3)).message);
  sync.addItems(first, undefined, 1);
  const expected1 = sync.toBuffer();
  sync.addItems(second, undefined, 1);
  assert.deepEqual(await add1, first.map((_, i) => i));
  assert.deepEqual(await bytes1, expected1);
  assert.deepEqual(await add2, second.map((_, i) => 300 + i));
  assert.deepEqual(await bytes2, sync.toBuffer());
  assert.deepEqual(await queryAfter, sync.query(query, 3));
  // Operations that need the index alone end in the order they were asked for.
  assert.deepEqual(settledOrder.filter((name) => !name.startsWith('query')),
    ['add 1', 'bytes 1', 'add 2', 'bytes 2']);
});

test('a synchronous call waits for the asynchronous calls made before it', async () => {
  const [sync, async] = twins({ maxElements: 1 });
  const rows = randomVectors(2000, 12, 3);
  const adding = async.addItemsAsync(rows, undefined, { numThreads: 2 });
  // Counts are safe to read beside the work and are not waited for; they never run ahead of it.
  assert.ok(async.numElements <= rows.length);
  assert.equal(async.numDimensions, 12);
  // Every method that uses the graph waits, here for the whole batch.
  assert.equal(async.length, rows.length);
  assert.equal(async.numElements, rows.length);
  assert.deepEqual((await adding).length, rows.length);

  // And a change made synchronously is not seen by the searches asked for before it.
  sync.addItems(rows, undefined, 1);
  const probe = randomVectors(1, 12, 4)[0];
  const pending = async.queryAsync(probe, 1);
  async.addItem(probe, 5000);
  assert.notDeepEqual((await pending).neighbors, [5000]);
  assert.deepEqual(async.query(probe, 1).neighbors, [5000]);
});

test('searches asked for during a long batch run in its pauses and see whole rows', async () => {
  const dims = 16;
  const rows = randomVectors(12000, dims, 8);
  const index = new Index({ space: Space.Euclidean, numDimensions: dims, M: 8,
    efConstruction: 100 });
  index.addItems(rows.slice(0, 200), undefined, 1);
  let batchDone = false;
  // Ids of their own: automatic ones follow the order in which the workers reach rows.
  const ids = rows.map((_, i) => i).slice(200);
  const batch = index.addItemsAsync(rows.slice(200), ids, { numThreads: 2 })
    .then((ids) => {
      batchDone = true;
      return ids;
    });
  const queries = randomVectors(40, dims, 9);
  const results = [];
  let duringBatch = 0;
  for (const query of queries) {
    const result = await index.queryAsync(query, 5, { ef: 30 });
    if (!batchDone) duringBatch++;
    results.push([query, result]);
  }
  await batch;
  assert.ok(duringBatch > 0, 'no search ran while the batch did');
  // Every answer is a set of stored rows at their true distances, nearest first.
  for (const [query, { neighbors, distances }] of results) {
    assert.equal(neighbors.length, 5);
    neighbors.forEach((id, i) => {
      assert.equal(distances[i], index.getDistance(query, rows[id]));
      if (i > 0) assert.ok(distances[i] >= distances[i - 1]);
    });
  }
});

test('the event loop keeps turning while a long build runs', async () => {
  const rows = randomVectors(30000, 24, 10);
  const index = new Index({ space: Space.Euclidean, numDimensions: 24, efConstruction: 100 });
  let ticks = 0;
  let last = performance.now();
  let longestGap = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    longestGap = Math.max(longestGap, now - last);
    last = now;
    ticks++;
  }, 5);
  const start = performance.now();
  const building = index.addItemsAsync(rows, undefined, { numThreads: 2 });
  // Reading the rows took the thread; from here on only the native threads work.
  last = performance.now();
  longestGap = 0;
  await building;
  const elapsed = performance.now() - start;
  clearInterval(timer);
  assert.equal(index.numElements, rows.length);
  assert.ok(elapsed > 200, `the build took only ${elapsed} ms; make it longer`);
  assert.ok(ticks >= elapsed / 50, `${ticks} ticks in ${elapsed} ms`);
  assert.ok(longestGap < 200, `the timer waited ${longestGap} ms`);
});

test('an aborted signal rejects at every stage, keeping what was done', async (t) => {
  const dims = 16;
  const rows = randomVectors(20000, dims, 11);

  await t.test('an aborted signal rejects before anything is done', async () => {
    const index = new Index({ space: Space.Euclidean, numDimensions: dims });
    const reason = new Error('not wanted');
    const signal = AbortSignal.abort(reason);
    for (const call of [() => index.addItemsAsync(rows.slice(0, 10), null, { signal }),
      () => index.queryAsync(rows[0], 1, { signal }), () => index.toBufferAsync({ signal }),
      () => index.saveIndexAsync('never-written.bin', { signal }),
      () => Index.fromBufferAsync(index.toBuffer(), { signal }),
      () => Index.loadIndexAsync('never-read.bin', { signal })]) {
      assertAbortError(await settled(call()), reason, call.toString());
    }
    assert.equal(index.numElements, 0);
    assert.ok(!fs.existsSync('never-written.bin'));
  });

  await t.test('waiting calls reject at once, and never run', async () => {
    const index = new Index({ space: Space.Euclidean, numDimensions: dims, efConstruction: 100 });
    const controller = new AbortController();
    const { signal } = controller;
    const running = index.addItemsAsync(rows, null, { numThreads: 2 });
    const waitingAdd = index.addItemsAsync(rows.slice(0, 10), [90001, 90002, 90003, 90004, 90005,
      90006, 90007, 90008, 90009, 90010], { signal });
    const waitingQuery = index.queryAsync(rows[0], 1, { signal });
    const waitingSave = index.toBufferAsync({ signal });
    let runningDone = false;
    running.then(() => {
      runningDone = true;
    });
    await sleep(20);
    controller.abort();
    for (const waiting of [waitingAdd, waitingQuery, waitingSave]) {
      assertAbortError(await settled(waiting), signal.reason, 'waiting');
    }
    assert.equal(runningDone, false, 'the waiting calls rejected only after the batch ahead');
    assert.equal((await running).length, rows.length);
    assert.equal(index.has(90001), false);
    assert.equal(index.numElements, rows.length);
  });

  await t.test('a running batch stops at the next row and keeps the rows added', async () => {
    const index = new Index({ space: Space.Euclidean, numDimensions: dims, efConstruction: 100 });
    const controller = new AbortController();
    const reason = { why: 'enough' };
    let progressSeen = 0;
    const outcome = await settled(index.addItemsAsync(rows, null, {
      numThreads: 2,
      signal: controller.signal,
      onProgress: (done) => {
        progressSeen = done;
        if (done > 0) controller.abort(reason);
      },
    }));
    assertAbortError(outcome, reason, 'running batch');
    const kept = index.numElements;
    assert.ok(kept >= progressSeen && kept > 0 && kept < rows.length, `kept ${kept}`);
    // Row r has id r. Every row kept is whole: its vector reads back and it is its own nearest.
    const keptIds = rows.map((_, id) => id).filter((id) => index.has(id));
    assert.equal(keptIds.length, kept);
    for (const id of [keptIds[0], keptIds[Math.floor(kept / 2)], keptIds.at(-1)]) {
      assert.deepEqual(index.getVector(id), rows[id].map(Math.fround));
      assert.equal(index.query(rows[id], 1, 1, 50).neighbors[0], id);
    }
    assert.equal(index.length, kept);
    // The index goes on; the stopped batch had taken the ids of all its rows.
    assert.deepEqual(await index.addItemsAsync(rows.slice(0, 3)),
      [rows.length, rows.length + 1, rows.length + 2]);
  });

  await t.test('an abort after the work is done changes nothing', async () => {
    const index = new Index({ space: Space.Euclidean, numDimensions: dims });
    const controller = new AbortController();
    const ids = await index.addItemsAsync(rows.slice(0, 20), null, { signal: controller.signal });
    controller.abort();
    assert.equal(ids.length, 20);
    const result = index.queryAsync(rows[3], 1, { signal: controller.signal });
    assertAbortError(await settled(result), controller.signal.reason, 'aborted before the call');
    assert.equal(index.numElements, 20);
  });

  await t.test('a running search or load rejects at once; a running save runs to its end',
    async () => {
      const dir = tempDir(t);
      const index = new Index({ space: Space.Euclidean, numDimensions: dims });
      index.addItems(rows.slice(0, 3000));
      const bytes = index.toBuffer();
      const controller = new AbortController();
      const { signal } = controller;
      const file = path.join(dir, 'saved.bin');
      const batch = index.queryAsync(rows.slice(0, 3000), 10, { signal, numThreads: 1 });
      const loading = Index.fromBufferAsync(bytes, { signal });
      controller.abort();
      assertAbortError(await settled(batch), signal.reason, 'running batch query');
      assertAbortError(await settled(loading), signal.reason, 'running load');
      // A save with nothing ahead of it starts at once (the batch above may still be running).
      const alone = Index.fromBuffer(bytes);
      const second = new AbortController();
      const saving = alone.saveIndexAsync(file, { signal: second.signal });
      second.abort();
      assert.deepEqual(await settled(saving), { value: undefined });
      assert.deepEqual(fs.readFileSync(file), bytes);
    });

  await t.test('one signal serves many calls and keeps no listener once they settle', async () => {
    const index = new Index({ space: Space.Euclidean, numDimensions: dims });
    index.addItems(rows.slice(0, 100));
    const controller = new AbortController();
    const listeners = [];
    const { signal } = controller;
    const add = signal.addEventListener.bind(signal);
    const remove = signal.removeEventListener.bind(signal);
    signal.addEventListener = (type, listener, options) => {
      listeners.push(listener);
      add(type, listener, options);
    };
    signal.removeEventListener = (type, listener, options) => {
      listeners.splice(listeners.indexOf(listener), 1);
      remove(type, listener, options);
    };
    await Promise.all(rows.slice(0, 50).map((row) => index.queryAsync(row, 1, { signal })));
    assert.equal(listeners.length, 0);
  });
});

test('onProgress reports the rows of a batch and the bytes of a load', async (t) => {
  const dims = 16;
  const rows = randomVectors(20000, dims, 12);
  const index = new Index({ space: Space.Euclidean, numDimensions: dims, efConstruction: 100 });
  const calls = [];
  const ids = await index.addItemsAsync(rows, undefined, {
    numThreads: 2,
    onProgress: (done, total) => calls.push([done, total, performance.now(),
      index.numElements]),
  });
  assert.equal(ids.length, rows.length);
  assert.ok(calls.length >= 2, `${calls.length} calls`);
  assert.deepEqual(calls.at(-1).slice(0, 2), [rows.length, rows.length]);
  for (let i = 0; i < calls.length; i++) {
    const [done, total, at, elements] = calls[i];
    assert.equal(total, rows.length);
    assert.ok(done <= elements, 'rows done are stored');
    if (i === 0) continue;
    assert.ok(done >= calls[i - 1][0], 'never backwards');
    // At most every 100 ms, except the last call, made once everything is done.
    if (i < calls.length - 1) assert.ok(at - calls[i - 1][2] >= 95, `${at - calls[i - 1][2]} ms`);
  }

  const bytes = index.toBuffer();
  const file = path.join(tempDir(t), 'index.bin');
  fs.writeFileSync(file, bytes);
  for (const load of [(options) => Index.fromBufferAsync(bytes, options),
    (options) => Index.loadIndexAsync(file, options)]) {
    const loadCalls = [];
    const loaded = await load({ onProgress: (done, total) => loadCalls.push([done, total]) });
    assert.equal(loaded.numElements, rows.length);
    assert.deepEqual(loadCalls.at(-1), [bytes.length, bytes.length]);
    assert.ok(loadCalls.every(([done, total]) => total === bytes.length && done <= total));
  }

  // A callback that throws stops the batch, which rejects with what it threw.
  const failing = new Index({ space: Space.Euclidean, numDimensions: dims, efConstruction: 100 });
  const thrown = new RangeError('no more');
  const outcome = await settled(failing.addItemsAsync(rows, undefined, {
    numThreads: 2,
    onProgress: () => {
      throw thrown;
    },
  }));
  assert.equal(outcome.thrown, thrown);
  assert.ok(failing.numElements < rows.length);
  assert.equal(failing.length, failing.numElements);
  const loadOutcome = await settled(Index.fromBufferAsync(bytes, { onProgress: () => {
    throw thrown;
  } }));
  assert.equal(loadOutcome.thrown, thrown);
});

test('many searches at once give the answers of the synchronous searches', async () => {
  const dims = 32;
  const index = new Index({ space: Space.Cosine, numDimensions: dims });
  index.addItems(randomVectors(3000, dims, 13));
  const queries = randomVectors(3000, dims, 14);
  const answers = await Promise.all(queries.map((query) => index.queryAsync(query, 10,
    { ef: 20 })));
  answers.forEach((answer, i) => assert.deepEqual(answer, index.query(queries[i], 10, 1, 20)));
});

test('single searches asked for between changes see exactly the changes made before them',
  async () => {
    const dims = 12;
    const [sync, async] = twins();
    // The first add is long enough that every later call is asked for while it runs, so that
    // the searches of each stage wait together behind the changes before them.
    const stages = [2000, 200, 200].map((rows, stage) => randomVectors(rows, dims, 40 + stage));
    const queries = randomVectors(150, dims, 50);
    const typed = queries.map((query) => Float32Array.from(query));
    // Two allowed ids and k 5: every row is padded with -1.
    const few = { allow: [3, 2050] };
    const searchOptions = (q) => (q % 2 ? few : { ef: 20 });
    // What the searches after each stage find, computed first.
    const expected = [];
    for (const rows of stages) {
      sync.addItems(rows, undefined, 1);
      for (let q = 0; q < queries.length; q++) {
        expected.push(sync.query(queries[q], 5, 1, 20));
        expected.push(sync.search(typed[q], 5, searchOptions(q)));
      }
    }
    // Then every call in one loop, nothing awaited. toBufferAsync after each add lends nothing to
    // the searches behind it, so they see all of the add.
    const searches = [];
    const changes = [];
    for (const rows of stages) {
      changes.push(async.addItemsAsync(rows, undefined, { numThreads: 1 }));
      changes.push(async.toBufferAsync());
      for (let q = 0; q < queries.length; q++) {
        searches.push(async.queryAsync(queries[q], 5, { ef: 20 }));
        searches.push(async.searchAsync(typed[q], 5, searchOptions(q)));
      }
    }
    const answers = await Promise.all(searches);
    answers.forEach((answer, i) => assert.deepEqual(answer, expected[i], `search ${i}`));
    assert.ok(expected.some((found) => found.neighbors instanceof Float64Array &&
      found.neighbors.includes(-1)), 'some rows were padded');
    assert.deepEqual((await Promise.all(changes)).at(-1), sync.toBuffer());
  });

test('synchronous calls from getters and callbacks wait without deadlock', async () => {
  const dims = 8;
  const rows = randomVectors(6000, dims, 15);
  const index = new Index({ space: Space.Euclidean, numDimensions: dims, efConstruction: 80 });
  index.addItems(rows.slice(0, 100), undefined, 1);
  // A getter of a row being read calls into the index, synchronously and not.
  const seen = [];
  const batch = rows.slice(0, 3).map((row) => row.slice());
  Object.defineProperty(batch[1], 0, {
    get() {
      seen.push(index.query(rows[5], 1).neighbors[0]);
      seen.push(index.queryAsync(rows[6], 1));
      return rows[1][0];
    },
  });
  const answer = await index.queryAsync(batch, 1);
  assert.deepEqual(answer, index.query(rows.slice(0, 3), 1));
  assert.equal(seen[0], 5);
  assert.deepEqual((await seen[1]).neighbors, [6]);

  // A synchronous batch that reached the index first: an insertion asked for by a getter of one
  // of its rows waits for it.
  const probe = rows[7].map((value) => value + 1e-3);
  let added = null;
  // Many rows after the getter's: an insertion not held back would be done before the last.
  const search = rows.slice(0, 4000).map((row) => row.slice());
  search.push(probe);
  Object.defineProperty(search[0], 0, {
    get() {
      if (added === null) added = index.addItemsAsync([probe], [777777]);
      return rows[0][0];
    },
  });
  const before = index.query(search, 1, 2);
  assert.deepEqual(before.neighbors.at(-1), [7]);
  assert.deepEqual(await added, [777777]);
  assert.deepEqual(index.query(probe, 1).neighbors, [777777]);

  // From onProgress: a call that waits sees the whole batch; one that does not, part of it.
  const lengths = [];
  await index.addItemsAsync(rows.slice(100), null, {
    numThreads: 1,
    onProgress: (done, total) => {
      if (done < total && lengths.length === 0) lengths.push(index.numElements, index.length);
    },
  });
  assert.equal(lengths.length, 2, 'onProgress was called during the batch');
  assert.ok(lengths[0] <= rows.length + 1);
  assert.equal(lengths[1], rows.length + 1);
});

test('addAsync and searchAsync give what add and search give, and fail as they fail', async () => {
  const dims = 12;
  const flat = Float32Array.from(randomVectors(600, dims, 16).flat());
  const [sync, async] = twins();
  // One thread builds the same graph both ways; ids come back as a Float64Array.
  const given = Float64Array.from({ length: 100 }, (_, i) => 1000 + i);
  assert.deepEqual(await async.addAsync(flat.subarray(0, 100 * dims), { ids: given, numThreads: 1 }),
    sync.add(flat.subarray(0, 100 * dims), { ids: given, numThreads: 1 }));
  const rows = Array.from({ length: 500 }, (_, r) => flat.slice((100 + r) * dims,
    (101 + r) * dims));
  assert.deepEqual(await async.addAsync(rows, { numThreads: 1 }), sync.add(rows, { numThreads: 1 }));
  assert.deepEqual(await async.toBufferAsync(), sync.toBuffer());

  const queries = flat.subarray(0, 40 * dims);
  const single = flat.subarray(7 * dims, 8 * dims);
  for (const options of [undefined, { ef: 30 }, { allow: [1003, 1005, 7, 9] },
    { deny: new IdSet([1007, 1008]), ef: 20, numThreads: 2 }, { allow: null }]) {
    const label = JSON.stringify(options);
    assert.deepEqual(await async.searchAsync(single, 3, options), sync.search(single, 3, options),
      label);
    assert.deepEqual(await async.searchAsync(queries, 5, options), sync.search(queries, 5, options),
      label);
  }

  const detached = new Float32Array(dims);
  structuredClone(detached.buffer, { transfer: [detached.buffer] });
  const cases = [
    // [name, synchronous call, asynchronous call]
    ['add without vectors', (i) => i.add(), (i) => i.addAsync()],
    ['add of a Float64Array', (i) => i.add(new Float64Array(dims)),
      (i) => i.addAsync(new Float64Array(dims))],
    ['add of rows that are not Float32Arrays', (i) => i.add([new Float32Array(dims), [1]]),
      (i) => i.addAsync([new Float32Array(dims), [1]])],
    ['add of a length not a multiple of the width', (i) => i.add(new Float32Array(dims + 1)),
      (i) => i.addAsync(new Float32Array(dims + 1))],
    ['add of rows of unequal lengths', (i) => i.add([new Float32Array(dims), new Float32Array(3)]),
      (i) => i.addAsync([new Float32Array(dims), new Float32Array(3)])],
    ['add of a detached buffer', (i) => i.add(detached), (i) => i.addAsync(detached)],
    ['add with options that are not an object', (i) => i.add(flat.subarray(0, dims), 'x'),
      (i) => i.addAsync(flat.subarray(0, dims), 'x')],
    ['add with null options', (i) => i.add(flat.subarray(0, dims), null),
      (i) => i.addAsync(flat.subarray(0, dims), null)],
    ['add with ids of another kind', (i) => i.add(flat.subarray(0, dims), { ids: flat }),
      (i) => i.addAsync(flat.subarray(0, dims), { ids: flat })],
    ['add with a negative id', (i) => i.add(flat.subarray(0, dims), { ids: [-1] }),
      (i) => i.addAsync(flat.subarray(0, dims), { ids: [-1] })],
    ['add with too many ids', (i) => i.add(flat.subarray(0, dims), { ids: [1, 2] }),
      (i) => i.addAsync(flat.subarray(0, dims), { ids: [1, 2] })],
    ['add with a numThreads that is not a number',
      (i) => i.add(flat.subarray(0, dims), { numThreads: '2' }),
      (i) => i.addAsync(flat.subarray(0, dims), { numThreads: '2' })],
    ['search without queries', (i) => i.search(), (i) => i.searchAsync()],
    ['search of rows of the wrong width', (i) => i.search([new Float32Array(3)]),
      (i) => i.searchAsync([new Float32Array(3)])],
    ['search with a k that is not a number', (i) => i.search(single, '3'),
      (i) => i.searchAsync(single, '3')],
    ['search with k above the elements', (i) => i.search(single, 5000),
      (i) => i.searchAsync(single, 5000)],
    ['search with ef below k', (i) => i.search(single, 5, { ef: 2 }),
      (i) => i.searchAsync(single, 5, { ef: 2 })],
    ['search with a negative k', (i) => i.search(single, -1), (i) => i.searchAsync(single, -1)],
    ['search with both allow and deny', (i) => i.search(single, 1, { allow: [1], deny: [2] }),
      (i) => i.searchAsync(single, 1, { allow: [1], deny: [2] })],
    ['search with an allow-list of strings', (i) => i.search(single, 1, { allow: ['1'] }),
      (i) => i.searchAsync(single, 1, { allow: ['1'] })],
  ];
  for (const [name, syncCall, asyncCall] of cases) {
    const expected = returned(() => syncCall(sync));
    assert.ok(expected.error, `${name}: the synchronous form should fail`);
    const got = await settled(asyncCall(async));
    assert.equal(got.error, expected.error, name);
    assert.equal(got.message, expected.message, name);
  }
  for (const [call, message] of [
    [() => async.searchAsync(single, 1, { filter: () => true }), "searchAsync() cannot take " +
      "'options.filter': a filter function runs on the calling thread; give 'allow' or 'deny', " +
      'or use search()'],
    [() => async.addAsync(flat.subarray(0, dims), { onProgress: 1 }),
      "addAsync() expected 'onProgress' to be a function"],
    [() => async.searchAsync(single, 1, { signal: 'now' }),
      "searchAsync() expected 'signal' to be an AbortSignal"],
  ]) {
    const got = await settled(call());
    assert.equal(got.error, TypeError, message);
    assert.equal(got.message, message);
  }
  assert.equal(async.numElements, sync.numElements, 'nothing refused was added');
});

test('addAsync stops at the next row when aborted, and lets searches in between', async () => {
  const dims = 16;
  const flat = Float32Array.from(randomVectors(20000, dims, 17).flat());
  const index = new Index({ space: Space.Euclidean, numDimensions: dims, efConstruction: 100 });
  index.add(flat.subarray(0, 100 * dims), { numThreads: 1 });
  const controller = new AbortController();
  let progress = 0;
  // On one thread, so that it outlasts the searches below on any machine.
  const adding = settled(index.addAsync(flat.subarray(100 * dims), {
    numThreads: 1,
    signal: controller.signal,
    onProgress: (done, total) => {
      progress = done;
      assert.equal(total, 19900);
    },
  }));
  // Searches asked for meanwhile are answered before the batch ends.
  let answered = 0;
  while (progress < 2000 && answered < 1000) {
    const { neighbors, rows, k } = await index.searchAsync(flat.subarray(0, dims), 1);
    assert.deepEqual([neighbors[0], rows, k], [0, 1, 1]);
    answered++;
  }
  controller.abort();
  const outcome = await adding;
  assertAbortError(outcome, controller.signal.reason, 'addAsync');
  assert.ok(answered > 0);
  const kept = index.numElements;
  assert.ok(kept > 100 && kept < 20000, `kept ${kept}`);
  assert.equal(index.length, kept);
});
