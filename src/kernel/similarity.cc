// Similarity search. With the indexes attached, the best k are read from the
// indexes' own rankings: each half's hits arrive best first, candidates are
// read and verified only when they could still enter the best k, and the
// search stops once no unread hit can. RRF where a position can be
// counted from the indexes without reading the hits before it (no scope,
// and indexes that hold the objects whole as of a sequence at or before
// the stamp's, as a search's moment keeps them) stops earlier still: once no unseen object can enter, and places the
// missing halves of the few seen objects that still could
// (similarity_rrf.cc). A subject who
// may read only a few objects would refuse most of those hits one by one:
// for it the search scores only the objects it may read instead
// (readable_reach), chosen by an estimate of the two costs. Wherever a bound cannot decide, or an
// index hands out something outside its contract, the literal algorithm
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

// Hits ranked here from a search's whole list, for an index without scans.
class ListStream final : public HitStream {
 public:
  explicit ListStream(const HitMap& hits) {
    hits_.reserve(hits.size());
    for (const auto& [koid, score] : hits) hits_.push_back({koid, score});
    std::ranges::stable_sort(hits_, [](const Hit& a, const Hit& b) {
      return scored_before(a.score, a.koid, b.score, b.koid);
    });
  }
  Result<std::optional<Hit>> next() override {
    if (at_ == hits_.size()) return std::optional<Hit>();
    return std::optional<Hit>(hits_[at_++]);
  }

 private:
  std::vector<Hit> hits_;
  size_t at_ = 0;
};

class VectorScanStream final : public HitStream {
 public:
  explicit VectorScanStream(std::unique_ptr<index::VectorScan> scan) : scan_(std::move(scan)) {}
  Result<std::optional<Hit>> next() override {
    auto h = scan_->next();
    if (!h) return std::optional<Hit>();
    return std::optional<Hit>(Hit{h->koid, h->similarity});
  }
  Result<std::optional<std::vector<index::VectorScan::Placed>>> place(
      std::span<const KOID> targets, const index::VectorScan::Counted& counted) override {
    return scan_->place(targets, counted);
  }
  Result<std::optional<std::vector<index::VectorScan::Placed>>> place_all(std::span<const KOID> targets,
                                                                          std::span<const uint64_t> enough) override {
    return scan_->place_all(targets, enough);
  }
  Result<std::optional<std::vector<index::VectorScan::Placed>>> place_listed(
      std::span<const KOID> targets, const index::VectorScan::Listed& listed,
      std::span<const uint64_t> enough) override {
    return scan_->place_listed(targets, listed, enough);
  }
  std::optional<std::vector<KOID>> entries() const override { return scan_->entries(); }

 private:
  std::unique_ptr<index::VectorScan> scan_;
};

class TextScanStream final : public HitStream {
 public:
  explicit TextScanStream(std::unique_ptr<index::TextScan> scan) : scan_(std::move(scan)) {}
  Result<std::optional<Hit>> next() override {
    auto h = ZK_TRY(scan_->next());
    if (!h) return std::optional<Hit>();
    return std::optional<Hit>(Hit{h->koid, h->score});
  }
  Result<std::optional<std::vector<index::TextScan::Placed>>> place_text(std::span<const KOID> targets) override {
    return scan_->place(targets);
  }

 private:
  std::unique_ptr<index::TextScan> scan_;
};

// With `proven` set when the scan holds exactly the embeddings as of the
// stamp: the indexes hold exactly the state the stamp shows (`whole`), or
// IndexMaintainerApi::vector_scan_reading_at shows it; `reads`, the hits
// the caller expects to read (VectorIndex::scan_reading).
std::unique_ptr<HitStream> vector_stream(const Kernel& kernel, const index::IndexMaintainerApi& m,
                                         const SimilarityQuery& q, uint64_t stamp, size_t reads, bool whole,
                                         bool& proven) {
  HitMap hits;
  proven = false;
  if (auto vectors = m.vectors()) {
    std::optional<std::string_view> model;
    if (q.embedding_model) model = *q.embedding_model;
    if (auto scan = m.vector_scan_reading_at(kernel, stamp, *q.vector, model, reads)) {
      proven = true;
      return std::make_unique<VectorScanStream>(std::move(scan));
    }
    if (auto scan = vectors->scan_reading(*q.vector, model, reads)) {
      proven = whole;
      return std::make_unique<VectorScanStream>(std::move(scan));
    }
    for (const auto& h : vectors->search(*q.vector, kAll, model)) hits.insert_or_assign(h.koid, h.similarity);
  }
  return std::make_unique<ListStream>(hits);
}

Result<std::unique_ptr<HitStream>> text_stream(const index::IndexMaintainerApi& m, const SimilarityQuery& q) {
  HitMap hits;
  if (auto text = m.text()) {
    const model::TokenSet tokens = model::tokenize(*q.text);
    if (auto scan = ZK_TRY(text->scan(tokens))) {
      return std::unique_ptr<HitStream>(std::make_unique<TextScanStream>(std::move(scan)));
    }
    for (const auto& h : ZK_TRY(text->search(tokens, kAll))) hits.insert_or_assign(h.koid, h.score);
  }
  return std::unique_ptr<HitStream>(std::make_unique<ListStream>(hits));
}

