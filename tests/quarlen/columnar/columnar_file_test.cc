// The columnar file without columns, the reader's checks and lookups over
// directories written by the serializer or by hand, and the merge of files
// without columns.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <random>

#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/columnar/columnar_serializer.h"
#include "quarlen/columnar/merge.h"
#include "quarlen/sstable/writer.h"
#include "storage/fuzz_iters.h"
#include "support/hex.h"

namespace zelkor::quarlen::columnar {
namespace {

using Bytes = std::vector<uint8_t>;
using zelkor::testing::spaced_hex;

// Checks the columnar file from its bytes up: the footer and directory, the listing and lookup of
// columns, and merges of files that hold few or no columns. Files come from the serializer, or are
// put together by hand where a key, range or version must be one the serializer would not be asked
// for. Opening a file checks its footer, while column keys and ranges are decoded only when
// columns are listed or looked up, so some damage shows at open and some later. Merges take opened
// readers and an order that fixes the output's row count.
Bytes empty_file(uint32_t rows) {
  BytesWriter out;
  EXPECT_TRUE(ColumnarSerializer(out).finalize(rows).has_value());
  return std::move(out).take();
}

// A failed open is recorded as a test failure and gives a null pointer, so tests that expect
// damage to be refused at open call ColumnarReader::open directly.
std::shared_ptr<const ColumnarReader> open(Bytes bytes) {
  auto r = ColumnarReader::open(FileSlice(std::move(bytes)));
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(nullptr);
}

// A file of raw column bytes and a directory of (key, range) entries written
// as given, so that keys may be anything.
Bytes file_with_directory(Bytes data, const std::vector<std::pair<std::string, ByteRange>>& entries, uint32_t rows,
                          uint32_t version = 2) {
  // The directory is written to a buffer of its own because its length has to be stored after it.
  BytesWriter dir;
  auto w = sstable::Writer::range_table(dir);
  for (const auto& [k, r] : entries) EXPECT_TRUE(w.insert(k, r).has_value());
  EXPECT_TRUE(std::move(w).finish().has_value());
  const Bytes d = std::move(dir).take();
  data.insert(data.end(), d.begin(), d.end());
  // Appends the value's bytes at the width of its type, so the types at the calls below fix the
  // layout: 8 bytes of directory length, 4 of rows, 4 of version, then the 4 magic bytes, 20 in
  // all.
  auto put = [&](auto v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    data.insert(data.end(), p, p + sizeof v);
  };
  put(uint64_t{d.size()});
  put(rows);
  put(version);
  data.insert(data.end(), kMagic.begin(), kMagic.end());
  return data;
}

// A directory key is the column name, a zero byte and the type code. The zero byte is pushed by
// itself, since appending it as a C string would add nothing.
std::string key(std::string_view name, uint8_t code) {
  std::string k(name);
  k.push_back('\0');
  k.push_back(static_cast<char>(code));
  return k;
}

TEST(ColumnarFile, EmptyFileIs52Bytes) {
  for (uint32_t rows : {0u, 7u}) {
    const Bytes bytes = empty_file(rows);
    const std::string row_hex = rows == 0 ? "00 00 00 00" : "07 00 00 00";
    // The directory takes 32 bytes even without entries, which is the 20 in the length field, and
    // the 20-byte footer brings the file to 52. Only the row field differs between the two files.
    EXPECT_EQ(spaced_hex(bytes), "00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                          "03 00 00 00 20 00 00 00 00 00 00 00 " + row_hex + " 02 00 00 00 02 71 77 42");
    auto r = open(bytes);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->num_rows(), rows);
    EXPECT_EQ(r->format_version(), 2u);
    EXPECT_TRUE(r->all_columns().value().empty());
    EXPECT_TRUE(r->read_columns("a").value().empty());
    EXPECT_TRUE(r->read_columns("").value().empty());
  }
}

TEST(ColumnarFile, ColumnsInDirectoryOrder) {
  // Columns a (U64), a (Str), ab (Bool), b (I64) of 3, 5, 0 and 2 bytes.
  BytesWriter out;
  ColumnarSerializer ser(out);
  const std::vector<std::tuple<std::string, ColumnType, std::string>> cols = {
      {"a", ColumnType::U64, "xyz"}, {"a", ColumnType::Str, "12345"}, {"ab", ColumnType::Bool, ""}, {"b", ColumnType::I64, "qq"}};
  for (const auto& [name, type, body] : cols) {
    // Each column is finalized before the next one starts, and the columns are started in
    // directory order, so their bytes lie back to back.
    ColumnSerializer col = ser.start_column(name, type);
    ASSERT_TRUE(col.write_all(byte_span(body)).has_value());
    ASSERT_TRUE(std::move(col).finalize().has_value());
  }
  ASSERT_TRUE(std::move(ser).finalize(9).has_value());
  auto r = open(std::move(out).take());
  auto all = r->all_columns().value();
  ASSERT_EQ(all.size(), 4u);
  // Running sums of the body lengths 3, 5, 0 and 2. The empty column ab keeps its place in the
  // directory with the range 8 to 8.
  const std::vector<ByteRange> ranges = {{0, 3}, {3, 8}, {8, 8}, {8, 10}};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, std::get<0>(cols[i]));
    EXPECT_EQ(all[i].second.column_type, std::get<1>(cols[i]));
    EXPECT_EQ(all[i].second.bytes.read_all_bytes().value().as_string_view(), std::get<2>(cols[i]));
    EXPECT_EQ(all[i].second.format_version, 2u);
  }
  // Both columns of a, U64 first; none of ab's.
  auto a = r->read_columns("a").value();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].column_type, ColumnType::U64);
  EXPECT_EQ(a[1].column_type, ColumnType::Str);
  // A column without bytes is still found by its name, while a name that is not in the directory
  // gives an empty list and no error.
  EXPECT_EQ(r->read_columns("ab").value().size(), 1u);
  EXPECT_TRUE(r->read_columns("c").value().empty());
}

