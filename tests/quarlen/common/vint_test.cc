/*
 * Tests variable-length integers of 32, 64 and 128 bits and the binary format for fixed-width
 * numbers and strings built beside them. Values are encoded into byte vectors and decoded from a
 * cursor that moves past what was read, so several values can follow one another without
 * separators. Each integer is cut into seven-bit groups, lowest first, and the high bit marks the
 * last byte. Damaged input must give an error of a known kind, and several cases also require the
 * cursor to stay where it was.
 */
#include "quarlen/common/vint.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarlen/common/binary.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen {
namespace {

std::vector<uint8_t> encode(uint64_t v) {
  std::vector<uint8_t> out;
  VInt{v}.serialize_into_vec(out);
  return out;
}

std::vector<uint8_t> encode128(uint128_t v) {
  BytesWriter w;
  EXPECT_TRUE(VIntU128{v}.serialize(w));
  return w.bytes();
}

std::string view(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(VIntTest, StopBitOnTheLastByte) {
  struct Row {
    uint64_t v;
    std::vector<uint8_t> bytes;
  };
  // For example, 133 is 5 + 1 * 128: the low group gives 0x05 and the last group gives 1 with the
  // stop bit, 0x81. UINT64_MAX fills nine groups with 63 bits and leaves one bit for the tenth
  // byte.
  const std::vector<Row> rows = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {133, {0x05, 0x81}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {uint64_t{1} << 63, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81}},
      {UINT64_MAX, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(encode(r.v), r.bytes) << r.v;
    EXPECT_EQ(VInt{r.v}.num_bytes(), r.bytes.size());
    std::span<const uint8_t> in(r.bytes);
    auto back = VInt::deserialize(in);
    ASSERT_TRUE(back) << r.v;
    EXPECT_EQ(back->val, r.v);
    // Decoding has to advance the span past the whole code, otherwise the next value would start
    // in the wrong place.
    EXPECT_TRUE(in.empty());
  }
}

TEST(VIntTest, RandomRoundTripOverTheWholeRange) {
  std::mt19937_64 rng(testing::fuzz_seed(23));
  const uint64_t iters = testing::fuzz_iters(20000);
  std::vector<uint8_t> stream;
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < iters; ++i) {
    // Every bit length equally often.
    unsigned bits = static_cast<unsigned>(rng() % 65);
    // Zero bits needs its own branch because shifting a 64-bit value by 64 is undefined. With bits
    // = 8 the shift is 56, which leaves a value below 256.
    uint64_t v = bits == 0 ? 0 : rng() >> (64 - bits);
    values.push_back(v);
    VInt{v}.serialize_into_vec(stream);
  }
  // All codes sit back to back in one buffer, so one misjudged length would also spoil the values
  // after it.
  SharedBytes bytes(stream);
  for (uint64_t v : values) {
    auto got = VInt::deserialize(bytes);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->val, v);
  }
  EXPECT_EQ(bytes.len(), 0u);
}

TEST(VIntTest, DamagedInputIsRefused) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    IoErrorKind kind;
    std::string message;
  };
  // Ten bytes without a stop bit already exceed what 64 bits can need, so the stop bit on the
  // eleventh comes too late.
  std::vector<uint8_t> eleven(10, 0x00);
  eleven.push_back(0x80);
  // The tenth byte starts at bit 63 and has room for a payload of 1 only; 0x82 carries 2, which
  // would land on bit 64.
  std::vector<uint8_t> tenth_overflow(9, 0x7F);
  tenth_overflow.push_back(0x82);
  const std::vector<Row> rows = {
      {"empty", {}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"no stop byte", {0x05, 0x01}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"eleven bytes", eleven, IoErrorKind::InvalidData, std::string(kVIntOverflow)},
      {"tenth byte beyond bit 63", tenth_overflow, IoErrorKind::InvalidData, std::string(kVIntOverflow)},
  };
  for (const Row& r : rows) {
    common::ByteReader in(std::span<const uint8_t>(r.bytes));
    auto got = VInt::deserialize(in);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().kind(), r.kind) << r.what;
    EXPECT_EQ(got.error().message(), r.message) << r.what;
    // A refused code leaves the reader at its start, even when some bytes had to be examined
    // first.
    EXPECT_EQ(in.position(), 0u) << r.what;
  }
}

TEST(VIntTest, ThirtyTwoBitForm) {
  // The values sit at the edges where the length changes: 0x0FFFFFFF is 28 bits and fits four
  // bytes, while 0x10000000 needs a fifth.
  for (uint32_t v : {0u, 1u, 127u, 128u, 16384u, 0x0FFFFFFFu, 0x10000000u, UINT32_MAX}) {
    std::array<uint8_t, 5> buf;
    size_t n = serialize_vint_u32(v, buf);
    // Only the first n bytes are compared, as the rest of the buffer is never initialised. The
    // 32-bit form must match the 64-bit one byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), encode(v));
    auto got = read_vint_u32(std::span(buf).first(n));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, v);
    EXPECT_EQ(got->second, n);
  }
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // In the third row the fifth byte starts at bit 28, and its payload 0x10 would set bit 32; 0x8F
  // would be the largest that fits.
  const std::vector<Row> bad = {
      {"six bytes", {0, 0, 0, 0, 0, 0x81}},
      {"no stop byte in five", {1, 2, 3, 4, 5}},
      {"fifth byte beyond 32 bits", {0x7F, 0x7F, 0x7F, 0x7F, 0x90}},
      {"cut short", {0x01}},
      {"empty", {}},
  };
  for (const Row& r : bad) {
    auto got = read_vint_u32(r.bytes);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(got.error().message(), "Corrupted data. Invalid VInt 32") << r.what;
  }
}

