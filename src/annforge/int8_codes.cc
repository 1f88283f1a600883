#include "annforge/int8_codes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "annforge/distance.h"
#include "annforge/simd.h"

namespace zelkor::annforge {

namespace {

// Beyond this many components a sum of code products could leave int32.
constexpr size_t kMaxCodedDim = 100000;

size_t round_up32(size_t n) { return (n + 31) / 32 * 32; }

// The float at or above x.
float up(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) >= x ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

// s = max|x_i| / 127 and the codes round(x_i / s), in [-127, 127]; the
// norms of x, of the codes and of the residual x - s·c, all in double.
struct Coded {
  double scale = 0, norm = 0, code_norm = 0, residual_norm = 0;
};

// The literal form: each component divided, rounded, clamped to ±kLevels
// and its residual taken in double, the three sums kept in component order.
template <class Code, int kLevels>
Coded code_levels(std::span<const float> x, Code* out) {
  Coded c;
  double top = 0;
  for (float v : x) top = std::max(top, std::fabs(static_cast<double>(v)));
  if (!(top > 0) || !std::isfinite(top)) return c;
  c.scale = top / kLevels;
  double nn = 0, cc = 0, rr = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const double q = std::clamp(std::nearbyint(v / c.scale), -double{kLevels}, double{kLevels});
    out[i] = static_cast<Code>(q);
    const double r = v - c.scale * q;
    nn += v * v;
    cc += q * q;
    rr += r * r;
  }
  c.norm = std::sqrt(nn);
  c.code_norm = std::sqrt(cc);
  c.residual_norm = std::sqrt(rr);
  return c;
}

Coded code_generic(std::span<const float> x, int8_t* out) { return code_levels<int8_t, 127>(x, out); }

#if ZK_ANN_X86
// The same, with the per-component steps four at a time: the same IEEE
// operations (a division, rounding in the current mode, min and max, a
// product and a difference; no fused multiply-add), and the three sums
// still taken one component after another, so every result is bit for bit
// that of code_generic. The caller's components are finite.
[[gnu::target("avx2")]] Coded code_avx2(std::span<const float> x, int8_t* out, double* qs, double* rs) {
  Coded c;
  const size_t n = x.size();
  const float* v = x.data();
  // The largest magnitude, exact in any order (NaN has been ruled out).
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 m = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(v + i)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  double top = 0;
  for (float l : lanes) top = std::max(top, static_cast<double>(l));
  for (; i < n; ++i) top = std::max(top, std::fabs(static_cast<double>(v[i])));
  if (!(top > 0) || !std::isfinite(top)) return c;
  c.scale = top / 127.0;
  const __m256d scale = _mm256_set1_pd(c.scale);
  const __m256d lo = _mm256_set1_pd(-127.0), hi = _mm256_set1_pd(127.0);
  i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(v + i));
    __m256d q = _mm256_round_pd(_mm256_div_pd(d, scale), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC);
    q = _mm256_min_pd(_mm256_max_pd(q, lo), hi);
    _mm256_storeu_pd(qs + i, q);
    _mm256_storeu_pd(rs + i, _mm256_sub_pd(d, _mm256_mul_pd(scale, q)));
  }
  for (; i < n; ++i) {
    const double d = v[i];
    qs[i] = std::clamp(std::nearbyint(d / c.scale), -127.0, 127.0);
    rs[i] = d - c.scale * qs[i];
  }
  double nn = 0, cc = 0, rr = 0;
  for (i = 0; i < n; ++i) {
    const double d = v[i];
    out[i] = static_cast<int8_t>(qs[i]);
    nn += d * d;
    cc += qs[i] * qs[i];
    rr += rs[i] * rs[i];
  }
  c.norm = std::sqrt(nn);
  c.code_norm = std::sqrt(cc);
  c.residual_norm = std::sqrt(rr);
  return c;
}
#endif

