// The adapter's own scan_from, scan_first and predecessor, which enter the
// memtables and segments at the range's first key (scan_first copying each
// memtable only as far as it needs), against the interface's defaults,
// which filter a whole prefix scan; its scan_each against scan; and its
// ordered reads, which walk each segment forward, against get_many. Each
// pair must give exactly the same answer while the data lies in the active
// memtable, a frozen memtable and segments at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "storage/base/format.h"
#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/engine.h"
#include "storage/fuzz_iters.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using testing::must_open;
using testing::test_config;
using zelkor::testing::TempDir;

// `prefix` followed by `stamp` in big-endian order: an object's versions,
// sorted by stamp.
Bytes stamped(Bytes prefix, uint64_t stamp) {
  common::put_u64_be(prefix, stamp);
  return prefix;
}

// Short keys over a tiny alphabet, so prefixes, starts and bounds often
// meet stored keys exactly, run past them or end inside them.
Bytes random_key(std::mt19937_64& rng, size_t max_len) {
  static const char kAlphabet[] = {'\0', '/', 'a', 'b', '\x7f', '\x80', '\xff'};
  Bytes k(rng() % (max_len + 1), '\0');
  for (char& c : k) c = kAlphabet[rng() % sizeof(kAlphabet)];
  return k;
}

void compare_on(ZelkorStorageEngineV2& engine, std::mt19937_64& rng, int probes, const char* when) {
  for (int i = 0; i < probes; ++i) {
    const Bytes prefix = random_key(rng, 2);
    // Starts and bounds mostly under the prefix, sometimes anywhere.
    const Bytes point = rng() % 4 == 0 ? random_key(rng, 5) : prefix + random_key(rng, 3);
    auto fast = engine.scan_from(prefix, point);
    auto slow = engine.StorageEngine::scan_from(prefix, point);
    ASSERT_TRUE(fast && slow);
    ASSERT_EQ(*fast, *slow) << when << " scan_from prefix " << common::to_hex(prefix) << " start "
                            << common::to_hex(point);
    // Limits below, at and above what the range holds; deletes in newer
    // sources hide keys that an older source would have made part of it.
    const size_t limit = rng() % 3 == 0 ? rng() % 3 : rng() % 40;
    auto first = engine.scan_first(prefix, point, limit);
    auto first_default = engine.StorageEngine::scan_first(prefix, point, limit);
    ASSERT_TRUE(first && first_default);
    ASSERT_EQ(*first, *first_default) << when << " scan_first prefix " << common::to_hex(prefix) << " start "
                                      << common::to_hex(point) << " limit " << limit;
    auto pred = engine.predecessor(prefix, point);
    auto pred_default = engine.StorageEngine::predecessor(prefix, point);
    ASSERT_TRUE(pred && pred_default);
    ASSERT_EQ(*pred, *pred_default) << when << " predecessor prefix " << common::to_hex(prefix)
                                    << " bound " << common::to_hex(point);
    std::vector<KeyValue> visited;
    ASSERT_TRUE(engine.scan_each(prefix, [&](BytesView k, BytesView v) { visited.emplace_back(k, v); }));
    ASSERT_EQ(visited, *engine.scan(prefix)) << when << " scan_each prefix " << common::to_hex(prefix);
  }
}

// One reader over several batches: ascending keys (the case it walks),
// then keys in any order, each batch against get_many.
void compare_ordered(ZelkorStorageEngineV2& engine, std::mt19937_64& rng, const char* when,
                     const std::function<void()>& between = {}) {
  auto reads = engine.ordered_reads();
  std::vector<Bytes> keys;
  for (int batch = 0; batch < 6; ++batch) {
    keys.clear();
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) keys.push_back(random_key(rng, 4));
    if (batch < 4) std::ranges::sort(keys);
    auto fast = reads->get(keys);
    auto slow = engine.get_many(keys);
    ASSERT_TRUE(fast && slow);
    ASSERT_EQ(fast->size(), slow->size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::optional<Bytes> got = (*fast)[i] ? std::optional<Bytes>(Bytes(*(*fast)[i])) : std::nullopt;
      ASSERT_EQ(got, (*slow)[i]) << when << " ordered read of " << common::to_hex(keys[i]) << " in batch " << batch;
    }
    if (between) between();
  }
}

