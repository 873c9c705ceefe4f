// Fuzz target for loading saved indexes from untrusted bytes (see fuzz_input.h for the layout).
//
// Whatever the bytes, loading must either throw or give an index that is sound: the integrity
// checker finds nothing, it answers a query, takes a new element and an update, saves to the same
// bytes it was loaded from (bare bodies) and loads again from what it saved. Anything else aborts,
// and so does any exception after a successful load.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ratio>
#include <string>
#include <vector>

#include "e4m3.h"
#include "fuzz_input.h"
#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph/integrity.h"
#include "index_factory.h"
#include "metadata.h"
#include "spaces8.h"
#include "streams.h"
#include "typed_index.h"

namespace {

using namespace load_fuzz;

// Headers may describe any dimension count; the fuzzer explores structure, not the kernels'
// handling of wide vectors. Capacities are not limited: loading allocates for what the data holds.
constexpr int32_t kMaxHeaderDimensions = 64;

// Ends the process with abort rather than an exception, so no catch block here can swallow a
// finding; a call inside a try block is therefore as final as one outside.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "load_fuzz: %s\n", what.c_str());
  std::abort();
}

// Copies through memcpy because the offset need not be aligned for T. The caller must have checked
// that offset + sizeof(T) bytes exist.
template <typename T>
T fieldAt(const uint8_t* data, size_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof(T));
  return value;
}

// Problems of the integrity checker, leaving out those that duplicate labels cause: a label
// stored twice is accepted and maps to the later element.
template <typename Graph>
std::vector<std::string> structuralProblems(const Graph& graph) {
  std::vector<std::string> problems = hnsw::checkGraphIntegrity(graph);
  hnsw::LabelMap seen;
  bool duplicates = false;
  // Stops at the first label met twice, since emplace reports false when the key is already there:
  // labels 4, 7, 4 end the loop at id 2.
  for (hnsw::tableint id = 0; id < graph.cur_element_count && !duplicates; ++id) {
    duplicates = !seen.emplace(graph.labelOf(id), id).second;
  }
  if (!duplicates) return problems;
  std::vector<std::string> kept;
  for (const std::string& problem : problems) {
    // rfind with position 0 matches only at the start of the text, so a problem that mentions a
    // label further in is still kept.
    if (problem.rfind("the label map holds", 0) != 0 && problem.rfind("label ", 0) != 0) {
      kept.push_back(problem);
    }
  }
  return kept;
}

template <typename Graph>
void expectSound(const Graph& graph, const char* when) {
  std::vector<std::string> problems = structuralProblems(graph);
  if (!problems.empty()) fail(std::string(when) + ": " + problems.front());
}

// Declared without a general body, so each storage type needs its own specialization. Variants 0
// and 1 give different vectors, which lets an update really change the stored values.
template <typename data_t>
std::vector<data_t> probeVector(size_t dimensions, int variant);

template <>
std::vector<float> probeVector<float>(size_t dimensions, int variant) {
  std::vector<float> vector(dimensions);
  for (size_t i = 0; i < dimensions; ++i) vector[i] = 0.125f * static_cast<float>(i + variant);
  return vector;
}

template <>
std::vector<signed char> probeVector<signed char>(size_t dimensions, int variant) {
  std::vector<signed char> vector(dimensions);
  // With at most 16 dimensions and variant 1 the largest value is 3 * 15 + 1 = 46, well within
  // signed char.
  for (size_t i = 0; i < dimensions; ++i) vector[i] = static_cast<signed char>(3 * i + variant);
  return vector;
}

template <>
std::vector<E4M3> probeVector<E4M3>(size_t dimensions, int variant) {
  std::vector<E4M3> vector(dimensions);
  for (size_t i = 0; i < dimensions; ++i) {
    vector[i] = E4M3::fromBits(static_cast<uint8_t>(0x0E + 2 * (i + variant)));
  }
  return vector;
}

std::string saved(const std::function<void(std::shared_ptr<OutputStream>)>& save) {
  auto out = std::make_shared<MemoryOutputStream>();
  save(out);
  return out->contents();
}

template <typename data_t, typename scalefactor>
void fuzzBareBody(const uint8_t* body, size_t size, bool innerProduct, size_t dimensions,
                  bool searchOnly) {
  using Graph = hnsw::HierarchicalNSW<float, data_t>;
  // Declared before the graphs, so it is destroyed after them; both loads receive only a raw
  // pointer to it.
  std::unique_ptr<hnsw::Space<float, data_t>> space;
  if (innerProduct) {
    space = std::make_unique<hnsw::InnerProductSpace<float, data_t, scalefactor>>(dimensions);
  } else {
    space = std::make_unique<hnsw::EuclideanSpace<float, data_t, scalefactor>>(dimensions);
  }
  const std::string bytes(reinterpret_cast<const char*>(body), size);
  auto graph = std::make_unique<Graph>(searchOnly);
  // Only the load may throw. Everything after it runs outside this block, so a later exception
  // escapes and ends the process.
  try {
    graph->loadIndex(std::make_shared<MemoryInputStream>(bytes), space.get(), 0);
  } catch (const std::exception&) {
    return;
  }

  expectSound(*graph, "after loading");
  // Must come before the insertion below, which alters the graph. Comparing whole strings also
  // catches trailing input that the loader accepted but did not keep.
  if (saved([&](auto out) { graph->saveIndex(out); }) != bytes) {
    fail("saving a loaded body changed its bytes");
  }
  const std::vector<data_t> query = probeVector<data_t>(dimensions, 0);
  graph->searchKnn(query.data(), 3);

  if (!searchOnly) {
    // A full graph needs one more place for the new element: 5 of 5 grows to 6, and an empty graph
    // of capacity 0 grows to 1.
    if (graph->cur_element_count == graph->capacity_) graph->resizeIndex(graph->capacity_ + 1);
    // Finds the smallest unused label, so that the next addPoint inserts instead of updating:
    // labels 0, 1 and 3 give 2.
    hnsw::labeltype fresh = 0;
    while (graph->labelMap_.count(fresh) != 0) ++fresh;
    graph->addPoint(query.data(), fresh);
    const std::vector<data_t> moved = probeVector<data_t>(dimensions, 1);
    // Element 0 exists by now even if the loaded graph was empty; then it is the element just
    // inserted, and the deletion below leaves no live element for the second search.
    graph->addPoint(moved.data(), graph->labelOf(0));
    graph->markDelete(fresh);
    expectSound(*graph, "after insertion and update");
    graph->searchKnn(query.data(), 3);
  }

  const std::string again = saved([&](auto out) { graph->saveIndex(out); });
  // Loaded with false even when the first graph was search only, so a search-only save must also
  // load in the other mode.
  auto reloaded = std::make_unique<Graph>(false);
  try {
    reloaded->loadIndex(std::make_shared<MemoryInputStream>(again), space.get(), 0);
  } catch (const std::exception& error) {
    fail(std::string("a saved graph does not load again: ") + error.what());
  }
  expectSound(*reloaded, "after reloading");
}

