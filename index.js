'use strict';

// Loads the compiled addon and re-exports its class and enumerations.
const util = require('node:util');

const addon = require('./lib/load-addon.js').loadAddon(__dirname);

// console.log and the REPL show an index as toString() describes it, not as `Index {}`.
Object.defineProperty(addon.Index.prototype, util.inspect.custom, {
  value: function inspect() {
    return this.toString();
  },
  writable: true,
  configurable: true,
});

module.exports = {
  Index: addon.Index,
  Space: addon.Space,
  StorageDataType: addon.StorageDataType,
};
