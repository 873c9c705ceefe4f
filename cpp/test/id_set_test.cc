/*
 * Checks IdSet as a sorted set of ids and ExcludedIds as the filter that inverts one. Ids range
 * from 0 to the largest size_t, so membership has to work both for closely packed ids and for ones
 * far apart, without memory growing with the largest id.
 */
#include "id_set.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

TEST(IdSet, SortsAndDropsRepeats) {
  const IdSet set({9, 3, 9, 0, 3, 7});
  EXPECT_EQ(set.ids(), (std::vector<size_t>{0, 3, 7, 9}));
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(*set.allowedLabels(), set.ids());
}

TEST(IdSet, MembershipOfDenseAndSparseSets) {
  struct Case {
    const char* name;
    std::vector<size_t> ids;
    std::vector<size_t> absent;
  };
  // The largest size_t, where adding 1 would wrap to 0.
  const size_t huge = ~size_t{0};
  const Case cases[] = {
      {"empty", {}, {0, 1, 64, huge}},
      {"dense", {0, 1, 63, 64, 65, 1000}, {2, 62, 66, 999, 1001, 1024, huge}},
      {"word edges", {63, 127, 128}, {0, 62, 64, 126, 129}},
      {"sparse", {5, 1u << 20, size_t{1} << 40, huge}, {0, 4, 6, (1u << 20) + 1, huge - 1}},
      {"dense then one far", {1, 2, 3, size_t{1} << 50}, {0, 4, (size_t{1} << 50) - 1}},
  };
  for (const Case& c : cases) {
    const IdSet set(c.ids);
    for (size_t id : c.ids) {
      EXPECT_TRUE(set.contains(id)) << c.name << " " << id;
      EXPECT_TRUE(set.allows(id)) << c.name << " " << id;
    }
    for (size_t id : c.absent) {
      EXPECT_FALSE(set.contains(id)) << c.name << " " << id;
      EXPECT_FALSE(set.allows(id)) << c.name << " " << id;
    }
  }
}

TEST(IdSet, ABitmapNeverCostsMoreThanTheIdsAndSlack) {
  // One bit for each value up to 2^40 would take 128 GiB, so the limit rules out a plain bitmap
  // here.
  const IdSet sparse({1, size_t{1} << 40});
  EXPECT_LT(sparse.memoryBytes(), 1024u);
  std::vector<size_t> many;
  for (size_t i = 0; i < 100000; ++i) many.push_back(i * 50);
  const IdSet dense(many);
  // With 8-byte ids the bound is 2 * 800000 + 8192 = 1608192 bytes; a bitmap up to the largest id,
  // 4999950, needs about 625000.
  EXPECT_LE(dense.memoryBytes(), 2 * many.size() * sizeof(size_t) + (size_t{1} << 13));
}

TEST(ExcludedIds, AllowsWhatTheSetDoesNotHold) {
  const IdSet denied({2, 4, size_t{1} << 40});
  const ExcludedIds filter(denied);
  for (size_t id : {size_t{0}, size_t{1}, size_t{3}, size_t{5}, (size_t{1} << 40) + 1}) {
    EXPECT_TRUE(filter.allows(id)) << id;
  }
  for (size_t id : denied.ids()) EXPECT_FALSE(filter.allows(id)) << id;
  // Null here does not mean that nothing is allowed: the allowed ids are not listed, and allows
  // decides for each one.
  EXPECT_EQ(filter.allowedLabels(), nullptr);
}

}  // namespace
