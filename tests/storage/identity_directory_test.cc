// The identity directory through the engine: batches that carry identity
// records and replica ids, flushes, compaction, automatic checkpoints and
// reopening.

#include "storage/identity_directory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <shared_mutex>

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/numbered_oid.h"
#include "support/park.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using testing::move_store_while_parked;
using zelkor::testing::TempDir;

// With background compaction, its trigger and the checkpoint size all switched off, the files
// change when a test opens the store or calls flush, compact or checkpoint_now. This keeps the
// generation numbers in the expected file names predictable: a new store stands at generation 1
// and its first flush publishes 2.
Config small_config(const fs::path& path) {
  Config c;
  c.path = path;
  c.background_compaction = false;
  c.compaction_trigger = 0;
  c.checkpoint_log_bytes = 0;
  return c;
}

// The directory as the files of a closed database hold it.
Directory directory_on_disk(const fs::path& dir) {
  // CURRENT gives the generation, the generation gives the manifest's path, and the manifest
  // supplies both the segment ids and the log counters that the directory is opened with.
  const Current current = Current::read(dir / "CURRENT").value();
  const Manifest m = Manifest::read(manifest_path(dir, current.generation)).value();
  std::set<uint64_t> segments;
  for (const auto& r : m.segments) segments.insert(r.id);
  auto open = open_directory_identities(dir, current.generation, directory_log_counters(m));
  EXPECT_TRUE(open) << open.error();
  if (!open) return {};
  // Real block bounds are checked by Db::open; here any block will do.
  auto st = open_directory_placements(*open, dir, segments,
                                      [](uint64_t, uint32_t) { return std::optional<uint32_t>(1u << 20); });
  // Placements are loaded into the same object as the identities, and this has to happen before
  // finish_directory_open takes that object over by move. A failure here is recorded but does not
  // stop the helper.
  EXPECT_TRUE(st) << st.error();
  auto d = finish_directory_open(std::move(*open), dir);
  EXPECT_TRUE(d) << d.error();
  // On failure the caller gets an empty directory, so its own size checks fail as well.
  return d ? std::move(*d) : Directory{};
}

// Covers the half-open range from..to. Object i gets logical id i + 1, replica id 500 + i and a
// four-digit key, so i = 3 gives LogicalId 4, ReplicaId 503 and "k0003". Each object is a separate
// batch, which is why five objects leave five batches in the log.
Status write_objects(Db& db, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; ++i) {
    std::vector<Op> ops{Op::assign_identity(numbered_oid(0x42, i), LogicalId{i + 1}, ReplicaId{500 + i}, 1),
                        Op::put_with_id(ReplicaId{500 + i}, fmt::format("k{:04}", i), "v")};
    // Stops at the first batch that fails; the objects before it stay written.
    if (auto r = db.write(ops); !r) return common::fail(r.error());
  }
  return {};
}

TEST(DirectoryThroughDbTest, FlushPublishesLogsAndReopenRebuildsTheMaps) {
  TempDir dir;
  {
    auto db = Db::open(small_config(dir.path())).value();
    ASSERT_TRUE(write_objects(*db, 0, 20));
    ASSERT_TRUE(db->flush());
    ASSERT_TRUE(write_objects(*db, 20, 25));  // left in the log only
  }
  EXPECT_TRUE(fs::exists(dir / "IDENTITY-000002.log"));
  EXPECT_TRUE(fs::exists(dir / "REPLICA-000002.log"));
  EXPECT_TRUE(fs::exists(dir / "PLACEMENT-000002.log"));

  // Read between closing and reopening, so it shows the 20 flushed objects and none of the five
  // that are in the log only.
  Directory flushed = directory_on_disk(dir.path());
  EXPECT_EQ(flushed.identities.size(), 20u);
  // Logical id 3 belongs to object 2, hence replica 500 + 2.
  EXPECT_EQ(flushed.replicas.at(LogicalId{3}), ReplicaId{502});
  // Replica 519 is object 19, the last one before the flush.
  ASSERT_TRUE(flushed.placements.contains(ReplicaId{519}));
  EXPECT_EQ(flushed.placements.at(ReplicaId{519}).kind(), Placement::Kind::InSegment);

  // Reopening replays the five logged batches on top and flushes them.
  {
    auto db = Db::open(small_config(dir.path()));
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->flush());
  }
  Directory all = directory_on_disk(dir.path());
  EXPECT_EQ(all.identities.size(), 25u);
  // Replica 524 is object 24, the last of the replayed batches; after the second flush it too lies
  // in a segment.
  EXPECT_EQ(all.placements.at(ReplicaId{524}).kind(), Placement::Kind::InSegment);
  // An object flushed earlier must keep exactly the same placement through the replay and the
  // second flush.
  EXPECT_EQ(all.placements.at(ReplicaId{3 + 500}), flushed.placements.at(ReplicaId{503}));
}

