'use strict';

// Loading the Fashion-MNIST index (60,000 x 784 Float32, Euclidean, M 12, efConstruction 200)
// against plain copies of the same bytes, each in a fresh process with the file in the page
// cache: loadIndex beside reading the file into a new Buffer (a file copy), fromBuffer beside a
// memcpy of the buffer into a new one (both into memory not touched before, as a load's is), and
// the first and second batch of 1,000 queries after a load, whose ratio shows what the first
// search pays for pages the load left unprepared. Fastest and median of alternating rounds (on a
// busy machine the fastest tells the cost, the median what a caller meets).
//
//   node bench/load_bench.js            the 60,000-element index
//   node bench/load_bench.js --quick    a 10,000-element one
//   options: --threads=N  threads of the build and of the batches;
//            --addon=DIR  measure the package at DIR instead (another build, to compare);
//            the other options of fashion_mnist.js, which bench/run.sh passes to every
//            benchmark, are ignored
//
// Shares the saved index with bench/view_bench.js (build-bench/fashion-mnist-view*.idx).

const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { Index, Space } = require('..');
const { readIdxImages, toFloat32 } = require('./fashion_mnist');

const ROUNDS = 9;
const BATCH = 1000;
const IGNORED = ['storage', 'M', 'efConstruction', 'build-threads', 'svg', 'scan'];

function parseArgs(argv) {
  const options = {
    quick: false,
    threads: Math.min(os.availableParallelism ? os.availableParallelism() : os.cpus().length, 8),
    addon: path.join(__dirname, '..'),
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

let addon = path.join(__dirname, '..');

// Runs `body` (which sets `result`) in a fresh process; `setup` runs first, untimed.
function inChild(setup, body) {
  const script = `const fs = require('fs');
    const { Index } = require(${JSON.stringify(addon)});
    const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;
    const result = {};
    ${setup}
    ${body}
    process.stdout.write(JSON.stringify(result));`;
  return JSON.parse(execFileSync(process.execPath, ['-e', script], { maxBuffer: 1 << 20 }));
}

const measures = {
  // Reading the file into a new Buffer: the kernel copies the page cache into fresh memory.
  fileCopy: (file) => inChild('', `let start = process.hrtime.bigint();
    const bytes = fs.readFileSync(${JSON.stringify(file)});
    result.ms = ms(start) + 0 * bytes.length;`),
  loadIndex: (file) => inChild('', `const start = process.hrtime.bigint();
    const index = Index.loadIndex(${JSON.stringify(file)});
    result.ms = ms(start) + 0 * index.numElements;`),
  // A memcpy of the buffer into memory not touched before.
  memcpy: (file) => inChild(`const bytes = fs.readFileSync(${JSON.stringify(file)});`,
    `const start = process.hrtime.bigint();
    const copy = Buffer.allocUnsafeSlow(bytes.length);
    bytes.copy(copy);
    result.ms = ms(start) + 0 * copy[0];`),
  fromBuffer: (file) => inChild(`const bytes = fs.readFileSync(${JSON.stringify(file)});`,
    `const start = process.hrtime.bigint();
    const index = Index.fromBuffer(bytes);
    result.ms = ms(start) + 0 * index.numElements;`),
};

function batches(file, queries, threads) {
  return inChild(`const index = Index.loadIndex(${JSON.stringify(file)});
    const queries = new Float32Array(fs.readFileSync(${JSON.stringify(queries)}).buffer);`,
  `for (const name of ['first', 'second']) {
      const start = process.hrtime.bigint();
      index.search(queries, 10, { ef: 40, numThreads: ${threads} });
      result[name] = ms(start);
    }`);
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  addon = options.addon;
  const baseCount = options.quick ? 10000 : 60000;
  const directory = path.join(__dirname, '..', 'build-bench');
  fs.mkdirSync(directory, { recursive: true });
  const file = path.join(directory, `fashion-mnist-view${options.quick ? '-quick' : ''}.idx`);
  if (!fs.existsSync(file)) {
    const images = readIdxImages('train-images-idx3-ubyte.gz', baseCount);
    const index = new Index({ space: Space.Euclidean, numDimensions: images.dim, M: 12,
      efConstruction: 200, maxElements: baseCount });
    index.add(toFloat32(images, 1), { numThreads: options.threads });
    index.saveIndex(file);
  }
  const queryImages = readIdxImages('t10k-images-idx3-ubyte.gz', BATCH);
  const queryFile = path.join(directory, 'load-bench-queries.f32');
  fs.writeFileSync(queryFile, toFloat32(queryImages, 1));
  fs.readFileSync(file);
  const bytes = fs.statSync(file).size;
  console.log(`load benchmark: ${baseCount} x ${queryImages.dim}, ${(bytes / 2 ** 20).toFixed(1)} MB ` +
    `file in the page cache, ${ROUNDS} fresh processes each` +
    (addon === path.join(__dirname, '..') ? '' : `, package at ${addon}`));

  const times = Object.fromEntries(Object.keys(measures).map((name) => [name, []]));
  const first = [];
  const second = [];
  for (let round = 0; round < ROUNDS; round++) {
    const names = Object.keys(measures);
    if (round % 2 === 1) names.reverse();
    for (const name of names) times[name].push(measures[name](file).ms);
    const run = batches(file, queryFile, options.threads);
    first.push(run.first);
    second.push(run.second);
  }
  const fastest = (values) => Math.min(...values);
  const both = (values) => `${fastest(values).toFixed(1)} ms (median ${median(values).toFixed(1)})`;
  const ratio = (a, b) => `${(fastest(a) / fastest(b)).toFixed(2)} (median ` +
    `${(median(a) / median(b)).toFixed(2)})`;
  const rate = (values) => `${(bytes / 2 ** 30 / (fastest(values) / 1e3)).toFixed(2)} GB/s`;
  console.log(`loadIndex  ${both(times.loadIndex)}, ${rate(times.loadIndex)}; file copy ` +
    `${both(times.fileCopy)}, ${rate(times.fileCopy)}; loadIndex / file copy ` +
    `${ratio(times.loadIndex, times.fileCopy)}`);
  console.log(`fromBuffer ${both(times.fromBuffer)}, ${rate(times.fromBuffer)}; memcpy ` +
    `${both(times.memcpy)}, ${rate(times.memcpy)}; fromBuffer / memcpy ` +
    `${ratio(times.fromBuffer, times.memcpy)}`);
  console.log(`after a load, ${BATCH} queries on ${options.threads} threads: first batch ` +
    `${both(first)}, second ${both(second)}; first / second ${ratio(first, second)}`);
  fs.unlinkSync(queryFile);
}

main();
