#include "kernel/search_moment.h"

#include "kernel/kernel.h"

namespace zelkor::kernel {

model::Result<uint64_t> seq_at(const Kernel& kernel, uint64_t stamp) {
  KnowledgeRepository& repo = kernel.repository();
  const auto head = ZK_TRY(repo.journal_head());
  if (!head) return uint64_t{0};
  if (head->commit_ts <= stamp) return head->seq;
  // Walked back from the head: a stamp the indexes passed lies, as a rule,
  // a few commits back.
  for (uint64_t seq = head->seq - 1; seq > 0; --seq) {
    const auto event = ZK_TRY(repo.get_event(seq));
    if (event && event->ts <= stamp) return seq;
  }
  return uint64_t{0};
}

namespace {

// The commit stamp of journal sequence `seq`: 0 before the first commit,
// none when the journal holds no such event.
model::Result<std::optional<uint64_t>> commit_stamp(const Kernel& kernel, uint64_t seq) {
  if (seq == 0) return std::optional<uint64_t>(0);
  auto& last = kernel.coordinator_slot().last_commit;
  {
    std::lock_guard lock(last.mu);
    if (last.seq == seq) return std::optional<uint64_t>(last.ts);
  }
  const auto event = ZK_TRY(kernel.repository().get_event(seq));
  if (!event) return std::optional<uint64_t>();
  std::lock_guard lock(last.mu);
  last.seq = seq;
  last.ts = event->ts;
  return std::optional<uint64_t>(event->ts);
}

// Whether the state as of `stamp` is the state after journal sequence
// `seq`: its commit at or before the stamp, the next one after it.
model::Result<bool> state_at_is(const Kernel& kernel, uint64_t seq, uint64_t stamp) {
  const auto at = ZK_TRY(commit_stamp(kernel, seq));
  if (!at || *at > stamp) return false;
  const auto next = ZK_TRY(kernel.repository().get_event(seq + 1));
  return !next || next->ts > stamp;
}

}  // namespace

model::Result<SearchMoment> SearchMoment::take(const Kernel& kernel, const SimilarityQuery& q,
                                               std::shared_ptr<index::IndexMaintainerApi> m) {
  SearchMoment moment;
  std::optional<uint64_t> whole;
  if (m) {
    // First the guard: the indexes then stay as they are while the search
    // reads them, holding only commits completed before its stamp.
    if (index::IndexGuard* guard = m->guard()) moment.hold_ = std::shared_lock(*guard);
    whole = m->whole_through();
  }
  std::optional<uint64_t> stamp = q.context.as_of;
  if (!stamp && whole) {
    // The state the indexes hold: the journal head once they caught up,
    // else the head less the lag. Reading objects at a later stamp would
    // mix their later versions with the indexes' earlier hits.
    stamp = ZK_TRY(commit_stamp(kernel, *whole));
    if (!stamp) whole.reset();
  }
  moment.stamp_ = stamp ? *stamp : kernel.snapshot();
  if (const auto& hook = kernel.tuning().after_stamp) hook(moment.stamp_);
  // Every object is judged as it stood at the stamp, by the rules then.
  moment.rules_ = ZK_TRY(kernel.rules_at(moment.stamp_));
  if (!m) return moment;
  moment.maintainer_ = std::move(m);
  moment.answering_ = true;
  if (q.context.as_of) {
    if (whole) {
      // Only indexes that hold exactly the commits up to the caller's
      // stamp answer as of it.
      moment.answering_ = ZK_TRY(state_at_is(kernel, *whole, moment.stamp_));
    } else {
      // Indexes that cannot tell what they hold whole: they may not have
      // applied a commit after the stamp.
      const uint64_t applied = ZK_TRY(moment.maintainer_->status(kernel)).applied_seq;
      moment.answering_ = applied <= ZK_TRY(seq_at(kernel, moment.stamp_));
    }
  }
  if (moment.answering_) {
    moment.seq_ = whole;
    moment.lag_ = ZK_TRY(moment.maintainer_->lag(kernel));
  }
  return moment;
}

}  // namespace zelkor::kernel
