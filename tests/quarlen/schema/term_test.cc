/*
 * Checks how search terms are encoded to bytes, printed and taken apart. A serialized term is a
 * type code followed by the value bytes, and numbers are encoded so that comparing bytes gives the
 * same order as comparing values. The from_field functions build well-formed terms, while raw
 * appends arbitrary value bytes to reach the malformed cases. Values that cannot be decoded print
 * as nothing, but an invalid type code aborts.
 */
#include "quarlen/schema/term.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/hex.h"

namespace zelkor::quarlen {
namespace {

using namespace std::string_literals;
using zelkor::testing::spaced_hex;

// Sets the field and the type before appending, and applies no encoding to the value. This allows
// truncated numbers, invalid UTF-8 and hand-built JSON values.
Term raw(Field field, Type t, std::string_view value) {
  Term term = Term::with_capacity(value.size());
  term.set_field(field);
  term.set_type(t);
  term.append_bytes(value);
  return term;
}

// Numbers take eight bytes, highest first. For i64 the sign bit is flipped, so -1 starts with 7F
// and 0 with 80. For f64 a positive value has its sign bit flipped, turning 3F F0 of 1.0 into BF
// F0. A negative one has all its bits flipped, turning BF F0 of -1.0 into 40 0F FF. The field
// number is not part of the bytes, as the last row shows with just the code 73.
TEST(Term, EncodesNumbersOrderPreserving) {
  struct Case {
    Term term;
    const char* bytes;
  };
  const Case cases[] = {
      {Term::from_field_i64(Field(0), -1), "69 7F FF FF FF FF FF FF FF"},
      {Term::from_field_i64(Field(0), 0), "69 80 00 00 00 00 00 00 00"},
      {Term::from_field_i64(Field(0), 1), "69 80 00 00 00 00 00 00 01"},
      {Term::from_field_f64(Field(0), 1.0), "66 BF F0 00 00 00 00 00 00"},
      {Term::from_field_f64(Field(0), -1.0), "66 40 0F FF FF FF FF FF FF"},
      {Term::from_field_u64(Field(0), 5), "75 00 00 00 00 00 00 00 05"},
      {Term::from_field_bool(Field(0), true), "6F 00 00 00 00 00 00 00 01"},
      {Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(-1)), "64 7F FF FF FF FF FF FF FF"},
      {Term::from_facet(Field(0), Facet::from_encoded("a\0b"s)), "68 61 00 62"},
      {Term::from_field_text(Field(3), ""), "73"},
  };
  for (const auto& c : cases) EXPECT_EQ(spaced_hex(c.term.serialized_term()), c.bytes) << c.term.debug();

