'use strict';

// The main job: index a data set, query it, check recall against an exact scan, save and reload
// the index, and print what each step took.
//
//   npm start                                   100,000 clustered 64-dim vectors, Euclidean
//   npm start -- --dataset=fashion-mnist        Fashion-MNIST (apt-get install dataset-fashion-mnist)
//   npm start -- --help                         all options

const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { Index, Space, StorageDataType } = require('..');

const HELP = `Usage: npm start -- [options]

Builds an index, queries it, reports recall against an exact scan, saves and reloads it.

Options:
  --dataset=NAME     clustered (built-in generator, default) or fashion-mnist
  --count=N          number of vectors to index (default 100000; fashion-mnist: up to 60000)
  --dim=N            dimensions of generated vectors (default 64)
  --space=NAME       Euclidean (default), InnerProduct or Cosine
  --storage=NAME     Float32 (default), Float8 or E4M3
  --threads=N        worker threads for batch calls (default: all cores)
  --queries=N        queries checked against the exact scan (default 200)
  --ef=N             query breadth (default 100)
  --seed=N           seed of the data generator (default 1)
  --help             this text
`;

const FASHION_MNIST = '/usr/share/datasets/fashion-mnist';

function parseArgs(argv) {
  const options = {
    dataset: 'clustered',
    count: 100000,
    dim: 64,
    space: 'Euclidean',
    storage: 'Float32',
    threads: os.availableParallelism ? os.availableParallelism() : os.cpus().length,
    queries: 200,
    ef: 100,
    seed: 1,
  };
  for (const arg of argv) {
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(HELP);
      process.exit(0);
    }
    const match = /^--([a-z]+)=(.*)$/.exec(arg);
    if (!match || !(match[1] in options)) fail(`unknown option ${arg} (see --help)`);
    const [, key, value] = match;
    options[key] = typeof options[key] === 'number' ? Number(value) : value;
    if (typeof options[key] === 'number' && !(Number.isInteger(options[key]) && options[key] > 0)) {
      fail(`--${key} needs a positive whole number`);
    }
  }
  if (!(options.space in Space)) fail(`unknown space ${options.space}`);
  if (!(options.storage in StorageDataType)) fail(`unknown storage type ${options.storage}`);
  if (!['clustered', 'fashion-mnist'].includes(options.dataset)) {
    fail(`unknown data set ${options.dataset}`);
  }
  return options;
}

function fail(message) {
  process.stderr.write(`demo: ${message}\n`);
  process.exit(2);
}

// A deterministic generator (mulberry32) so that runs are comparable.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Gaussian clusters around random centres: closer to real embeddings than uniform noise.
function clusteredData(count, dim, seed) {
  const next = random(seed);
  const gaussian = () => Math.sqrt(-2 * Math.log(1 - next())) * Math.cos(2 * Math.PI * next());
  const clusters = Math.max(1, Math.round(Math.sqrt(count) / 4));
  const centres = Array.from({ length: clusters }, () => Array.from({ length: dim }, gaussian));
  const make = () => {
    const centre = centres[Math.floor(next() * clusters)];
    return centre.map((c) => Math.max(-1, Math.min(1, (c + 0.35 * gaussian()) / 4)));
  };
  return { base: Array.from({ length: count }, make), queries: (n) => Array.from({ length: n }, make) };
}

function fashionMnist(count) {
  if (!fs.existsSync(FASHION_MNIST)) {
    fail(`${FASHION_MNIST} is missing: apt-get install -y dataset-fashion-mnist`);
  }
  const read = (file, limit) => {
    const bytes = zlib.gunzipSync(fs.readFileSync(path.join(FASHION_MNIST, file)));
    const n = Math.min(bytes.readUInt32BE(4), limit);
    const dim = bytes.readUInt32BE(8) * bytes.readUInt32BE(12);
    return Array.from({ length: n }, (_, r) =>
      Array.from(bytes.subarray(16 + r * dim, 16 + (r + 1) * dim), (p) => p / 255));
  };
  const base = read('train-images-idx3-ubyte.gz', count);
  return { base, queries: (n) => read('t10k-images-idx3-ubyte.gz', n) };
}

// Exact k nearest neighbours by a full scan over a flat copy of the data.
function exactScanner(base, space) {
  const dim = base[0].length;
  const flat = new Float64Array(base.length * dim);
  const norms = new Float64Array(base.length);
  base.forEach((v, r) => {
    let norm = 0;
    for (let c = 0; c < dim; c++) {
      flat[r * dim + c] = v[c];
      norm += v[c] * v[c];
    }
    norms[r] = Math.sqrt(norm) || 1;
  });
  return (query, k) => {
    let queryNorm = 0;
    for (let c = 0; c < dim; c++) queryNorm += query[c] * query[c];
    queryNorm = Math.sqrt(queryNorm) || 1;
    const scores = new Float64Array(base.length);
    for (let r = 0; r < base.length; r++) {
      let sum = 0;
      const offset = r * dim;
      if (space === 'Euclidean') {
        for (let c = 0; c < dim; c++) sum += (query[c] - flat[offset + c]) ** 2;
      } else {
        for (let c = 0; c < dim; c++) sum += query[c] * flat[offset + c];
        sum = space === 'Cosine' ? 1 - sum / (queryNorm * norms[r]) : 1 - sum;
      }
      scores[r] = sum;
    }
    // Keep the k best in a small sorted array: one pass, no full sort.
    const best = [];
    for (let r = 0; r < base.length; r++) {
      if (best.length === k && scores[r] >= scores[best[k - 1]]) continue;
      let at = best.length === k ? k - 1 : best.length;
      while (at > 0 && scores[best[at - 1]] > scores[r]) {
        best[at] = best[at - 1];
        at--;
      }
      best[at] = r;
      if (best.length > k) best.length = k;
    }
    return best;
  };
}