TEST(DirectoryThroughDbTest, AutomaticCheckpointPrunesAndReopens) {
  TempDir dir;
  Config c = small_config(dir.path());
  // Small enough for the six flushes below to set off at least one checkpoint, without any call to
  // checkpoint_now.
  c.checkpoint_log_bytes = 1000;
  {
    auto db = Db::open(c).value();
    for (uint64_t round = 0; round < 6; ++round) {
      ASSERT_TRUE(write_objects(*db, round * 5, round * 5 + 5));
      ASSERT_TRUE(db->flush());
    }
    EXPECT_EQ(db->background_failures(), 0u) << db->last_background_error();
    EXPECT_GT(db->write_stats()->checkpoint_count.load(), 0u);
  }
  std::vector<uint64_t> checkpoints;
  // The maximum stands for "no log found": if the last checkpoint covered every log, the
  // comparison below still holds.
  uint64_t oldest_log = UINT64_MAX;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename();
    if (auto g = checkpoint_generation(name)) checkpoints.push_back(*g);
    if (auto fg = any_log_generation(name)) oldest_log = std::min(oldest_log, fg->second);
  }
  // This has to be a fatal check, because the next line indexes the first element.
  ASSERT_EQ(checkpoints.size(), 1u) << "older checkpoints are pruned";
  EXPECT_GT(oldest_log, checkpoints[0]) << "covered logs are pruned";

  auto db = Db::open(c);
  ASSERT_TRUE(db) << db.error();
  // Destroys the engine held in the result, so that the helper reads the files of a closed store.
  db->reset();
  EXPECT_EQ(directory_on_disk(dir.path()).identities.size(), 30u);
}

TEST(DirectoryThroughDbTest, CheckpointOnDemandCoversTheLogsAndReopens) {
  TempDir dir;
  {
    auto db = Db::open(small_config(dir.path())).value();
    // A checkpoint of a store with no objects is still written, under generation 1 and with the
    // fixed empty size.
    auto g = db->checkpoint_now();
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(*g, 1u);
    EXPECT_EQ(fs::file_size(dir / "CHECKPOINT-000001.log"), kEmptyCheckpointBytes);

    ASSERT_TRUE(write_objects(*db, 0, 5));
    ASSERT_TRUE(db->flush());
    ASSERT_TRUE(fs::exists(dir / "IDENTITY-000002.log"));
    // The flush has published generation 2, and the checkpoint takes that same number instead of
    // starting a new one. It replaces the older checkpoint and the three logs of generation 2.
    g = db->checkpoint_now();
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(*g, 2u);
    EXPECT_TRUE(fs::exists(dir / "CHECKPOINT-000002.log"));
    for (const char* gone : {"CHECKPOINT-000001.log", "IDENTITY-000002.log", "REPLICA-000002.log",
                             "PLACEMENT-000002.log"}) {
      EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    }
    EXPECT_EQ(db->write_stats()->checkpoint_count.load(), 2u);
  }
  // The identity log is gone by now, so the five identities found after this reopen must come from
  // the checkpoint.
  auto db = Db::open(small_config(dir.path()));
  ASSERT_TRUE(db) << db.error();
  db->reset();
  const Directory d = directory_on_disk(dir.path());
  EXPECT_EQ(d.identities.size(), 5u);
  EXPECT_EQ(d.placements.at(ReplicaId{500}).kind(), Placement::Kind::InSegment);
}

