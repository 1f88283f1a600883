#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "storage/fault_file_system.h"
#include "storage/segment/builder.h"
#include "storage/segment/reader.h"
#include "storage/segment/test_helpers.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

using testing::del;
using testing::kPlain;
using testing::kReplica;
using testing::layout_of;
using testing::put;
using testing::read_file;

// One decoded entry header of a block payload: where it starts and how it
// stores its key.
struct RawEntry {
  size_t offset;
  uint16_t shared;
  std::string suffix;
};

struct RawBlock {
  uint16_t version;
  std::vector<uint32_t> restarts;
  std::vector<uint32_t> dense;
  std::vector<RawEntry> entries;
};

RawBlock parse_block(const std::string& block, bool replica_field) {
  RawBlock rb;
  rb.version = static_cast<uint16_t>(static_cast<uint8_t>(block[4]) | static_cast<uint8_t>(block[5]) << 8);
  const uint32_t count = common::get_u32_le(block.data() + 8);
  std::string_view p = std::string_view(block).substr(kBlockHeaderLen);
  common::ByteReader r(p);
  if (rb.version >= 2) {
    r.u16_le();
    uint32_t n = *r.u32_le();
    for (uint32_t i = 0; i < n; ++i) rb.restarts.push_back(*r.u32_le());
    if (rb.version == 4) {
      uint32_t d = *r.u32_le();
      for (uint32_t i = 0; i < d; ++i) rb.dense.push_back(*r.u32_le());
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    RawEntry e{r.position(), *r.u16_le(), ""};
    e.suffix = std::string(*r.bytes(*r.u16_le()));
    r.skip(*r.u32_le());
    r.skip(9 + (replica_field ? 8 : 0));
    rb.entries.push_back(e);
  }
  EXPECT_TRUE(r.at_end());
  return rb;
}

std::shared_ptr<SegmentReader> open_ok(const std::filesystem::path& p) {
  auto r = SegmentReader::open(p);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : nullptr;
}

// Small segments of every block version whose exact bytes are pinned: any
// change to the writer that alters a file, however slightly, fails here.
// The entries cover prefix sharing, a delete, a run of one key's versions
// long enough for a restart to move back to its start, replica ids and
// several blocks.
std::vector<SegmentEntry> pinned_entries(bool replicas) {
  std::vector<SegmentEntry> out;
  for (int i = 0; i < 12; ++i) {
    const std::string key = fmt::format("key{:02}", i);
    if (i == 5) {
      out.push_back(del(key, 200));
      continue;
    }
    if (i == 7) {
      for (int s = 40; s >= 21; --s) {
        out.push_back(put(key, fmt::format("v{}", s), static_cast<uint64_t>(s), replicas && s % 3 == 0 ? 3 : 0));
      }
      continue;
    }
    out.push_back(put(key, std::string(static_cast<size_t>(i), 'x'), static_cast<uint64_t>(100 + i),
                      replicas && i % 4 == 1 ? static_cast<uint64_t>(i) : 0));
  }
  return out;
}

TEST(SegmentBuilder, PinnedFilesKeepTheirExactBytes) {
  zelkor::testing::TempDir dir;
  struct Case {
    const char* name;
    SegmentBuilderOptions options;
    bool replicas;
    size_t length;
    const char* sha256;
  };
  const std::vector<Case> cases = {
      {"entries only", SegmentBuilderOptions{kDefaultTargetBlockSize, false, false, false}, false, 893,
       "495905ddb02f24642ab42270e3afb3200a6b6b7e031ba90c5bb0576dc7bd38ad"},
      {"restart tables, small blocks", SegmentBuilderOptions{200, true, false, false}, false, 1109,
       "2671f9d8b6009e1d7ecb4a47a550a34c028c99160c9024f59d92acbece37382b"},
      {"replica ids", SegmentBuilderOptions{kDefaultTargetBlockSize, true, true, false}, true, 1164,
       "97c17b41bb75c683289cdf0d00d09ed193969b61b3aa4bc5d04165ba4d0c25e5"},
      {"dense tables, small blocks", SegmentBuilderOptions{160, true, true, true}, true, 1618,
       "7f97c12531f0a1839081d3e6ab9202b94d21d5babde2b5f02dd1fac2e4d7721f"},
  };
  for (const auto& c : cases) {
    auto path = dir / "SEGMENT-000001.seg";
    std::filesystem::remove(path);
    auto pub = testing::build_segment(c.options, path, pinned_entries(c.replicas));
    ASSERT_TRUE(pub.has_value()) << c.name << ": " << pub.error();
    const std::string file = read_file(path);
    const common::Digest d = common::sha256(file);
    EXPECT_EQ(file.size(), c.length) << c.name;
    EXPECT_EQ(common::to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), c.sha256)
        << c.name;
    EXPECT_EQ(pub->anchors.size(), c.replicas ? 3u : 0u) << c.name;
  }
}

