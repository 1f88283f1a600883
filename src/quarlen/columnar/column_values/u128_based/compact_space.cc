/*
 * Chooses which stretches of the 128-bit space get codes, and translates between values and codes.
 * get_compact_space weighs the gaps between sorted distinct values and hands the chosen ones to
 * CompactSpaceBuilder, whose finish inverts them into covered ranges; from_ranges then numbers
 * those. Lookups in both directions are binary searches, so they depend on the ranges being
 * ascending and disjoint. Only the range bounds are serialized, as deltas, because the codes
 * follow from them.
 */
#include "quarlen/columnar/column_values/u128_based/compact_space.h"

#include <algorithm>
#include <queue>

#include <fmt/format.h>

#include "quarlen/columnar/column_values/column_values.h"

namespace zelkor::quarlen::columnar {

CompactSpace CompactSpace::from_ranges(std::vector<InclusiveRange> covered) {
  CompactSpace space;
  space.ranges_.reserve(covered.size());
  uint32_t code = 1;
  for (const InclusiveRange& r : covered) {
    space.ranges_.push_back(RangeMapping{r, code});
    // Ranges [5, 7] and [100, 101] get first codes 1 and 4, and the next free code is 6. The sum
    // may wrap, so a writer has to consult code_count before relying on the codes.
    code += static_cast<uint32_t>(r.end - r.start + 1);  // modulo 2^32
  }
  return space;
}

uint128_t CompactSpace::code_count() const {
  uint128_t n = 0;
  for (const RangeMapping& r : ranges_) {
    const uint128_t len = r.range_length();
    // A range over the whole space has 2^128 values: saturate.
    if (len == 0 || n + len < n) return kU128Max;
    n += len;
  }
  return n;
}

// Ranges before `lo` end below the value and ranges from `hi` on start above it. When the two meet
// without a hit, `lo` is therefore the position of the gap's upper neighbour, or the range count
// when the value lies above them all.
std::expected<uint32_t, size_t> CompactSpace::to_compact_code(uint128_t value) const {
  size_t lo = 0, hi = ranges_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const RangeMapping& r = ranges_[mid];
    if (value < r.value_range.start) {
      hi = mid;
    } else if (value > r.value_range.end) {
      lo = mid + 1;
    } else {
      return r.first_code + static_cast<uint32_t>(value - r.value_range.start);
    }
  }
  return std::unexpected(lo);
}

// With [5, 7] at code 1 and [100, 101] at code 4, code 3 gives 5 + 2 = 7 and code 4 gives 100.
// Code 0 lies before the first range and yields that range's start; an empty space yields 0.
uint128_t CompactSpace::from_compact_code(uint32_t code) const {
  // The first range whose first code is above `code`; the one before it.
  const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                                   [](uint32_t c, const RangeMapping& r) { return c < r.first_code; });
  if (it == ranges_.begin()) return ranges_.empty() ? 0 : ranges_.front().value_range.start;
  const RangeMapping& r = *(it - 1);
  return r.value_range.start + (code - r.first_code);
}

IoResult<void> CompactSpace::serialize(Write& out) const {
  ZK_CHECK(VInt{ranges_.size()}.serialize(out));
  uint128_t prev_end = 0;
  for (const RangeMapping& r : ranges_) {
    ZK_CHECK(VIntU128{r.value_range.start - prev_end}.serialize(out));
    ZK_CHECK(VIntU128{r.value_range.end - r.value_range.start}.serialize(out));
    prev_end = r.value_range.end;
  }
  return {};
}

IoResult<CompactSpace> CompactSpace::deserialize(common::ByteReader& in) {
  const uint64_t count = ZK_TRY(VInt::deserialize(in)).val;
  if (count > in.remaining() / 2)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Compact space announces {} ranges, its {} bytes hold at most {}", count,
                               in.remaining(), in.remaining() / 2));
  std::vector<InclusiveRange> covered;
  covered.reserve(count);
  uint128_t prev_end = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint128_t start = prev_end + ZK_TRY(VIntU128::deserialize(in)).val;
    const uint128_t end = start + ZK_TRY(VIntU128::deserialize(in)).val;
    covered.push_back({start, end});
    prev_end = end;
  }
  return from_ranges(std::move(covered));
}

