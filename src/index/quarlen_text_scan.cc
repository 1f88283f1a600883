#include "index/quarlen_text_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarlen/collector/score_order.h"
#include "quarlen/collector/top_docs.h"
#include "quarlen/query/boolean_query.h"
#include "quarlen/query/term_scorer.h"

// The kept searcher's scan: the matches of a query handed out best first,
// in batches, and placing targets among them.

namespace zelkor::index {

namespace {

using quarlen::collector::Searcher;

// A searcher's statistics as a scan's weight is built from them: each
// field's figures are read once rather than once per term, and the terms'
// document frequencies, which the weight looks up anyway, are summed as
// they pass (at least the number of matches), and the segments holding
// any of the terms are noted.
class ScanStatistics final : public quarlen::fieldnorm::Bm25StatisticsProvider {
 public:
  explicit ScanStatistics(const Searcher& searcher)
      : searcher_(searcher), holds_(searcher.segment_readers().size(), false) {}

  quarlen::Result<uint64_t> total_num_tokens(quarlen::Field field) const override {
    if (!tokens_ || tokens_->first != field.id) tokens_.emplace(field.id, ZK_TRY(searcher_.total_num_tokens(field)));
    return tokens_->second;
  }
  quarlen::Result<uint64_t> total_num_docs() const override {
    if (!docs_) docs_ = ZK_TRY(searcher_.total_num_docs());
    return *docs_;
  }
  quarlen::Result<uint64_t> doc_freq(const quarlen::Term& term) const override {
    const uint64_t n = ZK_TRY(searcher_.doc_freq(term));
    doc_freqs_ += n;
    return n;
  }
  quarlen::Result<std::optional<std::vector<quarlen::fieldnorm::SegmentTermInfo>>> term_infos(
      const quarlen::Term& term) const override {
    auto infos = ZK_TRY(searcher_.term_infos(term));
    ++asked_;
    if (!infos) {
      summed_ = false;
      placed_ = false;
    } else {
      if (infos->size() != holds_.size()) placed_ = false;
      for (size_t i = 0; i < infos->size(); ++i) {
        const auto& s = (*infos)[i];
        doc_freqs_ += s.info ? s.info->doc_freq : 0;
        if (placed_ && s.segment != searcher_.segment_reader(static_cast<uint32_t>(i)).segment_id()) placed_ = false;
        if (placed_ && s.info) holds_[i] = true;
      }
    }
    return infos;
  }

  // The document frequencies of the terms looked up, when each was.
  std::optional<uint64_t> doc_freqs() const { return summed_ ? std::optional(doc_freqs_) : std::nullopt; }

  // The ordinals of the segments where one of `terms` has an entry,
  // ascending, when each of them was looked up once and its entries came
  // by segment: only there can a document match. None where that cannot be
  // told.
  std::optional<std::vector<uint32_t>> holders(std::span<const quarlen::Term> terms) const {
    if (!placed_ || asked_ != terms.size()) return std::nullopt;
    std::vector<uint32_t> out;
    for (size_t i = 0; i < holds_.size(); ++i) {
      if (holds_[i]) out.push_back(static_cast<uint32_t>(i));
    }
    return out;
  }

 private:
  const Searcher& searcher_;
  mutable std::optional<std::pair<uint32_t, uint64_t>> tokens_;  // field id, its token count
  mutable std::optional<uint64_t> docs_;
  mutable uint64_t doc_freqs_ = 0;
  mutable bool summed_ = true;
  mutable std::vector<bool> holds_;  // by segment ordinal
  mutable bool placed_ = true;  // every answer's entries matched the searcher's segments
  mutable size_t asked_ = 0;  // term_infos calls
};

}  // namespace

// Each batch is the best `batch_` matches after the last one handed out, in
// the scan's own order: each segment collects its best by score and then
// by KOID (the documents' places in KOID order are its keys), and the
// segments' lists are merged in the same order. So a batch goes out whole,
// however many matches share its last score. A batch smaller than asked
// holds every match left. Scores do not depend on the batch size, so
// batches never disagree about a match.
//
// Batches grow fourfold. After a few, or once a batch would be a sizeable
// share of the matches (the first one too, where the terms' document
// frequencies came with the weight), pruning saves little over reading them
// all, so the next batch takes every match left in one pass.
class KeptTextSearcher::Scan final : public TextScan {
 public:
  // Without a weight (no query terms) nothing matches.
  // `doc_freqs`: the terms' document frequencies summed, when known;
  // `holders`: the segments where a term has an entry, when known.
  Scan(std::shared_ptr<const Generation> gen, std::vector<quarlen::Term> terms, quarlen::query::BoxedWeight weight,
       TextScanBatches batches, std::optional<uint64_t> doc_freqs, std::optional<std::vector<uint32_t>> holders)
      : gen_(std::move(gen)),
        terms_(std::move(terms)),
        weight_(std::move(weight)),
        holders_(std::move(holders)),
        pruned_left_(std::max<size_t>(batches.pruned, 1)),
        whole_share_(batches.whole_share),
        batch_(std::max<size_t>(batches.first, 1)),
        done_(weight_ == nullptr) {
    if (doc_freqs) matches_bound_ = std::min(*doc_freqs, gen_->live_docs);
  }

