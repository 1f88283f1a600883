/*
 * Checks the bitset in its writable and read-only forms, and the mapping of range bounds. The
 * read-only tests lay out bytes by hand, a little-endian max value followed by 64-bit words, and
 * open them. The writable tests make random edits beside a std::set, convert the result with
 * ReadOnlyBitSet::from and compare the two. The max value is exclusive, so a set of max value 70
 * holds elements 0 to 69 and takes two words.
 */
#include "quarlen/common/bitset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "quarlen/common/bounds_range.h"

namespace zelkor::quarlen {
namespace {

// Keeps the order in which for_each yields, so comparing the result with a sorted vector checks
// order as well as membership.
std::vector<uint32_t> elements(const ReadOnlyBitSet& s) {
  std::vector<uint32_t> out;
  s.for_each([&](uint32_t e) { out.push_back(e); });
  return out;
}

// Does not check that the word count fits max_value, which lets the tests below build mismatched
// inputs.
std::string serialized(uint32_t max_value, const std::vector<uint64_t>& words) {
  std::string out;
  common::put_u32_le(out, max_value);
  for (uint64_t w : words) common::put_u64_le(out, w);
  return out;
}

TEST(ReadOnlyBitSetTest, EmptySetIsFourBytes) {
  auto s = ReadOnlyBitSet::open(SharedBytes(serialized(0, {})));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->max_value(), 0u);
  EXPECT_TRUE(elements(*s).empty());
  EXPECT_EQ(s->len(), 0u);
}

TEST(ReadOnlyBitSetTest, BitsAtMaxValueAndAboveAreNotYielded) {
  // max_value 70: two words; bit 70 (word 1, bit 6) lies past the end.
  auto s = ReadOnlyBitSet::open(SharedBytes(serialized(70, {0b101, (uint64_t{1} << 6) | 0b10})));
  ASSERT_TRUE(s);
  // Word 0 holds bits 0 and 2; word 1 holds bit 1, which is 64 + 1 = 65, and bit 6, which is 70
  // and is dropped.
  EXPECT_EQ(elements(*s), (std::vector<uint32_t>{0, 2, 65}));
  EXPECT_TRUE(s->contains(65));
  EXPECT_FALSE(s->contains(70));
  EXPECT_FALSE(s->contains(1000));
  std::vector<uint32_t> tiny_lens;
  // Tiny sets are the raw words without the cut at max_value, so the second one counts 2 although
  // only 65 is yielded from it.
  s->iter_tinysets([&](TinySet t) { tiny_lens.push_back(t.len()); });
  EXPECT_EQ(tiny_lens, (std::vector<uint32_t>{2, 2}));
}

TEST(ReadOnlyBitSetTest, MalformedBytesAreRefused) {
  struct Row {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // The size needed is max_value / 64 rounded up, times 8: 70 gives 2 words, while 64 fits exactly
  // in 1. For UINT32_MAX, adding 63 in 32 bits would wrap to 62 and ask for 0 words, which the
  // empty payload would satisfy, so the rounding must not overflow.
  const std::vector<Row> rows = {
      {"under 4 bytes", std::string("\x01\x00", 2), "bitset of 2 bytes lacks its 4-byte max value"},
      {"one word too few", serialized(70, {1}), "bitset of max value 70 needs 16 word bytes, found 8"},
      {"one word too many", serialized(64, {1, 2}), "bitset of max value 64 needs 8 word bytes, found 16"},
      {"not a multiple of 8", serialized(1, {}) + "abc", "bitset of max value 1 needs 8 word bytes, found 3"},
      {"huge max value", serialized(UINT32_MAX, {}),
       "bitset of max value 4294967295 needs 536870912 word bytes, found 0"},
  };
  for (const Row& r : rows) {
    auto s = ReadOnlyBitSet::open(SharedBytes(r.bytes));
    ASSERT_FALSE(s) << r.what;
    EXPECT_EQ(s.error().kind(), IoErrorKind::InvalidData) << r.what;
    EXPECT_EQ(s.error().message(), r.message) << r.what;
  }
}

// BitSet and ReadOnlyBitSet against a std::set model.
TEST(BitSetTest, AgreesWithAModel) {
  std::mt19937 rng(5);
  // The sizes sit on both sides of the 64-bit word edge. Zero cannot be listed here, because the
  // modulo below would divide by it.
  for (uint32_t max_value : {1u, 63u, 64u, 65u, 130u, 1000u}) {
    BitSet set = BitSet::with_max_value(max_value);
    std::set<uint32_t> model;
    for (int i = 0; i < 500; ++i) {
      uint32_t e = rng() % max_value;
      // Two edits in three insert, so the set fills up while repeated inserts and removals of
      // absent elements still occur. Neither may change the length.
      if (rng() % 3) {
        set.insert(e);
        model.insert(e);
      } else {
        set.remove(e);
        model.erase(e);
      }
      ASSERT_EQ(set.len(), model.size());
    }
    ReadOnlyBitSet ro = ReadOnlyBitSet::from(set);
    EXPECT_EQ(elements(ro), std::vector<uint32_t>(model.begin(), model.end()));
    EXPECT_EQ(ro.len(), model.size());
    for (uint32_t e = 0; e < max_value; ++e) ASSERT_EQ(ro.contains(e), model.count(e) == 1);

    // Intersection with itself keeps everything; with the model's half, the half.
    auto same = intersect_bitsets(ro, ro);
    ASSERT_TRUE(same);
    EXPECT_EQ(elements(*same), elements(ro));
    BitSet evens = BitSet::with_max_value(max_value);
    for (uint32_t e = 0; e < max_value; e += 2) evens.insert(e);
    auto both = intersect_bitsets(ro, ReadOnlyBitSet::from(evens));
    ASSERT_TRUE(both);
    std::vector<uint32_t> want;
    for (uint32_t e : model)
      if (e % 2 == 0) want.push_back(e);
    EXPECT_EQ(elements(*both), want);
    // The in-place path must agree with intersect_bitsets, including a length that is brought up
    // to date after the words are masked.
    BitSet updated = BitSet::from(ro);
    updated.intersect_update(ReadOnlyBitSet::from(evens));
    EXPECT_EQ(updated.len(), want.size());
  }
}

TEST(BitSetTest, FullSetMasksTheLastWord) {
  BitSet full = BitSet::with_max_value_and_full(70);
  EXPECT_EQ(full.len(), 70u);
  EXPECT_EQ(full.num_words(), 2u);
  // Elements 64 to 69 are the low 6 bits of word 1, so the word is 63 and no bit at or past 70 is
  // set.
  EXPECT_EQ(full.word(1), (uint64_t{1} << 6) - 1);
  BytesWriter out;
  ASSERT_TRUE(full.serialize(out));
  EXPECT_EQ(out.bytes().size(), 4u + 16u);
  EXPECT_EQ(BitSet::with_max_value_and_full(64).word(0), ~uint64_t{0});
  EXPECT_EQ(BitSet::with_max_value(0).num_words(), 0u);
}

// Both sets take one word, so comparing word counts would not tell them apart; the max values
// themselves must match.
TEST(BitSetTest, IntersectingDifferentSetsIsRefused) {
  auto a = ReadOnlyBitSet::from(BitSet::with_max_value(64));
  auto b = ReadOnlyBitSet::from(BitSet::with_max_value(63));
  auto r = intersect_bitsets(a, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
}

TEST(BoundsRangeTest, MappingKeepsEachBoundsKind) {
  BoundsRange<int> r(Bound<int>::included(3), Bound<int>::excluded(9));
  auto m = r.map_bound([](int v) { return std::to_string(v * 2); });
  EXPECT_EQ(m.lower_bound, Bound<std::string>::included("6"));
  EXPECT_EQ(m.upper_bound, Bound<std::string>::excluded("18"));
  BoundsRange<int> open(Bound<int>::unbounded(), Bound<int>::included(1));
  EXPECT_TRUE(open.map_bound([](int v) { return v + 1; }).lower_bound.is_unbounded());

  using E = std::expected<int, std::string>;
  auto ok = r.map_bound_res([](int v) -> E { return v + 1; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->upper_bound, Bound<int>::excluded(10));
  // The lower bound 3 passes and the upper bound 9 fails, so the callback's error has to come back
  // unchanged in place of a range.
  auto bad = r.map_bound_res([](int v) -> E {
    if (v > 5) return std::unexpected("too big " + std::to_string(v));
    return v;
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "too big 9");
}

}  // namespace
}  // namespace zelkor::quarlen
