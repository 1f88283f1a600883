// Reopening after damage and failures: torn log tails, failed appends and
// fsyncs, leftover staging directories and orphan segments, and stores
// refused for good, which open leaves untouched.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/fault_file_system.h"
#include "storage/file_bytes.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using testing::must_open;
using testing::must_write;
using testing::size_of;
using testing::test_config;
using zelkor::testing::TempDir;

void append_bytes(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(RecoveryTest, TornLogTailIsCutOnceAndTheRestReplayed) {
  TempDir dir;
  const Config config = test_config(dir.path());
  const fs::path wal = dir / "WAL-000001.log";
  auto db = must_open(config);
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("a", "1")});
  must_write(*db, {Op::put("b", "2"), Op::del("a")});
  db.reset();
  const uint64_t whole = size_of(wal);
  // The first 30 bytes of a further frame: a write the crash interrupted.
  Bytes partial = encode_frame(3, std::vector<Op>{Op::put("c", "3")}).value().substr(0, 30);
  append_bytes(wal, partial);

  ::testing::internal::CaptureStderr();
  db = must_open(config);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db);
  // The cut is never silent: a flipped bit in the last frame looks the same.
  EXPECT_EQ(warned, fmt::format("zelkor-v2: WAL-000001.log: torn tail cut at offset {} (30 bytes removed)\n", whole));
  EXPECT_EQ(db->write_stats()->wal_tail_cuts.load(), 1u);
  EXPECT_EQ(db->write_stats()->wal_tail_cut_bytes.load(), 30u);
  EXPECT_EQ(size_of(wal), whole);
  EXPECT_EQ(*db->get("a"), std::nullopt);
  EXPECT_EQ(*db->get("b"), Bytes("2"));
  EXPECT_EQ(*db->get("c"), std::nullopt);
  EXPECT_EQ(db->next_sequence(), 3u);
  EXPECT_EQ(db->write_stats()->replayed_log_bytes.load(), whole);
  // New frames follow the last whole one, so the log replays cleanly.
  must_write(*db, {Op::put("d", "4")});
  db.reset();
  db = must_open(config);
  EXPECT_EQ(*db->get("d"), Bytes("4"));
  EXPECT_EQ(db->write_stats()->replayed_log_bytes.load(), size_of(wal));
  EXPECT_EQ(db->write_stats()->wal_tail_cuts.load(), 0u);
}

// A value may hold bytes that form a whole log frame; tearing the write of
// that value is still an ordinary torn tail, not damage.
TEST(RecoveryTest, TornWriteOfAValueHoldingAFrameIsATornTail) {
  TempDir dir;
  const Config config = test_config(dir.path());
  const fs::path wal = dir / "WAL-000001.log";
  const Bytes inner = encode_frame(7, std::vector<Op>{Op::put("x", "y")}).value();
  auto db = must_open(config);
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("a", inner)});
  db.reset();
  const uint64_t whole = size_of(wal);
  const Bytes torn = encode_frame(2, std::vector<Op>{Op::put("b", "pre" + inner + "post")}).value();
  for (size_t keep : {size_t{19}, 19 + 4 + 9 + 4 + 3 + inner.size(), torn.size() - 1}) {
    SCOPED_TRACE(keep);
    append_bytes(wal, torn.substr(0, keep));
    ::testing::internal::CaptureStderr();
    db = must_open(config);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->get("a"), inner);
    EXPECT_EQ(*db->get("b"), std::nullopt);
    EXPECT_EQ(size_of(wal), whole);
    db.reset();
  }
}

// Damage with whole frames after it is not a torn tail: opening refuses the
// log, names it, and leaves it as it was for inspection.
TEST(RecoveryTest, DamagedLogFrameBeforeValidOnesRefusesOpenNamingTheLog) {
  TempDir dir;
  const Config config = test_config(dir.path());
  const fs::path wal = dir / "WAL-000001.log";
  uint64_t first_seq = 0;
  {
    auto db = must_open(config);
    ASSERT_TRUE(db);
    first_seq = must_write(*db, {Op::put("a", "1")});
    must_write(*db, {Op::put("b", "2")});
  }
  const uint64_t first_len = encode_frame(first_seq, std::vector<Op>{Op::put("a", "1")}).value().size();
  Bytes bytes;
  {
    std::ifstream in(wal, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), first_len);
  bytes[kFrameHeaderSize + 6] ^= 0x01;  // inside the first frame's payload
  {
    std::ofstream out(wal, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  auto db = Db::open(config);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), FormatError::corrupt(fmt::format(
                            "WAL damage at offset 0 with valid frames after (next at {})", first_len)));
  EXPECT_EQ(size_of(wal), bytes.size()) << "a refused log is not cut";
}

