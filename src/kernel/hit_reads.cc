#include "kernel/hit_reads.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "kernel/remember.h"
#include "kernel/search_moment.h"
#include "kernel/similarity.h"
#include "kernel/type_scan_check.h"
#include "model/scoring.h"

namespace zelkor::kernel {

using model::KnowledgeObject;

Result<std::vector<std::optional<KnowledgeObject>>> listed_where(const Kernel& kernel, const Subject& subject,
                                                                std::string_view type_name,
                                                                std::span<const KOID> koids,
                                                                const Kernel::TypeScanRead& read, bool type_listed) {
  std::vector<std::optional<KnowledgeObject>> out(koids.size());
  // Type rows, heads and versions all sort by KOID: read in that order,
  // each ordered reader walks every segment forward once for the batch.
  std::vector<size_t> order(koids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](size_t a, size_t b) { return koids[a] < koids[b]; });
  std::vector<Bytes> keys;
  std::vector<size_t> at;  // positions in `koids`, in key order, still in the running
  if (type_listed) {
    at = std::move(order);
  } else {
    // The type index's rows first: a scan of the type visits only what it lists.
    keys.reserve(order.size());
    for (size_t i : order) keys.push_back(type_key(type_name, koids[i]));
    const auto types = kernel.store()->ordered_reads();
    const auto type_rows = ZK_TRY(types->get(keys));
    for (size_t j = 0; j < order.size(); ++j) {
      if (type_rows[j]) at.push_back(order[j]);
    }
  }
  // The version each head names: from the head cache where it holds the
  // head (never older than the store's), else from the head row.
  std::vector<std::optional<uint64_t>> stamps(at.size());
  std::vector<size_t> unknown;  // positions in `at` whose head is read
  const HeadCache& cache = kernel.coordinator_slot().heads;
  for (size_t j = 0; j < at.size(); ++j) {
    if (auto e = cache.find(koids[at[j]])) {
      // A forgotten object's head names its deleted version, which no scan keeps.
      if (!e->deleted) stamps[j] = e->commit_ts;
    } else {
      unknown.push_back(j);
    }
  }
  keys.resize(unknown.size());
  for (size_t u = 0; u < unknown.size(); ++u) set_head_key(keys[u], koids[at[unknown[u]]]);
  const auto heads = kernel.store()->ordered_reads();
  const auto head_rows = ZK_TRY(heads->get(keys));
  for (size_t u = 0; u < unknown.size(); ++u) {
    if (head_rows[u]) stamps[unknown[u]] = ZK_TRY(decode_head(*head_rows[u])).commit_ts;
  }
  std::vector<size_t> headed;
  keys.resize(at.size());
  for (size_t j = 0; j < at.size(); ++j) {
    if (!stamps[j]) continue;
    set_version_key(keys[headed.size()], koids[at[j]], *stamps[j]);
    headed.push_back(at[j]);
  }
  keys.resize(headed.size());
  const auto versions = kernel.store()->ordered_reads();
  const auto values = ZK_TRY(versions->get(keys));
  TypeScanCheck check(type_name, read);
  for (size_t j = 0; j < headed.size(); ++j) {
    if (!values[j]) continue;
    const size_t i = headed[j];
    auto may_read = [&](const std::optional<std::string>& tenant, std::string_view owner,
                        std::span<const model::AclEntry> acl) -> Result<bool> {
      auto allowed = kernel.authorize(subject, tenant, koids[i], owner, acl, type_name, model::Action::Read);
      if (allowed) return true;
      if (allowed.error().code() == model::ErrorCode::AccessDenied) return false;
      return std::unexpected(allowed.error());
    };
    if (!ZK_TRY(check.passes(*values[j], may_read))) continue;
    ZK_CHECK(check.keep_into(*values[j], out[i].emplace()));
  }
  return out;
}