// The fine code of x, coded at `scale` into `c` with norm `norm`: the
// residuals r_i = x_i - scale·c_i coded at s2 = max|r_i| / 127, in double
// as the coders take them. The exact remainder r2 = x - scale·c - s2·c2
// differs from the one computed here by at most 5·2^-53·|x| per component
// (four roundings, each of a term of magnitude at most 2·max|x_i|), so by
// at most 5·2^-53·√n·|x| < 2^-40·|x| in all (n ≤ kMaxCodedDim), and the
// norms' sums are off by less than (n + 2)·2^-53 < 2^-36 of themselves:
// the residual factor is widened by 2^-30 of itself and 2^-40 (also where
// every residual computed is 0 and the code is exact but for roundings).
Int8Codes::Fine code_fine(std::span<const float> x, double scale, const int8_t* c, double norm, int8_t* out) {
  double top = 0;
  for (size_t i = 0; i < x.size(); ++i) top = std::max(top, std::fabs(x[i] - scale * c[i]));
  if (!(top > 0)) return {0, 0, 0x1p-40f};
  const double s2 = top / 127.0;
  double cc = 0, rr = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double r = x[i] - scale * c[i];
    const double q = std::clamp(std::nearbyint(r / s2), -127.0, 127.0);
    out[i] = static_cast<int8_t>(q);
    const double r2 = r - s2 * q;
    cc += q * q;
    rr += r2 * r2;
  }
  return {static_cast<float>(s2 / norm), up(s2 * std::sqrt(cc) / norm),
          up(std::sqrt(rr) / norm * (1.0 + 0x1p-30) + 0x1p-40)};
}

Coded code(std::span<const float> x, int8_t* out) {
#if ZK_ANN_X86
  if (simd::use_avx2()) {
    thread_local std::vector<double> qs, rs;
    if (qs.size() < x.size()) {
      qs.resize(x.size());
      rs.resize(x.size());
    }
    return code_avx2(x, out, qs.data(), rs.data());
  }
#endif
  return code_generic(x, out);
}

// The exact integer product of a query's code (one or two bytes a
// component) with a node's, summed in `Sum`.
template <class Sum, class A>
Sum dot_generic(const A* a, const int8_t* b, size_t n) {
  Sum s = 0;
  for (size_t i = 0; i < n; ++i) s += int32_t{a[i]} * int32_t{b[i]};
  return s;
}

#if ZK_ANN_X86
// Exact: |a_i|·(b_i·sign a_i) pairs stay within int16 as the codes stay
// within ±127 (2·127² < 2^15).
[[gnu::target("avx2")]] int32_t dot_avx2(const int8_t* a, const int8_t* b, size_t n) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc = _mm256_setzero_si256();
  for (size_t i = 0; i < n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}
#endif

#if ZK_ANN_X86
// Exact: each product is below 2^22 in magnitude and each pair's sum below
// 2^23, so a lane's sum over 2048 components (64 steps, two accumulators)
// stays below 2^30 before it is widened. `n` is a multiple of 32.
[[gnu::target("avx2")]] int64_t wide_dot_avx2(const int16_t* a, const int8_t* b, size_t n) {
  int64_t total = 0;
  for (size_t from = 0; from < n; from += 2048) {
    const size_t to = std::min(n, from + 2048);
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    for (size_t i = from; i < to; i += 32) {
      const __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
      const __m256i c1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), c0));
      s1 = _mm256_add_epi32(s1,
                            _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16)), c1));
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi32(s0, s1));
    for (int32_t l : lanes) total += l;
  }
  return total;
}

// wide_dot_avx2 of the codes at c[0], ..., c[3] (of `stride` bytes) into
// out[0, 4), their lanes summed together. Exact for a stride of at most
// 512: each product is then below 2^31 in magnitude (512·32767·127).
[[gnu::target("avx2"), gnu::always_inline]] inline void wide_dots4_avx2(const int16_t* q,
                                                                          const std::array<const int8_t*, 4>& c,
                                                                          size_t stride, int64_t* out) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t j = 0; j < stride; j += 16) {
    const __m256i qj = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j));
#define ZK_CODE(node) _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c[node] + j)))
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(qj, ZK_CODE(0)));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(qj, ZK_CODE(1)));
    a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(qj, ZK_CODE(2)));
    a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(qj, ZK_CODE(3)));
#undef ZK_CODE
  }
  // Lanes: per 128-bit half, the four codes' sums of that half's lanes.
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepi32_epi64(s));
}

