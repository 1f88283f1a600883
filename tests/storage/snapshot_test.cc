// Snapshots: the marker's codec, snapshot_to under load, restore into a new
// directory and into a live store, and what crashes and power cuts leave.

#include "storage/snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/file_bytes.h"
#include "storage/fuzz_iters.h"
#include "storage/power_loss.h"
#include "storage/segment/format.h"
#include "storage/wal_format.h"
#include "support/eventually.h"
#include "support/park.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::must_open;
using testing::must_write;
using testing::test_config;
using zelkor::testing::ScopedCwd;
using zelkor::testing::ScopedEnv;
using zelkor::testing::TempDir;
using zelkor::testing::wait_for_file;
using Model = std::map<Bytes, Bytes>;

// Checks how a snapshot marker is encoded and rejected, then takes whole snapshots with
// snapshot_to and brings them back through restore_from or restore_from_dir. The usual store case
// fills a database, keeps the expected contents in a Model, takes a snapshot, disturbs something
// and compares the restored contents with that Model. Interleavings are forced through environment
// variables naming a park point: the snapshot puts a file of that name in its own directory and
// goes on once the file is removed. The variable therefore has to be set before the snapshot
// starts, and the test has to wait for the file before it acts.
Bytes file_contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A store with a few segments, a directory log and some batches still only
// in the log.
Model fill(Db& db, int batches, int flush_every) {
  Model m;
  for (int i = 0; i < batches; ++i) {
    // Only 37 distinct keys exist, so from batch 37 on older keys are overwritten and the model
    // keeps the newest value. Value padding runs from 0 to 49 bytes.
    const Bytes key = fmt::format("key-{:04}", i % 37);
    const Bytes value = fmt::format("value-{}-{}", i, Bytes(static_cast<size_t>(i % 50), 'v'));
    must_write(db, {Op::put(key, value)});
    m[key] = value;
    // Flushes after every flush_every-th batch. With 30 batches and 12, that is after batches 11
    // and 23, and this loop leaves 24 to 29 unflushed; a batch count that is a multiple of
    // flush_every ends on a flush.
    if (i % flush_every == flush_every - 1) {
      EXPECT_TRUE(db.flush().has_value());
    }
  }
  return m;
}

// One batch mixing an identity assignment, a put under the replica id just assigned and a plain
// put, so identity data and ordinary keys both reach the store. Only the low byte of i goes into
// the object id, so ids repeat after 256 batches. For i = 2 the logical id is 3 and the replica id
// 102.
std::vector<Op> identity_batch(uint64_t i) {
  ObjectId object{};
  object.bytes[15] = static_cast<uint8_t>(i);
  return {Op::assign_identity(object, LogicalId{i + 1}, ReplicaId{100 + i}, 1),
          Op::put_with_id(ReplicaId{100 + i}, fmt::format("obj-{}", i), "v"), Op::put(fmt::format("plain-{}", i), "p")};
}

// --------------------------------------------------------------- marker --

SnapshotMarker sample_marker() {
  // The names are deliberately out of order. encode sorts them, which puts CURRENT first; the size
  // edit in the damage cases relies on that position.
  return SnapshotMarker{{{"WAL-000001.log", 10, 7}, {"CURRENT", 22, 9}, {"MANIFEST-000003", 100, 11}}, 3, 1};
}

TEST(SnapshotMarkerTest, RoundTripsSortedAndEmptyIsTwentySixBytes) {
  const Bytes empty = SnapshotMarker{{}, 12, 1}.encode();
  // The 26 bytes are the magic (4), version (2), generation (8), file count (4) and the closing
  // checksum (8), with no entries between them.
  EXPECT_EQ(empty.size(), kEmptySnapshotMarkerBytes);
  EXPECT_EQ(*SnapshotMarker::decode(empty), (SnapshotMarker{{}, 12, 1}));

  const SnapshotMarker ba{{{"b", 1, 2}, {"a", 3, 4}}, 5, 1};
  const Bytes bytes = ba.encode();
  // Entries begin at offset 18 and each starts with a 4-byte name length, so byte 22 is the first
  // letter of the first name. It is "a" although "b" was listed first.
  EXPECT_EQ(bytes.substr(22, 1), "a");
  auto back = SnapshotMarker::decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->files, (std::vector<SnapshotFile>{{"a", 3, 4}, {"b", 1, 2}}));
  EXPECT_EQ(ba.files[0].name, "b");  // the marker's own list is left as it was

  // The generation is padded to at least six digits and never cut: 12 becomes 000012, while
  // 1234567 keeps all seven.
  EXPECT_EQ(marker_path("/d", 12).filename(), "SNAPSHOT-000012");
  EXPECT_EQ(marker_path("/d", 1234567).filename(), "SNAPSHOT-1234567");
}

