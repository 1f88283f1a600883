// Fast fields written by the segment writer and read back through the
// segment's fast-field readers: each type's column, dates cut to their
// field's precision, texts whole or per token, facets sorted within a row,
// JSON values by path (dots in names and keys, arrays, the depth budget),
// the document check on fast-only fields, and a missing fast tokenizer.

#include "quarlen/indexer/fast_fields_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quarlen/index/index.h"
#include "quarlen/support/fast_columns.h"
#include "quarlen/indexer/json_values.h"
#include "quarlen/indexer/segment_writer.h"
#include "quarlen/reader/segment_reader.h"

namespace zelkor::quarlen::indexer {
namespace {

using columnar::ColumnType;
using ftest::Rows;

constexpr size_t kWriterBudget = 15'000'000;

// Without a tokenizer a text goes into the column whole. With one, the column gets a value per
// token: "Hello World" becomes "hello" and "world" under "default".
TextOptions fast_text(std::optional<std::string> tokenizer) {
  TextOptions o;
  o.fast = tokenizer ? FastFieldTextOptions::enabled_with_tokenizer(*tokenizer) : FastFieldTextOptions::is_enabled(true);
  return o;
}
// `indexed` is left unset here, which the check on fast-only fields at the end relies on.
NumericOptions fast_numeric() { return NumericOptions{.fast = true}; }
DateOptions fast_date(DateTimePrecision p) { return DateOptions{.fast = true, .precision = p}; }

// A segment written from `docs` through a segment writer, opened for reading.
struct Written {
  Index index;
  std::optional<reader::SegmentReader> reader;

  // The checks are EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a
  // value. After a failure the code therefore runs on to the next step.
  static Written of(const Schema& schema, const std::vector<CompactDoc>& docs) {
    auto index = Index::create_in_ram(schema);
    EXPECT_TRUE(index) << index.error().debug();
    // The count is 0 while the segment is being written. The reader is opened on a copy that
    // carries the real number of documents.
    Segment segment = index->segment(index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({9}), 0, {}}));
    auto w = SegmentWriter::for_segment(kWriterBudget, segment);
    EXPECT_TRUE(w) << w.error().debug();
    for (size_t i = 0; i < docs.size(); ++i) {
      auto added = w->add_document(i, docs[i]);
      EXPECT_TRUE(added) << added.error().debug();
    }
    // finalize consumes the writer and must come before the reader is opened, as the reader works
    // on the finished segment.
    auto ops = std::move(*w).finalize();
    EXPECT_TRUE(ops) << ops.error().debug();
    auto r = reader::SegmentReader::open(segment.with_max_doc(static_cast<uint32_t>(docs.size())));
    EXPECT_TRUE(r) << r.error().debug();
    return Written{std::move(*index), std::move(*r)};
  }
  // Yields nullopt when the segment has no such column, which differs from a column whose rows are
  // all empty. The depth test depends on that difference.
  std::optional<Rows> rows(std::string_view name, ColumnType type) const {
    return ftest::read_rows(reader->fast_fields(), name, type, reader->max_doc());
  }
};

// Sets only the first and last octet, enough to tell the test's addresses apart.
Ipv6Addr ip(uint8_t last, uint8_t first = 0) {
  Ipv6Addr a;
  a.octets[0] = first;
  a.octets[15] = last;
  return a;
}

