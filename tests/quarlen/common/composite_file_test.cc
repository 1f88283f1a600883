/*
 * Writes composite files through CompositeWrite into a logging writer, reads them back with
 * CompositeFile, then opens hand-built and damaged ones. A file is the stream bytes, a table, and
 * the table's length in four little-endian bytes. The table holds a VInt entry count and, per
 * entry, a VInt start delta, a four-byte field id and a VInt index. A stream ends where the next
 * one starts, or at the table. The last byte of a VInt has its high bit set, so 0x83 reads as 3.
 * The tests close the writer before they read the log.
 */
#include "quarlen/common/composite_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "test_writer.h"

namespace zelkor::quarlen {
namespace {

using qtest::span_of;
using qtest::TestWriter;
using qtest::WriterLog;

std::string hex(const std::string& s) { return common::to_hex(s); }

// The string copies the bytes before the temporary buffer behind the view is destroyed. A failed
// read throws from value() and fails the test.
std::string read(const FileSlice& s) { return std::string(s.read_all_bytes().value().as_string_view()); }

TEST(CompositeFileTest, EmptyFileIsFiveBytes) {
  auto log = std::make_shared<WriterLog>();
  CompositeWrite w(std::make_unique<TestWriter>(log));
  ASSERT_TRUE(w.close());
  // 80 is an entry count of 0, and 01000000 is the length of that one-byte table.
  EXPECT_EQ(hex(log->bytes), "8001000000");
  EXPECT_EQ(log->terminations, 1);
  auto f = CompositeFile::open(FileSlice(log->bytes));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->open_read_with_idx(0, 0));
  EXPECT_FALSE(CompositeFile::empty().open_read_with_idx(3, 0));
}

TEST(CompositeFileTest, OneStreamFile) {
  auto log = std::make_shared<WriterLog>();
  CompositeWrite w(std::make_unique<TestWriter>(log));
  ASSERT_TRUE(w.open_write_with_idx(3, 0).write_all(span_of("0123456789")));
  ASSERT_TRUE(w.close());
  EXPECT_EQ(log->bytes.size(), 21u);
  // The 21 bytes are 10 of data, 7 of table and 4 of length. The table reads 81 for one entry, 80
  // for delta 0, 03000000 for the field and 80 for index 0.
  EXPECT_EQ(hex(log->bytes.substr(10)), "818003000000800700000" "0");
  auto f = CompositeFile::open(FileSlice(log->bytes));
  ASSERT_TRUE(f);
  auto s = f->open_read_with_idx(3, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->range(), (ByteRange{0, 10}));
  EXPECT_EQ(read(*s), "0123456789");
  EXPECT_FALSE(f->open_read_with_idx(3, 1));
}

TEST(CompositeFileTest, ManyStreamsIncludingEmptyOnes) {
  auto log = std::make_shared<WriterLog>();
  CompositeWrite w(std::make_unique<TestWriter>(log));
  // An empty stream shares its start with whatever follows and must still be found under its own
  // key. The keys are out of order, and index 300 needs a two-byte VInt.
  const std::vector<std::pair<FileAddr, std::string>> streams = {
      {{0, 0}, "alpha"}, {{1, 0}, ""}, {{1, 1}, "beta"}, {{70000, 300}, std::string(200, 'g')}, {{2, 0}, ""}};
  for (const auto& [addr, bytes] : streams) {
    ASSERT_TRUE(w.open_write_with_idx(addr.field, addr.idx).write_all(span_of(bytes)));
  }
  ASSERT_TRUE(w.close());
  auto f = CompositeFile::open(FileSlice(log->bytes));
  ASSERT_TRUE(f);
  for (const auto& [addr, bytes] : streams) {
    auto s = f->open_read_with_idx(addr.field, addr.idx);
    ASSERT_TRUE(s);
    EXPECT_EQ(read(*s), bytes);
  }
}

// Builds a file from raw streams and a hand-made table.
std::string file_with_table(const std::string& data, const std::string& table) {
  std::string out = data + table;
  // The stored length covers the table alone, not these four bytes.
  common::put_u32_le(out, static_cast<uint32_t>(table.size()));
  return out;
}

// Takes the delta and index already encoded as single bytes, which makes an entry 6 bytes, the
// smallest size possible.
std::string entry(uint8_t delta_vint, uint32_t field, uint8_t idx_vint) {
  std::string e(1, static_cast<char>(delta_vint));
  common::put_u32_le(e, field);
  e.push_back(static_cast<char>(idx_vint));
  return e;
}

TEST(CompositeFileTest, RepeatedKeyTheLaterEntryWins) {
  // Two streams for (5, 0): 0..3 and 3..6.
  std::string f = file_with_table("aaabbb", "\x82" + entry(0x80, 5, 0x80) + entry(0x83, 5, 0x80));
  auto c = CompositeFile::open(FileSlice(f));
  ASSERT_TRUE(c);
  // The deltas decode to 0 and 3, and the second stream runs up to the table at 6.
  EXPECT_EQ(read(*c->open_read_with_idx(5, 0)), "bbb");
}

TEST(CompositeFileTest, DamagedTablesAreRefused) {
  // Only 2 bytes precede the length field, so a table of 3 cannot fit.
  std::string table_past_file = "ab";
  common::put_u32_le(table_past_file, 3);
  // n=1, a 3-byte delta of 0, then only 3 bytes of the field id.
  std::string cut_field = std::string("\x81\x00\x00\x80\x03\x00\x00", 7);

  struct Row {
    const char* what;
    std::string file;
    IoErrorKind kind;
    std::string message;
  };
  // Each row gets past the checks before the one it names. The two cut-short rows leave 6 bytes
  // after the count, enough for one minimal entry, so the failure comes from reading the field or
  // the index. In the wrapping row, nine 0x7f bytes and 0x81 encode 2^64 - 1; added to the
  // previous start 2 it would wrap to 1, which looks valid in a 3-byte body, so the overflow has
  // to be caught.
  const std::vector<Row> rows = {
      {"under 4 bytes", "abc", IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"table length past the file", table_past_file, IoErrorKind::InvalidData,
       "composite table of 3 bytes does not fit a file of 6 bytes"},
      {"table length 0", file_with_table("data", ""), IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"n beyond the table", file_with_table("", "\x83" + entry(0x80, 1, 0x80)), IoErrorKind::InvalidData,
       "composite table claims 3 entries in 6 bytes"},
      {"delta past the table start", file_with_table("abc", "\x81" + entry(0x84, 1, 0x80)), IoErrorKind::InvalidData,
       "composite entry 0 starts past the table at 3"},
      {"delta that wraps",
       file_with_table("abc", std::string("\x82") + entry(0x82, 1, 0x80) + std::string(9, '\x7f') + "\x81" +
                                  std::string("\x01\x00\x00\x00\x80", 5)),
       IoErrorKind::InvalidData, "composite entry 1 starts past the table at 3"},
      {"field id cut short", file_with_table("", cut_field), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"index cut short", file_with_table("", std::string("\x81\x80") + std::string(4, '\x00') + "\x01"),
       IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
  };
  for (const Row& r : rows) {
    auto got = CompositeFile::open(FileSlice(r.file));
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().kind(), r.kind) << r.what;
    EXPECT_EQ(got.error().message(), r.message) << r.what;
  }
}

TEST(CompositeFileTest, CloseReportsWriteErrors) {
  auto log = std::make_shared<WriterLog>();
  CompositeWrite w(qtest::failing_writer(log));
  auto r = w.close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write failed");
  // The failed write must end close() before the underlying writer is terminated, so a broken file
  // is not finished as if complete.
  EXPECT_EQ(log->terminations, 0);
}

TEST(CompositeFileTest, ShortTableLengthReadIsUnexpectedEof) {
  // These are the five bytes of the empty file that opens in the first test, so the error comes
  // from how the handle reads and not from the content.
  FileSlice slice(std::make_shared<const qtest::ShortReadHandle>(std::string("\x80\x01\x00\x00\x00", 5), 1));
  auto got = CompositeFile::open(slice);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(got.error().message(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace zelkor::quarlen
