/*
 * Pins down how a Value compares, prints, is checked against a declared property type and is
 * copied. Three of the tests walk a table whose rows hold values and the exact outcome. Error and
 * debug texts are compared whole, so changing their wording breaks a row. The debug text also
 * labels the rows of the type check when one fails.
 */
#include "model/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zelkor::model {
namespace {

TEST(Value, EqualityIsStructuralAndKindStrict) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value::Map ab;
  ab["a"] = Value::integer(1);
  ab["b"] = Value::text("x");
  Value::Map ba;
  ba["b"] = Value::text("x");
  ba["a"] = Value::integer(1);
  struct Case {
    const char* what;
    Value a;
    Value b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"null", Value::null(), Value(), true},
      {"int vs float", Value::integer(1), Value::floating(1.0), false},
      {"nan", Value::floating(nan), Value::floating(nan), false},
      {"signed zeros", Value::floating(0.0), Value::floating(-0.0), true},
      {"text vs bytes", Value::text("a"), Value::bytes("a"), false},
      {"bytes", Value::bytes(std::string("\0\xff", 2)), Value::bytes(std::string("\0\xff", 2)), true},
      {"bool vs int", Value::boolean(true), Value::integer(1), false},
      {"list length", Value::list({Value::null()}), Value::list({Value::null(), Value::null()}), false},
      {"list items", Value::list({Value::integer(1)}), Value::list({Value::integer(2)}), false},
      {"map insertion order", Value::map(ab), Value::map(ba), true},
      {"map value differs", Value::map(ab), Value::map({{"a", Value::integer(1)}, {"b", Value::text("y")}}),
       false},
      {"map key differs", Value::map({{"a", Value::null()}}), Value::map({{"b", Value::null()}}), false},
      {"nested nan", Value::list({Value::floating(nan)}), Value::list({Value::floating(nan)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Asked both ways round, since equality has to be symmetric.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// Large floats are written out at 1e15 and take an exponent at 1e16; on the small side 0.0001 is
// still written out and 0.00001234 is not. Map entries print in key order, "a b" before "k",
// although the row gives "k" first.
TEST(Value, DebugTexts) {
  struct Case {
    Value v;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Value::null(), "Null"},
      {Value::boolean(false), "Bool(false)"},
      {Value::integer(-42), "Int(-42)"},
      {Value::floating(1.0), "Float(1.0)"},
      {Value::floating(-0.0), "Float(-0.0)"},
      {Value::floating(0.1), "Float(0.1)"},
      {Value::floating(1234.5), "Float(1234.5)"},
      {Value::floating(1e15), "Float(1000000000000000.0)"},
      {Value::floating(1e16), "Float(1e16)"},
      {Value::floating(1.5e300), "Float(1.5e300)"},
      {Value::floating(0.0001), "Float(0.0001)"},
      {Value::floating(0.00001234), "Float(1.234e-5)"},
      {Value::floating(std::numeric_limits<double>::quiet_NaN()), "Float(NaN)"},
      {Value::floating(-std::numeric_limits<double>::infinity()), "Float(-inf)"},
      {Value::text("a\"b\\c\n\t\x01"), "Text(\"a\\\"b\\\\c\\n\\t\\u{1}\")"},
      {Value::text("\u00e9"), "Text(\"\u00e9\")"},
      // Combining and other non-printable characters are escaped; the single
      // quote and ordinary non-ASCII letters are not.
      {Value::text("e\u0301'\u00a0\u200b\u2028\u00ad\u007f\u0085\ue000 x\u4e2d"),
       "Text(\"e\\u{301}'\\u{a0}\\u{200b}\\u{2028}\\u{ad}\\u{7f}\\u{85}\\u{e000} x\u4e2d\")"},
      {Value::bytes(std::string("\x00\xff\x10", 3)), "Bytes([0, 255, 16])"},
      {Value::list({Value::integer(1), Value::null(), Value::list({})}), "List([Int(1), Null, List([])])"},
      {Value::map({{"k", Value::integer(1)}, {"a b", Value::text("v")}}),
       "Map({\"a b\": Text(\"v\"), \"k\": Int(1)})"},
      {Value::map({}), "Map({})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.debug(), c.text);
  }
  // An absent value is passed as a null pointer and prints as None.
  Value one = Value::integer(1);
  EXPECT_EQ(debug_optional(&one), "Some(Int(1))");
  EXPECT_EQ(debug_optional(nullptr), "None");
}

// What type_check needs of a property: the name goes into the message, nullable decides about Null
// and declared_type about other values.
struct Prop {
  std::string name;
  std::string declared_type;
  bool nullable;
};

// Null is settled by nullable alone, so it passes even for the unknown type Whatever. An integer
// is accepted as Float but a float not as Int, type names are case-sensitive, and Json takes a map
// or a text but not a list.
TEST(Value, TypeCheckAgainstDeclaredTypes) {
  struct Case {
    Value v;
    const char* declared;
    bool nullable;
    const char* error;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {Value::integer(1), "Float", false, ""},
      {Value::integer(1), "Int", false, ""},
      {Value::floating(1), "Int", false, "property 'p' type mismatch: expected Int, got Float"},
      {Value::null(), "Int", true, ""},
      {Value::null(), "Whatever", true, ""},
      {Value::null(), "Int", false, "property 'p' is not nullable but got Null"},
      {Value::boolean(true), "Bool", false, ""},
      {Value::boolean(true), "bool", false, "property 'p' type mismatch: expected bool, got Bool"},
      {Value::text("x"), "Json", false, ""},
      {Value::text("x"), "DateTime", false, ""},
      {Value::text("x"), "Bytes", false, "property 'p' type mismatch: expected Bytes, got Text"},
      {Value::bytes("x"), "Bytes", false, ""},
      {Value::list({}), "Json", false, "property 'p' type mismatch: expected Json, got List"},
      {Value::map({}), "Json", false, ""},
      {Value::map({}), "Map", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.debug() + " as " + c.declared);
    auto r = c.v.type_check(Prop{"p", c.declared, c.nullable});
    if (*c.error == '\0') {
      // gtest evaluates the streamed message only on failure, so error() is not read from an
      // accepted result.
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Value, CopiesAreDeep) {
  Value a = Value::map({{"l", Value::list({Value::text("x")})}});
  Value b = a;
  // Changes the list inside b's map; were that list shared, a's would grow to two items as well.
  b.if_map()->at("l").if_list()->push_back(Value::null());
  EXPECT_EQ(a.as_map().at("l").as_list().size(), 1u);
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace zelkor::model
