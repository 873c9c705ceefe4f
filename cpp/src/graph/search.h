// Out-of-class members of HierarchicalNSW; included at the end of hierarchical_nsw.h.
#pragma once
namespace hnsw {
template <typename dist_t, typename data_t>
typename HierarchicalNSW<dist_t, data_t>::ResultQueue HierarchicalNSW<dist_t, data_t>::searchKnn(
    const data_t*, size_t, VisitedList*, long) {
  throw std::runtime_error("Not implemented.");
}
}  // namespace hnsw
