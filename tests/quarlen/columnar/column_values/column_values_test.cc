// The behaviours every column gets from the interface: batches, ranges, the
// value-range scan and the iteration, through the default bodies and the
// ones bound to a concrete column; the slice source.

#include "quarlen/columnar/column_values/column_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "values_test_util.h"

namespace zelkor::quarlen::columnar {
namespace {

using vtest::VecColumn;

// A concrete column bound to the provided behaviours.
class Squares final : public ProvidedColumnValues<uint64_t, Squares> {
 public:
  explicit Squares(uint32_t n) : n_(n) {}
  // Widened before multiplying: in 32 bits, row 65536 would square to 0.
  uint64_t get_val(uint32_t row) const override { return uint64_t{row} * row; }
  uint64_t min_value() const override { return 0; }
  // Squares rise with the row, so the last row holds the maximum. The empty case is separate
  // because n_ - 1 would wrap to the largest uint32_t.
  uint64_t max_value() const override { return n_ == 0 ? 0 : uint64_t{n_ - 1} * (n_ - 1); }
  uint32_t num_vals() const override { return n_; }

 private:
  uint32_t n_;
};

// Both columns hold the same squares, so one set of expectations checks two implementations of the
// interface. VecColumn is handed its minimum and maximum, and back() is guarded because it is
// undefined on an empty vector.
std::vector<std::unique_ptr<ColumnValues<uint64_t>>> both_kinds(uint32_t n) {
  std::vector<uint64_t> squares;
  for (uint32_t i = 0; i < n; ++i) squares.push_back(uint64_t{i} * i);
  std::vector<std::unique_ptr<ColumnValues<uint64_t>>> out;
  out.push_back(std::make_unique<VecColumn<uint64_t>>(squares, 0, squares.empty() ? 0 : squares.back()));
  out.push_back(std::make_unique<Squares>(n));
  return out;
}

TEST(ColumnValuesTest, BatchesFillEverySlotWhateverTheGrouping) {
  for (const auto& col : both_kinds(20)) {
    // Multiples of four and lengths that leave a remainder, so a body that works in groups must
    // also fill its tail.
    for (size_t len : {0, 1, 3, 4, 5, 8, 11}) {
      std::vector<uint32_t> idx;
      // 7 shares no factor with 20, so the rows are distinct and out of order: 0, 7, 14, 1, 8 and
      // so on. A result written to the wrong slot then shows.
      for (size_t i = 0; i < len; ++i) idx.push_back(static_cast<uint32_t>((i * 7) % 20));
      // 999 is not a square, so a slot left unwritten cannot pass for a result.
      std::vector<uint64_t> out(len, 999);
      std::vector<std::optional<uint64_t>> opt(len);
      col->get_vals(idx, out);
      col->get_vals_opt(idx, opt);
      for (size_t i = 0; i < len; ++i) {
        EXPECT_EQ(out[i], uint64_t{idx[i]} * idx[i]);
        EXPECT_EQ(opt[i], uint64_t{idx[i]} * idx[i]);
      }
    }
    std::vector<uint64_t> range(5);
    col->get_range(3, range);
    EXPECT_EQ(range, (std::vector<uint64_t>{9, 16, 25, 36, 49}));
    std::vector<uint64_t> none;
    col->get_range(100, none);  // an empty output reads nothing
  }
}

// One output is shorter than the indexes and the other longer, so the lengths must be equal, not
// merely sufficient. The parentheses are escaped because the expected message is a regular
// expression.
TEST(ColumnValuesDeathTest, BatchesOfDifferentLengthsAreRefused) {
  for (const auto& col : both_kinds(4)) {
    std::vector<uint32_t> idx = {0, 1, 2};
    std::vector<uint64_t> out(2);
    std::vector<std::optional<uint64_t>> opt(4);
    EXPECT_DEATH(col->get_vals(idx, out), "assertion failed: indexes.len\\(\\) == output.len\\(\\)");
    EXPECT_DEATH(col->get_vals_opt(idx, opt), "assertion failed: indexes.len\\(\\) == output.len\\(\\)");
  }
}

TEST(ColumnValuesTest, ScanClipsRowsToTheValuesAndAppends) {
  struct Case {
    uint64_t lo, hi;
    RowRange rows;
    std::vector<uint32_t> want;  // appended after the existing 77
  };
  // Rows 0 to 9 hold 0 to 81. For 4..30 the lower bound is itself a match (row 2), and 30 falls
  // between 25 and 36, so row 5 is the last hit. The gap 50..60 lies between 49 and 64.
  const std::vector<Case> cases = {
      {0, 100, {0, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {4, 30, {0, 10}, {2, 3, 4, 5}},
      {4, 30, {3, 1000}, {3, 4, 5}},   // past num_vals: clipped
      {0, 100, {10, 50}, {}},          // starts at the clipped end
      {0, 100, {12, 11}, {}},          // start above end
      {30, 4, {0, 10}, {}},            // value range start > end
      {50, 60, {0, 10}, {}},           // in a gap between values
  };
  for (const auto& col : both_kinds(10)) {
    for (const auto& c : cases) {
      // The existing entry must survive even when nothing matches, so a scan that cleared its
      // output would fail in the empty cases too.
      std::vector<uint32_t> hits = {77};
      col->get_row_ids_for_value_range({c.lo, c.hi}, c.rows, hits);
      std::vector<uint32_t> want = {77};
      want.insert(want.end(), c.want.begin(), c.want.end());
      EXPECT_EQ(hits, want) << c.lo << ".." << c.hi << " rows " << c.rows.start << ".." << c.rows.end;
    }
  }
}

TEST(ColumnValuesTest, IterationYieldsEveryRowWithAnExactHint) {
  for (uint32_t n : {0u, 1u, 6u}) {
    for (const auto& col : both_kinds(n)) {
      auto it = col->iter();
      EXPECT_EQ(it->size_hint(), SizeHint::exact(n));
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(it->next(), uint64_t{i} * i);
        EXPECT_EQ(it->size_hint(), SizeHint::exact(n - i - 1));
      }
      // Asked twice, because an exhausted iterator must stay exhausted.
      EXPECT_EQ(it->next(), std::nullopt);
      EXPECT_EQ(it->next(), std::nullopt);
    }
  }
}

// The ids are unsorted, so the slice must keep their order. Each round takes a new iterator, which
// has to start at the first id again although the previous one was run to its end.
TEST(ColumnValuesTest, RowIdSliceYieldsTheSameIdsOnEveryCall) {
  const std::vector<uint32_t> ids = {5, 2, 9};
  const RowIdSlice slice(ids);
  for (int round = 0; round < 2; ++round) {
    auto it = slice.boxed_iter();
    EXPECT_EQ(it->size_hint(), SizeHint::exact(3));
    std::vector<uint32_t> got;
    while (auto v = it->next()) got.push_back(*v);
    EXPECT_EQ(got, ids);
    EXPECT_EQ(it->size_hint(), SizeHint::exact(0));
  }
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
