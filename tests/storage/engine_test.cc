// The kernel's view of the store: WriteBatch semantics, the derived reads
// scan_from and predecessor, error mapping, and every read against a
// std::map model while data moves from memtables into segments.

#include "storage/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/fuzz_iters.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

using testing::must_open;
using testing::test_config;
using zelkor::testing::TempDir;

// Opens the store and hands ownership of it to a shared engine. A failed open comes back as null,
// so each test asserts on the pointer before using it.
std::shared_ptr<ZelkorStorageEngineV2> open_engine(const Config& c) {
  auto db = must_open(c);
  if (!db) return nullptr;
  return std::make_shared<ZelkorStorageEngineV2>(std::move(db));
}

// Each case runs in its own directory and reads "k" four times: right after the write, after a
// reopen, after a flush, and after a second reopen. The answer has to be the same at every stage.
TEST(WriteBatchTest, LaterOperationOnAKeyWinsInStagingOrder) {
  struct Case {
    const char* name;
    std::vector<WriteBatch::Op> ops;
    // nullopt means the key must read as absent.
    std::optional<Bytes> expected;
  };
  using K = WriteBatch::Kind;
  const std::vector<Case> cases = {
      {"put then delete", {{K::Put, "k", "v"}, {K::Delete, "k", ""}}, std::nullopt},
      {"delete then put", {{K::Delete, "k", ""}, {K::Put, "k", "v"}}, Bytes("v")},
      {"put twice", {{K::Put, "k", "a"}, {K::Put, "k", "b"}}, Bytes("b")},
      {"put delete put", {{K::Put, "k", "a"}, {K::Delete, "k", ""}, {K::Put, "k", "c"}}, Bytes("c")},
      {"delete over older value", {{K::Delete, "k", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto engine = open_engine(test_config(dir.path()));
    ASSERT_TRUE(engine);
    // The older value goes in through a separate batch, so a delete has something to hide. If a
    // delete were lost, "old" would show up again.
    WriteBatch older;
    older.put("k", "old");
    ASSERT_TRUE(engine->write_batch(older));
    WriteBatch b;
    for (const auto& op : c.ops) {
      if (op.kind == K::Put) {
        b.put(op.key, op.value);
      } else {
        b.remove(op.key);
      }
    }
    ASSERT_TRUE(engine->write_batch(b)) << c.name;
    // The star unwraps the call's result. What is compared is the optional inside, where nullopt
    // is a missing key rather than an error.
    EXPECT_EQ(*engine->get("k"), c.expected) << c.name;
    // An empty prefix covers the whole store, so the count shows that overwritten versions are not
    // listed twice and a deleted key is not listed at all.
    auto scanned = engine->scan("");
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->size(), c.expected ? 1u : 0u) << c.name;
    // The same answer after replaying the log, and from a segment.
    engine.reset();
    engine = open_engine(test_config(dir.path()));
    ASSERT_TRUE(engine);
    EXPECT_EQ(*engine->get("k"), c.expected) << c.name << " after replay";
    ASSERT_TRUE(engine->db().flush());
    EXPECT_EQ(*engine->get("k"), c.expected) << c.name << " after flush";
    // The engine must be destroyed before the same directory is opened again.
    engine.reset();
    engine = open_engine(test_config(dir.path()));
    ASSERT_TRUE(engine);
    EXPECT_EQ(*engine->get("k"), c.expected) << c.name << " after reopen";
  }
}

TEST(EngineTest, EmptyBatchUsesNoSequenceNumber) {
  TempDir dir;
  auto engine = open_engine(test_config(dir.path()));
  ASSERT_TRUE(engine);
  const uint64_t before = engine->db().next_sequence();
  ASSERT_TRUE(engine->write_batch(WriteBatch{}));
  EXPECT_EQ(engine->db().next_sequence(), before);
  // The log is checked as well as the counter: an empty batch must not leave even an empty record
  // behind.
  EXPECT_EQ(testing::size_of(dir / "WAL-000001.log"), 0u);
}

TEST(EngineTest, EngineErrorsBecomeStoreErrors) {
  TempDir dir;
  auto engine = open_engine(test_config(dir.path()));
  ASSERT_TRUE(engine);
  WriteBatch b;
  // The valid put is staged ahead of the oversized one, so applying operations one by one until
  // the failure would leave "ok" visible.
  b.put("ok", "1");
  b.put(Bytes(65536, 'k'), "v");
  auto r = engine->write_batch(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), model::ErrorCode::Store);
  EXPECT_EQ(r.error().to_string(),
            "STORE: zelkor-v2: invalid: key length 65536 exceeds the 65535 byte format limit");
  // Nothing of the refused batch was applied.
  EXPECT_EQ(*engine->get("ok"), std::nullopt);
  EXPECT_EQ(engine->constraint_capabilities(), ConstraintCapabilities{});
}

TEST(EngineTest, ScanFromAndPredecessorEdges) {
  TempDir dir;
  auto engine = open_engine(test_config(dir.path()));
  ASSERT_TRUE(engine);
  WriteBatch b;
  // "b/0" sorts straight after the "a/" keys, so a read that ran past its prefix would return it.
  for (const char* k : {"a/1", "a/3", "a/5", "b/0"}) b.put(k, std::string("v") + k);
  ASSERT_TRUE(engine->write_batch(b));

  auto keys = [](const std::vector<KeyValue>& kvs) {
    std::vector<Bytes> out;
    for (const auto& kv : kvs) out.push_back(kv.first);
    return out;
  };
  EXPECT_EQ(keys(*engine->scan_from("a/", "")), (std::vector<Bytes>{"a/1", "a/3", "a/5"}));
  EXPECT_EQ(keys(*engine->scan_from("a/", "a/3")), (std::vector<Bytes>{"a/3", "a/5"}));
  // The start key need not exist: "a/4" is not stored, so the scan begins at the next key, "a/5".
  EXPECT_EQ(keys(*engine->scan_from("a/", "a/4")), (std::vector<Bytes>{"a/5"}));
  EXPECT_TRUE(engine->scan_from("a/", "a/9")->empty());

  struct Case {
    Bytes bound;
    std::optional<Bytes> key;
  };
  // The bound is inclusive, so "a/1" finds itself, while "a/2" falls back to "a/1". "a/0" lies
  // below every key and finds nothing. "z" lies beyond the prefix and must still give "a/5", not
  // "b/0".
  for (const auto& c : std::vector<Case>{{"a/0", std::nullopt},
                                         {"a/1", "a/1"},
                                         {"a/2", "a/1"},
                                         {"a/5", "a/5"},
                                         {"a/9", "a/5"},
                                         {"z", "a/5"}}) {
    auto p = engine->predecessor("a/", c.bound);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p ? std::optional<Bytes>((*p)->first) : std::nullopt, c.key) << c.bound;
  }
  WriteBatch del;
  del.remove("a/5");
  ASSERT_TRUE(engine->write_batch(del));
  // The deleted "a/5" is the nearest entry below the bound, so the search has to step back over it
  // to "a/3".
  EXPECT_EQ((*engine->predecessor("a/", "a/9"))->first, "a/3");
}

