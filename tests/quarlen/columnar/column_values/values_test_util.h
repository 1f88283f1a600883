#pragma once
// Writing and loading u64 values blocks in tests, a column over a vector,
// and the brute-force value-range scan the views are compared with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quarlen/columnar/column_values/packed_scan.h"
#include "quarlen/columnar/column_values/u64_based.h"
#include "support/hex.h"

namespace zelkor::quarlen::columnar::vtest {

using Bytes = std::vector<uint8_t>;

template <class T = uint64_t>
Bytes encode(const std::vector<T>& values, std::span<const CodecType> codecs) {
  BytesWriter out;
  const SliceIterable<T> items(values);
  auto r = serialize_u64_based_column_values<T>(items, codecs, out);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(out).take();
}

template <class T = uint64_t>
SharedColumnValues<T> load(const Bytes& bytes) {
  auto col = load_u64_based_column_values<T>(SharedBytes(bytes));
  EXPECT_TRUE(col.has_value()) << col.error().to_string();
  return col.value_or(nullptr);
}

// A column over a vector; min and max as given (a column's own statistics).
template <class T>
class VecColumn final : public ColumnValues<T> {
 public:
  VecColumn(std::vector<T> values, T min, T max) : values_(std::move(values)), min_(min), max_(max) {}
  T get_val(uint32_t row) const override { return values_.at(row); }
  T min_value() const override { return min_; }
  T max_value() const override { return max_; }
  uint32_t num_vals() const override { return static_cast<uint32_t>(values_.size()); }

 private:
  std::vector<T> values_;
  T min_, max_;
};

template <class T>
std::vector<T> all_values(const ColumnValues<T>& col) {
  std::vector<T> out;
  for (uint32_t r = 0; r < col.num_vals(); ++r) out.push_back(col.get_val(r));
  return out;
}

// The rows of [rows.start, min(rows.end, n)) whose value v has lo <= v <= hi.
template <class T>
std::vector<uint32_t> brute_scan(const std::vector<T>& values, T lo, T hi, RowRange rows) {
  std::vector<uint32_t> out;
  for (uint32_t r = rows.start; r < rows.end && r < values.size(); ++r) {
    if (lo <= values[r] && values[r] <= hi) out.push_back(r);
  }
  return out;
}

template <class T>
std::vector<uint32_t> scan(const ColumnValues<T>& col, T lo, T hi, RowRange rows) {
  std::vector<uint32_t> hits;
  col.get_row_ids_for_value_range({lo, hi}, rows, hits);
  return hits;
}

// The literal loop the packed scans answer as: id_base + i for every i in
// [first, last) with lo <= value(i) <= hi.
inline std::vector<uint32_t> literal_scan(const PackedLine& c, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                                          uint32_t id_base) {
  std::vector<uint32_t> out;
  for (uint32_t i = first; i < last; ++i) {
    const uint64_t v = c.value(i);
    if (lo <= v && v <= hi) out.push_back(id_base + i);
  }
  return out;
}

// Random bytes for n values of width w, cut short when round % 4 == 3 (the
// values past them read as zeros).
inline Bytes random_packed(std::mt19937_64& rng, uint32_t n, uint8_t w, int round) {
  Bytes data(packed_len(n, w));
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  if (round % 4 == 3 && !data.empty()) data.resize(rng() % data.size());
  return data;
}

// Gives c one of six shapes by round: plain codes, a rising line, a falling
// one, any line (wrapping), a gcd and minimum, or all of them.
inline void shape_line(std::mt19937_64& rng, int round, PackedLine& c) {
  switch (round % 6) {
    case 0: break;
    case 1: c.line = {static_cast<uint64_t>(rng() % 5000) << 28, rng() % 100'000}; break;
    case 2: c.line = {~(static_cast<uint64_t>(rng() % 5000) << 28), rng()}; break;
    case 3: c.line = {rng(), rng()}; break;
    case 4: c.gcd = 1 + rng() % 1000, c.min = rng() % 1'000'000; break;
    default: c.line = {rng() % (uint64_t{1} << 40), rng()}, c.gcd = rng() | 1, c.min = rng(); break;
  }
}

// The scan read in pieces of at most about `max_hits` hits, each going on
// where the one before stopped, checking each piece as it goes: it lists
// the brute scan's rows before its stop, stops early only once it holds
// `max_hits`, and moves on. The rows of all the pieces.
template <class T>
std::vector<uint32_t> scan_in_pieces(const ColumnValues<T>& col, const std::vector<T>& values, T lo, T hi,
                                     RowRange rows, size_t max_hits) {
  std::vector<uint32_t> all;
  uint32_t from = rows.start;
  while (from < rows.end) {
    std::vector<uint32_t> hits;
    const uint32_t stop = col.get_row_ids_for_value_range_until({lo, hi}, RowRange{from, rows.end}, max_hits, hits);
    EXPECT_EQ(hits, brute_scan(values, lo, hi, RowRange{from, stop})) << "piece from " << from << " to " << stop;
    if (stop < rows.end) {
      EXPECT_GE(hits.size(), max_hits) << "stopped early at " << stop;
      EXPECT_GT(stop, from) << "no progress";
      if (stop <= from) break;
    }
    all.insert(all.end(), hits.begin(), hits.end());
    from = std::max(stop, from);
    if (stop >= rows.end) break;
  }
  return all;
}

// A damaged block (hex) and the error opening it must give: `message`
// exactly, or where that is empty a text of our own holding `word`.
struct DamageCase {
  std::string name;
  std::string hex;
  IoErrorKind kind;
  std::string message;
  std::string word = {};
};

// Opens every case's bytes with `open` (SharedBytes -> IoResult<...>) and
// checks its error.
template <class Open>
void expect_damage_errors(const std::vector<DamageCase>& cases, Open open) {
  for (const auto& c : cases) {
    auto col = open(SharedBytes(zelkor::testing::from_hex(c.hex)));
    if (col.has_value()) {
      ADD_FAILURE() << c.name << ": opened";
      continue;
    }
    EXPECT_EQ(col.error().kind(), c.kind) << c.name << ": " << col.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(col.error().message(), c.message) << c.name;
    } else {
      EXPECT_NE(col.error().message().find(c.word), std::string::npos) << c.name << ": " << col.error().message();
    }
  }
}

}  // namespace zelkor::quarlen::columnar::vtest
