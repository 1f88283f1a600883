/*
 * Tests directory checkpoints from the byte format up to a full reopen. The codec tests build
 * records with sample(), then encode, damage and decode them. Later tests put real files in a
 * temporary directory and check which checkpoint is chosen, whether the logs after it are
 * complete, and which files pruning deletes. StoreDirectory pairs an in-memory directory with its
 * files: changes go to the maps, a flush writes logs and then moves CURRENT, and a checkpoint must
 * name the generation CURRENT holds. The last test mixes all of these at random and compares each
 * reopened directory with the one in memory.
 */
#include "storage/directory/checkpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "storage/file_bytes.h"
#include "storage/fuzz_iters.h"
#include "storage/identity_directory.h"
#include "storage/manifest.h"
#include "storage/numbered_oid.h"
#include "support/park.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::ScopedEnv;
using zelkor::testing::wait_for_file;
using zelkor::testing::TempDir;

// The tag varies with the number, so ids do not sort by number.
ObjectId scattered_oid(uint64_t n) { return numbered_oid(static_cast<uint8_t>(n * 37), n); }

// ASSERT_TRUE returns from this helper alone, so a caller keeps running after a failed publish
// unless it checks for fatal failures itself.
void publish_current(const fs::path& dir, uint64_t generation) {
  ASSERT_TRUE(Current::publish(dir / "CURRENT", Current{kCurrentVersion, generation}));
}

// The directory `dir`, held open.
std::unique_ptr<DirectoryHandle> opened(const fs::path& dir) { return file_system().open_directory(dir).value(); }

// The damage table depends on this shape: 3 identities, 2 replicas and 3 placements, so adding or
// removing a record moves the byte offsets it uses. The trailer starts with counters one above the
// largest values used: 31 after logical 30, 301 after replica 300, and 10 after placement
// generation 9.
DirectoryCheckpoint sample(uint64_t generation) {
  IdentityMap ids{
      {scattered_oid(3), LogicalId{30}}, {scattered_oid(1), LogicalId{10}}, {scattered_oid(2), LogicalId{20}}};
  // Replica 200 has a placement below but no entry here; the codec keeps the two tables
  // independent and must round-trip such a state.
  ReplicaMap reps{{LogicalId{30}, ReplicaId{300}}, {LogicalId{10}, ReplicaId{100}}};
  PlacementMap pls{{ReplicaId{300}, Placement::in_segment({4, 1, 2}, 9)},
                   {ReplicaId{100}, Placement::dropped(7)},
                   {ReplicaId{200}, Placement::unlocated(8)}};
  return DirectoryCheckpoint::from_state(generation, ids, reps, pls, {31, 301, 10, 1, 2, 3});
}

// The 82 bytes are magic 4, version 2, generation 8, three 4-byte counts, six 8-byte trailer
// fields and an 8-byte checksum.
TEST(CheckpointCodecTest, EmptyIs82BytesAndKeepsTrailer) {
  CheckpointTrailer t{5, 6, 7, 0xdead, 0xbeef, 0xf00d};
  auto ck = DirectoryCheckpoint::from_state(4, {}, {}, {}, t);
  Bytes b = ck.encode();
  ASSERT_EQ(b.size(), kEmptyCheckpointBytes);
  EXPECT_EQ(b.substr(0, 4), "ZLCK");
  auto back = DirectoryCheckpoint::decode(b);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ck);
  EXPECT_EQ(back->trailer, t);
  // The checksum is the last 8 bytes, little endian, and covers everything before it: 82 - 8 = 74
  // bytes.
  EXPECT_EQ(common::get_u64_le(b.data() + b.size() - 8), checksum64(BytesView(b).substr(0, 74)));
}

// The maps give no sorted order to rely on, so from_state has to sort. Replicas come out by
// logical id and placements by replica id, which puts replica 100 ahead of 300 although sample()
// lists 300 first.
TEST(CheckpointCodecTest, RecordsAreSortedAndRoundTrip) {
  auto ck = sample(12);
  ASSERT_EQ(ck.identities.size(), 3u);
  EXPECT_TRUE(std::is_sorted(ck.identities.begin(), ck.identities.end(),
                             [](auto& a, auto& b) { return a.object < b.object; }));
  EXPECT_EQ(ck.replicas[0].logical, LogicalId{10});
  // ReplicaMap carries no node, so from_state has to fill in the local one.
  EXPECT_EQ(ck.replicas[1].node, kLocalNode);
  EXPECT_EQ(ck.placements[0].replica, ReplicaId{100});
  EXPECT_EQ(ck.placements[2].replica, ReplicaId{300});
  Bytes b = ck.encode();
  // Identity and replica records take 24 bytes each and placement records 33, on top of the 82
  // bytes of an empty checkpoint.
  EXPECT_EQ(b.size(), 82u + 24 * 3 + 24 * 2 + 33 * 3);
  EXPECT_EQ(DirectoryCheckpoint::decode(b).value(), ck);
}

