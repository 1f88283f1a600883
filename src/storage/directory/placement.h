#pragma once
// Where each replica's newest stored entry lies, and the rules for changing
// that: every placement carries a generation drawn from one counter, a newer
// generation replaces an older one, an older one is ignored, and the same
// generation must say the same thing.

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "storage/base/format.h"
#include "storage/directory/identity.h"

namespace zelkor::storage {

// The location of an entry: entry `entry` of block `block` of segment
// `segment` (the number of SEGMENT-{:06}.seg).
struct SegmentLocation {
  uint64_t segment = 0;
  uint32_t block = 0;
  uint32_t entry = 0;
  bool operator==(const SegmentLocation&) const = default;
};

class Placement {
 public:
  // The numbers are the variant tags of the stored record.
  enum class Kind : uint8_t {
    Unlocated = 1,  // assigned, or still in a memtable / the log
    InSegment = 2,  // newest entry at `location()`
    Dropped = 3,    // compaction left no entry of it
  };

  static Placement unlocated(uint64_t generation) { return {Kind::Unlocated, generation, {}}; }
  static Placement in_segment(SegmentLocation loc, uint64_t generation) {
    return {Kind::InSegment, generation, loc};
  }
  static Placement dropped(uint64_t generation) { return {Kind::Dropped, generation, {}}; }

  Kind kind() const { return kind_; }
  uint64_t generation() const { return generation_; }
  // Meaningful only for InSegment; zero otherwise.
  const SegmentLocation& location() const { return location_; }

  // Same variant and generation, and for InSegment the same location.
  bool operator==(const Placement& o) const {
    return kind_ == o.kind_ && generation_ == o.generation_ &&
           (kind_ != Kind::InSegment || location_ == o.location_);
  }

 private:
  Placement(Kind kind, uint64_t generation, SegmentLocation loc)
      : kind_(kind), generation_(generation), location_(loc) {}

  Kind kind_;
  uint64_t generation_;
  SegmentLocation location_;
};

struct PlacementRecord {
  ReplicaId replica;
  Placement placement;
  bool operator==(const PlacementRecord&) const = default;
};

using PlacementMap = std::unordered_map<ReplicaId, Placement, ReplicaIdHash>;

// Merges a placement of generation g for `replica`: inserted when absent,
// ignored (success) when the stored generation is newer, replaces the stored
// one when older. At the same generation a different placement fails with
// Corrupt "placement for replica {} changed at the same generation {}" and the
// map is unchanged.
Status merge_placement(PlacementMap& map, ReplicaId replica, const Placement& placement);

// Checks an InSegment location against the manifest's segment ids and the
// entry count of the named block (nullopt when the block index is past the
// segment's blocks). Errors (Corrupt), in this order: "placement references
// segment {} absent from the manifest", "placement block {} past segment {}'s
// blocks", "placement entry {} past block {}'s {} entries".
Status validate_segment_location(const SegmentLocation& loc,
                                 const std::set<uint64_t>& manifest_segments,
                                 std::optional<uint32_t> block_entry_count);

// Records a replica freshly written by PutWithId/DeleteWithId: draws the next
// generation from `next_generation` (it stays drawn even on error), merges an
// Unlocated placement of it and appends that record to `pending` (also when
// the merge found it stale). A merge error is returned and nothing appended.
Status apply_object_placement(PlacementMap& map, std::vector<PlacementRecord>& pending,
                              uint64_t& next_generation, ReplicaId replica);

// The log-replay form of apply_object_placement: a replica already recorded
// as Unlocated (any generation) is left alone and no generation is drawn.
Status replay_object_placement(PlacementMap& map, std::vector<PlacementRecord>& pending,
                               uint64_t& next_generation, ReplicaId replica);

// The highest generation held by any placement of the map; 0 when empty.
uint64_t max_placement_generation(const PlacementMap& map);

}  // namespace zelkor::storage