  model::Result<std::optional<TextHit>> next() override {
    if (failure_) return std::unexpected(*failure_);
    if (next_ == ready_.size()) {
      if (done_) return std::optional<TextHit>();
      if (auto ok = fetch(); !ok) {
        failure_ = ok.error();
        return std::unexpected(*failure_);
      }
      if (next_ == ready_.size()) return std::optional<TextHit>();
    }
    if (next_ == sorted_) sort_more();
    const Hit& h = ready_[next_++];
    ++handed_;
    last_ = h;
    return std::optional<TextHit>(TextHit{h.koid(), h.score});
  }

  model::Result<std::optional<std::vector<Placed>>> place(std::span<const model::KOID> targets,
                                                          std::span<const uint64_t> enough) override;

 private:
  struct Hit;
  model::Result<std::optional<std::vector<std::optional<Hit>>>> scored(std::span<const model::KOID> wanted) const;
  std::optional<std::vector<std::optional<Hit>>> hits_left(std::span<const model::KOID> wanted) const;

  // A KOID as two big-endian words, which compare as its bytes do.
  static std::pair<uint64_t, uint64_t> koid_words(const model::KOID& k) { return {k.high(), k.low()}; }

  // A hit with its KOID as two big-endian words, which compare as the
  // KOID's bytes do but without a byte-wise compare in every sort step.
  struct Hit {
    quarlen::Score score;
    quarlen::DocAddress address;  // orders two live documents of one KOID
    uint64_t koid_high;
    uint64_t koid_low;

    Hit(quarlen::Score s, quarlen::DocAddress a, const model::KOID& k) : score(s), address(a) {
      std::tie(koid_high, koid_low) = koid_words(k);
    }
    model::KOID koid() const { return model::KOID::from_words(koid_high, koid_low); }
  };
  // Score descending (a NaN last), then KOID, then address.
  struct Before {
    bool operator()(const Hit& a, const Hit& b) const {
      if (a.score > b.score) return true;
      if (a.score < b.score) return false;
      const bool a_nan = std::isnan(a.score);
      const bool b_nan = std::isnan(b.score);
      if (a_nan != b_nan) return b_nan;
      if (a.koid_high != b.koid_high) return a.koid_high < b.koid_high;
      if (a.koid_low != b.koid_low) return a.koid_low < b.koid_low;
      return a.address < b.address;
    }
  };

  // The number of leading indexes of [0, n) for which `holds` is true (it
  // holds for a prefix), without branches: the indexes sought are random to
  // the branch predictor. A few are counted, with no chain of dependent
  // steps; more are searched.
  template <class Holds>
  static size_t leading(size_t n, Holds holds) {
    if (n <= 8) {
      size_t count = 0;
      for (size_t i = 0; i < n; ++i) count += holds(i) ? 1 : 0;
      return count;
    }
    size_t base = 0;
    for (size_t len = n; len > 1;) {
      const size_t half = len / 2;
      base = holds(base + half) ? base + half : base;
      len -= half;
    }
    return base + (holds(base) ? 1 : 0);
  }