const KOID& koid_of(const ScoredKO& e) { return e.ko.koid; }

// The best k (score descending, KOID ascending) of what was pushed.
template <class E>
class TopKOf {
 public:
  explicit TopKOf(uint64_t k) : k_(k) {}
  bool full() const { return heap_.size() >= k_; }
  const E& worst() const { return heap_.front(); }
  bool admits(float score, const KOID& koid) const {
    return !full() || scored_before(score, koid, worst().score, koid_of(worst()));
  }
  // `e` must be admitted.
  void push(E e) {
    heap_.push_back(std::move(e));
    std::ranges::push_heap(heap_, before);
    if (heap_.size() > k_) {
      std::ranges::pop_heap(heap_, before);
      heap_.pop_back();
    }
  }
  std::vector<E> take() {
    std::ranges::sort_heap(heap_, before);
    return std::move(heap_);
  }

 private:
  // The heap's top is the entry every other comes before: the worst.
  static bool before(const E& a, const E& b) { return scored_before(a.score, koid_of(a), b.score, koid_of(b)); }
  uint64_t k_;
  std::vector<E> heap_;
};
using TopK = TopKOf<ScoredKO>;

}  // namespace

namespace {

// The full path's tests of a version as of S, read partially into `f`
// (model::read_record_values with the scope's filter names): not deleted,
// readable by the rules of S, in the scope. Validity aside.
Result<bool> listed_fields(const SearchContext& c, const model::RecordFields& f) {
  if (f.lifecycle == model::LifecycleState::Deleted) return false;
  auto allowed = c.rules.rules->authorize_parts(c.q.context.subject, f.tenant, f.koid, f.owner, f.acl, f.type_name,
                                                model::Action::Read);
  if (!allowed) {
    if (allowed.error().code() == model::ErrorCode::AccessDenied) return false;
    return std::unexpected(allowed.error());
  }
  if (c.scope != nullptr) {
    if (c.scope->type_name && *c.scope->type_name != f.type_name) return false;
    for (const auto& [name, want] : c.scope->filters) {
      // A name filtered twice is read at its first position only.
      const auto at = static_cast<size_t>(std::ranges::find(c.filter_props, name) - c.filter_props.begin());
      const auto& have = f.values[at];
      if (!have || !(*have == want)) return false;
    }
  }
  return true;
}

// verify_listed's tests of the version stored as `row` (a record with the
// header) on a partial read of it, and the object decoded only in the
// parts a caller that shows it reads: a search's answer costs a fraction
// of the whole decode, which builds every part.
Result<Verdict> verify_shown(const SearchContext& c, std::string_view row) {
  model::RecordFields f;
  ZK_CHECK(model::read_record_values(row, c.filter_props, f));
  if (!ZK_TRY(listed_fields(c, f))) return Verdict{};
  Verdict v{.listed = true, .valid = f.valid_at(c.now_ms), .ko = std::nullopt};
  ZK_CHECK(model::decode_ko_shown_into(row, v.ko.emplace()));
  return v;
}

}  // namespace

Result<Verdict> SearchContext::verify_listed(const KOID& koid, model::LifecycleState head_state,
                                   std::optional<uint64_t> head_ts) const {
  if (head_ts && forgotten_by(head_state == model::LifecycleState::Deleted, *head_ts, stamp)) return Verdict{};
  std::optional<VersionAt> at;
  if (head_ts && *head_ts <= stamp) {
    // The head's version is the newest there is, so at or before S it is
    // the version as of S: one point read instead of a search.
    KnowledgeRepository& repo = kernel.repository();
    if (q.shown && !repo.cache()) {
      if (auto row = ZK_TRY(repo.get_version_row(koid, *head_ts))) {
        if (model::has_record_header(*row)) return verify_shown(*this, *row);
        at = VersionAt{.commit_ts = *head_ts, .object = ZK_TRY(model::decode_ko_stored(*row))};
      }
    } else if (auto ko = ZK_TRY(repo.get_object_version(koid, *head_ts))) {
      at = VersionAt{.commit_ts = *head_ts, .object = std::move(*ko)};
    }
  }
  if (!at) at = ZK_TRY(kernel.repository().get_version_at(koid, stamp));
  if (!at || !live(at->object)) return Verdict{};
  if (!ZK_TRY(readable(*rules.rules, q.context.subject, at->object))) return Verdict{};
  if (!in_scope(scope, at->object)) return Verdict{};
  const bool valid = at->object.valid_at(now_ms);
  return Verdict{.listed = true, .valid = valid, .ko = std::move(at->object)};
}

Result<Verdict> SearchContext::verify_hit(const KOID& koid) const {
  const auto head = ZK_TRY(cached_head(koid));
  if (!head) return Verdict{};
  if (ZK_TRY(refused_unread(koid, *head))) return Verdict{};
  if (scope != nullptr && scope->type_name) {
    if (!ZK_TRY(kernel.store()->get(type_key(*scope->type_name, koid)))) return Verdict{};
  }
  return verify_listed(koid, head->deleted ? model::LifecycleState::Deleted : model::LifecycleState::Active,
                       head->commit_ts);
}

