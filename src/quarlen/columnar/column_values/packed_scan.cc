#include "quarlen/columnar/column_values/packed_scan.h"

#include <algorithm>
#include <array>
#include <bit>

#include "quarlen/bitpacker/filter_vec.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelkor::quarlen::columnar {
namespace {

// Hits gather in a small buffer and are appended at once: the list grows by
// the hits only, not by every id scanned.
constexpr uint32_t kChunk = 1024;

}  // namespace

void scan_packed_line_generic(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                              uint32_t id_base, std::vector<uint32_t>& hits) {
  if (first >= last || lo > hi) return;
  // (v - lo) mod 2^64 <= hi - lo holds exactly for v in [lo, hi].
  const uint64_t span = hi - lo;
  std::array<uint32_t, kChunk> buf;
  for (uint32_t i = first; i < last;) {
    const uint32_t end = i + std::min(kChunk, last - i);
    size_t n = 0;
    // Every id is written and the count moves on a hit only: no branch to
    // mispredict at middling selectivity.
    for (; i < end; ++i) {
      buf[n] = id_base + i;
      n += column.value(i) - lo <= span ? 1 : 0;
    }
    hits.insert(hits.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

void decode_packed_line_generic(const PackedLine& column, uint32_t first, uint32_t last, uint64_t* out) {
  for (uint32_t i = first; i < last; ++i) out[i - first] = column.value(i);
}

void decode_packed_line(const PackedLine& column, uint32_t first, uint32_t last, uint64_t* out) {
  if (avx512_supported()) {
    decode_packed_line_avx512(column, first, last, out);
  } else {
    decode_packed_line_generic(column, first, last, out);
  }
}

uint64_t count_packed_line_generic(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi) {
  if (first >= last || lo > hi) return 0;
  const uint64_t span = hi - lo;
  uint64_t n = 0;
  for (uint32_t i = first; i < last; ++i) n += column.value(i) - lo <= span ? 1 : 0;
  return n;
}

#if defined(__x86_64__)
namespace {

// How the values of a group of eight, starting at a byte, are unpacked at
// width w (1..56): four 16-byte loads, one per pair of values, at byte
// offsets off[q]; within its load, pair q's values start at the bytes the
// shuffle picks and shift down by shift. Eight values take exactly w bytes,
// so every group of eight starting at an index divisible by 8 shares the
// plan.
struct WidthPlan {
  std::array<uint32_t, 4> off{};
  alignas(32) std::array<uint8_t, 32> shuffle_a{};  // pairs 0 and 1
  alignas(32) std::array<uint8_t, 32> shuffle_b{};  // pairs 2 and 3
  alignas(32) std::array<uint64_t, 4> shift_a{};
  alignas(32) std::array<uint64_t, 4> shift_b{};
  // Left shifts that put each value in the lane's top w bits instead.
  alignas(32) std::array<uint64_t, 4> top_a{};
  alignas(32) std::array<uint64_t, 4> top_b{};
  uint32_t bytes_needed = 0;  // from the group's first byte
  // The same for one 64-byte load of the whole group (AVX-512): value k's
  // 8 bytes start at byte k*w/8, at most 49.
  alignas(64) std::array<uint8_t, 64> shuffle_all{};
  alignas(64) std::array<uint64_t, 8> shift_all{};
  alignas(64) std::array<uint64_t, 8> top_all{};
};

WidthPlan make_plan(uint32_t w) {
  WidthPlan p;
  for (uint32_t q = 0; q < 4; ++q) {
    p.off[q] = (2 * q * w) / 8;
    for (uint32_t j = 0; j < 2; ++j) {
      // At most w + 7 <= 63 bits into the load: its 8 bytes lie within 16.
      const uint32_t rel = (2 * q + j) * w - 8 * p.off[q];
      auto& shuffle = q < 2 ? p.shuffle_a : p.shuffle_b;
      auto& shift = q < 2 ? p.shift_a : p.shift_b;
      auto& top = q < 2 ? p.top_a : p.top_b;
      for (uint32_t t = 0; t < 8; ++t) shuffle[16 * (q % 2) + 8 * j + t] = static_cast<uint8_t>(rel / 8 + t);
      shift[2 * (q % 2) + j] = rel % 8;
      top[2 * (q % 2) + j] = 64 - w - rel % 8;
    }
  }
  p.bytes_needed = p.off[3] + 16;
  for (uint32_t k = 0; k < 8; ++k) {
    for (uint32_t t = 0; t < 8; ++t) p.shuffle_all[8 * k + t] = static_cast<uint8_t>(k * w / 8 + t);
    p.shift_all[k] = k * w % 8;
    p.top_all[k] = 64 - w - k * w % 8;
  }
  return p;
}

// The plan of width w, made once per width rather than at every scan; the
// empty plan for widths 0 and 64, which need none.
const WidthPlan& plan_for(uint32_t w) {
  static const std::array<WidthPlan, 57> plans = [] {
    std::array<WidthPlan, 57> all{};
    for (uint32_t v = 1; v <= 56; ++v) all[v] = make_plan(v);
    return all;
  }();
  return plans[w <= 56 ? w : 0];
}

// Widths 0, 64 and 1..56; Top is 1..56 for plain codes, compared in the
// lane's top bits so that the bits below need no mask.
enum class Layout { Zero, Full, Packed, Top };

[[gnu::target("avx2")]] inline __m256i load_pair_halves(const uint8_t* lo_half, const uint8_t* hi_half) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_half))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_half)), 1);
}

