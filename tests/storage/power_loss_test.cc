// Power cuts at every kind of moment: random batches with flushes, log
// resets, compactions and directory checkpoints; processes killed at a
// random sync and the store opened again (and closed cleanly) before the
// power fails after a random sync; the store must then open, again and
// again, with every acknowledged batch and nothing else but the batch in
// flight.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/fuzz_iters.h"
#include "storage/power_loss.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::test_config;
using zelkor::testing::PowerLoss;
using zelkor::testing::PowerLossTail;
using zelkor::testing::TempDir;
using Model = std::map<Bytes, Bytes>;

// A value of any bytes: sometimes a whole log frame, as a user may store.
Bytes random_value(std::mt19937_64& rng) {
  Bytes v(rng() % 600, '\0');
  for (char& c : v) c = static_cast<char>(rng());
  if (rng() % 2 == 0) {
    // One draw per statement, so every build draws in the same order.
    const Bytes inner(rng() % 300, 'f');
    const uint64_t seq = rng() % 1000 + 1;
    Bytes frame = encode_frame(seq, std::vector<Op>{Op::put("k", inner)}).value();
    v.insert(rng() % (v.size() + 1), frame);
  }
  return v;
}

std::vector<Op> random_batch(std::mt19937_64& rng, uint64_t& objects) {
  std::vector<Op> ops;
  const size_t n = 1 + rng() % 4;
  for (size_t i = 0; i < n; ++i) {
    Bytes key = fmt::format("key-{:03}", rng() % 120);
    if (rng() % 5 == 0) {
      ops.push_back(Op::del(std::move(key)));
    } else {
      ops.push_back(Op::put(std::move(key), random_value(rng)));
    }
  }
  if (rng() % 8 == 0) {
    // A new object with its first replica, so the identity directory's logs,
    // placements and checkpoints take part.
    const uint64_t i = objects++;
    ObjectId object{};
    object.bytes[14] = static_cast<uint8_t>(i >> 8);
    object.bytes[15] = static_cast<uint8_t>(i);
    ops.push_back(Op::assign_identity(object, LogicalId{i + 1}, ReplicaId{1000 + i}, 1));
    ops.push_back(Op::put_with_id(ReplicaId{1000 + i}, fmt::format("obj-{}", i), random_value(rng)));
  }
  return ops;
}

void apply_to_model(Model& m, std::span<const Op> ops) {
  for (const Op& op : ops) {
    if (op.tag == Op::Tag::Put) m[op.key] = op.value;
    if (op.tag == Op::Tag::Delete) m.erase(op.key);
  }
}

// What a recovered store may hold: every acknowledged batch, and perhaps
// the one in flight when the process died or the power failed.
struct Expected {
  Model acked;
  std::optional<Model> with_in_flight;

  bool holds(const Model& m) const { return m == acked || (with_in_flight && m == *with_in_flight); }
};

struct Trial {
  uint64_t seed;
  bool background_compaction;
  uint64_t memtable_bytes = 6 << 10;
  // Processes before the power cut: each but the last is killed at a
  // random sync or closes cleanly, and the next opens the store again.
  uint64_t max_processes = 1;
};

// One process: opens the store, writes random batches until it is killed,
// the power fails or its batches run out, then lets go of the store.
// An open that the power cut or the kill did not reach makes what it found
// durable: from then on that is the acknowledged state.
void run_process(const Config& config, PowerLoss& power, std::mt19937_64& rng, int batches, uint64_t& objects,
                 Expected& expect) {
  auto stopped = [&] { return power.cut() || power.dead(); };
  auto db = Db::open(config);
  if (!db) {
    ASSERT_TRUE(stopped()) << db.error().display();
    return;
  }
  if (!stopped()) {
    const Model found = contents(**db);
    ASSERT_TRUE(expect.holds(found)) << "found " << found.size() << " keys, acknowledged " << expect.acked.size();
    expect = Expected{found, std::nullopt};
  }
  for (int i = 0; i < batches && !stopped(); ++i) {
    const uint64_t r = rng() % 40;
    if (r == 0) {
      (void)(*db)->flush();
    } else if (r == 1) {
      (void)(*db)->compact();
    } else if (r == 2) {
      (void)(*db)->checkpoint_now();
    } else {
      const std::vector<Op> batch = random_batch(rng, objects);
      auto seq = (*db)->write(batch);
      if (!stopped()) {
        ASSERT_TRUE(seq.has_value()) << seq.error().display();
        apply_to_model(expect.acked, batch);
      } else {
        // The power failed or the process died during this write: it may
        // or may not be there.
        expect.with_in_flight = expect.acked;
        apply_to_model(*expect.with_in_flight, batch);
      }
    }
  }
}

