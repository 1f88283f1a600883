// When compaction runs and how writers are held back: the trigger rule, the
// compactor thread over scripted runs, and back-pressure in the engine.

#include "storage/compaction_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/engine.h"
#include "support/park.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::ScopedEnv;
using zelkor::testing::wait_for_file;
using testing::must_open;
using testing::must_write;
using testing::test_config;
using zelkor::testing::TempDir;
using namespace std::chrono_literals;

TEST(CompactionTriggerTest, CountAndRatioRule) {
  struct Case {
    TriggerSettings settings;
    TriggerInputs in;
    bool holds;
  };
  const Case cases[] = {
      {{4, 1, 0}, {4, 4, 100, 0}, true},                     // four level-0, no level 1
      {{4, 1, 0}, {3, 3, 100, 0}, false},                    // three
      {{4, 1, 0}, {4, 4, 9'000'000, 10'000'000}, false},     // below level-1 / 1
      {{4, 1, 0}, {4, 4, 10'000'000, 10'000'000}, true},     // reaches it
      {{4, 2, 0}, {4, 4, 5'000'000, 10'000'000}, true},      // ratio 2 halves it
      {{4, 2, 0}, {4, 4, 4'999'999, 10'000'000}, false},
      {{4, 0, 0}, {4, 4, 1, 10'000'000}, true},              // ratio 0: count only
      {{0, 1, 0}, {100, 100, 1'000'000, 0}, false},          // trigger 0: never
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compaction_trigger_holds(c.settings, c.in), c.holds)
        << c.settings.trigger << "/" << c.settings.ratio << " " << c.in.level0_count << " " << c.in.level0_bytes
        << " " << c.in.level1_bytes;
  }
}

// A compactor whose runs are scripted by the test: each run waits for the
// test to release it and then returns what the test chose.
class ScriptedCompactor {
 public:
  explicit ScriptedCompactor(uint64_t backpressure = 100) {
    Compactor::Hooks hooks;
    hooks.read_inputs = [this] {
      std::lock_guard lock(mu_);
      return inputs_;
    };
    hooks.run = [this]() -> Result<CompactionReport> {
      std::unique_lock lock(mu_);
      ++runs_started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ > 0; });
      --released_;
      ++runs_;
      if (throw_next_) throw std::runtime_error("thread body broke");
      if (fail_next_) {
        fail_next_ = false;
        return common::fail(FormatError::corrupt("block checksum mismatch in SEGMENT-000001.seg"));
      }
      inputs_ = TriggerInputs{1, 0, 0, 1000};  // compacted: the trigger no longer holds
      return CompactionReport{};
    };
    compactor_ = std::make_unique<Compactor>(TriggerSettings{4, 1, backpressure}, std::move(hooks), stats_);
  }

  void set_backlog() { set_inputs(TriggerInputs{5, 5, 500, 0}); }
  void set_inputs(TriggerInputs in) {
    std::lock_guard lock(mu_);
    inputs_ = in;
  }
  void release_run(bool fail = false, bool throw_it = false) {
    std::lock_guard lock(mu_);
    fail_next_ = fail;
    throw_next_ = throw_it;
    ++released_;
    cv_.notify_all();
  }
  bool wait_run_started(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return runs_started_ >= n; });
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

  Compactor& compactor() { return *compactor_; }
  WriteStats& stats() { return *stats_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TriggerInputs inputs_;
  int released_ = 0;
  int runs_started_ = 0;
  int runs_ = 0;
  bool fail_next_ = false;
  bool throw_next_ = false;
  std::shared_ptr<WriteStats> stats_ = std::make_shared<WriteStats>();
  std::unique_ptr<Compactor> compactor_;  // last: its thread uses the members above
};

const TriggerInputs kBehind{5, 5, 500, 0};  // level-0 bytes over the limit of 100