  // Counts, for targets that are hits (in the order of next(), each KOID
  // once and no NaN among them), the hits given to `add` that come before
  // each and after every target before it; starts.back() counts those after
  // every target. A hit equal to a target comes after it.
  //
  // A hit's score picks one of kBuckets buckets spread evenly from the
  // lowest target score to the highest; the bucket is monotone in the score
  // (each step of its computation is), so the target scores of higher
  // buckets all lie above the hit's and those of lower ones below it, and
  // only the scores in its own bucket, rarely more than one, are compared.
  // A hit that ties a target score is placed among that score's targets by
  // KOID. Hits of one score mostly come in KOID order (documents are added
  // as their objects are written), so each score keeps where its last tied
  // hit fell and moves on from there, starting over for a KOID below it.
  //
  // A target whose count the caller no longer needs past some number (its
  // limit of hits before it) is let go once it has that many before it:
  // at once when it is the lowest target held, so that every hit below the
  // targets held passes with one test and the pass's threshold rises, else
  // at the next look over the counts, every kReview hits. Once every target
  // of a score is let go, the hits of that score pass after them without a
  // look at their KOIDs. A target let go keeps the count it had then or
  // more, at least its limit and at most the exact one; every target held
  // to the end has its exact count.
  struct Ahead {
    static constexpr size_t kBuckets = 256;
    std::vector<quarlen::Score> values;  // the targets' scores, each once, descending
    std::vector<uint32_t> first;         // per value, its first target; then the count of targets
    std::vector<uint64_t> high;          // the targets' KOIDs' words
    std::vector<uint64_t> low;
    std::vector<uint64_t> starts;
    // Per value: the targets of that score at or before the KOID of its last
    // tied hit, and that KOID's words (zero before the first).
    std::vector<uint32_t> tied_at;
    std::vector<std::pair<uint64_t, uint64_t>> tied_last;
    quarlen::Score lowest;
    quarlen::Score scale;  // buckets per score unit; 0 puts every hit in the first
    std::array<uint32_t, kBuckets + 1> from{};  // per bucket, the values in it or higher ones
    static constexpr int kKnownBits = 8;
    static constexpr uint32_t kTies = uint32_t{1} << 31;
    // Scores met, by a hash of their bits: value_of each. The bits of a
    // NaN, which never reaches it, mark a free slot.
    struct Known {
      uint32_t bits = UINT32_MAX;
      uint32_t value = 0;
    };
    std::array<Known, size_t{1} << kKnownBits> known_scores{};
    std::vector<quarlen::Score> scores;  // per target
    std::vector<uint64_t> limits;        // per target, of every hit passed; UINT64_MAX: held to the end
    std::vector<bool> gone;              // per target, let go
    std::vector<uint8_t> untied;         // per value, every target of it let go
    static constexpr uint32_t kReview = 256;
    uint32_t since_review = 0;           // hits counted since the last look
    size_t held;                         // every target from here on is let go
    uint64_t ahead = 0;                  // the hits passed before target held - 1
    quarlen::Score lowest_held;          // its score; infinity once none is held
    // Passes every hit that may come before a held target: strictly above
    // the float below the lowest held target's score.
    quarlen::Score threshold;

    Ahead(std::span<const Hit> targets, std::vector<uint64_t> limits_)
        : starts(targets.size() + 1, 0),
          lowest(targets.back().score),
          scale(static_cast<quarlen::Score>(kBuckets) / (targets.front().score - lowest)),
          limits(std::move(limits_)),
          gone(targets.size(), false),
          held(targets.size()),
          lowest_held(lowest),
          threshold(below(lowest)) {
      if (!std::isfinite(scale)) scale = 0.0f;
      for (size_t j = 0; j < targets.size(); ++j) {
        if (values.empty() || values.back() != targets[j].score) {
          values.push_back(targets[j].score);
          first.push_back(static_cast<uint32_t>(j));
        }
        high.push_back(targets[j].koid_high);
        low.push_back(targets[j].koid_low);
        scores.push_back(targets[j].score);
      }
      first.push_back(static_cast<uint32_t>(targets.size()));
      untied.assign(values.size(), 0);
      tied_at.assign(values.size(), 0);
      tied_last.assign(values.size(), {0, 0});
      // Values descend, and so do their buckets.
      for (size_t b = 0; b <= kBuckets; ++b) {
        from[b] = static_cast<uint32_t>(
            std::ranges::partition_point(values, [&](quarlen::Score v) { return bucket(v) >= b; }) - values.begin());
      }
    }

    static quarlen::Score below(quarlen::Score s) {
      return std::nextafter(s, -std::numeric_limits<quarlen::Score>::infinity());
    }

    // (An infinite score times a scale of 0 gives NaN: the last bucket.)
    size_t bucket(quarlen::Score s) const {
      const quarlen::Score x = (s - lowest) * scale;
      return x < static_cast<quarlen::Score>(kBuckets - 1) ? static_cast<size_t>(x) : kBuckets - 1;
    }

