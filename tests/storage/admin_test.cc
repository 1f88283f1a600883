// The statistics record, sampled read traces and the administration
// interface over the engine's adapter.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/db_test_util.h"
#include "storage/engine.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using testing::must_open;
using testing::must_write;
using testing::size_of;
using testing::test_config;
using zelkor::testing::TempDir;

// Positions in DbStats (1-based).
constexpr size_t kCacheHits = 1, kStatsCalls = 5, kLogSyncs = 24, kFlushCount = 22, kKeyLookups = 47,
                 kMemtableHits = 49, kBlocksRead = 60, kSegmentCount = 68, kSegmentBytes = 69, kLevel0Count = 70,
                 kLevel0Bytes = 71, kLevel1Bytes = 72;
// Position of Stats counter c (1-based) in a trace's deltas: 19, 17, 2..16, 18.
constexpr size_t delta_of(size_t counter) { return counter == 19 ? 0 : counter == 17 ? 1 : counter == 18 ? 17 : counter; }

// A snapshot counts itself before it reports, so the first shows one call and the second shows
// two.
TEST(DbStatsTest, FreshStoreCountsItsOwnCallsAndNothingElse) {
  TempDir tmp;
  Config c = test_config(tmp / "db");
  c.block_cache_bytes = 0;
  auto db = must_open(c);
  const DbStats first = db->stats_snapshot();
  EXPECT_EQ(first.at(kStatsCalls), 1u);
  for (size_t p : {1, 2, 3, 4, 7, 8, 37, 38}) EXPECT_EQ(first.at(p), 0u) << p;
  // The range runs from the key lookups at 47 up to the position just before the segment count at
  // 68.
  for (size_t p = 47; p <= 67; ++p) EXPECT_EQ(first.at(p), 0u) << p;
  EXPECT_EQ(db->stats_snapshot().at(kStatsCalls), 2u);
}

TEST(DbStatsTest, AKnownWorkloadGivesItsCounts) {
  TempDir tmp;
  auto db = must_open(test_config(tmp / "db"));
  // Each must_write is a commit of its own and syncs the log once: three here and one after the
  // flush make the four syncs expected below.
  for (int i = 0; i < 3; ++i) must_write(*db, {Op::put(fmt::format("k{}", i), "v")});
  ASSERT_TRUE(db->flush().has_value());
  // Written after the flush, so this key is still in the memtable while k0 to k2 are in the
  // segment.
  must_write(*db, {Op::put("m", "memtable")});
  ASSERT_TRUE(db->get("m").has_value());   // memtable
  ASSERT_TRUE(db->get("k1").has_value());  // segment
  ASSERT_TRUE(db->get_many(std::vector<Bytes>{"k0", "k0", "k2"}).has_value());  // two distinct keys

  const DbStats s = db->stats_snapshot();
  EXPECT_EQ(s.at(kLogSyncs), 4u);
  EXPECT_EQ(s.at(kFlushCount), 1u);
  // One lookup for m, one for k1 and two for the batch, where the repeated k0 counts once: 1 + 1 +
  // 2 = 4.
  EXPECT_EQ(s.at(kKeyLookups), 4u);
  EXPECT_EQ(s.at(kMemtableHits), 1u);
  // A block may come from the file or from the cache, so only the sum of the two has a lower bound
  // that holds either way.
  EXPECT_GE(s.at(kBlocksRead) + s.at(kCacheHits), 1u);
  EXPECT_EQ(s.at(kSegmentCount), 1u);
  EXPECT_EQ(s.at(kLevel0Count), 1u);
  // The single flush made one segment, so the level 0 bytes must equal the size of that file on
  // disk.
  EXPECT_EQ(s.at(kLevel0Bytes), size_of(tmp / "db" / "SEGMENT-000001.seg"));
  EXPECT_EQ(s.at(kLevel1Bytes), 0u);
  EXPECT_EQ(s.at(kSegmentBytes), s.at(kLevel0Bytes) + s.at(kLevel1Bytes));
  // Fsync buckets count the four log syncs at least.
  uint64_t synced = 0;
  for (size_t p = 9; p <= 20; ++p) synced += s.at(p);
  EXPECT_GE(synced, 4u);
}

