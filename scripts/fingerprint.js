'use strict';

// Prints one hash per configuration over the saved bytes of a one-thread build and the results
// of queries against it (ids and distance bits), then one hash over them all. Two builds of the
// library that print the same lines build and search identically: run it before and after a
// change that must not alter behaviour, and compare.
//
//   node scripts/fingerprint.js [--quick]
const crypto = require('node:crypto');
const { Index, Space, StorageDataType } = require('..');

const quick = process.argv.includes('--quick');

function vectors(count, dims, seed, scale) {
  let state = seed >>> 0;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return (state / 2 ** 32 - 0.5) * scale;
  };
  return Array.from({ length: count }, () => Array.from({ length: dims }, next));
}

function hashResults(hash, neighbors, distances) {
  const rows = Array.isArray(neighbors[0]) ? neighbors : [neighbors];
  const distanceRows = Array.isArray(distances[0]) ? distances : [distances];
  for (let r = 0; r < rows.length; r++) {
    hash.update(Float64Array.from(rows[r]));
    hash.update(Float32Array.from(distanceRows[r]));
  }
}

function fingerprint(space, storage, dims) {
  const count = quick ? 400 : 1500;
  // Float8 holds values in [-1, 1]; the others get a wider range.
  const scale = storage === StorageDataType.Float8 ? 1.9 : 8;
  const data = vectors(count, dims, dims * 7 + space * 3 + storage, scale);
  const index = new Index({ space, numDimensions: dims, storageDataType: storage, M: 8,
    efConstruction: 60, randomSeed: 5 });
  index.addItems(data.slice(0, count / 2), undefined, 1);
  index.resize(count + 10);
  for (let i = count / 2; i < count; i++) index.addItem(data[i]);
  // Replace some vectors under their ids, and mark some deleted.
  for (let i = 0; i < 40; i++) index.addItem(data[(i * 13) % count].map((v) => -v * 0.5), i * 3);
  const marked = new Set(Array.from({ length: 30 }, (_, i) => (i * 17 + 1) % count));
  for (const id of marked) index.markDeleted(id);
  const hash = crypto.createHash('sha256');
  hash.update(index.toBuffer());
  const queries = vectors(quick ? 20 : 100, dims, dims + 99, scale);
  for (const ef of [10, 40]) {
    for (const q of queries.slice(0, 10)) {
      const { neighbors, distances } = index.query(q, 10, 1, ef);
      hashResults(hash, neighbors, distances);
    }
    const batch = index.query(queries, 5, 1, ef);
    hashResults(hash, batch.neighbors, batch.distances);
  }
  hash.update(Float32Array.from(index.getVectors([0, 5, 77].filter((id) => !marked.has(id)))));
  hash.update(Float32Array.of(index.getDistance(data[0], data[1])));
  const reloaded = Index.fromBuffer(index.toBuffer());
  hash.update(reloaded.toBuffer());
  const again = reloaded.query(queries, 10, 1, 20);
  hashResults(hash, again.neighbors, again.distances);
  return hash.digest('hex').slice(0, 16);
}

// The two-byte types came later: their lines follow the total of the first three, with their own
// total, so the earlier lines and total read as they always have.
const groups = [
  { label: 'all', storages: ['Float8', 'Float32', 'E4M3'] },
  { label: 'all16', storages: ['Float16', 'BFloat16'] },
];
for (const { label, storages } of groups) {
  const all = crypto.createHash('sha256');
  for (const storageName of storages) {
    const storage = StorageDataType[storageName];
    for (const [spaceName, space] of Object.entries(Space)) {
      for (const dims of [3, 37, 128, 301]) {
        const value = fingerprint(space, storage, dims);
        all.update(value);
        console.log(`${storageName.padEnd(8)} ${spaceName.padEnd(13)} ${String(dims).padStart(4)} ${value}`);
      }
    }
  }
  console.log(`${label} ${all.digest('hex').slice(0, 16)}`);
}
