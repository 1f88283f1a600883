// Opening (a new store's creation included), locking, the write path and
// the memtable flush of the storage engine.

#include "storage/db.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "storage/db_test_util.h"
#include "storage/fault_file_system.h"
#include "storage/manifest.h"
#include "storage/segment/reader.h"
#include "storage/wal_writer.h"
#include "support/eventually.h"
#include "support/park.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::ScopedEnv;
using zelkor::testing::wait_for_file;
using testing::close_and_reopen_both;
using testing::move_after_each_check;
using testing::move_store_at_removal;
using testing::size_of;
using testing::sizes_of;
using testing::must_open;
using testing::must_write;
using testing::test_config;
using zelkor::testing::ScopedCwd;
using zelkor::testing::TempDir;

TEST(DbOpenTest, NewDirectoryGetsItsFiles) {
  TempDir dir;
  const fs::path path = dir / "a" / "b";
  auto db = must_open(test_config(path));
  ASSERT_TRUE(db);
  for (const char* name : {"LOCK", "MANIFEST-000001", "CURRENT", "WAL-000001.log"}) {
    EXPECT_TRUE(fs::exists(path / name)) << name;
  }
  EXPECT_EQ(size_of(path / "WAL-000001.log"), 0u);
  EXPECT_EQ(db->generation(), 1u);
  EXPECT_EQ(db->next_sequence(), 1u);
  EXPECT_EQ(must_write(*db, {Op::put("k", "v")}), 1u);
}

TEST(DbOpenTest, SecondOpenIsLockedUntilTheFirstCloses) {
  TempDir dir;
  const Config config = test_config(dir.path());
  auto first = must_open(config);
  ASSERT_TRUE(first);
  const auto started = std::chrono::steady_clock::now();
  auto second = Db::open(config);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FormatError::Kind::Locked);
  EXPECT_EQ(second.error().message,
            "database directory is held by another process: " + dir.str() + " (WouldBlock)");
  EXPECT_GE(waited, std::chrono::milliseconds(400));

  must_write(*first, {Op::put("k", "v")});
  first.reset();
  auto third = must_open(config);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third->get("k"), Bytes("v"));
}

TEST(DbOpenTest, ARelativePathKeepsNamingTheDirectoryItOpened) {
  // Opened as "s" in A; every later step runs from B, which holds a store
  // "s" of its own: flushes, the identity directory's logs and checkpoints,
  // a compaction, a snapshot and the close.
  TempDir dir;
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  ScopedCwd cwd(dir / "B");
  must_write(*must_open(test_config("s")), {Op::put("k", "B's own")});
  const auto untouched = sizes_of(dir / "B");

  fs::current_path(dir / "A");
  Config config = test_config("s", 4 << 10);
  config.checkpoint_log_bytes = 1;  // a directory checkpoint after every publication
  auto db = must_open(config);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->config().path, fs::canonical(dir / "A" / "s"));
  fs::current_path(dir / "B");
  std::map<Bytes, Bytes> model;
  for (uint8_t i = 0; i < 60; ++i) {
    ObjectId object{};
    object.bytes[15] = i;
    const Bytes key = fmt::format("k-{:02}", i % 17);
    const Bytes value = fmt::format("v-{}-{}", i, Bytes(200, 'v'));
    must_write(*db, {Op::assign_identity(object, LogicalId{i + 1u}, ReplicaId{100u + i}, 1),
                     Op::put_with_id(ReplicaId{100u + i}, fmt::format("obj-{}", i), "r"), Op::put(key, value)});
    model[key] = value;
  }
  ASSERT_TRUE(db->flush());
  auto compacted = db->compact();
  ASSERT_TRUE(compacted) << compacted.error().display();
  EXPECT_GT(compacted->input_segments, 1u);
  EXPECT_FALSE(compacted->discarded);
  ASSERT_TRUE(db->checkpoint_now());
  ASSERT_TRUE(db->snapshot_to(dir / "snap"));
  EXPECT_EQ(db->background_failures(), 0u) << db->last_background_error();
  db.reset();
  EXPECT_EQ(sizes_of(dir / "B"), untouched);

  auto restored = restore_from(dir / "snap", dir / "restored");
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(*(*restored)->scan(""), testing::model_pairs(model));
  fs::current_path(dir / "A");
  db = must_open(test_config("s"));
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->scan(""), testing::model_pairs(model));
  std::shared_lock lock(DbTestAccess::mutex(*db));
  EXPECT_EQ(DbTestAccess::state(*db).directory.identities.size(), 60u);
}

