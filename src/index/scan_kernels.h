#pragma once
// The vector scan's kernels: what its first pass and its placing compute of
// many nodes at once, eight at a time with AVX2, each beside its scalar
// twin, which computes the same in the same order (the float operations of
// both are those of the twin, so that both give the same bits). Inline, and
// the AVX2 helpers forced inline: they are called per run of nodes from the
// hot loops of hnsw_scan.cc, scan_first_pass.cc and scan_placing.cc.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "annforge/int8_codes.h"
#include "annforge/simd.h"
#include "index/scan_bounds.h"
#include "index/vector_buckets.h"
#include "model/koid.h"

namespace zelkor::index::scanning {

// A bounded node's interval in single precision: the estimate from its
// code's `product` with the wide query, and the width that covers its
// interval and what the roundings could move it: the first pass's test,
// and its seed's. The AVX2 routines below compute the same, in the same
// order.
struct CodeInterval {
  float estimate, width;
  float low() const { return estimate - width; }
  float high() const { return estimate + width; }
};
inline CodeInterval code_interval(int64_t product, const annforge::Int8Codes::Factors& f, float scale, float residual,
                                  float plus) {
  const float estimate = static_cast<float>(product) * (f.scale * scale);
  return {estimate, residual * f.code + f.residual + plus + std::fabs(estimate) * 0x1p-18f};
}

// The entries of a run of `n` nodes (at most kRun): bit i set where node i
// is live and carries a model, `only` when `any` is false. entries_avx2 is
// its twin.
inline uint64_t entries_scalar(const uint8_t* live, const uint32_t* models, size_t n, bool any, uint32_t only,
                               uint32_t none) {
  uint64_t entry = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t node_model = models[i];
    const bool in = live[i] != 0 && node_model != none && (any || node_model == only);
    entry |= uint64_t{in} << i;
  }
  return entry;
}

// The first pass's asking of the buckets for a run of `n` nodes (at most
// kRun) whose entries are the bits of `entry`, one at a time: each entry's
// bound into `bounds` (kInf for the other nodes), PassRecord::bucket of it
// into `records` (PassRecord::not_entry for the others), and a bit set per
// entry whose bound reaches `threshold`. ask_buckets_avx2 is its twin.
inline uint64_t ask_buckets_scalar(const VectorBuckets::Node* nodes, size_t n, uint64_t entry,
                                   const VectorBuckets::FloatQuery& q, float threshold, float* bounds,
                                   PassRecord* records) {
  uint64_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    bounds[i] = kInf;
    records[i] = PassRecord::not_entry();
    if ((entry >> i & 1) == 0) continue;
    bounds[i] = q.bound(nodes[i]);
    records[i] = PassRecord::bucket(bounds[i]);
    out |= uint64_t{bounds[i] >= threshold} << i;
  }
  return out;
}

#if ZK_ANN_X86
// code_interval of eight nodes from `factors` on, their products (within
// int32) converted in `product`, with each node's factor kind.
struct CodeIntervals8 {
  __m256 estimate, width;
  __m256i kind;
};
// Inlined: called per eight nodes from the pass and from placing.
[[gnu::target("avx2"), gnu::always_inline]] inline CodeIntervals8 code_intervals8(
    __m256 product, const annforge::Int8Codes::Factors* factors, float scale, float residual, float plus) {
  static_assert(sizeof(annforge::Int8Codes::Factors) == 16);
  // Factors of nodes j and j + 4 side by side, transposed into one vector
  // per field.
  const float* f = reinterpret_cast<const float*>(factors);
  const __m256 r0 = _mm256_loadu2_m128(f + 16, f), r1 = _mm256_loadu2_m128(f + 20, f + 4);
  const __m256 r2 = _mm256_loadu2_m128(f + 24, f + 8), r3 = _mm256_loadu2_m128(f + 28, f + 12);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 s = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
  const __m256 code = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
  const __m256 res = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
  const __m256i kind = _mm256_and_si256(
      _mm256_castps_si256(_mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)))),
      _mm256_set1_epi32(0xff));
  const __m256 estimate = _mm256_mul_ps(product, _mm256_mul_ps(s, _mm256_set1_ps(scale)));
  __m256 width = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(residual), code), res);
  width = _mm256_add_ps(width, _mm256_set1_ps(plus));
  width =
      _mm256_add_ps(width, _mm256_mul_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), estimate), _mm256_set1_ps(0x1p-18f)));
  return {estimate, width, kind};
}