// Cuts the log of the store at `dir` where `refusal` says it is damaged;
// false when the refusal is not the damage error.
bool cut_at_damage(const fs::path& dir, const FormatError& refusal) {
  uint64_t at = 0, next = 0;
  if (std::sscanf(refusal.message.c_str(), "WAL damage at offset %" SCNu64 " with valid frames after (next at %" SCNu64 ")",
                  &at, &next) != 2) {
    return false;
  }
  fs::resize_file(dir / std::string(kWalFileName), at);
  return true;
}

// One run: processes write until the power fails during a random sync (or
// the batches run out); the power is cut; the store is then opened three
// times, each finding every acknowledged batch.
void run_trial(const Trial& t) {
  std::mt19937_64 rng(t.seed);
  TempDir tmp;
  const fs::path root = tmp / "fs";
  fs::create_directory(root);
  fs::create_directory(tmp / "shadow");
  PowerLoss power(root, tmp / "shadow");

  Config config = test_config(root / "db", t.memtable_bytes);
  config.compaction_trigger = 3;
  config.compaction_target_bytes = 8 << 10;
  config.background_compaction = t.background_compaction;
  config.checkpoint_log_bytes = 1;
  const uint64_t processes = 1 + rng() % t.max_processes;
  const int batches = static_cast<int>(400 / processes);

  Expected expect;
  uint64_t objects = 0;
  std::string story;
  for (uint64_t p = 0; p < processes && !power.cut(); ++p) {
    const bool last = p + 1 == processes;
    // The power fails in this process's open or first writes, at any
    // moment of it, or (in a later one) not at all.
    const uint64_t cut_within[] = {6, 300, 300 * (processes - p)};
    const uint64_t within = cut_within[p == 0 ? 1 + rng() % 2 : rng() % 3];
    power.cut_at(1 + rng() % within);
    const bool killed = !last && rng() % 3 != 0;
    if (killed) power.kill_at(1 + rng() % (batches + 20));
    // Engine warnings of the work the kill or the cut broke off, and the
    // torn tails cut, are expected.
    ::testing::internal::CaptureStderr();
    run_process(config, power, rng, batches, objects, expect);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "in process " << p << " after" << story << "\n" << warnings;
      return;
    }
    story += power.cut() ? " cut" : power.dead() ? " killed" : " closed";
    power.revive();
  }

  const auto tail = static_cast<PowerLossTail>(rng() % 3);
  const bool keep_entries = rng() % 2 == 0;
  SCOPED_TRACE(fmt::format("processes:{}; tail mode {}, unsynced entries {}", story, static_cast<int>(tail),
                           keep_entries ? "kept at random" : "undone"));
  power.power_off(rng, tail, keep_entries);

  std::optional<Model> first;
  for (int open = 0; open < 3; ++open) {
    ::testing::internal::CaptureStderr();
    auto db = Db::open(config);
    std::string warnings = ::testing::internal::GetCapturedStderr();
    if (!db && !first && expect.with_in_flight && cut_at_damage(config.path, db.error())) {
      // The unacknowledged write was torn exactly where frames held in its
      // value end, which the log cannot tell from damage. Accepted only
      // where the damage is that write: cut there, the log must hold
      // every acknowledged batch and nothing else.
      expect.with_in_flight.reset();
      ::testing::internal::CaptureStderr();
      db = Db::open(config);
      warnings = ::testing::internal::GetCapturedStderr();
    }
    ASSERT_TRUE(db.has_value()) << "open " << open << ": " << db.error().display() << "\n" << warnings;
    const Model found = contents(**db);
    if (!first) {
      ASSERT_TRUE(expect.holds(found)) << "found " << found.size() << " keys, acknowledged " << expect.acked.size()
                                       << "\n" << warnings;
      first = found;
    } else {
      ASSERT_EQ(found, *first) << "open " << open << " found other contents\n" << warnings;
    }
    // The store goes on: a new batch lands and survives a clean reopen.
    if (open == 1) {
      ASSERT_TRUE((*db)->write(std::vector<Op>{Op::put("after", "power")}).has_value());
      (*first)["after"] = "power";
    }
  }
}