Result<std::expected<HeldTextIndex, HeldTextIndex::Refusal>> HeldTextIndex::take(const Kernel& kernel) {
  using Taken = std::expected<HeldTextIndex, Refusal>;
  HeldTextIndex held;
  held.kernel_ = &kernel;
  held.slot_ = std::shared_lock(kernel.coordinator_slot().mu);
  const auto& coordinator = kernel.coordinator_slot().coordinator;
  held.maintainer_ = coordinator ? coordinator->maintainer() : nullptr;
  if (!held.maintainer_) return Taken(std::unexpected(Refusal::Absent));
  // Read under the guard, the head has no commit after it in the index.
  std::optional<uint64_t> whole;
  auto head_stamp = [&](std::optional<uint64_t> held_whole) -> Result<uint64_t> {
    whole = held_whole;
    const auto head = ZK_TRY(kernel.repository().journal_head());
    if (!head) return uint64_t{0};
    held.seq_ = head->seq;
    return head->commit_ts;
  };
  held.hold_ = ZK_TRY(IndexHold::take(kernel, held.maintainer_.get(), head_stamp));
  held.text_ = held.maintainer_->text();
  if (!held.text_ || !held.maintainer_->lag(kernel)) return Taken(std::unexpected(Refusal::Absent));
  if (!whole || *whole > held.seq_ || held.seq_ - *whole > kCarriedCommitsMost) {
    return Taken(std::unexpected(Refusal::Behind));
  }
  if (*whole < held.seq_) held.written_ = ZK_TRY(written_between(kernel, *whole, held.seq_));
  return Taken(std::move(held));
}

Result<HitWalk> HeldTextIndex::walk(const std::string& text, const HitVisit& visit, HitCover* cover) const {
  const model::TokenSet tokens = model::tokenize(text);
  // The objects whose entries may be of older versions, scored as they
  // stand at the head, in the walk's order. The maintainer indexes every
  // object but the catalog's.
  std::vector<index::TextHit> fresh;
  KnowledgeRepository& repo = kernel_->repository();
  for (const KOID& koid : written_) {
    const auto at = ZK_TRY(repo.get_version_at(koid, hold_.stamp()));
    if (!at || at->object.lifecycle == model::LifecycleState::Deleted) continue;
    if (is_reserved_type(at->object.metadata.type_name)) continue;
    const float score = model::jaccard(tokens, model::tokenize(model::ko_text(at->object)));
    if (score > 0.0f) fresh.push_back({.koid = koid, .score = score});
  }
  std::ranges::sort(fresh, [](const index::TextHit& a, const index::TextHit& b) {
    return scored_before(a.score, a.koid, b.score, b.koid);
  });
  if (cover != nullptr) {
    cover->head.reset();
    // The index's scan finds every holder among the objects it holds as
    // they stand at the head; `fresh` holds every other holder.
    if (!is_reserved_type(cover->type_name) && text_->finds_every_holder(tokens)) cover->head = seq_;
  }
  auto scan = text_->scan(tokens);
  if (!scan || !*scan) return HitWalk::Unavailable;
  std::unordered_set<KOID> seen;
  std::optional<index::TextHit> last;
  size_t next_fresh = 0;
  for (;;) {
    auto hit = (*scan)->next();
    if (!hit) return HitWalk::Unavailable;
    if (!*hit) break;
    const index::TextHit& h = **hit;
    const bool ordered = !last || h.score < last->score || (h.score == last->score && last->koid < h.koid);
    if (!std::isfinite(h.score) || !(h.score > 0.0f) || !ordered || !seen.insert(h.koid).second) {
      return HitWalk::Unavailable;
    }
    last = h;
    // Its entry may be of an older version: `fresh` scores it.
    if (std::ranges::binary_search(written_, h.koid)) continue;
    for (; next_fresh < fresh.size() && scored_before(fresh[next_fresh].score, fresh[next_fresh].koid, h.score, h.koid);
         ++next_fresh) {
      if (!ZK_TRY(visit(fresh[next_fresh].koid, fresh[next_fresh].score))) return HitWalk::Stopped;
    }
    if (!ZK_TRY(visit(h.koid, h.score))) return HitWalk::Stopped;
  }
  for (; next_fresh < fresh.size(); ++next_fresh) {
    if (!ZK_TRY(visit(fresh[next_fresh].koid, fresh[next_fresh].score))) return HitWalk::Stopped;
  }
  return HitWalk::Exhausted;
}

}  // namespace zelkor::kernel
