// EncodedNorms: the reciprocal norm of every stored vector of an index, by element, for searches
// that rank by the cosine of the vectors as stored rather than by the space's distance; and the
// hosted links (graph/hosted_links.h) such searches need on a graph built by the space's distance.
//
// Cosine indexes store unit vectors, but rounding into a one-byte storage type leaves their norms
// between about 0.87 and 0.98, so one minus the dot product no longer orders elements by angle.
// The table holds 1 / |v'| for each stored vector v' (spaces8.h: float8ReciprocalNorm,
// e4m3ReciprocalNorm), so that a search can rank by 1 - (1 - d) / |v'| = 1 - q.v' / |v'|. Both
// follow from the stored vectors and lists alone: never saved, made again when an index is loaded.
//
// Threading: set() may be called from several insertion workers at once. Searches read the table
// without a lock, so they must not overlap set(); the index never runs searches beside
// insertions. hostedLinks() may be called from several searches at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "graph/hosted_links.h"

namespace brontel {

class EncodedNorms {
 public:
  // Stores `scale` for element `id`, growing the table to cover it (entries between read 0), and
  // drops the hosted links, which the insertion that comes with a new norm may have made stale.
  // Throws std::bad_alloc when the table cannot grow.
  void set(uint32_t id, float scale);

  // The entries of elements 0 .. size() - 1.
  const float* data() const { return scales_.data(); }
  size_t size() const { return scales_.size(); }

  // The hosted links of the graph as it is: those `make` returns at the first call since the last
  // set(), kept for the calls after it. Throws what `make` throws, keeping nothing then.
  const hnsw::HostedLinks* hostedLinks(const std::function<hnsw::HostedLinks()>& make);

  // Bytes the table and the hosted links hold.
  uint64_t memoryBytes() const;

 private:
  // Guards the table's growth and the hosted links.
  mutable std::mutex lock_;
  std::vector<float> scales_;
  std::unique_ptr<const hnsw::HostedLinks> hosted_;
};

}  // namespace brontel
