// Power cuts at every kind of moment: random batches with flushes, log
// resets, compactions and directory checkpoints; the power fails after a
// random sync; the store must open with every acknowledged batch and nothing
// else but the batch in flight.

#include <gtest/gtest.h>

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
    Bytes frame = encode_frame(rng() % 1000 + 1, std::vector<Op>{Op::put("k", Bytes(rng() % 300, 'f'))}).value();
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

Model contents(Db& db) {
  auto pairs = db.scan("");
  EXPECT_TRUE(pairs.has_value()) << (pairs ? "" : pairs.error().display());
  Model out;
  if (pairs) {
    for (auto& [k, v] : *pairs) out.emplace(std::move(k), std::move(v));
  }
  return out;
}

struct Trial {
  uint64_t seed;
  bool background_compaction;
  uint64_t memtable_bytes = 6 << 10;
};

// One run: writes until the power fails during a random sync (or the
// batches run out), cuts the power, reopens and compares with the model.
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
  power.cut_at(1 + rng() % 300);

  Model acked;
  std::optional<Model> with_in_flight;
  uint64_t objects = 0;
  {
    auto db = Db::open(config);
    ASSERT_TRUE(db || power.cut()) << db.error().display();
    for (int i = 0; db && i < 400 && !power.cut(); ++i) {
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
        if (!power.cut()) {
          ASSERT_TRUE(seq.has_value()) << seq.error().display();
          apply_to_model(acked, batch);
        } else {
          // The power failed during this write: it may or may not be there.
          with_in_flight = acked;
          apply_to_model(*with_in_flight, batch);
        }
      }
    }
  }

  const auto tail = static_cast<PowerLossTail>(rng() % 3);
  const bool keep_entries = rng() % 2 == 0;
  SCOPED_TRACE(fmt::format("tail mode {}, unsynced entries {}", static_cast<int>(tail),
                           keep_entries ? "kept at random" : "undone"));
  power.power_off(rng, tail, keep_entries);

  ::testing::internal::CaptureStderr();
  auto db = Db::open(config);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db.has_value()) << db.error().display() << "\n" << warnings;
  const Model found = contents(**db);
  if (found != acked) {
    ASSERT_TRUE(with_in_flight && found == *with_in_flight)
        << "found " << found.size() << " keys, acknowledged " << acked.size() << "\n" << warnings;
  }
  // The store goes on: a new batch lands and survives a clean reopen.
  ASSERT_TRUE((*db)->write(std::vector<Op>{Op::put("after", "power")}).has_value());
  db->reset();
  ::testing::internal::CaptureStderr();
  db = Db::open(config);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_EQ(*(*db)->get("after"), Bytes("power"));
}

TEST(PowerLossTest, EveryAcknowledgedBatchSurvivesACutAtAnySync) {
  const uint64_t base = zelkor::testing::fuzz_seed(4001);
  const uint64_t trials = zelkor::testing::fuzz_iters(64);
  for (uint64_t i = 0; i < trials; ++i) {
    const Trial t{base + i, i % 2 == 1};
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
    const Trial t{base + i, i % 2 == 1, 1 << 20};
    SCOPED_TRACE(fmt::format("seed {}, background compaction {}", t.seed, t.background_compaction));
    run_trial(t);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zelkor::storage
