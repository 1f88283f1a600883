// Random and mutated bytes for the VInt and string decoders: nothing may
// crash or read outside the input, a failed read consumes nothing, and what
// decodes re-encodes to a code that decodes to the same value. Bounded by
// default; ZELKOR_FUZZ_ITERS raises the count and ZELKOR_FUZZ_SEED varies
// the inputs.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarlen/common/binary.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen {
namespace {

std::vector<uint8_t> random_input(std::mt19937_64& rng) {
  // Mostly valid codes and strings, then a few bytes flipped, cut or added.
  BytesWriter w;
  for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
    if (rng() % 2) {
      EXPECT_TRUE(VInt{rng() >> (rng() % 64)}.serialize(w));
    } else {
      std::string s(rng() % 8, static_cast<char>('a' + rng() % 26));
      EXPECT_TRUE(serialize(s, w));
    }
  }
  std::vector<uint8_t> bytes = w.bytes();
  for (int m = static_cast<int>(rng() % 4); m > 0; --m) {
    switch (rng() % 3) {
      case 0:
        if (!bytes.empty()) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!bytes.empty()) bytes.resize(rng() % bytes.size());
        break;
      default:
        bytes.push_back(static_cast<uint8_t>(rng()));
    }
  }
  return bytes;
}

TEST(BinaryFuzzTest, VIntDecoding) {
  std::mt19937_64 rng(testing::fuzz_seed(0x5eed23));
  const uint64_t iters = testing::fuzz_iters(3000);
  for (uint64_t i = 0; i < iters; ++i) {
    std::vector<uint8_t> input = random_input(rng);
    std::span<const uint8_t> in(input);
    while (!in.empty()) {
      const size_t before = in.size();
      auto v = VInt::deserialize(in);
      if (!v) {
        ASSERT_EQ(in.size(), before);
        break;
      }
      const size_t used = before - in.size();
      ASSERT_GE(used, 1u);
      ASSERT_LE(used, VInt::kMaxBytes);
      std::vector<uint8_t> again;
      v->serialize_into_vec(again);
      ASSERT_LE(again.size(), used);
      std::span<const uint8_t> back(again);
      ASSERT_EQ(VInt::deserialize(back).value().val, v->val);

      auto small = read_vint_u32(std::span(input).subspan(input.size() - before));
      if (small) {
        ASSERT_EQ(small->first, v->val);
        ASSERT_EQ(small->second, used);
      }
    }
  }
}

TEST(BinaryFuzzTest, StringDecoding) {
  std::mt19937_64 rng(testing::fuzz_seed(0x57123));
  const uint64_t iters = testing::fuzz_iters(3000);
  for (uint64_t i = 0; i < iters; ++i) {
    std::vector<uint8_t> input = random_input(rng);
    SharedBytes in(input);
    while (in.len() > 0) {
      const size_t before = in.len();
      auto s = deserialize<std::string>(in);
      if (!s) {
        ASSERT_EQ(in.len(), before);
        break;
      }
      // A mutated length code may be longer than needed, never shorter.
      ASSERT_GE(before - in.len(), BinarySerializable<std::string>::num_bytes(*s));
      BytesWriter w;
      ASSERT_TRUE(serialize(*s, w));
      SharedBytes again(w.bytes());
      ASSERT_EQ(deserialize<std::string>(again).value(), *s);
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen
