#pragma once
// Writes a sorted list of versions as a published segment file (layout in
// segment_format.h). The memtable flush and compaction are the callers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/format.h"
#include "storage/segment_format.h"

namespace zelkor::storage {

struct SegmentWriterOptions {
  // Target byte size of one data block's entries region (the restart and
  // dense tables are not counted). A block exceeds it only when its single
  // entry does.
  uint64_t target_block_size = kDefaultTargetBlockSize;
  // A restart table in every data block.
  bool restarts = true;
  // Every entry carries its 8-byte replica id; requires `restarts`.
  bool replica_ids = false;
  // A dense table in every data block; requires `replica_ids`.
  bool dense_table = false;
};

// What a publication reports: the file's length and whole-file checksum (for
// the manifest record) and, per distinct non-zero replica id, the position of
// its version with the highest seq (in no particular order).
struct PublishedSegment {
  uint64_t file_len = 0;
  uint64_t file_checksum = 0;
  std::vector<SegmentAnchor> anchors;
};

// One version of one key, borrowed: the bytes stay with the caller for the
// length of the publication.
struct SegmentEntryView {
  BytesView key;
  BytesView value;  // empty for a delete
  uint64_t seq = 0;
  SegmentReplicaId replica = 0;  // 0 = no replica id
  uint8_t kind = kEntryPut;
};

struct SegmentWriter {
  SegmentWriterOptions options;
  // Filled by the caller in flush order: key ascending, seq ascending within
  // a key.
  std::vector<SegmentEntry> entries;

  // Publishes `entries` (key ascending, seq descending within a key) at
  // `final_path` through a temporary file and one rename; nothing appears
  // under the final name unless the whole file was written and synced. With
  // a stage label ("SEGMENT") the publication parks at
  // "FAIL_AFTER_{label}_WRITE" and "FAIL_AFTER_{label}_FSYNC".
  // Invalid input is refused before anything is written, among it an entry
  // with a replica id when the options write no replica field.
  static Result<PublishedSegment> publish_sorted_entries(const SegmentWriterOptions& options,
                                                         const std::filesystem::path& final_path,
                                                         std::optional<std::string_view> stage,
                                                         std::vector<SegmentEntry> entries);
  // The same over borrowed entries, which are read and never copied whole.
  static Result<PublishedSegment> publish_sorted_views(const SegmentWriterOptions& options,
                                                       const std::filesystem::path& final_path,
                                                       std::optional<std::string_view> stage,
                                                       std::span<const SegmentEntryView> entries);

  // Takes `entries` (leaving the buffer empty), turns every run of versions
  // of one key from seq-ascending into seq-descending order and publishes
  // them without a stage label.
  Result<PublishedSegment> publish_with_anchors_sorted(const std::filesystem::path& final_path);
};

}  // namespace zelkor::storage