TEST(RecoveryTest, NextSequenceFollowsBothSegmentsAndLog) {
  TempDir dir;
  const Config config = test_config(dir.path());
  auto db = must_open(config);
  ASSERT_TRUE(db);
  for (int i = 0; i < 5; ++i) must_write(*db, {Op::put("k", std::to_string(i))});
  ASSERT_TRUE(db->flush());
  db.reset();
  db = must_open(config);  // seq_hi 5 in the segment, empty log
  EXPECT_EQ(db->next_sequence(), 6u);
  must_write(*db, {Op::put("k", "x")});
  db.reset();
  db = must_open(config);
  EXPECT_EQ(db->next_sequence(), 7u);
  EXPECT_EQ(*db->get("k"), Bytes("x"));
}

// A failed append or fsync reports the write as failed, applies nothing and
// leaves nothing in the log that a later write would have to follow: later
// batches are acknowledged and survive a reopen, the failed one does not.
TEST(RecoveryTest, FailedAppendOrSyncLeavesTheLogReopenable) {
  using zelkor::testing::FileFault;
  struct Case {
    FileFault fault;
    const char* error;
  };
  for (const auto& c : {Case{FileFault::ShortWrite, "io: WAL append: "}, Case{FileFault::FailSync, "io: WAL sync: "}}) {
    TempDir dir;
    const Config config = test_config(dir.path());
    auto db = must_open(config);
    ASSERT_TRUE(db);
    must_write(*db, {Op::put("a", "1")});
    const uint64_t before = size_of(dir / "WAL-000001.log");
    zelkor::testing::fail_next("WAL-000001.log", c.fault);
    auto failed = db->write(std::vector<Op>{Op::put("b", "2")});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(c.error)) << failed.error().display();
    EXPECT_EQ(size_of(dir / "WAL-000001.log"), before);
    EXPECT_EQ(*db->get("b"), std::nullopt);
    must_write(*db, {Op::put("c", "3")});
    db.reset();

    db = must_open(config);
    ASSERT_TRUE(db) << c.error;
    EXPECT_EQ(*db->get("a"), Bytes("1"));
    EXPECT_EQ(*db->get("b"), std::nullopt);
    EXPECT_EQ(*db->get("c"), Bytes("3"));
  }
}

// When the log cannot be cut back after a failed append, later writes are
// refused (they would land behind the partial frame) until a reopen.
TEST(RecoveryTest, LogThatCannotBeCutBackRefusesWritesUntilReopen) {
  TempDir dir;
  const Config config = test_config(dir.path());
  auto db = must_open(config);
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("a", "1")});
  zelkor::testing::fail_next("WAL-000001.log", zelkor::testing::FileFault::ShortWrite);
  zelkor::testing::fail_next("WAL-000001.log", zelkor::testing::FileFault::FailTruncate);
  ASSERT_FALSE(db->write(std::vector<Op>{Op::put("b", "2")}));
  auto refused = db->write(std::vector<Op>{Op::put("c", "3")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FormatError::Kind::Io);
  EXPECT_NE(refused.error().message.find("write-ahead log unusable after a failed append"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(*db->get("c"), std::nullopt);
  db.reset();

  db = must_open(config);  // the partial frame is a torn tail
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->get("a"), Bytes("1"));
  EXPECT_EQ(*db->get("b"), std::nullopt);
  must_write(*db, {Op::put("c", "3")});
  EXPECT_EQ(*db->get("c"), Bytes("3"));
}

// A real fsync failure (every regular-file fsync fails): the write fails,
// the cut-back cannot be made durable either, so the engine stops taking
// writes; after a reopen everything acknowledged is there.
TEST(RecoveryTest, RealFsyncFailureStopsWritesAndKeepsAcknowledgedData) {
  TempDir dir;
  const Config config = test_config(dir.path());
  auto db = must_open(config);
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("a", "1")});
  {
    zelkor::testing::FsyncFaultGuard guard(zelkor::testing::FsyncFault::RegularFiles);
    auto failed = db->write(std::vector<Op>{Op::put("b", "2")});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("io: WAL sync: ")) << failed.error().display();
  }
  auto refused = db->write(std::vector<Op>{Op::put("c", "3")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("write-ahead log unusable after a failed sync"), std::string::npos);
  db.reset();
  db = must_open(config);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->get("a"), Bytes("1"));
  EXPECT_EQ(*db->get("b"), std::nullopt);
  EXPECT_EQ(*db->get("c"), std::nullopt);
}

