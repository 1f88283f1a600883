#include "storage/segment/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <random>
#include <thread>
#include <vector>

#include "storage/fuzz_iters.h"

namespace zelkor::storage {
namespace {

BlockBuffer block(size_t size, char fill = 'b') { return std::make_shared<const std::string>(size, fill); }

TEST(BlockCache, EvictsTheLeastRecentlyUsedBlockFirst) {
  BlockCache c(100);
  c.insert(0, 0, block(40));  // A
  c.insert(0, 1, block(40));  // B
  ASSERT_NE(c.get(0, 0), nullptr);  // A is now newer than B
  c.insert(0, 2, block(40));  // C needs room: B goes, not A
  EXPECT_EQ(c.get(0, 1), nullptr);
  EXPECT_NE(c.get(0, 0), nullptr);
  EXPECT_NE(c.get(0, 2), nullptr);
  EXPECT_EQ(c.used(), 80u);
  EXPECT_EQ(c.evictions(), 1u);
}

TEST(BlockCache, StaysWithinItsByteBudget) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;   // inserted under blocks 0, 1, 2, ...
    std::vector<bool> present;   // afterwards
    uint64_t used;
    uint64_t evictions;
  };
  const std::vector<Case> cases = {
      {"second evicts first", {60, 60}, {false, true}, 60, 1},
      {"exact capacity evicts all", {30, 30, 100}, {false, false, true}, 100, 2},
      {"one byte over is not cached", {30, 30, 101}, {true, true, false}, 60, 0},
      {"several small leave for one large", {20, 20, 20, 20, 70}, {false, false, false, true, true}, 90, 3},
  };
  for (const auto& c : cases) {
    BlockCache cache(100);
    for (size_t i = 0; i < c.sizes.size(); ++i) cache.insert(1, static_cast<uint32_t>(i), block(c.sizes[i]));
    // Read "used" before the probes below, which do not change it anyway.
    EXPECT_EQ(cache.used(), c.used) << c.name;
    EXPECT_EQ(cache.evictions(), c.evictions) << c.name;
    for (size_t i = 0; i < c.present.size(); ++i) {
      EXPECT_EQ(cache.get(1, static_cast<uint32_t>(i)) != nullptr, c.present[i]) << c.name << " block " << i;
    }
  }
}

// A block read into the caller's string leaves its room as a spare once
// evicted, but only while no handle holds it (the holder's bytes must not
// change under it), and only blocks inserted as owned do.
TEST(BlockCache, AnEvictedOwnedBlockNoOneHoldsLeavesItsRoomForTheNextRead) {
  struct Case {
    const char* name;
    bool owned;
    bool held;
    bool spare;
  };
  const std::vector<Case> cases = {
      {"owned, not held", true, false, true},
      {"owned, held", true, true, false},
      {"not owned", false, false, false},
  };
  for (const auto& c : cases) {
    BlockCache cache(100);
    if (c.owned) {
      cache.insert_owned(0, 0, std::make_shared<std::string>(60, 'a'));
    } else {
      cache.insert(0, 0, block(60, 'a'));
    }
    BlockBuffer held = c.held ? cache.get(0, 0) : nullptr;
    cache.insert_owned(0, 1, std::make_shared<std::string>(60, 'b'));  // evicts block 0
    EXPECT_EQ(cache.get(0, 0), nullptr) << c.name;
    const std::string spare = cache.take_spare();
    EXPECT_EQ(spare.capacity() >= 60, c.spare) << c.name;
    if (held) {
      EXPECT_EQ(*held, std::string(60, 'a')) << c.name;
    }
    EXPECT_EQ(*cache.get(0, 1), std::string(60, 'b')) << c.name;
    EXPECT_TRUE(cache.take_spare().empty()) << c.name;  // one eviction, one spare at most
  }
}

TEST(BlockCache, ReplacingAKeyCountsItOnceAndHandlesOutliveEviction) {
  BlockCache c(100);
  c.insert(3, 9, block(50, 'x'));
  BlockBuffer held = c.get(3, 9);
  c.insert(3, 9, block(30, 'y'));
  EXPECT_EQ(c.used(), 30u);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(*c.get(3, 9), std::string(30, 'y'));
  c.insert(4, 9, block(100));  // evicts (3, 9)
  EXPECT_EQ(c.get(3, 9), nullptr);
  EXPECT_EQ(*held, std::string(50, 'x'));  // the handed-out buffer stays valid
}

TEST(BlockCache, KeysOfDifferentReadersNeverMeet) {
  BlockCache c(1000);
  const uint64_t r0 = c.next_reader_id();
  const uint64_t r1 = c.next_reader_id();
  EXPECT_EQ(r0, 0u);
  EXPECT_EQ(r1, 1u);
  c.insert(r0, 0, block(10, 'a'));
  c.insert(r1, 0, block(10, 'b'));
  EXPECT_EQ(*c.get(r0, 0), std::string(10, 'a'));
  EXPECT_EQ(*c.get(r1, 0), std::string(10, 'b'));
  EXPECT_EQ(c.get(r0, 1), nullptr);
  EXPECT_EQ(c.hits(), 2u);
  EXPECT_EQ(c.misses(), 1u);
  EXPECT_EQ(c.used(), 20u);
}

