'use strict';

// The asynchronous forms on Fashion-MNIST (784 dimensions, Euclidean, Float32): how long the event
// loop waits (perf_hooks.monitorEventLoopDelay) while an index is built and while many searches are
// in flight, compared with the synchronous forms; the build time of each; and the rate of 10,000
// concurrent single searches (k 10, ef 20) against one thread's synchronous rate times the cores.
// For 10,000 searches asked for in one synchronous loop, that loop is the caller's own: its time is
// given, and the event loop's waits are measured from its end on (while the searches are in
// flight), as well as with it.
//
//   npm run bench                 60,000 base vectors, 10,000 queries
//   npm run bench -- --quick      10,000 base vectors, 10,000 queries
//   node bench/async_bench.js [--quick] [--threads=N]
//
// Plain arrays are read on the calling thread before the work is dispatched, so a build from one
// array of 60,000 rows holds the thread for as long as the reading takes; the build is therefore
// also timed from batches of a few hundred rows, one given per turn of the event loop, and from a
// typed array where the library takes one (addAsync, searchAsync). Needs the Debian package
// dataset-fashion-mnist.

const os = require('node:os');
const { spawnSync } = require('node:child_process');
const { monitorEventLoopDelay } = require('node:perf_hooks');

// What one way leaves behind (an index of 60,000 vectors) must be collected before the next is
// timed, or that one pays for it; collecting needs --expose-gc.
if (typeof global.gc !== 'function') {
  const rerun = spawnSync(process.execPath, ['--expose-gc', __filename, ...process.argv.slice(2)],
    { stdio: 'inherit' });
  process.exit(rerun.status === null ? 1 : rerun.status);
}

const { Index, Space } = require('..');
const { readIdxImages, toFloat32, toRows } = require('./fashion_mnist');

const K = 10;
const EF = 20;
const SEARCHES = 10000;
// Rows per call of the batched build, and searches given per turn of the event loop when they
// are spread out: each such slice of reading takes a few milliseconds.
const BATCH_ROWS = 250;
const SEARCHES_PER_TURN = 100;
const ROUNDS = 3;

function parseArgs(argv) {
  const options = {
    quick: false,
    threads: os.availableParallelism ? os.availableParallelism() : os.cpus().length,
  };
  for (const arg of argv) {
    if (arg === '--quick') options.quick = true;
    const threads = /^--threads=(\d+)$/.exec(arg);
    if (threads) options.threads = Number(threads[1]);
    // Other options of `npm run bench` are for the other benchmarks.
  }
  return options;
}

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

// A way whose calls are all made by one synchronous loop, `issue`, returning their promises, which
// are then awaited with Promise.all: the loop holds the thread for as long as the calls take to
// make (reading their arguments, making their promises), which is the caller's own time, as is
// Promise.all's; measured() times both together, and measures the waits of the event loop from
// their end on, while the calls are in flight, apart.
const inOneLoop = (issue) => ({ issue });

// Runs `way` (a function that may return a promise, or an inOneLoop) with the event-loop delay
// measured at 1 ms resolution, and returns its time and the delay's 99th percentile and maximum
// in milliseconds; for an inOneLoop also the loop's time and the delay from the loop's end on
// (afterP99, afterMax): a monitor enabled then starts its timer then, so that it records how long
// the thread is held once the caller's loop has ended, and nothing of the loop.
async function measured(way) {
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  // A few turns first, so that the monitor's timer is running before the work starts. (Its
  // reset() would make it miss a thread held right after.)
  histogram.enable();
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 2));
  const start = process.hrtime.bigint();
  let value;
  let loop;
  let after;
  if (typeof way === 'function') {
    value = await way();
  } else {
    // The caller's part: the loop, and Promise.all, which attaches a reaction to every promise.
    const all = Promise.all(way.issue());
    loop = seconds(start);
    after = monitorEventLoopDelay({ resolution: 1 });
    after.enable();
    value = await all;
  }
  const time = seconds(start);
  // One more turn, so that a thread held until the end is recorded too.
  await new Promise((resolve) => setTimeout(resolve, 2));
  histogram.disable();
  if (after) after.disable();
  const ms = (ns) => ns / 1e6;
  return {
    value,
    time,
    p99: ms(histogram.percentile(99)),
    max: ms(histogram.max),
    loop,
    afterP99: after ? ms(after.percentile(99)) : undefined,
    afterMax: after ? ms(after.max) : undefined,
  };
}

