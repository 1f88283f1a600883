#pragma once
// The operator's view of the storage engine: statistics, an explicit
// compaction, a directory checkpoint, a snapshot and a restore. The engine's
// adapter (engine.h) implements it beside StorageEngine; every engine error
// becomes a STORE KError "zelkor-v2: {display}".

#include <cstdint>
#include <filesystem>

#include "model/error.h"
#include "storage/compaction_run.h"
#include "storage/read_trace.h"
#include "storage/snapshot.h"

namespace zelkor::storage {

class StorageAdminApi {
 public:
  virtual ~StorageAdminApi() = default;

  // Every counter of the engine; never fails.
  virtual model::Result<DbStats> storage_stats() = 0;
  // One full compaction now; the all-zero report with fewer than two
  // segments.
  virtual model::Result<CompactionReport> storage_compact() = 0;
  // Writes a directory checkpoint and returns its generation.
  virtual model::Result<uint64_t> storage_checkpoint() = 0;
  // A verified snapshot in `target` (absent or empty).
  virtual model::Result<SnapshotSummary> snapshot_to(const std::filesystem::path& target) = 0;
  // Makes the store hold exactly the snapshot's pairs, in one batch.
  virtual model::Result<RestoreSummary> restore_from(const std::filesystem::path& snapshot) = 0;
};

}  // namespace zelkor::storage
