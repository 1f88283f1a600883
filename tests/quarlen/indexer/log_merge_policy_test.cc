// The log merge policy's levels and candidates, one table of segment sets.

#include "quarlen/indexer/log_merge_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::quarlen::indexer {
namespace {

struct Seg {
  uint32_t max_doc;
  uint32_t deleted = 0;
};

TEST(LogMergePolicy, CandidatesTable) {
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    // Each candidate as the positions of its segments in `segments`.
    std::vector<std::vector<size_t>> expected;
  };
  const std::vector<Seg> seven(7, Seg{100});
  std::vector<Seg> eight(8, Seg{100});
  std::vector<Seg> big_then_eight = {Seg{1'000'000}};
  big_then_eight.insert(big_then_eight.end(), eight.begin(), eight.end());
  // In base 2 logarithms 40,000 is about 15.29 and 25,000 about 14.61, a gap of 0.68 that fits in
  // the default level_log_size of 0.75. The eight therefore land in one level although the sizes
  // alternate.
  std::vector<Seg> eight_spread = {{40'000}, {25'000}, {40'000}, {25'000}, {40'000}, {25'000}, {40'000}, {25'000}};
  // 20,000 is half of 40,000, so the base 2 gap is a full 1.0 and exceeds 0.75. The seven larger
  // segments and the single smaller one form two levels, both short of the minimum of eight.
  std::vector<Seg> eight_apart = {{40'000}, {20'000}, {40'000}, {40'000}, {40'000}, {40'000}, {40'000}, {40'000}};
  std::vector<Seg> huge = std::vector<Seg>(8, Seg{10'000'001});
  std::vector<Seg> at_limit = std::vector<Seg>(8, Seg{10'000'000});
  // max_doc 1,000,000 but 999,900 deleted: sorted first by max_doc, it
  // opens a level at 10,000 by its 100 live documents, which the seven
  // larger segments of 40,000 after it then join.
  std::vector<Seg> deleted_opens_low(7, Seg{40'000});
  deleted_opens_low.insert(deleted_opens_low.begin(), Seg{1'000'000, 999'900});
  std::vector<Seg> big_deleted_last(7, Seg{40'000});
  big_deleted_last.push_back(Seg{1'000'000, 999'900});
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"seven small segments", seven, {}},
      {"eight small segments form one level", eight, {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"a large segment stays alone above eight small ones", big_then_eight, {{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"40,000 and 25,000 share a level", eight_spread, {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"40,000 and 20,000 do not", eight_apart, {}},
      {"more than the document limit is never merged", huge, {}},
      {"exactly the document limit may be", at_limit, {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"a segment's live count places it, its max_doc orders it", deleted_opens_low, {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"input order does not matter to the sort by max_doc", big_deleted_last, {{0, 1, 2, 3, 4, 5, 6, 7}}},
  };
  SegmentMetaInventory inventory;
  for (const Case& c : cases) {
    std::vector<SegmentMeta> metas;
    for (size_t i = 0; i < c.segments.size(); ++i) {
      const Seg& s = c.segments[i];
      std::optional<DeleteMeta> deletes;
      // A count of zero is passed as no DeleteMeta at all, the form a segment has before its first
      // delete, so the plain rows exercise that branch.
      if (s.deleted > 0) deletes = DeleteMeta{s.deleted, 1};
      // Ids in reverse of input order, so the sorted ids of a candidate
      // differ from its input order.
      metas.push_back(inventory.track(
          InnerSegmentMeta{SegmentId::from_bytes({static_cast<uint8_t>(200 - i)}), s.max_doc, deletes}));
    }
    std::vector<MergeCandidate> expected;
    for (const auto& positions : c.expected) {
      MergeCandidate candidate;
      for (size_t p : positions) candidate.segment_ids.push_back(metas[p].id());
      // Position 0 has id 200 and position 7 has id 193, so the ids are collected in falling
      // order. The policy gives a candidate's ids in ascending order and the comparison depends on
      // order, hence the sort.
      std::sort(candidate.segment_ids.begin(), candidate.segment_ids.end());
      expected.push_back(candidate);
    }
    EXPECT_EQ(LogMergePolicy().compute_merge_candidates(metas), expected) << c.name;
  }
}

TEST(LogMergePolicy, DeletedShareAboveTheRatioMergesASmallLevel) {
  LogMergePolicy policy;
  // Two segments are far below the minimum of eight, so a candidate can come only from the deleted
  // share. The default ratio of 1.0 has to be lowered for that, because a share cannot exceed it.
  policy.del_docs_ratio_before_merge = 0.5f;
  SegmentMetaInventory inventory;
  std::vector<SegmentMeta> metas = {
      inventory.track(InnerSegmentMeta{SegmentId::from_bytes({1}), 100, DeleteMeta{51, 3}}),
      inventory.track(InnerSegmentMeta{SegmentId::from_bytes({2}), 100, std::nullopt}),
  };
  // The first segment has 51 of its 100 documents deleted, a share of 0.51. Over both segments it
  // would be 51 of 200, about 0.26, so it is the single segment's share that counts.
  EXPECT_EQ(policy.compute_merge_candidates(metas).size(), 1u);
  metas[0] = inventory.track(InnerSegmentMeta{SegmentId::from_bytes({1}), 100, DeleteMeta{50, 3}});
  EXPECT_TRUE(policy.compute_merge_candidates(metas).empty()) << "the share must exceed the ratio";
}

TEST(LogMergePolicy, DebugTextListsTheDefaults) {
  EXPECT_EQ(LogMergePolicy().debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