// Runs every way of `ways` (name to a function returning a promise, or an inOneLoop) once a
// round, for ROUNDS rounds, in the opposite order every other round, with the garbage of the runs
// before collected; gives per name its best time (and loop time), its worst waits and the value of
// its last run.
async function rounds(ways) {
  const results = {};
  for (let round = 0; round < ROUNDS; round++) {
    const order = Object.entries(ways);
    if (round % 2 === 1) order.reverse();
    for (const [name, way] of order) {
      global.gc();
      await nextTurn();
      const m = await measured(way);
      const best = results[name];
      results[name] = best === undefined ? m : {
        value: m.value,
        time: Math.min(best.time, m.time),
        p99: Math.max(best.p99, m.p99),
        max: Math.max(best.max, m.max),
        loop: m.loop === undefined ? undefined : Math.min(best.loop, m.loop),
        afterP99: m.afterP99 === undefined ? undefined : Math.max(best.afterP99, m.afterP99),
        afterMax: m.afterMax === undefined ? undefined : Math.max(best.afterMax, m.afterMax),
      };
    }
  }
  return results;
}

function newIndex(dim, count) {
  return new Index({ space: Space.Euclidean, numDimensions: dim, maxElements: count });
}

const fixed = (value, digits) => value.toFixed(digits);
const delays = (m) => `event loop waits p99 ${fixed(m.p99, 1)} ms, max ${fixed(m.max, 1)} ms`;
const verdict = (ok) => (ok ? 'meets' : 'misses');

