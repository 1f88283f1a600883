#include "annforge/int8_codes.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

Coded code(std::span<const float> x, int8_t* out) {
  Coded c;
  double top = 0;
  for (float v : x) top = std::max(top, std::fabs(static_cast<double>(v)));
  if (!(top > 0) || !std::isfinite(top)) return c;
  c.scale = top / 127.0;
  double nn = 0, cc = 0, rr = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const double q = std::clamp(std::nearbyint(v / c.scale), -127.0, 127.0);
    out[i] = static_cast<int8_t>(q);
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

int32_t dot_generic(const int8_t* a, const int8_t* b, size_t n) {
  int32_t s = 0;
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

}  // namespace

Int8Codes::Int8Codes(size_t dim) : dim_(dim), stride_(round_up32(dim)) {}

void Int8Codes::clear() {
  codes_.clear();
  factors_.clear();
}

void Int8Codes::append(std::span<const float> v) {
  const size_t at = codes_.size();
  codes_.resize(at + stride_, 0);
  Factors f{0, 0, 0, Kind::kUnbounded};
  // The norm exactly as the graph measures it, so that the kinds agree with
  // what a search computes: a zero norm gives the similarity 0 exactly.
  const float norm = std::sqrt(distance::sum_squares(v.data(), v.size()));
  if (norm == 0.0f) {
    f.kind = Kind::kZero;
  } else if (distance::norm_in_bound_range(norm) && v.size() == dim_ && dim_ <= kMaxCodedDim) {
    const Coded c = code(v, codes_.data() + at);
    if (c.norm > 0 && std::isfinite(c.norm)) {
      f.scale = static_cast<float>(c.scale / c.norm);
      f.code = up(c.scale * c.code_norm / c.norm);
      f.residual = up(c.residual_norm / c.norm);
      f.kind = Kind::kBounded;
    }
  }
  if (f.kind != Kind::kBounded) std::fill(codes_.begin() + static_cast<std::ptrdiff_t>(at), codes_.end(), 0);
  factors_.push_back(f);
}

Int8Codes::Query Int8Codes::code_query(std::span<const float> q) const {
  Query out;
  out.code.assign(stride_, 0);
  const float norm = std::sqrt(distance::sum_squares(q.data(), q.size()));
  if (norm == 0.0f || !distance::norm_in_bound_range(norm) || q.size() != dim_ || dim_ > kMaxCodedDim) return out;
  const Coded c = code(q, out.code.data());
  if (!(c.norm > 0) || !std::isfinite(c.norm)) return out;
  out.scale = c.scale / c.norm;
  out.residual = c.residual_norm / c.norm;
  out.bounded = true;
  return out;
}

int32_t Int8Codes::dot(const Query& q, size_t node) const {
#if ZK_ANN_X86
  if (simd::use_avx2()) return dot_avx2(q.code.data(), code_of(node), stride_);
#endif
  return dot_generic(q.code.data(), code_of(node), stride_);
}

}  // namespace zelkor::annforge
