// Columnar files with columns: what the writer serializes and what the
// reader opens from it, against a plain model of the recorded values, with
// the file's byte-level facts, numeric coercions, output failures and
// damaged columns.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "quarlen/columnar/columnar_model.h"
#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/columnar/columnar_writer.h"
#include "quarlen/columnar/column_values/monotonic_mapping.h"
#include "quarlen/columnar/column_values/u64_based.h"
#include "quarlen/columnar/dynamic_column.h"
#include "quarlen/support/columnar_file_check.h"
#include "quarlen/support/tail_mutation.h"
#include "storage/fuzz_iters.h"
#include "support/rounds.h"
#include "support/hex.h"

namespace zelkor::quarlen::columnar {
namespace {

using namespace qmodel;

// Each round gives a writer and a plain model the same random records, then compares the
// serialized file with the model. The trace names the round in a failure message.
TEST(TypedColumns, RandomRecordingsReadBackAsRecorded) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(54));
  const uint64_t iters = zelkor::testing::fuzz_iters(zelkor::testing::scaled_rounds(150));
  for (uint64_t it = 0; it < iters; ++it) {
    SCOPED_TRACE(it);
    ColumnarWriter w;
    Model model;
    const uint32_t num_docs = record_random(rng, w, model);
    check_against_model(serialize(w, num_docs), model, num_docs, rng);
    // A fatal assertion inside a helper returns from that helper alone; without this check the
    // loop would go on with the next round after a failure.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The directory's (key, range) entries of a columnar file.
std::vector<std::pair<std::string, ByteRange>> directory_of(const Bytes& file) {
  // The file ends in 20 bytes whose first 8 hold the directory's length, and the directory lies
  // right before them. In a file of 500 bytes with a length of 80 it runs from 400 to 480. This
  // needs a well-formed file of at least 20 bytes, as the subtraction is unsigned and would wrap.
  uint64_t dir_len;
  std::memcpy(&dir_len, file.data() + file.size() - 20, 8);
  const size_t dir_start = file.size() - 20 - dir_len;
  auto dict = sstable::Dictionary::open(FileSlice(Bytes(file.begin() + dir_start, file.end() - 20)),
                                        sstable::ValueKind::Range)
                  .value();
  auto stream = sstable::StreamerBuilder(dict).into_stream().value();
  std::vector<std::pair<std::string, ByteRange>> entries;
  while (stream.advance()) entries.emplace_back(std::string(stream.key()), stream.range_value());
  // The loop ends when advance() returns false; the status tells the end of the entries from a
  // read failure, which would otherwise pass as a short list.
  EXPECT_TRUE(stream.status().has_value());
  return entries;
}

TEST(TypedColumns, DirectoryKeysInNameThenTypeOrderWithContiguousRanges) {
  ColumnarWriter w;
  w.record_bool(0, "ab", true);
  w.record_numerical(0, "b", NumericalValue(int64_t{-4}));
  w.record_str(1, "a", "x");
  w.record_numerical(1, "a", NumericalValue(kTwo63));
  const Bytes file = serialize(w, 2);
  const auto entries = directory_of(file);
  ASSERT_EQ(entries.size(), 4u);
  // Each key is the name, a zero byte and one byte for the type. The zero byte sorts a before ab,
  // since 00 is less than 62, and the type byte orders the two columns named a. The order of
  // recording plays no part.
  const std::vector<std::string> keys = {"61 00 01", "61 00 04", "61 62 00 05", "62 00 00"};
  uint64_t offset = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(spaced_hex(byte_span(entries[i].first)), keys[i]);
    // offset carries the end of the range before. Each range has to start there and hold at least
    // one byte, so the columns have no gaps and no overlaps.
    EXPECT_EQ(entries[i].second.start, offset);
    EXPECT_GT(entries[i].second.end, offset);
    offset = entries[i].second.end;
  }
  uint64_t dir_len;
  std::memcpy(&dir_len, file.data() + file.size() - 20, 8);
  EXPECT_EQ(offset, file.size() - 20 - dir_len);  // the directory follows the last column
}

TEST(TypedColumns, NameHoldingAZeroByteIsLeftOut) {
  auto record = [](ColumnarWriter& w) {
    w.record_numerical(0, "a", NumericalValue(uint64_t{3}));
    w.record_str(2, "b", "t");
  };
  ColumnarWriter with, without;
  record(with);
  record(without);
  // The length is passed because a string_view made from the literal alone would stop at the zero
  // byte. In a directory key a zero byte stands between the name and the type.
  with.record_bool(1, std::string_view("a\0z", 3), true);
  with.record_str(1, std::string_view("\0", 1), "u");
  // Comparing whole files shows more than a missing column would: the left-out names leave no
  // trace in the bytes, and the other columns aren't disturbed.
  EXPECT_EQ(serialize(with, 3), serialize(without, 3));
}

TEST(TypedColumns, DateTimeColumnHasTheBytesOfAnI64Column) {
  ColumnarWriter w;
  // Both columns get the same nanosecond counts in the same rows: two values in row 0, one in row
  // 3 and none in rows 1, 2 and 4. The comparison so covers the index as well as the values.
  for (auto [row, ns] : std::vector<std::pair<uint32_t, int64_t>>{{0, -5}, {0, 17}, {3, 1'000'000'000}}) {
    w.record_datetime(row, "t", DateTime::from_timestamp_nanos(ns));
    w.record_numerical(row, "t", NumericalValue(ns));
  }
  auto r = open_file(serialize(w, 5));
  auto bytes = [&](ColumnType t) { return handle_of(*r, "t", t).bytes.read_all_bytes().value(); };
  EXPECT_EQ(bytes(ColumnType::DateTime).as_string_view(), bytes(ColumnType::I64).as_string_view());
  auto c = open_as<DateTime>(*r, "t", ColumnType::DateTime);
  std::vector<DateTime> v;
  c.values_for_doc(0, v);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].into_timestamp_nanos(), 17);
}

TEST(TypedColumns, CardinalityOfTheWrittenColumn) {
  struct Case {
    std::string name;
    std::vector<uint32_t> rows;  // one U64 value per entry
    uint32_t num_docs;
    IndexKind kind;
    std::vector<uint32_t> rows_with_values;
  };
  // One value in each row is Full, a row without a value makes the column Optional, and a second
  // value in a row makes it Multivalued. When row 3 comes after row 5, its value is read back from
  // row 5, which then has two. With 0 rows no row lacks a value, hence Full.
  const std::vector<Case> cases = {
      {"one value in each of 3 rows", {0, 1, 2}, 3, IndexKind::Full, {0, 1, 2}},
      {"the same in 5 rows", {0, 1, 2}, 5, IndexKind::Optional, {0, 1, 2}},
      {"rows 0 and 2", {0, 2}, 3, IndexKind::Optional, {0, 2}},
      {"two values in row 1", {1, 1}, 3, IndexKind::Multivalued, {1}},
      {"row 5 then row 3", {5, 3}, 6, IndexKind::Multivalued, {5}},
      {"declared, no value, 3 rows", {}, 3, IndexKind::Optional, {}},
      {"declared, no value, 0 rows", {}, 0, IndexKind::Full, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnarWriter w;
    // The declaration keeps the type at U64; small unsigned values would otherwise give an I64
    // column, and the lookup by U64 below would miss it.
    w.record_column_type("c", ColumnType::U64, false);
    for (size_t i = 0; i < c.rows.size(); ++i) w.record_numerical(c.rows[i], "c", NumericalValue(uint64_t{10 + i}));
    auto r = open_file(serialize(w, c.num_docs));
    auto col = open_as<uint64_t>(*r, "c", ColumnType::U64);
    EXPECT_EQ(col.index.kind(), c.kind);
    EXPECT_EQ(col.num_docs(), c.num_docs);
    std::vector<uint32_t> with_values;
    std::vector<uint64_t> all;
    for (uint32_t row = 0; row < c.num_docs; ++row) {
      // values_for_doc appends, so a longer list means that this row has values, and the list ends
      // up with the values of all rows in row order.
      const size_t before = all.size();
      col.values_for_doc(row, all);
      if (all.size() > before) with_values.push_back(row);
    }
    EXPECT_EQ(with_values, c.rows_with_values);
    // The record at index i has the value 10 + i, so a lost, doubled or reordered value shows up
    // in the comparison.
    std::vector<uint64_t> recorded;
    for (size_t i = 0; i < c.rows.size(); ++i) recorded.push_back(10 + i);
    EXPECT_EQ(all, recorded);
  }
}

TEST(TypedColumns, NumericTypeOfTheWrittenColumn) {
  struct Case {
    std::vector<NumericalValue> values;
    ColumnType type;
    std::vector<std::string> read;
  };
  // I64 is chosen for 5 with -3, and U64 for 2^63 with 5. No integer type holds both 2^63 and -1,
  // so they become F64, where 2^63 is exact as a power of two; a fraction such as 0.5 also makes
  // the column F64. 2^63 - 1 alone is expected as U64, although I64 could hold it.
  const std::vector<Case> cases = {
      {{uint64_t{5}, int64_t{-3}}, ColumnType::I64, {"i5", "i-3"}},
      {{uint64_t{3}, int64_t{-2}}, ColumnType::I64, {"i3", "i-2"}},
      {{kTwo63, int64_t{5}}, ColumnType::U64, {"u9223372036854775808", "u5"}},
      {{kTwo63 - 1}, ColumnType::U64, {"u9223372036854775807"}},
      {{kTwo63, int64_t{-1}}, ColumnType::F64, {show(9223372036854775808.0), show(-1.0)}},
      {{int64_t{2}, 0.5}, ColumnType::F64, {show(2.0), show(0.5)}},
  };
  for (const Case& c : cases) {
    ColumnarWriter w;
    // All the values go to row 0, so that single row shows the converted values in recorded order.
    for (const NumericalValue& v : c.values) w.record_numerical(0, "n", v);
    auto r = open_file(serialize(w, 1));
    const auto all = r->all_columns().value();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].second.column_type, c.type);
    EXPECT_EQ(rows_of(all[0].second.open().value(), 1), Rows{c.read});
  }
}

