#pragma once
// The cosine of two float vectors computed in long double: the yardstick
// for bounds on what the single-precision code computes.

#include <cmath>
#include <span>

namespace zelkor::testing {

inline long double exact_cosine(std::span<const float> a, std::span<const float> b) {
  long double d = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    d += static_cast<long double>(a[i]) * b[i];
    na += static_cast<long double>(a[i]) * a[i];
    nb += static_cast<long double>(b[i]) * b[i];
  }
  return d / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace zelkor::testing
