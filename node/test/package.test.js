'use strict';

// The package as users get it: the addon loader's search order and its error, the exports map,
// and what `npm pack` puts into the tarball.

const { describe, it, before, after } = require('node:test');
const { Worker } = require('node:worker_threads');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { loadAddon, addonCandidates } = require('../../lib/load-addon.js');

const root = path.resolve(__dirname, '..', '..');
const builtAddon = path.join(root, 'build', 'Release', 'brontel-node.node');
const prebuildDir = path.join('prebuilds', `${process.platform}-${process.arch}`);

describe('addon loader', () => {
  let scratch;
  let count = 0;

  before(() => {
    assert.ok(fs.existsSync(builtAddon), `the addon must be built first: ${builtAddon}`);
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'brontel-loader-'));
  });
  after(() => fs.rmSync(scratch, { recursive: true, force: true }));

  // Makes a fresh package root holding a copy of the built addon at each relative path given.
  function packageRoot(files) {
    const dir = path.join(scratch, `root${count++}`);
    for (const [relative, contents] of Object.entries(files)) {
      const target = path.join(dir, relative);
      fs.mkdirSync(path.dirname(target), { recursive: true });
      if (contents === 'addon') fs.copyFileSync(builtAddon, target);
      else fs.writeFileSync(target, contents);
    }
    fs.mkdirSync(dir, { recursive: true });
    return dir;
  }

  const release = path.join('build', 'Release', 'brontel-node.node');
  const debug = path.join('build', 'Debug', 'brontel-node.node');
  const cases = [
    { name: 'build/Release', files: { [release]: 'addon' }, loads: release },
    { name: 'build/Debug', files: { [debug]: 'addon' }, loads: debug },
    {
      name: 'build/Release before build/Debug and prebuilds',
      files: {
        [release]: 'addon',
        [debug]: 'addon',
        [path.join(prebuildDir, 'node.napi.node')]: 'addon',
      },
      loads: release,
    },
    {
      name: 'prebuilds/<platform>-<arch>',
      files: { [path.join(prebuildDir, 'node.napi.node')]: 'addon' },
      loads: path.join(prebuildDir, 'node.napi.node'),
    },
    {
      name: 'a prebuild named for Node-API before others',
      files: {
        [path.join(prebuildDir, 'a.node')]: 'addon',
        [path.join(prebuildDir, 'node.napi.node')]: 'addon',
      },
      loads: path.join(prebuildDir, 'node.napi.node'),
    },
  ];
  for (const { name, files, loads } of cases) {
    it(`loads ${name}`, () => {
      const dir = packageRoot(files);
      const addon = loadAddon(dir);
      const expected = path.join(dir, loads);
      assert.ok(require.cache[expected], `expected ${expected} to be loaded`);
      assert.equal(require.cache[expected].exports, addon);
    });
  }

  it('names every path searched when no addon exists', () => {
    const dir = packageRoot({ [path.join('build', 'Release', 'other.node')]: 'x' });
    const expected = [
      path.join(dir, release),
      path.join(dir, debug),
      path.join(dir, prebuildDir, '*.node'),
    ];
    assert.throws(
      () => loadAddon(dir),
      (err) => {
        assert.equal(err.constructor, Error);
        assert.equal(err.code, 'BRONTEL_ADDON_NOT_FOUND');
        assert.deepEqual(err.searched, expected);
        for (const candidate of expected) assert.ok(err.message.includes(candidate), err.message);
        assert.match(err.message, /npm install/);
        return true;
      },
    );
  });

  it('reports a broken addon file instead of falling back to the next one', () => {
    const dir = packageRoot({ [release]: 'not a shared library', [debug]: 'addon' });
    assert.throws(
      () => loadAddon(dir),
      (err) =>
        err.code !== 'BRONTEL_ADDON_NOT_FOUND' && err.message.includes(path.join(dir, release)),
    );
    assert.equal(require.cache[path.join(dir, debug)], undefined);
  });

  it('searches the folder of the given platform and architecture', () => {
    const candidates = addonCandidates(scratch, 'darwin', 'arm64');
    assert.equal(candidates[2], path.join(scratch, 'prebuilds', 'darwin-arm64', '*.node'));
  });
});