TEST(RecoveryTest, StagingDirectoriesGoOtherFilesStay) {
  TempDir dir;
  const Config config = test_config(dir.path());
  { auto db = must_open(config); }
  fs::create_directories(dir / ".compact-staging-123-9" / "inner");
  append_bytes(dir / ".compact-staging-123-9" / "inner" / "x", "data");
  append_bytes(dir / ".compact-staging-x", "keep");
  fs::create_directories(dir / ".compact-stagin");
  auto db = must_open(config);
  ASSERT_TRUE(db);
  EXPECT_FALSE(fs::exists(dir / ".compact-staging-123-9"));
  EXPECT_TRUE(fs::exists(dir / ".compact-staging-x"));
  EXPECT_TRUE(fs::exists(dir / ".compact-stagin"));
}

TEST(RecoveryTest, ManifestNamingAMissingGenerationFailsOpen) {
  TempDir dir;
  const Config config = test_config(dir.path());
  Bytes first_manifest;
  {
    auto db = must_open(config);
    first_manifest = read_own_file(dir / "MANIFEST-000001", kNoReadLimit).value();
    must_write(*db, {Op::put("a", "1")});
    ASSERT_TRUE(db->flush());  // generation 2
  }
  EXPECT_FALSE(fs::exists(dir / "MANIFEST-000001"));  // superseded, so removed
  fs::remove(dir / "MANIFEST-000002");
  auto db = Db::open(config);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, FormatError::Kind::Io);
  EXPECT_TRUE(db.error().message.starts_with("read manifest ")) << db.error().message;
  // The failed open released the lock.
  append_bytes(dir / "MANIFEST-000002", first_manifest);
  auto again = Db::open(config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "corrupt: CURRENT points at generation 2 but manifest is generation 1");
}

}  // namespace
}  // namespace zelkor::storage

namespace zelkor::storage {
namespace {

std::map<std::string, uintmax_t> files_of(const std::filesystem::path& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = e.file_size();
  }
  return out;
}

// A populated store whose CURRENT is gone is refused, never started afresh
// over the old files (which a new database would renumber and compact away).
TEST(RecoveryTest, MissingCurrentInAPopulatedStoreIsRefusedAndNothingRewritten) {
  TempDir dir;
  Config config = test_config(dir.path(), 2 << 10);
  config.compaction_trigger = 3;
  {
    auto db = must_open(config);
    ASSERT_TRUE(db);
    for (int i = 0; i < 60; ++i) must_write(*db, {Op::put(fmt::format("k{:03}", i), Bytes(100, 'v'))});
  }
  fs::remove(dir / "CURRENT");
  const auto before = files_of(dir.path());
  auto db = Db::open(config);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, FormatError::Kind::Corrupt);
  EXPECT_TRUE(db.error().message.starts_with("CURRENT is missing but ")) << db.error().display();
  EXPECT_EQ(files_of(dir.path()), before);
}

