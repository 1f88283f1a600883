#include "storage/generation.h"

#include <cassert>
#include <optional>
#include <string>
#include <vector>

#include "storage/directory/checkpoint.h"
#include "storage/identity_directory.h"
#include "storage/manifest.h"

namespace zelkor::storage {

namespace {

void park(const std::vector<ParkPoint>& points, const std::filesystem::path& dir) {
  for (const ParkPoint& p : points) crash_park(p.var, dir, p.point);
}

}  // namespace

GenerationPublished publish_generation(std::unique_lock<std::shared_mutex>& held, const OpenedDirectory& opened,
                                       State& st, uint64_t checkpoint_log_bytes, WriteStats& write_stats,
                                       GenerationChange change) {
  assert(held.owns_lock());
  (void)held;
  const std::filesystem::path& dir = opened.path();
  const uint64_t g = st.generation + 1;
  // A failure before CURRENT names g puts the directory back, so that the
  // next flush republishes the same generation over whatever was left.
  Directory saved_directory = st.directory;
  auto restore = [&](Status failed) {
    st.directory = std::move(saved_directory);
    return GenerationPublished{false, std::move(failed)};
  };
  if (change.directory) {
    if (auto s = opened.check("directory logs"); !s) return restore(std::move(s));
    if (auto s = change.directory(st.directory, g); !s) return restore(std::move(s));
  }
  park(change.after_directory, dir);

  Manifest manifest;
  manifest.generation = g;
  manifest.segments.reserve(change.segments->size());
  for (const LiveSegment& s : *change.segments) manifest.segments.push_back(s.record);
  store_directory_log_counters(st.directory.log_counters, manifest);
  manifest.last_seq = st.next_seq - 1;
  // The manifest and CURRENT go through the directory held open: a store
  // put at the old name since the check never has its own replaced.
  const std::string manifest_name = manifest_path(dir, g).filename().string();
  if (auto s = opened.check("manifest"); !s) return restore(std::move(s));
  if (auto s = publish_atomic_staged(opened.handle(), manifest_name, Manifest::encode(manifest), change.manifest_stage);
      !s) {
    return restore(std::move(s));
  }
  park(change.after_manifest, dir);
  if (auto s = opened.check("CURRENT"); !s) return restore(std::move(s));
  if (auto s = publish_atomic_staged(opened.handle(), "CURRENT", Current{kCurrentVersion, g}.encode(), std::nullopt);
      !s) {
    return restore(std::move(s));
  }
  park(change.after_current, dir);

  // Committed. Readers holding the old set keep reading its files.
  if (opened.check("manifest removal")) remove_superseded_manifests(opened.handle(), g, st.pinned);
  st.generation = g;
  st.set_segments(std::move(change.segments));
  GenerationPublished out{true, {}};
  if (change.committed) out.status = change.committed();
  if (out.status && checkpoint_due(st.directory, checkpoint_log_bytes)) {
    if (auto s = opened.check("directory checkpoint"); !s) {
      out.status = std::move(s);
      return out;
    }
    auto written = write_checkpoint(opened.handle(), g, st.directory, st.pinned);
    if (written) {
      add(write_stats.checkpoint_count, 1);
      add(write_stats.checkpoint_us, written->elapsed_us);
    } else {
      out.status = common::fail(std::move(written).error());
    }
  }
  return out;
}

}  // namespace zelkor::storage
