/*
 * Checks how a schema is built, searched and read from JSON. SchemaBuilder numbers fields in the
 * order they are added and hands them over to an immutable, shared Schema through build.
 * find_field then splits a dotted path into a field and the remaining path. The JSON tests go
 * through read, which passes on either the parser's error or the schema reader's, so both kinds of
 * refusal can be compared by message.
 */
#include "quarlen/schema/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelkor::quarlen {
namespace {

FieldEntry text_field(std::string name) {
  TextOptions o;
  o.indexing = TextFieldIndexing{};
  return FieldEntry{std::move(name), FieldType::str(o)};
}

FieldEntry json_field(std::string name) {
  return FieldEntry{std::move(name), FieldType::json_object({true, TextFieldIndexing{}, {}, false})};
}

JsonResult<Schema> read(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::unexpected(v.error());
  return Schema::from_json(*v);
}

// A refused name uses up no number: "c" is the fourth call but gets Field(2). The first entry
// named "a" stays in place, and build leaves the builder empty.
TEST(SchemaBuilder, NumbersFieldsAndRefusesRepeatedNames) {
  SchemaBuilder b;
  // Comparing the result directly with a Field also fails if the call returned an error.
  EXPECT_EQ(b.add_field(text_field("a")), Field(0));
  EXPECT_EQ(b.add_field(text_field("b")), Field(1));
  auto again = b.add_field(json_field("a"));
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().is<QuarlenError::SchemaError>());
  EXPECT_EQ(again.error().get_if<QuarlenError::SchemaError>()->text, "Field already exists in schema a");
  EXPECT_EQ(b.add_field(text_field("c")), Field(2));
  Schema s = b.build();
  ASSERT_EQ(s.num_fields(), 3u);
  EXPECT_EQ(s.get_field("a"), Field(0));
  EXPECT_EQ(s.get_field_entry(Field(0)), text_field("a"));  // not replaced by the refused entry
  EXPECT_EQ(s.get_field_name(Field(2)), "c");
  EXPECT_EQ(s.get_field("d"), std::nullopt);

  // The builder is empty again and a copy of the schema shares it.
  EXPECT_EQ(b.build().num_fields(), 0u);
  Schema copy = s;
  // Equal addresses show that the copy refers to the same storage, which equal entries alone would
  // not prove.
  EXPECT_EQ(copy.fields().data(), s.fields().data());
}

// The whole text is tried as a field name first, then its prefixes that end at a dot, longest
// first. This is why "attrs.color.hue" gives field 1 with "hue" and not field 0 with "color.hue".
// A dot after a backslash is not a place to split.
TEST(Schema, FindFieldTakesTheLongestPrefix) {
  SchemaBuilder b;
  b.add_field(json_field("attrs")).value();        // 0
  b.add_field(text_field("attrs.color")).value();  // 1
  b.add_field(text_field("a.b")).value();          // 2
  b.add_field(text_field("body")).value();         // 3
  b.add_field(text_field("x\\.y")).value();        // 4: a backslash in the name itself
  Schema s = b.build();
  struct Case {
    const char* arg;
    std::optional<std::pair<uint32_t, std::string>> want;
  };
  const Case cases[] = {
      {"attrs.color", std::pair{1u, ""}},
      {"attrs.color.hue", std::pair{1u, "hue"}},
      {"attrs.size", std::pair{0u, "size"}},
      {"attrs.x\\.y", std::pair{0u, "x\\.y"}},
      {"attrs.a.b.c", std::pair{0u, "a.b.c"}},
      {"a\\.b.c", std::pair{2u, "c"}},
      {"a\\.b", std::nullopt},
      {"a.b", std::pair{2u, ""}},
      {"body.", std::pair{3u, ""}},
      {"nosuch.x", std::nullopt},
      {"", std::nullopt},
      {"x\\.y.z", std::pair{4u, "z"}},  // the raw prefix names a field
      {"body\\", std::nullopt},
      {"bo\\dy.z", std::pair{3u, "z"}},
      {"body.z\\", std::pair{3u, "z\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto got = s.find_field(c.arg);
    // An empty want means that no field may match, and there is then no result to look into.
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, Field(c.want->first));
    EXPECT_EQ(got->second, c.want->second);
  }
}

// Field numbers come from the position in the array, so the order of members inside an entry has
// no effect. Unknown keys are dropped, which makes the two schemas equal.
TEST(SchemaJson, ReadsAnyMemberOrderAndSkipsUnknownKeys) {
  auto usual = read(R"([{"name": "a", "type": "text", "options": {"stored": true}},
                        {"name": "n", "type": "u64", "options": {"indexed": true, "stored": false}}])");
  ASSERT_TRUE(usual) << usual.error().message;
  auto shuffled = read(R"([{"options": {"stored": true}, "type": "text", "name": "a", "extra": {"k": [1]}},
                           {"type": "u64", "x": null, "options": {"stored": false, "indexed": true}, "name": "n"}])");
  ASSERT_TRUE(shuffled) << shuffled.error().message;
  EXPECT_EQ(*usual, *shuffled);
  EXPECT_EQ(usual->get_field("n"), Field(1));
  // The written options include the defaults filled in while reading. For "n", the absent
  // fieldnorms became true because the field is indexed.
  EXPECT_EQ(usual->to_json().dump(),
            R"([{"name":"a","type":"text","options":{"stored":true,"fast":false}},)"
            R"({"name":"n","type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":false}}])");
  auto empty = read("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->num_fields(), 0u);
}

TEST(SchemaJson, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Errors from the layers below come through unchanged: the last row shows a message of the
  // option reader, and the row that repeats a name shows the text SchemaBuilder gives. The row
  // with "str" is refused because the tag for text fields is "text".
  const Case cases[] = {
      {R"({})", "invalid type: map, expected struct Schema"},
      {R"([1])", "invalid type: integer `1`, expected struct FieldEntry"},
      {R"([{"type": "text", "options": {}}])", "missing field `name`"},
      {R"([{"name": "a", "options": {}}])", "missing field `type`"},
      {R"([{"name": "a", "type": "facet"}])", "missing field `options`"},
      {R"([{"name": "a", "name": "b", "type": "text", "options": {}}])", "duplicate field `name`"},
      {R"([{"name": "a", "type": "text", "options": {}, "type": "text"}])", "duplicate field `type`"},
      {R"([{"name": "a", "type": "str", "options": {}}])",
       "unknown variant `str`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, "
       "`json_object`, `ip_addr`"},
      {R"([{"name": "a", "type": "text", "options": {}}, {"name": "a", "type": "facet", "options": {"stored": true}}])",
       "Field already exists in schema a"},
      {R"([{"name": "a", "type": "u64", "options": {"indexed": true}}])", "missing field `stored`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = read(c.json);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.error);
  }
}

}  // namespace
}  // namespace zelkor::quarlen
