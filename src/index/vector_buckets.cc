#include "index/vector_buckets.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "annforge/distance.h"
#include "annforge/simd.h"

namespace zelkor::index {

// The bound. For nonzero vectors q and v and a centroid u ≠ 0 let
// w = u/|u| (exactly), q̂ = q/|q|, v̂ = v/|v|, x = q̂·w and a = v̂·w. Then
// q̂ = x·w + q', v̂ = a·w + v' with q' and v' orthogonal to w, of lengths
// y = √(1 - x²) and ρ = √(1 - a²), and
//     cos(q, v) = q̂·v̂ = a·x + q'·v' ≤ a·x + ρ·y       (Cauchy-Schwarz).
// Equality needs q' and v' to point the same way, so a node far from its
// centroid, or a query far from it, gets a loose bound, never a wrong one.
//
// Rounding. Every number is computed in double from floats, which double
// holds exactly; products of two floats and sums of up to 2^31 of them stay
// far inside double's range, so nothing underflows or overflows and the
// usual model holds with u = 2^-53 and γ(n) = n·u / (1 - n·u):
// - a dot product of n terms, in any order, is within γ(n)·Σ|a_i·b_i| ≤
//   γ(n)·|a|·|b| of the exact one; a norm (sum of squares, then a root) is
//   |a|·(1 + ε), |ε| ≤ γ(n + 2);
// - so ã = fl(v·u) / fl(|v|·|u|) = (a + θ)·R, |θ| ≤ γ(n), |R - 1| ≤ γ(2n + 6),
//   and |ã - a| ≤ γ(2n + 6) + γ(n)·(1 + γ(2n + 6)) ≤ δ := 2·γ(3n + 16);
//   x̃ likewise; storing ã as a float adds at most 2^-24·|ã| ≤ 2^-23;
// - ρ̃ = |fl(v/|v|) - fl(ã·u/|u|)|, computed directly (not from 1 - ã², which
//   cancels): the components are within γ(n + 3)·|v̂_i| + (δ + γ(n + 4))·|w_i|
//   plus one rounding of the difference, so the vector is within 2δ of v'
//   and its norm within 3δ of ρ; rounded up to a float, plus 2^-23;
// - ỹ = √max(0, 1 - x̃²): |x̃² - x²| ≤ 2δ + δ², the subtraction and square
//   rounding add 2^-52, so |ỹ - y| ≤ √(3δ + 2^-51) + 2^-53 (the root of a
//   perturbed value moves by at most the root of the perturbation);
// - with every exact value in [-1, 1] and errors d_a, d_x, d_ρ, d_y:
//   |ã·x̃ - a·x| ≤ d_a·(1 + d_x) + d_x and |ρ̃·ỹ - ρ·y| ≤ d_ρ·(1 + d_y) + d_y,
//   and the two products and the sum in double round by less than 2^-50.
// slack() is the sum of these, widened by 2^-20 of itself for the
// arithmetic that computes it.
namespace {

constexpr size_t kRounds = 6;

double dot(const float* a, const float* b, size_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<double>(a[i]) * b[i];
    s1 += static_cast<double>(a[i + 1]) * b[i + 1];
    s2 += static_cast<double>(a[i + 2]) * b[i + 2];
    s3 += static_cast<double>(a[i + 3]) * b[i + 3];
  }
  for (; i < n; ++i) s0 += static_cast<double>(a[i]) * b[i];
  return (s0 + s1) + (s2 + s3);
}

double norm(const float* a, size_t n) { return std::sqrt(dot(a, a, n)); }

// The vectors a bound covers: nonzero, with a norm the scan's own error
// bound covers (as the graph measures it).
bool boundable(std::span<const float> v) {
  const float n = std::sqrt(annforge::distance::sum_squares(v.data(), v.size()));
  return n != 0.0f && annforge::distance::norm_in_bound_range(n);
}

double gamma(double n) {
  const double u = 0x1p-53;
  return n * u / (1.0 - n * u);
}

double slack_for(size_t dim) {
  const double n = static_cast<double>(dim);
  const double delta = 2.0 * gamma(3.0 * n + 16.0);
  const double d_a = delta + 0x1p-23;
  const double d_x = delta;
  const double d_rho = 3.0 * delta + 0x1p-23;
  const double d_y = std::sqrt(3.0 * delta + 0x1p-51) + 0x1p-53;
  const double s = d_a * (1.0 + d_x) + d_x + d_rho * (1.0 + d_y) + d_y + 0x1p-50;
  return s * (1.0 + 0x1p-20);
}

// The float at or above x.
float up(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) >= x ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

#if ZK_ANN_X86
// members_of eight nodes at a time: their bucket fields gathered into one
// vector by a blend of three loads and a permutation, compared with each
// bucket asked.
[[gnu::target("avx2")]] void members_avx2(const VectorBuckets::Node* nodes, size_t from, size_t to,
                                          std::span<const uint32_t> of, std::vector<uint32_t>& out) {
  static_assert(sizeof(VectorBuckets::Node) == 12);
  const __m256i order = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
  __m256i wanted[8];
  for (size_t b = 0; b < of.size(); ++b) wanted[b] = _mm256_set1_epi32(static_cast<int>(of[b]));
  size_t i = from;
  for (; i + 8 <= to; i += 8) {
    const float* words = reinterpret_cast<const float*>(nodes + i);
    const __m256 w0 = _mm256_loadu_ps(words), w1 = _mm256_loadu_ps(words + 8), w2 = _mm256_loadu_ps(words + 16);
    const __m256i bucket = _mm256_permutevar8x32_epi32(
        _mm256_castps_si256(_mm256_blend_ps(_mm256_blend_ps(w0, w1, 0b10010010), w2, 0b00100100)), order);
    __m256i hit = _mm256_setzero_si256();
    for (size_t b = 0; b < of.size(); ++b) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(bucket, wanted[b]));
    for (auto bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(hit))); bits != 0; bits &= bits - 1) {
      out.push_back(static_cast<uint32_t>(i + static_cast<size_t>(std::countr_zero(bits))));
    }
  }
  for (; i < to; ++i) {
    if (std::ranges::find(of, nodes[i].bucket) != of.end()) out.push_back(static_cast<uint32_t>(i));
  }
}
#endif

}  // namespace