    // The first value not above `s` (a score not below the lowest), with
    // kTies set where it equals `s`.
    uint32_t value_of(quarlen::Score s) const {
      const size_t b = bucket(s);
      const size_t above = from[b + 1];
      const size_t v = above + leading(from[b] - above, [&](size_t i) { return values[above + i] > s; });
      return static_cast<uint32_t>(v) | (v < values.size() && values[v] == s ? kTies : 0);
    }

    // A hit of score `s`; `words()` gives its KOID's words, asked only when
    // a target has the same score.
    template <class Words>
    void add(quarlen::Score s, Words words) {
      // Below every held target (a NaN too): after them all.
      if (!(s >= lowest_held)) {
        ++starts.back();
        return;
      }
      // A word's hits mostly take a few scores: each score's value is
      // found once and kept.
      const uint32_t bits = std::bit_cast<uint32_t>(s);
      Known& known = known_scores[(bits * 0x9E3779B1u) >> (32 - kKnownBits)];
      if (known.bits != bits) known = {bits, value_of(s)};
      add_valued(known.value, words);
    }

    // As add for a hit not below the lowest held target, whose score's
    // value_of is `valued`.
    template <class Words>
    void add_valued(uint32_t valued, Words words) {
      const size_t v = valued & ~kTies;
      size_t j = first[v];
      if ((valued & kTies) != 0 && untied[v]) {
        j = first[v + 1];
      } else if ((valued & kTies) != 0) {
        const auto [h, l] = words();
        const size_t at = j;
        const auto not_after = [&](size_t i) { return high[i] < h || (high[i] == h && low[i] <= l); };
        uint32_t& n = tied_at[v];
        if (std::pair{h, l} < tied_last[v]) {
          n = static_cast<uint32_t>(leading(first[v + 1] - at, [&](size_t i) { return not_after(at + i); }));
        } else {
          while (at + n < first[v + 1] && not_after(at + n)) ++n;
        }
        tied_last[v] = {h, l};
        j += n;
      }
      ++starts[j];
      if (j < held && ++ahead >= limits[held - 1]) let_go();
      if (++since_review == kReview) review();
    }

    // Lets go of the lowest held targets while they have their limit's
    // count before them or were let go.
    void let_go() {
      while (held > 0 && (gone[held - 1] || ahead >= limits[held - 1])) {
        --held;
        gone[held] = true;
        ahead -= starts[held];
      }
      lowest_held = held > 0 ? scores[held - 1] : std::numeric_limits<quarlen::Score>::infinity();
      threshold = held > 0 ? below(lowest_held) : lowest_held;
    }

    // Lets go of every target with its limit's count before it; the hits
    // of a value whose targets are all let go pass after them from now on.
    void review() {
      since_review = 0;
      uint64_t before = 0;
      bool any = false;
      for (size_t j = 0; j < held; ++j) {
        before += starts[j];
        if (!gone[j] && before >= limits[j]) any = gone[j] = true;
      }
      if (!any) return;
      for (size_t v = 0; v < values.size(); ++v) {
        if (untied[v]) continue;
        bool all = true;
        for (size_t j = first[v]; all && j < first[v + 1]; ++j) all = gone[j];
        if (!all) continue;
        untied[v] = true;
      }
      let_go();
    }
  };

  // Per fieldnorm id and term frequency below kFreqs, a single term's
  // score for them (NaN until scored: a NaN score is only scored again)
  // and, once asked, its Ahead::value_of (kUnvalued until then).
  struct ByNorm {
    static constexpr uint32_t kFreqs = 16;
    static constexpr uint32_t kUnvalued = UINT32_MAX;
    struct Entry {
      quarlen::Score score = std::numeric_limits<quarlen::Score>::quiet_NaN();
      uint32_t value = kUnvalued;
    };
    std::vector<Entry> entries = std::vector<Entry>(256 * kFreqs);
  };

  static constexpr size_t kGrowth = 4;
  static constexpr size_t kFirstSort = 16;
  static constexpr size_t kRankAllFrom = 1024;

  // At least the number of matches: the terms' document counts (deleted
  // documents included), at most the live documents.
  model::Result<uint64_t> matches_bound() {
    if (!matches_bound_) {
      uint64_t sum = 0;
      for (const auto& term : terms_) {
        auto n = gen_->searcher.doc_freq(term);
        if (!n) return std::unexpected(search_store_error("quarlen search", n.error()));
        sum += *n;
      }
      matches_bound_ = std::min(sum, gen_->live_docs);
    }
    return *matches_bound_;
  }

