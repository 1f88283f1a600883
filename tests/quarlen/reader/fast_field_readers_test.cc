// Resolving fast-field names to column names through the schema, and the
// typed columns handed out by name.

#include "quarlen/reader/fast_field_readers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "quarlen/columnar/columnar_writer.h"
#include "quarlen/common/test_writer.h"

namespace zelkor::quarlen::reader {
namespace {

Schema fast_schema() {
  SchemaBuilder b;
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  EXPECT_TRUE(b.add_field({"f", FieldType::json_object(json)}));
  // The option is switched on only after "f" was added, so an escaped dot stays a dot in "f" but
  // becomes a path step in the two fields that follow.
  json.expand_dots_enabled = true;
  EXPECT_TRUE(b.add_field({"dots", FieldType::json_object(json)}));
  EXPECT_TRUE(b.add_field({"dotted.name", FieldType::json_object(json)}));
  // The third flag, the only one set, is what makes "n" a fast field.
  EXPECT_TRUE(b.add_field({"n", FieldType::u64(NumericOptions{false, false, true, false, false})}));
  TextOptions slow;
  slow.stored = true;
  EXPECT_TRUE(b.add_field({"slow", FieldType::str(slow)}));
  EXPECT_TRUE(b.add_field({"slowjson", FieldType::json_object(JsonObjectOptions{})}));
  return b.build();
}

FastFieldReaders open_readers() {
  auto log = std::make_shared<qtest::WriterLog>();
  qtest::TestWriter out(log);
  columnar::ColumnarWriter writer;
  // The file announces three rows but has no columns. That is enough for resolving names, which
  // goes by the schema.
  EXPECT_TRUE(writer.serialize(3, out));
  auto readers = FastFieldReaders::open(FileSlice(log->bytes), fast_schema());
  EXPECT_TRUE(readers);
  return std::move(*readers);
}

TEST(FastFieldReaders, ResolvesNamesToColumns) {
  const FastFieldReaders readers = open_readers();
  EXPECT_EQ(readers.columnar().num_rows(), 3u);
  struct Case {
    std::string name;
    std::optional<std::string> column;
  };
  // The byte \x01 separates the field name from each path step. The literals are cut after it
  // because a hex escape takes in all the hex digits that follow: "\x01a" would be the single byte
  // 0x1a.
  const std::vector<Case> cases = {
      {"f", "f"},
      {"f.a.b", "f\x01" "a\x01" "b"},
      {"f.a\\.b", "f\x01" "a.b"},
      {"dots.a\\.b", "dots\x01" "a\x01" "b"},
      // The field's own name is not split, whatever its option.
      {"dotted.name.c.d", "dotted.name\x01" "c\x01" "d"},
      {"n", "n"},
      {"n.a.b", std::nullopt},  // a path under a field that is not JSON
      {"missing", std::nullopt},
      {"missing.a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = readers.resolve_field(c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    // An unknown name is a success holding no column, and only a field that exists but is not fast
    // gives an error.
    EXPECT_EQ(*got, c.column) << c.name;
  }
  // The error quotes the name as asked for, path included.
  for (std::string name : {"slow", "slowjson.a"}) {
    auto refused = readers.resolve_field(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().to_string(),
              "An invalid argument was passed: 'Field \"" + name + "\" is not configured as fast field'");
  }
}

TEST(FastFieldReaders, ColumnHandlesOfAnEmptyColumnarFile) {
  const FastFieldReaders readers = open_readers();
  auto handle = readers.dynamic_column_handle("n", columnar::ColumnType::U64);
  ASSERT_TRUE(handle);
  // "n" is fast in the schema but has no column in the file, so the call succeeds with an empty
  // handle; the next check expects an outright error for a field that is not fast.
  EXPECT_FALSE(*handle);
  EXPECT_FALSE(readers.dynamic_column_handle("slow", columnar::ColumnType::Str));
  EXPECT_FALSE(FastFieldReaders::open(FileSlice(std::string("not a columnar file")), fast_schema()));
}

Schema typed_schema() {
  SchemaBuilder b;
  NumericOptions fast_num;
  fast_num.fast = true;
  EXPECT_TRUE(b.add_field({"u", FieldType::u64(fast_num)}));
  EXPECT_TRUE(b.add_field({"flag", FieldType::boolean(fast_num)}));
  IpAddrOptions ip;
  ip.fast = true;
  EXPECT_TRUE(b.add_field({"ip", FieldType::ip_addr(ip)}));
  BytesOptions bytes;
  bytes.fast = true;
  EXPECT_TRUE(b.add_field({"raw", FieldType::bytes(bytes)}));
  TextOptions text;
  text.fast = FastFieldTextOptions::is_enabled(true);
  EXPECT_TRUE(b.add_field({"t", FieldType::str(text)}));
  EXPECT_TRUE(b.add_field({"empty", FieldType::str(text)}));
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  json.expand_dots_enabled = true;
  // The field's own name contains a dot, so a lookup has to recognise "j.son" as a whole before it
  // splits the rest of the path.
  EXPECT_TRUE(b.add_field({"j.son", FieldType::json_object(json)}));
  return b.build();
}

Ipv6Addr addr(uint8_t last) {
  Ipv6Addr a;
  a.octets[15] = last;
  return a;
}

// A file as the fast-field writer would record it for typed_schema().
std::string typed_file() {
  columnar::ColumnarWriter w;
  w.record_column_type("u", columnar::ColumnType::U64, false);
  // Only the type of this column is recorded, never a value, so that the written file has an empty
  // column to read.
  w.record_column_type("empty", columnar::ColumnType::Str, false);
  for (uint32_t row = 0; row < 4; ++row) {
    w.record_numerical(row, "u", columnar::NumericalValue(uint64_t{row * 10}));
    w.record_bool(row, "flag", row % 2 == 1);
    // The last octet falls from 9 to 6 as the rows rise, so codes that merely followed the row
    // order would be noticed.
    w.record_ip_addr(row, "ip", addr(static_cast<uint8_t>(9 - row)));
    w.record_bytes(row, "raw", std::vector<uint8_t>{static_cast<uint8_t>(row % 2)});
    // "b" is recorded before "a", so ordinals given in order of arrival would differ from those of
    // the sorted dictionary.
    w.record_str(row, "t", row < 2 ? "b" : "a");
  }
  // One path of the JSON field with numbers and texts.
  const std::string path = "j.son\x01" "a\x01" "b";
  // A number in row 0 and a text in row 1 under the same name make two columns, one for each type.
  w.record_numerical(0, path, columnar::NumericalValue(int64_t{-2}));
  w.record_str(1, path, "x");
  BytesWriter out;
  EXPECT_TRUE(w.serialize(4, out).has_value());
  return std::string(out.bytes().begin(), out.bytes().end());
}

TEST(FastFieldReaders, TypedColumnsByFieldName) {
  auto readers = FastFieldReaders::open(FileSlice(typed_file()), typed_schema()).value();
  using columnar::ColumnType;

  auto u = readers.u64_lenient_for_type(std::nullopt, "u").value();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->second, ColumnType::U64);
  // The pair's first is the column, and the column's first(row) is the first value of that row: 3
  // * 10 = 30.
  EXPECT_EQ(u->first.first(3), 30u);
  auto flag = readers.u64_lenient_for_type(std::nullopt, "flag").value();
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(flag->first.first(1), 1u);
  // IP addresses leniently: their compact codes, in the addresses' order.
  auto ip_codes = readers.u64_lenient_for_type(std::nullopt, "ip").value();
  ASSERT_TRUE(ip_codes.has_value());
  // Row 0 holds the address ending in 9 and row 1 the one ending in 8, so the first code must be
  // the larger. Only the order is checked, not the codes themselves.
  EXPECT_GT(ip_codes->first.first(0), ip_codes->first.first(1));

  // Both columns of one JSON path: the first in type order, or the one of
  // an accepted type, or none.
  const std::string path = "j.son.a.b";
  auto first = readers.u64_lenient_for_type(std::nullopt, path).value();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->second, ColumnType::I64);
  // Signed values are stored shifted up by 2^63, which keeps their order when compared as unsigned
  // numbers.
  EXPECT_EQ(first->first.first(0), (uint64_t{1} << 63) - 2);  // the stored form of -2
  const ColumnType only_str[] = {ColumnType::Str};
  auto str_path = readers.u64_lenient_for_type(std::span<const ColumnType>(only_str), path).value();
  ASSERT_TRUE(str_path.has_value());
  EXPECT_EQ(str_path->second, ColumnType::Str);
  // The value is an ordinal in the column's dictionary, and "x", its only term, has ordinal 0.
  EXPECT_EQ(str_path->first.first(1), 0u);
  const ColumnType only_bool[] = {ColumnType::Bool};
  EXPECT_FALSE(readers.u64_lenient_for_type(std::span<const ColumnType>(only_bool), path).value().has_value());

