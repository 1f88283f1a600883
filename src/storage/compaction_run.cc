#include "storage/compaction_run.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "storage/compaction_merge.h"
#include "storage/config.h"
#include "storage/directory/delta_log.h"
#include "storage/generation.h"
#include "storage/identity_directory.h"
#include "storage/segment/format.h"
#include "storage/state.h"

namespace zelkor::storage {

namespace fs = std::filesystem;
using common::fail;

namespace {

std::atomic<uint64_t> staging_counter{0};

// Removes the staging directory on every way out of a run, unless the
// store's directory no longer stands at its name (open removes it there).
// It is made and removed through the store's directory held open, and
// written through itself held open, so that a store put at the old name
// meanwhile loses nothing of its own and the merge's outputs stay in the
// store that made them.
class StagingDir {
 public:
  StagingDir(const OpenedDirectory& store, std::string name)
      : store_(store), name_(std::move(name)), path_(store.path() / name_) {}
  ~StagingDir() {
    if (created_ && store_.check("merge staging dir removal")) (void)remove_tree(store_.handle(), name_);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  Status create() {
    ZK_CHECK(store_.check("merge staging dir"));
    if (auto made = store_.handle().create_directory(name_); !made) {
      return fail(
          FormatError::io(fmt::format("create merge staging dir {}: {}", path_.string(), made.error().text())));
    }
    created_ = true;
    auto opened = store_.handle().open_directory(name_);
    if (!opened) {
      return fail(
          FormatError::io(fmt::format("create merge staging dir {}: {}", path_.string(), opened.error().text())));
    }
    handle_ = std::move(*opened);
    return {};
  }
  // REQUIRES: create() succeeded.
  const DirectoryHandle& handle() const { return *handle_; }
  // The name of `file` in it, relative to the store's directory.
  std::string name_of(const fs::path& file) const { return (fs::path(name_) / file.filename()).string(); }

 private:
  const OpenedDirectory& store_;
  std::string name_;
  fs::path path_;
  bool created_ = false;
  std::unique_ptr<DirectoryHandle> handle_;
};

void add_timings(WriteStats& ws, uint64_t total_ns, uint64_t locked_ns, uint64_t merge_ns, uint64_t publish_ns) {
  add(ws.compaction_total_ns, total_ns);
  add(ws.compaction_locked_ns, locked_ns);
  add(ws.compaction_merge_ns, merge_ns);
  add(ws.compaction_publish_ns, publish_ns);
}

}  // namespace

Result<CompactionReport> compact_impl(const CompactionContext& ctx) {
  const auto started = MonoClock::now();
  const fs::path& dir = ctx.config.path;
  CompactionReport report;

  // Capture.
  std::vector<SegmentHandle> sources;
  uint64_t first_staging_id = 0;
  std::set<uint64_t> input_ids;
  StagingDir staging(ctx.directory, fmt::format("{}{}-{}", kCompactStagingPrefix, ::getpid(), staging_counter++));
  {
    std::shared_lock lock(ctx.state_mu);
    if (ctx.state.segments->empty()) return report;
    ZK_CHECK(staging.create());
    for (const LiveSegment& s : *ctx.state.segments) {
      sources.push_back(s.reader);
      input_ids.insert(s.record.id);
    }
    first_staging_id = ctx.state.next_segment_id;
  }
  const uint64_t capture_ns = elapsed_ns(started);
  report.input_segments = sources.size();
  crash_park("ZELKOR_V2_COMPACT_PARK", dir, "in_io");

  // Merge, without locks.
  const auto merge_started = MonoClock::now();
  MergeSettings settings{ctx.config.target_block_size, ctx.config.compaction_target_bytes, first_staging_id};
  MergeResult merged = ZK_TRY(merge_segments(sources, staging.handle(), settings, ctx.cache, ctx.stats));
  report.output_segments = merged.outputs.size();
  report.entries_read = merged.entries_read;
  report.entries_written = merged.entries_written;
  report.distinct_replicas = merged.distinct_replicas;
  report.replica_probes = merged.replica_probes;
  crash_park("ZELKOR_V2_COMPACT_PARK", dir, "after_segment");
  const uint64_t merge_ns = elapsed_ns(merge_started);

  // Publish, under the write lock for the rest of the run.
  const auto publish_started = MonoClock::now();
  std::unique_lock appending(ctx.append_mu);
  std::unique_lock lock(ctx.state_mu);
  State& st = ctx.state;
  // Segments flushed while the merge ran are newer than all of its inputs:
  // they stay, as level 0, above its output. Only a run whose inputs are
  // no longer all live (another compaction replaced them) is discarded;
  // discarding every run a flush overtook would starve compaction under
  // steady writes.
  std::vector<LiveSegment> kept;  // the segments flushed during the merge
  {
    size_t live_inputs = 0;
    for (const LiveSegment& s : *st.segments) {
      if (input_ids.contains(s.record.id)) {
        ++live_inputs;
      } else {
        kept.push_back(s);
      }
    }
    if (live_inputs != input_ids.size()) {
      lock.unlock();
      report.discarded = true;
      add_timings(*ctx.write_stats, elapsed_ns(started), capture_ns + elapsed_ns(publish_started), merge_ns, 0);
      return report;
    }
  }

  std::map<uint64_t, uint64_t> final_ids;  // staging id -> segment id
  auto next = std::make_shared<SegmentSet>();
  for (const StagedSegment& out : merged.outputs) {
    const uint64_t id = st.next_segment_id++;
    const fs::path target = segment_path(dir, id);
    const std::string target_name = segment_file_name(id);
    ZK_CHECK(ctx.directory.check(target_name));
    // Within the directory held open, the staging directory being in it: a
    // store put at the old name never has a segment of its own replaced.
    if (auto moved = ctx.directory.handle().rename(staging.name_of(out.path), target_name); !moved) {
      return fail(FormatError::io(fmt::format("rename staged segment {} -> {}: {}", out.path.string(),
                                              target.string(), moved.error().text())));
    }
    final_ids[out.staging_id] = id;
    const SegmentSummary& s = out.summary;
    // Reopened under the final name, which its errors then carry and which a
    // later compaction deletes; through the directory held open, where the
    // rename put it.
    next->push_back({SegmentRecord{id, 1, s.min_key, s.max_key, s.seq_lo, s.seq_hi, s.entry_count, s.file_size,
                                  out.file_checksum},
                    ZK_TRY(open_segment(ctx.directory.handle(), target_name, ctx.cache, ctx.stats))});
  }
  const bool flushed_meanwhile = !kept.empty();
  for (LiveSegment& s : kept) next->push_back(std::move(s));

  std::map<ReplicaId, std::optional<SegmentLocation>> relocation;
  for (const auto& [replica, loc] : merged.relocation) {
    if (!loc) {
      relocation[ReplicaId{replica}] = std::nullopt;
      continue;
    }
    auto it = final_ids.find(loc->staging_id);
    if (it == final_ids.end()) {
      return fail(FormatError::corrupt(
          fmt::format("relocation names a staged segment id {} the remap lacks", loc->staging_id)));
    }
    relocation[ReplicaId{replica}] = SegmentLocation{it->second, loc->block, loc->entry};
  }

  GenerationChange change;
  change.segments = std::move(next);
  change.directory = [&](Directory& directory, uint64_t g) -> Status {
    auto placements = ZK_TRY(plan_relocations(directory, relocation, flushed_meanwhile ? &input_ids : nullptr));
    return publish_relocations(ctx.directory.handle(), g, directory, placements);
  };
  change.manifest_stage = "MANIFEST";
  change.after_directory = {{"ZELKOR_V2_COMPACT_PARK", "after_location"}};
  change.after_manifest = {{"ZELKOR_V2_COMPACT_PARK", "after_manifest"}};
  change.after_current = {{"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_PUBLISH"}, {"ZELKOR_V2_COMPACT_PARK", "after_current"}};
  change.committed = [&]() -> Status {
    // Only the files that were merged go, and none a snapshot is copying;
    // each through the directory held open, which is still this store's
    // should it be moved now.
    ZK_CHECK(ctx.directory.check("obsolete segments removal"));
    for (const SegmentHandle& seg : sources) {
      const fs::path& path = segment_reader_path(seg);
      const std::string name = path.filename().string();
      if (st.pinned.contains(name)) continue;
      if (auto removed = ctx.directory.handle().remove(name); !removed) {
        std::fprintf(stderr, "zelkor-v2: obsolete segment %s not removed: %s\n", path.string().c_str(),
                     removed.error().code == ENOENT ? "not found" : removed.error().text().c_str());
      }
    }
    return {};
  };
  GenerationPublished published = publish_generation(lock, ctx.directory, st, ctx.config.checkpoint_log_bytes,
                                                     *ctx.write_stats, std::move(change));
  if (!published.committed) return fail(std::move(published.status).error());
  const uint64_t level0_count = st.level0_count, level0_bytes = st.level0_bytes;
  lock.unlock();
  Result<CompactionReport> result = report;
  if (!published.status) result = fail(std::move(published.status).error());

  WriteStats& ws = *ctx.write_stats;
  set(ws.level0_bytes, level0_bytes);
  set(ws.level0_count, level0_count);
  set(ws.last_compaction_ms, elapsed_ms(started));
  const uint64_t publish_ns = elapsed_ns(publish_started);
  add_timings(ws, elapsed_ns(started), capture_ns + publish_ns, merge_ns, publish_ns);
  return result;
}

std::vector<uint64_t> orphan_segments(const DirectoryHandle& dir, std::span<const SegmentRecord> records) {
  std::set<uint64_t> named;
  for (const auto& r : records) named.insert(r.id);
  std::set<uint64_t> orphans;
  auto entries = dir.list();
  for (const DirEntry& e : entries ? *entries : std::vector<DirEntry>{}) {
    auto id = parse_generation_name(e.name, "SEGMENT-", ".seg");
    if (id && !named.contains(*id)) orphans.insert(*id);
  }
  return {orphans.begin(), orphans.end()};
}

std::vector<uint64_t> orphan_segments(const fs::path& dir, std::span<const SegmentRecord> records) {
  auto opened = file_system().open_directory(dir);
  if (!opened) return {};
  return orphan_segments(**opened, records);
}

}  // namespace zelkor::storage
