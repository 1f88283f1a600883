#pragma once
// ByteCount: a size in bytes with a readable display ("1.50 KB").

#include <cstdint>
#include <string>

namespace zelkor::quarlen {

struct ByteCount {
  uint64_t bytes = 0;

  // Below 1000: "999 B". Otherwise two decimals in the unit chosen by the
  // count (KB up to 999,999, MB, GB, TB, then PB); rounding may show 1000.00
  // within a unit, which is not carried into the next one.
  std::string to_string() const;
  bool operator==(const ByteCount&) const = default;
};

}  // namespace zelkor::quarlen
