'use strict';

// Read-only views against loading, on the Fashion-MNIST index (60,000 x 784 Float32, Euclidean,
// M 12, efConstruction 200, k 10): the time to open each, in fresh processes with the file in the
// page cache, and the resident growth of opening; one-thread and batch search QPS once warm, in
// alternating rounds; and the resident growth of 8 worker threads that each view the file and
// search it, against one worker.
//
//   node bench/view_bench.js            60,000 base, 10,000 queries
//   node bench/view_bench.js --quick    10,000 base, 1,000 queries
//   options: --threads=N  threads of the build and of the batch searches;
//            --addon=DIR  a second build of the package whose loaded index is timed beside this
//            one's (the same search compiled elsewhere); the other options of fashion_mnist.js,
//            which bench/run.sh passes to every benchmark, are accepted and ignored
//
// The index is built once and kept at build-bench/fashion-mnist-view.idx (delete it to rebuild).
// Needs the Debian package dataset-fashion-mnist (bench/run.sh checks for it).

const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { Index, Space } = require('..');
const { readIdxImages, toFloat32 } = require('./fashion_mnist');

const K = 10;
const EF = 40;
const ROUNDS = 7;
const WORKERS = 8;
const IGNORED = ['storage', 'M', 'efConstruction', 'build-threads', 'svg', 'scan'];

