// The engine's side of group commit: numbering, logging and applying one
// group under the engine's locks, on the commit-writer thread.

#include <mutex>

#include <fmt/format.h>

#include "storage/db.h"
#include "storage/group_commit.h"

namespace zelkor::storage {

using common::fail;

Result<CommitWriter> Db::writer() {
  if (!committer_) {
    return fail(FormatError::invalid("writer handles require DurabilityMode::GroupCommit"));
  }
  return CommitWriter(committer_->queue(), write_stats_);
}

void Db::start_commit_writer() {
  if (config_.durability != DurabilityMode::GroupCommit) return;
  GroupLimits limits{config_.group_commit_max_ops, config_.group_commit_max_bytes, config_.group_commit_window};
  committer_ = std::make_unique<GroupCommitter>(
      limits, [this](std::span<const CommitRequest> group) { return commit_group(group); }, write_stats_,
      config_.path);
}

GroupOutcome Db::commit_group(std::span<const CommitRequest> group) {
  GroupOutcome out;
  bool flush_due = false;
  {
    std::unique_lock lock(state_mu_);
    // All frames go to the log in one append and one fsync; a failure takes
    // them all out again, so no batch of a failed group can reappear.
    Bytes frames;
    for (const CommitRequest& r : group) {
      const uint64_t seq = state_.next_seq++;
      auto frame = encode_frame(seq, r.ops);
      if (!frame) {
        out.error = std::move(frame).error();
        break;
      }
      out.seqs.push_back(seq);
      frames += *frame;
    }
    if (!out.error) {
      if (auto s = append_and_sync(frames, false); !s) out.error = s.error();
    }
    crash_park("ZELKOR_V2_GROUP_PARK", config_.path, "after_fsync");
    if (!out.error) {
      for (size_t i = 0; i < out.seqs.size(); ++i) {
        if (auto s = apply_batch(state_, out.seqs[i], group[i].ops); !s) out.error = s.error();
      }
      flush_due = !out.error && state_.active.bytes() >= config_.memtable_flush_bytes;
    }
  }
  // As on the per-write path, the batches are committed once logged and
  // applied; a failed flush is recorded, not reported to their writers.
  if (flush_due) {
    if (auto flushed = flush(); !flushed) record_background_error(flushed.error());
  }
  return out;
}

}  // namespace zelkor::storage
