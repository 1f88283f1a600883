// The engine's side of compaction scheduling: the trigger after every write,
// the back-pressure hold after it, the explicit compaction and the
// compactor thread's start.

#include <mutex>
#include <shared_mutex>

#include "storage/compaction_scheduler.h"
#include "storage/db.h"

namespace zelkor::storage {

using common::fail;

// The context holds references to this Db's own members, so a run using it must end before the Db
// is destroyed.
CompactionContext Db::compaction_context() {
  return CompactionContext{config_, *directory_, append_mu_, state_mu_, state_, cache_, stats_, write_stats_};
}

TriggerInputs Db::trigger_inputs() const {
  std::shared_lock lock(state_mu_);
  return TriggerInputs{state_.segments->size(), state_.level0_count, state_.level0_bytes,
                       state_.compacted_bytes};
}

Result<CompactionReport> Db::compact() {
  // With fewer than two segments there is nothing to merge, and the caller gets the all-zero
  // report.
  if (trigger_inputs().segment_count < 2) return CompactionReport{};
  return compact_impl(compaction_context());
}

void Db::start_compactor() {
  // Leaves compactor_ null; with background compaction off, maybe_compact then merges on the
  // calling thread.
  if (!config_.background_compaction || config_.compaction_trigger == 0) return;
  TriggerSettings settings{config_.compaction_trigger, config_.compaction_ratio,
                           config_.compaction_backpressure_bytes};
  Compactor::Hooks hooks{[this] { return trigger_inputs(); },
                         [this] { return compact_impl(compaction_context()); }};
  compactor_ = std::make_unique<Compactor>(settings, std::move(hooks), write_stats_);
}

bool Db::compaction_pending() const { return compactor_ && compactor_->signal().pending(); }

void Db::hold_back_writer() {
  // Pending is tested again because the run may have ended since write_ops sampled it; a null
  // compactor_ reads as not pending.
  if (compaction_pending()) compactor_->hold_back(trigger_inputs());
}

Status Db::maybe_compact() {
  if (config_.compaction_trigger == 0) return {};
  const TriggerInputs in = trigger_inputs();
  set(write_stats_->level0_bytes, in.level0_bytes);
  set(write_stats_->level0_count, in.level0_count);
  const TriggerSettings settings{config_.compaction_trigger, config_.compaction_ratio,
                                 config_.compaction_backpressure_bytes};
  // With trigger 4 and ratio 2, four level-0 segments totalling 40 MiB do not compact against 100
  // MiB in level 1; 50 MiB would.
  if (!compaction_trigger_holds(settings, in)) return {};
  if (compactor_) {
    compactor_->request();
    return {};
  }
  if (config_.background_compaction) return {};  // the compactor is shut down
  // Runs inline, once: a discarded result is not retried here, and write_ops records an error
  // instead of failing the committed write.
  auto report = compact();
  if (!report) return fail(std::move(report).error());
  return {};
}

}  // namespace zelkor::storage
