#pragma once
// The layer search's heaps as first written, kept as the reference the fast
// Scratch is compared with: std heaps of DistId under its own order,
// candidates nearest first, results farthest first, and the output list.

#include <algorithm>
#include <bit>
#include <functional>
#include <span>
#include <vector>

#include "annforge/dist_id.h"

namespace zelkor::annforge::test {

class ReferenceScratch {
 public:
  explicit ReferenceScratch(size_t ef = 0) {
    candidates_.reserve(2 * ef + 1);
    results_.reserve(ef + 1);
    output_.reserve(ef);
  }

  void reset(size_t ef) {
    candidates_.clear();
    results_.clear();
    ef_ = ef;
    tie_known_ = false;
  }
  size_t ef() const { return ef_; }

  // Pushes onto both heaps; the result heap keeps the ef nearest.
  void push_entry(uint32_t id, float distance) { push_candidate(id, distance); }
  void push_candidate(uint32_t id, float distance) {
    DistId d{id, distance};
    candidates_.push_back(d);
    std::push_heap(candidates_.begin(), candidates_.end(), std::greater<DistId>());
    results_.push_back(d);
    std::push_heap(results_.begin(), results_.end(), std::less<DistId>());
    if (tie_known_ && std::bit_cast<uint32_t>(distance) == tie_bits_) ++tie_count_;
    if (results_.size() > ef_) {
      if (tie_known_ && std::bit_cast<uint32_t>(results_.front().distance) == tie_bits_) --tie_count_;
      std::pop_heap(results_.begin(), results_.end(), std::less<DistId>());
      results_.pop_back();
    }
  }

  bool has_candidate() const { return !candidates_.empty(); }
  // The nearest candidate; there is one.
  const DistId& next_candidate() const { return candidates_.front(); }
  DistId pop_candidate() {
    std::pop_heap(candidates_.begin(), candidates_.end(), std::greater<DistId>());
    DistId d = candidates_.back();
    candidates_.pop_back();
    return d;
  }
  bool results_empty() const { return results_.empty(); }
  size_t results_size() const { return results_.size(); }
  // How many results lie at exactly distance `d`. The count of the last
  // distance asked for is kept up to date, so a run of questions about one
  // distance (copies of one vector) counts the results once.
  size_t results_at(float d) {
    const uint32_t bits = std::bit_cast<uint32_t>(d);
    if (!tie_known_ || bits != tie_bits_) {
      tie_bits_ = bits;
      tie_known_ = true;
      tie_count_ = static_cast<size_t>(std::count_if(results_.begin(), results_.end(), [bits](const DistId& r) {
        return std::bit_cast<uint32_t>(r.distance) == bits;
      }));
    }
    return tie_count_;
  }
  // The farthest result; the result heap is not empty.
  const DistId& farthest() const { return results_.front(); }

  // Empties the result heap into the output, ascending.
  void finish() {
    std::sort_heap(results_.begin(), results_.end(), std::less<DistId>());
    output_.assign(results_.begin(), results_.end());
    results_.clear();
    tie_known_ = false;
  }
  std::span<const DistId> output() const { return output_; }

 private:
  std::vector<DistId> candidates_;
  std::vector<DistId> results_;
  std::vector<DistId> output_;
  size_t ef_ = 0;
  bool tie_known_ = false;  // tie_count_ counts the results at tie_bits_
  uint32_t tie_bits_ = 0;
  size_t tie_count_ = 0;
};

}  // namespace zelkor::annforge::test