// A store whose directory is moved while open, with another store opened
// at its old name: nothing the moved one does writes there (flushes, the
// identity directory's logs and checkpoints, a compaction, a snapshot, the
// log's reset and mark, the close), the writes it acknowledged go on into
// the moved log, and it reopens at its new place with every one of them.
TEST(DbOpenTest, AStoreMovedWhileOpenWritesNothingAtItsOldName) {
  TempDir dir;
  Config config = test_config(dir / "s", 4 << 10);
  config.checkpoint_log_bytes = 1;  // a directory checkpoint after every publication
  auto db = must_open(config);
  ASSERT_TRUE(db);
  std::map<Bytes, Bytes> model;
  auto write = [&](uint8_t i) {
    ObjectId object{};
    object.bytes[15] = i;
    const Bytes key = fmt::format("k-{:02}", i % 17);
    const Bytes value = fmt::format("v-{}-{}", i, Bytes(200, 'v'));
    must_write(*db, {Op::assign_identity(object, LogicalId{i + 1u}, ReplicaId{100u + i}, 1),
                     Op::put_with_id(ReplicaId{100u + i}, fmt::format("obj-{}", i), "r"), Op::put(key, value)});
    model[key] = value;
  };
  for (uint8_t i = 0; i < 30; ++i) {
    write(i);
    if (i % 10 == 9) {
      ASSERT_TRUE(db->flush());
    }
  }
  ASSERT_GT(db->segment_count(), 1u);
  EXPECT_EQ(db->background_failures(), 0u) << db->last_background_error();

  fs::rename(dir / "s", dir / "s2");
  auto other = must_open(test_config(dir / "s"));
  ASSERT_TRUE(other);
  must_write(*other, {Op::put("k", "the other's own")});
  const auto untouched = sizes_of(dir / "s");

  ::testing::internal::CaptureStderr();
  for (uint8_t i = 30; i < 60; ++i) write(i);
  EXPECT_GT(db->background_failures(), 0u);
  const std::string moved = "is no longer the directory the store opened (moved or replaced)";
  EXPECT_NE(db->last_background_error().find(moved), std::string::npos) << db->last_background_error();
  auto refused = [&](const auto& r) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(moved), std::string::npos) << r.error().display();
  };
  refused(db->flush());
  refused(db->compact());
  refused(db->checkpoint_now());
  refused(db->snapshot_to(dir / "snap"));
  db.reset();
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported.find("not trimmed at close"), std::string::npos) << reported;
  EXPECT_EQ(sizes_of(dir / "s"), untouched);
  // Closed where it went: the mark there records the whole log.
  EXPECT_EQ(LogMark::read(dir / "s2" / "WAL-000001.mark").value()->length,
            fs::file_size(dir / "s2" / "WAL-000001.log"));

  db = must_open(test_config(dir / "s2"));
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->scan(""), testing::model_pairs(model));
  {
    std::shared_lock lock(DbTestAccess::mutex(*db));
    EXPECT_EQ(DbTestAccess::state(*db).directory.identities.size(), 60u);
  }
  other.reset();
  other = must_open(test_config(dir / "s"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other->scan(""), (std::vector<std::pair<Bytes, Bytes>>{{"k", "the other's own"}}));
}

