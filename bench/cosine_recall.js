'use strict';

// Recall@10 of the Cosine space with each storage type on unit vectors shaped like text
// embeddings, at 128, 384 and 768 dimensions, against an exact scan over the original vectors;
// Float8 and E4M3 also with the search option ranking: 'cosine'. Then the same two rankings on
// unit-normalised Fashion-MNIST, the graph beside exact scans of each ranking, with the queries
// per second of one-thread searches by each.
//
//   node bench/cosine_recall.js               20,000 base vectors, 500 queries per width, and
//                                             Fashion-MNIST with 1,000 queries (4 min)
//   node bench/cosine_recall.js --quick       5,000 base vectors, 200 queries; 10,000 images and
//                                             200 queries (1 min)
//   options: --dims=128,384,768  --storage=Float32,Float16,BFloat16,Float8,E4M3
//            --ef=10,20,...
//            --count=N  --queries=N  --seed=N  --threads=N  --json=FILE (the figures)
//            --svg=FILE (the chart; default build-bench/cosine-recall.svg)
//            --fashion-queries=N (0 skips Fashion-MNIST)
//
// Each embedding index is built twice: on one thread, so that the same seed gives the same graph
// and the same figures on every run, and on --threads workers (all cores unless given), as
// addItems does by default; the second moves a little from run to run. The Fashion-MNIST indexes
// are built on --threads workers.
//
// Needs the built addon (and vega, vega-lite from devDependencies for the chart); Fashion-MNIST
// also needs the data set and the exact_scan program that bench/run.sh builds, and is skipped
// without them.

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Index, Space, StorageDataType } = require('..');
const { writeChart, recallEfSpec } = require('./chart');
const { DATA_DIR, readIdxImages } = require('./fashion_mnist');

const K = 10;
// Storage types whose rounding moves stored norms away from 1, so that ranking: 'cosine' differs
// from the default ranking.
const RANKED_STORAGE = ['Float8', 'E4M3'];
// The breadths at which the Fashion-MNIST graph figures are compared with the exact scans.
const FASHION_EF = [40, 160, 320];
// The breadth and rounds of the Fashion-MNIST queries-per-second figures.
const QPS_EF = 160;
const QPS_ROUNDS = 5;
const SCAN_BINARY = path.join(__dirname, '..', 'build-bench', 'exact_scan');

function parseArgs(argv) {
  const options = {
    quick: false,
    dims: [128, 384, 768],
    storage: ['Float32', 'Float16', 'BFloat16', 'Float8', 'E4M3'],
    ef: [10, 20, 40, 80, 160, 320],
    threads: os.availableParallelism ? os.availableParallelism() : os.cpus().length,
    seed: 1,
    count: null,
    queries: null,
    svg: path.join(__dirname, '..', 'build-bench', 'cosine-recall.svg'),
    json: null,
    fashionQueries: null,
  };
  const list = (value) => value.split(',').map(Number);
  for (const arg of argv) {
    const [key, value] = arg.replace(/^--/, '').split('=');
    if (key === 'quick') options.quick = true;
    else if (key === 'dims') options.dims = list(value);
    else if (key === 'storage') options.storage = value.split(',');
    else if (key === 'ef') options.ef = list(value);
    else if (key === 'threads') options.threads = Number(value);
    else if (key === 'seed') options.seed = Number(value);
    else if (key === 'count') options.count = Number(value);
    else if (key === 'queries') options.queries = Number(value);
    else if (key === 'svg') options.svg = value;
    else if (key === 'json') options.json = value;
    else if (key === 'fashion-queries') options.fashionQueries = Number(value);
    else throw new Error(`unknown option ${arg}`);
  }
  for (const name of options.storage) {
    if (!(name in StorageDataType)) throw new Error(`unknown storage type ${name}`);
  }
  options.count ??= options.quick ? 5000 : 20000;
  options.queries ??= options.quick ? 200 : 500;
  options.fashionQueries ??= options.quick ? 200 : 1000;
  options.fashionBase = options.quick ? 10000 : Infinity;
  return options;
}

// mulberry32: small, fast and the same on every platform.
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

