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

// A run of codes is fetched this many bytes ahead of its reading: the
// caller weighs the products between runs, and the reads in flight keep
// the memory busy meanwhile.
constexpr size_t kRunAhead = 4096;

// The drivers of one instruction set's kernels K, which give
//   K::one(q, code, stride): the product with one code;
//   K::four(q, {c0, c1, c2, c3}, stride, out): with four, read side by side,
//     for a stride of at most K::kFourStride.
// The drivers have no target of their own: each is called only from an
// entry point compiled for K's instructions and flattened into it, so the
// kernels inline into the loops. (A kernel marked always_inline cannot be
// inlined into a function compiled for no target, as a template is.)

// The products with `count` codes of `stride` bytes in a row from `codes`.
template <class K>
void dots_run(const Int8Codes::WideQuery& q, const int8_t* codes, size_t stride, size_t count, int64_t* out) {
  size_t i = 0;
  if (stride <= K::kFourStride) {
    for (; i + 4 <= count; i += 4) {
      const int8_t* c = codes + i * stride;
      for (size_t at = 0; at < 4 * stride; at += 64) __builtin_prefetch(c + kRunAhead + at);
      K::four(q, {c, c + stride, c + 2 * stride, c + 3 * stride}, stride, out + i);
    }
  }
  for (; i < count; ++i) out[i] = K::one(q, codes + i * stride, stride);
}

// The products with the codes of scattered `nodes`, the codes of the nodes
// `ahead_by` places on fetched meanwhile (and the first ones before).
template <class K>
void dots_scattered(const Int8Codes::WideQuery& q, const int8_t* codes, size_t stride, std::span<const uint32_t> nodes,
                    int64_t* out, size_t ahead_by) {
  auto code = [codes, stride](uint32_t node) { return codes + size_t{node} * stride; };
  auto fetch = [&](size_t i) {
    if (i >= nodes.size()) return;
    for (size_t at = 0; at < stride; at += 64) __builtin_prefetch(code(nodes[i]) + at);
  };
  for (size_t i = 0; i < ahead_by; ++i) fetch(i);
  size_t i = 0;
  if (stride <= K::kFourStride) {
    for (; i + 4 <= nodes.size(); i += 4) {
      for (size_t j = 0; j < 4; ++j) fetch(i + ahead_by + j);
      K::four(q, {code(nodes[i]), code(nodes[i + 1]), code(nodes[i + 2]), code(nodes[i + 3])}, stride, out + i);
    }
  }
  for (; i < nodes.size(); ++i) {
    fetch(i + ahead_by);
    out[i] = K::one(q, code(nodes[i]), stride);
  }
}

struct Avx2Dots {
  static constexpr size_t kFourStride = 512;
  [[gnu::target("avx2")]] static int64_t one(const Int8Codes::WideQuery& q, const int8_t* c, size_t stride) {
    return wide_dot_avx2(q.code.data(), c, stride);
  }
  [[gnu::target("avx2")]] static void four(const Int8Codes::WideQuery& q, const std::array<const int8_t*, 4>& c,
                                           size_t stride, int64_t* out) {
    wide_dots4_avx2(q.code.data(), c, stride, out);
  }
};

[[gnu::target("avx2"), gnu::flatten]] void wide_dots_run_avx2(const Int8Codes::WideQuery& q, const int8_t* codes,
                                                              size_t stride, size_t count, int64_t* out) {
  dots_run<Avx2Dots>(q, codes, stride, count, out);
}

[[gnu::target("avx2"), gnu::flatten]] void wide_dots_avx2(const Int8Codes::WideQuery& q, const int8_t* codes,
                                                          size_t stride, std::span<const uint32_t> nodes, int64_t* out,
                                                          size_t ahead_by) {
  dots_scattered<Avx2Dots>(q, codes, stride, nodes, out, ahead_by);
}
#endif

// The two-byte query's exact product with a node's code (first or fine).
int64_t wide_dot(const int16_t* q, const int8_t* code, size_t n) {
#if ZK_ANN_X86
  if (simd::use_avx2()) return wide_dot_avx2(q, code, n);
#endif
  return dot_generic<int64_t>(q, code, n);
}