describe('exports map', () => {
  it('resolves the package name to the CommonJS entry and shares its objects', () => {
    assert.equal(require.resolve('brontel-node'), path.join(root, 'index.js'));
    const byName = require('brontel-node');
    assert.equal(byName, require('../../index.js'));
    assert.deepEqual(Object.keys(byName).sort(), ['IdSet', 'Index', 'Space', 'StorageDataType']);
    assert.equal(typeof byName.Index, 'function');
  });

  it('exposes package.json and hides internal files', () => {
    assert.equal(require('brontel-node/package.json').name, 'brontel-node');
    assert.throws(() => require.resolve('brontel-node/lib/load-addon.js'), {
      code: 'ERR_PACKAGE_PATH_NOT_EXPORTED',
    });
  });

  it('points every entry at a file that exists and is shipped', () => {
    const pkg = require('../../package.json');
    const targets = [pkg.main, pkg.types, ...Object.values(pkg.exports['.'])];
    for (const target of targets) {
      assert.ok(fs.existsSync(path.join(root, target)), target);
      const file = path.normalize(target);
      const shipped = pkg.files.some((entry) =>
        entry.endsWith('/') ? file.startsWith(entry) : file === entry,
      );
      assert.ok(shipped, `${target} is not in "files"`);
    }
  });
});

describe('npm pack', () => {
  let files;

  before(() => {
    const output = execFileSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], {
      cwd: root,
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    files = JSON.parse(output)[0].files.map((file) => file.path);
  });

  it('ships the sources, build recipe, types, README and licence', () => {
    for (const required of [
      'package.json',
      'index.js',
      'index.mjs',
      'index.d.ts',
      'lib/load-addon.js',
      'CMakeLists.txt',
      'README.md',
      'LICENSE',
    ]) {
      assert.ok(files.includes(required), `${required} missing from the tarball`);
    }
    const sources = (dir) =>
      fs.readdirSync(path.join(root, dir), { recursive: true })
        .filter((name) => /\.(cc|h)$/.test(name))
        .map((name) => path.posix.join(dir, name.split(path.sep).join('/')));
    for (const source of [...sources('cpp/src'), ...sources('node/src')]) {
      assert.ok(files.includes(source), `${source} missing from the tarball`);
    }
  });

  it('ships no build output, tests, benchmarks, fuzzers or scripts', () => {
    const allowed = [
      /^(package\.json|index\.(js|mjs|d\.ts)|README\.md|LICENSE|CMakeLists\.txt)$/,
      /^lib\/[^/]+\.js$/,
      /^(cpp|node)\/src\/.+\.(cc|h)$/,
    ];
    const unexpected = files.filter((file) => !allowed.some((pattern) => pattern.test(file)));
    assert.deepEqual(unexpected, []);
  });
});

describe('worker threads', () => {
  // Each worker loads the addon, builds an index of its own, loads a copy of one made on the main
  // thread and sends back what it found. The main thread goes on loading afterwards, when the
  // workers' environments are gone.
  const workerCode = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { Index, Space } = require(workerData.entry);
    const own = new Index({ space: Space.Euclidean, numDimensions: 2 });
    own.addItems([[0, 0], [workerData.offset, 0]], [1, 2]);
    const copy = Index.fromBuffer(Buffer.from(workerData.bytes));
    parentPort.postMessage({
      own: own.query([workerData.offset, 0.1], 1).neighbors,
      copy: copy.query([0, 9], 1).neighbors,
      isIndex: copy instanceof Index,
    });
  `;

  it('lets every worker use its own indexes', async () => {
    const { Index, Space } = require('brontel-node');
    const main = new Index({ space: Space.Euclidean, numDimensions: 2 });
    main.addItems([[0, 0], [0, 10]], [30, 40]);
    const bytes = main.toBuffer();
    const run = (offset) =>
      new Promise((resolve, reject) => {
        const worker = new Worker(workerCode, {
          eval: true,
          workerData: { entry: path.join(root, 'index.js'), offset, bytes },
        });
        let message;
        worker.on('message', (value) => (message = value));
        worker.on('error', reject);
        worker.on('exit', (code) => {
          if (code === 0) resolve(message);
          else reject(new Error(`worker exited with ${code}`));
        });
      });
    const results = await Promise.all([run(5), run(7)]);
    for (const result of results) assert.deepEqual(result, { own: [2], copy: [40], isIndex: true });
    const again = Index.fromBuffer(bytes);
    assert.ok(again instanceof Index);
    assert.deepEqual(again.query([0, 9], 1).neighbors, [40]);
  });
});
