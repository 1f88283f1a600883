#include "quarlen/bitpacker/filter_vec.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelkor::quarlen::bitpacker::filter_vec {
namespace {

// Filters values[begin, n) into ids from `out` on; returns the new `out`.
size_t filter_scalar_from(uint32_t low, uint32_t high, uint32_t first_id, uint32_t* values, size_t begin, size_t n,
                          size_t out) {
  for (size_t i = begin; i < n; ++i) {
    const uint32_t v = values[i];
    values[out] = first_id + static_cast<uint32_t>(i);
    out += (low <= v) & (v <= high);
  }
  return out;
}

// Which processor path the filter takes: 255 not yet asked, 0 AVX2, 1
// scalar. Threads may fill it at once with the same value; a relaxed atomic
// keeps that from being a data race.
std::atomic<uint8_t> INSTRUCTION_SET_BYTE{255};

#if defined(__x86_64__)

// Whole groups of 8: stores the 8 permuted ids of each group at `out` and
// advances by the group's hits. Lanes stored past the hits are overwritten
// by later stores or cut by the caller. Returns the new `out`.
[[gnu::target("avx2")]] size_t filter_vec_avx2_aux(const uint32_t* values, uint32_t low, uint32_t high,
                                                   uint32_t* output, size_t out, uint32_t first_id,
                                                   size_t num_groups) {
  // Signed compares order the values as unsigned once bit 31 is flipped.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lo = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(low)), flip);
  const __m256i hi = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(high)), flip);
  const __m256i step = _mm256_set1_epi32(8);
  __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first_id)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (size_t g = 0; g < num_groups; ++g) {
    const __m256i v = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 8 * g)), flip);
    const __m256i miss = _mm256_or_si256(_mm256_cmpgt_epi32(v, hi), _mm256_cmpgt_epi32(lo, v));
    const uint32_t hits = ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(miss))) & 0xFF;
    const __m256i perm = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompaction[hits].data()));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + out), _mm256_permutevar8x32_epi32(ids, perm));
    out += static_cast<size_t>(std::popcount(hits));
    ids = _mm256_add_epi32(ids, step);
  }
  return out;
}
#endif

}  // namespace

bool avx2_supported() {
  uint8_t b = INSTRUCTION_SET_BYTE.load(std::memory_order_relaxed);
  if (b == 255) {
#if defined(__x86_64__)
    b = __builtin_cpu_supports("avx2") ? 0 : 1;
#else
    b = 1;
#endif
    INSTRUCTION_SET_BYTE.store(b, std::memory_order_relaxed);
  }
  return b == 0;
}

void filter_vec_scalar(uint32_t low, uint32_t high, uint32_t first_id, std::vector<uint32_t>& values) {
  values.resize(filter_scalar_from(low, high, first_id, values.data(), 0, values.size(), 0));
}

void filter_vec_avx2(uint32_t low, uint32_t high, uint32_t first_id, std::vector<uint32_t>& values) {
#if defined(__x86_64__)
  const size_t n = values.size();
  const size_t groups = n / 8;
  size_t out = filter_vec_avx2_aux(values.data(), low, high, values.data(), 0, first_id, groups);
  out = filter_scalar_from(low, high, first_id, values.data(), groups * 8, n, out);
  values.resize(out);
#else
  filter_vec_scalar(low, high, first_id, values);
#endif
}

void filter_vec_in_place(uint32_t low, uint32_t high, uint32_t first_id, std::vector<uint32_t>& values) {
  if (avx2_supported()) filter_vec_avx2(low, high, first_id, values);
  else filter_vec_scalar(low, high, first_id, values);
}

}  // namespace zelkor::quarlen::bitpacker::filter_vec