// Times the ways of building an index of `base` (its rows as one Float32Array, `flat`) on `T`
// threads and prints them; returns the figures of each way. The rows as plain arrays (hundreds of
// megabytes of the JavaScript heap for the full set) exist only in here: left for the searches
// after, they would make every collection of the heap slower, and the event loop's waits during
// the searches those of the collector.
async function benchmarkBuilds(base, flat, T) {
  const dim = base.dim;
  const rows = toRows(flat, base.count, dim);
  // --- Building --------------------------------------------------------------------------------
  // Each way is timed ROUNDS times, the ways taking turns, so that a change in the machine's load
  // affects them alike: the best time of each stands for it, the worst waits of the event loop
  // for its waits.
  console.log(`\n== build (best time of ${ROUNDS} rounds, worst waits)`);
  const builds = {
    reading: async () => {
      // A call refused right after reading its rows (one id for many rows): reading alone.
      try {
        newIndex(dim, 1).addItems(rows, [0], T);
      } catch {
        // Refused as intended.
      }
    },
    sync: async () => {
      newIndex(dim, base.count).addItems(rows, undefined, T);
    },
    oneCall: async () => {
      await newIndex(dim, base.count).addItemsAsync(rows, undefined, { numThreads: T });
    },
    batched: async () => {
      const index = newIndex(dim, base.count);
      const pending = [];
      for (let start = 0; start < rows.length; start += BATCH_ROWS) {
        pending.push(index.addItemsAsync(rows.slice(start, start + BATCH_ROWS), undefined,
          { numThreads: T }));
        await nextTurn();
      }
      await Promise.all(pending);
    },
  };
  if (typeof Index.prototype.addAsync === 'function') {
    builds.typed = async () => {
      await newIndex(dim, base.count).addAsync(flat, { numThreads: T });
    };
  }
  const build = await rounds(builds);
  console.log(`reading ${base.count} rows of plain arrays on the calling thread: ` +
    `${fixed(build.reading.time, 3)} s (${fixed(build.reading.time / base.count * 1e6, 1)} us a row)`);
  const versusSync = (m) => `${fixed(m.time, 3)} s (${fixed(m.time / build.sync.time, 3)}x the ` +
    `synchronous build); ${delays(m)}`;
  console.log(`addItems (synchronous, one call): ${fixed(build.sync.time, 3)} s; ${delays(build.sync)}`);
  console.log(`addItemsAsync (one call): ${versusSync(build.oneCall)}`);
  console.log(`addItemsAsync (batches of ${BATCH_ROWS} rows, one a turn): ${versusSync(build.batched)}`);
  console.log(build.typed ? `addAsync (one Float32Array): ${versusSync(build.typed)}`
    : 'addAsync (typed arrays): not in this build');

  return build;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const base = readIdxImages('train-images-idx3-ubyte.gz', options.quick ? 10000 : 60000);
  const queryImages = readIdxImages('t10k-images-idx3-ubyte.gz', SEARCHES);
  const dim = base.dim;
  const flat = toFloat32(base, 1);
  const queryFlat = toFloat32(queryImages, 1);
  const queries = toRows(queryFlat, queryImages.count, dim);
  const T = options.threads;
  console.log(`Fashion-MNIST: ${base.count} vectors and ${queries.length} queries of ${dim} ` +
    `dimensions, Euclidean, Float32, ${T} threads`);

  const build = await benchmarkBuilds(base, flat, T);

  // --- Searching -------------------------------------------------------------------------------
  const index = newIndex(dim, base.count);
  index.addItems(toRows(flat, base.count, dim), undefined, T);
  index.ef = EF;
  console.log(`\n== ${SEARCHES} single searches, k ${K}, ef ${EF} (best of ${ROUNDS} rounds)`);
  // One untimed pass warms the caches and the compiler.
  for (let i = 0; i < 1000; i++) index.query(queries[i], K, 1, EF);
  const searchWays = {
    sync: async () => {
      for (const query of queries) index.query(query, K, 1, EF);
    },
    // All at once: the calling thread reads every query before the first result comes back.
    allAtOnce: inOneLoop(() => queries.map((query) => index.queryAsync(query, K, { ef: EF }))),
    // Spread out, as requests arriving at a server would be.
    spread: async () => {
      const pending = [];
      for (let start = 0; start < queries.length; start += SEARCHES_PER_TURN) {
        for (const query of queries.slice(start, start + SEARCHES_PER_TURN)) {
          pending.push(index.queryAsync(query, K, { ef: EF }));
        }
        await nextTurn();
      }
      return Promise.all(pending);
    },
  };
  const typedQueries = Array.from({ length: queries.length },
    (_, q) => queryFlat.subarray(q * dim, (q + 1) * dim));
  if (typeof Index.prototype.searchAsync === 'function') {
    searchWays.typedSync = async () => {
      for (const query of typedQueries) index.search(query, K, { ef: EF, numThreads: 1 });
    };
    searchWays.typed = inOneLoop(() => typedQueries.map((query) =>
      index.searchAsync(query, K, { ef: EF })));
    searchWays.typedSpread = async () => {
      const pending = [];
      for (let start = 0; start < typedQueries.length; start += SEARCHES_PER_TURN) {
        for (const query of typedQueries.slice(start, start + SEARCHES_PER_TURN)) {
          pending.push(index.searchAsync(query, K, { ef: EF }));
        }
        await nextTurn();
      }
      return Promise.all(pending);
    };
  }
  // And one untimed round of the asynchronous ways, so that every one is compiled and the
  // collector's young generation has grown to what thousands of calls in flight need, as in a
  // server that has run for a while: the first burst after start-up pays for both.
  for (const name of ['allAtOnce', 'typed']) {
    if (searchWays[name]) await Promise.all(searchWays[name].issue());
  }
  const search = await rounds(searchWays);
  const qps = (m) => queries.length / m.time;
  const syncQps = qps(search.sync);
  const target = 0.7 * T * syncQps;
  const versusOne = (m) => `${fixed(qps(m), 0)} QPS (${fixed(qps(m) / syncQps, 2)}x one thread, ` +
    `${fixed(qps(m) / syncQps / T, 2)} x T)`;
  // For the calls made by one loop: the loop's own time, then the waits once it has ended (what
  // the library holds the thread for), then the waits with the loop counted in.
  const inLoop = (m) => `the loop itself held the thread ${fixed(m.loop * 1e3, 0)} ms ` +
    `(${fixed(m.loop / queries.length * 1e6, 1)} us a call); from the loop's end on, ` +
    `${delays({ p99: m.afterP99, max: m.afterMax })}; with the loop, ${delays(m)}`;
  console.log(`query (synchronous, one thread): ${fixed(syncQps, 0)} QPS; ${delays(search.sync)}`);
  console.log(`queryAsync, all ${SEARCHES} asked for in one loop: ${versusOne(search.allAtOnce)}; ` +
    `${inLoop(search.allAtOnce)}`);
  console.log(`queryAsync, ${SEARCHES_PER_TURN} asked for a turn: ${versusOne(search.spread)}; ` +
    `${delays(search.spread)}`);
  const same = search.spread.value.every((result, i) => result.neighbors.every((id, j) =>
    id === search.allAtOnce.value[i].neighbors[j] && id === index.query(queries[i], K, 1, EF)
      .neighbors[j]));
  console.log(`every way gives the neighbours of the synchronous query: ${same}`);
  if (search.typed) {
    const typedSyncQps = qps(search.typedSync);
    const versusTyped = (m) => `${fixed(qps(m), 0)} QPS (${fixed(qps(m) / typedSyncQps, 2)}x ` +
      `one thread, ${fixed(qps(m) / typedSyncQps / T, 2)} x T)`;
    console.log(`search (synchronous, one thread, Float32Array queries): ` +
      `${fixed(typedSyncQps, 0)} QPS; ${delays(search.typedSync)}`);
    console.log(`searchAsync, all ${SEARCHES} asked for in one loop: ` +
      `${versusTyped(search.typed)}; ${inLoop(search.typed)}`);
    console.log(`searchAsync, ${SEARCHES_PER_TURN} asked for a turn: ` +
      `${versusTyped(search.typedSpread)}; ${delays(search.typedSpread)}`);
  } else {
    console.log('searchAsync (typed arrays): not in this build');
  }

  // --- Targets ---------------------------------------------------------------------------------
  console.log('\n== targets');
  const delayOk = (m) => m.p99 <= 10 && m.max <= 50;
  const bestBuild = build.typed || build.batched;
  console.log(`event loop during an asynchronous build (p99 <= 10 ms, max <= 50 ms): ` +
    `${verdict(delayOk(bestBuild))} (${build.typed ? 'addAsync' : 'batched addItemsAsync'}); ` +
    `one addItemsAsync call of plain arrays holds the thread while it reads them ` +
    `(max ${fixed(build.oneCall.max, 0)} ms)`);
  const afterLoopOk = (m) => delayOk({ p99: m.afterP99, max: m.afterMax });
  console.log(`event loop while ${SEARCHES} asynchronous searches asked for in one loop are in ` +
    `flight, from the loop's end on (p99 <= 10 ms, max <= 50 ms): queryAsync ` +
    `${verdict(afterLoopOk(search.allAtOnce))}` +
    (search.typed ? `, searchAsync ${verdict(afterLoopOk(search.typed))}` : '') +
    `; asked for ${SEARCHES_PER_TURN} a turn: queryAsync ${verdict(delayOk(search.spread))}` +
    (search.typed ? `, searchAsync ${verdict(delayOk(search.typedSpread))}` : ''));
  console.log(`queryAsync QPS, all asked for in one loop, >= 0.7 x T x one-thread query ` +
    `(${fixed(target, 0)}): ${verdict(qps(search.allAtOnce) >= target)} ` +
    `(${fixed(qps(search.allAtOnce), 0)}; ${fixed(qps(search.spread), 0)} asked for ` +
    `${SEARCHES_PER_TURN} a turn)`);
  if (search.typed) {
    const typedTarget = 0.7 * T * qps(search.typedSync);
    console.log(`searchAsync QPS, all asked for in one loop, >= 0.7 x T x one-thread search ` +
      `(${fixed(typedTarget, 0)}): ${verdict(qps(search.typed) >= typedTarget)} ` +
      `(${fixed(qps(search.typed), 0)}; ${fixed(qps(search.typedSpread), 0)} asked for ` +
      `${SEARCHES_PER_TURN} a turn)`);
  }
  const buildRatio = build.oneCall.time / build.sync.time;
  console.log(`asynchronous build <= 1.05 x synchronous: ${verdict(buildRatio <= 1.05)} ` +
    `(${fixed(buildRatio, 3)}x one call, ${fixed(build.batched.time / build.sync.time, 3)}x ` +
    `batched${build.typed ? `, ${fixed(build.typed.time / build.sync.time, 3)}x addAsync` : ''})`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
