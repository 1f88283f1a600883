/*
 * Picks the AVX2 or the portable dot-product kernel on every call; sums of squares take the same
 * path.
 */
#include "annforge/distance.h"

#include "annforge/simd.h"

namespace zelkor::annforge::distance {

#if ZK_ANN_X86
// Compiled for AVX2 and FMA whatever the build's baseline, so call it only after use_avx2()
// returns true.
[[gnu::target("avx2,fma")]] static float dot_avx2(const float* a, const float* b, size_t n) {
  return simd::Avx2::dot(a, b, n);
}
#endif

static float dot_generic(const float* a, const float* b, size_t n) { return simd::Generic::dot(a, b, n); }

float dot(const float* a, const float* b, size_t n) {
#if ZK_ANN_X86
  if (simd::use_avx2()) return dot_avx2(a, b, n);
#endif
  return dot_generic(a, b, n);
}

float sum_squares(const float* a, size_t n) { return dot(a, a, n); }

}  // namespace zelkor::annforge::distance
