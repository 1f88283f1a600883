/*
 * Filters a scorer by moving it past documents that is_excluded reports. Construction, advance and
 * seek all end in skip_excluded, so included_ rests on a kept document or on TERMINATED, and doc()
 * and score() can read it directly. The size hint does not subtract exclusions.
 */
#pragma once
// The documents of one scorer that an excluding set does not hold; scores
// pass through. The excluding set is asked about increasing documents only.

#include <vector>

#include "quarlen/query/child_scorer.h"

namespace zelkor::quarlen::query {

// Excluded: BoxedScorer, std::vector<BoxedScorer> (any of them), or
// TermScorer.
template <class Excluded>
class Exclude final : public Scorer {
 public:
  Exclude(BoxedScorer included, Excluded excluded) : included_(std::move(included)), excluded_(std::move(excluded)) {
    skip_excluded(included_->doc());
  }

  DocId advance() override { return skip_excluded(included_->advance()); }
  DocId seek(DocId target) override { return skip_excluded(included_->seek(target)); }
  SeekProbe seek_danger(DocId target) override {
    if (target >= TERMINATED) return SeekProbe::Beyond(target);
    DocId d = included_->doc();
    // Seeks only when behind, since seek requires doc() <= target. Standing on 9 when asked for 7
    // gives Beyond(9).
    if (d < target) d = seek(target);
    return d == target ? SeekProbe::Found() : SeekProbe::Beyond(d);
  }
  DocId doc() const override { return included_->doc(); }
  uint32_t size_hint() const override { return included_->size_hint(); }
  Result<void> status() const override {
    // Errors of the excluding side count as well: a set that ends early on damage would let its
    // remaining documents through.
    if (auto st = included_->status(); !st) return st;
    if constexpr (std::is_same_v<Excluded, std::vector<BoxedScorer>>) {
      for (const auto& e : excluded_) {
        if (auto st = e->status(); !st) return st;
      }
      return {};
    } else {
      return child(excluded_).status();
    }
  }
  Score score() override { return included_->score(); }

 private:
  bool is_excluded(DocId d) {
    if constexpr (std::is_same_v<Excluded, std::vector<BoxedScorer>>) {
      for (auto& e : excluded_) {
        if (e->seek_danger(d).found) return true;
      }
      return false;
    } else if constexpr (std::is_same_v<Excluded, TermScorer>) {
      return d < TERMINATED && excluded_.seek(d) == d;
    } else {
      return excluded_->seek_danger(d).found;
    }
  }

  // With included documents 3, 5, 8 and 5 excluded, advancing from 3 reaches 5, finds it excluded
  // and returns 8.
  DocId skip_excluded(DocId d) {
    while (d != TERMINATED && is_excluded(d)) d = included_->advance();
    return d;
  }

  BoxedScorer included_;
  Excluded excluded_;
};

}  // namespace zelkor::quarlen::query
