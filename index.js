'use strict';

// Loads the compiled addon and re-exports its class and enumerations.
const util = require('node:util');

const addon = require('./lib/load-addon.js').loadAddon(__dirname);

// console.log and the REPL show an index or an IdSet as toString() describes it, not as
// `Index {}`.
for (const constructor of [addon.Index, addon.IdSet]) {
  Object.defineProperty(constructor.prototype, util.inspect.custom, {
    value: function inspect() {
      return this.toString();
    },
    writable: true,
    configurable: true,
  });
}

module.exports = {
  Index: addon.Index,
  IdSet: addon.IdSet,
  Space: addon.Space,
  StorageDataType: addon.StorageDataType,
};
