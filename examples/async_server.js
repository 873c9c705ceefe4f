'use strict';

// A small HTTP service that answers while its index is being built: the build runs on the
// library's threads (addAsync), so the server keeps answering requests, and searches made
// meanwhile see the vectors added so far. The script then queries itself as a client would, takes
// a snapshot of the index without stopping the service, and exits.
//
//   node examples/async_server.js

const http = require('node:http');
const { Index, Space } = require('..');

const DIMENSIONS = 64;
const COUNT = 40000;

// Deterministic vectors: vector i is the same on every run (a small generator seeded with i).
function vector(i) {
  let state = (i + 1) * 2654435761 >>> 0;
  return Array.from({ length: DIMENSIONS }, () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32 - 0.5;
  });
}

const index = new Index({ space: Space.Cosine, numDimensions: DIMENSIONS });
const state = { done: 0, total: COUNT, built: false };

// All the vectors in one Float32Array, which the build reads where it lies (so it must not change
// until the build is done): this thread is not held up at all. Row i gets id i.
console.log(`building ${COUNT} vectors of ${DIMENSIONS} dimensions`);
const rows = new Float32Array(COUNT * DIMENSIONS);
for (let i = 0; i < COUNT; i++) rows.set(vector(i), i * DIMENSIONS);
const building = index.addAsync(rows, { onProgress: (done) => { state.done = done; } })
  .then(() => { state.built = true; });

const server = http.createServer(async (request, response) => {
  const url = new URL(request.url, 'http://localhost');
  const reply = (status, body) => {
    response.writeHead(status, { 'content-type': 'application/json' });
    response.end(JSON.stringify(body));
  };
  if (url.pathname === '/health') {
    reply(200, { status: state.built ? 'ready' : 'building', done: state.done, total: COUNT });
    return;
  }
  if (url.pathname === '/search') {
    // A client that goes away cancels its search.
    const controller = new AbortController();
    request.on('close', () => controller.abort());
    try {
      const k = Number(url.searchParams.get('k') ?? 3);
      const { neighbors, distances } = await index.queryAsync(
        vector(Number(url.searchParams.get('like'))), k, { ef: 50, signal: controller.signal });
      reply(200, { neighbors, distances });
    } catch (error) {
      reply(error.name === 'AbortError' ? 499 : 400, { error: error.message });
    }
    return;
  }
  reply(404, { error: 'not found' });
});

function get(path) {
  return new Promise((resolve, reject) => {
    http.get({ port: server.address().port, path }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
}

server.listen(0, async () => {
  const health = await get('/health');
  console.log(`/health answered during the build: ${health.status}`);
  // Asked for during the build, it sees the vectors added so far: at least one.
  const early = await get('/search?like=0&k=1');
  console.log(`/search asked during the build: ${early.neighbors.length} neighbour`);

  await building;
  console.log(`built: ${index.numElements} vectors; /health says ${(await get('/health')).status}`);
  const probes = [7, 1234, 39999];
  const answers = await Promise.all(probes.map((i) => get(`/search?like=${i}`)));
  answers.forEach((answer, at) => {
    console.log(`search like vector ${probes[at]}: nearest ${answer.neighbors[0]}`);
  });

  // A snapshot while requests go on: it takes its turn after the searches asked for before it,
  // and those asked for after it wait for it.
  const [bytes] = await Promise.all([index.toBufferAsync(), get('/search?like=5')]);
  const copy = await Index.fromBufferAsync(bytes);
  console.log(`snapshot of ${bytes.length} bytes loads back with ${copy.numElements} vectors`);
  server.close();
});