// The first pass's test of a run of `n` nodes (at most kRun) whose codes'
// products are `products`, each within int32: every product recorded into
// `records`, and per node a bit set where the node is not bounded, or where its
// upper bound in single precision (as the pass computes it one by one,
// eight at a time here) reaches `threshold`; the caller bounds those one
// by one.
[[gnu::target("avx2")]] inline uint64_t screen_avx2(const int64_t* products,
                                                    const annforge::Int8Codes::Factors* factors, size_t n, float scale,
                                                    float residual, float plus, float threshold, PassRecord* records) {
  uint64_t out = 0;
  size_t i = 0;
  const __m256 vthreshold = _mm256_set1_ps(threshold);
  const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  for (; i + 8 <= n; i += 8) {
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(products + i));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(products + i + 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(records + i), p0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(records + i + 4), p1);
    // The low halves of the eight products, in order.
    const __m128i q0 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(p0, low_halves));
    const __m128i q1 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(p1, low_halves));
    const __m256 product = _mm256_cvtepi32_ps(_mm256_set_m128i(q1, q0));
    const auto [estimate, width, kind] = code_intervals8(product, factors + i, scale, residual, plus);
    const __m256 hi = _mm256_add_ps(estimate, width);
    const __m256 reach = _mm256_cmp_ps(hi, vthreshold, _CMP_GE_OQ);
    const __m256i bounded = _mm256_cmpeq_epi32(kind, _mm256_set1_epi32(static_cast<int>(CodeKind::kBounded)));
    const int reached = _mm256_movemask_ps(reach);
    const int unbounded = ~_mm256_movemask_ps(_mm256_castsi256_ps(bounded)) & 0xff;
    out |= static_cast<uint64_t>(reached | unbounded) << i;
  }
  for (; i < n; ++i) {
    records[i] = PassRecord::product(products[i]);
    out |= uint64_t{1} << i;
  }
  return out;
}

// The first pass's asking of the buckets for a run of `n` nodes (at most
// kRun) whose entries are the bits of `entry`, eight at a time: each
// entry's bound into `bounds` exactly as q.bound computes it one by one
// (the same operations in single precision, in the same order), kInf
// without a bucket; into `records`, PassRecord::bucket of it per entry and
// PassRecord::not_entry per other node; and a bit set per entry whose bound reaches `threshold`.
[[gnu::target("avx2")]] inline uint64_t ask_buckets_avx2(const VectorBuckets::Node* nodes, size_t n, uint64_t entry,
                                                         const VectorBuckets::FloatQuery& q, float threshold,
                                                         float* bounds, PassRecord* records) {
  static_assert(sizeof(VectorBuckets::Node) == 12);
  uint64_t out = 0;
  size_t i = 0;
  const __m256i none = _mm256_set1_epi32(static_cast<int>(VectorBuckets::kNone));
  const __m256 inf = _mm256_set1_ps(kInf), vthreshold = _mm256_set1_ps(threshold), plus = _mm256_set1_ps(q.plus);
  const __m256i lanes = _mm256_setr_epi64x(1, 2, 4, 8);
  const __m256i left_out = _mm256_set1_epi64x(PassRecord::kNotEntryWord),
                bucketed = _mm256_set1_epi64x(PassRecord::kBucketWord);
  // The three fields of eight nodes (24 words), each gathered into one
  // vector by a blend of the three loads and a permutation.
  const __m256i bucket_order = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
  const __m256i along_order = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
  const __m256i across_order = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
  for (; i + 8 <= n; i += 8) {
    const auto* words = reinterpret_cast<const __m256*>(nodes + i);
    const __m256 w0 = _mm256_loadu_ps(reinterpret_cast<const float*>(words));
    const __m256 w1 = _mm256_loadu_ps(reinterpret_cast<const float*>(words) + 8);
    const __m256 w2 = _mm256_loadu_ps(reinterpret_cast<const float*>(words) + 16);
    const __m256i bucket = _mm256_permutevar8x32_epi32(
        _mm256_castps_si256(_mm256_blend_ps(_mm256_blend_ps(w0, w1, 0b10010010), w2, 0b00100100)), bucket_order);
    const __m256 along =
        _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(w0, w1, 0b00100100), w2, 0b01001001), along_order);
    const __m256 across =
        _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(w0, w1, 0b01001001), w2, 0b10010010), across_order);
    const __m256i missing = _mm256_cmpeq_epi32(bucket, none);
    const __m256i at = _mm256_andnot_si256(missing, bucket);
    // Gathers with a source and mask given: the plain forms leave g++ 12
    // warning of an uninitialized register.
    const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    const __m256 x = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), q.x.data(), at, all, 4);
    const __m256 y = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), q.y.data(), at, all, 4);
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(along, x), _mm256_mul_ps(across, y)), plus);
    const __m256 bound = _mm256_blendv_ps(sum, inf, _mm256_castsi256_ps(missing));
    _mm256_storeu_ps(bounds + i, bound);
    const auto entries = static_cast<long long>(entry >> i & 0xff);
    const __m256i low = _mm256_castps_si256(bound);
    for (int half = 0; half < 2; ++half) {
      const __m256i is_entry =
          _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(entries >> (4 * half)), lanes), lanes);
      const __m128i bits = half == 0 ? _mm256_castsi256_si128(low) : _mm256_extracti128_si256(low, 1);
      const __m256i as_record = _mm256_add_epi64(_mm256_cvtepu32_epi64(bits), bucketed);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(records + i + 4 * half),
                          _mm256_blendv_epi8(left_out, as_record, is_entry));
    }
    const auto reach = static_cast<uint64_t>(_mm256_movemask_ps(_mm256_cmp_ps(bound, vthreshold, _CMP_GE_OQ)));
    out |= (reach & static_cast<uint64_t>(entries)) << i;
  }
  for (; i < n; ++i) {
    bounds[i] = q.bound(nodes[i]);
    const bool in = (entry >> i & 1) != 0;
    records[i] = in ? PassRecord::bucket(bounds[i]) : PassRecord::not_entry();
    out |= uint64_t{in && bounds[i] >= threshold} << i;
  }
  return out;
}

