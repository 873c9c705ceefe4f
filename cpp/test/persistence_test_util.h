// Helpers for tests of the graph body: small float graphs built in the test, saving to and loading
// from strings, and patching fields of a saved body at their byte offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "streams.h"

namespace persistence_test {

using Graph = hnsw::HierarchicalNSW<float, float>;

// Byte offsets of the fixed block of a body.
enum BodyField : size_t {
  kLevel0Offset = 0,
  kCapacity = 8,
  kElementCount = 16,
  kRecordSize = 24,
  kLabelOffset = 32,
  kDataOffset = 40,
  kMaxLevel = 48,
  kEntryPoint = 52,
  kUpperDegree = 56,
  kBaseDegree = 64,
  kM = 72,
  kLevelMultiplier = 80,
  kEfConstruction = 88,
  kRecords = 96,
};

inline std::vector<float> randomVector(std::mt19937& random, size_t dimensions) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> vector(dimensions);
  for (float& value : vector) value = uniform(random);
  return vector;
}

// A graph of `count` random vectors labelled 1000 + i. The first element is forced to
// `firstLevel` (when above 0), which makes it the entry point of that level.
inline std::unique_ptr<Graph> buildGraph(hnsw::Space<float, float>* space, size_t count,
                                         size_t M = 4, size_t capacity = 0, int firstLevel = 0,
                                         unsigned seed = 7) {
  auto graph = std::make_unique<Graph>(space, capacity == 0 ? count : capacity, M, 32, seed);
  std::mt19937 random(seed);
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> vector = randomVector(random, space->get_dist_func_param());
    graph->addPoint(vector.data(), 1000 + i, i == 0 ? firstLevel : -1);
  }
  return graph;
}

inline std::string saveToString(Graph& graph) {
  auto stream = std::make_shared<MemoryOutputStream>();
  graph.saveIndex(stream);
  return stream->contents();
}

inline std::unique_ptr<Graph> loadFromStream(std::shared_ptr<InputStream> stream,
                                             hnsw::Space<float, float>* space,
                                             size_t maxElements = 0, bool searchOnly = false) {
  auto graph = std::make_unique<Graph>(searchOnly);
  graph->loadIndex(stream, space, maxElements);
  return graph;
}

inline std::unique_ptr<Graph> loadFromString(const std::string& bytes,
                                             hnsw::Space<float, float>* space,
                                             size_t maxElements = 0, bool searchOnly = false) {
  return loadFromStream(std::make_shared<MemoryInputStream>(bytes), space, maxElements, searchOnly);
}

template <typename T>
T fieldAt(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

template <typename T>
void patch(std::string& bytes, size_t offset, T value) {
  std::memcpy(&bytes[offset], &value, sizeof(T));
}

// Byte offset of the section size of element `id`, found by walking the sections before it.
inline size_t sectionOffset(const std::string& body, size_t id) {
  const uint64_t count = fieldAt<uint64_t>(body, kElementCount);
  const uint64_t recordSize = fieldAt<uint64_t>(body, kRecordSize);
  size_t offset = kRecords + count * recordSize;
  for (size_t i = 0; i < id; ++i) offset += 4 + fieldAt<uint32_t>(body, offset);
  return offset;
}

}  // namespace persistence_test
