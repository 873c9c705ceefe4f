// The one place the graph engine is compiled: HierarchicalNSW and checkGraphIntegrity for the
// element types of the storage types (float, signed char for Float8, E4M3, Float16, BFloat16), with
// every combination of searchBaseLayerST. storage_types.h declares these instantiations for the
// other units.
#include "graph/hierarchical_nsw.h"

#include "e4m3.h"
#include "float16.h"
#include "graph/hierarchical_nsw-inl.h"
#include "graph/insertion-inl.h"
#include "graph/integrity-inl.h"
#include "graph/integrity.h"
#include "graph/marks-inl.h"
#include "graph/persistence-inl.h"
#include "graph/search-inl.h"
#include "graph/traversal-inl.h"
#include "graph/update-inl.h"

namespace hnsw {

#define BRONTEL_GRAPH_QUERY_SEARCH(data_t, filterDeleted, collectStats)           \
  template HierarchicalNSW<float, data_t>::DistanceQueue                          \
  HierarchicalNSW<float, data_t>::searchBaseLayerST<filterDeleted, collectStats>( \
      tableint, const data_t*, size_t, VisitedList*);

#define BRONTEL_GRAPH_INSTANTIATION(data_t)        \
  template class HierarchicalNSW<float, data_t>;   \
  BRONTEL_GRAPH_QUERY_SEARCH(data_t, false, false) \
  BRONTEL_GRAPH_QUERY_SEARCH(data_t, false, true)  \
  BRONTEL_GRAPH_QUERY_SEARCH(data_t, true, false)  \
  BRONTEL_GRAPH_QUERY_SEARCH(data_t, true, true)   \
  template std::vector<std::string> checkGraphIntegrity(const HierarchicalNSW<float, data_t>&);

BRONTEL_GRAPH_INSTANTIATION(float)
BRONTEL_GRAPH_INSTANTIATION(signed char)
BRONTEL_GRAPH_INSTANTIATION(E4M3)
BRONTEL_GRAPH_INSTANTIATION(Float16)
BRONTEL_GRAPH_INSTANTIATION(BFloat16)

#undef BRONTEL_GRAPH_INSTANTIATION
#undef BRONTEL_GRAPH_QUERY_SEARCH

}  // namespace hnsw
