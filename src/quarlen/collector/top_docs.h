#pragma once
// Top-k collection by score: per segment the weight runs in pruning mode
// into a bounded candidate buffer, then the per-segment candidates are
// merged into one list, best first (higher score, then smaller address),
// from a start rank to an end rank.

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "quarlen/collector/top_n_computer.h"
#include "quarlen/query/weight.h"

namespace zelkor::quarlen::collector {

using ScoredAddress = ComparableDoc<DocAddress>;

// Whether score `a` ranks before score `b`: the higher number, and any
// number before a NaN.
inline bool score_above(Score a, Score b) { return a > b || (std::isnan(b) && !std::isnan(a)); }

class TopBySortKeyCollector {
 public:
  using Fruit = std::vector<ScoredAddress>;

  // Ranks [start, end) of the ranked matches.
  TopBySortKeyCollector(size_t start, size_t end) : start_(start), end_(end) {}
  // Ranks [start, end) of the ranked matches that do not score above
  // `ceiling` (score_above): what is left once every match above it has
  // been taken.
  TopBySortKeyCollector(size_t start, size_t end, Score ceiling) : start_(start), end_(end), ceiling_(ceiling) {}

  bool requires_scoring() const { return true; }
  // At most end-rank values of one segment, unsorted; deleted documents are
  // never kept. When the end rank reaches the segment's live documents
  // nothing can be pruned, and every match is read through the weight's
  // plain iteration instead.
  Result<Fruit> collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                const reader::SegmentReader& reader) const;

  // What segments collected one after another hand on: once end-rank
  // values are kept, the score of the worst of the best end-rank of them.
  // A later segment's match scoring no higher ranks after all of those
  // (equal scores rank by segment), so it starts pruning from there.
  struct Carry {
    std::vector<Score> best;  // at most end-rank, numbers only
    Score floor = kLowestScore;
  };
  // As above, pruning from the carried floor, and adds the kept values to
  // the carry. The merged ranks [0, end) are the same as without it.
  Result<Fruit> collect_segment(const query::Weight& weight, uint32_t segment_ord, const reader::SegmentReader& reader,
                                Carry& carry) const;
  // The per-segment lists, in segment order, ranked.
  Result<Fruit> merge_fruits(std::vector<Fruit> fruits) const;
  // The values of ranks [0, end) of the per-segment lists, in no particular
  // order (the start rank is not applied).
  Fruit merge_fruits_unsorted(std::vector<Fruit> fruits) const;

  size_t start() const { return start_; }
  size_t end() const { return end_; }

 private:
  Result<Fruit> collect_segment_from(const query::Weight& weight, uint32_t segment_ord,
                                     const reader::SegmentReader& reader, Score floor) const;
  bool above_ceiling(Score score) const { return ceiling_ && score_above(score, *ceiling_); }

  size_t start_;
  size_t end_;
  std::optional<Score> ceiling_;
};

class TopDocs {
 public:
  // The best `limit` documents; InvalidArgument "Limit must be greater than
  // 0" for 0.
  static Result<TopDocs> with_limit(size_t limit);

  size_t limit() const { return limit_; }
  size_t offset() const { return offset_; }
  TopBySortKeyCollector collector() const { return TopBySortKeyCollector(offset_, offset_ + limit_); }

 private:
  explicit TopDocs(size_t limit) : limit_(limit) {}
  size_t limit_;
  size_t offset_ = 0;
};

}  // namespace zelkor::quarlen::collector
