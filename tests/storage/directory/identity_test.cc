/*
 * Checks how object identities and replicas are merged into the directory's maps, and how
 * assigning an identity combines these merges with a placement. The merges are tried alone first:
 * a repeated record is accepted, a conflicting one is refused and the stored value stays. The
 * assignment tests then run the steps in order (identity, replica, placement) on one Directory and
 * compare its maps with its pending lists, which hold the records still to be logged.
 */
#include "storage/directory/identity.h"

#include <gtest/gtest.h>

#include "storage/identity_directory.h"

namespace zelkor::storage {
namespace {

// Bytes 1 to 14 stay zero, so two ids differ only at the ends and comparisons are decided by the
// first byte before the last.
ObjectId oid_of_ends(uint8_t first, uint8_t last = 0) {
  ObjectId o;
  o.bytes[0] = first;
  o.bytes[15] = last;
  return o;
}

TEST(ObjectIdTest, DisplaysEveryByteAsTwoDigits) {
  ObjectId o;
  // Multiplying by 17 repeats the hex digit: 1 gives 0x11, and 15 gives 255 or 0xff, which still
  // fits in a byte.
  for (int i = 0; i < 16; ++i) o.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(o.to_string(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(oid_of_ends(0x0a, 0x01).to_string(), "0a000000000000000000000000000001");
  EXPECT_EQ(fmt::format("{} {}", ReplicaId{7}, NodeId{1}), "ReplicaId(7) NodeId(1)");
}

// Bytes from 0x80 up would sort below 0x01 if compared as signed chars. The second pair shows that
// the first byte outweighs a larger last byte.
TEST(ObjectIdTest, OrdersAsUnsignedBytes) {
  EXPECT_LT(oid_of_ends(0x01), oid_of_ends(0x80));
  EXPECT_LT(oid_of_ends(0x7f, 0xff), oid_of_ends(0x80, 0x00));
  EXPECT_LT(oid_of_ends(0x05, 0x01), oid_of_ends(0x05, 0xf0));
}

// Merging must tolerate repeats because the same record can be applied more than once; only a
// different logical id for a known object is a conflict.
TEST(IdentityMergeTest, SameRecordTwiceIsNoChangeAndConflictIsRefused) {
  IdentityMap m;
  ASSERT_TRUE(merge_identity(m, oid_of_ends(1), LogicalId{5}));
  ASSERT_TRUE(merge_identity(m, oid_of_ends(1), LogicalId{5}));
  EXPECT_EQ(m.size(), 1u);

  auto st = merge_identity(m, oid_of_ends(1), LogicalId{6});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            FormatError::corrupt("identity directory: ObjectId 01000000000000000000000000000000 "
                                 "maps to both 5 and 6"));
  EXPECT_EQ(m.at(oid_of_ends(1)), LogicalId{5});
}

// The map is empty, so no conflict could cause the refusal: the node is checked on its own and
// nothing is inserted.
TEST(ReplicaMergeTest, RefusesForeignNodeEvenForNewLogicalId) {
  ReplicaMap m;
  auto st = merge_replica(m, LogicalId{9}, NodeId{2}, ReplicaId{3});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), FormatError::corrupt(
                            "replica directory: record names NodeId(2), this build only knows "
                            "NodeId(1)"));
  EXPECT_TRUE(m.empty());
}

TEST(ReplicaMergeTest, ConflictKeepsStoredReplica) {
  ReplicaMap m;
  ASSERT_TRUE(merge_replica(m, LogicalId{9}, kLocalNode, ReplicaId{3}));
  ASSERT_TRUE(merge_replica(m, LogicalId{9}, kLocalNode, ReplicaId{3}));
  auto st = merge_replica(m, LogicalId{9}, kLocalNode, ReplicaId{4});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "replica directory: LogicalId 9 maps to both 3 and 4");
  EXPECT_EQ(m.at(LogicalId{9}), ReplicaId{3});
}

// AssignIdentity appends exactly the records it merged, stops at the first
// refusal and keeps what came before it.
TEST(AssignIdentityTest, StopsAtFirstRefusalKeepingEarlierMerges) {
  Directory d;
  ASSERT_TRUE(apply_assign_identity(d, oid_of_ends(1), LogicalId{10}, ReplicaId{100}, 4));
  EXPECT_EQ(d.pending_identities.size(), 1u);
  EXPECT_EQ(d.pending_replicas.size(), 1u);
  ASSERT_EQ(d.pending_placements.size(), 1u);
  EXPECT_EQ(d.pending_placements[0].placement, Placement::unlocated(4));
  // The caller passes generation 4 and the placement uses it directly, so the directory's own
  // counter stays at its initial 1.
  EXPECT_EQ(d.next_placement_generation, 1u) << "the operation's generation is not drawn";

  // New object, but its logical id already maps to another replica: the
  // identity merge stays, the replica merge fails, no placement happens.
  auto st = apply_assign_identity(d, oid_of_ends(2), LogicalId{10}, ReplicaId{101}, 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "replica directory: LogicalId 10 maps to both 100 and 101");
  // There is no rollback: the identity merged before the refusal stays in the map, and its pending
  // record stays with it, so map and list still agree.
  EXPECT_EQ(d.identities.at(oid_of_ends(2)), LogicalId{10});
  EXPECT_EQ(d.pending_identities.size(), 2u);
  EXPECT_EQ(d.pending_replicas.size(), 1u);
  EXPECT_EQ(d.pending_placements.size(), 1u);
  EXPECT_FALSE(d.placements.contains(ReplicaId{101}));
}

TEST(AssignIdentityTest, StaleGenerationStillAppendsItsPlacementRecord) {
  Directory d;
  // The stored placement has generation 9, so the assignment's unlocated placement at 4 is older
  // and leaves the map unchanged. Being stale is not an error, and the record is appended all the
  // same.
  d.placements.emplace(ReplicaId{100}, Placement::in_segment({3, 0, 0}, 9));
  ASSERT_TRUE(apply_assign_identity(d, oid_of_ends(1), LogicalId{10}, ReplicaId{100}, 4));
  EXPECT_EQ(d.placements.at(ReplicaId{100}), Placement::in_segment({3, 0, 0}, 9));
  ASSERT_EQ(d.pending_placements.size(), 1u);
  EXPECT_EQ(d.pending_placements[0].placement, Placement::unlocated(4));
}

}  // namespace
}  // namespace zelkor::storage
