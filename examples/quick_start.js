'use strict';

// The quick start: build a small index, query it, save it and load it again.
//
//   node examples/quick_start.js

const fs = require('fs');
const os = require('os');
const path = require('path');
const { Index, Space } = require('brontel-node');

const index = new Index({ space: Space.Cosine, numDimensions: 3 });
index.addItems(
  [
    [1, 0, 0],
    [0, 1, 0],
    [0, 0, 1],
  ],
  [10, 20, 30],
);
console.log(index.toString());

const { neighbors, distances } = index.query([0.9, 0.1, 0], 2);
console.log(`nearest to [0.9, 0.1, 0]: ${neighbors.join(', ')}`);
console.log(`distances: ${distances.map((d) => d.toFixed(4)).join(', ')}`);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-quick-start-'));
const file = path.join(dir, 'vectors.bin');
try {
  index.saveIndex(file);
  const again = Index.loadIndex(file);
  console.log(`saved ${fs.statSync(file).size} bytes and loaded ${again.numElements} vectors`);
  console.log(`after loading, nearest: ${again.query([0.9, 0.1, 0], 2).neighbors.join(', ')}`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