Result<std::optional<HeadCache::Entry>> SearchContext::cached_head(const KOID& koid) const {
  HeadCache& heads = kernel.coordinator_slot().heads;
  std::optional<HeadCache::Entry> head = heads.find(koid);
  if (!head && ++misses == kernel.tuning().head_fill_after_misses.load(std::memory_order_relaxed) && heads.claim_fill()) {
    // A search that misses this often meets a cold cache and would read
    // most of the store a point read at a time: one ordered pass fills
    // the cache faster.
    heads.fill(kernel);
    head = heads.find(koid);
  }
  if (!head) {
    const uint64_t epoch = heads.epoch(koid);
    auto row = ZK_TRY(kernel.repository().get_head(koid));
    if (!row) return head;
    head = HeadCache::Entry{.commit_ts = row->commit_ts, .deleted = row->lifecycle == model::LifecycleState::Deleted};
    heads.put_head(koid, head->commit_ts, head->deleted, epoch);
  }
  return head;
}

Result<bool> SearchContext::listed(const KOID& koid) const {
  HeadCache& heads = kernel.coordinator_slot().heads;
  const std::optional<HeadCache::Entry> head = ZK_TRY(cached_head(koid));
  if (!head || forgotten_by(head->deleted, head->commit_ts, stamp)) return false;
  // The head's version is the newest there is, so at or before S it is
  // the version as of S.
  const bool current = head->commit_ts <= stamp;
  if (current && filter_props.empty()) {
    if (auto known = ZK_TRY(decided(koid, head->fields))) return *known;
  }
  // Under a scope type the listing holds only KOIDs with a type-index row.
  // When the head's version is the one as of S, the type test below
  // answers for the row: every commit writes the row of its version's
  // type (catalog types have none).
  if (!current && scope != nullptr && scope->type_name) {
    if (!ZK_TRY(kernel.store()->get(type_key(*scope->type_name, koid)))) return false;
  }
  if (head->deleted) {
    // Forgotten after S, perhaps forgotten already then (a forget writes
    // another deleted version): the whole version says which.
    auto at = ZK_TRY(kernel.repository().get_version_at(koid, stamp));
    return at && live(at->object) && ZK_TRY(readable(*rules.rules, q.context.subject, at->object)) &&
           in_scope(scope, at->object);
  }
  std::optional<Bytes> value;
  char key[kVersionKeySize];
  if (current) value = ZK_TRY(kernel.store()->get(write_version_key(key, koid, head->commit_ts)));
  if (!value) {
    auto row = ZK_TRY(kernel.store()->predecessor(version_prefix(koid), version_key(koid, stamp)));
    if (!row) return false;
    value = std::move(row->second);
  }
  static constexpr std::string_view kHeader("ZLW1\0\0\0\1", model::kWireHeaderSize);
  if (!value->starts_with(kHeader)) {
    // A record without the header: decoded whole, as the full path does.
    auto ko = ZK_TRY(model::decode_ko_stored(*value));
    if (current && scope != nullptr && scope->type_name && !in_type_index(*scope->type_name)) return false;
    return live(ko) && ZK_TRY(readable(*rules.rules, q.context.subject, ko)) && in_scope(scope, ko);
  }
  auto rec = ZK_TRY(index::read_scoring_record(koid, *value, filter_props, false));
  if (current) {
    const uint32_t id = heads.intern(
        HeadCache::Fields{.type_name = rec.type_name, .tenant = rec.tenant, .owner = rec.owner, .acl = rec.acl});
    if (id != HeadCache::kNoFields) heads.put_fields(koid, head->commit_ts, id);
    if (filter_props.empty()) {
      if (auto known = ZK_TRY(decided(koid, id))) return *known;
    }
  }
  if (!ZK_TRY(readable_fields(koid, rec.tenant, rec.owner, rec.acl, rec.type_name))) return false;
  if (scope == nullptr) return true;
  if (scope->type_name && (*scope->type_name != rec.type_name || !in_type_index(*scope->type_name))) return false;
  for (const auto& [name, want] : scope->filters) {
    auto it = rec.properties.find(name);
    if (it == rec.properties.end() || !(it->second == want)) return false;
  }
  return true;
}

Result<bool> SearchContext::refused_unread(const KOID& koid, const HeadCache::Entry& head) const {
  // With no scope type, the decision is readability alone.
  if (head.commit_ts > stamp || (scope != nullptr && scope->type_name)) return false;
  const auto known = ZK_TRY(decided(koid, head.fields));
  return known && !*known;
}

Result<std::optional<bool>> SearchContext::decided(const KOID& koid, uint32_t id) const {
  if (id == HeadCache::kNoFields) return std::optional<bool>();
  if (auto it = decisions.find(id); it != decisions.end()) return std::optional<bool>(it->second);
  auto f = kernel.coordinator_slot().heads.fields(id);
  if (!f) return std::optional<bool>();
  bool yes = ZK_TRY(readable_fields(koid, f->tenant, f->owner, f->acl, f->type_name));
  if (scope != nullptr && scope->type_name) {
    yes = yes && *scope->type_name == f->type_name && in_type_index(f->type_name);
  }
  decisions.emplace(id, yes);
  return std::optional<bool>(yes);
}

