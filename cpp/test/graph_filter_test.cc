// The graph's filtered search (searchKnnFiltered) and its exact search of listed labels, checked
// against an exact filtered scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph/float_spaces.h"
#include "graph/hierarchical_nsw.h"
#include "graph_test_util.h"
#include "id_set.h"

namespace hnsw {
namespace {

using testing::FloatGraph;

constexpr size_t kDim = 12;
constexpr size_t kCount = 3000;
constexpr size_t kQueries = 40;

// A filter that answers through a function and lists nothing, so every search with it walks the
// graph, as a predicate's does.
class PredicateFilter : public LabelFilter {
 public:
  explicit PredicateFilter(std::function<bool(labeltype)> predicate)
      : predicate_(std::move(predicate)) {}
  // The call goes straight to the stored function, so an exception it throws leaves through the
  // search that asked.
  bool allows(labeltype label) const override { return predicate_(label); }

 private:
  std::function<bool(labeltype)> predicate_;
};

// `count` distinct labels drawn from [0, range).
std::vector<size_t> randomLabels(size_t count, size_t range, unsigned seed) {
  // Shuffling the whole range and keeping the front makes the labels distinct. `count` must not
  // exceed `range`: growing the vector would append zeros and repeat label 0.
  std::vector<size_t> all(range);
  for (size_t i = 0; i < range; ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), std::mt19937(seed));
  all.resize(count);
  return all;
}

// Labels of a result queue, nearest first.
std::vector<labeltype> labelsOf(FloatGraph::ResultQueue results) {
  // The queue is popped from its farthest entry, so the vector is filled from the back. It is
  // taken by value, and emptying it leaves a caller's named queue as it was.
  std::vector<labeltype> labels(results.size());
  for (size_t i = labels.size(); i > 0; --i) {
    labels[i - 1] = results.top().second;
    results.pop();
  }
  return labels;
}

// Rows 0..kCount-1 under labels equal to their row numbers; some rows marked deleted.
struct FilterFixture {
  // The parameter hides the member of the same name, so the loop in the body reads the vector
  // while the set serves the later checks. Rows are marked only after all are inserted, so marked
  // rows are linked into the graph like the others. The labels must be distinct and below kCount,
  // because markDelete throws on an unknown or already marked label.
  explicit FilterFixture(std::vector<labeltype> deleted = {})
      : base(testing::randomVectors(kCount, kDim, 11)),
        queries(testing::randomVectors(kQueries, kDim, 12)),
        space(kDim),
        graph(&space, kCount, 16, 100, 5),
        deleted(deleted.begin(), deleted.end()) {
    testing::addRows(graph, base, kDim);
    for (labeltype label : deleted) graph.markDelete(label);
  }

  // The exact k nearest rows that `allows` and are not deleted, nearest first.
  std::vector<labeltype> exact(const float* query, size_t k,
                               const std::function<bool(labeltype)>& allows) const {
    // Pairs sort by distance and then by label, so rows at equal distance come out with the lower
    // label first.
    std::vector<std::pair<float, labeltype>> passing;
    for (labeltype label = 0; label < kCount; ++label) {
      if (!allows(label) || deleted.count(label) != 0) continue;
      passing.emplace_back(testing::plainSquaredDistance(query, &base[label * kDim], kDim), label);
    }
    std::sort(passing.begin(), passing.end());
    // Taking the smaller of the two sizes matters when fewer than k rows pass: a plain resize to k
    // would pad the list with zero entries that look like label 0.
    passing.resize(std::min(k, passing.size()));
    std::vector<labeltype> labels;
    for (const auto& entry : passing) labels.push_back(entry.second);
    return labels;
  }