// x >> 32 of each lane as a signed 64-bit number.
[[gnu::target("avx2")]] inline __m256i shift_right_32_signed(__m256i x) {
  return _mm256_blend_epi32(_mm256_srli_epi64(x, 32), _mm256_srai_epi32(x, 31), 0xAA);
}

// a * g modulo 2^64 per lane; g_hi holds g >> 32.
[[gnu::target("avx2")]] inline __m256i mul_lo_64(__m256i a, __m256i g, __m256i g_hi) {
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), g), _mm256_mul_epu32(a, g_hi));
  return _mm256_add_epi64(_mm256_mul_epu32(a, g), _mm256_slli_epi64(cross, 32));
}

struct GroupArgs {
  const uint8_t* data;
  uint32_t w;
  const WidthPlan* plan;
  uint64_t slope;
  uint64_t intercept;
  uint64_t gcd;
  uint64_t bias;  // min - lo + 2^63: a hit is a lane not above span ^ 2^63, signed
  uint64_t span;
};

// Groups of eight from index i (divisible by 8): writes the ids of the hits
// to out and returns their number. Each group stores all eight permuted ids
// and advances by its hits.
template <Layout kLayout, bool kLine, bool kGcd, bool kCount>
[[gnu::target("avx2")]] size_t scan_groups(const GroupArgs& s, uint32_t i, uint32_t groups, uint32_t id_base,
                                          uint32_t* out) {
  const __m256i bias = _mm256_set1_epi64x(static_cast<long long>(s.bias));
  const __m256i limit = _mm256_set1_epi64x(static_cast<long long>(s.span ^ (uint64_t{1} << 63)));
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(s.w >= 64 ? ~uint64_t{0} : (uint64_t{1} << s.w) - 1));
  const __m256i gcd = _mm256_set1_epi64x(static_cast<long long>(s.gcd));
  const __m256i gcd_hi = _mm256_set1_epi64x(static_cast<long long>(s.gcd >> 32));
  const __m256i intercept = _mm256_set1_epi64x(static_cast<long long>(s.intercept));
  __m256i shuffle_a = _mm256_setzero_si256(), shuffle_b = shuffle_a, shift_a = shuffle_a, shift_b = shuffle_a;
  if constexpr (kLayout == Layout::Packed || kLayout == Layout::Top) {
    shuffle_a = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.plan->shuffle_a.data()));
    shuffle_b = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.plan->shuffle_b.data()));
    const bool top = kLayout == Layout::Top;
    shift_a = _mm256_load_si256(reinterpret_cast<const __m256i*>((top ? s.plan->top_a : s.plan->shift_a).data()));
    shift_b = _mm256_load_si256(reinterpret_cast<const __m256i*>((top ? s.plan->top_b : s.plan->shift_b).data()));
  }
  // x * slope modulo 2^64 for the group's lanes, stepped by 8 * slope.
  const auto at = [&](uint32_t x) { return static_cast<long long>(uint64_t{x} * s.slope); };
  __m256i acc_a = _mm256_setr_epi64x(at(i), at(i + 1), at(i + 2), at(i + 3));
  __m256i acc_b = _mm256_setr_epi64x(at(i + 4), at(i + 5), at(i + 6), at(i + 7));
  const __m256i step = _mm256_set1_epi64x(static_cast<long long>(8 * s.slope));
  __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(id_base + i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i eight = _mm256_set1_epi32(8);
  size_t n = 0;
  const uint8_t* group = s.data + (uint64_t{i} * s.w) / 8;
  for (uint32_t g = 0; g < groups; ++g, group += s.w) {
    __m256i a, b;
    if constexpr (kLayout == Layout::Zero) {
      a = b = _mm256_setzero_si256();
    } else if constexpr (kLayout == Layout::Full) {
      a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group));
      b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 32));
    } else {
      const auto& off = s.plan->off;
      a = _mm256_shuffle_epi8(load_pair_halves(group + off[0], group + off[1]), shuffle_a);
      b = _mm256_shuffle_epi8(load_pair_halves(group + off[2], group + off[3]), shuffle_b);
      if constexpr (kLayout == Layout::Top) {
        a = _mm256_sllv_epi64(a, shift_a);
        b = _mm256_sllv_epi64(b, shift_b);
      } else {
        a = _mm256_and_si256(_mm256_srlv_epi64(a, shift_a), mask);
        b = _mm256_and_si256(_mm256_srlv_epi64(b, shift_b), mask);
      }
    }
    if constexpr (kLine) {
      a = _mm256_add_epi64(a, _mm256_add_epi64(intercept, shift_right_32_signed(acc_a)));
      b = _mm256_add_epi64(b, _mm256_add_epi64(intercept, shift_right_32_signed(acc_b)));
      acc_a = _mm256_add_epi64(acc_a, step);
      acc_b = _mm256_add_epi64(acc_b, step);
    }
    if constexpr (kGcd) {
      a = mul_lo_64(a, gcd, gcd_hi);
      b = mul_lo_64(b, gcd, gcd_hi);
    }
    const __m256i miss_a = _mm256_cmpgt_epi64(_mm256_add_epi64(a, bias), limit);
    const __m256i miss_b = _mm256_cmpgt_epi64(_mm256_add_epi64(b, bias), limit);
    const uint32_t miss = static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(miss_a))) |
                          static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(miss_b))) << 4;
    const uint32_t hit = ~miss & 0xFF;
    if constexpr (!kCount) {
      const __m256i perm =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(bitpacker::filter_vec::kCompaction[hit].data()));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), _mm256_permutevar8x32_epi32(ids, perm));
    }
    n += static_cast<size_t>(std::popcount(hit));
    ids = _mm256_add_epi32(ids, eight);
  }
  return n;
}