VectorBuckets VectorBuckets::train(size_t dim, std::span<const float> sample, size_t count) {
  VectorBuckets out;
  out.dim_ = dim;
  out.slack_ = slack_for(dim);
  if (dim == 0 || count == 0) return out;
  // The rows that can be bounded, at unit length.
  std::vector<float> rows;
  for (size_t at = 0; at + dim <= sample.size(); at += dim) {
    const auto v = sample.subspan(at, dim);
    if (!boundable(v)) continue;
    const double n = norm(v.data(), dim);
    for (float x : v) rows.push_back(static_cast<float>(x / n));
  }
  const size_t m = rows.size() / dim;
  const size_t c = std::min(count, m);
  if (c == 0) return out;
  std::vector<float> centroids(c * dim);
  for (size_t b = 0; b < c; ++b) {
    const size_t row = b * m / c;
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(row * dim), dim,
                centroids.begin() + static_cast<std::ptrdiff_t>(b * dim));
  }
  std::vector<double> sums(c * dim);
  std::vector<size_t> members(c);
  for (size_t round = 0; round < kRounds; ++round) {
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(members.begin(), members.end(), 0);
    for (size_t r = 0; r < m; ++r) {
      const float* row = rows.data() + r * dim;
      size_t best = 0;
      float best_dot = -std::numeric_limits<float>::infinity();
      for (size_t b = 0; b < c; ++b) {
        const float d = annforge::distance::dot(row, centroids.data() + b * dim, dim);
        if (d > best_dot) best_dot = d, best = b;
      }
      ++members[best];
      for (size_t i = 0; i < dim; ++i) sums[best * dim + i] += row[i];
    }
    for (size_t b = 0; b < c; ++b) {
      if (members[b] == 0) continue;  // keeps its place
      double n = 0;
      for (size_t i = 0; i < dim; ++i) n += sums[b * dim + i] * sums[b * dim + i];
      n = std::sqrt(n);
      if (!(n > 0) || !std::isfinite(n)) continue;
      for (size_t i = 0; i < dim; ++i) centroids[b * dim + i] = static_cast<float>(sums[b * dim + i] / n);
    }
  }
  out.buckets_ = c;
  out.centroids_ = std::move(centroids);
  for (size_t b = 0; b < c; ++b) out.centroid_norms_.push_back(norm(out.centroids_.data() + b * dim, dim));
  return out;
}

