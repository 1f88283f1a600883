// RRF where a position among a half's listed hits can be counted without
// reading the hits before it: with no scope, every hit of indexes that
// hold the objects whole as of a sequence at or before the stamp's is
// listed for the subject unless it is one of a few unlisted objects
// (unlisted_objects, similarity_memos.cc). Both halves are read
// in step; every object seen has a lower bound (its missing half absent)
// and an upper bound (its missing half at the depth read), and an unseen
// object scores at most both halves at that depth. Once the k-th lower
// bound of the valid objects lies above that, no unseen object can enter:
// each object whose upper bound still could learns the exact position of
// its missing half from its index, and the best k follow from exact
// scores, identical to the literal fusion's.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kernel/similarity_fast.h"

namespace zelkor::kernel::similarity {

using model::KnowledgeObject;

namespace {

// RRF where a position can be counted without reading the hits before it
// (SearchContext::countable; every hit listed but the `unlisted` objects). Both halves
// are read in step. Every object seen has a lower bound, its missing half
// absent, and an upper bound, its missing half at the depth read; an
// object never seen scores at most both halves at that depth. Once the
// k-th lower bound of the valid objects lies above that, no unseen object
// can enter: reading stops, and each object whose upper bound could still
// enter learns where its missing half lies in the rest of that half, from
// the scan where it can place it, else by reading on. An object is read
// (its record, for validity and the answer) only once it is among the best
// k lower bounds when they are needed, so most objects passed never are.
class RrfThreshold {
 public:
  RrfThreshold(const SearchContext& c, std::unique_ptr<HitStream> v, std::unique_ptr<HitStream> t, std::vector<KOID> unlisted)
      : c_(c), halves_{HalfReader(std::move(v)), HalfReader(std::move(t))}, base_(rrf_base(c.q.fusion.k0)),
        unlisted_(std::move(unlisted)) {
    // About what a search at the usual depths sees, so that it rarely grows.
    seen_.reserve(kSeenAhead);
    lower_.reserve(kSeenAhead);
  }

  Result<FastAnswer> run() {
    bool closed = false;
    while (!closed && !(halves_[0].done && halves_[1].done)) {
      for (int h = 0; h < 2; ++h) {
        if (!halves_[h].done && !ZK_TRY(read(h))) return FastAnswer();
      }
      // The k-th lower bound with the objects not read yet taken as valid
      // lies no lower than that of the valid ones: only once it lies above
      // the unseen bound are the best k read.
      if (lower_.size() >= c_.q.k && unseen() < held_kth().first) {
        std::optional<Entry> worst;
        if (!ZK_TRY(best_checked(worst))) return FastAnswer();
        closed = worst && unseen() < worst->first;
      }
    }
    if (closed) {
      c_.kernel.search_counts().threshold_closes.fetch_add(1, std::memory_order_relaxed);
      for (int h = 0; h < 2; ++h) c_.kernel.search_counts().threshold_read[h].fetch_add(read_[h], std::memory_order_relaxed);
      if (!ZK_TRY(resolve())) return FastAnswer();
    }
    // Every object that can still enter is known in both halves and held
    // with its exact score: the answer is the first k valid ones held.
    std::vector<ScoredKO> out;
    for (auto it = lower_.begin(); it != lower_.end() && out.size() < c_.q.k;) {
      const auto [score, koid] = *it++;
      SeenObject& o = seen_.at(koid);
      if (o.out || !known(o, 0) || !known(o, 1)) continue;
      if (!ZK_TRY(verify(koid, o))) return FastAnswer();
      if (o.valid) out.push_back({.ko = std::move(*o.ko), .index_lag = c_.lag, .score = score});
    }
    if (closed || out.size() >= c_.q.k) return FastAnswer(std::move(out));
    // Both halves ended with fewer than k positive scores: the zeros follow
    // in KOID order.
    std::unordered_set<KOID, KoidHash> ranked;
    for (const auto& [koid, o] : seen_) ranked.insert(koid);
    ZK_CHECK(fill_zeros(c_, ranked, 0.0f, out));
    return FastAnswer(std::move(out));
  }

