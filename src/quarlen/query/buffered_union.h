#pragma once
// The union of several scorers, read window by window: every child is
// drained up to the end of a window of 4096 ids into 64 words of bits (and,
// when scoring, 4096 summed scores), then the window's documents are handed
// out from the bits in order.

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include "quarlen/query/child_scorer.h"
#include "quarlen/query/score_combiner.h"

namespace zelkor::quarlen::query {

inline constexpr size_t HORIZON_NUM_TINYBITSETS = 64;
inline constexpr DocId HORIZON = 64 * HORIZON_NUM_TINYBITSETS;

// Child: BoxedScorer or TermScorer. Combiner: SumCombiner or
// DoNothingCombiner.
template <class Child, class Combiner>
class BufferedUnionScorer final : public Scorer {
  static constexpr bool kScores = std::is_same_v<Combiner, SumCombiner>;

 public:
  BufferedUnionScorer(std::vector<Child> children, uint32_t doc_count) : doc_count_(doc_count) {
    for (auto& c : children) {
      if (child(c).doc() != TERMINATED) {
        children_.push_back(std::move(c));
      } else {
        keep_status(status_, c);
      }
    }
    bits_ = std::make_unique<uint64_t[]>(HORIZON_NUM_TINYBITSETS);
    if constexpr (kScores) scores_ = std::make_unique<Score[]>(HORIZON);
    if (!refill()) {
      cur_doc_ = TERMINATED;
    } else {
      advance();
    }
  }

  DocId advance() override {
    if (next_from_window()) return cur_doc_;
    if (!refill()) return cur_doc_ = TERMINATED;
    next_from_window();
    return cur_doc_;
  }

  DocId seek(DocId target) override {
    if (cur_doc_ >= target) return cur_doc_;
    const DocId gap = target - window_start_;
    if (gap < HORIZON) {
      const size_t c = gap / 64;
      for (size_t w = cursor_; w < c; ++w) bits_[w] = 0;
      if constexpr (kScores) std::fill(scores_.get() + 64 * cursor_, scores_.get() + 64 * c, 0.0f);
      cursor_ = c;
      while (cur_doc_ < target) advance();
      return cur_doc_;
    }
    std::fill(bits_.get(), bits_.get() + HORIZON_NUM_TINYBITSETS, 0);
    if constexpr (kScores) std::fill(scores_.get(), scores_.get() + HORIZON, 0.0f);
    cursor_ = HORIZON_NUM_TINYBITSETS;
    for (size_t i = 0; i < children_.size();) {
      auto& s = child(children_[i]);
      if (s.doc() < target) s.seek(target);
      if (s.doc() == TERMINATED) {
        remove_child(i);
      } else {
        ++i;
      }
    }
    if (!refill()) return cur_doc_ = TERMINATED;
    return advance();
  }

  SeekProbe seek_danger(DocId target) override {
    if (target >= TERMINATED) return SeekProbe::Beyond(TERMINATED);
    if (target - window_start_ < HORIZON) {
      const DocId d = seek(target);
      return d == target ? SeekProbe::Found() : SeekProbe::Beyond(d);
    }
    if (children_.empty()) return SeekProbe::Beyond(TERMINATED);
    DocId bound = TERMINATED;
    for (auto& c : children_) {
      const SeekProbe p = probe(c, target);
      if (p.found) {
        seek(target);
        return SeekProbe::Found();
      }
      bound = std::min(bound, p.bound);
    }
    // The window is now stale; the caller's next seek at or past `bound`
    // takes the far branch and rebuilds it.
    return SeekProbe::Beyond(bound);
  }

  size_t fill_buffer(DocBuffer& buffer) override {
    // Scores are never read after filling buffers, so the slots are left
    // as they are; a later refill only adds to slots a seek cleared.
    if (cur_doc_ == TERMINATED) return 0;
    filled_ = true;
    buffer[0] = cur_doc_;
    size_t n = 1;
    while (true) {
      while (cursor_ < HORIZON_NUM_TINYBITSETS) {
        uint64_t& word = bits_[cursor_];
        while (word != 0) {
          const DocId x = window_start_ + static_cast<DocId>(64 * cursor_ + std::countr_zero(word));
          word &= word - 1;
          if (n == DOC_BUFFER_LEN) {
            cur_doc_ = x;
            return n;
          }
          buffer[n++] = x;
        }
        cur_doc_ = buffer[n - 1];
        ++cursor_;
      }
      if (!refill()) {
        cur_doc_ = TERMINATED;
        return n;
      }
    }
  }

