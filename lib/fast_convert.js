// The JavaScript half of the fast array conversions (node/src/fast_convert.h). The addon embeds
// this file at build time and runs it once per environment as a script; its value is the factory
// below, which the native side calls with
//   nativeIsArray(value)      Node-API's array test, as a native function;
//   grewError(entry, length)  a native function returning the Error for an array that grew from
//                             `entry` to `length` elements while it was read;
//   numberExpected            Node-API's message for a value that is not a number;
// and which returns [packVector, packRows, unpackVector, unpackRows] (see each for its contract).
(function fastConvert(nativeIsArray, grewError, numberExpected) {
  'use strict';

  // Node-API's array test is V8's: an Array, not a Proxy of one. Where Node offers its proxy test
  // (a cheaper call than a native callback), the same test is made from it and Array.isArray;
  // the proxy test comes first because Array.isArray throws for a revoked proxy.
  const builtin = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:util') : null;
  const isProxy = builtin && builtin.types && builtin.types.isProxy;
  const isArray = typeof isProxy === 'function'
    ? (value) => !isProxy(value) && Array.isArray(value)
    : nativeIsArray;
  // Rows claiming more elements than this get room one element at a time, so that a sparse
  // array claiming 2^32 - 1 elements allocates nothing large before its first hole.
  const LARGE = 1 << 24;
  // The most room a batch's first buffer may claim ahead (its pages cost nothing until written).
  const FIRST = 1 << 28;

  // A sink is where numbers go: { out, at, allocate }, a typed array, the position of the next
  // number in it, and the function making a bigger one of the same type.

  // sink.out, made bigger when it cannot hold `needed` numbers; its first sink.at are kept.
  function withRoom(sink, needed) {
    const out = sink.out;
    if (needed <= out.length) return out;
    const bigger = sink.allocate(Math.max(16, needed, out.length * 2));
    bigger.set(out.subarray(0, sink.at));
    sink.out = bigger;
    return bigger;
  }

  // Appends the numbers of `row` to the sink, by the reading rules: the length is read again
  // before every element; reading stops when it has shrunk below the position and fails when it
  // has grown past the length on entry; every element read must be a number. The loop runs on
  // the length read on entry and looks closer only when a read sees another one. The length read
  // after the last element cannot run code, so it is done once after the loop. A row claiming
  // more than LARGE elements gets room as its numbers arrive, any other all at once.
  function appendRow(row, sink) {
    const entry = row.length;
    let out = entry > LARGE ? sink.out : withRoom(sink, sink.at + entry);
    let end = out.length;
    let at = sink.at;
    for (let i = 0; i < entry; i++) {
      const length = row.length;
      if (length !== entry) {
        if (i >= length) break;
        if (length > entry) throw grewError(entry, length);
      }
      const value = row[i];
      if (typeof value !== 'number') throw new TypeError(numberExpected);
      if (at === end) {
        sink.at = at;
        out = withRoom(sink, at + 1);
        end = out.length;
      }
      out[at++] = value;
    }
    sink.at = at;
    const final = row.length;
    if (final > entry) throw grewError(entry, final);
  }

  // Single vectors and id lists go into one reused Float64Array: element 0 holds the count, the
  // numbers follow. A getter that reads another vector while this one is being read gets a
  // buffer of its own.
  const newVectorBuffer = (length) => new Float64Array(length);
  let shared = new Float64Array(1024);
  let sharedBusy = false;

  // The numbers of `row` (an Array) as a Float64Array holding the count, then the numbers.
  function packVector(row) {
    const useShared = !sharedBusy;
    const sink = { out: useShared ? shared : new Float64Array(16), at: 1,
      allocate: newVectorBuffer };
    sharedBusy = true;
    try {
      appendRow(row, sink);
    } finally {
      if (useShared) {
        sharedBusy = false;
        shared = sink.out;
      }
    }
    sink.out[0] = sink.at - 1;
    return sink.out;
  }

  // Reads every row of `outer` (an Array) into Float32Arrays from `allocate(length)`, the last of
  // which holds the result, and returns [values, rowCount, columns (-1 when rows differ in
  // length), rowLengths (only then), used]. An element that is not an array fails with a
  // TypeError carrying `notArrayMessage`. With `progress` (a Uint32Array of two), whole rows are
  // published while the rest are read: progress[1] is set to the row length once the first row
  // is whole, then progress[0] to the number of whole rows after each, as long as every row so
  // far has that length and all of them sit in the first buffer allocated.
  function packRows(outer, notArrayMessage, allocate, progress) {
    // Room for every row the batch claims, so that rows are not copied as the buffer grows;
    // beyond FIRST elements, or when that much cannot be had, room grows by doubling.
    const allocateFirst = (claim) => {
      if (claim > LARGE) {
        try {
          return allocate(Math.min(claim, FIRST));
        } catch (error) {
          if (!(error instanceof RangeError)) throw error;
        }
      }
      return allocate(Math.min(claim, LARGE));
    };
    const outerEntry = outer.length;
    const sink = { out: null, at: 0, allocate };
    let first = null;
    let columns = -1;
    let lengths = null;
    let r = 0;
    for (; ; r++) {
      const outerLength = outer.length;
      if (r >= outerLength) break;
      if (outerLength > outerEntry) throw grewError(outerEntry, outerLength);
      const row = outer[r];
      if (!isArray(row)) throw new TypeError(notArrayMessage);
      const start = sink.at;
      if (sink.out === null) first = sink.out = allocateFirst(outerEntry * row.length);
      appendRow(row, sink);
      const count = sink.at - start;
      if (columns === -1) {
        columns = count;
      } else if (lengths === null && count !== columns) {
        lengths = new Array(r).fill(columns);
      }
      if (lengths !== null) lengths.push(count);
      if (progress !== undefined) {
        if (lengths === null && sink.out === first) {
          if (r === 0) Atomics.store(progress, 1, columns);
          Atomics.store(progress, 0, r + 1);
        } else {
          progress = undefined;
        }
      }
    }
    if (sink.out === null) sink.out = allocate(0);
    return [sink.out, r, lengths === null ? Math.max(columns, 0) : -1, lengths, sink.at];
  }

  // Arrays built from native results, element by element with [[Set]] like Node-API's element
  // calls, so that they are the same arrays those calls would build.

  // A new array of the first `count` numbers of `values`.
  function unpackVector(values, count) {
    const array = new Array(count);
    for (let i = 0; i < count; i++) array[i] = values[i];
    return array;
  }

  // A new array of `rows` arrays of `columns` numbers each, row-major from `values`.
  function unpackRows(values, rows, columns) {
    const outer = new Array(rows);
    for (let r = 0; r < rows; r++) {
      const row = new Array(columns);
      const base = r * columns;
      for (let c = 0; c < columns; c++) row[c] = values[base + c];
      outer[r] = row;
    }
    return outer;
  }

  return [packVector, packRows, unpackVector, unpackRows];
})
