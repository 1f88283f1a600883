#pragma once
// Publishing a new generation of the store, the one way flush and compaction
// install their results: the directory's delta logs, then the manifest
// naming the new segment set with the log counters, then CURRENT. Until
// CURRENT names the generation nothing in the state changes for good; after
// it, the state holds the new set and generation, superseded manifests go,
// and a directory checkpoint is written when one is due.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "storage/base/format.h"
#include "storage/base/stats.h"
#include "storage/state.h"

namespace zelkor::storage {

// A crash-test park point: `var` set to `point` parks there.
struct ParkPoint {
  std::string_view var;
  std::string_view point;
};

struct GenerationChange {
  // The segments of the new generation, whole.
  std::shared_ptr<const SegmentSet> segments;
  // Changes the directory for generation g and publishes its delta logs.
  // Whatever it changed is put back when the publication fails before
  // CURRENT names g.
  std::function<Status(Directory& directory, uint64_t g)> directory;
  // The manifest's stage name for its park points (publish_atomic_staged).
  std::optional<std::string_view> manifest_stage;
  // Park points after the delta logs, the manifest and CURRENT.
  std::vector<ParkPoint> after_directory, after_manifest, after_current;
  // Runs once CURRENT names the new generation and the state holds it; the
  // checkpoint is only written when it succeeds.
  std::function<Status()> committed;
};

struct GenerationPublished {
  // Whether CURRENT names the new generation (the state then holds it,
  // whatever `status` says).
  bool committed = false;
  // The first failure, before or after the commit.
  Status status;
};

// Publishes `change` as generation state.generation + 1 of the store in
// `dir`. Each file is written, and each superseded manifest removed, only
// while `dir` still stands at its name (OpenedDirectory::check): before
// CURRENT names g that failure is the publication's, after it the
// checkpoint's. Each goes through the directory held open, so a move just
// after the check takes it along to the moved store. REQUIRES: `held`
// holds the state lock exclusively for the whole call. A due checkpoint is
// counted in `write_stats`.
GenerationPublished publish_generation(std::unique_lock<std::shared_mutex>& held, const OpenedDirectory& opened,
                                       State& state, uint64_t checkpoint_log_bytes, WriteStats& write_stats,
                                       GenerationChange change);

}  // namespace zelkor::storage