// Replaces the last 8 bytes with a fresh checksum of everything before them, low byte first, so
// that damage to the body is not also a checksum mismatch. The input must hold at least 8 bytes,
// or the subtraction wraps around.
Bytes with_checksum(Bytes b) {
  b.resize(b.size() - 8);
  const uint64_t c = checksum64(b);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(c >> (8 * i)));
  return b;
}

TEST(SnapshotMarkerTest, DecodeRejectsEachDamageWithItsText) {
  const Bytes good = sample_marker().encode();
  Bytes v2 = good;
  // Byte 4 is the low byte of the version, right after the magic. The checksum is left stale, so
  // the Unsupported error also shows that the version is judged before the checksum.
  v2[4] = 2;
  Bytes dup = SnapshotMarker{{{"a", 1, 1}, {"b", 1, 1}}, 1, 1}.encode();
  dup[22] = 'b';  // "b" then "b"; the checksum is now wrong too
  Bytes desc = SnapshotMarker{{{"a", 1, 1}, {"b", 1, 1}}, 1, 1}.encode();
  // Turns the names into "c" then "b". As with the duplicate, the expected error is the ordering
  // one, so ordering is checked before the checksum.
  desc[22] = 'c';
  Bytes size_changed = good;
  // 18 header bytes, 4 of name length and the 7 letters of CURRENT lead to offset 29, the first
  // byte of that entry's size. The structure stays valid, so only the checksum can notice the
  // change.
  size_changed[18 + 4 + 7] ^= 1;  // first entry ("CURRENT") size
  // A header claiming two files, followed by 37 - 18 = 19 bytes. The count is refused against the
  // bytes that remain, before an entry is read, so a huge count in a damaged marker cannot drive
  // the parsing.
  Bytes count2(37, '\0');
  count2.replace(0, 4, "ZLSN");
  count2[4] = 1;
  count2[14] = 2;
  Bytes non_utf8 = SnapshotMarker{{{"\xff", 1, 1}}, 1, 1}.encode();
  struct Case {
    const char* what;
    Bytes bytes;
    FormatError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"three bytes", "ZLS", FormatError::Kind::Corrupt, "truncated: need 4 bytes at offset 0, 3 remain"},
      {"bad magic", "ZLSX" + good.substr(4), FormatError::Kind::Corrupt, "snapshot marker bad magic"},
      {"five bytes", "ZLSN\x01", FormatError::Kind::Corrupt, "truncated: need 2 bytes at offset 4, 1 remain"},
      {"version 2", v2, FormatError::Kind::Unsupported, "snapshot marker format version 2 (this build: 1)"},
      {"no generation", good.substr(0, 10), FormatError::Kind::Corrupt, "truncated: need 8 bytes at offset 6, 4 remain"},
      {"no count", good.substr(0, 15), FormatError::Kind::Corrupt, "truncated: need 4 bytes at offset 14, 1 remain"},
      {"count too large", count2, FormatError::Kind::Corrupt,
       "snapshot marker file_count 2 cannot fit in 19 remaining bytes"},
      {"entry cut", good.substr(0, 30), FormatError::Kind::Corrupt, "snapshot marker file_count 3 cannot fit in 12 remaining bytes"},
      {"checksum cut", good.substr(0, good.size() - 3), FormatError::Kind::Corrupt,
       fmt::format("truncated: need 8 bytes at offset {}, 5 remain", good.size() - 8)},
      {"non-UTF-8 name", with_checksum(non_utf8), FormatError::Kind::Corrupt, "snapshot marker non-UTF-8 name"},
      {"trailing byte", good + "x", FormatError::Kind::Corrupt, "snapshot marker trailing bytes"},
      {"duplicate names", dup, FormatError::Kind::Corrupt, "snapshot marker entries not strictly ascending (b then b)"},
      {"descending names", desc, FormatError::Kind::Corrupt, "snapshot marker entries not strictly ascending (c then b)"},
      {"size changed", size_changed, FormatError::Kind::Corrupt, "snapshot marker checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = SnapshotMarker::decode(c.bytes);
    ASSERT_FALSE(r.has_value());
    // Kind and text are compared together, so rewording a decode error or reordering the decoder's
    // checks breaks these rows.
    EXPECT_EQ(r.error(), (FormatError{c.kind, c.text}));
  }
}