// Reaches the graph a typed index holds.
template <typename Typed>
struct GraphAccess : Typed {
  // Returns null when the index is of another type. Naming the member through the derived class
  // satisfies protected access, while the resulting member pointer applies to a plain Typed
  // object, so the index need not be a GraphAccess. The index keeps ownership of the graph.
  static const typename Typed::Graph* of(const Index& index) {
    const Typed* typed = dynamic_cast<const Typed*>(&index);
    return typed == nullptr ? nullptr : (typed->*(&GraphAccess::graph)).get();
  }
};

// Tries one storage type after another, as each graph has its own static type. A type the loader
// gains needs a branch here, or its indexes end in the failure below.
void expectSoundTyped(const Index& index, const char* when) {
  if (auto graph = GraphAccess<TypedIndex<float>>::of(index)) return expectSound(*graph, when);
  if (auto graph = GraphAccess<TypedIndex<float, signed char, std::ratio<1, 127>>>::of(index)) {
    return expectSound(*graph, when);
  }
  if (auto graph = GraphAccess<TypedIndex<float, E4M3>>::of(index)) {
    return expectSound(*graph, when);
  }
  fail("a loaded index of no known storage type");
}

void fuzzWithHeader(const uint8_t* data, size_t size) {
  if (size >= 12 && std::memcmp(data, "BRON", 4) == 0) {
    const int32_t dimensions = fieldAt<int32_t>(data, 8);
    if (dimensions > kMaxHeaderDimensions) return;
  }
  std::unique_ptr<Index> index;
  try {
    index = loadIndexFromStream(std::make_shared<MemoryInputStream>(
        std::string(reinterpret_cast<const char*>(data), size)));
  } catch (const std::exception&) {
    return;
  }
  expectSoundTyped(*index, "after loading");

  const std::vector<float> probe(static_cast<size_t>(index->getNumDimensions()), 0.25f);
  try {
    index->query(probe, 1, -1);
  } catch (const std::exception&) {
    // Too few live elements for k is an answer, not a failure.
  }
  try {
    index->addItem(probe, std::nullopt);
  } catch (const std::exception&) {
    // A row the index refuses is an answer too: an E4M3 inner-product index whose stored largest
    // norm is far above 448 cannot hold the factor a smaller row needs. It must stay sound.
  }
  expectSoundTyped(*index, "after insertion");

  const std::string bytes = saved([&](auto out) { index->saveIndex(out); });
  try {
    std::unique_ptr<Index> reloaded =
        loadIndexFromStream(std::make_shared<MemoryInputStream>(bytes));
    expectSoundTyped(*reloaded, "after reloading");
  } catch (const std::exception& error) {
    fail(std::string("a saved index does not load again: ") + error.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & kWithHeader) {
    fuzzWithHeader(data + 1, size - 1);
    return 0;
  }
  if (size < 2) return 0;
  // The remainder by 64 removes both flag bits before decoding. Byte 68 is search only with 68 %
  // 64 = 4, so 4 / 3 = 1 means inner product and 4 % 3 = 1 means Float8; 68 % 3 would wrongly give
  // 2.
  const bool innerProduct = (data[0] % 64 / 3) % 2 == 1;
  const bool searchOnly = (data[0] & kSearchOnly) != 0;
  // Byte 15 gives 16 dimensions and byte 16 wraps round to 1, so no value is rejected.
  const size_t dimensions = 1 + data[1] % kMaxBareDimensions;
  switch (static_cast<Storage>(data[0] % 64 % 3)) {
    case Storage::Float32:
      fuzzBareBody<float, std::ratio<1, 1>>(data + 2, size - 2, innerProduct, dimensions,
                                            searchOnly);
      break;
    case Storage::Float8:
      fuzzBareBody<signed char, std::ratio<1, 127>>(data + 2, size - 2, innerProduct, dimensions,
                                                    searchOnly);
      break;
    case Storage::E4M3:
      fuzzBareBody<E4M3, std::ratio<1, 1>>(data + 2, size - 2, innerProduct, dimensions,
                                           searchOnly);
      break;
  }
  return 0;
}
