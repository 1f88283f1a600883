// The u64 values block byte for byte: the codec choice, the three payloads,
// the fitted lines and the Bitpacked code-range scan.

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>

#include "quarlen/bitpacker/bit_unpacker.h"
#include "quarlen/columnar/column_values/u64_based.h"
#include "support/hex.h"
#include "values_test_util.h"

namespace zelkor::quarlen::columnar {
namespace {

using vtest::Bytes;
using vtest::encode;
using vtest::load;
using zelkor::testing::spaced_hex;

std::vector<uint64_t> iota(uint64_t n, uint64_t start = 0, int64_t step = 1) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(start + static_cast<uint64_t>(step) * i);
  return v;
}

// The estimates of every codec for `values`, as the writer computes them.
std::vector<std::optional<uint64_t>> estimates(const std::vector<uint64_t>& values, std::vector<CodecType> codecs) {
  StatsCollector stats;
  std::vector<std::unique_ptr<ColumnCodecEstimator>> es;
  for (CodecType c : codecs) es.push_back(estimator(c));
  for (uint64_t v : values) {
    stats.collect(v);
    for (auto& e : es) e->collect(v);
  }
  std::vector<std::optional<uint64_t>> out;
  for (auto& e : es) {
    e->finalize();
    out.push_back(e->estimate(stats.stats()));
  }
  return out;
}

TEST(CodecTest, EmptyColumn) {
  const Bytes block = encode<uint64_t>({}, kValueCodecs);
  EXPECT_EQ(spaced_hex(block), "00 80 81 80 80");
  EXPECT_EQ(estimates({}, {CodecType::Bitpacked, CodecType::BlockwiseLinear}),
            (std::vector<std::optional<uint64_t>>{4, 8}));
  const auto col = load(block);
  EXPECT_EQ(col->num_vals(), 0u);
  EXPECT_EQ(col->min_value(), 0u);
  EXPECT_EQ(col->max_value(), 0u);
  EXPECT_EQ(col->iter()->next(), std::nullopt);
  EXPECT_TRUE(vtest::scan<uint64_t>(*col, 0, UINT64_MAX, {0, 10}).empty());
  // Written as BlockwiseLinear: the statistics and four zero bytes.
  const Bytes blockwise = encode<uint64_t>({}, std::vector<CodecType>{CodecType::BlockwiseLinear});
  EXPECT_EQ(spaced_hex(blockwise), "02 80 81 80 80 00 00 00 00");
  EXPECT_EQ(load(blockwise)->num_vals(), 0u);
}

TEST(CodecTest, TensAreBitpackedWithTheirGcd) {
  const Bytes block = encode<uint64_t>({10, 20, 30}, kValueCodecs);
  EXPECT_EQ(spaced_hex(block), "00 8A 8A 82 83 24");
  EXPECT_EQ(estimates({10, 20, 30}, {CodecType::Bitpacked, CodecType::BlockwiseLinear}),
            (std::vector<std::optional<uint64_t>>{5, 15}));
  EXPECT_EQ(vtest::all_values(*load(block)), (std::vector<uint64_t>{10, 20, 30}));
}

TEST(CodecTest, EqualValuesTakeWidthZero) {
  for (const std::vector<uint64_t>& values : {std::vector<uint64_t>{77}, std::vector<uint64_t>(600, 77)}) {
    const Bytes block = encode(values, kValueCodecs);
    EXPECT_EQ(block.size(), 1 + 4 + (values.size() > 127 ? 1 : 0)) << spaced_hex(block);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(vtest::all_values(*load(block)), values);
  }
}

template <class R>
R reader_of(const Bytes& block) {
  auto r = with_u64_reader(SharedBytes(block), []<class X>(X reader) -> std::optional<R> {
    if constexpr (std::is_same_v<X, R>) return reader;
    else return std::nullopt;
  });
  EXPECT_TRUE(r.has_value() && r->has_value()) << spaced_hex(block);
  return std::move(**r);
}

TEST(CodecTest, StartOffsetsOfARampAreALine) {
  const std::vector<uint64_t> offsets = iota(1024);
  EXPECT_EQ(estimates(offsets, {CodecType::Bitpacked, CodecType::Linear}),
            (std::vector<std::optional<uint64_t>>{1286, 13}));
  const Bytes block = encode(offsets, kStartOffsetCodecs);
  ASSERT_EQ(block.size(), 14u);
  const auto reader = reader_of<LinearReader>(block);
  EXPECT_EQ(reader.line(), (FittedLine{uint64_t{1} << 32, 0}));
  EXPECT_EQ(reader.num_bits(), 0);
  const auto col = load<uint32_t>(block);
  for (uint32_t x = 0; x < 1024; ++x) ASSERT_EQ(col->get_val(x), x);
  // Below 512 values the line gives no estimate: Bitpacked is written.
  const std::vector<uint64_t> short_ramp = iota(511);
  EXPECT_EQ(estimates(short_ramp, {CodecType::Linear})[0], std::nullopt);
  const Bytes short_block = encode(short_ramp, kStartOffsetCodecs);
  EXPECT_EQ(short_block[0], 0);
  EXPECT_EQ(vtest::all_values(*load(short_block)), short_ramp);
  // With the line the only offer and no estimate, nothing can be written.
  BytesWriter out;
  const SliceIterable<uint64_t> items(short_ramp);
  auto r = serialize_u64_values(items, std::vector<CodecType>{CodecType::Linear}, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "No available applicable codec.");
}

TEST(CodecTest, FallingSequenceTakesTheComplementSlope) {
  const std::vector<uint64_t> falling = iota(512, 5120, -10);
  ASSERT_EQ(falling.back(), 10u);
  EXPECT_EQ(fit_line(falling).slope, ~(uint64_t{10} << 32));
  const Bytes block = encode(falling, kStartOffsetCodecs);
  const auto reader = reader_of<LinearReader>(block);
  EXPECT_EQ(reader.line().slope, ~(uint64_t{10} << 32));
  EXPECT_EQ(vtest::all_values(reader), falling);
}

TEST(CodecTest, FitLineCases) {
  constexpr uint64_t k32 = uint64_t{1} << 32;
  struct Case {
    std::vector<uint64_t> ys;
    FittedLine want;
  };
  const std::vector<Case> cases = {
      {{5}, {0, 0}},
      {{7, 7, 7}, {0, 7}},
      {{0, 10, 20}, {10 * k32, 0}},
      {{0, k32}, {0, 0}},                                    // a rise of 2^32: slope 0
      {{k32, 0}, {0, k32}},  // a fall of 2^32: slope 0; 0 lies too far below to be the intercept
      {{100, 90, 80}, {~(uint64_t{10} << 32), 100}},          // falling
      {{UINT64_MAX - 1, 1}, {3 * k32, UINT64_MAX - 1}},       // a wrap upward is a rise of 3
      {{10, 5, 30}, {10 * k32, UINT64_MAX - 4}},                    // a dip below the line moves the intercept
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const FittedLine line = fit_line(cases[i].ys);
    EXPECT_EQ(line, cases[i].want) << "case " << i << ": " << line.slope << " " << line.intercept;
    uint64_t worst = 0;
    for (uint32_t x = 0; x < cases[i].ys.size(); ++x) worst = std::max(worst, cases[i].ys[x] - line.eval(x));
    if (i != 4) {
      EXPECT_LT(worst, uint64_t{1} << 63) << "case " << i;  // every offset small and above the line
    }
  }
}

// The data part of a BlockwiseLinear payload: between the statistics and
// the metadata.
size_t blockwise_data_len(const Bytes& block, const BlockwiseLinearReader& reader) {
  uint32_t meta_len;
  std::memcpy(&meta_len, block.data() + block.size() - 4, 4);
  ColumnStats stats{1, reader.min_value(), reader.max_value(), reader.num_vals()};
  common::ByteReader in(std::span<const uint8_t>(block).subspan(1));
  stats = BinarySerializable<ColumnStats>::deserialize(in).value();
  return block.size() - 1 - in.position() - 4 - meta_len;
}

std::vector<uint64_t> noisy_ramp(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(1'000'000 + 3 * i * 1000 + rng() % 1000);
  return v;
}

TEST(CodecTest, BlockwiseBlocksAndDataLength) {
  for (size_t n : {1025u, 1024u}) {
    const std::vector<uint64_t> values = noisy_ramp(n, n);
    const Bytes block = encode(values, kValueCodecs);
    ASSERT_EQ(block[0], 2) << n;
    const auto reader = reader_of<BlockwiseLinearReader>(block);
    const auto& blocks = reader.blocks();
    uint64_t want = 0;
    if (n == 1025) {
      ASSERT_EQ(blocks.size(), 3u);
      // A block of one value: line (0, 0), the residual is the value itself.
      EXPECT_EQ(blocks[2].line, (FittedLine{0, 0}));
      want = 64 * blocks[0].unpacker.num_bits() + 64 * blocks[1].unpacker.num_bits() +
             (blocks[2].unpacker.num_bits() + 7) / 8;
    } else {
      ASSERT_EQ(blocks.size(), 2u);
      want = 64 * (blocks[0].unpacker.num_bits() + blocks[1].unpacker.num_bits());
    }
    EXPECT_EQ(blocks[1].data_start_offset, 64u * blocks[0].unpacker.num_bits());
    EXPECT_EQ(blockwise_data_len(block, reader), want) << n;
    EXPECT_EQ(vtest::all_values(reader), values);
  }
}

TEST(CodecTest, BlockwiseEstimateSubtractsTheGcdSaving) {
  std::vector<uint64_t> values;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 1000; ++i) values.push_back(8 * (rng() % 100000));
  const auto with_gcd = estimates(values, {CodecType::BlockwiseLinear})[0].value();
  StatsCollector c;
  for (uint64_t v : values) c.collect(v);
  ColumnStats s8 = c.stats();
  ASSERT_EQ(s8.gcd, 8u);
  ColumnStats s1 = s8;
  s1.gcd = 1;
  // The same estimator, told gcd 1: no saving, and its statistics' own size.
  BlockwiseLinearEstimator e;
  for (uint64_t v : values) e.collect(v);
  e.finalize();
  const uint64_t without = e.estimate(s1).value();
  EXPECT_EQ(with_gcd + 375, without - BinarySerializable<ColumnStats>::num_bytes(s1) +
                                BinarySerializable<ColumnStats>::num_bytes(s8));
}

