// Compaction inside the engine: publication, staleness, what is deleted and
// what survives, the orphan listing, a long random run under the compactor
// thread, and crashes at every point of a run.

#include "storage/compaction_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/fault_file_system.h"
#include "storage/fuzz_iters.h"
#include "storage/segment/builder.h"
#include "support/park.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::ScopedEnv;
using testing::contents;
using testing::close_and_reopen_both;
using testing::move_after_each_check;
using testing::move_store_at_removal;
using testing::move_store_while_parked;
using testing::must_open;
using testing::must_write;
using testing::test_config;
using zelkor::testing::TempDir;

std::string seg_name(uint64_t id) { return fmt::format("SEGMENT-{:06}.seg", id); }

std::vector<fs::path> staging_dirs(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(kCompactStagingPrefix)) out.push_back(e.path());
  }
  return out;
}

Manifest current_manifest(const fs::path& dir) {
  auto cur = Current::read(dir / "CURRENT");
  EXPECT_TRUE(cur.has_value());
  auto m = Manifest::read(manifest_path(dir, cur ? cur->generation : 0));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return m ? *m : Manifest{};
}

// Writes `rounds` flushed segments of overlapping keys into `db` and the
// model: puts, overwrites and deletes.
void fill_segments(Db& db, std::map<Bytes, Bytes>& model, int rounds, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int r = 0; r < rounds; ++r) {
    std::vector<Op> ops;
    for (int i = 0; i < 40; ++i) {
      const Bytes key = fmt::format("key-{:03}", rng() % 100);
      if (rng() % 5 == 0) {
        ops.push_back(Op::del(key));
        model.erase(key);
      } else {
        const Bytes value = fmt::format("v{}-{}", r, rng() % 1000);
        ops.push_back(Op::put(key, value));
        model[key] = value;
      }
    }
    must_write(db, ops);
    ASSERT_TRUE(db.flush().has_value());
  }
}

TEST(CompactionTest, MergesEverySegmentIntoLevelOneAndDeletesTheOldFiles) {
  TempDir dir;
  Config config = test_config(dir.path());
  config.compaction_target_bytes = 600;  // several outputs
  std::map<Bytes, Bytes> model;
  {
    auto db = must_open(config);
    ASSERT_TRUE(db);
    fill_segments(*db, model, 5, 1);
    must_write(*db, {Op::put("unflushed", "in the log")});
    model["unflushed"] = "in the log";
    const uint64_t generation = db->generation();
    const std::vector<SegmentRecord> before = current_manifest(dir.path()).segments;
    ASSERT_EQ(before.size(), 5u);

    auto report = db->compact();
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_FALSE(report->discarded);
    EXPECT_EQ(report->input_segments, 5u);
    EXPECT_GT(report->output_segments, 1u);
    uint64_t versions = 0;
    for (const auto& r : before) versions += r.record_count;
    EXPECT_EQ(report->entries_read, versions);
    EXPECT_EQ(report->entries_written, model.size() - 1);
    EXPECT_EQ(report->archived_segments, 0u);
    EXPECT_EQ(db->generation(), generation + 1);
    EXPECT_EQ(db->segment_count(), report->output_segments);

    const Manifest after = current_manifest(dir.path());
    EXPECT_EQ(after.generation, generation + 1);
    ASSERT_EQ(after.segments.size(), report->output_segments);
    for (const auto& r : after.segments) {
      EXPECT_EQ(r.level, 1);
      EXPECT_GT(r.id, before.back().id);
    }
    for (const auto& r : before) EXPECT_FALSE(fs::exists(dir / seg_name(r.id))) << r.id;
    EXPECT_TRUE(orphan_segments(dir.path(), after.segments).empty());
    EXPECT_TRUE(staging_dirs(dir.path()).empty());
    EXPECT_EQ(load(db->write_stats()->level0_count), 0u);
    EXPECT_EQ(contents(*db), model);

    // A second run over the compacted store keeps the data as it is.
    fill_segments(*db, model, 1, 2);
    auto again = db->compact();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(contents(*db), model);
  }
  auto reopened = must_open(config);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened), model);
}

