#pragma once
// Inside the kernel's similarity search: what its paths share, and the
// literal algorithm (every candidate read, both index searches asked for
// every hit) that each faster path must agree with bit for bit. The literal
// algorithm stays callable so that tests can compare the two.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "index_api/index.h"
#include "kernel/kernel.h"
#include "kernel/search_moment.h"

namespace zelkor::kernel::similarity {

// The most objects a search scores instead of walking.
inline constexpr size_t kReachMost = 4096;

// "All" hits of an index search.
inline constexpr size_t kAll = std::numeric_limits<size_t>::max();

// An index's hits by KOID; a later hit of one KOID replaces an earlier one.
using HitMap = std::map<model::KOID, float>;

// Whether `ko` passes the scope's type name and property filters.
bool in_scope(const SimilarityScope* scope, const model::KnowledgeObject& ko);

// By the rules of the search's stamp: a refusal leaves the object out
// (false); any other failure of the decision ends the search.
model::Result<bool> readable(const AuthManager& rules, const Subject& subject, const model::KnowledgeObject& ko);

// Whether a version read as of the search's stamp stands for a live object
// then: an object forgotten at or before the stamp is out, one forgotten
// after it is in.
inline bool live(const model::KnowledgeObject& ko) { return ko.lifecycle != model::LifecycleState::Deleted; }

// Whether an object whose head (a forget when `deleted`, stamped
// `head_ts`) is that of a forget by the stamp: it has no live version as of
// the stamp, since an object is never remembered again once forgotten, and
// needs no version read. One forgotten after the stamp is judged by its
// version then.
inline bool forgotten_by(bool deleted, uint64_t head_ts, uint64_t stamp) { return deleted && head_ts <= stamp; }

// The fused score of one object from its halves, for every mode but Rrf.
// Every path computes it through this one expression, so equal halves give
// equal bits.
inline float fuse(const SimilarityFusion& f, float v, float t) {
  switch (f.mode) {
    case SimilarityFusion::Mode::VectorOnly: return v;
    case SimilarityFusion::Mode::TextOnly: return t;
    case SimilarityFusion::Mode::Weighted: return f.wv * v + f.wt * t;
    case SimilarityFusion::Mode::Rrf: break;
  }
  return 0.0f;
}

// RRF: the term of a 0-based position among a half's positive scores.
inline float rrf_base(uint32_t k0) { return static_cast<float>(k0) + 1.0f; }
inline float rrf_term(uint64_t pos, float base) { return 1.0f / (static_cast<float>(pos) + base); }
// The RRF score from the positions in the vector and the text half; the
// vector term is added first.
inline float rrf_score(std::optional<uint64_t> rank_v, std::optional<uint64_t> rank_t, float base) {
  float score = 0.0f;
  if (rank_v) score += rrf_term(*rank_v, base);
  if (rank_t) score += rrf_term(*rank_t, base);
  return score;
}

// The literal search once the coordinator slot is held, k checked and S
// fixed, with the rules of access as of S: with `m`, both index searches
// with k = all (their errors are returned), then the vector path or the
// full scoring path.
model::Result<std::vector<ScoredKO>> reference_search(const Kernel& kernel, const SimilarityQuery& q, uint64_t stamp,
                                                      const RulesAt& rules, index::IndexMaintainerApi* m,
                                                      uint64_t lag);

// The literal paths with the candidates restricted to the listed objects
// among `only` (ascending KOIDs; for the vector path, those among `vh`'s),
// given the hit maps (none: that half's index was not asked, as when the
// query has no vector or no text). Maps that hold the hits of `only`'s
// objects (at least) serve as the indexes' whole lists would: the
// candidates look up only their own. The literal answer whenever `only`
// holds every listed object the subject may read.
model::Result<std::vector<ScoredKO>> reference_among(const Kernel& kernel, const SimilarityQuery& q, uint64_t stamp,
                                                     const RulesAt& rules, uint64_t lag, std::optional<HitMap> vh,
                                                     std::optional<HitMap> xh, std::span<const model::KOID> only);

// Kernel::find_similar by the literal algorithm alone.
model::Result<std::vector<ScoredKO>> find_similar_reference(const Kernel& kernel, SimilarityQuery query);

}  // namespace zelkor::kernel::similarity