TEST(TypedColumns, TermsAreOrdinalsOfTheSortedDictionary) {
  for (bool sort : {false, true}) {
    SCOPED_TRACE(sort);
    ColumnarWriter w;
    w.record_column_type("s", ColumnType::Str, sort);
    for (const char* t : {"b", "a", "b"}) w.record_str(0, "s", t);
    w.record_str(1, "s", "");
    auto r = open_file(serialize(w, 2));
    const auto handle = handle_of(*r, "s", ColumnType::Str);
    auto col = std::get<StrColumn>(handle.open().value());
    EXPECT_EQ(terms_of(col.dictionary), (std::vector<std::string>{"", "a", "b"}));
    std::vector<uint64_t> ords;
    col.ordinals.values_for_doc(0, ords);
    // An ordinal is a place in the sorted dictionary, where a is 1 and b is 2. Row 0 recorded b,
    // a, b, hence 2, 1, 2; with sorting the same ordinals come in ascending order, 1, 2, 2. The
    // repeated b is kept in both.
    EXPECT_EQ(ords, (sort ? std::vector<uint64_t>{1, 2, 2} : std::vector<uint64_t>{2, 1, 2}));
    // Leniently: the same ordinals.
    std::vector<uint64_t> lenient;
    handle.open_u64_lenient().value().values_for_doc(0, lenient);
    EXPECT_EQ(lenient, ords);
  }
}

