#pragma once
// Delta logs of the identity directory: one immutable file per kind and
// engine generation, IDENTITY-{:06}.log, REPLICA-{:06}.log and
// PLACEMENT-{:06}.log, holding the records accepted during that generation.
//
// File layout, little-endian, the same for the three kinds:
//
//   off  width  field
//   0    4      magic "ZLID" / "ZLRP" / "ZLPL"
//   4    2      u16 format version = 1
//   6    8      u64 generation (equals the number in the file name)
//   14   4      u32 record count n
//   18   n*R    records in list order (R = 24, 24, 33)
//   ..   8      u64 checksum64 of every preceding byte
//
// Records:
//   identity  (24): ObjectId[16], u64 LogicalId
//   replica   (24): u64 LogicalId, u64 NodeId, u64 ReplicaId
//   placement (33): u64 ReplicaId, u8 tag (1 Unlocated, 2 InSegment,
//                   3 Dropped), 16 location bytes (tag 2: u64 segment,
//                   u32 block, u32 entry; otherwise zero), u64 generation
// The placement record has the same layout inside checkpoints.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/base/format.h"
#include "storage/directory/identity.h"
#include "storage/directory/placement.h"

namespace zelkor::storage {

inline constexpr uint16_t kDirectoryLogVersion = 1;
inline constexpr size_t kDirectoryLogHeaderBytes = 18;
inline constexpr size_t kDirectoryLogOverheadBytes = 26;  // header + checksum
inline constexpr size_t kIdentityRecordBytes = 24;
inline constexpr size_t kReplicaRecordBytes = 24;
inline constexpr size_t kPlacementRecordBytes = 33;

struct IdentityLog {
  uint16_t version = kDirectoryLogVersion;
  uint64_t generation = 0;
  std::vector<IdentityRecord> records;

  Bytes encode() const;
  // Corrupt/Unsupported errors with texts "identity log bad magic",
  // "identity log format version {} (this build: 1)", "identity log
  // record_count {} cannot fit in {} remaining bytes", the cursor's
  // truncation text, "identity log trailing bytes", "identity log checksum
  // mismatch". Order and duplicates of records are not inspected.
  static Result<IdentityLog> decode(BytesView bytes);
  bool operator==(const IdentityLog&) const = default;
};

// As IdentityLog, with "replica log" in the texts.
struct ReplicaLog {
  uint16_t version = kDirectoryLogVersion;
  uint64_t generation = 0;
  std::vector<ReplicaRecord> records;

  Bytes encode() const;
  static Result<ReplicaLog> decode(BytesView bytes);
  bool operator==(const ReplicaLog&) const = default;
};

// As IdentityLog, with "placement log" in the texts; an unknown variant tag
// is Unsupported "placement variant byte {}".
struct PlacementLog {
  uint16_t version = kDirectoryLogVersion;
  uint64_t generation = 0;
  std::vector<PlacementRecord> records;

