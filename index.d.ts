// Type declarations for brontel-node: approximate nearest-neighbour search over dense float
// vectors, in a native addon. The synchronous calls run on the calling JavaScript thread; batch
// calls use short-lived worker threads internally and return when all rows are done. The methods
// whose name ends in `Async` read their arguments on the calling thread, do their work on the
// library's own threads and return a promise; the description of `Index` says how.
//
// Errors follow one rule. A missing argument or one of the wrong JavaScript kind throws a
// `TypeError` with a fixed message naming the method and the argument. Every failure inside the
// native index throws a plain `Error` whose message is the native message unchanged. A value that
// is not a number where a number is read (a vector element, an id, an option) throws the
// runtime's own conversion error, a `TypeError` "A number was expected".

/// <reference types="node" />

/**
 * Distance spaces. Smaller distance means closer; distances are never square-rooted.
 *
 * - `Euclidean` (0): squared L2 distance, `sum((a[i] - b[i])^2)`.
 * - `InnerProduct` (1): `1 - dot(a, b)`. The index stores one extra dimension per vector so that
 *   the graph can be built over vectors of any length.
 * - `Cosine` (2): `1 - dot(a, b)` of the normalised vectors. Every vector is normalised when it is
 *   added or queried, so stored vectors read back with unit length.
 *
 * Wherever a space is read from a number, only its low 8 bits count (256 is `Euclidean`).
 */
export declare const Space: {
  /** Squared Euclidean distance. Value 0. */
  readonly Euclidean: 0;
  /** One minus the dot product of the normalised vectors. Value 2. */
  readonly Cosine: 2;
  /** One minus the dot product. Value 1. */
  readonly InnerProduct: 1;
};
/** One of the values of {@link Space}: 0, 1 or 2. */
export type Space = (typeof Space)[keyof typeof Space];

/**
 * How stored vectors are held in memory and on disk. Vectors are always given and returned as
 * 64-bit JavaScript numbers; they are narrowed to 32-bit floats and then converted.
 *
 * - `Float8` (16): one signed byte per element standing for `byte / 127`, so values must lie in
 *   `[-128/127, 1]` (except in the `Cosine` space, which normalises first). Values are truncated
 *   toward zero, not rounded: 0.5 is stored as 63/127.
 * - `Float32` (32): the 32-bit floats themselves.
 * - `E4M3` (48): one byte per element in an 8-bit floating-point format (4 exponent bits,
 *   3 mantissa bits); values must lie in `[-448, 448]`.
 * - `Float16` (64): IEEE half precision, two bytes per element (5 exponent bits, 10 mantissa
 *   bits), rounded to nearest even; finite values must lie in `[-65504, 65504]`.
 * - `BFloat16` (80): bfloat16, two bytes per element (the upper half of a 32-bit float: 8 exponent
 *   bits, 7 mantissa bits), rounded to nearest even; the range of a float, up to about 3.39e38.
 *
 * Both two-byte types keep infinities and NaN as given.
 *
 * The values are 16, 32, 48, 64 and 80, not 0, 1, 2, ... Only the low 8 bits of a number count.
 */
export declare const StorageDataType: {
  /** One signed byte per element, scaled by 1/127. Value 16. */
  readonly Float8: 16;
  /** 32-bit floats. Value 32. */
  readonly Float32: 32;
  /** One byte per element, 8-bit floating point. Value 48. */
  readonly E4M3: 48;
  /** Two bytes per element, IEEE half precision. Value 64. */
  readonly Float16: 64;
  /** Two bytes per element, bfloat16. Value 80. */
  readonly BFloat16: 80;
};
/** One of the values of {@link StorageDataType}: 16, 32, 48, 64 or 80. */
export type StorageDataType = (typeof StorageDataType)[keyof typeof StorageDataType];

/**
 * Options of `new Index(...)`. `space` and `numDimensions` are required; a key counts as given
 * when it is present in the object (`in` test), even with the value `undefined`, and a present
 * key whose value is not a number throws `TypeError` "A number was expected". So omit a key
 * rather than set it to `undefined`. Unknown keys are ignored.
 */