TEST(SegmentBuilder, RefusesBadInputBeforeWritingAnything) {
  zelkor::testing::TempDir dir;
  const std::string long_key(65536, 'k');
  struct Case {
    const char* name;
    SegmentBuilderOptions options;
    std::vector<SegmentEntry> entries;
    std::string message;
  };
  SegmentBuilderOptions zero_target = kPlain;
  zero_target.target_block_size = 0;
  const std::vector<Case> cases = {
      {"zero target", zero_target, {put("a", "1", 1)}, "target block size must be > 0"},
      {"empty", kPlain, {}, "cannot publish an empty segment"},
      {"key too long", kPlain, {put("a", "", 2), put(long_key, "", 1)},
       "key length 65536 exceeds the 65535 byte format limit"},
      // The whole list is checked for duplicates before the order.
      {"duplicate after disorder", kPlain, {put("b", "", 1), put("a", "", 1), put("c", "", 4), put("c", "", 4)},
       "duplicate (key, seq) pair"},
      {"keys descending", kPlain, {put("b", "", 1), put("a", "", 2)},
       "entries not in publish order (key asc, seq desc within key)"},
      {"seq ascending in key", kPlain, {put("a", "", 1), put("a", "", 2)},
       "entries not in publish order (key asc, seq desc within key)"},
      // Blocks without the replica field would turn these into plain versions.
      {"replica id without replica ids", kPlain, {put("a", "", 2), put("b", "", 1, 7)},
       "entry with replica id 7 in a segment written without replica ids"},
      {"replica id without restarts", SegmentBuilderOptions{kDefaultTargetBlockSize, false, true, true},
       {put("a", "", 2, 5)}, "entry with replica id 5 in a segment written without replica ids"},
  };
  for (const auto& c : cases) {
    auto path = dir / "SEGMENT-000001.seg";
    auto r = testing::build_segment(c.options, path, c.entries);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), FormatError::invalid(c.message)) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name;
  }
}