TEST(CompactorTest, HeldBackWritersWaitForTheBusyPeriodAndThenGoOn) {
  ScriptedCompactor s;
  s.set_backlog();
  s.compactor().request();
  ASSERT_TRUE(s.wait_run_started(1));

  auto held = std::async(std::launch::async, [&] { s.compactor().hold_back(kBehind); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout) << "writer was not held back";
  // Below the limit, or with nothing pending, nobody waits.
  s.compactor().hold_back(TriggerInputs{5, 5, 100, 0});

  s.release_run();
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(s.runs(), 1);
  EXPECT_FALSE(s.compactor().signal().pending());
  s.compactor().hold_back(kBehind);
}

// Compaction errors never reach a writer: a failed run ends the busy
// period and releases the held writers like a successful one.
TEST(CompactorTest, AFailedRunReleasesHeldWriters) {
  ScriptedCompactor s;
  s.set_backlog();
  s.compactor().request();
  ASSERT_TRUE(s.wait_run_started(1));
  auto held = std::async(std::launch::async, [&] { s.compactor().hold_back(kBehind); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);

  s.release_run(/*fail=*/true);
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(load(s.stats().failed_compactions), 1u);
  EXPECT_FALSE(s.compactor().signal().pending());

  // The next request starts a new busy period, which can succeed.
  s.compactor().request();
  ASSERT_TRUE(s.wait_run_started(2));
  auto held2 = std::async(std::launch::async, [&] { s.compactor().hold_back(kBehind); });
  EXPECT_EQ(held2.wait_for(50ms), std::future_status::timeout);
  s.release_run();
  ASSERT_EQ(held2.wait_for(60s), std::future_status::ready);
}

TEST(CompactorTest, AStoppedThreadNeverHoldsWriters) {
  ScriptedCompactor s;
  s.set_backlog();
  s.compactor().request();
  ASSERT_TRUE(s.wait_run_started(1));
  auto held = std::async(std::launch::async, [&] { s.compactor().hold_back(kBehind); });
  s.release_run(false, /*throw_it=*/true);
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  // Nobody will ever clear a new request: later writers go on at once.
  s.compactor().request();
  auto later = std::async(std::launch::async, [&] { s.compactor().hold_back(kBehind); });
  ASSERT_EQ(later.wait_for(60s), std::future_status::ready);
}

TEST(CompactorTest, ShutdownReleasesHeldWritersAndNoLimitNeverHolds) {
  {
    ScriptedCompactor s;
    s.set_backlog();
    s.compactor().request();
    ASSERT_TRUE(s.wait_run_started(1));
    auto held = std::async(std::launch::async, [&] { s.compactor().hold_back(kBehind); });
    EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
    auto stopping = std::async(std::launch::async, [&] { s.compactor().shutdown(); });
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    s.release_run();  // the run in progress finishes, then the thread ends
    ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(s.runs(), 1);
  }
  {
    ScriptedCompactor s(/*backpressure=*/0);
    s.set_backlog();
    s.compactor().request();
    ASSERT_TRUE(s.wait_run_started(1));
    s.compactor().hold_back(TriggerInputs{5, 5, 1ull << 40, 0});
    s.release_run();
  }
}

TEST(CompactorTest, TheThreadLeavesAStoreOfOneSegmentAlone) {
  ScriptedCompactor s;
  // The trigger would hold by its counts, but there is one segment only.
  s.set_inputs(TriggerInputs{1, 5, 500, 0});
  s.compactor().request();
  s.compactor().signal().wait_while_pending();
  EXPECT_EQ(s.runs(), 0);
}

// ---------------------------------------------------------------- engine --

TEST(CompactorEngineTest, TheFourthFlushTriggersACompaction) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "inline");
    TempDir dir;
    Config config = test_config(dir.path());
    config.compaction_trigger = 4;
    config.background_compaction = background;
    auto db = must_open(config);
    ASSERT_TRUE(db);
    for (int i = 0; i < 3; ++i) {
      must_write(*db, {Op::put(fmt::format("k{}", i), "v")});
      ASSERT_TRUE(db->flush().has_value());
      must_write(*db, {Op::put("poke", "v")});  // runs the trigger after the flush
    }
    EXPECT_EQ(db->segment_count(), 3u);
    EXPECT_EQ(load(db->write_stats()->level0_count), 3u);
    ASSERT_TRUE(db->flush().has_value());
    must_write(*db, {Op::put("poke", "v")});
    for (int i = 0; i < 12000 && db->segment_count() != 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(db->segment_count(), 1u);
    EXPECT_EQ(db->background_failures(), 0u) << db->last_background_error();
    for (int i = 0; i < 3; ++i) {
      auto v = db->get(fmt::format("k{}", i));
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, std::optional<Bytes>("v"));
    }
  }
}

