#include "storage/base/fingerprint.h"

#include <array>
#include <chrono>
#include <cstring>
#include <random>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "common/bytes.h"

namespace zelkor::storage {

namespace {

// x^64 = x^4 + x^3 + x + 1 in the field.
constexpr uint64_t kReduce = 0x1B;

// Word i of the sequence the polynomial is taken over: the input's words,
// then its length.
uint64_t word_at(std::string_view data, size_t i) {
  const size_t at = 8 * i;
  if (at >= data.size()) return data.size();
  if (data.size() - at >= 8) return common::get_u64_le(data.data() + at);
  char last[8] = {};
  std::memcpy(last, data.data() + at, data.size() - at);
  return common::get_u64_le(last);
}

size_t word_count(std::string_view data) { return (data.size() + 7) / 8 + 1; }

uint64_t multiply_reference(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  for (int bit = 0; bit < 64; ++bit) {
    if ((b >> bit) & 1) product ^= a;
    // a = a * x, reduced.
    const bool carry = a >> 63;
    a <<= 1;
    if (carry) a ^= kReduce;
  }
  return product;
}

uint64_t draw_key() {
  uint64_t r = 0;
  try {
    std::random_device device;
    r = (uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No source of randomness: a key the bytes on disk cannot know of is
    // still one that damage does not choose.
    r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL;
  }
  return r == 0 ? 0x9E3779B97F4A7C15ULL : r;
}

#if defined(__x86_64__)
bool cpu_has_clmul() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & (1u << 1)) && (c & (1u << 19));  // PCLMULQDQ, SSE4.1
}

// Words taken per reduction: each takes one multiplication by its power of
// the key, and the unreduced products are summed before one reduction.
constexpr size_t kRun = 16;

// Where the CPU multiplies four pairs of words in one instruction (the
// 512-bit form), kWide words are taken per reduction first.
constexpr size_t kWide = 32;

struct Powers {
  // pairs[j] holds r^(kRun - 2j) (low half) and r^(kRun - 2j - 1) (high).
  __m128i pairs[kRun / 2];
  __m128i r;
  // wide[k] = r^(kWide - k): the power word k of a wide run is taken at.
  alignas(64) uint64_t wide[kWide];
};

bool cpu_has_wide_clmul() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  if (!(b & (1u << 16)) || !(c & (1u << 10))) return false;  // AVX512F, VPCLMULQDQ
  // The operating system must save the vector registers (XCR0: SSE, AVX
  // and the three AVX-512 states).
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xE6) == 0xE6;
}

const bool kHaveWideClmul = cpu_has_wide_clmul();

__attribute__((target("pclmul,sse4.1"))) inline uint64_t reduce(__m128i x) {
  const __m128i poly = _mm_cvtsi64_si128(static_cast<long long>(kReduce));
  // The high word times x^64, that is times kReduce: at most 68 bits,
  // whose top 4 are folded once more.
  const __m128i t = _mm_clmulepi64_si128(x, poly, 0x01);
  const __m128i u = _mm_clmulepi64_si128(t, poly, 0x01);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(_mm_xor_si128(x, t), u)));
}

__attribute__((target("pclmul,sse4.1"))) inline uint64_t multiply(uint64_t a, __m128i b) {
  return reduce(_mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)), b, 0x00));
}

__attribute__((target("pclmul,sse4.1"))) Powers powers_of(uint64_t r) {
  Powers p;
  p.r = _mm_cvtsi64_si128(static_cast<long long>(r));
  std::array<uint64_t, kWide + 1> pow{};
  pow[1] = r;
  for (size_t i = 2; i <= kWide; ++i) pow[i] = multiply(pow[i - 1], p.r);
  for (size_t j = 0; j < kRun / 2; ++j) {
    p.pairs[j] = _mm_set_epi64x(static_cast<long long>(pow[kRun - 2 * j - 1]), static_cast<long long>(pow[kRun - 2 * j]));
  }
  for (size_t k = 0; k < kWide; ++k) p.wide[k] = pow[kWide - k];
  return p;
}