TEST(SnapshotMarkerTest, MutatedMarkersAreRejectedOrDecodeCleanly) {
  const Bytes good = sample_marker().encode();
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(38));
  const uint64_t iters = zelkor::testing::fuzz_iters(3000);
  for (uint64_t i = 0; i < iters; ++i) {
    Bytes b = good;
    // One to four edits, each overwriting a byte, shortening the marker or inserting a byte. Some
    // leave it as it was, for example when a byte is overwritten with its own value, so a
    // successful decode is allowed.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: b[rng() % b.size()] = static_cast<char>(rng()); break;
        case 1: b.resize(rng() % (b.size() + 1)); break;
        default: b.insert(rng() % (b.size() + 1), 1, static_cast<char>(rng()));
      }
      // The next edit takes the random number modulo b.size(), which would divide by zero on an
      // empty buffer.
      if (b.empty()) b = "Z";
    }
    auto r = SnapshotMarker::decode(b);
    if (r) {
      // Accepted bytes must encode back to themselves. That means each marker has a single valid
      // encoding, so decode may not tolerate unsorted names or spare bytes.
      EXPECT_EQ(r->encode(), b);
    }
  }
}

TEST(SnapshotMarkerTest, HashStreamedMeasuresWholeFiles) {
  TempDir tmp;
  write_file(tmp / "empty", "");
  EXPECT_EQ(*hash_streamed(tmp / "empty"), (FileDigest{0, checksum64("")}));
  const Bytes big(200000, 'q');
  write_file(tmp / "big", big);
  EXPECT_EQ(*hash_streamed(tmp / "big"), (FileDigest{big.size(), checksum64(big)}));
  auto missing = hash_streamed(tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with(fmt::format("open {} for restore: ", (tmp / "missing").string())));
}

TEST(SnapshotMarkerTest, FileNumbersAndPinnedLogNames) {
  EXPECT_EQ(parse_file_number("000003"), 3u);
  EXPECT_EQ(parse_file_number("+3"), 3u);
  // A single leading plus is accepted, but a sign alone, a doubled sign, a minus and trailing
  // letters are not. The last value is 2^64, one more than a uint64_t can hold, and must fail
  // instead of wrapping to 0.
  for (const char* bad : {"", "+", "-", "-3", "++3", "3x", "18446744073709551616"}) {
    EXPECT_FALSE(parse_file_number(bad).has_value()) << bad;
  }
  TempDir tmp;
  for (const char* n : {"IDENTITY-000002.log", "IDENTITY-3.log", "IDENTITY-.log", "IDENTITY-x.log",
                        "IDENTITY-000001.lo", "REPLICA-000001.log"}) {
    write_file(tmp / n, "");
  }
  // Just one of the six names qualifies. The others have number 3, no number, a non-numeric one, a
  // cut extension or another prefix.
  auto found = pinned_files(tmp.path(), "IDENTITY-", 2);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "IDENTITY-000002.log");
}

// ----------------------------------------------------- snapshot, restore --