// A block header stores its payload length in 32 bits: a value that fits
// its own length field but not, with the entry around it, the block's must
// be refused rather than written with a wrapped length. The value lies in
// reserved but untouched memory; the check comes before any byte is read.
TEST(SegmentBuilder, RefusesABlockLongerThanItsLengthField) {
  zelkor::testing::TempDir dir;
  const size_t len = size_t{0xFFFFFFFF} - 30;
  void* mem = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const SegmentEntryView huge{"k", BytesView(static_cast<const char*>(mem), len), 1, 0, kEntryPut};
  auto path = dir / "SEGMENT-000001.seg";
  SegmentBuilder builder(kPlain, path);
  builder.add(huge);
  auto r = builder.finish();
  ::munmap(mem, len);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FormatError::invalid("data block 0 would exceed the format's u32 payload length"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SegmentBuilder, AcceptsTheLongestKeyAndRoundTripsHeaderFields) {
  zelkor::testing::TempDir dir;
  const std::string longest(65535, 'z');
  auto path = segment_path(dir.path(), 7);
  EXPECT_EQ(path.filename(), "SEGMENT-000007.seg");
  auto pub = testing::build_segment(kPlain, path, {put("", "empty key", 5), del("m", 9), put(longest, "v", 3)});
  ASSERT_TRUE(pub.has_value()) << pub.error();
  const std::string file = read_file(path);
  EXPECT_EQ(pub->file_len, file.size());
  EXPECT_EQ(pub->file_checksum, common::checksum64(file));
  EXPECT_TRUE(pub->anchors.empty());

  auto r = open_ok(path);
  EXPECT_EQ(r->min_key(), "");
  EXPECT_EQ(r->max_key(), longest);
  EXPECT_EQ(r->seq_lo(), 3u);
  EXPECT_EQ(r->seq_hi(), 9u);
  EXPECT_EQ(r->entry_count(), 3u);
  EXPECT_EQ(r->get(longest).value(), put(longest, "v", 3));
  EXPECT_EQ(r->get("").value(), put("", "empty key", 5));
  // A segment may hold deletes: they come back as such.
  EXPECT_EQ(r->get("m").value(), del("m", 9));
  // The bloom payload is u32 m followed by ceil(10n/8) bytes.
  const auto l = layout_of(file);
  EXPECT_EQ(l.bloom().payload_len, 4u + (10 * 3 + 7) / 8);
  EXPECT_EQ(r->bloom_bits(), 30u);
}

TEST(SegmentBuilder, CutsBlocksAtTheTarget) {
  zelkor::testing::TempDir dir;
  // One-byte distinct keys never share a prefix, so each entry encodes to
  // 17 + 1 + 82 = 100 bytes: 163 fit under 16384, the 164th starts a block.
  std::vector<SegmentEntry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back(put(std::string(1, static_cast<char>(i)), std::string(82, 'v'), 1));
  auto path = dir / "a.seg";
  ASSERT_TRUE(testing::build_segment(kPlain, path, entries));
  auto r = open_ok(path);
  ASSERT_EQ(r->data_block_count(), 2u);
  EXPECT_EQ(r->block_entries(0)->size(), 163u);
  EXPECT_EQ(r->block_entries(1)->size(), 37u);

  // An entry larger than the target sits alone; no block is ever empty.
  SegmentBuilderOptions small = kPlain;
  small.target_block_size = 64;
  auto path2 = dir / "b.seg";
  ASSERT_TRUE(testing::build_segment(small, path2, {put("a", "x", 1), put("b", std::string(500, 'y'), 1), put("c", "z", 1)}));
  auto r2 = open_ok(path2);
  ASSERT_EQ(r2->data_block_count(), 3u);
  for (uint32_t b = 0; b < 3; ++b) EXPECT_EQ(r2->block_entries(b)->size(), 1u);
}

TEST(SegmentBuilder, ManyVersionsOfOneKeyShareOneRestart) {
  zelkor::testing::TempDir dir;
  std::vector<SegmentEntry> entries;
  for (int i = 40; i >= 1; --i) entries.push_back(put("thekey", "v", static_cast<uint64_t>(i), 0));
  auto path = dir / "s.seg";
  ASSERT_TRUE(testing::build_segment(kReplica, path, entries));
  auto r = open_ok(path);
  ASSERT_EQ(r->data_block_count(), 1u);
  RawBlock b = parse_block(**r->block_raw(0), true);
  EXPECT_EQ(b.version, 4);
  // Table: 10 + 4*1 + 4*3 bytes; the only restart is entry 0.
  const uint32_t table = 10 + 4 + 12;
  EXPECT_EQ(b.restarts, (std::vector<uint32_t>{table}));
  EXPECT_EQ(b.dense, (std::vector<uint32_t>{static_cast<uint32_t>(b.entries[0].offset),
                                            static_cast<uint32_t>(b.entries[16].offset),
                                            static_cast<uint32_t>(b.entries[32].offset)}));
  for (size_t j = 0; j < 40; ++j) {
    const bool whole = j % 16 == 0;
    EXPECT_EQ(b.entries[j].shared, whole ? 0 : 6) << j;
    EXPECT_EQ(b.entries[j].suffix, whole ? "thekey" : "") << j;
  }
  EXPECT_EQ(r->get("thekey").value()->seq, 40u);
}

TEST(SegmentBuilder, RestartInsideARunMovesBackToTheRunStart) {
  zelkor::testing::TempDir dir;
  std::vector<SegmentEntry> entries;
  for (int i = 0; i < 10; ++i) entries.push_back(put("key0" + std::to_string(i), "v", 100));
  for (int s = 15; s >= 1; --s) entries.push_back(put("key10", "w", static_cast<uint64_t>(s)));
  auto path = dir / "s.seg";
  ASSERT_TRUE(testing::build_segment(kPlain, path, entries));
  auto r = open_ok(path);
  RawBlock b = parse_block(**r->block_raw(0), false);
  EXPECT_EQ(b.version, 2);
  ASSERT_EQ(b.restarts.size(), 2u);
  EXPECT_EQ(b.restarts[0], b.entries[0].offset);
  EXPECT_EQ(b.restarts[1], b.entries[10].offset);
  EXPECT_EQ(b.entries[10].shared, 0);
  EXPECT_EQ(b.entries[10].suffix, "key10");
  EXPECT_EQ(b.entries[16].shared, 0);
  EXPECT_EQ(b.entries[11].shared, 5);
  // Lookups through the moved restart find the newest version of every key.
  EXPECT_EQ(r->get("key10").value()->seq, 15u);
  EXPECT_EQ(r->get("key09").value()->value, "v");
  EXPECT_EQ(r->get("key1").value(), std::nullopt);
}

TEST(SegmentBuilder, AnchorsKeepTheNewestVersionOfEachReplica) {
  zelkor::testing::TempDir dir;
  SegmentBuilderOptions tiny = kReplica;
  tiny.target_block_size = 60;
  auto path = dir / "w.seg";
  SegmentBuilder builder(tiny, path);
  for (auto e : {put("a", "a2", 2, 7), put("a", "a1", 1), put("b", "b5", 5, 9), put("b", "b1", 3, 7),
                 put("c", "c4", 4, 7)}) {
    builder.add(std::move(e));
  }
  auto pub = builder.finish();
  ASSERT_TRUE(pub.has_value()) << pub.error();
  EXPECT_TRUE(builder.empty());
  auto r = open_ok(path);
  std::vector<SegmentEntry> all;
  auto it = r->iter();
  while (auto e = it.next().value()) all.push_back(*e);
  ASSERT_EQ(all.size(), 5u);
  // Anchors: replica 7's highest seq is c@4, replica 9's is b@5; the tiny
  // target spreads the entries over several blocks, so the positions are
  // checked against the blocks themselves.
  auto anchors = pub->anchors;
  std::sort(anchors.begin(), anchors.end(), [](auto& x, auto& y) { return x.replica < y.replica; });
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[0].replica, 7u);
  EXPECT_EQ(anchors[0].seq, 4u);
  EXPECT_EQ(anchors[1].replica, 9u);
  EXPECT_EQ(anchors[1].seq, 5u);
  for (const auto& a : anchors) {
    auto block = r->block_entries(a.block).value();
    ASSERT_LT(a.entry, block.size());
    EXPECT_EQ(block[a.entry].replica, a.replica);
    EXPECT_EQ(block[a.entry].seq, a.seq);
  }
}

