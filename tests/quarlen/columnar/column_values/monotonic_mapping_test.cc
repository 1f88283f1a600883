// The internal forms of every value type, the numeric coercions, and the
// inward translation of value ranges by each mapping.

#include "quarlen/columnar/column_values/monotonic_mapping.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "quarlen/columnar/numeric_bounds.h"

namespace zelkor::quarlen::columnar {
namespace {

// Each mapping is checked on chosen values first and then, for f64 and i64, on ten thousand random
// words, because order and exact round trips are what let a range over typed values become a range
// over stored integers. A coercion may saturate, round or wrap, so the range tests expect bounds
// to be translated with their own inward rounding and not by calling the coercion on each end.
// range_text turns a translated range into text, so that its kind and both ends are compared at
// once.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An i64 is shifted up by 2^63, so kI64Min becomes 0 and -1 lands just below 0. A DateTime takes
// the same form from its nanoseconds.
TEST(MonotonicMappingTest, InternalFormsOfTellingValues) {
  struct I64Case {
    int64_t v;
    uint64_t internal;
  };
  for (const auto& c : std::vector<I64Case>{{kI64Min, 0}, {-1, kTwo63 - 1}, {0, kTwo63}, {1, kTwo63 + 1}, {kI64Max, kU64Max}}) {
    EXPECT_EQ(to_u64(c.v), c.internal) << c.v;
    EXPECT_EQ(from_u64<int64_t>(c.internal), c.v);
    const DateTime d = DateTime::from_timestamp_nanos(c.v);
    EXPECT_EQ(to_u64(d), c.internal);
    EXPECT_EQ(from_u64<DateTime>(c.internal).into_timestamp_nanos(), c.v);
  }
  struct F64Case {
    double v;
    uint64_t internal;
  };
  // A double with a clear sign bit gets that bit set; one with the sign set has all its bits
  // inverted, which reverses the order of the negatives. So -0.0 (only the top bit set) becomes
  // 2^63 - 1, right below 0.0 at 2^63.
  for (const auto& c : std::vector<F64Case>{{-0.0, kTwo63 - 1},
                                            {0.0, kTwo63},
                                            {1.0, kTwo63 | std::bit_cast<uint64_t>(1.0)},
                                            {-1.0, ~std::bit_cast<uint64_t>(-1.0)},
                                            {kInf, kTwo63 | std::bit_cast<uint64_t>(kInf)},
                                            {-kInf, ~std::bit_cast<uint64_t>(-kInf)}}) {
    EXPECT_EQ(to_u64(c.v), c.internal) << c.v;
  }
  EXPECT_EQ(to_u64(false), 0u);
  EXPECT_EQ(to_u64(true), 1u);
  // Reading back a bool loses information: 2 and kU64Max both give true, whose own form is 1.
  for (uint64_t v : {uint64_t{1}, uint64_t{2}, kU64Max}) EXPECT_TRUE(from_u64<bool>(v));
  EXPECT_FALSE(from_u64<bool>(0));
  EXPECT_EQ(to_u64(uint32_t{0xFFFFFFFF}), 0xFFFFFFFFu);
  // Just the low 32 bits are kept, so 2^32 + 5 reads as 5.
  EXPECT_EQ(from_u64<uint32_t>(0x1'0000'0005), 5u);

  Ipv6Addr a;
  for (size_t i = 0; i < 16; ++i) a.octets[i] = static_cast<uint8_t>(i + 1);
  const uint128_t n = to_u128(a);
  EXPECT_EQ(static_cast<uint64_t>(n >> 120), 1u);  // the first octet is the most significant
  EXPECT_EQ(static_cast<uint64_t>(n & 0xFF), 16u);
  EXPECT_EQ(from_u128(n), a);
}

TEST(MonotonicMappingTest, F64InternalOrderIsTheTotalOrderAndRoundTripsBits) {
  // The quiet bit is clear in this NaN. Inverting it gives 0x000FFFFFFFFFFEDC, below the
  // 0x000FFFFFFFFFFFFF of -inf, hence its place at the front of the list.
  const uint64_t neg_nan_payload = 0xFFF0'0000'0000'0123;  // sign set, payload 0x123
  const uint64_t pos_nan_payload = 0x7FF8'0000'0000'0042;
  const std::vector<uint64_t> ordered_bits = {
      neg_nan_payload, std::bit_cast<uint64_t>(-kInf), std::bit_cast<uint64_t>(-1e300), std::bit_cast<uint64_t>(-1.0),
      std::bit_cast<uint64_t>(-4.9e-324), std::bit_cast<uint64_t>(-0.0), std::bit_cast<uint64_t>(0.0),
      std::bit_cast<uint64_t>(4.9e-324), std::bit_cast<uint64_t>(2.5), std::bit_cast<uint64_t>(kInf), pos_nan_payload};
  for (size_t i = 0; i < ordered_bits.size(); ++i) {
    const double v = std::bit_cast<double>(ordered_bits[i]);
    // Bits are compared and not doubles, since a NaN is unequal to itself and -0.0 equals 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(from_u64<double>(to_u64(v))), ordered_bits[i]) << i;
    if (i > 0) {
      EXPECT_LT(to_u64(std::bit_cast<double>(ordered_bits[i - 1])), to_u64(v)) << i;
    }
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    const uint64_t bits = rng();
    EXPECT_EQ(std::bit_cast<uint64_t>(from_u64<double>(to_u64(std::bit_cast<double>(bits)))), bits);
    // Starting from an arbitrary word shows that no two words share a double: together with the
    // check above, the mapping is one to one in both directions.
    EXPECT_EQ(to_u64(from_u64<double>(bits)), bits);
    EXPECT_EQ(to_u64(from_u64<int64_t>(bits)), bits);
  }
}

TEST(MonotonicMappingTest, CoercionsToF64SaturateBackward) {
  EXPECT_EQ(MapI64ToF64::backward(3.7), 3);
  EXPECT_EQ(MapI64ToF64::backward(-3.7), -3);
  EXPECT_EQ(MapI64ToF64::backward(kNaN), 0);
  // 2^63 is one more than kI64Max, so it has to saturate; -2^63 below is exactly kI64Min.
  EXPECT_EQ(MapI64ToF64::backward(9223372036854775808.0), kI64Max);
  EXPECT_EQ(MapI64ToF64::backward(-9223372036854775808.0), kI64Min);
  EXPECT_EQ(MapI64ToF64::backward(-1e30), kI64Min);
  EXPECT_EQ(MapI64ToF64::forward((int64_t{1} << 53) + 1), 9007199254740992.0);  // ties to even
  EXPECT_EQ(MapU64ToF64::backward(-5.0), 0u);
  EXPECT_EQ(MapU64ToF64::backward(kNaN), 0u);
  EXPECT_EQ(MapU64ToF64::backward(1e30), kU64Max);
  EXPECT_EQ(MapU64ToF64::backward(18446744073709551616.0), kU64Max);
  // kU64Max has no double of its own and rounds up to 2^64, which the line above brings back to
  // kU64Max by saturating.
  EXPECT_EQ(MapU64ToF64::forward(kU64Max), 18446744073709551616.0);
  // Between the two integer types the bits are kept, so values wrap and don't saturate.
  EXPECT_EQ(MapI64ToU64::forward(-1), kU64Max);
  EXPECT_EQ(MapU64ToI64::forward(kU64Max), -1);
  using Inv = StrictlyMonotonicMappingInverter<MapI64ToF64>;
  // The inverter swaps the two directions: its forward is the truncating backward of MapI64ToF64.
  EXPECT_EQ(Inv::forward(2.9), 2);
  EXPECT_EQ(Inv::backward(5), 5.0);
}

// M can't be deduced, as it appears only through M::From, so callers name it.
template <class M>
std::string range_text(const RangeTranslation<typename M::From>& t) {
  using K = typename RangeTranslation<typename M::From>::Kind;
  if (t.kind == K::Empty) return "empty";
  if (t.kind == K::ScanValues) return "scan";
  return std::to_string(t.start) + ".." + std::to_string(t.end);
}

TEST(MonotonicMappingTest, BoundsTranslateInward) {
  // Fractional bounds move inward; bounds beyond the integers open their own
  // side and empty the other; NaN empties.
  EXPECT_EQ(range_text<MapI64ToF64>(translate_range<MapI64ToF64>(1.5, 3.7)), "2..3");
  // The lower bound rounds up and the upper one down. Truncating both would give -3..-1, and -1 is
  // outside the range asked for.
  EXPECT_EQ(range_text<MapI64ToF64>(translate_range<MapI64ToF64>(-3.7, -1.5)), "-3..-2");
  EXPECT_EQ(range_text<MapI64ToF64>(translate_range<MapI64ToF64>(2.0, 2.0)), "2..2");
  EXPECT_EQ(range_text<MapI64ToF64>(translate_range<MapI64ToF64>(-kInf, kInf)),
            std::to_string(kI64Min) + ".." + std::to_string(kI64Max));
  EXPECT_EQ(range_text<MapI64ToF64>(translate_range<MapI64ToF64>(kNaN, 5.0)), "empty");
  EXPECT_EQ(range_text<MapI64ToF64>(translate_range<MapI64ToF64>(1.0, kNaN)), "empty");
  EXPECT_EQ(range_text<MapI64ToF64>(translate_range<MapI64ToF64>(1e19, kInf)), "empty");
  // Near 2^63 several integers round to one double: the smallest of them.
  const auto top = translate_range<MapI64ToF64>(9223372036854775808.0, kInf);
  // Doubles just below 2^63 are 1024 apart, so 2^63 - 512 is a tie that rounds up to 2^63. These
  // two checks together leave that integer as the only possible start.
  EXPECT_EQ(static_cast<double>(top.start), 9223372036854775808.0);
  EXPECT_LT(static_cast<double>(top.start - 1), 9223372036854775808.0);
  EXPECT_EQ(range_text<MapU64ToF64>(translate_range<MapU64ToF64>(-5.0, 1e30)), "0.." + std::to_string(kU64Max));
  // Saturating both ends would turn this into 0..0 and wrongly match the zeros.
  EXPECT_EQ(range_text<MapU64ToF64>(translate_range<MapU64ToF64>(-5.0, -1.0)), "empty");
  // Bool views over u64: [2, 5] and [5, 2] match nothing, [1, 5] the trues.
  using ToBool = StrictlyMonotonicMappingToInternal<bool>;
  EXPECT_EQ(translate_range<ToBool>(2, 5).kind, RangeTranslation<bool>::Kind::Empty);
  EXPECT_EQ(translate_range<ToBool>(5, 2).kind, RangeTranslation<bool>::Kind::Empty);
  const auto trues = translate_range<ToBool>(1, 5);
  EXPECT_TRUE(trues.start && trues.end);
  // The bool reader view takes every non-zero value as true.
  EXPECT_EQ(range_text<FromInternal<bool>>(translate_range<FromInternal<bool>>(true, true)),
            "1.." + std::to_string(kU64Max));
  EXPECT_EQ(range_text<FromInternal<bool>>(translate_range<FromInternal<bool>>(false, false)), "0..0");
  // u64 -> i64 over u64 values: a negative upper bound matches nothing.
  EXPECT_EQ(range_text<MapU64ToI64>(translate_range<MapU64ToI64>(-10, -1)), "empty");
  // The negative lower bound is raised to 0, the smallest stored value.
  EXPECT_EQ(range_text<MapU64ToI64>(translate_range<MapU64ToI64>(-10, 4)), "0..4");
  EXPECT_EQ(range_text<MapI64ToU64>(translate_range<MapI64ToU64>(3, kU64Max)), "3.." + std::to_string(kI64Max));
  EXPECT_EQ(range_text<MapI64ToU64>(translate_range<MapI64ToU64>(kTwo63, kU64Max)), "empty");
  // u32 bounds are zero-extended.
  EXPECT_EQ(range_text<FromInternal<uint32_t>>(translate_range<FromInternal<uint32_t>>(7, 0xFFFFFFFF)), "7..4294967295");
  // f64 reader view: a bound at zero takes in both zeros.
  const auto zeros = translate_range<FromInternal<double>>(0.0, -0.0);
  // Taken literally the bounds would become 2^63..2^63 - 1, which is reversed and holds nothing.
  // The start must move down to the form of -0.0 and the end up to that of 0.0.
  EXPECT_EQ(zeros.start, to_u64(-0.0));
  EXPECT_EQ(zeros.end, to_u64(0.0));
  EXPECT_EQ(translate_range<FromInternal<double>>(kNaN, 1.0).kind, RangeTranslation<uint64_t>::Kind::Empty);
}

TEST(MonotonicMappingTest, Ipv6RangesTranslateToTheirNumbers) {
  Ipv6Addr lo, hi;
  lo.octets[15] = 1;
  hi.octets[0] = 0x20;
  const auto inner = translate_range<FromInternal<Ipv6Addr>>(lo, hi);
  ASSERT_EQ(inner.kind, RangeTranslation<uint128_t>::Kind::Range);
  EXPECT_TRUE(inner.start == 1 && inner.end == uint128_t{0x20} << 120);
  // The same range the other way round: numbers as bounds, addresses as the result.
  const auto outer = translate_range<StrictlyMonotonicMappingToInternal<Ipv6Addr>>(1, uint128_t{0x20} << 120);
  EXPECT_EQ(outer.start, lo);
  EXPECT_EQ(outer.end, hi);
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