#if ZK_ANN_X86
// The wide products from bytes, for the instructions that sum four products
// of an unsigned and a signed byte into a 32-bit lane (vpdpbusd, without
// saturation). With the query split as q_i = 256·h_i + l_i (WideQuery::high
// and low) and c_i + 128 = c_i XOR 0x80 read as an unsigned byte,
//   Σ q_i·c_i = 256·(Σ (c_i + 128)·h_i − 128·Σ h_i) + Σ l_i·c_i.
// Every byte product lies within ±255·128 < 2^15, so a lane, which gathers
// at most stride/8 of them for either sum, stays within 2^31 for any stride
// up to kMaxCodedDim; the sum of all of a node's lanes does for a stride of
// at most kVnniLaneSumStride, past which the lanes are widened first.
constexpr size_t kVnniLaneSumStride = 65536;

// A node's product from its two sums.
int64_t vnni_total(int64_t from_high, int64_t from_low, int64_t high_sum) {
  return 256 * (from_high - 128 * high_sum) + from_low;
}

#define ZK_AVX512 "avx2,avx512f,avx512bw,avx512vnni"
// GCC 12's AVX-512 headers fill unused parts from a self-initialised
// variable, which its uninitialised-use warnings flag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The 64 bytes of a code at `j`, or the last 32 of a stride that is not a
// multiple of 64 and zeros after them. (Masked in every step, which keeps
// GCC from copying the sums between registers around a separate last one.)
[[gnu::target(ZK_AVX512)]] inline __m512i vnni_code(const int8_t* c, size_t j, size_t stride) {
  return _mm512_maskz_loadu_epi8(j + 64 <= stride ? ~0ULL : 0xffffffffULL, c + j);
}

// acc + the products of u's bytes (unsigned) and s's (signed), four to a
// lane. (In assembly: GCC 12 copies the intrinsic's sums between registers
// in every step of the loops below.)
[[gnu::always_inline, gnu::target(ZK_AVX512)]] inline __m512i vnni_dp(__m512i acc, __m512i u, __m512i s) {
  asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "v"(s));
  return acc;
}

// The sum of a register's lanes, exact for any stride.
[[gnu::target(ZK_AVX512)]] inline int64_t vnni_lane_sum(__m512i x) {
  return _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(x)),
                                                  _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(x, 1))));
}

// Per 128-bit part, [x0 + x2, y0 + y2, x1 + x3, y1 + y3] of its lanes.
[[gnu::target(ZK_AVX512)]] inline __m512i vnni_fold32(__m512i x, __m512i y) {
  return _mm512_add_epi32(_mm512_unpacklo_epi32(x, y), _mm512_unpackhi_epi32(x, y));
}
[[gnu::target(ZK_AVX512)]] inline __m512i vnni_fold64(__m512i x, __m512i y) {
  return _mm512_add_epi32(_mm512_unpacklo_epi64(x, y), _mm512_unpackhi_epi64(x, y));
}

// The kernels for the drivers on 64-byte registers.
struct Avx512Dots {
  static constexpr size_t kFourStride = kVnniLaneSumStride;

  [[gnu::target(ZK_AVX512)]] static int64_t one(const Int8Codes::WideQuery& q, const int8_t* c, size_t stride) {
    const __m512i flip = _mm512_set1_epi8(-128);
    __m512i hi = _mm512_setzero_si512(), lo = hi;
    for (size_t j = 0; j < stride; j += 64) {
      const __m512i x = vnni_code(c, j, stride);
      hi = _mm512_dpbusd_epi32(hi, _mm512_xor_si512(x, flip), _mm512_loadu_si512(q.high.data() + j));
      lo = _mm512_dpbusd_epi32(lo, _mm512_loadu_si512(q.low.data() + j), x);
    }
    return vnni_total(vnni_lane_sum(hi), vnni_lane_sum(lo), q.high_sum);
  }