  // Bytewise order of the value bytes is the order of the values.
  const std::vector<double> floats = {-std::numeric_limits<double>::infinity(), -1e300, -1.0, -0.0, 0.0,
                                      1e-300, 1.0, 2.5, std::numeric_limits<double>::infinity()};
  // Comparing neighbours is enough, since the order is transitive. The step from -0.0 to 0.0 is
  // strict in bytes although the two doubles compare equal: they encode as 7F followed by FF bytes
  // and as 80 followed by zeros.
  for (size_t i = 1; i < floats.size(); ++i) {
    EXPECT_LT(Term::from_field_f64(Field(0), floats[i - 1]).serialized_term(),
              Term::from_field_f64(Field(0), floats[i]).serialized_term())
        << floats[i - 1] << " " << floats[i];
    EXPECT_EQ(u64_to_f64(f64_to_u64(floats[i])), floats[i]);
  }
  const std::vector<int64_t> ints = {std::numeric_limits<int64_t>::min(), -2, -1, 0, 1,
                                     std::numeric_limits<int64_t>::max()};
  // The two ends of the range are included because a missing sign flip would sort negative numbers
  // after positive ones.
  for (size_t i = 1; i < ints.size(); ++i) {
    EXPECT_LT(Term::from_field_i64(Field(0), ints[i - 1]).serialized_term(),
              Term::from_field_i64(Field(0), ints[i]).serialized_term());
    EXPECT_EQ(u64_to_i64(i64_to_u64(ints[i])), ints[i]);
  }
}

TEST(Term, PrintsPerType) {
  // These cover two special forms of IPv6 text: an IPv4-mapped address, which ends in dotted
  // decimal, and the loopback address, which shortens to ::1.
  Ipv6Octets v4mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1};
  Ipv6Octets loopback{};
  loopback[15] = 1;
  struct Case {
    Term term;
    std::string printed;
  };
  // A JSON value is a path, a zero byte, a type code and the leaf value. In the "abc" row the path
  // segments a and b are separated by \x01 and printed as a.b. Decoding stops at the first broken
  // part: without a zero byte nothing is printed, and with nothing after it just the path. The
  // literal is split after \x01 because the following b would be read as another hex digit, and
  // the s suffix keeps bytes after an embedded zero. A bool stored as 256 prints true.
  const Case cases[] = {
      {Term::from_field_text(Field(1), "abc"), R"(Term(field=1, type=Str, "abc"))"},
      {Term::from_field_text(Field(3), ""), R"(Term(field=3, type=Str, ""))"},
      {Term::from_field_text(Field(0), "a\"b\\c\nd"), R"(Term(field=0, type=Str, "a\"b\\c\nd"))"},
      {Term::from_field_text(Field(0), "\xff"), "Term(field=0, type=Str, )"},
      {Term::from_field_u64(Field(0), 5), "Term(field=0, type=U64, 5)"},
      {raw(Field(0), Type::U64, "\0\0\0\x05"s), "Term(field=0, type=U64, )"},
      {Term::from_field_i64(Field(2), -42), "Term(field=2, type=I64, -42)"},
      {Term::from_field_f64(Field(0), 1.0), "Term(field=0, type=F64, 1.0)"},
      {Term::from_field_f64(Field(0), -1.0), "Term(field=0, type=F64, -1.0)"},
      {Term::from_field_f64(Field(0), 0.25), "Term(field=0, type=F64, 0.25)"},
      {Term::from_field_bool(Field(0), false), "Term(field=0, type=Bool, false)"},
      {raw(Field(0), Type::Bool, "\0\0\0\0\0\0\x01\0"s), "Term(field=0, type=Bool, true)"},
      {Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(1'500'000'000)),
       "Term(field=0, type=Date, 1970-01-01T00:00:01.5Z)"},
      {Term::from_facet(Field(0), Facet::from_encoded("a\0b/c"s)), R"(Term(field=0, type=Facet, /a/b\/c))"},
      {Term::from_field_bytes(Field(0), "\x01\xff"), "Term(field=0, type=Bytes, [1, 255])"},
      {Term::from_field_bytes(Field(0), ""), "Term(field=0, type=Bytes, [])"},
      {Term::from_field_ip_addr(Field(0), loopback), "Term(field=0, type=IpAddr, ::1)"},
      {Term::from_field_ip_addr(Field(0), v4mapped), "Term(field=0, type=IpAddr, ::ffff:192.168.0.1)"},
      {raw(Field(0), Type::IpAddr, "abc"), "Term(field=0, type=IpAddr, )"},
      {raw(Field(2), Type::Json, "a\x01" "b\0sabc"s), R"(Term(field=2, type=Json, path=a.b, type=Str, "abc"))"},
      {raw(Field(2), Type::Json, "a\0"s), "Term(field=2, type=Json, path=a, )"},
      {raw(Field(2), Type::Json, "ab"), "Term(field=2, type=Json, )"},
      {raw(Field(2), Type::Json, "\xff\0sx"s), "Term(field=2, type=Json, )"},
      {raw(Field(2), Type::Json, "k\0u\0\0\0\0\0\0\0\x07"s), "Term(field=2, type=Json, path=k, type=U64, 7)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.term.debug(), c.printed);
}

// Paths come back in their stored form, with \x01 between segments, and get_full_path joins only
// the field name with a dot. An empty path and a missing one differ: a value that starts with the
// zero byte gives "", while one without a zero byte gives no path, and the full path is then just
// the field name.
TEST(Term, JsonPathAndFullPath) {
  SchemaBuilder b;
  b.add_field(FieldEntry{"body", FieldType::str({})}).value();
  b.add_field(FieldEntry{"attrs", FieldType::json_object({true, TextFieldIndexing{}, {}, false})}).value();
  Schema schema = b.build();

  Term json = raw(Field(1), Type::Json, "a\x01" "b\0sx"s);
  EXPECT_EQ(json.get_json_path(), "a\x01" "b");
  EXPECT_EQ(json.get_full_path(schema), "attrs.a\x01" "b");
  EXPECT_EQ(raw(Field(1), Type::Json, "\0sx"s).get_json_path(), "");
  EXPECT_EQ(raw(Field(1), Type::Json, "abc").get_json_path(), std::nullopt);
  EXPECT_EQ(raw(Field(1), Type::Json, "abc").get_full_path(schema), "attrs");
  Term text = Term::from_field_text(Field(0), "x");
  EXPECT_EQ(text.get_json_path(), std::nullopt);
  EXPECT_EQ(text.get_full_path(schema), "body");
  EXPECT_EQ(text.typ(), Type::Str);
}

// Unlike a malformed value, an invalid type code is not something to print around.
TEST(TermDeathTest, InvalidTypeCodeIsABrokenInvariant) {
  Term placeholder = Term::with_capacity(4);  // type byte 0 until set
  EXPECT_DEATH((void)placeholder.typ(), "The term has an invalid type code");
  // The outer type is valid here. The code z after the path is not, and debug meets it when it
  // decodes the leaf.
  Term bad_leaf = raw(Field(0), Type::Json, "a\0zx"s);
  EXPECT_DEATH((void)bad_leaf.debug(), "The term has an invalid type code");
}

}  // namespace
}  // namespace zelkor::quarlen
