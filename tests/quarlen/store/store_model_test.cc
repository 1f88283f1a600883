// Random stores read back against the records that went in.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quarlen/common/bitset.h"
#include "quarlen/store/block.h"
#include "storage/fuzz_iters.h"
#include "store_test_util.h"

namespace zelkor::quarlen::store {
namespace {

// Writes stores into memory, opens them again, and compares both ways of reading, lookup by
// document number and sequential iteration, with the input records. The randomized test draws
// records, writes them under both compressors and both thread modes, then reads the resulting body
// through a reader with a small cache. The remaining tests use fixed inputs to pin exact
// behaviour: iteration across a deleted document, cache hit and miss counts, a store without
// documents, and the offset table at the end of a block.
constexpr size_t kBlockSize = 512;

std::vector<std::string> random_records(std::mt19937_64& rng, size_t n) {
  std::vector<std::string> out(n);
  for (auto& r : out) {
    // Mostly small, some empty, some spanning several blocks.
    const uint64_t pick = rng() % 20;
    // One record in twenty is empty and one in twenty has up to 1535 bytes, three blocks less one;
    // the rest stay under 60 bytes, so many share a block.
    const size_t len = pick == 0 ? 0 : pick == 1 ? rng() % (3 * kBlockSize) : rng() % 60;
    r.resize(len);
    const char base = static_cast<char>('a' + rng() % 3);  // compressible
    for (char& c : r) c = rng() % 4 == 0 ? static_cast<char>(rng()) : base;
  }
  return out;
}

TEST(StoreModelTest, RoundTrip) {
  // One generator feeds every iteration, so adding or removing a draw anywhere changes all inputs
  // after it for the same seed.
  std::mt19937_64 rng(testing::fuzz_seed(27));
  for (uint64_t iter = 0, n = testing::fuzz_iters(12); iter < n; ++iter) {
    const auto records = random_records(rng, rng() % 400);
    for (Compressor c : {Compressor::None, Compressor::Lz4}) {
      std::string first_body;
      for (bool dedicated : {false, true}) {
        const std::string body = stest::write_store(records, c, kBlockSize, dedicated);
        // Both thread modes write the same bytes.
        if (dedicated) {
          // The pass without the dedicated thread runs first, so first_body is already filled
          // here.
          ASSERT_EQ(body, first_body);
        }
        first_body = body;
        // A cache of one to four blocks with shuffled lookups makes blocks leave the cache and be
        // read again.
        const auto reader = stest::open_store(body, 1 + rng() % 4);
        std::vector<uint32_t> order(records.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (uint32_t d : order) {
          auto got = reader.get_document_bytes(d);
          ASSERT_TRUE(got) << d << ": " << got.error().to_string();
          ASSERT_EQ(got->as_string_view(), records[d]) << d;
        }
        auto past = reader.get_document_bytes(static_cast<uint32_t>(records.size()));
        // A store without documents fails with a different error, which EmptyStore checks.
        if (!records.empty()) {
          ASSERT_FALSE(past);
          EXPECT_EQ(past.error().to_string(),
                    "An invalid argument was passed: 'Failed to lookup Doc #" + std::to_string(records.size()) + ".'");
        }
        // A random alive set, and none.
        const uint32_t max = static_cast<uint32_t>(records.size());
        BitSet alive = BitSet::with_max_value(max);
        for (uint32_t d = 0; d < max; ++d) {
          if (rng() % 3 != 0) alive.insert(d);
        }
        const ReadOnlyBitSet ro = ReadOnlyBitSet::from(alive);
        for (const ReadOnlyBitSet* set : {static_cast<const ReadOnlyBitSet*>(nullptr), &ro}) {
          auto it = reader.iter_raw(set);
          for (uint32_t d = 0; d < max; ++d) {
            if (set != nullptr && !set->contains(d)) continue;
            auto item = it.next();
            ASSERT_TRUE(item.has_value()) << d;
            ASSERT_TRUE(*item) << item->error().to_string();
            ASSERT_EQ((*item)->as_string_view(), records[d]) << d;
          }
          // Also holds when the last documents are deleted: the iterator must skip them and end,
          // not yield them.
          EXPECT_FALSE(it.next().has_value());
        }
      }
    }
  }
}

TEST(StoreModelTest, IterRawTakesPositionsPastDeletedDocuments) {
  // All three records fit in one block, so the iterator must step over "one" inside it; counting
  // only live documents would return "one" second.
  const auto reader = stest::open_store(stest::write_store({"zero", "one", "two"}, Compressor::Lz4, 16384));
  BitSet alive = BitSet::with_max_value(3);
  alive.insert(0);
  alive.insert(2);
  const ReadOnlyBitSet ro = ReadOnlyBitSet::from(alive);
  auto it = reader.iter_raw(&ro);
  EXPECT_EQ(it.next()->value().as_string_view(), "zero");
  EXPECT_EQ(it.next()->value().as_string_view(), "two");
  EXPECT_FALSE(it.next().has_value());
}

TEST(StoreModelTest, CacheCounters) {
  // Three blocks of one document each.
  const std::string body = stest::write_store({"A", "B", "C"}, Compressor::Lz4, 0);
  {
    const auto reader = stest::open_store(body, 1);
    // With room for one block, reading 1 evicts 0, so the second read of 0 misses again.
    for (uint32_t d : {0, 1, 0}) ASSERT_TRUE(reader.get_document_bytes(d));
    EXPECT_EQ(reader.cache_counters().misses, 3u);
    EXPECT_EQ(reader.cache_counters().hits, 0u);
  }
  {
    const auto reader = stest::open_store(body, 100);
    // Blocks 0 and 1 each miss once; the two repeats of 0 hit.
    for (uint32_t d : {0, 0, 1, 0}) ASSERT_TRUE(reader.get_document_bytes(d));
    EXPECT_EQ(reader.cache_counters().misses, 2u);
    EXPECT_EQ(reader.cache_counters().hits, 2u);
  }
  {
    const auto reader = stest::open_store(body, 0);  // no cache: every read misses
    for (uint32_t d : {0, 0}) ASSERT_TRUE(reader.get_document_bytes(d));
    EXPECT_EQ(reader.cache_counters().misses, 2u);
  }
}

TEST(StoreModelTest, EmptyStore) {
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    const auto reader = stest::open_store(stest::write_store({}, c, 16384));
    EXPECT_FALSE(reader.iter_raw(nullptr).next().has_value());
    auto got = reader.get_document_bytes(0);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<IoError>()) << got.error().debug();
    EXPECT_EQ(got.error().get_if<IoError>()->kind(), IoErrorKind::InvalidData);
  }
}

TEST(StoreModelTest, BlockReadIndex) {
  // Records "ab", "", "cde": offsets 0, 2, 2; count 3.
  const std::string block = std::string("abcde") + std::string("\0\0\0\0\2\0\0\0\2\0\0\0\3\0\0\0", 16);
  // The block has 21 bytes: 5 of records, three 4-byte little-endian offsets and a 4-byte count,
  // so the table starts at 21 - 4 - 12 = 5.
  const auto span = stest::span_of(block);
  EXPECT_EQ(*block_read_index(span, 0), (ByteRange{0, 2}));
  EXPECT_EQ(*block_read_index(span, 1), (ByteRange{2, 2}));
  EXPECT_EQ(*block_read_index(span, 2), (ByteRange{2, 5}));  // the last ends at the table
  auto wrong = block_read_index(span, 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "Internal error: 'Attempted to read doc from wrong block'");
}

}  // namespace
}  // namespace zelkor::quarlen::store