function parseArgs(argv) {
  const options = {
    quick: false,
    threads: Math.min(os.availableParallelism ? os.availableParallelism() : os.cpus().length, 8),
    addon: null,
  };
  for (const arg of argv) {
    const [key, value] = arg.replace(/^--/, '').split('=');
    if (key === 'quick') options.quick = true;
    else if (key === 'threads') options.threads = Number(value);
    else if (key === 'addon') options.addon = path.resolve(value);
    else if (!IGNORED.includes(key)) throw new Error(`unknown option ${arg}`);
  }
  return options;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Opening `file` with Index[method] in a fresh process: seconds, and resident growth in bytes.
function openInChild(method, file) {
  const script = `const { Index } = require(${JSON.stringify(require.resolve('..'))});
    const before = process.memoryUsage.rss();
    const start = process.hrtime.bigint();
    const index = Index.${method}(${JSON.stringify(file)});
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const grown = process.memoryUsage.rss() - before;
    process.stdout.write(JSON.stringify({ seconds, grown, count: index.numElements }));`;
  return JSON.parse(execFileSync(process.execPath, ['-e', script]));
}

function qps(index, queries, rows, threads) {
  const start = process.hrtime.bigint();
  index.search(queries, K, { ef: EF, numThreads: threads });
  return rows / (Number(process.hrtime.bigint() - start) / 1e9);
}

// Each worker views the file, searches every query once (touching the pages a search needs) and
// waits; the resident growth is measured once all have searched.
const workerSource = `
const { parentPort, workerData } = require('node:worker_threads');
const { Index } = require(workerData.root);
// 'none' measures what a worker costs without any index.
if (workerData.method !== 'none') {
  const index = Index[workerData.method](workerData.file);
  index.search(new Float32Array(workerData.queries), ${K}, { ef: ${EF}, numThreads: 1 });
}
parentPort.postMessage('searched');
parentPort.once('message', () => process.exit(0));
`;

async function residentGrowthOfWorkers(method, file, queries, count) {
  const script = `const { Worker } = require('worker_threads');
    const root = ${JSON.stringify(path.join(__dirname, '..'))};
    // Shared, so that the workers do not each hold a copy of the queries.
    const queries = require('fs').readFileSync(${JSON.stringify(queries)});
    const buffer = new SharedArrayBuffer(queries.length);
    queries.copy(new Uint8Array(buffer));
    const warm = new Worker(${JSON.stringify('require("worker_threads")')}, { eval: true });
    warm.on('exit', async () => {
      const before = process.memoryUsage.rss();
      const workers = [];
      for (let i = 0; i < ${count}; i++) {
        const worker = new Worker(${JSON.stringify(workerSource)}, { eval: true,
          workerData: { root, method: ${JSON.stringify(method)}, file: ${JSON.stringify(file)},
            queries: buffer } });
        workers.push(new Promise((resolve) => worker.once('message', () => resolve(worker))));
      }
      const ready = await Promise.all(workers);
      process.stdout.write(String(process.memoryUsage.rss() - before));
      for (const worker of ready) worker.postMessage('done');
    });`;
  return Number(execFileSync(process.execPath, ['-e', script]));
}

function megabytes(bytes) {
  return `${(bytes / 2 ** 20).toFixed(1)} MB`;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const baseCount = options.quick ? 10000 : 60000;
  const queryCount = options.quick ? 1000 : 10000;
  const base = toFloat32(readIdxImages('train-images-idx3-ubyte.gz', baseCount), 1);
  const queryImages = readIdxImages('t10k-images-idx3-ubyte.gz', queryCount);
  const queries = toFloat32(queryImages, 1);
  const dim = queryImages.dim;
  const directory = path.join(__dirname, '..', 'build-bench');
  fs.mkdirSync(directory, { recursive: true });
  const file = path.join(directory, `fashion-mnist-view${options.quick ? '-quick' : ''}.idx`);
  if (!fs.existsSync(file)) {
    const index = new Index({ space: Space.Euclidean, numDimensions: dim, M: 12,
      efConstruction: 200, maxElements: baseCount });
    index.add(base, { numThreads: options.threads });
    index.saveIndex(file);
  }
  // The file in the page cache, as after any recent save or read.
  fs.readFileSync(file);
  const fileBytes = fs.statSync(file).size;
  console.log(`view benchmark: ${baseCount} x ${dim}, ${megabytes(fileBytes)} file, ` +
    `${queryCount} queries, k ${K}, ef ${EF}, ${options.threads} threads for batches`);

  const opened = { loadIndex: [], view: [] };
  for (let round = 0; round < ROUNDS; round++) {
    for (const method of round % 2 === 0 ? ['loadIndex', 'view'] : ['view', 'loadIndex']) {
      opened[method].push(openInChild(method, file));
    }
  }
  const time = (method) => median(opened[method].map((o) => o.seconds));
  const grown = (method) => median(opened[method].map((o) => o.grown));
  console.log(`open  loadIndex ${(time('loadIndex') * 1e3).toFixed(1)} ms, +${megabytes(grown('loadIndex'))}` +
    `; view ${(time('view') * 1e3).toFixed(1)} ms, +${megabytes(grown('view'))}` +
    `; view/loadIndex time ${(time('view') / time('loadIndex')).toFixed(3)}` +
    `, resident ${(grown('view') / grown('loadIndex')).toFixed(3)}`);

  const contenders = { loaded: Index.loadIndex(file), view: Index.view(file) };
  if (options.addon) contenders.other = require(options.addon).Index.loadIndex(file);
  for (const threads of [1, options.threads]) {
    const measured = {};
    for (const name of Object.keys(contenders)) {
      qps(contenders[name], queries, queryCount, threads);
      measured[name] = [];
    }
    for (let round = 0; round < ROUNDS; round++) {
      const names = Object.keys(contenders);
      if (round % 2 === 1) names.reverse();
      for (const name of names) measured[name].push(qps(contenders[name], queries, queryCount, threads));
    }
    const best = (name) => Math.max(...measured[name]);
    let line = `search, ${threads} thread${threads === 1 ? '' : 's'}: loaded ${best('loaded').toFixed(0)} QPS,` +
      ` view ${best('view').toFixed(0)} QPS (${(best('view') / best('loaded')).toFixed(3)}x)`;
    if (options.addon) {
      line += `, other build's loaded ${best('other').toFixed(0)} QPS` +
        ` (this build's loaded ${(best('loaded') / best('other')).toFixed(3)}x of it)`;
    }
    console.log(line);
  }

  const queryFile = path.join(directory, 'view-bench-queries.f32');
  fs.writeFileSync(queryFile, Buffer.from(queries.buffer, queries.byteOffset,
    Math.min(queries.byteLength, 1000 * dim * 4)));
  const idle = await residentGrowthOfWorkers('none', file, queryFile, WORKERS);
  const one = await residentGrowthOfWorkers('view', file, queryFile, 1);
  const eight = await residentGrowthOfWorkers('view', file, queryFile, WORKERS);
  console.log(`workers viewing one file and searching it: 1 grows resident memory by ` +
    `${megabytes(one)}, ${WORKERS} by ${megabytes(eight)}; ${WORKERS} idle workers by ` +
    `${megabytes(idle)}, so the ${WORKERS} views hold ${megabytes(eight - idle)} ` +
    `(${((eight - idle) / fileBytes).toFixed(2)} copies of the ${megabytes(fileBytes)} file)`);
  fs.unlinkSync(queryFile);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
