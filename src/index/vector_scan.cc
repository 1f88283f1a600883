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
// Both computations have the same shape: a dot product d, two sums of
// squares, their square roots, the product of the roots and the quotient.
// Let c* be the exact cosine, P = |q|·|v| the product of the exact norms.
//
// 1. A sum of n products in any order in which each product passes through
//    at most k roundings (its multiplication or fused multiply-add, then the
//    additions on its way to the result; adding to the starting -0.0 or 0.0
//    is exact) is Σ x_i·(1 + θ_i) with |θ_i| ≤ γ(k) (Higham, Accuracy and
//    Stability, 3.1). With gradual underflow each product may also lose an
//    absolute 2^-150. So |d_c - d| ≤ γ(k)·Σ|q_i·v_i| + n·2^-150
//    ≤ (γ(k) + n·2^-49)·P, by Cauchy-Schwarz and because norms within the
//    bound range make P ≥ 2^-101 (the exact norm differs from the computed
//    one by far less than a factor 2). Likewise each computed sum of
//    squares is |x|²·(1 + θ), |θ| ≤ t = γ(k) + n·2^-49, and the range keeps
//    every partial sum far below overflow.
// 2. The roots, their product and the quotient each round once (1 + δ_j,
//    |δ_j| ≤ u), so the computed cosine is
//        c = (c* + e)·R,  |e| ≤ γ(k) + n·2^-49,
//        R = (1 + δ4) / (√((1 + θ_q)(1 + θ_v))·(1 + δ1)(1 + δ2)(1 + δ3)),
//    with R within [(1 - u) / ((1 + t)(1 + u)³), (1 + u) / ((1 - t)(1 - u)³)],
//    hence |c - c*| ≤ |R - 1| + |e|·R_max (as |c*| ≤ 1).
// 3. model::cosine sums left to right, so k = n. The scan's sums run in
//    lanes (see annforge's dot products): a product passes through its
//    lane's additions (n/16 at most with four lanes of four, n/32 with four
//    of eight fused), the folding of lanes and vectors (4) and at most 7
//    trailing additions, and never more than n: k = min(n, n/16 + 24). The
//    stored norm came from the same sums.
// 4. The scan then clamps its cosine to [-1, 1], which moves it no further
//    from c* ∈ [-1, 1], and hands out 1 - (1 - c): two roundings of values
//    of magnitude at most 2, at most 3u + 2u² in all.
// 5. Zero norms: both give exactly 0 (a sum of squares is 0 exactly when
//    every rounded square is, whichever order adds them).
// So |s - c*| ≤ E(min(n, n/16 + 24)) + 3u + 2u², and |s - model::cosine|
// ≤ that + E(n), computed below in double precision and widened by 2^-20
// of itself and one float step to cover that arithmetic.
namespace {

constexpr double kU = 0x1p-24;

// E(k) of step 2 for a computation whose products pass through at most k
// roundings, for vectors of `dim` components.
double side(double k, double dim) {
  const double gamma = k * kU / (1.0 - k * kU);
  const double t = gamma + dim * 0x1p-49;
  const double r_max = (1.0 + kU) / ((1.0 - t) * (1.0 - kU) * (1.0 - kU) * (1.0 - kU));
  const double r_min = (1.0 - kU) / ((1.0 + t) * (1.0 + kU) * (1.0 + kU) * (1.0 + kU));
  return std::max(r_max - 1.0, 1.0 - r_min) + t * r_max;
}

// The scan's side, steps 3 (lanes) and 4, widened for the arithmetic here.
double scan_side(double n) {
  const double lanes = std::min(n, std::floor(n / 16.0) + 24.0);
  return (side(lanes, n) + 3.0 * kU + 2.0 * kU * kU) * (1.0 + 0x1p-20);
}

}  // namespace

double similarity_error_bound(size_t dim) {
  const double n = static_cast<double>(dim);
  if (n * kU >= 0.5) return std::numeric_limits<double>::infinity();
  return scan_side(n);
}

float cosine_error_bound(size_t dim) {
  const double n = static_cast<double>(dim);
  if (n * kU >= 0.5) return std::numeric_limits<float>::infinity();
  const double bound = scan_side(n) + side(n, n) * (1.0 + 0x1p-20);
  const float f = static_cast<float>(bound);
  return static_cast<double>(f) >= bound ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

}  // namespace zelkor::index