TEST(BlockCache, ManyHitsBetweenInsertsKeepRecencyAndBoundedBookkeeping) {
  // Every hit leaves a stale heap record behind; the order must still be by
  // the latest touch, with a budget of 4 blocks of 10 bytes.
  BlockCache c(40);
  for (uint32_t b = 0; b < 4; ++b) c.insert(0, b, block(10));
  for (int round = 0; round < 50; ++round) {
    for (uint32_t b : {3u, 2u, 1u}) ASSERT_NE(c.get(0, b), nullptr);
  }
  c.insert(0, 4, block(10));  // 0 was touched least recently
  EXPECT_EQ(c.get(0, 0), nullptr);
  c.insert(0, 5, block(10));  // then 3 (of the 50 rounds, touched first)
  EXPECT_EQ(c.get(0, 3), nullptr);
  EXPECT_NE(c.get(0, 2), nullptr);
  EXPECT_EQ(c.used(), 40u);
}

// Plain LRU by bytes: a list in recency order, the least recent in front.
class LruModel {
 public:
  explicit LruModel(uint64_t capacity) : capacity_(capacity) {}
  bool get(uint32_t b) {
    auto it = find(b);
    if (it == order_.end()) return false;
    order_.splice(order_.end(), order_, it);
    return true;
  }
  void insert(uint32_t b, uint64_t size) {
    if (size > capacity_) return;
    if (auto it = find(b); it != order_.end()) {
      used_ -= it->second;
      order_.erase(it);
    }
    while (used_ + size > capacity_ && !order_.empty()) {
      used_ -= order_.front().second;
      order_.pop_front();
    }
    order_.emplace_back(b, size);
    used_ += size;
  }
  uint64_t used() const { return used_; }
  size_t size() const { return order_.size(); }

 private:
  std::list<std::pair<uint32_t, uint64_t>>::iterator find(uint32_t b) {
    return std::find_if(order_.begin(), order_.end(), [b](const auto& e) { return e.first == b; });
  }
  uint64_t capacity_;
  uint64_t used_ = 0;
  std::list<std::pair<uint32_t, uint64_t>> order_;
};

TEST(BlockCache, MatchesAnLruModel) {
  std::mt19937_64 rng(99);
  const uint64_t rounds = zelkor::testing::fuzz_iters(20);
  for (uint64_t round = 0; round < rounds; ++round) {
    const uint64_t capacity = 50 + rng() % 400;
    BlockCache cache(capacity);
    LruModel model(capacity);
    for (int op = 0; op < 2000; ++op) {
      const uint32_t b = static_cast<uint32_t>(rng() % 24);
      if (rng() % 3) {
        ASSERT_EQ(cache.get(7, b) != nullptr, model.get(b)) << "round " << round << " op " << op;
      } else {
        const uint64_t size = 1 + rng() % (capacity / 3 + 10);
        cache.insert(7, b, block(size));
        model.insert(b, size);
      }
      ASSERT_EQ(cache.used(), model.used()) << "round " << round << " op " << op;
      ASSERT_EQ(cache.size(), model.size());
    }
  }
}

TEST(BlockCache, ConcurrentUseKeepsTheBudget) {
  BlockCache c(1000);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t b = (i * 7 + static_cast<uint32_t>(t)) % 64;
        if (auto hit = c.get(static_cast<uint64_t>(t % 2), b)) {
          ASSERT_EQ(hit->size(), 10u + b);
        } else {
          c.insert(static_cast<uint64_t>(t % 2), b, block(10 + b));
        }
      }
    });
  }
  threads.clear();
  EXPECT_LE(c.used(), 1000u);
  EXPECT_GT(c.evictions(), 0u);
}

// Readers hold cached blocks while a writer keeps reading new blocks into
// the room of evicted ones, as segment readers share one cache. A holder's
// bytes must never change under it, and its last reads must happen before
// the cache hands the room out again (ThreadSanitizer checks the second:
// `make test-tsan` builds this file alone under it, as
// block_cache_tsan_tests, from tests/storage/CMakeLists.txt).
TEST(BlockCache, ReadersOfHeldBlocksNeverSeeTheirRoomReused) {
  static constexpr uint32_t kBlocks = 16;
  static constexpr size_t kSize = 256;
  BlockCache cache(4 * kSize);  // four blocks: most reads miss, most inserts evict
  std::atomic<bool> done{false};
  std::atomic<uint64_t> held{0};
  std::vector<std::jthread> readers;
  for (uint32_t t = 0; t < 3; ++t) {
    readers.emplace_back([&cache, &done, &held, t] {
      std::mt19937 rng(t);
      while (!done.load(std::memory_order_relaxed)) {
        const uint32_t b = static_cast<uint32_t>(rng() % kBlocks);
        BlockBuffer hit = cache.get(0, b);
        if (!hit) continue;
        held.fetch_add(1, std::memory_order_relaxed);
        // Every byte of block b, version v, is 'a' + (b + v) % 26; the
        // first names the version, the rest must agree with it.
        ASSERT_EQ(hit->size(), kSize);
        const char first = (*hit)[0];
        for (size_t i = 1; i < kSize; ++i) ASSERT_EQ((*hit)[i], first) << "block " << b << " byte " << i;
      }
    });
  }
  std::mt19937 rng(99);
  uint64_t reused = 0;
  for (uint32_t round = 0; round < 20000; ++round) {
    const uint32_t b = static_cast<uint32_t>(rng() % kBlocks);
    std::string bytes = cache.take_spare();
    if (bytes.capacity() >= kSize) ++reused;
    bytes.assign(kSize, static_cast<char>('a' + (b + round) % 26));
    cache.insert_owned(0, b, std::make_shared<std::string>(std::move(bytes)));
  }
  done.store(true, std::memory_order_relaxed);
  readers.clear();
  EXPECT_GT(reused, 0u);
  EXPECT_GT(held.load(), 0u);
}

}  // namespace
}  // namespace zelkor::storage