// A store moved just as it removes a file of its own, with another put at
// its old name: the file goes from the moved store and the other keeps
// every entry. Open clears leftovers of interrupted work, a flush the
// manifest it supersedes, a failed log reset its new file; both stores
// then reopen with every pair.
TEST(DbOpenTest, AStoreMovedAsItRemovesAFileRemovesItFromItself) {
  const std::string reset_file = fmt::format(".WAL-000001.log.tmp.{}", ::getpid());
  struct Case {
    const char* what;
    std::string planted;  // put into the closed store first (a file holding "x"), if any
    std::string at;       // the removal the move comes at
    std::string gone;     // what the moved store no longer holds
    bool at_open;         // the step is the open, else a write and a flush
  };
  const Case cases[] = {
      {"open's orphan segment", "SEGMENT-000009.seg", "SEGMENT-000009.seg", "SEGMENT-000009.seg", true},
      {"open's superseded manifest", "MANIFEST-000002", "MANIFEST-000002", "MANIFEST-000002", true},
      {"open's unfinished publication", ".CURRENT.tmp.7", ".CURRENT.tmp.7", ".CURRENT.tmp.7", true},
      {"open's compaction staging", ".compact-staging-7-0/SEGMENT-000009.seg", "SEGMENT-000009.seg",
       ".compact-staging-7-0", true},
      {"a flush's superseded manifest", "", "MANIFEST-000003", "MANIFEST-000003", false},
      {"a failed log reset's new file", "", reset_file, reset_file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path store = dir / "s";
    const fs::path moved = dir / "s2";
    std::map<Bytes, Bytes> model{{"a", "1"}, {"b", "2"}};
    {
      auto db = must_open(test_config(store));
      ASSERT_TRUE(db);
      for (const auto& [k, v] : model) {
        must_write(*db, {Op::put(k, v)});
        ASSERT_TRUE(db->flush());
      }
    }
    ASSERT_EQ(Current::read(store / "CURRENT")->generation, 3u);
    if (!c.planted.empty()) {
      fs::create_directories((store / c.planted).parent_path());
      std::ofstream(store / c.planted) << "x";
    }
    std::unique_ptr<Db> db;
    if (c.at_open) {
      ASSERT_NO_FATAL_FAILURE(move_store_at_removal(store, moved, c.at, [&] { db = must_open(test_config(store)); }));
      ASSERT_TRUE(db);
    } else {
      db = must_open(test_config(store));
      ASSERT_TRUE(db);
      must_write(*db, {Op::put("c", "3")});
      model["c"] = "3";
      if (c.at == reset_file) zelkor::testing::fail_next(reset_file, zelkor::testing::FileFault::FailSync);
      ASSERT_NO_FATAL_FAILURE(move_store_at_removal(store, moved, c.at, [&] { (void)db->flush(); }));
    }
    EXPECT_FALSE(fs::exists(moved / c.gone));
    close_and_reopen_both(db, moved, store, model, test_config({}));
  }
}

// A store moved right after any of the checks a flush makes that it still
// stands at its name, with another put at its old name: the flush writes,
// replaces and removes nothing there, and both stores reopen with every
// pair.
TEST(DbFlushTest, AStoreMovedAfterAnyCheckOfAFlushLeavesTheStoreAtItsOldNameWhole) {
  Config config = test_config({});
  config.checkpoint_log_bytes = 1;  // a directory checkpoint after the publication too
  const uint64_t checks = move_after_each_check(
      config,
      [](Db& db, std::map<Bytes, Bytes>& model) {
        for (uint8_t i = 0; i < 3; ++i) {
          ObjectId object{};
          object.bytes[15] = i;
          const Bytes key = fmt::format("k-{}", i);
          must_write(db, {Op::assign_identity(object, LogicalId{i + 1u}, ReplicaId{100u + i}, 1),
                          Op::put_with_id(ReplicaId{100u + i}, fmt::format("obj-{}", i), "r"), Op::put(key, "v")});
          model[key] = "v";
          if (i < 2) {
            EXPECT_TRUE(db.flush());
          }
        }
      },
      [](Db& db) { (void)db.flush(); });
  EXPECT_GT(checks, 4u);  // the segment's, the logs', the manifest's and CURRENT's at least
}

TEST(DbWriteTest, RefusedBatchesConsumeNoSequenceNumber) {
  TempDir dir;
  auto db = must_open(test_config(dir.path()));
  ASSERT_TRUE(db);
  struct Case {
    std::vector<Op> ops;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "invalid: empty write batch"},
      {{Op::put("a", "1"), Op::put(Bytes(65536, 'k'), "v")},
       "invalid: key length 65536 exceeds the 65535 byte format limit"},
      {{Op::del(Bytes(70000, 'k'))}, "invalid: key length 70000 exceeds the 65535 byte format limit"},
  };
  for (const auto& c : cases) {
    auto r = db->write(c.ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(db->next_sequence(), 1u);
  EXPECT_EQ(*db->get("a"), std::nullopt);
  EXPECT_EQ(must_write(*db, {Op::put(Bytes(65535, 'k'), "v")}), 1u);
  EXPECT_EQ(*db->get(Bytes(65535, 'k')), Bytes("v"));
}

// A batch the identity directory refuses is refused before it is logged:
// once in the log, every open would replay it and fail.
TEST(DbWriteTest, BatchesTheDirectoryRefusesAreNeverLogged) {
  for (DurabilityMode mode : {DurabilityMode::PerWrite, DurabilityMode::GroupCommit}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempDir dir;
    Config config = test_config(dir.path());
    config.durability = mode;
    auto db = must_open(config);
    ASSERT_TRUE(db);
    ObjectId o1{}, o2{};
    o1.bytes[15] = 1;
    o2.bytes[15] = 2;
    must_write(*db, {Op::assign_identity(o1, LogicalId{1}, ReplicaId{1}, 1)});
    const uint64_t log_size = size_of(dir / "WAL-000001.log");
    struct Case {
      std::vector<Op> ops;
      std::string error;
    };
    const std::vector<Case> cases = {
        {{Op::put("x", "1"), Op::assign_identity(o1, LogicalId{2}, ReplicaId{2}, 1)},
         fmt::format("corrupt: identity directory: ObjectId {} maps to both 1 and 2", o1)},
        // The second assignment conflicts with the first of the same batch.
        {{Op::assign_identity(o2, LogicalId{3}, ReplicaId{3}, 1), Op::assign_identity(o2, LogicalId{4}, ReplicaId{4}, 1)},
         fmt::format("corrupt: identity directory: ObjectId {} maps to both 3 and 4", o2)},
        {{Op::assign_identity(o2, LogicalId{1}, ReplicaId{5}, 1)},
         "corrupt: replica directory: LogicalId 1 maps to both 1 and 5"},
    };
    for (const auto& c : cases) {
      auto r = db->write(c.ops);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_EQ(size_of(dir / "WAL-000001.log"), log_size);
    EXPECT_EQ(*db->get("x"), std::nullopt);
    // Nothing of a refused batch was applied either.
    must_write(*db, {Op::assign_identity(o2, LogicalId{6}, ReplicaId{6}, 1), Op::put_with_id(ReplicaId{6}, "o2", "v")});
    db.reset();
    db = must_open(config);
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->get("x"), std::nullopt);
    std::shared_lock lock(DbTestAccess::mutex(*db));
    EXPECT_EQ(DbTestAccess::state(*db).directory.identities.at(o2), LogicalId{6});
  }
}

TEST(DbWriteTest, InjectedAppendFailureFailsOneWriteAndConsumesItsNumber) {
  TempDir dir;
  Config config = test_config(dir.path());
  config.wal_fail_next = true;
  auto db = must_open(config);
  ASSERT_TRUE(db);
  auto r = db->write(std::vector<Op>{Op::put("a", "1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: injected WAL append failure (wal_fail_next)");
  EXPECT_EQ(*db->get("a"), std::nullopt);
  EXPECT_EQ(must_write(*db, {Op::put("b", "2")}), 2u);
  EXPECT_EQ(must_write(*db, {Op::put("c", "3")}), 3u);
  db.reset();
  db = must_open(test_config(dir.path()));
  EXPECT_EQ(*db->get("a"), std::nullopt);
  EXPECT_EQ(*db->get("b"), Bytes("2"));
  EXPECT_EQ(db->next_sequence(), 4u);
}

// A write holds the state lock only to number and to apply its batch:
// while its frame is synced, reads go on, and see the batch only once it is
// applied.
TEST(DbWriteTest, ReadsGoOnWhileAWriteSyncsItsFrame) {
  TempDir dir;
  auto db = must_open(test_config(dir.path()));
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("a", "1")});
  std::atomic<bool> syncing{false};
  std::atomic<bool> go{false};
  zelkor::testing::before_sync("WAL-000001.log", [&] {
    syncing = true;
    (void)zelkor::testing::eventually([&] { return go.load(); });
  });
  std::thread writer([&] { must_write(*db, {Op::put("b", "2")}); });
  const bool held = zelkor::testing::eventually([&] { return syncing.load(); });
  std::atomic<bool> read{false};
  std::optional<Bytes> a;
  std::optional<Bytes> b;
  std::thread reader([&] {
    a = db->get("a").value();
    b = db->get("b").value();
    read = true;
  });
  // A reader held until the sync ends would fail here rather than hang.
  const bool read_while_syncing = zelkor::testing::eventually([&] { return read.load(); }, std::chrono::seconds(30));
  go = true;
  reader.join();
  writer.join();
  zelkor::testing::before_sync("", nullptr);  // disarmed, had it not run
  ASSERT_TRUE(held);
  EXPECT_TRUE(read_while_syncing);
  EXPECT_EQ(a, Bytes("1"));
  EXPECT_EQ(b, std::nullopt);
  EXPECT_EQ(*db->get("b"), Bytes("2"));
}

TEST(DbWriteTest, FlushStartsWhenTheMemtableReachesItsLimit) {
  // One put of a 1-byte key and a 3-byte value costs 1 + 3 + 24 = 28 bytes.
  for (uint64_t limit : {28u, 29u}) {
    TempDir dir;
    auto db = must_open(test_config(dir.path(), limit));
    ASSERT_TRUE(db);
    must_write(*db, {Op::put("a", "xyz")});
    EXPECT_EQ(db->segment_count(), limit == 28 ? 1u : 0u) << limit;
  }
}

TEST(DbFlushTest, FlushPublishesASegmentAndEmptiesTheLog) {
  TempDir dir;
  auto db = must_open(test_config(dir.path()));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->flush());  // nothing to write
  EXPECT_EQ(db->generation(), 1u);
  must_write(*db, {Op::put("a", "1"), Op::put("b", "2")});
  must_write(*db, {Op::put("a", "3"), Op::del("b")});
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(db->generation(), 2u);
  EXPECT_EQ(db->segment_count(), 1u);
  EXPECT_EQ(size_of(dir / "WAL-000001.log"), 0u);
  EXPECT_TRUE(fs::exists(dir / "SEGMENT-000001.seg"));
  EXPECT_FALSE(fs::exists(dir / "IDENTITY-000002.log"));
  EXPECT_FALSE(fs::exists(dir / "PLACEMENT-000002.log"));
  // The segment holds both versions of "a" and the tombstone of "b".
  EXPECT_EQ(*db->get("a"), Bytes("3"));
  EXPECT_EQ(*db->get("b"), std::nullopt);
  db.reset();
  db = must_open(test_config(dir.path()));
  EXPECT_EQ(*db->get("a"), Bytes("3"));
  EXPECT_EQ(*db->get("b"), std::nullopt);
  EXPECT_EQ(db->next_sequence(), 3u);
}

// While a flush writes its segment, the data it is writing stays readable,
// writes go on, and the writes made meanwhile are what the log keeps.
TEST(DbFlushTest, ReadsAndWritesContinueWhileTheSegmentIsBuilt) {
  TempDir dir;
  const Config config = test_config(dir.path());
  auto db = must_open(config);
  ASSERT_TRUE(db);
  for (int i = 0; i < 20; ++i) must_write(*db, {Op::put("k" + std::to_string(i), "v" + std::to_string(i))});
  must_write(*db, {Op::del("k3")});

  Status flushed;
  {
    ScopedEnv park("ZELKOR_V2_FLUSH_IO_PARK", "in_io");
    std::thread flusher([&] { flushed = db->flush(); });
    const fs::path marker = dir / "in_io";
    ASSERT_TRUE(wait_for_file(marker));

    EXPECT_EQ(*db->get("k7"), Bytes("v7"));
    EXPECT_EQ(*db->get("k3"), std::nullopt);
    auto many = db->get_many(std::vector<Bytes>{"k1", "k3", "k19"});
    ASSERT_TRUE(many);
    EXPECT_EQ(*many, (std::vector<std::optional<Bytes>>{Bytes("v1"), std::nullopt, Bytes("v19")}));
    EXPECT_EQ(db->scan("k")->size(), 19u);

    must_write(*db, {Op::put("late1", "x")});
    must_write(*db, {Op::put("k7", "new"), Op::del("k1")});
    EXPECT_EQ(*db->get("k7"), Bytes("new"));
    EXPECT_EQ(*db->get("k1"), std::nullopt);

    fs::remove(marker);
    flusher.join();
  }
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(db->segment_count(), 1u);
  EXPECT_EQ(db->frozen_count(), 0u);
  EXPECT_GT(size_of(dir / "WAL-000001.log"), 0u);  // the two late batches

  db.reset();
  db = must_open(config);
  EXPECT_EQ(*db->get("late1"), Bytes("x"));
  EXPECT_EQ(*db->get("k7"), Bytes("new"));
  EXPECT_EQ(*db->get("k1"), std::nullopt);
  EXPECT_EQ(*db->get("k3"), std::nullopt);
  EXPECT_EQ(*db->get("k19"), Bytes("v19"));
  EXPECT_EQ(db->scan("k")->size(), 18u);
}

// A flush that fails after a successful write: the write is still reported
// committed, the data stays readable, the log keeps it, and a later flush
// writes it.
TEST(DbFlushTest, FailedFlushLosesNothingAndDoesNotFailTheWrite) {
  TempDir dir;
  const Config config = test_config(dir.path(), 200);
  // A directory where the first segment file must go makes its publication
  // fail.
  fs::create_directory(dir / "SEGMENT-000001.seg");
  auto db = must_open(config);
  ASSERT_TRUE(db);
  uint64_t last = 0;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 8; ++i) last = must_write(*db, {Op::put("k" + std::to_string(i), Bytes(20, 'v'))});
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("zelkor-v2: maintenance after a committed write failed: "), std::string::npos)
      << reported;
  EXPECT_EQ(last, 8u);
  EXPECT_EQ(db->background_failures(), 1u);
  EXPECT_NE(db->last_background_error().find("SEGMENT-000001.seg"), std::string::npos)
      << db->last_background_error();
  EXPECT_EQ(db->segment_count(), 0u);
  EXPECT_EQ(db->generation(), 1u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(*db->get("k" + std::to_string(i)), Bytes(20, 'v'));
  EXPECT_EQ(db->scan("")->size(), 8u);

  // The next flush writes the frozen data together with the newer.
  for (int i = 8; i < 16; ++i) must_write(*db, {Op::put("k" + std::to_string(i), Bytes(20, 'w'))});
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(db->background_failures(), 1u);
  EXPECT_EQ(db->frozen_count(), 0u);
  EXPECT_GE(db->segment_count(), 2u);
  EXPECT_EQ(size_of(dir / "WAL-000001.log"), 0u);
  db.reset();

  ::testing::internal::CaptureStderr();
  db = must_open(config);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("zelkor-v2: orphan segment SEGMENT-000001.seg ignored (not in manifest)"),
            std::string::npos)
      << warnings;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(*db->get("k" + std::to_string(i)), Bytes(20, i < 8 ? 'v' : 'w'));
}

