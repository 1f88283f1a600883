#include "storage/bloom.h"

#include <gtest/gtest.h>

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
