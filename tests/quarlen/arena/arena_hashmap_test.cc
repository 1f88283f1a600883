/*
 * Checks the arena-backed hash map against simpler models: an unordered_map for what it holds, and
 * LiteralMap for the order its entries lie in. A call gives the map a key and a callback, which
 * receives the old value or nothing and returns the value to store; iteration then yields key
 * bytes and the address of the value. ArenaHashMap brings its own memory, while SharedArenaHashMap
 * is handed the same MemoryArena on each insertion and walk. The _hashed calls let a test choose
 * the hash and so force collisions.
 */
#include "quarlen/arena/arena_hashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>
#include <string>
#include <unordered_map>

namespace zelkor::quarlen::arena {
namespace {

struct Value {
  uint32_t count;
  uint64_t sum;
};

// An absent value counts as {0, 0}: adding 5 and then 7 gives {1, 5} and {2, 12}. The map and its
// model both go through this function, so they share one update rule.
Value bump(std::optional<Value> v, uint64_t add) {
  Value out = v.value_or(Value{0, 0});
  ++out.count;
  out.sum += add;
  return out;
}

std::unordered_map<std::string, Value> contents(const ArenaHashMap& map) {
  std::unordered_map<std::string, Value> out;
  auto it = map.iter();
  while (auto e = it.next()) {
    out[std::string(e->first.begin(), e->first.end())] = map.read<Value>(e->second);
  }
  return out;
}

TEST(ArenaHashMapTest, MurmurHash2KnownValues) {
  // The cut length seeds the hash, so keys of one byte pattern differ by length.
  EXPECT_NE(murmurhash2(key_bytes("")), murmurhash2(key_bytes(std::string(1, '\0'))));
  const std::string a(70000, 'q');
  EXPECT_EQ(murmurhash2(key_bytes(a)), murmurhash2(key_bytes(a.substr(0, kMaxKeyLen))));
  EXPECT_NE(murmurhash2(key_bytes(a)), murmurhash2(key_bytes(a.substr(0, kMaxKeyLen - 1))));
  // Hand-computed: seed ^ 0 → 0xC13F64AF; then the final mix.
  uint32_t h = 0xC13F64AF;
  // With no key bytes to mix in, only these closing steps remain, in 32-bit arithmetic that wraps.
  h ^= h >> 13;
  h *= 0x5BD1E995;
  h ^= h >> 15;
  EXPECT_EQ(murmurhash2(key_bytes("")), h);
}

TEST(ArenaHashMapTest, AgreesWithUnorderedMap) {
  std::mt19937_64 rng(11);
  ArenaHashMap map;
  std::unordered_map<std::string, Value> model;
  for (int i = 0; i < 20000; ++i) {
    // Up to 11 letters out of four, the empty key included: short keys come back often and long
    // ones are mostly new.
    std::string key(rng() % 12, '\0');
    for (char& c : key) c = static_cast<char>('a' + rng() % 4);
    const uint64_t add = rng() % 1000;
    const Value got = map.mutate_or_create<Value>(key_bytes(key), [&](std::optional<Value> v) { return bump(v, add); });
    // Worked out before model[key] is written, and model[key] is read only for a present key,
    // since operator[] would insert a missing one.
    const Value want = bump(model.contains(key) ? std::optional(model[key]) : std::nullopt, add);
    model[key] = want;
    ASSERT_EQ(got.count, want.count);
    ASSERT_EQ(got.sum, want.sum);
  }
  EXPECT_EQ(map.len(), model.size());
  // Growth is checked before an insertion, so the table can reach half full but not pass it: with
  // 4 buckets the second key gives 2 x 2 <= 4.
  EXPECT_LE(2 * map.len(), map.num_buckets());
  const auto stored = contents(map);
  ASSERT_EQ(stored.size(), model.size());
  for (const auto& [k, v] : model) {
    ASSERT_TRUE(stored.contains(k)) << k;
    EXPECT_EQ(stored.at(k).count, v.count);
    EXPECT_EQ(stored.at(k).sum, v.sum);
  }
}

TEST(ArenaHashMapTest, KeysAreCutAt65535Bytes) {
  ArenaHashMap map;
  std::string a(kMaxKeyLen + 10, 'k');
  std::string b = a;
  b.back() = 'z';  // differs only after the cut
  map.mutate_or_create<uint32_t>(key_bytes(a), [](std::optional<uint32_t> v) { return v.value_or(0) + 1; });
  // b equals a in its first 65535 bytes, so it finds a's entry and counts on to 2.
  EXPECT_EQ(map.mutate_or_create<uint32_t>(key_bytes(b), [](std::optional<uint32_t> v) { return v.value_or(0) + 1; }),
            2u);
  EXPECT_EQ(map.len(), 1u);
  auto it = map.iter();
  EXPECT_EQ(it.next()->first.size(), kMaxKeyLen);
}

TEST(ArenaHashMapTest, EqualHashesAreToldApartByKeyBytes) {
  ArenaHashMap map;
  // All six get the hash 42 below and so share one probe chain; the explicit length keeps the zero
  // byte that sets the last key apart from "alpha".
  const std::vector<std::string> keys{"alpha", "beta", "", "alphb", "gamma", std::string("alpha\0", 6)};
  for (int round = 1; round <= 3; ++round) {
    for (const auto& k : keys) {
      const auto got = map.mutate_or_create_hashed<uint32_t>(key_bytes(k), 42, [&](std::optional<uint32_t> v) {
        EXPECT_EQ(v.has_value(), round > 1) << k;
        return v.value_or(0) + 1;
      });
      EXPECT_EQ(got, static_cast<uint32_t>(round));
    }
  }
  EXPECT_EQ(map.len(), keys.size());
}

TEST(ArenaHashMapTest, GrowthHappensBeforeTheThirdCallEvenForAPresentKey) {
  ArenaHashMap map;
  auto one = [](std::optional<uint32_t>) { return 1u; };
  EXPECT_EQ(map.num_buckets(), 4u);
  map.mutate_or_create<uint32_t>(key_bytes("a"), one);
  map.mutate_or_create<uint32_t>(key_bytes("b"), one);
  EXPECT_EQ(map.num_buckets(), 4u);  // 2 x 1 >= 4 was false
  // 32 bytes are the four buckets, eight each; the rest is the one page that holds the entries.
  EXPECT_EQ(map.mem_usage(), 32u + MemoryArena::kPageSize);
  map.mutate_or_create<uint32_t>(key_bytes("a"), one);  // present, still grows
  EXPECT_EQ(map.num_buckets(), 8u);
  EXPECT_EQ(map.len(), 2u);
}

TEST(ArenaHashMapTest, ResizeKeepsOldTableOrderForCollidingHashes) {
  // Three entries on one probe chain; after growth they keep their order.
  SharedArenaHashMap map;
  MemoryArena arena;
  auto one = [](std::optional<uint32_t>) { return 1u; };
  map.mutate_or_create_hashed<uint32_t>(key_bytes("x"), 3, arena, one);
  map.mutate_or_create_hashed<uint32_t>(key_bytes("y"), 3, arena, one);
  // Hash 3 starts at bucket 0 of 4, so x and y lie in 0 and 1. In 8 buckets it starts at 4, so
  // they move to 4 and 5, and z follows in 6.
  map.resize();
  map.mutate_or_create_hashed<uint32_t>(key_bytes("z"), 3, arena, one);
  std::string order;
  auto it = map.iter(arena);
  while (auto e = it.next()) order += static_cast<char>(e->first[0]);
  EXPECT_EQ(order, "xyz");
  EXPECT_EQ(map.num_buckets(), 8u);
}

TEST(ArenaHashMapTest, WithCapacityTable) {
  // Capacities that are not a power of two are rounded down to one.
  const std::vector<std::pair<size_t, size_t>> cases{{1, 1}, {2, 2}, {3, 2}, {1000, 512}, {1024, 1024}, {1025, 1024}};
  for (const auto& [n, buckets] : cases) {
    EXPECT_EQ(ArenaHashMap::with_capacity(n).num_buckets(), buckets) << n;
  }
  EXPECT_EQ(ArenaHashMap().num_buckets(), 4u);
  // A one-bucket table grows before its first insertion (2 x 0 >= 1 is false,
  // so it takes one key, then grows to 8).
  auto map = ArenaHashMap::with_capacity(1);
  map.mutate_or_create<uint32_t>(key_bytes("a"), [](std::optional<uint32_t>) { return 1u; });
  EXPECT_EQ(map.num_buckets(), 1u);
  map.mutate_or_create<uint32_t>(key_bytes("b"), [](std::optional<uint32_t>) { return 1u; });
  EXPECT_EQ(map.num_buckets(), 8u);
}

// The table as its rules read, one plain bucket after another: probing
// from (hash + 1) & mask, growth before an operation that finds it half
// full, old buckets placed in old table order, iteration in table order.
class LiteralMap {
 public:
  // buckets must be a power of two, as positions are wrapped with a mask.
  explicit LiteralMap(size_t buckets) : table_(buckets) {}
  void add(const std::string& key, uint32_t hash, uint64_t v) {
    // Runs even if the key is present, and leaves an empty bucket for the probe below to end on.
    if (2 * occupied_ >= table_.size()) grow();
    for (size_t p = first(hash);; p = (p + 1) & (table_.size() - 1)) {
      Slot& s = table_[p];
      if (!s.used) {
        s = Slot{true, key, hash, v};
        ++occupied_;
        return;
      }
      if (s.hash == hash && s.key == key) {
        s.value += v;
        return;
      }
    }
  }
  std::vector<std::pair<std::string, uint64_t>> in_order() const {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const Slot& s : table_) {
      if (s.used) out.emplace_back(s.key, s.value);
    }
    return out;
  }
  size_t buckets() const { return table_.size(); }

