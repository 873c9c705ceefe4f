// The package as an ES module sees it: named and default imports resolve to the same types.
import brontel, { IdSet, Index, Space, StorageDataType } from 'brontel-node';

const index = new Index({ space: Space.InnerProduct, numDimensions: 2 });
const sameClass: typeof Index = brontel.Index;
const sameSet: typeof IdSet = brontel.IdSet;
const storage: 16 = StorageDataType.Float8;
const result = index.query([0.5, 0.5], 1);

export const used = [sameSet, sameClass, storage, result.neighbors[0]];
