// Out-of-class members of HierarchicalNSW; included at the end of hierarchical_nsw.h.
#pragma once
namespace hnsw {
template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::addPoint(const data_t*, labeltype) {
  throw std::runtime_error("Not implemented.");
}
template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::addPoint(const data_t*, labeltype, int) {
  throw std::runtime_error("Not implemented.");
}
}  // namespace hnsw
