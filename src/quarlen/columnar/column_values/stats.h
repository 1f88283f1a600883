#pragma once
// The statistics of one u64 value sequence, and their collector.
//
// Serialized form, four VInts:
//   min_value | gcd | amplitude = (max_value - min_value) / gcd | num_rows
// Reading refuses a gcd of 0 (InvalidData "GCD of 0 is forbidden"), keeps
// the low 32 bits of the row count and derives max_value = min_value +
// gcd * amplitude modulo 2^64.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "quarlen/common/binary.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

inline constexpr std::string_view kGcdZero = "GCD of 0 is forbidden";

// Exact division and divisibility by a fixed divisor d >= 1 without a
// hardware division: d = odd * 2^shift; a multiple of d shifted right by
// `shift` times the inverse of `odd` modulo 2^64 is the exact quotient, and
// n is a multiple of d when its low `shift` bits are clear and that product
// does not exceed (2^64 - 1) / odd.
class ExactDivider {
 public:
  explicit ExactDivider(uint64_t d);

  uint64_t divisor() const { return divisor_; }
  bool divides(uint64_t n) const { return (n & low_mask_) == 0 && (n >> shift_) * inverse_ <= limit_; }
  // n / d for a multiple n of d.
  uint64_t divide_exact(uint64_t n) const { return (n >> shift_) * inverse_; }

 private:
  uint64_t divisor_;
  uint64_t inverse_;
  uint64_t limit_;
  uint64_t low_mask_;
  unsigned shift_;
};

struct ColumnStats {
  uint64_t gcd = 1;  // at least 1
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  uint32_t num_rows = 0;

  uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  bool operator==(const ColumnStats&) const = default;
};

// Takes values one at a time; `stats` describes those taken so far. The gcd
// is that of the differences to the first value (the same as to the
// minimum); 1 while no two values differ.
class StatsCollector {
 public:
  void collect(uint64_t v) {
    if (!min_max_) {
      min_max_ = {v, v};
    } else {
      if (v < min_max_->first) min_max_->first = v;
      if (v > min_max_->second) min_max_->second = v;
    }
    ++num_rows_;
    if (!first_value_) {
      first_value_ = v;
      return;
    }
    const uint64_t d = v > *first_value_ ? v - *first_value_ : *first_value_ - v;
    if (d == 0) return;
    if (!gcd_) {
      gcd_.emplace(d);
      return;
    }
    if (gcd_->divisor() == 1 || gcd_->divides(d)) return;
    update_gcd(d);
  }

  ColumnStats stats() const;

 private:
  void update_gcd(uint64_t d);

  std::optional<std::pair<uint64_t, uint64_t>> min_max_;
  uint32_t num_rows_ = 0;
  std::optional<uint64_t> first_value_;
  std::optional<ExactDivider> gcd_;
};

}  // namespace zelkor::quarlen::columnar

namespace zelkor::quarlen {

template <>
struct BinarySerializable<columnar::ColumnStats> {
  static IoResult<void> serialize(const columnar::ColumnStats& s, Write& out);
  static IoResult<columnar::ColumnStats> deserialize(common::ByteReader& in);
  static size_t num_bytes(const columnar::ColumnStats& s);
};

}  // namespace zelkor::quarlen