// A store moved just as a run removes a file of its own, with another put
// at its old name: the file goes from the moved store and the other keeps
// every entry (the merged segments, the manifest they leave behind, the
// staging directory); both stores then reopen with every pair.
TEST(CompactionTest, AStoreMovedAsARunRemovesAFileRemovesItFromItself) {
  struct Case {
    const char* what;
    std::string at;                 // the removal the move comes at
    std::vector<std::string> gone;  // what the moved store no longer holds
    bool staging_gone = false;      // nor its staging directory
  };
  const Case cases[] = {
      {"the merged segments", seg_name(1), {seg_name(1), seg_name(2), seg_name(3)}},
      {"the superseded manifest", "MANIFEST-000004", {"MANIFEST-000004"}},
      {"the staging directory", std::string(kCompactStagingPrefix), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path store = dir / "s";
    const fs::path moved = dir / "s2";
    std::map<Bytes, Bytes> model;
    auto db = must_open(test_config(store));
    ASSERT_TRUE(db);
    fill_segments(*db, model, 3, 7);
    ASSERT_EQ(db->generation(), 4u);
    ASSERT_NO_FATAL_FAILURE(move_store_at_removal(store, moved, c.at, [&] { (void)db->compact(); }));
    for (const std::string& name : c.gone) EXPECT_FALSE(fs::exists(moved / name)) << name;
    EXPECT_TRUE(!c.staging_gone || staging_dirs(moved).empty());
    close_and_reopen_both(db, moved, store, model, test_config({}));
  }
}

// A store moved right after any of the checks a run makes that it still
// stands at its name, with another put at its old name: the run writes,
// replaces and removes nothing there, and both stores reopen with every
// pair.
TEST(CompactionTest, AStoreMovedAfterAnyCheckOfARunLeavesTheStoreAtItsOldNameWhole) {
  Config config = test_config({});
  config.compaction_target_bytes = 600;  // several outputs
  config.checkpoint_log_bytes = 1;       // a directory checkpoint after the publication too
  const uint64_t checks = move_after_each_check(
      config, [](Db& db, std::map<Bytes, Bytes>& model) { fill_segments(db, model, 3, 11); },
      [](Db& db) { (void)db.compact(); });
  EXPECT_GT(checks, 6u);  // the staging directory's, the outputs', the manifest's and CURRENT's at least
}

// A store moved while a run merges, with a copy put at its old name: the
// merge writes and reopens its outputs in the staging directory of the
// store that made it, never in the copy's; the run is then refused at its
// publication, and both stores reopen with every pair.
TEST(CompactionTest, AStoreMovedWhileARunMergesKeepsItsOutputsToItself) {
  TempDir dir;
  const fs::path store = dir / "s", moved = dir / "s2";
  Config config = test_config(store);
  config.compaction_target_bytes = 600;  // several outputs
  auto db = must_open(config);
  ASSERT_TRUE(db);
  std::map<Bytes, Bytes> model;
  fill_segments(*db, model, 3, 7);
  Result<CompactionReport> run = CompactionReport{};
  ASSERT_NO_FATAL_FAILURE(
      move_store_while_parked("ZELKOR_V2_COMPACT_PARK", "in_io", store, moved, [&] { run = db->compact(); }));
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().message.find("is no longer the directory the store opened"), std::string::npos)
      << run.error().display();
  // Left in the moved store, whose next open clears it away.
  const std::vector<fs::path> staged = staging_dirs(moved);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(fs::exists(staged[0] / seg_name(4)));
  EXPECT_TRUE(fs::exists(staged[0] / seg_name(5)));
  close_and_reopen_both(db, moved, store, model, test_config({}));
  EXPECT_TRUE(staging_dirs(moved).empty());
  EXPECT_TRUE(staging_dirs(store).empty());
}

TEST(CompactionTest, FewerThanTwoSegmentsIsANoOp) {
  TempDir dir;
  auto db = must_open(test_config(dir.path()));
  ASSERT_TRUE(db);
  auto empty = db->compact();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, CompactionReport{});
  must_write(*db, {Op::put("a", "1")});
  ASSERT_TRUE(db->flush().has_value());
  const uint64_t g = db->generation();
  auto one = db->compact();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, CompactionReport{});
  EXPECT_EQ(db->generation(), g);
  EXPECT_TRUE(fs::exists(dir / seg_name(1)));
}

