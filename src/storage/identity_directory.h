#pragma once
// The identity directory as the engine's State holds it, and every
// operation the engine performs on it: open (checkpoint + delta logs + log
// replay), the write path, flush, compaction and checkpoints.
//
// Every function that takes a `Directory&` expects the caller to hold the
// State write lock (open owns the Directory it builds and needs none).
// Changes made by writes, replay and flush append their records to the
// pending lists in the same step; the next flush publishes those lists as
// its delta logs. Records merged from a checkpoint or delta log at open
// append nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "storage/base/format.h"
#include "storage/directory/checkpoint.h"
#include "storage/directory/delta_log.h"
#include "storage/directory/identity.h"
#include "storage/directory/placement.h"
#include "storage/wal_format.h"

namespace zelkor::storage {

struct Directory {
  IdentityMap identities;
  ReplicaMap replicas;
  PlacementMap placements;

  // Records accepted since the last flush, in order of acceptance.
  std::vector<IdentityRecord> pending_identities;
  std::vector<ReplicaRecord> pending_replicas;
  std::vector<PlacementRecord> pending_placements;

  // Only next_placement_generation is drawn from; the other two are kept
  // for checkpoints.
  uint64_t next_logical_id = 1;
  uint64_t next_replica_id = 1;
  uint64_t next_placement_generation = 1;

  // Floors and chains of the published delta logs: restored from the
  // manifest at open, written into every manifest.
  DirectoryLogCounters log_counters;

  // Bytes of delta logs published since the last checkpoint.
  uint64_t log_bytes = 0;
};

// Checks write batches against the directory before they are logged: a
// batch whose merges the directory would refuse must never reach the log,
// where every later open would replay it and fail. Batches admitted through
// the same check count as applied for the ones after them (a commit group
// is checked before any of it is applied). The caller holds the State lock
// for the check's life.
class DirectoryMergeCheck {
 public:
  explicit DirectoryMergeCheck(const Directory& d) : d_(d), next_generation_(d.next_placement_generation) {}

  // Success when applying `ops` after the batches admitted so far would
  // merge, and the batch then counts as admitted; else the merge's error,
  // the one apply_assign_identity would return, and nothing changes.
  Status admit(std::span<const Op> ops);