TEST(DirectoryThroughDbTest, PlacementsAreCheckedAgainstTheBlockIndexWithoutReadingBlocks) {
  TempDir dir;
  {
    auto db = Db::open(small_config(dir.path())).value();
    ASSERT_TRUE(write_objects(*db, 0, 3));
    ASSERT_TRUE(db->flush());
  }
  // Damage the payload of the first data block. Open reads no data block,
  // so the placements are still checked (against the block index) and the
  // damage is reported by the read that meets it.
  const fs::path seg = dir / "SEGMENT-000001.seg";
  const Bytes min_key = "k0000";
  const Bytes max_key = "k0002";
  // With two five-byte keys the sum is 50 + 5 + 5 + 28 = 88, so the byte changed below is at
  // offset 92. The key lengths are part of the sum: other keys in write_objects would move the
  // target.
  const uint64_t payload_at = 50 + min_key.size() + max_key.size() + 28;
  {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the segment.
    std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(payload_at + 4));
    char c = 0;
    f.read(&c, 1);
    // XOR with a nonzero value changes the byte whatever it held before.
    c = static_cast<char>(c ^ 0x5a);
    // The read moved the shared file position on by one. Seeking back puts the changed byte in its
    // old place, and a seek is also required when a file stream turns from reading to writing.
    f.seekp(static_cast<std::streamoff>(payload_at + 4));
    f.write(&c, 1);
  }
  auto db = Db::open(small_config(dir.path()));
  ASSERT_TRUE(db) << db.error();
  {
    // The directory is read straight out of the engine's state, so the engine's mutex is held in
    // shared mode; the inner scope releases it before the scan.
    std::shared_lock lock(DbTestAccess::mutex(**db));
    EXPECT_EQ(DbTestAccess::state(**db).directory.placements.at(ReplicaId{500}).kind(), Placement::Kind::InSegment);
  }
  auto scanned = (*db)->scan("");
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind, FormatError::Kind::Corrupt);
}

TEST(DirectoryThroughDbTest, CompactionRelocatesPlacementsAndReopens) {
  TempDir dir;
  {
    auto db = Db::open(small_config(dir.path())).value();
    ASSERT_TRUE(write_objects(*db, 0, 10));
    ASSERT_TRUE(db->flush());
    // Newer versions of half of them, and a deletion.
    for (uint64_t i = 0; i < 5; ++i) {
      // Same replica ids and keys as before, with no identity record, so only the placements of
      // objects 0 to 4 change.
      std::vector<Op> ops{Op::put_with_id(ReplicaId{500 + i}, fmt::format("k{:04}", i), "w")};
      ASSERT_TRUE(db->write(ops));
    }
    ASSERT_TRUE(db->flush());
    auto report = db->compact();
    ASSERT_TRUE(report) << report.error();
  }
  auto db = Db::open(small_config(dir.path()));
  ASSERT_TRUE(db) << db.error();
  db->reset();
  Directory d = directory_on_disk(dir.path());
  const Current current = Current::read(dir / "CURRENT").value();
  const Manifest m = Manifest::read(manifest_path(dir.path(), current.generation)).value();
  // Two flushes made two segments and the compaction leaves one, whose id is compared with every
  // placement below.
  ASSERT_EQ(m.segments.size(), 1u);
  for (uint64_t i = 0; i < 10; ++i) {
    const Placement& p = d.placements.at(ReplicaId{500 + i});
    ASSERT_EQ(p.kind(), Placement::Kind::InSegment) << i;
    // Holds for the five rewritten objects and the five untouched ones alike: a placement still
    // naming an input segment would fail here.
    EXPECT_EQ(p.location().segment, m.segments[0].id) << i;
  }
  EXPECT_EQ(m.placement_floor, current.generation);
}

