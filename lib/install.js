'use strict';

// The package's install step (`npm install`, `npm rebuild`). Keeps the prebuilt addon of this
// platform when it loads and answers a query here, and builds the addon from source otherwise:
// when no prebuilt file suits the platform, when it fails to load (another C library, an older
// glibc, a missing symbol), in a repository checkout, and when asked to with
// `--build-from-source` (npm passes it on as npm_config_build_from_source; `true`, or a list of
// package names that includes this one). The prebuilt file is tried in a child process, so that a
// crash while loading it does not end npm.
//
// A source build runs `cmake-js compile` in the package folder. It needs the cmake-js and
// node-addon-api packages (looked up from the package folder upwards, so the project's own
// dependencies count), cmake and a C++17 compiler; when one is missing, the install fails with
// what to install. Exits non-zero when the package is left without a working addon.

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const { addonCandidates } = require('./load-addon.js');

const root = path.resolve(__dirname, '..');
const name = require('../package.json').name;

// Loads an addon file, builds a two-vector index with it and queries it. Run in a child process
// with LD_BIND_NOW, so that a missing symbol fails the load instead of a later call.
const TRY_ADDON = `
  const [file, loader] = process.argv.slice(1);
  try {
    const { Index, Space } = require(file);
    const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
    index.addItems([[0, 0], [3, 4]], [1, 2]);
    if (index.query([3, 3.5], 1).neighbors[0] !== 2) throw new Error('a test query went wrong');
  } catch (err) {
    process.stderr.write(require(loader).loadFailureReason(file, err));
    process.exit(1);
  }
`;

function say(message) {
  process.stderr.write(`${name}: ${message}\n`);
}

// Returns undefined when `file` works here, else why not.
function tryAddon(file) {
  const loader = path.join(__dirname, 'load-addon.js');
  const result = spawnSync(process.execPath, ['-e', TRY_ADDON, file, loader], {
    env: { ...process.env, LD_BIND_NOW: '1' },
    encoding: 'utf8',
    timeout: 120000,
  });
  if (result.error) return result.error.message;
  if (result.status === 0) return undefined;
  if (result.signal) return `the test process ended with ${result.signal}`;
  return result.stderr.trim() || `the test process exited with ${result.status}`;
}

function buildFromSourceRequested() {
  const setting = process.env.npm_config_build_from_source;
  if (!setting || setting === 'false') return false;
  return setting === 'true' || setting.split(',').map((item) => item.trim()).includes(name);
}

function resolveFrom(request) {
  try {
    return require.resolve(request, { paths: [root] });
  } catch {
    return undefined;
  }
}

// Runs `cmake-js compile` in the package folder; returns the exit code for the install.
function buildFromSource() {
  const cmakeJs = resolveFrom('cmake-js/bin/cmake-js');
  const missing = [];
  if (!cmakeJs) missing.push('the cmake-js package');
  if (!resolveFrom('node-addon-api')) missing.push('the node-addon-api package');
  const cmake = spawnSync('cmake', ['--version'], { stdio: 'ignore' });
  if (cmake.error) missing.push('cmake');
  if (missing.length > 0) {
    say(
      `building from source needs ${missing.join(', ')} (and a C++17 compiler). Install them, ` +
        `for example \`npm install --save-dev cmake-js node-addon-api\` in your project and ` +
        `\`apt-get install cmake g++\` (or your system's cmake and C++ compiler), then run ` +
        `\`npm rebuild ${name}\`.`,
    );
    return 1;
  }
  say('building the addon from source (npm shows the output with --foreground-scripts)');
  const build = spawnSync(process.execPath, [cmakeJs, 'compile'], { cwd: root, stdio: 'inherit' });
  if (build.error) {
    say(`could not run cmake-js: ${build.error.message}`);
    return 1;
  }
  if (build.status !== 0) {
    say(`the source build failed (cmake-js exited with ${build.status ?? build.signal})`);
    return 1;
  }
  const built = addonCandidates(root)[0];
  const failure = fs.existsSync(built) ? tryAddon(built) : 'the build made no addon file';
  if (failure) {
    say(`the addon built from source does not work: ${failure}`);
    return 1;
  }
  say(`built ${built}`);
  return 0;
}

function main() {
  if (buildFromSourceRequested()) {
    say('building from source, as --build-from-source asks');
    return buildFromSource();
  }
  if (fs.existsSync(path.join(root, '.git'))) {
    say('building from source in a repository checkout');
    return buildFromSource();
  }
  const platform = `${process.platform}-${process.arch}`;
  const prebuilt = addonCandidates(root).filter(
    (candidate) => path.basename(path.dirname(path.dirname(candidate))) === 'prebuilds',
  );
  const files = prebuilt.filter((candidate) => fs.existsSync(candidate));
  if (files.length === 0) {
    say(`no prebuilt addon for ${platform}; building from source`);
    return buildFromSource();
  }
  // The loader takes the first file; only that one decides.
  const failure = tryAddon(files[0]);
  if (failure === undefined) {
    const sourceBuilt = addonCandidates(root).find(
      (candidate) => !prebuilt.includes(candidate) && fs.existsSync(candidate),
    );
    say(
      sourceBuilt === undefined
        ? `using the prebuilt addon ${files[0]}`
        : `the prebuilt addon ${files[0]} works here, but ${sourceBuilt}, built from source ` +
            `earlier, is loaded first (remove it to use the prebuilt one)`,
    );
    return 0;
  }
  say(`the prebuilt addon ${files[0]} does not work here: ${failure}; building from source`);
  return buildFromSource();
}

process.exitCode = main();
