// The sketch scan of wide packed columns (its AVX-512 and generic paths)
// against the literal loop over each value: every width, lines and gcds
// that wrap, data cut short, bounds at the values, their neighbours, the
// edges of the sketch's codes and the ends of u64, row ranges anywhere and
// across chunks. Then the readers that build a sketch (Bitpacked, Linear,
// and the f64 view at the ends of its type) against the scan of a vector,
// a column whose values crowd one code (no sketch), and the first scans
// racing to build it.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "quarlen/columnar/column_values/value_sketch.h"
#include "values_test_util.h"

namespace zelkor::quarlen::columnar {
namespace {

using SketchScan = void (ValueSketch::*)(const PackedLine&, uint32_t, uint32_t, uint64_t, uint64_t, uint32_t,
                                         std::vector<uint32_t>&) const;
using SketchCount = uint64_t (ValueSketch::*)(const PackedLine&, uint32_t, uint32_t, uint64_t, uint64_t) const;

struct SketchPath {
  const char* name;
  SketchScan scan;
  SketchCount count;
};

std::vector<SketchPath> sketch_paths() {
  std::vector<SketchPath> out{{"generic", &ValueSketch::scan_generic, &ValueSketch::count_generic},
                              {"chosen", &ValueSketch::scan, &ValueSketch::count}};
  if (avx512_supported()) out.push_back({"avx512", &ValueSketch::scan_avx512, &ValueSketch::count_avx512});
  return out;
}

// A bound drawn from the values, their neighbours, the edges of the
// sketch's slices (the smallest value plus a multiple of the slice width,
// and the value below), the ends of u64, or anywhere.
uint64_t pick_sketch_bound(std::mt19937_64& rng, const std::vector<uint64_t>& values) {
  if (values.empty()) return rng();
  const uint64_t v = values[rng() % values.size()];
  const auto [lo, hi] = std::ranges::minmax(values);
  const uint32_t bits = static_cast<uint32_t>(std::bit_width(hi - lo));
  const uint32_t shift = bits > 15 ? bits - 15 : 0;
  const uint64_t edge = lo + ((rng() % 32768) << shift);
  switch (rng() % 10) {
    case 0: return v;
    case 1: return v + 1;
    case 2: return v - 1;
    case 3: return edge;
    case 4: return edge - 1;
    case 5: return rng() % 2 == 0 ? lo : hi;
    case 6: return 0;
    case 7: return std::numeric_limits<uint64_t>::max();
    case 8: return v + rng() % 1000;
    default: return rng();
  }
}

TEST(ValueSketch, EveryPathAnswersAsTheLiteralLoop) {
  std::mt19937_64 rng(5611);
  std::vector<uint8_t> widths;
  for (uint8_t b = 0; b <= 56; ++b) widths.push_back(b);
  widths.push_back(64);
  for (const uint8_t w : widths) {
    const auto unpacker = bitpacker::BitUnpacker::create(w).value();
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(::testing::Message() << "width " << int{w} << " round " << round);
      // Some columns pass a chunk of 8192 rows.
      const uint32_t n = static_cast<uint32_t>(round == 7 ? 8192 + rng() % 12'000 : rng() % 1500);
      const std::vector<uint8_t> data = vtest::random_packed(rng, n, w, round);
      PackedLine c{data, unpacker};
      vtest::shape_line(rng, round, c);
      std::vector<uint64_t> values(n);
      for (uint32_t i = 0; i < n; ++i) values[i] = c.value(i);
      // The column's bounds as they are, or wider (as statistics may be).
      uint64_t lo = n == 0 ? 0 : std::ranges::min(values), hi = n == 0 ? 0 : std::ranges::max(values);
      if (round % 3 == 1) lo -= std::min<uint64_t>(lo, rng() % 1000), hi += std::min<uint64_t>(~hi, rng());
      const auto sketch = ValueSketch::build(c, n, lo, hi, std::numeric_limits<uint32_t>::max());
      ASSERT_TRUE(sketch);
      ASSERT_EQ(sketch->rows(), n);
      for (int q = 0; q < 16; ++q) {
        uint64_t lo = pick_sketch_bound(rng, values), hi = pick_sketch_bound(rng, values);
        if (lo > hi && q % 5 != 0) std::swap(lo, hi);
        const uint32_t first = n == 0 ? 0 : static_cast<uint32_t>(rng() % (n + 20));
        const uint32_t last = q % 3 == 0 ? n : static_cast<uint32_t>(std::min<uint64_t>(n, first + rng() % (n + 20)));
        const uint32_t id_base = q % 2 == 0 ? 0 : static_cast<uint32_t>(rng() % 100'000);
        const std::vector<uint32_t> want = vtest::literal_scan(c, first, last, lo, hi, id_base);
        for (const SketchPath& path : sketch_paths()) {
          std::vector<uint32_t> got{7, 7};  // the scan appends
          (*sketch.*path.scan)(c, first, last, lo, hi, id_base, got);
          ASSERT_EQ(std::vector<uint32_t>(got.begin() + 2, got.end()), want)
              << path.name << " rows " << first << ".." << last << " values " << lo << ".." << hi;
          ASSERT_EQ(got[0], 7u);
          ASSERT_EQ((*sketch.*path.count)(c, first, last, lo, hi), want.size())
              << path.name << " counts rows " << first << ".." << last << " values " << lo << ".." << hi;
        }
      }
    }
  }
}

// The codes start at the smallest value and end at the largest: with those
// in the first and the last row (either way round), every range whose
// bounds sit at a value or beside it.
TEST(ValueSketch, TheSmallestAndLargestValuesMayBeAnyRow) {
  std::mt19937_64 rng(5615);
  for (const bool rising : {true, false}) {
    std::vector<uint64_t> values(33);
    for (auto& v : values) v = (uint64_t{1} << 40) + rng() % (uint64_t{1} << 30);
    values.front() = rising ? 3 : ~uint64_t{0} - 3;
    values.back() = rising ? ~uint64_t{0} - 3 : 3;
    std::vector<uint8_t> data(8 * values.size());
    std::memcpy(data.data(), values.data(), data.size());
    const PackedLine c{data, bitpacker::BitUnpacker::create(64).value()};
    const auto sketch = ValueSketch::build(c, 33, 3, ~uint64_t{0} - 3, 33);
    ASSERT_TRUE(sketch);
    std::vector<uint64_t> bounds;
    for (const uint64_t v : values) bounds.insert(bounds.end(), {v - 1, v, v + 1});
    for (const uint64_t lo : bounds) {
      for (const uint64_t hi : bounds) {
        const std::vector<uint32_t> want = vtest::literal_scan(c, 0, 33, lo, hi, 0);
        for (const SketchPath& path : sketch_paths()) {
          std::vector<uint32_t> got;
          (*sketch.*path.scan)(c, 0, 33, lo, hi, 0, got);
          ASSERT_EQ(got, want) << path.name << " values " << lo << ".." << hi;
          ASSERT_EQ((*sketch.*path.count)(c, 0, 33, lo, hi), want.size()) << path.name;
        }
      }
    }
  }
}

TEST(ValueSketch, RefusesWhenOneCodeHoldsTooManyRows) {
  // 300 rows: 100 at one value, the rest spread wide.
  std::vector<uint8_t> data(300 * 8);
  for (uint32_t i = 0; i < 300; ++i) {
    const uint64_t v = i < 100 ? 5 : uint64_t{i} << 50;
    std::memcpy(data.data() + 8 * i, &v, 8);
  }
  const PackedLine c{data, bitpacker::BitUnpacker::create(64).value()};
  EXPECT_FALSE(ValueSketch::build(c, 300, 5, uint64_t{299} << 50, 99));
  EXPECT_TRUE(ValueSketch::build(c, 300, 5, uint64_t{299} << 50, 100));
}

// Statistics that do not hold every value (a damaged column): no sketch,
// wherever the value outside lies, sampled or not.
TEST(ValueSketch, RefusesAValueOutsideTheGivenBounds) {
  constexpr uint32_t kN = 300'003;  // the last block ends on rows not in groups of eight
  std::vector<uint64_t> values(kN);
  for (uint32_t i = 0; i < kN; ++i) values[i] = 1000 + uint64_t{i} * 77;
  const uint64_t lo = values.front(), hi = values.back();
  const auto unpacker = bitpacker::BitUnpacker::create(64).value();
  for (const uint32_t row : {0u, 1u, kN / 2 + 1, kN - 1}) {
    for (const uint64_t outside : {lo - 1, hi + 1}) {
      std::vector<uint64_t> damaged = values;
      damaged[row] = outside;
      std::vector<uint8_t> data(8 * kN);
      std::memcpy(data.data(), damaged.data(), data.size());
      const PackedLine c{data, unpacker};
      EXPECT_FALSE(ValueSketch::build(c, kN, lo, hi, kN)) << "row " << row << " value " << outside;
    }
  }
  std::vector<uint8_t> data(8 * kN);
  std::memcpy(data.data(), values.data(), data.size());
  EXPECT_TRUE(ValueSketch::build(PackedLine{data, unpacker}, kN, lo, hi, kN));
  EXPECT_FALSE(ValueSketch::build(PackedLine{data, unpacker}, kN, hi, lo, kN));
}

// Rows enough for a reader to build its sketch.
constexpr uint32_t kRows = LazySketch::kMinRows + 3001;

TEST(ValueSketch, ReadersWithASketchAnswerAsTheScanOfTheirValues) {
  std::mt19937_64 rng(5612);
  struct Case {
    const char* name;
    CodecType codec;
    std::vector<uint64_t> values;
  };
  std::vector<Case> cases;
  {
    std::vector<uint64_t> v(kRows);
    for (auto& x : v) x = rng() >> 24;  // 40 bits
    cases.push_back({"bitpacked 40 bits", CodecType::Bitpacked, v});
    for (auto& x : v) x = 1000 + 7 * (rng() >> 8);  // a gcd, 56 bits
    cases.push_back({"bitpacked gcd", CodecType::Bitpacked, v});
    for (auto& x : v) x = rng();
    cases.push_back({"bitpacked 64 bits", CodecType::Bitpacked, v});
    for (uint32_t i = 0; i < kRows; ++i) v[i] = (uint64_t{i} << 30) + (rng() >> 28);  // a ramp, 36 bits of noise
    cases.push_back({"linear", CodecType::Linear, v});
    // Most values at one code and a few far away: no sketch, the same answers.
    for (auto& x : v) x = rng() % 64 == 0 ? rng() : 1'000'000 + rng() % 1000;
    cases.push_back({"crowded", CodecType::Bitpacked, v});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CodecType only[] = {c.codec};
    const auto col = vtest::load<uint64_t>(vtest::encode(c.values, only));
    ASSERT_TRUE(col);
    for (int q = 0; q < 40; ++q) {
      uint64_t lo = pick_sketch_bound(rng, c.values), hi = pick_sketch_bound(rng, c.values);
      if (lo > hi) std::swap(lo, hi);
      const uint32_t a = q % 2 == 0 ? 0 : static_cast<uint32_t>(rng() % kRows);
      const uint32_t len = q % 4 < 2 ? kRows : static_cast<uint32_t>(rng() % 20'000);
      const RowRange rows{a, q % 3 == 0 ? kRows + 50 : a + len};
      const std::vector<uint32_t> want = vtest::brute_scan(c.values, lo, hi, rows);
      ASSERT_EQ(vtest::scan(*col, lo, hi, rows), want) << lo << ".." << hi << " rows " << rows.start << ".." << rows.end;
      ASSERT_EQ(col->count_row_ids_for_value_range({lo, hi}, rows), want.size()) << lo << ".." << hi;
    }
  }
}

TEST(ValueSketch, TheF64ViewAnswersAtTheEndsOfItsType) {
  std::mt19937_64 rng(5613);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> f(kRows);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (auto& x : f) x = rng() % 8 == 0 ? std::ldexp(unit(rng) - 0.5, static_cast<int>(rng() % 80) - 40) : unit(rng);
  const std::vector<double> ends{-0.0, 0.0, inf, -inf, std::numeric_limits<double>::lowest(),
                                 std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(), nan, -nan, 1.0, 0.5};
  for (const double e : ends) f[rng() % kRows] = e;
  const CodecType only[] = {CodecType::Bitpacked};
  const auto col = vtest::load<double>(vtest::encode(f, only));
  ASSERT_TRUE(col);
  std::vector<std::pair<double, double>> ranges{{-inf, inf},  {-inf, -inf}, {inf, inf}, {-0.0, 0.0}, {0.0, 0.0},
                                                {-0.0, -0.0}, {-1.0, 1.0},  {0.5, 0.5}, {0.25, 0.26}, {-inf, 0.0},
                                                {1.0, inf},   {std::numeric_limits<double>::denorm_min(), 1e-300}};
  for (int q = 0; q < 20; ++q) {
    const double lo = f[rng() % kRows];
    ranges.emplace_back(lo, std::nextafter(lo, inf) + unit(rng) * 0.01);
    ranges.emplace_back(std::nextafter(lo, -inf), lo);
  }
  for (const auto& [lo, hi] : ranges) {
    const RowRange rows{static_cast<uint32_t>(rng() % 100), kRows};
    const std::vector<uint32_t> want = vtest::brute_scan(f, lo, hi, rows);
    EXPECT_EQ(vtest::scan(*col, lo, hi, rows), want) << lo << ".." << hi;
    EXPECT_EQ(col->count_row_ids_for_value_range({lo, hi}, rows), want.size()) << lo << ".." << hi;
  }
}

TEST(ValueSketch, FirstScansOnSeveralThreadsShareOneSketch) {
  std::mt19937_64 rng(5614);
  std::vector<uint64_t> v(kRows);
  for (auto& x : v) x = rng() >> 16;
  const CodecType only[] = {CodecType::Bitpacked};
  const auto col = vtest::load<uint64_t>(vtest::encode(v, only));
  ASSERT_TRUE(col);
  const uint64_t lo = uint64_t{1} << 40, hi = uint64_t{1} << 46;
  const size_t want = vtest::brute_scan(v, lo, hi, RowRange{0, kRows}).size();
  std::vector<size_t> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] { got[t] = col->count_row_ids_for_value_range({lo, hi}, RowRange{0, kRows}); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, std::vector<size_t>(4, want));
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