  auto t = readers.str("t").value();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->dictionary->num_terms(), 2u);
  EXPECT_EQ(t->ordinals.first(0), 1u);  // b after a
  auto raw = readers.bytes("raw").value();
  ASSERT_TRUE(raw.has_value());
  // Row 3 holds the byte 1, which sorts after the byte 0 of the even rows.
  EXPECT_EQ(raw->ordinals.first(3), 1u);
  auto ip = readers.column_opt<Ipv6Addr>("ip").value();
  ASSERT_TRUE(ip.has_value());
  // Row 2 was given 9 - 2 = 7 as its last octet.
  EXPECT_EQ(ip->first(2), addr(7));

  // A declared column without values is written (Optional, no rows).
  auto empty = readers.str("empty").value();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->ordinals.first(0).has_value());
  // No column of that type: none; not a field: none.
  EXPECT_FALSE(readers.str("u").value().has_value());
  EXPECT_FALSE(readers.bytes("t").value().has_value());
  EXPECT_FALSE(readers.column_opt<Ipv6Addr>("missing").value().has_value());
  EXPECT_FALSE(readers.u64_lenient_for_type(std::nullopt, "j.son.other").value().has_value());
}

TEST(FastFieldReaders, ColumnsByStoredNameAreOpenedOnceAndShared) {
  auto readers = FastFieldReaders::open(FileSlice(typed_file()), typed_schema()).value();
  using columnar::ColumnType;
  const ColumnType numbers[] = {ColumnType::U64, ColumnType::I64};
  const ColumnType only_str[] = {ColumnType::Str};
  // The answer for other accepted types is its own: none here, the column there.
  EXPECT_FALSE(readers.u64_column_named("u", only_str).value().has_value());
  // This has to come after the call that accepts only texts: an answer remembered by name alone
  // would return that call's "none" here.
  auto u = readers.u64_column_named("u", numbers).value();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->second, ColumnType::U64);
  EXPECT_EQ(u->first.first(3), 30u);
  // The copy is taken after the column was first opened, and equal pointers below show that both
  // objects hand out that one column instead of reading it again.
  const FastFieldReaders copy = readers;
  for (const FastFieldReaders* r : std::initializer_list<const FastFieldReaders*>{&readers, &copy}) {
    auto again = r->u64_column_named("u", numbers).value();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->first.values.get(), u->first.values.get());
  }
  EXPECT_FALSE(readers.u64_column_named("missing", numbers).value().has_value());
  // A name is the stored one: a dotted JSON path is not resolved.
  EXPECT_FALSE(readers.u64_column_named("j.son.a.b", numbers).value().has_value());
  // The name as stored, with its separators, does find the column, and of the path's two columns
  // the accepted types pick the I64 one.
  auto path = readers.u64_column_named("j.son\x01" "a\x01" "b", numbers).value();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->second, ColumnType::I64);
}

