/*
 * Converts date values between nanosecond counts, precision names and printed text. read_precision
 * matches its input against the names json_name gives, so a precision that was written reads back
 * unchanged. debug splits the count into days and seconds of the day and leaves the calendar date
 * to civil_from_days.
 */
#include "quarlen/schema/date_time.h"

#include <fmt/format.h>

namespace zelkor::quarlen {

namespace {

int64_t divisor(DateTimePrecision p) {
  switch (p) {
    case DateTimePrecision::Seconds: return 1'000'000'000;
    case DateTimePrecision::Milliseconds: return 1'000'000;
    case DateTimePrecision::Microseconds: return 1'000;
    case DateTimePrecision::Nanoseconds: return 1;
  }
  return 1;
}

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01, so a leap day ends its year. For z = 0 this gives era 4, doe
  // 135080, yoe 369, doy 306 and mp 10: January 1, with 1969 raised to 1970 at the end.
  z += 719468;
  // Rounds down for negative z too, which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::string_view json_name(DateTimePrecision p) {
  switch (p) {
    case DateTimePrecision::Seconds: return "seconds";
    case DateTimePrecision::Milliseconds: return "milliseconds";
    case DateTimePrecision::Microseconds: return "microseconds";
    case DateTimePrecision::Nanoseconds: return "nanoseconds";
  }
  return "seconds";
}

std::string_view debug_name(DateTimePrecision p) {
  switch (p) {
    case DateTimePrecision::Seconds: return "Seconds";
    case DateTimePrecision::Milliseconds: return "Milliseconds";
    case DateTimePrecision::Microseconds: return "Microseconds";
    case DateTimePrecision::Nanoseconds: return "Nanoseconds";
  }
  return "Seconds";
}

JsonResult<DateTimePrecision> read_precision(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return std::unexpected(invalid_type(v, "variant identifier"));
  for (auto p : {DateTimePrecision::Seconds, DateTimePrecision::Milliseconds,
                 DateTimePrecision::Microseconds, DateTimePrecision::Nanoseconds}) {
    if (v.s == json_name(p)) return p;
  }
  return std::unexpected(
      unknown_variant(v.s, {"seconds", "milliseconds", "microseconds", "nanoseconds"}));
}

DateTime DateTime::truncate(DateTimePrecision precision) const {
  int64_t d = divisor(precision);
  return DateTime(nanos_ / d * d);  // C++ division truncates toward zero
}

std::string DateTime::debug() const {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t secs = nanos_ / kNanosPerSecond;
  int64_t rem = nanos_ % kNanosPerSecond;
  // Borrows keep both remainders non-negative before the epoch: -1 ns becomes rem 999999999 and
  // secs -1, then sod 86399 and days -1, printed as 1969-12-31T23:59:59.999999999Z.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, sod / 3600,
                                sod / 60 % 60, sod % 60);
  if (rem != 0) {
    // Nine digits keep the leading zeros: 5000000 gives "005000000", then "005". A non-zero rem
    // guarantees that the trimming stops.
    std::string frac = fmt::format("{:09}", rem);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out.push_back('Z');
  return out;
}

}  // namespace zelkor::quarlen