 private:
  struct SeenObject {
    std::array<std::optional<uint64_t>, 2> rank;  // position among the half's listed hits
    std::array<bool, 2> absent{};                 // no positive hit in the half's rest
    std::optional<float> lower;                   // held in lower_ with this score (never once known invalid)
    bool verified = false;
    bool listed = false;  // once verified
    bool valid = false;   // listed and valid now, once verified
    bool out = false;    // cannot enter the best k
    std::unique_ptr<KnowledgeObject> ko;  // once verified (most objects seen never are)
  };
  // The objects seen, by KOID, in the order first seen: a flat table, as a
  // search sees a few hundred and a node apiece would cost more than the
  // lookups. No object is ever dropped.
  class SeenTable {
   public:
    void reserve(size_t n) {
      objs_.reserve(n);
      rehash(slots_for(n));
    }
    const SeenObject* find(const KOID& koid) const {
      const size_t mask = slots_.size() - 1;
      for (size_t i = KoidHash()(koid) & mask;; i = (i + 1) & mask) {
        const uint32_t s = slots_[i];
        if (s == 0) return nullptr;
        if (objs_[s - 1].first == koid) return &objs_[s - 1].second;
      }
    }
    SeenObject* find(const KOID& koid) { return const_cast<SeenObject*>(std::as_const(*this).find(koid)); }
    // `koid` must have been seen.
    const SeenObject& at(const KOID& koid) const {
      const SeenObject* o = find(koid);
      if (o == nullptr) throw std::out_of_range("RrfThreshold: an object never seen");
      return *o;
    }
    SeenObject& at(const KOID& koid) { return const_cast<SeenObject&>(std::as_const(*this).at(koid)); }
    // The object, seen from now on. A reference lives until the next
    // object is first seen.
    SeenObject& operator[](const KOID& koid) {
      if (SeenObject* o = find(koid)) return *o;
      if (slots_.size() < slots_for(objs_.size() + 1)) rehash(slots_for(objs_.size() + 1) * 2);
      objs_.emplace_back(koid, SeenObject{});
      place(objs_.size() - 1);
      return objs_.back().second;
    }
    std::vector<std::pair<KOID, SeenObject>>::iterator begin() { return objs_.begin(); }
    std::vector<std::pair<KOID, SeenObject>>::iterator end() { return objs_.end(); }

   private:
    // At most half the slots used, so that probes stay short.
    static size_t slots_for(size_t n) { return std::bit_ceil(std::max<size_t>(16, 2 * n)); }
    void place(size_t at) {
      const size_t mask = slots_.size() - 1;
      size_t i = KoidHash()(objs_[at].first) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(at + 1);
    }
    void rehash(size_t n) {
      if (n <= slots_.size()) return;
      slots_.assign(n, 0);
      for (size_t at = 0; at < objs_.size(); ++at) place(at);
    }
    std::vector<std::pair<KOID, SeenObject>> objs_;
    std::vector<uint32_t> slots_;  // index into objs_ plus one; 0 when free
  };

  using Entry = std::pair<float, KOID>;
  struct Before {
    bool operator()(const Entry& a, const Entry& b) const { return scored_before(a.first, a.second, b.first, b.second); }
  };

  bool known(const SeenObject& o, int h) const { return o.rank[h] || o.absent[h] || halves_[h].done; }
  // Computed as every fused score is, so that a bound compares with a score
  // bit for bit: equal positions give equal scores, a later one no more.
  float lower(const SeenObject& o) const { return rrf_score(o.rank[0], o.rank[1], base_); }
  std::optional<uint64_t> depth(int h) const {
    return halves_[h].done ? std::nullopt : std::optional<uint64_t>(positions_[h]);
  }
  float upper(const SeenObject& o) const {
    std::array<std::optional<uint64_t>, 2> r;
    for (int h = 0; h < 2; ++h) r[h] = known(o, h) ? o.rank[h] : depth(h);
    return rrf_score(r[0], r[1], base_);
  }
  float unseen() const { return rrf_score(depth(0), depth(1), base_); }
  bool is_unlisted(const KOID& koid) const { return std::ranges::binary_search(unlisted_, koid); }

