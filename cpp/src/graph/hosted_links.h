// HostedLinks: extra level-0 links for a scaled search (HierarchicalNSW::searchKnnScaled), to the
// elements that the graph's own lists leave nearly unreachable.
//
// A graph built by one distance and searched by another has elements that few or no level-0
// lists point to: the build's distance found them far from everything (with one-byte Cosine
// storage, vectors whose rounding shortened them most). A walk by the other distance never
// reaches them, however wide. HostedLinks gives each such element hosts, the elements nearest to
// it by the scaled distance among those of its own level-0 list and of theirs (the list alone,
// chosen by the build's distance, holds few of its nearest by the other), so that a scaled search
// that expands a host measures the hosted elements too. The lists are in the level-0 list format
// (graph_store.h) and are made by HierarchicalNSW::findHostedLinks; they are a snapshot of the
// graph's lists, to be made again after any insertion. Immutable once made, so searches share it
// freely.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/types.h"

namespace hnsw {

struct HostedLinks {
  // Ascending; offsets[i] is where hosts[i]'s list starts in `lists`.
  std::vector<tableint> hosts;
  std::vector<size_t> offsets;
  std::vector<char> lists;

  // The list of the elements `host` hosts, or null when it hosts none.
  const char* listOf(tableint host) const {
    const auto found = std::lower_bound(hosts.begin(), hosts.end(), host);
    if (found == hosts.end() || *found != host) return nullptr;
    return lists.data() + offsets[static_cast<size_t>(found - hosts.begin())];
  }

  uint64_t memoryBytes() const {
    return hosts.capacity() * sizeof(tableint) + offsets.capacity() * sizeof(size_t) +
           lists.capacity();
  }
};

}  // namespace hnsw
