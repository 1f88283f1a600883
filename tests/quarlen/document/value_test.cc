// JSON values converted to owned values, and the RFC 3339 reading of texts.

#include "quarlen/document/value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelkor::quarlen {
namespace {

// Runs the parser and from_json together, so a table row covers both steps.
OwnedValue convert(std::string_view json) {
  auto v = parse_json(json);
  EXPECT_TRUE(v) << json;
  return OwnedValue::from_json(*v);
}

OwnedValue date(int64_t nanos) { return OwnedValue(DateTime::from_timestamp_nanos(nanos)); }

// Number rows pin how a kind is chosen: whole numbers are int64_t up to 2^63 - 1, then uint64_t up
// to 2^64 - 1, then double, while a fraction or exponent gives a double even for a whole value
// such as 1e3. Text becomes a date only when it is a complete, valid RFC 3339 time with an offset,
// and otherwise stays unchanged. The offset is subtracted, so -00:30 adds 1800 seconds. In the
// last row the later "b" wins and the keys come out sorted.
TEST(ValueTest, JsonConversionTable) {
  constexpr int64_t k20230102 = 1672628645;  // 2023-01-02T03:04:05Z
  struct Case {
    std::string_view json;
    OwnedValue want;
  };
  const Case cases[] = {
      {"null", OwnedValue()},
      {"true", OwnedValue(true)},
      {"0", OwnedValue(int64_t{0})},
      {"9223372036854775807", OwnedValue(int64_t{9223372036854775807})},
      {"9223372036854775808", OwnedValue(uint64_t{9223372036854775808u})},
      {"18446744073709551615", OwnedValue(uint64_t{18446744073709551615u})},
      {"18446744073709551616", OwnedValue(18446744073709551616.0)},
      {"-1", OwnedValue(int64_t{-1})},
      {"1.0", OwnedValue(1.0)},
      {"1e3", OwnedValue(1000.0)},
      {R"("2023-01-02T03:04:05Z")", date(k20230102 * 1000000000)},
      {R"("2023-01-02T04:04:05+01:00")", date(k20230102 * 1000000000)},
      {R"("2023-01-02T03:04:05.5-00:30")", date((k20230102 + 1800) * 1000000000 + 500000000)},
      {R"("1969-12-31T23:59:59.999999999Z")", date(-1)},
      {R"("2023-01-02")", OwnedValue(std::string("2023-01-02"))},
      {R"(" 2023-01-02T03:04:05Z")", OwnedValue(std::string(" 2023-01-02T03:04:05Z"))},
      {R"("T1")", OwnedValue(std::string("T1"))},
      {R"("")", OwnedValue(std::string(""))},
      {R"("2023-02-29T00:00:00Z")", OwnedValue(std::string("2023-02-29T00:00:00Z"))},
      {R"("2023-01-02T03:04:05")", OwnedValue(std::string("2023-01-02T03:04:05"))},
      // Outside the i64 nanosecond range: kept as text, never an abort.
      {R"("9999-12-31T23:59:59Z")", OwnedValue(std::string("9999-12-31T23:59:59Z"))},
      {R"("0001-01-01T00:00:00+23:59")", OwnedValue(std::string("0001-01-01T00:00:00+23:59"))},
      {"[1, \"a\", [], {}]",
       OwnedValue(OwnedValue::Array{OwnedValue(int64_t{1}), OwnedValue(std::string("a")), OwnedValue(OwnedValue::Array{}),
                                    OwnedValue(OwnedValue::Object{})})},
      {R"({"b": 1, "a": 2, "b": 3})",
       OwnedValue(OwnedValue::Object{{"a", OwnedValue(int64_t{2})}, {"b", OwnedValue(int64_t{3})}})},
  };
  for (const Case& c : cases) EXPECT_EQ(convert(c.json), c.want) << c.json;
}

// Equality here differs from the == of double, under which 0.0 equals -0.0 and NaN never equals
// itself. The kind counts too: 1 as uint64_t is not 1 as int64_t, which is what lets the
// conversion table tell the two integer kinds apart.
TEST(ValueTest, FloatsCompareByBits) {
  EXPECT_NE(OwnedValue(0.0), OwnedValue(-0.0));
  EXPECT_EQ(OwnedValue(std::nan("")), OwnedValue(std::nan("")));
  EXPECT_NE(OwnedValue(uint64_t{1}), OwnedValue(int64_t{1}));
}

}  // namespace
}  // namespace zelkor::quarlen