  // Fills ready_ with the next hits to hand out, or none when every match
  // was handed out.
  model::Result<void> fetch() {
    ready_.clear();
    next_ = sorted_ = 0;
    // The first batch is pruned unless the bound on the matches came with
    // the weight: no lookups for a caller that reads a few hits.
    if (pruned_left_ == 0 ||
        (whole_share_ != 0 && (asked_ || matches_bound_) && batch_ >= ZK_TRY(matches_bound()) / whole_share_)) {
      batch_ = SIZE_MAX;
    } else {
      --pruned_left_;
    }
    asked_ = true;
    const size_t asked = batch_;
    batch_ = batch_ > SIZE_MAX / kGrowth ? SIZE_MAX : batch_ * kGrowth;
    auto collected = collect(asked);
    if (!collected) return std::unexpected(search_store_error("quarlen search", collected.error()));
    ready_ = std::move(*collected);
    if (ready_.size() > asked) {
      std::nth_element(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(asked - 1), ready_.end(),
                       Before{});
      ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(asked), ready_.end());
    }
    // A hit whose KOID could not be read fails the batch that holds it.
    for (const Hit& h : ready_) ZK_TRY(gen_->koid(h.address));
    if (ready_.size() < asked) {
      done_ = true;
      // Every match left is here, most likely to be read to the end: rank
      // them all at once, in linear time.
      if (ready_.size() >= kRankAllFrom) {
        quarlen::collector::sort_by_score(
            ready_, [](const Hit& h) { return h.score; },
            [](const Hit& a, const Hit& b) {
              if (a.koid_high != b.koid_high) return a.koid_high < b.koid_high;
              if (a.koid_low != b.koid_low) return a.koid_low < b.koid_low;
              return a.address < b.address;
            });
        sorted_ = ready_.size();
      }
    } else {
      after_ = *std::ranges::max_element(ready_, Before{});
    }
    return {};
  }

  // Each segment's best `n` matches after after_, over the segments where
  // a term has an entry when they are known: no other segment holds a
  // match, and each costs a scorer per term to find none (a store written
  // a few objects at a time has many small segments).
  quarlen::Result<std::vector<Hit>> collect(size_t n) const {
    std::vector<Hit> out;
    const auto one = [&](uint32_t ord) -> quarlen::Result<void> {
      const SegmentKoids& seg = *gen_->segments[ord];
      std::optional<quarlen::collector::KeyCursor> after;
      if (after_) after = quarlen::collector::KeyCursor{after_->score, key_floor(seg, ord, *after_)};
      const auto kept = ZK_TRY(quarlen::collector::collect_segment_by_key(
          *weight_, gen_->searcher.segment_reader(ord), seg.segment_keys(), n, after));
      for (const auto& v : kept) out.emplace_back(v.score, quarlen::DocAddress{ord, v.doc}, seg.koids[v.doc]);
      return {};
    };
    if (holders_) {
      for (const uint32_t ord : *holders_) ZK_CHECK(one(ord));
    } else {
      for (uint32_t ord = 0; ord < gen_->segments.size(); ++ord) ZK_CHECK(one(ord));
    }
    return out;
  }

  // The first key of `seg` (segment `ord`) whose document comes after `h`
  // among equal scores.
  static uint32_t key_floor(const SegmentKoids& seg, uint32_t ord, const Hit& h) {
    const auto& by = seg.by_koid;
    const auto not_after = [&](quarlen::DocId d) {
      const uint64_t high = seg.koids[d].high();
      if (high != h.koid_high) return high < h.koid_high;
      const uint64_t low = seg.koids[d].low();
      if (low != h.koid_low) return low < h.koid_low;
      return quarlen::DocAddress{ord, d} <= h.address;
    };
    const auto first = std::ranges::partition_point(by, not_after);
    return static_cast<uint32_t>(seg.errors.size() + static_cast<size_t>(first - by.begin()));
  }

  // Orders the next stretch of ready_, making the sorted part four times
  // as long: a caller that stops early leaves the rest unsorted.
  void sort_more() {
    const size_t left = ready_.size() - sorted_;
    const size_t n = std::min(left, std::max(kFirstSort, 3 * sorted_));
    const auto from = ready_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    const auto to = from + static_cast<std::ptrdiff_t>(n);
    if (n < left) std::nth_element(from, to, ready_.end(), Before{});
    std::sort(from, to, Before{});
    sorted_ += n;
  }

