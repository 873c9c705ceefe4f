'use strict';

// Lint rules for the project's JavaScript: ESLint's recommended set, and the two rules about
// changing builtins, which tests switch off where they do it on purpose.
const js = require('@eslint/js');
const globals = require('globals');

// Run by the addon as a classic script in each environment, where only the language's globals
// and `process` exist.
const EMBEDDED = 'lib/fast_convert.js';

module.exports = [
  { ignores: ['build/', 'build-*/', 'prebuilds/'] },
  js.configs.recommended,
  {
    rules: {
      'no-extend-native': 'error',
      'no-new-wrappers': 'error',
      // `catch (error)` names what is caught even where it is not used.
      'no-unused-vars': ['error', { caughtErrors: 'none' }],
      // Setting a variable to null to let the collector take what it held is done on purpose.
      'no-useless-assignment': 'off',
    },
  },
  { ignores: [EMBEDDED], languageOptions: { globals: globals.node } },
  { files: ['**/*.js'], ignores: [EMBEDDED], languageOptions: { sourceType: 'commonjs' } },
  {
    files: [EMBEDDED],
    languageOptions: { sourceType: 'script', globals: { process: 'readonly' } },
  },
];
