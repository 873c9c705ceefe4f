'use strict';

// End-to-end benchmark on Fashion-MNIST (784-dim, Euclidean, k = 10): build time from plain
// JavaScript arrays, memory per vector, save/load time, and recall and QPS over a range of ef,
// every speed also given as a multiple of a one-thread exact scan timed in the same run; then
// the typed-array methods against the C++ entry points (typed_arrays_bench.js).
//
//   npm run bench                 full data set (60,000 base, 10,000 queries)
//   npm run bench -- --quick      10,000 base, 1,000 queries
//   options: --storage=Float32,Float16,BFloat16,Float8,E4M3  --threads=N  --M=12  --efConstruction=200
//            --build-threads=N  threads of the main build (default: --threads)
//            --svg=FILE  chart of recall against QPS (default build-bench/bench-recall-qps.svg)
//
// Needs the Debian package dataset-fashion-mnist and the benchmark build (bench/run.sh does both),
// and for the chart vega and vega-lite from devDependencies.

const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { execFileSync, spawnSync } = require('child_process');
const { Index, Space, StorageDataType } = require('..');
const { writeChart, recallQpsSpec } = require('./chart');

const DATA_DIR = '/usr/share/datasets/fashion-mnist';
const K = 10;
const EFS = [10, 20, 40, 80, 160];

function parseArgs(argv) {
  const options = {
    quick: false,
    storage: ['Float32', 'Float16', 'BFloat16', 'Float8', 'E4M3'],
    threads: os.availableParallelism ? os.availableParallelism() : os.cpus().length,
    M: 12,
    efConstruction: 200,
    buildThreads: null,
    scanBinary: path.join(__dirname, '..', 'build-bench', 'exact_scan'),
    memoryBinary: path.join(__dirname, '..', 'build-bench', 'memory_scaling'),
    svg: path.join(__dirname, '..', 'build-bench', 'bench-recall-qps.svg'),
    child: null,
  };
  for (const arg of argv) {
    const [key, value] = arg.replace(/^--/, '').split('=');
    if (key === 'quick') options.quick = true;
    else if (key === 'storage') options.storage = value.split(',');
    else if (key === 'threads') options.threads = Number(value);
    else if (key === 'M') options.M = Number(value);
    else if (key === 'efConstruction') options.efConstruction = Number(value);
    else if (key === 'build-threads') options.buildThreads = Number(value);
    else if (key === 'scan') options.scanBinary = value;
    else if (key === 'svg') options.svg = value;
    else if (key === 'child') options.child = value;
    else throw new Error(`unknown option ${arg}`);
  }
  options.buildThreads ??= options.threads;
  return options;
}

// IDX image files: magic 0x00000803, count, rows, columns (big-endian), then unsigned bytes.
function readIdxImages(file, limit) {
  const bytes = zlib.gunzipSync(fs.readFileSync(path.join(DATA_DIR, file)));
  if (bytes.readUInt32BE(0) !== 0x803) throw new Error(`${file} is not an IDX image file`);
  const count = Math.min(bytes.readUInt32BE(4), limit);
  const dim = bytes.readUInt32BE(8) * bytes.readUInt32BE(12);
  return { count, dim, pixels: bytes.subarray(16, 16 + count * dim) };
}

function toFloat32(images, scale) {
  const out = new Float32Array(images.count * images.dim);
  for (let i = 0; i < out.length; i++) out[i] = images.pixels[i] * scale;
  return out;
}

function toRows(flat, count, dim) {
  const rows = new Array(count);
  for (let r = 0; r < count; r++) {
    const row = new Array(dim);
    for (let c = 0; c < dim; c++) row[c] = flat[r * dim + c];
    rows[r] = row;
  }
  return rows;
}

