#include "storage/memtable.h"

#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "storage/fuzz_iters.h"

namespace zelkor::storage {
namespace {

using Heads = std::vector<std::pair<Bytes, std::optional<Bytes>>>;

Heads collect(PrefixHeads it) {
  Heads out;
  while (auto h = it.next()) out.push_back(std::move(*h));
  return out;
}

std::vector<uint64_t> seqs(const Memtable& m, BytesView key) {
  std::vector<uint64_t> out;
  for (auto& [s, e] : *m.find(key)) out.push_back(s);
  return out;
}

TEST(Memtable, ByteEstimateFollowsInsertAndReplace) {
  Memtable m;
  m.insert("a", 1, MemEntry::plain("xyz"));
  EXPECT_EQ(m.bytes(), 28u);
  m.insert("a", 2, MemEntry::plain(std::nullopt));  // a new version counts the key again
  EXPECT_EQ(m.bytes(), 53u);

  Memtable r;
  r.insert("k", 2, MemEntry::plain("abc"));
  uint64_t base = r.bytes();
  r.insert("k", 2, MemEntry::plain("0123456789"));
  EXPECT_EQ(r.bytes(), base + 7);
  r.insert("k", 2, MemEntry::plain(std::nullopt));
  EXPECT_EQ(r.bytes(), base - 3);
  EXPECT_EQ(r.find("k")->size(), 1u);
  EXPECT_EQ(r.find("k")->front().second, MemEntry::plain(std::nullopt));

  Memtable ids;
  ids.insert("q", 1, MemEntry::with_id("vv", ReplicaId{4}));
  ids.insert("q", 2, MemEntry::removed_with_id(ReplicaId{4}));
  EXPECT_EQ(ids.bytes(), (1 + 2 + 24) + (1 + 0 + 24u));
}

TEST(Memtable, ReplacementNeverGoesBelowZero) {
  Memtable m;
  m.insert("", 1, MemEntry::plain(std::nullopt));
  EXPECT_EQ(m.bytes(), 24u);
  // A large value replaced by a tombstone at the same sequence gives the
  // value back but cannot drive the estimate negative.
  m.insert("", 1, MemEntry::plain(Bytes(1000, 'x')));
  m.insert("", 1, MemEntry::plain(std::nullopt));
  EXPECT_EQ(m.bytes(), 24u);
}

TEST(Memtable, ChainsStayAscendingBySequence) {
  Memtable m;
  m.insert("k", 5, MemEntry::plain("5"));
  m.insert("k", 3, MemEntry::plain("3"));
  m.insert("k", 4, MemEntry::plain("4"));
  EXPECT_EQ(seqs(m, "k"), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(*m.newest_plain("k")->value, "5");
}

TEST(Memtable, NewestPlainSkipsVersionsWithIds) {
  Memtable m;
  m.insert("k", 1, MemEntry::plain("old"));
  m.insert("k", 2, MemEntry::with_id("new", ReplicaId{9}));
  ASSERT_NE(m.newest_plain("k"), nullptr);
  EXPECT_EQ(*m.newest_plain("k")->value, "old");
  m.insert("only", 1, MemEntry::removed_with_id(ReplicaId{1}));
  EXPECT_EQ(m.newest_plain("only"), nullptr);
  EXPECT_EQ(m.newest_plain("absent"), nullptr);
}

TEST(Memtable, PrefixHeads) {
  Memtable m;
  for (const char* k : {"a", "ab", "abc", "abd", "b"}) m.insert(k, 1, MemEntry::plain(Bytes("v") + k));
  m.insert("abd", 2, MemEntry::plain(std::nullopt));
  m.insert("abe", 1, MemEntry::with_id("x", ReplicaId{1}));
  m.insert(Bytes("ab\xff", 3), 1, MemEntry::plain("hi"));

  EXPECT_EQ(collect(m.prefix_heads("ab")),
            (Heads{{"ab", "vab"}, {"abc", "vabc"}, {"abd", std::nullopt}, {Bytes("ab\xff", 3), "hi"}}));
  EXPECT_EQ(collect(m.prefix_heads("abc")), (Heads{{"abc", "vabc"}}));
  EXPECT_EQ(collect(m.prefix_heads("c")), Heads{});
  EXPECT_EQ(collect(m.prefix_heads("abcd")), Heads{});
  EXPECT_EQ(collect(m.prefix_heads("")).size(), 6u) << "every key with a Plain version";
}

// A default-constructed view (no data pointer at all) is the empty key, for
// lookups and prefixes alike.
TEST(Memtable, NullViewIsTheEmptyKey) {
  Memtable m;
  m.insert("", 1, MemEntry::plain(Bytes("empty")));
  m.insert("a", 1, MemEntry::plain(Bytes("v")));
  const BytesView null_view;
  ASSERT_EQ(null_view.data(), nullptr);
  ASSERT_NE(m.newest_plain(null_view), nullptr);
  EXPECT_EQ(m.newest_plain(null_view)->value, "empty");
  EXPECT_EQ(collect(m.prefix_heads(null_view)).size(), 2u);
}

// The flush freezes the active memtable by moving it out and starts a new
// one in its place: the moved memtable keeps its keys and chains intact,
// and the emptied one reads as empty and takes new writes.
TEST(Memtable, MoveKeepsEntriesAndLeavesAnEmptyMemtable) {
  Memtable active;
  for (int i = 0; i < 1000; ++i) active.insert(Bytes(20, 'k') + std::to_string(i), 1, MemEntry::plain("v"));
  active.insert("k", 2, MemEntry::plain("new"));
  const uint64_t bytes = active.bytes();

  Memtable frozen(std::move(active));
  EXPECT_TRUE(active.empty());
  EXPECT_EQ(active.find("k"), nullptr);
  EXPECT_EQ(collect(active.prefix_heads("")), Heads{});
  active = Memtable();
  active.insert("k", 3, MemEntry::plain("newer"));
  EXPECT_EQ(*active.newest_plain("k")->value, "newer");

  Memtable moved_again;
  moved_again = std::move(frozen);
  EXPECT_EQ(moved_again.bytes(), bytes);
  EXPECT_EQ(moved_again.key_count(), 1001u);
  EXPECT_EQ(*moved_again.newest_plain(Bytes(20, 'k') + "999")->value, "v");
  EXPECT_EQ(*moved_again.newest_plain("k")->value, "new");
  EXPECT_EQ(collect(moved_again.prefix_heads(Bytes(20, 'k') + "99")).size(), 11u);
}

// Random inserts checked against a model: key -> (seq -> entry), the byte
// estimate recomputed by the stated rule, and prefix_heads by brute force.
TEST(MemtableModel, MatchesOrderedMapModel) {
  std::mt19937_64 rng(7);
  const uint64_t rounds = zelkor::testing::fuzz_iters(40);
  for (uint64_t round = 0; round < rounds; ++round) {
    Memtable m;
    std::map<Bytes, std::map<uint64_t, MemEntry>> model;
    uint64_t bytes = 0;
    const char alphabet[] = {'a', 'b', '\0', '\xff'};
    for (int i = 0; i < 300; ++i) {
      // Half the keys cross the 16-byte mark after a shared run of 'k', so
      // that order is decided past the first 16 bytes as well as within.
      Bytes key(rng() % 2 ? 14 + rng() % 3 : 0, 'k');
      for (size_t n = rng() % 4; n > 0; --n) key.push_back(alphabet[rng() % 4]);
      uint64_t seq = rng() % 12;
      MemEntry e;
      switch (rng() % 4) {
        case 0: e = MemEntry::plain(std::nullopt); break;
        case 1: e = MemEntry::with_id(Bytes(rng() % 5, 'w'), ReplicaId{rng() % 3 + 1}); break;
        case 2: e = MemEntry::removed_with_id(ReplicaId{rng() % 3 + 1}); break;
        default: e = MemEntry::plain(Bytes(rng() % 6, 'v')); break;
      }
      auto& versions = model[key];
      if (auto it = versions.find(seq); it != versions.end()) {
        uint64_t grown = bytes + e.value_len();
        bytes = grown > it->second.value_len() ? grown - it->second.value_len() : 0;
      } else {
        bytes += key.size() + e.value_len() + 24;
      }
      versions[seq] = e;
      m.insert(key, seq, e);
    }
    ASSERT_EQ(m.bytes(), bytes);
    ASSERT_EQ(m.key_count(), model.size());
    auto it = m.entries().begin();
    for (auto& [key, versions] : model) {
      ASSERT_EQ(it->first, key);
      VersionChain want(versions.begin(), versions.end());
      ASSERT_EQ(it->second, want) << "chain of " << common::to_hex(key);
      const VersionChain* found = m.find(key);
      ASSERT_TRUE(found && *found == want) << "find " << common::to_hex(key);
      ++it;
    }
    for (Bytes absent : {Bytes("c"), Bytes(16, 'k'), Bytes(15, 'k') + Bytes(1, '\0') + "z"}) {
      if (!model.contains(absent)) {
        ASSERT_EQ(m.find(absent), nullptr) << common::to_hex(absent);
      }
    }
    for (Bytes prefix : {Bytes(""), Bytes("a"), Bytes("b"), Bytes(1, '\0'), Bytes("\xff"), Bytes("ab"), Bytes(15, 'k'),
                         Bytes(16, 'k'), Bytes(16, 'k') + "a", Bytes(14, 'k') + Bytes(1, '\xff')}) {
      Heads want;
      for (auto& [key, versions] : model) {
        if (!key.starts_with(prefix)) continue;
        for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
          if (v->second.is_plain()) {
            want.emplace_back(key, v->second.value);
            break;
          }
        }
      }
      ASSERT_EQ(collect(m.prefix_heads(prefix)), want) << common::to_hex(prefix);
    }
  }
}

// A cursor answers every key as newest_plain does, whether the keys come
// ascending with small steps (the walk), with long gaps (the search), with
// repeats, or in any order.
TEST(MemtableCursor, AnswersAsNewestPlain) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(11));
  const uint64_t rounds = zelkor::testing::fuzz_iters(60);
  const char alphabet[] = {'a', 'b', '\0', '\xff'};
  auto random_key = [&] {
    Bytes key(rng() % 2 ? 14 + rng() % 4 : 0, 'k');
    for (size_t n = rng() % 4; n > 0; --n) key.push_back(alphabet[rng() % 4]);
    return key;
  };
  for (uint64_t round = 0; round < rounds; ++round) {
    Memtable m;
    const int inserts = static_cast<int>(rng() % 200);
    for (int i = 0; i < inserts; ++i) {
      MemEntry e;
      switch (rng() % 4) {
        case 0: e = MemEntry::plain(std::nullopt); break;
        case 1: e = MemEntry::with_id(Bytes(1, 'w'), ReplicaId{1}); break;
        default: e = MemEntry::plain(Bytes(rng() % 3, 'v')); break;
      }
      m.insert(random_key(), rng() % 5, e);
    }
    // Stored keys and others, in the order of this round's shape.
    std::vector<Bytes> keys;
    for (const auto& [key, chain] : m.entries()) keys.emplace_back(key.bytes());
    for (int i = 0; i < 100; ++i) keys.push_back(random_key());
    const int shape = static_cast<int>(round % 3);
    if (shape < 2) std::ranges::sort(keys);
    if (shape == 1) {
      // Sparse: long gaps the walk does not cover, and repeats.
      std::vector<Bytes> sparse;
      for (size_t i = 0; i < keys.size(); i += 1 + rng() % 20) {
        sparse.push_back(keys[i]);
        if (rng() % 4 == 0) sparse.push_back(keys[i]);
      }
      keys = std::move(sparse);
    }
    if (shape == 2) std::ranges::shuffle(keys, rng);
    MemtableCursor cursor(m);
    for (const Bytes& key : keys) {
      ASSERT_EQ(cursor.newest_plain(key), m.newest_plain(key)) << "round " << round << " key " << common::to_hex(key);
    }
  }
}

}  // namespace
}  // namespace zelkor::storage