// Ordered reads answer segment values in place: each answer must stay
// intact until the next batch although the walk has left its block, which
// without a cache (or with a cache of one block) nothing else holds.
TEST(EngineRangeTest, OrderedAnswersOutliveTheBlocksTheWalkLeaves) {
  for (const uint64_t cache_bytes : {uint64_t{0}, uint64_t{600}}) {
    TempDir dir;
    Config config = test_config(dir.path());
    config.target_block_size = 256;
    config.block_cache_bytes = cache_bytes;
    auto db = must_open(config);
    ASSERT_TRUE(db);
    auto value_of = [](int i) { return fmt::format("{:0>60}", i * 7919); };
    for (int part = 0; part < 2; ++part) {
      std::vector<Op> ops;
      for (int i = part; i < 600; i += 2) ops.push_back(Op::put(fmt::format("k{:05}", i), value_of(i)));
      ASSERT_TRUE(db->write(std::move(ops)));
      ASSERT_TRUE(db->flush());
    }
    auto reads = db->ordered_reader();
    std::vector<Bytes> keys;
    for (int i = 0; i < 620; i += 3) keys.push_back(fmt::format("k{:05}", i));
    for (int round = 0; round < 2; ++round) {
      auto got = reads.get(keys);
      ASSERT_TRUE(got);
      for (size_t j = 0; j < keys.size(); ++j) {
        const int i = static_cast<int>(j) * 3;
        if (i < 600) {
          ASSERT_TRUE((*got)[j]) << keys[j];
          ASSERT_EQ(*(*got)[j], value_of(i)) << "cache " << cache_bytes << " key " << keys[j];
        } else {
          ASSERT_FALSE((*got)[j]) << keys[j];
        }
      }
    }
  }
}