TEST(VIntU128Test, VectorsAndRoundTrip) {
  EXPECT_EQ(encode128(0), std::vector<uint8_t>{0x80});
  EXPECT_EQ(encode128(128), (std::vector<uint8_t>{0x00, 0x81}));
  const uint128_t max = ~uint128_t{0};
  // Eighteen groups hold 126 bits, and the two left over make the last byte 3 plus the stop bit,
  // 0x83, for 19 bytes in all.
  std::vector<uint8_t> want(18, 0x7F);
  want.push_back(0x83);
  EXPECT_EQ(encode128(max), want);
  EXPECT_EQ(VIntU128{max}.num_bytes(), 19u);

  std::mt19937_64 rng(testing::fuzz_seed(7));
  for (int i = 0; i < 2000; ++i) {
    unsigned bits = static_cast<unsigned>(rng() % 129);
    uint128_t v = (uint128_t{rng()} << 64) | rng();
    // As in the 64-bit test, a shift by the full width is undefined, so zero bits is handled
    // apart.
    v = bits == 0 ? 0 : v >> (128 - bits);
    SharedBytes b(encode128(v));
    auto got = VIntU128::deserialize(b);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->val == v);
    EXPECT_EQ(b.len(), 0u);
  }
  // The nineteenth byte starts at bit 126, so a payload of 4 would set bit 128, one past the top.
  std::vector<uint8_t> overflow(18, 0x7F);
  overflow.push_back(0x84);
  common::ByteReader in{std::span<const uint8_t>(overflow)};
  EXPECT_FALSE(VIntU128::deserialize(in));
}

TEST(VIntU128Test, CountingWriterCountsTheCode) {
  CountingWriter<BytesWriter> w{BytesWriter()};
  ASSERT_TRUE(VIntU128{uint128_t{1} << 100}.serialize(w));
  // 2^100 has 101 significant bits; fourteen groups cover 98, so a fifteenth is needed.
  EXPECT_EQ(w.bytes_written(), 15u);
}

TEST(BinaryTest, FixedWidthLittleEndian) {
  BytesWriter w;
  ASSERT_TRUE(serialize<uint32_t>(0x01020304u, w));
  ASSERT_TRUE(serialize<uint64_t>(0x0102030405060708ull, w));
  EXPECT_EQ(view(w.bytes()), std::string("\x04\x03\x02\x01\x08\x07\x06\x05\x04\x03\x02\x01", 12));
  SharedBytes b(w.bytes());
  EXPECT_EQ(deserialize<uint32_t>(b).value(), 0x01020304u);
  EXPECT_EQ(deserialize<uint64_t>(b).value(), 0x0102030405060708ull);
  // The two reads used up all 12 bytes, so this one finds an empty buffer and must fail instead of
  // returning a partial number.
  auto short_read = deserialize<uint32_t>(b);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");
}

TEST(BinaryTest, Strings) {
  BytesWriter w;
  ASSERT_TRUE(serialize<std::string>("abc", w));
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \x escape. 0x83 is the length 3 with its stop bit.
  EXPECT_EQ(view(w.bytes()), "\x83"
                             "abc");
  EXPECT_EQ(BinarySerializable<std::string>::num_bytes("abc"), 4u);
  SharedBytes b(w.bytes());
  EXPECT_EQ(deserialize<std::string>(b).value(), "abc");
  EXPECT_EQ(b.len(), 0u);
}

TEST(BinaryTest, DamagedStringsAreRefused) {
  struct Row {
    const char* what;
    std::string bytes;
    IoErrorKind kind;
    std::string message;
  };
  // The first row claims five bytes where three remain. The second decodes to a valid 64-bit
  // length, so it must be refused by comparison with the remaining bytes. In the third, 0xC3 needs
  // a continuation byte and 0x28 is not one.
  const std::vector<Row> rows = {
      // A length past the end is an error, never the shorter string.
      {"length past the end", "\x85" "abc", IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"length 2^63", std::string(9, '\0') + "\x81" "abc", IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"invalid UTF-8", "\x82\xc3\x28", IoErrorKind::InvalidData, "stream did not contain valid UTF-8"},
      {"length cut short", "\x05", IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
  };
  // The length prefix may decode correctly before the failure shows, yet the buffer must still
  // keep its full length afterwards.
  for (const Row& r : rows) {
    SharedBytes b(r.bytes);
    auto got = deserialize<std::string>(b);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().kind(), r.kind) << r.what;
    EXPECT_EQ(got.error().message(), r.message) << r.what;
    EXPECT_EQ(b.len(), r.bytes.size()) << r.what;  // nothing consumed
  }
}

}  // namespace
}  // namespace zelkor::quarlen