  // The next hit of half `h`; false when the search cannot answer.
  Result<bool> read(int h) {
    auto hit = ZK_TRY(halves_[h].read());
    if (halves_[h].broken) return false;
    if (!hit) return true;
    if (!std::isfinite(hit->score)) return false;
    if (!(hit->score > 0.0f)) {
      // Only positive scores take positions; every later one is lower.
      halves_[h].done = true;
      return true;
    }
    ++read_[h];
    if (is_unlisted(hit->koid)) return true;
    SeenObject& o = seen_[hit->koid];
    if (o.rank[h]) return false;  // one KOID twice in a half
    o.rank[h] = positions_[h]++;
    hold(hit->koid, o);
    return true;
  }

  // Reads, once, whether the object is listed and valid; false when it is
  // not listed, which the proof of SearchContext::countable ruled out.
  Result<bool> verify(const KOID& koid, SeenObject& o) {
    if (!o.verified) {
      Verdict v = ZK_TRY(c_.verify_hit(koid));
      o.verified = true;
      o.listed = v.listed;
      o.valid = v.listed && v.valid;
      if (v.ko) o.ko = std::make_unique<KnowledgeObject>(std::move(*v.ko));
    }
    return o.listed;
  }

  // The object's lower bound rose: held anew with it, unless the object is
  // known not to be valid.
  void hold(const KOID& koid, SeenObject& o) {
    if (o.lower) {
      lower_.erase(std::ranges::lower_bound(lower_, Entry{*o.lower, koid}, Before()));
      o.lower.reset();
    }
    if (o.verified && !o.valid) return;
    const Entry e{lower(o), koid};
    // An object first seen mostly comes last: its position is the depth read.
    if (lower_.empty() || !Before()(e, lower_.back())) {
      lower_.push_back(e);
    } else {
      lower_.insert(std::ranges::upper_bound(lower_, e, Before()), e);
    }
    o.lower = e.first;
  }

  // As hold() of each of `koids` that is not out and known in both halves,
  // all at once: the old entries leave and the new ones come in in one
  // pass, not one shift of the array each.
  void hold_known(const std::vector<KOID>& koids) {
    leaving_.clear();
    fresh_.clear();
    for (const KOID& koid : koids) {
      SeenObject& o = seen_.at(koid);
      if (o.out || !known(o, 0) || !known(o, 1)) continue;
      if (o.lower) {
        leaving_.push_back({*o.lower, koid});
        o.lower.reset();
      }
      if (o.verified && !o.valid) continue;
      fresh_.push_back({lower(o), koid});
      o.lower = fresh_.back().first;
    }
    if (leaving_.empty() && fresh_.empty()) return;
    std::ranges::sort(leaving_, Before());
    std::ranges::sort(fresh_, Before());
    // The entries leaving are held, in the same order: each is met in turn.
    merged_.clear();
    merged_.reserve(lower_.size() + fresh_.size());
    size_t l = 0, f = 0;
    for (const Entry& e : lower_) {
      if (l < leaving_.size() && e.second == leaving_[l].second) {
        ++l;
        continue;
      }
      while (f < fresh_.size() && Before()(fresh_[f], e)) merged_.push_back(fresh_[f++]);
      merged_.push_back(e);
    }
    merged_.insert(merged_.end(), fresh_.begin() + static_cast<std::ptrdiff_t>(f), fresh_.end());
    lower_.swap(merged_);
  }

  // Reads the objects held first, in order, until k of them are valid,
  // dropping the others; `worst` is the k-th, none when fewer are held.
  // False when one is not listed.
  Result<bool> best_checked(std::optional<Entry>& worst) {
    worst.reset();
    uint64_t valid = 0;
    for (auto it = lower_.begin(); it != lower_.end();) {
      const Entry e = *it;
      SeenObject& o = seen_.at(e.second);
      if (!ZK_TRY(verify(e.second, o))) return false;
      if (!o.valid) {
        it = lower_.erase(it);
        o.lower.reset();
        continue;
      }
      if (++valid == c_.q.k) {
        worst = e;
        break;
      }
      ++it;
    }
    return true;
  }

  // The k-th held lower bound, of k held at least, whether or not its
  // object and those before it are valid.
  const Entry& held_kth() const { return lower_[c_.q.k - 1]; }

  // Whether the object is held among the best k, `worst` the k-th.
  static bool among_best(const KOID& koid, const SeenObject& o, const Entry& worst) {
    return o.lower && !Before()(worst, {*o.lower, koid});
  }