Result<bool> SearchContext::readable_fields(const KOID& koid, const std::optional<std::string>& tenant,
                                  const std::string& owner, const std::vector<model::AclEntry>& acl,
                                  const std::string& type_name) const {
  auto allowed = rules.rules->authorize_parts(q.context.subject, tenant, koid, owner, acl, type_name,
                                              model::Action::Read);
  if (allowed) return true;
  if (allowed.error().code() == model::ErrorCode::AccessDenied) return false;
  return std::unexpected(allowed.error());
}

Result<std::vector<KOID>> written_between(const Kernel& kernel, uint64_t from, uint64_t to) {
  std::vector<KOID> out;
  if (from >= to) return out;
  for (const model::KnowledgeEvent& e : ZK_TRY(kernel.repository().scan_events_after(from))) {
    if (e.seq > to) break;
    out.push_back(e.koid);
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The KOID that follows `koid` in byte order; none after the last.
std::optional<KOID> koid_after(KOID koid) {
  for (size_t i = koid.bytes.size(); i > 0; --i) {
    if (++koid.bytes[i - 1] != 0) return koid;
  }
  return std::nullopt;
}

// Appends to `out`, up to k results in all, the candidates of the listing
// in KOID order that no half ranked (`ranked`), each scoring `zero`: the
// objects that score 0 in the full path, ranked after every positive score.
// Only as much of the listing is read as it takes to pass enough: the
// type's kept list under a scope type, else the heads a chunk at a time.
Result<void> fill_zeros(const SearchContext& c, const std::unordered_set<KOID, KoidHash>& ranked, float zero,
                        std::vector<ScoredKO>& out) {
  auto take = [&](const KOID& koid, const model::StoredHead& head) -> Result<void> {
    auto v = ZK_TRY(c.verify_listed(koid, head.lifecycle, head.commit_ts));
    if (v.listed && v.valid) out.push_back({.ko = std::move(*v.ko), .index_lag = c.lag, .score = zero});
    return {};
  };
  KnowledgeRepository& repo = c.kernel.repository();
  if (c.scope != nullptr && c.scope->type_name) {
    const TypeLists::List list = ZK_TRY(c.kernel.type_koids(*c.scope->type_name));
    for (const auto& koid : *list) {
      if (out.size() >= c.q.k) break;
      if (ranked.contains(koid)) continue;
      auto head = ZK_TRY(repo.get_head(koid));
      if (head) ZK_CHECK(take(koid, *head));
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
      if (!ranked.contains(h.koid)) ZK_CHECK(take(h.koid, h.head));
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

namespace {

// A set of KOIDs in one array (open addressing): a fused search may pass
// most of the store, and a node per KOID would cost more than the rest of
// its work on the hit.
class KoidSet {
 public:
  // False when the KOID was in the set already.
  bool insert(const KOID& koid) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    if (place(koid)) {
      ++size_;
      return true;
    }
    return false;
  }
  template <class F>
  void for_each(F f) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (used_[i]) f(slots_[i]);
    }
  }

 private:
  bool place(const KOID& koid) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = KoidHash{}(koid) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) {
        used_[i] = 1;
        slots_[i] = koid;
        return true;
      }
      if (slots_[i] == koid) return false;
    }
  }
  void grow() {
    std::vector<KOID> old = std::move(slots_);
    std::vector<uint8_t> was = std::move(used_);
    slots_.assign(std::max<size_t>(64, 2 * old.size()), KOID{});
    used_.assign(slots_.size(), 0);
    for (size_t i = 0; i < old.size(); ++i) {
      if (was[i]) place(old[i]);
    }
  }
  std::vector<KOID> slots_;
  std::vector<uint8_t> used_;
  size_t size_ = 0;
};

// What the fused search knows of one object named by a half.
struct FusedObject {
  std::array<bool, 2> known{};   // read in that half
  std::array<float, 2> half{};   // the score read
  std::array<std::optional<uint64_t>, 2> rank;  // RRF: position among the half's listed hits
  std::optional<bool> listed;  // RRF: listed, validity aside
  std::unique_ptr<Verdict> verdict;  // once read (an RRF search passes many objects it never reads)
  bool out = false;  // can no longer be among the results
  bool placed = false;  // its vector half placed in the scan's rest (none there: no vector hit)
};

// The full path's modes over the halves' rankings: TextOnly, VectorOnly with
// a text, Weighted with weights that are neither negative nor infinite, and
// Rrf. Halves are read in turn, one hit each; an object is verified (read)
// only once it could enter the best k, except under Rrf, whose positions
// count only listed objects, so every positive hit read is verified.
class Fused {
 public:
  Fused(const SearchContext& c, std::unique_ptr<HitStream> v, std::unique_ptr<HitStream> t)
      : c_(c), halves_{HalfReader(std::move(v)), HalfReader(std::move(t))}, top_(c.q.k), rrf_(c.q.fusion.mode == Mode::Rrf),
        base_(rrf_base(c.q.fusion.k0)) {}

