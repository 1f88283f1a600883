// Similarity search: the entry (Kernel::find_similar), the choice among
// its ways, and the vector path. With the indexes attached, the best k are
// read from the indexes' own rankings, in rooms of their own: each half's
// hits as a stream (similarity_streams.cc), each object the halves name
// verified at the search's moment only when it could still enter the best
// k (similarity_verify.cc), the halves fused (similarity_fused.cc; RRF
// whose positions can be counted from the indexes alone in
// similarity_rrf.cc), and the objects that score 0 filling the rest
// (similarity_fill.cc). A subject who may read only a few objects would
// refuse most of those hits one by one: for it the search scores only the
// objects it may read instead (readable_reach), chosen by an estimate of
// the two costs. Wherever a bound cannot decide, or an index hands out
// something outside its contract, the literal algorithm
// (similarity_reference.cc) answers instead; all answer identically,
// object for object and score for score.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "common/bytes.h"
#include "kernel/similarity_fast.h"
#include "model/codec.h"
#include "model/record_fields.h"
#include "model/scoring.h"

namespace zelkor::kernel {

using model::KError;
using model::KnowledgeObject;
using model::KOID;
using Mode = SimilarityFusion::Mode;

namespace similarity {
namespace {

// A candidate vector_only holds among its best k: its score and KOID, and
// the version it answers with: the stored bytes where only part of them was
// decoded, decoded whole once the candidate is among the answer, or the
// object where it was read whole.
struct VectorCandidate {
  float score = 0.0f;
  KOID koid;
  std::optional<Bytes> row;
  std::optional<KnowledgeObject> ko;
};
const KOID& koid_of(const VectorCandidate& e) { return e.koid; }

// What consider_vector_candidate reuses from candidate to candidate.
struct CandidateScratch {
  model::RecordFields fields;
  std::vector<float> embedding;
};

// Scores `koid` as the vector path scores a candidate (its version as of
// S, not forgotten then, readable then, in scope, valid now; the cosine of
// its embedding then) and keeps it in `top` when it enters.
Result<void> consider_vector_candidate(const SearchContext& c, const KOID& koid, TopKOf<VectorCandidate>& top, CandidateScratch& scratch) {
  KnowledgeRepository& repo = c.kernel.repository();
  const auto head = ZK_TRY(c.cached_head(koid));
  if (!head) return {};
  if (forgotten_by(head->deleted, head->commit_ts, c.stamp)) return {};
  if (ZK_TRY(c.refused_unread(koid, *head))) return {};
  std::optional<VersionAt> at;
  std::optional<Bytes> row;
  if (head->commit_ts <= c.stamp) {
    // The head's version is the newest there is, so at or before S it is
    // the version as of S: one point read instead of a search of the
    // object's versions. Most candidates read never enter the answer:
    // decoded only as far as the tests below and the score read them.
    row = ZK_TRY(repo.get_version_row(koid, head->commit_ts));
    if (row && model::has_record_header(*row)) {
      // Tested on a partial read, and scored from the embedding's stored
      // floats: the rest of the version is decoded only if it answers.
      model::RecordFields& fields = scratch.fields;
      ZK_CHECK(model::read_record_values(*row, c.filter_props, fields));
      if (!ZK_TRY(listed_fields(c, fields)) || !fields.valid_at(c.now_ms)) return {};
      float score = 0.0f;
      if (fields.embedding) {
        std::vector<float>& embedding = scratch.embedding;
        embedding.resize(fields.embedding->size() / sizeof(float));
        for (size_t i = 0; i < embedding.size(); ++i) {
          embedding[i] = std::bit_cast<float>(common::get_u32_be(fields.embedding->data() + sizeof(float) * i));
        }
        score = model::cosine(*c.q.vector, embedding);
      }
      if (!top.admits(score, koid)) return {};
      top.push(VectorCandidate{.score = score, .koid = fields.koid, .row = std::move(row), .ko = std::nullopt});
      return {};
    }
    if (row) {
      at = VersionAt{.commit_ts = head->commit_ts, .object = ZK_TRY(model::decode_ko_access(*row, c.filter_props))};
    }
  }
  if (!at) at = ZK_TRY(repo.get_version_at(koid, c.stamp));
  if (!at || !live(at->object)) return {};
  KnowledgeObject& ko = at->object;
  if (!ZK_TRY(readable(*c.rules.rules, c.q.context.subject, ko))) return {};
  if (!in_scope(c.scope, ko)) return {};
  if (!ko.valid_at(c.now_ms)) return {};
  float score = 0.0f;
  if (ko.semantic && ko.semantic->embedding) score = model::cosine(*c.q.vector, *ko.semantic->embedding);
  if (!top.admits(score, koid)) return {};
  VectorCandidate held{.score = score, .koid = ko.koid, .row = std::move(row), .ko = std::nullopt};
  if (!held.row) held.ko = std::move(ko);
  top.push(std::move(held));
  return {};
}

// No text, VectorOnly, and a scan that holds exactly the embeddings as of
// S: entries are read best first, each candidate scored exactly as the
// vector path scores it, until the next entry's similarity plus the scan's
// error bound falls below the k-th exact score.
Result<FastAnswer> vector_only(const SearchContext& c, index::VectorScan& scan) {
  const float bound = scan.error_bound();
  if (!(bound >= 0.0f) || !std::isfinite(bound)) return FastAnswer();
  TopKOf<VectorCandidate> top(c.q.k);
  KoidSet seen;
  CandidateScratch scratch;  // reused from candidate to candidate
  std::optional<index::VectorHit> last;
  while (auto hit = scan.next()) {
    if (std::isnan(hit->similarity)) return FastAnswer();
    if (last && (hit->similarity > last->similarity ||
                 (hit->similarity == last->similarity && !(last->koid < hit->koid)))) {
      return FastAnswer();
    }
    last = hit;
    if (!seen.insert(hit->koid)) return FastAnswer();
    if (top.full() && !std::isnan(top.worst().score)) {
      // In double, where the sum of two floats rounds no lower than the
      // real sum falls below a float; 0 for an entry whose object holds no
      // embedding as of S.
      const double most = std::max(static_cast<double>(hit->similarity) + static_cast<double>(bound), 0.0);
      if (most < static_cast<double>(top.worst().score)) break;
    }
    ZK_CHECK(consider_vector_candidate(c, hit->koid, top, scratch));
  }
  std::vector<VectorCandidate> best = top.take();
  std::vector<ScoredKO> out;
  out.reserve(best.size());
  for (VectorCandidate& h : best) {
    // Read through once already, with the checks of the whole decode.
    KnowledgeObject ko = h.row ? ZK_TRY(c.q.shown ? model::decode_ko_shown(*h.row) : model::decode_ko_stored(*h.row))
                               : std::move(*h.ko);
    out.push_back({.ko = std::move(ko), .index_lag = c.lag, .score = h.score});
  }
  return FastAnswer(std::move(out));
}

bool plain_weight(float w) { return std::isfinite(w) && !std::signbit(w); }

// The objects whose versions may grant the subject reading (a superset of
// the listed objects it may read), ascending, when they are few enough
// that scoring them all costs less than walking the hits: a walk reads
// about k·N/|R| refused hits before it holds k (N the objects indexed, R
// these objects), scoring reads |R| objects, so up to about √(N·k). Drawn
// from what the store already knows: the names granted by owners and
// access lists (ReadGrants) and the types whose policy lets the subject
// read. None for an admin, for a stamp before the grants' state began, and
// for a type policy over a type without type-index rows.
Result<std::optional<std::vector<KOID>>> readable_reach(const SearchContext& c, const index::IndexMaintainerApi& m) {
  using Reach = std::optional<std::vector<KOID>>;
  const ReadGrants& grants = c.kernel.coordinator_slot().grants;
  const auto from = grants.from();
  if (!from || *from > c.stamp) return Reach();
  const std::shared_ptr<const ReadView> view = read_view(c.kernel, c.rules, c.q.context.subject);
  if (view->admin) return Reach();
  uint64_t n = 0;
  if (auto v = m.vectors()) n = std::max(n, v->len());
  if (auto t = m.text()) n = std::max(n, t->len());
  const double k = static_cast<double>(std::clamp<uint64_t>(c.q.k, 1, std::max<uint64_t>(n, 1)));
  const index::SearchWay chosen = c.kernel.tuning().way.load(std::memory_order_relaxed);
  if (chosen == index::SearchWay::Walk) return Reach();
  size_t limit = std::min(static_cast<size_t>(std::sqrt(static_cast<double>(n) * k)), kReachMost);
  if (chosen == index::SearchWay::Reach) limit = SIZE_MAX;
  size_t total = 0;
  for (const auto& name : view->names) {
    total += grants.count(name);
    if (total > limit) return Reach();
  }
  std::vector<TypeLists::List> lists;
  for (const auto& type : view->types) {
    if (c.scope != nullptr && c.scope->type_name && *c.scope->type_name != type) continue;
    // Such objects are listed only among all heads.
    if (!in_type_index(type)) return Reach();
    auto list = ZK_TRY(c.kernel.type_koids(type));
    total += list->size();
    if (total > limit) return Reach();
    lists.push_back(std::move(list));
  }
  std::vector<KOID> out;
  out.reserve(total);
  for (const auto& name : view->names) grants.collect(name, out);
  for (const auto& list : lists) out.insert(out.end(), list->begin(), list->end());
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return Reach(std::move(out));
}

// The literal algorithm over `reach` alone, each half's index asked only
// for the hits of those objects: the vector index for their similarities,
// the text half read until each has been met or it ends. None where the
// vector index cannot give similarities.
Result<FastAnswer> score_reach(const SearchContext& c, const index::IndexMaintainerApi& m, const std::vector<KOID>& reach) {
  const Mode mode = c.q.fusion.mode;
  const bool vector_path = !c.q.text && mode == Mode::VectorOnly;
  // A half the fusion does not read stays empty: no candidate's score of it
  // counts.
  std::optional<HitMap> vh;
  if (c.q.vector) {
    vh.emplace();
    auto vectors = m.vectors();
    if (vectors && (vector_path || mode != Mode::TextOnly) && !reach.empty()) {
      std::optional<std::string_view> model;
      if (c.q.embedding_model) model = *c.q.embedding_model;
      auto sims = vectors->similarities(*c.q.vector, reach, model);
      if (!sims || sims->size() != reach.size()) return FastAnswer();
      for (size_t i = 0; i < reach.size(); ++i) {
        if ((*sims)[i]) vh->emplace(reach[i], *(*sims)[i]);
      }
    }
  }
  std::optional<HitMap> xh;
  if (c.q.text) {
    xh.emplace();
    // Asked even when not read, so that it fails where the literal search does.
    auto stream = ZK_TRY(text_stream(m, c.q, 0));
    if (mode != Mode::VectorOnly) {
      size_t met = 0;
      while (met < reach.size()) {
        auto hit = ZK_TRY(stream->next());
        if (!hit) break;
        if (!std::ranges::binary_search(reach, hit->koid)) continue;
        // A second hit of one KOID replaces the first, as in the literal map.
        if (xh->insert_or_assign(hit->koid, hit->score).second) ++met;
      }
    }
  }
  c.kernel.search_counts().reach_searches.fetch_add(1, std::memory_order_relaxed);
  return FastAnswer(ZK_TRY(reference_among(c.kernel, c.q, c.stamp, c.rules, c.lag, std::move(vh), std::move(xh), reach)));
}

// The fast search with maintainer `m`, or none where the literal algorithm
// must answer.
Result<FastAnswer> fast_search(const Kernel& kernel, const SimilarityQuery& q, const SearchMoment& moment,
                         const index::IndexMaintainerApi& m) {
  const uint64_t stamp = moment.stamp();
  const RulesAt& rules = moment.rules();
  const uint64_t lag = moment.lag();
  SearchContext c{.kernel = kernel,
              .q = q,
              .scope = q.scope ? &*q.scope : nullptr,
              .stamp = stamp,
              .rules = rules,
              .now_ms = kernel.clock().millis(),
              .lag = lag,
              .filter_props = {},
              .kept_props = {},
              .decisions = {},
              .misses = 0,
              .vector_proven = false,
              .vectors = nullptr,
              .state_seq = moment.seq(),
              .countable = false};
  if (q.scope) {
    for (const auto& [name, value] : q.scope->filters) c.filter_props.push_back(name);
  }
  if (q.only_properties) {
    c.kept_props = c.filter_props;
    for (const std::string& name : *q.only_properties) {
      if (std::ranges::find(c.kept_props, name) == c.kept_props.end()) c.kept_props.push_back(name);
    }
  }
  // Either way answers exactly; the estimate chooses the cheaper.
  if (auto reach = ZK_TRY(readable_reach(c, m))) {
    if (auto fast = ZK_TRY(score_reach(c, m, *reach))) return fast;
  }
  const Mode mode = q.fusion.mode;
  if (!q.text && mode == Mode::VectorOnly) {
    if (!q.vector) {
      // Nothing to score: the first k candidates in KOID order, each 0.
      std::vector<ScoredKO> out;
      ZK_CHECK(fill_zeros(c, {}, 0.0f, out));
      return FastAnswer(std::move(out));
    }
    std::optional<std::string_view> model;
    if (q.embedding_model) model = *q.embedding_model;
    // Indexes that hold exactly the state the stamp shows (the search's
    // moment keeps them there): a plain scan does too.
    if (auto vectors = moment.seq() ? m.vectors() : nullptr) {
      if (auto scan = vectors->scan_reading(*q.vector, model, static_cast<size_t>(q.k))) return vector_only(c, *scan);
    }
    if (auto scan = m.vector_scan_reading_at(kernel, stamp, *q.vector, model, static_cast<size_t>(q.k))) {
      return vector_only(c, *scan);
    }
    return FastAnswer();
  }
  if (mode == Mode::Weighted && !(plain_weight(q.fusion.wv) && plain_weight(q.fusion.wt))) return FastAnswer();
  std::unique_ptr<HitStream> v;
  std::unique_ptr<HitStream> t;
  // RRF reads each half to about the depth where a hit's term falls
  // below the k-th best fused score (k0 + k); the other modes about k deep.
  const uint64_t past_k = mode == Mode::Rrf ? q.fusion.k0 : 0;
  const size_t reads = q.k > SIZE_MAX - past_k ? SIZE_MAX : static_cast<size_t>(q.k + past_k);
  if (q.vector && mode != Mode::TextOnly) {
    v = vector_stream(kernel, m, q, stamp, reads, c.state_seq.has_value(), c.vector_proven);
    c.vectors = m.vectors();
  }
  if (q.text && mode != Mode::VectorOnly) {
    // Indexes that do not say what they hold whole hold exactly the
    // objects as of S when the vector scan does, S is the journal head,
    // and the maintainer had applied that head before the text search
    // began and nothing was committed until it had: the maintainer applies
    // both indexes in each batch.
    std::optional<index::MaintainerStatus> before;
    if (mode == Mode::Rrf && c.vector_proven && c.scope == nullptr && !c.state_seq) {
      if (auto st = m.status(kernel); st && st->applied_seq >= st->head_seq) before = *st;
    }
    t = ZK_TRY(text_stream(m, q, reads));
    if (before) {
      auto head = kernel.repository().journal_head();
      if (head && *head && (*head)->seq == before->head_seq && (*head)->commit_ts == stamp) {
        c.state_seq = (*head)->seq;
      }
    }
    // Else by the sequence the indexes hold whole, whose state this
    // search's moment shows: commits after it (a writer beside the
    // search) leave them countable.
    c.countable = mode == Mode::Rrf && v && c.scope == nullptr && c.state_seq;
  }
  if (mode == Mode::Rrf && v && t && c.countable) {
    if (auto unlisted = ZK_TRY(unlisted_objects(c))) {
      return rrf_threshold(c, std::move(v), std::move(t), std::move(*unlisted));
    }
  }
  return fused_search(c, std::move(v), std::move(t));
}

}  // namespace
}  // namespace similarity

Result<std::vector<ScoredKO>> Kernel::find_similar(SimilarityQuery query) const {
  std::optional<uint64_t> state_seq;
  return find_similar(std::move(query), state_seq);
}

Result<std::vector<ScoredKO>> Kernel::find_similar(SimilarityQuery query, std::optional<uint64_t>& state_seq) const {
  state_seq.reset();
  std::shared_lock slot(c_->coordinator->mu);
  const auto& coordinator = c_->coordinator->coordinator;
  if (!coordinator) {
    std::fputs("kernel always has a coordinator\n", stderr);
    std::abort();
  }
  if (query.k == 0) return std::unexpected(KError::invalid_query("k must be >= 1"));
  // The indexes, the stamp, the rules and the lag of one moment, held
  // until the search has read the indexes.
  const SearchMoment moment = ZK_TRY(SearchMoment::take(*this, query, coordinator->maintainer()));
  index::IndexMaintainerApi* m = moment.indexes();
  if (m == nullptr) {
    return similarity::reference_search(*this, query, moment.stamp(), moment.rules(), nullptr, moment.lag());
  }
  state_seq = moment.seq();
  if (auto fast = ZK_TRY(similarity::fast_search(*this, query, moment, *m))) {
    return std::move(*fast);
  }
  c_->tuning->counts.literal.fetch_add(1, std::memory_order_relaxed);
  return similarity::reference_search(*this, query, moment.stamp(), moment.rules(), m, moment.lag());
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
  q.shown = true;
  q.only_properties.emplace();  // the type name and version are all it reads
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
  // Once, at the first attach: searches choose by it from then on.
  c_->coordinator->grants.build(*this);
  // The head cache too, which a fused search would otherwise fill itself,
  // making the first search after an open many times slower than the next.
  if (c_->coordinator->heads.claim_fill()) c_->coordinator->heads.fill(*this);
}

std::shared_ptr<index::IndexMaintainerApi> Kernel::index_maintainer() const {
  std::shared_lock slot(c_->coordinator->mu);
  const auto& coordinator = c_->coordinator->coordinator;
  return coordinator ? coordinator->maintainer() : nullptr;
}

}  // namespace zelkor::kernel