export interface IndexOptions {
  /** The distance space. Required. */
  space: Space;
  /** Number of dimensions of every vector. Required; fractions are truncated toward zero. */
  numDimensions: number;
  /**
   * Neighbours linked per element on the upper levels of the graph (twice as many on level 0).
   * Larger values raise recall and memory use. Default 12.
   */
  M?: number;
  /**
   * Width of the candidate list while inserting. Larger values build a better graph, slower.
   * Default 200; raised to `M` when smaller.
   */
  efConstruction?: number;
  /**
   * Seed of the random level generator: the same seed and the same insertions, made on one
   * thread, give the same graph. Default 1.
   */
  randomSeed?: number;
  /**
   * Initial capacity in elements. `addItems` grows the capacity as needed, so this only saves
   * reallocation. Default 1.
   */
  maxElements?: number;
  /** How vectors are stored. Default `StorageDataType.Float32`. */
  storageDataType?: StorageDataType;
}

/**
 * Options of {@link Index.loadIndex} and {@link Index.fromBuffer}. For data saved with a header
 * (everything `saveIndex` and `toBuffer` write), each key that is present is checked against the
 * header and a mismatch throws; absent keys are not checked. For data without a header (a bare
 * graph body), `numDimensions` (1 or more) is required and `space` (default `Euclidean`) and
 * `storageDataType` (default `Float32`) must be those the data was written with. Other keys, such
 * as `M` or `maxElements`, are ignored: a loaded index takes them from the saved graph.
 */
export interface LoadOptions {
  /** Expected space. Default when the data has no header: `Space.Euclidean`. */
  space?: Space;
  /** Expected number of dimensions; required when the data has no header. */
  numDimensions?: number;
  /** Expected storage type. Default when the data has no header: `StorageDataType.Float32`. */
  storageDataType?: StorageDataType;
}

/**
 * The option every asynchronous call takes. A call whose signal is already aborted rejects at once
 * with an `AbortError` (an `Error` whose `name` is `'AbortError'`, `code` `'ABORT_ERR'` and
 * `cause` the signal's `reason`), as Node.js's own APIs do. A call still waiting for its turn with
 * the index when the signal is aborted rejects at once and never runs. Once the work runs:
 * searches, `toBufferAsync` and the loaders reject at once (their result is dropped); an
 * `addItemsAsync` stops at its next row and rejects when it has stopped, keeping the rows added so
 * far; a `saveIndexAsync` runs to its end and settles with its outcome.
 */
export interface AsyncOptions {
  signal?: AbortSignal;
}

/**
 * Progress of a long asynchronous call. `onProgress(done, total)` is called on the JavaScript
 * thread at most every 100 ms while the work runs, and once more with `done === total` just before
 * the promise resolves (unless the last call said as much). An exception it throws stops the work
 * as an abort does, and the promise rejects with it.
 */
export interface ProgressOptions {
  /**
   * For `addItemsAsync`, rows inserted and rows in the batch; for the loaders, bytes read and the
   * data's length (`Infinity` while reading a pipe, whose length is known only at its end).
   */
  onProgress?: (done: number, total: number) => void;
}

/** Options of {@link Index.addItemsAsync}. */
export interface AddItemsAsyncOptions extends AsyncOptions, ProgressOptions {
  /** Worker threads, as the `numThreads` argument of {@link Index.addItems}. */
  numThreads?: number;
}

/** Options of {@link Index.queryAsync}. */
export interface QueryAsyncOptions extends AsyncOptions {
  /** Worker threads for a batch, as the `numThreads` argument of {@link Index.query}. */
  numThreads?: number;
  /** Search breadth for this call, as the `queryEf` argument of {@link Index.query}. */
  ef?: number;
}

/** Options of {@link Index.addAsync}: those of {@link Index.add}, and `signal` and `onProgress`. */
export interface AddAsyncOptions extends AddOptions, AsyncOptions, ProgressOptions {}

/**
 * Options of {@link Index.searchAsync}: those of {@link Index.search} but a `filter` function
 * (which runs on the calling thread; give `allow` or `deny`), and `signal`.
 */
export interface SearchAsyncOptions extends Omit<SearchOptions, 'filter'>, AsyncOptions {}

/** Options of {@link Index.loadIndexAsync} and {@link Index.fromBufferAsync}. */
export interface LoadAsyncOptions extends LoadOptions, AsyncOptions, ProgressOptions {}

/**
 * Result of a single query: an empty `Array` (length 0, `Array.isArray` is true, JSON writes
 * `[]`) carrying the two named properties. Destructure it: `const { neighbors, distances } = ...`.
 */
export interface QueryResult extends Array<never> {
  /** The k ids found, nearest first. */
  neighbors: number[];
  /** The k distances, in the order of `neighbors` (ascending). */
  distances: number[];
}

