// The operation stream of a recorded column: exact bytes of each operation
// and decoding what was encoded.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "quarlen/columnar/column_operation.h"
#include "storage/fuzz_iters.h"
#include "support/hex.h"

namespace zelkor::quarlen::columnar {
namespace {

using testing::spaced_hex;

// Only the first n bytes of the buffer are shown, since encode_op returns the operation's length
// and whatever lies after it in the fixed-size buffer is not part of the encoding.
template <class V>
std::string hex_of(const ColumnOp<V>& op) {
  OpBuffer buf;
  const size_t n = encode_op(op, buf);
  return spaced_hex(std::span<const uint8_t>(buf.data(), n));
}

// Collects operations until next() returns empty at the end of the bytes. Malformed input does not
// come back as a short result: it ends the process, which the death test relies on.
template <class V>
std::vector<ColumnOp<V>> decode_all(std::span<const uint8_t> bytes) {
  std::vector<ColumnOp<V>> out;
  ColumnOperationIterator<V> it(bytes);
  while (auto op = it.next()) out.push_back(*op);
  return out;
}

// Not a template, so an int64_t, uint64_t or double argument converts to NumericalValue here.
// Through val the same argument would deduce V as the plain number type. Index 1 is the value
// alternative, index 0 the NewRow.
ColumnOp<NumericalValue> num(NumericalValue v) { return ColumnOp<NumericalValue>(std::in_place_index<1>, v); }
template <class V>
ColumnOp<V> val(V v) {
  return ColumnOp<V>(std::in_place_index<1>, v);
}
// V appears only in the return type, so callers must name it.
template <class V>
ColumnOp<V> row(uint32_t r) {
  return ColumnOp<V>(NewRow{r});
}

TEST(ColumnOperation, EncodesEachOperationInItsShortestForm) {
  constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
  Ipv6Addr addr;
  for (int i = 0; i < 16; ++i) addr.octets[i] = static_cast<uint8_t>(i + 1);
  // The first byte holds the payload length in its low six bits, and 0x40 marks a value rather
  // than a row. Integers are little-endian without their high zero bytes: row 300 is 0x012C,
  // giving 02 2C 01. Numbers put a type code before the payload (0 signed, 1 unsigned, 2 double).
  // Signed ones are zigzag coded, so -64 becomes 127 (7F) and 64 becomes 128 (80). Doubles keep
  // all eight bytes even for 0.0, and false still takes one byte, while id 0 takes none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {hex_of(row<NumericalValue>(0)), "00"},
      {hex_of(row<NumericalValue>(300)), "02 2C 01"},
      {hex_of(row<NumericalValue>(0xFFFFFFFF)), "04 FF FF FF FF"},
      {hex_of(num(uint64_t{0})), "41 01"},
      {hex_of(num(uint64_t{7})), "42 01 07"},
      {hex_of(num(std::numeric_limits<uint64_t>::max())), "49 01 FF FF FF FF FF FF FF FF"},
      {hex_of(num(int64_t{0})), "41 00"},
      {hex_of(num(int64_t{-1})), "42 00 01"},
      {hex_of(num(int64_t{1})), "42 00 02"},
      {hex_of(num(int64_t{-64})), "42 00 7F"},
      {hex_of(num(int64_t{64})), "42 00 80"},
      {hex_of(num(int64_t{128})), "43 00 00 01"},
      {hex_of(num(kMaxI64)), "49 00 FE FF FF FF FF FF FF FF"},
      {hex_of(num(kMinI64)), "49 00 FF FF FF FF FF FF FF FF"},
      {hex_of(num(1.0)), "49 02 00 00 00 00 00 00 F0 3F"},
      {hex_of(num(0.0)), "49 02 00 00 00 00 00 00 00 00"},
      {hex_of(val(true)), "41 01"},
      {hex_of(val(false)), "41 00"},
      {hex_of(val(UnorderedId{0})), "40"},
      {hex_of(val(UnorderedId{300})), "42 2C 01"},
      {hex_of(val(UnorderedId{0xFFFFFFFF})), "44 FF FF FF FF"},
      {hex_of(val(addr)), "50 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

// Doubles compare by their bits, so NaN payloads and -0.0 count.
bool same(const ColumnOp<NumericalValue>& a, const ColumnOp<NumericalValue>& b) {
  // Must come before the std::get calls, which throw when asked for an alternative that is not
  // held.
  if (a.index() != b.index()) return false;
  if (a.index() == 0) return std::get<0>(a) == std::get<0>(b);
  const auto& x = std::get<1>(a);
  const auto& y = std::get<1>(b);
  if (x.index() != y.index()) return false;
  // With plain == a NaN would differ from itself, and -0.0 would equal 0.0.
  if (x.index() == 2) return std::bit_cast<uint64_t>(std::get<2>(x)) == std::bit_cast<uint64_t>(std::get<2>(y));
  return x == y;
}

// A number with a random bit width, so every payload length occurs.
uint64_t any_width(std::mt19937_64& rng) {
  // Gives 0 to 64 bits. Zero is handled apart because shifting a 64-bit value by 64 is undefined.
  // With 9 bits the shift is 55, leaving a number below 512.
  const unsigned bits = rng() % 65;
  return bits == 0 ? 0 : rng() >> (64 - bits);
}

// All operations go into one stream with no separators, so a wrong length in one of them also
// upsets the decoding of those after it. V has to be named by the caller.
template <class V, class Make>
void round_trip(std::mt19937_64& rng, Make make_value) {
  for (uint64_t round = 0; round < testing::fuzz_iters(50); ++round) {
    std::vector<ColumnOp<V>> ops;
    std::vector<uint8_t> stream;
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      ops.push_back(rng() % 3 == 0 ? row<V>(static_cast<uint32_t>(any_width(rng))) : val<V>(make_value()));
      OpBuffer buf;
      const size_t len = encode_op(ops.back(), buf);
      ASSERT_LE(len, kMaxOpLen);
      // The low six bits count the payload without the metadata byte itself, hence len - 1.
      ASSERT_EQ(buf[0] & 0x3F, len - 1);
      stream.insert(stream.end(), buf.begin(), buf.begin() + len);
    }
    const auto decoded = decode_all<V>(stream);
    // Fatal on purpose: the loop below indexes both vectors by the same i.
    ASSERT_EQ(decoded.size(), ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
      if constexpr (std::is_same_v<V, NumericalValue>) {
        EXPECT_TRUE(same(decoded[i], ops[i])) << "op " << i;
      } else {
        EXPECT_EQ(decoded[i], ops[i]) << "op " << i;
      }
    }
  }
}

TEST(ColumnOperation, DecodesWhatWasEncoded) {
  std::mt19937_64 rng(testing::fuzz_seed(0x0B5));
  round_trip<NumericalValue>(rng, [&]() -> NumericalValue {
    const uint64_t x = any_width(rng);
    switch (rng() % 3) {
      case 0:
        // Inverting a small x gives a negative number of small magnitude, so short payloads occur
        // for both signs: x = 5 becomes -6, which zigzags to 11.
        return static_cast<int64_t>(rng() % 2 ? x : ~x);
      case 1:
        return x;
      default:
        // Raw random bits can form any double, NaNs and infinities included, which is why the
        // comparison goes through same().
        return std::bit_cast<double>(rng());
    }
  });
  round_trip<bool>(rng, [&] { return rng() % 2 == 0; });
  round_trip<UnorderedId>(rng, [&] { return static_cast<UnorderedId>(any_width(rng)); });
  round_trip<Ipv6Addr>(rng, [&] {
    Ipv6Addr a;
    for (auto& o : a.octets) o = static_cast<uint8_t>(rng());
    return a;
  });
}

TEST(ColumnOperation, EmptyStreamHasNoOperation) {
  EXPECT_TRUE(decode_all<NumericalValue>({}).empty());
}

// 0x80 sets a bit that is neither the value flag nor part of the length. 0x41 0x03 has a valid
// length but a type code above 2. 0x42 promises two payload bytes and only one follows.
TEST(ColumnOperationDeathTest, MalformedStreamsStop) {
  const std::vector<uint8_t> top_bit = {0x80};
  EXPECT_DEATH(decode_all<UnorderedId>(top_bit), "Invalid op metadata byte");
  const std::vector<uint8_t> bad_code = {0x41, 0x03};
  EXPECT_DEATH(decode_all<NumericalValue>(bad_code), "InvalidData");
  const std::vector<uint8_t> cut = {0x42, 0x01};
  EXPECT_DEATH(decode_all<NumericalValue>(cut), "cut short");
}

TEST(ColumnOperation, NumericalValueDebugText) {
  EXPECT_EQ(numerical_value_debug(int64_t{-3}), "I64(-3)");
  EXPECT_EQ(numerical_value_debug(uint64_t{7}), "U64(7)");
  EXPECT_EQ(numerical_value_debug(2.0), "F64(2.0)");
  EXPECT_EQ(numerical_value_debug(1.5), "F64(1.5)");
  EXPECT_EQ(numerical_value_debug(std::nan("")), "F64(NaN)");
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
