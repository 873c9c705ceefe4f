'use strict';

// Build time of Fashion-MNIST over a sweep of thread counts (1, 2, 4, 8 and every available
// core), with the speed-up over one thread and the recall@10 of each build, so that scaling is
// never bought with graph quality. Rounds alternate over the thread counts; the best time of each
// is reported. Pin the process (taskset -c ...) to measure on a fixed set of cores: "all" is the
// number of cores the process may run on.
//
//   node bench/build_threads.js                    Float32, Euclidean, 60,000 rows, 2 rounds
//   node bench/build_threads.js --quick            10,000 rows, 1 round
//   options: --storage=Float32,E4M3  --space=Euclidean|Cosine  --sweep=1,2,4,8,all
//            --threads=N (the sweep 1, 2, 4, 8 below N, then N)  --rounds=N  --rows=N  --M=12
//            --efConstruction=200; the other options of bench/run.sh are accepted and ignored
//
// Needs the Debian package dataset-fashion-mnist and build-bench/exact_scan (bench/run.sh).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { Index, Space, StorageDataType } = require('..');
const { readIdxImages } = require('./fashion_mnist');

const K = 10;
const QUERIES = 1000;
const EFS = [40, 160];

function parseArgs(argv) {
  const options = {
    storage: ['Float32'],
    space: 'Euclidean',
    sweep: '1,2,4,8,all',
    rounds: 2,
    rows: 60000,
    M: 12,
    efConstruction: 200,
  };
  for (const arg of argv) {
    const [key, value] = arg.replace(/^--/, '').split('=');
    if (key === 'quick') {
      options.rows = 10000;
      options.rounds = 1;
    } else if (key === 'storage') options.storage = value.split(',');
    else if (key === 'space') options.space = value;
    else if (key === 'sweep') options.sweep = value;
    else if (key === 'threads') {
      const most = Number(value);
      options.sweep = [...[1, 2, 4, 8].filter((t) => t < most), most].join(',');
    } else if (['svg', 'build-threads', 'scan'].includes(key)) continue;
    else if (key === 'rounds') options.rounds = Number(value);
    else if (key === 'rows') options.rows = Number(value);
    else if (key === 'M') options.M = Number(value);
    else if (key === 'efConstruction') options.efConstruction = Number(value);
    else throw new Error(`unknown option ${arg}`);
  }
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  options.cores = cores;
  options.threadCounts = [...new Set(options.sweep.split(',')
    .map((t) => (t === 'all' ? cores : Number(t))))];
  if (!(options.space in Space)) throw new Error(`unknown space ${options.space}`);
  return options;
}

// Rows as floats, scaled by `scale`, each made unit-length when `normalize`.
function floatRows(images, scale, normalize) {
  const out = new Float32Array(images.count * images.dim);
  for (let r = 0; r < images.count; r++) {
    let norm = 0;
    for (let c = 0; c < images.dim; c++) {
      const value = images.pixels[r * images.dim + c] * scale;
      out[r * images.dim + c] = value;
      norm += value * value;
    }
    if (normalize && norm > 0) {
      const inverse = 1 / Math.sqrt(norm);
      for (let c = 0; c < images.dim; c++) out[r * images.dim + c] *= inverse;
    }
  }
  return out;
}

// The exact k nearest rows of `base` for each query (squared Euclidean: for unit rows, the
// Cosine order too), from the exact_scan program.
function groundTruth(base, queries, dim, threads) {
  const binary = path.join(__dirname, '..', 'build-bench', 'exact_scan');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-build-threads-'));
  try {
    const basePath = path.join(dir, 'base.f32');
    const queryPath = path.join(dir, 'queries.f32');
    const outPath = path.join(dir, 'truth.u32');
    fs.writeFileSync(basePath, Buffer.from(base.buffer, base.byteOffset, base.byteLength));
    fs.writeFileSync(queryPath, Buffer.from(queries.buffer, queries.byteOffset,
      queries.byteLength));
    execFileSync(binary, [basePath, base.length / dim, queryPath, queries.length / dim, dim, K,
      outPath, 1, threads]);
    return new Uint32Array(fs.readFileSync(outPath).buffer.slice(0));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function recall(index, queries, truth, ef) {
  const { neighbors, rows } = index.search(queries, K, { ef });
  let hits = 0;
  for (let q = 0; q < rows; q++) {
    const expected = new Set(truth.subarray(q * K, (q + 1) * K));
    for (let i = 0; i < K; i++) if (expected.has(neighbors[q * K + i])) hits++;
  }
  return hits / (rows * K);
}

function build(options, storage, base, dim, threads) {
  const index = new Index({
    space: Space[options.space],
    numDimensions: dim,
    M: options.M,
    efConstruction: options.efConstruction,
    maxElements: base.length / dim,
    storageDataType: StorageDataType[storage],
  });
  const start = process.hrtime.bigint();
  index.add(base, { numThreads: threads });
  return { index, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const images = readIdxImages('train-images-idx3-ubyte.gz', options.rows);
  const queryImages = readIdxImages('t10k-images-idx3-ubyte.gz', QUERIES);
  const dim = images.dim;
  const normalize = options.space === 'Cosine';
  const truth = groundTruth(floatRows(images, 1, normalize), floatRows(queryImages, 1, normalize),
    dim, options.cores);
  console.log(`build thread sweep: Fashion-MNIST ${images.count} rows, ${options.space}, ` +
    `M ${options.M}, efConstruction ${options.efConstruction}, ${options.cores} cores available, ` +
    `best of ${options.rounds}`);
  for (const storage of options.storage) {
    // The one-byte types hold the pixels divided by 255 (E4M3 stops at 448, Float8 at 1).
    const scale = storage === 'Float8' || storage === 'E4M3' ? 1 / 255 : 1;
    const base = floatRows(images, scale, false);
    const queries = floatRows(queryImages, scale, false);
    const best = new Map();
    const recalls = new Map();
    for (let round = 0; round < options.rounds; round++) {
      for (const threads of options.threadCounts) {
        const { index, seconds } = build(options, storage, base, dim, threads);
        if (!best.has(threads) || seconds < best.get(threads)) best.set(threads, seconds);
        if (round === 0) recalls.set(threads, EFS.map((ef) => recall(index, queries, truth, ef)));
      }
    }
    const one = best.get(options.threadCounts[0]);
    console.log(`  ${storage}`);
    console.log(`    threads   build s   speed-up   ${EFS.map((ef) => `recall@ef${ef}`).join('  ')}`);
    for (const threads of options.threadCounts) {
      const seconds = best.get(threads);
      console.log(`    ${String(threads).padStart(7)}   ${seconds.toFixed(2).padStart(7)}   ` +
        `${(one / seconds).toFixed(2).padStart(8)}   ` +
        `${recalls.get(threads).map((r) => r.toFixed(4).padStart(11)).join('  ')}`);
    }
  }
}

main();
