#pragma once
// The merge half of a compaction: every entry of the source segments in key
// order, reduced to the newest version per key and replica, written as new
// segment files inside a private staging directory. Nothing here touches the
// database directory or the engine's state; compaction_run.h publishes the
// result.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "storage/base/format.h"
#include "storage/base/stats.h"
#include "storage/db_segments.h"
#include "storage/segment/block_cache.h"
#include "storage/segment/format.h"

namespace zelkor::storage {

struct MergeSettings {
  uint64_t target_block_size = 16384;
  // Size target of one output segment by the estimate key + value + 17 per
  // entry; 0 writes a single output segment.
  uint64_t target_bytes = 64ull << 20;
  // Staging id of the first output; later outputs count up from it. A run
  // starts at the store's next segment id, so its outputs keep their numbers
  // when nothing else publishes meanwhile.
  uint64_t first_staging_id = 1;
};

// One output segment, still under its staging name "SEGMENT-{staging_id}.seg"
// in the staging directory.
struct StagedSegment {
  uint64_t staging_id = 0;
  std::filesystem::path path;  // by the path the staging directory was opened by
  SegmentHandle reader;
  SegmentSummary summary;
  uint64_t file_checksum = 0;
  std::vector<SegmentAnchor> anchors;
};

// Where the newest surviving entry of a replica lies among the staged
// segments.
struct StagedLocation {
  uint64_t staging_id = 0;
  uint32_t block = 0;
  uint32_t entry = 0;
  bool operator==(const StagedLocation&) const = default;
};

struct MergeResult {
  std::vector<StagedSegment> outputs;
  uint64_t entries_read = 0;
  uint64_t entries_written = 0;
  uint64_t distinct_replicas = 0;
  uint64_t replica_probes = 0;
  // Every non-zero replica id met in the input: its new location, or none
  // when no entry of it survived.
  std::map<uint64_t, std::optional<StagedLocation>> relocation;
};

// Merges `sources` (oldest first; for equal key and sequence the later
// source wins) into staged segments in `staging_dir`, held open: each is
// written, published with the stage name "SEGMENT" and reopened (through
// `cache` and `stats`) there, wherever the directory has been moved. A
// source that cannot be read gives its error; outputs already written stay
// in the staging directory for the caller to remove with it.
Result<MergeResult> merge_segments(const std::vector<SegmentHandle>& sources, const DirectoryHandle& staging_dir,
                                   const MergeSettings& settings, std::shared_ptr<BlockCache> cache,
                                   std::shared_ptr<Stats> stats);

// The file a segment reader was opened on.
const std::filesystem::path& segment_reader_path(const SegmentHandle& seg);

}  // namespace zelkor::storage