// The streamed writer and encode() are two routes to the same format. Comparing whole files
// catches a difference that decoding alone might accept, such as another record order.
TEST(CheckpointCodecTest, StreamedPublicationWritesTheEncodedBytes) {
  TempDir dir;
  // Large enough to cross several stream chunks.
  IdentityMap ids;
  ReplicaMap reps;
  PlacementMap pls;
  // 5000 rows in each table make 82 + 5000 * (24 + 24 + 33) = 405082 bytes.
  for (uint64_t i = 0; i < 5000; ++i) {
    ids.emplace(scattered_oid(i), LogicalId{i});
    reps.emplace(LogicalId{i}, ReplicaId{i + 7});
    pls.emplace(ReplicaId{i + 7}, Placement::in_segment({i % 5, uint32_t(i % 3), uint32_t(i)}, i + 1));
  }
  auto ck = DirectoryCheckpoint::from_state(3, ids, reps, pls, {1, 2, 3, 4, 5, 6});
  const fs::path p = checkpoint_path(dir.path(), 3);
  ASSERT_TRUE(DirectoryCheckpoint::publish_staged_streamed(p, ck, std::nullopt));
  EXPECT_EQ(read_own_file(p, kNoReadLimit).value(), ck.encode());
  EXPECT_EQ(DirectoryCheckpoint::read(p).value(), ck);
  EXPECT_EQ(p.filename(), "CHECKPOINT-000003.log");
}