TEST(TypedColumns, LenientFormsAndCoercionsAtTheirBoundaries) {
  // Each column holds a single value, so that value decides whether the whole column can be
  // converted.
  ColumnarWriter w;
  w.record_numerical(0, "i", NumericalValue(int64_t{-1}));
  w.record_numerical(0, "i0", NumericalValue(int64_t{0}));
  w.record_column_type("u_max", ColumnType::U64, false);
  w.record_numerical(0, "u_max", NumericalValue(kTwo63 - 1));
  w.record_numerical(0, "u_big", NumericalValue(kTwo63));
  w.record_numerical(0, "f", NumericalValue(2.5));
  w.record_bool(0, "b", true);
  auto r = open_file(serialize(w, 1));
  std::vector<uint64_t> v;
  // The lenient form of an I64 value is the value shifted up by 2^63, which keeps signed numbers
  // in order: -1 becomes 2^63 - 1, right below the 2^63 that stands for 0.
  handle_of(*r, "i", ColumnType::I64).open_u64_lenient().value().values_for_doc(0, v);
  EXPECT_EQ(v, std::vector<uint64_t>{kTwo63 - 1});  // the stored form of -1

  struct Case {
    std::string name;
    ColumnType type;
    NumericalType target;
    std::optional<std::string> read;
  };
  // Between integer types the value has to fit the target: 2^63 - 1 fits I64 and 2^63 doesn't, 0
  // fits U64 and -1 doesn't. The integer columns convert to F64, but 2.5 isn't turned into an
  // integer, and a Bool column isn't converted to a number.
  const std::vector<Case> cases = {
      {"u_max", ColumnType::U64, NumericalType::I64, "i9223372036854775807"},
      {"u_big", ColumnType::U64, NumericalType::I64, std::nullopt},
      {"u_big", ColumnType::U64, NumericalType::F64, show(9223372036854775808.0)},
      {"u_big", ColumnType::U64, NumericalType::U64, "u9223372036854775808"},
      {"i", ColumnType::I64, NumericalType::U64, std::nullopt},
      {"i0", ColumnType::I64, NumericalType::U64, "u0"},
      {"i", ColumnType::I64, NumericalType::F64, show(-1.0)},
      {"f", ColumnType::F64, NumericalType::I64, std::nullopt},
      {"f", ColumnType::F64, NumericalType::U64, std::nullopt},
      {"f", ColumnType::F64, NumericalType::F64, show(2.5)},
      {"b", ColumnType::Bool, NumericalType::U64, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " to " + std::string(numerical_type_name(c.target)));
    auto coerced = coerce_numerical(handle_of(*r, c.name, c.type).open().value(), c.target);
    ASSERT_EQ(coerced.has_value(), c.read.has_value());
    // Both sides are empty here, as the assertion above has matched them, so there is no column to
    // read.
    if (!coerced) continue;
    // The cast relies on each numerical type having the same number as the column type it belongs
    // to.
    EXPECT_EQ(column_type_of(*coerced), static_cast<ColumnType>(c.target));
    EXPECT_EQ(rows_of(*coerced, 1), (Rows{{*c.read}}));
  }
}