// wide_dot_avx2 for each of `nodes` (codes of `stride` bytes from `codes`),
// the codes of the nodes four ahead fetched meanwhile; four at a time
// (wide_dots4_avx2) where the stride is at most 512.
[[gnu::target("avx2")]] void wide_dots_avx2(const int16_t* q, const int8_t* codes, size_t stride,
                                            std::span<const uint32_t> nodes, int64_t* out) {
  constexpr size_t kAhead = 4;
  auto fetch = [&](size_t i) {
    if (i >= nodes.size()) return;
    const int8_t* ahead = codes + size_t{nodes[i]} * stride;
    for (size_t at = 0; at < stride; at += 64) __builtin_prefetch(ahead + at);
  };
  for (size_t i = 0; i < kAhead; ++i) fetch(i);
  size_t i = 0;
  if (stride <= 512) {
    for (; i + 4 <= nodes.size(); i += 4) {
      for (size_t j = 0; j < 4; ++j) fetch(i + kAhead + j);
      const std::array<const int8_t*, 4> c = {codes + size_t{nodes[i]} * stride, codes + size_t{nodes[i + 1]} * stride,
                                              codes + size_t{nodes[i + 2]} * stride,
                                              codes + size_t{nodes[i + 3]} * stride};
      wide_dots4_avx2(q, c, stride, out + i);
    }
  }
  for (; i < nodes.size(); ++i) {
    fetch(i + kAhead);
    out[i] = wide_dot_avx2(q, codes + size_t{nodes[i]} * stride, stride);
  }
}

// wide_dot_avx2 for `count` codes of `stride` (at most 512) bytes in a row
// from `codes`, four at a time.
[[gnu::target("avx2")]] void wide_dots_run_avx2(const int16_t* q, const int8_t* codes, size_t stride, size_t count,
                                                int64_t* out) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const int8_t* c = codes + i * stride;
    wide_dots4_avx2(q, {c, c + stride, c + 2 * stride, c + 3 * stride}, stride, out + i);
  }
  for (; i < count; ++i) out[i] = wide_dot_avx2(q, codes + i * stride, stride);
}
#endif

// The two-byte query's exact product with a node's code (first or fine).
int64_t wide_dot(const int16_t* q, const int8_t* code, size_t n) {
#if ZK_ANN_X86
  if (simd::use_avx2()) return wide_dot_avx2(q, code, n);
#endif
  return dot_generic<int64_t>(q, code, n);
}

}  // namespace

Int8Codes::Int8Codes(size_t dim) : dim_(dim), stride_(round_up32(dim)) {}

void Int8Codes::clear() {
  codes_.release();
  factors_.clear();
  fine_codes_.release();
  fine_.clear();
}

void Int8Codes::grow(size_t nodes) {
  const size_t bytes = nodes * stride_;
  // Doubling, as a vector would, but remapped rather than copied.
  if (bytes > codes_.capacity()) codes_.reserve(std::max(bytes, 2 * codes_.capacity()));
  if (bytes > fine_codes_.capacity()) fine_codes_.reserve(std::max(bytes, 2 * fine_codes_.capacity()));
}

Int8Codes::Factors Int8Codes::code_node(std::span<const float> v, int8_t* out, int8_t* fine_out, Fine& fine) const {
  Factors f{0, 0, 0, Kind::kUnbounded};
  fine = Fine{0, 0, 0};
  // The norm exactly as the graph measures it, so that the kinds agree with
  // what a search computes: a zero norm gives the similarity 0 exactly.
  const float norm = std::sqrt(distance::sum_squares(v.data(), v.size()));
  if (norm == 0.0f) {
    f.kind = Kind::kZero;
  } else if (distance::norm_in_bound_range(norm) && v.size() == dim_ && dim_ <= kMaxCodedDim) {
    const Coded c = code(v, out);
    if (c.norm > 0 && std::isfinite(c.norm)) {
      f.scale = static_cast<float>(c.scale / c.norm);
      f.code = up(c.scale * c.code_norm / c.norm);
      f.residual = up(c.residual_norm / c.norm);
      f.kind = Kind::kBounded;
      fine = code_fine(v, c.scale, out, c.norm, fine_out);
    }
  }
  if (f.kind != Kind::kBounded) std::fill(out, out + stride_, 0);
  if (f.kind != Kind::kBounded || fine.code == 0) std::fill(fine_out, fine_out + stride_, 0);
  return f;
}

void Int8Codes::append(std::span<const float> v) {
  const size_t at = factors_.size();
  grow(at + 1);
  Fine fine;
  factors_.push_back(code_node(v, codes() + at * stride_, fine_codes() + at * stride_, fine));
  fine_.push_back(fine);
}

