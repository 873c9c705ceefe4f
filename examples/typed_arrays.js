'use strict';

// Embeddings in Float32Arrays, as model runtimes, files and network buffers give them: added,
// searched and read back without converting them to arrays of numbers, and results made ready
// for a client that expects JSON arrays. The embeddings here are made up; a real program gets
// them from its model, one Float32Array of documents x dimensions.
//
//   node examples/typed_arrays.js

const { Index, Space } = require('brontel-node');

const DIMENSIONS = 32;
const DOCUMENTS = 2000;

// Made-up embeddings, the same on every run: one Float32Array, document after document.
function embeddings(count, seed) {
  const floats = new Float32Array(count * DIMENSIONS);
  let state = seed;
  for (let i = 0; i < floats.length; i++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    floats[i] = state / 2 ** 32 - 0.5;
  }
  return floats;
}

const documents = Array.from({ length: DOCUMENTS }, (_, i) => `document ${i}`);
const vectors = embeddings(DOCUMENTS, 7);
const index = new Index({ space: Space.Cosine, numDimensions: DIMENSIONS, maxElements: DOCUMENTS });

// Row r gets id r on any number of threads, so documents[id] is the text of a result.
const ids = index.add(vectors, { numThreads: 4 });
const inOrder = ids.every((id, row) => id === row);
console.log(`added ${ids.length} vectors of ${DIMENSIONS} floats on 4 threads; ` +
  `row r has id r: ${inOrder}`);

// One query: any view of a buffer will do, here document 42's row of the embeddings.
const query = vectors.subarray(42 * DIMENSIONS, 43 * DIMENSIONS);
const single = index.search(query, 3, { ef: 64 });
console.log(`nearest to ${documents[42]}: ` +
  `${Array.from(single.neighbors, (id) => documents[id]).join(', ')}`);

// A batch: rows x k ids and distances, row after row.
const batch = index.search(vectors.subarray(100 * DIMENSIONS, 200 * DIMENSIONS), 5, { ef: 64 });
let ownFirst = 0;
for (let row = 0; row < batch.rows; row++) {
  if (batch.neighbors[row * batch.k] === 100 + row) ownFirst++;
}
console.log(`batch: rows ${batch.rows}, k ${batch.k}, ${batch.neighbors.length} ids; ` +
  `own document first for ${ownFirst} of ${batch.rows}`);

// JSON writes a typed array as an object keyed by position; a client expecting arrays gets
// plain ones.
console.log(`as it is: ${JSON.stringify(index.search(query, 2, { ef: 64 }))}`);
const forClient = {
  results: Array.from(single.neighbors, (id, rank) => ({
    document: documents[id],
    similarity: Number((1 - single.distances[rank]).toFixed(3)),
  })),
};
console.log(`to a client: ${JSON.stringify(forClient)}`);

// Stored vectors back, into a buffer shared with worker threads.
const shared = new Float32Array(new SharedArrayBuffer(3 * DIMENSIONS * 4));
index.readVectors([5, 6, 7], shared);
let same = true;
for (let i = 0; i < shared.length; i++) {
  // Cosine stores the normalised direction: compare directions.
  const row = Math.floor(i / DIMENSIONS);
  const original = vectors.subarray((5 + row) * DIMENSIONS, (6 + row) * DIMENSIONS);
  const norm = Math.hypot(...original);
  if (Math.abs(shared[i] - original[i % DIMENSIONS] / norm) > 1e-6) same = false;
}
console.log(`read back 3 vectors into a SharedArrayBuffer, the added ones normalised: ${same}`);
