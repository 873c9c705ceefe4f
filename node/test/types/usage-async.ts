// Uses every asynchronous member the way a TypeScript program would, and pins the types it gets
// back. Compiled with --strict and never run; the JavaScript tests check behaviour.
import {
  AddAsyncOptions,
  AddItemsAsyncOptions,
  AsyncOptions,
  BatchQueryResult,
  Index,
  LoadAsyncOptions,
  QueryAsyncOptions,
  QueryResult,
  SearchAsyncOptions,
  SearchResult,
  Space,
} from 'brontel-node';

type Equals<A, B> =
  (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
function assertType<T extends true>(): T | undefined {
  return undefined;
}

export async function asynchronousCalls(path: string, bytes: Buffer): Promise<void> {
  const index = new Index({ space: Space.Cosine, numDimensions: 2 });
  const controller = new AbortController();
  const addOptions: AddItemsAsyncOptions = {
    numThreads: 2,
    signal: controller.signal,
    onProgress: (done: number, total: number) => void (done / total),
  };
  const ids = await index.addItemsAsync([[1, 0], [0, 1]], null, addOptions);
  assertType<Equals<typeof ids, number[]>>();
  await index.addItemsAsync([[1, 1]]);

  const queryOptions: QueryAsyncOptions = { ef: 20, numThreads: 1, signal: controller.signal };
  const single = await index.queryAsync([1, 0], 2, queryOptions);
  assertType<Equals<typeof single, QueryResult>>();
  const batch = await index.queryAsync([[1, 0]], 1);
  assertType<Equals<typeof batch, BatchQueryResult>>();
  const rows: number[] | number[][] = Math.random() < 0.5 ? [1, 0] : [[1, 0]];
  const either = await index.queryAsync(rows);
  assertType<Equals<typeof either, QueryResult | BatchQueryResult>>();

  const typedOptions: AddAsyncOptions = { ids: [5, 6], numThreads: 1, onProgress: () => {} };
  const typedIds = await index.addAsync(new Float32Array([1, 0, 0, 1]), typedOptions);
  assertType<Equals<typeof typedIds, Float64Array>>();
  await index.addAsync([new Float32Array([1, 1])]);
  const searchOptions: SearchAsyncOptions = { ef: 10, allow: [5, 6], signal: controller.signal };
  const found = await index.searchAsync(new Float32Array([1, 0]), 1, searchOptions);
  assertType<Equals<typeof found, SearchResult>>();
  await index.searchAsync(new Float32Array([1, 0]), 1, { ranking: 'cosine', ef: 20 });
  // A filter function is not taken.
  // @ts-expect-error
  await index.searchAsync(new Float32Array([1, 0]), 1, { filter: () => true });

  const plain: AsyncOptions = { signal: AbortSignal.timeout(1000) };
  const saved = await index.saveIndexAsync(path, plain);
  assertType<Equals<typeof saved, void>>();
  const buffer = await index.toBufferAsync(plain);
  assertType<Equals<typeof buffer, Buffer>>();

  const loadOptions: LoadAsyncOptions = {
    space: Space.Cosine,
    numDimensions: 2,
    onProgress: () => undefined,
    signal: controller.signal,
  };
  const loaded = await Index.loadIndexAsync(path, loadOptions);
  assertType<Equals<typeof loaded, Index>>();
  const viewed = await Index.viewAsync(path, loadOptions);
  assertType<Equals<typeof viewed, Index>>();
  const views = [bytes, new Uint8Array(bytes), new DataView(bytes.buffer)];
  for (const view of views) {
    const fromView = await Index.fromBufferAsync(view, { numDimensions: 2 });
    assertType<Equals<typeof fromView, Index>>();
  }
}