// A flush whose manifest or CURRENT cannot be published: the segment was
// written, but the memtable it holds stays frozen and readable, the log
// keeps its frames, and the next flush publishes the data under a new
// segment (the first one is left as an orphan).
TEST(DbFlushTest, FailedPublicationKeepsTheMemtableAndTheLog) {
  for (const char* target : {"MANIFEST-000002", "CURRENT"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const Config config = test_config(dir.path());
    auto db = must_open(config);
    ASSERT_TRUE(db);
    for (int i = 0; i < 10; ++i) must_write(*db, {Op::put("k" + std::to_string(i), "v" + std::to_string(i))});
    must_write(*db, {Op::del("k4")});
    const uint64_t log_before = size_of(dir / "WAL-000001.log");
    // A directory where the publication's temporary file must go.
    auto blocker = publish_temp_path(dir / target);
    ASSERT_TRUE(blocker);
    fs::create_directory(*blocker);

    ASSERT_FALSE(db->flush());
    EXPECT_EQ(db->generation(), 1u);
    EXPECT_EQ(db->segment_count(), 0u);
    EXPECT_EQ(db->frozen_count(), 1u);
    EXPECT_EQ(size_of(dir / "WAL-000001.log"), log_before);
    EXPECT_EQ(*db->get("k7"), Bytes("v7"));
    EXPECT_EQ(*db->get("k4"), std::nullopt);
    EXPECT_EQ(db->scan("k")->size(), 9u);
    must_write(*db, {Op::put("k4", "back")});

    fs::remove(*blocker);
    ASSERT_TRUE(db->flush());
    EXPECT_EQ(db->generation(), 2u);
    EXPECT_EQ(db->frozen_count(), 0u);
    EXPECT_EQ(db->segment_count(), 2u);  // the retried memtable and the newer one
    EXPECT_EQ(size_of(dir / "WAL-000001.log"), 0u);
    db.reset();

    ::testing::internal::CaptureStderr();
    db = must_open(config);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db);
    EXPECT_NE(warnings.find("orphan segment SEGMENT-000001.seg"), std::string::npos) << warnings;
    EXPECT_EQ(db->scan("k")->size(), 10u);
    EXPECT_EQ(*db->get("k4"), Bytes("back"));
    EXPECT_EQ(*db->get("k9"), Bytes("v9"));
  }
}