TEST(CodecTest, BitpackedScanTurnsValuesIntoCodes) {
  // min 100, gcd 10: values 100, 110, ... 190.
  const std::vector<uint64_t> values = iota(10, 100, 10);
  const Bytes block = encode(values, kValueCodecs);
  ASSERT_EQ(block[0], 0);
  const auto col = load(block);
  struct Case {
    uint64_t lo, hi;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {95, 125, {0, 1, 2}}, {101, 109, {}}, {50, 90, {}}, {125, 95, {}}, {190, UINT64_MAX, {9}}, {0, 100, {0}},
      {UINT64_MAX, UINT64_MAX, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vtest::scan<uint64_t>(*col, c.lo, c.hi, {0, 10}), c.want) << c.lo;
  // Rows past num_vals are clipped, not refused.
  EXPECT_EQ(vtest::scan<uint64_t>(*col, 150, 1000, {3, 5000}), (std::vector<uint32_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(vtest::scan<uint64_t>(*col, 0, 1000, {10, 5000}), std::vector<uint32_t>{});
}

TEST(CodecTest, BitpackedScanOfWrappingValuesAnswersAsGetVal) {
  // Damaged blocks whose values pass 2^64 and wrap in get_val: statistics
  // whose maximum wraps, and a code above the amplitude. The scan used to
  // take codes for values in order and missed the wrapped rows.
  struct Case {
    const char* block;
    std::vector<uint64_t> values;
  };
  constexpr uint64_t k62 = uint64_t{1} << 62;
  const std::vector<Case> cases = {
      // min 2^64 - 2, gcd 1, amplitude 3, codes 0 1 2 3
      {"00 7E 7F 7F 7F 7F 7F 7F 7F 7F 81 81 83 84 E4", {UINT64_MAX - 1, UINT64_MAX, 0, 1}},
      // min 2^64 - 6, gcd 1, amplitude 5 (width 3), codes 0 5 7
      {"00 7A 7F 7F 7F 7F 7F 7F 7F 7F 81 81 85 83 E8 01", {UINT64_MAX - 5, UINT64_MAX, 1}},
      // min 3 * 2^62, gcd 2^62, amplitude 3, codes 0 1 2 3
      {"00 00 00 00 00 00 00 00 00 40 81 00 00 00 00 00 00 00 00 C0 83 84 E4", {3 * k62, 0, k62, 2 * k62}},
  };
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, 1}, {0, 10}, {1, UINT64_MAX - 1}, {UINT64_MAX - 1, UINT64_MAX}, {0, UINT64_MAX}, {k62, 3 * k62}, {5, 2}};
  for (const auto& c : cases) {
    const auto col = load(zelkor::testing::bytes_from_hex(c.block));
    ASSERT_TRUE(col);
    ASSERT_EQ(vtest::all_values(*col), c.values) << c.block;
    for (auto [lo, hi] : ranges) {
      for (RowRange rows : {RowRange{0, 4}, RowRange{1, 100}}) {
        EXPECT_EQ(vtest::scan<uint64_t>(*col, lo, hi, rows), vtest::brute_scan(c.values, lo, hi, rows))
            << c.block << " [" << lo << ", " << hi << "]";
      }
    }
  }
  // The f64 view of the last block reads 2.0, a NaN, just above -2.0 and
  // +0.0; its scan for negative values reaches the wrapped code.
  const auto as_f64 = load<double>(zelkor::testing::bytes_from_hex(cases.back().block));
  EXPECT_EQ(vtest::scan<double>(*as_f64, -3.0, -1.0, {0, 4}), std::vector<uint32_t>{2});
  EXPECT_EQ(vtest::scan<double>(*as_f64, -3.0, 0.0, {0, 4}), (std::vector<uint32_t>{2, 3}));
}

TEST(CodecTest, EqualEstimatesGoToTheEarlierCodec) {
  // 514 multiples of 2^36 (0, 1 or 2 times): both codecs estimate 139 bytes
  // (found by a search over such sequences), so the list order decides.
  std::mt19937_64 rng(34604);
  const size_t n = 1 + rng() % 1100;
  const uint64_t m = 1 + rng() % 8;
  uint64_t g = uint64_t{1} << (rng() % 40);
  if (rng() % 2) g += rng() % 1000;
  std::vector<uint64_t> values;
  for (size_t i = 0; i < n; ++i) values.push_back(g * (rng() % (m + 1)));
  const auto both = estimates(values, {CodecType::Bitpacked, CodecType::BlockwiseLinear});
  ASSERT_EQ(both[0], 139u);
  ASSERT_EQ(both[1], 139u);
  EXPECT_EQ(encode(values, std::vector<CodecType>{CodecType::Bitpacked, CodecType::BlockwiseLinear})[0], 0);
  EXPECT_EQ(encode(values, std::vector<CodecType>{CodecType::BlockwiseLinear, CodecType::Bitpacked})[0], 2);
  EXPECT_EQ(vtest::all_values(*load(encode(values, std::vector<CodecType>{CodecType::BlockwiseLinear}))), values);
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