// A failing sink must be called once and no more, and its own error must reach the caller
// unchanged. Without the early stop, a full disk would be hit again for each remaining chunk.
TEST(CheckpointCodecTest, SinkErrorStopsTheStream) {
  int calls = 0;
  auto st = sample(1).write_streamed([&](BytesView) -> Status {
    ++calls;
    return common::fail(FormatError::io("disk full"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "disk full");
  EXPECT_EQ(calls, 1);
}

// Offsets for this sample: magic 0, version 4, generation 6, identity count 14, identities 18,
// replica count 90, replicas 94, placement count 142, placements 146, trailer 245, checksum 293.
// The expected messages also fix the order of checks: structural damage is named as such, although
// the checksum would no longer match either.
TEST(CheckpointCodecTest, DamageTable) {
  // 3 identities, 2 replicas, 3 placements: 82 + 72 + 48 + 99 = 301 bytes.
  const Bytes good = sample(12).encode();
  ASSERT_EQ(good.size(), 301u);
  // Counts are little endian, so setting byte 16 to 1 adds 65536 to the 3 already there and gives
  // 65539. The limits come from what follows each count: 301 - 18 = 283, 301 - 94 = 207 and 301 -
  // 146 = 155. Five placements need 5 * 33 = 165 bytes, so they just fail to fit. In a placement
  // record the variant byte follows the 8-byte replica id, hence 146 + 8. A cut at 260 leaves 7
  // bytes for the second trailer field, which starts at 253.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    FormatError expected;
  } cases[] = {
      {"magic", [](Bytes& b) { b[3] = 'X'; }, FormatError::corrupt("checkpoint bad magic")},
      {"version", [](Bytes& b) { b[4] = 7; },
       FormatError::unsupported("checkpoint format version 7 (this build: 1)")},
      {"identity count", [](Bytes& b) { b[16] = 1; },
       FormatError::corrupt("checkpoint identity_count 65539 cannot fit in 283 remaining bytes")},
      {"replica count", [](Bytes& b) { b[90] = 100; },
       FormatError::corrupt("checkpoint replica_count 100 cannot fit in 207 remaining bytes")},
      {"placement count", [](Bytes& b) { b[142] = 5; },
       FormatError::corrupt("checkpoint placement_count 5 cannot fit in 155 remaining bytes")},
      {"placement tag", [](Bytes& b) { b[146 + 8] = 0; },
       FormatError::unsupported("checkpoint placement variant byte 0")},
      {"trailing", [](Bytes& b) { b.append("zz"); },
       FormatError::corrupt("checkpoint trailing bytes")},
      {"trailer flip", [](Bytes& b) { b[250] ^= 0x10; },
       FormatError::corrupt("checkpoint checksum mismatch")},
      {"record flip", [](Bytes& b) { b[20] ^= 0x10; },
       FormatError::corrupt("checkpoint checksum mismatch")},
      {"cut in trailer", [](Bytes& b) { b.resize(260); },
       FormatError::corrupt("truncated: need 8 bytes at offset 253, 7 remain")},
      {"cut before checksum", [](Bytes& b) { b.resize(293); },
       FormatError::corrupt("truncated: need 8 bytes at offset 293, 0 remain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so the damage does not add up.
    Bytes b = good;
    c.damage(b);
    auto r = DirectoryCheckpoint::decode(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  // Every proper prefix, from 0 to 300 bytes, must be refused, wherever the cut falls.
  for (size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(DirectoryCheckpoint::decode(BytesView(good).substr(0, len))) << len;
  }
}

// Feeds mutated checkpoints to the decoder. Either answer is fine; what matters is that it returns
// without reading past the input, and that whatever it accepts accounts for the full input length.
TEST(CheckpointFuzzTest, DecoderRefusesOrAcceptsWithoutOverreading) {
  std::mt19937_64 rng(0xc0ffee);
  const Bytes seeds[] = {sample(2).encode(), DirectoryCheckpoint::from_state(1, {}, {}, {}, {}).encode()};
  const uint64_t iters = zelkor::testing::fuzz_iters(3000);
  // Positions of the three counts in the 301-byte sample. The empty seed has 82 bytes, so just the
  // first offset is used for it below.
  const size_t count_offsets[] = {14, 90, 142};
  for (uint64_t i = 0; i < iters; ++i) {
    Bytes b = seeds[rng() % 2];
    switch (rng() % 4) {
      case 0:
        // The XOR value may be zero in its low byte, so an input can come through unchanged and be
        // accepted.
        for (int k = 0, n = 1 + rng() % 4; k < n; ++k) b[rng() % b.size()] ^= rng();
        break;
      // The new length runs from 0 to the full size, so this too can leave the input whole.
      case 1: b.resize(rng() % (b.size() + 1)); break;
      case 2:
        // The index stays clear of the 8 checksum bytes and the mask is 1 to 255, so a covered
        // byte does change. Resealing afterwards lets the damage get past the checksum and reach
        // the checks on the content.
        b[rng() % (b.size() - 8)] ^= static_cast<char>(1 + rng() % 255);
        reseal(b);
        break;
      default: {
        size_t off = b.size() > 200 ? count_offsets[rng() % 3] : 14;
        uint32_t n = static_cast<uint32_t>(rng() >> (rng() % 32));
        std::memcpy(b.data() + off, &n, 4);
        if (rng() % 2) reseal(b);
      }
    }
    auto r = DirectoryCheckpoint::decode(b);
    if (r) {
      // A decoder that skipped or ignored part of the input would show up here as a different
      // encoded length.
      EXPECT_EQ(r->encode().size(), b.size());
    }
  }
}

// The number may be unpadded or carry a plus sign, but the whole name has to match. A trailing
// .tmp must yield no generation, or a file left from an unfinished publication could be taken for
// a checkpoint.
TEST(CheckpointNameTest, ParsesLikeLogNames) {
  EXPECT_EQ(checkpoint_generation("CHECKPOINT-000007.log"), 7u);
  EXPECT_EQ(checkpoint_generation("CHECKPOINT-+7.log"), 7u);
  EXPECT_EQ(checkpoint_generation("CHECKPOINT-7.log.tmp"), std::nullopt);
  EXPECT_EQ(checkpoint_generation("IDENTITY-7.log"), std::nullopt);
}

TEST(LoadNewestTest, TakesNewestAtOrBelowCurrent) {
  TempDir dir;
  // An existing directory without checkpoints is a success with an empty result, not an error.
  EXPECT_EQ(load_newest(dir.path(), 9).value(), std::nullopt);
  for (uint64_t g : {3, 7, 12}) {
    ASSERT_TRUE(DirectoryCheckpoint::publish_staged_streamed(checkpoint_path(dir.path(), g),
                                                             sample(g), std::nullopt));
  }
  // With 3, 7 and 12 on disk and a limit of 9, the answer is 7: 12 lies above the limit, and it
  // must stay on disk untouched.
  auto ck = load_newest(dir.path(), 9);
  ASSERT_TRUE(ck) << ck.error();
  ASSERT_TRUE(ck->has_value());
  EXPECT_EQ((*ck)->generation, 7u);
  // The limit 2 lies below the oldest checkpoint, so there is nothing to load.
  EXPECT_EQ(load_newest(dir.path(), 2).value(), std::nullopt);
  EXPECT_TRUE(fs::exists(checkpoint_path(dir.path(), 12)));

  // The loader must open the name it found in the listing. Rebuilding the name from generation 8
  // would give CHECKPOINT-000008.log, which does not exist here.
  write_file(dir / "CHECKPOINT-8.log", sample(8).encode());
  auto short_name = load_newest(dir.path(), 9);
  ASSERT_TRUE(short_name) << short_name.error();
  EXPECT_EQ((*short_name)->generation, 8u);
}

TEST(LoadNewestTest, DamagedOrMisnamedCheckpointFails) {
  TempDir dir;
  // The name says 7 while the content says 6. The generation inside the file has to agree with the
  // name that selected it.
  write_file(checkpoint_path(dir.path(), 7), sample(6).encode());
  auto r = load_newest(dir.path(), 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FormatError::corrupt("CHECKPOINT-000007.log carries generation 6"));

  Bytes b = sample(8).encode();
  // Byte 30 lies in the first identity record, so the layout still parses and the checksum is what
  // catches the change. The newest candidate is now 8, and its damage is reported; the loader does
  // not fall back to an older checkpoint.
  b[30] ^= 1;
  write_file(checkpoint_path(dir.path(), 8), b);
  r = load_newest(dir.path(), 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FormatError::corrupt("checkpoint checksum mismatch"));  // the decoder's text

  // A directory that cannot be listed is an I/O error, unlike the empty directory that yields no
  // checkpoint.
  auto io = load_newest(dir / "absent", 9);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, FormatError::Kind::Io);
}

// ---------------------------------------------------------------- coverage --

struct CoverageFixture {
  TempDir dir;
  DirectoryLogCounters manifest;  // as the engine's manifests carry them
  std::optional<DirectoryCheckpoint> checkpoint;

  // Publishes an identity log of generation g like a flush does.
  void publish_identity(uint64_t g) {
    write_file(log_path(dir.path(), LogFamily::Identity, g),
               IdentityLog{1, g, {{scattered_oid(g), LogicalId{g}}}}.encode());
    manifest.record_publication(LogFamily::Identity, g);
  }
  // The trailer's chains mark the point the checkpoint covers; logs published later advance the
  // manifest's chains beyond it.
  void take_checkpoint(uint64_t g) {
    CheckpointTrailer t{1, 1, 1, manifest.identity_chain, manifest.replica_chain,
                        manifest.placement_chain};
    checkpoint = DirectoryCheckpoint::from_state(g, {}, {}, {}, t);
  }
  Status check(uint64_t manifest_generation) {
    return validate_delta_coverage(dir.path(), checkpoint, manifest_generation, manifest);
  }
};

// Generations 3, 5 and 7 have no identity log, and that is no error: coverage is judged by what
// was published, not by consecutive numbers.
TEST(CoverageTest, CompleteLogsPass) {
  CoverageFixture f;
  f.publish_identity(1);
  f.publish_identity(2);
  f.take_checkpoint(2);
  f.publish_identity(4);
  f.publish_identity(6);
  EXPECT_TRUE(f.check(7));
}

// The checkpoint is at 2 and the manifest at 7, so logs 4 and 6 are the ones required. A lost
// newest log is reported by file name, while a gap further back or an extra file gives the general
// message. The extra log 5 holds no records at all, so its presence alone is enough to fail.
TEST(CoverageTest, MissingOrExtraLogsFail) {
  const auto incomplete =
      FormatError::corrupt("post-checkpoint IDENTITY delta coverage incomplete (a published log is missing)");
  struct Case {
    const char* name;
    std::function<void(CoverageFixture&)> damage;
    FormatError expected;
  } cases[] = {
      {"middle log deleted",
       [](CoverageFixture& f) { fs::remove(log_path(f.dir.path(), LogFamily::Identity, 4)); },
       incomplete},
      {"newest log deleted",
       [](CoverageFixture& f) { fs::remove(log_path(f.dir.path(), LogFamily::Identity, 6)); },
       FormatError::corrupt("required authoritative delta IDENTITY-000006.log missing "
                            "(post-checkpoint coverage broken)")},
      {"never-published log inside the range",
       [](CoverageFixture& f) {
         write_file(log_path(f.dir.path(), LogFamily::Identity, 5),
                    IdentityLog{1, 5, {}}.encode());
       },
       incomplete},
      {"log with the wrong generation inside",
       [](CoverageFixture& f) {
         write_file(log_path(f.dir.path(), LogFamily::Identity, 4),
                    IdentityLog{1, 3, {}}.encode());
       },
       FormatError::corrupt("IDENTITY-000004.log carries generation 3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoverageFixture f;
    f.publish_identity(1);
    f.take_checkpoint(2);
    f.publish_identity(4);
    f.publish_identity(6);
    c.damage(f);
    auto st = f.check(7);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.expected);
  }
}

// At equal generations no log lies after the checkpoint, and without a checkpoint there is no
// starting point to check from. The log is deleted as well, so both calls pass with the file gone.
TEST(CoverageTest, CheckpointAtManifestGenerationOrNoneSkipsTheCheck) {
  CoverageFixture f;
  f.publish_identity(3);
  f.manifest.identity_chain ^= 1;  // would fail any real check
  f.take_checkpoint(3);
  fs::remove(log_path(f.dir.path(), LogFamily::Identity, 3));
  EXPECT_TRUE(f.check(3));
  f.checkpoint.reset();
  EXPECT_TRUE(f.check(3));
}

// Log 9 lies above manifest generation 3, as a flush that stopped before publishing would leave
// it. It must be neither required nor counted as extra.
TEST(CoverageTest, LaterLogsAboveManifestAreNotRequired) {
  CoverageFixture f;
  f.take_checkpoint(1);
  f.publish_identity(2);
  // An orphan past the manifest's generation.
  write_file(log_path(f.dir.path(), LogFamily::Identity, 9), IdentityLog{1, 9, {}}.encode());
  EXPECT_TRUE(f.check(3));
}

// ----------------------------------------------------- bytes and pruning --

TEST(DirectoryLogBytesTest, SumsLogsAfterTheGeneration) {
  TempDir dir;
  write_file(dir / "IDENTITY-000002.log", Bytes(100, 'x'));
  write_file(dir / "REPLICA-000003.log", Bytes(30, 'x'));
  write_file(dir / "PLACEMENT-000009.log", Bytes(7, 'x'));  // orphans count too
  write_file(dir / "CHECKPOINT-000004.log", Bytes(500, 'x'));
  write_file(dir / "MANIFEST-000003", Bytes(500, 'x'));
  // After generation 0 the three logs count: 100 + 30 + 7 = 137. After generation 2 the identity
  // log drops out and 37 remain. Checkpoint and manifest sizes do not enter the sum.
  EXPECT_EQ(directory_log_bytes(dir.path(), 0).value(), 137u);
  EXPECT_EQ(directory_log_bytes(dir.path(), 2).value(), 37u);
  EXPECT_FALSE(directory_log_bytes(dir / "absent", 0));
}

// The boundary differs by kind of file. Logs at generation 7 or below go, because checkpoint 7
// covers them, while checkpoints go below 7 and number 7 itself stays. Pinned names survive in
// both groups, and files of other kinds are left alone whatever their number.
TEST(PruneTest, DeletesCoveredFilesButNeverPinnedOnes) {
  TempDir dir;
  const std::vector<std::string> names = {
      "IDENTITY-000005.log", "REPLICA-000006.log",  "PLACEMENT-000007.log", "IDENTITY-000008.log",
      "PLACEMENT-000009.log", "CHECKPOINT-000003.log", "CHECKPOINT-000004.log",
      "CHECKPOINT-000007.log", "CHECKPOINT-000009.log", "MANIFEST-000007", "CURRENT",
      "SEGMENT-000001.seg"};
  for (const auto& n : names) write_file(dir / n, "x");
  ASSERT_TRUE(prune_deltas_before(*opened(dir.path()), 7, {"REPLICA-000006.log", "CHECKPOINT-000003.log"}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"REPLICA-000006.log", "IDENTITY-000008.log",
                                         "PLACEMENT-000009.log", "CHECKPOINT-000003.log",
                                         "CHECKPOINT-000007.log", "CHECKPOINT-000009.log",
                                         "MANIFEST-000007", "CURRENT", "SEGMENT-000001.seg"}));
}

// ------------------------------------------------------ write_checkpoint --

struct StoreDirectory {
  TempDir dir;
  Directory d;
  uint64_t generation = 1;

  StoreDirectory() { publish_current(dir.path(), 1); }

  Result<CheckpointWritten> checkpoint(uint64_t at, const PinnedFiles& pinned = {}) {
    return write_checkpoint(*opened(dir.path()), at, d, pinned);
  }

  // What a flush does with the directory, without the segments.
  Status flush() {
    ++generation;
    ZK_CHECK(publish_flush_logs(*opened(dir.path()), generation, d));
    return Current::publish(dir / "CURRENT", Current{kCurrentVersion, generation});
  }
};

TEST(WriteCheckpointTest, WritesVerifiesPrunesAndResetsByteCount) {
  StoreDirectory db;
  ASSERT_TRUE(apply_assign_identity(db.d, scattered_oid(1), LogicalId{1}, ReplicaId{1}, 1));
  ASSERT_TRUE(db.flush());
  ASSERT_TRUE(apply_assign_identity(db.d, scattered_oid(2), LogicalId{2}, ReplicaId{2}, 2));
  ASSERT_TRUE(db.flush());
  // Each flush writes one identity, one replica and one placement log of 50, 50 and 59 bytes, so
  // two flushes leave 318.
  EXPECT_EQ(db.d.log_bytes, 2 * (50u + 50u + 59u));
  // Pending at checkpoint time: in the checkpoint through the maps.
  ASSERT_TRUE(apply_write_with_id(db.d, ReplicaId{9}));

  auto w = db.checkpoint(db.generation);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->generation, 3u);
  EXPECT_EQ(db.d.log_bytes, 0u);
  EXPECT_FALSE(fs::exists(db.dir / "IDENTITY-000002.log"));
  EXPECT_FALSE(fs::exists(db.dir / "PLACEMENT-000003.log"));
  auto ck = DirectoryCheckpoint::read(checkpoint_path(db.dir.path(), 3)).value();
  EXPECT_EQ(ck.identities.size(), 2u);
  // Two placements come from the assignments and the third from the pending write of replica 9,
  // which no log holds yet.
  EXPECT_EQ(ck.placements.size(), 3u);
  EXPECT_EQ(ck.trailer.placement_chain, db.d.log_counters.placement_chain);
  EXPECT_EQ(ck.trailer.next_placement_generation, db.d.next_placement_generation);
  EXPECT_EQ(db.d.pending_placements.size(), 1u) << "pending records still go to the next log";
}

// The trigger includes its threshold: 100 bytes of logs are due at 100 but not at 101. An empty
// directory can still be checkpointed and gives the 82-byte file.
TEST(WriteCheckpointTest, EmptyDirectoryAndTrigger) {
  StoreDirectory db;
  EXPECT_FALSE(checkpoint_due(db.d, 16 << 20));
  auto w = db.checkpoint(1);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(fs::file_size(checkpoint_path(db.dir.path(), 1)), 82u);
  db.d.log_bytes = 100;
  EXPECT_TRUE(checkpoint_due(db.d, 100));
  EXPECT_FALSE(checkpoint_due(db.d, 101));
  EXPECT_FALSE(checkpoint_due(db.d, 0)) << "0 switches the automatic checkpoint off";
}

// A checkpoint at a generation CURRENT does not name would be ignored by the
// next open, after its pruning had deleted the logs that open needs.
TEST(WriteCheckpointTest, RefusesGenerationThatCurrentDoesNotName) {
  StoreDirectory db;
  ASSERT_TRUE(apply_assign_identity(db.d, scattered_oid(1), LogicalId{1}, ReplicaId{1}, 1));
  ASSERT_TRUE(db.flush());  // generation 2 published
  auto w = db.checkpoint(3);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(),
            FormatError::invalid("checkpoint at generation 3 but CURRENT names generation 2"));
  // The refusal has to come before any file is touched: no checkpoint appears and the log of
  // generation 2 is still there.
  EXPECT_FALSE(fs::exists(checkpoint_path(db.dir.path(), 3)));
  EXPECT_TRUE(fs::exists(db.dir / "IDENTITY-000002.log"));
}

// Each park point stops the writer with the files in the state its name
// promises; removing the marker lets it finish normally.
TEST(WriteCheckpointTest, ParkPoints) {
  struct Case {
    const char* var;
    const char* point;
    bool published;  // CHECKPOINT-000002.log in place
    bool pruned;     // IDENTITY-000002.log gone
  } cases[] = {
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_CHECKPOINT_WRITE", false, false},
      {"ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_CHECKPOINT_FSYNC", false, false},
      {"ZELKOR_V2_CKP_PARK", "after_checkpoint", true, false},
      {"ZELKOR_V2_CKP_PARK", "after_prune", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    StoreDirectory db;
    ASSERT_TRUE(apply_assign_identity(db.d, scattered_oid(1), LogicalId{1}, ReplicaId{1}, 1));
    ASSERT_TRUE(db.flush());
    const fs::path target = checkpoint_path(db.dir.path(), 2);
    // The variable has to be set before the thread starts, because the writer consults it while it
    // runs.
    ScopedEnv env(c.var, c.point);
    // Starts out as an error, so a writer that never assigned its result cannot pass the check
    // after the join.
    Result<CheckpointWritten> w = common::fail(FormatError::stale("not run"));
    // The writer blocks at its park point until the marker is removed, so it needs its own thread
    // while this one inspects the files.
    std::thread t([&] { w = db.checkpoint(2); });
    const fs::path marker = db.dir / c.point;
    ASSERT_TRUE(wait_for_file(marker));
    EXPECT_EQ(read_own_file(marker, kNoReadLimit).value(), "1");
    EXPECT_EQ(fs::exists(target), c.published);
    if (!c.published) {
      // At both early points the staged file is already full length: 82 + 24 + 24 + 33 = 163 bytes
      // for one record of each kind.
      EXPECT_EQ(fs::file_size(publish_temp_path(target).value()), 82u + 24 + 24 + 33);
    }
    EXPECT_EQ(fs::exists(db.dir / "IDENTITY-000002.log"), !c.pruned);
    // Removing the marker releases the writer. The join must come before w is read, since the
    // other thread writes it.
    fs::remove(marker);
    t.join();
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(fs::exists(db.dir / "IDENTITY-000002.log"));
    EXPECT_FALSE(fs::exists(publish_temp_path(target).value()));
    EXPECT_EQ(db.d.log_bytes, 0u);
  }
}

// --------------------------------------------------------------- open --

const std::set<uint64_t> kSegments{1, 2, 3, 4};
// Stands in for the segment files: every segment has blocks 0 to 7 with 64 entries each, and an
// empty result means there is no such block.
std::optional<uint32_t> entries(uint64_t, uint32_t block) {
  return block < 8 ? std::optional<uint32_t>(64) : std::nullopt;
}

// Runs the three stages of an open in their required order: identities first, then placements
// checked against the segments, then the finish, which consumes the open state. The first error
// ends it.
Result<Directory> reopen(const fs::path& dir, uint64_t generation,
                         const DirectoryLogCounters& manifest,
                         const std::set<uint64_t>& segments = kSegments) {
  DirectoryOpen open = ZK_TRY(open_directory_identities(dir, generation, manifest));
  ZK_CHECK(open_directory_placements(open, dir, segments, entries));
  return finish_directory_open(std::move(open), dir);
}

TEST(OpenDirectoryTest, EmptyDirectoryStartsCountersAtOne) {
  TempDir dir;
  auto d = reopen(dir.path(), 1, {});
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->identities.empty());
  EXPECT_EQ(d->next_logical_id, 1u);
  EXPECT_EQ(d->next_replica_id, 1u);
  EXPECT_EQ(d->next_placement_generation, 1u);
  EXPECT_EQ(d->log_bytes, 0u);
}

TEST(OpenDirectoryTest, CountersTakeTheLargerOfCheckpointAndMaps) {
  StoreDirectory db;
  ASSERT_TRUE(apply_assign_identity(db.d, scattered_oid(1), LogicalId{41}, ReplicaId{7}, 3));
  // Set before the checkpoint so that its trailer carries 100. The maps alone would give 43, from
  // logical id 42.
  db.d.next_logical_id = 100;  // only ever raised by a checkpoint
  ASSERT_TRUE(db.flush());
  ASSERT_TRUE(db.checkpoint(db.generation));
  ASSERT_TRUE(apply_assign_identity(db.d, scattered_oid(2), LogicalId{42}, ReplicaId{900}, 4));
  ASSERT_TRUE(db.flush());
  // An orphan placement log raises the placement counter.
  write_file(placement_log_path(db.dir.path(), 9),
             PlacementLog{1, 9, {{ReplicaId{5}, Placement::dropped(70)}}}.encode());
  // Each counter is decided by a different source: 100 from the checkpoint, 901 from replica 900
  // in a later log, and 71 from generation 70 in the orphan log. The orphan raises the counter but
  // its placement is not applied, so replica 5 stays absent.
  auto d = reopen(db.dir.path(), db.generation, db.d.log_counters);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->next_logical_id, 100u);
  EXPECT_EQ(d->next_replica_id, 901u);
  EXPECT_EQ(d->next_placement_generation, 71u);
  EXPECT_FALSE(d->placements.contains(ReplicaId{5}));
}

// Each location is the first bad value of its kind or plainly absent: segment 9 is not among 1 to
// 4, block 8 follows the last block 7, and entry 64 follows the last entry 63. Placing and
// flushing accept these locations; the open is where they are refused.
TEST(OpenDirectoryTest, PlacementsOutsideTheSegmentsFailTheOpen) {
  struct Case {
    SegmentLocation loc;
    const char* error;
  } cases[] = {
      {{9, 0, 0}, "placement for replica ReplicaId(3) references segment 9 absent from the manifest"},
      {{2, 8, 0}, "placement block 8 past segment 2's blocks"},
      {{2, 1, 64}, "placement entry 64 past block 1's 64 entries"},
  };
  for (const auto& c : cases) {
    StoreDirectory db;
    ASSERT_TRUE(place_flushed_replicas(db.d, {{ReplicaId{3}, c.loc}}));
    ASSERT_TRUE(db.flush());
    auto d = reopen(db.dir.path(), db.generation, db.d.log_counters);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), FormatError::corrupt(c.error));
  }
}