function gaussians(next) {
  return () => Math.sqrt(-2 * Math.log(1 - next())) * Math.cos(2 * Math.PI * next());
}

// Unit vectors with the traits of sentence embeddings that matter to search and to rounding:
// a low-dimensional structure (topics, subtopics, then the item) spread over every dimension by
// a random linear map with a decaying spectrum, a shared offset (embeddings of unrelated texts
// still have a positive cosine), dimensions of uneven spread, and a little isotropic noise.
// Returns a function that draws n vectors, flat and row-major, normalised in double precision.
function embeddingModel(dim, seed) {
  const next = random(seed);
  const gaussian = gaussians(next);
  const latent = 48;
  const topics = 300;
  const subtopicsPerTopic = 8;
  const weight = Array.from({ length: latent }, (_, i) => 1 / Math.sqrt(1 + i / 4));
  // map[j * latent + i]: dimension j's loading on latent direction i.
  const map = new Float64Array(dim * latent);
  for (let i = 0; i < map.length; i++) map[i] = gaussian() * weight[i % latent];
  const spread = Float64Array.from({ length: dim }, () => Math.exp(0.35 * gaussian()));
  const offset = Float64Array.from({ length: dim }, () => 1.8 * gaussian());
  const topicCentres = Array.from({ length: topics }, () =>
    Float64Array.from({ length: latent }, gaussian));
  const subtopicCentres = topicCentres.map((centre) =>
    Array.from({ length: subtopicsPerTopic }, () =>
      centre.map((c) => c + 0.7 * gaussian())));
  const noise = 0.25 * Math.sqrt(latent);

  return (n) => {
    const out = new Float64Array(n * dim);
    const z = new Float64Array(latent);
    for (let r = 0; r < n; r++) {
      const centre = subtopicCentres[Math.floor(next() * topics)][
        Math.floor(next() * subtopicsPerTopic)];
      for (let i = 0; i < latent; i++) z[i] = centre[i] + 0.55 * gaussian();
      const row = out.subarray(r * dim, (r + 1) * dim);
      let norm = 0;
      for (let j = 0; j < dim; j++) {
        let value = offset[j] + noise * gaussian();
        for (let i = 0; i < latent; i++) value += map[j * latent + i] * z[i];
        value *= spread[j];
        row[j] = value;
        norm += value * value;
      }
      norm = Math.sqrt(norm);
      for (let j = 0; j < dim; j++) row[j] /= norm;
    }
    return out;
  };
}

function toRows(flat, dim) {
  const rows = new Array(flat.length / dim);
  for (let r = 0; r < rows.length; r++) rows[r] = Array.from(flat.subarray(r * dim, (r + 1) * dim));
  return rows;
}

// The K most similar base vectors of each query by a full scan (unit vectors: largest dot
// product), with the mean similarity of the 1st and Kth and of a base vector to a random query.
function exactNeighbours(base, queries, dim) {
  const n = base.length / dim;
  const q = queries.length / dim;
  const truth = new Array(q);
  let first = 0;
  let last = 0;
  let random = 0;
  const scores = new Float64Array(n);
  for (let qi = 0; qi < q; qi++) {
    const query = queries.subarray(qi * dim, (qi + 1) * dim);
    for (let r = 0; r < n; r++) {
      let sum = 0;
      const offset = r * dim;
      for (let c = 0; c < dim; c++) sum += query[c] * base[offset + c];
      scores[r] = sum;
    }
    const best = [];
    for (let r = 0; r < n; r++) {
      if (best.length === K && scores[r] <= scores[best[K - 1]]) continue;
      let at = best.length === K ? K - 1 : best.length;
      while (at > 0 && scores[best[at - 1]] < scores[r]) {
        best[at] = best[at - 1];
        at--;
      }
      best[at] = r;
    }
    truth[qi] = new Set(best);
    first += scores[best[0]];
    last += scores[best[K - 1]];
    random += scores[qi % n];
  }
  return { truth, first: first / q, last: last / q, random: random / q };
}

