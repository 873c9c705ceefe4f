// Uses every declared member of the package the way a TypeScript program would, and pins the
// types it gets back. Compiled with --strict and never run; the JavaScript tests check behaviour.
import {
  AddOptions,
  BatchQueryResult,
  FloatRows,
  IdList,
  IdSet,
  Index,
  IndexOptions,
  LoadOptions,
  QueryResult,
  SearchOptions,
  SearchResult,
  Space,
  StorageDataType,
} from 'brontel-node';
import brontelRequired = require('brontel-node');

// True when A and B are the same type (not merely assignable either way).
type Equals<A, B> =
  (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
function assertType<T extends true>(): T | undefined {
  return undefined;
}

// The enumerations carry literal types; their type aliases are the unions of the values.
assertType<Equals<typeof Space.Euclidean, 0>>();
assertType<Equals<typeof Space.InnerProduct, 1>>();
assertType<Equals<typeof Space.Cosine, 2>>();
assertType<Equals<Space, 0 | 1 | 2>>();
assertType<Equals<typeof StorageDataType.Float8, 16>>();
assertType<Equals<typeof StorageDataType.Float32, 32>>();
assertType<Equals<typeof StorageDataType.E4M3, 48>>();
assertType<Equals<typeof StorageDataType.Float16, 64>>();
assertType<Equals<typeof StorageDataType.BFloat16, 80>>();
assertType<Equals<StorageDataType, 16 | 32 | 48 | 64 | 80>>();
assertType<Equals<typeof brontelRequired.Index, typeof Index>>();

// Construction with the required options only, and with all of them.
const minimal = new Index({ space: Space.Euclidean, numDimensions: 3 });
const options: IndexOptions = {
  space: Space.Cosine,
  numDimensions: 3,
  M: 16,
  efConstruction: 100,
  randomSeed: 7,
  maxElements: 1000,
  storageDataType: StorageDataType.Float8,
};
const index: Index = new Index(options);

// Insertion: single and batch, with and without ids; read-only input arrays are accepted.
const frozen: readonly number[] = Object.freeze([0.1, 0.2, 0.3]);
const firstId: number = index.addItem([1, 0, 0]);
const givenId: number = index.addItem(frozen, 42);
const batchIds: number[] = index.addItems([
  [0, 1, 0],
  [0, 0, 1],
]);
const explicitIds: number[] = index.addItems([[1, 1, 0]], [100]);
const threaded: number[] = index.addItems([[1, 0, 1]], null, 2);

// Queries: the overload is chosen by the shape of the argument.
const single = index.query([1, 0, 0]);
assertType<Equals<typeof single, QueryResult>>();
const { neighbors, distances } = index.query([1, 0, 0], 2, 1, 50);
assertType<Equals<typeof neighbors, number[]>>();
assertType<Equals<typeof distances, number[]>>();
const isArray: boolean = Array.isArray(single) && single.length === 0;

const batch = index.query([
  [1, 0, 0],
  [0, 1, 0],
]);
assertType<Equals<typeof batch, BatchQueryResult>>();
const batchNeighbors: number[][] = index.query([[0, 0, 1]], 2, 4).neighbors;
const batchDistances: number[][] = index.query([[0, 0, 1]], 2, 4, 20).distances;

function search(input: number[] | number[][]): QueryResult | BatchQueryResult {
  return index.query(input, 1);
}

// Reading.
const stored: number[] = index.getVector(firstId);
const rows: number[][] = index.getVectors([firstId, givenId]);
const present: boolean = index.has(42);
const distance: number = minimal.getDistance([1, 0, 0], [0, 1, 0]);
const ids: number[] = index.ids;

// Deletion marks and capacity.
index.markDeleted(42);
index.unmarkDeleted(42);
index.resize(2000);
index.maxElements = 3000;
index.ef = 64;
const capacity: number = index.maxElements;
const ef: number = index.ef;

// Read-only properties.
const space: Space = index.space;
const storage: StorageDataType = index.storageDataType;
const counts: number[] = [index.numDimensions, index.M, index.efConstruction];
const sizes: number[] = [index.numElements, index.length];
const text: string = index.toString();

// Typed arrays: rows in one Float32Array (any buffer) or one per row, ids of every accepted kind.
const flatRows = new Float32Array(new SharedArrayBuffer(4 * 6));
const rowList: FloatRows = [new Float32Array(3), new Float32Array(3).subarray(0, 3)];
const addOptions: AddOptions = { ids: Uint32Array.of(7, 8), numThreads: 2 };
const added: Float64Array = index.add(flatRows);
index.add(rowList, addOptions);
index.add(rowList, { ids: null });
const idLists: IdList[] = [[1, 2], Float64Array.of(1), Int32Array.of(1), BigUint64Array.of(1n),
  BigInt64Array.of(1n)];
const searchOptions: SearchOptions = { ef: 40, numThreads: 4 };
const allowed = new IdSet(Uint32Array.of(1, 2));
const setSize: number = allowed.size;
const setText: string = allowed.toString();
const filterOptions: SearchOptions[] = [{ allow: allowed }, { allow: [1, 2], ef: 20 },
  { deny: BigUint64Array.of(3n) }, { deny: allowed }, { filter: (id: number) => id > 2 },
  { allow: null, deny: undefined, filter: null }];
index.search(flatRows, 2, filterOptions[0]);
const found = index.search(flatRows);
assertType<Equals<typeof found, SearchResult>>();
const foundIds: Float64Array = index.search(rowList, 2, searchOptions).neighbors;
const foundDistances: Float32Array = index.search(flatRows, 2).distances;
const rankings: SearchOptions[] = [{ ranking: 'cosine', ef: 160 }, { ranking: 'distance' },
  { ranking: 'cosine', allow: allowed }];
index.search(flatRows, 2, rankings[0]);
const shape: number[] = [found.rows, found.k];
const read: Float32Array = index.readVectors(added);
const into = new Float32Array(6);
const same = index.readVectors(idLists[0], into);
assertType<Equals<typeof same, typeof into>>();

// Persistence.
index.saveIndex('/tmp/index.bin');
const bytes: Buffer = index.toBuffer();
const loadOptions: LoadOptions = { space: Space.Cosine, storageDataType: StorageDataType.Float8 };
const fromFile: Index = Index.loadIndex('/tmp/index.bin');
const checked: Index = Index.loadIndex('/tmp/index.bin', loadOptions);
const fromBytes: Index = Index.fromBuffer(bytes);
const bare: Index = Index.fromBuffer(bytes, { numDimensions: 3 });
const viewed: Index = Index.view('/tmp/index.bin', loadOptions);

export const used = [
  viewed,
  setSize,
  setText,
  batchIds,
  explicitIds,
  threaded,
  isArray,
  batchNeighbors,
  batchDistances,
  search,
  stored,
  rows,
  present,
  distance,
  ids,
  capacity,
  ef,
  space,
  storage,
  counts,
  sizes,
  text,
  fromFile,
  checked,
  fromBytes,
  bare,
  foundIds,
  foundDistances,
  shape,
  read,
];
