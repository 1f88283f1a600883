#pragma once
// The documents that at least a minimum number of children match, found
// through a min-heap of the children ordered by their current documents.

#include <algorithm>
#include <type_traits>
#include <vector>

#include "quarlen/query/child_scorer.h"
#include "quarlen/query/score_combiner.h"

namespace zelkor::quarlen::query {

template <class Combiner>
class Disjunction final : public Scorer {
 public:
  // With fewer children than the minimum nothing can match.
  Disjunction(std::vector<BoxedScorer> children, size_t min_matches) : min_matches_(min_matches) {
    for (auto& c : children) {
      const size_t ord = heap_.size();
      heap_.push_back({c->doc(), ord, std::move(c)});
    }
    std::make_heap(heap_.begin(), heap_.end(), later);
    if (heap_.size() >= min_matches_) advance();
  }

  DocId advance() override {
    size_t matches = 0;
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      Wrapped& top = heap_.back();
      if (top.doc == TERMINATED) {
        keep_status(status_, top.scorer);
        heap_.pop_back();
        continue;
      }
      if (top.doc != cur_doc_) {
        if (matches >= min_matches_) {
          std::push_heap(heap_.begin(), heap_.end(), later);
          cur_score_ = combiner_.score();
          return cur_doc_;
        }
        cur_doc_ = top.doc;
        combiner_.clear();
        matches = 0;
      }
      combiner_.update(top.scorer->score());
      top.doc = top.scorer->advance();
      std::push_heap(heap_.begin(), heap_.end(), later);
      ++matches;
    }
    if (matches < min_matches_) cur_doc_ = TERMINATED;
    cur_score_ = combiner_.score();
    return cur_doc_;
  }

  DocId doc() const override { return cur_doc_; }
  uint32_t size_hint() const override {
    uint32_t m = 0;
    for (const auto& w : heap_) m = std::max(m, w.scorer->size_hint());
    return m;
  }
  uint64_t cost() const override {
    uint64_t m = 0;
    for (const auto& w : heap_) m = std::max(m, w.scorer->cost());
    return m;
  }
  Result<void> status() const override {
    if (!status_) return status_;
    for (const auto& w : heap_) {
      if (auto st = w.scorer->status(); !st) return st;
    }
    return {};
  }
  Score score() override { return cur_score_; }

 private:
  struct Wrapped {
    DocId doc;
    size_t ord;  // position among the children as given
    BoxedScorer scorer;
  };
  // std heaps put the greatest on top; "greater doc" ranks lower. Children
  // on one document come off in their given order, so its score adds up in
  // one fixed order.
  static bool later(const Wrapped& a, const Wrapped& b) { return a.doc != b.doc ? a.doc > b.doc : a.ord > b.ord; }

  std::vector<Wrapped> heap_;
  size_t min_matches_;
  Combiner combiner_;
  DocId cur_doc_ = TERMINATED;
  Score cur_score_ = 0.0f;
  Result<void> status_;
};

}  // namespace zelkor::quarlen::query
