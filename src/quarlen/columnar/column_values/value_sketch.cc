#include "quarlen/columnar/column_values/value_sketch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelkor::quarlen::columnar {
namespace {

// Rows are taken in chunks: the hits of one gather in a buffer and are
// appended at once, and the values of its rows at a bound's code are read
// once its codes are done, their lines fetched as they are found.
constexpr uint32_t kSketchChunk = 8192;

}  // namespace

std::optional<ValueSketch> ValueSketch::build(const PackedLine& column, uint32_t rows, uint64_t lo, uint64_t hi,
                                              uint32_t max_per_code) {
  ValueSketch s;
  if (rows == 0) return s;
  if (lo > hi) return std::nullopt;
  const uint32_t bits = static_cast<uint32_t>(std::bit_width(hi - lo));
  s.min_ = lo;
  s.max_ = hi;
  s.key_shift_ = bits > kKeyBits ? bits - kKeyBits : 0;
  // Each slice's share of the codes follows its share of a sample of the
  // rows, one code at least for a slice that holds any (the shares only
  // spread the codes: any split keeps the answers). kMaxCode codes in all
  // at most, so that the slices' first codes and their end fit 16 bits.
  const uint32_t step = std::max<uint32_t>(1, rows >> 16);
  std::vector<uint64_t> sample;
  sample.reserve(rows / step + 1);
  for (uint32_t i = 0; i < rows; i += step) sample.push_back(column.value(i));
  const uint64_t sampled = sample.size();
  std::vector<uint32_t> per_slice(kSlices);
  for (const uint64_t v : sample) {
    if (v < lo || v > hi) return std::nullopt;
    ++per_slice[s.key_of(v) >> 16];
  }
  const auto used = static_cast<uint64_t>(std::ranges::count_if(per_slice, [](uint32_t n) { return n > 0; }));
  s.first_code_.resize(kSlices + 1);
  uint64_t next = 0;
  for (uint32_t b = 0; b < kSlices; ++b) {
    s.first_code_[b] = static_cast<uint32_t>(next);
    if (per_slice[b] > 0) next += 1 + per_slice[b] * (kMaxCode - used) / sampled;
  }
  // Slices above the sample's hold no sampled row: they share the last code.
  s.first_code_[kSlices] = static_cast<uint32_t>(next);
  // The sample's fullest code, scaled to the rows, stands for the column's.
  std::vector<uint32_t> per_code(kMaxCode + 1);
  for (const uint64_t v : sample) ++per_code[s.code_of(v)];
  if (uint64_t{*std::max_element(per_code.begin(), per_code.end())} * step > max_per_code) return std::nullopt;
  s.codes_.resize(rows);
  // The values are unpacked a block at a time.
  std::array<uint64_t, 1024> values;
  for (uint32_t i = 0; i < rows;) {
    const uint32_t n = std::min<uint32_t>(values.size(), rows - i);
    decode_packed_line(column, i, i + n, values.data());
    // A value outside [lo, hi] (the column's statistics do not hold it):
    // no sketch.
    if (!s.code_block(values.data(), n, s.codes_.data() + i)) return std::nullopt;
    i += n;
  }
  return s;
}

bool ValueSketch::code_block_generic(const uint64_t* values, uint32_t n, uint16_t* codes) const {
  bool inside = true;
  for (uint32_t k = 0; k < n; ++k) {
    inside &= values[k] >= min_ && values[k] <= max_;
    codes[k] = code_of(std::clamp(values[k], min_, max_));
  }
  return inside;
}

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics pass _mm512_undefined_epi32() as the unused
// merge source, which it then reports as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::target("avx512f,avx512bw,avx512vl,avx512dq")]] bool ValueSketch::code_block_avx512(const uint64_t* values,
                                                                                         uint32_t n,
                                                                                         uint16_t* codes) const {
  const __m512i lo = _mm512_set1_epi64(static_cast<long long>(min_));
  const __m512i hi = _mm512_set1_epi64(static_cast<long long>(max_));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(key_shift_));
  const __m256i low_bits = _mm256_set1_epi32(0xFFFF);
  const int* first = reinterpret_cast<const int*>(first_code_.data());
  __mmask8 outside = 0;
  uint32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m512i v = _mm512_loadu_si512(values + k);
    outside |= _mm512_cmplt_epu64_mask(v, lo) | _mm512_cmpgt_epu64_mask(v, hi);
    v = _mm512_min_epu64(_mm512_max_epu64(v, lo), hi);
    const __m256i key = _mm512_cvtepi64_epi32(_mm512_srl_epi64(_mm512_sub_epi64(v, lo), shift));
    const __m256i slice = _mm256_srli_epi32(key, 16);
    const __m256i start = _mm256_i32gather_epi32(first, slice, 4);
    const __m256i end = _mm256_i32gather_epi32(first + 1, slice, 4);
    const __m256i within =
        _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_and_si256(key, low_bits), _mm256_sub_epi32(end, start)), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + k), _mm256_cvtepi32_epi16(_mm256_add_epi32(start, within)));
  }
  return code_block_generic(values + k, n - k, codes + k) && outside == 0;
}
#pragma GCC diagnostic pop
#else
bool ValueSketch::code_block_avx512(const uint64_t* values, uint32_t n, uint16_t* codes) const {
  return code_block_generic(values, n, codes);
}
#endif

