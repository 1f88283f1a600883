#pragma once
// The text engine's date values: nanoseconds since the Unix epoch in UTC, and
// the precision to which a date field cuts its values.

#include <cstdint>
#include <string>
#include <string_view>

#include "quarlen/schema/json_read.h"

namespace zelkor::quarlen {

enum class DateTimePrecision : uint8_t { Seconds = 0, Milliseconds = 1, Microseconds = 2, Nanoseconds = 3 };

// "seconds", "milliseconds", "microseconds", "nanoseconds".
std::string_view json_name(DateTimePrecision p);
// "Seconds", ...
std::string_view debug_name(DateTimePrecision p);
// A string holding one of the four JSON names.
JsonResult<DateTimePrecision> read_precision(const JsonValue& v);

class DateTime {
 public:
  DateTime() = default;
  static DateTime from_timestamp_nanos(int64_t nanos) { return DateTime(nanos); }
  int64_t into_timestamp_nanos() const { return nanos_; }

  // The timestamp cut to the precision, toward zero.
  DateTime truncate(DateTimePrecision precision) const;

  // RFC 3339 in UTC: 1970-01-01T00:00:01.5Z (fraction only when non-zero,
  // its trailing zeros removed).
  std::string debug() const;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  explicit DateTime(int64_t nanos) : nanos_(nanos) {}
  int64_t nanos_ = 0;
};

}  // namespace zelkor::quarlen
