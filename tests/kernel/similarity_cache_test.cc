// The head cache of similarity searches: a head read before a commit never
// outlives it, access fields stay with the version they were read from, and
// equal fields share one id.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "kernel/similarity_cache.h"

namespace zelkor::kernel {
namespace {

model::KOID koid(uint8_t b) {
  model::KOID k;
  k.bytes[0] = b;
  k.bytes[15] = 1;
  return k;
}

TEST(HeadCache, AHeadReadBeforeACommitIsNotKept) {
  HeadCache cache;
  const model::KOID a = koid(1);
  // Read, then a commit of the object lands before the read is stored.
  const uint64_t seen = cache.epoch(a);
  cache.committed(a);
  cache.put_head(a, 10, false, seen);
  EXPECT_FALSE(cache.find(a).has_value());
  // Read after the commit: kept until the next one.
  cache.put_head(a, 20, false, cache.epoch(a));
  ASSERT_TRUE(cache.find(a).has_value());
  EXPECT_EQ(cache.find(a)->commit_ts, 20u);
  cache.committed(a);
  EXPECT_FALSE(cache.find(a).has_value());
}

TEST(HeadCache, FieldsStayWithTheirVersion) {
  HeadCache cache;
  const model::KOID a = koid(2);
  cache.put_head(a, 10, false, cache.epoch(a));
  const uint32_t id = cache.intern({.type_name = "note", .tenant = {}, .owner = "alice", .acl = {}});
  cache.put_fields(a, 9, id);  // another version's fields
  EXPECT_EQ(cache.find(a)->fields, HeadCache::kNoFields);
  cache.put_fields(a, 10, id);
  EXPECT_EQ(cache.find(a)->fields, id);
  // A new head loses them.
  cache.committed(a);
  cache.put_head(a, 11, false, cache.epoch(a));
  EXPECT_EQ(cache.find(a)->fields, HeadCache::kNoFields);
}

TEST(HeadCache, EqualFieldsShareAnId) {
  HeadCache cache;
  const HeadCache::Fields base{.type_name = "note", .tenant = "t1", .owner = "alice", .acl = {}};
  const uint32_t id = cache.intern(base);
  EXPECT_EQ(cache.intern(base), id);
  HeadCache::Fields acl = base;
  acl.acl.push_back({"carol", model::Action::Read, model::Effect::Allow});
  HeadCache::Fields deny = acl;
  deny.acl[0].effect = model::Effect::Deny;
  HeadCache::Fields no_tenant = base;
  no_tenant.tenant.reset();
  HeadCache::Fields empty_tenant = base;
  empty_tenant.tenant = "";
  std::set<uint32_t> ids = {id};
  for (const auto& f : {acl, deny, no_tenant, empty_tenant}) {
    const uint32_t other = cache.intern(f);
    EXPECT_TRUE(ids.insert(other).second);
    ASSERT_NE(cache.fields(other), nullptr);
    EXPECT_EQ(*cache.fields(other), f);
  }
  EXPECT_EQ(cache.fields(9999), nullptr);
}

// Entries stored and dropped at random, KOIDs minted as the kernel mints
// them (clock bytes first, then a counter, then a constant salt): what the
// cache finds is what a map holds.
TEST(HeadCache, FindsWhatAMapHoldsThroughStoresAndDrops) {
  HeadCache cache;
  std::map<model::KOID, uint64_t> model;
  std::mt19937_64 rng(3);
  std::vector<model::KOID> koids;
  for (uint32_t i = 0; i < 20'000; ++i) {
    model::KOID k;
    const uint64_t ms = 1'765'000'000'000ull + i / 3;
    for (int b = 0; b < 6; ++b) k.bytes[b] = static_cast<uint8_t>(ms >> (8 * (5 - b)));
    k.bytes[9] = static_cast<uint8_t>(i % 3);
    for (int b = 10; b < 16; ++b) k.bytes[b] = static_cast<uint8_t>(0x40 + b);
    koids.push_back(k);
  }
  for (int op = 0; op < 200'000; ++op) {
    const model::KOID& k = koids[rng() % koids.size()];
    if (rng() % 3 == 0) {
      cache.committed(k);
      model.erase(k);
    } else {
      const uint64_t ts = rng() % 1000 + 1;
      cache.put_head(k, ts, false, cache.epoch(k));
      model.try_emplace(k, ts);
    }
  }
  size_t held = 0;
  for (const auto& k : koids) {
    auto got = cache.find(k);
    auto want = model.find(k);
    ASSERT_EQ(got.has_value(), want != model.end());
    if (got) {
      EXPECT_EQ(got->commit_ts, want->second);
      ++held;
    }
  }
  EXPECT_EQ(cache.size(), held);
}

}  // namespace
}  // namespace zelkor::kernel
