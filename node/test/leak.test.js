'use strict';

// Dropped indexes give their memory back. A child process (node --expose-gc, this same file)
// creates, fills, queries, saves (toBuffer and a file), loads (fromBuffer and loadIndex) and drops
// 1,000 small indexes of every storage type and space, letting the event loop turn after each
// lifecycle as a program serving requests would. Resident memory, settled by collections every
// 100 lifecycles, must not grow from the early checkpoints to the late ones, and must never run
// far ahead of it in between: the collector has to learn from each index how much native memory
// it holds.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

const ITERATIONS = 1000;
const CHECKPOINT = 100;
const MiB = 1024 * 1024;
// Settled resident memory varies by up to 40 MiB from one checkpoint to the next, as the C
// library keeps freed memory (up to its trim threshold, at most 64 MiB) instead of returning it.
// The highest of the first three checkpoints is therefore compared with the lowest of the last
// three, allowing that threshold: a graph that is never freed holds 2.5 MiB, so a leaked graph
// per lifecycle grows by gigabytes.
const END_MARGIN = 64 * MiB;
// How far resident memory may run ahead of the first checkpoint between collections. Without
// the native memory reported to the collector, it ran more than 1 GiB ahead.
const PEAK_MARGIN = 200 * MiB;

async function child() {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const { Index, StorageDataType } = require('../..');

  const dims = 8;
  const rows = Array.from({ length: 40 }, (_, r) =>
    Array.from({ length: dims }, (_, c) => ((r * 7 + c * 3) % 11) / 11 - 0.5));
  const storageTypes = [StorageDataType.Float32, StorageDataType.Float8, StorageDataType.E4M3];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-node-leak-'));
  const file = path.join(dir, 'index.bin');
  const turn = () => new Promise((resolve) => setImmediate(resolve));
  // Collects, lets the deferred finalizers of the collected indexes run, and collects again.
  const settle = async () => {
    for (let round = 0; round < 3; round++) {
      global.gc();
      await turn();
    }
    return process.memoryUsage().rss;
  };

  const settled = [];
  let peak = 0;
  try {
    for (let i = 0; i < ITERATIONS; i++) {
      const index = new Index({ space: i % 3, numDimensions: dims,
        storageDataType: storageTypes[Math.floor(i / 3) % 3], M: 8, efConstruction: 40 });
      index.addItems(rows);
      index.markDeleted(5);
      const expected = index.query(rows[3], 5).neighbors;
      index.query(rows.slice(0, 10), 3);
      const buffer = index.toBuffer();
      index.saveIndex(file);
      const fromBuffer = Index.fromBuffer(buffer);
      const fromFile = Index.loadIndex(file);
      if (String(fromBuffer.query(rows[3], 5).neighbors) !== String(expected) ||
          String(fromFile.query(rows[3], 5).neighbors) !== String(expected)) {
        throw new Error(`iteration ${i}: a loaded index answers differently`);
      }
      fromFile.addItem(rows[0], 1000);
      await turn();
      if ((i + 1) % CHECKPOINT === 0) settled.push(await settle());
      if (settled.length > 0) peak = Math.max(peak, process.memoryUsage().rss);
    }
    const first = settled[0];
    const warm = Math.max(...settled.slice(0, 3));
    const end = Math.min(...settled.slice(-3));
    process.stdout.write(JSON.stringify({ first, warm, peak, end }));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === 'child') {
  child().catch((error) => {
    process.stderr.write(`${error.stack}\n`);
    process.exitCode = 1;
  });
} else {
  test('resident memory stays flat over 1,000 index lifecycles', () => {
    const run = spawnSync(process.execPath, ['--expose-gc', __filename, 'child'],
      { encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, run.stderr);
    const { first, warm, peak, end } = JSON.parse(run.stdout);
    const mib = (bytes) => `${(bytes / MiB).toFixed(1)} MiB`;
    const seen = `first checkpoint ${mib(first)}, highest early ${mib(warm)}, peak ${mib(peak)}, ` +
      `lowest late ${mib(end)}`;
    assert.ok(end - warm <= END_MARGIN, `resident memory grew: ${seen}`);
    assert.ok(peak - first <= PEAK_MARGIN, `resident memory ran ahead of collection: ${seen}`);
  });
}