  std::shared_ptr<const Generation> gen_;
  std::vector<quarlen::Term> terms_;
  quarlen::query::BoxedWeight weight_;
  std::optional<std::vector<uint32_t>> holders_;  // the segments that can match, when known
  std::optional<uint64_t> matches_bound_;  // once known
  std::optional<Hit> after_;  // the last hit of the last batch
  size_t pruned_left_;  // batches left before one reads every match left
  uint64_t whole_share_;
  size_t batch_;
  bool asked_ = false;  // a batch was read
  std::vector<Hit> ready_;
  size_t next_ = 0;    // the next hit of ready_ to hand out
  size_t sorted_ = 0;  // ready_ is in order up to here
  bool done_;          // ready_ holds every match left (none without terms)
  uint64_t handed_ = 0;  // hits next() handed out
  Hit last_{0.0f, {}, {}};  // the last of them
  std::optional<model::KError> failure_;
};

// The hits of `wanted` (ascending KOIDs), found among each segment's live
// documents by KOID and scored by the query's scorer sought to them. None
// when a KOID has two hits or a hit scores NaN (ranked by KOID among
// NaNs): the caller reads on then.
model::Result<std::optional<std::vector<std::optional<KeptTextSearcher::Scan::Hit>>>> KeptTextSearcher::Scan::scored(
    std::span<const model::KOID> wanted) const {
  using Out = std::optional<std::vector<std::optional<Hit>>>;
  const auto fail = [](const quarlen::QuarlenError& e) {
    return std::unexpected(search_store_error("quarlen search", e));
  };
  std::vector<std::optional<Hit>> hit_of(wanted.size());
  for (uint32_t ord = 0; ord < gen_->segments.size(); ++ord) {
    const auto& segment = gen_->searcher.segment_reader(ord);
    const SegmentKoids& seg = *gen_->segments[ord];
    std::vector<std::pair<quarlen::DocId, size_t>> docs;  // live documents of a target, and which
    for (size_t i = 0; i < wanted.size(); ++i) {
      for (const quarlen::DocId doc : seg.docs_of(wanted[i])) {
        if (!segment.is_deleted(doc)) docs.emplace_back(doc, i);
      }
    }
    if (docs.empty()) continue;
    std::ranges::sort(docs);
    auto scorer = weight_->scorer(segment, 1.0f);
    if (!scorer) return fail(scorer.error());
    for (const auto& [doc, i] : docs) {
      if ((*scorer)->seek(doc) != doc) continue;
      const quarlen::Score s = (*scorer)->score();
      if (hit_of[i] || std::isnan(s)) return Out();
      hit_of[i].emplace(s, quarlen::DocAddress{ord, doc}, wanted[i]);
    }
    if (auto st = (*scorer)->status(); !st) return fail(st.error());
  }
  return Out(std::move(hit_of));
}

// As `scored`, from ready_ when it holds every hit left: one pass, where a
// filter of the targets' KOIDs passes over most hits with one test.
std::optional<std::vector<std::optional<KeptTextSearcher::Scan::Hit>>> KeptTextSearcher::Scan::hits_left(
    std::span<const model::KOID> wanted) const {
  std::vector<std::pair<uint64_t, uint64_t>> words;  // ascending, as the KOIDs
  for (const model::KOID& k : wanted) words.push_back(koid_words(k));
  constexpr int kFilterBits = 12;
  const auto slot = [](uint64_t high, uint64_t low) {
    return static_cast<size_t>(((high * 0x9E3779B97F4A7C15ULL) ^ low) * 0xC2B2AE3D27D4EB4FULL >> (64 - kFilterBits));
  };
  std::array<uint64_t, (size_t{1} << kFilterBits) / 64> filter{};
  for (const auto& [high, low] : words) filter[slot(high, low) / 64] |= uint64_t{1} << (slot(high, low) % 64);
  std::vector<std::optional<Hit>> hit_of(wanted.size());
  for (size_t at = next_; at < ready_.size(); ++at) {
    const Hit& h = ready_[at];
    const size_t bit = slot(h.koid_high, h.koid_low);
    if ((filter[bit / 64] >> (bit % 64) & 1) == 0) continue;
    const auto it = std::ranges::lower_bound(words, std::pair{h.koid_high, h.koid_low});
    if (it == words.end() || *it != std::pair{h.koid_high, h.koid_low}) continue;
    auto& hit = hit_of[static_cast<size_t>(it - words.begin())];
    if (hit || std::isnan(h.score)) return std::nullopt;
    hit = h;
  }
  return hit_of;
}

