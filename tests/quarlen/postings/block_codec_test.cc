/*
 * Checks the codecs that pack blocks of 128 values at a fixed bit width, by hand-computed bytes
 * and by comparing implementations. Blocks go through pack(), which also watches for writes past
 * the end, and are then read back with the codecs that codecs() lists. The scalar codec's bytes
 * serve as the reference for the others. The strict-delta tests first turn increasing ids into
 * deltas against strict_base, and unpack_strict must restore the ids from the same width and base.
 */
#include "quarlen/postings/block_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zelkor::quarlen::postings {
namespace {

// vector_codec() may be null, so the list holds one or two codecs and the loops over it also work
// where there is no vector path.
std::vector<const BlockCodec*> codecs() {
  std::vector<const BlockCodec*> all{&scalar_codec()};
  if (vector_codec()) all.push_back(vector_codec());
  return all;
}

std::vector<uint8_t> pack(const BlockCodec& c, const BlockValues& v, uint8_t width) {
  // Sixteen bytes is one row of four 32-bit lanes, so a codec that stores one row too many changes
  // the guard.
  std::vector<uint8_t> out(packed_len(width) + 16, 0xEE);  // a guard past the end
  c.pack(v.data(), width, out.data());
  for (size_t i = packed_len(width); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past the block";
  out.resize(packed_len(width));
  return out;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened first because it would otherwise promote to int, and shifting a value
  // of 128 or more by 24 reaches the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

TEST(BlockCodecTest, WidthThreeLayout) {
  BlockValues v{};
  v[0] = 5;   // lane 0, slot 0: bits 0..2 of word 0
  v[1] = 3;   // lane 1, slot 0
  v[4] = 6;   // lane 0, slot 1: bits 3..5
  v[40] = 7;  // lane 0, slot 10: bits 30..31 of word 0, bit 0 of word 1
  for (const BlockCodec* c : codecs()) {
    const auto bytes = pack(*c, v, 3);
    ASSERT_EQ(bytes.size(), 48u) << c->name;
    // The 7 in slot 10 starts at bit 30, so its two low bits stay here as 3 << 30. Its third bit
    // goes to lane 0's next word, which lies at byte 16 because the four lanes' words alternate.
    EXPECT_EQ(le32(bytes, 0), 5u | 6u << 3 | 3u << 30) << c->name;
    EXPECT_EQ(le32(bytes, 4), 3u) << c->name;
    EXPECT_EQ(le32(bytes, 16), 1u) << c->name;
    for (size_t at : {8u, 12u, 20u, 24u, 28u, 32u, 36u, 40u, 44u}) EXPECT_EQ(le32(bytes, at), 0u) << at;
  }
}

TEST(BlockCodecTest, BitWidthIsOfTheLargestValue) {
  BlockValues v{};
  EXPECT_EQ(bit_width(v.data()), 0);
  v[77] = 1;
  EXPECT_EQ(bit_width(v.data()), 1);
  v[3] = 0x10000;
  EXPECT_EQ(bit_width(v.data()), 17);
  v[127] = 0x80000000u;
  EXPECT_EQ(bit_width(v.data()), 32);
}

// Every width, random values: the paths write the same bytes and each
// reads the other's.
TEST(BlockCodecTest, ScalarAndVectorAgreeAtEveryWidth) {
  std::mt19937 rng(11);
  for (int width = 0; width <= 32; ++width) {
    for (int round = 0; round < 20; ++round) {
      BlockValues v;
      // Shifting a 32-bit one by 32 is undefined, so width 32 takes its mask directly.
      const uint32_t mask = width == 32 ? UINT32_MAX : (uint32_t{1} << width) - 1;
      for (auto& x : v) x = rng() & mask;
      // Setting the top bit of one value makes the block need exactly this width; random values
      // alone might all fit in fewer bits.
      if (width > 0) v[rng() % 128] |= uint32_t{1} << (width - 1);
      ASSERT_EQ(bit_width(v.data()), width);
      const auto reference = pack(scalar_codec(), v, static_cast<uint8_t>(width));
      for (const BlockCodec* c : codecs()) {
        EXPECT_EQ(pack(*c, v, static_cast<uint8_t>(width)), reference) << c->name << " width " << width;
        for (const BlockCodec* d : codecs()) {
          BlockValues back;
          // The fill shows slots that unpack leaves unwritten, which matters most at width 0,
          // where no input bytes exist and zeros must still be stored.
          back.fill(0xDEADBEEF);
          d->unpack(reference.data(), static_cast<uint8_t>(width), back.data());
          EXPECT_EQ(back, v) << d->name << " width " << width;
        }
      }
    }
  }
}

TEST(BlockCodecTest, StrictDeltasAcrossBlocks) {
  struct Case {
    const char* name;
    std::optional<uint32_t> prev;
    uint32_t first;
    uint32_t step;  // gap between consecutive ids
    uint8_t width;
  };
  // Strict deltas store the gap less one: 403 after 400 gives 2, which takes 2 bits, and 128 after
  // 127 gives 0, which takes none. With no previous document, a first id of 5 is stored as 5, in 3
  // bits.
  const Case cases[] = {
      {"first block from document 0", std::nullopt, 0, 1, 0},
      {"first block from document 5", std::nullopt, 5, 1, 3},
      {"consecutive after a block", 127, 128, 1, 0},
      {"gaps of 3 after a block", 400, 403, 3, 2},
      {"large gaps", 10, 1000, 1 << 20, 20},
  };
  for (const auto& c : cases) {
    BlockValues ids;
    for (size_t i = 0; i < kBlockLen; ++i) ids[i] = c.first + static_cast<uint32_t>(i) * c.step;
    BlockValues deltas;
    const uint32_t base = strict_base(c.prev);
    EXPECT_EQ(strict_deltas(ids.data(), base, deltas.data()), c.width) << c.name;
    const auto bytes = pack(scalar_codec(), deltas, c.width);
    EXPECT_EQ(bytes.size(), 16u * c.width) << c.name;
    for (const BlockCodec* codec : codecs()) {
      BlockValues back{};
      codec->unpack_strict(bytes.data(), c.width, base, back.data());
      EXPECT_EQ(back, ids) << codec->name << ": " << c.name;
    }
  }
}

TEST(BlockCodecTest, StrictDeltasOfRandomIds) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::optional<uint32_t> prev;
    if (rng() % 2) prev = rng() % 100000;
    uint32_t id = prev ? *prev + 1 + rng() % 50 : rng() % 50;
    const uint32_t spread = 1u << (rng() % 20);
    BlockValues ids;
    for (auto& x : ids) {
      x = id;
      id += 1 + rng() % spread;
    }
    BlockValues deltas;
    const uint8_t width = strict_deltas(ids.data(), strict_base(prev), deltas.data());
    const auto bytes = pack(block_codec(), deltas, width);
    for (const BlockCodec* codec : codecs()) {
      BlockValues back{};
      codec->unpack_strict(bytes.data(), width, strict_base(prev), back.data());
      ASSERT_EQ(back, ids) << codec->name;
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::postings
