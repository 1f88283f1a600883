/*
 * Checks how a KOID, a 16-byte identifier, is read from and printed as hex, and how it compares
 * and hashes. The parsing tests fix the trimming rules and the exact error texts. The ordering
 * test uses the raw byte string as its reference and holds the comparison operators and the
 * two-word form to it over many generated pairs.
 */
#include "model/koid.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelkor::model {
namespace {

TEST(Koid, ParsesTrimmedMixedCaseHexAndPrintsLowerCase) {
  auto k = KOID::from_hex("  \t00112233445566778899AaBbCcDdEeFf\n");
  ASSERT_TRUE(k) << k.error();
  // The first two digits fill bytes[0] and the last two bytes[15], so the text reads in the same
  // order as the bytes.
  EXPECT_EQ(k->bytes[0], 0x00);
  EXPECT_EQ(k->bytes[1], 0x11);
  EXPECT_EQ(k->bytes[15], 0xff);
  EXPECT_EQ(k->to_hex(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(fmt::format("{}", *k), "00112233445566778899aabbccddeeff");
  // Unicode white space (no-break space, ideographic space) is trimmed too.
  auto u = KOID::from_hex("\u00a000112233445566778899aabbccddeeff\u3000");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(*u, *k);
}

TEST(Koid, RejectsMalformedTextWithExactMessages) {
  // Long input is shortened in the message. Fifty characters appear whole, while sixty are cut to
  // 47 plus "...", again fifty in all. When the cut would split a character it moves back: the
  // euro sign fills bytes 46 to 48, so just the 46 letters before it remain.
  const std::string sixty(60, 'a');
  const std::string fifty(50, 'b');
  // 46 ASCII bytes then a 3-byte character straddling byte 47.
  const std::string straddle = std::string(46, 'c') + "\u20ac" + std::string(10, 'c');
  struct Case {
    std::string input;
    std::string error;
  };
  // Length is checked after trimming and before the digits. An inner space therefore gives a
  // length error at 33 characters, but a non-hex error when the total is exactly 32.
  const std::vector<Case> cases = {
      {"abc", "INVALID_OBJECT: koid hex must be 32 chars, got 3 (value: 'abc')"},
      {"", "INVALID_OBJECT: koid hex must be 32 chars, got 0 (value: '')"},
      {"  abc  ", "INVALID_OBJECT: koid hex must be 32 chars, got 3 (value: 'abc')"},
      {sixty, "INVALID_OBJECT: koid hex must be 32 chars, got 60 (value: '" + std::string(47, 'a') +
                  "...')"},
      {fifty, "INVALID_OBJECT: koid hex must be 32 chars, got 50 (value: '" + fifty + "')"},
      {straddle, "INVALID_OBJECT: koid hex must be 32 chars, got 59 (value: '" + std::string(46, 'c') +
                     "...')"},
      {"0011223344556677889900aabbccddeeff", "INVALID_OBJECT: koid hex must be 32 chars, got 34 "
                                             "(value: '0011223344556677889900aabbccddeeff')"},
      {"00112233445566778899aabbccddeefg", "INVALID_OBJECT: koid hex contains non-hex char"},
      {"0011223344556677 8899aabbccddeeff", "INVALID_OBJECT: koid hex must be 32 chars, got 33 "
                                            "(value: '0011223344556677 8899aabbccddeeff')"},
      {"001122334455667 8899aabbccddeeff", "INVALID_OBJECT: koid hex contains non-hex char"},
      {"0x112233445566778899aabbccddeeff", "INVALID_OBJECT: koid hex contains non-hex char"},
      // 32 bytes but not 32 characters: counted in bytes.
      {"\u00e9" + std::string(30, '0'), "INVALID_OBJECT: koid hex contains non-hex char"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = KOID::from_hex(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidObject);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(Koid, OrdersAndHashesAsUnsignedBytes) {
  auto lo = *KOID::from_hex("7f000000000000000000000000000000");
  auto hi = *KOID::from_hex("80000000000000000000000000000000");
  EXPECT_LT(lo, hi);  // 0x80 sorts after 0x7f (unsigned)
  EXPECT_LT(lo.raw(), hi.raw());
  // The repeated lo must collapse into one entry, which needs equal KOIDs to hash alike.
  std::unordered_set<KOID> set{lo, hi, lo};
  EXPECT_EQ(set.size(), 2u);
  // Against the byte strings' order, over KOIDs that differ in one byte
  // (either word, high bit or not) or several.
  std::mt19937_64 rng(7);
  auto random_koid = [&] {
    KOID k;
    // About one byte in four has its high bit set and the rest are 0, 1 or 2, so signed comparison
    // mistakes show up and equal leading bytes are common.
    for (auto& b : k.bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x80 | rng() : rng() % 3);
    return k;
  };
  for (int i = 0; i < 5000; ++i) {
    const KOID a = random_koid();
    // Half the pairs start as copies and half of all pairs then have one bit flipped, so roughly a
    // quarter stay equal and another quarter differ in a single bit.
    KOID b = rng() % 2 == 0 ? a : random_koid();
    if (rng() % 2 == 0) b.bytes[rng() % KOID::kSize] ^= static_cast<uint8_t>(1u << (rng() % 8));
    ASSERT_EQ(a <=> b, a.raw() <=> b.raw()) << a << " " << b;
    ASSERT_EQ(a == b, a.raw() == b.raw()) << a << " " << b;
    // The two words alone, as searches keep them, order as the bytes do
    // and give the KOID back.
    ASSERT_EQ(std::pair(a.high(), a.low()) <=> std::pair(b.high(), b.low()), a.raw() <=> b.raw()) << a << " " << b;
    ASSERT_EQ(KOID::from_words(a.high(), a.low()), a) << a;
  }
  // The first eight bytes form the high word, most significant byte first, which is what makes
  // comparing words agree with comparing bytes.
  const KOID k = *KOID::from_hex("0102030405060708f0e0d0c0b0a09080");
  EXPECT_EQ(k.high(), 0x0102030405060708u);
  EXPECT_EQ(k.low(), 0xf0e0d0c0b0a09080u);
}

}  // namespace
}  // namespace zelkor::model