  // Over every query: the share of the exact filtered neighbours found, after checking that each
  // result passes the filter, is not deleted, appears once, and that a result is short only
  // where the exact scan is short too.
  double recall(const LabelFilter& filter, const std::function<bool(labeltype)>& allows, size_t k,
                long ef) {
    // Hits are summed over the queries before dividing, so each expected neighbour weighs the
    // same. If two queries expect 3 rows each and one row is missed, the result is 5 / 6.
    size_t found = 0;
    size_t expected = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      const float* query = &queries[q * kDim];
      const std::vector<labeltype> truth = exact(query, k, allows);
      const std::vector<labeltype> got =
          labelsOf(graph.searchKnnFiltered(query, k, filter, nullptr, ef));
      // Recall alone would hide a short result, since it only lowers the share slightly. Comparing
      // the sizes makes every single query return as many rows as the scan did.
      EXPECT_EQ(got.size(), truth.size()) << "query " << q;
      EXPECT_EQ(std::set<labeltype>(got.begin(), got.end()).size(), got.size()) << "query " << q;
      for (labeltype label : got) {
        EXPECT_TRUE(allows(label)) << label;
        EXPECT_EQ(deleted.count(label), 0u) << label;
      }
      for (labeltype label : truth) found += std::count(got.begin(), got.end(), label);
      expected += truth.size();
    }
    // With no row passing there is nothing to miss, so the share counts as complete instead of
    // dividing zero by zero.
    return expected == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(expected);
  }

  std::vector<float> base;
  std::vector<float> queries;
  // The graph is built with this object's address, so it is declared before the graph: members are
  // constructed in order of declaration and destroyed in reverse.
  EuclideanSpace<float> space;
  FloatGraph graph;
  std::set<labeltype> deleted;
};

// The same allow list is searched twice, once as an IdSet and once behind a predicate. For the
// IdSet the graph's own cost rule decides which bound applies: an exact search must reach a recall
// of 1, a walk 0.95. With 3000 live rows and ef 16 the limit is 8 * 16 * 3000 = 384,000, so 1500
// allowed (2,250,000 squared) walks, while 300 (90,000) and the smaller lists are searched
// exactly.
TEST(GraphFilter, AllowListsOfEverySelectivityMatchTheExactScan) {
  FilterFixture fixture;
  constexpr long kEf = 16;
  // 50%, 10%, 1%, 0.1% of the elements, and one.
  size_t exactSearches = 0;
  size_t walks = 0;
  for (const size_t allowedCount : {1500, 300, 30, 3, 1}) {
    const IdSet allowed(randomLabels(allowedCount, kCount, static_cast<unsigned>(allowedCount)));
    const auto allows = [&](labeltype label) { return allowed.contains(label); };
    const double recall = fixture.recall(allowed, allows, 10, kEf);
    if (fixture.graph.exactSearchIsCheaper(allowed.size(), kEf)) {
      EXPECT_EQ(recall, 1.0) << allowedCount;
      ++exactSearches;
    } else {
      EXPECT_GE(recall, 0.95) << allowedCount;
      ++walks;
    }
    // The walk over the same set, forced by a filter that lists nothing.
    const PredicateFilter walked(allows);
    // For the list of one label, the size check inside recall makes each of the 40 walks reach
    // that single row among 3000, although ef is only 16.
    EXPECT_GE(fixture.recall(walked, allows, 10, kEf), 0.95) << allowedCount;
  }
  // Both counters must move. A change to the cost rule or the list sizes that sent every case down
  // one branch would otherwise leave the other branch untested.
  EXPECT_GT(exactSearches, 0u);
  EXPECT_GT(walks, 0u);
}

TEST(GraphFilter, ExactSearchOfListedLabelsIsExactAndOrdered) {
  FilterFixture fixture;
  const IdSet allowed(randomLabels(200, kCount, 3));
  for (size_t q = 0; q < kQueries; ++q) {
    const float* query = &fixture.queries[q * kDim];
    const auto truth =
        fixture.exact(query, 7, [&](labeltype label) { return allowed.contains(label); });
    // Whole vectors are compared, so the order counts as well as the labels, and no recall margin
    // is allowed.
    EXPECT_EQ(labelsOf(fixture.graph.searchLabelsExactly(query, 7, allowed.ids())), truth) << q;
  }
}

