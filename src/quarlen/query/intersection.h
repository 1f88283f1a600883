#pragma once
// The documents every child matches, led by the cheapest child; the others
// are asked through seek_danger so that a child able to rule a document out
// cheaply is never positioned exactly. Scores add up.

#include <vector>

#include "quarlen/query/child_scorer.h"

namespace zelkor::quarlen::query {

// Lead: BoxedScorer, or TermScorer when the two cheapest children are term
// scorers (their moves and scores then run inline).
template <class Lead>
class Intersection final : public Scorer {
 public:
  // The children stand on a common document (see intersect_scorers).
  Intersection(Lead first, Lead second, std::vector<BoxedScorer> rest, uint32_t doc_count)
      : first_(std::move(first)), second_(std::move(second)), rest_(std::move(rest)), doc_count_(doc_count) {}

  DocId advance() override {
    DocId candidate = child(first_).doc() + 1;
    if (candidate >= TERMINATED) return child(first_).seek(TERMINATED);
    return align_from(candidate);
  }

  DocId seek(DocId target) override {
    child(first_).seek(target);
    return go_to_common();
  }

  SeekProbe seek_danger(DocId target) override {
    if constexpr (std::is_same_v<Lead, TermScorer>) {
      if (target >= TERMINATED) return SeekProbe::Beyond(target);
    }
    if (SeekProbe p = probe(first_, target); !p.found) return p;
    if (SeekProbe p = probe(second_, target); !p.found) return p;
    for (auto& r : rest_) {
      if (SeekProbe p = r->seek_danger(target); !p.found) return p;
    }
    return SeekProbe::Found();
  }

  DocId doc() const override { return child(first_).doc(); }
  uint64_t cost() const override { return child(first_).cost(); }

  uint32_t size_hint() const override {
    const double n = doc_count_;
    if (n == 0.0) return 0;
    double e = child(first_).size_hint();
    double m = e;
    double c = 1.3;
    auto fold = [&](double s) {
      c = std::max(c - 0.1, 1.0);
      m = std::min(m, s);
      e = e * (s / n) * c;
    };
    fold(child(second_).size_hint());
    for (const auto& r : rest_) fold(r->size_hint());
    return estimate_to_u32(std::min(std::round(e), m));
  }

  Result<void> status() const override {
    if (auto st = child(first_).status(); !st) return st;
    if (auto st = child(second_).status(); !st) return st;
    for (const auto& r : rest_) {
      if (auto st = r->status(); !st) return st;
    }
    return {};
  }

  Score score() override {
    Score s = child(first_).score() + child(second_).score();
    for (auto& r : rest_) s += r->score();
    return s;
  }

 private:
  // The first common document at or after candidate.
  DocId align_from(DocId candidate) {
    while (candidate < TERMINATED) {
      candidate = child(first_).seek(candidate);
      if (candidate >= TERMINATED) break;
      if (SeekProbe p = probe(second_, candidate); !p.found) {
        candidate = p.bound;
        continue;
      }
      bool all = true;
      for (auto& r : rest_) {
        if (SeekProbe p = r->seek_danger(candidate); !p.found) {
          candidate = p.bound;
          all = false;
          break;
        }
      }
      if (all) return candidate;
    }
    return child(first_).seek(TERMINATED);
  }

  // From the current positions: seek everything to the largest document
  // until all agree.
  DocId go_to_common() {
    DocId candidate = std::max(child(first_).doc(), child(second_).doc());
    for (const auto& r : rest_) candidate = std::max(candidate, r->doc());
    while (true) {
      bool moved = false;
      auto visit = [&](Scorer& s) {
        if (moved) return;
        const DocId d = s.seek(candidate);
        if (d > candidate) {
          candidate = d;
          moved = true;
        }
      };
      visit(child(first_));
      visit(child(second_));
      for (auto& r : rest_) visit(*r);
      if (!moved || candidate >= TERMINATED) break;
    }
    if (candidate >= TERMINATED) return child(first_).seek(TERMINATED);
    return candidate;
  }

  Lead first_;
  Lead second_;
  std::vector<BoxedScorer> rest_;
  uint32_t doc_count_;
};

// No scorer: an EmptyScorer; one: that scorer itself; otherwise the
// intersection, sorted by cost (stably) and placed on the first common
// document, or an EmptyScorer when there is none.
BoxedScorer intersect_scorers(std::vector<BoxedScorer> scorers, uint32_t doc_count);

}  // namespace zelkor::quarlen::query