 private:
  struct Slot {
    bool used = false;
    std::string key;
    uint32_t hash = 0;
    uint64_t value = 0;
  };
  size_t first(uint32_t hash) const { return (size_t{hash} + 1) & (table_.size() - 1); }
  void grow() {
    // The new table is in place before first() is called, so positions use its mask. Doubling has
    // a floor of 8: 1 and 4 both become 8, and 8 becomes 16.
    std::vector<Slot> old = std::exchange(table_, std::vector<Slot>(std::max<size_t>(table_.size() * 2, 8)));
    for (const Slot& s : old) {
      if (!s.used) continue;
      // Old entries are already distinct, so the first free bucket will do without comparing keys.
      size_t p = first(s.hash);
      while (table_[p].used) p = (p + 1) & (table_.size() - 1);
      table_[p] = s;
    }
  }
  std::vector<Slot> table_;
  size_t occupied_ = 0;
};

// Sparse tables are walked by their filled positions, dense ones bucket by
// bucket; either way the order is the literal table's, across growths, the
// change from sparse to dense and long probe chains.
TEST(ArenaHashMapTest, IterationAndGrowthFollowTheLiteralTable) {
  std::mt19937 rng(7);
  for (const size_t capacity : {size_t{1}, size_t{4}, size_t{64}, size_t{1} << 12, size_t{1} << 19}) {
    // With 16 hashes for 4000 ids the probe chains grow long; the widest range makes equal hashes
    // rare.
    for (const uint32_t hash_range : {uint32_t{16}, uint32_t{5000}, UINT32_MAX}) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", hashes below " << hash_range);
      SharedArenaHashMap map = SharedArenaHashMap::with_capacity(capacity);
      MemoryArena arena;
      LiteralMap literal(std::bit_floor(capacity));
      std::vector<uint32_t> hash_of(4000);
      // Each id keeps one hash for the whole run, because a key given with two hashes would count
      // as two entries.
      for (auto& h : hash_of) h = static_cast<uint32_t>(rng() % hash_range);
      const size_t ops = 1 + rng() % 3000;
      for (size_t op = 0; op < ops; ++op) {
        const size_t id = rng() % hash_of.size();
        const std::string key = "k" + std::to_string(id);
        const uint64_t v = 1 + rng() % 100;
        map.mutate_or_create_hashed<uint64_t>(key_bytes(key), hash_of[id], arena,
                                              [v](std::optional<uint64_t> old) { return old.value_or(0) + v; });
        literal.add(key, hash_of[id], v);
        // The tables are compared after the first operation, every 97 operations from there, and
        // after the last.
        if (op % 97 != 0 && op + 1 != ops) continue;
        ASSERT_EQ(map.num_buckets(), literal.buckets());
        std::vector<std::pair<std::string, uint64_t>> got;
        auto it = map.iter(arena);
        while (auto e = it.next()) got.emplace_back(std::string(e->first.begin(), e->first.end()), arena.read<uint64_t>(e->second));
        ASSERT_EQ(got, literal.in_order()) << "after " << op + 1 << " operations";
      }
    }
  }
}

TEST(ArenaHashMapTest, NewMapReportsOnlyItsTable) { EXPECT_EQ(ArenaHashMap().mem_usage(), 32u); }

TEST(ArenaHashMapDeathTest, ZeroCapacityIsRefused) {
  // No power of two fits below 1, so a capacity of 0 aborts instead of being rounded.
  EXPECT_DEATH(ArenaHashMap::with_capacity(0), "assertion failed: n > 0");
}

}  // namespace
}  // namespace zelkor::quarlen::arena
