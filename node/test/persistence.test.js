'use strict';

// saveIndex, toBuffer, Index.loadIndex and Index.fromBuffer, and hostile input to them: odd
// numbers as loader options, odd paths and other array views.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Index, Space, StorageDataType } = require('../..');
const {
  assertTypeError, assertPlainError, assertNumberExpected, assertOutcome, randomVectors,
  sortedIds, tempDir, FIXTURE_DIMS, FIXTURE_SIZE, fixtureIndex, assertFixtureUsable,
  ODD_NUMBERS, toInt32, toEnumByte, assertConsistent,
} = require('./helpers');

const HEADER_BYTES = 19;

function filledIndex(space, storageDataType, count = 60, dims = 8) {
  const index = new Index({ space, numDimensions: dims, storageDataType, M: 10,
    efConstruction: 40 });
  index.addItems(randomVectors(count, dims, 7 + space), Array.from({ length: count },
    (_, i) => i * 3 + 2 ** 24 + 1));
  index.markDeleted(2 ** 24 + 1);
  return index;
}

// Asserts that `loaded` has what `original` has: parameters, ids, vectors and query answers.
function assertSameIndex(loaded, original) {
  assert.ok(loaded instanceof Index);
  for (const key of ['space', 'numDimensions', 'storageDataType', 'M', 'efConstruction',
    'maxElements', 'numElements', 'length']) {
    assert.equal(loaded[key], original[key], key);
  }
  assert.equal(loaded.toString(), original.toString());
  const ids = sortedIds(original.ids);
  assert.deepEqual(sortedIds(loaded.ids), ids);
  const live = ids.slice(1);
  assert.deepEqual(loaded.getVectors(live), original.getVectors(live));
  const probes = randomVectors(5, original.numDimensions, 77);
  assert.deepEqual(loaded.query(probes, 5), original.query(probes, 5));
  assert.ok(loaded.has(ids[0]));
  assertPlainError(() => loaded.getVector(ids[0]), `Label ${ids[0]} not found in index.`);
}

test('round trips through files and buffers keep everything, in every space and type', (t) => {
  const dir = tempDir(t);
  for (const space of [Space.Euclidean, Space.InnerProduct, Space.Cosine]) {
    for (const storageDataType of [StorageDataType.Float32, StorageDataType.Float8,
      StorageDataType.E4M3, StorageDataType.Float16, StorageDataType.BFloat16]) {
      const index = filledIndex(space, storageDataType);
      const file = path.join(dir, `index-${space}-${storageDataType}.bin`);
      index.saveIndex(file);
      const buffer = index.toBuffer();
      assert.ok(Buffer.isBuffer(buffer));
      assert.deepEqual(fs.readFileSync(file), buffer);
      assert.equal(buffer.subarray(0, 4).toString('latin1'), 'BRON');
      assert.equal(buffer.readInt32LE(4), 1);
      assert.equal(buffer.readInt32LE(8), 8);
      assert.equal(buffer[12], space);
      assert.equal(buffer[13], storageDataType);

      assertSameIndex(Index.loadIndex(file), index);
      assertSameIndex(Index.fromBuffer(buffer), index);
      assertSameIndex(Index.fromBuffer(buffer, { space, numDimensions: 8, storageDataType,
        M: 99, maxElements: 5 }), index);
    }
  }
});

test('a loaded index goes on working: new ids continue, it grows and saves again', () => {
  const index = new Index({ space: Space.InnerProduct, numDimensions: 4 });
  index.addItems(randomVectors(5, 4, 3).map((row) => row.map((v) => v * 4)));
  const loaded = Index.fromBuffer(index.toBuffer());
  assert.equal(loaded.addItem([0.1, 0.2, 0.3, 0.4]), 5);
  assert.equal(loaded.numElements, 6);
  assert.equal(loaded.maxElements, 6);
  assert.equal(loaded.ef, 10);
  const again = Index.fromBuffer(loaded.toBuffer());
  assert.deepEqual(again.query([0.1, 0.2, 0.3, 0.4], 6), loaded.query([0.1, 0.2, 0.3, 0.4], 6));
});

