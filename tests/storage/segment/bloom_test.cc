#include "storage/segment/bloom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/sha256.h"

namespace zelkor::storage {
namespace {

TEST(Bloom, HashesAreTheDigestHalves) {
  const common::Digest d = common::sha256("key");
  const BloomHashes h = bloom_hashes("key");
  EXPECT_EQ(h.h1, common::get_u64_le(reinterpret_cast<const char*>(d.data())));
  EXPECT_EQ(h.h2, common::get_u64_le(reinterpret_cast<const char*>(d.data()) + 8));
}

TEST(Bloom, ProbeSumDoesNotWrapAt64Bits) {
  const BloomHashes h{UINT64_MAX, UINT64_MAX};
  // Exact: (2^64 - 1) * (1 + i) mod 10. 2^64 - 1 = 18446744073709551615.
  EXPECT_EQ(bloom_probe(h, 0, 10), 5u);
  EXPECT_EQ(bloom_probe(h, 1, 10), 0u);  // 36893488147419103230: a wrapped sum gives 4
  EXPECT_EQ(bloom_probe(h, 2, 10), 5u);
  EXPECT_EQ(bloom_probe(h, 3, 10), 0u);
}

TEST(Bloom, BitsAreCountedFromTheLeastSignificantBit) {
  // Probes 9, 9+1, 9+2, 9+3 of a 16-bit filter: bits 9..12 of byte 1.
  BloomBuilder b(16);
  b.add(BloomHashes{9, 1});
  EXPECT_EQ(b.bytes(), std::string("\x00\x1e", 2));
  EXPECT_TRUE(bloom_may_contain(b.bytes(), 16, BloomHashes{9, 1}));
  EXPECT_TRUE(bloom_may_contain(b.bytes(), 16, BloomHashes{12, 0}));   // 12 four times
  EXPECT_FALSE(bloom_may_contain(b.bytes(), 16, BloomHashes{10, 1}));  // 10..13: bit 13 clear
}

TEST(Bloom, BuilderAndLookupSetAndTestExactlyTheProbeBits) {
  // Every probe the filter touches must be bloom_probe's bit, also for sums
  // past 2^64 and for large filters.
  std::mt19937_64 rng(7);
  for (uint32_t m : {1u, 7u, 64u, 1000003u, 50000017u}) {
    const bool small = m <= 1000003u;
    // A large filter is allocated once and cleared after each round.
    std::string sparse(small ? 0 : (uint64_t{m} + 7) / 8, '\0');
    for (int round = 0; round < 200; ++round) {
      BloomHashes h{rng(), rng()};
      if (round == 0) h = {UINT64_MAX, UINT64_MAX};
      if (round == 1) h = {UINT64_MAX - 1, UINT64_MAX / 3};
      std::vector<uint64_t> want;
      for (int i = 0; i < kBloomProbes; ++i) want.push_back(bloom_probe(h, i, m));
      auto set_bits = [&](std::string& bits) {
        for (uint64_t bit : want) bits[bit / 8] = static_cast<char>(bits[bit / 8] | (1 << (bit % 8)));
      };
      if (small) {
        BloomBuilder b(m);
        b.add(h);
        std::string expect((uint64_t{m} + 7) / 8, '\0');
        set_bits(expect);
        ASSERT_EQ(b.bytes(), expect) << "m " << m << " round " << round;
        ASSERT_TRUE(bloom_may_contain(b.bytes(), m, h));
        continue;
      }
      // Only the probe bits set: the lookup must find all of them, and fail
      // once the last one (when no other probe shares it) is cleared.
      set_bits(sparse);
      ASSERT_TRUE(bloom_may_contain(sparse, m, h)) << "m " << m << " round " << round;
      const uint64_t last = want.back();
      if (std::count(want.begin(), want.end(), last) == 1) {
        sparse[last / 8] = static_cast<char>(sparse[last / 8] & ~(1 << (last % 8)));
        ASSERT_FALSE(bloom_may_contain(sparse, m, h)) << "m " << m << " round " << round;
      }
      for (uint64_t bit : want) sparse[bit / 8] = '\0';
    }
  }
}

TEST(Bloom, NoFalseNegativesAndFewFalsePositives) {
  constexpr int kKeys = 2000;
  BloomBuilder b(kKeys * kBloomBitsPerEntry);
  for (int i = 0; i < kKeys; ++i) b.add("present/" + std::to_string(i));
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(bloom_may_contain(b.bytes(), b.bit_count(), bloom_hashes("present/" + std::to_string(i))));
  }
  int false_positives = 0;
  for (int i = 0; i < 20000; ++i) {
    false_positives += bloom_may_contain(b.bytes(), b.bit_count(), bloom_hashes("absent/" + std::to_string(i)));
  }
  // Four probes at ten bits per key: about 1.2%.
  EXPECT_LT(false_positives, 20000 * 3 / 100);
}

TEST(Bloom, AnEmptyFilterHoldsNothing) {
  EXPECT_FALSE(bloom_may_contain("", 0, bloom_hashes("x")));
  // A bit array shorter than m claims nothing rather than reading past it.
  EXPECT_FALSE(bloom_may_contain("\xff", 64, BloomHashes{0, 0}));
}

}  // namespace
}  // namespace zelkor::storage