/** Result of a batch query: a plain object with one row per query, in input order. */
export interface BatchQueryResult {
  /** One array of k ids per query, nearest first. */
  neighbors: number[][];
  /** One array of k distances per query, matching `neighbors` element by element. */
  distances: number[][];
}

/**
 * Ids as the typed-array methods take them: an array of numbers, or a `Float64Array`,
 * `Uint32Array`, `Int32Array`, `BigUint64Array` or `BigInt64Array`. Each must be an integer from 0
 * to 2^53 (numbers) or to 2^64 - 1 (bigints).
 */
export type IdList =
  | readonly number[]
  | Float64Array
  | Uint32Array
  | Int32Array
  | BigUint64Array
  | BigInt64Array;

/**
 * Rows of floats as the typed-array methods take them: one `Float32Array` of rows x
 * `numDimensions` floats, row after row (any view: a `subarray`, a `byteOffset`, a
 * `SharedArrayBuffer`), or an array of `Float32Array` rows.
 */
export type FloatRows = Float32Array | readonly Float32Array[];

/**
 * Options of {@link Index.add}. A key that is absent or `undefined` takes its default.
 */
export interface AddOptions {
  /** One id per row; absent or `null`: ids are assigned, row r getting start + r. */
  ids?: IdList | null;
  /** Worker threads; omitted or below 1 means one per hardware thread. */
  numThreads?: number;
}

/**
 * Options of {@link Index.search}. A key that is absent or `undefined` takes its default.
 */
export interface SearchOptions {
  /** Search breadth for this call; default (or below 1) is {@link Index.ef}. Not below `k`. */
  ef?: number;
  /** Worker threads for a batch; omitted or below 1 means one per hardware thread. */
  numThreads?: number;
  /**
   * Only these ids may be returned. With a filter (`allow`, `deny` or `filter`, at most one of
   * them), each row holds its k nearest among the elements that pass and are not marked deleted;
   * a row that finds fewer ends with ids -1 and distances `Infinity`, and no recall error is
   * thrown. A short allow-list is searched exactly.
   */
  allow?: IdSet | IdList | null;
  /** Every id but these may be returned; otherwise as `allow`. */
  deny?: IdSet | IdList | null;
  /**
   * The ids for which this returns a truthy value may be returned; otherwise as `allow`. It runs
   * during the search (which then runs on one thread) and may be called many times; what it
   * throws reaches the caller. The index being searched refuses every use from inside it.
   */
  filter?: ((id: number) => unknown) | null;
  /**
   * How results are ranked. `'distance'` (the default): by the index's distance, as
   * {@link Index.query}. `'cosine'` (Cosine indexes only; others throw "A cosine ranking needs a
   * Cosine index, but this index is <space>."): by one minus the cosine of the query and each
   * vector as stored, `1 - q.v / |v|`, in the search and the distances returned. With `Float8` and
   * `E4M3`, whose rounding shortens stored vectors unevenly, that finds the nearest by angle far
   * better (q is then the query normalised in float, never rounded into one byte); with the other
   * storage types the results are the default ones. A zero stored vector is at distance 1.
   */
  ranking?: 'distance' | 'cosine';
}

/**
 * A set of ids for the `allow` and `deny` options of {@link Index.search}, built once so that
 * repeated searches neither read nor sort the ids again. Repeats are dropped; a set cannot be
 * changed and may serve any number of searches of any indexes of its thread.
 */
export declare class IdSet {
  // Only objects made by this constructor are sets: a Set or any look-alike is not.
  #private;
  /**
   * @param ids The ids, of any {@link IdList} kind.
   * @throws {TypeError} "IdSet() missing required argument: 'ids' (...)" without ids, and for ids
   *   of another kind.
   * @throws {Error} for an id that is not an integer from 0 to 2^53 (2^64 - 1 for bigints).
   */
  constructor(ids: IdList);
  /** The number of distinct ids. */
  readonly size: number;
  /** "IdSet(size=<n>)". */
  toString(): string;
}

/**
 * Result of {@link Index.search}: a plain object, the same for one query and a batch. Row r's
 * answers are elements r * k to r * k + k - 1 of both arrays, nearest first. `JSON.stringify`
 * writes typed arrays as objects keyed by position: send `Array.from(neighbors)` to a client
 * that expects arrays.
 */