  // The products with four codes of `stride` bytes (at most
  // kVnniLaneSumStride) into out[0..3], read side by side.
  [[gnu::target(ZK_AVX512)]] static void four(const Int8Codes::WideQuery& q, const std::array<const int8_t*, 4>& c,
                                              size_t stride, int64_t* out) {
    const __m512i flip = _mm512_set1_epi8(-128);
    __m512i h0 = _mm512_setzero_si512(), h1 = h0, h2 = h0, h3 = h0, l0 = h0, l1 = h0, l2 = h0, l3 = h0;
    for (size_t j = 0; j < stride; j += 64) {
      const __m512i h = _mm512_loadu_si512(q.high.data() + j);
      const __m512i l = _mm512_loadu_si512(q.low.data() + j);
#define ZK_NODE(n)                                      \
  {                                                     \
    const __m512i x = vnni_code(c[n], j, stride);       \
    h##n = vnni_dp(h##n, _mm512_xor_si512(x, flip), h); \
    l##n = vnni_dp(l##n, l, x);                         \
  }
      ZK_NODE(0)
      ZK_NODE(1)
      ZK_NODE(2)
      ZK_NODE(3)
#undef ZK_NODE
    }
    // Per 128-bit part the four nodes' partial sums, then the parts added:
    // the high sums in part 0, the low ones in part 2.
    const __m512i hs = vnni_fold64(vnni_fold32(h0, h1), vnni_fold32(h2, h3));
    const __m512i ls = vnni_fold64(vnni_fold32(l0, l1), vnni_fold32(l2, l3));
    const __m512i w = _mm512_add_epi32(_mm512_shuffle_i32x4(hs, ls, 0x44), _mm512_shuffle_i32x4(hs, ls, 0xee));
    const __m512i s = _mm512_add_epi32(w, _mm512_shuffle_i32x4(w, w, 0xb1));
    const __m256i high = _mm256_cvtepi32_epi64(_mm512_castsi512_si128(s));
    const __m256i low = _mm256_cvtepi32_epi64(_mm512_extracti32x4_epi32(s, 2));
    const __m256i total = _mm256_add_epi64(
        _mm256_slli_epi64(_mm256_sub_epi64(high, _mm256_set1_epi64x(128 * q.high_sum)), 8), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), total);
  }
};

[[gnu::target(ZK_AVX512), gnu::flatten]] void wide_dots_run_avx512(const Int8Codes::WideQuery& q, const int8_t* codes,
                                                                   size_t stride, size_t count, int64_t* out) {
  dots_run<Avx512Dots>(q, codes, stride, count, out);
}

[[gnu::target(ZK_AVX512), gnu::flatten]] void wide_dots_avx512(const Int8Codes::WideQuery& q, const int8_t* codes,
                                                               size_t stride, std::span<const uint32_t> nodes,
                                                               int64_t* out, size_t ahead_by) {
  dots_scattered<Avx512Dots>(q, codes, stride, nodes, out, ahead_by);
}
#pragma GCC diagnostic pop
#undef ZK_AVX512

#define ZK_AVX_VNNI "avx2,avxvnni"

[[gnu::always_inline, gnu::target(ZK_AVX_VNNI)]] inline __m256i vnni_dp(__m256i acc, __m256i u, __m256i s) {
  asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(u), "x"(s));
  return acc;
}

// As the AVX-512 kernels, 32 bytes at a time (a stride's multiple).
[[gnu::target(ZK_AVX_VNNI)]] inline int64_t vnni_lane_sum(__m256i x) {
  const __m256i w = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(x)),
                                     _mm256_cvtepi32_epi64(_mm256_extracti128_si256(x, 1)));
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  return _mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1);
}

[[gnu::target(ZK_AVX_VNNI)]] inline __m256i vnni_fold32(__m256i x, __m256i y) {
  return _mm256_add_epi32(_mm256_unpacklo_epi32(x, y), _mm256_unpackhi_epi32(x, y));
}
[[gnu::target(ZK_AVX_VNNI)]] inline __m256i vnni_fold64(__m256i x, __m256i y) {
  return _mm256_add_epi32(_mm256_unpacklo_epi64(x, y), _mm256_unpackhi_epi64(x, y));
}

// The kernels for the drivers on 32-byte registers.
struct AvxVnniDots {
  static constexpr size_t kFourStride = kVnniLaneSumStride;