// The log exists from before CURRENT is first published and is only ever
// replaced by a rename, so a store whose log is gone has lost the batches
// it held: open refuses it, naming the file, rather than start without
// them. A log emptied after the mark beside it recorded its frames is
// refused the same way; an empty log that lost nothing (a store just
// flushed, a crash right after a reset) opens, as does an emptied log with
// no mark beside it (a store written before the mark existed).
TEST(RecoveryTest, AMissingOrEmptiedLogIsRefusedAnEmptyOneOpens) {
  enum class Want { Opens, MissingLog, LostFrames };
  struct Case {
    const char* name;
    bool flush;         // a flush (generation 2) before the last write
    bool write_after;   // a batch only the log holds
    bool remove_log;    // the log is deleted, else emptied
    bool remove_mark;   // the log's mark is deleted too
    Want want;
  };
  const Case cases[] = {
      {"log of a store never flushed, deleted", false, true, true, false, Want::MissingLog},
      {"log after a flush, deleted", true, true, true, false, Want::MissingLog},
      {"log emptied by a flush, then deleted", true, false, true, false, Want::MissingLog},
      {"log of a store never flushed, emptied", false, false, false, false, Want::LostFrames},
      {"log after a flush, emptied", true, true, false, false, Want::LostFrames},
      {"log emptied by a flush", true, false, false, false, Want::Opens},
      {"log emptied, without a mark", false, true, false, true, Want::Opens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Config config = test_config(dir.path());
    {
      auto db = must_open(config);
      must_write(*db, {Op::put("a", "1")});
      if (c.flush) {
        ASSERT_TRUE(db->flush());
      }
      if (c.write_after) must_write(*db, {Op::put("b", "2")});
    }
    const fs::path log = dir / "WAL-000001.log";
    if (c.remove_log) {
      fs::remove(log);
    } else {
      fs::resize_file(log, 0);
    }
    if (c.remove_mark) fs::remove(dir / "WAL-000001.mark");
    const auto before = files_of(dir.path());
    auto db = Db::open(config);
    if (c.want == Want::Opens) {
      ASSERT_TRUE(db) << db.error().display();
      EXPECT_EQ(*(*db)->get("a"), c.flush ? std::optional<Bytes>("1") : std::nullopt);
      continue;
    }
    ASSERT_FALSE(db);
    if (c.want == Want::MissingLog) {
      EXPECT_EQ(db.error().kind, FormatError::Kind::Io);
      EXPECT_TRUE(db.error().message.starts_with("open WAL " + log.string() + ": ")) << db.error().display();
    } else {
      EXPECT_EQ(db.error().kind, FormatError::Kind::Corrupt);
      EXPECT_TRUE(db.error().message.starts_with("WAL " + log.string() + " lost acknowledged frames: it replays 0 "
                                                 "bytes through sequence 0, but "))
          << db.error().display();
    }
    EXPECT_EQ(files_of(dir.path()), before);  // the refusal creates no log and rewrites nothing
  }
}

// Cuts the store can see: any cut among the frames of a cleanly closed
// log, and of a crashed log that grew past its first growth step (its mark
// records the room's end, and a cut among the frames takes the room too).
// A cut among the frames appended to a small log since it was opened is not
// seen. A crash right after a log reset leaves an empty log, which opens.
TEST(RecoveryTest, ACutLogIsRefusedWhereItsMarkShowsTheLoss) {
  struct Case {
    const char* name;
    int writes;
    bool crashed;     // the files as a crash leaves them, else closed
    bool refused;
  };
  const Case cases[] = {
      {"closed small log", 3, false, true},
      {"closed grown log", 200, false, true},
      {"crashed grown log", 200, true, true},
      {"crashed small log", 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path image = dir / "image";
    const Config config = test_config(dir / "db");
    std::vector<uint64_t> ends;  // the log's length after each write
    {
      auto db = must_open(config);
      for (int i = 0; i < c.writes; ++i) {
        must_write(*db, {Op::put(fmt::format("k{:03}", i), Bytes(1000, 'v'))});
        ends.push_back(db->write_stats()->wal_bytes.load());
      }
      if (c.crashed) fs::copy(dir / "db", image);
    }
    if (!c.crashed) fs::copy(dir / "db", image);
    const fs::path log = image / "WAL-000001.log";
    // Cut right after the first write's frame: every later write is gone.
    fs::resize_file(log, ends[0]);
    Config at_image = config;
    at_image.path = image;
    auto db = Db::open(at_image);
    if (!c.refused) {
      ASSERT_TRUE(db) << db.error().display();
      EXPECT_EQ(*(*db)->get("k000"), Bytes(1000, 'v'));
      EXPECT_EQ(*(*db)->get("k001"), std::nullopt);
      continue;
    }
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().message.starts_with("WAL " + log.string() + " lost acknowledged frames: "))
        << db.error().display();
    EXPECT_EQ(size_of(log), ends[0]) << "a refused log is left as it was";
  }

  // Flushed, then the process dies: the reset left an empty log behind.
  TempDir dir;
  const Config config = test_config(dir / "db");
  auto db = must_open(config);
  for (int i = 0; i < 200; ++i) must_write(*db, {Op::put(fmt::format("k{:03}", i), Bytes(1000, 'v'))});
  ASSERT_TRUE(db->flush());
  fs::copy(dir / "db", dir / "image");
  db.reset();
  ASSERT_EQ(size_of(dir / "image" / "WAL-000001.log"), 0u);
  Config at_image = config;
  at_image.path = dir / "image";
  auto reopened = must_open(at_image);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->get("k199"), Bytes(1000, 'v'));
}

