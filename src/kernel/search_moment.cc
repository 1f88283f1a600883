#include "kernel/search_moment.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kernel/kernel.h"
#include "model/event.h"

namespace zelkor::kernel {

using model::KOID;

CarriedKoids::CarriedKoids(std::vector<KOID> ascending) {
  if (!ascending.empty()) base_ = std::make_shared<const std::vector<KOID>>(std::move(ascending));
}

bool CarriedKoids::contains(const KOID& koid) const {
  if (std::ranges::binary_search(added(), koid)) return true;
  return std::ranges::binary_search(base(), koid) && !std::ranges::binary_search(removed(), koid);
}

CarriedKoids::Iterator CarriedKoids::begin() const {
  const auto b = base(), r = removed(), a = added();
  return Iterator(b.data(), b.data() + b.size(), r.data(), r.data() + r.size(), a.data(), a.data() + a.size());
}

CarriedKoids::Iterator CarriedKoids::end() const {
  const auto b = base(), r = removed(), a = added();
  const KOID* b_end = b.data() + b.size();
  const KOID* r_end = r.data() + r.size();
  const KOID* a_end = a.data() + a.size();
  return Iterator(b_end, b_end, r_end, r_end, a_end, a_end);
}

CarriedKoids CarriedKoids::carried(std::span<const KOID> leaving, std::span<const KOID> joining) const {
  // A KOID both leaving and joining stays as it is.
  std::vector<KOID> out, in;
  std::ranges::set_difference(leaving, joining, std::back_inserter(out));
  std::ranges::set_difference(joining, leaving, std::back_inserter(in));
  if (out.empty() && in.empty()) return *this;
  // Taken out: put in since the base, else taken out of the base. Put in:
  // taken out of the base before, else new to it.
  std::vector<KOID> in_base, new_to_base;
  for (const KOID& koid : in) {
    (std::ranges::binary_search(base(), koid) ? in_base : new_to_base).push_back(koid);
  }
  auto delta = std::make_shared<Delta>();
  std::vector<KOID> kept_added, out_of_base;
  std::ranges::set_difference(added(), out, std::back_inserter(kept_added));
  std::ranges::set_difference(out, added(), std::back_inserter(out_of_base));
  std::ranges::merge(kept_added, new_to_base, std::back_inserter(delta->added));
  std::vector<KOID> kept_removed;
  std::ranges::set_difference(removed(), in_base, std::back_inserter(kept_removed));
  std::ranges::merge(kept_removed, out_of_base, std::back_inserter(delta->removed));
  const size_t changed = delta->added.size() + delta->removed.size();
  if (changed == 0) return CarriedKoids(base_, nullptr);
  const CarriedKoids next(base_, std::move(delta));
  if (changed <= delta_most(base_size())) return next;
  // Folded: a new base holds every KOID, with no change since.
  return CarriedKoids(std::vector<KOID>(next.begin(), next.end()));
}

CarriedListing CarriedListing::carried(std::span<const KOID> written, const std::vector<bool>& listed_now) const {
  // A written KOID is flipped where its answer now differs from the made
  // listing's; every other keeps its flip.
  std::vector<KOID> now_flipped;
  for (size_t i = 0; i < written.size(); ++i) {
    if (listed_now[i] != made_->listed(written[i])) now_flipped.push_back(written[i]);
  }
  auto flips = std::make_shared<std::vector<KOID>>();
  std::vector<KOID> kept;
  if (flips_) std::ranges::set_difference(*flips_, written, std::back_inserter(kept));
  std::ranges::merge(kept, now_flipped, std::back_inserter(*flips));
  CarriedListing out(made_);
  if (!flips->empty()) {
    out.flipped_ = std::make_shared<const EntryListing>(EntryListing::holding(*flips, true));
    out.flips_ = std::move(flips);
  }
  return out;
}

std::shared_ptr<const ReadView> read_view(const Kernel& kernel, const RulesAt& rules, const Subject& subject) {
  if (!rules.generation) return std::make_shared<const ReadView>(rules.rules->read_view(subject));
  ReadViews& views = kernel.coordinator_slot().views;
  const auto mine = [&](const ReadViews::Drawn& d) { return d.subject == subject; };
  {
    std::lock_guard lock(views.mu);
    if (views.generation == *rules.generation) {
      if (const ReadViews::Drawn* d = views.drawn.find(mine)) return d->view;
    }
  }
  // Drawn outside the lock: the role graph and every policy are walked.
  auto view = std::make_shared<const ReadView>(rules.rules->read_view(subject));
  std::lock_guard lock(views.mu);
  // A generation's rules never change, and a later generation's views
  // replace an earlier one's; views of an earlier one are not kept.
  if (*rules.generation > views.generation) {
    views.drawn = {};
    views.generation = *rules.generation;
  }
  if (views.generation == *rules.generation) views.drawn.keep({.subject = subject, .view = view}, mine);
  return view;
}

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

model::Result<std::vector<model::KOID>> written_between(const Kernel& kernel, uint64_t a, uint64_t b) {
  std::vector<model::KOID> out;
  const uint64_t from = std::min(a, b);
  const uint64_t to = std::max(a, b);
  if (from == to) return out;
  for (const model::KnowledgeEvent& e : ZK_TRY(kernel.repository().scan_events_after(from))) {
    if (e.seq > to) break;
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

}  // namespace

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
  // What the indexes hold whole, where its commit stamp is found.
  std::optional<uint64_t> whole;
  auto moment_stamp = [&](std::optional<uint64_t> held_whole) -> model::Result<uint64_t> {
    whole = held_whole;
    if (as_of) return *as_of;
    if (whole) {
      // The state the indexes hold: the journal head once they caught up,
      // else the head less the lag. Reading objects at a later stamp would
      // mix their later versions with the indexes' earlier hits.
      if (const auto stamp = ZK_TRY(commit_stamp(kernel, *whole))) return *stamp;
      whole.reset();
    }
    return kernel.snapshot();
  };
  moment.hold_ = ZK_TRY(IndexHold::take(kernel, m.get(), moment_stamp));
  // Every object is judged as it stood at the stamp, by the rules then.
  moment.rules_ = ZK_TRY(kernel.rules_at(moment.stamp()));
  if (!m) return moment;
  moment.maintainer_ = std::move(m);
  moment.answering_ = true;
  if (as_of) {
    // Only indexes that hold exactly the commits up to the caller's stamp
    // answer as of it; indexes that cannot tell what they hold whole answer
    // only when they have applied no commit after it.
    if (whole) {
      moment.answering_ = *whole == as_of_seq;
    } else {
      moment.answering_ = ZK_TRY(moment.maintainer_->status(kernel)).applied_seq <= as_of_seq;
    }
  }
  if (moment.answering_) {
    moment.seq_ = whole;
    moment.lag_ = ZK_TRY(moment.maintainer_->lag(kernel));
  }
  return moment;
}

}  // namespace zelkor::kernel