// The log reset writes the new log beside the old one; when that fails, the
// old log stays in use with every frame, including those appended while the
// segment was built, and the engine keeps working.
TEST(DbFlushTest, FailedLogResetKeepsTheOldLogInUse) {
  TempDir dir;
  const Config config = test_config(dir.path());
  auto db = must_open(config);
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("a", "1")});
  const fs::path blocker = dir / (".WAL-000001.log.tmp." + std::to_string(::getpid()));
  fs::create_directory(blocker);

  Status flushed;
  {
    ScopedEnv park("ZELKOR_V2_FLUSH_IO_PARK", "in_io");
    std::thread flusher([&] { flushed = db->flush(); });
    ASSERT_TRUE(wait_for_file(dir / "in_io"));
    must_write(*db, {Op::put("b", "2")});
    fs::remove(dir / "in_io");
    flusher.join();
  }
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().message.starts_with("WAL reset create")) << flushed.error().display();
  EXPECT_EQ(db->segment_count(), 1u);  // the segment itself was published
  must_write(*db, {Op::put("c", "3")});
  EXPECT_EQ(*db->get("a"), Bytes("1"));
  db.reset();
  fs::remove(blocker);

  db = must_open(config);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->scan("")->size(), 3u);
  EXPECT_EQ(*db->get("b"), Bytes("2"));
  EXPECT_EQ(*db->get("c"), Bytes("3"));
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(size_of(dir / "WAL-000001.log"), 0u);
}

// The log's new name is durable only once the directory is: if that sync
// fails, no batch is acknowledged into the new log until reopen.
TEST(DbFlushTest, FailedDirectorySyncAfterLogResetStopsWritesUntilReopen) {
  TempDir dir;
  const Config config = test_config(dir.path());
  auto db = must_open(config);
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("a", "1")});
  {
    // The segment, manifest and CURRENT publications sync the directory
    // first; the fourth sync is the log reset's.
    zelkor::testing::FsyncFaultGuard fault(zelkor::testing::FsyncFault::Directories, EIO, 3);
    auto flushed = db->flush();
    ASSERT_FALSE(flushed);
    EXPECT_TRUE(flushed.error().message.starts_with("sync directory")) << flushed.error().display();
  }
  auto refused = db->write(std::vector<Op>{Op::put("b", "2")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("write-ahead log unusable after a failed log reset"))
      << refused.error().display();
  db.reset();
  db = must_open(config);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->get("a"), Bytes("1"));
  EXPECT_EQ(*db->get("b"), std::nullopt);
  must_write(*db, {Op::put("b", "2")});
}