TEST(SnapshotTest, SnapshotWhileWritersAndCompactionRunRestoresEveryAcknowledgedBatch) {
  TempDir tmp;
  Config config = test_config(tmp / "db", 4 << 10);
  config.compaction_trigger = 3;
  config.compaction_target_bytes = 8 << 10;
  config.background_compaction = true;
  auto db = must_open(config);
  ASSERT_TRUE(db);

  std::atomic<uint64_t> acked{0};
  std::atomic<bool> stop{false};
  // The writer stores i + 1 only after write has returned, so a reading of n in acked means
  // batches 0 to n - 1 were acknowledged. A failed ASSERT in here leaves only the lambda; the main
  // thread notices because the count stops rising.
  std::thread writer([&] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      auto s = db->write(std::vector<Op>{Op::put(fmt::format("k{:08}", i), Bytes(100, static_cast<char>('a' + i % 26)))});
      ASSERT_TRUE(s.has_value()) << s.error().display();
      acked.store(i + 1);
    }
  });
  const bool writing = zelkor::testing::eventually([&] { return acked.load() >= 300; });
  // Read before the snapshot begins, so each batch below this number must be in it. Later batches
  // may or may not be, and for them only the value is checked.
  const uint64_t before = acked.load();
  auto summary = db->snapshot_to(tmp / "snap");
  const bool went_on = writing && zelkor::testing::eventually([&] { return acked.load() >= before + 100; });
  stop = true;
  writer.join();
  // Asserted only after the join. A fatal assertion returns from the test, and destroying a
  // std::thread that is still joinable terminates the whole process.
  ASSERT_TRUE(writing && went_on) << "the writer stopped at " << acked.load() << " acknowledged batches";
  ASSERT_TRUE(summary.has_value()) << summary.error().display();

  const SnapshotMarker marker = *SnapshotMarker::read(marker_path(tmp / "snap", summary->generation));
  EXPECT_EQ(summary->file_count, marker.files.size());
  uint64_t listed = 0;
  for (const SnapshotFile& f : marker.files) listed += f.size;
  EXPECT_EQ(summary->bytes_copied, listed);

  auto restored = restore_from(tmp / "snap", tmp / "restored");
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  const Model got = contents(**restored);
  for (uint64_t i = 0; i < before; ++i) {
    const Bytes key = fmt::format("k{:08}", i);
    ASSERT_TRUE(got.contains(key)) << key;
  }
  for (const auto& [k, v] : got) {
    // The number in the key gives back the expected value: k00000123 yields 123, and 123 % 26 = 19
    // means one hundred letters "t".
    const uint64_t i = std::stoull(k.substr(1));
    EXPECT_EQ(v, Bytes(100, static_cast<char>('a' + i % 26)));
  }
  // Nothing stays pinned once the snapshot returns.
  std::shared_lock lock(DbTestAccess::mutex(*db));
  // Read under the store's mutex, because background compaction is still enabled on this open
  // store.
  EXPECT_TRUE(DbTestAccess::state(*db).pinned.empty());
}

TEST(SnapshotTest, AnyFlippedOrMissingFileIsRefusedBeforeTheTargetExists) {
  TempDir tmp;
  Config config = test_config(tmp / "db", 2 << 10);
  Model model;
  {
    auto db = must_open(config);
    for (uint64_t i = 0; i < 3; ++i) must_write(*db, identity_batch(i));
    fill(*db, 60, 20);
    model = contents(*db);
    ASSERT_TRUE(db->snapshot_to(tmp / "snap").has_value());
  }
  // The generation was not kept from the summary, so the marker is found by its name prefix.
  fs::path marker;
  for (const auto& e : fs::directory_iterator(tmp / "snap")) {
    if (e.path().filename().string().starts_with("SNAPSHOT-")) marker = e.path();
  }
  const SnapshotMarker m = *SnapshotMarker::read(marker);
  // Keeps the loop below from passing on a snapshot too small to hold the different kinds of file.
  ASSERT_GE(m.files.size(), 6u);
  for (const SnapshotFile& f : m.files) {
    SCOPED_TRACE(f.name);
    const fs::path p = tmp / "snap" / f.name;
    const Bytes original = file_contents(p);
    const fs::path target = tmp / ("t-" + f.name);
    // The manifest is read (and its own checksum checked) before the files
    // are hashed, so its damage shows as the manifest's error.
    const bool manifest = f.name.starts_with("MANIFEST");
    // An empty file has no byte to flip, so only its absence is tried.
    if (!original.empty()) {
      Bytes flipped = original;
      // One bit changes and the length does not, so the checksum has to catch it and not the size.
      flipped[flipped.size() / 2] ^= 0x10;
      write_file(p, flipped);
      auto r = restore_from(tmp / "snap", target);
      ASSERT_FALSE(r.has_value());
      if (manifest) {
        EXPECT_EQ(r.error().kind, FormatError::Kind::Corrupt) << r.error().display();
      } else {
        EXPECT_EQ(r.error(), FormatError::corrupt(fmt::format("snapshot file {} failed integrity (size/checksum)", f.name)));
      }
      // Besides showing that the refusal came first, the absent target lets the same path serve
      // for the missing-file attempt below.
      EXPECT_FALSE(fs::exists(target));
      write_file(p, original);
    }
    // Moved out of the snapshot directory and put back afterwards, so each attempt meets exactly
    // one fault.
    fs::rename(p, tmp / "aside");
    auto r = restore_from(tmp / "snap", target);
    ASSERT_FALSE(r.has_value());
    if (!manifest) {
      EXPECT_TRUE(r.error().message.starts_with(fmt::format("snapshot {} is missing: ", f.name))) << r.error().display();
    }
    EXPECT_FALSE(fs::exists(target));
    fs::rename(tmp / "aside", p);
  }
  // With every file back in place the same snapshot restores. The refusals above were therefore
  // due to the damage alone, and none of them altered the snapshot.
  auto r = restore_from(tmp / "snap", tmp / "whole");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(contents(**r), model);
}