bool ValueSketch::code_block(const uint64_t* values, uint32_t n, uint16_t* codes) const {
  return avx512_supported() ? code_block_avx512(values, n, codes) : code_block_generic(values, n, codes);
}

uint16_t ValueSketch::code_of(uint64_t v) const {
  const uint32_t key = key_of(v);
  const uint32_t b = key >> 16;
  // The key's place within its slice, below 2^16, times the slice's codes,
  // at most kMaxCode: below 2^32.
  const uint32_t within = ((key & 0xFFFF) * static_cast<uint32_t>(first_code_[b + 1] - first_code_[b])) >> 16;
  return static_cast<uint16_t>(first_code_[b] + within);
}

std::optional<ValueSketch::Bounds> ValueSketch::bounds(uint64_t lo, uint64_t hi) const {
  // Every row's value lies in [min_, max_]: bounds beyond move in to them.
  lo = std::max(lo, min_);
  hi = std::min(hi, max_);
  if (lo > hi || codes_.empty()) return std::nullopt;
  return Bounds{code_of(lo), code_of(hi)};
}

void ValueSketch::scan_generic(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                               uint32_t id_base, std::vector<uint32_t>& hits) const {
  if (first >= last) return;
  const auto b = bounds(lo, hi);
  if (!b) return;
  const uint64_t span = hi - lo;
  for (uint32_t i = first; i < last; ++i) {
    const uint16_t c = codes_[i];
    if ((c > b->low && c < b->high) || ((c == b->low || c == b->high) && column.value(i) - lo <= span)) {
      hits.push_back(id_base + i);
    }
  }
}

uint64_t ValueSketch::count_generic(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo,
                                    uint64_t hi) const {
  if (first >= last) return 0;
  const auto b = bounds(lo, hi);
  if (!b) return 0;
  const uint64_t span = hi - lo;
  uint64_t n = 0;
  for (uint32_t i = first; i < last; ++i) {
    const uint16_t c = codes_[i];
    if ((c > b->low && c < b->high) || ((c == b->low || c == b->high) && column.value(i) - lo <= span)) ++n;
  }
  return n;
}

#if defined(__x86_64__)
namespace {

struct SketchArgs {
  uint32_t* edges;  // room for kSketchChunk rows
  const uint16_t* codes;
  const PackedLine* column;
  uint16_t low;
  uint16_t high;
  uint64_t lo;
  uint64_t span;
};

// Groups of 32 rows from row i, at most kSketchChunk rows: the hits' ids go to
// out (or are only counted) and their number is returned. A row strictly
// between the codes is a hit; the rows at a bound's code are gathered, and
// their values compared after the codes, so that their reads from the
// column overlap rather than wait on one another.
template <bool kCount>
[[gnu::target("avx512f,avx512bw,avx512vl")]] size_t sketch_groups_512(const SketchArgs& s, uint32_t i,
                                                                      uint32_t groups, uint32_t id_base,
                                                                      uint32_t* out) {
  // c - (low + 1) < high - low - 1, unsigned, holds exactly for low < c < high.
  const __m512i base = _mm512_set1_epi16(static_cast<short>(s.low + 1));
  const __m512i width = _mm512_set1_epi16(static_cast<short>(s.high > s.low ? s.high - s.low - 1 : 0));
  const __m512i low = _mm512_set1_epi16(static_cast<short>(s.low));
  const __m512i high = _mm512_set1_epi16(static_cast<short>(s.high));
  std::array<uint32_t, kSketchChunk / 32> masks;
  uint32_t* const edges = s.edges;
  size_t num_edges = 0;
  const uint8_t* const data = s.column->data.data();
  const uint64_t size = s.column->data.size();
  const uint64_t w = s.column->unpacker.num_bits();
  for (uint32_t g = 0; g < groups; ++g) {
    const __m512i c = _mm512_loadu_si512(s.codes + i + 32 * g);
    masks[g] = _mm512_cmplt_epu16_mask(_mm512_sub_epi16(c, base), width);
    for (uint32_t edge = _mm512_cmpeq_epi16_mask(c, low) | _mm512_cmpeq_epi16_mask(c, high); edge != 0;
         edge &= edge - 1) {
      const uint32_t k = 32 * g + static_cast<uint32_t>(std::countr_zero(edge));
      edges[num_edges++] = k;
      const uint64_t byte = uint64_t{i + k} * w / 8;
      if (byte < size) _mm_prefetch(reinterpret_cast<const char*>(data + byte), _MM_HINT_T0);
    }
  }
  for (size_t e = 0; e < num_edges; ++e) {
    const uint32_t k = edges[e];
    masks[k / 32] |= (s.column->value(i + k) - s.lo <= s.span ? 1u : 0u) << (k % 32);
  }
  size_t n = 0;
  if constexpr (kCount) {
    for (uint32_t g = 0; g < groups; ++g) n += static_cast<size_t>(std::popcount(masks[g]));
  } else {
    __m512i ids = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(id_base + i)),
                                   _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m512i sixteen = _mm512_set1_epi32(16);
    for (uint32_t g = 0; g < groups; ++g) {
      for (const auto half : {static_cast<__mmask16>(masks[g]), static_cast<__mmask16>(masks[g] >> 16)}) {
        _mm512_storeu_si512(out + n, _mm512_maskz_compress_epi32(half, ids));
        n += static_cast<size_t>(std::popcount(static_cast<uint32_t>(half)));
        ids = _mm512_add_epi32(ids, sixteen);
      }
    }
  }
  return n;
}

}  // namespace

