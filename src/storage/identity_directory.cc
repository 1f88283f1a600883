/*
 * Keeps three in-memory maps (object to logical id, logical id to replica, replica to placement)
 * in step with delta logs and checkpoints on disk. Opening seeds the maps from the newest
 * checkpoint, lays later logs over it, lets the caller replay its write-ahead log and then derives
 * the counters. After that, writes and flushes put accepted changes into a map and a pending list,
 * and a flush turns the lists into logs named by generation. Compaction publishes its placement
 * records directly, and a checkpoint rewrites the whole state so that older logs can go. The
 * floors in log_counters tell a log published by this process from a leftover of the same
 * generation.
 */
#include "storage/identity_directory.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <system_error>

#include "storage/manifest.h"

namespace zelkor::storage {

namespace {

namespace fs = std::filesystem;

// Appends what is pending now to the taken records and makes the result the pending list. With {a,
// b} taken and {c} pending the list becomes {a, b, c}, which keeps it in order of acceptance.
template <class Rec>
void put_back(std::vector<Rec>& pending, std::vector<Rec>&& taken) {
  // Records accepted after the take (none while the caller holds the lock)
  // stay behind the older ones.
  taken.insert(taken.end(), std::make_move_iterator(pending.begin()),
               std::make_move_iterator(pending.end()));
  pending = std::move(taken);
}

// Removes IDENTITY/REPLICA/PLACEMENT files of `generation` for the kinds in
// `families`. At a generation not yet named by CURRENT such a file can only
// be an orphan of an interrupted flush or compaction.
Status discard_unpublished(const DirectoryHandle& dir, uint64_t generation,
                           std::initializer_list<LogFamily> families) {
  bool removed = false;
  for (LogFamily f : families) {
    const std::string name = log_file_name(f, generation);
    // A file that is not there is the usual case and counts as success. Another error stops the
    // caller before it publishes, because the file may still exist under a name that is about to
    // become valid.
    auto gone = dir.remove(name);
    if (gone) {
      removed = true;
    } else if (gone.error().code != ENOENT) {
      return common::fail(FormatError::io(
          fmt::format("remove unpublished {}: {}", (dir.path() / name).string(), gone.error().text())));
    }
  }
  // The removal has to be durable before CURRENT can name this generation; otherwise a crash could
  // bring the file back as a seemingly published log. Without a removal there is nothing to sync.
  if (removed) ZK_CHECK(sync_directory(dir));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- open --

Result<DirectoryOpen> open_directory_identities(const fs::path& dir, uint64_t current_generation,
                                                const DirectoryLogCounters& manifest_counters) {
  DirectoryOpen open;
  open.current_generation = current_generation;
  open.directory.log_counters = manifest_counters;
  open.checkpoint = ZK_TRY(load_newest(dir, current_generation));
  // Runs before the first merge, so a gap in the logs is reported as such and no partly filled
  // directory is returned.
  ZK_CHECK(validate_delta_coverage(dir, open.checkpoint, current_generation, manifest_counters));

  Directory& d = open.directory;
  // Logs up to the checkpoint's generation are already contained in it. With a checkpoint at 7 and
  // CURRENT at 9, logs 8 and 9 are merged and 7 is skipped; without a checkpoint the cut is 0.
  const uint64_t after = open.checkpoint ? open.checkpoint->generation : 0;
  if (open.checkpoint) {
    for (const auto& r : open.checkpoint->identities) {
      ZK_CHECK(merge_identity(d.identities, r.object, r.logical));
    }
    for (const auto& r : open.checkpoint->replicas) {
      ZK_CHECK(merge_replica(d.replicas, r.logical, r.node, r.replica));
    }
  }
  // Older logs are still read and verified, only not merged.
  for (const auto& log : ZK_TRY(load_identity_logs(dir, current_generation))) {
    if (log.generation <= after) continue;
    for (const auto& r : log.records) ZK_CHECK(merge_identity(d.identities, r.object, r.logical));
  }
  for (const auto& log : ZK_TRY(load_replica_logs(dir, current_generation))) {
    if (log.generation <= after) continue;
    for (const auto& r : log.records) {
      ZK_CHECK(merge_replica(d.replicas, r.logical, r.node, r.replica));
    }
  }
  // Orphans are reported but neither merged nor deleted here. A later flush or compaction that
  // reaches their generation without records of that kind removes them through
  // discard_unpublished.
  for (uint64_t g : orphan_logs(dir, current_generation, "IDENTITY-")) {
    std::fprintf(stderr,
                 "zelkor-v2: orphan identity log IDENTITY-%06llu.log ignored (generation past "
                 "CURRENT)\n",
                 static_cast<unsigned long long>(g));
  }
  for (uint64_t g : orphan_logs(dir, current_generation, "REPLICA-")) {
    std::fprintf(stderr,
                 "zelkor-v2: orphan replica log REPLICA-%06llu.log ignored (generation past "
                 "CURRENT)\n",
                 static_cast<unsigned long long>(g));
  }
  return open;
}

// Needs the checkpoint and current_generation that open_directory_identities left in `open`. The
// merge comes first, so that the locations checked below are the final ones and not those a later
// log has replaced.
Status open_directory_placements(DirectoryOpen& open, const fs::path& dir,
                                 const std::set<uint64_t>& segments,
                                 const BlockEntryCount& entries) {
  Directory& d = open.directory;
  const uint64_t after = open.checkpoint ? open.checkpoint->generation : 0;
  if (open.checkpoint) {
    for (const auto& r : open.checkpoint->placements) {
      ZK_CHECK(merge_placement(d.placements, r.replica, r.placement));
    }
  }
  for (const auto& log : ZK_TRY(load_placement_logs(dir, open.current_generation))) {
    if (log.generation <= after) continue;
    for (const auto& r : log.records) ZK_CHECK(merge_placement(d.placements, r.replica, r.placement));
  }
  open.orphan_placement_max = orphan_placement_max_generation(dir, open.current_generation);

  // In ascending replica order, so that the first complaint is reproducible.
  std::vector<std::pair<ReplicaId, SegmentLocation>> located;
  // Placements of another kind carry no segment location, so there is nothing to compare with the
  // open segments.
  for (const auto& [replica, p] : d.placements) {
    if (p.kind() == Placement::Kind::InSegment) located.emplace_back(replica, p.location());
  }
  std::sort(located.begin(), located.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [replica, loc] : located) {
    // Has to come before the call to entries, which answers for known segments only.
    if (!segments.contains(loc.segment)) {
      return common::fail(FormatError::corrupt(
          fmt::format("placement for replica {} references segment {} absent from the manifest",
                      replica, loc.segment)));
    }
    ZK_CHECK(validate_segment_location(loc, segments, entries(loc.segment, loc.block)));
  }
  for (uint64_t g : orphan_placement_logs(dir, open.current_generation)) {
    std::fprintf(stderr,
                 "zelkor-v2: orphan placement log PLACEMENT-%06llu.log ignored (generation past "
                 "CURRENT)\n",
                 static_cast<unsigned long long>(g));
  }
  // Replay draws from this counter, so it must be set before replay starts. Numbers found in
  // orphan logs are skipped as well: with 40 as the highest merged generation and 45 in an orphan,
  // the next one is 46.
  d.next_placement_generation =
      1 + std::max(max_placement_generation(d.placements), open.orphan_placement_max);
  return {};
}

// Must run after replay, since replay can still add ids and placements to the maps scanned here.
// The directory is moved out first; the checkpoint and the orphan maximum stay in `open` and are
// read further down.
Result<Directory> finish_directory_open(DirectoryOpen&& open, const fs::path& dir) {
  Directory d = std::move(open.directory);
  uint64_t max_logical = 0;
  for (const auto& [_, l] : d.identities) max_logical = std::max(max_logical, l.value);
  uint64_t max_replica = 0;
  for (const auto& [_, r] : d.replicas) max_replica = std::max(max_replica, r.value);
  // The next id lies one past the largest in use: logical ids 3 and 9 give 10. An empty map starts
  // at 1.
  d.next_logical_id = d.identities.empty() ? 1 : max_logical + 1;
  d.next_replica_id = d.replicas.empty() ? 1 : max_replica + 1;
  // Computed again because apply_assign_identity merges placements with the operation's own
  // generation and leaves the counter alone. After replay the map can therefore hold a generation
  // at or above the value set in step 2.
  d.next_placement_generation =
      1 + std::max(max_placement_generation(d.placements), open.orphan_placement_max);
  if (open.checkpoint) {
    const CheckpointTrailer& t = open.checkpoint->trailer;
    // The trailer can be ahead of the maps, and a counter must not fall back to numbers already
    // drawn. A largest id of 12 in the map with 20 in the trailer gives 20, not 13.
    d.next_logical_id = std::max(d.next_logical_id, t.next_logical_id);
    d.next_replica_id = std::max(d.next_replica_id, t.next_replica_id);
    d.next_placement_generation = std::max(d.next_placement_generation, t.next_placement_generation);
  }
  // Counts the logs later than the checkpoint, so that checkpoint_due carries on from the same
  // total after a restart.
  d.log_bytes =
      ZK_TRY(directory_log_bytes(dir, open.checkpoint ? open.checkpoint->generation : 0));
  return d;
}

// ------------------------------------------------- write path and replay --

Status apply_assign_identity(Directory& d, const ObjectId& object, LogicalId logical,
                             ReplicaId replica, uint64_t generation) {
  // Each merge comes before its push, so a refused record never enters a pending list. From there
  // a flush would write it to a log, and the next open would fail on it.
  ZK_CHECK(merge_identity(d.identities, object, logical));
  d.pending_identities.push_back({object, logical});
  ZK_CHECK(merge_replica(d.replicas, logical, kLocalNode, replica));
  d.pending_replicas.push_back({logical, kLocalNode, replica});
  const Placement p = Placement::unlocated(generation);
  ZK_CHECK(merge_placement(d.placements, replica, p));
  d.pending_placements.push_back({replica, p});
  return {};
}

namespace {

// The entry for `key` in `overlay`, else in `base`, as a one-entry map for
// the merge functions to check against.
template <class Map, class Key>
Map one_entry(const Map& overlay, const Map& base, const Key& key) {
  Map out;
  // The overlay wins because it holds the newer value from an earlier operation or batch. If
  // neither map has the key the result is empty, and the merge sees a first entry.
  if (auto it = overlay.find(key); it != overlay.end()) {
    out.emplace(*it);
  } else if (auto b = base.find(key); b != base.end()) {
    out.emplace(*b);
  }
  return out;
}

}  // namespace

// Looks entries up in three layers: the directory, the members with the batches admitted so far,
// and local copies with the operations of this batch. Later operations in a batch are thus checked
// against the earlier ones, and the directory itself is never written.
Status DirectoryMergeCheck::admit(std::span<const Op> ops) {
  const bool any = std::any_of(ops.begin(), ops.end(), [](const Op& op) {
    return op.tag == Op::Tag::AssignIdentity || op.tag == Op::Tag::PutWithId || op.tag == Op::Tag::DeleteWithId;
  });
  // A batch without these operations touches none of the maps and draws no generation, so copying
  // the overlays would be wasted work.
  if (!any) return {};
  // Checked on copies of the few entries the batch touches, through the
  // merge functions themselves, so the errors are theirs.
  IdentityMap identities = identities_;
  ReplicaMap replicas = replicas_;
  PlacementMap placements = placements_;
  uint64_t next_generation = next_generation_;
  auto place = [&](ReplicaId replica, const Placement& p) -> Status {
    PlacementMap one = one_entry(placements, d_.placements, replica);
    ZK_CHECK(merge_placement(one, replica, p));
    // Stores the entry as the merge left it, not `p` itself, so that the next check starts from
    // the merge's own outcome.
    placements.insert_or_assign(replica, one.at(replica));
    return {};
  };
  for (const Op& op : ops) {
    switch (op.tag) {
      case Op::Tag::AssignIdentity: {
        IdentityMap one_id = one_entry(identities, d_.identities, op.object);
        ZK_CHECK(merge_identity(one_id, op.object, op.logical));
        identities.insert_or_assign(op.object, op.logical);
        ReplicaMap one_replica = one_entry(replicas, d_.replicas, op.logical);
        ZK_CHECK(merge_replica(one_replica, op.logical, kLocalNode, op.replica));
        replicas.insert_or_assign(op.logical, op.replica);
        // Uses the generation carried by the operation and leaves next_generation alone, just as
        // apply_assign_identity leaves the directory's counter.
        ZK_CHECK(place(op.replica, Placement::unlocated(op.generation)));
        break;
      }
      case Op::Tag::PutWithId:
      case Op::Tag::DeleteWithId:
        // These operations draw their numbers in batch order. Starting from 30, two of them get 30
        // and 31, and the next admitted batch goes on from 32.
        ZK_CHECK(place(op.replica, Placement::unlocated(next_generation++)));
        break;
      case Op::Tag::Put:
      case Op::Tag::Delete:
        break;
    }
  }
  // Reached only when the whole batch has passed. An earlier return drops the local copies, so a
  // refused batch leaves no trace in later checks.
  identities_ = std::move(identities);
  replicas_ = std::move(replicas);
  placements_ = std::move(placements);
  next_generation_ = next_generation;
  return {};
}

// DirectoryMergeCheck::admit predicts this step as an unlocated placement at the next generation.
// The two must stay in agreement, or a batch could be admitted and logged and then be refused
// here.
Status apply_write_with_id(Directory& d, ReplicaId replica) {
  return apply_object_placement(d.placements, d.pending_placements, d.next_placement_generation,
                                replica);
}

// Relies on next_placement_generation as set by open_directory_placements; finish_directory_open
// derives it anew once replay is over.
Status replay_write_with_id(Directory& d, ReplicaId replica) {
  return replay_object_placement(d.placements, d.pending_placements, d.next_placement_generation,
                                 replica);
}

// --------------------------------------------------------------- flush --

Status place_flushed_replicas(Directory& d, std::vector<ReplicaAnchor> anchors) {
  // Sorting fixes which replica gets which generation. With the counter at 50, anchors for
  // replicas 9 and 4 give 50 to replica 4 and 51 to replica 9.
  std::sort(anchors.begin(), anchors.end(),
            [](const auto& a, const auto& b) { return a.replica < b.replica; });
  for (const auto& a : anchors) {
    // The number is used up even if the merge is refused. Anchors handled before a refusal stay
    // merged and pending.
    const Placement p = Placement::in_segment(a.location, d.next_placement_generation++);
    ZK_CHECK(merge_placement(d.placements, a.replica, p));
    d.pending_placements.push_back({a.replica, p});
  }
  return {};
}

Status publish_flush_logs(const DirectoryHandle& dir, uint64_t generation, Directory& d) {
  // A log of this generation that this process published itself (a retried
  // generation) is recorded in the floors and must stay.
  auto stale = [&](LogFamily f, bool empty) {
    // Suppose the identity log of generation 12 was published and the replica log then failed. On
    // a retry at 12 the identity list is empty but its floor is 12, so the file stays; with a
    // floor of 11 it would be removed as a leftover.
    return empty && d.log_counters.floor(f) != generation;
  };
  // Must run while the lists are still in place, because whether a kind is empty decides if its
  // leftover goes. A kind with records is published under the same name below.
  for (auto [f, empty] : {std::pair{LogFamily::Identity, d.pending_identities.empty()},
                          std::pair{LogFamily::Replica, d.pending_replicas.empty()},
                          std::pair{LogFamily::Placement, d.pending_placements.empty()}}) {
    if (stale(f, empty)) ZK_CHECK(discard_unpublished(dir, generation, {f}));
  }

  // Taken all at once so that a failure can return the unpublished ones.
  IdentityLog identity{kDirectoryLogVersion, generation, std::move(d.pending_identities)};
  ReplicaLog replica{kDirectoryLogVersion, generation, std::move(d.pending_replicas)};
  PlacementLog placement{kDirectoryLogVersion, generation, std::move(d.pending_placements)};
  // put_back appends whatever the lists still hold, so a record left behind here would be written
  // twice after a failure.
  d.pending_identities.clear();
  d.pending_replicas.clear();
  d.pending_placements.clear();
  // The argument is the position of the kind that failed: 0 identity, 1 replica, 2 placement.
  // restore(1) returns the replica and placement records but not the identity records, whose log
  // is already published and must not be written again.
  auto restore = [&](int from) {
    if (from <= 0) put_back(d.pending_identities, std::move(identity.records));
    if (from <= 1) put_back(d.pending_replicas, std::move(replica.records));
    put_back(d.pending_placements, std::move(placement.records));
  };

  if (!identity.records.empty()) {
    d.log_bytes += kDirectoryLogOverheadBytes + kIdentityRecordBytes * identity.records.size();
    if (auto st = publish_atomic_staged(dir, log_file_name(LogFamily::Identity, generation), identity.encode(),
                                        std::nullopt);
        !st) {
      restore(0);
      return st;
    }
    // Recorded only after the publication succeeded, because a retry at this generation takes the
    // floor as proof that the file is its own.
    d.log_counters.record_publication(LogFamily::Identity, generation);
  }
  if (!replica.records.empty()) {
    d.log_bytes += kDirectoryLogOverheadBytes + kReplicaRecordBytes * replica.records.size();
    if (auto st = publish_atomic_staged(dir, log_file_name(LogFamily::Replica, generation), replica.encode(),
                                        std::nullopt);
        !st) {
      restore(1);
      return st;
    }
    d.log_counters.record_publication(LogFamily::Replica, generation);
  }
  if (!placement.records.empty()) {
    d.log_bytes += kDirectoryLogOverheadBytes + kPlacementRecordBytes * placement.records.size();
    if (auto st = PlacementLog::publish_staged(dir, log_file_name(LogFamily::Placement, generation), placement,
                                               std::nullopt);
        !st) {
      restore(2);
      return st;
    }
    d.log_counters.record_publication(LogFamily::Placement, generation);
  }
  return {};
}

// ---------------------------------------------------------- compaction --

Result<std::vector<PlacementRecord>> plan_relocations(
    Directory& d, const std::map<ReplicaId, std::optional<SegmentLocation>>& relocation,
    const std::set<uint64_t>* merged) {
  std::vector<ReplicaId> placed;
  for (const auto& [replica, p] : d.placements) {
    if (p.kind() != Placement::Kind::InSegment) continue;
    // A null `merged` selects the replicas of all segments.
    if (merged && !merged->contains(p.location().segment)) continue;
    placed.push_back(replica);
  }
  std::sort(placed.begin(), placed.end());
  std::vector<PlacementRecord> out;
  out.reserve(placed.size());
  for (ReplicaId replica : placed) {
    auto it = relocation.find(replica);
    // A missing key and a key without a location differ: the first means the relocation set is
    // incomplete and fails, the second means the replica is dropped.
    if (it == relocation.end()) {
      return common::fail(FormatError::corrupt(
          fmt::format("segment-placed replica {} absent from the relocation set", replica)));
    }
    // A dropped replica uses up a generation too. With the counter at 70, replicas 2 and 5 get 70
    // and 71 whether they move or are dropped.
    const uint64_t g = d.next_placement_generation++;
    out.push_back({replica, it->second ? Placement::in_segment(*it->second, g)
                                       : Placement::dropped(g)});
  }
  return out;
}

Status publish_relocations(const DirectoryHandle& dir, uint64_t generation, Directory& d,
                           const std::vector<PlacementRecord>& records) {
  for (LogFamily f : {LogFamily::Identity, LogFamily::Replica, LogFamily::Placement}) {
    // Only a placement log can be written here, so identity and replica leftovers are candidates
    // for removal on each call, and a placement leftover when there are no records.
    const bool written = f == LogFamily::Placement && !records.empty();
    if (!written && d.log_counters.floor(f) != generation) {
      ZK_CHECK(discard_unpublished(dir, generation, {f}));
    }
  }
  if (records.empty()) return {};
  d.log_bytes += kDirectoryLogOverheadBytes + kPlacementRecordBytes * records.size();
  PlacementLog log{kDirectoryLogVersion, generation, records};
  // The map changes only after the log is published, so a failed publication leaves the old
  // locations in force.
  ZK_CHECK(PlacementLog::publish_staged(dir, log_file_name(LogFamily::Placement, generation), log, "LOCATION"));
  d.log_counters.record_publication(LogFamily::Placement, generation);
  // The records skip the pending list: they are already in a published log, and the next flush
  // would write them a second time.
  for (const auto& r : records) ZK_CHECK(merge_placement(d.placements, r.replica, r.placement));
  return {};
}

// ---------------------------------------------------------- checkpoints --

bool checkpoint_due(const Directory& d, uint64_t checkpoint_log_bytes) {
  // With a limit of 4096, 4095 bytes of logs are not enough and 4096 are.
  return checkpoint_log_bytes != 0 && d.log_bytes >= checkpoint_log_bytes;
}

Result<CheckpointWritten> write_checkpoint(const DirectoryHandle& dir, uint64_t generation, Directory& d,
                                           const PinnedFiles& pinned) {
  const auto start = std::chrono::steady_clock::now();
  // The pruning below deletes every log up to `generation`; if CURRENT still
  // named an older generation (a flush that failed after advancing it), the
  // next open would ignore this checkpoint and find those logs gone.
  const Current current = ZK_TRY(Current::read(dir, "CURRENT"));
  if (current.generation != generation) {
    return common::fail(FormatError::invalid(
        fmt::format("checkpoint at generation {} but CURRENT names generation {}", generation,
                    current.generation)));
  }
  // The counters are saved beside the maps because the largest id or generation still stored may
  // be lower than the last one drawn; finish_directory_open takes the larger.
  CheckpointTrailer trailer{d.next_logical_id,
                            d.next_replica_id,
                            d.next_placement_generation,
                            d.log_counters.identity_chain,
                            d.log_counters.replica_chain,
                            d.log_counters.placement_chain};
  // Changes still pending are already in the maps. A later flush logs them again under a higher
  // generation, so at open the merge functions can meet records that the checkpoint already gave
  // them.
  const DirectoryCheckpoint built = DirectoryCheckpoint::from_state(
      generation, d.identities, d.replicas, d.placements, trailer);
  // Every step goes through the directory held open: a store moved
  // meanwhile gets its checkpoint, read-back and pruning where it now
  // stands, and a store put at its old name keeps its logs.
  const std::string name = checkpoint_path({}, generation).filename().string();
  ZK_CHECK(DirectoryCheckpoint::publish_staged_streamed(dir, name, built, "CHECKPOINT"));
  // Comes before pruning, while the logs still hold the same state. A failed read or a difference
  // returns with the logs in place.
  const DirectoryCheckpoint back = ZK_TRY(DirectoryCheckpoint::read(dir, name));
  if (!(back == built)) {
    return common::fail(FormatError::corrupt("checkpoint read-back differs from the published bytes"));
  }
  crash_park("ZELKOR_V2_CKP_PARK", dir, "after_checkpoint");
  ZK_CHECK(prune_deltas_before(dir, generation, pinned));
  crash_park("ZELKOR_V2_CKP_PARK", dir, "after_prune");
  // Reset last, so that after a failed prune log_bytes stays high and checkpoint_due keeps asking
  // for a checkpoint.
  d.log_bytes = 0;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return CheckpointWritten{
      generation,
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count())};
}

}  // namespace zelkor::storage