// Writers and readers at once, with flushes every few batches: every
// writer's batches are all there at the end, and a reader never sees half a
// batch (each batch writes the same value under two keys).
TEST(DbConcurrencyTest, ConcurrentWritersAndReadersSeeWholeBatches) {
  TempDir dir;
  auto db = must_open(test_config(dir.path(), 1500));
  ASSERT_TRUE(db);
  constexpr int kWriters = 4;
  constexpr int kBatches = 30;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kBatches; ++i) {
        const Bytes v = std::to_string(w) + ":" + std::to_string(i) + Bytes(30, 'p');
        const Bytes k = "w" + std::to_string(w) + "/" + std::to_string(i % 7);
        if (!db->write(std::vector<Op>{Op::put(k + "/x", v), Op::put(k + "/y", v)})) ++errors;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto all = db->scan("w");
        if (!all) {
          ++errors;
          continue;
        }
        for (size_t i = 0; i + 1 < all->size(); i += 2) {
          if ((*all)[i].second != (*all)[i + 1].second) ++torn;
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(db->segment_count(), 3u);
  EXPECT_EQ(db->background_failures(), 0u);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = kBatches - 7; i < kBatches; ++i) {
      const Bytes k = "w" + std::to_string(w) + "/" + std::to_string(i % 7);
      EXPECT_EQ(*db->get(k + "/x"), std::to_string(w) + ":" + std::to_string(i) + Bytes(30, 'p'));
    }
  }
}

// Identity records and replica-carrying writes travel through the flush into
// delta logs (and, past the byte threshold, a checkpoint) and come back at
// the next open; plain reads never see replica-carrying versions.
TEST(DbFlushTest, DirectoryRecordsReachDeltaLogsAndCheckpoints) {
  for (uint64_t checkpoint_bytes : {0u, 1u}) {
    TempDir dir;
    Config config = test_config(dir.path());
    config.checkpoint_log_bytes = checkpoint_bytes;
    auto db = must_open(config);
    ASSERT_TRUE(db);
    ObjectId object;
    object.bytes[0] = 7;
    must_write(*db, {Op::assign_identity(object, LogicalId{5}, ReplicaId{9}, 1)});
    must_write(*db, {Op::put("k", "plain"), Op::put_with_id(ReplicaId{9}, "r", "replica")});
    must_write(*db, {Op::put_with_id(ReplicaId{9}, "k", "newer but replica")});
    EXPECT_EQ(*db->get("k"), Bytes("plain"));
    EXPECT_EQ(*db->get("r"), std::nullopt);
    ASSERT_TRUE(db->flush()) << checkpoint_bytes;
    EXPECT_EQ(*db->get("k"), Bytes("plain"));
    EXPECT_EQ(*db->get("r"), std::nullopt);
    EXPECT_EQ(db->background_failures(), 0u);
    const bool checkpointed = checkpoint_bytes != 0;
    EXPECT_EQ(fs::exists(dir / "CHECKPOINT-000002.log"), checkpointed);
    for (const char* log : {"IDENTITY-000002.log", "REPLICA-000002.log", "PLACEMENT-000002.log"}) {
      // A checkpoint covers the logs of its generation and prunes them.
      EXPECT_EQ(fs::exists(dir / log), !checkpointed) << log;
    }
    {
      std::shared_lock lock(DbTestAccess::mutex(*db));
      const Directory& d = DbTestAccess::state(*db).directory;
      EXPECT_EQ(d.identities.at(object), LogicalId{5});
      EXPECT_EQ(d.placements.at(ReplicaId{9}).kind(), Placement::Kind::InSegment);
      EXPECT_TRUE(d.pending_identities.empty());
      EXPECT_TRUE(d.pending_placements.empty());
    }
    db.reset();

    db = must_open(config);
    ASSERT_TRUE(db) << checkpoint_bytes;
    EXPECT_EQ(*db->get("k"), Bytes("plain"));
    std::shared_lock lock(DbTestAccess::mutex(*db));
    const Directory& d = DbTestAccess::state(*db).directory;
    EXPECT_EQ(d.identities.at(object), LogicalId{5});
    EXPECT_EQ(d.replicas.at(LogicalId{5}), ReplicaId{9});
    const Placement& p = d.placements.at(ReplicaId{9});
    ASSERT_EQ(p.kind(), Placement::Kind::InSegment);
    EXPECT_EQ(p.location().segment, 1u);
    // The placement names the replica's newest entry in the segment file.
    auto seg = SegmentReader::open(dir / "SEGMENT-000001.seg");
    ASSERT_TRUE(seg) << seg.error().display();
    auto entries = (*seg)->block_entries(p.location().block);
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_LT(p.location().entry, entries->size());
    const SegmentEntry& e = (*entries)[p.location().entry];
    EXPECT_EQ(e.replica, 9u);
    EXPECT_EQ(e.key, "k");
    EXPECT_EQ(e.value, "newer but replica");
  }
}

// A first open stopped at any point of its creation of the store (the
// process killed) leaves a directory that is recognised as such and opens,
// while a directory holding anything else without CURRENT is not taken for
// one.

// The files a first open writes, in the order it writes them, with the
// bytes they end with (taken from a real creation).
struct CreationFile {
  std::string name;
  Bytes bytes;
};