void VectorBuckets::append(std::span<const float> v) {
  Node node{kNone, 0.0f, 0.0f};
  if (buckets_ > 0 && v.size() == dim_ && boundable(v)) {
    size_t best = 0;
    float best_dot = -std::numeric_limits<float>::infinity();
    for (size_t b = 0; b < buckets_; ++b) {
      const float d = annforge::distance::dot(v.data(), centroids_.data() + b * dim_, dim_);
      if (d > best_dot) best_dot = d, best = b;
    }
    const float* u = centroids_.data() + best * dim_;
    const double nv = norm(v.data(), dim_);
    const double nu = centroid_norms_[best];
    const double a = dot(v.data(), u, dim_) / (nv * nu);
    double rr = 0;
    for (size_t i = 0; i < dim_; ++i) {
      const double r = v[i] / nv - a * (u[i] / nu);
      rr += r * r;
    }
    if (std::isfinite(a) && std::isfinite(rr)) node = Node{static_cast<uint32_t>(best), static_cast<float>(a), up(std::sqrt(rr))};
  }
  nodes_.push_back(node);
}

VectorBuckets::Query VectorBuckets::measure(std::span<const float> q) const {
  Query out;
  if (buckets_ == 0 || q.size() != dim_ || !boundable(q)) return out;
  out.x.resize(buckets_);
  out.y.resize(buckets_);
  const double nq = norm(q.data(), dim_);
  for (size_t b = 0; b < buckets_; ++b) {
    const float* u = centroids_.data() + b * dim_;
    const double x = dot(q.data(), u, dim_) / (nq * centroid_norms_[b]);
    out.x[b] = x;
    out.y[b] = std::sqrt(std::max(0.0, 1.0 - x * x));
  }
  out.usable = true;
  return out;
}

void VectorBuckets::members_of(std::span<const uint32_t> of, size_t from, size_t to,
                               std::vector<uint32_t>& out) const {
  to = std::min(to, nodes_.size());
#if ZK_ANN_X86
  if (annforge::simd::use_avx2() && of.size() <= 8) {
    members_avx2(nodes_.data(), from, to, of, out);
    return;
  }
#endif
  for (size_t i = from; i < to; ++i) {
    if (std::ranges::find(of, nodes_[i].bucket) != of.end()) out.push_back(static_cast<uint32_t>(i));
  }
}

// Single precision. x̃ and ỹ rounded to float move by at most 2^-24 of
// themselves; |x̃|, |ỹ| ≤ 1 + 2^-40 and |ã|, ρ̃ ≤ 1 + 2^-22 (each a cosine
// or the length of a unit vector's part, rounded once to float). Each
// product then lies within 2^-24·(1 + 2^-21) of ã·x̃ (ρ̃·ỹ) from its
// factor's rounding and rounds by at most 2^-24 of a value below
// 1 + 2^-21, and their sum rounds by 2^-24 of a value below 2.01: within
// 6.01·2^-24 < 2^-21 of ã·x̃ + ρ̃·ỹ. Adding `plus` rounds by 2^-24 of a
// value below 2.1, under 2^-22. So plus = slack + extra + 2^-20, rounded
// up, covers both.
VectorBuckets::FloatQuery VectorBuckets::in_float(const Query& q, double extra) const {
  FloatQuery out;
  out.x.assign(q.x.begin(), q.x.end());
  out.y.assign(q.y.begin(), q.y.end());
  out.plus = up(slack_ + extra + 0x1p-20);
  return out;
}

}  // namespace zelkor::index
