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

Builds an index, queries it, reports recall against an exact scan (at --ef and at a range of
ef values, with their speeds), saves and reloads it.

Options:
  --dataset=NAME     clustered (built-in generator, default) or fashion-mnist
  --count=N          number of vectors to index (default 100000; fashion-mnist: up to 60000)
  --dim=N            dimensions of generated vectors (default 64)
  --space=NAME       Euclidean (default), InnerProduct or Cosine
  --storage=NAME     Float32 (default), Float16, BFloat16, Float8 or E4M3
  --threads=N        worker threads for batch calls (default: all cores)
  --queries=N        queries checked against the exact scan (default 200)
  --ef=N             search breadth of the queries (default 100; the library's own is 10)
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

// Short steps in milliseconds, so that a fast one does not read as 0.
function formatTime(seconds) {
  return seconds < 0.01 ? `${(seconds * 1e3).toFixed(2)} ms` : `${seconds.toFixed(3)} s`;
}

// Progress of a long step: a line redrawn in place on a terminal (at most ten times a second),
// otherwise a plain line at each quarter, so that logs stay short.
function progress(total, unit) {
  const start = process.hrtime.bigint();
  const width = 30;
  let lastDraw = -Infinity;
  let nextQuarter = 1;
  return (done) => {
    const seconds = elapsed(start);
    const rate = done / Math.max(seconds, 1e-9);
    const status =
      `${done}/${total} ${unit} (${rate.toFixed(0)} ${unit}/s, ${seconds.toFixed(1)} s)`;
    if (process.stdout.isTTY) {
      if (done < total && seconds - lastDraw < 0.1) return;
      lastDraw = seconds;
      const filled = Math.round((done / total) * width);
      const bar = `${'#'.repeat(filled)}${'.'.repeat(width - filled)}`;
      // Carriage return and erase to the end of the line: the new line may be shorter.
      process.stdout.write(`\r\x1b[K  [${bar}] ${status}`);
      if (done === total) process.stdout.write('\n');
    } else if (done * 4 >= nextQuarter * total) {
      while (done * 4 >= nextQuarter * total) nextQuarter++;
      process.stdout.write(`  ${status}\n`);
    }
  };
}

// The library's default search breadth, which a new or loaded index starts with.
const LIBRARY_DEFAULT_EF = 10;
// Breadths whose recall the demo shows next to the chosen one.
const EF_SWEEP = [LIBRARY_DEFAULT_EF, 20, 50, 100, 200, 400];

function main() {
  const options = parseArgs(process.argv.slice(2));
  const k = 10;
  const summary = [];
  const step = (name, seconds, detail) => {
    summary.push([name, formatTime(seconds), detail]);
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
  const built = progress(base.length, 'vectors');
  for (let offset = 0; offset < base.length; offset += chunk) {
    index.addItems(base.slice(offset, offset + chunk), undefined, options.threads);
    built(Math.min(offset + chunk, base.length));
  }
  const buildSeconds = elapsed(start);
  const rssGrowth = process.memoryUsage().rss - rssBefore;
  step('build', buildSeconds, `${(base.length / buildSeconds).toFixed(0)} vectors/s, ` +
    `${(rssGrowth / base.length).toFixed(0)} bytes resident per vector`);

  // ef is the search breadth: how many candidates a query keeps. The library starts every index
  // at 10, which is fast but misses many neighbours; the demo uses --ef.
  index.ef = options.ef;
  console.log(`Querying ${queries.length} vectors with ef ${options.ef} (the search breadth; the ` +
    `library's default is ${LIBRARY_DEFAULT_EF}, and it is not saved with an index)`);
  start = process.hrtime.bigint();
  const batch = index.query(queries, k, options.threads);
  const querySeconds = elapsed(start);
  step('query (batch)', querySeconds, `${(queries.length / querySeconds).toFixed(0)} queries/s, ` +
    `k ${k}, ef ${options.ef}`);

  console.log(`Exact scan (JavaScript, one thread) of ${queries.length} queries for recall`);
  start = process.hrtime.bigint();
  const exactNeighbours = exactScanner(base, options.space);
  const scanned = progress(queries.length, 'queries');
  const truth = queries.map((query, q) => {
    const found = new Set(exactNeighbours(query, k));
    scanned(q + 1);
    return found;
  });
  const recallOf = (neighbors) => {
    let hits = 0;
    neighbors.forEach((row, q) => row.forEach((id) => { hits += truth[q].has(id) ? 1 : 0; }));
    return hits / (queries.length * k);
  };
  const recall = recallOf(batch.neighbors);
  step('exact scan (JS)', elapsed(start), `recall@${k} of the index: ${recall.toFixed(4)} at ef ` +
    `${options.ef}`);

  const sweep = [...new Set([...EF_SWEEP, options.ef])].sort((a, b) => a - b);
  console.log(`\nrecall@${k} by ef (set index.ef, or pass queryEf to query()):`);
  console.log('    ef  recall@10  queries/s on one thread');
  let bestRecall = 0;
  for (const ef of sweep) {
    const queryEf = Math.max(ef, k);
    const at = recallOf(index.query(queries, k, options.threads, queryEf).neighbors);
    bestRecall = Math.max(bestRecall, at);
    // One query at a time on this thread, over the query set until a fifth of a second has
    // passed: a batch of a few hundred is too short to time on many threads.
    let answered = 0;
    start = process.hrtime.bigint();
    do {
      for (const query of queries) index.query(query, k, 1, queryEf);
      answered += queries.length;
    } while (elapsed(start) < 0.2);
    const notes = [];
    if (ef === LIBRARY_DEFAULT_EF) notes.push("the library's default");
    if (ef === options.ef) notes.push('this run (--ef)');
    console.log(`${String(ef).padStart(6)}  ${at.toFixed(4).padStart(9)}  ` +
      `${(answered / elapsed(start)).toFixed(0).padStart(9)}  ${notes.join(', ')}`.trimEnd());
  }
  if (options.storage !== 'Float32' && bestRecall < 0.9) {
    console.log(`Recall stays low at every ef: ${options.storage} rounds these vectors too ` +
      'coarsely to keep their nearest neighbours apart. Float32 keeps them exactly; see ' +
      '"Choosing a space and a storage type" in README.md.');
  }

  const file = path.join(os.tmpdir(), `brontel-demo-${process.pid}.bin`);
  try {
    start = process.hrtime.bigint();
    index.saveIndex(file);
    const bytes = fs.statSync(file).size;
    step('save', elapsed(start), `${(bytes / 1e6).toFixed(1)} MB to ${file}`);

    start = process.hrtime.bigint();
    const reloaded = Index.loadIndex(file);
    step('load', elapsed(start), `${reloaded.numElements} elements, ef back at ${reloaded.ef}`);
    // ef is not saved: set it again, or the reloaded index searches at the default.
    reloaded.ef = options.ef;
    start = process.hrtime.bigint();
    const again = reloaded.query(queries, k, options.threads);
    const againSeconds = elapsed(start);
    const same = again.neighbors.every((row, q) => row.every((id, i) => id === batch.neighbors[q][i]));
    step('query reloaded', againSeconds, `ef ${options.ef} set again: ` +
      (same ? 'same neighbours as before saving' : 'RESULTS DIFFER'));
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
