'use strict';

// Times single addItem calls: rows added one at a time to an index that grows by one element per
// call, and to an index resized for all of them first, against the same rows added by one
// addItems call on one thread. The batch builds the same graph (same rows, same order, one
// thread), so what addItem costs beyond the batch's time per row is its fixed cost per call.
// Growing one at a time should cost about as much as the resized index, whatever the row count.
// Rounds alternate over the three; the best time of each is reported.
//
//   node bench/add_item.js                 10,000 rows of 16 dimensions, 5 rounds
//   node bench/add_item.js --quick         10,000 rows, 2 rounds
//   node bench/add_item.js --rows=N        N rows   (--rounds=N)
const { Index, Space } = require('..');

const DIMENSIONS = 16;

function parseArgs(argv) {
  const options = { rows: 10000, rounds: 5 };
  for (const arg of argv) {
    if (arg === '--quick') options.rounds = 2;
    const rows = /^--rows=(\d+)$/.exec(arg);
    if (rows) options.rows = Number(rows[1]);
    const rounds = /^--rounds=(\d+)$/.exec(arg);
    if (rounds) options.rounds = Math.max(1, Number(rounds[1]));
  }
  return options;
}

// Fills `row` with the values of row `r`: the same rows for every run, without holding them all.
function fillRow(row, r) {
  let state = (r * 2654435761 + 1) >>> 0;
  for (let d = 0; d < row.length; d++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    row[d] = state / 2 ** 32 - 0.5;
  }
}

// The default graph, or with `light` one whose insertions cost little (M 2, efConstruction 2), on
// which the fixed cost per call stands out of the noise of the graph's work.
function newIndex(light) {
  return new Index({ space: Space.Euclidean, numDimensions: DIMENSIONS, randomSeed: 7,
    ...(light ? { M: 2, efConstruction: 2 } : {}) });
}

function checkCounts(index, rows) {
  if (index.numElements !== rows || index.maxElements !== rows) {
    throw new Error(`expected ${rows} elements and capacity, got ${index.numElements} and ` +
      `${index.maxElements}`);
  }
}

function timeAdding(rows, resizeFirst, light = false) {
  const index = newIndex(light);
  if (resizeFirst) index.resize(rows);
  const row = new Array(DIMENSIONS).fill(0);
  const start = process.hrtime.bigint();
  for (let r = 0; r < rows; r++) {
    fillRow(row, r);
    index.addItem(row);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  checkCounts(index, rows);
  return seconds;
}

// The same rows as one addItems call on one thread, the rows made beforehand.
function timeBatch(rows, light = false) {
  const all = Array.from({ length: rows }, (_, r) => {
    const row = new Array(DIMENSIONS).fill(0);
    fillRow(row, r);
    return row;
  });
  const index = newIndex(light);
  const start = process.hrtime.bigint();
  index.addItems(all, undefined, 1);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  checkCounts(index, rows);
  return seconds;
}

// Time of making one row with fillRow, which the single-call loops include.
function timeFilling(rows) {
  const row = new Array(DIMENSIONS).fill(0);
  const start = process.hrtime.bigint();
  for (let r = 0; r < rows; r++) fillRow(row, r);
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function main() {
  const { rows, rounds } = parseArgs(process.argv.slice(2));
  const best = { grown: Infinity, resized: Infinity, batch: Infinity, filling: Infinity,
    lightSingle: Infinity, lightBatch: Infinity };
  for (let round = 0; round < rounds; round++) {
    best.grown = Math.min(best.grown, timeAdding(rows, false));
    best.resized = Math.min(best.resized, timeAdding(rows, true));
    best.batch = Math.min(best.batch, timeBatch(rows));
    best.filling = Math.min(best.filling, timeFilling(rows));
    best.lightSingle = Math.min(best.lightSingle, timeAdding(rows, true, true));
    best.lightBatch = Math.min(best.lightBatch, timeBatch(rows, true));
  }
  const perRow = (seconds) => (seconds / rows) * 1e6;
  const rate = (seconds) => Math.round(rows / seconds).toLocaleString('en-US');
  const line = (name, seconds) => console.log(`  ${name.padEnd(24)}${seconds.toFixed(3)} s  ` +
    `${perRow(seconds).toFixed(2).padStart(7)} us per row  (${rate(seconds)} rows/s)`);
  console.log(`addItem, ${rows.toLocaleString('en-US')} rows of ${DIMENSIONS} dimensions, ` +
    `best of ${rounds}`);
  line('growing one at a time', best.grown);
  line('resized first', best.resized);
  line('addItems, one thread', best.batch);
  console.log(`  ratio grown / resized   ${(best.grown / best.resized).toFixed(2)}`);
  const fixed = (seconds, batch = best.batch) => perRow(seconds - best.filling - batch).toFixed(2);
  console.log(`  fixed cost per call     ${fixed(best.grown)} us grown, ${fixed(best.resized)} us ` +
    'resized (addItem minus its share of the batch)');
  console.log(`  fixed cost, light graph ${fixed(best.lightSingle, best.lightBatch)} us ` +
    '(the same on M 2, efConstruction 2, resized)');
}

main();