TEST(ColumnarFile, LenientNamesAndVersion1) {
  auto r = open(file_with_directory(Bytes(4, 0), {{key("a\xFF", 1), {0, 4}}}, 3, 1));
  EXPECT_EQ(r->format_version(), 1u);
  auto all = r->all_columns().value();
  ASSERT_EQ(all.size(), 1u);
  // The byte FF is not valid UTF-8, so the name reads back with U+FFFD, the bytes EF BF BD, in its
  // place. The listing does not fail.
  EXPECT_EQ(all[0].first, "a\xEF\xBF\xBD");
}

TEST(ColumnarFile, DamagedFiles) {
  struct Case {
    std::string name;
    Bytes bytes;
    // True when open itself must refuse the bytes, false when the damage shows only once the
    // columns are listed.
    bool at_open;
    IoErrorKind kind;
    // Where this is empty, only the error's kind is checked.
    std::string message;
  };
  // Overwrites bytes of a valid file at an offset counted from its end: 4 is the magic, 8 the
  // version and 20 the directory length. The replacement must not be longer than that offset, or
  // the copy would run past the buffer.
  auto patched = [](size_t from_end, std::vector<uint8_t> with) {
    Bytes b = empty_file(3);
    std::memcpy(b.data() + b.size() - from_end, with.data(), with.size());
    return b;
  };
  // The valid directory length is 0x20, or 32. With 0x21 the directory would have to start before
  // the file does, and with 0x1F it starts one byte late, so its content no longer parses. The
  // hand-made files hold 4 data bytes, which puts the range 0 to 5 one byte past them.
  const std::vector<Case> cases = {
      {"magic", patched(4, {0x02, 0x71, 0x77, 0x43}), true, IoErrorKind::InvalidData, "Invalid data"},
      {"version 0", patched(8, {0, 0, 0, 0}), true, IoErrorKind::InvalidData, "Invalid data"},
      {"version 3", patched(8, {3, 0, 0, 0}), true, IoErrorKind::InvalidData, "Invalid data"},
      {"shorter than the footer", Bytes(19, 0), true, IoErrorKind::InvalidData, ""},
      {"directory longer than the file", patched(20, {0x21}), true, IoErrorKind::InvalidData, ""},
      {"directory length pointing inside it", patched(20, {0x1F}), true, IoErrorKind::InvalidData, "SSTable corruption"},
      {"key with code 9", file_with_directory(Bytes(4, 0), {{key("a", 9), {0, 4}}}, 1), false,
       IoErrorKind::InvalidData, "Unknown column code `9`"},
      {"range past the data", file_with_directory(Bytes(4, 0), {{key("a", 1), {0, 5}}}, 1), false,
       IoErrorKind::InvalidData, ""},
      {"empty key", file_with_directory(Bytes(4, 0), {{"", {0, 4}}}, 1), false, IoErrorKind::InvalidData,
       "Empty column name."},
      {"one-byte key", file_with_directory(Bytes(4, 0), {{"\x01", {0, 4}}}, 1), false, IoErrorKind::InvalidData, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ColumnarReader::open(FileSlice(c.bytes));
    std::optional<IoError> err;
    if (!r) {
      err = r.error();
    } else {
      ASSERT_FALSE(c.at_open);
      auto all = (*r)->all_columns();
      ASSERT_FALSE(all.has_value());
      err = all.error();
    }
    EXPECT_EQ(err->kind(), c.kind) << err->to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(err->message(), c.message);
    }
  }
  // read_columns of the name with an unknown code fails the same way.
  auto r = open(file_with_directory(Bytes(4, 0), {{key("a", 9), {0, 4}}}, 1));
  auto got = r->read_columns("a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Unknown column code `9`");
}

