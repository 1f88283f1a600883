/*
 * Checks how field types read their options from JSON, write them back, and report their tag,
 * value type and fieldnorms. The two option tables push a tag and an options text through round,
 * which calls read_field_type and returns either the compact dump or "error: " plus the reader's
 * message. Accepted and refused inputs can therefore both be compared as plain strings. The
 * FieldType tests then build types directly from option structs, check the one-byte type codes,
 * and check the message for an unknown tag.
 */
#include "quarlen/schema/field_type.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkor::quarlen {
namespace {

// The tag is pasted between quotes without escaping, so it must not contain a quote or a
// backslash. The options must be valid JSON of whatever shape: wrong shapes are for from_json to
// refuse, while broken syntax fails the check here.
JsonResult<FieldType> read_field_type(const std::string& tag, const std::string& options) {
  auto t = parse_json("\"" + tag + "\"");
  auto o = parse_json(options);
  EXPECT_TRUE(t && o) << options;
  return FieldType::from_json(*t, *o);
}

// Reads the options, then writes them back compactly.
std::string round(const std::string& tag, const std::string& options) {
  auto f = read_field_type(tag, options);
  if (!f) return "error: " + f.error().message;
  return f->options_json().dump();
}

// The output order comes from the writer, not from the input: a u64 read as indexed, stored is
// written as indexed, fieldnorms, fast, stored. Text leaves out a null or absent indexing, whereas
// json_object writes it as null. For u64, i64, f64 and bytes, a null or absent fieldnorms takes
// the value of indexed, so it becomes true in the first u64 row and false in the f64 row. A false
// coerce is not written, and a date without a precision gets seconds.
TEST(FieldOptions, DefaultsAndWriterOmissions) {
  struct Case {
    const char* tag;
    const char* in;
    const char* out;
  };
  // The last two rows show that unknown keys are dropped whatever they hold, and that an unknown
  // key may even be repeated. A repeated known key is an error, as the refusals below show.
  const Case cases[] = {
      {"text", R"({"indexing": null})", R"({"stored":false,"fast":false})"},
      {"text", R"({})", R"({"stored":false,"fast":false})"},
      {"text", R"({"indexing": {}})",
       R"({"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false})"},
      {"text", R"({"coerce": true, "fast": {"with_tokenizer": "raw"}, "stored": true})",
       R"({"stored":true,"fast":{"with_tokenizer":"raw"},"coerce":true})"},
      {"text", R"({"indexing": {"record": "position", "fieldnorms": false, "tokenizer": "en_stem"}, "fast": true})",
       R"({"indexing":{"record":"position","fieldnorms":false,"tokenizer":"en_stem"},"stored":false,"fast":true})"},
      {"u64", R"({"indexed": true, "stored": false})",
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":false})"},
      {"i64", R"({"indexed": true, "stored": false, "coerce": true})",
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":false,"coerce":true})"},
      {"f64", R"({"indexed": false, "fieldnorms": null, "stored": true, "fast": true})",
       R"({"indexed":false,"fieldnorms":false,"fast":true,"stored":true})"},
      {"bool", R"({"indexed": true, "fieldnorms": false, "stored": true})",
       R"({"indexed":true,"fieldnorms":false,"fast":false,"stored":true})"},
      {"date", R"({"indexed": true, "fieldnorms": true, "stored": true})",
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":true,"precision":"seconds"})"},
      {"date", R"({"indexed": false, "fieldnorms": false, "stored": false, "precision": "microseconds"})",
       R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":false,"precision":"microseconds"})"},
      {"facet", R"({"stored": true})", R"({"stored":true})"},
      {"bytes", R"({"indexed": false, "fieldnorms": null, "fast": false, "stored": true})",
       R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":true})"},
      {"bytes", R"({"indexed": true, "fast": false, "stored": true})",
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":true})"},
      {"json_object", R"({"stored": true, "fast": false})",
       R"({"stored":true,"indexing":null,"fast":false,"expand_dots_enabled":false})"},
      {"json_object", R"({"stored": false, "fast": true, "indexing": {"record": "freq"}, "expand_dots_enabled": true})",
       R"({"stored":false,"indexing":{"record":"freq","fieldnorms":true,"tokenizer":"default"},"fast":true,"expand_dots_enabled":true})"},
      {"ip_addr", R"({"fieldnorms": true, "indexed": false, "stored": true, "fast": false})",
       R"({"fast":false,"stored":true,"indexed":false,"fieldnorms":true})"},
      {"text", R"({"unknown": [1, {"x": null}], "stored": true})", R"({"stored":true,"fast":false})"},
      {"text", R"({"unknown": 1, "unknown": 2})", R"({"stored":false,"fast":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.in);
    // The comparison is on the exact text, so a change in member order or a newly written default
    // fails here even if the meaning is the same.
    EXPECT_EQ(round(c.tag, c.in), c.out);
  }
}

// The required members differ by type. A missing fieldnorms is fine for u64 and bytes, which goes
// on to complain about fast, but is an error for date and ip_addr. Null is also not the same as
// absent: text accepts a null indexing, yet a null stored, coerce or date fieldnorms is refused.
TEST(FieldOptions, Refusals) {
  // The fast option of a text field accepts a boolean or an object with a string with_tokenizer.
  // The four other shapes tried below, null among them, give this one message, which does not say
  // what was wrong inside.
  const std::string untagged = "error: data did not match any variant of untagged enum FastFieldTextOptions";
  struct Case {
    const char* tag;
    const char* in;
    std::string error;
  };
  const Case cases[] = {
      {"u64", R"({"indexed": true})", "error: missing field `stored`"},
      {"date", R"({"indexed": true, "stored": true})", "error: missing field `fieldnorms`"},
      {"bytes", R"({"indexed": true, "stored": true})", "error: missing field `fast`"},
      {"json_object", R"({"stored": true})", "error: missing field `fast`"},
      {"ip_addr", R"({"fast": true, "stored": true, "indexed": true})", "error: missing field `fieldnorms`"},
      {"facet", R"({})", "error: missing field `stored`"},
      {"text", R"({"fast": null})", untagged},
      {"text", R"({"fast": {}})", untagged},
      {"text", R"({"fast": {"with_tokenizer": 3}})", untagged},
      {"text", R"({"fast": "yes"})", untagged},
      {"text", R"({"indexing": {"record": "positions"}})",
       "error: unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {"text", R"({"stored": true, "stored": false})", "error: duplicate field `stored`"},
      {"text", R"({"indexing": {"tokenizer": "a", "tokenizer": "b"}})", "error: duplicate field `tokenizer`"},
      {"text", R"({"stored": null})", "error: invalid type: null, expected a boolean"},
      {"u64", R"({"indexed": true, "stored": true, "coerce": null})",
       "error: invalid type: null, expected a boolean"},
      {"date", R"({"indexed": true, "fieldnorms": null, "stored": true})",
       "error: invalid type: null, expected a boolean"},
      {"text", R"([])", "error: invalid type: sequence, expected struct TextOptions"},
      {"u64", R"(5)", "error: invalid type: integer `5`, expected struct NumericOptionsDeser"},
      {"text", R"({"indexing": 1})", "error: invalid type: integer `1`, expected struct TextFieldIndexing"},
      {"date", R"({"indexed": true, "fieldnorms": true, "stored": true, "precision": "millis"})",
       "error: unknown variant `millis`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.in);
    EXPECT_EQ(round(c.tag, c.in), c.error);
  }
}

// The last column is the subtle one. Text needs an indexing whose fieldnorms flag is on, and the
// numeric, bool and date types need both of their first two flags. The bytes and ip_addr rows
// report true with a single flag set. A json_object reports false even with the default indexing
// that makes a text field report true.
TEST(FieldType, TagsValueTypesAndFieldnorms) {
  struct Case {
    FieldType type;
    std::string_view tag;
    Type value;
    bool fieldnorms;
  };
  TextOptions indexed_text;
  indexed_text.indexing = TextFieldIndexing{};
  TextOptions no_norms = indexed_text;
  // This changes a copy, so the first two rows differ in this flag alone.
  no_norms.indexing->fieldnorms = false;
  const Case cases[] = {
      {FieldType::str(indexed_text), "text", Type::Str, true},
      {FieldType::str(no_norms), "text", Type::Str, false},
      {FieldType::str(TextOptions{std::nullopt, true, FastFieldTextOptions::is_enabled(true), true}), "text",
       Type::Str, false},
      {FieldType::u64({true, true, false, false, false}), "u64", Type::U64, true},
      {FieldType::i64({false, true, false, false, false}), "i64", Type::I64, false},
      {FieldType::f64({true, false, false, false, false}), "f64", Type::F64, false},
      {FieldType::boolean({true, true, false, false, false}), "bool", Type::Bool, true},
      {FieldType::date({true, true, false, false, {}}), "date", Type::Date, true},
      {FieldType::date({false, true, false, false, {}}), "date", Type::Date, false},
      {FieldType::facet({true}), "facet", Type::Facet, false},
      {FieldType::bytes({false, true, false, false}), "bytes", Type::Bytes, true},
      {FieldType::bytes({true, false, false, false}), "bytes", Type::Bytes, false},
      {FieldType::json_object({true, TextFieldIndexing{}, {}, false}), "json_object", Type::Json, false},
      {FieldType::ip_addr({false, false, false, true}), "ip_addr", Type::IpAddr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(c.type.tag(), c.tag);
    EXPECT_EQ(c.type.value_type(), c.value);
    EXPECT_EQ(c.type.has_fieldnorms(), c.fieldnorms);
  }
  // These are the codes of the ten types. An enumerator's value is the code byte itself, so
  // casting the result back must give the same letter.
  for (char code : std::string("suifodhbjp")) {
    auto t = type_from_code(static_cast<uint8_t>(code));
    ASSERT_TRUE(t) << code;
    EXPECT_EQ(static_cast<char>(*t), code);
  }
  // An unused letter and a zero byte both give an empty result, not a made-up type.
  EXPECT_FALSE(type_from_code('x'));
  EXPECT_FALSE(type_from_code(0));
}

// Empty options are acceptable for text, so the tag is what gets refused here. The order of the
// list is part of the message.
TEST(FieldType, UnknownTagListsTheTenTagsInOrder) {
  auto f = read_field_type("string", "{}");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message,
            "unknown variant `string`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, "
            "`bytes`, `json_object`, `ip_addr`");
}

}  // namespace
}  // namespace zelkor::quarlen
