'use strict';

// Times single addItem calls: rows added one at a time to an index that grows by one element per
// call, against the same rows added to an index resized for all of them first. Growing one at a
// time should cost about as much as the resized index, whatever the row count.
//
//   node bench/add_item.js                 1,000,000 rows of 16 dimensions
//   node bench/add_item.js --quick         100,000 rows
//   node bench/add_item.js --rows=N        N rows
const { Index, Space } = require('..');

const DIMENSIONS = 16;

function parseRows(argv) {
  let rows = 1000000;
  for (const arg of argv) {
    if (arg === '--quick') rows = 100000;
    const match = /^--rows=(\d+)$/.exec(arg);
    if (match) rows = Number(match[1]);
  }
  return rows;
}

// Fills `row` with the values of row `r`: the same rows for every run, without holding them all.
function fillRow(row, r) {
  let state = (r * 2654435761 + 1) >>> 0;
  for (let d = 0; d < row.length; d++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    row[d] = state / 2 ** 32 - 0.5;
  }
}

function timeAdding(rows, resizeFirst) {
  const index = new Index({ space: Space.Euclidean, numDimensions: DIMENSIONS, randomSeed: 7 });
  if (resizeFirst) index.resize(rows);
  const row = new Array(DIMENSIONS).fill(0);
  const start = process.hrtime.bigint();
  for (let r = 0; r < rows; r++) {
    fillRow(row, r);
    index.addItem(row);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (index.numElements !== rows || index.maxElements !== rows) {
    throw new Error(`expected ${rows} elements and capacity, got ${index.numElements} and ` +
      `${index.maxElements}`);
  }
  return seconds;
}

function main() {
  const rows = parseRows(process.argv.slice(2));
  const grown = timeAdding(rows, false);
  const resized = timeAdding(rows, true);
  const rate = (seconds) => Math.round(rows / seconds).toLocaleString('en-US');
  console.log(`addItem, ${rows.toLocaleString('en-US')} rows of ${DIMENSIONS} dimensions`);
  console.log(`  growing one at a time  ${grown.toFixed(2)} s  (${rate(grown)} rows/s)`);
  console.log(`  resized first          ${resized.toFixed(2)} s  (${rate(resized)} rows/s)`);
  console.log(`  ratio                  ${(grown / resized).toFixed(2)}`);
}

main();