  DocId doc() const override { return cur_doc_; }

  uint32_t size_hint() const override {
    const double n = doc_count_;
    double p = 1.0;
    for (const auto& c : children_) p *= 1.0 - 0.8 * child(c).size_hint() / n;
    double e = std::round((1.0 - p) * n);
    e = std::min(e, n);
    return estimate_to_u32(std::isnan(e) ? 0.0 : e);
  }

  uint64_t cost() const override {
    uint64_t sum = 0;
    for (const auto& c : children_) sum += child(c).cost();
    return sum;
  }

  uint32_t count_including_deleted() override {
    if (cur_doc_ == TERMINATED) return 0;
    uint32_t n = 1;
    for (size_t w = cursor_; w < HORIZON_NUM_TINYBITSETS; ++w) n += std::popcount(bits_[w]);
    while (true) {
      std::fill(bits_.get(), bits_.get() + HORIZON_NUM_TINYBITSETS, 0);
      if constexpr (kScores) std::fill(scores_.get(), scores_.get() + HORIZON, 0.0f);
      if (!refill()) break;
      for (size_t w = 0; w < HORIZON_NUM_TINYBITSETS; ++w) n += std::popcount(bits_[w]);
    }
    cursor_ = HORIZON_NUM_TINYBITSETS;
    cur_doc_ = TERMINATED;
    return n;
  }

  Result<void> status() const override {
    if (!status_) return status_;
    for (const auto& c : children_) {
      if (auto st = child(c).status(); !st) return st;
    }
    return {};
  }

  Score score() override {
    assert(!filled_ && "no caller reads scores after filling buffers");
    return cur_score_;
  }

  size_t num_children() const { return children_.size(); }

 private:
  // The children keep their order: a window's slots add the children's
  // scores in that order, the query's own, as block-max WAND does, so a
  // document scores the same whichever of the two finds it.
  void remove_child(size_t i) {
    keep_status(status_, children_[i]);
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  bool refill() {
    if (children_.empty()) return false;
    DocId m = TERMINATED;
    for (const auto& c : children_) m = std::min(m, child(c).doc());
    window_start_ = m;
    cursor_ = 0;
    cur_doc_ = m;
    for (size_t i = 0; i < children_.size();) {
      auto& s = child(children_[i]);
      DocId d = s.doc();
      while (d < m + HORIZON) {
        const DocId delta = d - m;
        bits_[delta / 64] |= uint64_t{1} << (delta % 64);
        if constexpr (kScores) scores_[delta] += s.score();
        d = s.advance();
      }
      if (d == TERMINATED) {
        remove_child(i);
      } else {
        ++i;
      }
    }
    return true;
  }

  bool next_from_window() {
    while (cursor_ < HORIZON_NUM_TINYBITSETS) {
      uint64_t& word = bits_[cursor_];
      if (word != 0) {
        const size_t slot = 64 * cursor_ + static_cast<size_t>(std::countr_zero(word));
        word &= word - 1;
        cur_doc_ = window_start_ + static_cast<DocId>(slot);
        if constexpr (kScores) {
          cur_score_ = scores_[slot];
          scores_[slot] = 0.0f;
        } else {
          cur_score_ = 1.0f;
        }
        return true;
      }
      ++cursor_;
    }
    return false;
  }

  std::vector<Child> children_;
  std::unique_ptr<uint64_t[]> bits_;
  std::unique_ptr<Score[]> scores_;
  size_t cursor_ = HORIZON_NUM_TINYBITSETS;
  DocId window_start_ = 0;
  DocId cur_doc_ = 0;
  Score cur_score_ = 0.0f;
  uint32_t doc_count_;
  bool filled_ = false;
  Result<void> status_;
};

}  // namespace zelkor::quarlen::query
