#pragma once
// Inside the kernel's fast similarity paths: what the fused searches
// (similarity.cc) and the RRF threshold search (similarity_rrf.cc) share:
// a half's hits as a stream, the half as a search reads it, and what one
// search knows of its query, its subject and its indexes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/similarity_internal.h"
#include "model/record_fields.h"

namespace zelkor::kernel::similarity {

using model::KOID;

// The answer of a fast path, or none when it cannot show that it answers as
// the literal algorithm does.
using FastAnswer = std::optional<std::vector<ScoredKO>>;

struct Hit {
  KOID koid;
  float score = 0.0f;
};

// One half's hits: score descending, KOID ascending among equal scores.
class HitStream {
 public:
  virtual ~HitStream() = default;
  virtual Result<std::optional<Hit>> next() = 0;
  // As VectorScan::place, for a stream over a scan; nullopt elsewhere.
  virtual Result<std::optional<std::vector<index::VectorScan::Placed>>> place(
      std::span<const KOID> /*targets*/, const index::VectorScan::Counted& /*counted*/) {
    return std::optional<std::vector<index::VectorScan::Placed>>();
  }
  // As VectorScan::place_all and VectorScan::entries.
  virtual Result<std::optional<std::vector<index::VectorScan::Placed>>> place_all(
      std::span<const KOID> /*targets*/, std::span<const uint64_t> /*enough*/) {
    return std::optional<std::vector<index::VectorScan::Placed>>();
  }
  // As VectorScan::place_listed.
  virtual Result<std::optional<std::vector<index::VectorScan::Placed>>> place_listed(
      std::span<const KOID> /*targets*/, const index::VectorScan::Listed& /*listed*/,
      std::span<const uint64_t> /*enough*/) {
    return std::optional<std::vector<index::VectorScan::Placed>>();
  }
  virtual std::optional<std::vector<KOID>> entries() const { return std::nullopt; }
  // As TextScan::place, for a stream over a text scan; nullopt elsewhere.
  virtual Result<std::optional<std::vector<index::TextScan::Placed>>> place_text(std::span<const KOID> /*targets*/,
                                                                                 std::span<const uint64_t> /*enough*/) {
    return std::optional<std::vector<index::TextScan::Placed>>();
  }
};

// A half as the fused search reads it. A hit out of order or not a number
// breaks the half: the bounds below rely on both.
struct HalfReader {
  std::unique_ptr<HitStream> stream;  // none: the half is 0 for every object
  bool done = true;                   // nothing more to read (or nothing more that counts)
  bool broken = false;
  float frontier = 0.0f;  // the last score read
  std::optional<KOID> last;

  explicit HalfReader(std::unique_ptr<HitStream> s) : stream(std::move(s)), done(stream == nullptr) {}

  Result<std::optional<Hit>> read() {
    auto hit = ZK_TRY(stream->next());
    if (!hit) {
      done = true;
      return hit;
    }
    if (std::isnan(hit->score) || (last && (hit->score > frontier || (hit->score == frontier && !(*last < hit->koid))))) {
      broken = true;
      return std::optional<Hit>();
    }
    frontier = hit->score;
    last = hit->koid;
    return hit;
  }
};

// Whether a candidate is one the full path lists and keeps: read as of S,
// not forgotten then, readable then, in scope; and whether it is valid now.
struct Verdict {
  bool listed = false;
  bool valid = false;
  std::optional<model::KnowledgeObject> ko;
};

// What one fast search shares.
struct SearchContext {
  const Kernel& kernel;
  const SimilarityQuery& q;
  const SimilarityScope* scope;
  uint64_t stamp;
  // The rules of access as of the stamp: every decision of the search.
  const RulesAt& rules;
  uint64_t now_ms;
  uint64_t lag;
  std::vector<std::string> filter_props;  // the names the scope's filters test
  // The names whose values an answer's object keeps under
  // `q.only_properties`: `filter_props` first (at the same positions), then
  // those.
  std::vector<std::string> kept_props;
  // Per access-fields id (an id is never reused): listed or not, under
  // the search's rules.
  mutable std::unordered_map<uint32_t, bool> decisions;
  // Heads this search missed in the head cache.
  mutable size_t misses = 0;
  // The vector half's scan holds exactly the embeddings as of the stamp;
  // the index it scans.
  bool vector_proven = false;
  std::shared_ptr<const index::VectorIndex> vectors;
  // The journal sequence whose state the stamp shows and both halves'
  // indexes hold whole, when known.
  std::optional<uint64_t> state_seq;
  // RRF with `state_seq` and no scope: a hit is listed unless its object
  // is not listed as of the stamp, which only an object then unreadable
  // can be. Commits after the stamp change none of this.
  bool countable = false;

