'use strict';

// Loads the compiled addon and re-exports its class and enumerations.
const path = require('path');

const addon = require(path.join(__dirname, 'build', 'Release', 'brontel-node.node'));

module.exports = {
  Index: addon.Index,
  Space: addon.Space,
  StorageDataType: addon.StorageDataType,
};
