#pragma once
// What a loaded u64 values block promises, whatever its bytes: loading fails
// with an error that has a text, or every row reads (rows past the values
// too, without leaving the bytes), the iteration yields the rows' values,
// value-range scans equal brute force over the rows, and values that read
// back are written again into a block that reads the same. Shared by the
// fuzz target and the bounded mutation runs of the suite.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quarlen/columnar/column_values/u64_based.h"

namespace zelkor::quarlen::qtest {

namespace detail {

template <class T>
bool same_value(T a, T b) {
  if constexpr (std::is_same_v<T, double>) return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  else return a == b;
}

// At most this many rows are compared: a damaged count may claim billions.
inline constexpr uint32_t kMaxCheckedRows = 4096;

template <class T>
std::string check_as(std::span<const uint8_t> block, uint64_t seed) {
  using namespace columnar;
  auto loaded = load_u64_based_column_values<T>(SharedBytes(std::vector<uint8_t>(block.begin(), block.end())));
  if (!loaded) return loaded.error().to_string().empty() ? "an error without a text" : "";
  const ColumnValues<T>& col = **loaded;
  const uint32_t n = col.num_vals();
  const uint32_t checked = std::min(n, kMaxCheckedRows);
  std::vector<T> values;
  for (uint32_t r = 0; r < checked; ++r) values.push_back(col.get_val(r));
  for (uint32_t r : {n, n + 1, n + 513, std::numeric_limits<uint32_t>::max()}) (void)col.get_val(r);
  auto it = col.iter();
  for (uint32_t r = 0; r < checked; ++r) {
    const std::optional<T> v = it->next();
    if (!v || !same_value<T>(*v, values[r])) return "the iteration differs from get_val at row " + std::to_string(r);
  }
  if constexpr (!std::is_same_v<T, uint32_t>) {  // u32 bounds are zero-extended, not translated
    for (uint64_t k = 0; k < 6; ++k) {
      const uint64_t h = (seed + k) * 0x9E3779B97F4A7C15ULL;
      T lo = values.empty() ? col.min_value() : values[h % values.size()];
      T hi = values.empty() ? col.max_value() : values[(h >> 20) % values.size()];
      if (k == 0) lo = col.min_value(), hi = col.max_value();
      if (k % 2 && hi < lo) std::swap(lo, hi);
      const RowRange rows{static_cast<uint32_t>(h % (checked + 1)), checked + static_cast<uint32_t>(k)};
      std::vector<uint32_t> hits;
      col.get_row_ids_for_value_range({lo, hi}, rows, hits);
      std::vector<uint32_t> want;
      for (uint32_t r = rows.start; r < checked; ++r) {
        if (lo <= values[r] && values[r] <= hi) want.push_back(r);
      }
      // The scan may cover rows past the checked ones: compare its prefix.
      hits.erase(std::find_if(hits.begin(), hits.end(), [&](uint32_t r) { return r >= checked; }), hits.end());
      if (hits != want) return "a value-range scan differs from brute force";
    }
  }
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (n <= kMaxCheckedRows) {
      BytesWriter out;
      const SliceIterable<uint64_t> items(values);
      if (!serialize_u64_based_column_values<uint64_t>(items, kValueCodecs, out)) return "rewriting failed";
      auto again = load_u64_based_column_values<uint64_t>(SharedBytes(std::move(out).take()));
      if (!again) return "the rewritten block does not load";
      for (uint32_t r = 0; r < n; ++r) {
        if ((*again)->get_val(r) != values[r]) return "the rewritten block reads differently";
      }
    }
  }
  return {};
}

}  // namespace detail

// `view` picks the value type the block is read as: u64, u32, i64, f64,
// bool, DateTime. Empty when every promise holds, else the broken one.
inline std::string check_column_block(std::span<const uint8_t> block, uint8_t view, uint64_t seed = 0) {
  switch (view % 6) {
    case 0: return detail::check_as<uint64_t>(block, seed);
    case 1: return detail::check_as<uint32_t>(block, seed);
    case 2: return detail::check_as<int64_t>(block, seed);
    case 3: return detail::check_as<double>(block, seed);
    case 4: return detail::check_as<bool>(block, seed);
    default: return detail::check_as<DateTime>(block, seed);
  }
}

}  // namespace zelkor::quarlen::qtest