export interface SearchResult {
  /** rows x k ids, row after row. */
  neighbors: Float64Array;
  /** rows x k distances, matching `neighbors` element by element. */
  distances: Float32Array;
  /** The number of queries. */
  rows: number;
  /** Neighbours per query. */
  k: number;
}

/**
 * An approximate nearest-neighbour index over vectors of a fixed number of dimensions, held in a
 * layered proximity graph in native memory that is freed when the object is garbage-collected.
 *
 * Ids are non-negative integers below 2^53 (they are 64-bit unsigned inside and come back as the
 * nearest double). Fractions are truncated toward zero; a negative id becomes a very large one.
 *
 * All methods and accessors live on the class; an `Index` object has no own enumerable
 * properties. One `Index` must be used from one thread: create separate indexes per worker thread.
 *
 * Asynchronous calls (the methods whose names end in `Async`) take the arguments of their
 * synchronous forms, the optional ones in an options object. They read them on the calling thread
 * (plain arrays are copied then, and may change afterwards; a `Float32Array` of rows or a buffer
 * is held, not copied, and must not change until the promise settles), do the work on the
 * library's threads and settle on the calling thread; failures reject with what the synchronous
 * form throws. Calls on one index take effect in the order they are made: searches run together,
 * whatever changes the index (and saving) has it alone, and a batch insertion lets the searches
 * asked for while it runs go between its rows (they see the rows added so far). A synchronous call made while asynchronous calls are
 * pending waits for them; the parameters, `numElements`, `maxElements`, `ef` and `toString()` are
 * read without waiting. An index is not collected while its work is pending.
 */
export declare class Index {
  /**
   * Creates an empty index.
   *
   * @example
   * const index = new Index({ space: Space.Cosine, numDimensions: 384,
   *                           storageDataType: StorageDataType.Float8 });
   * @throws {TypeError} "Index() missing required argument: 'options' (an object)" when no options
   *   object is given (`null` and numbers included).
   * @throws {TypeError} "Index() missing required arguments: 'space' and 'numDimensions'" when
   *   either key is absent.
   * @throws {TypeError} "Unknown storage data type received." when the low 8 bits of
   *   `storageDataType` are not 16, 32 or 48.
   * @throws {Error} "Space must be one of Euclidean, InnerProduct, or Cosine." for another space.
   * @throws {TypeError} "A number was expected" when a present option is not a number.
   * @throws {TypeError} "Class constructors cannot be invoked without 'new'" without `new`.
   */
  constructor(options: IndexOptions);

  /**
   * Adds one vector and returns its id. Without an id (or with one that is not a number, which is
   * ignored) the index assigns the next value of its counter: 0, 1, 2, ... An id that is already
   * present replaces that element's vector and clears its deletion mark. Capacity grows as needed.
   *
   * @param vector An array of `numDimensions` numbers (typed arrays are refused).
   * @param id Optional id (integer, 0 to 2^53).
   * @returns The id under which the vector is stored.
   * @throws {TypeError} "addItem() missing required argument: 'vector' (an array)".
   * @throws {Error} "The provided vector(s) have <n> dimensions, but this index expects vectors
   *   with <d> dimensions." for a vector of the wrong length.
   * @throws {Error} a range message when a value cannot be stored: for `Float8`, "One or more
   *   vectors contain values outside of [-1.007874, 1.000000]. Index: <i>, invalid value: <v>";
   *   for `E4M3`, "E4M3 cannot represent values outside of [-448, 448]."; for `Float16`,
   *   "Float16 cannot represent values outside of [-65504, 65504]."; for `BFloat16`, "BFloat16
   *   cannot represent values outside of [-3.3895314e+38, 3.3895314e+38]."
   * @throws {TypeError} "A number was expected" when an element is not a number.
   */
  addItem(vector: readonly number[], id?: number): number;