// The first open writes an empty MANIFEST-000001 just before CURRENT; a
// directory holding only that opens as new.
TEST(RecoveryTest, InterruptedFirstOpenStillOpensAsNew) {
  TempDir dir;
  const Config config = test_config(dir.path());
  must_open(config).reset();
  fs::remove(dir / "CURRENT");
  fs::remove(dir / "WAL-000001.log");
  auto db = must_open(config);
  ASSERT_TRUE(db);
  must_write(*db, {Op::put("a", "1")});
}

}  // namespace
}  // namespace zelkor::storage

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using testing::must_open;
using testing::must_write;
using testing::test_config;
using zelkor::testing::TempDir;

// A store that open refuses stays as it was found, every file byte for
// byte, and every later open refuses it the same way: nothing a refused
// open writes (a mark, a cut, a removed leftover) may hide the loss from
// the next one or from the person who looks into it.

// Every entry under `dir` by its relative name, with a file's bytes.
std::map<std::string, Bytes> tree_of(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[name + "/"] = {};
    } else {
      auto bytes = read_own_file(e.path(), kNoReadLimit);
      EXPECT_TRUE(bytes.has_value()) << name;
      out[name] = bytes ? std::move(*bytes) : Bytes{};
    }
  }
  return out;
}

Bytes bytes_of(const fs::path& p) {
  auto bytes = read_own_file(p, kNoReadLimit);
  EXPECT_TRUE(bytes.has_value()) << p;
  return bytes ? std::move(*bytes) : Bytes{};
}

// Offsets of the frames at the start of `log`, read from their headers.
std::vector<uint64_t> frame_offsets(BytesView log) {
  std::vector<uint64_t> starts;
  for (uint64_t at = 0; at + kFrameHeaderSize <= log.size() && log.substr(at, 4) == kFrameMagic;) {
    starts.push_back(at);
    at += common::get_u32_le(log.data() + at + 15) + kFrameOverhead;
  }
  return starts;
}

std::string refused_value(int i) { return fmt::format("value {} {}", i, Bytes(300 + i % 50, 'a' + i % 26)); }

// 300 batches, the first 50 flushed into a segment, the rest only in a log
// that has grown ahead of its frames; beside them the leftovers of
// interrupted work (an orphan segment, a temporary file, a compaction's
// staging directory) that a successful open would clear away. Returns the
// images of the store as a crash leaves it and as a clean close does.
void build_images(const fs::path& crashed, const fs::path& closed) {
  const fs::path dir = closed;
  {
    auto db = must_open(test_config(dir));
    ASSERT_TRUE(db);
    for (int i = 0; i < 300; ++i) {
      must_write(*db, {Op::put(fmt::format("k{:03}", i), refused_value(i))});
      if (i == 49) {
        ASSERT_TRUE(db->flush());
      }
    }
    fs::copy_file(dir / "SEGMENT-000001.seg", dir / "SEGMENT-000099.seg");
    write_file(dir / ".CURRENT.tmp.4242", "half a CURRENT");
    fs::create_directories(dir / ".compact-staging-4242-7");
    write_file(dir / ".compact-staging-4242-7" / "SEGMENT-000098.seg", "half a segment");
    fs::copy(dir, crashed, fs::copy_options::recursive);
  }
  ASSERT_GT(bytes_of(crashed / "WAL-000001.log").size(), bytes_of(closed / "WAL-000001.log").size())
      << "the crashed log keeps the room it grew";
}

