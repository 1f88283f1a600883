// The codecs and views against models: random sequences written with both
// candidate lists read back exactly; Bitpacked and Linear payloads are their
// estimates; value-range scans over every view equal brute force over the
// view's values, whatever the bounds and row ranges.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "quarlen/columnar/column_values/u64_based.h"
#include "quarlen/columnar/numeric_bounds.h"
#include "storage/fuzz_iters.h"
#include "values_test_util.h"

namespace zelkor::quarlen::columnar {
namespace {

using vtest::Bytes;
using vtest::encode;

// A sequence of one of the shapes the codecs meet.
std::vector<uint64_t> make_sequence(std::mt19937_64& rng, size_t n, int shape) {
  std::vector<uint64_t> v(n);
  // Unsigned arithmetic wraps modulo 2^64, so the multiples and the falling ramp may pass through
  // 0 when base lies near an end. The noisy ramp starts from base / 2, which leaves at least 2^63
  // of room, and rises without wrapping at the lengths used here.
  const uint64_t base = rng();
  const uint64_t gcd = 1 + rng() % 5000;
  const uint64_t step = rng() % 100000;
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case 0: v[i] = base; break;                                               // constant
      case 1: v[i] = base + gcd * (rng() % 1000); break;                        // gcd multiples
      case 2: v[i] = base / 2 + step * i + rng() % 64; break;                   // noisy ramp
      case 3: v[i] = base - step * i - rng() % 16; break;                       // falling
      // The offset lies between 0 and 2999 and starts 1000 below the maximum: offset 1000 gives
      // kU64Max and 1001 gives 0, so one sequence can hold both ends of the type.
      case 4: v[i] = kU64Max - 1000 + (i * 37 + rng() % 8) % 3000; break;      // wrapping near 2^64
      // Outliers sit at rows 0, 700, 1400 and so on, so one line over the whole column fits badly
      // while the stretches between them stay straight.
      case 5: v[i] = i * 1000 + (i % 700 == 0 ? kU64Max / 3 : 0); break;       // a ramp with outliers
      default: v[i] = rng() >> (rng() % 64); break;                             // random widths
    }
  }
  return v;
}

size_t pick_length(std::mt19937_64& rng, int round) {
  // Rounds 0 to 5 take the empty and single-value columns, the lengths around 512, where Linear
  // starts to apply, and one just past 1024. Later rounds draw 0 to 100000.
  static constexpr size_t kLengths[] = {0, 1, 511, 512, 513, 1025};
  return round < 6 ? kLengths[round] : rng() % 100001;
}

// Feeds the statistics and the estimator the same values and finalizes before asking for the
// estimate, which is given the statistics of the whole sequence. An absent estimate compares
// unequal to a size, so the callers' checks would fail on it.
std::optional<uint64_t> estimate_of(const std::vector<uint64_t>& values, CodecType c) {
  StatsCollector s;
  auto e = estimator(c);
  for (uint64_t v : values) {
    s.collect(v);
    e->collect(v);
  }
  e->finalize();
  return e->estimate(s.stats());
}

