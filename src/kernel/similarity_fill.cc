// The fill: the objects that score 0, after every positive score, in KOID
// order, as many as the best k still lack.

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "kernel/similarity_fast.h"

namespace zelkor::kernel::similarity {

using model::KnowledgeObject;
using Mode = SimilarityFusion::Mode;

// Appends to `out`, up to k results in all, the candidates of the listing
// in KOID order that no half ranked (`ranked`), each scoring `zero`: the
// objects that score 0 in the full path, ranked after every positive score.
// Only as much of the listing is read as it takes to pass enough: the
// type's kept list under a scope type, else the heads a chunk at a time.
Result<void> fill_zeros(const SearchContext& c, const std::unordered_set<KOID, KoidHash>& ranked, float zero,
                        std::vector<ScoredKO>& out) {
  auto take = [&](const KOID& koid, model::LifecycleState state, uint64_t commit_ts) -> Result<void> {
    auto v = ZK_TRY(c.verify_listed(koid, state, commit_ts));
    if (v.listed && v.valid) out.push_back({.ko = std::move(*v.ko), .index_lag = c.lag, .score = zero});
    return {};
  };
  KnowledgeRepository& repo = c.kernel.repository();
  if (c.scope != nullptr && c.scope->type_name) {
    const TypeLists::List list = ZK_TRY(c.kernel.type_koids(*c.scope->type_name));
    for (const auto& koid : *list) {
      if (out.size() >= c.q.k) break;
      if (ranked.contains(koid)) continue;
      // Through the head cache, as a hit's head is read: most heads are
      // found there rather than read from the store.
      const auto head = ZK_TRY(c.cached_head(koid));
      if (!head) continue;
      ZK_CHECK(take(koid, head->deleted ? model::LifecycleState::Deleted : model::LifecycleState::Active,
                    head->commit_ts));
    }
    return {};
  }
  // The first chunk holds what is wanted and the ranked objects it may
  // meet, when they are few (each head read costs about what a small
  // search's fixed work does), or twice what is wanted and a few more. The
  // chunks double while too few pass (a subject who reads little).
  constexpr size_t kFirstChunk = 32;
  const size_t most = std::max<size_t>(c.kernel.tuning().fill_chunk_most.load(std::memory_order_relaxed), 1);
  const uint64_t wanted = c.q.k - std::min<uint64_t>(c.q.k, out.size());
  const size_t first = std::clamp<uint64_t>(wanted, 1, most);
  size_t chunk = std::min(first + std::min(ranked.size(), first + kFirstChunk), most);
  KOID from;  // all zero: the first KOID there can be
  while (out.size() < c.q.k) {
    const auto heads = ZK_TRY(repo.scan_heads_from(from, chunk));
    for (const auto& h : heads) {
      if (out.size() >= c.q.k) break;
      if (!ranked.contains(h.koid)) ZK_CHECK(take(h.koid, h.head.lifecycle, h.head.commit_ts));
    }
    if (heads.size() < chunk) break;
    // On from the KOID after the last one read.
    auto after = koid_after(heads.back().koid);
    if (!after) break;  // the last KOID there can be
    from = *after;
    chunk = std::min(chunk * 2, most);
  }
  return {};
}


}  // namespace zelkor::kernel::similarity
