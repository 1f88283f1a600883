#pragma once
// Cosine distance, the only distance the graph is used with.
//
// Between a query q and a stored vector v of the graph's dimension n: the
// dot product runs over the first min(n, |q|) components, each norm over its
// whole vector. The distance is 1 - dot / (|q|·|v|), the cosine clamped to
// [-1, 1] first (NaN stays NaN), so it lies in [0, 2]; it is 1.0 when n, |q|
// or |v| is 0. Sums run in single precision over several lanes at once so
// that they vectorize; their rounding may differ from a left-to-right sum in
// the last bits.

#include <cmath>
#include <cstddef>
#include <span>

namespace zelkor::annforge::distance {

// Σ a[i]·b[i] for i < n.
float dot(const float* a, const float* b, size_t n);
// Σ a[i]² for i < n.
float sum_squares(const float* a, size_t n);

// The distance from a dot product and the two Euclidean norms (square roots
// of the sums of squares).
inline float from_dot(float dot, float norm_q, float norm_v) {
  if (norm_q == 0.0f || norm_v == 0.0f) return 1.0f;
  float c = dot / (norm_q * norm_v);
  if (c > 1.0f) c = 1.0f;
  else if (c < -1.0f) c = -1.0f;
  return 1.0f - c;
}

// Norms (as computed here, in single precision) of the vectors whose
// distances keep a bounded rounding error: 0, or within [2^-50, 2^50], where
// no sum of products or squares of two such vectors underflows or overflows
// in a way that matters.
inline bool norm_in_bound_range(float norm) {
  return norm == 0.0f || (norm >= 0x1p-50f && norm <= 0x1p50f);
}

struct Cosine {
  // q against a stored vector v whose length is the graph's dimension.
  static float distance(std::span<const float> q, std::span<const float> v) {
    if (v.empty()) return 1.0f;
    size_t n = std::min(q.size(), v.size());
    return from_dot(dot(q.data(), v.data(), n), std::sqrt(sum_squares(q.data(), q.size())),
                    std::sqrt(sum_squares(v.data(), v.size())));
  }
};

}  // namespace zelkor::annforge::distance
