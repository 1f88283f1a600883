#pragma once
// How the vector scan bounds a node's similarity without measuring it: from
// its code's product with the query coded wide (annforge::Int8Codes), or
// from its bucket (VectorBuckets), and what the first pass records of each
// node for the later reads. Shared by the first pass, the scan and its
// placing; internal to src/index.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "annforge/int8_codes.h"

namespace zelkor::index::scanning {

inline constexpr float kInf = std::numeric_limits<float>::infinity();
using CodeKind = annforge::Int8Codes::Kind;

// Nodes a scan measures together (model::cosines) where it measures many.
inline constexpr size_t kMeasuredTogether = 64;
// Nodes the first pass reads together, and the unit of every per-run mask
// (a bit per node).
inline constexpr size_t kRun = 64;

// A mask of the first `n` nodes of a run (n at most kRun).
inline uint64_t run_mask(size_t n) { return n == kRun ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// A float at or above x, without a branch: x moved away from zero by 2^-22
// of itself (more than the 2^-24 that rounding to nearest may take back) and
// by 2^-120 (more than any rounding of a tiny value).
inline float float_above(double x) { return static_cast<float>(x + std::fabs(x) * 0x1p-22 + 0x1p-120); }

// A float at or below x: float_above's mirror.
inline float float_below(double x) { return static_cast<float>(x - std::fabs(x) * 0x1p-22 - 0x1p-120); }

// Bounds below and above the similarity of a node whose code bounds it
// (CodeKind::kBounded), from an estimate of its exact cosine (Int8Codes),
// with `slack` covering the distance between the exact cosine and the
// similarity.
inline std::pair<float, float> interval(annforge::Int8Codes::Estimate e, double slack) {
  return {float_below(e.value - e.width - slack), float_above(e.value + e.width + slack)};
}

// What the first pass records of a node, one word per node so that the
// kernels (scan_kernels.h) read and write eight at a time: its code's
// product with the wide query (below 2^48 in magnitude), the bound its
// bucket gives where its code was not read, or that it is no entry of the
// scan. Trivial, so that a scan's array of them is never filled before the
// pass writes it whole.
class PassRecord {
 public:
  // The words the kernels compare and write: no entry, and the first of
  // the 2^32 words of a bucket's bound (its bits added). Every product lies
  // above them.
  static constexpr int64_t kNotEntryWord = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kBucketWord = kNotEntryWord + 1;
  static constexpr int64_t kFirstProductWord = kBucketWord + int64_t{UINT32_MAX} + 1;

  PassRecord() = default;
  static PassRecord product(int64_t product) { return PassRecord(product); }
  static PassRecord bucket(float bound) {
    return PassRecord(kBucketWord + static_cast<int64_t>(std::bit_cast<uint32_t>(bound)));
  }
  static PassRecord not_entry() { return PassRecord(kNotEntryWord); }

  bool is_entry() const { return word_ != kNotEntryWord; }
  // Whether the node's code was read: an entry, not from_bucket().
  bool has_product() const { return word_ >= kFirstProductWord; }
  // Whether only the node's bucket bounds it: its code was not read.
  bool from_bucket() const { return word_ >= kBucketWord && word_ < kFirstProductWord; }
  // REQUIRES: from_bucket().
  float bucket_bound() const { return std::bit_cast<float>(static_cast<uint32_t>(word_ - kBucketWord)); }
  // REQUIRES: an entry, not from_bucket(). Without codes, the pass records
  // product(0) for every entry, and nothing reads it.
  int64_t product() const { return word_; }

 private:
  explicit PassRecord(int64_t word) : word_(word) {}
  int64_t word_;
};
static_assert(sizeof(PassRecord) == 8 && std::is_trivially_default_constructible_v<PassRecord> &&
              std::is_trivially_copyable_v<PassRecord>);

// A node's similarity bounded from what the first pass recorded of it.
struct NodeBounds {
  const annforge::Int8Codes* codes = nullptr;  // none: no node is bounded by its code
  const annforge::Int8Codes::WideQuery* query = nullptr;
  double slack = 0;

  // Below and above; `record` is an entry's. A zero vector is measured as
  // exactly 0.
  std::pair<float, float> of(uint32_t node, PassRecord record) const {
    if (record.from_bucket()) return {-kInf, record.bucket_bound()};
    if (codes == nullptr) return {-kInf, kInf};
    const CodeKind kind = codes->factors(node).kind;
    if (kind == CodeKind::kBounded) return interval(codes->estimate(*query, node, record.product()), slack);
    if (kind == CodeKind::kZero) return {0.0f, 0.0f};
    return {-kInf, kInf};
  }
  float above(uint32_t node, PassRecord record) const { return of(node, record).second; }
};

// Keeps the `rank` greatest of `lows` (at least that many) and returns the
// least of those.
inline float best_lows(std::vector<float>& lows, size_t rank) {
  const auto at = lows.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(lows.begin(), at, lows.end(), [](float a, float b) { return a > b; });
  lows.resize(rank);
  return *at;
}

}  // namespace zelkor::index::scanning