TEST(ModelTest, RandomSequencesReadBackExactly) {
  std::mt19937_64 rng(testing::fuzz_seed(0xC0DEC));
  const std::span<const CodecType> lists[] = {kValueCodecs, kStartOffsetCodecs};
  for (int shape = 0; shape < 7; ++shape) {
    for (int round = 0; round < 8; ++round) {
      const size_t n = pick_length(rng, round);
      const std::vector<uint64_t> values = make_sequence(rng, n, shape);
      const std::string where = "shape " + std::to_string(shape) + " n " + std::to_string(n);
      // Both candidate lists must give back the same values, whichever codec is picked from them;
      // the message names it by the block's first byte.
      for (auto codecs : lists) {
        const Bytes block = encode(values, codecs);
        const auto col = vtest::load(block);
        ASSERT_TRUE(col) << where;
        ASSERT_EQ(col->num_vals(), n) << where;
        ASSERT_EQ(vtest::all_values(*col), values) << where << " codec " << int{block[0]};
        // For an empty column both iterators are the end and must not be dereferenced, so n picks
        // the expected 0 instead.
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        EXPECT_EQ(col->min_value(), n ? *lo : 0) << where;
        EXPECT_EQ(col->max_value(), n ? *hi : 0) << where;
        EXPECT_EQ(col->iter()->size_hint(), SizeHint::exact(n));
      }
      // The two simple payloads are exactly what their estimators predict.
      const Bytes bitpacked = encode(values, std::vector<CodecType>{CodecType::Bitpacked});
      // The first byte of a block is the codec, which the estimate leaves out.
      EXPECT_EQ(bitpacked.size() - 1, estimate_of(values, CodecType::Bitpacked)) << where;
      if (n >= 512) {
        const Bytes linear = encode(values, std::vector<CodecType>{CodecType::Linear});
        EXPECT_EQ(linear.size() - 1, estimate_of(values, CodecType::Linear)) << where;
        EXPECT_EQ(vtest::all_values(*vtest::load(linear)), values) << where;
      }
      // Checked for its values only; its size is not compared with an estimate.
      const Bytes blockwise = encode(values, std::vector<CodecType>{CodecType::BlockwiseLinear});
      EXPECT_EQ(vtest::all_values(*vtest::load(blockwise)), values) << where;
    }
  }
}

// ---- views ----

// Bounds that probe a view: values present, their neighbours, the extremes
// of the type and, for doubles, NaN, infinities and both zeros.
template <class T>
T probe(std::mt19937_64& rng, const std::vector<T>& values);

// Half of the draws land on a stored value or one step beside it, where an off-by-one in a scan
// shows. For a draw of 0, (rng() % 3) - 1 wraps to 2^64 - 1, and adding that subtracts 1.
template <>
uint64_t probe(std::mt19937_64& rng, const std::vector<uint64_t>& values) {
  switch (rng() % 6) {
    case 0: return 0;
    case 1: return kU64Max;
    case 2: return rng();
    default:
      if (values.empty()) return rng() % 5;
      return values[rng() % values.size()] + (rng() % 3) - 1;
  }
}

// The step is added in uint64_t because signed overflow at either extreme would be undefined. One
// below the minimum wraps to the maximum, which is a usable bound too.
template <>
int64_t probe(std::mt19937_64& rng, const std::vector<int64_t>& values) {
  switch (rng() % 6) {
    case 0: return std::numeric_limits<int64_t>::min();
    case 1: return std::numeric_limits<int64_t>::max();
    case 2: return static_cast<int64_t>(rng());
    default:
      if (values.empty()) return static_cast<int64_t>(rng() % 5) - 2;
      return static_cast<int64_t>(static_cast<uint64_t>(values[rng() % values.size()]) + (rng() % 3) - 1);
  }
}

// One draw in three ignores the column: UINT32_MAX a quarter of the time, otherwise 0 to 99. The
// rest are stored values or their neighbours, with 0 - 1 wrapping to UINT32_MAX.
template <>
uint32_t probe(std::mt19937_64& rng, const std::vector<uint32_t>& values) {
  if (values.empty() || rng() % 3 == 0) return static_cast<uint32_t>(rng() % 4 == 0 ? UINT32_MAX : rng() % 100);
  return values[rng() % values.size()] + static_cast<uint32_t>(rng() % 3) - 1;
}

// Both possible bounds come up by themselves, so the stored values are not needed.
template <>
bool probe(std::mt19937_64& rng, const std::vector<bool>&) {
  return rng() % 2;
}

template <>
DateTime probe(std::mt19937_64& rng, const std::vector<DateTime>& values) {
  if (values.empty() || rng() % 3 == 0) return DateTime::from_timestamp_nanos(static_cast<int64_t>(rng()));
  return DateTime::from_timestamp_nanos(values[rng() % values.size()].into_timestamp_nanos() +
                                        static_cast<int64_t>(rng() % 3) - 1);
}

