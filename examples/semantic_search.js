'use strict';

// Semantic search over short texts with the Cosine space and Float8 storage (one byte per
// dimension instead of four). Real applications get their vectors from an embedding model; to
// stay self-contained this example embeds texts by hashing their words and character trigrams
// into a fixed number of dimensions, which is enough for texts that share words and word stems.
//
//   node examples/semantic_search.js

const { Index, Space, StorageDataType } = require('brontel-node');

const DIMENSIONS = 384;

// Words too common to say anything about a text.
const STOP_WORDS = new Set(
  'a an and around after before for her how in into it its of should the to with you'.split(' '),
);

const documents = [
  'Knead the dough and bake the bread in a hot oven.',
  'Simmer the tomato sauce slowly and season it with basil.',
  'Whisk eggs with sugar to bake a light sponge cake.',
  'The rocket launched its satellite into a low orbit around the Earth.',
  'Astronomers observed a distant galaxy with the space telescope.',
  'The astronauts docked with the space station after a day in orbit.',
  'The compiler turns source code into a fast native program.',
  'Write unit tests before you refactor the code of a program.',
  'The goalkeeper saved a penalty in the last minute of the football match.',
  'The marathon runner trained for months to improve her race time.',
];

const queries = [
  'how long should bread bake in the oven',
  'satellites in orbit around the earth',
  'testing and refactoring code',
  'a penalty in a football match',
];

// A deterministic 32-bit string hash (FNV-1a).
function hash(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

// Signed feature hashing of words and their character trigrams. The Cosine space normalises
// every vector, so the raw counts need no scaling, even for Float8 storage.
function embed(text) {
  const vector = new Array(DIMENSIONS).fill(0);
  const words = (text.toLowerCase().match(/[a-z]+/g) || []).filter((w) => !STOP_WORDS.has(w));
  for (const word of words) {
    const features = [word];
    const padded = ` ${word} `;
    for (let i = 0; i + 3 <= padded.length; i++) features.push(padded.slice(i, i + 3));
    for (const feature of features) {
      const h = hash(feature);
      vector[h % DIMENSIONS] += h & 0x80000000 ? -1 : 1;
    }
  }
  return vector;
}

const index = new Index({
  space: Space.Cosine,
  numDimensions: DIMENSIONS,
  storageDataType: StorageDataType.Float8,
});
index.addItems(documents.map(embed));
console.log(`indexed ${index.numElements} documents in ${DIMENSIONS} dimensions as Float8`);

for (const query of queries) {
  const { neighbors, distances } = index.query(embed(query), 2);
  console.log(`query: ${query}`);
  neighbors.forEach((id, rank) => {
    const similarity = (1 - distances[rank]).toFixed(3);
    console.log(`  ${rank + 1}. [${id}] ${documents[id]} (similarity ${similarity})`);
  });
}
