'use strict';

// The typed-array methods against the same work in C++ on vectors already in native memory
// (bench/borrowed_rows_bench.cc, through the Index interface), so that what the binding costs is
// visible:
//   - add() of Fashion-MNIST from one Float32Array against the C++ build of the same floats, and
//     the JavaScript heap the call grows;
//   - one 16-dimension query on 10,000 vectors at ef 10, k 10: search() of a one-row
//     Float32Array, query() of a plain array, and the C++ searchRows call;
//   - a batch of 10,000 such queries on one thread: search() against the C++ call; the difference
//     is the binding's reading and the building of the result objects.
//
//   node --expose-gc bench/typed_arrays_bench.js [--quick] [--threads=N]
//
// Run by bench/fashion_mnist.js after its own figures (npm run bench); builds its C++ program in
// build-bench.

const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { execFileSync } = require('child_process');
const { Index, Space } = require('..');

const ROOT = path.join(__dirname, '..');
const NATIVE = path.join(ROOT, 'build-bench', 'borrowed_rows_bench');
const DATA_DIR = '/usr/share/datasets/fashion-mnist';
const K = 10;
const EF = 10;

const quick = process.argv.includes('--quick');
const threadsArg = process.argv.find((arg) => arg.startsWith('--threads='));
const threads = threadsArg ? Number(threadsArg.split('=')[1])
  : (os.availableParallelism ? os.availableParallelism() : os.cpus().length);

// Runs the C++ program, built (or brought up to date) in build-bench first.
function nativeProgram() {
  const build = path.join(ROOT, 'build-bench');
  execFileSync('cmake', ['-S', ROOT, '-B', build, '-DCMAKE_BUILD_TYPE=Release',
    '-DBRONTEL_BUILD_BENCHMARKS=ON'], { stdio: 'ignore' });
  execFileSync('cmake', ['--build', build, '--parallel', '4', '--target', 'borrowed_rows_bench'],
    { stdio: 'ignore' });
  return (...args) => execFileSync(NATIVE, args.map(String)).toString().trim().split(' ')
    .map(Number);
}

// IDX image files: magic 0x00000803, count, rows, columns (big-endian), then unsigned bytes.
function fashionMnist(limit) {
  const bytes = zlib.gunzipSync(fs.readFileSync(path.join(DATA_DIR, 'train-images-idx3-ubyte.gz')));
  if (bytes.readUInt32BE(0) !== 0x803) throw new Error('not an IDX image file');
  const count = Math.min(bytes.readUInt32BE(4), limit);
  const dims = bytes.readUInt32BE(8) * bytes.readUInt32BE(12);
  return { count, dims, floats: Float32Array.from(bytes.subarray(16, 16 + count * dims)) };
}

function randomFloats(count, seed) {
  let state = seed >>> 0;
  const floats = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    floats[i] = state / 2 ** 32 - 0.5;
  }
  return floats;
}

function writeFloats(dir, name, floats) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, Buffer.from(floats.buffer, floats.byteOffset, floats.byteLength));
  return file;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function nanoseconds(fn) {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start);
}

const fixed = (value, digits) => value.toFixed(digits).padStart(9);

function buildFigures(native, dir) {
  const { count, dims, floats } = fashionMnist(quick ? 10000 : Infinity);
  const file = writeFloats(dir, 'fashion.f32', floats);
  const runs = quick ? 3 : 5;
  const jsSeconds = [];
  const nativeSeconds = [];
  const heapGrowth = [];
  const addOnce = () => {
    const index = new Index({ space: Space.Euclidean, numDimensions: dims, M: 12,
      efConstruction: 200, maxElements: count });
    global.gc();
    const heapBefore = process.memoryUsage().heapUsed;
    let ids;
    jsSeconds.push(nanoseconds(() => { ids = index.add(floats, { numThreads: threads }); }) / 1e9);
    heapGrowth.push(process.memoryUsage().heapUsed - heapBefore);
    if (ids.length !== count || ids[count - 1] !== count - 1) throw new Error('add() lost rows');
  };
  const buildNative = () => nativeSeconds.push(native('build', file, dims, 12, 200, threads)[0]);
  // In alternating order, so that a change in the machine's load touches both alike.
  for (let run = 0; run < runs; run++) {
    if (run % 2 === 0) {
      addOnce();
      buildNative();
    } else {
      buildNative();
      addOnce();
    }
  }
  const js = median(jsSeconds);
  const cpp = median(nativeSeconds);
  console.log(`\n== typed arrays: add() of Fashion-MNIST, ${count} x ${dims} Float32, M 12, ` +
    `efConstruction 200, ${threads} threads (median of ${runs})`);
  console.log(`add(Float32Array)          ${fixed(js, 3)} s`);
  console.log(`C++ addRows, native memory ${fixed(cpp, 3)} s   ratio ${(js / cpp).toFixed(3)}`);
  const growth = Math.max(...heapGrowth) / 1024;
  console.log(`JavaScript heap growth during add(): ${growth.toFixed(0)} ` +
    `KiB at most (the ids come back in a Float64Array of ${(count * 8 / 1024).toFixed(0)} KiB ` +
    'outside the heap)');
}

