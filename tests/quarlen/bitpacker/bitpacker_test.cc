/*
 * Packs integers into a bit stream of a given width, reads them back, and scans them for values in
 * a range. Values go through pack() into a growing byte vector, and an unpacker created for the
 * same width reads them by index. The width is not in the bytes, so writer and reader must be
 * given the same one. Range scans are compared with plain_loop(), which is built on the
 * single-value read, so the round-trip test underpins the scan tests. The random tests outside the
 * fuzz one use fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "quarlen/bitpacker/bit_pack_writer.h"
#include "quarlen/bitpacker/bit_unpacker.h"
#include "quarlen/bitpacker/filter_vec.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::bitpacker {
namespace {

// In-memory sink that appends and reports success, so the bytes can be compared after the writer
// is done.
struct VecSink {
  std::vector<uint8_t> bytes;
  IoResult<void> write_all(std::span<const uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

// The widths an unpacker accepts: 0 to 56, and 64. The gap from 57 to 63 is deliberate, as
// create() refuses those.
std::vector<uint8_t> widths_under_test() {
  std::vector<uint8_t> w;
  for (uint8_t b = 0; b <= 56; ++b) w.push_back(b);
  w.push_back(64);
  return w;
}

uint64_t random_value(std::mt19937_64& rng, uint8_t num_bits) {
  if (num_bits == 0) return 0;
  // Width 64 needs its own case because shifting a 64-bit value by 64 is undefined. Width 5 gives
  // (1 << 5) - 1 = 31.
  const uint64_t mask = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
  // Extremes often: all bits set and zero sit at the word seams.
  switch (rng() % 4) {
    case 0: return mask;
    case 1: return 0;
    default: return rng() & mask;
  }
}

// Packs all values at one width and closes the writer, which brings out the last partial word. The
// checks are EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value.
std::vector<uint8_t> pack(const std::vector<uint64_t>& values, uint8_t num_bits) {
  VecSink sink;
  BitPackWriter w;
  for (uint64_t v : values) EXPECT_TRUE(w.write(v, num_bits, sink).has_value());
  EXPECT_TRUE(w.close(sink).has_value());
  return sink.bytes;
}

TEST(BitPacker, EveryWidthRoundTripsWithoutPadding) {
  std::mt19937_64 rng(11);
  for (uint8_t num_bits : widths_under_test()) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{9}, size_t{63}, size_t{130}}) {
      std::vector<uint64_t> values(n);
      for (auto& v : values) v = random_value(rng, num_bits);
      const auto bytes = pack(values, num_bits);
      // The size is the bit count rounded up to whole bytes: 9 values of width 5 are 45 bits, so
      // (45 + 7) / 8 = 6 bytes. A writer that emitted whole 8-byte words at close would fail here.
      ASSERT_EQ(bytes.size(), (n * num_bits + 7) / 8) << int(num_bits) << " " << n;
      const auto unpacker = BitUnpacker::create(num_bits);
      ASSERT_TRUE(unpacker.has_value());
      // The last values sit in the short tail and take the slow path.
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(unpacker->get(static_cast<uint32_t>(i), bytes), values[i]) << int(num_bits) << " " << i;
    }
  }
}

TEST(BitPacker, LayoutIsLsbFirstLittleEndian) {
  // 3 values of width 5 take 2 bytes: 0b00011 | 0b11111 << 5 | 0b00001 << 10.
  EXPECT_EQ(pack({3, 31, 1}, 5), (std::vector<uint8_t>{0xE3, 0x07}));
  VecSink sink;
  BitPackWriter w;
  // With nothing pending, 64 bits fill the writer's word exactly, so the bytes must reach the sink
  // without a flush, lowest byte first.
  ASSERT_TRUE(w.write(0x0102030405060708, 64, sink).has_value());
  EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));  // emitted at once
  ASSERT_TRUE(w.flush(sink).has_value());
  EXPECT_EQ(sink.bytes.size(), 8u);  // flush has nothing left
}

TEST(BitPacker, WidthsMayChangeFromValueToValue) {
  // Two alternating widths, as the block-address store writes them; a flush
  // in the middle restarts on a whole byte.
  std::mt19937_64 rng(5);
  VecSink sink;
  BitPackWriter w;
  std::vector<std::pair<uint64_t, uint8_t>> written;
  for (int i = 0; i < 200; ++i) {
    // An even step takes 1 to 40 bits and an odd one 64, so full-width values start at many bit
    // offsets and have to be split across two words.
    const uint8_t num_bits = i % 2 ? 64 : static_cast<uint8_t>(1 + rng() % 40);
    const uint64_t v = random_value(rng, num_bits);
    ASSERT_TRUE(w.write(v, num_bits, sink).has_value());
    written.emplace_back(v, num_bits);
  }
  ASSERT_TRUE(w.flush(sink).has_value());
  const size_t after_flush = sink.bytes.size();
  // The flush padded the last byte, so these 3 bits must open a new one: one more byte, holding
  // just 5. Had the bit position survived the flush, 5 would appear shifted or share the previous
  // byte.
  ASSERT_TRUE(w.write(5, 3, sink).has_value());
  ASSERT_TRUE(w.flush(sink).has_value());
  ASSERT_EQ(sink.bytes.size(), after_flush + 1);
  EXPECT_EQ(sink.bytes.back(), 5);

  // Decodes bit by bit instead of through BitUnpacker, which is created for one fixed width and
  // cannot follow a stream whose widths vary. The running position advances by the width stored
  // with the value.
  uint64_t bit = 0;
  auto read_bit = [&](uint64_t k) -> uint64_t { return (sink.bytes[k / 8] >> (k % 8)) & 1; };
  for (const auto& [v, num_bits] : written) {
    uint64_t got = 0;
    for (uint8_t b = 0; b < num_bits; ++b) got |= read_bit(bit + b) << b;
    ASSERT_EQ(got, v);
    bit += num_bits;
  }
  EXPECT_EQ(after_flush, (bit + 7) / 8);
}

TEST(BitPacker, SinkErrorsPassUnchanged) {
  struct FailingSink {
    IoResult<void> write_all(std::span<const uint8_t>) { return io_fail(IoErrorKind::StorageFull, "disk full"); }
  } sink;
  BitPackWriter w;
  // 60 bits fit in the 64-bit word, so the sink is not called yet. The next 8 bits make 68, which
  // forces a word out and brings the sink's error back through write().
  ASSERT_TRUE(w.write(1, 60, sink).has_value());  // still pending
  const auto r = w.write(1, 8, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(r.error().message(), "disk full");
}

// A value that needs 57 to 63 bits is rounded up to 64, since no unpacker exists for those widths.
// Hence 2^56 - 1 gives 56 and 2^56, one bit longer, gives 64.
TEST(BitPacker, NumBitsFor) {
  const std::pair<uint64_t, uint8_t> cases[] = {
      {0, 0}, {1, 1}, {2, 2}, {255, 8}, {256, 9}, {(uint64_t{1} << 56) - 1, 56}, {uint64_t{1} << 56, 64},
      {~uint64_t{0}, 64}};
  for (auto [v, bits] : cases) EXPECT_EQ(num_bits_for(v), bits) << v;
}

TEST(BitPacker, RefusedWidthsAreInvalidData) {
  for (int num_bits : {57, 60, 63, 65, 128, 255}) {
    const auto r = BitUnpacker::create(static_cast<uint8_t>(num_bits));
    ASSERT_FALSE(r.has_value()) << num_bits;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  }
}

TEST(BitPacker, WidthZeroReadsZerosEvenFromNoData) {
  const auto u = BitUnpacker::create(0).value();
  EXPECT_EQ(u.get(0, {}), 0u);
  EXPECT_EQ(u.get(UINT32_MAX, {}), 0u);
  // The old entry 99 must vanish: a scan replaces the contents of ids. All values are 0, so the
  // range 0 to 0 matches ids 3 to 49, the end 50 being exclusive.
  std::vector<uint32_t> ids = {99};
  ASSERT_TRUE(u.get_ids_for_value_range(0, 0, 3, 50, {}, ids).has_value());
  ASSERT_EQ(ids.size(), 47u);
  EXPECT_EQ(ids.front(), 3u);
  EXPECT_EQ(ids.back(), 49u);
  ASSERT_TRUE(u.get_ids_for_value_range(1, 10, 3, 50, {}, ids).has_value());
  EXPECT_TRUE(ids.empty());
}

TEST(BitPacker, ValuesPastTheDataReadAsZero) {
  const auto u = BitUnpacker::create(16).value();
  const std::vector<uint8_t> data = {1, 2};
  EXPECT_EQ(u.get(0, data), 0x0201u);
  // Value 5 would start at byte 5 * 16 / 8 = 10, beyond the 2 bytes given, and that reads as zero
  // rather than failing.
  EXPECT_EQ(u.get(5, data), 0u);
}

// Reference answer for the scans: value bounds are inclusive, the id range excludes last, and low
// above high matches nothing. Since get() yields zero past the data, compare only where the data
// covers the range.
std::vector<uint32_t> plain_loop(const BitUnpacker& u, std::span<const uint8_t> data, uint64_t low, uint64_t high,
                                 uint32_t first, uint32_t last) {
  std::vector<uint32_t> ids;
  for (uint32_t id = first; id < last; ++id) {
    const uint64_t v = u.get(id, data);
    if (low <= v && v <= high) ids.push_back(id);
  }
  return ids;
}

TEST(BitPacker, ValueRangeScanMatchesAPlainLoop) {
  std::mt19937_64 rng(3);
  for (uint8_t num_bits : {0, 1, 2, 3, 7, 8, 13, 17, 24, 31, 32, 33, 40, 56, 64}) {
    const size_t n = 300;
    std::vector<uint64_t> values(n);
    // Few distinct values, so ranges hit often and miss often.
    for (auto& v : values) {
      // Two values in three have at most 3 bits, which puts them in or near the small ranges
      // below; the rest use the full width.
      v = rng() % 3 ? random_value(rng, std::min<uint8_t>(num_bits, 3)) : random_value(rng, num_bits);
    }
    const auto bytes = pack(values, num_bits);
    const auto u = BitUnpacker::create(num_bits).value();
    const uint64_t max = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {0, max}, {1, 3}, {2, 2}, {5, 1} /* low above high */, {0, 0},
        {uint64_t{1} << 32, ~uint64_t{0}} /* low at 2^32 */, {(uint64_t{1} << 32) + 5, ~uint64_t{0}},
        {1, ~uint64_t{0}} /* high beyond 2^32 */, {max / 2, max}};
    for (uint32_t base : {0u, 8u, 64u}) {
      // Starts at all eight positions within a group of eight, since a scan may treat ids before
      // the first whole group differently. The lengths bracket multiples of eight for the same
      // reason at the end.
      for (uint32_t residue = 0; residue < 8; ++residue) {
        for (uint32_t len : {0u, 1u, 7u, 8u, 31u, 38u, 39u, 40u, 41u, 47u, 71u, 72u, 73u, 200u}) {
          const uint32_t first = base + residue;
          const uint32_t last = std::min<uint32_t>(first + len, n);
          for (auto [low, high] : ranges) {
            // Stale entries show that the scan clears its output instead of appending.
            std::vector<uint32_t> ids = {7, 7, 7};
            ASSERT_TRUE(u.get_ids_for_value_range(low, high, first, last, bytes, ids).has_value());
            ASSERT_EQ(ids, plain_loop(u, bytes, low, high, first, last))
                << int(num_bits) << " first " << first << " last " << last << " range " << low << ".." << high;
          }
        }
      }
    }
    std::vector<uint32_t> ids;
    ASSERT_TRUE(u.get_ids_for_value_range(0, max, 10, 5, bytes, ids).has_value());  // empty id range
    EXPECT_TRUE(ids.empty());
  }
}