  // Closed: the missing halves of the objects that could still enter. The
  // text half first: it costs less to place, and the exact scores it gives
  // raise the k-th lower bound, so fewer objects wait for the vector half,
  // whose counts cost more the further back they lie.
  Result<bool> resolve() {
    for (int h : {1, 0}) {
      std::optional<Entry> best;
      if (!ZK_TRY(best_checked(best))) return false;
      if (!best) return false;  // fewer than the k valid objects held at the close
      const Entry worst = *best;
      std::vector<KOID> targets;
      for (auto& [koid, o] : seen_) {
        if (o.verified && !o.valid) o.out = true;
        if (o.out || known(o, h)) continue;
        // The best k lower bounds' own objects stay: their order needs
        // their exact scores.
        if (!among_best(koid, o, worst) && !Before()({upper(o), koid}, worst)) {
          o.out = true;
          continue;
        }
        targets.push_back(koid);
      }
      if (targets.empty()) continue;
      const bool placed = h == 0 ? ZK_TRY(place_vector(targets, worst)) : ZK_TRY(place_text(targets, worst));
      if (!placed && !ZK_TRY(read_on(h, targets))) return false;
      hold_known(targets);
    }
    return true;
  }

  // How many of `unlisted` lie before a hit of `score` in the half's order
  // (score descending, KOID ascending), from their scores in the rest.
  uint64_t unlisted_before(std::span<const std::optional<float>> scores, float score, const KOID& koid) const {
    uint64_t n = 0;
    for (size_t i = 0; i < unlisted_.size(); ++i) {
      if (scores[i] && *scores[i] > 0.0f && scored_before(*scores[i], unlisted_[i], score, koid)) ++n;
    }
    return n;
  }

  // The target's place in half `h` from its score there and the count of
  // the rest's hits before it; false where the two do not fit together.
  bool settle(int h, const KOID& koid, std::optional<float> score, uint64_t before,
              std::span<const std::optional<float>> unlisted_scores) {
    SeenObject& o = seen_.at(koid);
    if (!score || !(*score > 0.0f)) {
      o.absent[h] = true;
      return true;
    }
    const uint64_t skip = unlisted_before(unlisted_scores, *score, koid);
    if (skip > before) return false;
    o.rank[h] = positions_[h] + before - skip;
    return true;
  }

  // Per target of half `h`, the count of the rest's hits before it (the
  // unlisted objects' included) from which on it is out; then, for each of
  // the unlisted objects asked for alongside, 0: only their scores count.
  std::vector<uint64_t> enough_of(int h, const std::vector<KOID>& targets, const Entry& worst) const {
    std::vector<uint64_t> enough;
    for (const KOID& koid : targets) {
      const SeenObject& o = seen_.at(koid);
      const uint64_t e = among_best(koid, o, worst) ? UINT64_MAX : enough_before(h, koid, o, worst);
      enough.push_back(e > UINT64_MAX - unlisted_.size() ? UINT64_MAX : e + unlisted_.size());
    }
    enough.resize(targets.size() + unlisted_.size(), 0);
    return enough;
  }

