#include "storage/compaction_merge.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <unordered_set>

#include "storage/base/side_task.h"
#include "storage/segment/builder.h"
#include "storage/segment/merge_iterator.h"
#include "storage/segment/reader.h"

namespace zelkor::storage {

namespace {

// Groups up to this size are tested against a list of decided replica ids;
// larger ones against a hash set.
constexpr size_t kLinearSurvivalLimit = 64;
// Per-entry overhead of the output size estimate.
constexpr uint64_t kEntryEstimateOverhead = 17;

// Cuts the merged entries into output segments of about the target size.
// An output is written, synced and reopened on a task of its own while the
// merge fills the next one; at most one is in flight, so outputs keep their
// order and a failed write fails the run at the next cut or at the end.
class ChunkWriter {
 public:
  ChunkWriter(const DirectoryHandle& staging_dir, const MergeSettings& settings, std::shared_ptr<BlockCache> cache,
              std::shared_ptr<Stats> stats)
      : staging_dir_(staging_dir),
        settings_(settings),
        cache_(std::move(cache)),
        stats_(std::move(stats)),
        next_staging_id_(settings.first_staging_id),
        builder_(next_builder()) {}

  Status add(SegmentEntry e, std::vector<StagedSegment>& out) {
    const uint64_t size = e.key.size() + e.value.size() + kEntryEstimateOverhead;
    if (settings_.target_bytes != 0 && !builder_.empty() && estimate_ + size > settings_.target_bytes) {
      ZK_CHECK(publish(out));
    }
    // Once an entry with a replica id has been written, every later output
    // keeps the block versions that carry replica ids.
    if (e.replica != 0) replica_ids_ = true;
    estimate_ += size;
    builder_.add(std::move(e));
    return {};
  }

  Status finish(std::vector<StagedSegment>& out) {
    if (!builder_.empty()) ZK_CHECK(publish(out));
    return collect(out);
  }

 private:
  // One output being written; the task is the last member, so it is joined
  // before the rest goes.
  struct InFlight {
    InFlight(SegmentBuilder b, StagedSegment s) : builder(std::move(b)), staged(std::move(s)) {}
    SegmentBuilder builder;
    StagedSegment staged;
    Status status;
    std::optional<SideTask> task;
  };

  SegmentBuilder next_builder() {
    const uint64_t id = next_staging_id_;
    SegmentBuilderOptions options;
    options.target_block_size = settings_.target_block_size;
    return SegmentBuilder(options, staging_dir_, segment_file_name(id), "SEGMENT");
  }

  // Waits for the output in flight, then hands the filled builder to a task.
  Status publish(std::vector<StagedSegment>& out) {
    ZK_CHECK(collect(out));
    StagedSegment s;
    s.staging_id = next_staging_id_++;
    s.path = segment_path(staging_dir_.path(), s.staging_id);
    builder_.set_replica_ids(replica_ids_);
    estimate_ = 0;
    // Moving a builder keeps its entries in place: its views stay valid.
    in_flight_ = std::make_unique<InFlight>(std::exchange(builder_, next_builder()), std::move(s));
    InFlight& f = *in_flight_;
    f.task.emplace([this, &f] { f.status = write_output(f.builder, f.staged); });
    return {};
  }

  // Ends the output in flight, if any, and adds it to `out`.
  Status collect(std::vector<StagedSegment>& out) {
    if (!in_flight_) return {};
    in_flight_->task->join();
    const std::unique_ptr<InFlight> done = std::move(in_flight_);
    ZK_CHECK(done->status);
    out.push_back(std::move(done->staged));
    return {};
  }

  Status write_output(SegmentBuilder& builder, StagedSegment& s) const {
    auto published = builder.finish();
    if (!published) return common::fail(std::move(published).error());
    s.file_checksum = published->file_checksum;
    s.anchors = std::move(published->anchors);
    // The reader reports the same order for every run: ascending replica id.
    std::sort(s.anchors.begin(), s.anchors.end(),
              [](const SegmentAnchor& a, const SegmentAnchor& b) { return a.replica < b.replica; });
    s.reader = ZK_TRY(open_segment(staging_dir_, segment_file_name(s.staging_id), cache_, stats_));
    s.summary = summarize_segment(*s.reader);
    return {};
  }

  const DirectoryHandle& staging_dir_;
  MergeSettings settings_;
  std::shared_ptr<BlockCache> cache_;
  std::shared_ptr<Stats> stats_;
  uint64_t next_staging_id_ = 1;
  SegmentBuilder builder_;
  bool replica_ids_ = false;
  uint64_t estimate_ = 0;
  std::unique_ptr<InFlight> in_flight_;  // last: joined before the members its task uses go
};

}  // namespace

const std::filesystem::path& segment_reader_path(const SegmentHandle& seg) { return seg->path(); }

Result<MergeResult> merge_segments(const std::vector<SegmentHandle>& sources, const DirectoryHandle& staging_dir,
                                   const MergeSettings& settings, std::shared_ptr<BlockCache> cache,
                                   std::shared_ptr<Stats> stats) {
  MergeResult result;
  std::vector<std::unique_ptr<MergeSource>> inputs;
  inputs.reserve(sources.size());
  for (const auto& s : sources) inputs.push_back(segment_version_source(s));
  MergingIterator merged(std::move(inputs));
  ZK_CHECK(merged.seek(BytesView()));

  ChunkWriter writer(staging_dir, settings, std::move(cache), std::move(stats));
  std::set<uint64_t> replicas_met;
  std::vector<SegmentEntry> group;
  std::vector<uint64_t> decided_list;
  std::unordered_set<uint64_t> decided_set;
  while (merged.valid()) {
    // Every version of one key: seq descending, the newer source first.
    group.clear();
    do {
      group.push_back(merged.take());
      ++result.entries_read;
      ZK_CHECK(merged.next());
    } while (merged.valid() && merged.current().key == BytesView(group.front().key));

    for (const auto& e : group) {
      if (e.replica != 0) replicas_met.insert(e.replica);
    }

    // Keep the newest version of each replica (0 standing for plain data),
    // and none when that newest version is a tombstone.
    const bool linear = group.size() <= kLinearSurvivalLimit;
    decided_list.clear();
    decided_set.clear();
    for (auto& e : group) {
      bool decided = false;
      if (linear) {
        for (uint64_t id : decided_list) {
          ++result.replica_probes;
          if (id == e.replica) {
            decided = true;
            break;
          }
        }
        if (!decided) decided_list.push_back(e.replica);
      } else {
        ++result.replica_probes;
        decided = !decided_set.insert(e.replica).second;
      }
      if (decided || e.kind == kEntryDelete) continue;
      ZK_CHECK(writer.add(std::move(e), result.outputs));
      ++result.entries_written;
    }
  }
  ZK_CHECK(writer.finish(result.outputs));

  result.distinct_replicas = replicas_met.size();
  // Newest anchor per replica over all outputs; on equal sequence numbers
  // the earlier output keeps it.
  std::map<uint64_t, std::pair<uint64_t, StagedLocation>> best;
  for (const auto& out : result.outputs) {
    for (const auto& a : out.anchors) {
      auto it = best.find(a.replica);
      if (it == best.end() || a.seq > it->second.first) {
        best[a.replica] = {a.seq, StagedLocation{out.staging_id, a.block, a.entry}};
      }
    }
  }
  for (uint64_t replica : replicas_met) {
    auto it = best.find(replica);
    result.relocation[replica] =
        it == best.end() ? std::nullopt : std::optional<StagedLocation>(it->second.second);
  }
  return result;
}

}  // namespace zelkor::storage