void ValueSketch::scan_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                              uint32_t id_base, std::vector<uint32_t>& hits) const {
  if (first >= last) return;
  const auto b = bounds(lo, hi);
  if (!b) return;
  const auto edges = std::make_unique_for_overwrite<uint32_t[]>(kSketchChunk);
  const SketchArgs s{edges.get(), codes_.data(), &column, b->low, b->high, lo, hi - lo};
  // Whole groups write 16 ids past the last hit at most.
  const auto buf = std::make_unique_for_overwrite<uint32_t[]>(kSketchChunk + 16);
  uint32_t i = first;
  for (uint32_t groups = (last - first) / 32; groups > 0;) {
    const uint32_t take = std::min(groups, kSketchChunk / 32);
    const size_t n = sketch_groups_512<false>(s, i, take, id_base, buf.get());
    hits.insert(hits.end(), buf.get(), buf.get() + n);
    i += 32 * take;
    groups -= take;
  }
  scan_generic(column, i, last, lo, hi, id_base, hits);
}

uint64_t ValueSketch::count_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo,
                                   uint64_t hi) const {
  if (first >= last) return 0;
  const auto b = bounds(lo, hi);
  if (!b) return 0;
  const auto edges = std::make_unique_for_overwrite<uint32_t[]>(kSketchChunk);
  const SketchArgs s{edges.get(), codes_.data(), &column, b->low, b->high, lo, hi - lo};
  uint64_t n = 0;
  uint32_t i = first;
  for (uint32_t groups = (last - first) / 32; groups > 0;) {
    const uint32_t take = std::min(groups, kSketchChunk / 32);
    n += sketch_groups_512<true>(s, i, take, 0, nullptr);
    i += 32 * take;
    groups -= take;
  }
  return n + count_generic(column, i, last, lo, hi);
}
#else
void ValueSketch::scan_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                              uint32_t id_base, std::vector<uint32_t>& hits) const {
  scan_generic(column, first, last, lo, hi, id_base, hits);
}

uint64_t ValueSketch::count_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo,
                                   uint64_t hi) const {
  return count_generic(column, first, last, lo, hi);
}
#endif

void ValueSketch::scan(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                       uint32_t id_base, std::vector<uint32_t>& hits) const {
  if (avx512_supported()) {
    scan_avx512(column, first, last, lo, hi, id_base, hits);
  } else {
    scan_generic(column, first, last, lo, hi, id_base, hits);
  }
}

uint64_t ValueSketch::count(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi) const {
  return avx512_supported() ? count_avx512(column, first, last, lo, hi) : count_generic(column, first, last, lo, hi);
}

const ValueSketch* LazySketch::for_scan(const PackedLine& column, uint32_t width, const ColumnStats& stats,
                                        uint32_t first, uint32_t last) const {
  const uint32_t rows = stats.num_rows;
  if (width < kMinWidth || rows < kMinRows || first >= last || last - first < kMinScan || last > rows ||
      !avx512_supported() || state_ == nullptr) {  // null in a reader moved from
    return nullptr;
  }
  State& state = *state_;
  std::call_once(state.once, [&] { state.sketch = ValueSketch::build(column, rows, stats.min_value, stats.max_value, rows / kMaxShareAtOneCode); });
  return state.sketch ? &*state.sketch : nullptr;
}

}  // namespace zelkor::quarlen::columnar
