/*
 * Checks the bytes and the lookups of the term info store, alone and inside a dictionary file.
 * Tests on intact bytes build a list of infos, write it with store_bytes, reopen it and compare
 * the info at an ordinal with the list entry at that index. The infos must chain, each range
 * starting where the one before ends, because the store keeps ends and takes a start from the term
 * before. Other tests damage single header bytes or cut a finished dictionary into its parts.
 */
#include "quarlen/termdict/term_info_store.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarlen/fst/fst.h"
#include "quarlen/termdict/termdict_builder.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::termdict {
namespace {

TermInfo ti(uint32_t doc_freq, uint64_t ps, uint64_t pe, uint64_t qs, uint64_t qe) {
  return TermInfo{doc_freq, {ps, pe}, {qs, qe}};
}

std::vector<uint8_t> store_bytes(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter w;
  for (const auto& i : infos) w.write_term_info(i);
  BytesWriter out;
  auto n = w.serialize(out);
  EXPECT_TRUE(n);
  EXPECT_EQ(*n, out.bytes().size());
  return out.bytes();
}

TermInfoStore open(const std::vector<uint8_t>& bytes) {
  auto s = TermInfoStore::open(SharedBytes(bytes));
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(*s);
}

TEST(TermInfoStoreTest, ThreeTermExampleBytes) {
  const std::vector<TermInfo> infos = {ti(5, 0, 40, 0, 12), ti(2, 40, 52, 12, 16), ti(1, 52, 55, 16, 17)};
  const auto bytes = store_bytes(infos);
  // The header takes 8 + 4 + 12 + 12 + 3 = 39 bytes and holds the first doc_freq and both starts.
  // A term then adds its two ends and the doc_freq of its successor, if it has one: 6 + 5 + 2 = 13
  // bits for terms 0 and 1, 11 for term 2, so 37 bits in 5 bytes. Fields fill from the low bit:
  // 0x28 is 40 in six bits, topped by the two low zero bits of 12.
  const std::vector<uint8_t> want = {
      39, 0, 0, 0, 0, 0, 0, 0,  // headers length
      3,  0, 0, 0, 0, 0, 0, 0,  // terms
      0,  0, 0, 0, 0, 0, 0, 0,  // data offset
      5,  0, 0, 0,              // doc_freq
      0,  0, 0, 0, 0, 0, 0, 0, 0x28, 0, 0, 0,  // postings 0, length 40
      0,  0, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0, 0,  // positions 0, length 12
      2,  6, 5,                                // D, P, Q
      0x28, 0x93, 0x86, 0xDD, 0x11,            // 40 12 2 | 52 16 1 | 55 17 in 37 bits
  };
  EXPECT_EQ(bytes, want);
  auto store = open(bytes);
  EXPECT_EQ(store.num_terms(), 3u);
  for (size_t i = 0; i < infos.size(); ++i) EXPECT_EQ(*store.get(i), infos[i]) << i;
}

// Random infos whose ranges touch, as the store needs. About a third of the doc_freqs are drawn
// from all 32 bits to force wide fields, the others lie in 1 to 100; a range may come out empty.
std::vector<TermInfo> chain(size_t n, std::mt19937_64& rng, bool positions, uint64_t start = 0) {
  std::vector<TermInfo> out;
  uint64_t p = start, q = 0;
  for (size_t i = 0; i < n; ++i) {
    TermInfo t;
    t.doc_freq = static_cast<uint32_t>(rng() % 3 == 0 ? rng() : rng() % 100 + 1);
    t.postings_range = {p, p + rng() % 5000};
    p = t.postings_range.end;
    if (positions) {
      t.positions_range = {q, q + rng() % 9000};
      q = t.positions_range.end;
    }
    out.push_back(t);
  }
  return out;
}

TEST(TermInfoStoreTest, BlocksOf256) {
  std::mt19937_64 rng(3);
  struct Case {
    size_t terms;
    size_t headers;
  };
  // The 257th term opens a second header, and no terms means no header. Four headers take 156
  // bytes, so the low byte of the headers length is enough to compare.
  for (auto [terms, headers] : {Case{0, 0}, Case{1, 1}, Case{256, 1}, Case{257, 2}, Case{1000, 4}}) {
    const auto infos = chain(terms, rng, terms % 2 == 0);
    const auto bytes = store_bytes(infos);
    EXPECT_EQ(bytes[0], headers * 39) << terms;
    auto store = open(bytes);
    ASSERT_EQ(store.num_terms(), terms);
    for (size_t i = 0; i < terms; ++i) ASSERT_EQ(*store.get(i), infos[i]) << terms << " term " << i;
    EXPECT_TRUE(store.get(terms).error().is<QuarlenError::InvalidArgument>());
  }
}

TEST(TermInfoStoreTest, SingleTermBlockAndNarrowBlocks) {
  // 257 terms: block 1 holds one term, its data only the two end fields.
  std::vector<TermInfo> infos;
  // Block 0 spans postings 0 to 768; block 1 starts at 768 and its single end, 771, is stored as
  // 3.
  for (uint32_t i = 0; i < 257; ++i) infos.push_back(ti(1, i * 3, i * 3 + 3, 0, 0));
  const auto bytes = store_bytes(infos);
  const size_t header1 = 16 + 39;
  // doc_freqs all 1: D = 1 in block 0; P = width(768) = 10; Q = 0.
  EXPECT_EQ(bytes[16 + 36], 1);
  EXPECT_EQ(bytes[16 + 37], 10);
  EXPECT_EQ(bytes[16 + 38], 0);
  // Block 1: one term, D = 0, P = width(3) = 2, Q = 0: one data byte.
  EXPECT_EQ(bytes[header1 + 36], 0);
  EXPECT_EQ(bytes[header1 + 37], 2);
  EXPECT_EQ(bytes[header1 + 38], 0);
  // The last term of a block has no successor whose doc_freq it would carry, so 255 terms take 1 +
  // 10 bits and one takes 10: 2815 bits, 352 bytes. Block 1 begins on a fresh byte.
  const size_t block0_bits = 255 * 11 + 10;
  EXPECT_EQ(bytes.size(), 16 + 78 + (block0_bits + 7) / 8 + 1);
  auto store = open(bytes);
  EXPECT_EQ(*store.get(256), infos[256]);
  EXPECT_EQ(*store.get(255), infos[255]);
}

TEST(TermInfoStoreTest, OffsetsAbove2To56TakeWholeWords) {
  const uint64_t big = uint64_t{1} << 57;
  // Ends are stored relative to the block's start, which has 8 bytes in the header, so these pack
  // as 10 and 20 however large the offsets are.
  const std::vector<TermInfo> infos = {ti(1, big, big + 10, 0, 0), ti(2, big + 10, big + 20, 0, 0)};
  auto store = open(store_bytes(infos));
  EXPECT_EQ(*store.get(1), infos[1]);
  // A span above 2^56 inside one block gets width 64.
  const std::vector<TermInfo> wide = {ti(1, 0, 10, 0, 0), ti(3, 10, big, 0, 7), ti(1, big, big + 1, 7, 9)};
  const auto bytes = store_bytes(wide);
  // The last end, 2^57 + 1, would fit 58 bits, yet the width is 64.
  EXPECT_EQ(bytes[16 + 37], 64);
  auto s2 = open(bytes);
  for (size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(*s2.get(i), wide[i]);
}

TEST(TermInfoStoreTest, RandomStoresDecodeToTheModel) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(17));
  for (int round = 0; round < 30; ++round) {
    // The start is 0 or below 2^54, so fewer than 800 ranges under 5000 cannot overflow it.
    const auto infos = chain(rng() % 800, rng, rng() % 2, rng() % 2 ? 0 : rng() >> 10);
    auto store = open(store_bytes(infos));
    for (size_t i = 0; i < infos.size(); ++i) ASSERT_EQ(*store.get(i), infos[i]) << round << " " << i;
  }
}