TEST(PowerLossTest, EveryAcknowledgedBatchSurvivesACutAtAnySync) {
  const uint64_t base = zelkor::testing::fuzz_seed(4001);
  const uint64_t trials = zelkor::testing::fuzz_iters(64);
  for (uint64_t i = 0; i < trials; ++i) {
    const Trial t{base + i, i % 2 == 1, 6 << 10, 3};
    SCOPED_TRACE(fmt::format("seed {}, background compaction {}", t.seed, t.background_compaction));
    run_trial(t);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// With a large memtable the log passes 64 KiB between flushes and grows
// ahead of its frames with zeros, so cuts also fall on appends that only
// overwrite those zeros.
TEST(PowerLossTest, EveryAcknowledgedBatchSurvivesInALogThatGrowsAhead) {
  const uint64_t base = zelkor::testing::fuzz_seed(4002);
  const uint64_t trials = zelkor::testing::fuzz_iters(16);
  for (uint64_t i = 0; i < trials; ++i) {
    const Trial t{base + i, i % 2 == 1, 1 << 20, 3};
    SCOPED_TRACE(fmt::format("seed {}, background compaction {}", t.seed, t.background_compaction));
    run_trial(t);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A writer killed between its write and its sync leaves a batch it never
// acknowledged in the page cache only. The next open replays it; a power
// cut at any sync of that open or its close, or after them, must leave a
// store that opens (with or without that batch), whether the batch went
// after the log's end or into the zero room the log grew ahead into.
TEST(PowerLossTest, AKilledWritersBatchIsSyncedBeforeTheMarkClaimsIt) {
  for (const int batches : {3, 200}) {
    // The first round counts the syncs of the open and close; the others cut
    // the power at each of them and after the last.
    std::optional<uint64_t> open_syncs;
    for (uint64_t cut = 0; cut == 0 || cut <= *open_syncs + 1; ++cut) {
      SCOPED_TRACE(fmt::format("{} batches, power cut at sync {} of the open and close", batches, cut));
      TempDir tmp;
      const fs::path root = tmp / "fs";
      fs::create_directory(root);
      fs::create_directory(tmp / "shadow");
      PowerLoss power(root, tmp / "shadow");
      const Config config = test_config(root / "db");
      Model acked;
      const std::vector<Op> killed = {Op::put("killed", Bytes(1000, 'k'))};
      {
        auto db = Db::open(config);
        ASSERT_TRUE(db) << db.error().display();
        for (int i = 0; i < batches; ++i) {
          const std::vector<Op> batch = {Op::put(fmt::format("k{:03}", i), Bytes(1000, 'v'))};
          ASSERT_TRUE((*db)->write(batch)) << i;
          apply_to_model(acked, batch);
        }
        power.kill_at(1);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE((*db)->write(killed));
        ASSERT_TRUE(power.dead());
        db->reset();
        ::testing::internal::GetCapturedStderr();
      }
      power.revive();
      Model with_killed = acked;
      apply_to_model(with_killed, killed);
      const uint64_t start = power.syncs();
      if (cut > 0) power.cut_at(cut);
      {
        auto db = Db::open(config);
        if (!power.cut()) {
          ASSERT_TRUE(db) << db.error().display();
          EXPECT_EQ(contents(**db), with_killed) << "the page cache holds the killed batch";
        }
      }
      if (cut == 0) {
        open_syncs = power.syncs() - start;
        continue;
      }
      std::mt19937_64 rng(cut);
      power.power_off(rng, PowerLossTail::Drop, false);
      for (int open = 0; open < 2; ++open) {
        ::testing::internal::CaptureStderr();
        auto db = Db::open(config);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(db) << "open " << open << ": " << db.error().display() << "\n" << warnings;
        const Model found = contents(**db);
        EXPECT_TRUE(found == acked || found == with_killed) << "found " << found.size() << " keys";
      }
    }
  }
}

// A process killed at any sync of a store's creation leaves a path that the
// next process opens; what it acknowledges there survives a power cut that
// undoes every directory change not synced (the killed process may never
// have made the store's own directory name durable).
TEST(PowerLossTest, AStoreCreatedAfterAKilledCreationKeepsItsBatches) {
  std::optional<uint64_t> creation_syncs;
  for (uint64_t kill = 0; kill == 0 || kill <= *creation_syncs; ++kill) {
    SCOPED_TRACE(fmt::format("creation killed at sync {}", kill));
    TempDir tmp;
    const fs::path root = tmp / "fs";
    fs::create_directory(root);
    fs::create_directory(tmp / "shadow");
    PowerLoss power(root, tmp / "shadow");
    const Config config = test_config(root / "db");
    if (kill > 0) power.kill_at(kill);
    {
      auto db = Db::open(config);
      if (kill == 0) {
        ASSERT_TRUE(db) << db.error().display();
        creation_syncs = power.syncs();
        continue;
      }
      ASSERT_TRUE(power.dead());
    }
    power.revive();
    {
      auto db = Db::open(config);
      ASSERT_TRUE(db) << db.error().display();
      ASSERT_TRUE((*db)->write(std::vector<Op>{Op::put("a", "1")}));
    }
    std::mt19937_64 rng(kill);
    power.power_off(rng, PowerLossTail::Drop, false);
    auto db = Db::open(config);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(*(*db)->get("a"), Bytes("1"));
  }
}

}  // namespace
}  // namespace zelkor::storage