  [[gnu::target(ZK_AVX_VNNI)]] static int64_t one(const Int8Codes::WideQuery& q, const int8_t* c, size_t stride) {
    const __m256i flip = _mm256_set1_epi8(-128);
    __m256i hi = _mm256_setzero_si256(), lo = hi;
    for (size_t j = 0; j < stride; j += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + j));
      hi = _mm256_dpbusd_avx_epi32(hi, _mm256_xor_si256(x, flip),
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.high.data() + j)));
      lo = _mm256_dpbusd_avx_epi32(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.low.data() + j)), x);
    }
    return vnni_total(vnni_lane_sum(hi), vnni_lane_sum(lo), q.high_sum);
  }

  [[gnu::target(ZK_AVX_VNNI)]] static void four(const Int8Codes::WideQuery& q, const std::array<const int8_t*, 4>& c,
                                                size_t stride, int64_t* out) {
    const __m256i flip = _mm256_set1_epi8(-128);
    __m256i h0 = _mm256_setzero_si256(), h1 = h0, h2 = h0, h3 = h0, l0 = h0, l1 = h0, l2 = h0, l3 = h0;
    for (size_t j = 0; j < stride; j += 32) {
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.high.data() + j));
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.low.data() + j));
#define ZK_NODE(n)                                                                    \
  {                                                                                   \
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c[n] + j)); \
    h##n = vnni_dp(h##n, _mm256_xor_si256(x, flip), h);                               \
    l##n = vnni_dp(l##n, l, x);                                                       \
  }
      ZK_NODE(0)
      ZK_NODE(1)
      ZK_NODE(2)
      ZK_NODE(3)
#undef ZK_NODE
    }
    const __m256i hs = vnni_fold64(vnni_fold32(h0, h1), vnni_fold32(h2, h3));
    const __m256i ls = vnni_fold64(vnni_fold32(l0, l1), vnni_fold32(l2, l3));
    const __m256i high =
        _mm256_cvtepi32_epi64(_mm_add_epi32(_mm256_castsi256_si128(hs), _mm256_extracti128_si256(hs, 1)));
    const __m256i low =
        _mm256_cvtepi32_epi64(_mm_add_epi32(_mm256_castsi256_si128(ls), _mm256_extracti128_si256(ls, 1)));
    const __m256i total = _mm256_add_epi64(
        _mm256_slli_epi64(_mm256_sub_epi64(high, _mm256_set1_epi64x(128 * q.high_sum)), 8), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), total);
  }
};

[[gnu::target(ZK_AVX_VNNI), gnu::flatten]] void wide_dots_run_avx_vnni(const Int8Codes::WideQuery& q,
                                                                       const int8_t* codes, size_t stride, size_t count,
                                                                       int64_t* out) {
  dots_run<AvxVnniDots>(q, codes, stride, count, out);
}

[[gnu::target(ZK_AVX_VNNI), gnu::flatten]] void wide_dots_avx_vnni(const Int8Codes::WideQuery& q, const int8_t* codes,
                                                                   size_t stride, std::span<const uint32_t> nodes,
                                                                   int64_t* out, size_t ahead_by) {
  dots_scattered<AvxVnniDots>(q, codes, stride, nodes, out, ahead_by);
}
#undef ZK_AVX_VNNI

// The wide query's split is there, padded to 64 bytes (as it is in every
// query code_wide_query gave), for a code of `stride` bytes.
bool has_split(const Int8Codes::WideQuery& q, size_t stride) {
  const size_t padded = (stride + 63) / 64 * 64;
  return q.low.size() >= padded && q.high.size() >= padded;
}
#endif

// The wide query's exact product with a node's code (first or fine), by the
// best kernel there is.
int64_t wide_dot(const Int8Codes::WideQuery& q, const int8_t* code, size_t stride) {
#if ZK_ANN_X86
  switch (has_split(q, stride) ? simd::use_vnni() : simd::Vnni::kNone) {
    case simd::Vnni::kAvx512: return Avx512Dots::one(q, code, stride);
    case simd::Vnni::kAvx: return AvxVnniDots::one(q, code, stride);
    case simd::Vnni::kNone: break;
  }
#endif
  return wide_dot(q.code.data(), code, stride);
}