TEST(GraphFilter, DenyListsMatchTheExactScan) {
  FilterFixture fixture;
  // The last case leaves 3000 - 2995 = 5 rows, fewer than the 10 asked for, so each search must
  // return all five. The first case denies nothing.
  for (const size_t deniedCount : {size_t{0}, size_t{300}, size_t{2700}, size_t{2995}}) {
    const IdSet denied(randomLabels(deniedCount, kCount, 21));
    const ExcludedIds filter(denied);
    const auto allows = [&](labeltype label) { return !denied.contains(label); };
    EXPECT_GE(fixture.recall(filter, allows, 10, 64), 0.95) << deniedCount;
  }
}

TEST(GraphFilter, FiltersThatExcludeEverythingFindNothing) {
  FilterFixture fixture;
  const IdSet empty({});
  const IdSet everything(randomLabels(kCount, kCount, 1));
  const ExcludedIds denyAll(everything);
  const PredicateFilter refuseAll([](labeltype) { return false; });
  // These labels all lie past the last row, the largest being the maximum of size_t. The set is
  // not empty, yet it matches no element.
  const IdSet absent({kCount, kCount + 1, 1u << 30, ~size_t{0}});
  const LabelFilter* filters[] = {&empty, &denyAll, &refuseAll, &absent};
  for (const LabelFilter* filter : filters) {
    for (size_t q = 0; q < 3; ++q) {
      EXPECT_TRUE(fixture.graph.searchKnnFiltered(&fixture.queries[q * kDim], 10, *filter).empty());
    }
  }
}

TEST(GraphFilter, IdsNotInTheIndexAreIgnored) {
  FilterFixture fixture;
  // Only 5, 17 and 2999 are rows of the fixture, so the scan yields three neighbours per query.
  // The predicate would accept the other ids too, but the graph has no element to offer for them.
  std::vector<size_t> ids = {5, 17, 2999, 3000, 4000, 1u << 31, ~size_t{0} - 1};
  const IdSet allowed(ids);
  const auto allows = [&](labeltype label) { return allowed.contains(label); };
  EXPECT_EQ(fixture.recall(allowed, allows, 10, 10), 1.0);
  const PredicateFilter walked(allows);
  EXPECT_EQ(fixture.recall(walked, allows, 10, 10), 1.0);
}

TEST(GraphFilter, DeletedElementsInsideAnAllowListAreNeverReturned) {
  std::vector<labeltype> deleted;
  // Every third label is marked, 1000 rows in all, so about a third of a random allow list is
  // deleted as well.
  for (labeltype label = 0; label < kCount; label += 3) deleted.push_back(label);
  FilterFixture fixture(deleted);
  for (const size_t allowedCount : {size_t{1500}, size_t{30}}) {
    std::vector<size_t> ids = randomLabels(allowedCount, kCount, 8);
    // Ten marked labels (0, 3, up to 27) are added so that even the short list surely contains
    // deleted rows. Some of them may already have been drawn, so the set can be built from
    // repeated ids.
    ids.insert(ids.end(), deleted.begin(), deleted.begin() + 10);
    const IdSet allowed(ids);
    const auto allows = [&](labeltype label) { return allowed.contains(label); };
    EXPECT_GE(fixture.recall(allowed, allows, 10, 64), 0.95) << allowedCount;
  }
  // Only deleted ids allowed: nothing.
  const IdSet onlyDeleted(std::vector<size_t>(deleted.begin(), deleted.begin() + 50));
  EXPECT_TRUE(fixture.graph.searchKnnFiltered(&fixture.queries[0], 5, onlyDeleted).empty());
}