// A compaction that drops every tombstone (and what they deleted) leaves
// no segment carrying the highest sequence numbers, and a flush leaves the
// log empty: only the manifest still knows them, and a reopen must not
// number new batches with them again.
TEST(CompactionTest, SequenceNumbersDroppedByCompactionAreNotHandedOutAgain) {
  TempDir dir;
  const Config config = test_config(dir.path());
  {
    auto db = must_open(config);
    ASSERT_TRUE(db);
    EXPECT_EQ(must_write(*db, {Op::put("a", "1")}), 1u);
    EXPECT_EQ(must_write(*db, {Op::put("b", "2")}), 2u);
    ASSERT_TRUE(db->flush().has_value());
    EXPECT_EQ(current_manifest(dir.path()).last_seq, 2u);
    must_write(*db, {Op::del("a")});
    EXPECT_EQ(must_write(*db, {Op::del("b")}), 4u);
    ASSERT_TRUE(db->flush().has_value());
    EXPECT_EQ(current_manifest(dir.path()).last_seq, 4u);
    auto report = db->compact();
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->input_segments, 2u);
    EXPECT_EQ(db->segment_count(), 0u);
    EXPECT_EQ(current_manifest(dir.path()).last_seq, 4u);
  }
  ASSERT_EQ(fs::file_size(dir / "WAL-000001.log"), 0u);
  auto db = must_open(config);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->next_sequence(), 5u);
  EXPECT_EQ(must_write(*db, {Op::put("c", "3")}), 5u);
}

// A manifest written before the last sequence number was recorded (format
// version 1) still opens; the sequence then follows the segments and log.
TEST(CompactionTest, AManifestWithoutTheLastSequenceStillOpens) {
  TempDir dir;
  const Config config = test_config(dir.path());
  {
    auto db = must_open(config);
    ASSERT_TRUE(db);
    for (int i = 0; i < 3; ++i) must_write(*db, {Op::put("k", std::to_string(i))});
    ASSERT_TRUE(db->flush().has_value());
    must_write(*db, {Op::put("log", "only")});
  }
  Manifest old = current_manifest(dir.path());
  old.version = 1;
  old.last_seq = 0;
  const Bytes encoded = Manifest::encode(old);
  ASSERT_EQ(encoded.size(), Manifest::encode(current_manifest(dir.path())).size() - 8);
  ASSERT_TRUE(publish_atomic(manifest_path(dir.path(), old.generation), encoded));
  auto db = must_open(config);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->next_sequence(), 5u);
  EXPECT_EQ(*db->get("k"), Bytes("2"));
  EXPECT_EQ(*db->get("log"), Bytes("only"));
  // The next publication records the number in the current format.
  ASSERT_TRUE(db->flush().has_value());
  const Manifest now = current_manifest(dir.path());
  EXPECT_EQ(now.version, kManifestVersion);
  EXPECT_EQ(now.last_seq, 4u);
}