// code_intervals8 of eight nodes from their recorded products, with a lane
// set in `bounded` where the node is bounded by its code and its product
// lies within int32 (an entry's, not a bucket's bound): only there do the
// interval's lanes hold.
struct RecordIntervals8 {
  __m256 estimate, width;
  __m256i bounded;
};
[[gnu::target("avx2"), gnu::always_inline]] inline RecordIntervals8 record_intervals8(
    const PassRecord* records, const annforge::Int8Codes::Factors* factors, float scale, float residual, float plus) {
  const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(records));
  const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(records + 4));
  const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i high_halves = _mm256_setr_epi32(1, 3, 5, 7, 0, 2, 4, 6);
  const __m256i low = _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(p0, low_halves),
                                                _mm256_permutevar8x32_epi32(p1, low_halves), 0x20);
  const __m256i high = _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(p0, high_halves),
                                                 _mm256_permutevar8x32_epi32(p1, high_halves), 0x20);
  const __m256i narrow = _mm256_cmpeq_epi32(high, _mm256_srai_epi32(low, 31));
  const auto [estimate, width, kind] = code_intervals8(_mm256_cvtepi32_ps(low), factors, scale, residual, plus);
  const __m256i bounded = _mm256_cmpeq_epi32(kind, _mm256_set1_epi32(static_cast<int>(CodeKind::kBounded)));
  return {estimate, width, _mm256_and_si256(narrow, bounded)};
}

// The cells of eight values as TargetCells::cell_of finds them (the same float
// operations), clamped into [0, last_cell].
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i cells8(__m256 x, float cell_range, float per_cell,
                                                                  int last_cell) {
  const __m256i cell =
      _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(x, _mm256_set1_ps(cell_range)), _mm256_set1_ps(per_cell)));
  return _mm256_max_epi32(_mm256_min_epi32(cell, _mm256_set1_epi32(last_cell)), _mm256_setzero_si256());
}

