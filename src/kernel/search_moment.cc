#include "kernel/search_moment.h"

#include <algorithm>
#include <optional>

#include "kernel/kernel.h"
#include "model/event.h"

namespace zelkor::kernel {

model::Result<uint64_t> seq_at_walking_back(const Kernel& kernel, uint64_t stamp) {
  KnowledgeRepository& repo = kernel.repository();
  const auto head = ZK_TRY(repo.journal_head());
  if (!head) return uint64_t{0};
  if (head->commit_ts <= stamp) return head->seq;
  for (uint64_t seq = head->seq - 1; seq > 0; --seq) {
    const auto event = ZK_TRY(repo.get_event(seq));
    if (event && event->ts <= stamp) return seq;
  }
  return uint64_t{0};
}

model::Result<std::vector<model::KOID>> written_between(const Kernel& kernel, uint64_t after, uint64_t through) {
  std::vector<model::KOID> out;
  for (const model::KnowledgeEvent& e : ZK_TRY(kernel.repository().scan_events_after(after))) {
    if (e.seq > through) break;
    out.push_back(e.koid);
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

model::Result<uint64_t> seq_at(const Kernel& kernel, uint64_t stamp) {
  KnowledgeRepository& repo = kernel.repository();
  const auto head = ZK_TRY(repo.journal_head());
  if (!head) return uint64_t{0};
  if (head->commit_ts <= stamp) return head->seq;
  // Commits take their stamps and sequences in the same order under the
  // pipeline lock, so the stamps grow with the sequence: halving finds the
  // last one at or before `stamp` in a few reads, however old it is.
  uint64_t at_or_before = 0;  // 0: before the first commit
  uint64_t after = head->seq;
  while (after - at_or_before > 1) {
    const uint64_t mid = at_or_before + (after - at_or_before) / 2;
    const auto event = ZK_TRY(repo.get_event(mid));
    if (!event) return seq_at_walking_back(kernel, stamp);  // a gap in the journal: no order to halve by
    (event->ts <= stamp ? at_or_before : after) = mid;
  }
  return at_or_before;
}

model::Result<SearchMoment> SearchMoment::take(const Kernel& kernel, const SimilarityQuery& q,
                                               std::shared_ptr<index::IndexMaintainerApi> m) {
  SearchMoment moment;
  // A stamp of the caller's is held to the last completed commit: past it,
  // commits still under way would show as they complete, and the answer
  // would be of no one moment. Its journal sequence is found before the
  // guard is taken, so that an old stamp holds up neither the maintainer
  // nor the searches waiting behind it.
  std::optional<uint64_t> as_of;
  uint64_t as_of_seq = 0;
  if (q.context.as_of) {
    as_of = std::min(*q.context.as_of, kernel.snapshot());
    if (m) as_of_seq = ZK_TRY(seq_at(kernel, *as_of));
  }
  if (m) {
    // First the guard, then the stamp: the indexes then hold only commits
    // completed before the stamp was taken.
    if (index::IndexGuard* guard = m->guard()) moment.hold_ = std::shared_lock(*guard);
  }
  moment.stamp_ = as_of ? *as_of : kernel.snapshot();
  if (const auto& hook = kernel.tuning().after_stamp) hook(moment.stamp_);
  // Every object is judged as it stood at the stamp, by the rules then.
  moment.rules_ = ZK_TRY(kernel.rules_at(moment.stamp_));
  if (!m) return moment;
  moment.maintainer_ = std::move(m);
  moment.answering_ = true;
  if (as_of) {
    // A stamp of the caller's may lie before what the indexes applied:
    // they would then answer with objects as they stood later.
    const uint64_t applied = ZK_TRY(moment.maintainer_->status(kernel)).applied_seq;
    moment.answering_ = applied <= as_of_seq;
  }
  if (moment.answering_) moment.lag_ = ZK_TRY(moment.maintainer_->lag(kernel));
  return moment;
}

}  // namespace zelkor::kernel
