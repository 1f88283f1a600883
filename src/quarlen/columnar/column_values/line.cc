#include "quarlen/columnar/column_values/line.h"

namespace zelkor::quarlen::columnar {

FittedLine fit_line(std::span<const uint64_t> ys) {
  const size_t n = ys.size();
  if (n <= 1) return {};
  constexpr uint64_t k32 = uint64_t{1} << 32;
  const uint64_t y0 = ys.front();
  const uint64_t d = ys.back() - y0;
  uint64_t slope = 0;
  if (d <= (uint64_t{1} << 63)) {
    if (d < k32) slope = (d << 32) / (n - 1);
  } else {
    const uint64_t e = y0 - ys.back();
    if (e < k32) slope = ~((e << 32) / (n - 1));
  }
  // Keys shift the candidates so that y_0 sits at 2^32 - 1: the smallest key
  // is the lowest candidate at most 2^32 - 1 below y_0, else y_0 itself.
  uint64_t best = y0;
  uint64_t best_key = k32 - 1;
  for (size_t i = 1; i < n; ++i) {
    const uint64_t c = ys[i] - FittedLine::s(static_cast<uint32_t>(i), slope);
    const uint64_t key = c - y0 + (k32 - 1);
    if (key < best_key) {
      best_key = key;
      best = c;
    }
  }
  return {slope, best};
}

}  // namespace zelkor::quarlen::columnar
