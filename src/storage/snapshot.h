#pragma once
// Snapshots of an open database: the marker that makes a snapshot directory
// complete, the streamed file hash both sides measure files with, the
// copying helpers of Db::snapshot_to, and restore_from, which turns a
// verified snapshot into a new database.
//
// Marker "SNAPSHOT-{:06}", integers little-endian:
//   0   4  "ZLSN"
//   4   2  version u16 = 1
//   6   8  generation u64
//   14  4  file count u32
//   18  .. entries in ascending byte order of name: u32 n, name, size u64,
//          checksum64 u64
//   end-8  checksum64 of every byte before it

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/base/format.h"

namespace zelkor::storage {

class Db;

inline constexpr uint16_t kSnapshotMarkerVersion = 1;
inline constexpr size_t kEmptySnapshotMarkerBytes = 26;

// One file of a snapshot: a plain name inside the snapshot directory.
struct SnapshotFile {
  std::string name;
  uint64_t size = 0;
  uint64_t checksum = 0;  // checksum64 of the whole content
  bool operator==(const SnapshotFile&) const = default;
};

struct SnapshotMarker {
  std::vector<SnapshotFile> files;  // every file but the marker itself
  uint64_t generation = 0;
  uint16_t version = kSnapshotMarkerVersion;

  // Entries are written sorted by name; `files` itself is left as it is.
  Bytes encode() const;
  // Io "read snapshot marker {path}: {os text}", else decode's errors.
  static Result<SnapshotMarker> read(const std::filesystem::path& path);
  static Result<SnapshotMarker> decode(BytesView bytes);

  bool operator==(const SnapshotMarker&) const = default;
};

// dir / "SNAPSHOT-{:06}".
std::filesystem::path marker_path(const std::filesystem::path& dir, uint64_t generation);

// A file's length and checksum64, as measured while streaming it.
struct FileDigest {
  uint64_t size = 0;
  uint64_t checksum = 0;
  bool operator==(const FileDigest&) const = default;
};

// Hashes `path` through one 64 KiB buffer. Io "open {path} for restore: {}",
// "read {path} for restore: {}".
Result<FileDigest> hash_streamed(const std::filesystem::path& path);

// A decimal u64 after an optional single "+", leading zeros allowed; nullopt
// for anything else (empty, "-", overflow).
std::optional<uint64_t> parse_file_number(std::string_view text);

// The entries of `dir` named {prefix}{number}.log with number <= generation,
// size and checksum 0, in listing order. Io "scan {dir}: {}".
Result<std::vector<SnapshotFile>> pinned_files(const std::filesystem::path& dir, std::string_view prefix,
                                               uint64_t generation);

// Copies the log's whole frames (the prefix opening would keep, by the same
// rule) to `dest` and syncs it. Call while nothing can append to or reset
// the log.
Result<FileDigest> copy_wal_prefix(const File& log, const std::filesystem::path& dest);

// Copies `from` to `to` through a 64 KiB buffer and syncs the copy.
Result<FileDigest> copy_snapshot_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes a 22-byte CURRENT naming `generation` to `dir`/CURRENT and syncs it.
Result<FileDigest> write_snapshot_current(const std::filesystem::path& dir, uint64_t generation);

// Re-hashes every copy in `dir` against its listed size and checksum.
Status verify_snapshot_copies(const std::filesystem::path& dir, const std::vector<SnapshotFile>& files);

// Invalid `{what} {dir} is not empty` when `dir` can be listed and holds any
// entry; a directory that cannot be listed (absent) is not an error.
Status require_empty_directory(const std::filesystem::path& dir, std::string_view what);

// Creates `dir` and its missing parents durably; Io "{what} {dir}: {os
// text}", also when `dir` is something other than a directory.
Status create_directory_for(const std::filesystem::path& dir, std::string_view what);

// Timing of a snapshot's phases, written as one JSON line to the file named
// by ZELKOR_V2_SNAP_CELLS; off when the variable is not set.
class SnapCells {
 public:
  SnapCells();
  void phase(std::string_view name);
  // Records "marker_ms" and writes the file; a failed write is reported on
  // standard error only.
  void finish(uint64_t bytes_copied, uint32_t file_count);

 private:
  std::optional<std::filesystem::path> output_;
  std::chrono::steady_clock::time_point last_mark_;
  std::vector<std::pair<std::string, uint64_t>> cells_;
};

struct SnapshotSummary {
  uint64_t generation = 0;
  uint64_t bytes_copied = 0;  // sum of the listed sizes
  uint32_t file_count = 0;    // entries of the marker
  bool operator==(const SnapshotSummary&) const = default;
};

struct RestoreSummary {
  uint64_t generation = 0;
  uint64_t restored_keys = 0;
  bool operator==(const RestoreSummary&) const = default;
};

// The marker of the snapshot directory `dir` after checking that there is
// exactly one and that its contents agree with its name.
Result<SnapshotMarker> read_snapshot_marker(const std::filesystem::path& dir);

// Verifies the snapshot `snapshot` against its marker, then copies the
// listed files into the empty or absent directory `target`, syncs them and
// the directory, and opens the result with the opener's settings. Nothing
// is created before the whole snapshot has been verified.
Result<std::unique_ptr<Db>> restore_from(const std::filesystem::path& snapshot,
                                         const std::filesystem::path& target);

}  // namespace zelkor::storage