TEST(EngineRangeTest, ScanFromAndPredecessorAgreeWithTheDefaults) {
  const uint64_t seed = zelkor::testing::fuzz_seed(12);
  const uint64_t rounds = zelkor::testing::fuzz_iters(3);
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  TempDir dir;
  auto db = must_open(test_config(dir.path()));
  ASSERT_TRUE(db);
  auto engine = std::make_shared<ZelkorStorageEngineV2>(std::move(db));

  auto write_some = [&](int batches) {
    for (int b = 0; b < batches; ++b) {
      WriteBatch batch;
      for (int i = 0; i < 8; ++i) {
        const Bytes key = random_key(rng, 4);
        if (rng() % 3 == 0) {
          batch.remove(key);
        } else {
          batch.put(key, "v" + std::to_string(rng() % 1000));
        }
      }
      ASSERT_TRUE(engine->write_batch(batch));
    }
  };

  for (uint64_t round = 0; round < rounds; ++round) {
    write_some(20);
    ASSERT_TRUE(engine->db().flush());
    write_some(20);
    ASSERT_TRUE(engine->db().flush());
    // A flush that cannot publish its manifest keeps its memtable frozen
    // and readable beside the segments and the new active memtable.
    write_some(20);
    auto blocker = publish_temp_path(dir / fmt::format("MANIFEST-{:06}", engine->db().generation() + 1));
    ASSERT_TRUE(blocker);
    fs::create_directory(*blocker);
    ASSERT_FALSE(engine->db().flush());
    ASSERT_EQ(engine->db().frozen_count(), 1u);
    write_some(20);
    ASSERT_GE(engine->db().segment_count(), 2u);
    compare_on(*engine, rng, 250, "memtable, frozen memtable and segments");
    for (int i = 0; i < 20; ++i) compare_ordered(*engine, rng, "memtable, frozen memtable and segments");
    fs::remove(*blocker);
    ASSERT_TRUE(engine->db().flush());
    ASSERT_EQ(engine->db().frozen_count(), 0u);
    compare_on(*engine, rng, 100, "segments only");
    for (int i = 0; i < 20; ++i) compare_ordered(*engine, rng, "segments only");
    // Writes and flushes between the batches of one reader: what moves from
    // a memtable into a new segment stays in sight.
    compare_ordered(*engine, rng, "writes between batches", [&] {
      write_some(5);
      if (rng() % 2 == 0) {
        ASSERT_TRUE(engine->db().flush());
      }
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Ordered reads against the written history itself (a map of every key's
// last write), over keys shaped as the kernel's (a kind prefix and a
// fixed-length id that grows with time, so the memtables hold the newest
// ids) and short keys from a tiny alphabet. Values are overwritten and
// deleted across several segments of small blocks (a key's versions span
// blocks), a frozen memtable and the active one; batches come ascending,
// with repeats and absent keys, from below, inside and above what each
// source holds, sometimes in any order; between batches of one reader the
// store is written, flushed and compacted.
TEST(EngineRangeTest, OrderedReadsAnswerAsTheWrittenHistory) {
  const uint64_t seed = zelkor::testing::fuzz_seed(21);
  const uint64_t rounds = zelkor::testing::fuzz_iters(4);
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  for (uint64_t round = 0; round < rounds; ++round) {
    TempDir dir;
    Config config = test_config(dir.path());
    config.target_block_size = 200 + rng() % 400;
    config.block_cache_bytes = round % 2 == 0 ? 0 : 2000;
    auto db = must_open(config);
    ASSERT_TRUE(db);
    std::map<Bytes, Bytes> model;
    uint64_t next_id = 0;
    auto kernel_key = [&](const char* kind, uint64_t id) {
      Bytes k(kind);
      common::put_u64_be(k, id * 7919);
      common::put_u64_be(k, id);
      return k;
    };
    auto some_key = [&]() -> Bytes {
      if (rng() % 4 == 0) return random_key(rng, 4);
      const char* kind = rng() % 2 ? "head/" : "ko/";
      return kernel_key(kind, next_id == 0 ? 0 : rng() % (next_id + next_id / 8 + 1));
    };
    auto write_some = [&](int batches) {
      for (int b = 0; b < batches; ++b) {
        std::vector<Op> ops;
        for (int i = 0; i < 6; ++i) {
          // New ids (the newest in key order) or earlier keys again.
          const Bytes key = rng() % 3 == 0 ? kernel_key(rng() % 2 ? "head/" : "ko/", next_id++) : some_key();
          if (rng() % 5 == 0) {
            ops.push_back(Op::del(key));
            model.erase(key);
          } else {
            const Bytes value = fmt::format("v{}-{}", rng() % 100000, Bytes(rng() % 40, 'x'));
            ops.push_back(Op::put(key, value));
            model[key] = value;
          }
        }
        ASSERT_TRUE(db->write(std::move(ops)));
      }
    };
    auto batch_of_keys = [&] {
      std::vector<Bytes> keys;
      const size_t n = rng() % 60;
      if (rng() % 3 == 0) {
        // A run of consecutive ids, as a type's list gives them.
        const uint64_t from = next_id == 0 ? 0 : rng() % next_id;
        const char* kind = rng() % 2 ? "head/" : "ko/";
        for (size_t i = 0; i < n; ++i) keys.push_back(kernel_key(kind, from + i));
      } else {
        for (size_t i = 0; i < n; ++i) keys.push_back(some_key());
        if (rng() % 5 != 0) std::ranges::sort(keys);
      }
      return keys;
    };
    auto check = [&](const char* when, const std::function<void()>& between) {
      auto reads = db->ordered_reader();
      for (int batch = 0; batch < 8; ++batch) {
        const std::vector<Bytes> keys = batch_of_keys();
        auto got = reads.get(keys);
        auto many = db->get_many(keys);
        ASSERT_TRUE(got && many) << when;
        ASSERT_EQ(got->size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
          auto it = model.find(keys[i]);
          const std::optional<Bytes> expected = it == model.end() ? std::nullopt : std::optional<Bytes>(it->second);
          const std::optional<Bytes> answer = (*got)[i] ? std::optional<Bytes>(Bytes(*(*got)[i])) : std::nullopt;
          ASSERT_EQ(answer, expected) << when << " round " << round << " batch " << batch << " key "
                                      << common::to_hex(keys[i]);
          ASSERT_EQ((*many)[i], expected) << when << " get_many of " << common::to_hex(keys[i]);
        }
        if (between) between();
        if (::testing::Test::HasFatalFailure()) return;
      }
      // Bounded ranges over the same history.
      for (int k = 0; k < 10; ++k) {
        Bytes a = some_key(), b = some_key();
        if (b < a) std::swap(a, b);
        const Bytes prefix = a.substr(0, rng() % 3);
        const bool bounded = rng() % 2 == 0;
        auto range = db->scan_range(prefix, a, bounded ? std::optional<BytesView>(b) : std::nullopt);
        ASSERT_TRUE(range) << when;
        std::vector<std::pair<Bytes, Bytes>> expected;
        for (auto it = model.lower_bound(std::max(prefix, a)); it != model.end(); ++it) {
          if (!BytesView(it->first).starts_with(prefix) || (bounded && !(it->first < b))) break;
          expected.emplace_back(*it);
        }
        ASSERT_EQ(*range, expected) << when << " range from " << common::to_hex(a);
      }
    };
    write_some(40);
    ASSERT_TRUE(db->flush());
    write_some(40);
    ASSERT_TRUE(db->flush());
    write_some(40);
    ASSERT_TRUE(db->flush());
    // A frozen memtable that cannot be published stays readable beside the
    // segments and the new active memtable.
    write_some(30);
    auto blocker = publish_temp_path(dir / fmt::format("MANIFEST-{:06}", db->generation() + 1));
    ASSERT_TRUE(blocker);
    fs::create_directory(*blocker);
    ASSERT_FALSE(db->flush());
    ASSERT_EQ(db->frozen_count(), 1u);
    write_some(30);
    ASSERT_GE(db->segment_count(), 3u);
    check("all sources", {});
    check("writes between batches", [&] { write_some(3); });
    fs::remove(*blocker);
    check("flushes between batches", [&] {
      write_some(3);
      ASSERT_TRUE(db->flush());
    });
    check("compactions between batches", [&] {
      write_some(3);
      if (rng() % 2 == 0) {
        ASSERT_TRUE(db->flush());
      }
      ASSERT_TRUE(db->compact());
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Ordered reads that skip most keys of large blocks (a property index's
// candidates) move through the blocks' restart points rather than entry by
// entry: at strides below, at and past the restart interval, over keys with
// several versions, tombstones and absent keys, in segments before and
// after compaction with newer writes in the memtable, every answer is
// get_many's and the newest write's, and the sparse walks decode fewer
// entries than they pass. Before compaction, segments hold runs of up to
// 30 versions of one key, which restart points must not split: a jump to a
// restart past a key's first (newest) version would answer an older one.
TEST(EngineRangeTest, SparseOrderedReadsAnswerAsGetMany) {
  const uint64_t seed = zelkor::testing::fuzz_seed(31);
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  TempDir dir;
  Config config = test_config(dir.path());
  config.target_block_size = 16 * 1024;  // a few hundred entries a block
  auto db = must_open(config);
  ASSERT_TRUE(db);
  constexpr int kKeys = 4000;
  auto key_of = [](int i) { return fmt::format("head/{:08}", i); };
  std::map<Bytes, std::optional<Bytes>> newest;  // what each key must answer
  // Every key once, then a third again and a tenth deleted, each round
  // flushed; the last round stays in the memtable. In the flushed rounds
  // after the first, every 37th key gets up to 30 more versions, one write
  // each (a write's versions share one sequence number), now and then a
  // tombstone among them.
  for (int round = 0; round < 4; ++round) {
    std::vector<Op> ops;
    for (int i = 0; i < kKeys; ++i) {
      if (round > 0 && rng() % 3 != 0) continue;
      if (round > 0 && rng() % 10 == 0) {
        ops.push_back(Op::del(key_of(i)));
        newest[key_of(i)] = std::nullopt;
      } else {
        ops.push_back(Op::put(key_of(i), fmt::format("v{}-{}", round, Bytes(rng() % 30, 'x'))));
        newest[key_of(i)] = ops.back().value;
      }
    }
    ASSERT_TRUE(db->write(std::move(ops)));
    if (round == 1 || round == 2) {
      std::map<int, int> runs;  // key -> versions still to write
      for (int i = 5; i < kKeys; i += 37) runs[i] = 1 + static_cast<int>(rng() % 30);
      for (int v = 0; !runs.empty(); ++v) {
        std::vector<Op> batch;
        for (auto it = runs.begin(); it != runs.end();) {
          if (rng() % 8 == 0) {
            batch.push_back(Op::del(key_of(it->first)));
            newest[key_of(it->first)] = std::nullopt;
          } else {
            batch.push_back(Op::put(key_of(it->first), fmt::format("r{}-{}-{}", round, v, Bytes(rng() % 20, 'y'))));
            newest[key_of(it->first)] = batch.back().value;
          }
          it = --it->second == 0 ? runs.erase(it) : std::next(it);
        }
        ASSERT_TRUE(db->write(std::move(batch)));
      }
    }
    if (round < 3) {
      ASSERT_TRUE(db->flush());
    }
  }
  for (const char* when : {"as flushed", "compacted"}) {
    if (std::string_view(when) == "compacted") {
      ASSERT_TRUE(db->compact());
    }
    uint64_t dense = 0;  // entries the stride-1 walk decoded: about every entry
    for (const int stride : {1, 2, 15, 16, 17, 40, 333}) {
      std::vector<std::vector<Bytes>> batches(1);
      for (int i = static_cast<int>(rng() % stride); i < kKeys + 50; i += stride) {
        if (batches.back().size() == 100) batches.emplace_back();
        batches.back().push_back(key_of(i));
        // Now and then a key between two stored ones.
        if (rng() % 7 == 0) batches.back().push_back(key_of(i) + "!");
      }
      std::vector<std::vector<std::optional<Bytes>>> answers;
      const uint64_t before = load(db->stats()->entries_decoded);
      {
        auto reads = db->ordered_reader();
        for (const auto& keys : batches) {
          auto got = reads.get(keys);
          ASSERT_TRUE(got) << when;
          auto& copied = answers.emplace_back();
          for (const auto& v : *got) copied.push_back(v ? std::optional<Bytes>(Bytes(*v)) : std::nullopt);
        }
      }  // the walks' counts are added as they end
      const uint64_t decoded = load(db->stats()->entries_decoded) - before;
      if (stride == 1) dense = decoded;
      if (stride >= 40) {
        EXPECT_LT(decoded * 2, dense) << when << " stride " << stride;
      }
      for (size_t b = 0; b < batches.size(); ++b) {
        auto many = db->get_many(batches[b]);
        ASSERT_TRUE(many) << when;
        for (size_t j = 0; j < batches[b].size(); ++j) {
          ASSERT_EQ(answers[b][j], (*many)[j]) << when << " stride " << stride << " key " << batches[b][j];
          auto it = newest.find(batches[b][j]);
          ASSERT_EQ(answers[b][j], it == newest.end() ? std::nullopt : it->second)
              << when << " stride " << stride << " key " << batches[b][j];
        }
      }
    }
  }
}

// predecessor seeks the bound in each memtable and segment and walks down
// only past what is deleted; the interface's default lists the prefix and
// keeps the last pair not above the bound. Over keys shaped as an object's
// versions (a prefix per object, a big-endian stamp after it) and short
// keys from a tiny alphabet, written as puts, deletes (runs of them longer
// than a pass takes from the memtables), replica versions a scan passes
// over, and values long enough that a block holds one, with the data in
// the active memtable, a frozen one and segments, before and after
// compaction: every bound (below, at, between and above the keys, outside
// the prefix) answers as the default does.
TEST(EngineRangeTest, PredecessorAnswersAsTheListingDoes) {
  const uint64_t seed = zelkor::testing::fuzz_seed(41);
  const uint64_t rounds = zelkor::testing::fuzz_iters(3);
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  auto object_prefix = [](uint16_t id) {
    Bytes p("ko/");
    p.push_back(static_cast<char>(id >> 8));
    p.push_back(static_cast<char>(id & 0xFF));
    return p;
  };
  // Ids whose bytes end in 0xFF test where a prefix's keys end.
  const std::vector<uint16_t> ids = {0x0001, 0x0002, 0x00FF, 0x0100, 0xFFFF};
  auto version_key = [&](uint16_t id, uint64_t stamp) { return stamped(object_prefix(id), stamp); };
  for (uint64_t round = 0; round < rounds; ++round) {
    TempDir dir;
    Config config = test_config(dir.path());
    config.target_block_size = 150 + rng() % 400;
    config.block_cache_bytes = round % 2 == 0 ? 0 : 4000;
    auto db = must_open(config);
    ASSERT_TRUE(db);
    auto engine = std::make_shared<ZelkorStorageEngineV2>(std::move(db));
    std::vector<Bytes> written;
    auto some_key = [&]() -> Bytes {
      if (rng() % 6 == 0) return random_key(rng, 4);
      return version_key(ids[rng() % ids.size()], rng() % 300);
    };
    auto value = [&] { return fmt::format("v{}-{}", rng() % 1000, Bytes(rng() % 3 == 0 ? rng() % 400 : rng() % 20, 'x')); };
    auto write_some = [&](int batches) {
      for (int b = 0; b < batches; ++b) {
        std::vector<Op> ops;
        const int kind = static_cast<int>(rng() % 10);
        if (kind == 0 && !written.empty()) {
          // A run of deletes of one object's newest versions.
          const uint16_t id = ids[rng() % ids.size()];
          const uint64_t top = rng() % 300;
          for (uint64_t s = 0; s < 40 && s <= top; ++s) ops.push_back(Op::del(version_key(id, top - s)));
        } else {
          for (int i = 0; i < 6; ++i) {
            Bytes key = rng() % 4 == 0 && !written.empty() ? written[rng() % written.size()] : some_key();
            switch (rng() % 8) {
              case 0:
                ops.push_back(Op::del(key));
                break;
              case 1:
                ops.push_back(Op::put_with_id(ReplicaId{1 + rng() % 5}, key, value()));
                break;
              case 2:
                ops.push_back(Op::delete_with_id(ReplicaId{1 + rng() % 5}, key));
                break;
              default:
                ops.push_back(Op::put(key, value()));
            }
            written.push_back(std::move(key));
          }
        }
        ASSERT_TRUE(engine->db().write(std::move(ops)));
      }
    };
    size_t answered = 0;
    auto compare = [&](int probes, const char* when) {
      for (int i = 0; i < probes; ++i) {
        Bytes prefix;
        switch (rng() % 5) {
          case 0: prefix = "ko/"; break;
          case 1: prefix = object_prefix(ids[rng() % ids.size()]).substr(0, 4); break;
          case 2: prefix = random_key(rng, 2); break;
          default: prefix = object_prefix(ids[rng() % ids.size()]);
        }
        Bytes bound;
        const Bytes& near = written[rng() % written.size()];
        switch (rng() % 8) {
          case 0: bound = near; break;
          case 1: bound = near + '\0'; break;
          case 2: bound = near.substr(0, near.size() - 1); break;
          case 3: bound = prefix; break;
          case 4: bound = prefix + Bytes(1 + rng() % 10, '\xff'); break;
          case 5: bound = random_key(rng, 5); break;
          default: bound = prefix + version_key(0, rng() % 300).substr(5);
        }
        auto fast = engine->predecessor(prefix, bound);
        auto literal = engine->StorageEngine::predecessor(prefix, bound);
        ASSERT_TRUE(fast && literal);
        ASSERT_EQ(*fast, *literal) << when << " round " << round << " prefix " << common::to_hex(prefix)
                                   << " bound " << common::to_hex(bound);
        if (*fast) ++answered;
      }
    };
    write_some(60);
    ASSERT_TRUE(engine->db().flush());
    compare(200, "one segment");
    write_some(60);
    ASSERT_TRUE(engine->db().flush());
    write_some(40);
    compare(200, "segments and the memtable");
    // A flush that cannot publish keeps its memtable frozen beside the
    // segments and the new active memtable.
    auto blocker = publish_temp_path(dir / fmt::format("MANIFEST-{:06}", engine->db().generation() + 1));
    ASSERT_TRUE(blocker);
    fs::create_directory(*blocker);
    ASSERT_FALSE(engine->db().flush());
    ASSERT_EQ(engine->db().frozen_count(), 1u);
    write_some(40);
    compare(300, "segments, a frozen memtable and the memtable");
    fs::remove(*blocker);
    ASSERT_TRUE(engine->db().flush());
    compare(200, "segments only");
    ASSERT_TRUE(engine->db().compact());
    compare(200, "compacted");
    write_some(40);
    compare(200, "compacted and the memtable");
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_GT(answered, 300u) << "too few probes found a pair to test much";
  }
}

// An object's newest versions deleted, as many as a pass takes from the
// memtables and more, with the versions below them and the deletes in a
// segment or a memtable: every bound answers the newest version left at or
// below it, never one of the next object's.
TEST(EngineRangeTest, PredecessorWalksDownPastDeletedVersions) {
  enum class Where { Segment, Memtable };
  struct Case {
    Where versions;
    Where deletes;
  };
  auto key_of = [](char object, uint64_t stamp) { return stamped(Bytes{'o', object}, stamp); };
  constexpr uint64_t kVersions = 100;
  for (const Case c : {Case{Where::Segment, Where::Segment}, Case{Where::Segment, Where::Memtable},
                       Case{Where::Memtable, Where::Memtable}}) {
    for (const uint64_t deleted : {uint64_t{1}, uint64_t{31}, uint64_t{32}, uint64_t{33}, uint64_t{70}, kVersions}) {
      TempDir dir;
      auto db = must_open(test_config(dir.path()));
      ASSERT_TRUE(db);
      auto engine = std::make_shared<ZelkorStorageEngineV2>(std::move(db));
      std::vector<Op> puts;
      for (uint64_t s = 1; s <= kVersions; ++s) {
        puts.push_back(Op::put(key_of('a', s), fmt::format("a{}", s)));
        puts.push_back(Op::put(key_of('b', s), fmt::format("b{}", s)));
      }
      ASSERT_TRUE(engine->db().write(std::move(puts)));
      if (c.versions == Where::Segment) {
        ASSERT_TRUE(engine->db().flush());
      }
      std::vector<Op> deletes;
      for (uint64_t s = kVersions; s > kVersions - deleted; --s) deletes.push_back(Op::del(key_of('a', s)));
      ASSERT_TRUE(engine->db().write(std::move(deletes)));
      if (c.deletes == Where::Segment) {
        ASSERT_TRUE(engine->db().flush());
      }
      for (uint64_t bound = 0; bound <= kVersions + 2; ++bound) {
        const uint64_t newest = std::min(bound, kVersions - deleted);
        const std::optional<KeyValue> want =
            newest == 0 ? std::nullopt : std::optional<KeyValue>(KeyValue(key_of('a', newest), fmt::format("a{}", newest)));
        auto got = engine->predecessor(Bytes("oa"), key_of('a', bound));
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, want) << "versions in " << (c.versions == Where::Segment ? "a segment" : "the memtable")
                              << ", " << deleted << " deleted in "
                              << (c.deletes == Where::Segment ? "a segment" : "the memtable") << ", bound " << bound;
        ASSERT_EQ(*got, *engine->StorageEngine::predecessor(Bytes("oa"), key_of('a', bound)));
      }
      // A bound past the object's keys stays inside its prefix.
      auto past = engine->predecessor(Bytes("oa"), Bytes("oz"));
      ASSERT_TRUE(past);
      ASSERT_EQ(*past, *engine->predecessor(Bytes("oa"), key_of('a', kVersions)));
    }
  }
}

// What predecessor reads does not grow with what lies below the answer:
// over an object of 2,000 versions in four segments of small blocks, each
// lookup decodes a few blocks' entries where the listing decodes them all.
TEST(EngineRangeTest, PredecessorReadsAboutABlockPerSegment) {
  TempDir dir;
  Config config = test_config(dir.path());
  config.target_block_size = 512;
  auto db = must_open(config);
  ASSERT_TRUE(db);
  auto engine = std::make_shared<ZelkorStorageEngineV2>(std::move(db));
  auto key_of = [](uint64_t stamp) { return stamped("o", stamp); };
  constexpr uint64_t kVersions = 2000;
  for (uint64_t part = 0; part < 4; ++part) {
    std::vector<Op> ops;
    for (uint64_t s = part; s < kVersions; s += 4) ops.push_back(Op::put(key_of(s), Bytes(100, 'v')));
    ASSERT_TRUE(engine->db().write(std::move(ops)));
    ASSERT_TRUE(engine->db().flush());
  }
  auto decoded = [&] { return load(engine->db().stats()->entries_decoded); };
  for (const uint64_t stamp : {uint64_t{0}, uint64_t{999}, kVersions - 1, kVersions + 5}) {
    uint64_t before = decoded();
    auto got = engine->predecessor("o", key_of(stamp));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->first, key_of(std::min(stamp, kVersions - 1)));
    const uint64_t seek = decoded() - before;
    before = decoded();
    ASSERT_EQ(*got, *engine->StorageEngine::predecessor("o", key_of(stamp)));
    const uint64_t listing = decoded() - before;
    EXPECT_LE(seek, 4u * 2 * 8) << "stamp " << stamp;  // four segments, two blocks of about 4 entries each
    EXPECT_GE(listing, kVersions) << "stamp " << stamp;
  }
}

// Versions written, flushed and compacted while other threads look up the
// newest one: a lookup begun after a version was written finds that one or
// a newer one, with its own value, never an older one or none. The
// memtables and the segments are taken together, so a flush between them
// moves nothing out of sight.
TEST(EngineRangeTest, PredecessorBesideWritesFlushesAndCompactions) {
  TempDir dir;
  Config config = test_config(dir.path());
  config.target_block_size = 256;
  auto db = must_open(config);
  ASSERT_TRUE(db);
  auto engine = std::make_shared<ZelkorStorageEngineV2>(std::move(db));
  auto key_of = [](uint64_t stamp) { return stamped("o", stamp); };
  auto value_of = [](uint64_t stamp) { return fmt::format("{}-{}", stamp, Bytes(stamp % 300, 'v')); };
  const uint64_t writes = zelkor::testing::fuzz_iters(150);
  constexpr uint64_t kPerWrite = 4;
  std::atomic<uint64_t> written{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> bad{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const uint64_t known = written.load();
        auto got = engine->predecessor("o", key_of(UINT64_MAX));
        lookups.fetch_add(1);
        if (!got || (known > 0 && !*got)) {
          bad.fetch_add(1);
          continue;
        }
        if (!*got) continue;
        const uint64_t stamp = common::get_u64_be((*got)->first.data() + 1);
        if (stamp + 1 < known || (*got)->second != value_of(stamp)) bad.fetch_add(1);
      }
    });
  }
  for (uint64_t w = 0; w < writes; ++w) {
    std::vector<Op> ops;
    for (uint64_t s = w * kPerWrite; s < (w + 1) * kPerWrite; ++s) ops.push_back(Op::put(key_of(s), value_of(s)));
    ASSERT_TRUE(engine->db().write(std::move(ops)));
    written.store((w + 1) * kPerWrite);
    if (w % 7 == 6) {
      ASSERT_TRUE(engine->db().flush());
    }
    if (w % 29 == 28) {
      ASSERT_TRUE(engine->db().compact());
    }
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0u) << "of " << lookups.load() << " lookups";
}

}  // namespace
}  // namespace zelkor::storage
