'use strict';

// Assertions and data shared by the binding's tests.
const assert = require('node:assert/strict');

// The call throws a TypeError (not a subclass) with exactly this message.
function assertTypeError(fn, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, TypeError);
    assert.equal(error.message, message);
    return true;
  });
}

// The call throws a plain Error whose message equals `message` or matches it (a RegExp).
function assertPlainError(fn, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, Error);
    if (message instanceof RegExp) assert.match(error.message, message);
    else assert.equal(error.message, message);
    return true;
  });
}

// Node-API's failed number conversion.
function assertNumberExpected(fn) {
  assert.throws(fn, (error) => error instanceof TypeError &&
    error.message === 'A number was expected');
}

// `count` vectors of `dims` values in [-0.5, 0.5), the same for the same seed.
function randomVectors(count, dims, seed = 1) {
  let state = seed >>> 0;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32 - 0.5;
  };
  return Array.from({ length: count }, () => Array.from({ length: dims }, next));
}

module.exports = { assertTypeError, assertPlainError, assertNumberExpected, randomVectors };