// GCC 12's AVX-512 intrinsics pass _mm512_undefined_epi32() as the unused
// merge source, which it then reports as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The eight codes of the group at `group`: one load, one byte permutation
// and one shift (to the lane's top bits for Top, else down and masked).
template <Layout kLayout>
[[gnu::target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi")]] inline __m512i unpack_group_512(const uint8_t* group,
                                                                                                __m512i shuffle,
                                                                                                __m512i shift,
                                                                                                __m512i mask) {
  if constexpr (kLayout == Layout::Zero) {
    return _mm512_setzero_si512();
  } else if constexpr (kLayout == Layout::Full) {
    return _mm512_loadu_si512(group);
  } else if constexpr (kLayout == Layout::Top) {
    return _mm512_sllv_epi64(_mm512_permutexvar_epi8(shuffle, _mm512_loadu_si512(group)), shift);
  } else {
    return _mm512_and_si512(_mm512_srlv_epi64(_mm512_permutexvar_epi8(shuffle, _mm512_loadu_si512(group)), shift), mask);
  }
}

// The group's codes on the line (whose slope times the lanes' indexes, acc,
// moves on by step) and times the gcd, modulo 2^64.
template <Layout kLayout, bool kLine, bool kGcd>
[[gnu::target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi")]] inline __m512i group_values_512(
    const uint8_t* group, __m512i shuffle, __m512i shift, __m512i mask, __m512i intercept, __m512i gcd, __m512i step,
    __m512i& acc) {
  __m512i v = unpack_group_512<kLayout>(group, shuffle, shift, mask);
  if constexpr (kLine) {
    v = _mm512_add_epi64(v, _mm512_add_epi64(intercept, _mm512_srai_epi64(acc, 32)));
    acc = _mm512_add_epi64(acc, step);
  }
  if constexpr (kGcd) v = _mm512_mullo_epi64(v, gcd);
  return v;
}

// The AVX-512 form of scan_groups: one load, one byte permutation and one
// shift unpack a group; a mask register holds its hits and a compress packs
// their ids.
template <Layout kLayout, bool kLine, bool kGcd, bool kCount>
[[gnu::target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi")]] size_t scan_groups_512(const GroupArgs& s, uint32_t i,
                                                                                        uint32_t groups,
                                                                                        uint32_t id_base,
                                                                                        uint32_t* out) {
  const __m512i bias = _mm512_set1_epi64(static_cast<long long>(s.bias));
  const __m512i limit = _mm512_set1_epi64(static_cast<long long>(s.span ^ (uint64_t{1} << 63)));
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(s.w >= 64 ? ~uint64_t{0} : (uint64_t{1} << s.w) - 1));
  const __m512i gcd = _mm512_set1_epi64(static_cast<long long>(s.gcd));
  const __m512i intercept = _mm512_set1_epi64(static_cast<long long>(s.intercept));
  __m512i shuffle = _mm512_setzero_si512(), shift = shuffle;
  if constexpr (kLayout == Layout::Packed || kLayout == Layout::Top) {
    shuffle = _mm512_load_si512(s.plan->shuffle_all.data());
    shift = _mm512_load_si512((kLayout == Layout::Top ? s.plan->top_all : s.plan->shift_all).data());
  }
  const auto at = [&](uint32_t x) { return static_cast<long long>(uint64_t{x} * s.slope); };
  __m512i acc = _mm512_setr_epi64(at(i), at(i + 1), at(i + 2), at(i + 3), at(i + 4), at(i + 5), at(i + 6), at(i + 7));
  const __m512i step = _mm512_set1_epi64(static_cast<long long>(8 * s.slope));
  __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(id_base + i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i eight = _mm256_set1_epi32(8);
  const __m512i one = _mm512_set1_epi64(1);
  __m512i tally = _mm512_setzero_si512();
  size_t n = 0;
  const uint8_t* group = s.data + (uint64_t{i} * s.w) / 8;
  for (uint32_t g = 0; g < groups; ++g, group += s.w) {
    const __m512i v = group_values_512<kLayout, kLine, kGcd>(group, shuffle, shift, mask, intercept, gcd, step, acc);
    const __mmask8 hit = _mm512_cmple_epi64_mask(_mm512_add_epi64(v, bias), limit);
    if constexpr (kCount) {
      // A lane counts its own hits: no mask crosses to a general register.
      tally = _mm512_mask_add_epi64(tally, hit, tally, one);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), _mm256_maskz_compress_epi32(hit, ids));
      n += static_cast<size_t>(std::popcount(static_cast<uint32_t>(hit)));
      ids = _mm256_add_epi32(ids, eight);
    }
  }
  if constexpr (kCount) {
    alignas(64) std::array<uint64_t, 8> lanes;
    _mm512_store_si512(lanes.data(), tally);
    for (uint64_t c : lanes) n += static_cast<size_t>(c);
  }
  return n;
}

// The values of groups of eight from index i (divisible by 8), as
// scan_groups_512 unpacks them, plus the minimum (held in bias).
template <Layout kLayout, bool kLine, bool kGcd>
[[gnu::target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi")]] void decode_groups_512(const GroupArgs& s, uint32_t i,
                                                                                       uint32_t groups,
                                                                                       uint64_t* out) {
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(s.w >= 64 ? ~uint64_t{0} : (uint64_t{1} << s.w) - 1));
  const __m512i gcd = _mm512_set1_epi64(static_cast<long long>(s.gcd));
  const __m512i intercept = _mm512_set1_epi64(static_cast<long long>(s.intercept));
  const __m512i min = _mm512_set1_epi64(static_cast<long long>(s.bias));
  __m512i shuffle = _mm512_setzero_si512(), shift = shuffle;
  if constexpr (kLayout == Layout::Packed) {
    shuffle = _mm512_load_si512(s.plan->shuffle_all.data());
    shift = _mm512_load_si512(s.plan->shift_all.data());
  }
  const auto at = [&](uint32_t x) { return static_cast<long long>(uint64_t{x} * s.slope); };
  __m512i acc = _mm512_setr_epi64(at(i), at(i + 1), at(i + 2), at(i + 3), at(i + 4), at(i + 5), at(i + 6), at(i + 7));
  const __m512i step = _mm512_set1_epi64(static_cast<long long>(8 * s.slope));
  const uint8_t* group = s.data + (uint64_t{i} * s.w) / 8;
  for (uint32_t g = 0; g < groups; ++g, group += s.w) {
    const __m512i v = group_values_512<kLayout, kLine, kGcd>(group, shuffle, shift, mask, intercept, gcd, step, acc);
    _mm512_storeu_si512(out + 8 * g, _mm512_add_epi64(v, min));
  }
}
#pragma GCC diagnostic pop

using GroupDecode = void (*)(const GroupArgs&, uint32_t, uint32_t, uint64_t*);

template <Layout kLayout>
GroupDecode pick_decode(bool line, bool gcd) {
  if (line) return gcd ? &decode_groups_512<kLayout, true, true> : &decode_groups_512<kLayout, true, false>;
  return gcd ? &decode_groups_512<kLayout, false, true> : &decode_groups_512<kLayout, false, false>;
}

using GroupScan = size_t (*)(const GroupArgs&, uint32_t, uint32_t, uint32_t, uint32_t*);

enum class Isa { Avx2, Avx512 };

template <Isa kIsa, Layout kLayout, bool kLine, bool kGcd, bool kCount>
constexpr GroupScan kernel() {
  if constexpr (kIsa == Isa::Avx2) return &scan_groups<kLayout, kLine, kGcd, kCount>;
  else return &scan_groups_512<kLayout, kLine, kGcd, kCount>;
}

template <Isa kIsa, Layout kLayout, bool kCount>
GroupScan pick(bool line, bool gcd) {
  if (line) return gcd ? kernel<kIsa, kLayout, true, true, kCount>() : kernel<kIsa, kLayout, true, false, kCount>();
  return gcd ? kernel<kIsa, kLayout, false, true, kCount>() : kernel<kIsa, kLayout, false, false, kCount>();
}

// The groups start at an index divisible by 8, hence on a byte.
uint32_t groups_start(uint32_t first, uint32_t last) {
  return static_cast<uint32_t>(std::min<uint64_t>(last, (uint64_t{first} + 7) & ~uint64_t{7}));
}

// The whole groups from `start` before `last` whose loads, `need` bytes
// from a group's first byte, stay within the data.
uint64_t whole_groups(const PackedLine& column, uint32_t start, uint32_t last, uint64_t need) {
  const uint64_t groups = (last - start) / 8;
  const uint32_t w = column.unpacker.num_bits();
  if (w == 0) return groups;
  const uint64_t from = uint64_t{start} * w / 8;
  const uint64_t size = column.data.size();
  return size < from + need ? 0 : std::min(groups, (size - from - need) / w + 1);
}

// Appends the hits, or only counts them (kCount); returns their number.
template <Isa kIsa, bool kCount>
uint64_t scan_vector(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                     uint32_t id_base, std::vector<uint32_t>& hits) {
  if (first >= last || lo > hi) return 0;
  uint64_t count = 0;
  const auto edge = [&](uint32_t from, uint32_t to) {
    if constexpr (kCount) {
      count += count_packed_line_generic(column, from, to, lo, hi);
    } else {
      scan_packed_line_generic(column, from, to, lo, hi, id_base, hits);
    }
  };
  const uint32_t w = column.unpacker.num_bits();
  const bool line = column.line.slope != 0 || column.line.intercept != 0;
  const bool gcd = column.gcd != 1;
  const bool plain = !line && !gcd && column.min == 0;
  const Layout layout = w == 0 ? Layout::Zero : w == 64 ? Layout::Full : plain ? Layout::Top : Layout::Packed;
  if (w > 56 && w != 64) {  // the unpacker refuses such widths
    edge(first, last);
    return count;
  }
  // Plain codes lie below 2^w: a code v is in [lo, hi] exactly when v
  // shifted to the top, with any bits below, is in [lo, hi] so shifted and
  // widened below.
  uint64_t bias = column.min - lo + (uint64_t{1} << 63);
  uint64_t span = hi - lo;
  if (layout == Layout::Top) {
    const uint64_t mask = (uint64_t{1} << w) - 1;
    if (lo > mask) return 0;
    const uint32_t k = 64 - w;
    const uint64_t top_lo = lo << k;
    const uint64_t top_hi = (std::min(hi, mask) << k) | ((uint64_t{1} << k) - 1);
    bias = (uint64_t{1} << 63) - top_lo;
    span = top_hi - top_lo;
  }
  const WidthPlan& plan = plan_for(layout != Layout::Zero && layout != Layout::Full ? w : 0);
  const uint32_t start = groups_start(first, last);
  edge(first, start);
  const uint64_t groups =
      whole_groups(column, start, last, layout == Layout::Full || kIsa == Isa::Avx512 ? 64 : plan.bytes_needed);
  const GroupArgs s{column.data.data(), w, &plan, column.line.slope, column.line.intercept, column.gcd, bias, span};
  GroupScan scan = kernel<kIsa, Layout::Top, false, false, kCount>();
  switch (layout) {
    case Layout::Zero: scan = pick<kIsa, Layout::Zero, kCount>(line, gcd); break;
    case Layout::Full: scan = pick<kIsa, Layout::Full, kCount>(line, gcd); break;
    case Layout::Packed: scan = pick<kIsa, Layout::Packed, kCount>(line, gcd); break;
    case Layout::Top: break;
  }
  alignas(32) std::array<uint32_t, kChunk> buf;
  uint32_t i = start;
  for (uint64_t left = groups; left > 0;) {
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(left, kChunk / 8));
    const size_t n = scan(s, i, take, id_base, buf.data());
    if constexpr (!kCount) hits.insert(hits.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    count += n;
    i += 8 * take;
    left -= take;
  }
  edge(i, last);
  return count;
}

}  // namespace

