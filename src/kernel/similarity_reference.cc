// The literal similarity search: both index searches asked for every hit,
// every candidate read as of S and judged as it stood then (its version,
// whether it was forgotten, the rules of access), every candidate scored. The faster paths in
// similarity.cc answer exactly as this does and fall back to it wherever
// they cannot show that they would.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "kernel/similarity_internal.h"
#include "model/scoring.h"

namespace zelkor::kernel::similarity {

using model::KError;
using model::KnowledgeObject;
using model::KOID;
using Mode = SimilarityFusion::Mode;

bool in_scope(const SimilarityScope* scope, const KnowledgeObject& ko) {
  if (scope == nullptr) return true;
  if (scope->type_name && *scope->type_name != ko.metadata.type_name) return false;
  for (const auto& [name, want] : scope->filters) {
    auto it = ko.properties.find(name);
    if (it == ko.properties.end() || !(it->second == want)) return false;
  }
  return true;
}

Result<bool> readable(const AuthManager& rules, const Subject& subject, const KnowledgeObject& ko) {
  auto r = rules.authorize_parts(subject, ko.metadata.tenant, ko.koid, ko.security, ko.metadata.type_name,
                                 model::Action::Read);
  if (r) return true;
  if (r.error().code() == model::ErrorCode::AccessDenied) return false;
  return std::unexpected(r.error());
}

namespace {

float score_in(const HitMap& hits, const KOID& koid) {
  auto it = hits.find(koid);
  return it == hits.end() ? 0.0f : it->second;
}

// What both paths share of one search.
struct Search {
  const Kernel& kernel;
  const SimilarityQuery& q;
  const SimilarityScope* scope;
  uint64_t stamp;   // S
  const RulesAt& rules;  // as of S
  uint64_t now_ms;  // validity is tested at this wall-clock time
  uint64_t lag;
  std::optional<HitMap> vh;
  std::optional<HitMap> xh;
  // When set, the candidates are the listed ones among these (ascending).
  std::span<const KOID> const* only = nullptr;
};

// The candidates the listing holds among `only`: as list_candidates lists
// them (under a scope type those with its type-index row), in KOID order.
Result<std::vector<index::Candidate>> listed_among(const Search& s, std::span<const KOID> only) {
  KnowledgeRepository& repo = s.kernel.repository();
  std::vector<index::Candidate> out;
  for (const KOID& koid : only) {
    if (s.scope != nullptr && s.scope->type_name) {
      if (!ZK_TRY(s.kernel.store()->get(type_key(*s.scope->type_name, koid)))) continue;
    }
    auto head = ZK_TRY(repo.get_head(koid));
    if (head) out.push_back({.koid = koid, .lifecycle = head->lifecycle});
  }
  return out;
}

Result<std::vector<index::Candidate>> candidates_of(const Search& s) {
  if (s.only != nullptr) return listed_among(s, *s.only);
  return s.kernel.index_layer().list_candidates(s.scope, s.kernel.repository());
}

// The KOIDs of `scores` with a positive score, ranked as the fused lists
// are: RRF's position of candidate i in its half, or none.
std::vector<std::optional<uint64_t>> positive_ranks(std::span<const float> scores, std::span<const KOID> koids) {
  std::vector<uint32_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::stable_sort(order, [&](uint32_t a, uint32_t b) {
    return scored_before(scores[a], koids[a], scores[b], koids[b]);
  });
  std::vector<std::optional<uint64_t>> rank(scores.size());
  for (uint32_t pos = 0; pos < order.size(); ++pos) {
    if (scores[order[pos]] > 0.0f) rank[order[pos]] = pos;
  }
  return rank;
}

// Whether a listed object was forgotten as of S (or had no version then):
// its version as of S decides, not its head.
Result<bool> deleted_at(const Search& s, const KOID& koid) {
  auto at = ZK_TRY(s.kernel.repository().get_version_at(koid, s.stamp));
  return !at || !live(at->object);
}

// No text and VectorOnly: the vector index (else the listing) chooses the
// candidates; each is scored by the cosine of its embedding as of S.
Result<std::vector<ScoredKO>> vector_path(const Search& s) {
  KnowledgeRepository& repo = s.kernel.repository();
  std::vector<index::Candidate> candidates;
  if (s.vh) {
    candidates.reserve(s.vh->size());
    for (const auto& [koid, score] : *s.vh) {
      if (s.only != nullptr && !std::ranges::binary_search(*s.only, koid)) continue;
      // Only objects with a head are listed.
      const bool deleted = !ZK_TRY(repo.get_head(koid)) || ZK_TRY(deleted_at(s, koid));
      candidates.push_back(
          {.koid = koid, .lifecycle = deleted ? model::LifecycleState::Deleted : model::LifecycleState::Active});
    }
  } else {
    candidates = ZK_TRY(candidates_of(s));
    // An object is never remembered again once forgotten, so only a
    // forgotten head can stand for a version deleted as of S.
    for (auto& c : candidates) {
      if (c.lifecycle != model::LifecycleState::Deleted) continue;
      c.lifecycle = ZK_TRY(deleted_at(s, c.koid)) ? model::LifecycleState::Deleted : model::LifecycleState::Active;
    }
  }

  std::vector<std::string> filter_props;
  if (s.scope != nullptr) {
    for (const auto& [name, value] : s.scope->filters) filter_props.push_back(name);
  }
  index::ScoringContext ctx{.snapshot = s.stamp,
                            .filter_props = filter_props,
                            .scope = s.scope,
                            .query_vector = s.q.vector ? std::optional<std::span<const float>>(*s.q.vector)
                                                       : std::nullopt,
                            .may_read = Kernel::read_decision(s.q.context.subject, s.rules.rules)};
  std::vector<index::ScoredCandidate> scored;
  for (const auto& c : candidates) {
    ZK_CHECK(s.kernel.index_layer().score_candidate(s.kernel, c.koid, c.lifecycle == model::LifecycleState::Deleted,
                                                    ctx, scored));
  }
  std::ranges::stable_sort(scored, [](const index::ScoredCandidate& a, const index::ScoredCandidate& b) {
    return scored_before(a.score, a.koid, b.score, b.koid);
  });

  std::vector<ScoredKO> out;
  for (const auto& sc : scored) {
    if (out.size() >= s.q.k) break;
    auto at = ZK_TRY(repo.get_version_at(sc.koid, s.stamp));
    if (!at) continue;
    if (!ZK_TRY(readable(*s.rules.rules, s.q.context.subject, at->object))) continue;
    if (!in_scope(s.scope, at->object)) continue;
    // Tested before the cut, so an object no longer valid never takes a
    // place among the k.
    if (!at->object.valid_at(s.now_ms)) continue;
    out.push_back({.ko = std::move(at->object), .index_lag = s.lag, .score = sc.score});
  }
  return out;
}

// Every other query: each candidate read as of S, both halves scored, the
// halves fused.
Result<std::vector<ScoredKO>> full_path(const Search& s) {
  KnowledgeRepository& repo = s.kernel.repository();
  const auto candidates = ZK_TRY(candidates_of(s));
  std::optional<model::TokenSet> query_tokens;
  if (s.q.text && !s.xh) query_tokens = model::tokenize(*s.q.text);

  std::vector<ScoredKO> r;
  std::vector<KOID> koids;  // of r, for the rank lists
  std::vector<float> lv;
  std::vector<float> lt;
  r.reserve(candidates.size());
  koids.reserve(candidates.size());
  lv.reserve(candidates.size());
  lt.reserve(candidates.size());
  for (const auto& c : candidates) {
    auto at = ZK_TRY(repo.get_version_at(c.koid, s.stamp));
    if (!at) continue;
    KnowledgeObject& ko = at->object;
    if (!ZK_TRY(readable(*s.rules.rules, s.q.context.subject, ko))) continue;
    if (!live(ko)) continue;  // forgotten by S; one forgotten after S is still in
    if (!in_scope(s.scope, ko)) continue;

    float v = 0.0f;
    if (s.vh) {
      v = score_in(*s.vh, c.koid);
    } else if (s.q.vector && ko.semantic && ko.semantic->embedding) {
      v = model::cosine(*s.q.vector, *ko.semantic->embedding);
    }
    float t = 0.0f;
    if (s.xh) {
      t = score_in(*s.xh, c.koid);
    } else if (query_tokens) {
      t = model::jaccard(*query_tokens, model::tokenize(model::ko_text(ko)));
    }
    lv.push_back(v);
    lt.push_back(t);
    koids.push_back(c.koid);
    r.push_back({.ko = std::move(ko), .index_lag = s.lag, .score = fuse(s.q.fusion, v, t)});
  }

  if (s.q.fusion.mode == Mode::Rrf) {
    // Each candidate's first positive position in each half, from one sort
    // per half rather than a search of the list per result.
    const auto rank_v = positive_ranks(lv, koids);
    const auto rank_t = positive_ranks(lt, koids);
    const float base = rrf_base(s.q.fusion.k0);
    for (size_t i = 0; i < r.size(); ++i) r[i].score = rrf_score(rank_v[i], rank_t[i], base);
  }

  // Validity before the cut, so expired objects never take a place among k.
  // Positions are sorted rather than the results, which are whole objects.
  std::vector<uint32_t> order;
  order.reserve(r.size());
  for (uint32_t i = 0; i < r.size(); ++i) {
    if (r[i].ko.valid_at(s.now_ms)) order.push_back(i);
  }
  std::ranges::stable_sort(order, [&](uint32_t a, uint32_t b) {
    return scored_before(r[a].score, r[a].ko.koid, r[b].score, r[b].ko.koid);
  });
  if (order.size() > s.q.k) order.resize(s.q.k);
  std::vector<ScoredKO> out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(std::move(r[i]));
  return out;
}

// Which of the two paths answers the query: chosen here for both entry
// points, so the reference and its candidate-bound form cannot part.
Result<std::vector<ScoredKO>> answer(const Search& s) {
  if (!s.q.text && s.q.fusion.mode == Mode::VectorOnly) return vector_path(s);
  return full_path(s);
}

// Both index searches with k = all, for the halves the query has.
Result<void> ask_indexes(const SimilarityQuery& q, index::IndexMaintainerApi& m, std::optional<HitMap>& vh,
                         std::optional<HitMap>& xh) {
  if (q.vector) {
    HitMap hits;
    if (auto vectors = m.vectors()) {
      std::optional<std::string_view> model;
      if (q.embedding_model) model = *q.embedding_model;
      for (const auto& h : vectors->search(*q.vector, kAll, model)) hits.insert_or_assign(h.koid, h.similarity);
    }
    vh = std::move(hits);
  }
  if (q.text) {
    HitMap hits;
    if (auto text = m.text()) {
      for (const auto& h : ZK_TRY(text->search(model::tokenize(*q.text), kAll))) {
        hits.insert_or_assign(h.koid, h.score);
      }
    }
    xh = std::move(hits);
  }
  return {};
}

}  // namespace

Result<std::vector<ScoredKO>> reference_search(const Kernel& kernel, const SimilarityQuery& q, uint64_t stamp,
                                               const RulesAt& rules, index::IndexMaintainerApi* m, uint64_t lag) {
  Search s{.kernel = kernel,
           .q = q,
           .scope = q.scope ? &*q.scope : nullptr,
           .stamp = stamp,
           .rules = rules,
           .now_ms = 0,
           .lag = lag,
           .vh = std::nullopt,
           .xh = std::nullopt,
           .only = nullptr};
  if (m != nullptr) ZK_CHECK(ask_indexes(q, *m, s.vh, s.xh));
  s.now_ms = kernel.clock().millis();
  return answer(s);
}

Result<std::vector<ScoredKO>> reference_among(const Kernel& kernel, const SimilarityQuery& q, uint64_t stamp,
                                              const RulesAt& rules, uint64_t lag, std::optional<HitMap> vh,
                                              std::optional<HitMap> xh, std::span<const KOID> only) {
  Search s{.kernel = kernel,
           .q = q,
           .scope = q.scope ? &*q.scope : nullptr,
           .stamp = stamp,
           .rules = rules,
           .now_ms = kernel.clock().millis(),
           .lag = lag,
           .vh = std::move(vh),
           .xh = std::move(xh),
           .only = &only};
  return answer(s);
}

Result<std::vector<ScoredKO>> find_similar_reference(const Kernel& kernel, SimilarityQuery query) {
  std::shared_lock slot(kernel.coordinator_slot().mu);
  const auto& coordinator = kernel.coordinator_slot().coordinator;
  if (!coordinator) {
    std::fputs("kernel always has a coordinator\n", stderr);
    std::abort();
  }
  if (query.k == 0) return std::unexpected(KError::invalid_query("k must be >= 1"));
  const SearchMoment moment = ZK_TRY(SearchMoment::take(kernel, query, coordinator->maintainer()));
  return reference_search(kernel, query, moment.stamp(), moment.rules(), moment.indexes(), moment.lag());
}

}  // namespace zelkor::kernel::similarity
