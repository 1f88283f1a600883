#pragma once
// Dot-product kernels, internal to the library. Each is a type with an
// always-inlined `dot`, so a hot loop instantiated for a kernel inside a
// function compiled for that instruction set gets it inlined.

#include <atomic>
#include <cstddef>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define ZK_ANN_X86 1
#endif

namespace zelkor::annforge::simd {

// Portable: four lanes of four, which the baseline instruction set
// vectorizes.
struct Generic {
  [[gnu::always_inline]] static inline float dot(const float* a, const float* b, size_t n) {
    typedef float v4 __attribute__((vector_size(16)));
    v4 s0 = {-0.0f, -0.0f, -0.0f, -0.0f}, s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      v4 a0, a1, a2, a3, b0, b1, b2, b3;
      __builtin_memcpy(&a0, a + i, 16);
      __builtin_memcpy(&a1, a + i + 4, 16);
      __builtin_memcpy(&a2, a + i + 8, 16);
      __builtin_memcpy(&a3, a + i + 12, 16);
      __builtin_memcpy(&b0, b + i, 16);
      __builtin_memcpy(&b1, b + i + 4, 16);
      __builtin_memcpy(&b2, b + i + 8, 16);
      __builtin_memcpy(&b3, b + i + 12, 16);
      s0 += a0 * b0;
      s1 += a1 * b1;
      s2 += a2 * b2;
      s3 += a3 * b3;
    }
    for (; i + 4 <= n; i += 4) {
      v4 x, y;
      __builtin_memcpy(&x, a + i, 16);
      __builtin_memcpy(&y, b + i, 16);
      s0 += x * y;
    }
    v4 s = (s0 + s1) + (s2 + s3);
    float r = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) r += a[i] * b[i];
    return r;
  }
};

#if ZK_ANN_X86
// AVX2 with fused multiply-add: four lanes of eight.
struct Avx2 {
  [[gnu::always_inline, gnu::target("avx2,fma")]] static inline float dot(const float* a, const float* b,
                                                                          size_t n) {
    __m256 s0 = _mm256_set1_ps(-0.0f), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
      s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
      s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
      s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 0x55));
    float r = _mm_cvtss_f32(h);
    for (; i < n; ++i) r += a[i] * b[i];
    return r;
  }
};

// True when the running CPU has AVX2 and FMA.
inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#else
inline bool has_avx2() { return false; }
#endif

// Set by tests to run the portable kernels on a machine that has AVX2, so
// that both paths are compared on the same data.
inline std::atomic<bool> generic_forced{false};
inline void force_generic(bool on) { generic_forced.store(on, std::memory_order_relaxed); }

// True when the AVX2 kernels are to be used.
inline bool use_avx2() { return has_avx2() && !generic_forced.load(std::memory_order_relaxed); }

// Instructions that sum four products of an unsigned and a signed byte into
// a 32-bit lane, on top of AVX2: none, on 32-byte registers (AVX-VNNI), or
// on 64-byte ones (AVX-512 VNNI with byte and word operations).
enum class Vnni : int { kNone = 0, kAvx = 1, kAvx512 = 2 };

// What the running CPU has.
inline bool has_avx512_vnni() {
#if ZK_ANN_X86
  static const bool yes = has_avx2() && __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
  return yes;
#else
  return false;
#endif
}
inline bool has_avx_vnni() {
#if ZK_ANN_X86
  // CPUID leaf 7, subleaf 1, EAX bit 4 (not every compiler's
  // __builtin_cpu_supports knows it); the registers it uses are AVX2's.
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return has_avx2() && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;
  }();
  return yes;
#else
  return false;
#endif
}

// Set by tests to use less than the CPU has (kNone: the AVX2 kernels), so
// that every path is compared on the same data.
inline std::atomic<Vnni> vnni_cap{Vnni::kAvx512};
inline void cap_vnni(Vnni most) { vnni_cap.store(most, std::memory_order_relaxed); }

// The VNNI kernels to be used, the widest the CPU has up to the cap; kNone
// where the AVX2 ones are not used either.
inline Vnni use_vnni() {
  if (!use_avx2()) return Vnni::kNone;
  const Vnni cap = vnni_cap.load(std::memory_order_relaxed);
  if (cap >= Vnni::kAvx512 && has_avx512_vnni()) return Vnni::kAvx512;
  if (cap >= Vnni::kAvx && has_avx_vnni()) return Vnni::kAvx;
  return Vnni::kNone;
}

}  // namespace zelkor::annforge::simd