// Placing's lower count of a run of `n` nodes (at most kRun, a multiple
// of eight) whose records are `records`, eight at a time: bit i of the
// result set where node i is in `untaken`, bounded by its code and its
// product lies within int32. Such a node surely comes before every target
// in a cell below that of its lower bound in single precision (as the
// first pass computes it; a target in its cell may lie above its bound):
// counted in by_cell[c], c that cell (by_cell[last_cell + 1] takes the
// others). The caller counts the others one by one. The bounds of the
// nodes bounded by their codes go to `lo_out` and `hi_out`, NaN for the
// others.
[[gnu::target("avx2")]] inline uint64_t lower_placed_avx2(const PassRecord* records,
                                                          const annforge::Int8Codes::Factors* factors, size_t n,
                                                          uint64_t untaken, float scale, float residual, float plus,
                                                          float cell_range, float per_cell, int last_cell,
                                                          uint32_t* by_cell, float* lo_out, float* hi_out) {
  const __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
  const __m256i lanes = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  uint64_t out = 0;
  alignas(32) std::array<uint32_t, kRun> cell;
  for (size_t g = 0; g < n; g += 8) {
    const auto [estimate, width, bounded] = record_intervals8(records + g, factors + g, scale, residual, plus);
    const __m256 lo = _mm256_sub_ps(estimate, width);
    const __m256 usable = _mm256_castsi256_ps(bounded);
    _mm256_storeu_ps(lo_out + g, _mm256_blendv_ps(nan, lo, usable));
    _mm256_storeu_ps(hi_out + g, _mm256_blendv_ps(nan, _mm256_add_ps(estimate, width), usable));
    const auto bits = static_cast<uint32_t>(untaken >> g & 0xff);
    const __m256i decided = _mm256_and_si256(
        bounded, _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), lanes), lanes));
    // Below the cells (or NaN) falls into cell 0, before no target; above
    // them into the last. A node not counted here adds to the spare cell
    // past the last, without a branch.
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(cell.data() + g),
        _mm256_blendv_epi8(_mm256_set1_epi32(last_cell + 1), cells8(lo, cell_range, per_cell, last_cell), decided));
    out |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(decided)))) << g;
  }
  // Counted once the run's cells are stored: read back at once, each
  // load would wait on the store of its eight.
  for (size_t i = 0; i < n; ++i) ++by_cell[cell[i]];
  return out;
}

// Placing's exact count of a run of `n` nodes (at most kRun) from their
// bounds in single precision as lower_placed_avx2 left them (`lo`, `hi`),
// against `count` targets of similarities `targets` (descending), eight
// at a time: a node whose bounds hold no target comes before those below
// its lower bound, each counted into `per_lane` (count vectors of eight
// lanes, the first for the first target). Returns a bit per node whose
// bounds hold a target or are NaN, counted nowhere, and per node of a last
// eight that are not whole: the caller counts those one by one.
[[gnu::target("avx2")]] inline uint64_t beside_placed_avx2(const float* lo, const float* hi, size_t n,
                                                           const float* targets, size_t count, int32_t* per_lane) {
  uint64_t open_out = 0;
  size_t g = 0;
  for (; g + 8 <= n; g += 8) {
    const __m256 l = _mm256_loadu_ps(lo + g), h = _mm256_loadu_ps(hi + g);
    // Open where the bounds hold a target (at or above the lower, not
    // above the upper) or are NaN.
    __m256 open = _mm256_cmp_ps(l, l, _CMP_UNORD_Q);
    for (size_t j = 0; j < count; ++j) {
      const __m256 t = _mm256_set1_ps(targets[j]);
      open = _mm256_or_ps(open, _mm256_andnot_ps(_mm256_cmp_ps(t, h, _CMP_GT_OQ), _mm256_cmp_ps(t, l, _CMP_GE_OQ)));
    }
    // Any other node comes before the targets below its lower bound.
    for (size_t j = 0; j < count; ++j) {
      __m256i* lanes = reinterpret_cast<__m256i*>(per_lane + 8 * j);
      const __m256 before = _mm256_andnot_ps(open, _mm256_cmp_ps(_mm256_set1_ps(targets[j]), l, _CMP_LT_OQ));
      _mm256_storeu_si256(lanes, _mm256_sub_epi32(_mm256_loadu_si256(lanes), _mm256_castps_si256(before)));
    }
    open_out |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(open))) << g;
  }
  for (; g < n; ++g) open_out |= uint64_t{1} << g;
  return open_out;
}

// Bit i set where records[i] (i < n, at most 64) holds no product: not an
// entry's, or the bound of the node's bucket.
[[gnu::target("avx2")]] inline uint64_t unread_avx2(const PassRecord* records, size_t n) {
  const __m256i limit = _mm256_set1_epi64x(PassRecord::kFirstProductWord);
  uint64_t out = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(records + i));
    out |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(limit, k)))) << i;
  }
  for (; i < n; ++i) out |= uint64_t{!records[i].has_product()} << i;
  return out;
}

