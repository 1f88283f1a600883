// The block fingerprint against its definition computed bit by bit, and the
// key order helpers of the read paths against the standard library's.

#include "storage/base/fingerprint.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/bytes.h"
#include "storage/base/keys.h"
#include "storage/fuzz_iters.h"

namespace zelkor::storage {
namespace {

std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Fingerprint, AnswersAsTheDefinition) {
  if (!fingerprints_available()) GTEST_SKIP() << "no carry-less multiplication on this CPU";
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(7));
  // Lengths around the word and the 16-word run, and a data block's.
  std::vector<size_t> lengths = {0, 1, 7, 8, 9, 15, 16, 17, 127, 128, 129, 135, 136, 255, 256, 257, 16412};
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 3000);
  for (const size_t n : lengths) {
    const std::string data = random_bytes(rng, n);
    for (const uint64_t r : {uint64_t{1}, uint64_t{2}, ~uint64_t{0}, uint64_t{1} << 63, rng(), rng()}) {
      ASSERT_EQ(fingerprint_with_key(data, r), fingerprint_reference(data, r)) << "length " << n << " key " << r;
    }
  }
}

// Each differs from the reference input in one word, in several, in its
// length only (a zero byte added), or in bytes swapped between words: a
// change inside one word is always seen, and none of these was missed.
TEST(Fingerprint, ChangedBytesChangeIt) {
  if (!fingerprints_available()) GTEST_SKIP() << "no carry-less multiplication on this CPU";
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(8));
  const uint64_t rounds = zelkor::testing::fuzz_iters(300);
  for (uint64_t round = 0; round < rounds; ++round) {
    const std::string data = random_bytes(rng, 1 + rng() % 2000);
    const uint64_t base = fingerprint(data);
    std::string changed = data;
    switch (round % 4) {
      case 0:
        changed[rng() % changed.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 1:
        for (int k = 0, n = 2 + static_cast<int>(rng() % 6); k < n; ++k) changed[rng() % changed.size()] ^= 1;
        break;
      case 2:
        changed.push_back('\0');
        break;
      default: {
        const size_t a = rng() % changed.size(), b = rng() % changed.size();
        if (changed[a] == changed[b]) changed[a] ^= 0x40;
        std::swap(changed[a], changed[b]);
        break;
      }
    }
    if (changed == data) continue;
    EXPECT_NE(fingerprint(changed), base) << "round " << round;
  }
}

// The key helpers against std::string_view's comparison, over keys that
// share long prefixes and differ around the 8-byte words and the 64-byte
// switch to memcmp.
TEST(StorageKeys, CompareAsTheLibrary) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(9));
  const char alphabet[] = {'\0', '\x01', 'a', '\x7f', '\x80', '\xff'};
  auto random_key = [&](const std::string& stem) {
    std::string k = stem.substr(0, rng() % (stem.size() + 1));
    for (size_t n = rng() % 4; n > 0; --n) k.push_back(alphabet[rng() % sizeof(alphabet)]);
    return k;
  };
  std::string into;
  for (int round = 0; round < 20000; ++round) {
    const std::string stem = random_bytes(rng, rng() % 80);
    const std::string a = random_key(stem), b = random_key(stem);
    const int expected = common::BytesView(a).compare(b);
    const int sign = expected < 0 ? -1 : (expected > 0 ? 1 : 0);
    ASSERT_EQ(compare_keys(a, b), sign) << common::to_hex(a) << " vs " << common::to_hex(b);
    ASSERT_EQ(keys_equal(a, b), a == b);
    assign_key(into, a);
    ASSERT_EQ(into, a);
  }
}

}  // namespace
}  // namespace zelkor::storage