TEST(ColumnarFile, DamagedDirectoryBlockIsAnErrorNotAShorterList) {
  // Enough columns for several directory blocks.
  BytesWriter out;
  ColumnarSerializer ser(out);
  // The zero-padded number keeps the names in sorted order as i grows, and the long tail makes the
  // directory bigger.
  for (int i = 0; i < 400; ++i) {
    ColumnSerializer col = ser.start_column(fmt::format("column_{:05}_{}", i, std::string(20, 'x')), ColumnType::U64);
    ASSERT_TRUE(col.write_all(byte_span("v")).has_value());
    ASSERT_TRUE(std::move(col).finalize().has_value());
  }
  ASSERT_TRUE(std::move(ser).finalize(1).has_value());
  Bytes bytes = std::move(out).take();
  ASSERT_EQ(open(bytes)->all_columns().value().size(), 400u);
  // The second directory block starts after 400 column bytes and the first
  // block; turn its flag into something that is not zstd.
  uint32_t first_len;
  // Each column wrote one byte, so the directory starts at offset 400, with the first block's
  // 4-byte length.
  std::memcpy(&first_len, bytes.data() + 400, 4);
  // Skips the 400 column bytes, the length field and the first block's body. The second block has
  // its own length field too, so its flag is 4 bytes further on.
  const size_t second = 400 + 4 + first_len;
  bytes[second + 4] ^= 1;
  // Opening still succeeds, as this damage shows only when the block is read. Both the full
  // listing and a lookup by name must then report it rather than return what they could read.
  auto r = open(bytes);
  auto all = r->all_columns();
  EXPECT_FALSE(all.has_value());
  auto one = r->read_columns("column_00200_" + std::string(20, 'x'));
  EXPECT_FALSE(one.has_value());
}

