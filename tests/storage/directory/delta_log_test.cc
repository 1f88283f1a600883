/*
 * Checks the three directory delta logs (identity, replica and placement) from single bytes up to
 * whole publications. The codec tests encode a small log, damage it and compare the exact error,
 * so the byte offsets they use depend on the shared frame of header, records and trailing
 * checksum. The load tests write such logs into a temporary directory and read them back by file
 * name and generation. The publication tests drive a Directory, whose pending lists feed the log
 * files and whose counters and byte total must match what was written. A seeded fuzz loop then
 * runs all three decoders on mutated logs.
 */
#include "storage/directory/delta_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "storage/file_bytes.h"
#include "storage/fuzz_iters.h"
#include "storage/identity_directory.h"
#include "storage/numbered_oid.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::TempDir;

// Record i maps the i-th numbered id to logical id 100 + i, so n = 2 gives 100 and 101. With n = 0
// the log is valid but has no records.
IdentityLog identity_log(uint64_t generation, int n) {
  IdentityLog log;
  log.generation = generation;
  for (int i = 0; i < n; ++i) log.records.push_back({numbered_oid(0xa5, i), LogicalId{100u + i}});
  return log;
}

// Covers all three placement variants and names replica 1 twice, at generations 5 and 8. A round
// trip must therefore keep duplicates and their order instead of merging them. The log's own
// generation is independent of the generations inside its records.
PlacementLog placement_log(uint64_t generation) {
  PlacementLog log;
  log.generation = generation;
  log.records = {{ReplicaId{1}, Placement::unlocated(5)},
                 {ReplicaId{2}, Placement::in_segment({7, 3, 9}, 6)},
                 {ReplicaId{1}, Placement::dropped(8)}};
  return log;
}

Bytes read_file(const fs::path& p) { return read_own_file(p, kNoReadLimit).value(); }

// Fixes the encoded sizes: a frame of 26 bytes plus 24 for each identity or replica record and 33
// for each placement record. Five identity records thus take 26 + 120 = 146 bytes.
TEST(DeltaLogCodecTest, RoundTripsAndSizes) {
  for (int n : {0, 1, 5}) {
    IdentityLog id = identity_log(3, n);
    Bytes b = id.encode();
    EXPECT_EQ(b.size(), 26u + 24u * n);
    EXPECT_EQ(b.substr(0, 4), "ZLID");
    EXPECT_EQ(IdentityLog::decode(b).value(), id);
  }
  // The records are deliberately not in logical id order (4 before 2), so the equality below also
  // shows that encoding and decoding do not sort them.
  ReplicaLog rep{1, 9, {{LogicalId{4}, kLocalNode, ReplicaId{40}}, {LogicalId{2}, kLocalNode, ReplicaId{20}}}};
  Bytes rb = rep.encode();
  EXPECT_EQ(rb.size(), 26u + 48u);
  EXPECT_EQ(rb.substr(0, 4), "ZLRP");
  EXPECT_EQ(ReplicaLog::decode(rb).value(), rep);

  PlacementLog pl = placement_log(11);
  Bytes pb = pl.encode();
  EXPECT_EQ(pb.size(), 26u + 99u);
  EXPECT_EQ(pb.substr(0, 4), "ZLPL");
  EXPECT_EQ(PlacementLog::decode(pb).value(), pl);
}

// Pins the 33 bytes of one placement record: 8 for the replica, 1 tag, 8 for the segment, 4 each
// for block and entry, 8 for the generation. Integers are little-endian, so replica 0x0102 starts
// with the bytes 02 01.
TEST(DeltaLogCodecTest, PlacementRecordLayout) {
  Bytes b;
  put_placement_record(b, {ReplicaId{0x0102}, Placement::in_segment({0x0a, 0x0b, 0x0c}, 0x77)});
  ASSERT_EQ(b.size(), 33u);
  EXPECT_EQ(common::to_hex(b),
            "0201000000000000"    // replica
            "02"                  // InSegment
            "0a00000000000000"    // segment
            "0b000000" "0c000000" // block, entry
            "7700000000000000");  // generation
  // The buffer has to be emptied first because put_placement_record appends; otherwise the offsets
  // below would fall in the previous record. A dropped placement has no location, and its 16
  // location bytes are written as zeros.
  b.clear();
  put_placement_record(b, {ReplicaId{1}, Placement::dropped(2)});
  EXPECT_EQ(b.substr(8, 1), "\x03");
  EXPECT_EQ(b.substr(9, 16), Bytes(16, '\0'));
}

