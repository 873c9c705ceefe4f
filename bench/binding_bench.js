'use strict';

// Cost of the JavaScript binding: converting arrays of arrays of numbers, compared with a plain
// JavaScript loop that copies the same numbers into a Float32Array, and addItems/query as a
// caller sees them.
//
//   node bench/binding_bench.js [rows] [dims]
//
// The conversion is timed through calls that the index refuses right after the conversion (an id
// list of the wrong length, a queryEf below k), so no graph work is included.

const { spawnSync } = require('node:child_process');

// Garbage left by one timed function must not be collected during the next one's timing, so the
// collector is run between samples; that needs --expose-gc.
if (typeof global.gc !== 'function') {
  const rerun = spawnSync(process.execPath, ['--expose-gc', __filename, ...process.argv.slice(2)],
    { stdio: 'inherit' });
  process.exit(rerun.status === null ? 1 : rerun.status);
}

const { Index, Space } = require('..');

const rows = Number(process.argv[2] || 10000);
const dims = Number(process.argv[3] || 64);

function randomRows(count, width, seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32 - 0.5;
  };
  return Array.from({ length: count }, () => Array.from({ length: width }, next));
}

function elapsed(fn) {
  global.gc();
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start);
}

function median(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Median nanoseconds per call of `fn` over `repeats` timed runs after a warm-up.
function time(fn, repeats = 7) {
  for (let i = 0; i < 2; i++) fn();
  return median(Array.from({ length: repeats }, () => elapsed(fn)));
}

// Median nanoseconds of each function, timed in alternation so that a change in machine load
// affects all of them alike.
function timeTogether(fns, repeats = 21) {
  for (const fn of fns) fn();
  const samples = fns.map(() => []);
  for (let i = 0; i < repeats; i++) fns.forEach((fn, j) => samples[j].push(elapsed(fn)));
  return samples.map(median);
}

function expectFailure(fn) {
  return () => {
    try {
      fn();
    } catch (error) {
      return;
    }
    throw new Error('expected the call to fail');
  };
}

const data = randomRows(rows, dims, 1);
const elements = rows * dims;
const index = new Index({ space: Space.Euclidean, numDimensions: dims });
index.addItems(randomRows(100, dims, 2));

const results = [];
function report(name, ns, perElement = true) {
  const per = perElement ? `${(ns / elements).toFixed(2)} ns/element` : '';
  results.push({ name, ms: (ns / 1e6).toFixed(2), per });
  console.log(`${name.padEnd(44)} ${(ns / 1e6).toFixed(2).padStart(9)} ms  ${per}`);
}

console.log(`${rows} rows x ${dims} numbers (${elements} elements), node ${process.version}`);

const [baseline, addConversion, queryConversion] = timeTogether([
  () => {
    const out = new Float32Array(elements);
    let at = 0;
    for (let r = 0; r < data.length; r++) {
      const row = data[r];
      for (let c = 0; c < row.length; c++) out[at++] = row[c];
    }
    return out;
  },
  expectFailure(() => index.addItems(data, [1])),
  expectFailure(() => index.query(data, 2, -1, 1)),
]);
report('JS loop filling a Float32Array', baseline);
report('addItems conversion (refused id count)', addConversion);
report('query batch conversion (refused queryEf)', queryConversion);
const single = data[0];
const other = data[1];
const calls = 20000;
const singleCall = time(() => {
  for (let i = 0; i < calls; i++) index.getDistance(single, other);
});
console.log(`${'getDistance of two vectors (two conversions)'.padEnd(44)} ` +
  `${(singleCall / calls).toFixed(0).padStart(9)} ns/call`);
console.log(`ratio addItems conversion / JS loop: ${(addConversion / baseline).toFixed(2)}`);
console.log(`ratio query conversion / JS loop:    ${(queryConversion / baseline).toFixed(2)}`);

const fresh = () => new Index({ space: Space.Euclidean, numDimensions: dims, maxElements: rows });
const addTime = time(() => fresh().addItems(data), 3);
report('addItems (whole batch, default threads)', addTime, false);
const built = fresh();
built.addItems(data);
const queries = data.slice(0, 1000);
const batchQuery = time(() => built.query(queries, 10), 5);
report('query batch of 1000, k=10', batchQuery, false);
const singleQuery = time(() => {
  for (let i = 0; i < 1000; i++) built.query(queries[i], 10);
}, 5);
report('query 1000 single vectors, k=10', singleQuery, false);
const someIds = Array.from({ length: 1000 }, (_, i) => i);
const readBack = time(() => built.getVectors(someIds), 5);
report('getVectors of 1000 ids (64000 numbers out)', readBack, false);