  /**
   * Adds a batch of vectors and returns their ids in input order. With `ids`, vector i is stored
   * under `ids[i]`; without (or with `null`), ids are assigned from the counter, row r getting
   * start + r whatever the thread count (a batch uses the ids of all its rows, even when it fails
   * part-way). The capacity grows to exactly what the batch needs before anything is inserted.
   * Large batches (more than four rows per worker) are inserted on `numThreads` worker threads;
   * the call is still synchronous.
   *
   * All arguments are checked before the index is touched. A failure in a later row (a value out
   * of range) stops the batch: rows inserted before it stay (on several threads, some after it
   * may too; `has(start + r)` tells), and no ids are returned.
   *
   * @param vectors An array of arrays of `numDimensions` numbers each.
   * @param ids Optional ids, one per vector; anything other than an array is ignored.
   * @param numThreads Worker threads; omitted or below 1 means one per hardware thread.
   * @throws {TypeError} "addItems() missing required argument: 'vectors' (an array of arrays)".
   * @throws {TypeError} "addItems() expected each element of 'vectors' to be an array"; nothing is
   *   added.
   * @throws {Error} "All vectors must be of the same size, but received vectors of size: <a> and
   *   <b>."
   * @throws {Error} "The provided vector(s) have <n> dimensions, but this index expects vectors
   *   with <d> dimensions."
   * @throws {Error} "<n> vectors were provided, but <m> IDs were provided. If providing IDs along
   *   with vectors, the number of provided IDs must match the number of vectors."
   * @throws {Error} the range messages of {@link Index.addItem}.
   */
  addItems(
    vectors: readonly (readonly number[])[],
    ids?: readonly number[] | null,
    numThreads?: number,
  ): number[];

  /**
   * Finds the `k` stored vectors nearest to one query vector. An array whose first element is a
   * number is a single query; this overload returns an empty array carrying `neighbors` and
   * `distances`. Elements marked deleted are never returned.
   *
   * @param vector The query, `numDimensions` numbers.
   * @param k Number of neighbours. Default 1.
   * @param numThreads Ignored for a single query.
   * @param queryEf Search breadth for this call; default (or below 1) is {@link Index.ef}. Larger
   *   values raise recall and cost time. Must not be smaller than `k`.
   * @throws {TypeError} "query() missing required argument: 'vector' (an array or an array of
   *   arrays)".
   * @throws {Error} "Query vector expected to share dimensionality with index."
   * @throws {Error} "queryEf must be equal to or greater than the requested number of neighbors"
   * @throws {Error} "Fewer than expected results were retrieved; only found <n> of <k> requested
   *   neighbors. Reconstruct the index with a higher M value to increase recall." when fewer than
   *   `k` elements can be found, e.g. `k` exceeds the number of elements not marked deleted.
   */
  query(vector: readonly number[], k?: number, numThreads?: number, queryEf?: number): QueryResult;
  /**
   * Finds the `k` nearest stored vectors of each query of a batch. An array whose first element
   * is an array (or an empty array) is a batch; the result is a plain object with one row per
   * query. Batches of more than four rows per worker are searched on `numThreads` worker threads.
   *
   * @param vectors The queries, each `numDimensions` numbers.
   * @param k Number of neighbours per query. Default 1.
   * @param numThreads Worker threads; omitted or below 1 means one per hardware thread.
   * @param queryEf Search breadth for this call; default (or below 1) is {@link Index.ef}.
   * @throws {TypeError} "query() expected one- or two-dimensional input data (either a single
   *   query vector or multiple query vectors)" when an element of the batch is not an array.
   * @throws {Error} "Query vectors expected to share dimensionality with index." (an empty batch
   *   has 0 dimensions and is refused this way).
   * @throws {Error} "All vectors must be of the same size, but received vectors of size: <a> and
   *   <b>."
   * @throws {Error} the `queryEf` and recall messages of the single-query form; no partial result
   *   is returned.
   */
  query(
    vectors: readonly (readonly number[])[],
    k?: number,
    numThreads?: number,
    queryEf?: number,
  ): BatchQueryResult;
  /** Either form, decided at run time by the shape of `vectors`. */
  query(
    vectors: readonly number[] | readonly (readonly number[])[],
    k?: number,
    numThreads?: number,
    queryEf?: number,
  ): QueryResult | BatchQueryResult;

  /**
   * Adds rows of floats read straight from typed arrays and returns their ids, in row order, as a
   * `Float64Array`. Otherwise as {@link Index.addItems}, whose index it builds for the same
   * floats, bit for bit: present ids are replaced, the capacity grows as needed, large batches
   * run on worker threads. Without ids, row r gets start + r (start: the assigned-id counter when
   * the call begins), whatever the thread count; the batch uses the ids of all its rows even when
   * it fails part-way.
   *
   * @example
   * const ids = index.add(new Float32Array(await response.arrayBuffer()));
   * @throws {TypeError} "add() missing required argument: 'vectors' (a Float32Array or an array
   *   of Float32Arrays)", and "add() expected 'vectors' to be ..., but it is a Float64Array" for a
   *   value of another kind.
   * @throws {Error} "add() expected 'vectors' to hold rows of <d> floats, but its length <n> is
   *   not a multiple of <d>."
   * @throws {Error} "add() expected options.ids[<i>] to be an integer from 0 to 2^53, but it is
   *   <value>." for an id that cannot be one; nothing is added.
   * @throws {Error} the messages of {@link Index.addItems} for unequal rows, rows of another
   *   width, an id count other than the row count and values out of the storage range.
   */
  add(vectors: FloatRows, options?: AddOptions): Float64Array;

