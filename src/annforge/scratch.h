#pragma once
// The working lists of one layer search: the candidates, handed out nearest
// first, the ef nearest results, and the output list. Reused across
// searches so that a search allocates nothing once they have grown.
//
// Every pair is held as one 64-bit key whose unsigned order is the DistId
// order: the distance mapped onto the IEEE-754 total order in the high
// half, the id in the low half, so that two pairs are ordered by one integer
// comparison with no branch on equal distances.
//
// The results are kept sorted, each with a mark telling whether it has been
// taken as a candidate. A candidate is a pushed pair not yet taken, so the
// candidates are the unmarked results and the pairs that never entered the
// results or were pushed out of them unmarked (the overflow). The nearest
// candidate is then the first unmarked result or the overflow's nearest,
// whichever is nearer, without a heap of its own. A search pushes only pairs
// that enter the results, and the pair pushed out is each time the farthest
// result, nearer than the one pushed out before: the overflow grows at its
// near end in the common case.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "annforge/dist_id.h"

namespace zelkor::annforge {

class Scratch {
 public:
  explicit Scratch(size_t ef = 0) {
    results_.reserve(ef + 1);
    taken_.reserve(ef / 64 + 2);
    taken_.assign(1, 0);
    output_.reserve(ef);
  }

  // The high half of a key: the distance's bits with the sign bit flipped
  // for positive values and every bit flipped for negative ones, so that
  // unsigned order is total order (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
  static uint32_t ordered_bits(float distance) {
    const uint32_t b = std::bit_cast<uint32_t>(distance);
    return b ^ (static_cast<uint32_t>(static_cast<int32_t>(b) >> 31) | 0x8000'0000u);
  }
  static uint64_t key_of(uint32_t id, float distance) { return uint64_t{ordered_bits(distance)} << 32 | id; }
  static float distance_of(uint64_t key) {
    const uint32_t o = static_cast<uint32_t>(key >> 32);
    return std::bit_cast<float>((o & 0x8000'0000u) != 0 ? o ^ 0x8000'0000u : ~o);
  }
  static DistId pair_of(uint64_t key) { return {static_cast<uint32_t>(key), distance_of(key)}; }

  void reset(size_t ef) {
    results_.clear();
    taken_.assign(1, 0);
    overflow_.clear();
    next_ = 0;
    ef_ = ef;
    tie_known_ = false;
  }
  size_t ef() const { return ef_; }

  // Pushes a candidate, which joins the results when it is among the ef
  // nearest pushed so far; the farthest result then leaves them.
  void push_entry(uint32_t id, float distance) { push_candidate(id, distance); }
  void push_candidate(uint32_t id, float distance) {
    const uint64_t key = key_of(id, distance);
    const uint32_t high = static_cast<uint32_t>(key >> 32);
    if (results_.size() < ef_) {
      insert_result(key);
      if (tie_known_ && high == tie_high_) ++tie_count_;
      return;
    }
    if (results_.empty() || key > results_.back()) {
      add_overflow(key);
      return;
    }
    if (tie_known_) {
      if (high == tie_high_) ++tie_count_;
      if (static_cast<uint32_t>(results_.back() >> 32) == tie_high_) --tie_count_;
    }
    const size_t last = results_.size() - 1;
    if (!taken(last)) add_overflow(results_.back());
    taken_[last >> 6] &= ~(uint64_t{1} << (last & 63));
    results_.pop_back();
    insert_result(key);
  }

  bool has_candidate() {
    skip_taken();
    return next_ < results_.size() || !overflow_.empty();
  }
  // The nearest candidate; there is one (has_candidate said so).
  DistId next_candidate() const { return pair_of(from_results() ? results_[next_] : overflow_.back()); }
  // Takes the nearest candidate; there is one (has_candidate said so).
  DistId pop_candidate() {
    if (from_results()) {
      taken_[next_ >> 6] |= uint64_t{1} << (next_ & 63);
      return pair_of(results_[next_++]);
    }
    const uint64_t key = overflow_.back();
    overflow_.pop_back();
    return pair_of(key);
  }
  bool results_empty() const { return results_.empty(); }
  size_t results_size() const { return results_.size(); }
  // How many results lie at exactly distance `d`. The count of the last
  // distance asked for is kept up to date, so a run of questions about one
  // distance (copies of one vector) counts the results once.
  size_t results_at(float d) {
    const uint32_t high = ordered_bits(d);
    if (!tie_known_ || high != tie_high_) {
      tie_high_ = high;
      tie_known_ = true;
      tie_count_ = static_cast<size_t>(std::count_if(results_.begin(), results_.end(), [high](uint64_t r) {
        return static_cast<uint32_t>(r >> 32) == high;
      }));
    }
    return tie_count_;
  }
  // The farthest result; there is one.
  DistId farthest() const { return pair_of(results_.back()); }
  // Whether a pair at distance `d` is to be pushed: while fewer than ef
  // results are held, or when `d` is below the farthest one's distance (a
  // NaN never is).
  bool admits(float d) const {
    return results_.size() < ef_ || results_.empty() || d < distance_of(results_.back());
  }

  // Moves the results into the output, ascending.
  void finish() {
    output_.resize(results_.size());
    for (size_t i = 0; i < results_.size(); ++i) output_[i] = pair_of(results_[i]);
    results_.clear();
    taken_.assign(1, 0);
    overflow_.clear();
    next_ = 0;
    tie_known_ = false;
  }
  std::span<const DistId> output() const { return output_; }

 private:
  // Moves next_ past the taken results before it.
  void skip_taken() {
    while (next_ < results_.size() && taken(next_)) ++next_;
  }
  bool taken(size_t i) const { return ((taken_[i >> 6] >> (i & 63)) & 1) != 0; }
  // Whether the nearest candidate is a result (next_ is past the taken ones).
  bool from_results() const {
    return next_ < results_.size() && (overflow_.empty() || results_[next_] < overflow_.back());
  }

  // Inserts `key`, not taken, in its place in the ascending results, which
  // have room for it. The place is found without branches on the keys,
  // which would be mispredicted half the time.
  void insert_result(uint64_t key) {
    const uint64_t* base = results_.data();
    size_t len = results_.size();
    while (len > 1) {
      const size_t half = len / 2;
      base = base[half] < key ? base + half : base;
      len -= half;
    }
    size_t at = static_cast<size_t>(base - results_.data());
    if (len == 1 && *base < key) ++at;
    const size_t n = results_.size();
    results_.insert(results_.begin() + static_cast<ptrdiff_t>(at), key);
    // The marks from `at` on move up one place, a clear one comes in.
    if (taken_.size() <= (n >> 6)) taken_.push_back(0);
    const size_t w = at >> 6;
    for (size_t i = n >> 6; i > w; --i) taken_[i] = taken_[i] << 1 | taken_[i - 1] >> 63;
    const uint64_t below = (uint64_t{1} << (at & 63)) - 1;
    taken_[w] = (taken_[w] & below) | (taken_[w] & ~below) << 1;
    if (at < next_) next_ = at;
  }

  // Adds a candidate outside the results to the overflow, kept descending
  // so that its nearest is last.
  void add_overflow(uint64_t key) {
    if (overflow_.empty() || key < overflow_.back()) {
      overflow_.push_back(key);
      return;
    }
    const auto at = std::upper_bound(overflow_.begin(), overflow_.end(), key, std::greater<uint64_t>());
    overflow_.insert(at, key);
  }

  std::vector<uint64_t> results_;   // ascending keys, at most ef
  std::vector<uint64_t> taken_;     // bit i: result i was taken as a candidate; clear past the results
  std::vector<uint64_t> overflow_;  // candidates outside the results, descending
  std::vector<DistId> output_;
  size_t next_ = 0;                 // the results before it are taken
  size_t ef_ = 0;
  bool tie_known_ = false;  // tie_count_ counts the results whose key's high half is tie_high_
  uint32_t tie_high_ = 0;
  size_t tie_count_ = 0;
};

}  // namespace zelkor::annforge
