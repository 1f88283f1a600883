/*
 * Checks the rules by which a replica's placement changes, all of them based on generations. The
 * merge table sets the basic rule: newer wins, older is ignored, and equal generations must carry
 * equal placements. The later tests build on it: single-object writes and replays, flushes and
 * compaction planning draw fresh generations from a counter and produce records for the placement
 * log. Several of them use a map, a pending list and a counter side by side, because the three do
 * not always move together.
 */
#include "storage/directory/placement.h"

#include <gtest/gtest.h>

#include "storage/identity_directory.h"

namespace zelkor::storage {
namespace {

constexpr ReplicaId kR{7};

// One merge of an incoming placement into a map that already holds the stored one. A refused row
// must leave the stored placement as it was, so its last field repeats the second.
struct MergeCase {
  const char* name;
  Placement stored;
  Placement incoming;
  bool ok;
  Placement after;
};

// Only the generation decides, not the variant: a dropped replica can be placed again by a newer
// record. At equal generations a difference in the block alone, 2 against 4, is enough for a
// refusal.
TEST(PlacementMergeTest, GenerationDecides) {
  const MergeCase cases[] = {
      {"older ignored", Placement::in_segment({1, 2, 3}, 5), Placement::unlocated(4), true,
       Placement::in_segment({1, 2, 3}, 5)},
      {"same is no change", Placement::in_segment({1, 2, 3}, 5),
       Placement::in_segment({1, 2, 3}, 5), true, Placement::in_segment({1, 2, 3}, 5)},
      {"newer replaces dropped", Placement::dropped(5), Placement::in_segment({9, 0, 1}, 6), true,
       Placement::in_segment({9, 0, 1}, 6)},
      {"newer replaces located", Placement::in_segment({1, 2, 3}, 5), Placement::dropped(8), true,
       Placement::dropped(8)},
      {"same generation other block", Placement::in_segment({1, 2, 3}, 5),
       Placement::in_segment({1, 4, 3}, 5), false, Placement::in_segment({1, 2, 3}, 5)},
      {"same generation other variant", Placement::unlocated(5), Placement::dropped(5), false,
       Placement::unlocated(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementMap m{{kR, c.stored}};
    auto st = merge_placement(m, kR, c.incoming);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      // One text serves every refused row because each uses the same replica and has generation 5
      // on both sides.
      EXPECT_EQ(st.error(), FormatError::corrupt(
                                "placement for replica ReplicaId(7) changed at the same "
                                "generation 5"));
    }
    EXPECT_EQ(m.at(kR), c.after);
  }
}

TEST(PlacementTest, LocationBytesOfNonSegmentVariantsDoNotMatter) {
  EXPECT_EQ(Placement::unlocated(3), Placement::unlocated(3));
  EXPECT_NE(Placement::unlocated(3), Placement::dropped(3));
  EXPECT_NE(Placement::in_segment({1, 0, 0}, 3), Placement::in_segment({1, 0, 1}, 3));
}

// The segment is checked first, then the block, then the entry. An empty count means the segment
// has no such block, yet the first row, which also has none, reports the missing segment. Entries
// count from 0, so with 10 entries 9 is valid and 10 is not, and a block with 0 entries refuses
// even entry 0.
TEST(ValidateLocationTest, ChecksInOrder) {
  const std::set<uint64_t> segs{4, 6};
  struct Case {
    SegmentLocation loc;
    std::optional<uint32_t> count;
    const char* error;  // nullptr: valid
  } cases[] = {
      {{5, 0, 0}, std::nullopt, "placement references segment 5 absent from the manifest"},
      {{4, 3, 0}, std::nullopt, "placement block 3 past segment 4's blocks"},
      {{4, 1, 10}, 10u, "placement entry 10 past block 1's 10 entries"},
      {{4, 1, 9}, 10u, nullptr},
      {{6, 0, 0}, 0u, "placement entry 0 past block 0's 0 entries"},
  };
  for (const auto& c : cases) {
    auto st = validate_segment_location(c.loc, segs, c.count);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), FormatError::corrupt(c.error));
    }
  }
}

// The write draws 10 and moves the counter to 11. Its placement is older than the stored
// generation 50, so the map keeps the segment location, but the record with generation 10 is still
// queued.
TEST(ObjectPlacementTest, ApplyDrawsAGenerationEvenWhenStale) {
  PlacementMap m{{kR, Placement::in_segment({1, 0, 0}, 50)}};
  std::vector<PlacementRecord> pending;
  uint64_t next = 10;
  ASSERT_TRUE(apply_object_placement(m, pending, next, kR));
  EXPECT_EQ(next, 11u);
  EXPECT_EQ(m.at(kR), Placement::in_segment({1, 0, 0}, 50));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], (PlacementRecord{kR, Placement::unlocated(10)}));
}