TEST(SnapshotTest, MarkerProblemsAndBusyTargetsAreRefused) {
  TempDir tmp;
  auto db = must_open(test_config(tmp / "db"));
  fill(*db, 10, 5);
  fs::create_directory(tmp / "busy");
  write_file(tmp / "busy" / "x", "");
  auto busy = db->snapshot_to(tmp / "busy");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), FormatError::invalid(fmt::format("snapshot dir {} is not empty", (tmp / "busy").string())));
  write_file(tmp / "file", "");
  auto onto_file = db->snapshot_to(tmp / "file");
  ASSERT_FALSE(onto_file.has_value());
  EXPECT_TRUE(onto_file.error().message.starts_with(fmt::format("create snapshot dir {}: ", (tmp / "file").string())));

  auto s = db->snapshot_to(tmp / "a" / "b" / "snap");  // missing parents are made
  ASSERT_TRUE(s.has_value()) << s.error().display();
  const fs::path snap = tmp / "a" / "b" / "snap";
  const fs::path marker = marker_path(snap, s->generation);

  auto into_busy = restore_from(snap, tmp / "busy");
  ASSERT_FALSE(into_busy.has_value());
  EXPECT_EQ(into_busy.error().kind, FormatError::Kind::Invalid);

  // A copy of the marker under number 99 serves twice: beside the original it makes two markers,
  // and once the original is removed its name disagrees with the generation written inside it.
  fs::copy_file(marker, snap / "SNAPSHOT-000099");
  auto two = restore_from(snap, tmp / "t1");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error(), FormatError::corrupt(fmt::format("{} holds 2 snapshot markers — ambiguous", snap.string())));
  fs::remove(marker);
  auto renamed = restore_from(snap, tmp / "t1");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(),
            FormatError::corrupt(fmt::format("snapshot marker file name carries generation 99, contents say {}",
                                             s->generation)));
  fs::remove(snap / "SNAPSHOT-000099");
  auto none = restore_from(snap, tmp / "t1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            FormatError::invalid(fmt::format("{} holds no snapshot marker — incomplete snapshot", snap.string())));
  EXPECT_FALSE(fs::exists(tmp / "t1"));

  // A listed name with a directory part, in an otherwise sound marker.
  SnapshotMarker m{{{"../escape", 0, checksum64("")}}, s->generation, 1};
  for (const char* n : {"CURRENT", "WAL-000001.log"}) {
    const auto d = *hash_streamed(snap / n);
    m.files.push_back({n, d.size, d.checksum});
  }
  const Bytes manifest = manifest_path({}, s->generation).filename().string();
  const auto d = *hash_streamed(snap / manifest);
  m.files.push_back({manifest, d.size, d.checksum});
  const Manifest man = *Manifest::read(snap / manifest);
  for (const auto& r : man.segments) {
    const Bytes n = segment_path({}, r.id).filename().string();
    const auto sd = *hash_streamed(snap / n);
    m.files.push_back({n, sd.size, sd.checksum});
  }
  // Written under the original marker path, so the name and the generation inside agree and that
  // check passes.
  write_file(marker, m.encode());
  auto escape = restore_from(snap, tmp / "t1");
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error(), FormatError::corrupt("snapshot marker names non-plain path \"../escape\""));
}