// The targets' hits come from ready_ when it holds every hit left (done_)
// and they are not many, else from `scored`. Hits are handed out in order,
// so a target is handed out when it does not come after the last hit handed
// out. When ready_ holds every hit left it answers, by a binary search per
// target when in order, else by one pass. Otherwise one pass of the query's
// weight per segment passes every match that scores at least the lowest
// target's score and counts the hits before each target among all of them,
// the first `handed_` being those handed out. Either pass compares a hit
// with the targets by score, reading its KOID only when it ties one: no hit
// is collected, ranked or looked up. Either pass lets a target go once it
// has its `enough` before it and every target below it was let go (Ahead).
model::Result<std::optional<std::vector<TextScan::Placed>>> KeptTextSearcher::Scan::place(
    std::span<const model::KOID> targets, std::span<const uint64_t> enough) {
  using Out = std::optional<std::vector<Placed>>;
  const auto fail = [](const quarlen::QuarlenError& e) {
    return std::unexpected(search_store_error("quarlen search", e));
  };
  if (failure_) return std::unexpected(*failure_);
  if (!enough.empty() && enough.size() != targets.size()) return Out();
  std::vector<Placed> out(targets.size());
  if (targets.empty() || weight_ == nullptr) return Out(std::move(out));
  std::vector<model::KOID> wanted(targets.begin(), targets.end());
  std::ranges::sort(wanted);
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Per wanted KOID its hit, when it is one; nullopt when the caller must
  // read on.
  std::optional<std::vector<std::optional<Hit>>> hit_of;
  if (done_ && ready_.size() - next_ <= wanted.size() * (64 * gen_->segments.size() + 256)) {
    // Fewer hits left than it takes to look the targets up in every
    // segment.
    hit_of = hits_left(wanted);
  } else {
    // A hit whose KOID cannot be read fails next() once it is reached:
    // only reading on tells where.
    for (const auto& seg : gen_->segments) {
      if (!done_ && !seg->errors.empty()) return Out();
    }
    hit_of = ZK_TRY(scored(wanted));
  }
  if (!hit_of) return Out();

  // The targets that are hits and not handed out, in the order of next().
  std::vector<Hit> left;
  for (auto& hit : *hit_of) {
    if (hit && handed_ > 0 && !Before{}(last_, *hit)) hit.reset();
    if (hit) left.push_back(*hit);
  }
  if (left.empty()) return Out(std::move(out));
  std::ranges::sort(left, Before{});
  std::vector<uint64_t> before(left.size());
  std::vector<bool> at_least(left.size(), false);  // let go by the pass
  if (done_ && sorted_ == ready_.size()) {
    const auto rest = std::span(ready_).subspan(next_);
    for (size_t j = 0; j < left.size(); ++j) {
      before[j] = static_cast<uint64_t>(std::ranges::lower_bound(rest, left[j], Before{}) - rest.begin());
    }
  } else {
    // Each target's limit among every hit the pass counts: its `enough`,
    // the greatest where a KOID is asked twice, past those handed out when
    // the pass counts them too.
    const uint64_t passed = done_ ? 0 : handed_;
    std::vector<uint64_t> limits(left.size(), UINT64_MAX);
    if (!enough.empty()) {
      std::vector<uint64_t> most(wanted.size(), 0);
      for (size_t t = 0; t < targets.size(); ++t) {
        const size_t i = static_cast<size_t>(std::ranges::lower_bound(wanted, targets[t]) - wanted.begin());
        most[i] = std::max(most[i], enough[t]);
      }
      for (size_t i = 0; i < wanted.size(); ++i) {
        const std::optional<Hit>& hit = (*hit_of)[i];
        if (!hit || most[i] == UINT64_MAX) continue;
        const size_t j = static_cast<size_t>(std::ranges::lower_bound(left, *hit, Before{}) - left.begin());
        limits[j] = most[i] > UINT64_MAX - passed ? UINT64_MAX : most[i] + passed;
      }
    }
    Ahead ahead(left, std::move(limits));
    std::optional<ByNorm> by_norm;  // made for the first segment a single term's scorer walks
    if (done_) {
      for (size_t at = next_; at < ready_.size(); ++at) {
        const Hit& h = ready_[at];
        ahead.add(h.score, [&] { return std::pair{h.koid_high, h.koid_low}; });
      }
    } else {
      for (uint32_t ord = 0; ord < gen_->segments.size(); ++ord) {
        const auto& segment = gen_->searcher.segment_reader(ord);
        struct Pass {
          Ahead* ahead;
          const SegmentKoids* seg;
          const quarlen::reader::AliveBitSet* alive;
        } pass{&ahead, gen_->segments[ord].get(), segment.alive_bitset() ? &*segment.alive_bitset() : nullptr};
        const auto each = [p = &pass](quarlen::DocId doc, quarlen::Score s) {
          if (p->alive == nullptr || p->alive->is_alive(doc)) {
            p->ahead->add(s, [&] { return koid_words(p->seg->koids[doc]); });
          }
        };
        // One term skips the blocks whose bound lies below every target at
        // little cost. Over several, block-max WAND costs more per match
        // than their union, and most matches pass where a target lies deep.
        if (terms_.size() == 1) {
          auto boxed = weight_->scorer(segment, 1.0f);
          if (!boxed) return fail(boxed.error());
          if (auto term = quarlen::query::into_term_scorer(std::move(*boxed))) {
            // A hit's score, and so its place among the target scores, is
            // fixed by its fieldnorm id and term frequency (the weight is
            // the same in every segment): each pair is scored and placed
            // once.
            if (!by_norm) by_norm.emplace();
            const auto report = [&](quarlen::DocId doc, uint8_t norm, uint32_t freq, quarlen::Score above) {
              if (freq >= ByNorm::kFreqs) {
                const quarlen::Score s = term->score_of(norm, freq);
                if (!(s > above)) return above;
                each(doc, s);
                return ahead.threshold;
              }
              ByNorm::Entry& e = by_norm->entries[size_t{norm} * ByNorm::kFreqs + freq];
              if (std::isnan(e.score)) e.score = term->score_of(norm, freq);
              if (!(e.score > above)) return above;
              if (pass.alive != nullptr && !pass.alive->is_alive(doc)) return ahead.threshold;
              if (!(e.score >= ahead.lowest_held)) {
                ++ahead.starts.back();
                return ahead.threshold;
              }
              if (e.value == ByNorm::kUnvalued) e.value = ahead.value_of(e.score);
              ahead.add_valued(e.value, [&] { return koid_words(pass.seg->koids[doc]); });
              return ahead.threshold;
            };
            auto done = term->for_each_pruning_by_norm(ahead.threshold, report);
            if (!done) return fail(done.error());
            continue;
          }
        }
        auto done = terms_.size() == 1
                        ? weight_->for_each_pruning(ahead.threshold, segment,
                                                    [&](quarlen::DocId doc, quarlen::Score s) {
                                                      each(doc, s);
                                                      return ahead.threshold;
                                                    })
                        : weight_->for_each(segment, each);
        if (!done) return fail(done.error());
      }
      // Counted among every hit: the first `handed_` were handed out.
      ahead.starts[0] -= handed_;
    }
    uint64_t sum = 0;
    for (size_t j = 0; j < left.size(); ++j) before[j] = sum += ahead.starts[j];
    for (size_t j = 0; j < left.size(); ++j) at_least[j] = ahead.gone[j];
  }
  for (size_t t = 0; t < targets.size(); ++t) {
    const size_t i = static_cast<size_t>(std::ranges::lower_bound(wanted, targets[t]) - wanted.begin());
    const std::optional<Hit>& hit = (*hit_of)[i];
    if (!hit) continue;
    const size_t j = static_cast<size_t>(std::ranges::lower_bound(left, *hit, Before{}) - left.begin());
    out[t].score = hit->score;
    out[t].before = before[j];
    out[t].at_least = at_least[j];
  }
  return Out(std::move(out));
}

model::Result<std::unique_ptr<TextScan>> KeptTextSearcher::scan(const model::TokenSet& tokens,
                                                                TextScanBatches batches) const {
  const auto gen = current_.load();
  std::vector<quarlen::Term> terms;
  if (!tokens.empty()) terms = query_terms(tokens);
  quarlen::query::BoxedWeight weight;
  std::optional<uint64_t> doc_freqs;
  std::optional<std::vector<uint32_t>> holders;
  if (!terms.empty()) {
    const auto query = quarlen::query::BooleanQuery::new_multiterms_query(terms);
    const ScanStatistics statistics(gen->searcher);
    auto built = query.weight(quarlen::query::ScoringMode::enabled(gen->searcher.schema(), statistics));
    if (!built) return std::unexpected(search_store_error("quarlen search", built.error()));
    weight = std::move(*built);
    doc_freqs = statistics.doc_freqs();
    holders = statistics.holders(terms);
  }
  auto scan = std::make_unique<Scan>(gen, std::move(terms), std::move(weight), batches, doc_freqs, std::move(holders));
  return std::unique_ptr<TextScan>(std::move(scan));
}

}  // namespace zelkor::index