TEST(SegmentBuilder, FailedRenameLeavesNoTemporaryFile) {
  zelkor::testing::TempDir dir;
  auto path = dir / "SEGMENT-000001.seg";
  std::filesystem::create_directories(path / "occupied");
  auto r = testing::build_segment(kPlain, path, {put("a", "1", 1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FormatError::Kind::Io);
  EXPECT_EQ(r.error().message.rfind("publish " + path.string() + ": ", 0), 0u) << r.error();
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "SEGMENT-000001.seg");
  }
}

// The flush truncates the log and compaction deletes its inputs once a
// segment is published, so a segment whose rename may not survive a crash
// must not count as published.
TEST(SegmentBuilder, FailedSyncsFailThePublication) {
  for (auto fault : {zelkor::testing::FsyncFault::RegularFiles, zelkor::testing::FsyncFault::Directories}) {
    zelkor::testing::TempDir dir;
    auto path = dir / "SEGMENT-000002.seg";
    Result<PublishedSegment> r = common::fail(FormatError::invalid("not run"));
    {
      zelkor::testing::FsyncFaultGuard guard(fault);
      r = testing::build_segment(kPlain, path, {put("a", "1", 1)});
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FormatError::Kind::Io);
    EXPECT_EQ(r.error().message.rfind("publish " + path.string() + ": ", 0), 0u) << r.error();
    EXPECT_FALSE(std::filesystem::exists(*publish_temp_path(path)));
  }
}

// Blocks are written by a task while later ones are still encoded. A write
// that fails there fails the publication like a failed sync: Io, and
// neither the final nor the temporary file is left.
TEST(SegmentBuilder, AFailedBlockWriteFailsThePublication) {
  for (int entries : {1, 400}) {
    SCOPED_TRACE(entries);
    zelkor::testing::TempDir dir;
    auto path = dir / "SEGMENT-000004.seg";
    SegmentBuilderOptions small_blocks = kPlain;
    small_blocks.target_block_size = 64;  // 400 entries: about 200 blocks
    std::vector<SegmentEntry> es;
    for (int i = 0; i < entries; ++i) es.push_back(put(fmt::format("key{:05}", i), "value", 1000 - i));
    const uint64_t injected = zelkor::testing::fsync_faults_injected();
    zelkor::testing::fail_next(publish_temp_path(path)->filename().string(), zelkor::testing::FileFault::ShortWrite);
    auto r = testing::build_segment(small_blocks, path, std::move(es));
    zelkor::testing::clear_file_faults();
    EXPECT_EQ(zelkor::testing::fsync_faults_injected(), injected + 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FormatError::Kind::Io);
    EXPECT_EQ(r.error().message.rfind("publish " + path.string() + ": ", 0), 0u) << r.error();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(*publish_temp_path(path)));
  }
}

TEST(SegmentBuilder, StagedPublicationParksWithTheFileSyncedButNotRenamed) {
  zelkor::testing::TempDir dir;
  auto path = dir / "SEGMENT-000003.seg";
  const auto marker = dir / "FAIL_AFTER_SEGMENT_FSYNC";
  ::setenv("ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_SEGMENT_FSYNC", 1);
  Result<PublishedSegment> result = common::fail(FormatError::invalid("not run"));
  std::jthread writer([&] {
    result = testing::build_segment(kPlain, path, {put("a", "1", 1)}, "SEGMENT");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::unsetenv("ZELKOR_V2_PLACE_PARK");
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto temp = dir / (".SEGMENT-000003.seg.tmp." + std::to_string(::getpid()));
  EXPECT_TRUE(std::filesystem::exists(temp));
  std::filesystem::remove(marker);
  writer.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->file_len, std::filesystem::file_size(path));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

}  // namespace
}  // namespace zelkor::storage