TEST(CompactorEngineTest, TriggerZeroNeverCompactsNorTouchesTheGauges) {
  TempDir dir;
  Config config = test_config(dir.path());  // compaction_trigger 0
  config.background_compaction = true;
  auto db = must_open(config);
  ASSERT_TRUE(db);
  for (int i = 0; i < 6; ++i) {
    must_write(*db, {Op::put(fmt::format("k{}", i), "v")});
    ASSERT_TRUE(db->flush().has_value());
  }
  must_write(*db, {Op::put("poke", "v")});
  EXPECT_EQ(db->segment_count(), 6u);
  EXPECT_EQ(load(db->write_stats()->level0_count), 0u);
  EXPECT_EQ(load(db->write_stats()->level0_bytes), 0u);
}

// The second flush's write raises the compaction request; the compactor
// parks before merging (marker "in_io" in `dir`), so the next writer finds a
// compaction pending and behind it.
void park_pending_compaction(Db& db, const fs::path& dir) {
  ScopedEnv park("ZELKOR_V2_COMPACT_PARK", "in_io");
  ASSERT_TRUE(db.flush().has_value());
  must_write(db, {Op::put("raise", "x")});
  ASSERT_TRUE(wait_for_file(dir / "in_io"));
}

TEST(CompactorEngineTest, AWriterHeldBehindTheCompactorGoesOnOnceItHasCompacted) {
  TempDir dir;
  Config config = test_config(dir.path());
  config.compaction_trigger = 2;
  config.background_compaction = true;
  config.compaction_backpressure_bytes = 1;
  auto db = must_open(config);
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("a", "1")});
  ASSERT_TRUE(db->flush().has_value());
  must_write(*db, {Op::put("b", "2")});
  ASSERT_NO_FATAL_FAILURE(park_pending_compaction(*db, dir.path()));
  auto held = std::async(std::launch::async, [&] { return db->write(std::vector<Op>{Op::put("held", "y")}); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout) << "writer was not held back";
  // Held after its batch is durable and applied.
  for (int i = 0; i < 12000 && db->get("held").value() == std::nullopt; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(db->get("held").value(), Bytes("y"));
  EXPECT_EQ(db->segment_count(), 2u);

  fs::remove(dir / "in_io");
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  auto r = held.get();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Released only after the busy period: the compaction is already in.
  EXPECT_EQ(db->segment_count(), 1u);
  {
    std::shared_lock lock(DbTestAccess::mutex(*db));
    EXPECT_EQ(DbTestAccess::state(*db).segments->at(0).record.level, 1);
  }
  for (const char* key : {"a", "b", "raise", "held"}) EXPECT_NE(db->get(key).value(), std::nullopt) << key;
  EXPECT_EQ(load(db->write_stats()->failed_compactions), 0u);
}

// Damages one data block payload of a segment file on disk (its checksum
// then fails when the block is read from the file).
void damage_first_block(const fs::path& seg) {
  std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  const size_t block = bytes.find("ZLBL");
  ASSERT_NE(block, std::string::npos);
  f.seekp(static_cast<std::streamoff>(block + 28 + 2));
  f.put(static_cast<char>(bytes[block + 30] ^ 0x5a));
}

// A failing compactor never fails a write: the held writer's batch is
// committed and the writer is released when the busy period ends.
TEST(CompactorEngineTest, WritersHeldBehindAFailingCompactorAreReleasedWithTheirBatchCommitted) {
  TempDir dir;
  Config config = test_config(dir.path());
  config.compaction_trigger = 2;
  config.background_compaction = true;
  config.compaction_backpressure_bytes = 1;
  config.block_cache_bytes = 0;  // the damaged block is read from the file
  auto db = must_open(config);
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("a", "1")});
  ASSERT_TRUE(db->flush().has_value());
  damage_first_block(dir / "SEGMENT-000001.seg");
  must_write(*db, {Op::put("b", "2")});
  ASSERT_NO_FATAL_FAILURE(park_pending_compaction(*db, dir.path()));
  // The held writer comes through the kernel's storage interface.
  ZelkorStorageEngineV2 engine(std::move(db));
  auto held = std::async(std::launch::async, [&] {
    WriteBatch batch;
    batch.put("held", "y");
    return engine.write_batch(batch);
  });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout) << "writer was not held back";
  fs::remove(dir / "in_io");
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  auto r = held.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto v = engine.get("held");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Bytes("y"));
  EXPECT_EQ(load(engine.db().write_stats()->failed_compactions), 1u);
}

}  // namespace
}  // namespace zelkor::storage