// Random puts and deletes over a small key space, with memtables small
// enough that data lies in the active memtable, in segments and (after a
// reopen) in the replayed memtable at once; every read checked against a
// std::map.
TEST(EngineTest, ReadsMatchAModelAcrossMemtablesAndSegments) {
  TempDir dir;
  const Config config = test_config(dir.path(), 2048);
  auto engine = open_engine(config);
  ASSERT_TRUE(engine);
  std::map<Bytes, Bytes> model;
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(7);
  const uint64_t rounds = zelkor::testing::fuzz_iters(600);
  // Maps a number to a key: 100 gives prefix 100 % 5 = 0 and suffix 100 % 97 = 3, so "a/3". The
  // pairs repeat only after 485 numbers. "a/" and "ab/" share the prefix "a", and the 0xff
  // prefixes have no larger last byte from which to form an upper bound.
  auto key_of = [&](uint64_t n) {
    static const char* kPrefixes[] = {"a/", "ab/", "b/", "\xff\xff", "\xff"};
    return Bytes(kPrefixes[n % 5]) + std::to_string(n % 97);
  };

  // Compares every kind of read with the model. An ASSERT inside a lambda leaves only the lambda,
  // so callers that go on afterwards must test HasFatalFailure.
  auto check = [&](const char* when) {
    for (const Bytes& prefix : {Bytes(), Bytes("a"), Bytes("a/"), Bytes("ab/"), Bytes("\xff"),
                                Bytes("\xff\xff"), Bytes("a/1"), Bytes("zz")}) {
      auto got = engine->scan(prefix);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(*got, testing::model_pairs(model, prefix)) << when << " prefix " << prefix;
      const Bytes bound = prefix + "5";
      std::optional<KeyValue> want;
      // Keeps the last pair not above the bound, which relies on ascending key order. With "a/45",
      // "a/5" and "a/50" present and the bound "a/5", it settles on "a/5", because "a/50" sorts
      // after it.
      for (const auto& kv : testing::model_pairs(model, prefix)) {
        if (kv.first <= bound) want = kv;
      }
      ASSERT_EQ(*engine->predecessor(prefix, bound), want) << when;
      auto from = engine->scan_from(prefix, bound);
      std::vector<KeyValue> want_from;
      for (const auto& kv : testing::model_pairs(model, prefix)) {
        if (kv.first >= bound) want_from.push_back(kv);
      }
      ASSERT_EQ(*from, want_from) << when;
    }
    std::vector<Bytes> keys;
    for (uint64_t n = 0; n < 200; n += 3) keys.push_back(key_of(n));
    keys.push_back(key_of(3));  // a duplicate
    auto many = engine->get_many(keys);
    ASSERT_TRUE(many);
    // Answers must line up with the requested keys by position, including the repeated key and
    // keys that are absent.
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = model.find(keys[i]);
      std::optional<Bytes> want = it == model.end() ? std::nullopt : std::optional<Bytes>(it->second);
      ASSERT_EQ((*many)[i], want) << when << " key " << keys[i];
      ASSERT_EQ(*engine->get(keys[i]), want) << when << " key " << keys[i];
    }
  };

  for (uint64_t round = 0; round < rounds; ++round) {
    WriteBatch b;
    const int ops = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < ops; ++i) {
      const Bytes key = key_of(rng() % 500);
      if (rng() % 4 == 0) {
        b.remove(key);
        model.erase(key);
      } else {
        // Round and index make every value unique, so a stale version cannot pass for the current
        // one.
        Bytes value = "v" + std::to_string(round) + "-" + std::to_string(i);
        b.put(key, value);
        // The model is updated in staging order, so a key drawn twice in one batch ends with its
        // later operation here too.
        model[key] = value;
      }
    }
    ASSERT_TRUE(engine->write_batch(b));
    if (round % 150 == 149) {
      check("running");
      if (::testing::Test::HasFatalFailure()) return;
    }
    // With 600 rounds this happens at round 300, and the remaining writes then land on top of
    // recovered data.
    if (round == rounds / 2) {
      engine.reset();
      engine = open_engine(config);
      ASSERT_TRUE(engine);
      check("after reopen");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Guards the test itself: without several segments on disk, the reads above would not have
  // exercised the merge with memtables.
  EXPECT_GT(engine->db().segment_count(), 2u);
  EXPECT_EQ(engine->db().background_failures(), 0u);
  check("end");
}

}  // namespace
}  // namespace zelkor::storage
