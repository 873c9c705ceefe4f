'use strict';

// Finds and loads the compiled addon of a package root. Looked for, in this order:
//   <root>/build/Release/brontel-node.node   (npm install, cmake-js compile)
//   <root>/build/Debug/brontel-node.node     (cmake-js compile --debug)
//   <root>/prebuilds/<platform>-<arch>/*.node (the layout node-gyp-build reads; files whose name
//                                             says "napi" first, then by name)
// The first file that exists is loaded; an error while loading it (a file built for another
// platform, say) is thrown as it is, rather than hidden by a later candidate. When none exists,
// the Error names every path searched.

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
// 'BRONTEL_ADDON_NOT_FOUND' and the list of paths in `searched` when no candidate exists.
function loadAddon(root) {
  const candidates = addonCandidates(root);
  for (const candidate of candidates) {
    if (isFile(candidate)) return require(candidate);
  }
  const err = new Error(
    `Cannot find the compiled brontel-node addon. Searched:\n` +
      candidates.map((candidate) => `  ${candidate}\n`).join('') +
      `Build it with \`npm install\` (or \`npx cmake-js compile\`) in ${root}; ` +
      `this needs cmake and a C++17 compiler.`,
  );
  err.code = 'BRONTEL_ADDON_NOT_FOUND';
  err.searched = candidates;
  throw err;
}

function isFile(candidate) {
  try {
    return fs.statSync(candidate).isFile();
  } catch {
    return false;
  }
}

module.exports = { loadAddon, addonCandidates, ADDON_FILE };