function elapsed(start) {
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function progress(done, total, start) {
  const width = 30;
  const filled = Math.round((done / total) * width);
  const rate = done / Math.max(elapsed(start), 1e-9);
  const line = `  [${'#'.repeat(filled)}${'.'.repeat(width - filled)}] ${done}/${total} ` +
    `(${rate.toFixed(0)} vectors/s)`;
  if (process.stdout.isTTY) process.stdout.write(`\r${line}`);
  else if (done === total) process.stdout.write(`${line}\n`);
  if (done === total && process.stdout.isTTY) process.stdout.write('\n');
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const k = 10;
  const summary = [];
  const step = (name, seconds, detail) => {
    summary.push([name, `${seconds.toFixed(3)} s`, detail]);
  };

  let start = process.hrtime.bigint();
  const data = options.dataset === 'fashion-mnist'
    ? fashionMnist(Math.min(options.count, 60000))
    : clusteredData(options.count, options.dim, options.seed);
  const base = data.base;
  const dim = base[0].length;
  const queries = data.queries(options.queries);
  step('prepare data', elapsed(start), `${base.length} vectors of ${dim} dimensions (${options.dataset})`);

  const rssBefore = process.memoryUsage().rss;
  const index = new Index({
    space: Space[options.space],
    numDimensions: dim,
    storageDataType: StorageDataType[options.storage],
    maxElements: base.length,
  });
  console.log(`Building ${index} on ${options.threads} threads`);
  start = process.hrtime.bigint();
  const chunk = Math.max(1000, Math.ceil(base.length / 50));
  for (let offset = 0; offset < base.length; offset += chunk) {
    index.addItems(base.slice(offset, offset + chunk), undefined, options.threads);
    progress(Math.min(offset + chunk, base.length), base.length, start);
  }
  const buildSeconds = elapsed(start);
  const rssGrowth = process.memoryUsage().rss - rssBefore;
  step('build', buildSeconds, `${(base.length / buildSeconds).toFixed(0)} vectors/s, ` +
    `${(rssGrowth / base.length).toFixed(0)} bytes resident per vector`);

  index.ef = options.ef;
  start = process.hrtime.bigint();
  const batch = index.query(queries, k, options.threads);
  const querySeconds = elapsed(start);
  step('query (batch)', querySeconds, `${(queries.length / querySeconds).toFixed(0)} queries/s, ` +
    `k ${k}, ef ${options.ef}`);

  start = process.hrtime.bigint();
  const exactNeighbours = exactScanner(base, options.space);
  let hits = 0;
  for (let q = 0; q < queries.length; q++) {
    const truth = new Set(exactNeighbours(queries[q], k));
    for (const id of batch.neighbors[q]) if (truth.has(id)) hits++;
  }
  const recall = hits / (queries.length * k);
  step('exact scan (JS)', elapsed(start), `recall@${k} of the index: ${recall.toFixed(4)}`);

  const file = path.join(os.tmpdir(), `brontel-demo-${process.pid}.bin`);
  try {
    start = process.hrtime.bigint();
    index.saveIndex(file);
    const bytes = fs.statSync(file).size;
    step('save', elapsed(start), `${(bytes / 1e6).toFixed(1)} MB to ${file}`);

    start = process.hrtime.bigint();
    const reloaded = Index.loadIndex(file);
    step('load', elapsed(start), `${reloaded.numElements} elements`);
    reloaded.ef = options.ef;
    const again = reloaded.query(queries, k, options.threads);
    const same = again.neighbors.every((row, q) => row.every((id, i) => id === batch.neighbors[q][i]));
    step('query reloaded', 0, same ? 'same neighbours as before saving' : 'RESULTS DIFFER');
    if (!same) process.exitCode = 1;
  } finally {
    fs.rmSync(file, { force: true });
  }

  const widths = [0, 1, 2].map((c) => Math.max(...summary.map((row) => row[c].length)));
  console.log('\nstep'.padEnd(widths[0] + 3) + 'time'.padStart(widths[1]) + '  what');
  for (const [name, time, detail] of summary) {
    console.log(`${name.padEnd(widths[0] + 2)}${time.padStart(widths[1])}  ${detail}`);
  }
}

main();
