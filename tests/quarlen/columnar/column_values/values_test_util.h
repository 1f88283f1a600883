#pragma once
// Writing and loading u64 values blocks in tests, a column over a vector,
// and the brute-force value-range scan the views are compared with.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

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