struct CorruptCase {
  const char* name;
  // Edits a private copy of the good log in place and may also change its length. It does not
  // renew the checksum, so each row shows which check reports the damage first.
  std::function<void(Bytes&)> damage;
  FormatError expected;
};

// The rows index into this frame: magic at 0, version at 4, generation at 6, record count at 14,
// records from 18, and the 8-byte checksum at the end, here at 66.
TEST(DeltaLogCodecTest, DamageTable) {
  // Two identity records: 26 + 48 = 74 bytes.
  const Bytes good = identity_log(4, 2).encode();
  // Magic, version and count damage is reported by name although the checksum is stale too, so
  // those checks come before the mismatch is reported. The count is held against the bytes after
  // the header, 74 - 18 = 56: three records need 72 and are refused. Setting the count's top byte
  // gives 0xff000002, which is 4278190082. A cut to 66 bytes still fits both records (48 bytes)
  // and fails only when the checksum is read.
  const CorruptCase cases[] = {
      {"magic", [](Bytes& b) { b[1] ^= 1; }, FormatError::corrupt("identity log bad magic")},
      {"version", [](Bytes& b) { b[4] = 2; },
       FormatError::unsupported("identity log format version 2 (this build: 1)")},
      {"count one too many", [](Bytes& b) { b[14] = 3; },
       FormatError::corrupt("identity log record_count 3 cannot fit in 56 remaining bytes")},
      {"huge count", [](Bytes& b) { b[17] = '\xff'; },
       FormatError::corrupt(
           "identity log record_count 4278190082 cannot fit in 56 remaining bytes")},
      {"cut before checksum", [](Bytes& b) { b.resize(66); },
       FormatError::corrupt("truncated: need 8 bytes at offset 66, 0 remain")},
      {"cut inside header", [](Bytes& b) { b.resize(3); },
       FormatError::corrupt("truncated: need 4 bytes at offset 0, 3 remain")},
      {"cut inside count", [](Bytes& b) { b.resize(16); },
       FormatError::corrupt("truncated: need 4 bytes at offset 14, 2 remain")},
      {"extra byte", [](Bytes& b) { b.push_back('\0'); },
       FormatError::corrupt("identity log trailing bytes")},
      {"record flip", [](Bytes& b) { b[30] ^= 0x40; },
       FormatError::corrupt("identity log checksum mismatch")},
      {"generation flip", [](Bytes& b) { b[6] ^= 0x01; },
       FormatError::corrupt("identity log checksum mismatch")},
      {"checksum flip", [](Bytes& b) { b[70] ^= 0x01; },
       FormatError::corrupt("identity log checksum mismatch")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.damage(b);
    auto r = IdentityLog::decode(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

// The log is 26 + 3 * 33 = 125 bytes, so this tries 125 proper prefixes and 1000 single-bit flips.
// Some flips hit location bytes of unlocated or dropped records, which the decoder does not
// inspect; only the checksum can refuse those.
TEST(DeltaLogCodecTest, EveryPrefixAndEverySingleBitFlipIsRefused) {
  const Bytes good = placement_log(2).encode();
  for (size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(PlacementLog::decode(BytesView(good).substr(0, len))) << len;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes b = good;
      b[i] ^= static_cast<char>(1 << bit);
      EXPECT_FALSE(PlacementLog::decode(b)) << i << ":" << bit;
    }
  }
}

// An unknown tag is reported as unsupported even though the edit also broke the checksum, so the
// tag error takes precedence over a mismatch.
TEST(DeltaLogCodecTest, PlacementTags) {
  Bytes b = placement_log(2).encode();
  b[18 + 8] = 4;  // first record's tag
  auto r = PlacementLog::decode(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FormatError::unsupported("placement variant byte 4"));

  // Location bytes of Unlocated and Dropped are not inspected.
  b = placement_log(2).encode();
  b[18 + 9] = 0x55;
  // Without a renewed checksum the changed byte would be refused as a mismatch, and the test could
  // not show that the location byte itself is ignored.
  reseal(b);
  auto ok = PlacementLog::decode(b);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->records[0].placement, Placement::unlocated(5));
}

// The logs share one frame, so the magic is what keeps one kind from being read as another, and
// each kind must put its own name into the error text.
TEST(DeltaLogCodecTest, ReplicaAndPlacementUseTheirOwnWords) {
  Bytes r = ReplicaLog{1, 1, {}}.encode();
  r.push_back('x');
  EXPECT_EQ(ReplicaLog::decode(r).error().message, "replica log trailing bytes");
  Bytes p = PlacementLog{1, 1, {}}.encode();
  p[0] = 'Q';
  EXPECT_EQ(PlacementLog::decode(p).error().message, "placement log bad magic");
  // A replica log is not an identity log.
  EXPECT_EQ(IdentityLog::decode(ReplicaLog{1, 1, {}}.encode()).error().message,
            "identity log bad magic");
}

// Zero padding carries no meaning, and one leading plus sign is accepted. The largest 64-bit value
// parses, while one more overflows to no generation instead of wrapping to 0. Temporary names must
// not match, or a half-written file could be taken for a log.
TEST(DeltaLogNameTest, ParsesGenerations) {
  struct Case {
    const char* name;
    std::optional<uint64_t> generation;
  } cases[] = {
      {"IDENTITY-7.log", 7},
      {"IDENTITY-000007.log", 7},
      {"IDENTITY-+7.log", 7},
      {"IDENTITY-18446744073709551615.log", UINT64_MAX},
      {"IDENTITY-18446744073709551616.log", std::nullopt},
      {"IDENTITY-.log", std::nullopt},
      {"IDENTITY-+.log", std::nullopt},
      {"IDENTITY--7.log", std::nullopt},
      {"IDENTITY-++7.log", std::nullopt},
      {"IDENTITY- 7.log", std::nullopt},
      {"IDENTITY-7.log.tmp", std::nullopt},
      {".IDENTITY-000007.log.tmp.123", std::nullopt},
      {"identity-7.log", std::nullopt},
      {"IDENTITY-7a.log", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_generation(c.name, "IDENTITY-"), c.generation) << c.name;
  }
  EXPECT_EQ(placement_log_generation("PLACEMENT-000012.log"), 12u);
  EXPECT_EQ(placement_log_generation("IDENTITY-000012.log"), std::nullopt);
  EXPECT_EQ(any_log_generation("REPLICA-3.log"), (std::pair{LogFamily::Replica, uint64_t{3}}));
  // Generations are padded to at least six digits and longer ones are not cut: 5 becomes 000005,
  // while 1234567 stays as it is.
  EXPECT_EQ(log_path("/d", LogFamily::Identity, 5), fs::path("/d/IDENTITY-000005.log"));
  EXPECT_EQ(placement_log_path("/d", 1234567), fs::path("/d/PLACEMENT-1234567.log"));
}

// The files are written out of order on purpose. With current generation 6 the loader returns 2, 4
// and 6 in ascending order, and 9 is an orphan because it lies above the current one.
TEST(DeltaLogLoadTest, LoadsUpToCurrentInOrderAndReportsOrphans) {
  TempDir dir;
  for (uint64_t g : {4, 2, 9, 6}) {
    write_file(log_path(dir.path(), LogFamily::Identity, g), identity_log(g, 1).encode());
  }
  // The name matches the prefix and suffix but holds no number, so the file is passed over and its
  // unreadable content does not fail the load.
  write_file(dir / "IDENTITY-x.log", "not a log");
  auto logs = load_identity_logs(dir.path(), 6);
  ASSERT_TRUE(logs) << logs.error();
  ASSERT_EQ(logs->size(), 3u);
  EXPECT_EQ((*logs)[0].generation, 2u);
  EXPECT_EQ((*logs)[2].generation, 6u);
  EXPECT_EQ(orphan_logs(dir.path(), 6, "IDENTITY-"), std::vector<uint64_t>{9});
  EXPECT_TRUE(orphan_logs(dir.path(), 6, "REPLICA-").empty());
  // A directory that does not exist has no orphans. Loading logs from one is an error instead, as
  // the next test shows.
  EXPECT_TRUE(orphan_logs(dir / "nope", 6, "IDENTITY-").empty());
}

TEST(DeltaLogLoadTest, FailuresNameTheFile) {
  TempDir dir;
  // Named for 5, says 4.
  write_file(dir / "IDENTITY-000005.log", identity_log(4, 1).encode());
  // The log decodes without error; it is refused because the generation in its header differs from
  // the one in its name.
  auto r = load_identity_logs(dir.path(), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FormatError::corrupt("IDENTITY-000005.log carries generation 4"));

  // With no records the checksum fills bytes 18 to 25, so the flip at 20 damages the checksum
  // itself.
  Bytes bad = ReplicaLog{1, 3, {}}.encode();
  bad[20] ^= 1;
  write_file(dir / "REPLICA-3.log", bad);
  auto rr = load_replica_logs(dir.path(), 5);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error(), FormatError::corrupt("replica log checksum mismatch"));  // the decoder's text

  auto missing = load_placement_logs(dir / "absent", 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FormatError::Kind::Io);
  EXPECT_TRUE(missing.error().message.starts_with("read placement logs in ")) << missing.error();
}

// Listing orphans goes by file name alone, while finding their highest placement generation needs
// their records. File 7 therefore appears in the list but adds nothing to the maximum.
TEST(DeltaLogLoadTest, OrphanPlacementGenerationsSkipUndecodableFiles) {
  TempDir dir;
  write_file(placement_log_path(dir.path(), 5), placement_log(5).encode());  // not an orphan
  PlacementLog orphan{1, 6, {{ReplicaId{3}, Placement::in_segment({1, 0, 0}, 41)},
                             {ReplicaId{4}, Placement::dropped(17)}}};
  write_file(placement_log_path(dir.path(), 6), orphan.encode());
  write_file(placement_log_path(dir.path(), 7), "garbage");
  EXPECT_EQ(orphan_placement_logs(dir.path(), 5), (std::vector<uint64_t>{6, 7}));
  // The result is the highest generation among the records, max(41, 17) = 41, and not the file
  // generation 6 or 7. File 5 is not above the current generation and does not count.
  EXPECT_EQ(orphan_placement_max_generation(dir.path(), 5), 41u);
  // Nothing lies above generation 7, and the maximum over no orphans is 0.
  EXPECT_EQ(orphan_placement_max_generation(dir.path(), 7), 0u);
}

// A family's chain folds in each published generation in order, starting from 0, and its floor is
// the latest one. The families are independent, so the identity chain stays 0 here.
TEST(DeltaLogCountersTest, ChainsFollowPublications) {
  DirectoryLogCounters c;
  for (uint64_t g : {1, 2, 3}) c.record_publication(LogFamily::Replica, g);
  EXPECT_EQ(c.replica_floor, 3u);
  EXPECT_EQ(c.replica_chain, advance_chain(advance_chain(advance_chain(0, 1), 2), 3));
  EXPECT_EQ(c.identity_chain, 0u);
  // Republishing generation 3 replaces the file; the chain still covers it once.
  c.record_publication(LogFamily::Replica, 3);
  EXPECT_EQ(c.replica_chain, advance_chain(advance_chain(advance_chain(0, 1), 2), 3));
}

// ------------------------------------------------------- flush publication --

TEST(FlushLogsTest, OnlyKindsWithPendingRecordsArePublished) {
  TempDir dir;
  Directory d;
  // The new directory hands out placement generation 1, which the record carries. The 3 passed to
  // the publication below is the log's generation, a separate number.
  ASSERT_TRUE(place_flushed_replicas(d, {{ReplicaId{2}, {1, 0, 0}}}));
  ASSERT_TRUE(publish_flush_logs(*file_system().open_directory(dir.path()).value(), 3, d));
  EXPECT_FALSE(fs::exists(dir / "IDENTITY-000003.log"));
  EXPECT_FALSE(fs::exists(dir / "REPLICA-000003.log"));
  auto log = PlacementLog::decode(read_file(dir / "PLACEMENT-000003.log"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->records, (std::vector<PlacementRecord>{
                              {ReplicaId{2}, Placement::in_segment({1, 0, 0}, 1)}}));
  EXPECT_TRUE(d.pending_placements.empty());
  // The byte total grows by the full file size, frame included: 26 + 33 = 59.
  EXPECT_EQ(d.log_bytes, 26u + 33u);
  DirectoryLogCounters expect;
  expect.record_publication(LogFamily::Placement, 3);
  EXPECT_EQ(d.log_counters, expect);
}

// A publication that fails must not lose the records it took: the write-
// ahead log is cut by the next successful flush, so they would be in no file.
TEST(FlushLogsTest, FailedPublicationKeepsUnpublishedRecordsPending) {
  TempDir dir;
  Directory d;
  ASSERT_TRUE(apply_assign_identity(d, numbered_oid(0xa5, 1), LogicalId{1}, ReplicaId{10}, 1));
  ASSERT_TRUE(apply_write_with_id(d, ReplicaId{11}));
  // The replica log cannot be renamed over a directory.
  fs::create_directory(dir / "REPLICA-000004.log");
  // The identity log is published before the replica log fails, and the placement records stay
  // pending as well. So a failure can leave some kinds published and others not, and each kind's
  // pending list and floor must be updated on its own.
  auto st = publish_flush_logs(*file_system().open_directory(dir.path()).value(), 4, d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, FormatError::Kind::Io);
  EXPECT_TRUE(fs::exists(dir / "IDENTITY-000004.log"));
  EXPECT_TRUE(d.pending_identities.empty()) << "published, so not pending any more";
  EXPECT_EQ(d.log_counters.identity_floor, 4u);
  EXPECT_EQ(d.log_counters.replica_floor, 0u);
  EXPECT_EQ(d.pending_replicas.size(), 1u);
  // One record comes from the identity assignment and one from the write with an id.
  EXPECT_EQ(d.pending_placements.size(), 2u);

  // The next flush, at the next generation, writes them.
  ASSERT_TRUE(publish_flush_logs(*file_system().open_directory(dir.path()).value(), 5, d));
  EXPECT_EQ(ReplicaLog::decode(read_file(dir / "REPLICA-000005.log"))->records.size(), 1u);
  EXPECT_EQ(PlacementLog::decode(read_file(dir / "PLACEMENT-000005.log"))->records.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "IDENTITY-000005.log"));
}

// A log left at the flush's generation by a process that stopped before
// publishing CURRENT would otherwise be adopted as published at the next
// open (wrong placements, or a failed coverage check).
TEST(FlushLogsTest, RemovesOrphansOfKindsItDoesNotWrite) {
  TempDir dir;
  write_file(placement_log_path(dir.path(), 6), placement_log(6).encode());
  write_file(dir / "IDENTITY-000006.log", identity_log(6, 1).encode());
  Directory d;
  ASSERT_TRUE(apply_assign_identity(d, numbered_oid(0xa5, 1), LogicalId{1}, ReplicaId{10}, 1));
  // Emptying the list makes placement a kind this flush does not write, so the stale placement log
  // at generation 6 has to be removed, not replaced. The stale identity log is overwritten with
  // the pending record.
  d.pending_placements.clear();
  ASSERT_TRUE(publish_flush_logs(*file_system().open_directory(dir.path()).value(), 6, d));
  EXPECT_FALSE(fs::exists(placement_log_path(dir.path(), 6)));
  EXPECT_EQ(IdentityLog::decode(read_file(dir / "IDENTITY-000006.log"))->records,
            (std::vector<IdentityRecord>{{numbered_oid(0xa5, 1), LogicalId{1}}}));

  // But never a log this process published at that generation itself.
  Directory again = d;
  // The copy was taken after the first publication, so it has no identities left to write but
  // still carries the counters that record generation 6 as published. The file must survive
  // although this call does not write it.
  ASSERT_TRUE(publish_flush_logs(*file_system().open_directory(dir.path()).value(), 6, again));
  EXPECT_TRUE(fs::exists(dir / "IDENTITY-000006.log"));
}

// Planning only produces the records; publishing writes them to the log and applies them to the
// directory. The move draws generation 4, which is newer than the stored 3 and so replaces it.
TEST(CompactionLogsTest, PublishesRelocationsThenMerges) {
  TempDir dir;
  Directory d;
  d.placements = {{ReplicaId{1}, Placement::in_segment({1, 0, 0}, 3)}};
  d.next_placement_generation = 4;
  auto planned = plan_relocations(d, {{ReplicaId{1}, SegmentLocation{5, 2, 1}}});
  ASSERT_TRUE(planned);
  ASSERT_TRUE(publish_relocations(*file_system().open_directory(dir.path()).value(), 8, d, *planned));
  EXPECT_EQ(d.placements.at(ReplicaId{1}), Placement::in_segment({5, 2, 1}, 4));
  EXPECT_EQ(PlacementLog::decode(read_file(placement_log_path(dir.path(), 8)))->records, *planned);
  EXPECT_EQ(d.log_counters.placement_floor, 8u);
  EXPECT_EQ(d.log_bytes, 26u + 33u);
}

// ------------------------------------------------------------------ fuzz --

template <class Log>
void fuzz_decoder(const std::vector<Bytes>& seeds, uint64_t iters, std::mt19937_64& rng) {
  // Each round damages a copy of a random seed log and decodes it. Refusal is always acceptable;
  // an accepted log must also pass the size check at the end.
  for (uint64_t i = 0; i < iters; ++i) {
    Bytes b = seeds[rng() % seeds.size()];
    switch (rng() % 4) {
      case 0:  // flip bytes
        for (int k = 0, n = 1 + rng() % 4; k < n && !b.empty(); ++k) b[rng() % b.size()] ^= rng();
        break;
      case 1:  // cut
        b.resize(rng() % (b.size() + 1));
        break;
      case 2:  // damage, then make the checksum agree so deeper checks run
        // The last 8 bytes are the checksum, which reseal rewrites, so damage there would be
        // undone. The size test also keeps the modulus above zero, and XOR with a value from 1 to
        // 255 is certain to change the byte.
        if (b.size() > 8) {
          b[rng() % (b.size() - 8)] ^= static_cast<char>(1 + rng() % 255);
          reseal(b);
        }
        break;
      default:  // counts: set the count field to something random
        // The count occupies bytes 14 to 17, so a shorter buffer has no complete field to
        // overwrite. Resealing only half the time sends wrong counts through with both a stale and
        // a matching checksum.
        if (b.size() >= 18) {
          uint32_t n = static_cast<uint32_t>(rng() >> (rng() % 32));
          std::memcpy(b.data() + 14, &n, 4);
          if (rng() % 2) reseal(b);
        }
        break;
    }
    auto r = Log::decode(b);
    // Only sizes are compared, because ignored location bytes may differ from the zeros that
    // encoding writes. Equal size still shows that the decoder accounted for every input byte.
    if (r) {
      EXPECT_EQ(r->encode().size(), b.size());
    }
  }
}

TEST(DeltaLogFuzzTest, DecodersRefuseOrAcceptWithoutOverreading) {
  // The fixed seed makes a run repeatable. All three calls advance the same generator, so changing
  // the iteration count or the order of the calls also changes the inputs of the later decoders.
  std::mt19937_64 rng(0x5eed);
  const uint64_t iters = zelkor::testing::fuzz_iters(3000);
  fuzz_decoder<IdentityLog>({identity_log(1, 0).encode(), identity_log(2, 3).encode()}, iters, rng);
  fuzz_decoder<ReplicaLog>(
      {ReplicaLog{1, 5, {{LogicalId{1}, kLocalNode, ReplicaId{2}}}}.encode()}, iters, rng);
  fuzz_decoder<PlacementLog>({placement_log(3).encode(), PlacementLog{1, 1, {}}.encode()}, iters,
                             rng);
}

}  // namespace
}  // namespace zelkor::storage