std::vector<CreationFile> creation_files(const fs::path& scratch) {
  must_open(test_config(scratch)).reset();
  std::vector<CreationFile> out;
  for (const char* name : {"LOCK", "WAL-000001.log", "MANIFEST-000001", "CURRENT"}) {
    out.push_back({name, read_own_file(scratch / name, kNoReadLimit).value()});
  }
  EXPECT_EQ(out[1].bytes, Bytes()) << "the new log is empty";
  return out;
}

void put_file_bytes(const fs::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> creation_dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CreationTest, EveryStateAStoppedCreationLeavesOpensAndWorks) {
  TempDir scratch;
  const std::vector<CreationFile> created = creation_files(scratch / "model");
  enum class Temp { None, Empty, Half, Whole };
  struct Case {
    std::string name;
    bool directory;        // the store's directory exists
    size_t whole_files;    // the first files of the creation, published
    Temp temp;             // the temporary file of the next one
  };
  std::vector<Case> cases = {{"nothing made", false, 0, Temp::None}};
  for (size_t whole = 0; whole <= created.size(); ++whole) {
    cases.push_back({fmt::format("{} files", whole), true, whole, Temp::None});
    // The manifest and CURRENT are published through temporary files.
    if (whole == 2 || whole == 3) {
      for (Temp t : {Temp::Empty, Temp::Half, Temp::Whole}) {
        cases.push_back({fmt::format("{} files, a temporary {} cut at {}", whole, created[whole].name,
                                     static_cast<int>(t)),
                         true, whole, t});
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db_dir = dir / "parent" / "db";
    fs::create_directories(db_dir.parent_path());
    if (c.directory) fs::create_directory(db_dir);
    for (size_t i = 0; i < c.whole_files; ++i) put_file_bytes(db_dir / created[i].name, created[i].bytes);
    if (c.temp != Temp::None) {
      const Bytes& whole = created[c.whole_files].bytes;
      const size_t keep = c.temp == Temp::Empty ? 0 : c.temp == Temp::Half ? whole.size() / 2 : whole.size();
      put_file_bytes(db_dir / fmt::format(".{}.tmp.4242", created[c.whole_files].name), whole.substr(0, keep));
    }
    if (c.directory && c.whole_files < created.size()) {
      EXPECT_TRUE(holds_an_unfinished_creation(db_dir));
    }

    const Config config = test_config(db_dir);
    {
      auto db = must_open(config);
      ASSERT_TRUE(db);
      EXPECT_EQ(db->next_sequence(), 1u);
      EXPECT_EQ(db->generation(), 1u);
      must_write(*db, {Op::put("k", "v")});
    }
    // Finished: the creation's files and the log's mark, no temporary
    // file left.
    std::vector<std::string> names = creation_dir_names(db_dir);
    std::erase(names, "WAL-000001.mark");
    EXPECT_EQ(names, (std::vector<std::string>{"CURRENT", "LOCK", "MANIFEST-000001", "WAL-000001.log"}));
    auto db = must_open(config);
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->get("k"), Bytes("v"));
    EXPECT_EQ(db->next_sequence(), 2u);
  }
}

// A first manifest written before manifests recorded the last sequence
// number (format version 1) is an unfinished creation too.
TEST(CreationTest, AFirstManifestOfTheOlderFormatCountsAsTheCreations) {
  TempDir dir;
  Manifest first;
  first.version = 1;
  first.generation = 1;
  put_file_bytes(dir / "LOCK", "");
  put_file_bytes(dir / "WAL-000001.log", "");
  put_file_bytes(dir / "MANIFEST-000001", Manifest::encode(first));
  EXPECT_TRUE(holds_an_unfinished_creation(dir.path()));
  auto db = must_open(test_config(dir.path()));
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("k", "v")});
}

// Anything a creation does not write, beside its files, is not taken for
// one: the store's data, another manifest or a changed one, a file of the
// user's, a directory.
TEST(CreationTest, ADirectoryHoldingAnythingElseIsNotAnUnfinishedCreation) {
  TempDir scratch;
  const std::vector<CreationFile> created = creation_files(scratch / "model");
  Manifest second;
  second.generation = 2;
  Manifest with_segment;
  with_segment.generation = 1;
  with_segment.segments.push_back(SegmentRecord{1, 0, "a", "b", 1, 1, 1, 100, 0});
  Manifest counted;
  counted.generation = 1;
  counted.last_seq = 3;
  const std::vector<std::pair<std::string, Bytes>> others = {
      {"WAL-000001.log", "x"},  // a log holding bytes
      {"WAL-000001.mark", "m"},
      {"SEGMENT-000001.seg", "s"},
      {"MANIFEST-000002", Manifest::encode(second)},
      // In place of the creation's own manifest.
      {"MANIFEST-000001", Manifest::encode(with_segment)},
      {"MANIFEST-000001", Manifest::encode(counted)},
      {"MANIFEST-000001", "not a manifest"},
      {"IDENTITY-000001.log", "i"},
      {"CHECKPOINT-000001.log", "c"},
      {".WAL-000001.mark.tmp.12", "t"},
      {".MANIFEST-000002.tmp.12", "t"},
      {"notes.txt", ""},
  };
  auto lay_out = [&](const fs::path& dir) {
    fs::create_directory(dir);
    for (size_t i = 0; i + 1 < created.size(); ++i) put_file_bytes(dir / created[i].name, created[i].bytes);
    EXPECT_TRUE(holds_an_unfinished_creation(dir));
  };
  for (const auto& [name, bytes] : others) {
    SCOPED_TRACE(name + " holding " + std::to_string(bytes.size()) + " bytes");
    TempDir dir;
    lay_out(dir / "db");
    put_file_bytes(dir / "db" / name, bytes);
    EXPECT_FALSE(holds_an_unfinished_creation(dir / "db"));
  }
  TempDir dir;
  lay_out(dir / "db");
  fs::create_directory(dir / "db" / "sub");
  EXPECT_FALSE(holds_an_unfinished_creation(dir / "db"));
  EXPECT_FALSE(holds_an_unfinished_creation(dir / "absent"));
}