void Int8Codes::append_many(size_t count, const std::function<std::span<const float>(size_t)>& vector,
                            unsigned threads) {
  const size_t first = factors_.size();
  grow(first + count);
  factors_.resize(first + count);
  fine_.resize(first + count);
  auto run = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const size_t at = (first + i) * stride_;
      factors_[first + i] = code_node(vector(i), codes() + at, fine_codes() + at, fine_[first + i]);
    }
  };
  // Each thread takes an equal share of the nodes; a thread that cannot be
  // had leaves its share to this one.
  const size_t parts = std::max<size_t>(1, std::min<size_t>(threads, count / 1024));
  std::vector<std::thread> workers;
  std::vector<std::pair<size_t, size_t>> here;
  for (size_t p = 1; p < parts; ++p) {
    const size_t lo = count * p / parts, hi = count * (p + 1) / parts;
    try {
      workers.emplace_back(run, lo, hi);
    } catch (const std::system_error&) {
      here.emplace_back(lo, hi);
    }
  }
  run(0, count / parts);
  for (const auto& [lo, hi] : here) run(lo, hi);
  for (auto& w : workers) w.join();
}

namespace {

// A query (Query or WideQuery) coded by `coder`; not bounded where a node
// of the same vector would not be.
template <class Out, class Coder>
Out code_query_with(std::span<const float> q, size_t dim, size_t stride, Coder coder) {
  Out out;
  out.code.assign(stride, 0);
  const float norm = std::sqrt(distance::sum_squares(q.data(), q.size()));
  if (norm == 0.0f || !distance::norm_in_bound_range(norm) || q.size() != dim || dim > kMaxCodedDim) return out;
  const Coded c = coder(q, out.code.data());
  if (!(c.norm > 0) || !std::isfinite(c.norm)) return out;
  out.scale = c.scale / c.norm;
  out.residual = c.residual_norm / c.norm;
  out.bounded = true;
  return out;
}

}  // namespace

Int8Codes::WideQuery Int8Codes::code_wide_query(std::span<const float> q) const {
  return code_query_with<WideQuery>(q, dim_, stride_, code_levels<int16_t, 32767>);
}

int64_t Int8Codes::dot(const WideQuery& q, size_t node) const {
  return wide_dot(q.code.data(), code_of(node), stride_);
}

Int8Codes::Query Int8Codes::code_query(std::span<const float> q) const {
  return code_query_with<Query>(q, dim_, stride_, code);
}

int32_t Int8Codes::dot(const Query& q, size_t node) const {
#if ZK_ANN_X86
  if (simd::use_avx2()) return dot_avx2(q.code.data(), code_of(node), stride_);
#endif
  return dot_generic<int32_t>(q.code.data(), code_of(node), stride_);
}

void Int8Codes::dots(const WideQuery& q, std::span<const uint32_t> nodes, int64_t* out) const {
#if ZK_ANN_X86
  if (simd::use_avx2()) {
    wide_dots_avx2(q.code.data(), code_of(0), stride_, nodes, out);
    return;
  }
#endif
  for (size_t i = 0; i < nodes.size(); ++i) out[i] = dot_generic<int64_t>(q.code.data(), code_of(nodes[i]), stride_);
}

void Int8Codes::dots_run(const WideQuery& q, size_t first, size_t count, int64_t* out) const {
#if ZK_ANN_X86
  if (simd::use_avx2() && stride_ <= 512) {
    wide_dots_run_avx2(q.code.data(), code_of(first), stride_, count, out);
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i) out[i] = wide_dot(q.code.data(), code_of(first + i), stride_);
}

int64_t Int8Codes::fine_dot(const WideQuery& q, size_t node) const {
  return wide_dot(q.code.data(), fine_code_of(node), stride_);
}

Int8Codes::Estimate Int8Codes::fine_estimate(const WideQuery& wq, size_t node, int64_t wide) const {
  const Factors& f = factors_[node];
  const Fine& g = fine_[node];
  const double value = wq.scale * (static_cast<double>(f.scale) * static_cast<double>(wide) +
                                   static_cast<double>(g.scale) * static_cast<double>(fine_dot(wq, node)));
  const double codes = static_cast<double>(f.code) + g.code;
  return {value, g.residual + (wq.residual + 0x1p-22) * codes + 0x1p-79};
}

}  // namespace zelkor::annforge