TEST(BitPacker, ValueRangeScanRefusesDataTooShort) {
  for (uint8_t num_bits : {5, 32, 40, 64}) {
    const std::vector<uint64_t> values(50, 1);
    auto bytes = pack(values, num_bits);
    // One byte short loses only the last value. At width 5, 50 values take 250 bits, or 32 bytes;
    // the 31 left hold 248 bits, enough for the 245 of the first 49 but not for all 50.
    bytes.pop_back();
    const auto u = BitUnpacker::create(num_bits).value();
    std::vector<uint32_t> ids;
    ASSERT_TRUE(u.get_ids_for_value_range(0, 10, 0, 49, bytes, ids).has_value()) << int(num_bits);
    const auto r = u.get_ids_for_value_range(0, 10, 0, 50, bytes, ids);
    ASSERT_FALSE(r.has_value()) << int(num_bits);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "Requested index is out of bounds.");
  }
  // A narrow width with low >= 2^32 answers without looking at the data.
  std::vector<uint32_t> ids = {1};
  EXPECT_TRUE(BitUnpacker::create(8)->get_ids_for_value_range(uint64_t{1} << 32, ~uint64_t{0}, 0, 100, {}, ids));
  EXPECT_TRUE(ids.empty());
}

TEST(FilterVec, ScalarAndAvx2AgreeOnEveryHitMask) {
  if (!filter_vec::avx2_supported()) GTEST_SKIP() << "no AVX2 on this processor";
  // Value 5 is a hit and 9 a miss; two groups plus a tail of 3 per mask, and
  // values with bit 31 set to check the unsigned order.
  for (uint32_t mask = 0; mask < 256; ++mask) {
    std::vector<uint32_t> values;
    for (int group = 0; group < 2; ++group)
      for (uint32_t lane = 0; lane < 8; ++lane) {
        // Bit i of the mask decides whether lane i is a hit, so 256 masks cover every pattern of
        // eight lanes. Mask 1 expects ids 1000, 1008, 1016 and 1018, the last two from the tail.
        values.push_back(mask & (1u << lane) ? 5 : (group ? 0x80000005u : 9));
      }
    values.insert(values.end(), {5, 9, 5});
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < values.size(); ++i) {
      if (values[i] >= 4 && values[i] <= 6) expected.push_back(1000 + i);
    }
    // Both filters work in place, turning the vector of values into one of matching ids, so they
    // need separate copies.
    auto scalar = values, avx2 = values;
    filter_vec::filter_vec_scalar(4, 6, 1000, scalar);
    filter_vec::filter_vec_avx2(4, 6, 1000, avx2);
    ASSERT_EQ(scalar, expected) << mask;
    ASSERT_EQ(avx2, expected) << mask;
  }
}

