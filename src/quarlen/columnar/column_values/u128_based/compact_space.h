#pragma once
// The compact space: the occupied part of the 128-bit value space mapped
// onto consecutive u32 codes. The space is split into covered ranges, which
// hold every value, and blanks, which hold none; covered ranges are numbered
// one after the other from code 1 (code 0 is never assigned), so codes keep
// the order of values. A blank is worth its description only when it shrinks
// the width of every stored code enough (get_compact_space).
//
// Serialized form (the tail of the u128 block's footer):
//   VInt range count | per range: VIntU128 s - e_prev, VIntU128 e - s
// with e_prev the previous range's end (0 for the first).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/vint.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

inline constexpr uint128_t kU128Max = ~uint128_t{0};
inline constexpr uint64_t kCostPerBlankInBits = 36;
inline constexpr std::string_view kOverlappingRanges = "overlapping or adjacent ranges detected";

// 128 minus the count of leading zero bits.
inline uint32_t bit_length_u128(uint128_t v) {
  const auto hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 128 - static_cast<uint32_t>(__builtin_clzll(hi));
  const auto lo = static_cast<uint64_t>(v);
  return lo == 0 ? 0 : 64 - static_cast<uint32_t>(__builtin_clzll(lo));
}

// An inclusive range [start, end] of u128 values.
struct InclusiveRange {
  uint128_t start = 0;
  uint128_t end = 0;
  bool operator==(const InclusiveRange&) const = default;
};

// A range that holds no value, at least three values long; blanks compare
// by size alone.
struct BlankRange {
  InclusiveRange range;
  uint128_t blank_size() const { return range.end - range.start + 1; }
};

// A covered range: value start + k has code first_code + k.
struct RangeMapping {
  InclusiveRange value_range;
  uint32_t first_code = 0;

  uint128_t range_length() const { return value_range.end - value_range.start + 1; }
  uint32_t last_code() const { return first_code + static_cast<uint32_t>(value_range.end - value_range.start); }
  bool operator==(const RangeMapping&) const = default;
};

class CompactSpace {
 public:
  // Numbers the covered ranges (ascending, disjoint) from code 1.
  static CompactSpace from_ranges(std::vector<InclusiveRange> covered);

  std::span<const RangeMapping> ranges() const { return ranges_; }
  // The code of the last range's end (modulo 2^32).
  uint32_t largest_code() const { return ranges_.empty() ? 0 : ranges_.back().last_code(); }
  // The number of codes the ranges need; above 2^32 - 1 a block cannot hold
  // them.
  uint128_t code_count() const;

  // The code of `value` when a range covers it; otherwise the position of
  // the first range that starts above it.
  std::expected<uint32_t, size_t> to_compact_code(uint128_t value) const;
  // The value of `code` in the last range whose first code is at most it.
  uint128_t from_compact_code(uint32_t code) const;

  [[nodiscard]] IoResult<void> serialize(Write& out) const;
  // Reads the serialized form from `in`. A range count larger than the
  // bytes left could hold (two per range) is InvalidData before anything is
  // allocated; a cut number is "Reach end of buffer while reading VInt".
  static IoResult<CompactSpace> deserialize(common::ByteReader& in);

  bool operator==(const CompactSpace&) const = default;

 private:
  std::vector<RangeMapping> ranges_;
};

// Collects blanks; `finish` turns them into the space of their complement.
class CompactSpaceBuilder {
 public:
  void add_blanks(std::span<const InclusiveRange> blanks) { blanks_.insert(blanks_.end(), blanks.begin(), blanks.end()); }
  void add_blank(InclusiveRange blank) { blanks_.push_back(blank); }
  // Overlapping or adjacent blanks are a contract breach ("overlapping or
  // adjacent ranges detected"). Without blanks the space is [0, 0].
  CompactSpace finish() &&;

 private:
  std::vector<InclusiveRange> blanks_;
};

// The space for the distinct values `sorted_distinct` (strictly increasing),
// `total_num_values` values in all (repeats counted), a blank costing
// `cost_per_blank` bits.
CompactSpace get_compact_space(std::span<const uint128_t> sorted_distinct, uint32_t total_num_values,
                               uint64_t cost_per_blank);

}  // namespace zelkor::quarlen::columnar