// One get in kReadTimingPeriod reads the clock and adds its times times the
// period; the others leave every time counter as it was but still count.
// Traced reads are all timed, once each.
TEST(DbStatsTest, GetsAreTimedOnceInThePeriod) {
  constexpr uint64_t kPeriod = kReadTimingPeriod;
  constexpr size_t kReadTotal = 65, kBlockRead = 58;
  constexpr size_t kTimes[] = {48, 54, 55, 58, 59, 63, 64, 65};  // every read time counter
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    TempDir tmp;
    Config c = test_config(tmp / "db");
    // Without a cache each get of "seg" has to read its block, which makes the block counts below
    // exact.
    c.block_cache_bytes = 0;
    // A period of 1 traces every read, and 0 traces none.
    c.read_trace_period = traced ? 1 : 0;
    auto db = must_open(c);
    must_write(*db, {Op::put("seg", "v")});
    ASSERT_TRUE(db->flush().has_value());
    must_write(*db, {Op::put("mem", "v")});

    // Reads 0 and kPeriod are timed; reads 1 to kPeriod - 1 are not.
    std::vector<DbStats> after;
    for (uint64_t i = 0; i <= kPeriod; ++i) {
      // Even reads go to the segment and odd ones to the memtable. A snapshot after each read lets
      // neighbours be compared.
      ASSERT_TRUE(db->get(i % 2 ? "mem" : "seg").has_value());
      after.push_back(db->stats_snapshot());
    }
    const DbStats& last = after.back();
    EXPECT_EQ(last.at(kKeyLookups), kPeriod + 1);
    // The loop makes kPeriod + 1 reads. With a period of 4, reads 1 and 3 hit the memtable (4 / 2
    // = 2) and reads 0, 2 and 4 read a block (4 / 2 + 1 = 3). These formulas need an even period.
    EXPECT_EQ(last.at(kMemtableHits), kPeriod / 2);
    EXPECT_EQ(last.at(kBlocksRead), kPeriod / 2 + 1);
    EXPECT_GT(after[0].at(kReadTotal), 0u);
    EXPECT_GT(after[0].at(kBlockRead), 0u);
    for (uint64_t i = 1; i <= kPeriod; ++i) {
      const bool grows = traced || i == kPeriod;
      // Both directions are checked: the total must grow on a timed read and must stay the same on
      // an untimed one. Untraced, only the read at i == kPeriod is timed after read 0.
      EXPECT_EQ(after[i].at(kReadTotal) > after[i - 1].at(kReadTotal), grows) << i;
    }
    if (!traced) {
      // Untraced times are multiplied by the period when added, so each sum must divide by it
      // without remainder.
      for (size_t p : kTimes) EXPECT_EQ(last.at(p) % kPeriod, 0u) << p;
    }
  }
}

