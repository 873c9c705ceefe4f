/*
 * Keeps a growable scale table and a lazily built links cache under one mutex; set() discards the
 * cache and hostedLinks() rebuilds it.
 */
#include "encoded_norms.h"

#include <utility>

namespace brontel {

void EncodedNorms::set(uint32_t id, float scale) {
  std::lock_guard<std::mutex> guard(lock_);
  // Widening before adding keeps id + 1 from wrapping to 0 at the largest uint32_t.
  if (id >= scales_.size()) scales_.resize(static_cast<size_t>(id) + 1, 0.0f);
  scales_[id] = scale;
  hosted_.reset();
}

const hnsw::HostedLinks* EncodedNorms::hostedLinks(const std::function<hnsw::HostedLinks()>& make) {
  std::lock_guard<std::mutex> guard(lock_);
  if (hosted_ == nullptr) hosted_ = std::make_unique<const hnsw::HostedLinks>(make());
  // The pointer outlives the lock but dangles after the next set().
  return hosted_.get();
}

uint64_t EncodedNorms::memoryBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t table = scales_.capacity() * sizeof(float);
  return hosted_ == nullptr ? table : table + hosted_->memoryBytes();
}

}  // namespace brontel