#if ZK_ANN_X86
// wide_dot for each of `nodes` (in ascending order) into out, by a VNNI
// kernel; false if there is none.
bool vnni_dots(const Int8Codes::WideQuery& q, const int8_t* codes, size_t stride, std::span<const uint32_t> nodes,
               int64_t* out, size_t ahead_by) {
  if (stride > kVnniLaneSumStride || !has_split(q, stride)) return false;
  switch (simd::use_vnni()) {
    case simd::Vnni::kAvx512: wide_dots_avx512(q, codes, stride, nodes, out, ahead_by); return true;
    case simd::Vnni::kAvx: wide_dots_avx_vnni(q, codes, stride, nodes, out, ahead_by); return true;
    case simd::Vnni::kNone: break;
  }
  return false;
}
#endif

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
  WideQuery out = code_query_with<WideQuery>(q, dim_, stride_, code_levels<int16_t, 32767>);
  const size_t padded = (stride_ + 63) / 64 * 64;
  out.high.assign(padded, 0);
  out.low.assign(padded, 0);
  for (size_t i = 0; i < stride_; ++i) {
    out.high[i] = static_cast<int8_t>(out.code[i] >> 8);
    out.low[i] = static_cast<uint8_t>(out.code[i] & 0xff);
    out.high_sum += out.high[i];
  }
  return out;
}

int64_t Int8Codes::dot(const WideQuery& q, size_t node) const { return wide_dot(q, code_of(node), stride_); }

Int8Codes::Query Int8Codes::code_query(std::span<const float> q) const {
  return code_query_with<Query>(q, dim_, stride_, code);
}

int32_t Int8Codes::dot(const Query& q, size_t node) const {
#if ZK_ANN_X86
  if (simd::use_avx2()) return dot_avx2(q.code.data(), code_of(node), stride_);
#endif
  return dot_generic<int32_t>(q.code.data(), code_of(node), stride_);
}

namespace {

// wide_dot for each of `nodes` (codes of `stride` bytes from `codes`) into
// out, by the best kernel there is, the codes of the nodes `ahead_by`
// places on fetched meanwhile.
void wide_dots(const Int8Codes::WideQuery& q, const int8_t* codes, size_t stride, std::span<const uint32_t> nodes,
               int64_t* out, size_t ahead_by) {
#if ZK_ANN_X86
  if (vnni_dots(q, codes, stride, nodes, out, ahead_by)) return;
  if (simd::use_avx2()) {
    wide_dots_avx2(q, codes, stride, nodes, out, ahead_by);
    return;
  }
#endif
  for (size_t i = 0; i < nodes.size(); ++i) {
    out[i] = dot_generic<int64_t>(q.code.data(), codes + nodes[i] * stride, stride);
  }
}

}  // namespace

void Int8Codes::dots(const WideQuery& q, std::span<const uint32_t> nodes, int64_t* out) const {
  wide_dots(q, code_of(0), stride_, nodes, out, 4);
}

void Int8Codes::dots_run(const WideQuery& q, size_t first, size_t count, int64_t* out) const {
#if ZK_ANN_X86
  if (stride_ <= kVnniLaneSumStride && has_split(q, stride_)) {
    switch (simd::use_vnni()) {
      case simd::Vnni::kAvx512: wide_dots_run_avx512(q, code_of(first), stride_, count, out); return;
      case simd::Vnni::kAvx: wide_dots_run_avx_vnni(q, code_of(first), stride_, count, out); return;
      case simd::Vnni::kNone: break;
    }
  }
  if (simd::use_avx2()) {
    wide_dots_run_avx2(q, code_of(first), stride_, count, out);
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i) out[i] = wide_dot(q, code_of(first + i), stride_);
}

int64_t Int8Codes::fine_dot(const WideQuery& q, size_t node) const { return wide_dot(q, fine_code_of(node), stride_); }

void Int8Codes::fine_dots(const WideQuery& q, std::span<const uint32_t> nodes, int64_t* out) const {
  // Fine codes are read for scattered nodes: fetched further ahead.
  wide_dots(q, fine_code_of(0), stride_, nodes, out, 8);
}

Int8Codes::Estimate Int8Codes::fine_estimate(const WideQuery& wq, size_t node, int64_t wide, int64_t fine) const {
  const Factors& f = factors_[node];
  const Fine& g = fine_[node];
  const double value = wq.scale * (static_cast<double>(f.scale) * static_cast<double>(wide) +
                                   static_cast<double>(g.scale) * static_cast<double>(fine));
  const double codes = static_cast<double>(f.code) + g.code;
  return {value, g.residual + (wq.residual + 0x1p-22) * codes + 0x1p-79};
}

}  // namespace zelkor::annforge