  Bytes encode() const;
  static Result<PlacementLog> decode(BytesView bytes);
  // Encodes and publishes atomically; a stage name adds the park points
  // FAIL_AFTER_{stage}_WRITE / _FSYNC (compaction passes "LOCATION").
  static Status publish_staged(const std::filesystem::path& target, const PlacementLog& log,
                               std::optional<std::string_view> stage);
  // The same as the file `name` in the directory held open, wherever it is.
  static Status publish_staged(const DirectoryHandle& dir, std::string_view name, const PlacementLog& log,
                               std::optional<std::string_view> stage);
  bool operator==(const PlacementLog&) const = default;
};

// Record codecs shared with the checkpoint. The placement reader's unknown
// tag error is Unsupported "{tag_error_prefix}placement variant byte {}".
void put_identity_record(Bytes& out, const IdentityRecord& r);
void put_replica_record(Bytes& out, const ReplicaRecord& r);
void put_placement_record(Bytes& out, const PlacementRecord& r);
Result<IdentityRecord> read_identity_record(Cursor& c);
Result<ReplicaRecord> read_replica_record(Cursor& c);
Result<PlacementRecord> read_placement_record(Cursor& c, std::string_view tag_error_prefix);

// Names of the entries of `dir` (no "." or ".."), in no particular order.
// Entries that cannot be read are skipped; names keep their bytes (the names
// the engine parses are ASCII). Fails with the operating-system error text
// when the directory cannot be listed.
common::Result<std::vector<std::string>, std::string> list_directory_names(
    const std::filesystem::path& dir);

// The three kinds, for code that treats them alike.
enum class LogFamily : uint8_t { Identity, Replica, Placement };
// "IDENTITY", "REPLICA", "PLACEMENT".
std::string_view family_name(LogFamily f);
// "IDENTITY-" and so on.
std::string family_prefix(LogFamily f);

// "IDENTITY-{:06}.log" and kin.
std::string log_file_name(LogFamily f, uint64_t generation);
// "{dir}/IDENTITY-{:06}.log" and kin.
std::filesystem::path log_path(const std::filesystem::path& dir, LogFamily f, uint64_t generation);
std::filesystem::path placement_log_path(const std::filesystem::path& dir, uint64_t generation);

// Generation named by `name` when it is prefix + number + ".log"; the number
// is an optional "+" then one or more ASCII digits that fit in u64. Anything
// else is not such a name (nullopt). Checkpoint names follow the same rule.
std::optional<uint64_t> parse_generation_name(std::string_view name, std::string_view prefix,
                                              std::string_view suffix);
// prefix is "IDENTITY-" or "REPLICA-".
std::optional<uint64_t> log_generation(std::string_view name, std::string_view prefix);
std::optional<uint64_t> placement_log_generation(std::string_view name);
// The family and generation of any delta log name.
std::optional<std::pair<LogFamily, uint64_t>> any_log_generation(std::string_view name);

// A delta log found in a directory listing.
struct LogFile {
  uint64_t generation = 0;
  std::string name;  // as listed; IDENTITY-7.log and IDENTITY-000007.log both name 7
  auto operator<=>(const LogFile&) const = default;
};

// The logs of the kind among `names`, ascending by generation (then name).
std::vector<LogFile> logs_among(const std::vector<std::string>& names, LogFamily f);

// Reads every log of the kind with generation <= current_generation, in
// ascending generation, verifying each: io "read identity logs in {}: {}"
// when the directory cannot be listed, io "read IDENTITY-{:06}.log: {}" when a
// file cannot be read, the decoder's error prefixed by the file name when it
// is damaged, and corrupt "IDENTITY-{:06}.log carries generation {}" when the
// content names another generation. The first failure ends the load.
Result<std::vector<IdentityLog>> load_identity_logs(const std::filesystem::path& dir,
                                                    uint64_t current_generation);
Result<std::vector<ReplicaLog>> load_replica_logs(const std::filesystem::path& dir,
                                                  uint64_t current_generation);
Result<std::vector<PlacementLog>> load_placement_logs(const std::filesystem::path& dir,
                                                      uint64_t current_generation);

// Ascending generations of the kind's logs past current_generation (orphans
// of an interrupted flush or compaction). Never fails: empty when the
// directory cannot be listed. prefix is "IDENTITY-" or "REPLICA-".
std::vector<uint64_t> orphan_logs(const std::filesystem::path& dir, uint64_t current_generation,
                                  std::string_view prefix);
std::vector<uint64_t> orphan_placement_logs(const std::filesystem::path& dir,
                                            uint64_t current_generation);

// Highest placement generation held by any record of a decodable orphan
// placement log (0 without one). Unreadable or undecodable orphans are
// reported on standard error and skipped. Never fails.
uint64_t orphan_placement_max_generation(const std::filesystem::path& dir,
                                         uint64_t current_generation);

// The chain counter after publishing a directory log of `generation`:
// checksum64 of the previous chain and the generation, both u64 LE.
uint64_t advance_chain(uint64_t chain, uint64_t generation);

// The six directory-log counters carried by every manifest: per family the
// generation of its newest published log (floor) and a running digest over
// the generations of all its published logs (chain).
struct DirectoryLogCounters {
  uint64_t identity_floor = 0;
  uint64_t replica_floor = 0;
  uint64_t placement_floor = 0;
  uint64_t identity_chain = 0;
  uint64_t replica_chain = 0;
  uint64_t placement_chain = 0;

  uint64_t floor(LogFamily f) const;
  uint64_t chain(LogFamily f) const;
  // Records the publication of the family's log at `generation`: its
  // floor becomes `generation` and its chain advances (advance_chain),
  // unless that generation's log was already recorded (republished).
  void record_publication(LogFamily f, uint64_t generation);

  bool operator==(const DirectoryLogCounters&) const = default;
};

}  // namespace zelkor::storage
