#pragma once
// The candidate buffer of top-k collection: values are appended until the
// buffer is full, then cut back to the best top_n by a linear-time
// selection; the best value that missed the cut becomes the threshold that
// later values must beat.
//
// Order ("better" comes first in a result): the higher score, then the
// smaller document. A NaN score ranks after every number (between NaNs the
// document decides): the order must be a strict weak ordering for the
// selection and the sort, which an order falling back to the document for
// every unordered pair is not.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "quarlen/common/doc_set.h"

namespace zelkor::quarlen::collector {

// The most negative finite score: the threshold before anything is kept.
inline constexpr Score kLowestScore = std::numeric_limits<Score>::lowest();

template <class D>
struct ComparableDoc {
  Score score;
  D doc;
  friend bool operator==(const ComparableDoc&, const ComparableDoc&) = default;
};

template <class D>
inline bool is_better(const ComparableDoc<D>& a, const ComparableDoc<D>& b) {
  // Two numbers that differ decide at once; only equal scores and NaNs go
  // further.
  if (a.score > b.score) return true;
  if (a.score < b.score) return false;
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  return a.doc < b.doc;
}

// is_better as a type of its own, so that sorting inlines it rather than
// calling through a function pointer for every comparison.
struct IsBetter {
  template <class D>
  bool operator()(const ComparableDoc<D>& a, const ComparableDoc<D>& b) const {
    return is_better(a, b);
  }
};

template <class D>
class TopNComputer {
 public:
  // Keeps the best top_n. The buffer grows with what is pushed, up to twice
  // max(top_n, 1) values.
  explicit TopNComputer(size_t top_n)
      : top_n_(top_n), capacity_(std::max<size_t>(top_n, 1) > SIZE_MAX / 2 ? SIZE_MAX : 2 * std::max<size_t>(top_n, 1)) {
    // A small buffer whole at once rather than through every doubling.
    buffer_.reserve(std::min<size_t>(capacity_, 64));
  }

  // A value not better than the threshold is dropped: by score, and on an
  // equal score by document, so the kept set is the best top_n whatever the
  // order of the pushes.
  void push(Score score, D doc) {
    const ComparableDoc<D> v{score, doc};
    if (threshold_ && !is_better(v, *threshold_)) return;
    if (buffer_.size() >= capacity_) truncate_top_n();
    buffer_.push_back(v);
  }

  // The score a value must exceed to be kept, when the buffer was ever cut.
  std::optional<Score> threshold() const {
    if (!threshold_) return std::nullopt;
    return threshold_->score;
  }
  // What a pruning weight is told: the threshold, the lowest score before
  // any cut (and while the cut is a NaN, which no score would exceed).
  Score pruning_threshold() const {
    return threshold_ && !std::isnan(threshold_->score) ? threshold_->score : kLowestScore;
  }

  // The kept values in no particular order.
  std::vector<ComparableDoc<D>> into_vec() && {
    if (buffer_.size() > top_n_) truncate_top_n();
    return std::move(buffer_);
  }
  // The kept values, best first.
  std::vector<ComparableDoc<D>> into_sorted_vec() && {
    if (buffer_.size() > top_n_) truncate_top_n();
    std::sort(buffer_.begin(), buffer_.end(), IsBetter{});
    return std::move(buffer_);
  }

 private:
  // REQUIRES: more than top_n values buffered.
  void truncate_top_n() {
    auto nth = buffer_.begin() + static_cast<std::ptrdiff_t>(top_n_);
    std::nth_element(buffer_.begin(), nth, buffer_.end(), IsBetter{});
    threshold_ = *nth;
    buffer_.resize(top_n_);
  }

  size_t top_n_;
  size_t capacity_;
  std::vector<ComparableDoc<D>> buffer_;
  std::optional<ComparableDoc<D>> threshold_;
};

}  // namespace zelkor::quarlen::collector