  // The vector half of `targets` from where the scan's rest places them,
  // counting every entry (every entry is a hit, listed but the unlisted
  // objects, asked for alongside). Past `enough` before it, a target that
  // is not among the best k lower bounds is out.
  Result<bool> place_vector(const std::vector<KOID>& targets, const Entry& worst) {
    std::vector<KOID> asked = targets;
    asked.insert(asked.end(), unlisted_.begin(), unlisted_.end());
    auto placed = ZK_TRY(halves_[0].stream->place_all(asked, enough_of(0, targets, worst)));
    if (!placed || placed->size() != asked.size()) return false;
    std::vector<std::optional<float>> unlisted_scores;
    for (size_t i = 0; i < asked.size(); ++i) {
      const auto& s = (*placed)[i].similarity;
      if (s && !std::isfinite(*s)) return false;  // as the reading would meet it (and give up)
      if (i >= targets.size()) unlisted_scores.push_back(s);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& p = (*placed)[i];
      if (p.at_least && p.similarity && *p.similarity > 0.0f) {
        seen_.at(targets[i]).out = true;
        continue;
      }
      if (!settle(0, targets[i], p.similarity, p.before, unlisted_scores)) return false;
    }
    c_.kernel.search_counts().threshold_vector_placed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // For a waiting object missing its half `h`: how many listed hits of the
  // rest before it leave it out (its score with that position, or any later
  // one, and the other half at its best, comes after `worst`); UINT64_MAX
  // when no position does.
  uint64_t enough_before(int h, const KOID& koid, const SeenObject& o, const Entry& worst) const {
    std::array<std::optional<uint64_t>, 2> r;
    r[1 - h] = known(o, 1 - h) ? o.rank[1 - h] : depth(1 - h);
    auto out_at = [&](uint64_t before) {
      r[h] = positions_[h] + before;
      return !Before()({rrf_score(r[0], r[1], base_), koid}, worst);
    };
    // Searched from where the term of half `h` meets the rest of the k-th
    // score in exact arithmetic: the float answer lies a few counts from
    // there.
    const double rest = static_cast<double>(worst.first) - (r[1 - h] ? rrf_term(*r[1 - h], base_) : 0.0);
    const double at = rest > 0.0 ? 1.0 / rest - static_cast<double>(positions_[h]) - base_ : 0x1p48;
    return first_out_near(out_at, at > 0.0 ? static_cast<uint64_t>(std::min(at, 0x1p48)) : 0);
  }

  // The text half of `targets` from where the scan's rest places them, as
  // place_vector's.
  Result<bool> place_text(const std::vector<KOID>& targets, const Entry& worst) {
    std::vector<KOID> asked = targets;
    asked.insert(asked.end(), unlisted_.begin(), unlisted_.end());
    auto placed = ZK_TRY(halves_[1].stream->place_text(asked, enough_of(1, targets, worst)));
    if (!placed || placed->size() != asked.size()) return false;
    std::vector<std::optional<float>> unlisted_scores;
    for (size_t i = 0; i < asked.size(); ++i) {
      const auto& s = (*placed)[i].score;
      if (s && !std::isfinite(*s)) return false;
      if (i >= targets.size()) unlisted_scores.push_back(s);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& p = (*placed)[i];
      if (p.at_least && p.score && *p.score > 0.0f) {
        seen_.at(targets[i]).out = true;
        c_.kernel.search_counts().threshold_text_at_least.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (!settle(1, targets[i], p.score, p.before, unlisted_scores)) return false;
    }
    c_.kernel.search_counts().threshold_text_placed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Where half `h` cannot place: read on until every target is met or the
  // half ends.
  Result<bool> read_on(int h, const std::vector<KOID>& targets) {
    size_t left = targets.size();
    while (left > 0 && !halves_[h].done) {
      auto hit = ZK_TRY(halves_[h].read());
      if (halves_[h].broken) return false;
      if (!hit) break;
      if (!std::isfinite(hit->score)) return false;
      if (!(hit->score > 0.0f)) break;
      if (is_unlisted(hit->koid)) continue;
      const uint64_t at = positions_[h]++;
        SeenObject* found = seen_.find(hit->koid);
      if (found == nullptr) continue;
      SeenObject& o = *found;
      if (o.rank[h]) return false;  // one KOID twice in a half
      if (o.out || o.absent[h]) continue;
      o.rank[h] = at;
      --left;
    }
    for (const KOID& koid : targets) {
      SeenObject& o = seen_.at(koid);
      if (!o.out && !o.rank[h]) o.absent[h] = true;
    }
    return true;
  }

  static constexpr size_t kSeenAhead = 256;
  const SearchContext& c_;
  std::array<HalfReader, 2> halves_;
  float base_;
  std::vector<KOID> unlisted_;  // ascending
  std::array<uint64_t, 2> positions_{};  // listed hits read per half
  std::array<uint64_t, 2> read_{};       // positive hits read per half
  SeenTable seen_;
  // The lower bounds of the objects not known invalid, in order: a sorted
  // array, as the objects seen are a few hundred and most come in last.
  std::vector<Entry> lower_;
  std::vector<Entry> leaving_, fresh_, merged_;  // hold_known's, kept for their room
};

}  // namespace

Result<FastAnswer> rrf_threshold(const SearchContext& c, std::unique_ptr<HitStream> v, std::unique_ptr<HitStream> t,
                           std::vector<KOID> unlisted) {
  return RrfThreshold(c, std::move(v), std::move(t), std::move(unlisted)).run();
}

}  // namespace zelkor::kernel::similarity
