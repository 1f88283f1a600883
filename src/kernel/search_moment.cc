#include "kernel/search_moment.h"

#include <algorithm>

#include "kernel/kernel.h"
#include "model/event.h"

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

model::Result<SearchMoment> SearchMoment::take(const Kernel& kernel, const SimilarityQuery& q,
                                               std::shared_ptr<index::IndexMaintainerApi> m) {
  SearchMoment moment;
  if (m) {
    // First the guard, then the stamp: the indexes then hold only commits
    // completed before the stamp was taken.
    if (index::IndexGuard* guard = m->guard()) moment.hold_ = std::shared_lock(*guard);
  }
  moment.stamp_ = q.context.as_of ? *q.context.as_of : kernel.snapshot();
  if (const auto& hook = kernel.tuning().after_stamp) hook(moment.stamp_);
  // Every object is judged as it stood at the stamp, by the rules then.
  moment.rules_ = ZK_TRY(kernel.rules_at(moment.stamp_));
  if (!m) return moment;
  moment.maintainer_ = std::move(m);
  moment.answering_ = true;
  if (q.context.as_of) {
    // A stamp of the caller's may lie before what the indexes applied:
    // they would then answer with objects as they stood later.
    const uint64_t applied = ZK_TRY(moment.maintainer_->status(kernel)).applied_seq;
    moment.answering_ = applied <= ZK_TRY(seq_at(kernel, moment.stamp_));
  }
  if (moment.answering_) moment.lag_ = ZK_TRY(moment.maintainer_->lag(kernel));
  return moment;
}

}  // namespace zelkor::kernel
