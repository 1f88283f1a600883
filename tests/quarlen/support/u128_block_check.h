#pragma once
// What an opened u128 values block promises, whatever its bytes: opening
// fails with an error that has a text, or every row reads (rows past the
// values too, without leaving the bytes), values are the compact space's
// values of the codes, both iterations match the rows, code-range scans
// equal brute force over the codes and, over a well-ordered space whose
// codes all exist, value-range scans equal brute force over the values;
// values that read back are written again into a block that reads the same.
// Shared by the fuzz target and the bounded mutation runs of the suite.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quarlen/columnar/column_values/u128_based/u128_based.h"

namespace zelkor::quarlen::qtest {

namespace u128_detail {

inline constexpr uint32_t kMaxCheckedRows = 4096;

// Ranges ascending, never adjacent, numbered from 1 without wrapping.
inline bool well_ordered(const columnar::CompactSpace& space) {
  const auto ranges = space.ranges();
  uint64_t next_code = 1;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    if (r.value_range.end < r.value_range.start) return false;
    if (i > 0 && r.value_range.start <= ranges[i - 1].value_range.end + 1) return false;
    if (i > 0 && ranges[i - 1].value_range.end == columnar::kU128Max) return false;
    if (r.first_code != next_code) return false;
    const uint128_t len = r.value_range.end - r.value_range.start;
    if (len >= (uint128_t{1} << 32) || next_code + static_cast<uint64_t>(len) >= (uint64_t{1} << 32)) return false;
    next_code += static_cast<uint64_t>(len) + 1;
  }
  return !ranges.empty();
}


}  // namespace u128_detail

// Empty when the block keeps its promises; otherwise what broke.
inline std::string check_u128_block(std::span<const uint8_t> block, uint64_t seed) {
  using namespace columnar;
  using u128_detail::kMaxCheckedRows;
  auto opened = open_compact_space_block(SharedBytes(std::vector<uint8_t>(block.begin(), block.end())));
  if (!opened) return opened.error().to_string().empty() ? "an error without a text" : "";
  const CompactSpaceDecompressor& col = *opened;
  const CompactSpace& space = col.compact_space();
  const uint32_t n = col.num_vals();
  const uint32_t checked = std::min(n, kMaxCheckedRows);
  std::vector<uint32_t> codes;
  std::vector<uint128_t> values;
  for (uint32_t r = 0; r < checked; ++r) {
    codes.push_back(col.get_code(r));
    values.push_back(col.get_val(r));
    if (values.back() != space.from_compact_code(codes.back())) return "a value is not its code's value";
  }
  for (uint32_t r : {n, n + 1, n + 4096, UINT32_MAX}) (void)col.get_val(r);
  if (n <= kMaxCheckedRows) {
    auto it = col.iter();
    auto ci = col.iter_compact();
    for (uint32_t r = 0; r < n; ++r) {
      if (it->next() != values[r]) return "the iteration differs from the rows";
      if (ci->next() != codes[r]) return "the code iteration differs from the rows";
    }
    if (it->next() || ci->next()) return "an iteration runs past the rows";
  }

  std::mt19937_64 rng(seed);
  const uint32_t largest = space.largest_code();
  bool all_codes_exist = true;
  for (uint32_t c : codes) all_codes_exist &= c >= 1 && c <= largest;
  const bool ordered = u128_detail::well_ordered(space) && n <= kMaxCheckedRows && all_codes_exist;
  const auto pick_value = [&]() -> uint128_t {
    if (values.empty() || rng() % 4 == 0) return (uint128_t{rng()} << 64) | rng();
    const uint128_t v = values[rng() % values.size()];
    return v + static_cast<uint128_t>(static_cast<int64_t>(rng() % 5) - 2);
  };
  for (int q = 0; q < 12; ++q) {
    const RowRange rows{static_cast<uint32_t>(rng() % (checked + 2)), static_cast<uint32_t>(rng() % (checked + 3))};
    const RowRange bounded{rows.start, std::min(rows.end, checked)};
    // Code scan.
    const uint64_t lo = rng() % (uint64_t{largest} + 3), hi = rng() % (uint64_t{largest} + 3);
    std::vector<uint32_t> hits;
    col.get_row_ids_for_code_range(lo, hi, bounded, hits);
    std::vector<uint32_t> expect;
    for (uint32_t r = bounded.start; r < bounded.end; ++r)
      if (codes[r] >= std::max<uint64_t>(lo, 1) && codes[r] <= std::min<uint64_t>(hi, largest) && lo <= hi)
        expect.push_back(r);
    if (hits != expect) return "a code-range scan differs from brute force";
    // Value scan.
    const uint128_t a = pick_value(), b = rng() % 8 == 0 ? a : pick_value();
    col.get_row_ids_for_value_range({a, b}, bounded, hits);
    if (!std::is_sorted(hits.begin(), hits.end()) ||
        std::any_of(hits.begin(), hits.end(), [&](uint32_t r) { return r < bounded.start || r >= bounded.end; }))
      return "a value-range scan returns rows outside the row range";
    if (ordered) {
      expect.clear();
      for (uint32_t r = bounded.start; r < bounded.end; ++r)
        if (a <= values[r] && values[r] <= b) expect.push_back(r);
      if (hits != expect) return "a value-range scan differs from brute force";
    }
  }

  if (n <= kMaxCheckedRows) {
    BytesWriter out;
    auto w = write_compact_space_block(SliceIterable<uint128_t>(values), n, out);
    if (!w) return "values read back cannot be written: " + w.error().to_string();
    auto again = open_compact_space_block(SharedBytes(std::move(out).take()));
    if (!again) return "a block written from values read back does not open";
    for (uint32_t r = 0; r < n; ++r)
      if (again->get_val(r) != values[r]) return "a block written from values read back reads differently";
  }
  return "";
}

}  // namespace zelkor::quarlen::qtest
