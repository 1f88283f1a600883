#pragma once
// The straight line of the linear codecs. The slope is a signed fixed-point
// number with 32 fraction bits in two's complement; the line at x is
// intercept + ((x * slope mod 2^64) as i64 >> 32, arithmetic), modulo 2^64.
// Writers and readers evaluate it exactly so, so every value comes back bit
// for bit whatever the rounding of the slope.

#include <cstdint>
#include <span>

namespace zelkor::quarlen::columnar {

struct FittedLine {
  uint64_t slope = 0;
  uint64_t intercept = 0;

  uint64_t eval(uint32_t x) const { return intercept + s(x, slope); }
  static uint64_t s(uint32_t x, uint64_t slope) {
    return static_cast<uint64_t>(static_cast<int64_t>(uint64_t{x} * slope) >> 32);
  }
  bool operator==(const FittedLine&) const = default;
};

// The line over y_0 .. y_{n-1}, 1 <= n <= 512. Slope: from the first and
// last value (0 when they differ by 2^32 or more, either way); intercept: the
// lowest y_i - s(i) within 2^32 - 1 below y_0 (else y_0), so that every
// y_i - line(i) modulo 2^64 is small and non-negative.
FittedLine fit_line(std::span<const uint64_t> ys);

}  // namespace zelkor::quarlen::columnar