// Widths, lengths and bounds all come from the input, as a reader taking
// them from a damaged file would get them.
TEST(BitPackerFuzz, UnpackerTakesWidthsAndLengthsFromTheInput) {
  std::mt19937_64 rng(testing::fuzz_seed(17));
  const uint64_t iters = testing::fuzz_iters(20000);
  for (uint64_t it = 0; it < iters; ++it) {
    std::vector<uint8_t> data(rng() % 300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Two draws in three stay below 70, close to the limits at 56 and 64; the others may be any
    // byte.
    const uint8_t num_bits = static_cast<uint8_t>(rng() % 3 ? rng() % 70 : rng());
    const auto u = BitUnpacker::create(num_bits);
    if (!u) {
      ASSERT_TRUE(num_bits > 56 && num_bits != 64);
      continue;
    }
    const uint32_t first = static_cast<uint32_t>(rng() % 3 ? rng() % 400 : rng());
    // Width 0 needs no bytes, so any id range is valid and its answer as
    // long as the range: keep those short.
    const uint32_t last = static_cast<uint32_t>(rng() % 3 || num_bits == 0 ? first + rng() % 400 : rng());
    const uint64_t low = rng() % 2 ? rng() % 64 : rng();
    const uint64_t high = rng() % 2 ? low + rng() % 1000 : rng();
    (void)u->get(static_cast<uint32_t>(rng()), data);
    std::vector<uint32_t> ids;
    const auto r = u->get_ids_for_value_range(low, high, first, last, data, ids);
    // A range can come out reversed, also when first plus the length wraps at 32 bits, and then
    // counts as empty. The bounds check still applies to first: at width 8, first 100 and last 50
    // need 100 bytes.
    const uint32_t n = last > first ? last - first : 0;
    const bool fits = ((uint64_t{first} + n) * num_bits + 7) / 8 <= data.size();
    // The exception is a width of at most 32 with low above UINT32_MAX: no value can match, so the
    // scan succeeds even on short data.
    if (!fits && !(num_bits <= 32 && low > UINT32_MAX)) {
      ASSERT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    // The slow loop runs only when the data covers the range, which also bounds its length: 299
    // bytes at width 1 give at most 2392 ids.
    if (fits) {
      ASSERT_EQ(ids, plain_loop(*u, data, low, high, first, last));
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::bitpacker