TEST(ColumnarMerge, FilesWithoutColumns) {
  std::vector<std::shared_ptr<const ColumnarReader>> readers = {open(empty_file(3)), open(empty_file(0)),
                                                                open(empty_file(4))};
  const StackMergeOrder stack = StackMergeOrder::stack(readers);
  // Each entry is the running row total after that input: 3, then 3 + 0, then 3 + 4. An input
  // without rows repeats the total before it.
  EXPECT_EQ(stack.row_ends, (std::vector<uint32_t>{3, 3, 7}));
  struct Case {
    std::string name;
    MergeRowOrder order;
    uint32_t rows;
  };
  std::vector<Case> cases;
  cases.push_back({"stacked", stack, 7});
  // Three row addresses make three output rows, whatever the inputs' totals are. The second list
  // has one entry per input.
  cases.push_back({"shuffled", ShuffleMergeOrder{{{0, 0}, {0, 2}, {2, 1}}, {std::nullopt, std::nullopt, std::nullopt}}, 3});
  cases.push_back({"no inputs", StackMergeOrder{}, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesWriter out;
    const auto inputs = c.name == "no inputs" ? std::vector<std::shared_ptr<const ColumnarReader>>{} : readers;
    ASSERT_TRUE(merge_columnar_files(inputs, {}, c.order, out).has_value());
    // With no columns to carry over, the merge must give the very bytes the serializer writes for
    // that many rows.
    EXPECT_EQ(out.bytes(), empty_file(c.rows));
  }
}

TEST(ColumnarMerge, DamagedInputsAndRequiredColumns) {
  std::vector<std::shared_ptr<const ColumnarReader>> readers = {
      open(empty_file(2)), open(file_with_directory(Bytes(4, 0), {{key("price", 1), {0, 4}}}, 1))};
  // A column whose bytes are no column fails the merge with its error.
  BytesWriter out;
  auto r = merge_columnar_files(readers, {}, StackMergeOrder::stack(readers), out);
  ASSERT_FALSE(r.has_value());
  // The merge fails before it writes anything. The same writer is used again below, where it must
  // still be empty.
  EXPECT_TRUE(out.bytes().empty());

  // A required column no input holds is written with its type and no value.
  BytesWriter req_out;
  // The order's single row end, 2, matches the two rows of the only input.
  ASSERT_TRUE(merge_columnar_files({readers[0]}, {{"a", ColumnType::I64}}, StackMergeOrder{{2}}, req_out).has_value());
  auto merged = open(req_out.bytes());
  auto cols = merged->read_columns("a").value();
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].column_type, ColumnType::I64);
  auto column = cols[0].open_u64_lenient().value();
  // None of the two rows has a value, so the index is Optional and the values are empty, while the
  // file still counts both rows.
  EXPECT_EQ(column.index.kind(), IndexKind::Optional);
  EXPECT_EQ(column.values->num_vals(), 0u);
  EXPECT_EQ(merged->num_rows(), 2u);

  // I64 and U64 are both in the Numerical category, and one name can have just one required type
  // in each category.
  auto conflict = merge_columnar_files({readers[0]}, {{"a", ColumnType::I64}, {"a", ColumnType::U64}}, StackMergeOrder{{2}}, out);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(conflict.error().message(), "Required column conflicts with another required column of the same type category.");
  EXPECT_TRUE(out.bytes().empty());
  // The same type twice, and one name in two categories, are two groups at most.
  auto groups = group_columns_for_merge({readers[0]}, {{"a", ColumnType::I64}, {"a", ColumnType::I64}, {"a", ColumnType::Str}});
  ASSERT_TRUE(groups.has_value());
  // Groups are keyed by name and category: the two I64 entries fall into one group and Str gets
  // its own. The Numerical group comes first.
  EXPECT_EQ(groups->size(), 2u);
  EXPECT_EQ(groups->begin()->first.second, ColumnTypeCategory::Numerical);

  // A damaged input fails the merge with its error.
  Bytes bad = file_with_directory(Bytes(4, 0), {{key("a", 9), {0, 4}}}, 1);
  // This file opens without error, since its unknown type code is met only when the merge reads
  // the columns.
  auto damaged = merge_columnar_files({open(bad)}, {}, StackMergeOrder{{1}}, out);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "Unknown column code `9`");
}

TEST(ColumnarFile, MutationRun) {
  // The two seeds take turns: a file without columns, and one whose directory splits 10 data bytes
  // between two columns of the same name.
  std::vector<Bytes> seeds = {empty_file(5),
                              file_with_directory(Bytes(10, 1), {{key("a", 1), {0, 3}}, {key("a", 4), {3, 10}}}, 4)};
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(13));
  const uint64_t iters = zelkor::testing::fuzz_iters(4000);
  for (uint64_t it = 0; it < iters; ++it) {
    Bytes b = seeds[it % seeds.size()];
    const int edits = 1 + rng() % 3;
    for (int e = 0; e < edits && !b.empty(); ++e) {
      // Half of the edits fall anywhere and half within the last 60 bytes, where the footer and
      // the end of the directory lie. Taking the smaller of 60 and the size keeps the index from
      // going below zero in short files.
      const size_t at = rng() % 2 ? rng() % b.size() : b.size() - 1 - rng() % std::min<size_t>(b.size(), 60);
      switch (rng() % 4) {
        case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: b[at] = static_cast<uint8_t>(rng()); break;
        // This may cut the file down to nothing, which is why the loop checks for an empty buffer
        // before each edit.
        case 2: b.resize(at); break;
        default: b.insert(b.begin() + at, static_cast<uint8_t>(rng()));
      }
    }
    auto r = ColumnarReader::open(FileSlice(b));
    // Refusing a changed file is a valid outcome. The checks below apply to files that still open.
    if (!r) continue;
    auto all = (*r)->all_columns();
    if (all) {
      for (const auto& [name, h] : *all) {
        // Whatever the edits did to the directory, a listed column must lie within the file and be
        // readable.
        ASSERT_LE(h.bytes.range().end, b.size());
        ASSERT_TRUE(h.bytes.read_all_bytes().has_value());
      }
    }
    (void)(*r)->read_columns("a");
  }
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