TEST(FastFieldsWriter, EachTypeGetsItsColumn) {
  SchemaBuilder b;
  const Field title = *b.add_field({"title", FieldType::str(fast_text(std::nullopt))});
  const Field tags = *b.add_field({"tags", FieldType::str(fast_text("default"))});
  const Field u = *b.add_field({"u", FieldType::u64(fast_numeric())});
  const Field i = *b.add_field({"i", FieldType::i64(fast_numeric())});
  const Field f = *b.add_field({"f", FieldType::f64(fast_numeric())});
  const Field ok = *b.add_field({"ok", FieldType::boolean(fast_numeric())});
  const Field millis = *b.add_field({"millis", FieldType::date(fast_date(DateTimePrecision::Milliseconds))});
  const Field secs = *b.add_field({"secs", FieldType::date(fast_date(DateTimePrecision::Seconds))});
  const Field nanos = *b.add_field({"nanos", FieldType::date(fast_date(DateTimePrecision::Nanoseconds))});
  const Field blob = *b.add_field({"blob", FieldType::bytes(BytesOptions{.fast = true})});
  const Field addr = *b.add_field({"addr", FieldType::ip_addr(IpAddrOptions{.fast = true})});
  const Field cat = *b.add_field({"cat", FieldType::facet({})});
  // Indexed but not fast, so it must end up without a column even though document 0 gives it a
  // value.
  const Field plain = *b.add_field({"plain", FieldType::u64(NumericOptions{.indexed = true})});
  // No document fills this field. Its column is still expected, with an empty row for each of the
  // three documents.
  ASSERT_TRUE(b.add_field({"unused", FieldType::i64(fast_numeric())}));
  const Schema schema = b.build();

  // The trailing zero byte shows that the length is kept: the row must have three bytes, not two.
  const uint8_t blob_bytes[] = {1, 2, 0};
  auto date = [](int64_t n) { return ReferenceValueLeaf(DateTime::from_timestamp_nanos(n)); };
  std::vector<CompactDoc> docs(3);
  // The lambda returns void, which is what allows ASSERT_TRUE inside it.
  auto add = [&](size_t d, Field field, const ReferenceValueLeaf& v) { ASSERT_TRUE(docs[d].append_field_value(field, v)); };
  add(0, title, std::string_view("Hello World"));
  add(0, tags, std::string_view("Hello World"));
  add(0, u, uint64_t{7});
  // Added after 7 and expected after it: numeric values keep the order in which they were added,
  // unlike facets.
  add(0, u, uint64_t{3});
  add(0, i, int64_t{-3});
  add(0, f, 2.5);
  add(0, ok, true);
  // This is -1.5 milliseconds, and the column holds -1'000'000. The cut goes toward zero; rounding
  // down would have given -2'000'000. The seconds field behaves the same, with -1.5 seconds
  // becoming -1.
  add(0, millis, date(-1'500'000));
  add(0, secs, date(-1'500'000'000));
  add(0, nanos, date(-1'500'000));
  add(0, blob, BytesLeaf{blob_bytes});
  add(0, addr, ip(1));
  // The explicit length 3 is needed because a plain literal would end at the zero byte. This facet
  // is added before "a" but expected after it, since facets are sorted within a row.
  add(0, cat, FacetLeaf{std::string_view("b\0a", 3)});
  add(0, cat, FacetLeaf{"a"});
  add(0, plain, uint64_t{5});
  // Document 1 has no value at all.
  add(2, title, std::string_view("x"));
  add(2, title, std::string_view("y"));
  // An empty text yields no tokens, so this row stays empty. The empty blob further down is
  // different: it counts as one value of length zero.
  add(2, tags, std::string_view(""));
  // The largest u64 and the smallest i64 have to come back exactly, so no step on the way may pass
  // them through a narrower or differently signed type.
  add(2, u, std::numeric_limits<uint64_t>::max());
  add(2, i, std::numeric_limits<int64_t>::min());
  add(2, f, -0.25);
  add(2, ok, false);
  // One nanosecond short of 2 milliseconds is still cut to 1'000'000, not rounded to the nearest
  // millisecond.
  add(2, millis, date(1'999'999));
  add(2, secs, date(2'700'000'000));
  add(2, blob, BytesLeaf{});
  add(2, addr, ip(2, 0xfe));

  const Written w = Written::of(schema, docs);
  struct Case {
    const char* name;
    ColumnType type;
    Rows rows;
  };
  // Numbers and dates are printed with a leading letter for their type, so a value read back as
  // another numeric type would not compare equal even if its digits did.
  const std::vector<Case> cases = {
      {"title", ColumnType::Str, {{"Hello World"}, {}, {"x", "y"}}},
      {"tags", ColumnType::Str, {{"hello", "world"}, {}, {}}},
      {"u", ColumnType::U64, {{"u7", "u3"}, {}, {"u18446744073709551615"}}},
      {"i", ColumnType::I64, {{"i-3"}, {}, {"i-9223372036854775808"}}},
      {"f", ColumnType::F64, {{"f2.5"}, {}, {"f-0.25"}}},
      {"ok", ColumnType::Bool, {{"true"}, {}, {"false"}}},
      {"millis", ColumnType::DateTime, {{"d-1000000"}, {}, {"d1000000"}}},
      {"secs", ColumnType::DateTime, {{"d-1000000000"}, {}, {"d2000000000"}}},
      {"nanos", ColumnType::DateTime, {{"d-1500000"}, {}, {}}},
      {"blob", ColumnType::Bytes, {{std::string("\1\2\0", 3)}, {}, {""}}},
      {"addr", ColumnType::IpAddr, {{ftest::print(ip(1))}, {}, {ftest::print(ip(2, 0xfe))}}},
      {"cat", ColumnType::Str, {{"a", std::string("b\0a", 3)}, {}, {}}},
      {"unused", ColumnType::I64, {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = w.rows(c.name, c.type);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, c.rows);
  }
  // A field that is not fast has no column; a fast one only its own type's.
  auto columns = w.reader->fast_fields().columnar().read_columns("plain");
  ASSERT_TRUE(columns);
  EXPECT_TRUE(columns->empty());
  columns = w.reader->fast_fields().columnar().read_columns("u");
  ASSERT_TRUE(columns);
  // The field's type fixes the column's type, so several values in one field still give a single
  // column.
  EXPECT_EQ(columns->size(), 1u);
}

using jtest::Arr;
using jtest::Obj;
using jtest::s;

// `expand_dots` decides whether a key such as "a.b" is one path segment or two. The tokenizer
// works as in fast_text.
JsonObjectOptions fast_json(std::optional<std::string> tokenizer, bool expand_dots) {
  JsonObjectOptions o;
  o.fast = tokenizer ? FastFieldTextOptions::enabled_with_tokenizer(*tokenizer) : FastFieldTextOptions::is_enabled(true);
  o.expand_dots_enabled = expand_dots;
  return o;
}

TEST(FastFieldsWriter, JsonLeavesGoToTheColumnsOfTheirPaths) {
  SchemaBuilder b;
  const Field j = *b.add_field({"j", FieldType::json_object(fast_json(std::nullopt, false))});
  // A dotted field name stays one segment; its keys split at their dots.
  const Field kx = *b.add_field({"k.x", FieldType::json_object(fast_json("default", true))});
  const Schema schema = b.build();
  std::vector<CompactDoc> docs(3);
  auto add = [&](size_t d, Field field, OwnedValue v) { ASSERT_TRUE(docs[d].append_field_value(field, Value(v))); };
  // Columns are split by type as well as by path: the mixed array under "b.d" fills a Bool column
  // with true and an I64 column with -2. The date under "when" keeps all its nanoseconds, as the 1
  // at the end of 1500000001 shows.
  add(0, j,
      Obj{{"a", OwnedValue(int64_t{1})},
          {"b", Obj{{"c", s("Hi There")}, {"d", Arr{OwnedValue(true), OwnedValue(int64_t{-2})}}}},
          {"e.f", OwnedValue(2.5)},
          {"when", OwnedValue(DateTime::from_timestamp_nanos(1'500'000'001))},
          {"n", OwnedValue()}});
  // Arrays add nothing to the path, however they are nested, so the 9 inside two arrays and an
  // object is found at "arr.z". The key "a.b" becomes two segments because this field expands
  // dots.
  add(0, kx, Obj{{"a.b", s("Hello World")}, {"arr", Arr{Arr{Obj{{"z", OwnedValue(int64_t{9})}}}}}});
  // Objects inside a top-level array, each under the field's name.
  add(1, j, Arr{Obj{{"a", OwnedValue(int64_t{3})}}, Obj{{"a", OwnedValue(int64_t{4})}}});
  // A leaf outside any object is a value of the field's own column.
  add(2, j, s("top"));
  const Written w = Written::of(schema, docs);
  struct Case {
    const char* name;  // as a reader names it: field, then the dotted path
    ColumnType type;
    Rows rows;
  };
  // A dot that belongs to a key is escaped in the reader's name, as in `j.e\.f`. The field "k.x"
  // needs no escape, since its name is matched as a whole before the path begins.
  const std::vector<Case> cases = {
      {"j.a", ColumnType::I64, {{"i1"}, {"i3", "i4"}, {}}},
      {"j.b.c", ColumnType::Str, {{"Hi There"}, {}, {}}},
      {"j.b.d", ColumnType::Bool, {{"true"}, {}, {}}},
      {"j.b.d", ColumnType::I64, {{"i-2"}, {}, {}}},
      {"j.e\\.f", ColumnType::F64, {{"f2.5"}, {}, {}}},
      {"j.when", ColumnType::DateTime, {{"d1500000001"}, {}, {}}},
      {"j", ColumnType::Str, {{}, {}, {"top"}}},
      {"k.x.a.b", ColumnType::Str, {{"hello", "world"}, {}, {}}},
      {"k.x.arr.z", ColumnType::I64, {{"i9"}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = w.rows(c.name, c.type);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, c.rows);
  }
  // Without expansion "e.f" is one key; null makes no column.
  const auto& columnar = w.reader->fast_fields().columnar();
  EXPECT_EQ(columnar.read_columns("j\x01e\x01f")->size(), 0u);
  // This asks the columnar reader itself, with a byte of value 1 between field and key, and not
  // through the dotted names used in the table.
  EXPECT_EQ(columnar.read_columns("j\x01n")->size(), 0u);
}

// Below the field's object a leaf inside 19 nested containers is written,
// one inside 20 is not.
TEST(FastFieldsWriter, JsonDepthBudget) {
  SchemaBuilder b;
  const Field j = *b.add_field({"j", FieldType::json_object(fast_json(std::nullopt, false))});
  const Schema schema = b.build();
  // Wraps the 7 in `depth` arrays below the key "a". The path stays "j.a" at whatever depth, so
  // both array cases look for the same column.
  auto arrays = [](size_t depth) {
    OwnedValue v(int64_t{7});
    for (size_t i = 0; i < depth; ++i) v = OwnedValue(Arr{std::move(v)});
    return OwnedValue(Obj{{"a", std::move(v)}});
  };
  // Wraps the 7 in `depth` objects and then puts it under one more "o" in the outer object. The
  // path therefore has depth + 1 segments: 20 for a depth of 19.
  auto objects = [](size_t depth) {
    OwnedValue v(int64_t{7});
    for (size_t i = 0; i < depth; ++i) v = OwnedValue(Obj{{"o", std::move(v)}});
    return OwnedValue(Obj{{"o", std::move(v)}});
  };
  // Twenty segments, the path of objects(19). The case with depth 20 adds one more ".o" to it.
  std::string deep_object = "j";
  for (int i = 0; i < 20; ++i) deep_object += ".o";
  struct Case {
    OwnedValue value;
    std::string column;
    bool written;
  };
  std::vector<Case> cases;
  cases.push_back({arrays(19), "j.a", true});
  cases.push_back({arrays(20), "j.a", false});
  cases.push_back({objects(19), deep_object, true});
  cases.push_back({objects(20), deep_object + ".o", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + (c.written ? " written" : " dropped"));
    std::vector<CompactDoc> docs(1);
    ASSERT_TRUE(docs[0].append_field_value(j, Value(c.value)));
    const Written w = Written::of(schema, docs);
    // A leaf that is too deep is dropped silently: adding the document still succeeds, as
    // Written::of checks, and the only trace is that no column exists for the path.
    EXPECT_EQ(w.rows(c.column, ColumnType::I64), c.written ? std::optional<Rows>(Rows{{"i7"}}) : std::nullopt);
  }
}

TEST(FastFieldsWriter, JsonLeavesNoColumnTakesAreRefused) {
  SchemaBuilder b;
  const Field j = *b.add_field({"j", FieldType::json_object(fast_json(std::nullopt, false))});
  const Schema schema = b.build();
  struct Case {
    OwnedValue leaf;
    const char* error;
  };
  // The messages name the field "j" but not the key "k" under which the leaf sits.
  const std::vector<Case> cases = {
      {OwnedValue(Facet::from_encoded("a")),
       "Schema error: 'Field \"j\": not implemented: Facet support in dynamic fields is not yet implemented'"},
      {OwnedValue(Bytes{1}),
       "Schema error: 'Field \"j\": not implemented: Bytes support in dynamic fields is not yet implemented'"},
      {OwnedValue(Ipv6Addr{}),
       "Schema error: 'Field \"j\": not implemented: IP address support in dynamic fields is not yet implemented'"},
      {OwnedValue(PreTokenizedString{"t", {}}),
       "Schema error: 'Field \"j\": not implemented: Pre-tokenized string support in dynamic fields is not yet "
       "implemented'"},
  };
  for (const Case& c : cases) {
    // Every case gets a new writer, so a refused value cannot affect the next one.
    auto w = FastFieldsWriter::from_schema_and_tokenizer_manager(schema, TokenizerManager::default_manager());
    ASSERT_TRUE(w);
    const OwnedValue value(Obj{{"k", c.leaf}});
    // The value goes straight to the fast-field writer, without the segment writer or its document
    // check, so the error seen here is this writer's own.
    auto r = w->add_doc_value(0, j, Value(value));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(FastFieldsWriter, MissingFastTokenizerRefusesTheWriter) {
  SchemaBuilder b;
  ASSERT_TRUE(b.add_field({"t", FieldType::str(fast_text("nope"))}));
  const Schema schema = b.build();
  // The tokenizer is looked up when the writer is built, so a wrong name shows before any document
  // is added.
  auto w = FastFieldsWriter::from_schema_and_tokenizer_manager(schema, TokenizerManager::default_manager());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "An invalid argument was passed: 'Tokenizer \"nope\" not found'");
  // A second schema holding only the JSON field, so that the error can come from no other field.
  // JSON fields look up their fast tokenizer at the same point as text fields.
  SchemaBuilder json;
  ASSERT_TRUE(json.add_field({"j", FieldType::json_object(fast_json("gone", false))}));
  auto jw = FastFieldsWriter::from_schema_and_tokenizer_manager(json.build(), TokenizerManager::default_manager());
  ASSERT_FALSE(jw);
  EXPECT_EQ(jw.error().to_string(), "An invalid argument was passed: 'Tokenizer \"gone\" not found'");
  // Through the segment writer, which is then not created.
  auto index = Index::create_in_ram(schema);
  ASSERT_TRUE(index);
  auto sw = SegmentWriter::for_segment(
      kWriterBudget, index->segment(index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({3}), 0, {}})));
  ASSERT_FALSE(sw);
  // The segment writer passes the error on unchanged, so both must give the same text.
  EXPECT_EQ(sw.error().to_string(), w.error().to_string());
}

// A column forced to its field's type takes no other: the document check
// refuses such a value in a field that is fast and not indexed too.
TEST(FastFieldsWriter, FastOnlyFieldsAreCheckedLikeIndexedOnes) {
  SchemaBuilder b;
  const Field u = *b.add_field({"u", FieldType::u64(fast_numeric())});
  const Field when = *b.add_field({"when", FieldType::date(fast_date(DateTimePrecision::Seconds))});
  const Schema schema = b.build();
  struct Case {
    Field field;
    ReferenceValueLeaf value;
    const char* error;
  };
  // Values are not converted to fit: -1 is not wrapped into an unsigned number, 1.5 is not cut to
  // 1, and a plain integer is not taken as a timestamp.
  const std::vector<Case> cases = {
      {u, int64_t{-1}, "Schema error: 'Expected a U64 for field \"u\"'"},
      {u, 1.5, "Schema error: 'Expected a U64 for field \"u\"'"},
      {when, uint64_t{1}, "Schema error: 'Expected a Date for field \"when\"'"},
  };
  for (const Case& c : cases) {
    CompactDoc d;
    ASSERT_TRUE(d.append_field_value(c.field, c.value));
    // check_document needs only the schema and the document, so a bad document can be refused
    // before a writer holds part of it.
    auto r = SegmentWriter::check_document(schema, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