TEST(TermInfoStoreTest, DamagedHeadersAreRefused) {
  std::mt19937_64 rng(9);
  // 300 terms make two blocks, so that a header other than the first can be damaged too.
  const auto good = store_bytes(chain(300, rng, true));
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // Numbers are little-endian: 0x10 at byte 9 turns 300 (0x012C) into 0x102C, 4140 terms, which
  // would need 17 headers instead of two. Byte 1 turns the headers length 78 into 0x404E, 16462.
  const Case cases[] = {
      {"term count beyond the headers", 9, 0x10},
      {"headers length beyond the bytes", 1, 0x40},
      {"doc_freq width above 32", 16 + 36, 40},
      {"postings width above 64", 16 + 37, 65},
      {"block offset past the data", 16 + 39 + 6, 0x7f},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    bytes[c.at] = c.value;
    auto store = TermInfoStore::open(SharedBytes(bytes));
    if (!store) {
      EXPECT_TRUE(store.error().is<DataCorruption>()) << c.name;
      continue;
    }
    // Damage may be found at open or not before a get; both count. Every ordinal is tried because
    // a bad second header concerns ordinals from 256 on.
    bool refused = false;
    for (uint64_t i = 0; i < store->num_terms(); ++i) {
      auto r = store->get(i);
      if (!r) {
        EXPECT_TRUE(r.error().is<DataCorruption>()) << c.name;
        refused = true;
      }
    }
    EXPECT_TRUE(refused) << c.name;
  }
  EXPECT_FALSE(TermInfoStore::open(SharedBytes(std::vector<uint8_t>(15, 0))));
}