// A flush sets the identity floor; a checkpoint at that generation prunes
// the floor's log; the snapshot of that store still restores.
TEST(SnapshotTest, ASnapshotTakenAfterACheckpointRestores) {
  TempDir tmp;
  Model model;
  {
    auto db = must_open(test_config(tmp / "db"));
    for (uint64_t i = 0; i < 4; ++i) must_write(*db, identity_batch(i));
    ASSERT_TRUE(db->flush().has_value());
    ASSERT_TRUE(db->checkpoint_now().has_value());
    must_write(*db, {Op::put("after", "checkpoint")});
    model = contents(*db);
    auto s = db->snapshot_to(tmp / "snap");
    ASSERT_TRUE(s.has_value()) << s.error().display();
    const Manifest man = *Manifest::read(manifest_path(tmp / "db", s->generation));
    // These two assertions prove that the case really arose: the manifest carries an identity
    // floor, yet the snapshot holds no log of that number. Without them the restore below could
    // pass without testing anything.
    ASSERT_NE(man.identity_floor, 0u);
    ASSERT_FALSE(fs::exists(tmp / "snap" / fmt::format("IDENTITY-{:06}.log", man.identity_floor)));
  }
  auto r = restore_from(tmp / "snap", tmp / "restored");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(contents(**r), model);
}

// Two snapshots overlap; the first finishes and a compaction then runs while
// the second has still to copy the segments both listed.
TEST(SnapshotTest, OverlappingSnapshotsBothVerify) {
  TempDir tmp;
  auto db = must_open(test_config(tmp / "db"));
  const Model model = fill(*db, 40, 10);
  // The compaction further down needs several segments to merge; otherwise it would not threaten
  // the files the second snapshot still has to copy.
  ASSERT_GE(db->segment_count(), 2u);
  ScopedEnv park("ZELKOR_V2_SNAP_PARK", "during_copy");
  std::optional<Result<SnapshotSummary>> a, b;
  std::thread ta([&] { a = db->snapshot_to(tmp / "a"); });
  ASSERT_TRUE(wait_for_file(tmp / "a" / "during_copy"));
  // Parked before the manifest: only the log and CURRENT are there yet.
  std::set<std::string> parked_with;
  for (const auto& e : fs::directory_iterator(tmp / "a")) parked_with.insert(e.path().filename().string());
  EXPECT_EQ(parked_with, (std::set<std::string>{"CURRENT", "WAL-000001.log", "during_copy"}));
  std::thread tb([&] { b = db->snapshot_to(tmp / "b"); });
  ASSERT_TRUE(wait_for_file(tmp / "b" / "during_copy"));
  // Removing the park file releases only the first snapshot, as each one waits on the file in its
  // own directory. Its own hold on the shared segments ends while the second still needs them.
  fs::remove(tmp / "a" / "during_copy");
  ta.join();
  ASSERT_TRUE(a->has_value()) << a->error().display();
  // Runs while the second snapshot is parked. The segments it listed must stay on disk although
  // the compaction replaces them, or its copy would fail.
  auto report = db->compact();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  fs::remove(tmp / "b" / "during_copy");
  tb.join();
  ASSERT_TRUE(b->has_value()) << b->error().display();
  for (const char* s : {"a", "b"}) {
    auto r = restore_from(tmp / s, tmp / (std::string(s) + "-restored"));
    ASSERT_TRUE(r.has_value()) << s << ": " << r.error().display();
    EXPECT_EQ(contents(**r), model) << s;
  }
}

// SIGKILL during a snapshot, at each point it can park: the store reopens
// whole, and the snapshot restores only when its marker was published.
TEST(SnapshotTest, RelativeTargetsNameWhatTheyNamedAtTheCall) {
  // The snapshot is asked for as "snap" from A and parked half copied while
  // the program moves to B: it is finished, whole, in A/snap. Restores name
  // their relative directories at their calls likewise.
  TempDir tmp;
  fs::create_directories(tmp / "A");
  fs::create_directories(tmp / "B");
  auto db = must_open(test_config(tmp / "db", 2 << 10));
  ASSERT_TRUE(db);
  const Model model = fill(*db, 60, 20);
  ScopedCwd cwd(tmp / "A");
  // Starts as a failure, so the check after the join can pass only if the thread stored a
  // successful result.
  Result<SnapshotSummary> taken = common::fail(FormatError::io("not taken"));
  {
    ScopedEnv park("ZELKOR_V2_SNAP_PARK", "during_copy");
    std::thread snapshot([&] { taken = db->snapshot_to("snap"); });
    const bool parked = wait_for_file(tmp / "A" / "snap" / "during_copy");
    // The working directory belongs to the process, so this moves the snapshot thread too. A
    // relative path resolved again after this point would lead into B.
    fs::current_path(tmp / "B");
    fs::remove(tmp / "A" / "snap" / "during_copy");
    snapshot.join();
    // Checked after the join, since returning earlier would destroy a running thread.
    ASSERT_TRUE(parked);
  }
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_TRUE(fs::is_empty(tmp / "B"));

  fs::current_path(tmp.path());
  auto restored = restore_from("A/snap", "A/restored");
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ((*restored)->config().path, fs::canonical(tmp / "A" / "restored"));
  EXPECT_EQ(contents(**restored), model);
  restored->reset();
  // A key the snapshot does not hold. The final comparison succeeds only if the live restore
  // removes it.
  must_write(*db, {Op::put("only-live", "x")});
  auto summary = db->restore_from_dir("A/snap");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(contents(*db), model);
}

