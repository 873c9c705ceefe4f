'use strict';

// Loads the compiled addon and re-exports its class and enumerations.
const addon = require('./lib/load-addon.js').loadAddon(__dirname);

module.exports = {
  Index: addon.Index,
  Space: addon.Space,
  StorageDataType: addon.StorageDataType,
};
