'use strict';

// Runs every example under examples/ (the demo has its own options and takes longer) in an empty
// working folder, and checks that it exits 0, prints what it promises and leaves no files behind.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const examples = path.resolve(__dirname, '..', '..', 'examples');

function run(name) {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-example-'));
  try {
    const result = spawnSync(process.execPath, [path.join(examples, name)], {
      cwd,
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.equal(result.status, 0, `${name} failed:\n${result.stdout}\n${result.stderr}`);
    assert.equal(result.stderr, '');
    assert.deepEqual(fs.readdirSync(cwd), [], `${name} left files in its working folder`);
    return result.stdout.split('\n');
  } finally {
    fs.rmSync(cwd, { recursive: true, force: true });
  }
}

// The line that starts with `prefix`; fails when there is none.
function line(lines, prefix) {
  const found = lines.find((text) => text.startsWith(prefix));
  assert.ok(found !== undefined, `no line starting with "${prefix}" in:\n${lines.join('\n')}`);
  return found;
}

describe('examples', () => {
  it('covers every example file', () => {
    const files = fs.readdirSync(examples).filter((name) => name.endsWith('.js'));
    assert.deepEqual(files.sort(), [
      'async_server.js',
      'deletion.js',
      'demo.js',
      'quick_start.js',
      'save_load.js',
      'semantic_search.js',
      'typed_arrays.js',
    ]);
  });

  it('quick_start.js', () => {
    const lines = run('quick_start.js');
    assert.equal(
      line(lines, 'Index('),
      'Index(space=Cosine, dimensions=3, storageDatatType=Float32, M=12, efConstruction=200, ' +
        'numElements=3, maxElements=3)',
    );
    assert.equal(line(lines, 'nearest to'), 'nearest to [0.9, 0.1, 0]: 10, 20');
    // Cosine distance of the query to [1, 0, 0] and to [0, 1, 0].
    const norm = Math.hypot(0.9, 0.1);
    const expected = [1 - 0.9 / norm, 1 - 0.1 / norm].map((d) => d.toFixed(4)).join(', ');
    assert.equal(line(lines, 'distances:'), `distances: ${expected}`);
    assert.match(line(lines, 'saved'), /^saved \d+ bytes and loaded 3 vectors$/);
    assert.equal(line(lines, 'after loading'), 'after loading, nearest: 10, 20');
  });

  it('semantic_search.js', () => {
    const lines = run('semantic_search.js');
    assert.equal(lines[0], 'indexed 10 documents in 384 dimensions as Float8');
    const topHits = {
      'how long should bread bake in the oven': 'Knead the dough and bake the bread',
      'satellites in orbit around the earth': 'The rocket launched its satellite',
      'testing and refactoring code': 'Write unit tests before you refactor',
      'a penalty in a football match': 'The goalkeeper saved a penalty',
    };
    for (const [query, document] of Object.entries(topHits)) {
      const at = lines.indexOf(`query: ${query}`);
      assert.ok(at >= 0, `query "${query}" not printed`);
      const first = new RegExp(`^  1\\. \\[\\d\\] ${document}.* \\(similarity 0\\.\\d{3}\\)$`);
      assert.match(lines[at + 1], first);
      assert.match(lines[at + 2], /^ {2}2\. \[\d\] /);
    }
  });

  it('save_load.js', () => {
    const lines = run('save_load.js');
    assert.match(line(lines, 'file:'), /^file: \d+ bytes, 1000 vectors, same results: true$/);
    assert.match(line(lines, 'buffer:'), /^buffer: \d+ bytes, equal to the file: true$/);
    assert.equal(
      line(lines, 'wrong options refused:'),
      'wrong options refused: Provided storage data type (E4M3) does not match the data type ' +
        'used in this file (Float32).',
    );
    assert.equal(
      line(lines, 'added to'),
      'added to the loaded copy under id 1000; it holds 1001 vectors',
    );
    assert.equal(
      line(lines, 'the new vector'),
      'the new vector is its own nearest neighbour: true',
    );
    assert.equal(line(lines, 'the original'), 'the original still holds 1000 vectors');
  });

  it('async_server.js', () => {
    const lines = run('async_server.js').filter((text) => text !== '');
    // The server answers while the vectors are being added, and each vector is its own nearest.
    assert.deepEqual(lines.slice(0, 7), [
      'building 40000 vectors of 64 dimensions',
      '/health answered during the build: building',
      '/search asked during the build: 1 neighbour',
      'built: 40000 vectors; /health says ready',
      'search like vector 7: nearest 7',
      'search like vector 1234: nearest 1234',
      'search like vector 39999: nearest 39999',
    ]);
    assert.match(lines[7], /^snapshot of \d+ bytes loads back with 40000 vectors$/);
    assert.equal(lines.length, 8);
  });

  it('typed_arrays.js', () => {
    const lines = run('typed_arrays.js');
    assert.equal(lines[0], 'added 2000 vectors of 32 floats on 4 threads; row r has id r: true');
    assert.match(line(lines, 'nearest to'),
      /^nearest to document 42: document 42, document \d+, document \d+$/);
    // Approximate search: a document's own vector is found first nearly always.
    const batch = line(lines, 'batch:').match(
      /^batch: rows 100, k 5, 500 ids; own document first for (\d+) of 100$/);
    assert.ok(batch && Number(batch[1]) >= 95, line(lines, 'batch:'));
    // Typed arrays as JSON: objects keyed by position.
    const asItIs = line(lines, 'as it is:');
    assert.match(asItIs, /^as it is: \{"neighbors":\{"0":42,"1":\d+\},"distances":\{"0":/);
    assert.match(asItIs, /,"1":[\d.e-]+\},"rows":1,"k":2\}$/);
    const client = JSON.parse(line(lines, 'to a client:').slice('to a client: '.length));
    assert.equal(client.results.length, 3);
    assert.deepEqual(client.results[0], { document: 'document 42', similarity: 1 });
    assert.ok(client.results.every(({ similarity }) => typeof similarity === 'number'));
    assert.equal(line(lines, 'read back'),
      'read back 3 vectors into a SharedArrayBuffer, the added ones normalised: true');
  });

  it('deletion.js', () => {
    const lines = run('deletion.js');
    assert.deepEqual(lines.filter((text) => text !== ''), [
      'nearest 3: bakery, bookshop, florist',
      'bakery marked deleted; nearest 3: bookshop, florist, grocer',
      'has(1): true, numElements: 5, length: 5',
      'getVector(1) refused: Label 1 not found in index.',
      'marking it again refused: The requested to delete element is already deleted',
      'bakery unmarked; nearest 3: bakery, bookshop, florist',
      'florist moved; nearest 3: bakery, bookshop, grocer',
      'florist now at 5, 6; numElements: 5',
    ]);
  });
});
