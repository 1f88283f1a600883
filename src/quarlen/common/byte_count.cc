/*
 * Formats a byte count in decimal units.
 */
#include "quarlen/common/byte_count.h"

#include <fmt/format.h>

namespace zelkor::quarlen {

std::string ByteCount::to_string() const {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  struct Unit {
    uint64_t max;
    double divisor;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {999'999ULL, 1e3, "KB"},
      {999'999'999ULL, 1e6, "MB"},
      {999'999'999'999ULL, 1e9, "GB"},
      {999'999'999'999'999ULL, 1e12, "TB"},
  };
  // The first max that covers the count decides, so the table must ascend: 1,500 gives 1.50 KB,
  // 999,999 gives 1000.00 KB and 1,000,000 gives 1.00 MB.
  for (const Unit& u : kUnits) {
    if (bytes <= u.max) return fmt::format("{:.2f} {}", static_cast<double>(bytes) / u.divisor, u.name);
  }
  return fmt::format("{:.2f} PB", static_cast<double>(bytes) / 1e15);
}

}  // namespace zelkor::quarlen