bool avx512_supported() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512vbmi");
  return supported;
}

void scan_packed_line_avx2(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                           uint32_t id_base, std::vector<uint32_t>& hits) {
  scan_vector<Isa::Avx2, false>(column, first, last, lo, hi, id_base, hits);
}

uint64_t count_packed_line_avx2(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi) {
  std::vector<uint32_t> unused;
  return scan_vector<Isa::Avx2, true>(column, first, last, lo, hi, 0, unused);
}

void scan_packed_line_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                             uint32_t id_base, std::vector<uint32_t>& hits) {
  scan_vector<Isa::Avx512, false>(column, first, last, lo, hi, id_base, hits);
}

uint64_t count_packed_line_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi) {
  std::vector<uint32_t> unused;
  return scan_vector<Isa::Avx512, true>(column, first, last, lo, hi, 0, unused);
}

void decode_packed_line_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t* out) {
  if (first >= last) return;
  const uint32_t w = column.unpacker.num_bits();
  if (w > 56 && w != 64) {  // the unpacker refuses such widths
    decode_packed_line_generic(column, first, last, out);
    return;
  }
  const bool line = column.line.slope != 0 || column.line.intercept != 0;
  const bool gcd = column.gcd != 1;
  GroupDecode decode = pick_decode<Layout::Packed>(line, gcd);
  if (w == 0) {
    decode = pick_decode<Layout::Zero>(line, gcd);
  } else if (w == 64) {
    decode = pick_decode<Layout::Full>(line, gcd);
  }
  const WidthPlan& plan = plan_for(w);
  const uint32_t start = groups_start(first, last);
  decode_packed_line_generic(column, first, start, out);
  const uint64_t groups = whole_groups(column, start, last, 64);
  const GroupArgs s{column.data.data(), w, &plan, column.line.slope, column.line.intercept, column.gcd, column.min, 0};
  decode(s, start, static_cast<uint32_t>(groups), out + (start - first));
  const uint32_t done = start + static_cast<uint32_t>(8 * groups);
  decode_packed_line_generic(column, done, last, out + (done - first));
}
#else
void decode_packed_line_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t* out) {
  decode_packed_line_generic(column, first, last, out);
}