test('data without a header loads only with options', (t) => {
  const dir = tempDir(t);
  const index = filledIndex(Space.Euclidean, StorageDataType.Float32);
  const body = index.toBuffer().subarray(HEADER_BYTES);
  const file = path.join(dir, 'body.bin');
  fs.writeFileSync(file, body);

  const bufferMessage = 'Index buffer has no metadata. Please provide space, numDimensions, ' +
    'and storageDataType options.';
  const fileMessage = 'Index file has no metadata. Please provide space, numDimensions, and ' +
    'storageDataType options.';
  for (const options of [undefined, 'x', {}, { space: 0 }, { numDimensions: 0 },
    { numDimensions: -8 }]) {
    assertTypeError(() => Index.fromBuffer(body, options), bufferMessage);
    assertTypeError(() => Index.loadIndex(file, options), fileMessage);
  }
  assertTypeError(() => Index.fromBuffer(body, { numDimensions: 8, storageDataType: 7 }),
    'Unknown storage data type received.');

  const options = { space: Space.Euclidean, numDimensions: 8 };
  assertSameIndex(Index.fromBuffer(body, options), index);
  assertSameIndex(Index.loadIndex(file, options), index);
  // Only the low 8 bits of the enumerations count.
  assertSameIndex(Index.fromBuffer(body, { space: 256, numDimensions: 8, storageDataType: 288 }),
    index);
});

test('options that contradict the header are refused, storage type first', (t) => {
  const dir = tempDir(t);
  const index = filledIndex(Space.Euclidean, StorageDataType.Float32);
  const file = path.join(dir, 'index.bin');
  index.saveIndex(file);
  const cases = [
    [{ numDimensions: 4 }, 'Provided number of dimensions (4) does not match the number of ' +
      'dimensions used in this file (8).'],
    [{ numDimensions: -1 }, 'Provided number of dimensions (-1) does not match the number of ' +
      'dimensions used in this file (8).'],
    [{ storageDataType: StorageDataType.E4M3, numDimensions: 4 }, 'Provided storage data type ' +
      '(E4M3) does not match the data type used in this file (Float32).'],
    [{ storageDataType: 7 }, 'Provided storage data type (Unknown storage data type (value 7)) ' +
      'does not match the data type used in this file (Float32).'],
    [{ space: Space.Cosine }, 'Provided space type (Cosine) does not match the space type used ' +
      'in this file (Euclidean).'],
    [{ space: Space.Cosine, numDimensions: 4 }, 'Provided space type (Cosine) does not match ' +
      'the space type used in this file (Euclidean).'],
    [{ space: 9 }, 'Provided space type (Unknown space type (value 9)) does not match the space ' +
      'type used in this file (Euclidean).'],
  ];
  for (const [options, message] of cases) {
    assertPlainError(() => Index.loadIndex(file, options), message);
    assertPlainError(() => Index.fromBuffer(index.toBuffer(), options), message);
  }
  // Matching options, with inherited keys, are accepted.
  const inherited = Object.create({ numDimensions: 8, space: 256 });
  assertSameIndex(Index.loadIndex(file, inherited), index);
});

