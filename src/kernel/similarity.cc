// Similarity search: candidates, the two halves of each score, their
// fusion, and the order and cut of the results.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <numeric>

#include "kernel/kernel.h"
#include "model/scoring.h"

namespace zelkor::kernel {

using model::KError;
using model::KnowledgeObject;
using model::KOID;
using Mode = SimilarityFusion::Mode;

namespace {

// "All" hits of an index search.
constexpr size_t kAll = std::numeric_limits<size_t>::max();

// An index's hits by KOID; a later hit of one KOID replaces an earlier one.
using HitMap = std::map<KOID, float>;

float score_in(const HitMap& hits, const KOID& koid) {
  auto it = hits.find(koid);
  return it == hits.end() ? 0.0f : it->second;
}

bool in_scope(const SimilarityScope* scope, const KnowledgeObject& ko) {
  if (scope == nullptr) return true;
  if (scope->type_name && *scope->type_name != ko.metadata.type_name) return false;
  for (const auto& [name, want] : scope->filters) {
    auto it = ko.properties.find(name);
    if (it == ko.properties.end() || !(it->second == want)) return false;
  }
  return true;
}

// A refusal leaves the object out; any other failure of the decision ends
// the search.
Result<bool> readable(const Kernel& k, const Subject& subject, const KnowledgeObject& ko) {
  auto r = k.check_access(subject, ko);
  if (r) return true;
  if (r.error().code() == model::ErrorCode::AccessDenied) return false;
  return std::unexpected(r.error());
}

// What both paths share of one search.
struct Search {
  const Kernel& kernel;
  const SimilarityQuery& q;
  const SimilarityScope* scope;
  uint64_t stamp;   // S
  uint64_t now_ms;  // validity is tested at this wall-clock time
  uint64_t lag;
  std::optional<HitMap> vh;
  std::optional<HitMap> xh;
};

// The KOIDs of `scores` with a positive score, ranked as the fused lists
// are: RRF's position of candidate i in its half, or none.
std::vector<std::optional<uint32_t>> positive_ranks(std::span<const float> scores, std::span<const KOID> koids) {
  std::vector<uint32_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::stable_sort(order, [&](uint32_t a, uint32_t b) {
    return scored_before(scores[a], koids[a], scores[b], koids[b]);
  });
  std::vector<std::optional<uint32_t>> rank(scores.size());
  for (uint32_t pos = 0; pos < order.size(); ++pos) {
    if (scores[order[pos]] > 0.0f) rank[order[pos]] = pos;
  }
  return rank;
}

// No text and VectorOnly: the vector index (else the listing) chooses the
// candidates; each is scored by the cosine of its embedding as of S.
Result<std::vector<ScoredKO>> vector_path(const Search& s) {
  KnowledgeRepository& repo = s.kernel.repository();
  std::vector<index::Candidate> candidates;
  if (s.vh) {
    candidates.reserve(s.vh->size());
    for (const auto& [koid, score] : *s.vh) {
      auto head = ZK_TRY(repo.get_head(koid));
      bool deleted = !head;
      if (head) {
        auto current = ZK_TRY(repo.get_object_version(koid, head->commit_ts));
        deleted = !current || current->lifecycle == model::LifecycleState::Deleted;
      }
      candidates.push_back(
          {.koid = koid, .lifecycle = deleted ? model::LifecycleState::Deleted : model::LifecycleState::Active});
    }
  } else {
    candidates = ZK_TRY(index::list_candidates(s.scope, repo));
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
                            .may_read = s.kernel.read_decision(s.q.context.subject)};
  std::vector<index::ScoredCandidate> scored;
  for (const auto& c : candidates) {
    ZK_CHECK(index::score_candidate(s.kernel, c.koid, c.lifecycle == model::LifecycleState::Deleted, ctx, scored));
  }
  std::ranges::stable_sort(scored, [](const index::ScoredCandidate& a, const index::ScoredCandidate& b) {
    return scored_before(a.score, a.koid, b.score, b.koid);
  });

  std::vector<ScoredKO> out;
  for (const auto& sc : scored) {
    if (out.size() >= s.q.k) break;
    auto at = ZK_TRY(repo.get_version_at(sc.koid, s.stamp));
    if (!at) continue;
    if (!ZK_TRY(readable(s.kernel, s.q.context.subject, at->object))) continue;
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
  const auto candidates = ZK_TRY(index::list_candidates(s.scope, repo));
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
    if (!ZK_TRY(readable(s.kernel, s.q.context.subject, ko))) continue;
    if (c.lifecycle == model::LifecycleState::Deleted) continue;  // the current head decides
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
    float fused = 0.0f;
    switch (s.q.fusion.mode) {
      case Mode::VectorOnly: fused = v; break;
      case Mode::TextOnly: fused = t; break;
      case Mode::Weighted: fused = s.q.fusion.wv * v + s.q.fusion.wt * t; break;
      case Mode::Rrf: break;
    }
    lv.push_back(v);
    lt.push_back(t);
    koids.push_back(c.koid);
    r.push_back({.ko = std::move(ko), .index_lag = s.lag, .score = fused});
  }

  if (s.q.fusion.mode == Mode::Rrf) {
    // Each candidate's first positive position in each half, from one sort
    // per half rather than a search of the list per result.
    const auto rank_v = positive_ranks(lv, koids);
    const auto rank_t = positive_ranks(lt, koids);
    const float base = static_cast<float>(s.q.fusion.k0) + 1.0f;
    for (size_t i = 0; i < r.size(); ++i) {
      float score = 0.0f;
      if (rank_v[i]) score += 1.0f / (static_cast<float>(*rank_v[i]) + base);
      if (rank_t[i]) score += 1.0f / (static_cast<float>(*rank_t[i]) + base);
      r[i].score = score;
    }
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

}  // namespace

Result<std::vector<ScoredKO>> Kernel::find_similar(SimilarityQuery query) const {
  std::shared_lock slot(c_->coordinator->mu);
  const auto& coordinator = c_->coordinator->coordinator;
  if (!coordinator) {
    std::fputs("kernel always has a coordinator\n", stderr);
    std::abort();
  }
  if (query.k == 0) return std::unexpected(KError::invalid_query("k must be >= 1"));

  Search s{.kernel = *this,
           .q = query,
           .scope = query.scope ? &*query.scope : nullptr,
           .stamp = query.context.as_of ? *query.context.as_of : snapshot(),
           .now_ms = 0,
           .lag = 0,
           .vh = std::nullopt,
           .xh = std::nullopt};

  // Held until the search ends, so the maintainer outlives its indexes' use.
  if (auto m = coordinator->maintainer()) {
    s.lag = ZK_TRY(m->lag(*this));
    if (query.vector) {
      HitMap hits;
      if (auto vectors = m->vectors()) {
        std::optional<std::string_view> model;
        if (query.embedding_model) model = *query.embedding_model;
        for (const auto& h : vectors->search(*query.vector, kAll, model)) hits.insert_or_assign(h.koid, h.similarity);
      }
      s.vh = std::move(hits);
    }
    if (query.text) {
      HitMap hits;
      if (auto text = m->text()) {
        for (const auto& h : ZK_TRY(text->search(model::tokenize(*query.text), kAll))) {
          hits.insert_or_assign(h.koid, h.score);
        }
      }
      s.xh = std::move(hits);
    }
  }

  s.now_ms = c_->clock->millis();
  if (!query.text && query.fusion.mode == Mode::VectorOnly) return vector_path(s);
  return full_path(s);
}

Result<std::vector<TextSearchHit>> Kernel::type_scoped_text_search(const Subject& subject, std::string text,
                                                                   uint64_t k,
                                                                   std::optional<std::string> type_name) const {
  SimilarityQuery q;
  q.context = KnowledgeContext::from(subject);
  if (type_name) q.scope = SimilarityScope{.filters = {}, .type_name = std::move(type_name)};
  q.text = std::move(text);
  q.k = k;
  q.fusion = SimilarityFusion::text_only();
  auto found = ZK_TRY(find_similar(std::move(q)));
  std::vector<TextSearchHit> out;
  out.reserve(found.size());
  for (auto& r : found) {
    out.push_back({.koid = r.ko.koid,
                   .score = r.score,
                   .type_name = std::move(r.ko.metadata.type_name),
                   .version = r.ko.version});
  }
  return out;
}

Result<std::vector<float>> Kernel::embed_text(const std::string&, const std::optional<std::string>&) const {
  return std::unexpected(KError::unsupported_operation(
      "no embedding provider configured — run `zelkor model install` for offline embeddings or set "
      "--embedding-provider openai"));
}

void Kernel::attach_indexes(std::shared_ptr<index::IndexMaintainerApi> maintainer) const {
  auto next = index::IndexCoordinator::with_maintainer(std::move(maintainer));
  std::shared_ptr<index::IndexCoordinator> previous;
  {
    std::unique_lock slot(c_->coordinator->mu);
    previous = std::exchange(c_->coordinator->coordinator, std::move(next));
  }
}

std::shared_ptr<index::IndexMaintainerApi> Kernel::index_maintainer() const {
  std::shared_lock slot(c_->coordinator->mu);
  const auto& coordinator = c_->coordinator->coordinator;
  return coordinator ? coordinator->maintainer() : nullptr;
}

}  // namespace zelkor::kernel
