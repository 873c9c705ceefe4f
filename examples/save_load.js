'use strict';

// Saving an index to a file and to a Buffer, loading it back, and going on using it: the loaded
// index answers queries as before, takes new vectors and hands out ids after the stored ones.
//
//   node examples/save_load.js

const fs = require('fs');
const os = require('os');
const path = require('path');
const { Index, Space, StorageDataType } = require('brontel-node');

const DIMENSIONS = 16;
const COUNT = 1000;

// A small seeded generator (mulberry32), so every run builds the same vectors.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = generator(42);
const randomVector = () => Array.from({ length: DIMENSIONS }, () => random() * 2 - 1);

const index = new Index({ space: Space.Euclidean, numDimensions: DIMENSIONS, M: 16 });
index.addItems(Array.from({ length: COUNT }, randomVector));
const queries = Array.from({ length: 20 }, randomVector);
const before = index.query(queries, 5);
console.log(`built: ${index.toString()}`);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-save-load-'));
try {
  // To a file and back. The header in the file records space, dimensions and storage type.
  const file = path.join(dir, 'index.bin');
  index.saveIndex(file);
  const loaded = Index.loadIndex(file);
  const after = Index.loadIndex(file).query(queries, 5);
  const same = JSON.stringify(after) === JSON.stringify(before);
  const size = fs.statSync(file).size;
  console.log(`file: ${size} bytes, ${loaded.numElements} vectors, same results: ${same}`);

  // To a Buffer and back: the same bytes as the file.
  const bytes = index.toBuffer();
  const copy = Index.fromBuffer(bytes);
  const equal = bytes.equals(fs.readFileSync(file));
  console.log(`buffer: ${bytes.length} bytes, equal to the file: ${equal}`);

  // Options given to a loader are checked against the header.
  try {
    Index.loadIndex(file, { storageDataType: StorageDataType.E4M3 });
  } catch (err) {
    console.log(`wrong options refused: ${err.message}`);
  }

  // The loaded index is an ordinary index: new vectors get ids after the stored ones.
  const newId = copy.addItem(randomVector());
  console.log(`added to the loaded copy under id ${newId}; it holds ${copy.numElements} vectors`);
  const nearest = copy.query(copy.getVector(newId), 1).neighbors[0];
  console.log(`the new vector is its own nearest neighbour: ${nearest === newId}`);
  console.log(`the original still holds ${index.numElements} vectors`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