  // A candidate from the listing, with its head's state (and, where known,
  // the head's version stamp).
  Result<Verdict> verify_listed(const KOID& koid, model::LifecycleState head_state,
                                std::optional<uint64_t> head_ts = std::nullopt) const;

  // A KOID an index named: listed only when the listing holds it (a head,
  // and under a scope type the type index's row).
  Result<Verdict> verify_hit(const KOID& koid) const;

  // The head of a KOID an index named, none when it has none: from the
  // kernel's head cache where it holds it, else read and kept there. A
  // commit drops its object's entry before a search may read as of its
  // stamp, so a head at or before S is the head the store shows.
  Result<std::optional<HeadCache::Entry>> cached_head(const KOID& koid) const;

  // Whether the full path lists a KOID an index named, validity aside: as
  // verify_hit decides it. RRF positions need this of every hit they pass,
  // so the head and the access fields come from the kernel's head cache
  // where it holds them, and access is decided once per distinct fields.
  Result<bool> listed(const KOID& koid) const;

  // Listed or not, for a current version with access fields `id` and no
  // property filter: readable and of the scope's type. None when the cache
  // no longer holds those fields.
  Result<std::optional<bool>> decided(const KOID& koid, uint32_t id) const;

  // Whether the cache alone refuses `head`'s object: its version is the one
  // as of S, there is no scope type, and its cached access fields refuse
  // the subject. A refused hit is passed over without reading it (a subject
  // who may read a few types would otherwise read and decode every one).
  Result<bool> refused_unread(const KOID& koid, const HeadCache::Entry& head) const;