TEST(TypedColumnsDeathTest, NumericalTypeOfANonNumericType) {
  EXPECT_EQ(numerical_type_of(ColumnType::F64), NumericalType::F64);
  // A type without a numerical counterpart stops the process instead of returning an error, so
  // callers have to know beforehand that the type is numeric.
  EXPECT_DEATH((void)numerical_type_of(ColumnType::Str), "internal error: couldn't cast to numerical_type: Str");
}

TEST(TypedColumns, ValueInARowPastTheSegmentIsRefusedBeforeWriting) {
  ColumnarWriter w;
  w.record_str(0, "s", "x");
  // A segment of 4 rows has rows 0 to 3, so row 4 is the first one outside.
  w.record_bool(4, "late", true);
  BytesWriter out;
  auto r = w.serialize(4, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "column \"late\" of type Bool has a value in row 4 of a segment of 4 rows");
  // The rows are checked before the first byte goes out, so the caller gets an error and an output
  // that is still empty, not half a file.
  EXPECT_TRUE(out.bytes().empty());
}

TEST(TypedColumns, OutputFailureEndsSerializeAtOnce) {
  auto record = [](ColumnarWriter& w) {
    // The columns differ in shape: n and ip have one value in each row, s has none in rows
    // divisible by 3, and b has two values in each of rows 0 to 24 and none after them. A failure
    // can so fall into different kinds of index.
    for (uint32_t row = 0; row < 50; ++row) {
      w.record_numerical(row, "n", NumericalValue(uint64_t{row * 7}));
      if (row % 3) w.record_str(row, "s", fmt::format("term{}", row % 11));
      w.record_ip_addr(row, "ip", ip(static_cast<uint8_t>(row)));
      w.record_bool(row / 2, "b", row % 2);
    }
  };
  ColumnarWriter whole;
  record(whole);
  const Bytes file = serialize(whole, 50);
  // This limit isn't reached, so the output takes the whole file and counts the calls of a full
  // run. A second writer with the same records has to give the same bytes, because the prefix
  // check at the end compares other writers' output with file.
  FailingOutput counting(INT32_MAX);
  ColumnarWriter again;
  record(again);
  ASSERT_TRUE(again.serialize(50, counting).has_value());
  ASSERT_EQ(counting.written, file);
  const int total = counting.calls;
  // Besides asking for enough points to fail at, this keeps the modulus total - 1 below from being
  // zero.
  ASSERT_GT(total, 5);

  std::mt19937_64 rng(zelkor::testing::fuzz_seed(541));
  std::vector<int> points = {1, total};
  // rng() % (total - 1) lies between 0 and total - 2, so the draws run from 2 to total. With 6
  // calls that is 2 to 6; the first and the last call are in the list in any case.
  for (int i = 0; i < 8; ++i) points.push_back(2 + static_cast<int>(rng() % (total - 1)));
  for (int at : points) {
    SCOPED_TRACE(at);
    ColumnarWriter w;
    record(w);
    FailingOutput out(at);
    auto r = w.serialize(50, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::StorageFull);
    // The failing call is also the last one, and what was written up to it is the beginning of the
    // complete file.
    EXPECT_EQ(out.calls, at);
    EXPECT_EQ(out.calls_after_failure, 0);
    EXPECT_EQ(out.written, Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(out.written.size())));
  }
}

