// Misuses that the declarations must reject. Every line marked "expect-error" has to fail to
// compile, and no other line may: scripts/typecheck.sh compiles this file on its own and compares
// the lines that tsc reports with the marked ones.
import { IdSet, Index, Space, StorageDataType } from 'brontel-node';

const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
const vector = [0.1, 0.2, 0.3];

// Construction.
new Index(); // expect-error: the options object is required
new Index({ space: Space.Euclidean }); // expect-error: numDimensions is required
new Index({ numDimensions: 3 }); // expect-error: space is required
new Index({ space: 5, numDimensions: 3 }); // expect-error: not a space
new Index({ space: Space.Cosine, numDimensions: 3, storageDataType: 0 }); // expect-error: no type
new Index({ space: Space.Cosine, numDimensions: '3' }); // expect-error: numDimensions is a number
Index({ space: Space.Cosine, numDimensions: 3 }); // expect-error: a class needs new

// Arguments.
index.addItem(vector, '42'); // expect-error: ids are numbers
index.addItem(new Float32Array(3)); // expect-error: typed arrays are not arrays
index.addItems(vector); // expect-error: a batch is an array of arrays
index.addItems([vector], ['7']); // expect-error: ids are numbers
index.query('0.1, 0.2, 0.3'); // expect-error: a query is an array
index.getVectors(5); // expect-error: an array of ids
index.markDeleted('3'); // expect-error: ids are numbers
index.getDistance(vector); // expect-error: two vectors
Index.fromBuffer('bytes'); // expect-error: a Buffer
Index.loadIndex('/tmp/index.bin', { M: 12 }); // expect-error: loaders take M from the file
Index.view(Buffer.alloc(4)); // expect-error: a view is of a file, by path

index.add([[0.1, 0.2, 0.3]]); // expect-error: the typed-array methods take Float32Arrays
index.add(new Float64Array(3)); // expect-error: not 32-bit floats
index.add(new Float32Array(3), { ids: new Float32Array(1) }); // expect-error: not an id list
index.add(new Float32Array(3), { numThreads: '2' }); // expect-error: a number
index.search(new Float32Array(3), 1, { queryEf: 10 }); // expect-error: the option is ef
index.readVectors([1], [0, 0, 0]); // expect-error: out is a Float32Array
index.search(new Float32Array(3), 1, { allow: new Set([1]) }); // expect-error: an IdSet or ids
index.search(new Float32Array(3), 1, { filter: (id: string) => id === '1' }); // expect-error: number
new IdSet(); // expect-error: ids are required
index.search(new Float32Array(3), 1, { ranking: 'angle' }); // expect-error: 'distance' or 'cosine'

// Results and properties.
const batchRows: number[][] = index.query(vector).neighbors; // expect-error: one row, not rows
const singleRow: number[] = index.query([vector]).neighbors; // expect-error: a batch gives rows
index.numElements = 5; // expect-error: read-only
index.space = Space.Cosine; // expect-error: read-only
index.ef = '10'; // expect-error: ef is a number
const text: string = index.toBuffer(); // expect-error: a Buffer, not a string
const storage: StorageDataType = 32 + 1; // expect-error: not a storage type
const plainIds: number[] = index.search(new Float32Array(3)).neighbors; // expect-error: typed

export const used = [batchRows, singleRow, text, storage, plainIds];