bool avx512_supported() { return false; }

void scan_packed_line_avx2(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                           uint32_t id_base, std::vector<uint32_t>& hits) {
  scan_packed_line_generic(column, first, last, lo, hi, id_base, hits);
}

void scan_packed_line_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                             uint32_t id_base, std::vector<uint32_t>& hits) {
  scan_packed_line_generic(column, first, last, lo, hi, id_base, hits);
}

uint64_t count_packed_line_avx2(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi) {
  return count_packed_line_generic(column, first, last, lo, hi);
}

uint64_t count_packed_line_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi) {
  return count_packed_line_generic(column, first, last, lo, hi);
}
#endif

void scan_packed_line(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                      uint32_t id_base, std::vector<uint32_t>& hits) {
  if (avx512_supported()) {
    scan_packed_line_avx512(column, first, last, lo, hi, id_base, hits);
  } else if (bitpacker::filter_vec::avx2_supported()) {
    scan_packed_line_avx2(column, first, last, lo, hi, id_base, hits);
  } else {
    scan_packed_line_generic(column, first, last, lo, hi, id_base, hits);
  }
}

uint64_t count_packed_line(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi) {
  if (avx512_supported()) return count_packed_line_avx512(column, first, last, lo, hi);
  if (bitpacker::filter_vec::avx2_supported()) return count_packed_line_avx2(column, first, last, lo, hi);
  return count_packed_line_generic(column, first, last, lo, hi);
}

}  // namespace zelkor::quarlen::columnar