test('argument checks and failures of saving and loading', (t) => {
  const dir = tempDir(t);
  const index = filledIndex(Space.Cosine, StorageDataType.E4M3);
  assertTypeError(() => index.saveIndex(), "saveIndex() missing required argument: 'path' (a string)");
  assertTypeError(() => index.saveIndex(Buffer.from('x')),
    "saveIndex() missing required argument: 'path' (a string)");
  assertTypeError(() => Index.loadIndex(), "loadIndex() missing required argument: 'path' (a string)");
  assertTypeError(() => Index.loadIndex(5), "loadIndex() missing required argument: 'path' (a string)");
  assertTypeError(() => Index.fromBuffer(),
    "fromBuffer() missing required argument: 'buffer' (a Buffer)");
  assertTypeError(() => Index.fromBuffer('BRON'),
    "fromBuffer() missing required argument: 'buffer' (a Buffer)");
  assertTypeError(() => Index.fromBuffer(new ArrayBuffer(8)),
    "fromBuffer() missing required argument: 'buffer' (a Buffer)");

  const missing = path.join(dir, 'no', 'such', 'file');
  assertPlainError(() => Index.loadIndex(missing), `Failed to open file for reading: ${missing}`);
  assertPlainError(() => index.saveIndex(missing),
    `Failed to open file for writing (errno 2): ${missing}`);
  assertPlainError(() => Index.fromBuffer(Buffer.alloc(2)),
    'Failed to peek 4 bytes from memory stream at index 0.');
  assertPlainError(() => Index.fromBuffer(Buffer.alloc(0), { numDimensions: 8 }),
    'Failed to peek 4 bytes from memory stream at index 0.');

  const buffer = index.toBuffer();
  const newer = Buffer.from(buffer);
  newer.writeInt32LE(2, 4);
  assertPlainError(() => Index.fromBuffer(newer), 'Unable to parse version of Brontel index ' +
    'file; found unsupported version "0x2". A newer version of the Brontel library may be able ' +
    'to read this index.');
  const unknownType = Buffer.from(buffer);
  unknownType[13] = 7;
  assertPlainError(() => Index.fromBuffer(unknownType), 'Unknown storage data type: 7');
  // Every truncation fails with a sentence; none crashes.
  for (const length of [3, 4, 10, HEADER_BYTES, HEADER_BYTES + 1, 100, buffer.length - 1]) {
    assertPlainError(() => Index.fromBuffer(buffer.subarray(0, length)), /\w+ \w+/);
  }
  // Non-number option values fail before anything is opened.
  assertNumberExpected(() => Index.loadIndex(missing, { numDimensions: '8' }));
});

test('a path holding a null byte is refused, not cut short', (t) => {
  const dir = tempDir(t);
  const index = filledIndex(Space.Euclidean, StorageDataType.Float32);
  const cut = path.join(dir, 'index');
  const message = 'The path must not contain null bytes.';
  assertPlainError(() => index.saveIndex(`${cut}\0.bin`), message);
  assert.equal(fs.existsSync(cut), false);
  index.saveIndex(cut);
  assertPlainError(() => Index.loadIndex(`${cut}\0.bin`), message);
});

test('a buffer from toBuffer is the caller\'s own', () => {
  const index = filledIndex(Space.Cosine, StorageDataType.Float8);
  const first = index.toBuffer();
  const copy = Buffer.from(first);
  index.addItem(randomVectors(1, 8, 3)[0]);
  const second = index.toBuffer();
  assert.notDeepEqual(second, first);
  assert.deepEqual(first, copy);
  second.fill(0);
  assert.deepEqual(Index.fromBuffer(first).toBuffer(), copy);
});

test('fromBuffer copies the bytes; later changes to the buffer do not matter', () => {
  const index = filledIndex(Space.Euclidean, StorageDataType.Float32);
  const buffer = index.toBuffer();
  const loaded = Index.fromBuffer(buffer);
  buffer.fill(0);
  assert.equal(loaded.numElements, index.numElements);
  assert.deepEqual(loaded.query([0, 0, 0, 0, 0, 0, 0, 0], 3), index.query([0, 0, 0, 0, 0, 0, 0, 0], 3));
});

test('an index with no elements saves and loads', () => {
  const index = new Index({ space: Space.Cosine, numDimensions: 3, maxElements: 10 });
  const loaded = Index.fromBuffer(index.toBuffer());
  assert.equal(loaded.toString(), index.toString());
  loaded.addItem([1, 2, 3]);
  assert.deepEqual(loaded.query([1, 2, 3]).neighbors, [0]);
});

