// The head cache of similarity searches: a head read before a commit never
// outlives it, access fields stay with the version they were read from, and
// equal fields share one id.

#include <gtest/gtest.h>

#include <set>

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

}  // namespace
}  // namespace zelkor::kernel