// The last three are 2^63, 2^64 and -2^63, the ends of the i64 and u64 ranges as doubles. The
// first two lie one past the largest integer of their type, so a scan over integers read as
// doubles meets bounds that have no integer of their own.
const double kSpecials[] = {std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            0.0,
                            -0.0,
                            1.5,
                            -2.25,
                            1e300,
                            9223372036854775808.0,
                            18446744073709551616.0,
                            -9223372036854775808.0};

// Random bit patterns can reach NaNs and subnormals. The third case gives halves from -999.5 to
// 999.5, which fall between the integers of a coerced column. nextafter moves a stored value by
// the smallest step a double has; a NaN stays NaN.
template <>
double probe(std::mt19937_64& rng, const std::vector<double>& values) {
  switch (rng() % 5) {
    case 0: return kSpecials[rng() % std::size(kSpecials)];
    case 1: return std::bit_cast<double>(rng());
    case 2: return static_cast<double>(static_cast<int64_t>(rng() % 2000) - 1000) + 0.5;
    default:
      if (values.empty()) return 0.0;
      return std::nextafter(values[rng() % values.size()], rng() % 2 ? 1e308 : -1e308);
  }
}

// Doubles also show their bits, since NaNs with different bits can print alike.
template <class T>
std::string show(const T& v) {
  if constexpr (std::is_same_v<T, DateTime>) return std::to_string(v.into_timestamp_nanos());
  else if constexpr (std::is_same_v<T, double>) return fmt::format("{} ({:x})", v, std::bit_cast<uint64_t>(v));
  else return std::to_string(v);
}

// Reads, batches and scans of `col` against `values`, its expected values.
template <class T>
void check_view(const ColumnValues<T>& col, const std::vector<T>& values, std::mt19937_64& rng, const std::string& where) {
  // A failed ASSERT ends only this function, so the calling test goes on to its next view.
  const uint32_t n = static_cast<uint32_t>(values.size());
  ASSERT_EQ(col.num_vals(), n) << where;
  // Doubles are compared by their bits: with == a NaN would not match itself, and -0.0 would pass
  // for 0.0.
  auto same = [](const T& a, const T& b) {
    if constexpr (std::is_same_v<T, double>) return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    else return a == b;
  };
  auto it = col.iter();
  for (uint32_t r = 0; r < n; ++r) {
    ASSERT_TRUE(same(col.get_val(r), values[r])) << where << " row " << r;
    const std::optional<T> v = it->next();
    ASSERT_TRUE(v && same(*v, values[r])) << where << " iter row " << r;
  }
  // One more call after the last row must report the end, so an iterator that yields too many
  // values is caught.
  ASSERT_FALSE(it->next().has_value());
  if (n > 0) {
    // One to nine rows in random order with repeats allowed, so get_vals cannot lean on ascending
    // indexes.
    std::vector<uint32_t> idx(1 + rng() % 9);
    for (auto& i : idx) i = static_cast<uint32_t>(rng() % n);
    auto out_buf = std::make_unique<T[]>(idx.size());  // not vector<T>: bool must be addressable
    const std::span<T> out(out_buf.get(), idx.size());
    col.get_vals(idx, out);
    for (size_t i = 0; i < idx.size(); ++i) ASSERT_TRUE(same(out[i], values[idx[i]])) << where;
  }
  for (int k = 0; k < 40; ++k) {
    T lo = probe<T>(rng, values);
    T hi = probe<T>(rng, values);
    // Every fourth pair is kept as drawn and may be reversed. A NaN compares false both ways, so a
    // pair with one is not swapped.
    if (k % 4 != 0 && hi < lo) std::swap(lo, hi);  // mostly proper ranges
    const uint32_t a = static_cast<uint32_t>(rng() % (n + 3));
    const uint32_t b = k % 5 == 0 ? static_cast<uint32_t>(rng() % (n + 3)) : a + static_cast<uint32_t>(rng() % (n + 600));
    // The start is at most n + 2, and the end may lie far past the column. Every seventh query
    // ends at a / 2 instead: a = 10 and b = 30 give rows 10..5, a reversed range.
    const RowRange rows{std::min(a, b), k % 7 == 0 ? a / 2 : std::max(a, b)};
    ASSERT_EQ(vtest::scan<T>(col, lo, hi, rows), vtest::brute_scan<T>(values, lo, hi, rows))
        << where << " range " << show(lo) << " .. " << show(hi) << " rows " << rows.start << ".." << rows.end;
  }
}