// GCC 12's AVX-512 headers start some intrinsics from a deliberately
// undefined register, which its own warnings then report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Horner's rule kWide words at a time over the first whole runs of
// `words`, from h; returns the new h and advances `i` past them.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) uint64_t wide_runs(const char* bytes, size_t words,
                                                                                const Powers& p, size_t& i,
                                                                                uint64_t h) {
  const __m512i p0 = _mm512_load_si512(p.wide), p1 = _mm512_load_si512(p.wide + 8);
  const __m512i p2 = _mm512_load_si512(p.wide + 16), p3 = _mm512_load_si512(p.wide + 24);
  for (; i + kWide <= words; i += kWide) {
    const char* at = bytes + 8 * i;
    const __m512i m0 = _mm512_xor_si512(_mm512_loadu_si512(at),
                                        _mm512_zextsi128_si512(_mm_cvtsi64_si128(static_cast<long long>(h))));
    const __m512i m1 = _mm512_loadu_si512(at + 64), m2 = _mm512_loadu_si512(at + 128);
    const __m512i m3 = _mm512_loadu_si512(at + 192);
    __m512i acc0 = _mm512_xor_si512(_mm512_clmulepi64_epi128(m0, p0, 0x00), _mm512_clmulepi64_epi128(m0, p0, 0x11));
    __m512i acc1 = _mm512_xor_si512(_mm512_clmulepi64_epi128(m1, p1, 0x00), _mm512_clmulepi64_epi128(m1, p1, 0x11));
    acc0 = _mm512_xor_si512(acc0, _mm512_clmulepi64_epi128(m2, p2, 0x00));
    acc1 = _mm512_xor_si512(acc1, _mm512_clmulepi64_epi128(m2, p2, 0x11));
    acc0 = _mm512_xor_si512(acc0, _mm512_clmulepi64_epi128(m3, p3, 0x00));
    acc1 = _mm512_xor_si512(acc1, _mm512_clmulepi64_epi128(m3, p3, 0x11));
    const __m512i acc = _mm512_xor_si512(acc0, acc1);
    // The four 128-bit sums into one.
    const __m256i half = _mm256_xor_si256(_mm512_castsi512_si256(acc), _mm512_extracti64x4_epi64(acc, 1));
    h = reduce(_mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1)));
  }
  return h;
}
#pragma GCC diagnostic pop

__attribute__((target("pclmul,sse4.1"))) uint64_t fingerprint_fast(std::string_view data, const Powers& p) {
  const char* bytes = data.data();
  const size_t whole = data.size() / 8;
  uint64_t h = 0;
  size_t i = 0;
  if (kHaveWideClmul) h = wide_runs(bytes, whole, p, i, h);
  // Horner's rule kRun words at a time: h = (h + m_1) r^kRun + m_2 r^(kRun-1)
  // + ... + m_kRun r.
  for (; i + kRun <= whole; i += kRun) {
    const char* at = bytes + 8 * i;
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    first = _mm_xor_si128(first, _mm_cvtsi64_si128(static_cast<long long>(h)));
    __m128i acc0 = _mm_clmulepi64_si128(first, p.pairs[0], 0x00);
    __m128i acc1 = _mm_clmulepi64_si128(first, p.pairs[0], 0x11);
    for (size_t j = 1; j < kRun / 2; ++j) {
      const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * j));
      acc0 = _mm_xor_si128(acc0, _mm_clmulepi64_si128(m, p.pairs[j], 0x00));
      acc1 = _mm_xor_si128(acc1, _mm_clmulepi64_si128(m, p.pairs[j], 0x11));
    }
    h = reduce(_mm_xor_si128(acc0, acc1));
  }
  const size_t n = word_count(data);
  for (; i < n; ++i) h = multiply(h ^ word_at(data, i), p.r);
  return h;
}

const bool kHaveClmul = cpu_has_clmul();
#endif

const uint64_t kKey = draw_key();

}  // namespace

bool fingerprints_available() {
#if defined(__x86_64__)
  return kHaveClmul;
#else
  return false;
#endif
}

uint64_t fingerprint_with_key(std::string_view data, uint64_t r) {
#if defined(__x86_64__)
  if (kHaveClmul) return fingerprint_fast(data, powers_of(r));
#endif
  return fingerprint_reference(data, r);
}

uint64_t fingerprint(std::string_view data) {
#if defined(__x86_64__)
  if (kHaveClmul) {
    static const Powers powers = powers_of(kKey);
    return fingerprint_fast(data, powers);
  }
#endif
  return 0;
}

uint64_t fingerprint_reference(std::string_view data, uint64_t r) {
  uint64_t h = 0;
  const size_t n = word_count(data);
  for (size_t i = 0; i < n; ++i) h = multiply_reference(h ^ word_at(data, i), r);
  return h;
}

}  // namespace zelkor::storage
