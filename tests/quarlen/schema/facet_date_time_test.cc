/*
 * Table-driven checks of how facets and dates are printed, how dates are cut to a precision, and
 * how precision names are read from JSON. Each table row pairs an input with its exact expected
 * result, including the limits of the 64-bit nanosecond range.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "quarlen/schema/date_time.h"
#include "quarlen/schema/facet.h"

namespace zelkor::quarlen {
namespace {

using namespace std::string_literals;

// Zero bytes separate segments, so those literals need the `s` suffix; a plain literal would end
// at the zero. Slash and backslash both print as `\/`, so "a/b" and "a\b" look the same and the
// output cannot be parsed back.
TEST(Facet, PrintsSegmentsWithSlashesEscaped) {
  struct Case {
    std::string encoded;
    std::string printed;
  };
  const Case cases[] = {
      {"", "/"},
      {"a\0b"s, "/a/b"},
      {"a/b", "/a\\/b"},
      {"a\\b", "/a\\/b"},
      {"a\0"s, "/a/"},
      {"\0a"s, "//a"},
      {"x\\/y\0z"s, "/x\\/\\/y/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(Facet::from_encoded(c.encoded).to_string(), c.printed);
  }
  EXPECT_EQ(Facet().debug(), "Facet(/)");
  EXPECT_EQ(escape_slashes("\\\\"), "\\/\\/");
}

// Fractions lose trailing zeros. Times before 1970 round down to the second: -1 is second -1 plus
// 999'999'999 nanoseconds.
TEST(DateTime, PrintsRfc3339InUtc) {
  struct Case {
    int64_t nanos;
    const char* printed;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1'000, "1970-01-01T00:00:00.000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).debug(), c.printed) << c.nanos;
  }
}

// -1.5 s becomes -1 s, not -2 s. For the smallest value, rounding down would give -9'223'372'037
// s, which no longer fits in 64-bit nanoseconds.
TEST(DateTime, TruncatesTowardZero) {
  struct Case {
    int64_t nanos;
    DateTimePrecision p;
    int64_t want;
  };
  const Case cases[] = {
      {-1'500'000'000, DateTimePrecision::Seconds, -1'000'000'000},
      {1'999'999'999, DateTimePrecision::Seconds, 1'000'000'000},
      {1'999'999'999, DateTimePrecision::Milliseconds, 1'999'000'000},
      {-1'999'999, DateTimePrecision::Microseconds, -1'999'000},
      {-7, DateTimePrecision::Nanoseconds, -7},
      {std::numeric_limits<int64_t>::min(), DateTimePrecision::Seconds, -9'223'372'036'000'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).truncate(c.p).into_timestamp_nanos(), c.want)
        << c.nanos << " " << debug_name(c.p);
  }
}

// Each name must survive a round trip; short forms and numbers are refused with the exact message.
// debug_name is capitalized, unlike the JSON name.
TEST(DateTimePrecision, ReadsJsonNamesOnly) {
  for (auto p : {DateTimePrecision::Seconds, DateTimePrecision::Milliseconds, DateTimePrecision::Microseconds,
                 DateTimePrecision::Nanoseconds}) {
    auto v = parse_json("\"" + std::string(json_name(p)) + "\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(read_precision(*v), p);
  }
  auto bad = read_precision(*parse_json("\"millis\""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "unknown variant `millis`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`");
  auto number = read_precision(*parse_json("1"));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message, "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(debug_name(DateTimePrecision::Microseconds), "Microseconds");
}

}  // namespace
}  // namespace zelkor::quarlen