template <class T>
std::vector<T> typed_values(std::mt19937_64& rng, size_t n) {
  std::vector<T> out;
  // Few distinct values, so that scans have ties and gaps.
  std::vector<T> pool;
  const std::vector<uint64_t> raw = make_sequence(rng, 24, static_cast<int>(rng() % 7));
  for (uint64_t r : raw) {
    // A u32 keeps the low 32 bits after a shift of 0 to 39, which mixes small and large numbers.
    // Of the doubles about a third are specials, a third raw bit patterns and a third whole
    // numbers from -50 to 49.
    if constexpr (std::is_same_v<T, uint64_t>) pool.push_back(r);
    else if constexpr (std::is_same_v<T, int64_t>) pool.push_back(static_cast<int64_t>(r));
    else if constexpr (std::is_same_v<T, uint32_t>) pool.push_back(static_cast<uint32_t>(r >> (rng() % 40)));
    else if constexpr (std::is_same_v<T, bool>) pool.push_back(r % 2);
    else if constexpr (std::is_same_v<T, DateTime>) pool.push_back(DateTime::from_timestamp_nanos(static_cast<int64_t>(r)));
    else pool.push_back(rng() % 3 == 0 ? kSpecials[rng() % std::size(kSpecials)]
                                       : rng() % 2 ? std::bit_cast<double>(r) : static_cast<double>(r % 100) - 50);
  }
  for (size_t i = 0; i < n; ++i) out.push_back(pool[rng() % pool.size()]);
  return out;
}

// The codecs store u64, so each typed value goes through to_u64 first. Loading the block as T has
// to undo this, while the u64 view of the typed column has to show these numbers as they are.
template <class T>
std::vector<uint64_t> internal_of(const std::vector<T>& values) {
  std::vector<uint64_t> out;
  for (const T& v : values) out.push_back(to_u64(v));
  return out;
}

// A reader view of T over random typed values, written by each codec in
// turn (Linear only from 512 values on) or chosen from a candidate list.
template <class T>
std::pair<SharedColumnValues<T>, std::vector<T>> reader_view(std::mt19937_64& rng, size_t n) {
  const std::vector<T> values = typed_values<T>(rng, n);
  // A static in a function template exists once for each T, so each type walks through the five
  // codec choices on its own, across calls and rounds.
  static int turn = 0;
  std::vector<CodecType> codecs;
  switch (turn++ % 5) {
    case 0: codecs = {CodecType::Bitpacked}; break;
    case 1: codecs = {CodecType::BlockwiseLinear}; break;
    case 2: codecs = {n >= 512 ? CodecType::Linear : CodecType::Bitpacked}; break;
    case 3: codecs.assign(std::begin(kValueCodecs), std::end(kValueCodecs)); break;
    default: codecs.assign(std::begin(kStartOffsetCodecs), std::end(kStartOffsetCodecs)); break;
  }
  return {vtest::load<T>(encode(internal_of(values), codecs)), values};
}

template <class T>
void check_reader_and_internal_views(std::mt19937_64& rng, size_t n, const std::string& name) {
  auto [col, values] = reader_view<T>(rng, n);
  // The checks below dereference col. The ASSERT leaves this helper, not the whole test.
  ASSERT_TRUE(col);
  check_view<T>(*col, values, rng, name + " reader view");
  // u32 is checked through its reader view alone.
  if constexpr (!std::is_same_v<T, uint32_t>) {
    // The merge's u64 view of a typed column.
    const auto as_u64 = make_mapping_column<StrictlyMonotonicMappingToInternal<T>>(col);
    check_view<uint64_t>(*as_u64, internal_of(values), rng, name + " u64 view");
  }
}