TEST(OpenDirectoryTest, ConflictingLogsFailTheOpen) {
  StoreDirectory db;
  ASSERT_TRUE(apply_assign_identity(db.d, scattered_oid(1), LogicalId{1}, ReplicaId{1}, 1));
  ASSERT_TRUE(db.flush());
  Directory fresh;
  fresh.log_counters = db.d.log_counters;
  // The new directory has forgotten object 1, so it accepts a second logical id for it. Keeping
  // the log counters lets the next flush continue the same sequence of published logs, and the
  // conflict then exists just between the two files.
  db.d = std::move(fresh);
  ASSERT_TRUE(apply_assign_identity(db.d, scattered_oid(1), LogicalId{2}, ReplicaId{2}, 2));
  ASSERT_TRUE(db.flush());
  auto d = reopen(db.dir.path(), db.generation, db.d.log_counters);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message,
            fmt::format("identity directory: ObjectId {} maps to both 1 and 2", scattered_oid(1)));
}

// Random writes, flushes, compactions and checkpoints against the directory
// kept in memory: every reopen from the files must rebuild it exactly.
TEST(OpenDirectoryTest, ReopenEqualsDirectoryBuiltDirectly) {
  // Every step publishes and fsyncs files: one round by default.
  const uint64_t rounds = std::max<uint64_t>(1, zelkor::testing::fuzz_iters(1000) / 1000);
  uint64_t reopens = 0, checkpoints = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    std::mt19937_64 rng(round * 7919 + 1);
    StoreDirectory db;
    // Pins accumulate for the whole round and are not released. Old logs and checkpoints therefore
    // stay on disk, and later reopens must still ignore what a newer checkpoint covers.
    PinnedFiles pinned;
    auto flush = [&] {
      std::vector<ReplicaAnchor> anchors;
      for (int k = 0, n = rng() % 4; k < n; ++k) {
        anchors.push_back({ReplicaId{1000 + rng() % 30},
                           {1 + rng() % 4, uint32_t(rng() % 8), uint32_t(rng() % 64)}});
      }
      // Anchors for one replica are unique per flush.
      std::sort(anchors.begin(), anchors.end(),
                [](auto& a, auto& b) { return a.replica < b.replica; });
      anchors.erase(std::unique(anchors.begin(), anchors.end(),
                                [](auto& a, auto& b) { return a.replica == b.replica; }),
                    anchors.end());
      if (!place_flushed_replicas(db.d, anchors)) return;  // a refused merge ends the flush
      ASSERT_TRUE(db.flush());
      // A low threshold makes automatic checkpoints happen often, mixed with the explicit ones
      // below.
      if (checkpoint_due(db.d, 600)) {
        ASSERT_TRUE(db.checkpoint(db.generation, pinned));
        ++checkpoints;
      }
    };
    for (int step = 0; step < 120; ++step) {
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          // Assignments, writes and flush anchors all draw from replicas 1000 to 1029, so they
          // keep meeting the same records. Refusals are ignored here, because the comparison is
          // against whatever state the directory ends up in.
          uint64_t k = rng() % 30;
          // Below every generation the counter will still hand out, as for
          // any assignment written by this engine.
          (void)apply_assign_identity(db.d, scattered_oid(k), LogicalId{k + 1}, ReplicaId{1000 + k},
                                      rng() % db.d.next_placement_generation);
          break;
        }
        case 3:
        case 4: (void)apply_write_with_id(db.d, ReplicaId{1000 + rng() % 30}); break;
        case 5:
        case 6: flush(); break;
        case 7:
          // A snapshot may hold some files; pruning must leave them.
          for (const auto& e : fs::directory_iterator(db.dir.path())) {
            if (rng() % 8 == 0) pinned.insert(e.path().filename());
          }
          ASSERT_TRUE(db.checkpoint(db.generation, pinned));
          ++checkpoints;
          for (const auto& p : pinned) EXPECT_TRUE(fs::exists(db.dir / p)) << p;
          break;
        case 8: {
          std::map<ReplicaId, std::optional<SegmentLocation>> relocation;
          for (const auto& [r, p] : db.d.placements) {
            if (rng() % 3 == 0) {
              // About a third of the replicas get no new location. The others move within segments
              // 1 to 4, blocks 0 to 7 and entries 0 to 63, the range reopen() accepts.
              relocation[r] = std::nullopt;
            } else {
              relocation[r] = SegmentLocation{1 + rng() % 4, uint32_t(rng() % 8), uint32_t(rng() % 64)};
            }
          }
          auto planned = plan_relocations(db.d, relocation);
          ASSERT_TRUE(planned) << planned.error();
          // Follows the order of a flush: advance the generation, publish the relocations, then
          // let CURRENT name them.
          ++db.generation;
          ASSERT_TRUE(publish_relocations(*opened(db.dir.path()), db.generation, db.d, *planned));
          publish_current(db.dir.path(), db.generation);
          break;
        }
        default: {
          flush();
          // The flush may have been refused, leaving records that no file holds yet. A reopen
          // would then differ from memory for a good reason.
          if (!db.d.pending_identities.empty() || !db.d.pending_replicas.empty() ||
              !db.d.pending_placements.empty()) {
            break;  // the log would still hold these; reopen only what files hold
          }
          auto d = reopen(db.dir.path(), db.generation, db.d.log_counters);
          ASSERT_TRUE(d) << d.error();
          ++reopens;
          EXPECT_EQ(d->identities, db.d.identities);
          EXPECT_EQ(d->replicas, db.d.replicas);
          EXPECT_EQ(d->placements, db.d.placements);
          EXPECT_EQ(d->log_counters, db.d.log_counters);
          // The reopened value comes from the files on disk and the one in memory from running
          // updates, so this checks the bookkeeping across flushes, relocations and pruning.
          EXPECT_EQ(d->log_bytes, db.d.log_bytes);
          EXPECT_GT(d->next_placement_generation, max_placement_generation(db.d.placements));
          // Later steps continue from the reopened directory, so a field restored wrongly but not
          // compared here can still surface in a later step.
          db.d = std::move(*d);
          break;
        }
      }
      // A fatal assertion inside the flush lambda or publish_current leaves that function alone,
      // so the loop has to stop here itself.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Guards against an empty pass: if the random steps never reached a reopen or a checkpoint,
  // nothing would have been compared.
  EXPECT_GT(reopens, 0u);
  EXPECT_GT(checkpoints, 0u);
  RecordProperty("reopens", static_cast<int>(reopens));
  RecordProperty("checkpoints", static_cast<int>(checkpoints));
  std::printf("model: %llu rounds, %llu reopens, %llu checkpoints\n", (unsigned long long)rounds,
              (unsigned long long)reopens, (unsigned long long)checkpoints);
}

}  // namespace
}  // namespace zelkor::storage
