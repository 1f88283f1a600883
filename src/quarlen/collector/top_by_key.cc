#include "quarlen/collector/top_by_key.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quarlen/collector/score_order.h"
#include "quarlen/collector/top_n_computer.h"

namespace zelkor::quarlen::collector {

bool keyed_before(const KeyedDoc& a, const KeyedDoc& b) {
  const uint32_t ka = score_rank_key(a.score);
  const uint32_t kb = score_rank_key(b.score);
  if (ka != kb) return ka < kb;
  return a.key != b.key ? a.key < b.key : a.doc < b.doc;
}

void key_runs(std::span<const uint32_t> key, std::vector<KeyRun>& runs, std::vector<uint32_t>& by_min_key) {
  runs.clear();
  by_min_key.clear();
  uint32_t last = kNoKey;  // the last key of the current run
  for (DocId doc = 0; doc < key.size(); ++doc) {
    const uint32_t k = key[doc];
    if (runs.empty()) {
      runs.push_back({doc, doc, k});
    } else if (k != kNoKey && last != kNoKey && k < last) {
      runs.back().end = doc;
      runs.push_back({doc, doc, k});
    } else if (runs.back().min_key == kNoKey) {
      runs.back().min_key = k;
    }
    if (k != kNoKey) last = k;
  }
  if (!runs.empty()) runs.back().end = static_cast<DocId>(key.size());
  by_min_key.resize(runs.size());
  for (uint32_t i = 0; i < runs.size(); ++i) by_min_key[i] = i;
  std::ranges::stable_sort(by_min_key, [&](uint32_t a, uint32_t b) { return runs[a].min_key < runs[b].min_key; });
}

namespace {

// Each run pruned apart costs a scorer, about as much as scoring a few dozen
// documents. With keys in little order (runs of a few documents) n of them
// take about n runs, which is worth it until that costs as much as reading
// the segment: the runs past the budget are read in the one pass, which
// then passes ties.
size_t runs_apart(size_t n, uint32_t docs) { return std::max<size_t>(32, std::min<size_t>(2 * n, docs / 64)); }

// Runs in a row that add nothing once n are kept before the rest is read in
// the one pass. Runs that tie their way in add documents; where scores
// rarely tie (several terms, each of its own weight) the best n lie all
// over the keys, every run holds keys below the worst kept's, and pruning
// them one by one would cost a scorer each for nothing.
constexpr size_t kFruitlessRunsMost = 4;

// The best n of what is pushed. Once n are kept, the worst of them is the
// bar a later value must pass; the buffer grows to 2n between cuts.
class KeyedTop {
 public:
  explicit KeyedTop(size_t n) : n_(n) { kept_.reserve(std::min<size_t>(n, 64)); }

  void push(const KeyedDoc& v) {
    if (bar_ && !keyed_before(v, *bar_)) return;
    kept_.push_back(v);
    if ((!bar_ && kept_.size() == n_) || (n_ <= SIZE_MAX / 2 && kept_.size() >= 2 * n_)) cut();
  }

  // The score a later document must exceed to enter, when its key is at
  // least `later_key`.
  Score threshold(uint32_t later_key) const {
    if (!bar_ || std::isnan(bar_->score)) return kLowestScore;
    // Above the bar's key a tie ranks after it; below, a tie still enters.
    return later_key > bar_->key ? bar_->score : std::nextafter(bar_->score, -std::numeric_limits<Score>::infinity());
  }
  const std::optional<KeyedDoc>& bar() const { return bar_; }

  std::vector<KeyedDoc> take() && {
    if (kept_.size() > n_) cut();
    return std::move(kept_);
  }

 private:
  void cut() {
    const auto nth = kept_.begin() + static_cast<std::ptrdiff_t>(n_ - 1);
    std::nth_element(kept_.begin(), nth, kept_.end(), keyed_before);
    kept_.resize(n_);
    bar_ = kept_.back();
  }

  size_t n_;
  std::vector<KeyedDoc> kept_;
  std::optional<KeyedDoc> bar_;
};

}  // namespace

Result<std::vector<KeyedDoc>> collect_segment_by_key(const query::Weight& weight, const reader::SegmentReader& reader,
                                                     const SegmentKeys& keys, size_t n,
                                                     std::optional<KeyCursor> after) {
  if (n == 0 || reader.num_docs() == 0) return std::vector<KeyedDoc>{};
  const auto& alive = reader.alive_bitset();
  const auto* alive_set = alive ? &*alive : nullptr;
  const std::optional<uint32_t> after_rank =
      after ? std::optional<uint32_t>(score_rank_key(after->score)) : std::nullopt;
  // Whether a match ranks after the cursor.
  const auto admitted = [&](DocId doc, Score score) {
    if (!after_rank) return true;
    const uint32_t r = score_rank_key(score);
    return r > *after_rank || (r == *after_rank && keys.key[doc] >= after->key_floor);
  };
  KeyedTop top(n);
  const auto push = [&](DocId doc, Score score) {
    if (alive_set != nullptr && !alive_set->is_alive(doc)) return false;
    if (!admitted(doc, score)) return false;
    top.push({score, keys.key[doc], doc});
    return true;
  };
  if (n >= reader.num_docs()) {
    ZK_CHECK(weight.for_each(reader, [&](DocId doc, Score score) { push(doc, score); }));
    return std::move(top).take();
  }
  // Nothing scores above the cursor: once the bar stands at its score, no
  // later match can enter but on a tie.
  const auto at_cursor = [&] { return after_rank && top.bar() && score_rank_key(top.bar()->score) == *after_rank; };
  std::vector<bool> visited(keys.runs.size(), false);
  const size_t budget = runs_apart(n, reader.num_docs());
  size_t next = 0;  // of by_min_key
  size_t fruitless = 0;  // runs in a row that added nothing once n were kept
  for (; next < keys.by_min_key.size(); ++next) {
    const uint32_t r = keys.by_min_key[next];
    const KeyRun& run = keys.runs[r];
    if ((top.bar() && run.min_key > top.bar()->key) || next == budget || fruitless == kFruitlessRunsMost) break;
    const bool full = top.bar().has_value();
    bool added = false;
    // Within the run keys ascend: a later document's key exceeds this one's.
    Score last = top.threshold(run.min_key);
    ZK_CHECK(weight.for_each_pruning_in(run.from, run.end, last, reader, [&](DocId doc, Score score) {
      if (push(doc, score)) {
        added = true;
        last = top.threshold(keys.key[doc] + 1);
      }
      return last;
    }));
    visited[r] = true;
    fruitless = full && !added ? fruitless + 1 : 0;
  }
  if (next == keys.by_min_key.size()) return std::move(top).take();
  // The runs left hold no key below `least`. Where it lies above the bar
  // they need a score above the bar's, which one pass finds (skipping the
  // runs already read); otherwise the pass also passes ties.
  const uint32_t least = keys.runs[keys.by_min_key[next]].min_key;
  if (at_cursor() && least > top.bar()->key) return std::move(top).take();
  size_t at = 0;  // the run of the last document, in document order
  Score last = top.threshold(least);
  ZK_CHECK(weight.for_each_pruning(last, reader, [&](DocId doc, Score score) {
    while (keys.runs[at].end <= doc) ++at;
    if (!visited[at] && push(doc, score)) last = top.threshold(least);
    return last;
  }));
  return std::move(top).take();
}

}  // namespace zelkor::quarlen::collector