// An output is written on a task of its own while the merge goes on. A write
// or sync that fails there fails the run, whichever output it hits (the
// first of several, a later one, the last), and nothing is published: the
// inputs, the manifest and the data stay, the staging directory goes, and
// the next run succeeds.
TEST(CompactionTest, AFailedOutputWriteFailsTheRunAndPublishesNothing) {
  using zelkor::testing::FileFault;
  struct Case {
    const char* name;
    uint64_t target_bytes;  // 600: several outputs; 0: one
    uint64_t output;        // which output fails, counted from 0
    FileFault fault;
  };
  const Case cases[] = {
      {"short write, first of several", 600, 0, FileFault::ShortWrite},
      {"short write, second of several", 600, 1, FileFault::ShortWrite},
      {"failed sync, second of several", 600, 1, FileFault::FailSync},
      {"short write, the only output", 0, 0, FileFault::ShortWrite},
      {"failed sync, the only output", 0, 0, FileFault::FailSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config config = test_config(dir.path());
    config.compaction_target_bytes = c.target_bytes;
    std::map<Bytes, Bytes> model;
    auto db = must_open(config);
    ASSERT_TRUE(db);
    fill_segments(*db, model, 5, 4);
    const uint64_t generation = db->generation();
    const std::vector<SegmentRecord> before = current_manifest(dir.path()).segments;
    ASSERT_EQ(before.size(), 5u);
    // Outputs are staged under the ids that follow the inputs'.
    const uint64_t staged_id = before.back().id + 1 + c.output;
    zelkor::testing::fail_next(fmt::format(".{}.tmp.{}", seg_name(staged_id), ::getpid()), c.fault);
    const uint64_t injected = zelkor::testing::fsync_faults_injected();

    auto failed = db->compact();
    zelkor::testing::clear_file_faults();
    EXPECT_EQ(zelkor::testing::fsync_faults_injected(), injected + 1);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, FormatError::Kind::Io) << failed.error().display();
    EXPECT_NE(failed.error().message.find(seg_name(staged_id)), std::string::npos) << failed.error().display();
    EXPECT_EQ(db->generation(), generation);
    EXPECT_EQ(current_manifest(dir.path()).segments, before);
    for (const auto& r : before) EXPECT_TRUE(fs::exists(dir / seg_name(r.id))) << r.id;
    EXPECT_TRUE(staging_dirs(dir.path()).empty());
    EXPECT_EQ(contents(*db), model);

    auto again = db->compact();
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(contents(*db), model);
    db.reset();
    db = must_open(config);
    ASSERT_TRUE(db);
    EXPECT_EQ(contents(*db), model);
  }
}

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 12000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A flush that publishes while the merge runs does not cost the run: its
// segment, newer than every input, stays as level 0 above the output, and
// the replicas it placed stay where it placed them.
TEST(CompactionTest, AFlushThatPublishesDuringTheMergeKeepsItsSegmentAboveTheOutput) {
  TempDir dir;
  Config config = test_config(dir.path());
  std::map<Bytes, Bytes> model;
  auto db = must_open(config);
  ASSERT_TRUE(db);
  ObjectId early{}, late{};
  early.bytes[15] = 1;
  late.bytes[15] = 2;
  must_write(*db, {Op::assign_identity(early, LogicalId{1}, ReplicaId{1}, 1), Op::put_with_id(ReplicaId{1}, "obj-early", "e")});
  fill_segments(*db, model, 3, 3);

  Result<CompactionReport> report = CompactionReport{};
  {
    ScopedEnv park("ZELKOR_V2_COMPACT_PARK", "after_segment");
    std::thread run([&] { report = db->compact(); });
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "after_segment"); }));
    // Staged under the number it would be published as.
    const auto staged = staging_dirs(dir.path());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(fs::exists(staged[0] / seg_name(4)));
    // Parked with its outputs staged: a flush publishes meanwhile.
    must_write(*db, {Op::put("late", "value"), Op::assign_identity(late, LogicalId{2}, ReplicaId{2}, 1),
                     Op::put_with_id(ReplicaId{2}, "obj-late", "l")});
    model["late"] = "value";
    ASSERT_TRUE(db->flush().has_value());
    fs::remove(dir / "after_segment");
    run.join();
  }
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_FALSE(report->discarded);
  const Manifest m = current_manifest(dir.path());
  ASSERT_GE(m.segments.size(), 2u);
  for (size_t i = 0; i + 1 < m.segments.size(); ++i) EXPECT_EQ(m.segments[i].level, 1);
  EXPECT_EQ(m.segments.back().level, 0);
  EXPECT_EQ(m.segments.back().id, 4u);  // the flush's segment, last and newest
  EXPECT_TRUE(orphan_segments(dir.path(), m.segments).empty());
  EXPECT_TRUE(staging_dirs(dir.path()).empty());
  EXPECT_EQ(contents(*db), model);
  auto placed_in = [&](Db& d, uint64_t replica) {
    std::shared_lock lock(DbTestAccess::mutex(d));
    return DbTestAccess::state(d).directory.placements.at(ReplicaId{replica}).location().segment;
  };
  EXPECT_NE(placed_in(*db, 1), 4u);
  EXPECT_EQ(placed_in(*db, 2), 4u);
  EXPECT_EQ(load(db->write_stats()->level0_count), 1u);
  // The published state opens as it is.
  db.reset();
  db = must_open(config);
  ASSERT_TRUE(db);
  EXPECT_EQ(contents(*db), model);
  EXPECT_EQ(placed_in(*db, 2), 4u);
}

// Steady writers: a flush publishes during every run's merge. Each run's
// inputs are still live, so each publishes and the segment count stays at
// the run's output plus the one segment flushed meanwhile. A run discarded
// whenever a flush overtook it would leave one more segment every round.
TEST(CompactionTest, AFlushDuringEveryMergeLeavesTheSegmentCountBounded) {
  TempDir dir;
  Config config = test_config(dir.path());
  std::map<Bytes, Bytes> model;
  auto db = must_open(config);
  ASSERT_TRUE(db);
  fill_segments(*db, model, 2, 9);

  ScopedEnv park("ZELKOR_V2_COMPACT_PARK", "after_segment");
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    Result<CompactionReport> report = CompactionReport{};
    std::thread run([&] { report = db->compact(); });
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "after_segment"); })) << "round " << round;
    fill_segments(*db, model, 1, 100 + round);
    fs::remove(dir / "after_segment");
    run.join();
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_FALSE(report->discarded) << "round " << round;
    EXPECT_LE(db->segment_count(), 2u) << "round " << round;
    EXPECT_EQ(load(db->write_stats()->level0_count), 1u) << "round " << round;
  }
  EXPECT_EQ(contents(*db), model);
  db.reset();
  db = must_open(config);
  ASSERT_TRUE(db);
  EXPECT_EQ(contents(*db), model);
}

