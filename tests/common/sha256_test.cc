#include "common/sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace zelkor::common {
namespace {

std::string hex(const Digest& d) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256(c.input)), c.digest) << c.input;
    Sha256 inc;
    for (char ch : c.input) inc.update(std::string_view(&ch, 1));
    EXPECT_EQ(hex(inc.finish()), c.digest) << c.input;
  }
}

TEST(Sha256, OneShotAgreesWithTheLibraryForEveryShortLength) {
  // Inputs that fit one block take a path of their own where the CPU has SHA
  // instructions; lengths around its limit (55 bytes) and past the block size
  // must all agree with the library's incremental digest.
  std::mt19937_64 rng(7);
  for (size_t len = 0; len <= 130; ++len) {
    for (int round = 0; round < 20; ++round) {
      std::string data(len, '\0');
      for (auto& c : data) c = static_cast<char>(round == 0 ? 0xFF : rng());
      Sha256 library;
      library.update(data);
      ASSERT_EQ(hex(sha256(data)), hex(library.finish())) << "length " << len;
    }
  }
}

TEST(Sha256, Checksum64IsTheLittleEndianPrefix) {
  // SHA-256("abc") begins ba 78 16 bf 8f 01 cf ea.
  EXPECT_EQ(checksum64("abc"), 0xeacf018fbf1678baULL);
}

TEST(Sha256, Checksum64OfTwoPiecesIsThatOfTheirJoin) {
  // Block checksums cover a header and a payload that lie apart; every split,
  // empty pieces included, must give the checksum of the joined bytes.
  std::mt19937_64 rng(3);
  for (size_t len : {0, 1, 19, 20, 55, 56, 63, 64, 65, 127, 128, 200, 16411}) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    for (size_t cut : {size_t{0}, len / 3, len > 20 ? size_t{20} : len, len}) {
      ASSERT_EQ(checksum64(std::string_view(data).substr(0, cut), std::string_view(data).substr(cut)), checksum64(data))
          << "length " << len << " cut " << cut;
    }
  }
}

TEST(Sha256, ManyChecksumsAreEachOnesOwn) {
  // Messages hashed side by side, in batches of every size around the
  // lanes' count, each of its own length and split (lengths around the
  // 64-byte chunk edges and a block's size, so that lanes end at different
  // chunks), must each give the checksum of its joined bytes.
  std::mt19937_64 rng(11);
  const size_t lengths[] = {0, 1, 19, 20, 55, 56, 63, 64, 65, 119, 120, 128, 200, 1000, 16384, 16411, 16470};
  for (size_t count : {0, 1, 3, 4, 5, 15, 16, 17, 31, 33}) {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> data(count);
      std::vector<std::string_view> first(count), second(count);
      for (size_t i = 0; i < count; ++i) {
        const size_t len = round == 0 ? 16384 + rng() % 200 : lengths[rng() % std::size(lengths)];
        data[i].resize(len);
        for (auto& c : data[i]) c = static_cast<char>(rng());
        const size_t cut = std::min<size_t>(len, rng() % 3 == 0 ? rng() % 100 : 20);
        first[i] = std::string_view(data[i]).substr(0, cut);
        second[i] = std::string_view(data[i]).substr(cut);
      }
      std::vector<uint64_t> out(count + 1, 7);
      checksum64_many(first, second, std::span(out).first(count));
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[i], checksum64(data[i])) << "count " << count << " message " << i << " length "
                                                << data[i].size() << " cut " << first[i].size();
      }
      EXPECT_EQ(out[count], 7u) << "written past the answers";
    }
  }
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the hash's block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
  }
}

}  // namespace
}  // namespace zelkor::common