  /**
   * Finds the `k` stored vectors nearest to each row of `queries` (one `Float32Array` of rows x
   * `numDimensions` floats, or an array of `Float32Array` rows), with the ids and distance bits
   * of {@link Index.query} for the same floats. One query gives `rows` 1.
   *
   * @param k Neighbours per query. Default 1.
   * @example
   * const { neighbors, distances } = index.search(embedding, 5, { ef: 50 });
   * @throws {TypeError} for `queries` of another kind, as {@link Index.add}; "search() expected
   *   'k' to be a number, but it is a string"; likewise for the options.
   * @throws {Error} "search() expected 'queries' to hold rows of <d> floats, but its length <n> is
   *   not a multiple of <d>."
   * @throws {Error} "Query vectors expected to share dimensionality with index." for rows of
   *   another width, and the `queryEf`, negative-k and recall messages of {@link Index.query}.
   */
  search(queries: FloatRows, k?: number, options?: SearchOptions): SearchResult;

  /**
   * Returns the stored vectors of `ids` as one `Float32Array` of ids.length x `numDimensions`
   * floats, those of {@link Index.getVectors} bit for bit; with `out` (a `Float32Array` of exactly
   * that length), writes them there and returns `out`.
   *
   * @throws {TypeError} "readVectors() missing required argument: 'ids' (...)", and for ids or
   *   `out` of another kind.
   * @throws {Error} "readVectors() expected 'out' to hold <n> floats (<d> for each id), but its
   *   length is <m>."
   * @throws {Error} "Label <id> not found in index." for the first unknown or deleted id; nothing
   *   is written to `out`.
   */
  readVectors(ids: IdList): Float32Array;
  /** As above, into `out`, which is returned. */
  readVectors<Out extends Float32Array>(ids: IdList, out: Out): Out;

  /**
   * Returns the stored vector of an id as numbers. It carries the storage type's rounding and,
   * for `Cosine`, the normalisation applied when it was added.
   *
   * @throws {TypeError} "getVector() missing required argument: 'id' (a number)".
   * @throws {Error} "Label <id> not found in index." for an id never added or marked deleted.
   */
  getVector(id: number): number[];

  /**
   * Returns the stored vectors of several ids, one row per id in order. `getVectors([])` is `[]`.
   *
   * @throws {TypeError} "getVectors() missing required argument: 'ids' (an array of numbers)".
   * @throws {Error} "Label <id> not found in index." for the first unknown or deleted id; no
   *   partial result is returned.
   */
  getVectors(ids: readonly number[]): number[][];

  /**
   * Computes the index's distance between two given vectors, after the same preparation as
   * stored vectors (normalisation for `Cosine`, conversion into the storage type). Neither vector
   * is added. In the `InnerProduct` space this may raise the largest norm the index has seen.
   *
   * @example
   * new Index({ space: Space.Euclidean, numDimensions: 2 }).getDistance([1, 0], [0, 1]); // 2
   * @throws {TypeError} "getDistance() missing required arguments: 'a' and 'b' (both arrays)".
   * @throws {Error} "Index has <d> dimensions, but received vectors of size: <a> and <b>."
   * @throws {Error} the range messages of {@link Index.addItem}.
   */
  getDistance(a: readonly number[], b: readonly number[]): number;

  /**
   * Whether the id is in the index. True also for an id marked deleted.
   *
   * @throws {TypeError} "has() missing required argument: 'id' (a number)" (also for `"3"`).
   */
  has(id: number): boolean;

  /**
   * Marks an id deleted: it is no longer returned by queries or `getVector`, but it keeps its
   * place in the graph, in `ids`, `length` and `numElements`, and `has(id)` stays true. Adding a
   * vector under the id again replaces the vector and clears the mark.
   *
   * @throws {TypeError} "markDeleted() missing required argument: 'id' (a number)".
   * @throws {Error} "Label not found" for an id that was never added.
   * @throws {Error} "The requested to delete element is already deleted".
   */
  markDeleted(id: number): void;

