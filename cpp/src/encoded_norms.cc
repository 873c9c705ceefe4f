#include "encoded_norms.h"

namespace brontel {

void EncodedNorms::set(uint32_t id, float scale) {
  std::lock_guard<std::mutex> guard(lock_);
  if (id >= scales_.size()) scales_.resize(static_cast<size_t>(id) + 1, 0.0f);
  scales_[id] = scale;
}

}  // namespace brontel
