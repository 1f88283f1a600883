#pragma once
// Full compaction: every segment of the store merged into new level-1
// segments (compaction_merge.h), published in a fixed order (segment files,
// placement log, manifest, CURRENT), then swapped in and the replaced files
// deleted. Readers are never blocked: the merge runs without locks on the
// captured segment handles.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "storage/base/format.h"
#include "storage/base/stats.h"
#include "storage/manifest.h"
#include "storage/segment/block_cache.h"

namespace zelkor::storage {

struct Config;
struct State;

// Prefix of the private staging directories ".compact-staging-{pid}-{n}";
// open removes any it finds.
inline constexpr std::string_view kCompactStagingPrefix = ".compact-staging-";

struct CompactionReport {
  uint64_t input_segments = 0;
  uint64_t output_segments = 0;
  uint64_t entries_read = 0;
  uint64_t entries_written = 0;
  uint64_t archived_segments = 0;  // always 0: no archive is kept
  uint64_t distinct_replicas = 0;
  uint64_t replica_probes = 0;
  // The store changed during the run (another flush or compaction
  // published), so the result was thrown away.
  bool discarded = false;

  bool operator==(const CompactionReport&) const = default;
};

// What one run works on. `state` is guarded by `state_mu`; the run takes the
// read lock to capture and the write lock to publish, never holding it
// during the merge.
struct CompactionContext {
  const Config& config;
  // config.path as the store opened it: the run writes and removes files
  // there only while it still stands at its name, and moves them into
  // place and removes them through the directory held open.
  const OpenedDirectory& directory;
  // Taken, in this order, to publish (Db::append_mu_, Db::state_mu_).
  std::mutex& append_mu;
  std::shared_mutex& state_mu;
  State& state;
  std::shared_ptr<BlockCache> cache;
  std::shared_ptr<Stats> stats;
  std::shared_ptr<WriteStats> write_stats;
};

// One run over every segment of the state (an empty list gives the all-zero
// report). Park points (ZELKOR_V2_COMPACT_PARK): "in_io", "after_segment",
// "after_location", "after_manifest", "after_current"; the staged
// publications add FAIL_AFTER_{SEGMENT,LOCATION,MANIFEST}_{WRITE,FSYNC} and
// FAIL_AFTER_PUBLISH (ZELKOR_V2_PLACE_PARK). The staging directory is always
// removed, and a run only ever deletes the files it merged. The new
// generation is installed by publish_generation (generation.h).
Result<CompactionReport> compact_impl(const CompactionContext& ctx);

// The numbers of "SEGMENT-{n}.seg" files in `dir` that no record names,
// ascending. Never fails: an unreadable directory gives none.
std::vector<uint64_t> orphan_segments(const std::filesystem::path& dir,
                                      std::span<const SegmentRecord> records);
// The same in the directory held open.
std::vector<uint64_t> orphan_segments(const DirectoryHandle& dir, std::span<const SegmentRecord> records);

}  // namespace zelkor::storage