// Inverts the blanks: [0, 4], [8, 99] and [102, max] leave the covered ranges [5, 7] and [100,
// 101]. Sorting comes first because the loop compares only neighbours.
CompactSpace CompactSpaceBuilder::finish() && {
  // Few blanks are the common case: an insertion sort suits them.
  if (blanks_.size() <= 20) {
    for (size_t i = 1; i < blanks_.size(); ++i)
      for (size_t j = i; j > 0 && blanks_[j].start < blanks_[j - 1].start; --j) std::swap(blanks_[j], blanks_[j - 1]);
  } else {
    std::sort(blanks_.begin(), blanks_.end(),
              [](const InclusiveRange& a, const InclusiveRange& b) { return a.start < b.start; });
  }
  std::vector<InclusiveRange> covered;
  if (blanks_.empty()) {
    covered.push_back({0, 0});
    return CompactSpace::from_ranges(std::move(covered));
  }
  covered.reserve(blanks_.size() + 1);
  if (blanks_.front().start != 0) covered.push_back({0, blanks_.front().start - 1});
  for (size_t i = 0; i + 1 < blanks_.size(); ++i) {
    // Adjacent blanks would leave an empty covered range between them.
    if (blanks_[i].end >= blanks_[i + 1].start || blanks_[i].end + 1 == blanks_[i + 1].start)
      contract_breach(kOverlappingRanges);
    covered.push_back({blanks_[i].end + 1, blanks_[i + 1].start - 1});
  }
  // A blank that reaches the top leaves nothing to cover, and end + 1 would wrap to 0.
  if (blanks_.back().end != kU128Max) covered.push_back({blanks_.back().end + 1, kU128Max});
  return CompactSpace::from_ranges(std::move(covered));
}

CompactSpace get_compact_space(std::span<const uint128_t> sorted_distinct, uint32_t total_num_values,
                               uint64_t cost_per_blank) {
  CompactSpaceBuilder builder;
  if (sorted_distinct.empty()) return std::move(builder).finish();

  const auto by_size = [](const BlankRange& a, const BlankRange& b) { return a.blank_size() < b.blank_size(); };
  std::priority_queue<BlankRange, std::vector<BlankRange>, decltype(by_size)> candidates(by_size);
  for (size_t j = 0; j + 1 < sorted_distinct.size(); ++j) {
    const uint128_t a = sorted_distinct[j], b = sorted_distinct[j + 1];
    // At least three values strictly between the neighbours.
    if (b - a >= 4) candidates.push(BlankRange{{a + 1, b - 1}});
  }

  const uint128_t min = sorted_distinct.front(), max = sorted_distinct.back();
  // The number of codes needed if everything from min to max stays covered. Codes start at 1, so
  // this count is also the largest code and its bit length the code width. The full span would
  // wrap to 0, hence the saturation.
  uint128_t amplitude = max - min == kU128Max ? kU128Max : max - min + 1;
  uint32_t width = bit_length_u128(amplitude);
  // The space outside [min, max] is blanked without a cost check. It cannot touch a candidate
  // blank, since min and max themselves stay covered.
  if (min != 0) builder.add_blank({0, min - 1});
  if (max != kU128Max) builder.add_blank({max + 1, kU128Max});

  std::vector<InclusiveRange> staged;
  uint128_t staged_size = 0;
  while (!candidates.empty()) {
    const BlankRange blank = candidates.top();
    candidates.pop();
    // Blanks come largest first and are staged, because one alone may not shorten the codes. They
    // are committed together once the width drops and the saving pays for the group; those still
    // staged at the end are dropped and stay covered.
    staged_size += blank.blank_size();
    staged.push_back(blank.range);
    const uint128_t new_amplitude = amplitude - staged_size;
    const uint32_t new_width = bit_length_u128(new_amplitude);
    if (new_width == width) continue;
    // Values 5, 6, 7, 100, 101 span 97 codes, 7 bits. Blanking [8, 99] leaves 5 codes, 3 bits,
    // saving 4 bits per row: at cost 36 that pays from 10 rows on, as 9 rows only break even.
    // Above 32 bits cost is ignored, because a block's codes must fit 32 bits.
    const uint128_t cost = uint128_t{staged.size()} * cost_per_blank;
    const uint128_t saving = uint128_t{width - new_width} * total_num_values;
    if (width > 32 || cost < saving) {
      builder.add_blanks(staged);
      staged.clear();
      staged_size = 0;
      amplitude = new_amplitude;
      width = new_width;
    }
  }
  return std::move(builder).finish();
}

}  // namespace zelkor::quarlen::columnar