 private:
  const Directory& d_;
  IdentityMap identities_;
  ReplicaMap replicas_;
  PlacementMap placements_;
  uint64_t next_generation_;
};

// ---------------------------------------------------------------- open --
//
// Open runs three steps, interleaved with the engine's own:
//   1. open_directory_identities   after CURRENT and the manifest are read
//   2. open_directory_placements   after the segments are open
//      ... the engine replays the write-ahead log into `directory`, using
//      apply_assign_identity / replay_write_with_id ...
//   3. finish_directory_open       after replay

struct DirectoryOpen {
  uint64_t current_generation = 0;
  // The loaded checkpoint; its placements are merged in step 2.
  std::optional<DirectoryCheckpoint> checkpoint;
  // Highest placement generation in orphan placement logs (step 2).
  uint64_t orphan_placement_max = 0;
  // The directory being built; replay works on it directly.
  Directory directory;
};

// Loads the newest checkpoint at or below `current_generation`, checks that
// the delta logs after it are complete against the manifest's generation and
// counters, merges the checkpoint's and the later logs' identity and replica
// records and reports orphan identity/replica logs on standard error. The
// manifest's counters become the directory's log counters. Any damaged file,
// coverage gap or conflicting record fails.
Result<DirectoryOpen> open_directory_identities(const std::filesystem::path& dir,
                                                uint64_t current_generation,
                                                const DirectoryLogCounters& manifest_counters);

// The entry count of block `block` of an open segment, or nullopt when the
// block index is past the segment's blocks.
using BlockEntryCount = std::function<std::optional<uint32_t>(uint64_t segment, uint32_t block)>;

// Merges the checkpoint's and the later logs' placement records, notes the
// orphan placement generations, checks every InSegment placement against the
// open segments (`segments`: their ids; `entries` answers for them only),
// reports orphan placement logs, and sets next_placement_generation for the
// replay. Errors: corrupt "placement for replica {} references segment {}
// absent from the manifest" and those of validate_segment_location.
Status open_directory_placements(DirectoryOpen& open, const std::filesystem::path& dir,
                                 const std::set<uint64_t>& segments,
                                 const BlockEntryCount& entries);

// Computes the three counters (raised to the checkpoint's where larger) and
// the directory-log byte count, and hands over the finished directory.
Result<Directory> finish_directory_open(DirectoryOpen&& open, const std::filesystem::path& dir);

// ------------------------------------------------- write path and replay --

// AssignIdentity: merges identity, replica (local node) and an Unlocated
// placement of `generation`, appending each accepted record to its pending
// list. `generation` is the operation's own; the counter does not move. The
// first refused merge stops and is returned; earlier merges stay.
Status apply_assign_identity(Directory& d, const ObjectId& object, LogicalId logical,
                             ReplicaId replica, uint64_t generation);

// PutWithId / DeleteWithId in the write path: apply_object_placement.
Status apply_write_with_id(Directory& d, ReplicaId replica);
// The same during log replay: replay_object_placement.
Status replay_write_with_id(Directory& d, ReplicaId replica);

// --------------------------------------------------------------- flush --

// Where the newest entry of a replica landed in a new segment.
struct ReplicaAnchor {
  ReplicaId replica;
  SegmentLocation location;
};

// Records the anchors of a flush, in ascending ReplicaId, each with a fresh
// generation, as InSegment placements (merged and appended to the pending
// placements). A refused merge stops and is returned.
Status place_flushed_replicas(Directory& d, std::vector<ReplicaAnchor> anchors);

// Publishes the pending records as the delta logs of `generation` (identity,
// replica, placement; a kind without records gets no log), adding each log's
// size to log_bytes first and recording each publication in log_counters.
// Runs before the manifest of `generation` is published. A log left at this
// generation by an earlier, interrupted process is removed for every kind
// this flush does not write, so that it can never be taken for a published
// one. On a failed publication the records of the unpublished kinds are put
// back in front of their pending lists, so that a later flush still writes
// them; the error is returned. Every file is published and removed through
// `dir`, held open.
Status publish_flush_logs(const DirectoryHandle& dir, uint64_t generation, Directory& d);

// ---------------------------------------------------------- compaction --

// For every replica currently InSegment, in ascending ReplicaId: a fresh
// generation and an InSegment placement at its new location, or Dropped when
// the relocation set holds none for it. A replica missing from the set fails
// with corrupt "segment-placed replica {} absent from the relocation set".
// With `merged`, only replicas placed in one of those segments move (the
// others lie in segments published while the merge ran, which stay).
// Nothing is merged yet.
Result<std::vector<PlacementRecord>> plan_relocations(
    Directory& d, const std::map<ReplicaId, std::optional<SegmentLocation>>& relocation,
    const std::set<uint64_t>* merged = nullptr);

// Publishes `records` as PLACEMENT-{generation}.log with the stage LOCATION
// (when there are any; log_bytes grows first), records it in log_counters,
// then merges the records into the placement map. Logs of other kinds left
// at this generation by an interrupted process are removed first.
Status publish_relocations(const DirectoryHandle& dir, uint64_t generation, Directory& d,
                           const std::vector<PlacementRecord>& records);

// ---------------------------------------------------------- checkpoints --

// Whether a flush or compaction that has published CURRENT must now write a
// checkpoint: checkpoint_log_bytes is not 0 and log_bytes has reached it.
bool checkpoint_due(const Directory& d, uint64_t checkpoint_log_bytes);

struct CheckpointWritten {
  uint64_t generation = 0;
  // For the write statistics' checkpoint time.
  uint64_t elapsed_us = 0;
};

// Writes CHECKPOINT-{generation}.log from the maps (pending changes
// included) and the counters, through a staged publication (stage
// CHECKPOINT), reads it back and compares (corrupt "checkpoint read-back
// differs from the published bytes"), parks at ZELKOR_V2_CKP_PARK
// "after_checkpoint", prunes the logs and older checkpoints it supersedes
// (never a pinned name), parks at "after_prune" and resets log_bytes.
// `generation` must be the one CURRENT names, else invalid "checkpoint at
// generation {} but CURRENT names generation {}" and nothing is written. The
// caller counts the checkpoint in its statistics on success. Every step
// reaches the store through `dir`, held open, never by a name looked up
// again, so a store moved while it runs is checkpointed and pruned where
// it then stands (the park points' markers go there too).
Result<CheckpointWritten> write_checkpoint(const DirectoryHandle& dir, uint64_t generation, Directory& d,
                                           const PinnedFiles& pinned);

}  // namespace zelkor::storage
