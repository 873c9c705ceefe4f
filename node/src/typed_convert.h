// The arguments of the typed-array methods (add, search and readVectors; typed_arrays.cc): rows
// of floats read from Float32Arrays, ids read from arrays of numbers and integer typed arrays, and
// a caller's Float32Array to write into. Results are made by typed_results.h.
//
// Floats are never converted one by one. A Float32Array is read where it lies, through any view
// (a byteOffset, a subarray, a SharedArrayBuffer); an array of Float32Array rows is copied row by
// row into one native buffer. A pointer into a caller's buffer stays valid only while no
// JavaScript runs, since a getter can detach or transfer an ArrayBuffer: handlers therefore read
// every other argument first (ids are copied) and the borrowed rows last, and run no JavaScript
// until the native call has returned.
//
// Messages name the method and the argument, as "add() expected 'vectors' to be ...". A value of
// the wrong kind is a TypeError, a value of the right kind that cannot be used (a length, an id)
// a plain Error (errors.h).
//
// Everything here runs on the JavaScript thread of the environment it is given.
#pragma once

#include <napi.h>

#include <cstddef>
#include <string>
#include <vector>

namespace brontel_node {

// What a value is, for messages: "a Float64Array", "an Array", "a string", "undefined", "null",
// "an object" and so on. Runs no JavaScript.
std::string describeKind(napi_env env, napi_value value);

// True when `value` is a Float32Array (any view of any buffer). Runs no JavaScript.
bool isFloat32Array(napi_env env, napi_value value);

// Who reads rows, for the refusal of rows of the wrong width: add uses addItems' text, search the
// batch query's (index.h).
enum class RowsReader { kAdd, kSearch };

// Rows of numDimensions floats, row r, column c at data()[r * numDimensions + c]: borrowed from a
// Float32Array, or gathered from an array of Float32Array rows into memory held here.
class FloatRows {
 public:
  // The two forms rows come in.
  enum class Form { kFloat32Array, kArray };

  // The form of `value`. Throws the TypeError "<method>() missing required argument: '<name>' (a
  // Float32Array or an array of Float32Arrays)" for undefined, and "<method>() expected '<name>'
  // to be a Float32Array or an array of Float32Arrays, but it is <kind>" for any other value that
  // is neither. Runs no JavaScript; call it first, before any other argument is read.
  static Form checkKind(napi_env env, napi_value value, const char* method, const char* name);

  // Reads `value`, of the form checkKind found.
  //
  // A Float32Array holds the rows one after another: its length must be a multiple of
  // numDimensions (else the Error "<method>() expected '<name>' to hold rows of <d> floats, but
  // its length <n> is not a multiple of <d>."; a length of 0 is no row). Its memory is borrowed,
  // and JavaScript must not run again before the rows have been used.
  //
  // An Array holds one Float32Array per row, read in ascending order by the reading rules of
  // convert.h (getters run; the length is read again before every element). An element that is
  // not a Float32Array: TypeError "<method>() expected each element of '<name>' to be a
  // Float32Array, but element <i> is <kind>". Rows of different lengths: index.h's
  // unequalRowSizesError (first row's length, the first other length), found once every row has
  // been read; then a length other than numDimensions: index.h's addColumnCountError (kAdd) or
  // queryColumnCountError (kSearch). An empty Array is no row.
  //
  // A detached buffer is refused with the TypeError "<method>() cannot read '<name>': its
  // ArrayBuffer is detached" (for a row, "... element <i> of '<name>' ...").
  static FloatRows read(napi_env env, napi_value value, Form form, const char* method,
                        const char* name, int numDimensions, RowsReader reader);

  const float* data() const { return borrowed_ != nullptr ? borrowed_ : gathered_.data(); }
  size_t rows() const { return rows_; }

 private:
  const float* borrowed_ = nullptr;  // the Float32Array's memory, or null for gathered rows
  size_t rows_ = 0;
  std::vector<float> gathered_;
};

// The ids held by `value`, checked and copied, or `isGiven` false for undefined and null.
//
// Accepted: an Array of numbers (read by the rules of convert.h), a Float64Array, Uint32Array,
// Int32Array, BigUint64Array or BigInt64Array. Every id must be an integer from 0 to 2^53
// (numbers) or to 2^64 - 1 (bigints): otherwise the Error "<method>() expected <name>[<i>] to be
// an integer from 0 to 2^53, but it is <value>." (bigints: "... to 2^64 - 1, but it is <value>n.").
// An Array element that is not a number: TypeError "<method>() expected <name>[<i>] to be a
// number, but it is <kind>". Any other value: TypeError "<method>() expected '<name>' to be an
// array of numbers, a Float64Array, Uint32Array, Int32Array, BigUint64Array or BigInt64Array,
// but it is <kind>"; a detached buffer as in FloatRows.
struct Ids {
  bool isGiven = false;
  std::vector<size_t> values;
};
Ids readIds(napi_env env, napi_value value, const char* method, const char* name);

// `value` as room for the vectors of `ids` ids: a Float32Array of exactly ids x numDimensions
// elements, whose memory `*data` receives (borrowed, as FloatRows borrows). Otherwise the TypeError
// "readVectors() expected 'out' to be a Float32Array, but it is <kind>" (a detached one as in
// FloatRows), or the Error "readVectors() expected 'out' to hold <ids x d> floats (<d> for each
// id), but its length is <n>.".
void float32Room(napi_env env, napi_value value, size_t ids, int numDimensions, float** data);

}  // namespace brontel_node
