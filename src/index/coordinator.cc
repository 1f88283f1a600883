/*
 * Lists the objects a similarity search may consider and scores them one at a time from the store.
 * Listing narrows by type at most; `score_candidate` applies the snapshot, the read permission and
 * the whole scope, and appends to `out` only what passes. A candidate that drops out is a success
 * that adds nothing.
 */
#include "index/coordinator.h"

#include "kernel/kernel.h"
#include "kernel/repository.h"
#include "kernel/similarity_scope.h"
#include "model/scoring.h"

namespace zelkor::index {

model::Result<std::vector<Candidate>> list_candidates(const kernel::SimilarityScope* scope,
                                                      kernel::KnowledgeRepository& repo) {
  std::vector<Candidate> out;
  if (scope != nullptr && scope->type_name) {
    const auto koids = ZK_TRY(repo.scan_type(*scope->type_name));
    out.reserve(koids.size());
    for (const auto& koid : koids) {
      const auto head = ZK_TRY(repo.get_head(koid));
      // Only the KOID and lifecycle are set on this path; the full scan below also fills in
      // version and commit time.
      if (head) out.push_back({.koid = koid, .lifecycle = head->lifecycle});
    }
    return out;
  }
  const auto heads = ZK_TRY(repo.scan_heads());
  out.reserve(heads.size());
  for (const auto& h : heads) {
    out.push_back({.koid = h.koid, .version = h.head.version, .commit_ts = h.head.commit_ts,
                   .lifecycle = h.head.lifecycle});
  }
  return out;
}

model::Result<void> score_candidate(const kernel::Kernel& kernel, const model::KOID& koid, bool deleted,
                                    const ScoringContext& ctx, std::vector<ScoredCandidate>& out) {
  if (deleted) return {};
  const auto prefix = kernel::version_prefix(koid);
  const auto bound = kernel::version_key(koid, ctx.snapshot);
  // The prefix keeps the search to this object's keys, so an object with no version by the
  // snapshot gives no row instead of a neighbour's.
  const auto row = ZK_TRY(kernel.store()->predecessor(prefix, bound));
  if (!row) return {};
  const ScoringRecord rec = ZK_TRY(read_scoring_record(koid, row->second, ctx.filter_props));
  // An unset `may_read` refuses every object.
  if (!ctx.may_read || !ctx.may_read(koid, rec)) return {};
  if (ctx.scope != nullptr) {
    if (ctx.scope->type_name && *ctx.scope->type_name != rec.type_name) return {};
    for (const auto& [name, want] : ctx.scope->filters) {
      auto it = rec.properties.find(name);
      if (it == rec.properties.end() || !(it->second == want)) return {};
    }
  }
  // A missing vector on either side leaves the score at 0, and the candidate is still appended.
  float score = 0.0f;
  if (ctx.query_vector && rec.embedding) score = model::cosine(*ctx.query_vector, *rec.embedding);
  out.push_back({koid, score});
  return {};
}

}  // namespace zelkor::index