  // Whether the subject may read a version with these access fields.
  Result<bool> readable_fields(const KOID& koid, const std::optional<std::string>& tenant, const std::string& owner,
                               const std::vector<model::AclEntry>& acl, const std::string& type_name) const;
};

inline const KOID& koid_of(const ScoredKO& e) { return e.ko.koid; }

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

// Half `q.vector`'s hits from `m`'s vector index (VectorIndex::scan_reading
// with `reads`, the hits the caller expects to read). `proven` is set when
// the scan holds exactly the embeddings as of the stamp: the indexes hold
// exactly the state the stamp shows (`whole`), or
// IndexMaintainerApi::vector_scan_reading_at shows it.
std::unique_ptr<HitStream> vector_stream(const Kernel& kernel, const index::IndexMaintainerApi& m,
                                         const SimilarityQuery& q, uint64_t stamp, size_t reads, bool whole,
                                         bool& proven);

// Half `q.text`'s hits from `m`'s text index; its errors are returned.
Result<std::unique_ptr<HitStream>> text_stream(const index::IndexMaintainerApi& m, const SimilarityQuery& q,
                                              size_t reads);

// TextOnly, VectorOnly with a text, Weighted with weights that are neither
// negative nor infinite, and Rrf, over the halves' streams (none: the half
// is 0 for every object) (similarity_fused.cc).
Result<FastAnswer> fused_search(const SearchContext& c, std::unique_ptr<HitStream> v, std::unique_ptr<HitStream> t);

// The full path's tests of a version as of S, read partially into `f`
// (model::read_record_values with the scope's filter names): not deleted,
// readable by the rules of S, in the scope. Validity aside.
Result<bool> listed_fields(const SearchContext& c, const model::RecordFields& f);

// verify_listed's tests of the version as of S stored as `row`, a record
// with the header (model::has_record_header), for a search that shows
// what it returns (`q.shown`). `fields` is scratch, reused from row to row.
Result<Verdict> verify_shown(const SearchContext& c, std::string_view row, model::RecordFields& fields);

// How what a search showed (a memo's `shown`) stands to a search at journal
// sequence `seq` for `subject` with read view `view`. Only the same subject
// with an equal view may take it; it holds as it is at
// the same sequence, and is carried from another within
// kCarriedCommitsMost commits, either way, through the objects the commits
// between wrote (written_between), the only ones it may differ in. A
// search leaves a memo of a later sequence in place, for the searches that
// follow start from there.
struct MemoFit {
  bool reader = false;  // the same subject with an equal view
  uint64_t seq = 0;     // the memo's, when `reader`
  bool same = false;    // at `seq` itself
  bool carried = false;  // near enough to carry
  bool keep = false;     // a search at `seq` leaves it as it is
};
MemoFit memo_fit(const std::optional<MemoShown>& shown, const std::shared_ptr<const ReadView>& view,
                 const Subject& subject, uint64_t seq);

// The KOID that follows `koid` in byte order; none after the last.
std::optional<KOID> koid_after(KOID koid);

// Appends to `out`, up to k results in all, the candidates of the listing
// in KOID order that no half ranked (`ranked`), each scoring `zero`: the
// objects that score 0 in the full path, ranked after every positive score.
Result<void> fill_zeros(const SearchContext& c, const std::unordered_set<KOID, KoidHash>& ranked, float zero,
                        std::vector<ScoredKO>& out);

// The least count in [lo, hi] at which `out_at` holds, given that it holds
// at hi and from some count on once it holds: bisected.
template <class OutAt>
uint64_t bisect_out(const OutAt& out_at, uint64_t lo, uint64_t hi) {
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (out_at(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// RRF: the least count of listed hits before an object from which on
// `out_at` holds (its score with that position, or any later one, leaves it
// out); UINT64_MAX when no count does. `out_at` must hold from some count on
// once it holds.
template <class OutAt>
uint64_t first_out(const OutAt& out_at) {
  constexpr uint64_t kFar = uint64_t{1} << 48;
  if (!out_at(kFar)) return UINT64_MAX;
  return bisect_out(out_at, 0, kFar);
}

// As first_out, searched outward from `guess`, steps doubling, and then
// bisected: the same answer, in a few steps where the guess lies near it
// rather than the 48 of a search over every count.
template <class OutAt>
uint64_t first_out_near(const OutAt& out_at, uint64_t guess) {
  constexpr uint64_t kFar = uint64_t{1} << 48;
  uint64_t lo, hi;  // the answer lies in [lo, hi], and out_at(hi)
  const uint64_t at = std::min(guess, kFar);
  if (out_at(at)) {
    hi = at;
    lo = 0;
    for (uint64_t step = 1; hi > 0; step *= 2) {
      const uint64_t probe = hi > step ? hi - step : 0;
      if (!out_at(probe)) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  } else {
    lo = at + 1;
    for (uint64_t step = 1;; step *= 2) {
      if (lo > kFar) return UINT64_MAX;
      const uint64_t probe = std::min(at + step, kFar);
      if (out_at(probe)) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  }
  return bisect_out(out_at, lo, hi);
}

// The objects of the state of journal sequence `seq`, which the search's
// stamp shows (MomentObjects): the kernel's, made or carried to `seq` by
// this search where it holds another sequence's (similarity_memos.cc).
Result<std::shared_ptr<const MomentObjects>> moment_objects(const SearchContext& c, uint64_t seq);

// What the search's subject may not read among `objects`, with no scope:
// the groups refused whole, and the objects of the groups whose fields the
// cache no longer knows that are refused one by one.
struct Refusal {
  std::vector<uint32_t> groups;  // fields ascending
  std::vector<KOID> alone;       // ascending
  size_t count = 0;              // objects refused in all
  // Entries of an index that are none of the objects (strays), judged
  // one by one: refused and listed.
  std::vector<KOID> strays_refused;
  std::vector<KOID> strays_listed;
};
Result<Refusal> refusal(const SearchContext& c, const MomentObjects& objects);

// Adds to `r` the entries of `entries` that are none of `objects`, each
// judged as a hit is: for indexes not known to hold exactly the state of
// the objects' sequence.
Result<void> judge_strays(const SearchContext& c, const MomentObjects& objects, std::span<const KOID> entries,
                          Refusal& r);

// Which entries of a vector index are listed for a subject with refusal
// `r` over `objects`, the objects of the state the index holds: shared by
// the subjects refused the same groups, and carried with the objects to
// the next sequence (similarity_memos.cc).
std::shared_ptr<const CarriedListing> entry_listing(const SearchContext& c, const MomentObjects& objects,
                                                    const Refusal& r);

// The index entries that a search with no scope does not list for its
// subject as of its stamp (SearchContext::countable), and no object it lists,
// ascending; none when there are more than a few or when that cannot be
// shown (similarity_memos.cc).
Result<std::optional<std::vector<KOID>>> unlisted_objects(const SearchContext& c);

// RRF where every hit is listed but the `unlisted` objects
// (SearchContext::countable, unlisted_objects): the best k from the halves' streams,
// read only as deep as the threshold needs (similarity_rrf.cc).
Result<FastAnswer> rrf_threshold(const SearchContext& c, std::unique_ptr<HitStream> v, std::unique_ptr<HitStream> t,
                           std::vector<KOID> unlisted);

}  // namespace zelkor::kernel::similarity