function recallOf(neighbors, truth) {
  let hits = 0;
  for (let i = 0; i < truth.length; i++) {
    for (const id of neighbors[i]) if (truth[i].has(id)) hits++;
  }
  return hits / (truth.length * K);
}

// The rows of neighbours of a search result (a flat id array, k to a row).
function neighbourRows(found) {
  const rows = [];
  for (let r = 0; r < found.neighbors.length / K; r++) {
    rows.push(Array.from(found.neighbors.subarray(r * K, (r + 1) * K), Number));
  }
  return rows;
}

// The K nearest ids of every query by squared Euclidean distance, from the exact_scan program on
// all cores: as sets, one per query.
function scanNeighbours(base, queries, dim, threads) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-cosine-'));
  try {
    const basePath = path.join(dir, 'base.f32');
    const queryPath = path.join(dir, 'queries.f32');
    const outPath = path.join(dir, 'truth.u32');
    fs.writeFileSync(basePath, Buffer.from(base.buffer, base.byteOffset, base.byteLength));
    fs.writeFileSync(queryPath, Buffer.from(queries.buffer, queries.byteOffset, queries.byteLength));
    const nQueries = queries.length / dim;
    execFileSync(SCAN_BINARY,
      [basePath, base.length / dim, queryPath, nQueries, dim, K, outPath, 1, threads]);
    const ids = new Uint32Array(fs.readFileSync(outPath).buffer.slice(0));
    const sets = [];
    for (let q = 0; q < nQueries; q++) sets.push(new Set(ids.subarray(q * K, (q + 1) * K)));
    return sets;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Rows of `flat` scaled to unit length in double precision (a zero row stays zero).
function unitRows(flat, dim) {
  const out = new Float32Array(flat.length);
  for (let r = 0; r < flat.length / dim; r++) {
    let sum = 0;
    for (let c = 0; c < dim; c++) sum += flat[r * dim + c] * flat[r * dim + c];
    const scale = sum > 0 ? 1 / Math.sqrt(sum) : 0;
    for (let c = 0; c < dim; c++) out[r * dim + c] = flat[r * dim + c] * scale;
  }
  return out;
}

// For unit queries q, the Euclidean order of these rows is the order of -q.v over `flat`: each
// row v becomes (v, sqrt(m² - |v|²)) with m the largest norm, and each query (q, 0), so that
// |(q, 0) - (v, t)|² = 1 + m² - 2 q.v.
function dotOrderRows(flat, dim) {
  const n = flat.length / dim;
  const squares = new Float64Array(n);
  let largest = 0;
  for (let r = 0; r < n; r++) {
    let sum = 0;
    for (let c = 0; c < dim; c++) sum += flat[r * dim + c] * flat[r * dim + c];
    squares[r] = sum;
    largest = Math.max(largest, sum);
  }
  const out = new Float32Array(n * (dim + 1));
  for (let r = 0; r < n; r++) {
    out.set(flat.subarray(r * dim, (r + 1) * dim), r * (dim + 1));
    out[r * (dim + 1) + dim] = Math.sqrt(largest - squares[r]);
  }
  return out;
}

function withZeroColumn(flat, dim) {
  const n = flat.length / dim;
  const out = new Float32Array(n * (dim + 1));
  for (let r = 0; r < n; r++) out.set(flat.subarray(r * dim, (r + 1) * dim), r * (dim + 1));
  return out;
}

// Unit-normalised Fashion-MNIST in the Cosine space: for Float32 and the one-byte storage types,
// recall@10 (against an exact scan by the cosine of the original vectors) of the graph with the
// default ranking and with ranking: 'cosine', beside exact scans that rank the stored vectors v'
// the same ways: by 1 - q.v' (the default) and by 1 - q.v' / |v'|, q the unrounded query. The
// figure "index, every id" is the index's own exact search (every id allowed, which measures them
// all) with the same ranking: the order the graph approximates, the query rounded into the
// storage type for the default ranking and kept in float for 'cosine'.
function fashionMnist(options) {
  if (options.fashionQueries <= 0) return null;
  if (!fs.existsSync(DATA_DIR) || !fs.existsSync(SCAN_BINARY)) {
    console.log('\nFashion-MNIST skipped: needs the data set (apt-get install -y ' +
      `dataset-fashion-mnist) and ${path.relative(process.cwd(), SCAN_BINARY)} (bench/run.sh)`);
    return null;
  }
  const started = process.hrtime.bigint();
  const images = readIdxImages('train-images-idx3-ubyte.gz', options.fashionBase);
  const queryImages = readIdxImages('t10k-images-idx3-ubyte.gz', options.fashionQueries);
  const dim = images.dim;
  const base = unitRows(Float32Array.from(images.pixels), dim);
  const queries = unitRows(Float32Array.from(queryImages.pixels), dim);
  const truth = scanNeighbours(base, queries, dim, options.threads);
  const setRecall = (found) => recallOf(found.map((set) => [...set]), truth);
  console.log(`\n== Fashion-MNIST, unit-normalised: ${images.count} base vectors, ` +
    `${queryImages.count} queries, ${dim} dimensions, M 12, efConstruction 200, built on ` +
    `${options.threads} threads; recall@${K} against an exact scan of the original vectors`);
  const efColumns = FASHION_EF.map((ef) => `graph ef ${ef}`.padStart(14)).join('');
  console.log(`storage  ranking    exact scan       index, every id${efColumns}` +
    `  QPS ef ${QPS_EF}, 1 thread`);
  const figures = [];
  const ids = Float64Array.from({ length: images.count }, (_, i) => i);
  for (const storage of ['Float32', ...RANKED_STORAGE]) {
    const index = new Index({
      space: Space.Cosine,
      numDimensions: dim,
      maxElements: images.count,
      storageDataType: StorageDataType[storage],
      randomSeed: options.seed,
    });
    index.add(base, { numThreads: options.threads });
    const stored = index.readVectors(ids);
    const rankings = RANKED_STORAGE.includes(storage) ? ['distance', 'cosine'] : ['distance'];
    const qpsByRanking = singleThreadQps(index, queries, rankings);
    for (const ranking of rankings) {
      const scanRows = ranking === 'cosine' ? unitRows(stored, dim) : dotOrderRows(stored, dim);
      const scanQueries = ranking === 'cosine' ? queries : withZeroColumn(queries, dim);
      const scanDim = ranking === 'cosine' ? dim : dim + 1;
      const exact = setRecall(scanNeighbours(scanRows, scanQueries, scanDim, options.threads));
      const measured = index.search(queries, K,
        { ef: images.count, allow: ids, numThreads: options.threads, ranking });
      const exactByIndex = recallOf(neighbourRows(measured), truth);
      const graph = FASHION_EF.map((ef) => recallOf(neighbourRows(index.search(queries, K,
        { ef, numThreads: options.threads, ranking })), truth));
      const qps = qpsByRanking[ranking];
      figures.push({ storage, ranking, exact, exactByIndex, graph: FASHION_EF.map((ef, i) =>
        ({ ef, recall: graph[i] })), qps });
      console.log(`${storage.padEnd(8)} ${ranking.padEnd(10)} ${exact.toFixed(3).padStart(10)} ` +
        `${exactByIndex.toFixed(3).padStart(21)}` +
        `${graph.map((r) => r.toFixed(3).padStart(14)).join('')}${qps.toFixed(0).padStart(22)}`);
    }
  }
  console.log(`Fashion-MNIST took ${seconds(started).toFixed(0)} s`);
  return figures;
}

// Queries per second of one-thread searches of every query at ef QPS_EF by each of `rankings`,
// by ranking: the best of QPS_ROUNDS rounds that take the rankings in turn, so that a busy
// machine's load weighs on each alike. A first search of each ranking is not counted (the
// cosine ranking's first search also links the weakly linked elements).
function singleThreadQps(index, queries, rankings) {
  const best = Object.fromEntries(rankings.map((ranking) => [ranking, 0]));
  const first = queries.subarray(0, index.numDimensions);
  for (const ranking of rankings) index.search(first, K, { ranking });
  for (let round = 0; round < QPS_ROUNDS; round++) {
    for (const ranking of rankings) {
      const start = process.hrtime.bigint();
      index.search(queries, K, { ef: QPS_EF, numThreads: 1, ranking });
      best[ranking] = Math.max(best[ranking], queries.length / index.numDimensions / seconds(start));
    }
  }
  return best;
}

function seconds(start) {
  return Number(process.hrtime.bigint() - start) / 1e9;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const started = process.hrtime.bigint();
  const buildThreads = [...new Set([1, options.threads])];
  console.log(`Cosine recall@${K}: ${options.count} base vectors and ${options.queries} queries ` +
    `per width, M 12, efConstruction 200, seed ${options.seed}; each index built on ` +
    `${buildThreads.join(' and on ')} thread(s)`);
  const results = [];
  const rankedResults = [];
  for (const dim of options.dims) {
    // One model per width; base and queries are separate draws from it.
    const draw = embeddingModel(dim, options.seed * 1000 + dim);
    const base = draw(options.count);
    const queries = draw(options.queries);
    const exact = exactNeighbours(base, queries, dim);
    console.log(`\n== ${dim} dimensions: mean cosine similarity of the nearest neighbour ` +
      `${exact.first.toFixed(3)}, of the ${K}th ${exact.last.toFixed(3)}, of a random pair ` +
      `${exact.random.toFixed(3)}`);
    const columns = options.ef.map((ef) => `ef ${ef}`.padStart(7)).join('');
    console.log(`storage  built on     build ${columns}`);
    const baseRows = toRows(base, dim);
    const queryRows = toRows(queries, dim);
    const queries32 = Float32Array.from(queries);
    for (const storage of options.storage) {
      for (const threads of buildThreads) {
        const index = new Index({
          space: Space.Cosine,
          numDimensions: dim,
          maxElements: baseRows.length,
          storageDataType: StorageDataType[storage],
          randomSeed: options.seed,
        });
        const start = process.hrtime.bigint();
        index.addItems(baseRows, undefined, threads);
        const build = seconds(start);
        const recalls = options.ef.map((ef) => {
          const found = index.query(queryRows, K, options.threads, Math.max(ef, K));
          const recall = recallOf(found.neighbors, exact.truth);
          results.push({ dimensions: dim, storage, buildThreads: threads, ef, recall });
          return recall;
        });
        const built = `${threads} thread${threads === 1 ? '' : 's'}`;
        console.log(`${storage.padEnd(8)} ${built.padEnd(10)} ${build.toFixed(1).padStart(5)} s ` +
          `${recalls.map((r) => r.toFixed(3).padStart(7)).join('')}`);
        if (!RANKED_STORAGE.includes(storage)) continue;
        const ranked = options.ef.map((ef) => {
          const found = index.search(queries32, K,
            { ef: Math.max(ef, K), numThreads: options.threads, ranking: 'cosine' });
          const recall = recallOf(neighbourRows(found), exact.truth);
          rankedResults.push({ dimensions: dim, storage, buildThreads: threads, ef, recall });
          return recall;
        });
        console.log(`${'  cosine'.padEnd(8)} ${'ranking'.padEnd(10)} ${''.padStart(7)} ` +
          `${ranked.map((r) => r.toFixed(3).padStart(7)).join('')}`);
      }
    }
  }
  const subtitle = [
    `${options.count} unit vectors shaped like text embeddings, ${options.queries} queries per ` +
      'width; M 12, efConstruction 200, k 10',
    'truth by an exact scan over the unrounded vectors; solid: built on one thread, dashed: on ' +
      `${options.threads}`,
  ];
  await writeChart(options.svg, recallEfSpec(results,
    { title: 'Cosine space: recall@10 by storage type and width', subtitle }));
  console.log(`\nchart: ${options.svg} (the default ranking)`);
  const fashion = fashionMnist(options);
  if (options.json) {
    const figures = { embeddings: results, embeddingsCosineRanking: rankedResults, fashion };
    fs.writeFileSync(options.json, `${JSON.stringify(figures, null, 1)}\n`);
  }
  console.log(`took ${seconds(started).toFixed(0)} s`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