SerializableColumnIndex optional_rows(const std::vector<uint32_t>& rows, uint32_t num_rows) {
  // rows lists the rows that have a value, while num_rows counts all rows. {0, 1} over 3 rows
  // leaves row 2 empty.
  return SerializableOptionalIndex{std::make_unique<RowIdSlice>(rows), num_rows};
}

SerializableColumnIndex multi_index(const std::vector<uint32_t>& rows, const std::vector<uint32_t>& starts,
                                    uint32_t num_rows) {
  // starts has one entry more than rows: the row at place i owns the values from starts[i] up to,
  // but not including, starts[i + 1]. With rows {0, 2}, starts of {0, 1, 3} would give row 0 the
  // value at 0 and row 2 those at 1 and 2.
  return SerializableMultivalueIndex{SerializableOptionalIndex{std::make_unique<RowIdSlice>(rows), num_rows},
                                     std::make_unique<SliceIterable<uint32_t>>(starts)};
}

TEST(TypedColumns, DamagedColumnsAreErrors) {
  ColumnarWriter w;
  for (uint32_t row = 0; row < 20; ++row) {
    // These small unsigned values resolve to I64, which is why the column n is fetched as I64
    // below.
    w.record_numerical(row, "n", NumericalValue(uint64_t{row * 3}));
    w.record_str(row, "s", fmt::format("t{}", row % 4));
  }
  auto r = open_file(serialize(w, 20));
  const auto column_bytes = [&](ColumnType t) {
    const std::string_view b = handle_of(*r, t == ColumnType::Str ? "s" : "n", t).bytes.read_all_bytes().value().as_string_view();
    return Bytes(b.begin(), b.end());
  };
  const Bytes num = column_bytes(ColumnType::I64);
  const Bytes str = column_bytes(ColumnType::Str);
  auto with_u32_at_end = [](Bytes b, size_t from_end, uint32_t v) {
    // b is a copy, so num and str stay intact for the other cases. from_end has to be at least 4,
    // or the write would run past the end.
    std::memcpy(b.data() + b.size() - from_end, &v, 4);
    return b;
  };
  // A Str column ends in the 4-byte length of its dictionary, a numerical column in the 4-byte
  // length of its index. The cases below are built from these true lengths.
  uint32_t dict_len;
  std::memcpy(&dict_len, str.data() + str.size() - 4, 4);
  uint32_t index_len;
  std::memcpy(&index_len, num.data() + num.size() - 4, 4);

  const std::vector<uint32_t> rows01 = {0, 1};
  const std::vector<uint32_t> rows02 = {0, 2};
  const std::vector<uint32_t> starts_from_1 = {1, 2, 3};
  const std::vector<uint32_t> starts_short = {0, 1, 2};
  struct Case {
    std::string name;
    Bytes bytes;
    ColumnType type;
    uint32_t version;
    std::string message;  // empty: any text
    IoErrorKind kind = IoErrorKind::InvalidData;
  };
  // An index length of size - 3 is one more than the size - 4 bytes ahead of the trailer, the
  // smallest length that can't fit. In the hand-made columns the index disagrees with the stored
  // values: optional rows 0 and 1 call for exactly 2 values, and over 3 values the start offsets
  // have to run from 0 to 3.
  std::vector<Case> cases = {
      {"a column shorter than its trailer", Bytes(num.end() - 3, num.end()), ColumnType::I64, 2,
       "a column of 3 bytes is shorter than its 4-byte trailer"},
      {"an index length past its bytes", with_u32_at_end(num, 4, static_cast<uint32_t>(num.size() - 3)),
       ColumnType::I64, 2, fmt::format("a column's index length of {} bytes exceeds the {} bytes before its trailer",
                                       num.size() - 3, num.size() - 4)},
      {"a dictionary length past its bytes", with_u32_at_end(str, 4, static_cast<uint32_t>(str.size())),
       ColumnType::Str, 2, fmt::format("a column's dictionary length of {} bytes exceeds the {} bytes before its trailer",
                                       str.size(), str.size() - 4)},
      // Cut by a byte, the table's footer ends in no version it knows.
      {"a dictionary one byte short", with_u32_at_end(str, 4, dict_len - 1), ColumnType::Str, 2, "",
       IoErrorKind::Other},
      {"a values block with an unknown codec", [&] {
         Bytes b = num;
         // The index comes first in the column, so the byte at index_len is the first of the
         // values block, where the codec is read.
         b[index_len] = 7;
         return b;
       }(), ColumnType::I64, 2, "Failed to read codec type"},
      {"optional rows fewer than the values", hand_column(optional_rows(rows01, 3), {5, 6, 7}), ColumnType::U64, 2,
       "a column index of 2 rows with a value over 3 values"},
      {"optional rows more than the values", hand_column(optional_rows(rows01, 3), {5}), ColumnType::U64, 2,
       "a column index of 2 rows with a value over 1 values"},
      {"start offsets not from 0", hand_column(multi_index(rows02, starts_from_1, 3), {5, 6, 7}), ColumnType::U64, 2,
       "a multivalued column index whose value rows run from 1 to 3 over 3 values"},
      {"start offsets short of the values", hand_column(multi_index(rows02, starts_short, 3), {5, 6, 7}),
       ColumnType::U64, 2, "a multivalued column index whose value rows run from 0 to 2 over 3 values"},
  };
  // Version 1: the start offsets of every row, then the values.
  {
    BytesWriter v1;
    const uint8_t kind = 2;
    ASSERT_TRUE(v1.write_all(std::span(&kind, 1)).has_value());
    // Three offsets describe two rows: the first owns the value at 0, the second those at 1 to 4.
    // Only 3 values follow, so the final offset of 5 lies past them.
    const std::vector<uint64_t> starts = {0, 1, 5};
    ASSERT_TRUE(serialize_u64_values(SliceIterable<uint64_t>(starts), kStartOffsetCodecs, v1).has_value());
    Bytes b = std::move(v1).take();
    // Taken before the values are appended, because the trailer counts only the kind byte and the
    // start offsets.
    const auto len = static_cast<uint32_t>(b.size());
    const std::vector<uint64_t> values = {1, 2, 3};
    BytesWriter vals;
    ASSERT_TRUE(serialize_u64_values(SliceIterable<uint64_t>(values), kValueCodecs, vals).has_value());
    b.insert(b.end(), vals.bytes().begin(), vals.bytes().end());
    // Shifting writes the lowest byte first, whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
    cases.push_back({"version 1 start offsets past the values", b, ColumnType::U64, 1,
                     "a multivalued column index whose value rows run from 0 to 5 over 3 values"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle is made straight from the column's bytes, with no file or directory around them,
    // so the type and the format version have to come from the case.
    const DynamicColumnHandle h{FileSlice(c.bytes), c.type, c.version};
    // Both ways of opening must report the damage themselves, with the same kind and message, and
    // not leave it to a later read of a value.
    for (bool lenient : {false, true}) {
      std::optional<IoError> err;
      if (lenient) {
        auto got = h.open_u64_lenient();
        if (!got) err = got.error();
      } else {
        auto got = h.open();
        if (!got) err = got.error();
      }
      ASSERT_TRUE(err.has_value()) << (lenient ? "lenient" : "typed");
      EXPECT_EQ(err->kind(), c.kind) << err->to_string();
      if (!c.message.empty()) {
        EXPECT_EQ(err->message(), c.message);
      }
    }
  }
  // The hand-made framing itself opens when the counts agree.
  EXPECT_TRUE(DynamicColumnHandle({FileSlice(hand_column(optional_rows(rows01, 3), {5, 6})), ColumnType::U64, 2})
                  .open()
                  .has_value());
}

TEST(TypedColumns, MutatedFilesAreErrorsOrReadable) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(542));
  const std::vector<std::string> seeds = random_files(rng, 4);
  const uint64_t iters = zelkor::testing::fuzz_iters(1500);
  for (uint64_t it = 0; it < iters; ++it) {
    // The seed files take turns by round number, and rounds alternate between damage anywhere in
    // the file and damage within its last 64 bytes.
    const std::string& base = seeds[it % seeds.size()];
    // Columns sit before the directory: mutate anywhere, or near the end.
    const std::string damaged = qtest::mutate_tail(base, rng, it % 2 ? 64 : base.size(), true);
    // A mutation may lead to an error or leave a readable file, and both are accepted. The check
    // returns an empty string then, and otherwise a text saying what broke.
    const std::string broken = qtest::check_columnar_file(byte_span(damaged), it);
    ASSERT_TRUE(broken.empty()) << broken << " (mutation " << it << ")";
  }
  // The undamaged files have to pass the same check, so a failure above can be put down to the
  // mutation and not to its seed.
  for (const std::string& s : seeds) EXPECT_EQ(qtest::check_columnar_file(byte_span(s), 1), "");
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