TEST(RefusedOpenTest, ChangesNoFileAndEveryLaterOpenRefusesTheSame) {
  TempDir tmp;
  build_images(tmp / "crashed", tmp / "closed");
  if (::testing::Test::HasFatalFailure()) return;
  const Bytes frames = bytes_of(tmp / "closed" / "WAL-000001.log");
  const std::vector<uint64_t> starts = frame_offsets(frames);
  ASSERT_GT(starts.size(), 200u);
  const uint64_t middle = starts[starts.size() / 2];

  struct Variant {
    const char* name;
    std::function<void(Bytes& log)> damage;
    const char* error_start;  // what the refusal says
  };
  const Variant variants[] = {
      {"log cut to half its frames", [&](Bytes& log) { log.resize(frames.size() / 2); },
       "corrupt: WAL {log} lost acknowledged frames"},
      {"log emptied", [](Bytes& log) { log.clear(); }, "corrupt: WAL {log} lost acknowledged frames"},
      {"a middle frame's sequence flipped", [&](Bytes& log) { log[middle + 8] ^= 0x40; }, "corrupt: WAL damage at"},
      // Damage the reader may take for a torn tail, or not: refused either
      // way, by the damage or by the mark.
      {"a middle frame's payload flipped, then half a frame",
       [&](Bytes& log) {
         log[middle + kFrameHeaderSize + 30] ^= 0x01;
         const Bytes torn = encode_frame(1000, std::vector<Op>{Op::put("torn", Bytes(500, 't'))}).value();
         log.replace(frames.size(), std::min(log.size() - frames.size(), torn.size() / 2), torn.substr(0, torn.size() / 2));
       },
       "corrupt: WAL "},
      {"mark flipped", nullptr, "corrupt: WAL mark checksum mismatch"},
  };
  for (const char* image : {"crashed", "closed"}) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(fmt::format("{} store, {}", image, v.name));
      const fs::path dir = tmp / "store";
      fs::remove_all(dir);
      fs::copy(tmp / image, dir, fs::copy_options::recursive);
      const fs::path log_path = dir / "WAL-000001.log";
      const fs::path mark_path = dir / "WAL-000001.mark";
      const Bytes log = bytes_of(log_path), mark = bytes_of(mark_path);
      if (v.damage) {
        Bytes damaged = log;
        v.damage(damaged);
        write_file(log_path, damaged);
      } else {
        Bytes damaged = mark;
        damaged[10] ^= 0x01;
        write_file(mark_path, damaged);
      }
      const auto before = tree_of(dir);
      const std::string want = fmt::format(fmt::runtime(v.error_start), fmt::arg("log", log_path.string()));
      std::string first_error;
      for (int open = 0; open < 3; ++open) {
        ::testing::internal::CaptureStderr();
        auto db = Db::open(test_config(dir));
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(db) << "open " << open << " accepted the store";
        const std::string error = db.error().display();
        EXPECT_TRUE(error.starts_with(want)) << error;
        if (open == 0) first_error = error;
        EXPECT_EQ(error, first_error) << "open " << open;
        ASSERT_TRUE(tree_of(dir) == before) << "open " << open << " changed the store's files";
      }
      // Nothing was lost for whoever puts the log and its mark back.
      write_file(log_path, log);
      write_file(mark_path, mark);
      ::testing::internal::CaptureStderr();
      auto db = must_open(test_config(dir));
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(db);
      auto pairs = db->scan("");
      ASSERT_TRUE(pairs.has_value());
      ASSERT_EQ(pairs->size(), 300u);
      for (int i = 0; i < 300; ++i) ASSERT_EQ((*pairs)[i].second, refused_value(i)) << i;
    }
  }
}

}  // namespace
}  // namespace zelkor::storage
