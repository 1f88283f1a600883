#include "index/vector_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelkor::index {

bool vector_hit_before(const VectorHit& a, const VectorHit& b) {
  const bool a_nan = std::isnan(a.similarity);
  const bool b_nan = std::isnan(b.similarity);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.similarity != b.similarity) return a.similarity > b.similarity;
  return a.koid < b.koid;
}

// The bound. u = 2^-24 is the unit roundoff of single precision and
// γ(k) = k·u / (1 - k·u).
//
// model::cosine computes a dot product d and two sums of squares, left to
// right, their square roots, the product of the roots and the quotient.
// Let c* be the exact cosine, P = |q|·|v| the product of the exact norms.
//
// 1. A sum of n products in which each product passes through at most k
//    roundings (its multiplication, then the additions on its way to the
//    result; adding to the starting 0.0 is exact) is Σ x_i·(1 + θ_i) with
//    |θ_i| ≤ γ(k) (Higham, Accuracy and Stability, 3.1). Left to right,
//    k = n. With gradual underflow each product may also lose an absolute
//    2^-150. So |d_c - d| ≤ γ(n)·Σ|q_i·v_i| + n·2^-150 ≤ (γ(n) + n·2^-49)·P,
//    by Cauchy-Schwarz and because norms within the bound range make
//    P ≥ 2^-101 (the exact norm differs from the computed one by far less
//    than a factor 2). Likewise each computed sum of squares is
//    |x|²·(1 + θ), |θ| ≤ t = γ(n) + n·2^-49, and the range keeps every
//    partial sum far below overflow.
// 2. The roots, their product and the quotient each round once (1 + δ_j,
//    |δ_j| ≤ u), so the computed cosine is
//        c = (c* + e)·R,  |e| ≤ γ(n) + n·2^-49,
//        R = (1 + δ4) / (√((1 + θ_q)(1 + θ_v))·(1 + δ1)(1 + δ2)(1 + δ3)),
//    with R within [(1 - u) / ((1 + t)(1 + u)³), (1 + u) / ((1 - t)(1 - u)³)],
//    hence |c - c*| ≤ |R - 1| + |e|·R_max (as |c*| ≤ 1).
// 3. model::cosine then clamps to [-1, 1], which moves it no further from
//    c* ∈ [-1, 1].
// 4. Zero norms: the cosine is exactly 0.
// The bound is computed below in double precision and widened by 2^-20 of
// itself to cover that arithmetic.
double similarity_error_bound(size_t dim) {
  constexpr double kU = 0x1p-24;
  const double n = static_cast<double>(dim);
  if (n * kU >= 0.5) return std::numeric_limits<double>::infinity();
  const double gamma = n * kU / (1.0 - n * kU);
  const double t = gamma + n * 0x1p-49;
  const double r_max = (1.0 + kU) / ((1.0 - t) * (1.0 - kU) * (1.0 - kU) * (1.0 - kU));
  const double r_min = (1.0 - kU) / ((1.0 + t) * (1.0 + kU) * (1.0 + kU) * (1.0 + kU));
  return (std::max(r_max - 1.0, 1.0 - r_min) + t * r_max) * (1.0 + 0x1p-20);
}

}  // namespace zelkor::index