// A store moved while its checkpoint is parked, and a copy of it put at its
// old name: the checkpoint goes on in the moved store, which reopens with
// all its objects, and the store at the old name keeps every file, its
// directory logs included.
TEST(DirectoryThroughDbTest, AStoreMovedDuringItsCheckpointIsCheckpointedWhereItStands) {
  const std::pair<const char*, const char*> parks[] = {
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_CHECKPOINT_WRITE"},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_CHECKPOINT_FSYNC"},
      {"ZELKOR_V2_CKP_PARK", "after_checkpoint"},
      {"ZELKOR_V2_CKP_PARK", "after_prune"},
  };
  for (const auto& [var, point] : parks) {
    SCOPED_TRACE(point);
    TempDir root;
    const fs::path store = root / "s";
    const fs::path moved = root / "s2";
    auto db = Db::open(small_config(store)).value();
    ASSERT_TRUE(write_objects(*db, 0, 5));
    ASSERT_TRUE(db->flush());
    // Starts as an error, so the check below reports "not run" if the callback is never called.
    Result<uint64_t> written = common::fail(FormatError::stale("not run"));
    // A fatal assertion inside the helper returns from the helper only; this wrapper makes it end
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(
        move_store_while_parked(var, point, store, moved, [&] { written = db->checkpoint_now(); }));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 2u);
    EXPECT_TRUE(fs::exists(moved / "CHECKPOINT-000002.log"));
    EXPECT_FALSE(fs::exists(moved / "IDENTITY-000002.log"));
    db.reset();
    // The moved store now relies on its checkpoint, while the copy still has its directory logs.
    // Both must yield the same five identities.
    for (const fs::path& dir : {moved, store}) {
      SCOPED_TRACE(dir.filename().string());
      auto reopened = Db::open(small_config(dir));
      ASSERT_TRUE(reopened) << reopened.error();
      reopened->reset();
      EXPECT_EQ(directory_on_disk(dir).identities.size(), 5u);
    }
  }
}

// The same for a compaction parked inside the publication of its placement
// log: the log goes into the moved store (which ignores it as an orphan, as
// the compaction then stops before its manifest), nothing to the copy.
TEST(DirectoryThroughDbTest, AStoreMovedDuringACompactionsPlacementLogGetsItWhereItStands) {
  for (const char* point : {"FAIL_AFTER_LOCATION_WRITE", "FAIL_AFTER_LOCATION_FSYNC"}) {
    SCOPED_TRACE(point);
    TempDir root;
    const fs::path store = root / "s";
    const fs::path moved = root / "s2";
    auto db = Db::open(small_config(store)).value();
    // The two flushes publish generations 2 and 3, so the placement log of the compaction carries
    // number 4.
    for (uint64_t round = 0; round < 2; ++round) {
      ASSERT_TRUE(write_objects(*db, round * 5, round * 5 + 5));
      ASSERT_TRUE(db->flush());
    }
    Result<CompactionReport> compacted = common::fail(FormatError::stale("not run"));
    ASSERT_NO_FATAL_FAILURE(
        move_store_while_parked("ZELKOR_V2_PLACE_PARK", point, store, moved, [&] { compacted = db->compact(); }));
    ASSERT_FALSE(compacted);
    // The initial "not run" error would also satisfy the check above; matching the text proves
    // that the compaction ran and stopped because the directory had been moved.
    EXPECT_NE(compacted.error().message.find("is no longer the directory the store opened"), std::string::npos)
        << compacted.error();
    EXPECT_TRUE(fs::exists(moved / "PLACEMENT-000004.log"));
    db.reset();
    for (const fs::path& dir : {moved, store}) {
      SCOPED_TRACE(dir.filename().string());
      auto reopened = Db::open(small_config(dir));
      ASSERT_TRUE(reopened) << reopened.error();
      reopened->reset();
      EXPECT_EQ(directory_on_disk(dir).identities.size(), 10u);
    }
  }
}

}  // namespace
}  // namespace zelkor::storage
