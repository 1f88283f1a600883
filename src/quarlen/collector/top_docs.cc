#include "quarlen/collector/top_docs.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "quarlen/collector/score_order.h"

namespace zelkor::quarlen::collector {

Result<TopDocs> TopDocs::with_limit(size_t limit) {
  if (limit == 0) return std::unexpected(QuarlenError::invalid_argument("Limit must be greater than 0"));
  return TopDocs(limit);
}

Result<TopBySortKeyCollector::Fruit> TopBySortKeyCollector::collect_segment(const query::Weight& weight,
                                                                           uint32_t segment_ord,
                                                                           const reader::SegmentReader& reader) const {
  Carry fresh;
  return collect_segment(weight, segment_ord, reader, fresh);
}

Result<TopBySortKeyCollector::Fruit> TopBySortKeyCollector::collect_segment(const query::Weight& weight,
                                                                           uint32_t segment_ord,
                                                                           const reader::SegmentReader& reader,
                                                                           Carry& carry) const {
  Fruit out = ZK_TRY(collect_segment_from(weight, segment_ord, reader, carry.floor));
  if (end_ == 0) return out;
  carry.best.reserve(carry.best.size() + out.size());
  for (const auto& v : out) {
    if (!std::isnan(v.score)) carry.best.push_back(v.score);
  }
  if (carry.best.size() >= end_) {
    const auto kth = carry.best.begin() + static_cast<std::ptrdiff_t>(end_ - 1);
    std::nth_element(carry.best.begin(), kth, carry.best.end(), std::greater<Score>());
    carry.best.resize(end_);
    carry.floor = std::max(carry.floor, *kth);
  }
  return out;
}

Result<TopBySortKeyCollector::Fruit> TopBySortKeyCollector::collect_segment_from(const query::Weight& weight,
                                                                                uint32_t segment_ord,
                                                                                const reader::SegmentReader& reader,
                                                                                Score floor) const {
  const auto& alive = reader.alive_bitset();
  Fruit out;
  if (reader.num_docs() == 0) return out;
  if (end_ >= reader.num_docs()) {
    // Every live match fits: no threshold would ever rise, so the plain
    // iteration (a union where several terms match) does less work than
    // pruning, and its scores are the same to the bit.
    ZK_CHECK(weight.for_each(reader, [&](DocId doc, Score score) {
      if (alive && !alive->is_alive(doc)) return;
      if (above_ceiling(score)) return;
      out.push_back({score, DocAddress{segment_ord, doc}});
    }));
    return out;
  }
  // The pruning state sits in one place, so that the callback holds a
  // single pointer (kept inside the std::function, not allocated).
  struct Pruning {
    TopNComputer<DocId> computer;
    Score floor;
    // A deleted document, or one above the ceiling, leaves the threshold
    // where it was.
    Score last;
    // Documents come in increasing order: once end-rank of them are kept,
    // a later one scoring no higher than the least of those ranks after
    // each of them (equal scores rank by document) and cannot enter. So the
    // least score of the first end-rank kept is a threshold too; with
    // constant scores it stops the weight after end-rank documents, not
    // after twice as many. A NaN among them (ranked below every number)
    // gives none.
    size_t kept = 0;
    Score least = std::numeric_limits<Score>::infinity();
    bool nan = false;
    Score filled = kLowestScore;

    Score take(DocId doc, Score score, size_t end) {
      computer.push(score, doc);
      if (kept < end) {
        ++kept;
        if (std::isnan(score)) nan = true;
        else least = std::min(least, score);
        if (kept == end && !nan) filled = least;
      }
      return last = std::max({floor, computer.pruning_threshold(), filled});
    }
  };
  Pruning p{TopNComputer<DocId>(end_), floor, floor};
  const size_t end = end_;
  if (alive || ceiling_) {
    const auto* alive_set = alive ? &*alive : nullptr;
    struct Ctx {
      Pruning* p;
      const TopBySortKeyCollector* self;
      decltype(alive_set) alive;
      size_t end;
    } ctx{&p, this, alive_set, end};
    ZK_CHECK(weight.for_each_pruning(floor, reader, [c = &ctx](DocId doc, Score score) {
      if (c->alive && !c->alive->is_alive(doc)) return c->p->last;
      if (c->self->above_ceiling(score)) return c->p->last;
      return c->p->take(doc, score, c->end);
    }));
  } else {
    ZK_CHECK(weight.for_each_pruning(floor, reader, [c = &p, end](DocId doc, Score score) { return c->take(doc, score, end); }));
  }
  auto kept = std::move(p.computer).into_vec();
  out.reserve(kept.size());
  for (const auto& v : kept) out.push_back({v.score, DocAddress{segment_ord, v.doc}});
  return out;
}

TopBySortKeyCollector::Fruit TopBySortKeyCollector::merge_fruits_unsorted(std::vector<Fruit> fruits) const {
  // The lists move into one, and a selection keeps the best end-rank
  // values.
  Fruit all;
  size_t total = 0;
  for (const Fruit& f : fruits) total += f.size();
  if (!fruits.empty() && fruits[0].capacity() >= total) {
    all = std::move(fruits[0]);
  } else {
    all.reserve(total);
    if (!fruits.empty()) all.insert(all.end(), fruits[0].begin(), fruits[0].end());
  }
  for (size_t i = 1; i < fruits.size(); ++i) all.insert(all.end(), fruits[i].begin(), fruits[i].end());
  if (all.size() > end_) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(end_), all.end(), IsBetter{});
    all.resize(end_);
  }
  return all;
}

Result<TopBySortKeyCollector::Fruit> TopBySortKeyCollector::merge_fruits(std::vector<Fruit> fruits) const {
  if (start_ >= end_) return Fruit{};
  Fruit ranked = merge_fruits_unsorted(std::move(fruits));
  if (ranked.size() <= start_) return Fruit{};
  if (start_ == 0) {
    // Constant scores collected in address order come ranked already.
    if (std::is_sorted(ranked.begin(), ranked.end(), IsBetter{})) return ranked;
    sort_by_score(ranked, [](const ScoredAddress& v) { return v.score; },
                  [](const ScoredAddress& a, const ScoredAddress& b) { return a.doc < b.doc; });
    return ranked;
  }
  std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(start_), ranked.end(), IsBetter{});
  std::sort(ranked.begin() + static_cast<std::ptrdiff_t>(start_), ranked.end(), IsBetter{});
  ranked.erase(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(start_));
  return ranked;
}

}  // namespace zelkor::quarlen::collector
