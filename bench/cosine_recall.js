'use strict';

// Recall@10 of the Cosine space with each storage type on unit vectors shaped like text
// embeddings, at 128, 384 and 768 dimensions, against an exact scan over the original vectors.
//
//   node bench/cosine_recall.js               20,000 base vectors, 500 queries per width (2 min)
//   node bench/cosine_recall.js --quick       5,000 base vectors, 200 queries (30 s)
//   options: --dims=128,384,768  --storage=Float32,Float16,BFloat16,Float8,E4M3
//            --ef=10,20,...
//            --count=N  --queries=N  --seed=N  --threads=N  --json=FILE (the figures)
//            --svg=FILE (the chart; default build-bench/cosine-recall.svg)
//
// Each index is built twice: on one thread, so that the same seed gives the same graph and the
// same figures on every run, and on --threads workers (all cores unless given), as addItems
// does by default; the second moves a little from run to run.
//
// Needs only the built addon (and vega, vega-lite from devDependencies for the chart).

const fs = require('fs');
const os = require('os');
const path = require('path');
const { Index, Space, StorageDataType } = require('..');
const { writeChart, recallEfSpec } = require('./chart');

const K = 10;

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
    else throw new Error(`unknown option ${arg}`);
  }
  for (const name of options.storage) {
    if (!(name in StorageDataType)) throw new Error(`unknown storage type ${name}`);
  }
  options.count ??= options.quick ? 5000 : 20000;
  options.queries ??= options.quick ? 200 : 500;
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
  console.log(`\nchart: ${options.svg}`);
  if (options.json) fs.writeFileSync(options.json, `${JSON.stringify(results, null, 1)}\n`);
  console.log(`took ${seconds(started).toFixed(0)} s`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
