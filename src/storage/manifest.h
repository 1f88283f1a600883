#pragma once
// CURRENT, the pointer to the live manifest generation, and MANIFEST-{:06},
// the list of live segments with the directory-log counters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/base/format.h"
#include "storage/directory/delta_log.h"

namespace zelkor::storage {

inline constexpr uint16_t kCurrentVersion = 1;
inline constexpr size_t kCurrentSize = 22;
// The most of CURRENT that is read (read_own_file): ample for its 22
// bytes, so that a file of another small length meets the decoder's own
// message.
inline constexpr uint64_t kCurrentReadLimit = 4096;
// The manifest format this build writes; it also reads version 1, which
// lacks the last sequence number.
inline constexpr uint16_t kManifestVersion = 2;
inline constexpr uint16_t kManifestVersionWithoutLastSeq = 1;
// Smallest encoded segment record: id, level, two empty keys, five u64s.
inline constexpr size_t kMinSegmentRecordSize = 57;
// The most of a manifest that is read (read_own_file): at some 130 bytes a
// segment with keys of a usual length, room for two million segments, or
// two thousand whose keys are all of the longest length.
inline constexpr uint64_t kManifestReadLimit = uint64_t{256} << 20;

// The decoded CURRENT file.
//
//   offset width field
//   0      4     "ZLCV"
//   4      2     version u16 = 1
//   6      8     generation u64
//   14     8     checksum64 of bytes 0..13
struct Current {
  uint16_t version = kCurrentVersion;
  uint64_t generation = 0;

  // A read failure is Io naming the file; decoding errors come back as
  // decode gives them.
  static Result<Current> read(const std::filesystem::path& path);
  // The same for the file `name` in the directory held open.
  static Result<Current> read(const DirectoryHandle& dir, std::string_view name);
  static Result<Current> decode(BytesView bytes);
  Bytes encode() const;
  // Writes CURRENT (always version 1) through publish_atomic.
  static Status publish(const std::filesystem::path& path, const Current& current);

  bool operator==(const Current&) const = default;
};

// One live segment file "SEGMENT-{:06}.seg".
struct SegmentRecord {
  uint64_t id = 0;
  uint8_t level = 0;  // 0 from a memtable flush, 1 from compaction
  Bytes min_key;
  Bytes max_key;
  uint64_t seq_lo = 0;
  uint64_t seq_hi = 0;
  uint64_t record_count = 0;
  uint64_t file_size = 0;
  uint64_t file_checksum = 0;  // checksum64 of the whole segment file

  bool operator==(const SegmentRecord&) const = default;
};

// The decoded manifest.
struct Manifest {
  std::vector<SegmentRecord> segments;  // oldest segment first
  std::vector<uint64_t> wal_list;       // written empty; read and ignored
  uint64_t generation = 0;
  uint64_t identity_floor = 0;
  uint64_t replica_floor = 0;
  uint64_t placement_floor = 0;
  uint64_t identity_chain = 0;
  uint64_t replica_chain = 0;
  uint64_t placement_chain = 0;
  // The highest sequence number handed out when the manifest was written
  // (0 in a version-1 file). Compaction drops tombstones, and a flush
  // empties the log, so the segments and the log alone may no longer hold
  // the numbers already used.
  uint64_t last_seq = 0;
  uint16_t version = kManifestVersion;

  // A read failure is Io naming the file; decoding errors come back as
  // decode gives them.
  static Result<Manifest> read(const std::filesystem::path& path);
  static Result<Manifest> decode(BytesView bytes);
  static Bytes encode(const Manifest& m);
  // Publishes through publish_atomic_staged; stage "MANIFEST" gives the park
  // points FAIL_AFTER_MANIFEST_WRITE and FAIL_AFTER_MANIFEST_FSYNC.
  static Status publish_staged(const std::filesystem::path& path, const Manifest& m,
                               std::optional<std::string_view> stage);

  bool operator==(const Manifest&) const = default;
};

// dir / "MANIFEST-{:06}".
std::filesystem::path manifest_path(const std::filesystem::path& dir, uint64_t generation);

// Removes every MANIFEST-{g} with g below `current` (the generation CURRENT
// names) except the names in `keep`, listed and removed in the directory
// held open, wherever it stands now. Best effort: a file that cannot be
// removed now is removed by a later call.
void remove_superseded_manifests(const DirectoryHandle& dir, uint64_t current,
                                 const std::multiset<std::string>& keep);

// The six directory-log counters a manifest carries, and back.
DirectoryLogCounters directory_log_counters(const Manifest& m);
void store_directory_log_counters(const DirectoryLogCounters& c, Manifest& m);

// Checks the manifest's own invariants and that every segment file it names
// exists in `dir` with the recorded size; returns the first violation.
// Does not open the segment files.
Status validate_manifest(const Manifest& m, const std::filesystem::path& dir);

}  // namespace zelkor::storage