  Result<FastAnswer> run() {
    while (!(halves_[0].done && halves_[1].done)) {
      for (int h = 0; h < 2; ++h) {
        if (halves_[h].done || !wanted_[h]) continue;
        // Under RRF, once no unread object can enter, the vector half waits
        // for the text half: its waiting objects are then placed at once
        // rather than read to, which would measure most of the scan.
        if (h == 0 && rrf_ && closed_ && !place_declined_ && wanted_[1] && !halves_[1].done) continue;
        // Text hits cost far less to read than vector hits: under RRF the
        // text half is read ahead, so that the first objects known in both
        // halves come sooner.
        if (h == 0 && rrf_ && !closed_ && wanted_[1] && !halves_[1].done && ++text_rounds_ % kTextAhead != 0) continue;
        auto hit = ZK_TRY(halves_[h].read());
        if (halves_[h].broken) return FastAnswer();
        if (!hit) {
          ZK_CHECK(half_done());
          continue;
        }
        if (!std::isfinite(hit->score)) return FastAnswer();
        if (rrf_ && !(hit->score > 0.0f)) {
          // Only positive scores take positions; every later one is lower.
          halves_[h].done = true;
          ZK_CHECK(half_done());
          continue;
        }
        auto at = seen_.find(hit->koid);
        if (at == seen_.end() && halves_[1 - h].done) {
          // Named by this half alone: resolved now and never met again, so
          // it needs no record, only its KOID (for a second hit of it, and
          // for the zeros that follow).
          if (!alone_.insert(hit->koid)) return FastAnswer();  // one KOID twice in a half
          FusedObject o;
          ZK_CHECK(take(h, *hit, o));
          continue;
        }
        if (at == seen_.end()) at = seen_.try_emplace(hit->koid).first;
        FusedObject& o = at->second;
        if (o.known[h]) return FastAnswer();  // one KOID twice in a half
        ZK_CHECK(take(h, *hit, o));
      }
      if (halves_[0].done && halves_[1].done) break;
      if (top_.full() && ZK_TRY(settled())) return FastAnswer(top_.take());
      // Under RRF only once the text half is no longer read: placing
      // measures the whole rest ahead of the lowest waiting object, while
      // reading on lets falling bounds drop most waiting objects first.
      if (closed_ && wanted_[0] && !halves_[0].done && !place_declined_ && !(rrf_ && wanted_[1])) {
        place_declined_ = !ZK_TRY(place_waiting());
      }
    }
    if (top_.full()) return FastAnswer(top_.take());
    // Fewer than k positive scores: the zeros follow in KOID order, unless a
    // score of 0 or below was seen, which would sit among or after them.
    if (nonpositive_) return FastAnswer();
    std::unordered_set<KOID, KoidHash> ranked;
    ranked.reserve(seen_.size());
    for (const auto& [koid, o] : seen_) ranked.insert(koid);
    alone_.for_each([&](const KOID& koid) { ranked.insert(koid); });
    std::vector<ScoredKO> out = top_.take();
    ZK_CHECK(fill_zeros(c_, ranked, rrf_ ? 0.0f : fuse(c_.q.fusion, 0.0f, 0.0f), out));
    return FastAnswer(std::move(out));
  }

 private:
  // A hit of half `h` for an object first read in this half: its position
  // (RRF), then offered once resolved, else waiting for the other half.
  Result<void> take(int h, const Hit& hit, FusedObject& o) {
    o.known[h] = true;
    o.half[h] = hit.score;
    if (rrf_) {
      if (!o.listed) o.listed = ZK_TRY(c_.listed(hit.koid));
      if (!*o.listed) {
        o.out = true;
        return {};
      }
      // An object not valid now keeps its position; offer() drops it.
      o.rank[h] = positions_[h]++;
    }
    if (o.out) return {};
    if (resolved(o)) return offer(hit.koid, o);
    partial_.push_back({hit.koid, &o});  // o is in seen_, whose entries stay put
    return {};
  }

  Result<void> verify(const KOID& koid, FusedObject& o) {
    if (o.verdict) return {};
    o.verdict = std::make_unique<Verdict>(ZK_TRY(c_.verify_hit(koid)));
    return {};
  }

  // Whether half `h` of an object is known: read (under RRF: given a
  // position), or, for the vector half, placed.
  bool has(const FusedObject& o, int h) const {
    return (rrf_ ? o.rank[h].has_value() : o.known[h]) || (h == 0 && o.placed);
  }

  // Every half either known for this object or finished.
  bool resolved(const FusedObject& o) const {
    for (int h = 0; h < 2; ++h) {
      if (!halves_[h].done && !has(o, h)) return false;
    }
    return true;
  }

  // The score of an object: with `bound`, its unread halves take the most
  // an unread hit can still score.
  float score(const FusedObject* o, bool bound) const {
    if (rrf_) {
      std::array<std::optional<uint64_t>, 2> r;
      for (int h = 0; h < 2; ++h) {
        if (o != nullptr && o->rank[h]) {
          r[h] = o->rank[h];
        } else if (bound && !halves_[h].done && !(o != nullptr && has(*o, h))) {
          r[h] = positions_[h];
        }
      }
      return rrf_score(r[0], r[1], base_);
    }
    std::array<float, 2> x{};
    for (int h = 0; h < 2; ++h) {
      if (o != nullptr && o->known[h]) {
        x[h] = o->half[h];
      } else if (bound && !halves_[h].done && !(o != nullptr && has(*o, h))) {
        // Unread: a later hit (at most the frontier) or no hit (0).
        x[h] = std::max(halves_[h].frontier, 0.0f);
      }
    }
    return fuse(c_.q.fusion, x[0], x[1]);
  }

