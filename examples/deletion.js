'use strict';

// Deleting and re-adding: a deletion mark hides an id from queries and reads while it keeps its
// place in the index; clearing the mark, or adding a vector under the same id, brings it back.
//
//   node examples/deletion.js

const { Index, Space } = require('brontel-node');

// Shops on a map, by id.
const shops = new Map([
  [1, { name: 'bakery', at: [0, 0] }],
  [2, { name: 'bookshop', at: [1, 0] }],
  [3, { name: 'florist', at: [0, 1] }],
  [4, { name: 'grocer', at: [5, 5] }],
  [5, { name: 'tailor', at: [6, 5] }],
]);
const names = (ids) => ids.map((id) => shops.get(id).name).join(', ');

const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
index.addItems([...shops.values()].map((shop) => shop.at), [...shops.keys()]);
const here = [0.2, 0.1];
console.log(`nearest 3: ${names(index.query(here, 3).neighbors)}`);

// The bakery closes: mark it deleted.
index.markDeleted(1);
console.log(`bakery marked deleted; nearest 3: ${names(index.query(here, 3).neighbors)}`);
console.log(`has(1): ${index.has(1)}, numElements: ${index.numElements}, length: ${index.length}`);
try {
  index.getVector(1);
} catch (err) {
  console.log(`getVector(1) refused: ${err.message}`);
}
try {
  index.markDeleted(1);
} catch (err) {
  console.log(`marking it again refused: ${err.message}`);
}

// It reopens: clear the mark.
index.unmarkDeleted(1);
console.log(`bakery unmarked; nearest 3: ${names(index.query(here, 3).neighbors)}`);

// The florist moves across town: adding under its id replaces its vector (and would clear a
// deletion mark), without adding an element.
index.markDeleted(3);
shops.get(3).at = [5, 6];
index.addItem(shops.get(3).at, 3);
console.log(`florist moved; nearest 3: ${names(index.query(here, 3).neighbors)}`);
console.log(`florist now at ${index.getVector(3).join(', ')}; numElements: ${index.numElements}`);
