#include "storage/bloom_digest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace zelkor::storage {
namespace {

TEST(BloomDigest, KnownDigest) {
  // SHA-256("abc") begins ba7816bf 8f01cfea 414140de 5dae2223.
  const BloomHashes h = bloom_hashes_direct("abc");
  EXPECT_EQ(h.h1, 0xeacf018fbf1678baULL);
  EXPECT_EQ(h.h2, 0x2322ae5dde404141ULL);
}

// Every length up to several blocks, so that each padding case is met: the
// marker and length in the last block, the length spilling into one more
// block (56..63 bytes past a block boundary), and whole blocks before the tail.
TEST(BloomDigest, EqualsTheGeneralDigestAtEveryLength) {
  std::mt19937_64 rng(11);
  for (size_t len = 0; len <= 300; ++len) {
    for (int round = 0; round < 4; ++round) {
      std::string key(len, '\0');
      for (auto& c : key) c = static_cast<char>(rng());
      const BloomHashes want = bloom_hashes(key);
      const BloomHashes got = bloom_hashes_direct(key);
      ASSERT_EQ(got.h1, want.h1) << "length " << len;
      ASSERT_EQ(got.h2, want.h2) << "length " << len;
    }
  }
  const BloomHashes empty = bloom_hashes_direct(std::string_view());
  EXPECT_EQ(empty.h1, bloom_hashes("").h1);
  EXPECT_EQ(empty.h2, bloom_hashes("").h2);
}

}  // namespace
}  // namespace zelkor::storage
