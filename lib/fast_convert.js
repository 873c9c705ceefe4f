// The JavaScript half of the fast array conversions (node/src/fast_convert.h). The addon embeds
// this file at build time and runs it once per environment as a script; its value is the factory
// below, which the native side calls with
//   nativeIsArray(value)      Node-API's array test, as a native function;
//   grewError(entry, length)  a native function returning the Error for an array that grew from
//                             `entry` to `length` elements while it was read;
//   numberExpected            Node-API's message for a value that is not a number;
// and which returns [packVector, packRows, unpackVector, unpackRows] (see each for its contract).
//
// Code that runs while an array is read (getters, proxies in a prototype chain) is the caller's,
// and so are the builtins: a script may patch Math.max or TypedArray.prototype.set at any time.
// Hence every builtin used here is captured when the factory runs, and nothing is ever called
// through a property that other code can change. packRows writes into typed arrays over native
// memory; they stay in its locals and are handed to nothing but element writes and the native
// side's own functions, so no other code can reach them.
(function fastConvert(nativeIsArray, grewError, numberExpected) {
  'use strict';

  const ArrayConstructor = Array;
  const Float64ArrayConstructor = Float64Array;
  const TypeErrorConstructor = TypeError;
  const arrayIsArray = Array.isArray;
  const mathMax = Math.max;
  const mathMin = Math.min;
  // %TypedArray%.prototype.set as a plain function: set(target, source).
  const typedArraySet = Function.prototype.call.bind(
    Object.getPrototypeOf(Float64Array.prototype).set);

  // Node-API's array test is V8's: an Array, not a Proxy of one. Where Node offers its proxy test
  // (a cheaper call than a native callback), the same test is made from it and Array.isArray;
  // the proxy test comes first because Array.isArray throws for a revoked proxy.
  const builtin = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:util') : null;
  const isProxy = builtin && builtin.types && builtin.types.isProxy;
  const isArray = typeof isProxy === 'function'
    ? (value) => !isProxy(value) && arrayIsArray(value)
    : nativeIsArray;

  // Rows claiming more elements than this get room one element at a time, so that a sparse
  // array claiming 2^32 - 1 elements allocates nothing large before its first hole.
  const LARGE = 1 << 24;
  // The most room a batch's first buffer may claim ahead (its pages cost nothing until written).
  const FIRST = 1 << 28;
  // Rows are published to the batch's workers each time this many more numbers are whole: often
  // enough to keep them busy, rarely enough that the native call costs nothing that shows.
  const PUBLISH_EVERY = 2048;

  // A sink is where numbers go: { out, end, grow }, a typed array, its length (tracked here,
  // never read from the array), and grow(sink, used, needed), which replaces it by one of at
  // least `needed` numbers whose first `used` are those of the old one.

  // Appends the numbers of `row` (an Array) to `sink` from position `at` and returns the position
  // after them, by the reading rules: the length is read again before every element; reading
  // stops when it has shrunk below the position and fails when it has grown past the length on
  // entry; every element read must be a number. The loop runs on the length read on entry and
  // looks closer only when a read sees another one. The length read after the last element
  // cannot run code, so it is done once after the loop. A row claiming more than LARGE elements
  // gets room as its numbers arrive, any other all at once.
  function appendRow(row, sink, at) {
    const entry = row.length;
    if (entry <= LARGE && at + entry > sink.end) sink.grow(sink, at, at + entry);
    let out = sink.out;
    let end = sink.end;
    for (let i = 0; i < entry; i++) {
      const length = row.length;
      if (length !== entry) {
        if (i >= length) break;
        if (length > entry) throw grewError(entry, length);
      }
      const value = row[i];
      if (typeof value !== 'number') throw new TypeErrorConstructor(numberExpected);
      if (at === end) {
        sink.grow(sink, at, at + 1);
        out = sink.out;
        end = sink.end;
      }
      out[at++] = value;
    }
    const final = row.length;
    if (final > entry) throw grewError(entry, final);
    return at;
  }

  // Single vectors and id lists go into one reused Float64Array: element 0 holds the count, the
  // numbers follow. A getter that reads another vector while this one is being read gets a
  // buffer of its own.
  function growVector(sink, used, needed) {
    const length = mathMax(16, needed, sink.end * 2);
    const bigger = new Float64ArrayConstructor(length);
    typedArraySet(bigger, sink.out);
    sink.out = bigger;
    sink.end = length;
  }
  let shared = new Float64ArrayConstructor(1024);
  let sharedLength = 1024;
  let sharedBusy = false;

  // The numbers of `row` (an Array) as a Float64Array holding the count, then the numbers.
  function packVector(row) {
    const useShared = !sharedBusy;
    const sink = useShared
      ? { out: shared, end: sharedLength, grow: growVector }
      : { out: new Float64ArrayConstructor(16), end: 16, grow: growVector };
    sharedBusy = true;
    let at;
    try {
      at = appendRow(row, sink, 1);
    } finally {
      if (useShared) {
        sharedBusy = false;
        shared = sink.out;
        sharedLength = sink.end;
      }
    }
    sink.out[0] = at - 1;
    return sink.out;
  }

  // Reads every row of `outer` (an Array) and returns [rowCount, columns, rowLengths, used]:
  // columns is the length of every row, or -1 when rows differ in length, and then rowLengths is
  // a Float64Array holding each row's (otherwise undefined); used is the count of numbers read.
  // An element that is not an array fails with a TypeError carrying `notArrayMessage`.
  //
  // The numbers go into Float32Arrays from the native `allocate(length, keep, mayFail)`: a new
  // one of `length` numbers whose first `keep` are those of the one before, the last of which
  // holds the result. With mayFail, it returns undefined where the memory cannot be had instead
  // of throwing. With the native `publish(rows, columns)` (else undefined), whole rows are
  // published while the rest are read, as long as every row so far has the same length and all
  // of them sit in the first buffer allocated.
  function packRows(outer, notArrayMessage, allocate, publish) {
    const grow = (sink, used, needed) => {
      const length = mathMax(16, needed, sink.end * 2);
      sink.out = allocate(length, used, false);
      sink.end = length;
    };
    const sink = { out: null, end: 0, grow };
    // Room for every row the batch claims, so that rows are not copied as the buffer grows;
    // beyond FIRST elements, or when that much cannot be had, room grows by doubling.
    const allocateFirst = (claim) => {
      if (claim > LARGE) {
        const length = mathMin(claim, FIRST);
        const room = allocate(length, 0, true);
        if (room !== undefined) {
          sink.out = room;
          sink.end = length;
          return;
        }
      }
      const length = mathMin(claim, LARGE);
      sink.out = allocate(length, 0, false);
      sink.end = length;
    };
    const outerEntry = outer.length;
    let first = null;
    let publishing = publish !== undefined;
    let publishedAt = 0;
    let columns = -1;
    let lengths = null;
    let lengthsRoom = 0;
    let at = 0;
    let r = 0;
    for (; ; r++) {
      const outerLength = outer.length;
      if (r >= outerLength) break;
      if (outerLength > outerEntry) throw grewError(outerEntry, outerLength);
      const row = outer[r];
      if (!isArray(row)) throw new TypeErrorConstructor(notArrayMessage);
      const start = at;
      if (sink.out === null) {
        allocateFirst(outerEntry * row.length);
        first = sink.out;
      }
      at = appendRow(row, sink, at);
      const count = at - start;
      if (columns === -1) {
        columns = count;
      } else if (lengths === null && count !== columns) {
        lengthsRoom = mathMax(16, 2 * r);
        lengths = new Float64ArrayConstructor(lengthsRoom);
        for (let i = 0; i < r; i++) lengths[i] = columns;
        publishing = false;
      }
      if (lengths !== null) {
        if (r === lengthsRoom) {
          lengthsRoom = 2 * r;
          const longer = new Float64ArrayConstructor(lengthsRoom);
          typedArraySet(longer, lengths);
          lengths = longer;
        }
        lengths[r] = count;
      }
      if (publishing) {
        if (sink.out !== first) {
          publishing = false;
        } else if (at - publishedAt >= PUBLISH_EVERY) {
          publish(r + 1, columns);
          publishedAt = at;
        }
      }
    }
    return [r, lengths === null ? mathMax(columns, 0) : -1, lengths === null ? undefined : lengths,
      at];
  }

  // Arrays built from native results, element by element with [[Set]] like Node-API's element
  // calls, so that they are the same arrays those calls would build.

  // A new array of the first `count` numbers of `values`.
  function unpackVector(values, count) {
    const array = new ArrayConstructor(count);
    for (let i = 0; i < count; i++) array[i] = values[i];
    return array;
  }

  // A new array of `rows` arrays of `columns` numbers each, row-major from `values`.
  function unpackRows(values, rows, columns) {
    const outer = new ArrayConstructor(rows);
    for (let r = 0; r < rows; r++) {
      const row = new ArrayConstructor(columns);
      const base = r * columns;
      for (let c = 0; c < columns; c++) row[c] = values[base + c];
      outer[r] = row;
    }
    return outer;
  }

  return [packVector, packRows, unpackVector, unpackRows];
})
