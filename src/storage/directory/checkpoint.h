#pragma once
// Directory checkpoint CHECKPOINT-{:06}.log: the complete identity, replica
// and placement maps at one engine generation, with the directory counters
// and log chains, so that open merges only the delta logs after it.
//
// File layout, little-endian:
//
//   off            width  field
//   0              4      magic "ZLCK"
//   4              2      u16 format version = 1
//   6              8      u64 generation (equals the number in the name)
//   14             4      u32 identity record count a
//   18             24a    identity records, ascending by ObjectId bytes
//   18+24a         4      u32 replica record count b
//   22+24a         24b    replica records (NodeId 1), ascending by LogicalId
//   22+24a+24b     4      u32 placement record count c
//   26+24a+24b     33c    placement records, ascending by ReplicaId
//   26+..+33c      48     u64 next_logical_id, next_replica_id,
//                         next_placement_generation, identity_chain,
//                         replica_chain, placement_chain
//   74+..+33c      8      u64 checksum64 of every preceding byte
//
// Record layouts are those of the delta logs (delta_log.h). An empty directory
// gives an 82-byte file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/base/format.h"
#include "storage/directory/delta_log.h"
#include "storage/directory/identity.h"
#include "storage/directory/placement.h"

namespace zelkor::storage {

inline constexpr uint16_t kCheckpointVersion = 1;
inline constexpr size_t kEmptyCheckpointBytes = 82;

// Names of files that a running snapshot is copying; pruning leaves them. A
// name appears once per snapshot holding it, so overlapping snapshots do not
// unpin each other's files.
using PinnedFiles = std::multiset<std::string>;

struct CheckpointTrailer {
  uint64_t next_logical_id = 0;
  uint64_t next_replica_id = 0;
  uint64_t next_placement_generation = 0;
  uint64_t identity_chain = 0;
  uint64_t replica_chain = 0;
  uint64_t placement_chain = 0;

  uint64_t chain(LogFamily f) const;
  bool operator==(const CheckpointTrailer&) const = default;
};

struct DirectoryCheckpoint {
  uint16_t version = kCheckpointVersion;
  uint64_t generation = 0;
  std::vector<IdentityRecord> identities;
  std::vector<ReplicaRecord> replicas;
  std::vector<PlacementRecord> placements;
  CheckpointTrailer trailer;

  // Version 1 and the records of the maps sorted as the layout requires.
  static DirectoryCheckpoint from_state(uint64_t generation, const IdentityMap& identities,
                                        const ReplicaMap& replicas,
                                        const PlacementMap& placements,
                                        const CheckpointTrailer& trailer);

  // Writes the layout to `sink` piece by piece, closing it with the
  // checksum of everything written; never builds the whole file in memory.
  // The first sink error is returned.
  using Sink = std::function<Status(BytesView)>;
  Status write_streamed(const Sink& sink) const;

  // Publishes `target` atomically with the streamed content. A stage name S
  // adds the park points FAIL_AFTER_{S}_WRITE / _FSYNC (ZELKOR_V2_PLACE_PARK).
  static Status publish_staged_streamed(const std::filesystem::path& target,
                                        const DirectoryCheckpoint& checkpoint,
                                        std::optional<std::string_view> stage);
  // The same as the file `name` in the directory held open, wherever it is.
  static Status publish_staged_streamed(const DirectoryHandle& dir, std::string_view name,
                                        const DirectoryCheckpoint& checkpoint,
                                        std::optional<std::string_view> stage);

  // Whole-file read (io "read checkpoint {path}: {os text}"), then decode;
  // decode errors are the decoder's.
  static Result<DirectoryCheckpoint> read(const std::filesystem::path& path);
  // The same for the file `name` in the directory held open.
  static Result<DirectoryCheckpoint> read(const DirectoryHandle& dir, std::string_view name);

  // Errors: corrupt "checkpoint bad magic", unsupported "checkpoint format
  // version {} (this build: 1)", corrupt "checkpoint {identity,replica,
  // placement}_count {} cannot fit in {} remaining bytes", the cursor's
  // truncation text, unsupported "checkpoint placement variant byte {}",
  // corrupt "checkpoint trailing bytes", corrupt "checkpoint checksum
  // mismatch". Record order and uniqueness are not inspected.
  static Result<DirectoryCheckpoint> decode(BytesView bytes);

  // The encoded bytes (tests and read-back comparison; publication streams).
  Bytes encode() const;

  bool operator==(const DirectoryCheckpoint&) const = default;
};

std::filesystem::path checkpoint_path(const std::filesystem::path& dir, uint64_t generation);

// Generation named by "CHECKPOINT-{n}.log", or nullopt.
std::optional<uint64_t> checkpoint_generation(std::string_view name);

// The newest checkpoint with generation <= current_generation, or nullopt
// when there is none (newer ones are ignored). Errors: io "read checkpoints
// in {dir}: {}", the file's read/decode errors, corrupt "CHECKPOINT-{:06}.log
// carries generation {}".
Result<std::optional<DirectoryCheckpoint>> load_newest(const std::filesystem::path& dir,
                                                       uint64_t current_generation);

// Proves that the delta logs of one family published after the checkpoint
// (generation C) up to the manifest's generation M are all present, by
// recomputing the family's chain from the checkpoint's over them and
// comparing with the manifest's. Reads only.
Status validate_family_coverage(const std::filesystem::path& dir, LogFamily family,
                                uint64_t checkpoint_generation, uint64_t manifest_generation,
                                uint64_t checkpoint_chain, uint64_t manifest_chain,
                                uint64_t manifest_floor);

// validate_family_coverage for IDENTITY, REPLICA, PLACEMENT in that order;
// succeeds at once without a checkpoint or when the checkpoint is not below
// the manifest's generation.
Status validate_delta_coverage(const std::filesystem::path& dir,
                               const std::optional<DirectoryCheckpoint>& checkpoint,
                               uint64_t manifest_generation,
                               const DirectoryLogCounters& manifest_counters);

// Summed size of every delta log with generation > after (orphans past
// CURRENT included). Error: io "sum directory logs in {dir}: {}".
Result<uint64_t> directory_log_bytes(const std::filesystem::path& dir, uint64_t after);

// Deletes delta logs with generation <= generation and checkpoints with
// generation < generation, except pinned names, listing and removing
// through the directory held open: a store moved meanwhile is pruned
// where it now stands, and whatever was put at its old name is left
// alone. A deletion that fails is reported on standard error and pruning
// goes on. Errors: io "prune directory logs in {dir}: {}" when the
// directory cannot be listed.
Status prune_deltas_before(const DirectoryHandle& dir, uint64_t generation, const PinnedFiles& pinned);

}  // namespace zelkor::storage
