/*
 * Damages a valid segment file in many ways and checks that each damage gives its exact error kind
 * and message. One good file is built and its layout taken once; each row of a table then edits a
 * fresh copy of the bytes, which is written out and opened. The error must come either from the
 * open or from the first read of the damaged data block, where get and scan, and mostly iteration
 * too, must agree. Resealing renews checksums after an edit, so that the check behind the checksum
 * is the one that answers. Two shorter tests cover I/O errors.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <functional>

#include "storage/segment/builder.h"
#include "storage/segment/reader.h"
#include "storage/segment/test_helpers.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

using testing::BlockAt;
using testing::Layout;
using testing::layout_of;
using testing::put_u16_at;
using testing::put_u32_at;
using testing::put_u64_at;
using testing::read_file;
using testing::reseal_block;
using testing::reseal_skeleton;
using testing::write_file;
using Kind = FormatError::Kind;

// Three data blocks of one entry each: "apple", "banana", "cherry".
std::string good_segment(const std::filesystem::path& dir) {
  SegmentBuilderOptions options;
  // Every entry takes more than 60 bytes, so each ends up in a block of its own. For "apple": two
  // u16 lengths, 5 key bytes, a u32 value length, 40 value bytes, 8 of sequence number and 1 of
  // kind make 62. The cases below count on "banana" being alone in block 1.
  options.target_block_size = 60;
  std::vector<SegmentEntry> entries;
  for (const char* k : {"apple", "banana", "cherry"}) entries.push_back(SegmentEntry{k, std::string(40, k[0]), 3, 0, kEntryPut});
  auto path = dir / "good.seg";
  // EXPECT, since gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(testing::build_segment(options, path, entries).has_value());
  return read_file(path);
}

// One row of the table. The damage edits a copy of the good file in place, guided by the good
// file's layout; the other fields say which error must follow and from which calls. The two flags
// have defaults and come last, so rows that fail at the open leave them out.
struct Case {
  const char* name;
  std::function<void(std::string&, const Layout&)> damage;
  Kind kind;
  // The expected message, exactly, from the undamaged layout.
  std::function<std::string(const Layout&, size_t damaged_size)> message;
  bool at_open = true;  // else the open succeeds and get("banana") fails
  // Iteration decodes every entry and never reads the restart table, so
  // damage there is not its concern.
  bool iteration_fails = true;
};

// Wraps a fixed message, for cases whose text depends neither on the layout nor on the damaged
// size.
std::function<std::string(const Layout&, size_t)> text(std::string s) {
  return [s](const Layout&, size_t) { return s; };
}

TEST(SegmentCorruption, EveryDamageGivesItsErrorNamingTheFile) {
  zelkor::testing::TempDir dir;
  const std::string good = good_segment(dir.path());
  const Layout g = layout_of(good);
  // Three data blocks, the index and the bloom block. The positions taken next rely on this count.
  ASSERT_EQ(g.blocks.size(), 5u);
  const BlockAt d1 = g.data(1), d2 = g.data(2), ix = g.index(), bl = g.bloom();
  // The header ends in three u64 fields: seq_lo, seq_hi and the checksum. In this 54-byte header
  // they start at 30, 38 and 46.
  const size_t seq_at = g.header_len - 24;

  const std::vector<Case> cases = {
      // Header.
      {"header magic", [](auto& f, auto&) { f[0] = 'X'; }, Kind::Corrupt, text("segment bad magic")},
      {"header version damaged", [](auto& f, auto&) { put_u16_at(f, 4, 2); }, Kind::Corrupt,
       text("segment version 2 damaged")},
      {"header version of a newer build",
       [](auto& f, auto&) {
         put_u16_at(f, 4, 2);
         // The checksum covers the 46 bytes before it. Once it is valid again, version 2 counts as
         // a real newer format and gives Unsupported; the case above leaves it stale, so the same
         // version counts as damage.
         put_u64_at(f, 46, common::checksum64(std::string_view(f).substr(0, 46)));
       },
       Kind::Unsupported, text("segment format version 2 (this build: 1)")},
      {"header key byte", [](auto& f, auto&) { f[22] ^= 1; }, Kind::Corrupt, text("segment header checksum mismatch")},
      {"header key length beyond the file", [](auto& f, auto&) { put_u32_at(f, 18, 0xFFFFFFF0u); }, Kind::Corrupt,
       [](auto&, size_t size) { return fmt::format("truncated: need {} bytes at offset 22, {} remain", 0xFFFFFFF4u, size - 22); }},
      {"seq range reversed",
       [seq_at](auto& f, auto& l) {
         put_u64_at(f, seq_at, 9);
         put_u64_at(f, seq_at + 8, 2);
         // Without this the open would stop at the header checksum and not reach the range check.
         reseal_skeleton(f, l);
       },
       Kind::Corrupt, text("seq_lo 9 > seq_hi 2")},
      {"header block count",
       [](auto& f, auto& l) {
         put_u32_at(f, 6, 4);
         reseal_skeleton(f, l);
       },
       Kind::Corrupt, text("header says 4 data blocks, found 3")},
      {"header and footer entry count",
       [](auto& f, auto& l) {
         put_u64_at(f, 10, 4);
         put_u64_at(f, l.footer + 6, 4);
         // The bloom block's entry count and the footer's are both checked against the header's.
         // All three are set to 4 so that they agree, which leaves the sum over the data blocks,
         // 3, as the thing that differs.
         put_u32_at(f, l.bloom().offset + 8, 4);
         reseal_skeleton(f, l);
       },
       Kind::Corrupt, text("data blocks hold 3 entries, header says 4")},
      // Block headers.
      {"data block magic", [d1](auto& f, auto&) { f[d1.offset] = 'X'; }, Kind::Corrupt, text("block bad magic")},
      {"data block compression", [d1](auto& f, auto&) { f[d1.offset + 7] = 1; }, Kind::Unsupported,
       text("block compression 1")},
      {"block kind unknown", [d1](auto& f, auto&) { f[d1.offset + 6] = 3; }, Kind::Corrupt, text("block types out of order")},
      {"bloom block marked as index", [bl](auto& f, auto&) { f[bl.offset + 6] = 1; }, Kind::Corrupt,
       text("two index blocks")},
      {"block version 0", [d1](auto& f, auto&) { put_u16_at(f, d1.offset + 4, 0); }, Kind::Corrupt, text("block version 0")},
      {"block version of a newer build",
       [d1](auto& f, auto&) {
         put_u16_at(f, d1.offset + 4, 9);
         // With a valid block checksum, 9 passes for the version of a newer build. The skeleton
         // checksum is left stale on purpose: the version is judged before it is compared.
         reseal_block(f, d1);
       },
       Kind::Unsupported, text("block version 9 (this build: data 1|2|3|4, index/bloom 1)")},
      {"block version damaged", [d1](auto& f, auto&) { put_u16_at(f, d1.offset + 4, 9); }, Kind::Corrupt,
       text("block version 9 damaged")},
      {"index block with a data version", [ix](auto& f, auto&) { put_u16_at(f, ix.offset + 4, 2); }, Kind::Corrupt,
       text("block version 2 damaged")},
      {"data block length beyond the file", [d2](auto& f, auto&) { put_u32_at(f, d2.offset + 12, 0x7FFFFFFF); },
       Kind::Corrupt,
       [d2](auto&, size_t size) {
         // 28 is the block header length. The payload would start there, and the bytes that remain
         // are counted from there to the end of the file.
         return fmt::format("truncated: need {} bytes at offset {}, {} remain", 0x7FFFFFFF, d2.offset + 28,
                            size - d2.offset - 28);
       }},
      {"data block count beyond its bytes", [d1](auto& f, auto&) { put_u32_at(f, d1.offset + 8, 1000); }, Kind::Corrupt,
       [d1](auto&, size_t) { return fmt::format("1000 entries cannot fit in {} bytes", d1.payload_len); }},
      // Index.
      {"index payload byte", [ix](auto& f, auto&) { f[ix.offset + 30] ^= 1; }, Kind::Corrupt,
       text("footer skeleton checksum mismatch")},
      {"index offset",
       [ix](auto& f, auto& l) {
         // Record 0: u16 5 "apple" u16 5 "apple" u64 offset.
         put_u64_at(f, ix.offset + kBlockHeaderLen + 14, 12345);
         // The skeleton checksum covers the index payload, so it must be renewed for the offset
         // comparison to be reached.
         reseal_skeleton(f, l);
       },
       Kind::Corrupt, [](auto& l, size_t) { return fmt::format("index says block at 12345, found at {}", l.data(0).offset); }},
      {"index count",
       [ix](auto& f, auto& l) {
         // The record's entry count follows its u64 offset: 14 + 8 = 22.
         put_u32_at(f, ix.offset + kBlockHeaderLen + 22, 2);
         reseal_skeleton(f, l);
       },
       Kind::Corrupt, text("index says 2 entries, block header says 1")},
      {"index trailing bytes",
       [ix](auto& f, auto&) {
         const size_t end = ix.offset + kBlockHeaderLen + ix.payload_len;
         f.insert(end, 1, '\0');
         // Both length fields grow with the payload, so the walk over the blocks still finds the
         // next one, and the extra byte shows up when the index records are decoded.
         put_u32_at(f, ix.offset + 12, static_cast<uint32_t>(ix.payload_len + 1));
         put_u32_at(f, ix.offset + 16, static_cast<uint32_t>(ix.payload_len + 1));
         // The insert moved everything after the index by one byte, so the layout passed in no
         // longer fits and a new one is taken.
         reseal_skeleton(f, layout_of(f));
       },
       Kind::Corrupt, text("index trailing bytes")},
      {"index block count field",
       [ix](auto& f, auto& l) {
         // This count is in the index block's own header, apart from the counts inside its
         // records.
         put_u32_at(f, ix.offset + 8, 7);
         reseal_skeleton(f, l);
       },
       Kind::Corrupt, text("index block entry count mismatch")},
      // Bloom.
      {"bloom payload byte", [bl](auto& f, auto&) { f[bl.offset + kBlockHeaderLen + 4] ^= 0x10; }, Kind::Corrupt,
       text("footer skeleton checksum mismatch")},
      {"bloom bit count",
       [bl](auto& f, auto& l) {
         // 38 bits round up to 5 bytes, while the filter holds 4, enough for 32 bits.
         put_u32_at(f, bl.offset + kBlockHeaderLen, 38);
         reseal_skeleton(f, l);
       },
       Kind::Corrupt, text("bloom: m = 38 needs 5 bit-bytes, 4 present")},
      {"bloom block count field",
       [bl](auto& f, auto& l) {
         put_u32_at(f, bl.offset + 8, 7);
         reseal_skeleton(f, l);
       },
       Kind::Corrupt, text("bloom block entry count mismatch")},
      {"bloom block missing",
       [bl](auto& f, auto&) {
         // Header and payload go together, so the blocks and footer around the gap join up and the
         // walk meets no broken block.
         f.erase(bl.offset, kBlockHeaderLen + bl.payload_len);
         reseal_skeleton(f, layout_of(f));
       },
       Kind::Corrupt, text("missing bloom block")},
      // Footer.
      {"footer magic", [](auto& f, auto& l) { f[l.footer] = 'X'; }, Kind::Corrupt,
       [](auto& l, size_t) { return fmt::format("truncated: need a block or footer at offset {}, 22 bytes remain", l.footer); }},
      {"footer version", [](auto& f, auto& l) { put_u16_at(f, l.footer + 4, 2); }, Kind::Corrupt, text("footer version")},
      {"footer entry count", [](auto& f, auto& l) { put_u64_at(f, l.footer + 6, 2); }, Kind::Corrupt,
       text("footer entry_count mismatch")},
      {"footer checksum", [](auto& f, auto& l) { f[l.footer + 20] ^= 1; }, Kind::Corrupt,
       text("footer skeleton checksum mismatch")},
      // Truncation and extension.
      {"cut to 10 bytes", [](auto& f, auto&) { f.resize(10); }, Kind::Corrupt,
       text("truncated: need 22 bytes at offset 0, 10 remain")},
      {"cut inside a data block", [d2](auto& f, auto&) { f.resize(d2.offset + kBlockHeaderLen + 5); }, Kind::Corrupt,
       [d2](auto&, size_t) { return fmt::format("truncated: need {} bytes at offset {}, 5 remain", d2.payload_len, d2.offset + 28); }},
      {"footer cut off", [](auto& f, auto& l) { f.resize(l.footer); }, Kind::Corrupt,
       [](auto& l, size_t) { return fmt::format("truncated: need a block or footer at offset {}, 0 bytes remain", l.footer); }},
      {"last byte cut", [](auto& f, auto&) { f.pop_back(); }, Kind::Corrupt,
       text("footer must be exactly 22 bytes at the end, 21 remain")},
      {"byte appended", [](auto& f, auto&) { f.push_back('\0'); }, Kind::Corrupt,
       text("footer must be exactly 22 bytes at the end, 23 remain")},
      // Data payloads are checked when a lookup first reads them.
      {"data payload byte", [d1](auto& f, auto&) { f[d1.offset + kBlockHeaderLen + 12] ^= 1; }, Kind::Corrupt,
       text("data block 1 checksum mismatch"), false},
      {"restart entry with a shared prefix",
       [d1](auto& f, auto& l) {
         // The payload of block 1 opens with 10 bytes of restart data, with the restart count at 2
         // and its single offset at 6. Entry 0 starts at 10 with its shared prefix length, which
         // must be 0 at a restart, because a lookup landing there has no earlier key to take a
         // prefix from.
         put_u16_at(f, d1.offset + kBlockHeaderLen + 10, 5);
         // The block comes first: its new checksum lies in the block header, which the skeleton
         // checksum then covers.
         reseal_block(f, d1);
         reseal_skeleton(f, l);  // the block header, checksum included, is in the skeleton
       },
       Kind::Corrupt, text("restart entry at 10 has shared prefix 5"), false, false},
      {"restart offset outside the payload",
       [d1](auto& f, auto& l) {
         // The payload is 73 bytes, 10 of restart data and 63 of entry, so 999 points past its
         // end.
         put_u32_at(f, d1.offset + kBlockHeaderLen + 6, 999);
         reseal_block(f, d1);
         reseal_skeleton(f, l);  // the block header, checksum included, is in the skeleton
       },
       Kind::Corrupt, text("restart offset 999 outside payload"), false, false},
      {"restart table beyond the payload",
       [d1](auto& f, auto& l) {
         // 1000 offsets of 4 bytes would take 4000 bytes. Iteration must fail here too, unlike in
         // the two cases above: the entries begin after the table, so its size is needed to find
         // them.
         put_u32_at(f, d1.offset + kBlockHeaderLen + 2, 1000);
         reseal_block(f, d1);
         reseal_skeleton(f, l);  // the block header, checksum included, is in the skeleton
       },
       Kind::Corrupt, text("v2 restart table exceeds payload"), false},
      {"value length beyond the payload",
       [d1](auto& f, auto& l) {
         // Entry 0 of block 1: u16 0, u16 6, "banana", then the value length.
         put_u32_at(f, d1.offset + kBlockHeaderLen + 10 + 10, 0x10000);
         // The value starts at 24, after the length field at 20, and 73 - 24 leaves the 49 bytes
         // the message names.
         reseal_block(f, d1);
         reseal_skeleton(f, l);  // the block header, checksum included, is in the skeleton
       },
       Kind::Corrupt, text("truncated: need 65536 bytes at offset 24, 49 remain"), false},
      {"value length one past its entry",
       [d1](auto& f, auto& l) {
         // The value swallows the first byte of the sequence number, so the
         // entry's last field (the kind) finds nothing left.
         put_u32_at(f, d1.offset + kBlockHeaderLen + 10 + 10, 41);
         // The value now runs from 24 to 65 and the sequence number from 65 to 73, which is the
         // end of the payload.
         reseal_block(f, d1);
         reseal_skeleton(f, l);
       },
       Kind::Corrupt, text("truncated: need 1 bytes at offset 73, 0 remain"), false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = good;
    c.damage(f, g);
    auto path = dir / "damaged.seg";
    write_file(path, f);
    // Worked out after the damage: the layout is the good file's, but the size is the damaged
    // one's.
    const std::string expected = c.message(g, f.size());
    // A new cache for each case holds no block of the case before, although the path is the same.
    auto r = SegmentReader::open(path, BlockCache::create(1 << 20));
    if (c.at_open) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (FormatError{c.kind, expected}));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)->get("apple").value()->value, std::string(40, 'a'));  // other blocks still read
    auto got = (*r)->get("banana");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (FormatError{c.kind, expected}));
    // Scans and iteration meet the same block and stop with the same error.
    auto scan = (*r)->scan_iter("b", std::nullopt);
    // "b" sorts between "apple" and "banana", so the first step already has to read block 1.
    auto s = scan.next();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), (FormatError{c.kind, expected}));
    // This skips the check and does not claim that iteration succeeds on these files.
    if (!c.iteration_fails) continue;
    auto it = (*r)->iter();
    // The first step gives "apple" from block 0; the second enters the damaged block.
    ASSERT_TRUE(it.next().has_value());
    auto i2 = it.next();
    ASSERT_FALSE(i2.has_value());
    EXPECT_EQ(i2.error(), (FormatError{c.kind, expected}));
  }
}

// A file cut short after it was opened: the block read comes up short and
// reports where the block starts.
TEST(SegmentCorruption, FileCutAfterOpenIsAnIoErrorAtTheBlock) {
  zelkor::testing::TempDir dir;
  const std::string good = good_segment(dir.path());
  const Layout g = layout_of(good);
  auto path = dir / "cut.seg";
  write_file(path, good);
  auto r = SegmentReader::open(path);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Leaves the header of block 1 and 3 bytes of its payload. Nothing has looked up "banana" yet,
  // so its block must still come from the file.
  std::filesystem::resize_file(path, g.data(1).offset + kBlockHeaderLen + 3);
  auto got = (*r)->get("banana");
  ASSERT_FALSE(got.has_value());
  // Io, where a file already cut before the open gives Corrupt, as in the table above.
  EXPECT_EQ(got.error().kind, Kind::Io);
  const std::string want = fmt::format("segment read at {}: ", g.data(1).offset);
  EXPECT_TRUE(got.error().message.starts_with(want)) << got.error();
  // Block 0 lies wholly before the cut.
  EXPECT_EQ((*r)->get("apple").value()->value, std::string(40, 'a'));
}

TEST(SegmentCorruption, MissingFileIsAnIoErrorNamingIt) {
  zelkor::testing::TempDir dir;
  auto path = dir / "SEGMENT-000009.seg";
  auto r = SegmentReader::open(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Io);
  // rfind from position 0 can match at the start alone, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(r.error().message.rfind("open segment " + path.string() + ": ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace zelkor::storage