test('odd numbers as loader options are converted before they are checked', () => {
  const saved = fixtureIndex(StorageDataType.E4M3).toBuffer();
  const body = saved.subarray(HEADER_BYTES);
  const loaded = { value: FIXTURE_SIZE };
  // With a header, each given option must name what the header holds; the header's
  // numDimensions is compared as an unsigned 32-bit number taken as signed.
  const headerCases = {
    numDimensions: (value) => (toInt32(value >>> 0) === FIXTURE_DIMS ? loaded
      : { error: Error, message: `Provided number of dimensions (${toInt32(value >>> 0)}) does ` +
        `not match the number of dimensions used in this file (${FIXTURE_DIMS}).` }),
    space: (value) => (toEnumByte(value) === Space.Euclidean ? loaded : { error: Error,
      message: /^Provided space type \(Unknown space type \(value \d+\)\) does not match/ }),
    storageDataType: (value) => ({ error: Error, message: 'Provided storage data type (Unknown ' +
      `storage data type (value ${toEnumByte(value)})) does not match the data type used in ` +
      'this file (E4M3).' }),
  };
  for (const [key, expectedFor] of Object.entries(headerCases)) {
    for (const value of ODD_NUMBERS) {
      assertOutcome(() => Index.fromBuffer(saved, { [key]: value }).numElements, expectedFor(value),
        `${key}: ${value}`);
    }
  }

  // Without one, numDimensions below 1 means no usable description, and any other than the
  // data's gives records of another size.
  const expectedBare = (value) => {
    if (toInt32(value) < 1) {
      return { error: TypeError, message: 'Index buffer has no metadata. Please provide space, ' +
        'numDimensions, and storageDataType options.' };
    }
    if (toInt32(value) !== FIXTURE_DIMS) {
      return { error: Error,
        message: /^Storage data type does not match the index data being loaded/ };
    }
    return loaded;
  };
  for (const value of ODD_NUMBERS) {
    const options = { space: Space.Euclidean, numDimensions: value,
      storageDataType: StorageDataType.E4M3 };
    assertOutcome(() => Index.fromBuffer(body, options).numElements, expectedBare(value),
      `bare numDimensions: ${value}`);
  }
  assert.equal(Index.fromBuffer(body, { space: 256, numDimensions: 2 ** 32 + FIXTURE_DIMS,
    storageDataType: 48 + 256 }).numElements, FIXTURE_SIZE);
});

test('fromBuffer reads every view that passes Node-API\'s buffer test as its bytes', () => {
  const saved = fixtureIndex(StorageDataType.E4M3).toBuffer();
  const copy = new ArrayBuffer(saved.length + 8);
  new Uint8Array(copy).set(saved, 8);
  for (const view of [new Uint8Array(copy, 8), new DataView(copy, 8)]) {
    assertConsistent(Index.fromBuffer(view), view.constructor.name);
  }
  assertPlainError(() => Index.fromBuffer(new DataView(copy, 0, 0)),
    'Failed to peek 4 bytes from memory stream at index 0.');
  assert.throws(() => Index.fromBuffer(new Float32Array(2)), { name: 'TypeError' });
});

test('empty, folder and overlong paths are refused in the system\'s words', (t) => {
  const dir = tempDir(t);
  const index = fixtureIndex(StorageDataType.E4M3);
  const long = path.join(dir, 'x'.repeat(5000));
  const paths = [
    ['', 'Failed to open file for writing (errno 2): ', 'Failed to open file for reading: '],
    [dir, `Failed to open file for writing (errno 21): ${dir}`,
      `Failed to read "${dir}": it is a directory.`],
    [long, `Failed to open file for writing (errno 36): ${long}`,
      `Failed to open file for reading: ${long}`],
  ];
  for (const [file, saving, loading] of paths) {
    assertPlainError(() => index.saveIndex(file), saving);
    assertPlainError(() => Index.loadIndex(file), loading);
    assertPlainError(() => Index.loadIndex(file, { numDimensions: FIXTURE_DIMS }), loading);
  }
  assertPlainError(() => Index.loadIndex('/dev/null'),
    'Failed to peek 4 bytes from file "/dev/null" at index 0.');
  assertFixtureUsable(index);
});

test('a save replaces the file whole, and a failed one says so and keeps the old file', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'index.bin');
  const small = filledIndex(Space.Euclidean, StorageDataType.Float32, 20);
  small.saveIndex(file);
  const before = fs.readFileSync(file);
  fs.chmodSync(file, 0o640);
  const large = filledIndex(Space.Euclidean, StorageDataType.Float32, 200);
  large.saveIndex(file);
  assert.deepEqual(fs.readFileSync(file), large.toBuffer());
  assert.equal(fs.statSync(file).mode & 0o777, 0o640);
  assert.deepEqual(fs.readdirSync(dir), ['index.bin']);
  assert.notDeepEqual(before, fs.readFileSync(file));

  if (fs.existsSync('/dev/full')) {
    for (const index of [new Index({ space: Space.Euclidean, numDimensions: 3 }), small, large]) {
      assertPlainError(() => index.saveIndex('/dev/full'),
        /"\/dev\/full": No space left on device \(errno 28\)\.$/);
    }
  }
});
