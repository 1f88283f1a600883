// Mutated stores: opening, random lookups and iteration must fail with an
// error or return bytes of the store, never crash or read outside it.
// Bounded by default; ZELKOR_FUZZ_ITERS raises the count and
// ZELKOR_FUZZ_SEED varies the inputs.

#include <gtest/gtest.h>

#include <random>

#include "quarlen/common/bitset.h"
#include "quarlen/support/tail_mutation.h"
#include "storage/fuzz_iters.h"
#include "store_test_util.h"

namespace zelkor::quarlen::store {
namespace {

// Flips cluster in the last 64 bytes, where the skip index and footer live.
std::string mutate(std::string s, std::mt19937_64& rng) { return qtest::mutate_tail(std::move(s), rng, 64, true); }

TEST(StoreFuzzTest, MutatedStores) {
  std::mt19937_64 rng(testing::fuzz_seed(0x5702e));
  // A few seed stores: both compressors, one and two layers.
  std::vector<std::string> seeds;
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    for (size_t n : {0, 3, 12}) {
      std::vector<std::string> records;
      for (size_t i = 0; i < n; ++i) records.push_back(std::string(i % 4 * 7, static_cast<char>('a' + i)));
      seeds.push_back(stest::write_store(records, c, n == 12 ? 0 : 64));
    }
  }
  uint64_t opened = 0;
  for (uint64_t i = 0, n = testing::fuzz_iters(4000); i < n; ++i) {
    const std::string body = mutate(seeds[rng() % seeds.size()], rng);
    auto reader = StoreReader::open(FileSlice(body), rng() % 3);
    if (!reader) continue;
    ++opened;
    for (int k = 0; k < 8; ++k) {
      const uint32_t doc = rng() % 4 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 16);
      auto got = reader->get_document_bytes(doc);
      if (got) {
        ASSERT_LE(got->len(), body.size() * 256);  // at most what the block expanded to
      }
    }
    BitSet alive = BitSet::with_max_value(16);
    for (uint32_t d = 0; d < 16; ++d) {
      if (rng() % 2) alive.insert(d);
    }
    const ReadOnlyBitSet ro = ReadOnlyBitSet::from(alive);
    auto it = reader->iter_raw(rng() % 2 ? &ro : nullptr);
    // A lying checkpoint may claim billions of documents: sample the start.
    for (int k = 0; k < 64; ++k) {
      if (!it.next()) break;
    }
  }
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace zelkor::quarlen::store