  // A resolved object: its exact score; kept when it enters the best k.
  Result<void> offer(const KOID& koid, FusedObject& o) {
    o.out = true;
    const float f = score(&o, false);
    if (!(f > 0.0f)) {
      nonpositive_ = true;
      return {};
    }
    if (!top_.admits(f, koid)) return {};
    ZK_CHECK(verify(koid, o));
    if (!o.verdict->listed || !o.verdict->valid) return {};
    top_.push({.ko = std::move(*o.verdict->ko), .index_lag = c_.lag, .score = f});
    return {};
  }

  // Once no unread object can enter: the vector half of every waiting
  // object that misses it, from where the rest of the scan places it,
  // instead of reading on to each one, which takes most of a long vector
  // half (a text hit far from the query vector). Under RRF its position is
  // the listed hits read so far plus the listed hits of the rest before it;
  // the other modes take its similarity. An object the rest does not hold
  // has no vector hit left, as when the half ends before it. Objects read
  // from here on cannot enter (their bounds lie below the unread bound
  // that let no object in), so the vector half is not read again. False
  // when the scan cannot place them (reading goes on).
  Result<bool> place_waiting() {
    std::vector<KOID> targets;
    for (const auto& [koid, seen] : partial_) {
      if (!seen->out && !has(*seen, 0)) targets.push_back(koid);
    }
    const bool every = rrf_ && ZK_TRY(every_listed());
    // Whether a hit of the rest takes a position: as take() decides it.
    const index::VectorScan::Counted counted = [this](const KOID& koid) -> Result<bool> {
      auto at = seen_.find(koid);
      if (at == seen_.end()) return c_.listed(koid);
      FusedObject& o = at->second;
      if (!o.listed) o.listed = ZK_TRY(c_.listed(koid));
      return *o.listed;
    };
    std::optional<std::vector<index::VectorScan::Placed>> placed;
    auto enough_of_targets = [&] {
      std::vector<uint64_t> enough;
      for (const KOID& koid : targets) enough.push_back(enough_before(koid, seen_.at(koid)));
      return enough;
    };
    if (every) {
      // Every entry of the scan takes a position: counted without reading
      // anything, each target only as far as its score needs.
      placed = ZK_TRY(halves_[0].stream->place_all(targets, enough_of_targets()));
    } else if (rrf_ && listing_) {
      // The listed entries take a position, and the listing says which
      // without reading the store: counted as above, among them alone.
      const EntryListing& listing = *listing_;
      placed = ZK_TRY(halves_[0].stream->place_listed(
          targets, [&listing](const KOID& koid) { return listing.listed(koid); }, enough_of_targets()));
    } else {
      placed = ZK_TRY(halves_[0].stream->place(targets, rrf_ ? counted : index::VectorScan::Counted()));
    }
    if (!placed) return false;
    for (const auto& p : *placed) {
      // Not a number: as the reading would meet it (and give up).
      if (p.similarity && !std::isfinite(*p.similarity)) return false;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      FusedObject& o = seen_.at(targets[i]);
      const auto& p = (*placed)[i];
      o.placed = true;
      if (!p.similarity) continue;
      if (p.at_least) {
        // At least that many listed hits lie before it: it cannot enter.
        o.out = true;
        c_.kernel.search_counts().placed_at_least.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (rrf_) {
        if (*p.similarity > 0.0f) o.rank[0] = positions_[0] + p.before;
      } else {
        o.known[0] = true;
        o.half[0] = *p.similarity;
      }
    }
    wanted_[0] = false;
    ZK_CHECK(half_done());
    c_.kernel.search_counts().placed_searches.fetch_add(1, std::memory_order_relaxed);
    if (every) c_.kernel.search_counts().placed_counting_all.fetch_add(1, std::memory_order_relaxed);
    if (listing_) c_.kernel.search_counts().placed_from_listing.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // RRF, for a waiting object missing its vector half: how many listed
  // hits of the scan's rest before it leave it out of the best k (its
  // score with that position, or any later one, is not admitted);
  // UINT64_MAX while the best k are not full or no position does.
  uint64_t enough_before(const KOID& koid, const FusedObject& o) const {
    if (!top_.full()) return UINT64_MAX;
    auto out_at = [&](uint64_t before) {
      return !top_.admits(rrf_score(positions_[0] + before, o.rank[1], base_), koid);
    };
    return first_out(out_at);
  }

  // Whether every entry of the vector half's scan is listed for this
  // search, so that a position counts entries without reading them: the
  // scan holds exactly the embeddings as of the stamp, which shows the
  // state after a known journal sequence, no scope, the rules of access
  // are the store's, and the subject may read every entry, as shown for
  // that sequence (the kernel keeps the last answer, carried through the
  // commits between) or shown here, one entry at a time as a listed hit
  // is. Where some entry is not listed,
  // the same pass keeps which are (listing_), for counting. The answer is
  // kept under the generation of the search's rules, so only a search
  // judging by the installed rules keeps or takes one.
  Result<bool> every_listed() {
    if (!c_.vector_proven || c_.scope != nullptr || !c_.vectors) return false;
    if (!c_.rules.generation || c_.kernel.auth_status().reload_failed) return false;
    const uint64_t rules = *c_.rules.generation;
    std::optional<uint64_t> state_seq = c_.state_seq;
    if (!state_seq) {
      // Indexes that do not say what they hold whole: the stamp must be the
      // journal head's.
      auto head = ZK_TRY(c_.kernel.repository().journal_head());
      if (!head || head->commit_ts != c_.stamp) return false;
      state_seq = head->seq;
    }
    const uint64_t seq = *state_seq;
    ListedMemo& memo = c_.kernel.coordinator_slot().listed;
    std::shared_ptr<const EntryListing> kept;
    uint64_t kept_seq = 0;
    {
      std::lock_guard lock(memo.mu);
      if (memo.shown && memo.shown->rules == rules && memo.shown->subject == c_.q.context.subject &&
          memo.model == c_.q.embedding_model && memo.index.lock() == c_.vectors) {
        if (memo.shown->seq == seq) {
          listing_ = memo.listing;
          return memo.every;
        }
        const uint64_t apart = memo.shown->seq > seq ? memo.shown->seq - seq : seq - memo.shown->seq;
        if (memo.listing && apart <= kCarriedCommitsMost) {
          kept = memo.listing;
          kept_seq = memo.shown->seq;
        }
      }
    }
    bool every = false;
    std::shared_ptr<const EntryListing> listing;
    if (kept) {
      // The index holds exactly the embeddings as of both sequences, so its
      // entries differ only in the objects the commits between wrote, and
      // only those may be listed at one and not the other, or the reverse:
      // each is asked again, once.
      auto next = std::make_shared<EntryListing>(*kept);
      for (const KOID& koid : ZK_TRY(written_between(c_.kernel, std::min(kept_seq, seq), std::max(kept_seq, seq)))) {
        next->set(koid, ZK_TRY(c_.listed(koid)));
      }
      listing = std::move(next);
      c_.kernel.search_counts().listing_carried.fetch_add(1, std::memory_order_relaxed);
    } else {
      auto entries = halves_[0].stream->entries();
      if (!entries) return false;
      c_.kernel.search_counts().listed_proofs.fetch_add(1, std::memory_order_relaxed);
      std::vector<KOID> listed;
      std::vector<KOID> unlisted;
      for (const KOID& koid : *entries) {
        (ZK_TRY(c_.listed(koid)) ? listed : unlisted).push_back(koid);
      }
      every = unlisted.empty();
      if (!every) listing = std::make_shared<const EntryListing>(listed, unlisted);
    }
    listing_ = listing;
    std::lock_guard lock(memo.mu);
    // A memo of a later sequence stays: the searches that follow start
    // from there.
    if (memo.shown && memo.shown->rules == rules && memo.shown->subject == c_.q.context.subject &&
        memo.shown->seq > seq) {
      return every;
    }
    memo.shown = MemoShown{.seq = seq, .rules = rules, .subject = c_.q.context.subject};
    memo.model = c_.q.embedding_model;
    memo.index = c_.vectors;
    memo.every = every;
    memo.listing = std::move(listing);
    return every;
  }

  // A half ended, or the vector half was placed: the waiting objects now
  // resolved are offered.
  Result<void> half_done() {
    std::vector<std::pair<KOID, FusedObject*>> waiting;
    for (const auto& [koid, seen] : partial_) {
      FusedObject& o = *seen;
      if (o.out) continue;
      if (resolved(o)) {
        ZK_CHECK(offer(koid, o));
      } else {
        waiting.push_back({koid, seen});
      }
    }
    partial_ = std::move(waiting);
    return {};
  }

  // With k results held: whether no unread hit and no half-read object can
  // still enter. Half-read objects that cannot are dropped for good (their
  // bounds only fall, the k-th score only rises); those that enter unless
  // they fail verification are verified, so the unlisted and the invalid
  // stop holding the search up. Not under RRF: its objects are known to be
  // listed, and early on, while the k-th score is low, that would read
  // most of a long text half for the rare object no longer valid.
  Result<bool> settled() {
    const ScoredKO& w = top_.worst();
    if (closed_ && rounds_to_settle_ > 0) {
      // The pass below is over every waiting object; between passes the
      // halves it asked for are read on. Spaced so that its cost per round
      // stays constant, or a long wait (a text half of common words read
      // ahead) would cost the square of the objects waiting.
      --rounds_to_settle_;
      return false;
    }
    wanted_ = {true, true};
    if (!(score(nullptr, true) < w.score)) return false;
    // From here on no unread object can enter: only the halves that the
    // waiting objects still miss need reading.
    closed_ = true;
    wanted_ = {false, false};
    std::vector<std::pair<KOID, FusedObject*>> waiting;
    for (const auto& [koid, seen] : partial_) {
      FusedObject& o = *seen;
      if (o.out) continue;
      if (!top_.admits(score(&o, true), koid)) {
        o.out = true;
        continue;
      }
      if (!rrf_ && top_.admits(score(&o, false), koid)) {
        ZK_CHECK(verify(koid, o));
        if (!o.verdict->listed || !o.verdict->valid) {
          o.out = true;
          continue;
        }
      }
      waiting.push_back({koid, seen});
      for (int h = 0; h < 2; ++h) {
        if (!has(o, h)) wanted_[h] = true;
      }
    }
    partial_ = std::move(waiting);
    rounds_to_settle_ = partial_.size() / kSettleSpacing;
    return partial_.empty();
  }

  const SearchContext& c_;
  std::array<HalfReader, 2> halves_;
  TopK top_;
  bool rrf_;
  float base_;
  std::array<uint64_t, 2> positions_{};
  std::unordered_map<KOID, FusedObject, KoidHash> seen_;
  KoidSet alone_;  // read in one half after the other had ended
  std::vector<std::pair<KOID, FusedObject*>> partial_;  // read in one half, waiting for the other
  std::array<bool, 2> wanted_{true, true};  // the halves the next round reads
  bool nonpositive_ = false;
  bool place_declined_ = false;  // the vector half cannot place
  // Which entries of the vector half's scan are listed, where not every
  // one is and every_listed showed it.
  std::shared_ptr<const EntryListing> listing_;
  bool closed_ = false;  // no unread object can enter any more
  static constexpr uint64_t kTextAhead = 4;  // RRF: text hits read per vector hit until closed
  uint64_t text_rounds_ = 0;
  // Rounds before the next pass over the waiting objects, once closed.
  size_t rounds_to_settle_ = 0;
  static constexpr size_t kSettleSpacing = 8;
};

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
  struct Drawn {
    bool admin = false;
    NameSet names;
    std::vector<std::string> types;  // whose policy lets the subject read
  };
  const Subject& subject = c.q.context.subject;
  const Drawn d = [&](const AuthManager& rules) {
    Drawn out;
    out.admin = subject.is_admin();
    if (out.admin) return out;
    out.names = rules.effective_names(subject);
    out.admin = out.names.contains(kAdminRole);
    if (out.admin) return out;
    for (const auto& [type, policy] : rules.policies()) {
      if (c.scope != nullptr && c.scope->type_name && *c.scope->type_name != type) continue;
      if (AuthManager::eval_acl(policy, out.names, model::Action::Read) == AclDecision::Allow) {
        out.types.push_back(type);
      }
    }
    return out;
  }(*c.rules.rules);
  if (d.admin) return Reach();
  uint64_t n = 0;
  if (auto v = m.vectors()) n = std::max(n, v->len());
  if (auto t = m.text()) n = std::max(n, t->len());
  const double k = static_cast<double>(std::clamp<uint64_t>(c.q.k, 1, std::max<uint64_t>(n, 1)));
  const index::SearchWay chosen = c.kernel.tuning().way.load(std::memory_order_relaxed);
  if (chosen == index::SearchWay::Walk) return Reach();
  size_t limit = std::min(static_cast<size_t>(std::sqrt(static_cast<double>(n) * k)), kReachMost);
  if (chosen == index::SearchWay::Reach) limit = SIZE_MAX;
  size_t total = 0;
  for (const auto& name : d.names) {
    total += grants.count(name);
    if (total > limit) return Reach();
  }
  std::vector<TypeLists::List> lists;
  for (const auto& type : d.types) {
    // Such objects are listed only among all heads.
    if (!in_type_index(type)) return Reach();
    auto list = ZK_TRY(c.kernel.type_koids(type));
    total += list->size();
    if (total > limit) return Reach();
    lists.push_back(std::move(list));
  }
  std::vector<KOID> out;
  out.reserve(total);
  for (const auto& name : d.names) grants.collect(name, out);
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
    auto stream = ZK_TRY(text_stream(m, c.q));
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
              .decisions = {},
              .misses = 0,
              .vector_proven = false,
              .vectors = nullptr,
              .state_seq = moment.seq(),
              .countable = false};
  if (q.scope) {
    for (const auto& [name, value] : q.scope->filters) c.filter_props.push_back(name);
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
    if (auto scan = m.vector_scan_reading_at(kernel, stamp, *q.vector, model, static_cast<size_t>(q.k))) {
      return vector_only(c, *scan);
    }
    // The indexes hold exactly the state the stamp shows (the search's
    // moment keeps them there): a plain scan does too.
    auto vectors = m.vectors();
    if (!moment.seq() || !vectors) return FastAnswer();
    auto scan = vectors->scan_reading(*q.vector, model, static_cast<size_t>(q.k));
    if (!scan) return FastAnswer();
    return vector_only(c, *scan);
  }
  if (mode == Mode::Weighted && !(plain_weight(q.fusion.wv) && plain_weight(q.fusion.wt))) return FastAnswer();
  std::unique_ptr<HitStream> v;
  std::unique_ptr<HitStream> t;
  if (q.vector && mode != Mode::TextOnly) {
    // RRF reads its vector half to about the depth where a hit's term
    // falls below the k-th best fused score (k0 + k); the other modes
    // about k deep.
    const uint64_t past_k = mode == Mode::Rrf ? q.fusion.k0 : 0;
    const size_t reads = q.k > SIZE_MAX - past_k ? SIZE_MAX : static_cast<size_t>(q.k + past_k);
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
    t = ZK_TRY(text_stream(m, q));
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
  return Fused(c, std::move(v), std::move(t)).run();
}

}  // namespace
}  // namespace similarity

Result<std::vector<ScoredKO>> Kernel::find_similar(SimilarityQuery query) const {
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
  q.shown = true;  // the type name and version are all it reads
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
