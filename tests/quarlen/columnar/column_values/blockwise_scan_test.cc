// The BlockwiseLinear range scan settles whole blocks from their line and
// residual width; it must answer exactly as the value-by-value scan of
// get_val over columns shaped for it (ascending, descending, flat, noisy,
// with a gcd, near 2^64, falling through zero to just below 2^64) and over
// random ones.

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "quarlen/columnar/column_values/blockwise_linear.h"
#include "values_test_util.h"

namespace zelkor::quarlen::columnar {
namespace {

std::vector<uint64_t> shaped(std::mt19937_64& rng, int shape, size_t n) {
  std::vector<uint64_t> v(n);
  const uint64_t base = shape == 5 ? std::numeric_limits<uint64_t>::max() - 4 * n * 1000 : rng() % 1'000'000;
  const uint64_t gcd = shape == 3 ? 1000 : 1;
  uint64_t x = base;
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case 0: x += rng() % 20; break;                       // ascending timestamps
      case 1: x = base + (n - i) * 7 + rng() % 3; break;    // descending
      case 2: x = base; break;                              // flat
      case 3: x += gcd * (rng() % 4); break;                // ascending with a gcd
      case 4: x = base + i * 50 + rng() % 5000; break;      // noisy line
      case 5: x += rng() % 4000; break;                     // near the top of u64
      case 6: x = base % 256 - i - rng() % 3; break;        // falling through zero
      default: x = rng(); break;                            // random
    }
    v[i] = x;
  }
  return v;
}

TEST(BlockwiseScan, EqualsTheValueByValueScan) {
  std::mt19937_64 rng(56);
  const std::vector<CodecType> codec{CodecType::BlockwiseLinear};
  for (int round = 0; round < 80; ++round) {
    const int shape = round % 8;
    SCOPED_TRACE(::testing::Message() << "round " << round << " shape " << shape);
    const size_t n = 1 + rng() % 5000;
    const std::vector<uint64_t> values = shaped(rng, shape, n);
    const auto col = vtest::load<uint64_t>(vtest::encode(values, codec));
    ASSERT_TRUE(col);
    ASSERT_EQ(vtest::all_values(*col), values);
    for (int q = 0; q < 30; ++q) {
      // Bounds drawn from the values (and their neighbours) or anywhere.
      auto pick = [&] {
        const uint64_t v = values[rng() % n];
        switch (rng() % 4) {
          case 0: return v;
          case 1: return v + 1;
          case 2: return v - 1;
          default: return static_cast<uint64_t>(rng());
        }
      };
      uint64_t lo = pick(), hi = pick();
      if (lo > hi && rng() % 4 != 0) std::swap(lo, hi);
      const uint32_t a = static_cast<uint32_t>(rng() % (n + 600));
      const uint32_t b = a + static_cast<uint32_t>(rng() % (n + 600));
      const RowRange rows{a, b};
      const std::vector<uint32_t> want = vtest::brute_scan(values, lo, hi, rows);
      ASSERT_EQ(vtest::scan(*col, lo, hi, rows), want) << lo << ".." << hi;
      ASSERT_EQ(col->count_row_ids_for_value_range({lo, hi}, rows), want.size()) << lo << ".." << hi;
      // Read in pieces: a block settled inside the range stops right at the
      // hits wanted.
      // The first row that may match comes at or before the first match,
      // and never before the rows.
      const uint32_t may = col->first_row_that_may_match({lo, hi}, rows);
      ASSERT_GE(may, std::min(rows.start, rows.end));
      ASSERT_LE(may, want.empty() ? std::max(rows.start, rows.end) : want[0]) << lo << ".." << hi;
      const size_t max_hits = 1 + rng() % (q % 2 == 0 ? 10 : 1500);
      ASSERT_EQ(vtest::scan_in_pieces(*col, values, lo, hi, rows, max_hits), want) << "pieces of " << max_hits;
    }
  }
}

// Lines that fall from small values to values just below 2^64 (taken mod
// 2^64, as a u64 column holding both small and near-largest numbers is
// fitted) prove no bounds: the block is scanned. Bounds taken from such a
// line read as unsigned would be [first value, largest value], leaving out
// every value below the first.
TEST(BlockwiseScan, ALineFallingThroughZeroIsScanned) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::vector<uint64_t> values;
    uint64_t lo, hi;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {{20, 12, 5, kMax - 2}, 0, 5, {2}},
      {{20, 12, 5, kMax - 2}, 20, kMax, {0, 3}},
      {{14, 0, kMax - 2}, 0, 13, {1}},
      {{14, 0, kMax - 2}, 1, kMax, {0, 2}},
  };
  const std::vector<CodecType> codec{CodecType::BlockwiseLinear};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(c.values) << " " << c.lo << ".." << c.hi);
    const auto col = vtest::load<uint64_t>(vtest::encode(c.values, codec));
    ASSERT_TRUE(col);
    ASSERT_EQ(vtest::all_values(*col), c.values);
    const RowRange rows{0, static_cast<uint32_t>(c.values.size())};
    EXPECT_EQ(vtest::scan(*col, c.lo, c.hi, rows), c.want);
    EXPECT_EQ(col->count_row_ids_for_value_range({c.lo, c.hi}, rows), c.want.size());
    EXPECT_LE(col->first_row_that_may_match({c.lo, c.hi}, rows), c.want.front());
  }
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
