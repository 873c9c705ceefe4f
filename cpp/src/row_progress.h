// Rows of a batch handed from the thread reading them to the threads working on them, and the
// memory they are read into. Free of Node-API: the binding's array reader writes them, the core's
// StreamedQuery (streamed_query.h) reads them, and the hand-over is tested without Node.js.
//
// Both types are defined in the binding's namespace, which declares RowProgress ahead of this
// header, and are named in the core's namespace too.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace brontel_node {

// Memory lent to the reader: a vector, which becomes a batch's matrix without a copy, or, for
// buffers too large to clear ahead, memory from calloc, whose pages cost nothing until written.
struct LentMemory {
  struct Free {
    void operator()(float* memory) const { std::free(memory); }
  };
  std::unique_ptr<std::vector<float>> vector;
  std::unique_ptr<float, Free> raw;

  float* data() const { return vector ? vector->data() : raw.get(); }
  explicit operator bool() const { return vector || raw; }
};

// Rows of a batch made readable by other threads while the reader is still reading later ones.
// The reader writes rows one after another into the buffer at `rows` (set before the first row is
// written; it stays null when that buffer is not native memory) and publishes them with
// sequentially consistent stores: counters[1] the row length once the first row is whole, then
// counters[0] the number of whole rows after each one. It stops publishing as soon as a row has
// another length or the rows outgrow that buffer. Workers load counters[0] with acquire order and
// may then read that many rows of counters[1] floats. Every buffer the reader
// filled is kept in `retained`, so published rows stay readable for as long as this object lives.
struct RowProgress {
  uint32_t counters[2] = {0, 0};
  std::atomic<const float*> rows{nullptr};
  std::vector<LentMemory> retained;
};

}  // namespace brontel_node

namespace brontel {
using brontel_node::LentMemory;
using brontel_node::RowProgress;
}  // namespace brontel
