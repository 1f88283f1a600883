/*
 * Checks KnowledgeCache first by itself and then behind a kernel's repository. The first tests
 * call the cache directly, to fix which entries are evicted, that callers get copies, and when a
 * head is refused. The later ones use CachedKernel, where reads pass from the repository through
 * the cache to ObservedStore, so an unchanged read count shows that the cache answered. The last
 * test holds a reader between its store read and its return, which gives the race with a commit
 * one fixed order.
 */
#include "kernel/object_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <atomic>
#include <thread>

#include "kernel/kernel_fixture.h"

namespace zelkor::kernel {
namespace {

using testing::make_object;
using testing::MemoryStore;

// Sets the last byte alone; the tests need the same n to give an equal KOID on each call, as they
// use it to look up what they stored.
KOID cache_koid(uint8_t n) {
  KOID k;
  k.bytes[15] = n;
  return k;
}

// commit_ts grows with the version, so head_v(3) is newer than head_v(2) by either field: 196608
// against 131072.
model::StoredHead head_v(uint64_t version) { return {.version = version, .commit_ts = version << 16}; }

TEST(ObjectCache, EmptyCacheMisses) {
  KnowledgeCache cache(2, 2);
  EXPECT_FALSE(cache.get_head(cache_koid(1)));
  EXPECT_FALSE(cache.get_object(cache_koid(1), 5));
}

// Scripted operations on a head part of capacity 2: "p" puts, "g" gets,
// "d" deletes; then which KOIDs remain.
TEST(ObjectCache, HeadRecencyTable) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<std::pair<char, uint8_t>> ops;
    std::vector<uint8_t> present, absent;
  };
  // In the first case the get of 1 leaves 2 as the least recently used, so putting 3 into the full
  // cache drops 2; without that get, as in the second case, 1 goes.
  const std::vector<Case> cases = {
      {"least recently used goes", 2, {{'p', 1}, {'p', 2}, {'g', 1}, {'p', 3}}, {1, 3}, {2}},
      {"untouched oldest goes", 2, {{'p', 1}, {'p', 2}, {'p', 3}}, {2, 3}, {1}},
      {"re-put when full evicts nothing and refreshes",
       2,
       {{'p', 1}, {'p', 2}, {'p', 1}, {'p', 3}},
       {1, 3},
       {2}},
      {"deleting an absent key changes nothing", 2, {{'p', 1}, {'p', 2}, {'d', 9}}, {1, 2}, {9}},
      {"deleting frees a place", 2, {{'p', 1}, {'p', 2}, {'d', 1}, {'p', 3}}, {2, 3}, {1}},
      {"capacity 0 never evicts", 0, {{'p', 1}, {'p', 2}, {'p', 3}, {'p', 4}}, {1, 2, 3, 4}, {}},
  };
  for (const auto& c : cases) {
    KnowledgeCache cache(c.capacity, 1);
    for (auto [op, n] : c.ops) {
      if (op == 'p') cache.put_head(cache_koid(n), head_v(n));
      if (op == 'g') cache.get_head(cache_koid(n));
      if (op == 'd') cache.delete_head(cache_koid(n));
    }
    // These gets refresh recency too, but no put follows, so the checks cannot evict anything.
    for (uint8_t n : c.present) {
      auto h = cache.get_head(cache_koid(n));
      ASSERT_TRUE(h) << c.name << " lost " << int(n);
      EXPECT_EQ(h->version, n) << c.name;
    }
    for (uint8_t n : c.absent) EXPECT_FALSE(cache.get_head(cache_koid(n))) << c.name << " kept " << int(n);
    // Catches an entry that stayed without being named in either list.
    EXPECT_EQ(cache.head_count(), c.present.size()) << c.name;
  }
}

TEST(ObjectCache, ObjectsAreCopiesAndEvictByPair) {
  KnowledgeCache cache(1, 2);
  auto ko = make_object(cache_koid(1));
  cache.put_object(cache_koid(1), 10, ko);
  // The commit timestamp is part of the key, so two versions of one KOID fill both object places.
  cache.put_object(cache_koid(1), 20, ko);
  auto got = cache.get_object(cache_koid(1), 10);
  ASSERT_TRUE(got);
  // Changes the caller's object only; the next get must still find "t" in the cached one.
  got->properties["title"] = model::Value::text("changed");
  EXPECT_EQ(cache.get_object(cache_koid(1), 10)->properties.at("title"), model::Value::text("t"));
  cache.put_object(cache_koid(1), 30, ko);  // (1, 20) is now the least recently used
  EXPECT_FALSE(cache.get_object(cache_koid(1), 20));
  EXPECT_TRUE(cache.get_object(cache_koid(1), 10));
  cache.delete_object(cache_koid(1), 10);
  // The cache held versions 10 and 30 after the eviction; dropping 10 leaves 30.
  EXPECT_EQ(cache.object_count(), 1u);
}

TEST(ObjectCache, OlderHeadNeverReplacesNewer) {
  KnowledgeCache cache(4, 4);
  cache.put_head(cache_koid(1), head_v(3));
  cache.put_head(cache_koid(1), head_v(2));
  EXPECT_EQ(cache.get_head(cache_koid(1))->version, 3u);
  // A head read before any drop is not stored after it.
  const uint64_t seen = cache.epoch();
  // KOID 7 was never cached, yet its delete must still outdate `seen`, and for KOID 2 as well: the
  // epoch belongs to the whole cache, not to one key.
  cache.delete_head(cache_koid(7));
  cache.put_head(cache_koid(2), head_v(1), seen);
  EXPECT_FALSE(cache.get_head(cache_koid(2)));
}

