'use strict';

// Filtered search on Fashion-MNIST (784 dimensions, Euclidean, k = 10): allow-lists of a random
// 50%, 10%, 1% and 0.1% of the ids, each as an IdSet built once, against the exact filtered scan.
// For each, recall@10 and time per query over a range of ef, and the smallest ef reaching recall
// 0.95 with its time as a multiple of the unfiltered search's at the same recall (its smallest ef
// reaching at least the recall the filtered search reached there).
//
//   node bench/filtered_bench.js            60,000 base, 500 queries
//   node bench/filtered_bench.js --quick    10,000 base, 200 queries
//   options: --threads=N  threads of the build (the searches run on one); the other options of
//            fashion_mnist.js, which bench/run.sh passes to both, are accepted and ignored
//
// Needs the Debian package dataset-fashion-mnist (bench/run.sh checks for it).

const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { Index, IdSet, Space } = require('..');

const DATA_DIR = '/usr/share/datasets/fashion-mnist';
const K = 10;
const EFS = [10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 200];
const SHARES = [0.5, 0.1, 0.01, 0.001];
const FASHION_MNIST_OPTIONS = ['storage', 'M', 'efConstruction', 'build-threads', 'svg', 'scan'];

function parseArgs(argv) {
  const options = {
    quick: false,
    threads: os.availableParallelism ? os.availableParallelism() : os.cpus().length,
  };
  for (const arg of argv) {
    const [key, value] = arg.replace(/^--/, '').split('=');
    if (key === 'quick') options.quick = true;
    else if (key === 'threads') options.threads = Number(value);
    else if (!FASHION_MNIST_OPTIONS.includes(key)) throw new Error(`unknown option ${arg}`);
  }
  return options;
}

// IDX image files: magic 0x00000803, count, rows, columns (big-endian), then unsigned bytes; as
// one Float32Array of pixel values, row after row.
function readImages(file, limit) {
  const bytes = zlib.gunzipSync(fs.readFileSync(path.join(DATA_DIR, file)));
  if (bytes.readUInt32BE(0) !== 0x803) throw new Error(`${file} is not an IDX image file`);
  const count = Math.min(bytes.readUInt32BE(4), limit);
  const dim = bytes.readUInt32BE(8) * bytes.readUInt32BE(12);
  return { count, dim, vectors: Float32Array.from(bytes.subarray(16, 16 + count * dim)) };
}

// Squared distances of every query to every base vector (exact: the pixels are integers).
function allDistances(base, queries, dim) {
  const out = new Float64Array(queries.count * base.count);
  for (let q = 0; q < queries.count; q++) {
    const query = queries.vectors.subarray(q * dim, (q + 1) * dim);
    for (let b = 0; b < base.count; b++) {
      const offset = b * dim;
      let sum = 0;
      for (let c = 0; c < dim; c++) {
        const d = query[c] - base.vectors[offset + c];
        sum += d * d;
      }
      out[q * base.count + b] = sum;
    }
  }
  return out;
}

// The exact k nearest allowed ids of each query, as one Set per query.
function exactFiltered(distances, baseCount, queryCount, allowed) {
  const truth = [];
  for (let q = 0; q < queryCount; q++) {
    const row = distances.subarray(q * baseCount, (q + 1) * baseCount);
    const ids = allowed ? Array.from(allowed) : Array.from({ length: baseCount }, (_, i) => i);
    ids.sort((a, b) => row[a] - row[b] || a - b);
    truth.push(new Set(ids.slice(0, K)));
  }
  return truth;
}

function recallOf(result, truth) {
  let hits = 0;
  let expected = 0;
  for (let q = 0; q < truth.length; q++) {
    for (let i = 0; i < K; i++) if (truth[q].has(result.neighbors[q * K + i])) hits++;
    expected += truth[q].size;
  }
  return hits / expected;
}

// Microseconds per query of one search of every query on one thread: the best of three runs.
function timed(index, queries, ef, filterOptions) {
  let best = Infinity;
  let result = null;
  for (let run = 0; run < 3; run++) {
    const start = process.hrtime.bigint();
    result = index.search(queries.vectors, K, { ef, numThreads: 1, ...filterOptions });
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e3 / queries.count);
  }
  return { result, micros: best };
}

function sweep(index, queries, truth, filterOptions) {
  const points = [];
  for (const ef of EFS) {
    const { result, micros } = timed(index, queries, ef, filterOptions);
    points.push({ ef, recall: recallOf(result, truth), micros });
  }
  return points;
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const base = readImages('train-images-idx3-ubyte.gz', options.quick ? 10000 : Infinity);
  const queries = readImages('t10k-images-idx3-ubyte.gz', options.quick ? 200 : 500);
  const dim = base.dim;
  console.log(`\n== Filtered search: ${base.count} base and ${queries.count} query vectors of ` +
    `${dim} dimensions, Float32, M 12, efConstruction 200, k ${K}, searched on one thread`);

  const index = new Index({ space: Space.Euclidean, numDimensions: dim, maxElements: base.count });
  index.add(base.vectors, { numThreads: options.threads });
  const distances = allDistances(base, queries, dim);

  // One untimed pass warms the caches.
  index.search(queries.vectors, K, { ef: EFS[0], numThreads: 1 });
  const unfiltered = sweep(index, queries, exactFiltered(distances, base.count, queries.count),
    {});
  const show = (p) => `ef ${String(p.ef).padStart(3)}  recall ${p.recall.toFixed(4)}  ` +
    `${p.micros.toFixed(1).padStart(8)} us/query`;
  // The unfiltered search at the smallest ef reaching `recall` (the largest ef if none does).
  const unfilteredAt = (recall) => unfiltered.find((p) => p.recall >= recall) ??
    unfiltered[unfiltered.length - 1];
  console.log('unfiltered:');
  for (const p of unfiltered) console.log(`  ${show(p)}`);

  let seed = 1;
  const random = () => {
    // xorshift32: the same lists every run.
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 2 ** 32;
  };
  console.log(' allowed    ids   smallest ef at recall >= 0.95       x unfiltered (its ef)  ' +
    'lowest recall, any ef');
  for (const share of SHARES) {
    const ids = [];
    for (let id = 0; id < base.count; id++) if (random() < share) ids.push(id);
    const allowed = new IdSet(ids);
    const truth = exactFiltered(distances, base.count, queries.count, ids);
    const points = sweep(index, queries, truth, { allow: allowed });
    const first = points.find((p) => p.recall >= 0.95);
    const reference = first ? unfilteredAt(first.recall) : null;
    const ratio = first ? `${(first.micros / reference.micros).toFixed(2)}x (${reference.ef})` : '-';
    const lowest = Math.min(...points.map((p) => p.recall));
    console.log(`${(share * 100).toFixed(1).padStart(6)}% ${String(ids.length).padStart(6)}   ` +
      `${first ? show(first) : 'none'.padEnd(40)}  ${ratio.padStart(12)}          ` +
      `${lowest.toFixed(4)}`);
  }
}

main();