  /**
   * Clears the deletion mark of an id, making it readable and a possible query result again.
   *
   * @throws {TypeError} "unmarkDeleted() missing required argument: 'id' (a number)".
   * @throws {Error} "Label not found" for an id that was never added.
   * @throws {Error} "The requested to undelete element is not deleted".
   */
  unmarkDeleted(id: number): void;

  /**
   * Sets the capacity to exactly `newSize` elements, larger or smaller. Same as assigning
   * {@link Index.maxElements}.
   *
   * @throws {TypeError} "resize() missing required argument: 'newSize' (a number)".
   * @throws {Error} "Cannot resize to <n> elements, as this index already contains <count>
   *   elements." when `newSize` is below `numElements`; the capacity is unchanged.
   */
  resize(newSize: number): void;

  /**
   * Writes the index to a file (created or truncated): a 19-byte header recording
   * `numDimensions`, `space` and `storageDataType`, then the graph. Load it with
   * {@link Index.loadIndex}. A failed save may leave a partly written file.
   *
   * @throws {TypeError} "saveIndex() missing required argument: 'path' (a string)".
   * @throws {Error} "Failed to open file for writing (errno <n>): <path>".
   */
  saveIndex(path: string): void;

  /**
   * Returns the bytes that {@link Index.saveIndex} would write, in a new `Buffer`. Load them with
   * {@link Index.fromBuffer}.
   */
  toBuffer(): Buffer;

  /**
   * Loads an index saved by {@link Index.saveIndex}. The loaded index has the saved `M`,
   * `efConstruction`, `maxElements`, elements and deletion marks; `ef` is back at 10, and ids
   * assigned later continue at `numElements`.
   *
   * @param options Checked against the file's header, or required for data without one
   *   (see {@link LoadOptions}).
   * @throws {TypeError} "loadIndex() missing required argument: 'path' (a string)".
   * @throws {Error} "Failed to open file for reading: <path>".
   * @throws {TypeError} "Index file has no metadata. Please provide space, numDimensions, and
   *   storageDataType options." for data without a header and no `numDimensions` of 1 or more.
   * @throws {TypeError} "Unknown storage data type received." for data without a header and an
   *   unknown `storageDataType` option.
   * @throws {Error} "Provided storage data type (<given>) does not match the data type used in
   *   this file (<saved>).", then likewise "Provided space type (...) does not match the space type
   *   used in this file (...)." and "Provided number of dimensions (...) does not match the number
   *   of dimensions used in this file (...)."; checked in this order.
   * @throws {Error} the format's messages for data that is truncated, corrupt or of an
   *   unsupported version.
   */
  static loadIndex(path: string, options?: LoadOptions): Index;

  /**
   * Loads an index from bytes written by {@link Index.toBuffer} or read from a file written by
   * {@link Index.saveIndex}. The bytes are copied; later changes to the buffer do not matter.
   *
   * @throws {TypeError} "fromBuffer() missing required argument: 'buffer' (a Buffer)".
   * @throws {TypeError} "Index buffer has no metadata. Please provide space, numDimensions, and
   *   storageDataType options." for data without a header and no `numDimensions` of 1 or more.
   * @throws {Error} "Failed to peek 4 bytes from memory stream at index 0." for fewer than 4 bytes.
   * @throws {Error} the option mismatch and format messages of {@link Index.loadIndex}.
   */
  static fromBuffer(buffer: Buffer, options?: LoadOptions): Index;

  /**
   * Opens a file saved by {@link Index.saveIndex} as a read-only index over a memory map of it,
   * without copying its records: searches, reads and properties work as on
   * {@link Index.loadIndex}'s index of the same file, with the same results; `ef` may be set.
   * The file is checked as `loadIndex` checks it. Views of one file in one process share its
   * mapping, and processes share its pages. Saving writes a copy (over the viewed file, by
   * rename). Truncating the file while it is viewed ends the process (SIGBUS).
   *
   * @throws {TypeError} "view() missing required argument: 'path' (a string)".
   * @throws {Error} the errors of {@link Index.loadIndex}, and "Failed to map \"<path>\": <text>
   *   (errno N)." when the system refuses the mapping or the file is not a regular file.
   * @example
   * const view = Index.view('vectors.bin');
   * view.search(queries, 10);
   * view.addItem([1, 2, 3]); // Error: This index is a read-only view of "vectors.bin"; adding
   *                          // elements is not allowed.
   */
  static view(path: string, options?: LoadOptions): Index;