// Reads of the column data fail; the footer and the directory read.
class FailingColumnReads final : public FileHandle {
 public:
  FailingColumnReads(std::string bytes, size_t data_end) : bytes_(std::move(bytes)), data_end_(data_end) {}
  size_t len() const override { return bytes_.len(); }
  std::string debug() const override { return "FailingColumnReads"; }
  IoResult<SharedBytes> read_bytes(ByteRange range) const override {
    // Only the start of the range decides: a read that begins inside the column data fails, and
    // one that begins at data_end_ or later is served.
    if (range.start < data_end_) return io_fail(IoErrorKind::PermissionDenied, "no reading column data");
    return bytes_.slice(range);
  }

 private:
  SharedBytes bytes_;
  size_t data_end_;
};

TEST(FastFieldReaders, ColumnReadFailuresAreIoErrors) {
  const std::string file = typed_file();
  uint64_t dir_len;
  // The last 20 bytes are the footer, whose first 8 give the length of the directory before it.
  // For a file of 1000 bytes and a directory of 180, the column data ends at 1000 - 20 - 180 =
  // 800. The copy avoids an unaligned read.
  std::memcpy(&dir_len, file.data() + file.size() - 20, 8);
  // Opening must succeed here, as it needs only the footer and the directory; the failures should
  // come when a column is read.
  auto readers = FastFieldReaders::open(
                     FileSlice(std::make_shared<FailingColumnReads>(file, file.size() - 20 - dir_len)), typed_schema())
                     .value();
  // The lambda is generic because the calls return results of different types. It looks for the
  // handle's own message, so the cause has to survive the conversion to the outer error.
  auto check = [](const auto& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), QuarlenErrorKind::IoError);
    EXPECT_NE(r.error().to_string().find("no reading column data"), std::string::npos) << r.error().to_string();
  };
  check(readers.u64_lenient_for_type(std::nullopt, "u"));
  // A failure is not kept as an answer: the next call fails again.
  const columnar::ColumnType u64[] = {columnar::ColumnType::U64};
  check(readers.u64_column_named("u", u64));
  check(readers.u64_column_named("u", u64));
  check(readers.str("t"));
  check(readers.bytes("raw"));
  check(readers.column_opt<Ipv6Addr>("ip"));
}

}  // namespace
}  // namespace zelkor::quarlen::reader
