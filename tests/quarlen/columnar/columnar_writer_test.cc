// The columnar writer: recording values into columns, its memory estimate,
// and its file without columns.

#include <gtest/gtest.h>

#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/columnar/columnar_writer.h"
#include "support/hex.h"

namespace zelkor::quarlen::columnar {
namespace {

using testing::spaced_hex;

// The record of the column named `name` in `columns`, if there is one.
template <class R>
std::optional<R> find_column(const arena::ArenaHashMap& columns, std::string_view name) {
  // Walks the whole map and compares key bytes, as the map's keys are raw bytes and not strings. R
  // must be the record type that the map stores (StrOrBytesColumnWriter for Str and Bytes,
  // NumericalColumnWriter for numbers, ColumnWriter for the others); a matching name says nothing
  // about it. The result is a copy, so a test that records or declares more has to look the column
  // up again.
  auto it = columns.iter();
  while (auto e = it.next()) {
    if (std::string_view(reinterpret_cast<const char*>(e->first.data()), e->first.size()) == name) {
      return columns.read<R>(e->second);
    }
  }
  return std::nullopt;
}

std::string stream_hex(const ColumnarWriter& w, const ColumnWriter& c) {
  std::vector<uint8_t> bytes;
  c.ops.read_to_end(w.values_arena(), bytes);
  return spaced_hex(bytes);
}

// The ids recorded in a Str or Bytes column, in order.
std::vector<UnorderedId> ids_of(const ColumnarWriter& w, const StrOrBytesColumnWriter& c) {
  // Each operation is a variant: index 1 is a value, here an UnorderedId, and the others are
  // skipped. The ids of successive rows therefore run together in one list, with no sign of where
  // a row ends.
  std::vector<UnorderedId> ids;
  std::vector<uint8_t> buffer;
  auto it = c.column.operation_iterator<UnorderedId>(w.values_arena(), buffer);
  while (auto op = it.next()) {
    if (op->index() == 1) ids.push_back(std::get<1>(*op));
  }
  return ids;
}

TEST(ColumnarWriter, NewWriterHoldsOnlyItsSixTables) {
  // Arenas take pages only when a byte is stored: six maps of 4 slots of 8
  // bytes each.
  ColumnarWriter w;
  EXPECT_EQ(w.mem_usage(), 6u * 4u * 8u);
}

TEST(ColumnarWriter, MemUsageCountsPagesTakenAndTables) {
  constexpr size_t kPage = 1 << 20;
  ColumnarWriter w;
  w.record_bool(0, "a", true);  // the bool map's arena and the values arena
  EXPECT_EQ(w.mem_usage(), 192 + 2 * kPage);
  // A second column of the same category fits in the two pages already taken, and its table still
  // has 4 slots, so the estimate doesn't move yet.
  w.record_bool(0, "b", true);
  EXPECT_EQ(w.mem_usage(), 192 + 2 * kPage);
  w.record_bool(1, "a", false);  // a category's second column doubles its table on the next call
  // The call before adds no column, yet the bool table goes from 4 to 8 slots, which is the extra
  // 4 * 8 = 32 bytes.
  EXPECT_EQ(w.mem_usage(), 192 + 32 + 2 * kPage);
  w.record_column_type("s", ColumnType::Str, false);  // the str map's page and the dictionary's 4 slots
  // The declaration stores no term, so the third page is the str map's and the dictionary takes
  // none for itself.
  EXPECT_EQ(w.mem_usage(), 192 + 32 + 32 + 3 * kPage);
}

TEST(ColumnarWriter, OneColumnPerNameAndCategory) {
  ColumnarWriter w;
  w.record_numerical(0, "x", int64_t{-1});
  w.record_str(0, "x", "t");
  w.record_datetime(1, "x", DateTime::from_timestamp_nanos(-1));
  EXPECT_EQ(w.numerical_columns().len(), 1u);
  EXPECT_EQ(w.str_columns().len(), 1u);
  EXPECT_EQ(w.datetime_columns().len(), 1u);
  EXPECT_EQ(w.bool_columns().len(), 0u);
  // A date-time column records the I64 form of its timestamp.
  EXPECT_EQ(stream_hex(w, find_column<NumericalColumnWriter>(w.numerical_columns(), "x")->column), "00 42 00 01");
  // The last three bytes are those of -1 in the numerical column; only the row part ahead of them
  // differs, as this value is in row 1 and not in row 0.
  EXPECT_EQ(stream_hex(w, *find_column<ColumnWriter>(w.datetime_columns(), "x")), "01 01 42 00 01");
}

TEST(ColumnarWriter, LongNamesAreCutTo65535Bytes) {
  ColumnarWriter w;
  // The two names differ in their last byte alone, at index 69999, which the cut drops. Both calls
  // must then reach one column.
  const std::string name(70000, 'n');
  std::string other = name;
  other.back() = 'o';
  w.record_ip_addr(0, name, Ipv6Addr{});
  w.record_ip_addr(1, other, Ipv6Addr{});
  ASSERT_EQ(w.ip_addr_columns().len(), 1u);
  auto it = w.ip_addr_columns().iter();
  const auto entry = it.next();
  EXPECT_EQ(entry->first.size(), 65535u);
  // One value in each of rows 0 and 1 is Full over 2 rows, which shows that both calls recorded
  // into the same column.
  EXPECT_EQ(w.ip_addr_columns().read<ColumnWriter>(entry->second).cardinality_for(2), Cardinality::Full);
}

TEST(ColumnarWriter, TermsAreNumberedInFirstSeenOrderPerColumn) {
  ColumnarWriter w;
  // Traced: b is new and gets 0, a gets 1, b is found again as 0, and the last term is new and
  // gets 2. The column s2 starts again from 0, with a as its first term.
  for (const char* t : {"b", "a", "b", ""}) w.record_str(0, "s", t);
  for (const char* t : {"a", "b"}) w.record_str(1, "s2", t);
  const std::vector<uint8_t> raw = {0, 1};
  w.record_bytes(0, "s", raw);
  w.record_bytes(0, "s", {});
  EXPECT_EQ(ids_of(w, *find_column<StrOrBytesColumnWriter>(w.str_columns(), "s")),
            (std::vector<UnorderedId>{0, 1, 0, 2}));
  EXPECT_EQ(ids_of(w, *find_column<StrOrBytesColumnWriter>(w.str_columns(), "s2")),
            (std::vector<UnorderedId>{0, 1}));
  const auto bytes = find_column<StrOrBytesColumnWriter>(w.bytes_columns(), "s");
  EXPECT_EQ(ids_of(w, *bytes), (std::vector<UnorderedId>{0, 1}));
  // Two Str columns, and a Bytes column named like the first of them, make three dictionaries. A
  // column finds its own through dictionary_index; index 0 went to the Str column s, the first one
  // recorded, with 3 distinct terms.
  ASSERT_EQ(w.dictionaries().size(), 3u);
  EXPECT_EQ(w.dictionaries()[bytes->dictionary_index].len(), 2u);
  EXPECT_EQ(w.dictionaries()[0].len(), 3u);
}

TEST(ColumnarWriter, DeclaringColumns) {
  ColumnarWriter w;
  w.record_column_type("s", ColumnType::Str, true);
  EXPECT_TRUE(find_column<StrOrBytesColumnWriter>(w.str_columns(), "s")->sort_values_within_row);
  w.record_str(0, "s", "v");
  w.record_column_type("s", ColumnType::Str, false);  // the last declaration counts
  EXPECT_FALSE(find_column<StrOrBytesColumnWriter>(w.str_columns(), "s")->sort_values_within_row);
  // Declaring s again changes the flag in the existing record and keeps its dictionary, so the ids
  // already recorded still refer to the right terms.
  EXPECT_EQ(w.dictionaries().size(), 1u);

  w.record_bool(2, "b", true);
  w.record_column_type("b", ColumnType::Bool, false);  // an existing column stays unchanged
  EXPECT_EQ(stream_hex(w, *find_column<ColumnWriter>(w.bool_columns(), "b")), "01 02 41 01");

  // Declared without values: an empty stream, Optional once rows exist.
  w.record_column_type("n", ColumnType::F64, false);
  w.record_column_type("n", ColumnType::F64, false);
  const auto n = find_column<NumericalColumnWriter>(w.numerical_columns(), "n");
  EXPECT_EQ(n->compatible_numerical_types.forced_type(), NumericalType::F64);
  // The leftover byte shows that old buffer content isn't taken for operations of the empty
  // stream.
  std::vector<uint8_t> buffer = {9};
  EXPECT_FALSE(n->column.operation_iterator<NumericalValue>(w.values_arena(), buffer).next());
  EXPECT_EQ(n->column.cardinality_for(3), Cardinality::Optional);
  // With no rows there is no row that lacks a value, so even a column without values is Full.
  EXPECT_EQ(n->column.cardinality_for(0), Cardinality::Full);

  // Values recorded before the declaration stay in the stream.
  w.record_numerical(0, "m", uint64_t{5});
  // The 5 was recorded as unsigned and fits I64, so the declaration is accepted. It settles the
  // resolved type and leaves the recorded bytes as they are.
  w.record_column_type("m", ColumnType::I64, false);
  const auto m = find_column<NumericalColumnWriter>(w.numerical_columns(), "m");
  EXPECT_EQ(m->compatible_numerical_types.resolved_type(), NumericalType::I64);
  EXPECT_EQ(stream_hex(w, m->column), "00 42 01 05");
}

// EXPECT_DEATH runs its statement in a child process, so w survives each failing call and serves
// the next one. The expected texts are regular expressions, hence the escaped parentheses.
TEST(ColumnarWriterDeathTest, BrokenPreconditionsStop) {
  ColumnarWriter w;
  EXPECT_DEATH(w.record_column_type("b", ColumnType::Bool, true),
               "sort_values_within_row is only allowed for Bytes and Str columns");
  w.record_column_type("u", ColumnType::U64, false);
  // 3 would fit U64, but a forced column goes by the type of the value passed and not by its size.
  EXPECT_DEATH(w.record_numerical(0, "u", int64_t{3}),
               "Input type forbidden. This column has been forced to type U64, received I64\\(3\\)");
  w.record_numerical(0, "i", int64_t{-3});
  // The reverse order: -3 is already in the column and U64 can't hold it, so the type can no
  // longer be forced.
  EXPECT_DEATH(w.record_column_type("i", ColumnType::U64, false),
               "assertion failed: self.compatible_numerical_types.is_type_accepted\\(numerical_type\\)");
}

TEST(ColumnarWriter, SerializesTheFileWithoutColumns) {
  for (uint32_t rows : {0u, 7u}) {
    ColumnarWriter w;
    BytesWriter out;
    ASSERT_TRUE(w.serialize(rows, out).has_value());
    ASSERT_EQ(out.bytes().size(), 52u);
    auto r = ColumnarReader::open(FileSlice(out.bytes())).value();
    EXPECT_EQ(r->num_rows(), rows);
    EXPECT_TRUE(r->all_columns().value().empty());
  }
}

TEST(ColumnarWriter, OutputErrorIsReturned) {
  // Both write calls fail and are counted, whichever one the writer uses, while flush succeeds, so
  // the error can only come from a write. A count of 1 shows that the writer stops at the first
  // failure and doesn't try again.
  struct Failing final : Write {
    int calls = 0;
    IoResult<size_t> write(std::span<const uint8_t>) override {
      ++calls;
      return io_fail(IoErrorKind::StorageFull, "disk full");
    }
    IoResult<void> write_all(std::span<const uint8_t>) override {
      ++calls;
      return io_fail(IoErrorKind::StorageFull, "disk full");
    }
    IoResult<void> flush() override { return {}; }
  } out;
  ColumnarWriter w;
  auto r = w.serialize(3, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(out.calls, 1);
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