// Counts the store's point reads; pauses one chosen thread right after its
// read of a head row until released.
class ObservedStore final : public storage::StorageEngine {
 public:
  explicit ObservedStore(std::shared_ptr<MemoryStore> inner) : inner_(std::move(inner)) {}
  model::Result<std::optional<Bytes>> get(BytesView key) override {
    ++gets;
    // The row is read before the pause, so a paused thread holds the value from before whatever is
    // written meanwhile.
    auto r = inner_->get(key);
    if (key.starts_with("head/")) {
      std::unique_lock lock(mu_);
      if (pause_thread_ == std::this_thread::get_id()) {
        // Cleared so that the thread pauses once; its later head reads go straight through.
        pause_thread_ = {};
        paused_ = true;
        cv_.notify_all();
        // Waiting gives up mu_, so other threads can still read head rows and release() can take
        // the lock.
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return r;
  }
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    return inner_->get_many(keys);
  }
  model::Result<std::vector<storage::KeyValue>> scan(BytesView prefix) override { return inner_->scan(prefix); }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override { return inner_->write_batch(batch); }

  void pause(std::thread::id id) {
    std::lock_guard lock(mu_);
    pause_thread_ = id;
  }
  // paused_ stays set, so this returns at once if the pause came first; it blocks for good if the
  // chosen thread never reads a head row.
  void wait_paused() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return paused_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Atomic because the reader thread and the committing thread both call get().
  std::atomic<int> gets{0};

 private:
  std::shared_ptr<MemoryStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id pause_thread_;
  bool paused_ = false, released_ = false;
};

struct CachedKernel {
  std::shared_ptr<ObservedStore> store = std::make_shared<ObservedStore>(std::make_shared<MemoryStore>());
  std::shared_ptr<KnowledgeCache> cache = std::make_shared<KnowledgeCache>(8, 8);
  // Must be declared after store and cache, which its initializer uses. The cache is attached once
  // open has returned, so the reads made by open do not fill it.
  Kernel k = [&] {
    auto kernel = testing::open_kernel(store, std::make_shared<testing::ManualClock>(1'000'000));
    kernel.repository().attach_cache(cache);
    return kernel;
  }();
};

TEST(ObjectCache, RepositoryServesRepeatReadsFromTheCache) {
  CachedKernel f;
  auto ko = make_object(cache_koid(1));
  testing::commit(f.k, ko);
  auto& repo = f.k.repository();
  auto head = repo.get_head(ko.koid);
  ASSERT_TRUE(head && *head);
  ASSERT_TRUE(repo.get_object_version(ko.koid, (*head)->commit_ts).value());
  // Taken after one read of the head and one of the version, so both are cached by now and the
  // repeats must add nothing.
  const int reads = f.store->gets;
  auto again = repo.get_head(ko.koid);
  auto version = repo.get_object_version(ko.koid, (*head)->commit_ts);
  EXPECT_EQ(f.store->gets, reads);
  EXPECT_EQ((*again)->version, (*head)->version);
  EXPECT_EQ((*version)->properties, ko.properties);
  // A missing head is not cached.
  EXPECT_FALSE(repo.get_head(cache_koid(9)).value());
  EXPECT_EQ(f.cache->head_count(), 1u);
}

TEST(ObjectCache, ACommitReplacesTheCachedHead) {
  CachedKernel f;
  auto ko = make_object(cache_koid(1));
  testing::commit(f.k, ko);
  // Brings version 1 into the cache; otherwise the last read could pass without any old entry
  // having been replaced.
  ASSERT_EQ((*f.k.repository().get_head(ko.koid))->version, 1u);
  ko.version = 2;
  testing::commit(f.k, ko, model::EventKind::Updated);
  EXPECT_EQ((*f.k.repository().get_head(ko.koid))->version, 2u);
}

// A reader reads the old head row, then a commit lands before the reader
// stores what it read: once the commit has returned, the new head is served.
TEST(ObjectCache, AReaderRacingACommitNeverServesTheOldHead) {
  CachedKernel f;
  auto ko = make_object(cache_koid(1));
  testing::commit(f.k, ko);
  std::optional<uint64_t> reader_saw;
  std::thread reader([&] {
    f.store->pause(std::this_thread::get_id());
    auto h = f.k.repository().get_head(ko.koid);
    if (h && *h) reader_saw = (*h)->version;
  });
  // From here the reader holds the version 1 row. It gets that far only if its get_head misses the
  // cache, so the first commit must not leave the head cached.
  f.store->wait_paused();
  ko.version = 2;
  testing::commit(f.k, ko, model::EventKind::Updated);
  f.store->release();
  // Joining comes before reader_saw is read, and makes sure the reader has finished storing what
  // it read.
  reader.join();
  EXPECT_EQ(reader_saw, 1u);  // it read before the commit
  EXPECT_EQ((*f.k.repository().get_head(ko.koid))->version, 2u);
}

}  // namespace
}  // namespace zelkor::kernel