  // --- Asynchronous calls (see the class description) ----------------------------------------

  /**
   * {@link Index.addItems} off the calling thread; resolves with the ids.
   *
   * @example
   * const ids = await index.addItemsAsync(vectors, null, { onProgress: (done, total) => {} });
   */
  addItemsAsync(
    vectors: readonly (readonly number[])[],
    ids?: readonly number[] | null,
    options?: AddItemsAsyncOptions,
  ): Promise<number[]>;

  /** {@link Index.query} of one vector off the calling thread. */
  queryAsync(vector: readonly number[], k?: number, options?: QueryAsyncOptions): Promise<QueryResult>;
  /** {@link Index.query} of a batch off the calling thread. */
  queryAsync(
    vectors: readonly (readonly number[])[],
    k?: number,
    options?: QueryAsyncOptions,
  ): Promise<BatchQueryResult>;
  /** Either form, decided at run time by the shape of `vectors`. */
  queryAsync(
    vectors: readonly number[] | readonly (readonly number[])[],
    k?: number,
    options?: QueryAsyncOptions,
  ): Promise<QueryResult | BatchQueryResult>;

  /**
   * {@link Index.add} off the calling thread; resolves with the ids. A `Float32Array` of rows is
   * read where it lies while the work runs: do not change, transfer or detach it until the
   * promise settles.
   */
  addAsync(vectors: FloatRows, options?: AddAsyncOptions): Promise<Float64Array>;

  /**
   * {@link Index.search} off the calling thread (one query on the shared search threads). Its
   * queries are read where they lie while the work runs, as `addAsync`'s vectors are. A `filter`
   * function is refused: give `allow` or `deny`.
   */
  searchAsync(queries: FloatRows, k?: number, options?: SearchAsyncOptions): Promise<SearchResult>;

  /** {@link Index.saveIndex} off the calling thread. */
  saveIndexAsync(path: string, options?: AsyncOptions): Promise<void>;

  /** {@link Index.toBuffer} off the calling thread. */
  toBufferAsync(options?: AsyncOptions): Promise<Buffer>;

  /** {@link Index.loadIndex} off the calling thread. */
  static loadIndexAsync(path: string, options?: LoadAsyncOptions): Promise<Index>;

  /** {@link Index.view} off the calling thread (the file is mapped and checked there). */
  static viewAsync(path: string, options?: LoadAsyncOptions): Promise<Index>;

  /**
   * {@link Index.fromBuffer} off the calling thread. The bytes are read where they are, not
   * copied: do not change the buffer until the promise settles.
   */
  static fromBufferAsync(
    buffer: Buffer | NodeJS.TypedArray | DataView,
    options?: LoadAsyncOptions,
  ): Promise<Index>;

  /**
   * Describes the index, e.g. "Index(space=Cosine, dimensions=4, storageDatatType=Float32, M=12,
   * efConstruction=200, numElements=0, maxElements=1)". (The key "storageDatatType" is spelt so.)
   */
  toString(): string;

  /** The distance space given at construction. */
  readonly space: Space;
  /** The number of dimensions of the caller's vectors (without any internal extra dimension). */
  readonly numDimensions: number;
  /** Neighbours linked per element on the upper levels (twice as many on level 0). */
  readonly M: number;
  /** Width of the candidate list while inserting; never below `M`. */
  readonly efConstruction: number;
  /** The storage type given at construction. */
  readonly storageDataType: StorageDataType;
  /** Elements stored in the graph, deleted ones included. */
  readonly numElements: number;
  /** Number of ids in the index, deleted ones included. */
  readonly length: number;
  /** Every id, deleted ones included, in no particular order; a new array on each read. */
  readonly ids: number[];

  /**
   * Capacity in elements. Assigning sets it to exactly the given value, as {@link Index.resize}
   * does, with the same errors; `addItems` grows it as needed.
   *
   * @throws {TypeError} "maxElements must be set to a number" when assigned a non-number.
   */
  get maxElements(): number;
  set maxElements(value: number);

  /**
   * Default search breadth of queries (the `queryEf` used when a query gives none): larger values
   * raise recall and cost time. 10 after construction and after loading. A query with `k` above
   * `ef` still returns `k` results: the search widens to `k`.
   *
   * @throws {TypeError} "ef must be set to a number" when assigned a non-number; `ef` is unchanged.
   */
  get ef(): number;
  set ef(value: number);
}
