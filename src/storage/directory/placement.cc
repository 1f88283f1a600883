/*
 * Keeps the replica-to-placement map consistent by comparing generations, and checks stored
 * locations against what the manifest and blocks hold. New and replayed writes both go through
 * merge_placement, and the resulting record is queued in pending so that the map and the queue
 * agree on its generation.
 */
#include "storage/directory/placement.h"

#include <algorithm>

namespace zelkor::storage {

Status merge_placement(PlacementMap& map, ReplicaId replica, const Placement& placement) {
  auto [it, inserted] = map.try_emplace(replica, placement);
  if (inserted) return {};
  const Placement& stored = it->second;
  // With generation 7 stored, an arriving 5 is dropped as success, so records may arrive out of
  // order.
  if (stored.generation() > placement.generation()) return {};  // stale
  if (stored.generation() == placement.generation()) {
    if (stored == placement) return {};
    return common::fail(FormatError::corrupt(
        fmt::format("placement for replica {} changed at the same generation {}", replica,
                    placement.generation())));
  }
  it->second = placement;
  return {};
}

Status validate_segment_location(const SegmentLocation& loc,
                                 const std::set<uint64_t>& manifest_segments,
                                 std::optional<uint32_t> block_entry_count) {
  if (!manifest_segments.contains(loc.segment)) {
    return common::fail(FormatError::corrupt(
        fmt::format("placement references segment {} absent from the manifest", loc.segment)));
  }
  if (!block_entry_count) {
    return common::fail(FormatError::corrupt(
        fmt::format("placement block {} past segment {}'s blocks", loc.block, loc.segment)));
  }
  // Entries count from zero: a block of 4 accepts 0 to 3, and an empty block accepts none.
  if (loc.entry >= *block_entry_count) {
    return common::fail(FormatError::corrupt(fmt::format(
        "placement entry {} past block {}'s {} entries", loc.entry, loc.block, *block_entry_count)));
  }
  return {};
}

Status apply_object_placement(PlacementMap& map, std::vector<PlacementRecord>& pending,
                              uint64_t& next_generation, ReplicaId replica) {
  // With the counter at 9 this placement takes 9 and leaves 10 for the next caller.
  const uint64_t g = next_generation++;
  const Placement p = Placement::unlocated(g);
  ZK_CHECK(merge_placement(map, replica, p));
  pending.push_back({replica, p});
  return {};
}

Status replay_object_placement(PlacementMap& map, std::vector<PlacementRecord>& pending,
                               uint64_t& next_generation, ReplicaId replica) {
  auto it = map.find(replica);
  // InSegment and Dropped do not stop here: the replayed write is newer work, so the replica
  // becomes Unlocated again under a fresh generation.
  if (it != map.end() && it->second.kind() == Placement::Kind::Unlocated) return {};
  return apply_object_placement(map, pending, next_generation, replica);
}

uint64_t max_placement_generation(const PlacementMap& map) {
  uint64_t g = 0;
  for (const auto& [_, p] : map) g = std::max(g, p.generation());
  return g;
}

}  // namespace zelkor::storage
