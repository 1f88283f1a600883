// The head cache of similarity searches: a head read before a commit never
// outlives it, access fields stay with the version they were read from,
// equal fields share one id, and a fill in one ordered pass holds what
// reading each object would.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "index_api/coordinator.h"
#include "kernel/kernel_fixture.h"
#include "kernel/repository.h"
#include "kernel/similarity_cache.h"
#include "model/codec.h"

namespace zelkor::kernel {
namespace {

model::KOID koid(uint8_t b) {
  model::KOID k;
  k.bytes[0] = b;
  k.bytes[15] = 1;
  return k;
}

// Which entries are listed, held as the fewer of the listed and the
// unlisted: every entry answers as the sets it was made from, whichever
// kind is held, for the all-zero KOID too and for KOIDs alike in all but
// a byte (a store's KOIDs share most of theirs); and again after entries
// flip and new ones come.
TEST(EntryListing, EveryEntryAnswersAsTheSetsItWasMadeFromAndAsSetSince) {
  std::mt19937_64 rng(5);
  for (const double share : {0.0, 0.02, 0.3, 0.5, 0.7, 0.98, 1.0}) {
    for (const size_t n : {size_t{1}, size_t{7}, size_t{100}, size_t{5000}}) {
      std::vector<model::KOID> listed;
      std::vector<model::KOID> unlisted;
      std::map<model::KOID, bool> truth;
      for (size_t i = 0; i < n; ++i) {
        model::KOID k;
        if (i > 0) {
          k.bytes[0] = 1;
          k.bytes[static_cast<size_t>(rng() % 16)] ^= static_cast<uint8_t>(rng());
          k.bytes[8] = static_cast<uint8_t>(i);
          k.bytes[9] = static_cast<uint8_t>(i >> 8);
        }
        if (truth.contains(k)) continue;
        const bool yes = std::bernoulli_distribution(share)(rng);
        truth[k] = yes;
        (yes ? listed : unlisted).push_back(k);
      }
      EntryListing listing(listed, unlisted);
      for (const auto& [k, yes] : truth) EXPECT_EQ(listing.listed(k), yes) << share << " " << n << " " << k;
      // Carried past writes: entries flip either way, new ones come (past
      // the room the listing was made with), and each still answers.
      std::vector<model::KOID> all;
      for (const auto& [k, yes] : truth) all.push_back(k);
      for (size_t w = 0; w < 3 * n + 40; ++w) {
        model::KOID k;
        if (rng() % 3 == 0 || all.empty()) {
          k.bytes[0] = 2;
          k.bytes[static_cast<size_t>(rng() % 16)] ^= static_cast<uint8_t>(rng());
          k.bytes[10] = static_cast<uint8_t>(w);
          k.bytes[11] = static_cast<uint8_t>(w >> 8);
          if (!truth.contains(k)) all.push_back(k);
        } else {
          k = all[static_cast<size_t>(rng() % all.size())];
        }
        const bool yes = rng() % 2 == 0;
        truth[k] = yes;
        listing.set(k, yes);
      }
      for (const auto& [k, yes] : truth) EXPECT_EQ(listing.listed(k), yes) << share << " " << n << " " << k;
    }
  }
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

// A head read around a commit, stored around it, by the moments of the
// commit: before it began (the entry may go stale only once the batch is
// written), while its batch is written (the store may show either head),
// after it returned. Only a head read after the commit returned is kept
// past it; while the batch is written no head of the object is found.
TEST(HeadCache, AHeadReadAroundACommitIsKeptOnlyWhenReadAfterIt) {
  enum At { Before, Writing, After };
  struct Case {
    At read, put;
    bool kept;
  };
  const Case cases[] = {
      {Before, Before, false}, {Before, Writing, false}, {Before, After, false},
      {Writing, Writing, false}, {Writing, After, false}, {After, After, true},
  };
  for (const Case& c : cases) {
    HeadCache cache;
    const model::KOID a = koid(3);
    cache.put_head(a, 5, false, cache.epoch(a));  // found before the commit
    static const char* const kNames[] = {"before", "writing", "after"};
    const std::string where = std::string("read ") + kNames[c.read] + ", put " + kNames[c.put];
    uint64_t seen = 0;
    for (At at : {Before, Writing, After}) {
      if (at == Writing) cache.committing(a);
      if (at == After) cache.committed(a);
      if (c.read == at) seen = cache.epoch(a);
      if (c.put == at) cache.put_head(a, 7, false, seen);
      if (at == Writing) {
        EXPECT_FALSE(cache.find(a).has_value()) << where << ": found while the batch is written";
      }
    }
    EXPECT_EQ(cache.find(a).has_value(), c.kept) << where;
  }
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

// What a search reading object by object stores of each head: its stamp,
// whether it is deleted, and the access fields of its version.
struct Truth {
  uint64_t commit_ts = 0;
  bool deleted = false;
  std::optional<HeadCache::Fields> fields;
};

std::map<model::KOID, Truth> read_each(const Kernel& k) {
  std::map<model::KOID, Truth> out;
  auto heads = k.repository().scan_heads();
  EXPECT_TRUE(heads.has_value());
  if (!heads) return out;
  for (const auto& h : *heads) {
    Truth t{.commit_ts = h.head.commit_ts, .deleted = h.head.lifecycle == model::LifecycleState::Deleted, .fields = {}};
    auto value = k.store()->get(version_key(h.koid, h.head.commit_ts));
    EXPECT_TRUE(value.has_value());
    if (!t.deleted && value && *value) {
      auto rec = index::read_scoring_record(h.koid, **value, {}, false);
      EXPECT_TRUE(rec.has_value());
      if (rec) t.fields = HeadCache::Fields{.type_name = rec->type_name, .tenant = rec->tenant, .owner = rec->owner,
                                            .acl = rec->acl};
    }
    out.emplace(h.koid, std::move(t));
  }
  return out;
}

// Every entry the cache holds is the store's truth; `whole`: it holds
// every head.
void expect_holds(const HeadCache& cache, const std::map<model::KOID, Truth>& truth, bool whole,
                  const std::string& where) {
  size_t held = 0;
  for (const auto& [koid, t] : truth) {
    auto e = cache.find(koid);
    if (!e) {
      EXPECT_FALSE(whole) << where << ": " << koid.to_hex() << " missing";
      continue;
    }
    ++held;
    EXPECT_EQ(e->commit_ts, t.commit_ts) << where;
    EXPECT_EQ(e->deleted, t.deleted) << where;
    if (!t.fields) {
      EXPECT_EQ(e->fields, HeadCache::kNoFields) << where;
    } else if (e->fields != HeadCache::kNoFields || whole) {
      auto f = cache.fields(e->fields);
      ASSERT_NE(f, nullptr) << where;
      EXPECT_EQ(*f, *t.fields) << where << ": " << koid.to_hex();
    }
  }
  EXPECT_EQ(cache.size(), held) << where << ": entries for objects without a head";
}

// Random objects with owners, access lists, tenants and types; updates
// that change them, and forgets.
class Writer {
 public:
  Writer(const Kernel& k, uint64_t seed) : k_(k), rng_(seed) {}
  void write(int count) {
    for (int i = 0; i < count; ++i) {
      const int what = pick(0, 9);
      if (koids_.empty() || what < 4) {
        create();
      } else if (what < 6) {
        // A second forget writes another deleted version.
        (void)k_.forget(root_, koids_[pick(0, static_cast<int>(koids_.size()) - 1)]);
      } else {
        update(koids_[pick(0, static_cast<int>(koids_.size()) - 1)]);
      }
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  void fill(RememberRequest& req) {
    req.context = KnowledgeContext::from(root_);
    req.properties["body"] = model::Value::text(pick(0, 1) ? "red apple" : "blue sky");
    model::SecurityDescriptor sec;
    sec.owner = pick(0, 1) ? "alice" : "bob";
    if (pick(0, 2) == 0) sec.acl.push_back({"carol", model::Action::Read, model::Effect::Allow});
    req.security = std::move(sec);
  }
  void create() {
    RememberRequest req;
    fill(req);
    req.expected_version = 0;
    req.metadata.type_name = pick(0, 1) ? "note" : "task";
    if (pick(0, 3) == 0) req.metadata.tenant = pick(0, 1) ? "t1" : "t2";
    auto r = k_.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    koids_.push_back(r->koid);
  }
  void update(const model::KOID& koid) {
    auto head = k_.head_object(koid);
    ASSERT_TRUE(head.has_value());
    if (!*head || (*head)->lifecycle == model::LifecycleState::Deleted) return;
    RememberRequest req;
    fill(req);
    req.koid = koid;
    req.metadata = (*head)->metadata;
    if (pick(0, 3) == 0) req.metadata.type_name = "memo";
    auto r = k_.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  const Kernel& k_;
  std::mt19937_64 rng_;
  const Subject root_ = Subject::with_roles("root", {"admin"});
  std::vector<model::KOID> koids_;
};

// A tuning whose fill reads in shares of a few heads, on several threads.
std::shared_ptr<index::SearchTuning> small_shares() {
  auto tuning = std::make_shared<index::SearchTuning>();
  tuning->head_fill_share = 7;
  return tuning;
}

// Filled in one pass over random stores (in memory and on the engine):
// every head with its version's fields, as reading each object stores
// them; writes after the fill drop what they change; a second fill holds
// every head again.
TEST(HeadCache, AnOrderedFillHoldsWhatReadingEachObjectStores) {
  const auto small = small_shares();
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    zelkor::testing::TempDir dir;
    std::shared_ptr<storage::StorageEngine> store;
    if (seed % 12 == 6) {  // the engine syncs every write: a few stores only
      store = testing::open_test_store(dir.path());
    } else {
      store = std::make_shared<testing::MemoryStore>();
    }
    Kernel k = testing::open_kernel(store, std::make_shared<testing::ManualClock>(), 0x5A17, small);
    HeadCache& cache = k.coordinator_slot().heads;
    Writer w(k, seed);
    w.write(static_cast<int>(seed * 5 % 70));
    const std::string where = "seed " + std::to_string(seed);
    cache.fill(k);
    expect_holds(cache, read_each(k), true, where + " first fill");
    w.write(static_cast<int>(seed % 9 + 1));
    expect_holds(cache, read_each(k), false, where + " after writes");
    cache.fill(k);
    expect_holds(cache, read_each(k), true, where + " second fill");
  }
}

// The fill of a store that was nearly empty (the indexes attached to a new
// store, then a load) is claimed again by the first search that misses
// often, so that it does not read the whole store a point read at a time;
// once a fill held as many heads, it is not.
TEST(HeadCache, AFillOfANearlyEmptyStoreLeavesTheNextFillToASearch) {
  auto tuning = std::make_shared<index::SearchTuning>();
  tuning->head_fill_after_misses = 20;
  Kernel k = testing::open_kernel(std::make_shared<testing::MemoryStore>(), std::make_shared<testing::ManualClock>(),
                                  0x5A17, tuning);
  HeadCache& cache = k.coordinator_slot().heads;
  EXPECT_TRUE(cache.claim_fill());
  EXPECT_LT(cache.fill(k), 20u);  // what the kernel wrote when it opened the store
  EXPECT_TRUE(cache.claim_fill()) << "a fill of a new store leaves the claim";
  Writer w(k, 5);
  w.write(8);
  cache.fill(k);
  EXPECT_TRUE(cache.claim_fill()) << "fewer heads than the misses";
  w.write(60);
  EXPECT_GE(cache.fill(k), 20u);
  expect_holds(cache, read_each(k), true, "after the load");
  EXPECT_FALSE(cache.claim_fill());
  EXPECT_FALSE(cache.claim_fill());
}

// A fill racing writes keeps no head older than the store's.
TEST(HeadCache, AFillRacingWritesKeepsNoStaleHead) {
  zelkor::testing::TempDir dir;
  Kernel k = testing::open_kernel(testing::open_test_store(dir.path()), std::make_shared<testing::ManualClock>(),
                                  0x5A17, small_shares());
  HeadCache& cache = k.coordinator_slot().heads;
  Writer w(k, 99);
  w.write(60);
  for (int round = 0; round < 4; ++round) {
    std::thread writes([&] { w.write(15); });
    cache.fill(k);
    writes.join();
    expect_holds(cache, read_each(k), false, "round " + std::to_string(round));
  }
}

// Runs `after` once a batch is in the store, before the commit that wrote
// it goes on: a reader placed where the store already shows the commit.
class AfterWriteStore final : public storage::StorageEngine {
 public:
  explicit AfterWriteStore(std::shared_ptr<storage::StorageEngine> inner) : inner_(std::move(inner)) {}
  std::function<void()> after;  // set while no commit runs

  model::Result<std::optional<Bytes>> get(BytesView key) override { return inner_->get(key); }
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    return inner_->get_many(keys);
  }
  model::Result<std::vector<storage::KeyValue>> scan(BytesView prefix) override { return inner_->scan(prefix); }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override {
    ZK_CHECK(inner_->write_batch(batch));
    if (after) after();
    return {};
  }

 private:
  std::shared_ptr<storage::StorageEngine> inner_;
};

// Once the store shows a commit's head, every reader of the head cache
// meets that head, though the commit has not returned: the cache itself
// and a search's fill. The cache held the replaced head before the
// commit.
TEST(HeadCache, NoReaderMeetsTheReplacedHeadOnceTheStoreShowsTheNew) {
  auto store = std::make_shared<AfterWriteStore>(std::make_shared<testing::MemoryStore>());
  Kernel k = testing::open_kernel(store, std::make_shared<testing::ManualClock>());
  HeadCache& cache = k.coordinator_slot().heads;
  const Subject root = Subject::with_roles("root", {"admin"});
  auto write = [&](std::optional<model::KOID> koid, const char* body) {
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    req.metadata.type_name = "note";
    req.properties["body"] = model::Value::text(body);
    req.koid = koid;
    auto r = k.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(Receipt{});
  };
  const Receipt first = write(std::nullopt, "one");
  int readers = 0;
  store->after = [&] {
    const auto head = k.repository().get_head(first.koid);
    ASSERT_TRUE(head && *head);
    const uint64_t shown = (*head)->commit_ts;
    if (shown == first.commit_ts) return;  // not the commit watched
    ++readers;
    const auto cached = cache.find(first.koid);
    EXPECT_TRUE(!cached || cached->commit_ts == shown) << "the cache holds the replaced head";
    cache.fill(k);
    const auto filled = cache.find(first.koid);
    EXPECT_TRUE(!filled || filled->commit_ts == shown) << "the fill kept the replaced head";
  };
  for (const char* body : {"two", "three"}) {
    cache.fill(k);
    ASSERT_EQ(cache.find(first.koid).value_or(HeadCache::Entry{}).commit_ts, k.head_object(first.koid)->value().commit_ts);
    write(first.koid, body);
  }
  store->after = nullptr;
  EXPECT_EQ(readers, 2);
  // The commits returned: a fill keeps the head again.
  cache.fill(k);
  EXPECT_EQ(cache.find(first.koid).value_or(HeadCache::Entry{}).commit_ts, k.head_object(first.koid)->value().commit_ts);
}

}  // namespace
}  // namespace zelkor::kernel