function exactScan(options, base, queries, dim) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-bench-'));
  try {
    const basePath = path.join(dir, 'base.f32');
    const queryPath = path.join(dir, 'queries.f32');
    const outPath = path.join(dir, 'truth.u32');
    fs.writeFileSync(basePath, Buffer.from(base.buffer, base.byteOffset, base.byteLength));
    fs.writeFileSync(queryPath, Buffer.from(queries.buffer, queries.byteOffset, queries.byteLength));
    const nBase = base.length / dim;
    const nQueries = queries.length / dim;
    // One thousand queries time the one-thread scan; the rest only give ground truth and are
    // shared out over every core.
    const timed = Math.min(nQueries, 1000);
    const perQuery = Number(execFileSync(options.scanBinary,
      [basePath, nBase, queryPath, nQueries, dim, K, outPath, timed, options.threads]));
    const truth = new Uint32Array(fs.readFileSync(outPath).buffer.slice(0));
    return { seconds: perQuery * nQueries, qps: 1 / perQuery, timed, truth };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function recallAt(neighbors, truth, q) {
  let hits = 0;
  for (let i = 0; i < q; i++) {
    const expected = new Set(truth.subarray(i * K, (i + 1) * K));
    for (const id of neighbors[i]) if (expected.has(id)) hits++;
  }
  return hits / (q * K);
}

function seconds(start) {
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function pad(value, width) {
  return String(value).padStart(width);
}

// Collects garbage until the JavaScript heap stops shrinking, so that resident growth measures
// what the index holds.
function settleHeap() {
  if (!global.gc) return;
  let previous = Infinity;
  for (let i = 0; i < 5; i++) {
    global.gc();
    const used = process.memoryUsage().heapUsed;
    if (used >= previous) break;
    previous = used;
  }
}

// Resident growth of loading a saved index in a fresh process that holds nothing else, so that
// no memory freed earlier is reused.
function residentGrowthOfLoading(file) {
  const script = `const { Index } = require(${JSON.stringify(require.resolve('..'))});
    const before = process.memoryUsage.rss();
    const index = Index.loadIndex(${JSON.stringify(file)});
    process.stdout.write(String(process.memoryUsage.rss() - before + 0 * index.numElements));`;
  return Number(execFileSync(process.execPath, ['-e', script]));
}

// Bytes of one stored element. The one-byte types hold [-1, 1] (Float8) or less than 448 (E4M3),
// so they get the pixels divided by 255; the others hold the pixel values 0..255 exactly.
const ELEMENT_BYTES = { Float32: 4, Float16: 2, BFloat16: 2, Float8: 1, E4M3: 1 };

function runStorage(name, options, images, queryImages, scan) {
  const scale = ELEMENT_BYTES[name] === 1 ? 1 / 255 : 1;
  const dim = images.dim;
  const rows = toRows(toFloat32(images, scale), images.count, dim);
  const queryRows = toRows(toFloat32(queryImages, scale), queryImages.count, dim);
  const recordBytes = 12 + 8 * options.M + dim * ELEMENT_BYTES[name];

  settleHeap();
  const rssBefore = process.memoryUsage.rss();
  const index = new Index({
    space: Space.Euclidean,
    numDimensions: dim,
    M: options.M,
    efConstruction: options.efConstruction,
    maxElements: rows.length,
    storageDataType: StorageDataType[name],
  });
  let start = process.hrtime.bigint();
  index.addItems(rows, undefined, options.buildThreads);
  const buildSeconds = seconds(start);
  settleHeap();
  const rssGrowth = process.memoryUsage.rss() - rssBefore;

  start = process.hrtime.bigint();
  const buffer = index.toBuffer();
  const saveSeconds = seconds(start);
  start = process.hrtime.bigint();
  let reloaded = Index.fromBuffer(buffer);
  const loadSeconds = seconds(start);
  if (reloaded.numElements !== index.numElements) throw new Error('reloaded index lost elements');
  reloaded = null;

  // A file round trip, and the resident memory of an index loaded from it: loading allocates
  // exactly what the graph holds, with no conversion buffers in the way.
  const file = path.join(os.tmpdir(), `brontel-bench-${process.pid}.bin`);
  let fileSaveSeconds;
  let fileLoadSeconds;
  let loadedGrowth;
  try {
    start = process.hrtime.bigint();
    index.saveIndex(file);
    fileSaveSeconds = seconds(start);
    start = process.hrtime.bigint();
    reloaded = Index.loadIndex(file);
    fileLoadSeconds = seconds(start);
    reloaded = null;
    loadedGrowth = residentGrowthOfLoading(file);
  } finally {
    fs.rmSync(file, { force: true });
  }

  console.log(`\n== ${name} storage: ${rows.length} vectors, M ${options.M}, ` +
    `efConstruction ${options.efConstruction}, built on ${options.buildThreads} threads, ` +
    `queried on ${options.threads}`);
  console.log(`build ${buildSeconds.toFixed(2)} s (${(rows.length / buildSeconds).toFixed(0)} ` +
    `vectors/s, ${(buildSeconds * scan.qps).toFixed(0)} exact-scan queries' time)`);
  console.log(`save/load ${(buffer.length / 1e6).toFixed(1)} MB: buffer ${saveSeconds.toFixed(3)} s / ` +
    `${loadSeconds.toFixed(3)} s, file ${fileSaveSeconds.toFixed(3)} s / ${fileLoadSeconds.toFixed(3)} s`);
  const perVector = (bytes) => `${(bytes / rows.length).toFixed(0)} bytes ` +
    `(${(bytes / rows.length / recordBytes).toFixed(2)}x)`;
  console.log(`memory per vector (record ${recordBytes} bytes): resident growth over the build ` +
    `${perVector(rssGrowth)}, of a loaded index ${perVector(loadedGrowth)}`);
  console.log(` ef   recall@10   batch QPS (x scan)    single QPS (x scan)`);

  const q = queryRows.length;
  const measure = (ef) => {
    // A batch takes a tenth of a second or so: the best of three runs, so that one hiccup of a
    // shared machine does not stand for the figure.
    let batch = null;
    let batchQps = 0;
    for (let run = 0; run < 3; run++) {
      start = process.hrtime.bigint();
      batch = index.query(queryRows, K, options.threads, ef);
      batchQps = Math.max(batchQps, q / seconds(start));
    }
    const recall = recallAt(batch.neighbors, scan.truth, q);
    index.ef = ef;
    start = process.hrtime.bigint();
    for (let i = 0; i < q; i++) index.query(queryRows[i], K, 1, ef);
    const singleQps = q / seconds(start);
    return { ef, recall, batchQps, singleQps };
  };
  const row = (r) => console.log(`${pad(r.ef, 3)}   ${r.recall.toFixed(4)}   ` +
    `${pad(r.batchQps.toFixed(0), 9)} (${pad((r.batchQps / scan.qps).toFixed(1), 6)}x)   ` +
    `${pad(r.singleQps.toFixed(0), 9)} (${pad((r.singleQps / scan.qps).toFixed(1), 6)}x)`);
  // One untimed pass first: the first searches fault pages in and warm caches and the JIT.
  index.query(queryRows, K, options.threads, EFS[0]);
  for (let i = 0; i < Math.min(q, 1000); i++) index.query(queryRows[i], K, 1, EFS[0]);
  const results = [];
  for (const ef of EFS) {
    results.push(measure(ef));
    row(results[results.length - 1]);
  }
  const first = results.find((r) => r.recall >= 0.95);
  if (first) {
    const at95 = smallestEfAt95(first, results, measure, row, index, queryRows, scan, options);
    reportAt95(at95, scan, options);
  }
  buildSpeedUp(name, options, rows);
  return results;
}

// The smallest ef reaching recall 0.95, between the grid's points (recall grows with ef), with
// its speeds.
function smallestEfAt95(first, results, measure, row, index, queryRows, scan, options) {
  const q = queryRows.length;
  const below = results[results.indexOf(first) - 1];
  let low = below ? below.ef : K - 1;
  let high = first.ef;
  while (high - low > 1) {
    const middle = (low + high) >> 1;
    const batch = index.query(queryRows, K, options.threads, middle);
    if (recallAt(batch.neighbors, scan.truth, q) >= 0.95) high = middle;
    else low = middle;
  }
  const at95 = high === first.ef ? first : measure(high);
  if (at95 !== first) {
    row(at95);
    results.push(at95);
  }
  return at95;
}

// The build's thread speed-up, on the first 10,000 vectors (2,000 with --quick): one thread
// against all of them.
function buildSpeedUp(name, options, rows) {
  const subset = rows.slice(0, Math.min(rows.length, options.quick ? 2000 : 10000));
  const time = (threads) => {
    const index = new Index({
      space: Space.Euclidean, numDimensions: subset[0].length, M: options.M,
      efConstruction: options.efConstruction, maxElements: subset.length,
      storageDataType: StorageDataType[name],
    });
    const start = process.hrtime.bigint();
    index.addItems(subset, undefined, threads);
    return seconds(start);
  };
  const one = time(1);
  const many = time(options.threads);
  console.log(`build of ${subset.length} vectors: ${one.toFixed(2)} s on 1 thread, ` +
    `${many.toFixed(2)} s on ${options.threads}: speed-up ${(one / many).toFixed(1)} ` +
    `(${(one / many / options.threads).toFixed(2)} x T)`);
}

function reportAt95(at95, scan, options) {
  console.log(`at recall >= 0.95 (smallest ef ${at95.ef}): single ` +
    `${(at95.singleQps / scan.qps).toFixed(1)}x scan, batch ${(at95.batchQps / scan.qps).toFixed(1)}x ` +
    `scan, batch/single ${(at95.batchQps / at95.singleQps).toFixed(2)} on ${options.threads} ` +
    `threads (${(at95.batchQps / at95.singleQps / options.threads).toFixed(2)} x T)`);
}

function loadData(options) {
  const baseLimit = options.quick ? 10000 : Infinity;
  const queryLimit = options.quick ? 1000 : Infinity;
  return {
    images: readIdxImages('train-images-idx3-ubyte.gz', baseLimit),
    queryImages: readIdxImages('t10k-images-idx3-ubyte.gz', queryLimit),
  };
}

// The chart of recall against QPS: one line per storage type through its ef values, single
// queries and batches side by side.
function drawChart(options, measured, description) {
  const single = 'one query at a time, one thread';
  const batch = `batches on ${options.threads} threads`;
  const points = [];
  for (const { storage, results } of measured) {
    for (const r of results) {
      points.push({ storage, panel: single, ef: r.ef, recall: r.recall, qps: r.singleQps });
      points.push({ storage, panel: batch, ef: r.ef, recall: r.recall, qps: r.batchQps });
    }
  }
  return writeChart(options.svg, recallQpsSpec(points, {
    title: 'Fashion-MNIST: recall@10 against queries per second (labels: ef)',
    subtitle: description,
    panels: [single, batch],
  }));
}

// Each storage type runs in a process of its own, so that resident memory measures one index and
// not what an earlier one left to the allocator. The parent times the exact scan once and hands
// its results over in a file; each child hands its measurements back in another.
async function main() {
  const options = parseArgs(process.argv.slice(2));
  const { images, queryImages } = loadData(options);
  if (options.child) {
    const { storage, scanFile, resultsFile } = JSON.parse(options.child);
    const saved = JSON.parse(fs.readFileSync(scanFile, 'utf8'));
    const scan = { seconds: saved.seconds, qps: saved.qps, truth: Uint32Array.from(saved.truth) };
    const results = runStorage(storage, options, images, queryImages, scan);
    fs.writeFileSync(resultsFile, JSON.stringify(results));
    return;
  }
  console.log(`Fashion-MNIST: ${images.count} base and ${queryImages.count} query vectors of ` +
    `${images.dim} dimensions, k = ${K}`);
  const scan = exactScan(options, toFloat32(images, 1), toFloat32(queryImages, 1), images.dim);
  console.log(`exact scan (C++, one thread, timed on ${scan.timed} queries): ` +
    `${scan.qps.toFixed(1)} QPS`);
  // Searching an index larger than the caches is bound by memory; how well random reads of
  // vectors scale on this machine tells what batch / single ratio the hardware leaves room for.
  for (const bytes of [images.dim * 4, images.dim]) {
    const [one, many] = execFileSync(options.memoryBinary, [bytes, options.threads])
      .toString().trim().split(' ').map(Number);
    console.log(`memory: random ${bytes}-byte reads ${one.toFixed(1)} GB/s on 1 thread, ` +
      `${many.toFixed(1)} GB/s on ${options.threads} (${(many / one / options.threads).toFixed(2)} x T)`);
  }
  const scanFile = path.join(os.tmpdir(), `brontel-bench-scan-${process.pid}.json`);
  const resultsFile = path.join(os.tmpdir(), `brontel-bench-results-${process.pid}.json`);
  fs.writeFileSync(scanFile, JSON.stringify({ ...scan, truth: Array.from(scan.truth) }));
  const measured = [];
  try {
    const passOn = process.argv.slice(2).filter((arg) => !arg.startsWith('--storage'));
    for (const storage of options.storage) {
      fs.rmSync(resultsFile, { force: true });
      const child = spawnSync(process.execPath, ['--expose-gc', __filename, ...passOn,
        `--child=${JSON.stringify({ storage, scanFile, resultsFile })}`], { stdio: 'inherit' });
      if (child.status !== 0) {
        process.exitCode = 1;
        continue;
      }
      measured.push({ storage, results: JSON.parse(fs.readFileSync(resultsFile, 'utf8')) });
    }
  } finally {
    fs.rmSync(scanFile, { force: true });
    fs.rmSync(resultsFile, { force: true });
  }
  if (measured.length > 0) {
    const description = [
      `${images.count} base and ${queryImages.count} query vectors of ${images.dim} dimensions, ` +
        `Euclidean, M ${options.M}, efConstruction ${options.efConstruction}`,
      `exact scan: ${scan.qps.toFixed(0)} queries per second on one thread`,
    ];
    await drawChart(options, measured, description);
    console.log(`\nchart: ${options.svg}`);
  }
  // The typed-array methods beside the same work in C++, on the same machine and data.
  const typed = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname,
    'typed_arrays_bench.js'), ...(options.quick ? ['--quick'] : []),
  `--threads=${options.threads}`], { stdio: 'inherit' });
  if (typed.status !== 0) process.exitCode = 1;
}

// Other benchmarks read the data set through the same helpers.
module.exports = { DATA_DIR, readIdxImages, toFloat32, toRows };

if (require.main === module) {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
}