TEST(ModelTest, ScansOverEveryViewEqualBruteForce) {
  std::mt19937_64 rng(testing::fuzz_seed(0x5CA7));
  // A round checks 15 views, six reader views, five u64 views and four coercions, with 40 scans
  // each. The first six rounds take the fixed lengths; the rest stay below 3000 rows.
  for (int round = 0; round < 24; ++round) {
    const size_t n = round < 6 ? pick_length(rng, round) : rng() % 3000;
    check_reader_and_internal_views<uint64_t>(rng, n, "u64");
    check_reader_and_internal_views<uint32_t>(rng, n, "u32");
    check_reader_and_internal_views<int64_t>(rng, n, "i64");
    check_reader_and_internal_views<double>(rng, n, "f64");
    check_reader_and_internal_views<bool>(rng, n, "bool");
    check_reader_and_internal_views<DateTime>(rng, n, "DateTime");

    // The four coercions, over columns within what they are built for.
    auto [i64s, ivals] = reader_view<int64_t>(rng, n);
    std::vector<double> as_f64;
    // Above 2^53 the cast may round, so different integers can become one double: 2^53 and 2^53 +
    // 1 read the same. The scan has to agree with a search over these rounded values, not over the
    // integers.
    for (int64_t v : ivals) as_f64.push_back(static_cast<double>(v));
    check_view<double>(*make_mapping_column<MapI64ToF64>(i64s), as_f64, rng, "i64 as f64");
    auto [u64s, uvals] = reader_view<uint64_t>(rng, n);
    as_f64.clear();
    for (uint64_t v : uvals) as_f64.push_back(static_cast<double>(v));
    check_view<double>(*make_mapping_column<MapU64ToF64>(u64s), as_f64, rng, "u64 as f64");

    std::vector<uint64_t> low_u64 = uvals;
    for (auto& v : low_u64) v >>= 1;  // at most 2^63 - 1
    const auto low_col = vtest::load<uint64_t>(encode(low_u64, kValueCodecs));
    std::vector<int64_t> as_i64(low_u64.begin(), low_u64.end());
    check_view<int64_t>(*make_mapping_column<MapU64ToI64>(low_col), as_i64, rng, "u64 as i64");
    // The same numbers stored as an i64 column, none of them negative, have to come back as the
    // u64 values they started from.
    const auto nonneg_col = vtest::load<int64_t>(encode(internal_of(as_i64), kValueCodecs));
    check_view<uint64_t>(*make_mapping_column<MapI64ToU64>(nonneg_col), low_u64, rng, "i64 as u64");
  }
}

TEST(ModelTest, ViewsOfAColumnWithoutValues) {
  const auto col = vtest::load<double>(encode<uint64_t>({}, kValueCodecs));
  auto it = col->iter();
  EXPECT_EQ(it->size_hint(), SizeHint::exact(0));
  EXPECT_FALSE(it->next().has_value());
  const auto shared = make_mapping_column<StrictlyMonotonicMappingToInternal<double>>(col);
  EXPECT_EQ(shared->iter()->size_hint(), SizeHint::exact(0));
  // Empty outputs ask for no rows, so the two reads only have to return without touching a value.
  std::vector<double> none;
  col->get_range(0, none);
  std::vector<uint32_t> no_rows;
  col->get_vals(no_rows, none);
}

TEST(ModelTest, U32ViewReadsTheLowBitsOfWideValues) {
  // 2^32 + 7 reads as 7 because the view drops the upper 32 bits. A scan compares the stored
  // number, 4294967303, with the bounds, so row 1 is absent from the full u32 range although it
  // reads as 7.
  const auto col = vtest::load<uint32_t>(encode<uint64_t>({5, (uint64_t{1} << 32) + 7, 9}, kValueCodecs));
  EXPECT_EQ(vtest::all_values(*col), (std::vector<uint32_t>{5, 7, 9}));
  // Bounds are zero-extended: the wide value lies above every u32 range.
  EXPECT_EQ(vtest::scan<uint32_t>(*col, 0, UINT32_MAX, {0, 3}), (std::vector<uint32_t>{0, 2}));
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