TEST(GraphFilter, FewerAllowedThanKReturnsThoseAllowed) {
  FilterFixture fixture;
  const IdSet allowed({4, 400, 2400});
  // The predicate holds a reference to `allowed`, which therefore has to outlive the filter.
  const PredicateFilter walked([&](labeltype label) { return allowed.contains(label); });
  const LabelFilter* filters[] = {&allowed, &walked};
  for (const LabelFilter* filter : filters) {
    auto labels = labelsOf(fixture.graph.searchKnnFiltered(&fixture.queries[0], 10, *filter));
    // Results arrive by distance from the query, so they are sorted to compare them as a set.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<labeltype>{4, 400, 2400}));
  }
}

TEST(GraphFilter, AFilterAllowingEverythingChangesNoResult) {
  FilterFixture fixture({7, 70, 700});
  const PredicateFilter allowAll([](labeltype) { return true; });
  for (size_t q = 0; q < kQueries; ++q) {
    const float* query = &fixture.queries[q * kDim];
    for (const long ef : {10L, 50L}) {
      // Labels and their order must agree with the unfiltered search at both widths. Three rows
      // are marked, so the comparison also covers how the two searches skip deleted elements.
      EXPECT_EQ(labelsOf(fixture.graph.searchKnnFiltered(query, 10, allowAll, nullptr, ef)),
                labelsOf(fixture.graph.searchKnn(query, 10, nullptr, ef)))
          << q << " " << ef;
    }
  }
}

TEST(GraphFilter, AThrowingFilterStopsTheSearchAndReleasesItsList) {
  FilterFixture fixture;
  const PredicateFilter throwing([](labeltype label) -> bool {
    if (label % 2 == 1) throw std::invalid_argument("odd label");
    return true;
  });
  // The count is taken before the search. A visited list that was borrowed and not handed back
  // when the exception passed through would leave it one lower.
  const size_t idle = fixture.graph.visitedPool_->idleCount();
  EXPECT_THROW(fixture.graph.searchKnnFiltered(&fixture.queries[0], 10, throwing),
               std::invalid_argument);
  EXPECT_EQ(fixture.graph.visitedPool_->idleCount(), idle);
  // The graph is as it was: the next search finds what it found before.
  const IdSet even(randomLabels(kCount, kCount, 2));
  // The set holds all 3000 labels, so ten results are available.
  EXPECT_EQ(fixture.graph.searchKnnFiltered(&fixture.queries[0], 10, even).size(), 10u);
}

TEST(GraphFilter, ExactSearchIsChosenBelowTheCrossover) {
  FilterFixture fixture({1, 2});  // 2998 live
  struct Case {
    size_t allowed;
    size_t ef;
    bool exact;
  };
  // allowed² <= 8 * ef * live: 8 * 10 * 2998 = 239,840, so up to 489 at ef 10; 692 at ef 20.
  const Case cases[] = {{0, 10, true},          {489, 10, true},  {490, 10, false},
                        {692, 20, true},        {693, 20, false}, {2998, 1000, true},
                        {~size_t{0}, 10, false}};
  // The largest size_t value guards against overflow: its square wraps around to 1 in 64 bits,
  // which would pass as a tiny list. Zero allowed labels count as cheap.
  for (const Case& c : cases) {
    EXPECT_EQ(fixture.graph.exactSearchIsCheaper(c.allowed, c.ef), c.exact)
        << c.allowed << " " << c.ef;
  }
}

TEST(GraphFilter, EmptyGraphFindsNothing) {
  EuclideanSpace<float> space(kDim);
  FloatGraph graph(&space, 4, 16, 100, 5);
  const IdSet allowed({0, 1});
  // Labels 0 and 1 fit the capacity of 4 but no element carries them, so both kinds of search must
  // end without reading a record.
  const std::vector<float> query(kDim, 0.0f);
  EXPECT_TRUE(graph.searchKnnFiltered(query.data(), 3, allowed).empty());
  EXPECT_TRUE(graph.searchLabelsExactly(query.data(), 3, allowed.ids()).empty());
}

}  // namespace
}  // namespace hnsw