// Mutated stores either open and answer every ordinal (a value or an
// error) without reading outside their bytes, or are refused.
TEST(TermInfoStoreTest, MutationRun) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(23));
  const auto good = store_bytes(chain(600, rng, true));
  const uint64_t iters = zelkor::testing::fuzz_iters(3000);
  for (uint64_t it = 0; it < iters; ++it) {
    auto bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // XOR with 1 to 255 is sure to change the byte it hits, unlike a random overwrite.
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
    auto store = TermInfoStore::open(SharedBytes(bytes));
    if (!store) continue;
    for (int probe = 0; probe < 8 && store->num_terms() > 0; ++probe) {
      // A damaged count may be huge, so ordinals are drawn below 2^20; the loop's test for zero
      // terms keeps the modulo from dividing by 0.
      auto r = store->get(rng() % std::min<uint64_t>(store->num_terms(), 1 << 20));
      if (r) {
        EXPECT_LE(r->postings_range.start, r->postings_range.end);
      }
    }
  }
}

TEST(TermDictionaryBuilderTest, FstThenStoreThenTrailers) {
  BytesWriter out;
  auto b = *TermDictionaryBuilder::create(out);
  const std::vector<std::string> keys = {"apple", "banana", "cherry"};
  const std::vector<TermInfo> infos = {ti(5, 0, 40, 0, 12), ti(2, 40, 52, 12, 16), ti(1, 52, 55, 16, 17)};
  // The key goes in before its value, and the keys ascend, so a key's ordinal is its index here.
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(b.insert_key(keys[i]));
    b.insert_value(infos[i]);
  }
  ASSERT_TRUE(std::move(b).finish());
  const auto& bytes = out.bytes();
  ASSERT_GT(bytes.size(), 16u);
  const uint8_t* end = bytes.data() + bytes.size();
  EXPECT_EQ(std::vector<uint8_t>(end - 8, end), (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));
  uint64_t store_len = 0;
  for (int i = 0; i < 8; ++i) store_len |= uint64_t{end[-16 + i]} << (8 * i);
  EXPECT_EQ(store_len, 16u + 39 + 5);
  // The trailers give the store's length but not the FST's, which is what remains after the 16
  // trailer bytes and the 60 of the store.
  const size_t fst_len = bytes.size() - 16 - store_len;
  auto fst = fst::Fst::open(SharedBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + fst_len)));
  ASSERT_TRUE(fst);
  auto store = open(std::vector<uint8_t>(bytes.begin() + fst_len, bytes.begin() + fst_len + store_len));
  for (size_t i = 0; i < keys.size(); ++i) {
    auto ord = fst->get(keys[i]);
    ASSERT_TRUE(ord && *ord);
    EXPECT_EQ(**ord, i);
    EXPECT_EQ(*store.get(**ord), infos[i]);
  }
}

TEST(TermDictionaryBuilderTest, EmptyFieldAndOutOfOrderKeys) {
  BytesWriter out;
  ASSERT_TRUE((*TermDictionaryBuilder::create(out)).finish());
  // An FST without keys, a 16-byte store of zeros, the trailers.
  const auto& bytes = out.bytes();
  ASSERT_GE(bytes.size(), 48u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 32, bytes.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                  16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));

  BytesWriter out2;
  auto b = *TermDictionaryBuilder::create(out2);
  ASSERT_TRUE(b.insert_key("b"));
  // After "b", both an equal and a smaller key are refused; the second attempt uses a builder that
  // has already refused one.
  for (const char* k : {"b", "a"}) {
    auto r = b.insert_key(k);
    ASSERT_FALSE(r) << k;
    ASSERT_TRUE(r.error().is<IoError>()) << k;
  }
}

}  // namespace
}  // namespace zelkor::quarlen::termdict