// A run whose inputs another compaction replaced meanwhile is discarded.
TEST(CompactionTest, ARunWhoseInputsWereCompactedMeanwhileIsDiscarded) {
  TempDir dir;
  Config config = test_config(dir.path());
  std::map<Bytes, Bytes> model;
  auto db = must_open(config);
  ASSERT_TRUE(db);
  fill_segments(*db, model, 3, 3);

  Result<CompactionReport> report = CompactionReport{};
  std::thread run;
  {
    ScopedEnv park("ZELKOR_V2_COMPACT_PARK", "after_segment");
    run = std::thread([&] { report = db->compact(); });
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "after_segment"); }));
  }
  auto other = db->compact();
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_FALSE(other->discarded);
  fs::remove(dir / "after_segment");
  run.join();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_TRUE(report->discarded);
  const Manifest m = current_manifest(dir.path());
  for (const auto& r : m.segments) EXPECT_EQ(r.level, 1);
  EXPECT_TRUE(orphan_segments(dir.path(), m.segments).empty());
  EXPECT_TRUE(staging_dirs(dir.path()).empty());
  EXPECT_EQ(contents(*db), model);
}

// ------------------------------------------------ compaction over a state --

// A store assembled by hand, so that the state can hold what the engine
// never produces on its own.
class HandStore {
 public:
  explicit HandStore(const fs::path& dir) : config_(test_config(dir)) {}

  void add_segment(uint64_t id, std::vector<SegmentEntry> entries) {
    const fs::path path = config_.path / seg_name(id);
    SegmentBuilder builder(SegmentBuilderOptions{.target_block_size = 512}, path);
    for (auto& e : entries) builder.add(std::move(e));
    auto written = builder.finish();
    ASSERT_TRUE(written.has_value());
    auto seg = open_segment(path, nullptr, nullptr);
    ASSERT_TRUE(seg.has_value());
    const SegmentSummary s = summarize_segment(**seg);
    auto set = std::make_shared<SegmentSet>(*state_.segments);
    set->push_back({SegmentRecord{id, 0, s.min_key, s.max_key, s.seq_lo, s.seq_hi, s.entry_count,
                                  written->file_len, written->file_checksum},
                    *seg});
    state_.set_segments(std::move(set));
    state_.next_segment_id = id + 1;
    state_.next_seq = std::max(state_.next_seq, s.seq_hi + 1);
  }

  void publish(uint64_t generation) {
    state_.generation = generation;
    Manifest m;
    m.generation = generation;
    for (const LiveSegment& seg : *state_.segments) m.segments.push_back(seg.record);
    ASSERT_TRUE(Manifest::publish_staged(manifest_path(config_.path, generation), m, std::nullopt));
    ASSERT_TRUE(Current::publish(config_.path / "CURRENT", Current{kCurrentVersion, generation}));
  }

  Result<CompactionReport> compact() {
    if (!directory_) directory_ = OpenedDirectory::take(config_.path).value();
    return compact_impl(CompactionContext{config_, *directory_, append_mu_, mu_, state_, nullptr, std::make_shared<Stats>(),
                                          std::make_shared<WriteStats>()});
  }

  State& state() { return state_; }

 private:
  Config config_;
  std::optional<OpenedDirectory> directory_;
  std::mutex append_mu_;
  std::shared_mutex mu_;
  State state_;
};

SegmentEntry entry(Bytes key, Bytes value, uint64_t seq) {
  return SegmentEntry{std::move(key), std::move(value), seq, 0, kEntryPut};
}