// Processor time of `fn` in nanoseconds: on a shared machine it leaves out the time spent waiting
// for a core, as the C++ program's figures do.
function processorNanoseconds(fn) {
  const start = process.cpuUsage();
  fn();
  const used = process.cpuUsage(start);
  return (used.user + used.system) * 1000;
}

// [fastest, median] of `repeats` runs of `fn`, each given by `measure`, after one untimed run.
function fastestAndMedian(repeats, fn) {
  fn();
  const samples = Array.from({ length: repeats }, fn).sort((a, b) => a - b);
  return [samples[0], samples[Math.floor(repeats / 2)]];
}

const pair = ([fastest, middle], scale, digits) =>
  `${fixed(fastest * scale, digits)} ${fixed(middle * scale, digits)}`;

function queryFigures(native, dir) {
  const dims = 16;
  const count = 10000;
  const base = randomFloats(count * dims, 1);
  const index = new Index({ space: Space.Euclidean, numDimensions: dims, M: 12,
    efConstruction: 200 });
  index.add(base, { numThreads: 1 });
  const queryCount = 1000;
  const queries = randomFloats(queryCount * dims, 2);
  const rows = Array.from({ length: queryCount },
    (_, q) => Float32Array.from(queries.subarray(q * dims, (q + 1) * dims)));
  const plain = rows.map((row) => Array.from(row));
  const baseFile = writeFloats(dir, 'base16.f32', base);
  const queryFile = writeFloats(dir, 'queries16.f32', queries);
  const repeats = quick ? 11 : 41;

  const options = { ef: EF };
  const perCall = (fn) => fastestAndMedian(repeats,
    () => processorNanoseconds(() => { for (let q = 0; q < queryCount; q++) fn(q); }) / queryCount);
  const searchNs = perCall((q) => index.search(rows[q], K, options));
  const queryNs = perCall((q) => index.query(plain[q], K, 1, EF));
  const nativeNs = native('single', baseFile, dims, queryFile, K, EF, repeats);
  console.log(`\n== typed arrays: one query of ${dims} dimensions on ${count} vectors, ` +
    `k ${K}, ef ${EF}: processor time per call over ${repeats} passes of ${queryCount} queries`);
  console.log('                             fastest    median (us)');
  console.log(`search(Float32Array)       ${pair(searchNs, 1e-3, 2)}`);
  console.log(`query(array of numbers)    ${pair(queryNs, 1e-3, 2)}`);
  console.log(`C++ searchRows, one row    ${pair(nativeNs, 1e-3, 2)}`);
  console.log(`binding's cost per call    ${pair([searchNs[0] - nativeNs[0],
    searchNs[1] - nativeNs[1]], 1e-3, 2)}`);

  const batchCount = 10000;
  const batch = randomFloats(batchCount * dims, 3);
  const batchFile = writeFloats(dir, 'batch16.f32', batch);
  const batchOptions = { ef: EF, numThreads: 1 };
  const searchBatch = (target) => fastestAndMedian(repeats,
    () => processorNanoseconds(() => target.search(batch, K, batchOptions)) / 1e6);
  const batchMs = searchBatch(index);
  const nativeMs = native('batch', baseFile, dims, batchFile, K, EF, repeats);
  const threadedMs = fastestAndMedian(repeats,
    () => nanoseconds(() => index.search(batch, K, { ef: EF })) / 1e6);
  console.log(`\n== typed arrays: a batch of ${batchCount} queries, k ${K}, ef ${EF} on one ` +
    `thread: processor time over ${repeats} calls`);
  console.log('                             fastest    median (ms)');
  console.log(`search(Float32Array)       ${pair(batchMs, 1, 3)}`);
  console.log(`C++ searchRows             ${pair(nativeMs, 1, 3)}`);
  console.log(`search() on ${threads} threads, wall clock ${pair(threadedMs, 1, 3)}`);

  // The same batch on an index of k vectors, where searching costs little beside what the
  // binding does: reading the rows and building the result objects of batchCount x k.
  const tiny = base.subarray(0, K * dims);
  const tinyIndex = new Index({ space: Space.Euclidean, numDimensions: dims, M: 12,
    efConstruction: 200 });
  tinyIndex.add(tiny, { numThreads: 1 });
  const tinyMs = searchBatch(tinyIndex);
  const tinyNativeMs = native('batch', writeFloats(dir, 'tiny16.f32', tiny), dims, batchFile, K,
    EF, repeats);
  console.log(`the same on an index of ${K} vectors, where the search costs little:`);
  console.log(`search(Float32Array)       ${pair(tinyMs, 1, 3)}`);
  console.log(`C++ searchRows             ${pair(tinyNativeMs, 1, 3)}`);
  console.log(`reading and result objects ${pair([tinyMs[0] - tinyNativeMs[0],
    tinyMs[1] - tinyNativeMs[1]], 1, 3)}`);
}

function main() {
  if (!global.gc) throw new Error('run with node --expose-gc');
  const native = nativeProgram();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-typed-bench-'));
  try {
    queryFigures(native, dir);
    if (fs.existsSync(DATA_DIR)) buildFigures(native, dir);
    else console.log(`Fashion-MNIST is missing (${DATA_DIR}); no add() figures`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
