// Saving and loading of the graph body. Included at the end of hierarchical_nsw.h; not meant to
// be included on its own.
#pragma once

#include <stdexcept>

namespace hnsw {

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::saveIndex(std::shared_ptr<OutputStream>) {
  throw std::runtime_error("Not implemented.");
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::saveIndex(const std::string&) {
  throw std::runtime_error("Not implemented.");
}

template <typename dist_t, typename data_t>
void HierarchicalNSW<dist_t, data_t>::loadIndex(std::shared_ptr<InputStream>,
                                                Space<dist_t, data_t>*, size_t) {
  throw std::runtime_error("Not implemented.");
}

}  // namespace hnsw
