// Column statistics: the collector's gcd and bounds, the exact divider
// against hardware division, and the serialized form with its checks.

#include "quarlen/columnar/column_values/stats.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "support/hex.h"

namespace zelkor::quarlen::columnar {
namespace {

using zelkor::testing::from_hex;
using zelkor::testing::spaced_hex;

// Feeds the values in order, which matters because the collector measures differences from the
// first one.
ColumnStats collect(const std::vector<uint64_t>& values) {
  StatsCollector c;
  for (uint64_t v : values) c.collect(v);
  return c.stats();
}

TEST(StatsTest, CollectorGcdAndBounds) {
  struct Case {
    std::vector<uint64_t> values;
    ColumnStats want;  // gcd, min, max, rows
  };
  const std::vector<Case> cases = {
      {{}, {1, 0, 0, 0}},
      {{42}, {1, 42, 42, 1}},
      {{9, 9, 9}, {1, 9, 9, 3}},
      {{1000, 3000, 7000}, {2000, 1000, 7000, 3}},
      {{1000, 3000, 7001}, {1, 1000, 7001, 3}},
      {{7000, 1000, 3000}, {2000, 1000, 7000, 3}},  // the first value is the reference
      {{10, 20, 30}, {10, 10, 30, 3}},
      {{UINT64_MAX, 1, UINT64_MAX}, {UINT64_MAX - 1, 1, UINT64_MAX, 3}},
      {{0, 6, 4, 4}, {2, 0, 6, 4}},
  };
  // Empty and constant columns expect a gcd of 1, not the 0 that Euclid gives when there is no
  // difference. For 1000, 3000, 7000 the differences 2000 and 6000 give 2000.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(collect(cases[i].values), cases[i].want) << "case " << i;
}

TEST(StatsTest, CollectorGcdEqualsEuclidOverRandomValues) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 2000; ++round) {
    const uint64_t g = round % 3 == 0 ? 1 + rng() % 1000 : uint64_t{1} << (rng() % 40);
    const uint64_t base = rng();
    std::vector<uint64_t> values;
    const size_t n = 1 + rng() % 20;
    // The sum may wrap past 2^64, and the random factors may share a divisor, so the true gcd need
    // not be g. That is why the expected value is worked out again from the finished values.
    for (size_t i = 0; i < n; ++i) values.push_back(base + g * (rng() % 5000));
    uint64_t want = 0;
    // Differences are taken as absolute values, since an unsigned subtraction the wrong way round
    // would wrap and change the gcd.
    for (uint64_t v : values) want = std::gcd(want, v > values[0] ? v - values[0] : values[0] - v);
    const ColumnStats s = collect(values);
    EXPECT_EQ(s.gcd, want == 0 ? 1 : want);
    EXPECT_EQ(s.min_value, *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(s.max_value, *std::max_element(values.begin(), values.end()));
  }
}

TEST(StatsTest, ExactDividerAgreesWithDivision) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> divisors = {1, 2, 3, 7, 10, 64, 1000, 2000, UINT64_MAX, UINT64_MAX - 1, uint64_t{1} << 63};
  // The shift binds tighter than the |, so these are odd divisors of every size; the next loop
  // adds up to 19 trailing zero bits.
  for (int i = 0; i < 200; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
  for (int i = 0; i < 200; ++i) divisors.push_back((rng() >> (rng() % 64) | 1) << (rng() % 20));
  for (uint64_t d : divisors) {
    const ExactDivider div(d);
    for (int k = 0; k < 200; ++k) {
      const uint64_t q = UINT64_MAX / d;  // the largest quotient
      // Even k builds an exact multiple, which random numbers would rarely hit for a large d. For
      // d = 1 the quotient limit is UINT64_MAX, and q + 1 would wrap to a modulo by zero.
      const uint64_t n = k % 2 ? rng() : (q == UINT64_MAX ? rng() : rng() % (q + 1)) * d;
      ASSERT_EQ(div.divides(n), n % d == 0) << n << " / " << d;
      // Exact division is asked for only when n is a multiple of d.
      if (n % d == 0) {
        ASSERT_EQ(div.divide_exact(n), n / d);
      }
    }
    EXPECT_TRUE(div.divides(0));
    EXPECT_TRUE(div.divides(d));
  }
}

std::string ser(const ColumnStats& s) {
  BytesWriter out;
  EXPECT_TRUE(BinarySerializable<ColumnStats>::serialize(s, out).has_value());
  EXPECT_EQ(out.bytes().size(), BinarySerializable<ColumnStats>::num_bytes(s));
  return spaced_hex(out.bytes());
}

IoResult<ColumnStats> de(const std::string& hex) {
  const std::string bytes = from_hex(hex);
  common::ByteReader in(bytes);
  return BinarySerializable<ColumnStats>::deserialize(in);
}

TEST(StatsTest, SerializedFormIsFourVInts) {
  EXPECT_EQ(ser({1, 0, 0, 0}), "80 81 80 80");
  // The order is minimum, gcd, amplitude in units of the gcd, rows: (30 - 10) / 10 is stored as 2.
  // A set high bit marks the last byte of a number.
  EXPECT_EQ(ser({10, 10, 30, 3}), "8A 8A 82 83");
  const ColumnStats big{3, 5, 5 + 3 * 1000, 70000};
  EXPECT_EQ(de(ser(big)).value(), big);
}

TEST(StatsTest, ReadingChecksAndDerivesAsTheFormSays) {
  EXPECT_EQ(de("80 80 80 80").error().message(), "GCD of 0 is forbidden");
  EXPECT_EQ(de("80 80 80 80").error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(de("80 81 80").error().message(), "Reach end of buffer while reading VInt");
  // The final byte has no high bit, so the number goes on past the end of the input.
  EXPECT_EQ(de("80 81 80 00").error().message(), "Reach end of buffer while reading VInt");
  // A count of 2^32 + 5 keeps its low 32 bits.
  EXPECT_EQ(de("80 81 80 05 00 00 00 00 90").value().num_rows, 5u);
  // max = min + gcd * amplitude, modulo 2^64: 2 + 2 * (2^63 - 1) wraps to 0.
  const ColumnStats wrapped = de("82 82 7F 7F 7F 7F 7F 7F 7F 7F FF 80").value();
  // A maximum below the minimum of 2 is accepted as read, not reported as an error.
  EXPECT_EQ(wrapped.max_value, 0u);
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
