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
    // A request the directory would refuse, or whose frame cannot be
    // encoded, fails alone and is never logged. The others' frames go to
    // the log in one append and one fsync; a failure takes them all out
    // again, so no batch of a failed group can reappear.
    DirectoryMergeCheck check(state_.directory);
    std::vector<size_t> logged;
    Bytes frames;
    for (size_t i = 0; i < group.size(); ++i) {
      if (auto admitted = check.admit(group[i].ops); !admitted) {
        out.results.push_back(common::fail(std::move(admitted).error()));
        continue;
      }
      auto frame = encode_frame(state_.next_seq, group[i].ops);
      if (!frame) {
        out.results.push_back(common::fail(std::move(frame).error()));
        continue;
      }
      out.results.push_back(state_.next_seq++);
      logged.push_back(i);
      frames += *frame;
    }
    Status appended = logged.empty() ? Status{} : append_and_sync(frames, false);
    crash_park("ZELKOR_V2_GROUP_PARK", config_.path, "after_fsync");
    for (size_t i : logged) {
      if (!appended) {
        out.results[i] = common::fail(appended.error());
      } else if (auto s = apply_batch(state_, *out.results[i], group[i].ops); !s) {
        out.results[i] = common::fail(std::move(s).error());
      }
    }
    flush_due = !logged.empty() && appended && state_.active.bytes() >= config_.memtable_flush_bytes;
  }
  // As on the per-write path, the batches are committed once logged and
  // applied; a failed flush is recorded, not reported to their writers.
  if (flush_due) {
    if (auto flushed = flush(); !flushed) record_background_error(flushed.error());
  }
  return out;
}

}  // namespace zelkor::storage