TEST(CompactionTest, APinnedSegmentStaysOnDiskAsAnOrphan) {
  TempDir dir;
  HandStore store(dir.path());
  store.add_segment(1, {entry("a", "1", 1)});
  store.add_segment(2, {entry("a", "2", 2), entry("b", "2", 3)});
  store.publish(1);
  store.state().pinned.insert(seg_name(1));

  auto report = store.compact();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->output_segments, 1u);
  EXPECT_TRUE(fs::exists(dir / seg_name(1)));
  EXPECT_FALSE(fs::exists(dir / seg_name(2)));
  const Manifest m = current_manifest(dir.path());
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].id, 3u);
  EXPECT_EQ(m.segments[0].level, 1);
  EXPECT_EQ(orphan_segments(dir.path(), m.segments), std::vector<uint64_t>{1});
  EXPECT_EQ(store.state().level0_count, 0u);
  EXPECT_EQ(store.state().compacted_bytes, m.segments[0].file_size);
}

TEST(CompactionTest, OrphanListingParsesSegmentNamesStrictly) {
  TempDir dir;
  for (const char* name : {"SEGMENT-7.seg", "SEGMENT-+8.seg", "SEGMENT-000003.seg", "SEGMENT-.seg", "SEGMENT-x.seg",
                           "SEGMENT-99999999999999999999.seg", "SEGMENT-5.seg.tmp", "MANIFEST-000009",
                           "SEGMENT-18446744073709551615.seg"}) {
    std::ofstream(dir / name) << "x";
  }
  std::vector<SegmentRecord> records(1);
  records[0].id = 3;
  EXPECT_EQ(orphan_segments(dir.path(), records),
            (std::vector<uint64_t>{7, 8, 18446744073709551615ull}));
  EXPECT_TRUE(orphan_segments(dir / "missing", records).empty());
}

// ------------------------------------------------------ long random run --

TEST(CompactionTest, RandomWritesUnderTheCompactorKeepSegmentsBoundedAndDataIntact) {
  TempDir dir;
  Config config = test_config(dir.path(), 128 << 10);
  config.background_compaction = true;
  config.compaction_trigger = 4;
  config.compaction_ratio = 0;  // the count alone decides, so the bound is tight
  config.compaction_backpressure_bytes = 256 << 10;  // writers really wait
  constexpr uint64_t kTotal = 100000;
  constexpr uint64_t kPerBatch = 500;
  std::map<Bytes, Bytes> model;
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(77));
  size_t max_segments = 0;
  {
    auto db = must_open(config);
    ASSERT_TRUE(db);
    for (uint64_t b = 0; b < kTotal / kPerBatch; ++b) {
      std::vector<Op> ops;
      for (uint64_t i = 0; i < kPerBatch; ++i) {
        const Bytes key = fmt::format("k{:05}", rng() % 20000);
        if (rng() % 8 == 0) {
          ops.push_back(Op::del(key));
          model.erase(key);
        } else {
          Bytes value = fmt::format("{}-{}", b, i);
          ops.push_back(Op::put(key, value));
          model[key] = std::move(value);
        }
      }
      auto seq = db->write(ops);
      ASSERT_TRUE(seq.has_value()) << seq.error().display();
      max_segments = std::max(max_segments, db->segment_count());
      // Reads while the compactor swaps segments underneath them.
      for (int probe = 0; probe < 8; ++probe) {
        const Bytes key = fmt::format("k{:05}", rng() % 20000);
        auto got = db->get(key);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        auto want = model.find(key);
        ASSERT_EQ(*got, want == model.end() ? std::nullopt : std::optional<Bytes>(want->second))
            << key << " after batch " << b;
      }
    }
    EXPECT_EQ(db->background_failures(), 0u) << db->last_background_error();
    EXPECT_EQ(load(db->write_stats()->failed_compactions), 0u);
    EXPECT_GT(load(db->write_stats()->compaction_total_ns), 0u);
    EXPECT_EQ(contents(*db), model);
  }
  // Trigger 4 plus the flushes that land while a run is merging.
  EXPECT_LE(max_segments, 12u);
  auto reopened = must_open(test_config(dir.path()));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened), model);
  EXPECT_TRUE(staging_dirs(dir.path()).empty());
}

// -------------------------------------------------------------- crashes --

struct KillPoint {
  const char* var;
  const char* point;
  bool in_staging;  // the marker appears inside the staging directory
  bool published;   // CURRENT names the new generation when the child dies
};

