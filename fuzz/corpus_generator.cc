// Writes the seed corpus of the load fuzz target: small saved indexes of every storage type and
// space, with and without their header, in the input layout of fuzz_input.h.
//
// Usage: fuzz_corpus_generator DIRECTORY (the repository keeps its output in
// fuzz/corpus/load_fuzz).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <ratio>
#include <string>
#include <vector>

#include "e4m3.h"
#include "fuzz_input.h"
#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "spaces8.h"
#include "streams.h"
#include "typed_index.h"

namespace {

using namespace load_fuzz;

// A seed is one selector byte, then `second` (empty, or the dimensions byte of a bare body), then
// the saved index. Returns false if the file can't be opened, fully written or closed.
bool writeSeed(const std::string& directory, const std::string& name, uint8_t first,
               const std::string& second, const std::string& bytes) {
  const std::string path = directory + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  std::string contents(1, static_cast<char>(first));
  contents += second + bytes;
  const bool ok = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  // fclose comes first in the condition so that the file is closed even after a short write. It
  // also flushes buffered bytes, so its result can reveal a failed write that fwrite did not.
  return std::fclose(file) == 0 && ok;
}

// A fixed seed repeats the same vectors on each run with a given standard library. Values stay
// within -1 to 1, the range that storedValue can scale to a signed char.
std::vector<std::vector<float>> randomVectors(size_t count, size_t dimensions, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<std::vector<float>> vectors(count, std::vector<float>(dimensions));
  for (auto& vector : vectors) {
    for (float& value : vector) value = uniform(random);
  }
  return vectors;
}

template <typename Typed>
std::string savedTypedIndex(SpaceType space, size_t count) {
  // An empty index still gets room for 3 elements; otherwise the capacity equals the count and the
  // index is full.
  Typed index(space, 4, 4, 20, count == 0 ? 3 : count, 5, space == SpaceType::InnerProduct);
  if (count > 0) {
    // One worker keeps the insertion order fixed. The ids run from 0, so marking id 2 needs a
    // count of at least 3, or 0 to skip this block.
    index.addItems(randomVectors(count, 4, 11), {}, 1);
    index.markDeleted(2);
  }
  auto out = std::make_shared<MemoryOutputStream>();
  index.saveIndex(out);
  return out->contents();
}

// The general template has no definition, so a storage type without its own specialization fails
// to link.
template <typename data_t>
data_t storedValue(float value);
template <>
float storedValue<float>(float value) {
  return value;
}
template <>
signed char storedValue<signed char>(float value) {
  // The cast drops the fraction: 0.5 becomes 63.5 and is stored as 63.
  return static_cast<signed char>(value * 127.0f);
}
template <>
E4M3 storedValue<E4M3>(float value) {
  return E4M3(value);
}

// Saves a graph directly, without the typed index's header. Such a body needs its storage type,
// space and dimensions supplied by the seed's leading bytes.
template <typename data_t, typename scalefactor>
std::string savedBareBody(bool innerProduct, size_t count) {
  const size_t dimensions = 3;
  std::unique_ptr<hnsw::Space<float, data_t>> space;
  if (innerProduct) {
    space = std::make_unique<hnsw::InnerProductSpace<float, data_t, scalefactor>>(dimensions);
  } else {
    space = std::make_unique<hnsw::EuclideanSpace<float, data_t, scalefactor>>(dimensions);
  }
  // The graph takes a bare pointer to the space, which is declared earlier and so destroyed later.
  // Two slots stay free beyond the elements.
  hnsw::HierarchicalNSW<float, data_t> graph(space.get(), count + 2, 3, 16, 9);
  const auto vectors = randomVectors(count, dimensions, 13);
  for (size_t i = 0; i < count; ++i) {
    std::vector<data_t> stored;
    for (float value : vectors[i]) stored.push_back(storedValue<data_t>(value));
    // Labels start at 100 and so differ from the insertion positions. The first element is put on
    // level 2, which gives even this small graph upper levels; -1 lets the graph draw the level.
    graph.addPoint(stored.data(), 100 + i, i == 0 ? 2 : -1);
  }
  // Label 103 is the fourth element, so it exists only when the count is above 3.
  if (count > 3) graph.markDelete(103);
  auto out = std::make_shared<MemoryOutputStream>();
  graph.saveIndex(out);
  return out->contents();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  // Results are joined with &=, which does not short-circuit: after one failure the remaining
  // seeds are still written, and the exit code becomes 1.
  bool ok = true;

  const struct {
    SpaceType space;
    const char* name;
  } spaces[] = {{SpaceType::Euclidean, "euclidean"},
                {SpaceType::InnerProduct, "innerproduct"},
                {SpaceType::Cosine, "cosine"}};
  for (const auto& space : spaces) {
    const std::string suffix = std::string("-") + space.name;
    ok &= writeSeed(directory, "header-float32" + suffix, kWithHeader, "",
                    savedTypedIndex<TypedIndex<float>>(space.space, 12));
    ok &= writeSeed(
        directory, "header-float8" + suffix, kWithHeader, "",
        savedTypedIndex<TypedIndex<float, signed char, std::ratio<1, 127>>>(space.space, 12));
    ok &= writeSeed(directory, "header-e4m3" + suffix, kWithHeader, "",
                    savedTypedIndex<TypedIndex<float, E4M3>>(space.space, 12));
  }
  ok &= writeSeed(directory, "header-float32-empty", kWithHeader, "",
                  savedTypedIndex<TypedIndex<float>>(SpaceType::Euclidean, 0));

  // This must encode the same 3 dimensions that savedBareBody builds with, since the body is
  // stored under this byte.
  const std::string dimensions(1, static_cast<char>(dimensionsByte(3)));
  for (bool innerProduct : {false, true}) {
    const std::string suffix = innerProduct ? "-innerproduct" : "-euclidean";
    ok &= writeSeed(directory, "body-float32" + suffix,
                    bareSelector(Storage::Float32, innerProduct, false), dimensions,
                    savedBareBody<float, std::ratio<1, 1>>(innerProduct, 10));
    ok &= writeSeed(directory, "body-float8" + suffix,
                    bareSelector(Storage::Float8, innerProduct, false), dimensions,
                    savedBareBody<signed char, std::ratio<1, 127>>(innerProduct, 10));
    ok &=
        writeSeed(directory, "body-e4m3" + suffix, bareSelector(Storage::E4M3, innerProduct, false),
                  dimensions, savedBareBody<E4M3, std::ratio<1, 1>>(innerProduct, 10));
  }
  // The index bytes equal those of the Euclidean float32 body above; only the selector differs.
  ok &= writeSeed(directory, "body-float32-searchonly", bareSelector(Storage::Float32, false, true),
                  dimensions, savedBareBody<float, std::ratio<1, 1>>(false, 10));
  // With no elements the graph is saved with a capacity of 2 and no deletion mark.
  ok &= writeSeed(directory, "body-float32-empty", bareSelector(Storage::Float32, false, false),
                  dimensions, savedBareBody<float, std::ratio<1, 1>>(false, 0));
  return ok ? 0 : 1;
}
