// The three exception classes of the index. Each carries only its message; the texts are built
// where they are thrown, by the helpers below, so each sentence exists once.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

// A new id was added while the graph was at capacity. Batch insertion catches it and grows.
class IndexFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A resize asked for less room than the elements already stored.
class IndexCannotBeShrunkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A query found fewer than k results (too few live elements, or a graph too sparse).
class RecallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline IndexFullError indexFullError(size_t elementCount, size_t capacity) {
  return IndexFullError("Cannot insert elements; this index already contains " +
                        std::to_string(elementCount) + " elements, and its maximum size is " +
                        std::to_string(capacity) +
                        ". Call resizeIndex first to increase the maximum size of the index.");
}

inline IndexCannotBeShrunkError indexCannotBeShrunkError(size_t requested, size_t elementCount) {
  return IndexCannotBeShrunkError("Cannot resize to " + std::to_string(requested) +
                                  " elements, as this index already contains " +
                                  std::to_string(elementCount) + " elements.");
}

inline RecallError recallError(size_t found, size_t k) {
  return RecallError("Fewer than expected results were retrieved; only found " +
                     std::to_string(found) + " of " + std::to_string(k) +
                     " requested neighbors. Reconstruct the index with a higher M value to "
                     "increase recall.");
}
