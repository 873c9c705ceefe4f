// Out-of-class members of HierarchicalNSW; included at the end of hierarchical_nsw.h.
#pragma once
namespace hnsw {
template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::markDelete(labeltype) {
  throw std::runtime_error("Not implemented.");
}
template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::unmarkDelete(labeltype) {
  throw std::runtime_error("Not implemented.");
}
template <typename dist_t, typename data_t>
std::vector<data_t> HierarchicalNSW<dist_t, data_t>::getDataByLabel(labeltype) const {
  throw std::runtime_error("Not implemented.");
}
template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::resizeIndex(size_t) {
  throw std::runtime_error("Not implemented.");
}
}  // namespace hnsw
