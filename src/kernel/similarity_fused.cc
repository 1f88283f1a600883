// Fusion over the halves' rankings for every mode but the vector path:
// halves read in turn, an object verified only once it could enter the
// best k, the search stopped once no unread hit can; under RRF, the
// waiting objects' vector half placed by the scan rather than read to.

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/similarity_fast.h"

namespace zelkor::kernel::similarity {

using model::KnowledgeObject;
using Mode = SimilarityFusion::Mode;

namespace {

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
      const CarriedListing& listing = *listing_;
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
  // state after a known journal sequence, and no scope. Where the indexes
  // hold that sequence whole, every entry is a live object of its state,
  // so what the subject may not read among those objects (kept once for
  // every subject, similarity_memos.cc) says it; else the entries that are
  // none of them are asked too, one at a time as a listed hit is. The
  // kernel keeps the answer of each subject and read view for the searches
  // of the same sequence. Where some entry is not listed, the listing of
  // which are is kept (listing_), for counting.
  Result<bool> every_listed() {
    if (!c_.vector_proven || c_.scope != nullptr || !c_.vectors) return false;
    std::optional<uint64_t> state_seq = c_.state_seq;
    if (!state_seq) {
      // Indexes that do not say what they hold whole: the stamp must be the
      // journal head's.
      auto head = ZK_TRY(c_.kernel.repository().journal_head());
      if (!head || head->commit_ts != c_.stamp) return false;
      state_seq = head->seq;
    }
    const uint64_t seq = *state_seq;
    const bool whole = c_.state_seq.has_value();
    const Subject& subject = c_.q.context.subject;
    const std::shared_ptr<const ReadView> view = read_view(c_.kernel, c_.rules, subject);
    ListedMemo& memo = c_.kernel.coordinator_slot().listed;
    MemoFit fit;
    bool carried = false;
    // Each subject with each read view, of each index and model, has an
    // entry of its own.
    const auto mine = [&](const ListedShown& e) {
      return same_view(e.shown.view, view) && e.shown.subject == subject && e.model == c_.q.embedding_model &&
             e.index.lock() == c_.vectors;
    };
    {
      std::lock_guard lock(memo.mu);
      if (const ListedShown* e = memo.entries.find(mine)) {
        c_.kernel.search_counts().listed_memo_hits.fetch_add(1, std::memory_order_relaxed);
        fit = memo_fit(e->shown, view, subject, seq);
        if (fit.same) {
          listing_ = e->listing;
          return e->every;
        }
        carried = fit.carried;
      }
    }
    const auto objects = ZK_TRY(moment_objects(c_, seq));
    Refusal r = ZK_TRY(refusal(c_, *objects));
    if (!whole) {
      auto entries = halves_[0].stream->entries();
      if (!entries) return false;
      ZK_CHECK(judge_strays(c_, *objects, *entries, r));
    }
    const bool every = r.count == 0 && r.strays_refused.empty();
    std::shared_ptr<const CarriedListing> listing;
    if (!every) listing = entry_listing(c_, *objects, r);
    (carried ? c_.kernel.search_counts().listing_carried : c_.kernel.search_counts().listed_proofs)
        .fetch_add(1, std::memory_order_relaxed);
    listing_ = listing;
    if (fit.keep) return every;  // a memo of a later sequence stays, for the searches that follow
    std::lock_guard lock(memo.mu);
    memo.entries.keep(ListedShown{.shown = MemoShown{.seq = seq, .view = view, .subject = subject},
                                  .model = c_.q.embedding_model,
                                  .index = c_.vectors,
                                  .every = every,
                                  .listing = std::move(listing)},
                      mine);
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
    {
      const float bound = score(nullptr, true);
      // Text only: an unread hit can tie the worst kept only at the
      // frontier, and the scan hands equal scores out in KOID order (the
      // reader refuses them otherwise), so once the last read is not before
      // the worst's KOID, none unread comes before it.
      const bool tied_after = c_.q.fusion.mode == Mode::TextOnly && halves_[0].done && bound == w.score &&
                              halves_[1].last && !(*halves_[1].last < w.ko.koid);
      if (!(bound < w.score) && !tied_after) return false;
    }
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
  std::shared_ptr<const CarriedListing> listing_;
  bool closed_ = false;  // no unread object can enter any more
  static constexpr uint64_t kTextAhead = 4;  // RRF: text hits read per vector hit until closed
  uint64_t text_rounds_ = 0;
  // Rounds before the next pass over the waiting objects, once closed.
  size_t rounds_to_settle_ = 0;
  static constexpr size_t kSettleSpacing = 8;
};

}  // namespace

Result<FastAnswer> fused_search(const SearchContext& c, std::unique_ptr<HitStream> v, std::unique_ptr<HitStream> t) {
  return Fused(c, std::move(v), std::move(t)).run();
}

}  // namespace zelkor::kernel::similarity