// Each round forks a child that opens the store and snapshots it until it parks, kills it there,
// then reopens the store and tries the restore in the parent. The complete flag says whether the
// marker was already in place at that point, which alone decides whether the restore must succeed.
TEST(SnapshotTest, SigkillAtEveryParkPointLeavesTheStoreWholeAndNoHalfSnapshot) {
  struct Point {
    const char* var;
    const char* name;
    bool complete;
  };
  const Point points[] = {
      {"ZELKOR_V2_SNAP_PARK", "during_copy", false},
      {"ZELKOR_V2_SNAP_PARK", "after_copy", false},
      {"ZELKOR_V2_SNAP_PARK", "after_verify", false},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_SNAPSHOT_WRITE", false},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_SNAPSHOT_FSYNC", false},
      {"ZELKOR_V2_SNAP_PARK", "after_marker", true},
  };
  TempDir tmp;
  const Config config = test_config(tmp / "db");
  Model model;
  {
    auto db = must_open(config);
    model = fill(*db, 30, 12);
  }
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    const fs::path snap = tmp / p.name;
    pid_t child = 0;
    {
      // The child inherits the variable at the fork. The parent drops it at the end of this scope.
      ScopedEnv park(p.var, p.name);
      child = ::fork();
      // Has to return on failure: with child at -1, the kill below would signal every process the
      // user may signal.
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto db = Db::open(config);
        if (db) (void)(*db)->snapshot_to(snap);
        ::_exit(0);
      }
    }
    // Only recorded here, so that the child is killed and reaped even when it never parked.
    const bool parked = wait_for_file(snap / p.name);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(parked);
    // The park file is not part of the snapshot; removing it leaves just what the killed process
    // had written.
    fs::remove(snap / p.name);

    auto db = must_open(config);
    ASSERT_TRUE(db);
    EXPECT_EQ(contents(*db), model);
    // Closed again before the next round's child opens the same directory.
    db.reset();
    auto r = restore_from(snap, tmp / (std::string(p.name) + "-restored"));
    if (p.complete) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(contents(**r), model);
    } else {
      ASSERT_FALSE(r.has_value());
      // Invalid is the kind given for a directory without a marker. Corrupt would mean that a
      // marker was published over unfinished contents.
      EXPECT_EQ(r.error().kind, FormatError::Kind::Invalid) << r.error().display();
    }
  }
}

// The values of a flat JSON object of unsigned integers, in key order;
// nullopt unless it holds exactly `keys`, in that order.
std::optional<std::vector<uint64_t>> unsigned_fields(std::string_view json,
                                                     std::initializer_list<std::string_view> keys) {
  std::vector<uint64_t> out;
  for (std::string_view key : keys) {
    // The first key follows an opening brace and later ones a comma, so for keys a and b the text
    // must read {"a":1,"b":2} with no spaces.
    const std::string head = fmt::format("{}\"{}\":", out.empty() ? "{" : ",", key);
    if (!json.starts_with(head)) return std::nullopt;
    json.remove_prefix(head.size());
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(json.data(), json.data() + json.size(), v);
    // from_chars reports an error when there is no digit, when a minus comes first and when the
    // number exceeds 64 bits.
    if (ec != std::errc() || end == json.data()) return std::nullopt;
    json.remove_prefix(static_cast<size_t>(end - json.data()));
    out.push_back(v);
  }
  // Only the closing brace may remain, so an extra field or a trailing newline is refused.
  if (json != "}") return std::nullopt;
  return out;
}

