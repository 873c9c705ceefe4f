// Structural checks of a HierarchicalNSW store, for tests, stress runs and fuzzing.
//
// checkGraphIntegrity reads the store without locks (nothing may modify it meanwhile) and returns
// one sentence per problem found; an empty list means the store is sound. It never trusts a
// count or id before checking it, so it can run on damaged stores without reading out of bounds.
// Defined in graph/integrity-inl.h, instantiated with the graph in graph/hierarchical_nsw.cc.
#pragma once

#include <string>
#include <vector>

#include "graph/hierarchical_nsw.h"

namespace hnsw {

template <typename dist_t, typename data_t>
std::vector<std::string> checkGraphIntegrity(const HierarchicalNSW<dist_t, data_t>& graph);

}  // namespace hnsw