// Bit i set where node i of a run of `n` (at most kRun) is live and carries
// a model, `only` when `any` is false.
[[gnu::target("avx2")]] inline uint64_t entries_avx2(const uint8_t* live, const uint32_t* models, size_t n, bool any,
                                                     uint32_t only, uint32_t none) {
  uint64_t alive = 0, carried = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(live + i));
    const auto dead = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(l, _mm256_setzero_si256())));
    alive |= static_cast<uint64_t>(~dead) << i;
  }
  for (; i < n; ++i) alive |= uint64_t{live[i] != 0} << i;
  const __m256i want = _mm256_set1_epi32(static_cast<int>(any ? none : only));
  for (i = 0; i + 8 <= n; i += 8) {
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(models + i));
    const auto same = static_cast<uint64_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(m, want))));
    carried |= (any ? ~same & 0xff : same) << i;
  }
  for (; i < n; ++i) carried |= uint64_t{any ? models[i] != none : models[i] == only} << i;
  return alive & carried & (only == none && !any ? 0 : ~uint64_t{0});
}
#endif

// Placing finds its targets among the nodes by a bit per mark of their
// KOIDs: kMarkBits bits hashed from bytes 4-11, the low bits of the minting
// millisecond and the counter within it (KOIDs minted in one millisecond
// share their first bytes, and a store's share its last).
inline constexpr unsigned kMarkBits = 16;
inline uint32_t koid_mark(const model::KOID& koid) {
  uint32_t a = 0, b = 0;
  std::memcpy(&a, koid.bytes.data() + 4, sizeof a);
  std::memcpy(&b, koid.bytes.data() + 8, sizeof b);
  return (a * 0x9e3779b1u + b * 0x85ebca77u) >> (32 - kMarkBits);
}

#if ZK_ANN_X86
// Bit i set where the mark of koids[i] (koid_mark, the same operations
// eight at a time) is set in `marks`, for i < n (at most 64).
[[gnu::target("avx2")]] inline uint64_t marked_avx2(const model::KOID* koids, size_t n, const uint32_t* marks) {
  static_assert(sizeof(model::KOID) == 16);
  uint64_t out = 0;
  size_t i = 0;
  const __m256i all = _mm256_set1_epi32(-1);
  // Bytes 4-7 and 8-11 of eight KOIDs gather into two vectors in the order
  // 0, 2, 4, 6, 1, 3, 5, 7; `order` puts their bits back in node order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; i + 8 <= n; i += 8) {
    const float* f = reinterpret_cast<const float*>(koids + i);
    const __m256 y0 = _mm256_loadu_ps(f), y1 = _mm256_loadu_ps(f + 8);
    const __m256 y2 = _mm256_loadu_ps(f + 16), y3 = _mm256_loadu_ps(f + 24);
    const __m256 s01 = _mm256_shuffle_ps(y0, y1, _MM_SHUFFLE(2, 1, 2, 1));
    const __m256 s23 = _mm256_shuffle_ps(y2, y3, _MM_SHUFFLE(2, 1, 2, 1));
    const __m256i a = _mm256_castps_si256(_mm256_shuffle_ps(s01, s23, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i b = _mm256_castps_si256(_mm256_shuffle_ps(s01, s23, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i hash = _mm256_add_epi32(_mm256_mullo_epi32(a, _mm256_set1_epi32(static_cast<int>(0x9e3779b1u))),
                                          _mm256_mullo_epi32(b, _mm256_set1_epi32(static_cast<int>(0x85ebca77u))));
    const __m256i mark = _mm256_srli_epi32(hash, 32 - kMarkBits);
    const __m256i word = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(marks),
                                                     _mm256_srli_epi32(mark, 5), all, 4);
    const __m256i shift = _mm256_sub_epi32(_mm256_set1_epi32(31), _mm256_and_si256(mark, _mm256_set1_epi32(31)));
    const __m256i bit = _mm256_sllv_epi32(word, shift);
    const auto set = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(bit, order)));
    out |= static_cast<uint64_t>(static_cast<uint32_t>(set)) << i;
  }
  for (; i < n; ++i) {
    const uint32_t mark = koid_mark(koids[i]);
    out |= uint64_t{marks[mark / 32] >> (mark % 32) & 1} << i;
  }
  return out;
}
#endif

}  // namespace zelkor::index::scanning