TEST(SnapshotTest, TimingCellsNameEveryPhase) {
  TempDir tmp;
  auto db = must_open(test_config(tmp / "db"));
  fill(*db, 10, 5);
  {
    ScopedEnv cells("ZELKOR_V2_SNAP_CELLS", (tmp / "cells.json").c_str());
    auto s = db->snapshot_to(tmp / "snap");
    ASSERT_TRUE(s.has_value());
    const Bytes json = file_contents(tmp / "cells.json");
    const auto fields = unsigned_fields(json, {"capture_ms", "copy_ms", "verify_ms", "marker_ms",
                                              "bytes_copied", "read_bytes", "file_count"});
    ASSERT_TRUE(fields.has_value()) << json;
    EXPECT_EQ((*fields)[4], s->bytes_copied);
    // Reads amount to twice the bytes copied, which fits one pass to copy and one to verify: 1000
    // bytes copied must be reported as 2000 read.
    EXPECT_EQ((*fields)[5], 2 * s->bytes_copied);
    EXPECT_EQ((*fields)[6], s->file_count);
  }
  // A timing file that cannot be written costs the snapshot nothing.
  ScopedEnv cells("ZELKOR_V2_SNAP_CELLS", (tmp / "no-such-dir" / "cells.json").c_str());
  ::testing::internal::CaptureStderr();
  auto s = db->snapshot_to(tmp / "snap2");
  // The capture ends before the fatal assertion, which would otherwise return with stderr still
  // redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(err.starts_with("zelkor-v2: snapshot cells not written: ")) << err;
}

// A power cut after snapshot_to and restore_from returned loses neither.
TEST(SnapshotTest, SnapshotAndRestoreAreDurableWhenTheyReturn) {
  TempDir tmp;
  const fs::path root = tmp / "fs";
  fs::create_directory(root);
  fs::create_directory(tmp / "shadow");
  Model model;
  {
    // The source store lies outside root, so the cut concerns only what snapshot_to wrote there.
    auto db = must_open(test_config(tmp / "db", 2 << 10));
    model = fill(*db, 50, 15);
    zelkor::testing::PowerLoss power(root, tmp / "shadow");
    ASSERT_TRUE(db->snapshot_to(root / "snap").has_value());
    db.reset();
    std::mt19937_64 rng(1);
    power.power_off(rng, zelkor::testing::PowerLossTail::Drop, false);
  }
  {
    // The second round starts from what the first cut left, so the restore itself depends on the
    // snapshot having been durable.
    zelkor::testing::PowerLoss power(root, tmp / "shadow");
    auto r = restore_from(root / "snap", root / "restored");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    r->reset();
    std::mt19937_64 rng(2);
    power.power_off(rng, zelkor::testing::PowerLossTail::Drop, false);
  }
  Config config = test_config(root / "restored");
  auto db = must_open(config);
  ASSERT_TRUE(db);
  EXPECT_EQ(contents(*db), model);
}

TEST(SnapshotTest, RestoreIntoALiveStoreMakesItHoldExactlyTheSnapshot) {
  TempDir tmp;
  auto db = must_open(test_config(tmp / "db"));
  must_write(*db, {Op::put("both", "old"), Op::put("snap-only", "s")});
  ASSERT_TRUE(db->flush().has_value());
  ASSERT_TRUE(db->snapshot_to(tmp / "snap").has_value());
  // The live store now differs in all three ways: one key overwritten, one added and one deleted.
  // The restore has to undo each of them.
  must_write(*db, {Op::put("both", "new"), Op::put("live-only", "l"), Op::del("snap-only")});

  auto summary = db->restore_from_dir(tmp / "snap");
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->restored_keys, 2u);
  EXPECT_EQ(contents(*db), (Model{{"both", "old"}, {"snap-only", "s"}}));
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    // The process id in the prefix limits the check to this process's own leftovers, so restores
    // run by other processes do not fail it.
    EXPECT_FALSE(e.path().filename().string().starts_with(fmt::format("zelkor-restore-{}-", ::getpid())));
  }

  // An empty snapshot empties the store in one batch.
  auto empty = must_open(test_config(tmp / "empty"));
  ASSERT_TRUE(empty->snapshot_to(tmp / "empty-snap").has_value());
  auto none = empty->restore_from_dir(tmp / "empty-snap");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->restored_keys, 0u);
  const uint64_t seq_before = db->next_sequence();
  auto cleared = db->restore_from_dir(tmp / "empty-snap");
  ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
  EXPECT_TRUE(contents(*db).empty());
  // The store held two keys, yet the sequence number moves by one, so the deletions went in as a
  // single batch.
  EXPECT_EQ(db->next_sequence(), seq_before + 1);
}

}  // namespace
}  // namespace zelkor::storage
