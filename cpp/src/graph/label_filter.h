// LabelFilter: which elements a filtered search may return, decided by their labels.
//
// A filtered search still walks through every element the filter refuses, as it walks through
// elements marked deleted, so the graph stays as connected as an unfiltered search sees it; a
// refused element is only never returned. A filter that knows the short list of labels it allows
// says so (allowedLabels), so that a search over few of them can measure them all instead.
//
// Threading: a batch search calls allows() from all its workers at once unless the caller runs
// it on one worker; implementations that cannot be shared that way (a callback into a script
// engine) must be searched on one. allows() may throw: the search stops and rethrows it, having
// changed nothing.
#pragma once

#include <vector>

#include "graph/types.h"

namespace hnsw {

class LabelFilter {
 public:
  virtual ~LabelFilter() = default;

  // Whether a search may return the element labelled `label`.
  virtual bool allows(labeltype label) const = 0;

  // Every label this filter allows, sorted and without repeats, when it allows only those; null
  // when it allows an open set (every label but some, or whatever a predicate says). Labels in the
  // list need not be in the graph. The list lives as long as the filter.
  virtual const std::vector<labeltype>* allowedLabels() const { return nullptr; }
};

}  // namespace hnsw