// Finds the park marker, in the database directory or a staging directory.
std::optional<fs::path> find_marker(const fs::path& dir, const KillPoint& k) {
  if (!k.in_staging) {
    if (fs::exists(dir / k.point)) return dir / k.point;
    return std::nullopt;
  }
  for (const auto& s : staging_dirs(dir)) {
    if (fs::exists(s / k.point)) return s / k.point;
  }
  return std::nullopt;
}

TEST(CompactionTest, AKillAtEveryPointOfARunLeavesAConsistentStore) {
  const std::vector<KillPoint> points = {
      {"ZELKOR_V2_COMPACT_PARK", "in_io", false, false},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_SEGMENT_WRITE", true, false},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_SEGMENT_FSYNC", true, false},
      {"ZELKOR_V2_COMPACT_PARK", "after_segment", false, false},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_LOCATION_WRITE", false, false},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_LOCATION_FSYNC", false, false},
      {"ZELKOR_V2_COMPACT_PARK", "after_location", false, false},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_MANIFEST_WRITE", false, false},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_MANIFEST_FSYNC", false, false},
      {"ZELKOR_V2_COMPACT_PARK", "after_manifest", false, false},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_PUBLISH", false, true},
      {"ZELKOR_V2_COMPACT_PARK", "after_current", false, true},
      // The directory checkpoint that closes a run whose logs have grown.
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_CHECKPOINT_WRITE", false, true},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_CHECKPOINT_FSYNC", false, true},
  };
  for (const auto& k : points) {
    SCOPED_TRACE(k.point);
    TempDir dir;
    Config config = test_config(dir.path());
    config.compaction_target_bytes = 500;
    // The child's writes are deterministic, so the parent rebuilds the model
    // the same way; everything is acknowledged before the run starts.
    std::map<Bytes, Bytes> model;
    {
      auto db = must_open(config);
      ASSERT_TRUE(db);
      // Objects with replica ids, whose placements the run relocates (plain
      // reads do not see them).
      for (uint8_t i = 0; i < 6; ++i) {
        ObjectId object{};
        object.bytes[15] = i;
        must_write(*db, {Op::assign_identity(object, LogicalId{i + 1u}, ReplicaId{100u + i}, 1),
                         Op::put_with_id(ReplicaId{100u + i}, fmt::format("obj-{}", i), "replica")});
      }
      ASSERT_TRUE(db->flush().has_value());
      fill_segments(*db, model, 4, 11);
      must_write(*db, {Op::put("tail", "only in the log")});
      model["tail"] = "only in the log";
    }
    const uint64_t generation_before = current_manifest(dir.path()).generation;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Config child_config = config;
      if (std::string_view(k.point).find("CHECKPOINT") != std::string_view::npos) {
        child_config.checkpoint_log_bytes = 1;
      }
      auto db = Db::open(child_config);
      if (!db) ::_exit(2);
      ::setenv(k.var, k.point, 1);
      auto r = (*db)->compact();
      ::_exit(r ? 0 : 3);  // reaching here means the park point was missed
    }
    const bool parked = wait_for([&] { return find_marker(dir.path(), k).has_value(); });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(parked) << "child never parked";
    ASSERT_TRUE(WIFSIGNALED(status));

    auto db = must_open(config);
    ASSERT_TRUE(db);
    EXPECT_TRUE(staging_dirs(dir.path()).empty());
    EXPECT_EQ(contents(*db), model);
    const Manifest m = current_manifest(dir.path());
    if (k.published) {
      EXPECT_EQ(m.generation, generation_before + 1);
      for (const auto& r : m.segments) EXPECT_EQ(r.level, 1);
    } else {
      EXPECT_EQ(m.generation, generation_before);
      EXPECT_EQ(m.segments.size(), 5u);
    }
    // Every replica still has its one entry, placed in a segment that the
    // manifest in force names.
    {
      std::shared_lock lock(DbTestAccess::mutex(*db));
      std::set<uint64_t> ids;
      for (const auto& r : m.segments) ids.insert(r.id);
      size_t placed = 0;
      for (const auto& [replica, p] : DbTestAccess::state(*db).directory.placements) {
        ASSERT_EQ(p.kind(), Placement::Kind::InSegment) << replica.to_string();
        EXPECT_TRUE(ids.contains(p.location().segment)) << replica.to_string() << " in " << p.location().segment;
        ++placed;
      }
      EXPECT_EQ(placed, 6u);
    }
    // The store goes on: a later run compacts it and keeps every value.
    auto report = db->compact();
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(contents(*db), model);
  }
}

}  // namespace
}  // namespace zelkor::storage