// The drawn generation 10 equals that of the stored dropped placement, and the two differ, so the
// merge refuses. The number is used up even so, but no record is queued, unlike the stale case
// above.
TEST(ObjectPlacementTest, ApplyFailureKeepsGenerationConsumedAndAppendsNothing) {
  PlacementMap m{{kR, Placement::dropped(10)}};
  std::vector<PlacementRecord> pending;
  uint64_t next = 10;
  EXPECT_FALSE(apply_object_placement(m, pending, next, kR));
  EXPECT_EQ(next, 11u);
  EXPECT_TRUE(pending.empty());
}

// Replaying a write for a replica that is already unlocated changes nothing and draws no
// generation. A replica placed in a segment goes back to unlocated with the next generation, 5,
// which beats its stored 4.
TEST(ObjectPlacementTest, ReplaySkipsUnlocatedButRelocatesSegmentPlaced) {
  PlacementMap m{{ReplicaId{1}, Placement::unlocated(3)},
                 {ReplicaId{2}, Placement::in_segment({1, 0, 0}, 4)}};
  std::vector<PlacementRecord> pending;
  uint64_t next = 5;
  ASSERT_TRUE(replay_object_placement(m, pending, next, ReplicaId{1}));
  EXPECT_EQ(next, 5u);
  EXPECT_TRUE(pending.empty());

  ASSERT_TRUE(replay_object_placement(m, pending, next, ReplicaId{2}));
  EXPECT_EQ(next, 6u);
  EXPECT_EQ(m.at(ReplicaId{2}), Placement::unlocated(5));
  ASSERT_EQ(pending.size(), 1u);
}

// The replicas are given as 9, 4, 6 but numbered in ascending order: 4 gets 20, 6 gets 21 and 9
// gets 22, which leaves the counter at 23.
TEST(FlushPlacementTest, AnchorsGetConsecutiveGenerationsInReplicaOrder) {
  Directory d;
  d.next_placement_generation = 20;
  ASSERT_TRUE(place_flushed_replicas(
      d, {{ReplicaId{9}, {3, 1, 2}}, {ReplicaId{4}, {3, 0, 5}}, {ReplicaId{6}, {3, 0, 7}}}));
  EXPECT_EQ(d.next_placement_generation, 23u);
  ASSERT_EQ(d.pending_placements.size(), 3u);
  EXPECT_EQ(d.pending_placements[0],
            (PlacementRecord{ReplicaId{4}, Placement::in_segment({3, 0, 5}, 20)}));
  EXPECT_EQ(d.pending_placements[2],
            (PlacementRecord{ReplicaId{9}, Placement::in_segment({3, 1, 2}, 22)}));
  EXPECT_EQ(d.placements.at(ReplicaId{6}), Placement::in_segment({3, 0, 7}, 21));
}

// The relocation set must have an entry for each segment-placed replica. A new location yields a
// move and an empty one yields a drop, numbered 6 and 7 in replica order. Replica 3 is unlocated,
// so it needs no entry and gets no record.
TEST(CompactionPlacementTest, RelocatesOrDropsEverySegmentPlacedReplica) {
  Directory d;
  d.placements = {{ReplicaId{1}, Placement::in_segment({1, 0, 0}, 3)},
                  {ReplicaId{2}, Placement::in_segment({1, 0, 1}, 4)},
                  {ReplicaId{3}, Placement::unlocated(5)}};
  d.next_placement_generation = 6;
  std::map<ReplicaId, std::optional<SegmentLocation>> relocation{
      {ReplicaId{1}, SegmentLocation{8, 0, 0}}, {ReplicaId{2}, std::nullopt}};
  auto planned = plan_relocations(d, relocation);
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->size(), 2u);
  EXPECT_EQ((*planned)[0], (PlacementRecord{ReplicaId{1}, Placement::in_segment({8, 0, 0}, 6)}));
  EXPECT_EQ((*planned)[1], (PlacementRecord{ReplicaId{2}, Placement::dropped(7)}));

  relocation.erase(ReplicaId{2});
  // The first plan was not applied to the directory, so replica 2 is still segment-placed here.
  // Leaving it out of the set is an error; only an explicit empty location means that it is
  // dropped.
  auto missing = plan_relocations(d, relocation);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "segment-placed replica ReplicaId(2) absent from the relocation set");
}

}  // namespace
}  // namespace zelkor::storage