// Past every bound the store reads its small files by, and costs no disk.
constexpr uint64_t kHugeSparse = uint64_t{3} << 30;

// What stands in a directory: each entry's kind, and a regular file's
// bytes (its length only, past a MiB: the sparse file of a case).
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const fs::path& p = e.path();
    std::string& seen = out[p.filename().string()];
    if (fs::is_symlink(fs::symlink_status(p))) {
      seen = "link to " + fs::read_symlink(p).string();
    } else if (e.is_regular_file() && e.file_size() > (1u << 20)) {
      seen = "file of " + std::to_string(e.file_size());
    } else if (e.is_regular_file()) {
      std::ifstream in(p, std::ios::binary);
      seen = "file: " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      seen = e.is_directory() ? "folder" : "other";
    }
  }
  return out;
}

// A closed store holding every kind of file the open reads: CURRENT, a
// manifest, the log and its mark, segments, a directory checkpoint and the
// delta logs written after it.
void make_store(const fs::path& dir) {
  ObjectId object;
  object.bytes[0] = 7;
  {
    Config c = test_config(dir);
    c.checkpoint_log_bytes = 1;  // the first flush writes a checkpoint
    auto db = must_open(c);
    ASSERT_TRUE(db);
    must_write(*db, {Op::assign_identity(object, LogicalId{5}, ReplicaId{9}, 1)});
    must_write(*db, {Op::put_with_id(ReplicaId{9}, "j", "v")});
    ASSERT_TRUE(db->flush());
  }
  Config c = test_config(dir);
  c.checkpoint_log_bytes = 0;  // the next leaves delta logs
  auto db = must_open(c);
  ASSERT_TRUE(db);
  object.bytes[0] = 8;
  must_write(*db, {Op::assign_identity(object, LogicalId{6}, ReplicaId{10}, 1)});
  must_write(*db, {Op::put_with_id(ReplicaId{10}, "k", "v")});
  ASSERT_TRUE(db->flush());
  must_write(*db, {Op::put("in the log", "only")});
}

enum class Kind { DevZeroLink, Fifo, HugeSparse, Folder };

// The operating system's text each kind is refused with.
std::string refusal(Kind kind) {
  switch (kind) {
    case Kind::DevZeroLink: return OsError{ELOOP}.text();
    case Kind::Fifo: return OsError{kNotRegularFile}.text();
    case Kind::HugeSparse: return OsError{EFBIG}.text();
    case Kind::Folder: return OsError{EISDIR}.text();
  }
  return "";
}

void replace(const fs::path& file, Kind kind) {
  fs::remove(file);
  switch (kind) {
    case Kind::DevZeroLink: fs::create_symlink("/dev/zero", file); break;
    case Kind::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); break;
    case Kind::HugeSparse: {
      std::ofstream(file, std::ios::binary).put('\0');
      fs::resize_file(file, kHugeSparse);
      break;
    }
    case Kind::Folder: fs::create_directory(file); break;
  }
}

// A closed store whose own files were replaced by what the store never
// writes there (a link to a device, a FIFO, a huge sparse file, a folder):
// the open refuses it at once with an error naming the file, reads no
// further than the file's kind can hold, and leaves the store as it was.
TEST(DbOpenTest, OwnFilesOfAnotherKindAreRefusedAndTheStoreKept) {
  TempDir made;
  make_store(made.path());
  const std::vector<std::string> expected_files = {
      "CURRENT",  "MANIFEST-000003",     "WAL-000001.mark",   "CHECKPOINT-000002.log",
      "IDENTITY-000003.log", "REPLICA-000003.log", "PLACEMENT-000003.log"};
  for (const std::string& name : expected_files) ASSERT_TRUE(fs::exists(made / name)) << name;

  struct Case {
    std::string file;
    // Whether the file's kind holds at most a bound the open reads it by;
    // the others grow with the store, and only their kind is checked.
    bool bounded;
  };
  const std::vector<Case> cases = {
      {"CURRENT", true},
      {"MANIFEST-000003", true},
      {"WAL-000001.mark", true},
      {"CHECKPOINT-000002.log", false},
      {"IDENTITY-000003.log", false},
      {"REPLICA-000003.log", false},
      {"PLACEMENT-000003.log", false},
  };
  for (const Case& c : cases) {
    for (Kind kind : {Kind::DevZeroLink, Kind::Fifo, Kind::HugeSparse, Kind::Folder}) {
      if (kind == Kind::HugeSparse && !c.bounded) continue;
      SCOPED_TRACE(c.file + " replaced, refused with: " + refusal(kind));
      TempDir scratch;
      const fs::path dir = scratch / "db";
      fs::copy(made.path(), dir);
      replace(dir / c.file, kind);
      const auto before = listing(dir);

      auto db = Db::open(test_config(dir));
      ASSERT_FALSE(db) << "opened";
      const FormatError& e = db.error();
      EXPECT_EQ(e.kind, FormatError::Kind::Io) << e.display();
      EXPECT_NE(e.message.find(c.file), std::string::npos) << e.display();
      EXPECT_TRUE(e.message.ends_with(": " + refusal(kind))) << e.display();

      EXPECT_EQ(listing(dir), before);
    }
  }
  // The store itself opens.
  EXPECT_TRUE(must_open(test_config(made.path())));
}

}  // namespace
}  // namespace zelkor::storage
