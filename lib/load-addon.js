'use strict';

// Finds and loads the compiled addon of a package root. Looked for, in this order:
//   <root>/build/Release/brontel-node.node   (npm install, cmake-js compile)
//   <root>/build/Debug/brontel-node.node     (cmake-js compile --debug)
//   <root>/prebuilds/<platform>-<arch>/*.node (the layout node-gyp-build reads; files whose name
//                                             says "napi" first, then by name)
// The first file that exists is loaded. An error while loading it (a prebuilt file for another
// platform or a newer glibc, say) is not hidden by a later candidate: it is thrown as an Error that
// names the failing file, why it failed and the paths searched before it, and says how to build
// from source instead. When none exists, the Error names every path searched.

const fs = require('fs');
const path = require('path');

const ADDON_FILE = 'brontel-node.node';

// Returns the candidate paths for `root`, in search order. A prebuilds folder that does not exist
// contributes its pattern, so that a failed search can still name it.
function addonCandidates(root, platform = process.platform, arch = process.arch) {
  const candidates = [
    path.join(root, 'build', 'Release', ADDON_FILE),
    path.join(root, 'build', 'Debug', ADDON_FILE),
  ];
  const prebuildDir = path.join(root, 'prebuilds', `${platform}-${arch}`);
  let prebuilt = [];
  try {
    prebuilt = fs.readdirSync(prebuildDir).filter((name) => name.endsWith('.node'));
  } catch (err) {
    if (err.code !== 'ENOENT' && err.code !== 'ENOTDIR') throw err;
  }
  if (prebuilt.length === 0) {
    candidates.push(path.join(prebuildDir, '*.node'));
  } else {
    const rank = (name) => (name.includes('napi') ? 0 : 1);
    prebuilt.sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
    for (const name of prebuilt) candidates.push(path.join(prebuildDir, name));
  }
  return candidates;
}

// Loads the addon of `root` and returns its exports. Throws an Error with code
// 'BRONTEL_ADDON_NOT_FOUND' and the list of paths in `searched` when no candidate exists, and one
// with code 'BRONTEL_ADDON_LOAD_FAILED', the failing file in `path`, the paths searched up to it in
// `searched` and the loader's own error in `cause` when the first existing candidate fails to load.
function loadAddon(root) {
  const candidates = addonCandidates(root);
  for (let i = 0; i < candidates.length; i++) {
    const candidate = candidates[i];
    if (!isFile(candidate)) continue;
    try {
      return require(candidate);
    } catch (cause) {
      throw loadFailure(root, candidates.slice(0, i + 1), cause);
    }
  }
  const err = new Error(
    `Cannot find the compiled brontel-node addon. Searched:\n` +
      candidates.map((candidate) => `  ${candidate}\n`).join('') +
      `Build it ${buildAdvice(root)}`,
  );
  err.code = 'BRONTEL_ADDON_NOT_FOUND';
  err.searched = candidates;
  throw err;
}

// The Error for a candidate that exists but does not load; `searched` ends with that candidate.
function loadFailure(root, searched, cause) {
  const failed = searched[searched.length - 1];
  const reason = loadFailureReason(failed, cause);
  const listed = searched.map(
    (candidate) => `  ${candidate} (${candidate === failed ? 'failed' : 'not found'})\n`,
  );
  const prebuilt = path.basename(path.dirname(path.dirname(failed))) === 'prebuilds';
  const err = new Error(
    `Cannot load the brontel-node addon ${failed}: ${reason}\n` +
      `Searched:\n${listed.join('')}` +
      (prebuilt ? 'Prebuilt files are for Linux on x64 and arm64 with glibc 2.34 or later. ' : '') +
      `Building from source is the fallback: build it ${buildAdvice(root)}`,
    { cause },
  );
  err.code = 'BRONTEL_ADDON_LOAD_FAILED';
  err.path = failed;
  err.searched = searched;
  return err;
}

// Says in one line why `file` failed to load with the error `cause`.
function loadFailureReason(file, cause) {
  // dlopen's message starts with the path, which the caller names already.
  let reason = String(cause && cause.message ? cause.message : cause).split('\n')[0];
  if (reason.startsWith(`${file}: `)) reason = reason.slice(file.length + 2);
  const machine = elfMachine(file);
  if (machine !== undefined && machine !== process.arch) {
    reason += ` (the file is built for ${machine}, this process runs on ${process.arch})`;
  }
  return reason;
}

// How to build the addon of `root` from source, to follow "build it".
function buildAdvice(root) {
  return (
    `with \`npm rebuild brontel-node --build-from-source\` in your project, or \`npm install\` ` +
    `(or \`npx cmake-js compile\`) in ${root}; this needs the cmake-js and node-addon-api ` +
    `packages, cmake and a C++17 compiler.`
  );
}

// Architecture names, as process.arch gives them, of ELF machine numbers. glibc reports an ELF file
// for another machine as "No such file or directory", so the loader names the machine itself.
const ELF_MACHINES = { 3: 'ia32', 40: 'arm', 62: 'x64', 183: 'arm64' };

// Returns the architecture an ELF file is built for, or undefined for a file that is not ELF.
function elfMachine(file) {
  const header = Buffer.alloc(20);
  try {
    const fd = fs.openSync(file, 'r');
    try {
      if (fs.readSync(fd, header, 0, header.length, 0) < header.length) return undefined;
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    return undefined;
  }
  if (header.readUInt32BE(0) !== 0x7f454c46) return undefined;
  const number = header[5] === 2 ? header.readUInt16BE(18) : header.readUInt16LE(18);
  return ELF_MACHINES[number] || `ELF machine ${number}`;
}

function isFile(candidate) {
  try {
    return fs.statSync(candidate).isFile();
  } catch {
    return false;
  }
}

module.exports = { loadAddon, addonCandidates, loadFailureReason, ADDON_FILE };