TEST(ReadTraceTest, EveryPeriodthReadIsSampled) {
  TempDir tmp;
  Config c = test_config(tmp / "db");
  // With the cache off, the sampled read of "seg" must go to the file, as the check of its trace
  // requires.
  c.block_cache_bytes = 0;
  c.read_trace_period = 3;
  auto db = must_open(c);
  must_write(*db, {Op::put("seg", "v")});
  ASSERT_TRUE(db->flush().has_value());
  must_write(*db, {Op::put("mem", "v")});
  // Reads 0 (memtable), 3 (segment) and 6 (memtable) are sampled.
  for (int i = 0; i < 8; ++i) {
    // Read 3 goes through get_many, which shows that batches and single gets share one running
    // ordinal.
    if (i == 3) {
      ASSERT_TRUE(db->get_many(std::vector<Bytes>{"seg"}).has_value());
    } else {
      ASSERT_TRUE(db->get("mem").has_value());
    }
  }
  const auto traces = db->read_traces();
  // Eight reads have ordinals 0 to 7, and the multiples of 3 among them are 0, 3 and 6.
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0].ordinal, 0u);
  EXPECT_EQ(traces[1].ordinal, 3u);
  EXPECT_EQ(traces[2].ordinal, 6u);
  EXPECT_TRUE(traces[0].no_block_read);
  // delta_of moves only counters 17, 18 and 19, so counter 14 is found at index 14. It must be 0
  // for a memtable read and at least 1 for the segment read.
  EXPECT_EQ(traces[0].deltas[delta_of(14)], 0u);
  EXPECT_EQ(traces[0].deltas[delta_of(3)], 1u);  // memtable hits
  EXPECT_FALSE(traces[1].no_block_read);
  EXPECT_GE(traces[1].deltas[delta_of(14)], 1u);

  Config off = test_config(tmp / "off");
  auto quiet = must_open(off);
  // The key was never written. The outer result still holds a value, because an absent key is not
  // an error.
  ASSERT_TRUE(quiet->get("x").has_value());
  EXPECT_TRUE(quiet->read_traces().empty());
}

TEST(StorageAdminTest, OperationsOverTheAdapter) {
  TempDir tmp;
  auto db = must_open(test_config(tmp / "db"));
  auto engine = std::make_shared<ZelkorStorageEngineV2>(std::move(db));
  // The administration calls go through this interface, while reads and writes use the engine
  // pointer to the same object.
  StorageAdminApi& admin = *engine;

  auto report = admin.storage_compact();
  ASSERT_TRUE(report.has_value());
  // The four counts are unsigned and add up to 0, so compacting an empty store touched no segment
  // and no entry.
  EXPECT_EQ(report->input_segments + report->output_segments + report->entries_read + report->entries_written, 0u);
  EXPECT_EQ(admin.storage_stats()->at(kStatsCalls), 1u);

  auto g = admin.storage_checkpoint();
  ASSERT_TRUE(g.has_value());
  // The returned number names the file, padded to six digits: 7 would give CHECKPOINT-000007.log.
  EXPECT_TRUE(fs::exists(tmp / "db" / fmt::format("CHECKPOINT-{:06}.log", *g)));

  WriteBatch b;
  b.put("a", "1");
  ASSERT_TRUE(engine->write_batch(b).has_value());
  // A directory that already holds a file must be refused as a snapshot target, and that file must
  // keep its one byte.
  fs::create_directory(tmp / "busy");
  std::ofstream(tmp / "busy" / "x") << "x";
  auto busy = admin.snapshot_to(tmp / "busy");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code(), model::ErrorCode::Store);
  EXPECT_EQ(busy.error().message(), fmt::format("zelkor-v2: invalid: snapshot dir {} is not empty", (tmp / "busy").string()));
  EXPECT_EQ(fs::file_size(tmp / "busy" / "x"), 1u);

  auto snap = admin.snapshot_to(tmp / "snap");
  ASSERT_TRUE(snap.has_value());
  // Written after the snapshot, so the restore has to make it disappear again.
  WriteBatch later;
  later.put("b", "2");
  ASSERT_TRUE(engine->write_batch(later).has_value());
  auto restored = admin.restore_from(tmp / "snap");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->generation, snap->generation);
  EXPECT_EQ(restored->restored_keys, 1u);
  // Read through the engine that was open all along: the restore replaced its contents, and only
  // the key from the snapshot is left.
  EXPECT_EQ(*engine->scan(""), (std::vector<KeyValue>{{"a", "1"}}));

  auto missing = admin.restore_from(tmp / "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("zelkor-v2: io: scan snapshot ")) << missing.error().message();
}

}  // namespace
}  // namespace zelkor::storage
