// The scan of the vector index: every live entry's node scored exactly as
// search scores it (model::cosine), handed out best first (similarity
// descending, NaN lowest, KOID ascending), without the walk along the
// graph's links.
//
// One pass over the nodes' one-byte codes, in node order, takes each
// node's product with the query coded wide and so bounds its similarity
// from both sides. It keeps the best lower bound of rank scan_first_rank
// seen so far as a threshold: a node whose upper bound stays below it can
// come before none of the first hits of that rank, and costs nothing more
// (most are told so eight at a time in single precision). Where buckets may
// spare reading, the threshold starts from the entries of the buckets
// nearest the query (or those the graph's approximate search finds), so
// that it stands high from the first run.
// A node whose code bounds nothing (a norm outside the range the codes
// cover: huge or tiny) reaches every threshold, as every node does for a
// query no code bounds: taken and measured, never the reason to give up.
// The nodes that reach it are queued by upper bound; the queue's best is bounded again from
// its fine code, and measured only if it still leads. A hit goes out once no
// node unmeasured could come before it. Read past those, the scan takes the
// next best nodes by the bounds the pass left (each node's product is kept),
// a growing share at a time, sorting only what it takes. Placing (place,
// place_all) counts the entries before given targets from the same
// products, reading a fine code only where a target lies within a node's
// bounds and measuring only where it still does. place_all counts in two
// steps: first what the bounds alone show before each target (eight nodes
// at a time, each added to the cell of its lower bound), then exactly the
// targets still short of their number (`enough`; without one, every
// target): most of a fusion's targets need no more. That second count
// reads the bounds the first kept, eight nodes at a time, and tells a node
// whose bounds hold a target by its fine bounds in single precision before
// double.
//
// Where the index has centroid buckets, a node whose bucket already bounds
// it below the threshold is not read at all; a run of nodes of which most
// would be read anyway is read whole, in order. The buckets of a run are
// asked a run ahead of its reading, so that the scattered codes it reads
// are fetched meanwhile. Where they leave many nodes to read, they are
// asked against a raised threshold (the best lower bound of a rank a little
// past the depth the reader said it would read, or of 16 where it said
// nothing): the nodes between the two are then listed only if a reader
// reads past the raised one's hits.
// Where a sample of the nodes shows that even the raised threshold would
// leave most runs to read (vectors spread wide of their centroids), the
// buckets are not asked at all.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "annforge/simd.h"
#include "common/shares.h"
#include "index/hnsw_vector_index.h"
#include "index/vector_scan.h"
#include "model/scoring.h"

namespace zelkor::index {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
using Kind = annforge::Int8Codes::Kind;

// Threads that measure `count` nodes together: one below
// scan_parallel_from nodes, where starting threads costs more than it saves;
// then one per half of that, at most kMaxScanThreads, and no more than the
// processors this process may run on (its affinity, as the insert workers count them).
size_t scan_threads(size_t count) {
  constexpr size_t kMaxScanThreads = 4;
  const size_t from = std::max<size_t>(2, scan_parallel_from.load(std::memory_order_relaxed));
  if (count < from) return 1;
  const size_t cores = common::affinity_cpus();
  return std::min({count / (from / 2), kMaxScanThreads, cores});
}

// The KOID a node's label names; the scan only takes nodes whose label
// parsed when the node was made.
model::KOID label_koid(std::string_view label) {
  auto koid = model::KOID::from_hex(label.substr(label.rfind(':') + 1));
  return koid ? *koid : model::KOID{};
}

// Nodes a scan measures together (model::cosines) where it measures many.
constexpr size_t kMeasuredTogether = 64;
// Nodes the first pass reads together.
constexpr size_t kRun = 64;
// Where buckets leave many nodes to read against the threshold, the first
// pass asks them against the best lower bound of a rank fitted to its
// reader instead, before it gives them up: at least this one, enough for a
// reader of the best ten (what a scan told nothing of its reader assumes).
constexpr size_t kRaisedRank = 16;
// That rank for a reader expected to read `reads` hits: a quarter more, so
// that a reader reading a little further than it said still finds every
// node it needs taken. A reader past the raised threshold's hits pays for
// listing every node between the two (HnswScan::take_more), which costs
// more than the reading the raise spared; a rank at or past the
// threshold's own means no raise.
size_t raised_rank_for(size_t reads) {
  return reads >= SIZE_MAX / 2 ? SIZE_MAX : std::max(kRaisedRank, reads + reads / 4);
}
// Placing finds a bound's place among the targets by cells of equal width
// over [-kCellRange, kCellRange).
constexpr float kCellRange = 1.25f;

// A float at or above x, without a branch: x moved away from zero by 2^-22
// of itself (more than the 2^-24 that rounding to nearest may take back) and
// by 2^-120 (more than any rounding of a tiny value).
float float_above(double x) { return static_cast<float>(x + std::fabs(x) * 0x1p-22 + 0x1p-120); }

// A float at or below x: float_above's mirror.
float float_below(double x) { return static_cast<float>(x - std::fabs(x) * 0x1p-22 - 0x1p-120); }

// Bounds below and above the similarity of node `id`, whose code bounds it
// (Kind::kBounded), from an estimate of its exact cosine (Int8Codes), with
// `slack` covering the distance between the exact cosine and the
// similarity.
std::pair<float, float> interval(annforge::Int8Codes::Estimate e, double slack) {
  return {float_below(e.value - e.width - slack), float_above(e.value + e.width + slack)};
}

// What the first pass keeps per node: its code's product with the wide
// query (below 2^48 in magnitude), or one of these.
constexpr int64_t kLeftOut = std::numeric_limits<int64_t>::min();  // not an entry of the scan
// Plus the bits of the bound its bucket gives: its code was not read.
constexpr int64_t kBucketed = kLeftOut + 1;
bool is_bucketed(int64_t kept) { return kept >= kBucketed && kept <= kBucketed + int64_t{UINT32_MAX}; }
int64_t bucket_kept(float bound) { return kBucketed + static_cast<int64_t>(std::bit_cast<uint32_t>(bound)); }
float bucket_bound(int64_t kept) { return std::bit_cast<float>(static_cast<uint32_t>(kept - kBucketed)); }

// A bounded node's estimate in single precision, from its code's `product`
// with the wide query, and the width that covers its interval and what the
// roundings could move it: the first pass's test, and its seed's. The
// AVX2 routines below compute the same, in the same order.
struct Single {
  float estimate, width;
};
Single single_interval(int64_t product, const annforge::Int8Codes::Factors& f, float scale, float residual,
                       float plus) {
  const float estimate = static_cast<float>(product) * (f.scale * scale);
  return {estimate, residual * f.code + f.residual + plus + std::fabs(estimate) * 0x1p-18f};
}

#if ZK_ANN_X86
// single_interval of eight nodes from `factors` on, their products (within
// int32) converted in `product`, with each node's factor kind.
struct Single8 {
  __m256 estimate, width;
  __m256i kind;
};
// Inlined: called per eight nodes from the pass and from placing.
[[gnu::target("avx2"), gnu::always_inline]] inline Single8 single_intervals8(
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
  width = _mm256_add_ps(
      width, _mm256_mul_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), estimate), _mm256_set1_ps(0x1p-18f)));
  return {estimate, width, kind};
}

// The first pass's test of a run of `n` nodes (at most kRun) whose codes'
// products are `products`, each within int32: every product stored into
// `kept`, and per node a bit set where the node is not bounded, or where its
// upper bound in single precision (as the pass computes it one by one,
// eight at a time here) reaches `threshold`; the caller weighs those one
// by one.
[[gnu::target("avx2")]] uint64_t screen_avx2(const int64_t* products, const annforge::Int8Codes::Factors* factors,
                                              size_t n, float scale, float residual, float plus, float threshold,
                                              int64_t* kept) {
  uint64_t out = 0;
  size_t i = 0;
  const __m256 vthreshold = _mm256_set1_ps(threshold);
  const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  for (; i + 8 <= n; i += 8) {
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(products + i));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(products + i + 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + i), p0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + i + 4), p1);
    // The low halves of the eight products, in order.
    const __m128i q0 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(p0, low_halves));
    const __m128i q1 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(p1, low_halves));
    const __m256 product = _mm256_cvtepi32_ps(_mm256_set_m128i(q1, q0));
    const auto [estimate, width, kind] = single_intervals8(product, factors + i, scale, residual, plus);
    const __m256 hi = _mm256_add_ps(estimate, width);
    const __m256 reach = _mm256_cmp_ps(hi, vthreshold, _CMP_GE_OQ);
    const __m256i bounded = _mm256_cmpeq_epi32(kind, _mm256_set1_epi32(static_cast<int>(Kind::kBounded)));
    const int reached = _mm256_movemask_ps(reach);
    const int unbounded = ~_mm256_movemask_ps(_mm256_castsi256_ps(bounded)) & 0xff;
    out |= static_cast<uint64_t>(reached | unbounded) << i;
  }
  for (; i < n; ++i) {
    kept[i] = products[i];
    out |= uint64_t{1} << i;
  }
  return out;
}

// The first pass's asking of the buckets for a run of `n` nodes (at most
// kRun) whose entries are the bits of `entry`, eight at a time: each
// entry's bound into `bounds` exactly as q.bound computes it one by one
// (the same operations in single precision, in the same order), kInf
// without a bucket; into `kept`, bucket_kept of it per entry and kLeftOut
// per other node; and a bit set per entry whose bound reaches `threshold`.
[[gnu::target("avx2")]] uint64_t ask_buckets_avx2(const VectorBuckets::Node* nodes, size_t n, uint64_t entry,
                                                  const VectorBuckets::Single& q, float threshold, float* bounds,
                                                  int64_t* kept) {
  static_assert(sizeof(VectorBuckets::Node) == 12);
  uint64_t out = 0;
  size_t i = 0;
  const __m256i none = _mm256_set1_epi32(static_cast<int>(VectorBuckets::kNone));
  const __m256 inf = _mm256_set1_ps(kInf), vthreshold = _mm256_set1_ps(threshold), plus = _mm256_set1_ps(q.plus);
  const __m256i lanes = _mm256_setr_epi64x(1, 2, 4, 8);
  const __m256i left_out = _mm256_set1_epi64x(kLeftOut), bucketed = _mm256_set1_epi64x(kBucketed);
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
      const __m256i as_kept = _mm256_add_epi64(_mm256_cvtepu32_epi64(bits), bucketed);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + i + 4 * half),
                          _mm256_blendv_epi8(left_out, as_kept, is_entry));
    }
    const auto reach = static_cast<uint64_t>(_mm256_movemask_ps(_mm256_cmp_ps(bound, vthreshold, _CMP_GE_OQ)));
    out |= (reach & static_cast<uint64_t>(entries)) << i;
  }
  for (; i < n; ++i) {
    bounds[i] = q.bound(nodes[i]);
    const bool in = (entry >> i & 1) != 0;
    kept[i] = in ? bucket_kept(bounds[i]) : kLeftOut;
    out |= uint64_t{in && bounds[i] >= threshold} << i;
  }
  return out;
}

// single_intervals8 of eight nodes from their kept products, with a lane
// set in `bounded` where the node is bounded by its code and its product
// lies within int32 (not kLeftOut, no bucket's bound): only there do the
// interval's lanes hold.
struct KeptIntervals8 {
  __m256 estimate, width;
  __m256i bounded;
};
[[gnu::target("avx2"), gnu::always_inline]] inline KeptIntervals8 kept_intervals8(
    const int64_t* kept, const annforge::Int8Codes::Factors* factors, float scale, float residual, float plus) {
  const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kept));
  const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kept + 4));
  const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i high_halves = _mm256_setr_epi32(1, 3, 5, 7, 0, 2, 4, 6);
  const __m256i low = _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(p0, low_halves),
                                                _mm256_permutevar8x32_epi32(p1, low_halves), 0x20);
  const __m256i high = _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(p0, high_halves),
                                                 _mm256_permutevar8x32_epi32(p1, high_halves), 0x20);
  const __m256i narrow = _mm256_cmpeq_epi32(high, _mm256_srai_epi32(low, 31));
  const auto [estimate, width, kind] = single_intervals8(_mm256_cvtepi32_ps(low), factors, scale, residual, plus);
  const __m256i bounded = _mm256_cmpeq_epi32(kind, _mm256_set1_epi32(static_cast<int>(Kind::kBounded)));
  return {estimate, width, _mm256_and_si256(narrow, bounded)};
}

// The cells of eight values as Counter::cell_of finds them (the same float
// operations), clamped into [0, last_cell].
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i cells8(__m256 x, float cell_range, float per_cell,
                                                                  int last_cell) {
  const __m256i cell =
      _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(x, _mm256_set1_ps(cell_range)), _mm256_set1_ps(per_cell)));
  return _mm256_max_epi32(_mm256_min_epi32(cell, _mm256_set1_epi32(last_cell)), _mm256_setzero_si256());
}

// Placing's lower count of a run of `n` nodes (at most kRun, a multiple
// of eight) whose kept products are `kept`, eight at a time: bit i of the
// result set where node i is in `untaken`, bounded by its code and its
// product lies within int32. Such a node surely comes before every target
// in a cell below that of its lower bound in single precision (as the
// first pass computes it; a target in its cell may lie above its bound):
// counted in by_cell[c], c that cell (by_cell[last_cell + 1] takes the
// others). The caller counts the others one by one. The bounds of the
// nodes bounded by their codes go to `lo_out` and `hi_out`, NaN for the
// others.
[[gnu::target("avx2")]] uint64_t lower_placed_avx2(const int64_t* kept, const annforge::Int8Codes::Factors* factors,
                                                   size_t n, uint64_t untaken, float scale, float residual,
                                                   float plus, float cell_range, float per_cell, int last_cell,
                                                   uint32_t* by_cell, float* lo_out, float* hi_out) {
  const __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
  const __m256i lanes = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  uint64_t out = 0;
  alignas(32) std::array<uint32_t, kRun> cell;
  for (size_t g = 0; g < n; g += 8) {
    const auto [estimate, width, bounded] = kept_intervals8(kept + g, factors + g, scale, residual, plus);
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
    _mm256_store_si256(reinterpret_cast<__m256i*>(cell.data() + g),
                       _mm256_blendv_epi8(_mm256_set1_epi32(last_cell + 1),
                                          cells8(lo, cell_range, per_cell, last_cell), decided));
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
[[gnu::target("avx2")]] uint64_t beside_placed_avx2(const float* lo, const float* hi, size_t n, const float* targets,
                                                    size_t count, int32_t* per_lane) {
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

// Bit i set where kept[i] (i < n, at most 64) is not a product: kLeftOut,
// or the bound of the node's bucket (products lie above -2^48).
[[gnu::target("avx2")]] uint64_t unread_avx2(const int64_t* kept, size_t n) {
  const __m256i limit = _mm256_set1_epi64x(kBucketed + int64_t{UINT32_MAX} + 1);
  uint64_t out = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kept + i));
    out |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(limit, k)))) << i;
  }
  for (; i < n; ++i) out |= uint64_t{kept[i] < kBucketed + int64_t{UINT32_MAX} + 1} << i;
  return out;
}

// Bit i set where node i of a run of `n` (at most kRun) is live and carries
// a model, `only` when `any` is false.
[[gnu::target("avx2")]] uint64_t entries_avx2(const uint8_t* live, const uint32_t* models, size_t n, bool any,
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
constexpr unsigned kMarkBits = 16;
uint32_t koid_mark(const model::KOID& koid) {
  uint32_t a = 0, b = 0;
  std::memcpy(&a, koid.bytes.data() + 4, sizeof a);
  std::memcpy(&b, koid.bytes.data() + 8, sizeof b);
  return (a * 0x9e3779b1u + b * 0x85ebca77u) >> (32 - kMarkBits);
}

#if ZK_ANN_X86
// Bit i set where the mark of koids[i] (koid_mark, the same operations
// eight at a time) is set in `marks`, for i < n (at most 64).
[[gnu::target("avx2")]] uint64_t marked_avx2(const model::KOID* koids, size_t n, const uint32_t* marks) {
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

// Keeps the `rank` greatest of `lows` (at least that many) and returns the
// least of those.
float best_lows(std::vector<float>& lows, size_t rank) {
  const auto at = lows.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(lows.begin(), at, lows.end(), [](float a, float b) { return a > b; });
  lows.resize(rank);
  return *at;
}

// A node's similarity bounded from what the first pass kept of it.
struct Bounds {
  const annforge::Int8Codes* codes = nullptr;  // none: no node is bounded by its code
  const annforge::Int8Codes::WideQuery* query = nullptr;
  double slack = 0;

  // Below and above; `kept` is not kLeftOut. A zero vector is measured as
  // exactly 0.
  std::pair<float, float> of(uint32_t node, int64_t kept) const {
    if (is_bucketed(kept)) return {-kInf, bucket_bound(kept)};
    if (codes == nullptr) return {-kInf, kInf};
    const Kind kind = codes->factors(node).kind;
    if (kind == Kind::kBounded) return interval(codes->estimate(*query, node, kept), slack);
    if (kind == Kind::kZero) return {0.0f, 0.0f};
    return {-kInf, kInf};
  }
  float above(uint32_t node, int64_t kept) const { return of(node, kept).second; }
};

// Hands out the hits of one scan best first, from what the first pass left:
// per node what it kept, the threshold and the nodes that reached it (see
// the head of this file). A measured hit goes out once no node unmeasured
// could come before it: its similarity is a number, above every queued
// bound (an equal bound might hide an equal similarity with a lower KOID)
// and at least the threshold, which every node not taken lies below.
class HnswScan final : public VectorScan {
 public:
  struct Parts {
    std::shared_ptr<WriterFirstMutex> graph_mu;
    std::shared_ptr<const annforge::LabeledIndex> graph;
    std::shared_ptr<const annforge::Int8Codes> codes;  // none: no node is bounded by its code
    std::shared_ptr<const std::vector<model::KOID>> koids;  // per node, when the index parsed its label
    std::shared_ptr<std::atomic<uint64_t>> code_bytes;       // the index's count of code bytes read
    annforge::Int8Codes::WideQuery wide_query;
    double slack = 0;
    // Per node; written whole by the pass, so never filled before.
    std::unique_ptr<int64_t[]> kept;
    size_t nodes = 0;
    float threshold = -kInf;    // every node whose upper bound lies below it is not taken
    std::vector<uint32_t> taken;  // the others, in node order
  };

  HnswScan(Parts parts, std::span<const float> query)
      : p_(std::move(parts)),
        query_(query.begin(), query.end()),
        query_norm_(model::squared_norm(query_)),
        bounds_{p_.codes.get(), &p_.wide_query, p_.slack},
        taken_bits_((p_.nodes + 63) / 64, 0),
        floor_(p_.threshold) {
    take(p_.taken, p_.codes == nullptr);
    p_.taken = {};
  }

  // Measures until the best hit can go out or every node is measured.
  // REQUIRES: graph_mu held (shared) when graph is the index's current
  // graph.
  void settle_locked() {
    while (true) {
      const float queued = queue_.empty() ? -kInf : queue_.front().bound;
      const bool rest = floor_ != -kInf;  // nodes not taken remain
      if (!hits_.empty()) {
        const float best = hits_.front().similarity;
        if (std::isnan(best) ? queue_.empty() && !rest : best > queued && best >= floor_) return;
      } else if (queue_.empty() && !rest) {
        return;
      }
      if (!queue_.empty() && (queued >= floor_ || !rest)) {
        step();
      } else {
        take_more();
      }
    }
  }

  // Adds the code bytes read since the last call to the index's count.
  void count_bytes() {
    if (bytes_ == 0) return;
    if (p_.code_bytes) p_.code_bytes->fetch_add(bytes_, std::memory_order_relaxed);
    bytes_ = 0;
  }

  std::optional<VectorHit> next() override {
    // Labels and codes are read under the lock too: inserts may move them.
    std::shared_lock lock(*p_.graph_mu);
    settle_locked();
    count_bytes();
    if (hits_.empty()) return std::nullopt;
    ++handed_;
    std::pop_heap(hits_.begin(), hits_.end(), [this](const Measured& a, const Measured& b) { return before(b, a); });
    const Measured m = hits_.back();
    hits_.pop_back();
    return VectorHit{koid(m.node), m.similarity};
  }

  // Every hit is model::cosine itself, whatever the norms: a node whose
  // code bounds nothing (or every node, for a query no code bounds) is
  // taken above every threshold and measured.
  float error_bound() const override { return 0.0f; }

  model::Result<std::optional<std::vector<Placed>>> place(std::span<const model::KOID> targets,
                                                          const Counted& counted) override {
    return place_counting(targets, counted ? &counted : nullptr, nullptr, false, {});
  }
  model::Result<std::optional<std::vector<Placed>>> place_all(std::span<const model::KOID> targets,
                                                              std::span<const uint64_t> enough) override {
    return place_counting(targets, nullptr, nullptr, true, enough);
  }
  model::Result<std::optional<std::vector<Placed>>> place_listed(std::span<const model::KOID> targets,
                                                                 const Listed& listed,
                                                                 std::span<const uint64_t> enough) override {
    return place_counting(targets, nullptr, &listed, true, enough);
  }

  std::optional<std::vector<model::KOID>> entries() const override {
    std::shared_lock lock(*p_.graph_mu);
    std::vector<model::KOID> out;
    for (size_t id = 0; id < p_.nodes; ++id) {
      if (p_.kept[id] != kLeftOut) out.push_back(koid(static_cast<uint32_t>(id)));
    }
    return out;
  }

 private:
  // The entries not handed out are the measured hits', the queue's and the
  // nodes not taken. Targets are found by their KOIDs. For counting, an
  // entry whose upper bound lies below the lowest positive target comes
  // before none; any other is bounded from both sides by its product from
  // the first pass (a node the pass left to its bucket by its code now),
  // and measured only when a target's similarity lies within those bounds
  // and still within the bounds from both its codes (about a hundredth as
  // wide): only entries right beside a target cost a measure. With `all`,
  // every entry counts; else `counted` decides for the entries that come
  // before some target, after the lock is released (it may read the
  // store). With `all` and `enough` (or without `enough`, where the nodes'
  // bounds can be kept), a first count takes only what the first bounds
  // show (eight nodes at a time, each counted before the targets in cells
  // below its lower bound's); the targets whose count so shown stays below
  // their `enough` (without one, all) are then counted exactly, against
  // each other alone. With `listed` (and `all`), the entries it does not
  // name are passed over as the nodes taken are, so that the same counts
  // hold among the named alone.
  model::Result<std::optional<std::vector<Placed>>> place_counting(std::span<const model::KOID> targets,
                                                                   const Counted* counted, const Listed* listed,
                                                                   bool all, std::span<const uint64_t> enough) {
    using Out = std::optional<std::vector<Placed>>;
    std::vector<Placed> out(targets.size());
    std::vector<Ranked> positive;  // the targets of positive similarity, in the order of next()
    std::vector<uint64_t> starts;  // per positive target, the entries counted that come first before it
    std::vector<uint64_t> counts;  // per positive target, the entries counted before it
    std::vector<uint8_t> exact;    // with `enough`: per positive target, whether its count is exact
    std::vector<std::pair<size_t, model::KOID>> ahead;  // for `counted`: where each entry starts, its KOID
    {
      std::shared_lock lock(*p_.graph_mu);
      const Passing passing(*this, listed);
      std::vector<std::pair<model::KOID, size_t>> wanted;
      for (size_t i = 0; i < targets.size(); ++i) wanted.emplace_back(targets[i], i);
      std::ranges::sort(wanted);
      // A bit per mark of the targets' KOIDs, to pass over most nodes
      // with one load.
      std::vector<uint32_t> marks((size_t{1} << kMarkBits) / 32, 0);
      for (const model::KOID& t : targets) marks[koid_mark(t) / 32] |= uint32_t{1} << (koid_mark(t) % 32);
      auto marked = [&](const model::KOID& koid) {
        const uint32_t mark = koid_mark(koid);
        return (marks[mark / 32] >> (mark % 32) & 1) != 0;
      };
      auto find = [&](const model::KOID& koid) -> std::optional<size_t> {
        if (!marked(koid)) return std::nullopt;
        auto it = std::ranges::lower_bound(wanted, std::pair<model::KOID, size_t>{koid, 0});
        if (it == wanted.end() || it->first != koid) return std::nullopt;
        return it->second;
      };
      auto found = [&](size_t i, float similarity) -> bool {
        if (std::isnan(similarity) || out[i].similarity) return false;  // a NaN, or one KOID twice
        out[i].similarity = similarity;
        if (similarity > 0.0f) positive.push_back(Ranked{similarity, targets[i]});
        return true;
      };
      for (const Measured& m : hits_) {
        if (auto i = find(koid(m.node)); i && !found(*i, m.similarity)) return Out();
      }
      // The targets not measured yet, measured together.
      std::vector<size_t> unmeasured_targets;
      std::vector<uint32_t> unmeasured_nodes;
      for (const Queued& q : queue_) {
        if (auto i = find(koid(q.node))) {
          unmeasured_targets.push_back(*i);
          unmeasured_nodes.push_back(q.node);
        }
      }
      const size_t nodes = p_.nodes;
      const size_t labelled = p_.koids ? std::min(p_.koids->size(), nodes) : 0;
      // The KOIDs first, in order, a run at a time: most nodes are
      // passed over by their mark alone.
      for (size_t at = 0; at < nodes; at += kRun) {
        const size_t n = std::min(kRun, nodes - at);
        uint64_t some = 0;
#if ZK_ANN_X86
        if (at + n <= labelled && annforge::simd::use_avx2()) {
          some = marked_avx2(p_.koids->data() + at, n, marks.data());
        } else
#endif
        {
          for (size_t i = 0; i < n; ++i) {
            const size_t id = at + i;
            some |= uint64_t{marked(id < labelled ? (*p_.koids)[id] : koid(static_cast<uint32_t>(id)))} << i;
          }
        }
        for (; some != 0; some &= some - 1) {
          const size_t id = at + static_cast<size_t>(std::countr_zero(some));
          const auto node = static_cast<uint32_t>(id);
          if (p_.kept[id] == kLeftOut || taken(node)) continue;
          if (auto i = find(koid(node))) {
            unmeasured_targets.push_back(*i);
            unmeasured_nodes.push_back(node);
          }
        }
      }
      std::vector<float> measured(unmeasured_nodes.size());
      similarities(unmeasured_nodes, measured.data());
      for (size_t j = 0; j < measured.size(); ++j) {
        if (!found(unmeasured_targets[j], measured[j])) return Out();
      }
      auto enough_of = [&](const model::KOID& koid) {
        if (enough.size() != targets.size()) return UINT64_MAX;
        return enough[std::ranges::lower_bound(wanted, std::pair<model::KOID, size_t>{koid, 0})->second];
      };
      std::ranges::sort(positive, ranked_before);
      if ((all || counted != nullptr) && !positive.empty()) {
        if (all && (!enough.empty() || keeps_bounds())) {
          // First what every target surely has before it, each node counted
          // only before the targets its first bounds show it precedes; then
          // the exact counts of the targets still below their `enough`
          // (without `enough`, of every target), against those targets
          // alone, so that only the nodes right beside them cost a fine code
          // or a measure.
          const Tally surely = count_rest(positive, true, true);
          bytes_ += surely.bytes;
          std::vector<Ranked> short_of;
          exact.assign(positive.size(), 0);
          counts.resize(positive.size());
          uint64_t sum = 0;
          for (size_t j = 0; j < positive.size(); ++j) {
            sum += surely.starts[j];
            counts[j] = sum;
            if (sum < enough_of(positive[j].koid)) {
              exact[j] = 1;
              short_of.push_back(positive[j]);
            }
          }
          if (!short_of.empty()) {
            const Tally whole = bounds_kept_ ? count_beside(short_of) : count_rest(short_of, true, false);
            bytes_ += whole.bytes;
            sum = 0;
            for (size_t j = 0, w = 0; j < positive.size(); ++j) {
              if (exact[j]) counts[j] = sum += whole.starts[w++];
            }
          }
        } else {
          Tally whole = count_rest(positive, all, false);
          bytes_ += whole.bytes;
          starts = std::move(whole.starts);
          ahead = std::move(whole.ahead);
        }
      }
      count_bytes();
    }
    if (!starts.empty()) {
      for (const auto& [start, koid] : ahead) {
        if (ZK_TRY((*counted)(koid))) ++starts[start];
      }
      uint64_t sum = 0;
      for (size_t j = 0; j < positive.size(); ++j) counts.push_back(sum += starts[j]);
    }
    if (counts.empty()) return Out(std::move(out));
    std::vector<std::pair<model::KOID, std::pair<uint64_t, bool>>> before;
    for (size_t j = 0; j < positive.size(); ++j) {
      before.emplace_back(positive[j].koid, std::pair{counts[j], !exact.empty() && exact[j] == 0});
    }
    std::ranges::sort(before);
    for (size_t i = 0; i < targets.size(); ++i) {
      if (!out[i].similarity || !(*out[i].similarity > 0.0f)) continue;
      const auto& [count, at_least] =
          std::ranges::lower_bound(before, targets[i], {}, [](const auto& e) { return e.first; })->second;
      out[i].before = count;
      out[i].at_least = at_least;
    }
    return Out(std::move(out));
  }

  struct Measured {
    float similarity;
    uint32_t node;
  };
  // A node taken, not measured: `bound` lies above its similarity, from its
  // bucket (stage 0), its code (1) or both its codes (2).
  struct Queued {
    float bound;
    uint32_t node;
    uint8_t stage;
  };
  static bool lower_bound_first(const Queued& a, const Queued& b) { return a.bound < b.bound; }
  // A target with its similarity.
  struct Ranked {
    float similarity;
    model::KOID koid;
  };
  // The order of vector_hit_before.
  static bool ranked_before(const Ranked& a, const Ranked& b) {
    const bool a_nan = std::isnan(a.similarity);
    const bool b_nan = std::isnan(b.similarity);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.koid < b.koid;
  }

  // Counts, for placing, the entries before each of the positive targets
  // (`positive`, in the order of next()): per target the entries that come
  // first before it, or with `all` unset, those entries' starts and KOIDs
  // for the caller's `counted`. REQUIRES: graph_mu held (shared).
  struct Counter {
    const HnswScan& scan;
    std::span<const Ranked> positive;
    bool all;
    // Only what the first bounds show is counted: a node whose bounds hold
    // a target is counted before the targets below its lower bound alone,
    // so that each count is a bound below the exact one.
    bool lower;
    std::vector<uint64_t> starts;
    std::vector<std::pair<size_t, model::KOID>> ahead;
    // Where set (count_beside), nodes near are first told from the targets
    // eight at a time, by their fine bounds in single precision
    // (beside_placed_avx2), counted per target and lane into `per_lane`;
    // added to `starts` by add_before().
    bool beside = false;
    std::vector<int32_t> per_lane;

    // Nodes to measure, measured together once enough wait (see
    // model::cosines); flush() before the counts are read.
    std::vector<uint32_t> unmeasured;
    // Nodes whose first bounds hold a target, waiting to be bounded again
    // from their fine codes, read together (Int8Codes::fine_dots): [over,
    // under) are the targets within their first bounds, `wide` their
    // codes' products with the wide query.
    struct Near {
      uint32_t node;
      uint32_t over;
      uint32_t under;
      int64_t wide;
    };
    std::vector<Near> near;
    // Code bytes read (fine codes, and codes the first pass did not read).
    mutable uint64_t bytes = 0;

    // Cells of equal width over [-kCellRange, kCellRange). The cell of a
    // value is monotone in the value (each float operation of cell_of is),
    // so a target in a higher cell lies above every value of a lower one:
    // a bound in a cell that holds no target is placed among the targets
    // by one lookup.
    static constexpr size_t kCells = 4096;
    static constexpr float kPerCell = static_cast<float>(kCells) / (2.0f * kCellRange);
    static std::optional<size_t> cell_of(float x) {
      if (!(x >= -kCellRange && x < kCellRange)) return std::nullopt;
      const auto c = static_cast<size_t>((x + kCellRange) * kPerCell);
      return std::min(c, kCells - 1);
    }
    // The targets laid out for the nodes' searches, made once per count and
    // shared by its counters.
    struct Targets {
      // Their similarities, descending.
      std::vector<float> similarities;
      // Per target, its cell; kCells for one above every cell.
      std::vector<size_t> cells;
      // Per cell: the targets in cells above it times two, plus one where
      // a target lies in it.
      std::vector<uint32_t> packed;

      explicit Targets(std::span<const Ranked> positive) : packed(kCells) {
        // The targets' cells descend with them: the cells between two
        // targets' are filled at once.
        uint32_t above = 0;
        size_t top = kCells;  // cells from here on are filled
        for (const Ranked& t : positive) {
          similarities.push_back(t.similarity);
          // Targets are positive: one outside the cells lies above them.
          const std::optional<size_t> c = cell_of(t.similarity);
          cells.push_back(c ? *c : kCells);
          if (cells.back() < top) {
            std::fill(packed.begin() + static_cast<std::ptrdiff_t>(*c + 1),
                      packed.begin() + static_cast<std::ptrdiff_t>(top), above * 2);
            packed[*c] = above * 2 + 1;
            top = *c;
          }
          ++above;
        }
        std::fill(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(top), above * 2);
      }

      // Adds the nodes counted per cell of their lower bounds (`by_cell`,
      // kCells of them) to `starts`: a node in cell c comes first before
      // the first target below that cell.
      void add_cells(std::span<const uint32_t> by_cell, std::span<uint64_t> starts) const {
        size_t top = kCells;  // the cells above the targets so far
        for (size_t k = 0; k <= cells.size(); ++k) {
          // The cells below target k - 1's and above target k's.
          const size_t from = k < cells.size() ? std::min(cells[k] + 1, kCells) : 0;
          if (from < top) {
            starts[k] += std::accumulate(by_cell.begin() + static_cast<std::ptrdiff_t>(from),
                                         by_cell.begin() + static_cast<std::ptrdiff_t>(top), uint64_t{0});
            top = from;
          }
        }
      }
    };
    const Targets& laid;

    Counter(const HnswScan& s, std::span<const Ranked> p, const Targets& t, bool a, bool l)
        : scan(s), positive(p), all(a), lower(l), starts(p.size() + 1, 0), laid(t) {}

    // How many targets of [from, to) lie strictly above x (`strictly`) or
    // at or above it, counted from `from`.
    size_t targets_above(float x, bool strictly, size_t from, size_t to) const {
      if (auto c = cell_of(x); c && (laid.packed[*c] & 1) == 0) {
        return std::clamp<size_t>(laid.packed[*c] >> 1, from, to);
      }
      return searched_above(x, strictly, from, to);
    }
    // The same by a binary search whose steps are selects, not branches (a
    // node's bounds fall anywhere among the targets).
    size_t searched_above(float x, bool strictly, size_t from, size_t to) const {
      const float* base = laid.similarities.data() + from;
      size_t n = to - from;
      if (n == 0) return from;
      while (n > 1) {
        const size_t half = n / 2;
        const float t = base[half];
        base = (strictly ? t > x : !(t < x)) ? base + half : base;
        n -= half;
      }
      const float t = *base;
      return static_cast<size_t>(base - laid.similarities.data()) + ((strictly ? t > x : !(t < x)) ? 1 : 0);
    }

    void add(size_t start, const model::KOID& koid) {
      if (all) {
        ++starts[start];
      } else {
        ahead.emplace_back(start, koid);
      }
    }
    // An entry of similarity `s`; its KOID is read only when a target has
    // the same similarity (or for `counted`).
    template <class KoidOf>
    void tally(float s, KoidOf koid_of) {
      if (!(s >= positive.back().similarity)) return;  // NaN, or below every target
      const auto below = std::ranges::partition_point(positive, [&](const Ranked& t) { return t.similarity >= s; });
      if (below != positive.begin() && (below - 1)->similarity == s) {
        const model::KOID k = koid_of();
        const auto from = std::ranges::partition_point(
            positive.begin(), below, [&](const Ranked& t) { return t.similarity > s || !(k < t.koid); });
        if (from != positive.end()) add(static_cast<size_t>(from - positive.begin()), k);
        return;
      }
      if (below == positive.end()) return;
      add(static_cast<size_t>(below - positive.begin()), all ? model::KOID{} : koid_of());
    }
    // A node not measured, whose similarity is at most `bound`: bounded from
    // both sides by its code, and measured only when a target's similarity
    // lies within those bounds.
    void tally_node(uint32_t node, float bound) {
      if (!(bound >= positive.back().similarity)) return;
      const HnswScan::Parts& p = scan.p_;
      if (p.codes && node < p.codes->size()) {
        const annforge::Int8Codes::Kind kind = p.codes->factors(node).kind;
        if (kind == annforge::Int8Codes::Kind::kZero) return;  // measured as exactly 0
        if (kind == annforge::Int8Codes::Kind::kBounded) {
          bytes += p.codes->stride();
          tally_coded(node, p.codes->dot(p.wide_query, node));
          return;
        }
      }
      unmeasured.push_back(node);
      if (unmeasured.size() >= kMeasuredTogether) flush();
    }
    // A node not measured, from what the first pass kept of it.
    void tally_kept(uint32_t node, int64_t kept) {
      if (is_bucketed(kept)) {
        tally_node(node, bucket_bound(kept));
        return;
      }
      const annforge::Int8Codes* codes = scan.p_.codes.get();
      if (codes == nullptr) {
        tally_node(node, kInf);
        return;
      }
      const Kind kind = codes->factors(node).kind;
      if (kind == Kind::kZero) return;  // measured as exactly 0
      if (kind == Kind::kBounded) {
        tally_coded(node, kept);
        return;
      }
      unmeasured.push_back(node);
      if (unmeasured.size() >= kMeasuredTogether) flush();
    }
    // Whether tally_node would bound the node from its code.
    bool coded(uint32_t node, float bound) const {
      const HnswScan::Parts& p = scan.p_;
      return bound >= positive.back().similarity && p.codes && node < p.codes->size() &&
             p.codes->factors(node).kind == annforge::Int8Codes::Kind::kBounded;
    }
    // tally_node for nodes that it bounds from their codes, in node order:
    // their products with the wide query taken together (Int8Codes::dots).
    void tally_coded(std::span<const uint32_t> nodes) {
      std::array<int64_t, kMeasuredTogether> wide;
      for (size_t at = 0; at < nodes.size(); at += kMeasuredTogether) {
        const auto some = nodes.subspan(at, std::min(kMeasuredTogether, nodes.size() - at));
        scan.p_.codes->dots(scan.p_.wide_query, some, wide.data());
        bytes += some.size() * scan.p_.codes->stride();
        for (size_t i = 0; i < some.size(); ++i) tally_coded(some[i], wide[i]);
      }
    }
    // A node bounded from its code, whose product with the wide query is
    // `wide`.
    void tally_coded(uint32_t node, int64_t wide) {
      const HnswScan::Parts& p = scan.p_;
      const auto [lo, hi] = interval(p.codes->estimate(p.wide_query, node, wide), p.slack);
      // Targets above hi come after no such entry, those below lo after
      // every one.
      size_t over = targets_above(hi, true, 0, positive.size());
      size_t under = targets_above(lo, false, over, positive.size());
      if (over == under || lower) {
        if (under != positive.size()) add(under, all ? model::KOID{} : scan.koid(node));
        return;
      }
      wait_near(node, static_cast<uint32_t>(over), static_cast<uint32_t>(under), wide);
    }
    // A node bounded from its code whose bounds may hold the targets [over,
    // under) and no other, waiting to be bounded again from its fine code;
    // `wide` is its code's product with the wide query.
    void wait_near(uint32_t node, uint32_t over, uint32_t under, int64_t wide) {
      // Fetched while the rest of the batch gathers.
      const annforge::Int8Codes& codes = *scan.p_.codes;
      const int8_t* fine = codes.fine_code_of(node);
      for (size_t b = 0; b < codes.stride(); b += 64) __builtin_prefetch(fine + b);
      __builtin_prefetch(&codes.fine(node));
      // Written in place: a whole Near built aside and copied would be
      // read back before its parts are stored.
      Near& e = near.emplace_back();
      e.node = node;
      e.over = over;
      e.under = under;
      e.wide = wide;
      if (near.size() < kMeasuredTogether) return;
      narrow_near();
      if (unmeasured.size() >= kMeasuredTogether) flush();
    }
    // The nodes near: each bounded again, tighter, from both its codes
    // (Int8Codes::fine_estimate), counted where no target lies within
    // those bounds, else left to be measured.
    void narrow_near() {
      const HnswScan::Parts& p = scan.p_;
      std::array<uint32_t, kMeasuredTogether> nodes;
      std::array<int64_t, kMeasuredTogether> fine;
      for (size_t at = 0; at < near.size(); at += kMeasuredTogether) {
        const size_t n = std::min(kMeasuredTogether, near.size() - at);
        for (size_t i = 0; i < n; ++i) nodes[i] = near[at + i].node;
        p.codes->fine_dots(p.wide_query, std::span<const uint32_t>(nodes.data(), n), fine.data());
        bytes += n * p.codes->stride();
        // The nodes left to be told in double precision.
        uint64_t open = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
#if ZK_ANN_X86
        if (beside) open &= fine_beside(std::span<const Near>(near).subspan(at, n), fine.data());
#endif
        for (; open != 0; open &= open - 1) {
          const size_t i = static_cast<size_t>(std::countr_zero(open));
          const Near& e = near[at + i];
          const auto [lo, hi] = interval(p.codes->fine_estimate(p.wide_query, e.node, e.wide, fine[i]), p.slack);
          const size_t over = targets_above(hi, true, e.over, e.under);
          const size_t under = targets_above(lo, false, over, e.under);
          if (over != under) {
            unmeasured.push_back(e.node);
          } else if (under != positive.size()) {
            add(under, all ? model::KOID{} : scan.koid(e.node));
          }
        }
      }
      near.clear();
    }
#if ZK_ANN_X86
    // The fine bounds of `some` (at most 64 nodes near, `fine` their fine
    // codes' products) in single precision, against every target: each node
    // whose bounds hold none is counted into `per_lane`. Returns a bit per
    // node left. The bounds hold those in double (Int8Codes::fine_estimate
    // and interval): the estimate's few roundings in single precision,
    // each of 2^-24 of a term below 2^0.5 in magnitude, and the width's,
    // lie far within the 2^-16 and 2^-18 of the estimate added, as in the
    // first pass.
    uint64_t fine_beside(std::span<const Near> some, const int64_t* fine) {
      const HnswScan::Parts& p = scan.p_;
      const auto scale = static_cast<float>(p.wide_query.scale);
      const auto residual = static_cast<float>(p.wide_query.residual) + 0x1p-22f;
      const auto plus = static_cast<float>(p.slack + 0x1p-16);
      std::array<float, kMeasuredTogether> lo, hi;
      for (size_t i = 0; i < some.size(); ++i) {
        const annforge::Int8Codes::Factors& f = p.codes->factors(some[i].node);
        const annforge::Int8Codes::Fine& g = p.codes->fine(some[i].node);
        const float estimate =
            static_cast<float>(some[i].wide) * (f.scale * scale) + static_cast<float>(fine[i]) * (g.scale * scale);
        const float width = g.residual + residual * (f.code + g.code) + plus + std::fabs(estimate) * 0x1p-18f;
        lo[i] = estimate - width;
        hi[i] = estimate + width;
      }
      return beside_placed_avx2(lo.data(), hi.data(), some.size(), laid.similarities.data(), positive.size(),
                                per_lane.data());
    }
#endif
    // Adds `per_lane` to `starts`.
    void add_before() {
      uint64_t last = 0;
      for (size_t j = 0; j < per_lane.size() / 8; ++j) {
        uint64_t before = 0;  // the nodes counted so that come before target j
        for (size_t i = 0; i < 8; ++i) before += static_cast<uint32_t>(per_lane[8 * j + i]);
        starts[j] += before - last;
        last = before;
      }
      per_lane.assign(per_lane.size(), 0);
    }
    void flush() {
      narrow_near();
      std::array<float, kMeasuredTogether> s;
      for (size_t at = 0; at < unmeasured.size(); at += kMeasuredTogether) {
        const size_t n = std::min(kMeasuredTogether, unmeasured.size() - at);
        scan.similarities(std::span<const uint32_t>(unmeasured).subspan(at, n), s.data());
        for (size_t i = 0; i < n; ++i) tally(s[i], [&] { return scan.koid(unmeasured[at + i]); });
      }
      unmeasured.clear();
    }
    // `o` flushed.
    void merge(const Counter& o) {
      for (size_t j = 0; j < starts.size(); ++j) starts[j] += o.starts[j];
      ahead.insert(ahead.end(), o.ahead.begin(), o.ahead.end());
      bytes += o.bytes;
    }
  };

  // Counts the entries not handed out against `positive` (in the order of
  // next()): the hits and the queue's nodes, then the nodes not taken, in
  // shares, on threads where there are many. With `lower`, a node is
  // counted only before the targets its first bounds show it precedes.
  // REQUIRES: graph_mu held (shared).
  // What a count found: per target the entries that come first before
  // it, or with `all` unset, those entries' starts and KOIDs; the code
  // bytes it read.
  struct Tally {
    std::vector<uint64_t> starts;
    std::vector<std::pair<size_t, model::KOID>> ahead;
    uint64_t bytes = 0;
  };
  Tally count_rest(std::span<const Ranked> positive, bool all, bool lower) {
    const size_t nodes = p_.nodes;
    const Counter::Targets laid(positive);
    // With `lower`, eight nodes at a time where the processor can; their
    // bounds are then kept for count_beside.
    bounds_kept_ = lower && all && keeps_bounds();
    if (bounds_kept_ && !lows_) {
      lows_ = std::make_unique_for_overwrite<float[]>(nodes);
      highs_ = std::make_unique_for_overwrite<float[]>(nodes);
    }
    Counter whole(*this, positive, laid, all, lower);
    for (const Measured& m : hits_) {
      if (!unlisted(m.node)) whole.tally(m.similarity, [&] { return koid(m.node); });
    }
    for (const Queued& q : queue_) {
      if (!unlisted(q.node)) whole.tally_kept(q.node, p_.kept[q.node]);
    }
    whole.flush();
    // The nodes not taken, most of them when few hits were handed out:
    // in shares, on threads where there are many.
    const size_t threads = scan_threads(nodes);
    const size_t chunk = (nodes + threads - 1) / std::max<size_t>(threads, 1);
    // Each thread counts into a counter of its own making, so that no
    // two threads write to one cache line (counts, list ends).
    std::vector<std::optional<Counter>> shares(threads);
    common::in_shares(threads, [&](size_t t) {
      Counter share(*this, positive, laid, all, lower);
      const size_t to = std::min(nodes, (t + 1) * chunk);
      std::vector<uint32_t> coded;  // nodes left to their buckets whose codes are read now
      coded.reserve(kMeasuredTogether);
      // A node counted one by one.
      auto one = [&](size_t id) {
        const int64_t kept = p_.kept[id];
        const auto node = static_cast<uint32_t>(id);
        if (kept == kLeftOut || passed(node)) return;
        if (!is_bucketed(kept) || !share.coded(node, bucket_bound(kept))) {
          share.tally_kept(node, kept);
          return;
        }
        coded.push_back(node);
        if (coded.size() == kMeasuredTogether) {
          share.tally_coded(coded);
          coded.clear();
        }
      };
      size_t id = t * chunk;
#if ZK_ANN_X86
      if (bounds_kept_) {
        const annforge::Int8Codes& codes = *p_.codes;
        const auto scale = static_cast<float>(p_.wide_query.scale);
        const auto residual = static_cast<float>(p_.wide_query.residual);
        const auto plus = static_cast<float>(p_.slack + 0x1p-16);
        // The nodes counted eight at a time, per cell of their lower
        // bounds, and a spare cell.
        std::vector<uint32_t> by_cell(Counter::kCells + 1, 0);
        std::array<uint32_t, kRun> some;
        std::array<int64_t, kRun> wide;
        for (; id < to && id % 8 != 0; ++id) {
          lows_[id] = std::numeric_limits<float>::quiet_NaN();
          one(id);
        }
        while (id + 8 <= to) {
          // A run at a time. The codes the first pass left to their
          // buckets, where a target may lie below a bucket's bound, are
          // read first and their products kept as the pass keeps them:
          // the run then places them eight at a time, and count_beside
          // reads them no more.
          const size_t n = std::min(kRun, (to - id) / 8 * 8);
          size_t unread = 0;
          for (uint64_t left = unread_avx2(&p_.kept[id], n); left != 0; left &= left - 1) {
            const size_t i = id + static_cast<size_t>(std::countr_zero(left));
            const int64_t kept = p_.kept[i];
            if (is_bucketed(kept) && !passed(static_cast<uint32_t>(i)) &&
                share.coded(static_cast<uint32_t>(i), bucket_bound(kept))) {
              some[unread++] = static_cast<uint32_t>(i);
            }
          }
          if (unread != 0) {
            codes.dots(p_.wide_query, std::span<const uint32_t>(some.data(), unread), wide.data());
            share.bytes += unread * codes.stride();
            for (size_t i = 0; i < unread; ++i) p_.kept[some[i]] = wide[i];
          }
          // Their bounds kept for count_beside, NaN where counted one by
          // one.
          const uint64_t run = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
          const uint64_t done = lower_placed_avx2(
              &p_.kept[id], &codes.factors(id), n, ~passed_run(id, n) & run, scale, residual, plus, kCellRange,
              Counter::kPerCell, static_cast<int>(Counter::kCells - 1), by_cell.data(), &lows_[id], &highs_[id]);
          for (uint64_t left = ~done & run; left != 0; left &= left - 1) {
            const size_t i = id + static_cast<size_t>(std::countr_zero(left));
            lows_[i] = std::numeric_limits<float>::quiet_NaN();
            one(i);
          }
          id += n;
        }
        for (; id < to; ++id) {
          lows_[id] = std::numeric_limits<float>::quiet_NaN();
          one(id);
        }
        laid.add_cells(by_cell, share.starts);
      }
#endif
      for (; id < to; ++id) one(id);
      share.tally_coded(coded);
      share.flush();
      shares[t].emplace(std::move(share));
    });
    for (const std::optional<Counter>& c : shares) whole.merge(*c);
    return Tally{std::move(whole.starts), std::move(whole.ahead), whole.bytes};
  }

  // Whether a count with `lower` can place the nodes eight at a time and
  // keep their bounds for count_beside.
  bool keeps_bounds() const {
#if ZK_ANN_X86
    return p_.codes != nullptr && annforge::simd::use_avx2() && p_.codes->stride() <= 512 &&
           p_.codes->size() >= p_.nodes;
#else
    return false;
#endif
  }

  // count_rest(positive, true, false) from the bounds in single precision
  // that the last count with `lower` kept (bounds_kept_), for targets of
  // that count: a node whose bounds hold none of the targets is counted by
  // comparisons alone, eight nodes at a time; the others one by one, where
  // bounded by their codes from their fine codes at once (their first
  // bounds are known to hold a target). REQUIRES: graph_mu held (shared).
  Tally count_beside(std::span<const Ranked> positive) {
    const size_t nodes = p_.nodes;
    const Counter::Targets laid(positive);
    auto counter = [&] {
      Counter c(*this, positive, laid, true, false);
      c.beside = true;
      c.per_lane.assign(8 * positive.size(), 0);
      return c;
    };
    Counter whole = counter();
    for (const Measured& m : hits_) {
      if (!unlisted(m.node)) whole.tally(m.similarity, [&] { return koid(m.node); });
    }
    for (const Queued& q : queue_) {
      if (!unlisted(q.node)) whole.tally_kept(q.node, p_.kept[q.node]);
    }
    whole.flush();
    whole.add_before();
    const size_t threads = scan_threads(nodes);
    const size_t chunk = (nodes + threads - 1) / std::max<size_t>(threads, 1);
    std::vector<std::optional<Counter>> shares(threads);
    common::in_shares(threads, [&](size_t t) {
      Counter share = counter();
      const size_t to = std::min(nodes, (t + 1) * chunk);
      auto one = [&](size_t id) {
        const int64_t kept = p_.kept[id];
        const auto node = static_cast<uint32_t>(id);
        if (kept == kLeftOut || passed(node)) return;
        if (std::isnan(lows_[id])) {
          share.tally_kept(node, kept);
        } else {
          share.wait_near(node, 0, static_cast<uint32_t>(positive.size()), kept);
        }
      };
      for (size_t at = t * chunk; at < to; at += kRun) {
        const size_t n = std::min(kRun, to - at);
#if ZK_ANN_X86
        for (uint64_t open = beside_placed_avx2(&lows_[at], &highs_[at], n, laid.similarities.data(),
                                                positive.size(), share.per_lane.data());
             open != 0; open &= open - 1) {
          one(at + static_cast<size_t>(std::countr_zero(open)));
        }
#else
        for (size_t id = at; id < at + n; ++id) one(id);
#endif
      }
      share.flush();
      share.add_before();
      shares[t].emplace(std::move(share));
    });
    for (const std::optional<Counter>& c : shares) whole.merge(*c);
    return Tally{std::move(whole.starts), std::move(whole.ahead), whole.bytes};
  }

  // What search reports for the node: model::cosine of the query and its
  // vector.
  float similarity(uint32_t node) const { return model::cosine(query_, p_.graph->graph().vector(node)); }
  // The same for each of `nodes`, into out[0, nodes.size()).
  void similarities(std::span<const uint32_t> nodes, float* out) const {
    const annforge::Hnsw& graph = p_.graph->graph();
    std::array<const float*, kMeasuredTogether> vectors;
    for (size_t at = 0; at < nodes.size(); at += kMeasuredTogether) {
      const size_t n = std::min(kMeasuredTogether, nodes.size() - at);
      for (size_t i = 0; i < n; ++i) vectors[i] = graph.vector(nodes[at + i]).data();
      model::cosines(query_, query_norm_, std::span<const float* const>(vectors.data(), n),
                     std::span<float>(out + at, n));
    }
  }

  model::KOID koid(uint32_t node) const {
    if (p_.koids && node < p_.koids->size()) return (*p_.koids)[node];
    return label_koid(p_.graph->label(node));
  }

  // The order of vector_hit_before; the KOIDs are read only for a tie.
  bool before(const Measured& a, const Measured& b) const {
    const bool a_nan = std::isnan(a.similarity);
    const bool b_nan = std::isnan(b.similarity);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.similarity != b.similarity) return a.similarity > b.similarity;
    return koid(a.node) < koid(b.node);
  }

  bool taken(uint32_t node) const { return (taken_bits_[node / 64] >> (node % 64) & 1) != 0; }
  // Whether counting passes the node over: taken (the hits and the queue
  // are counted apart), or not named by the lookup placing counts among.
  bool passed(uint32_t node) const {
    const std::vector<uint64_t>& bits = listed_ != nullptr ? passed_bits_ : taken_bits_;
    return (bits[node / 64] >> (node % 64) & 1) != 0;
  }
  // Bit i set where passed(id + i), for i < n (at most 64).
  uint64_t passed_run(size_t id, size_t n) const {
    const std::vector<uint64_t>& bits = listed_ != nullptr ? passed_bits_ : taken_bits_;
    const size_t word = id / 64, bit = id % 64;
    uint64_t run = bits[word] >> bit;
    if (bit != 0 && word + 1 < bits.size()) run |= bits[word + 1] << (64 - bit);
    return n == 64 ? run : run & ((uint64_t{1} << n) - 1);
  }
  // Whether the lookup placing counts among leaves out a node taken.
  bool unlisted(uint32_t node) const { return listed_ != nullptr && !(*listed_)(koid(node)); }
  // For one placing among the entries `listed` names: passed_bits_ marks
  // the nodes taken or not named while it lasts. REQUIRES: graph_mu held
  // (shared) for its life.
  class Passing {
   public:
    Passing(HnswScan& scan, const Listed* listed) : scan_(scan) {
      if (listed == nullptr) return;
      scan.passed_bits_ = scan.taken_bits_;
      for (size_t id = 0; id < scan.p_.nodes; ++id) {
        const auto node = static_cast<uint32_t>(id);
        if (scan.p_.kept[id] != kLeftOut && !scan.taken(node) && !(*listed)(scan.koid(node))) {
          scan.passed_bits_[id / 64] |= uint64_t{1} << (id % 64);
        }
      }
      scan.listed_ = listed;
    }
    ~Passing() { scan_.listed_ = nullptr; }
    Passing(const Passing&) = delete;
    Passing& operator=(const Passing&) = delete;

   private:
    HnswScan& scan_;
  };

  // Takes `nodes` (in node order): measured together when `measure` is
  // set, else queued by their upper bounds.
  void take(std::span<const uint32_t> nodes, bool measure) {
    for (uint32_t node : nodes) taken_bits_[node / 64] |= uint64_t{1} << (node % 64);
    taken_count_ += nodes.size();
    if (measure) {
      std::vector<float> s(nodes.size());
      similarities(nodes, s.data());
      for (size_t i = 0; i < nodes.size(); ++i) hits_.push_back(Measured{s[i], nodes[i]});
      std::make_heap(hits_.begin(), hits_.end(), [this](const Measured& a, const Measured& b) { return before(b, a); });
      return;
    }
    // The codes of the nodes the pass left to their buckets are read
    // together (fetched ahead, in node order), and each such node queued
    // by the tighter of its two bounds, as step() would bound it.
    const annforge::Int8Codes* codes = p_.codes.get();
    std::vector<uint32_t> unread;
    for (uint32_t node : nodes) {
      if (codes != nullptr && is_bucketed(p_.kept[node]) && codes->factors(node).kind == Kind::kBounded) {
        unread.push_back(node);
      }
    }
    std::vector<int64_t> products(unread.size());
    if (!unread.empty()) {
      codes->dots(p_.wide_query, unread, products.data());
      bytes_ += unread.size() * codes->stride();
    }
    size_t u = 0;
    for (uint32_t node : nodes) {
      int64_t& kept = p_.kept[node];
      Queued q{bounds_.above(node, kept), node, static_cast<uint8_t>(is_bucketed(kept) ? 0 : 1)};
      if (u < unread.size() && unread[u] == node) {
        kept = products[u++];
        q.bound = std::min(q.bound, bounds_.above(node, kept));
        q.stage = 1;
      }
      queue_.push_back(q);
    }
    std::make_heap(queue_.begin(), queue_.end(), lower_bound_first);
  }

  // Bounds the queue's best again, tighter, or measures it once its bound
  // is the tightest there is.
  void step() {
    std::pop_heap(queue_.begin(), queue_.end(), lower_bound_first);
    Queued q = queue_.back();
    queue_.pop_back();
    const annforge::Int8Codes* codes = p_.codes.get();
    const bool bounded = codes != nullptr && codes->factors(q.node).kind == Kind::kBounded;
    if (bounded && q.stage < 2) {
      bytes_ += codes->stride();
      int64_t& kept = p_.kept[q.node];
      if (q.stage == 0) {
        kept = codes->dot(p_.wide_query, q.node);
        q.bound = std::min(q.bound, bounds_.above(q.node, kept));
      } else {
        q.bound = std::min(q.bound, interval(codes->fine_estimate(p_.wide_query, q.node, kept), p_.slack).second);
      }
      ++q.stage;
      queue_.push_back(q);
      std::push_heap(queue_.begin(), queue_.end(), lower_bound_first);
      return;
    }
    // Measured together with the nodes next in the queue, bounded as far as
    // they are or not (model::cosines measures eight at about the cost of
    // one); measuring a node early only hands nothing out before its time.
    std::array<uint32_t, 8> batch{q.node};
    size_t n = 1;
    while (n < batch.size() && !queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), lower_bound_first);
      batch[n++] = queue_.back().node;
      queue_.pop_back();
    }
    std::array<float, 8> s;
    similarities(std::span<const uint32_t>(batch.data(), n), s.data());
    for (size_t i = 0; i < n; ++i) {
      hits_.push_back(Measured{s[i], batch[i]});
      std::push_heap(hits_.begin(), hits_.end(), [this](const Measured& a, const Measured& b) { return before(b, a); });
    }
  }

  // Takes the best nodes not taken by their upper bounds, at least as many
  // as were taken before, and every node whose bound equals the lowest of
  // them; the threshold falls to that bound. The bounds come from what the
  // first pass kept, listed at the first call; each call sorts only what
  // it takes. Once scan_batches_after hits were handed out the nodes taken
  // are measured together, in node order, instead of queued.
  void take_more() {
    if (!rest_listed_) {
      rest_listed_ = true;
      for (size_t id = 0; id < p_.nodes; ++id) {
        const auto node = static_cast<uint32_t>(id);
        if (p_.kept[id] != kLeftOut && !taken(node)) rest_.push_back(Rest{bounds_.above(node, p_.kept[id]), node});
      }
    }
    const size_t want = std::max({scan_batch_nodes.load(std::memory_order_relaxed), taken_count_, size_t{1}});
    size_t from = 0;
    if (rest_.size() <= want) {
      floor_ = -kInf;
    } else {
      const auto lower = [](const Rest& a, const Rest& b) { return a.bound < b.bound; };
      const auto cut = rest_.end() - static_cast<std::ptrdiff_t>(want);
      std::nth_element(rest_.begin(), cut, rest_.end(), lower);
      floor_ = cut->bound;
      from = static_cast<size_t>(
          std::partition(rest_.begin(), cut, [&](const Rest& r) { return r.bound < floor_; }) - rest_.begin());
    }
    std::vector<uint32_t> nodes;
    nodes.reserve(rest_.size() - from);
    for (size_t i = from; i < rest_.size(); ++i) nodes.push_back(rest_[i].node);
    rest_.resize(from);
    std::ranges::sort(nodes);
    take(nodes, handed_ >= scan_batches_after.load(std::memory_order_relaxed));
  }

  struct Rest {
    float bound;
    uint32_t node;
  };

  Parts p_;
  std::vector<float> query_;
  float query_norm_;  // model::squared_norm(query_), for model::cosines
  Bounds bounds_;
  std::vector<uint64_t> taken_bits_;  // per node, whether it was taken (queued or measured)
  size_t taken_count_ = 0;
  float floor_;                       // every node not taken lies below it; -inf once none is left
  bool rest_listed_ = false;
  std::vector<Rest> rest_;            // once listed, the nodes not taken
  std::vector<Queued> queue_;         // taken, not measured; a heap, greatest bound at the front
  std::vector<Measured> hits_;        // measured, not handed out; a heap, best at the front
  size_t handed_ = 0;
  uint64_t bytes_ = 0;                // code bytes read, not yet counted by the index
  // Per node, its bounds in single precision as the last count with
  // `lower` found them (NaN where it counted the node one by one), for
  // count_beside; bounds_kept_ tells whether that count kept them.
  std::unique_ptr<float[]> lows_, highs_;
  bool bounds_kept_ = false;
  // While placing among the entries a lookup names: the lookup, and per
  // node whether counting passes it over (see passed()).
  const Listed* listed_ = nullptr;
  std::vector<uint64_t> passed_bits_;
};

}  // namespace

std::unique_ptr<VectorScan> HnswVectorIndex::scan(std::span<const float> query,
                                                  std::optional<std::string_view> model) const {
  return scan_reading(query, model, 0);
}

std::unique_ptr<VectorScan> HnswVectorIndex::scan_reading(std::span<const float> query,
                                                          std::optional<std::string_view> model,
                                                          size_t reads) const {
  const uint64_t dim = dim_.load();
  if (dim == 0 || query.size() != dim) return nullptr;

  std::shared_lock graph_lock(graph_mu_);
  const std::optional<uint32_t> wanted_model = wanted_model_id(model);
  std::shared_lock tomb_lock(tomb_mu_);
  std::shared_lock entries_lock(entries_mu_);
  if (several_models_ > 0 || !stale_.empty()) return nullptr;

  const annforge::Hnsw& graph = graph_->graph();
  const size_t nodes = std::min({static_cast<size_t>(graph.size()), live_.size(), node_models_.size()});
  const bool test_tombstones = tombstoned_live_ && !tombstones_.empty();
  // The first pass, over the nodes a search would count if it reached them
  // (the current node of a live entry, of the wanted model). Codes and
  // buckets bound the exact cosine; the similarity a search reports
  // (model::cosine) lies within similarity_error_bound of it.
  HnswScan::Parts parts;
  const bool coded = codes_->size() == graph.size() && codes_->dim() == dim;
  if (coded) parts.wide_query = codes_->code_wide_query(query);
  const annforge::Int8Codes* codes = coded && parts.wide_query.bounded ? codes_.get() : nullptr;
  const bool use_buckets =
      codes != nullptr && !buckets_.empty() && buckets_.size() == graph.size() && buckets_.dim() == dim;
  const VectorBuckets::Query bq = use_buckets ? buckets_.measure(query) : VectorBuckets::Query{};
  parts.slack = similarity_error_bound(static_cast<size_t>(dim)) + 1e-6;
  const VectorBuckets::Single bucket_query = bq.usable ? buckets_.single(bq, parts.slack) : VectorBuckets::Single{};
  const size_t rank = std::max<size_t>(1, scan_first_rank.load(std::memory_order_relaxed));
  parts.kept = std::make_unique_for_overwrite<int64_t[]>(nodes);
  parts.nodes = nodes;
  // A node whose upper bound reached the threshold of its time.
  struct Taken {
    float bound;
    uint32_t node;
  };
  struct Share {
    std::vector<float> lows;  // lower bounds above the threshold of their time
    std::vector<Taken> taken;
    uint64_t bytes = 0;
    float floor = -kInf;  // where the threshold was raised: every node not read lies below it
  };
  // The bounds of a bounded node in single precision (Int8Codes::estimate
  // and interval) lie within `margin` plus 2^-18 of the estimate of those
  // in double, from the roundings of the products and sums (a few units of
  // 2^-24 of terms below 2 in magnitude) and what interval and estimate add
  // (2^-22 of the code factor, the slack, 2^-22 of the bound): the pass
  // widens them by that much.
  const auto query_scale = static_cast<float>(parts.wide_query.scale);
  const auto query_residual = static_cast<float>(parts.wide_query.residual);
  const auto margin = static_cast<float>(parts.slack + 0x1p-16);
  // Where buckets may spare runs, the threshold starts from a few entries
  // likely near the query: those of the buckets nearest it, or else those
  // the graph's approximate search finds: the rank-th best lower bound of
  // them, bounded from their codes as the pass bounds them. Any rank
  // distinct entries lie at or below the scan's rank-th hit, so their
  // rank-th lower bound is a lower bound of it however many true
  // neighbours they miss; nodes that are not entries (removed, replaced,
  // of another model, tombstoned) are left out as the pass leaves them
  // out. (A threshold too high would cost the rest's listing, not a wrong
  // answer: no hit goes out above a node not taken.) Their
  // raised_rank-th best lower bound starts the raised threshold.
  const size_t raised_rank = std::min(rank, raised_rank_for(reads));
  float seed = -kInf, seed_raised = -kInf;
  auto is_entry = [&](uint32_t id) {
    if (id >= nodes || live_[id] == 0 || node_models_[id] == kNoModel) return false;
    if (wanted_model && node_models_[id] != *wanted_model) return false;
    return !(test_tombstones && tombstones_.contains((*node_koids_)[id]));
  };
  // The rank-th best lower bound of `found` (distinct entries, ascending),
  // bounded from their codes as the pass bounds them, into `seed`, and the
  // raised_rank-th into `seed_raised`; -inf where fewer than rank are
  // bounded.
  auto seed_of = [&](std::span<const uint32_t> found) {
    if (found.size() < rank) return;
    std::vector<int64_t> products(found.size());
    codes->dots(parts.wide_query, found, products.data());
    code_bytes_->fetch_add(found.size() * codes->stride(), std::memory_order_relaxed);
    std::vector<float> lows;
    for (size_t i = 0; i < found.size(); ++i) {
      const annforge::Int8Codes::Factors& f = codes->factors(found[i]);
      if (f.kind == Kind::kBounded) {
        const Single one = single_interval(products[i], f, query_scale, query_residual, margin);
        lows.push_back(one.estimate - one.width);
      } else if (f.kind == Kind::kZero) {
        lows.push_back(0.0f);
      }
    }
    if (lows.size() < rank) return;
    seed = best_lows(lows, rank);
    seed_raised = best_lows(lows, raised_rank);
  };
  bool ask_buckets = bq.usable;
  if (bq.usable && nodes > 2 * rank) {
    // The entries of the buckets nearest the query (their centroids'
    // cosines with it highest), enough of them to hold some 4·rank nodes
    // on average, the first 2·rank of them: on clustered data those are
    // the query's own cluster, found for a read of about half the
    // buckets' ids.
    const size_t buckets = buckets_.buckets();
    const size_t nearest = std::clamp<size_t>((4 * rank * buckets + nodes - 1) / nodes, 1, std::min<size_t>(8, buckets));
    std::vector<uint32_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(nearest), order.end(),
                      [&](uint32_t a, uint32_t b) { return bq.x[a] > bq.x[b] || (bq.x[a] == bq.x[b] && a < b); });
    order.resize(nearest);
    std::vector<uint32_t> found = buckets_.members(order, nodes, 2 * rank, is_entry);
    seed_of(found);
    if (seed == -kInf) {
      // Too few there: the graph's approximate search. Any rank distinct
      // entries do.
      found.clear();
      std::unique_ptr<annforge::SearchContext> ctx = take_context();
      for (const annforge::DistId& hit : graph.search(annforge::Query::of(query), rank, *ctx)) {
        if (is_entry(hit.id)) found.push_back(hit.id);
      }
      give_back(std::move(ctx));
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      seed_of(found);
    }
  }
  // Buckets spare reading only where they bound most nodes below the
  // threshold. A sample of the entries spread over the nodes shows when
  // they cannot: where the bucket bounds of more than a third of it reach
  // the seed's raised threshold, the buckets would spare few runs (as the
  // pass would find after asking a quarter of them) and are not asked.
  if (ask_buckets && seed_raised != -kInf) {
    constexpr size_t kSample = 128;
    size_t sampled = 0, reach = 0;
    for (size_t i = 0; i < kSample; ++i) {
      const size_t id = (2 * i + 1) * nodes / (2 * kSample);
      if (!is_entry(static_cast<uint32_t>(id))) continue;
      ++sampled;
      reach += bucket_query.bound(buckets_.node(id)) >= seed_raised ? 1 : 0;
    }
    ask_buckets = 3 * reach <= sampled;
  }
  // A run of the pass as its first stage leaves it: which nodes are
  // entries, which the buckets leave to be read, and their bounds.
  struct Run {
    size_t at = 0, n = 0;
    uint64_t entry = 0;  // bit i: node at + i is an entry
    uint64_t asked = 0;  // bit i: node at + i is read, where the buckets were asked
    bool asking = false;  // whether the buckets were asked
    bool whole = false;   // every code of the run is read, in order
    size_t reads = 0;     // where not whole, the nodes read: read[0, reads)
    std::array<float, kRun> bucket_bounds;
    std::array<uint32_t, kRun> read;
  };
  auto pass = [&](size_t from, size_t to, Share& s) {
    // Read through locals: the stores to `kept` could alias anything.
    int64_t* const kept = parts.kept.get();
    const uint8_t* const live = live_.data();
    const uint32_t* const models = node_models_.data();
    const annforge::Int8Codes::Factors* const factors =
        codes != nullptr && codes->size() > 0 ? &codes->factors(0) : nullptr;
    const uint32_t only = wanted_model.value_or(kNoModel);
    const bool any_model = !wanted_model;
    const float scale = query_scale, residual = query_residual, plus = margin;
    float threshold = seed;
    // The best lower bound of raised_rank so far, and whether the buckets
    // are asked against it rather than the threshold.
    float raised = seed_raised;
    bool raise = false;
    std::vector<float> best;  // scratch for `raised`
    auto ask_against = [&] { return raise ? std::max(threshold, raised) : threshold; };
#if ZK_ANN_X86
    // Products of codes this short stay within int32.
    const bool screens = codes != nullptr && annforge::simd::use_avx2() && codes->stride() <= 512;
#endif
    bool asking = ask_buckets;  // whether the buckets are asked
    size_t runs_asked = 0, runs_spared = 0, nodes_asked = 0, nodes_read = 0;
    size_t check_at = (to - from) / 8;
    // The first stage of run `at`: its entries, and which of its codes
    // are read (every code of the run, unless its buckets leave most of its
    // nodes below the threshold). The codes of a run the buckets spared are
    // fetched meanwhile: the second stage reads them a run later.
    auto ask = [&](size_t at, Run& r) {
      const size_t n = std::min(kRun, to - at);
      r.at = at;
      r.n = n;
      uint64_t entry = 0;
#if ZK_ANN_X86
      if (screens) {
        entry = entries_avx2(live + at, models + at, n, any_model, only, kNoModel);
      } else
#endif
      {
        for (size_t i = 0; i < n; ++i) {
          const size_t id = at + i;
          const uint32_t node_model = models[id];
          const bool in = live[id] != 0 && node_model != kNoModel && (any_model || node_model == only);
          entry |= uint64_t{in} << i;
        }
      }
      if (test_tombstones) {
        for (size_t i = 0; i < n; ++i) {
          if ((entry >> i & 1) != 0 && tombstones_.contains((*node_koids_)[at + i])) entry &= ~(uint64_t{1} << i);
        }
      }
      r.entry = entry;
      r.whole = codes != nullptr;
      r.reads = 0;
      r.asked = 0;
      // Once the threshold has settled (an eighth of the nodes on),
      // buckets that leave more than a third of the nodes to read, or
      // spare few runs, are asked against the raised threshold instead,
      // for another eighth; if they then still spare few runs, they are
      // no longer asked. (A reader that reads past the raised threshold's
      // hits lists the rest: see HnswScan::take_more.)
      if (asking && at - from >= check_at) {
        const bool few_spared = 2 * runs_spared < runs_asked;
        if (!raise && raised_rank < rank && (few_spared || 3 * nodes_read > nodes_asked)) {
          raise = true;
          runs_asked = runs_spared = nodes_asked = nodes_read = 0;
          check_at = at - from + (to - from) / 8;
        } else if (few_spared) {
          asking = false;
        }
      }
      r.asking = asking;
      if (!asking) return;
      ++runs_asked;
      // Every node's `kept` is written here; those read are written again.
#if ZK_ANN_X86
      if (screens) {
        r.asked = ask_buckets_avx2(&buckets_.node(at), n, entry, bucket_query, ask_against(), r.bucket_bounds.data(),
                                   kept + at);
      } else
#endif
      {
        for (size_t i = 0; i < n; ++i) {
          r.bucket_bounds[i] = kInf;
          kept[at + i] = kLeftOut;
          if ((entry >> i & 1) == 0) continue;
          r.bucket_bounds[i] = bucket_query.bound(buckets_.node(at + i));
          kept[at + i] = bucket_kept(r.bucket_bounds[i]);
          r.asked |= uint64_t{r.bucket_bounds[i] >= ask_against()} << i;
        }
      }
      r.reads = static_cast<size_t>(std::popcount(r.asked));
      r.whole = r.reads * 4 > n;
      runs_spared += r.whole ? 0 : 1;
      nodes_asked += n;
      nodes_read += r.whole ? n : r.reads;
      if (r.whole) return;
      size_t k = 0;
      for (uint64_t left = r.asked; left != 0; left &= left - 1) {
        const auto id = static_cast<uint32_t>(at + static_cast<size_t>(std::countr_zero(left)));
        r.read[k++] = id;
        const int8_t* code = codes->code_of(id);
        for (size_t b = 0; b < codes->stride(); b += 64) __builtin_prefetch(code + b);
        __builtin_prefetch(factors + id);
      }
    };
    // The second stage: the run's codes read, and its nodes weighed
    // against the threshold.
    std::array<int64_t, kRun> products;
    auto weigh = [&](const Run& r) {
      const size_t at = r.at, n = r.n;
      const uint64_t entry = r.entry;
      const bool whole = r.whole;
#if ZK_ANN_X86
      const bool screen = whole && screens;
#endif
      if (whole) {
        codes->dots_run(parts.wide_query, at, n, products.data());
        s.bytes += n * codes->stride();
      } else if (r.reads > 0) {
        std::array<int64_t, kRun> sparse;
        codes->dots(parts.wide_query, std::span<const uint32_t>(r.read.data(), r.reads), sparse.data());
        s.bytes += r.reads * codes->stride();
        for (size_t k = 0; k < r.reads; ++k) products[r.read[k] - at] = sparse[k];
      }
      // Nodes weighed one by one: every entry, or with the run screened
      // eight at a time, those that screening leaves; of a run the buckets
      // spared, only those read (the others' `kept` is written).
      uint64_t weighed = r.asking && !whole ? r.asked : ~uint64_t{0};
#if ZK_ANN_X86
      if (screen) {
        weighed = screen_avx2(products.data(), factors + at, n, scale, residual, plus, threshold, kept + at) & entry;
        for (uint64_t out = ~entry & (n == kRun ? ~uint64_t{0} : (uint64_t{1} << n) - 1); out != 0; out &= out - 1) {
          kept[at + static_cast<size_t>(std::countr_zero(out))] = kLeftOut;
        }
      }
#endif
      for (uint64_t left = weighed & (n == kRun ? ~uint64_t{0} : (uint64_t{1} << n) - 1); left != 0; left &= left - 1) {
        const size_t i = static_cast<size_t>(std::countr_zero(left));
        const auto id = static_cast<uint32_t>(at + i);
        if ((entry >> i & 1) == 0) {
          kept[id] = kLeftOut;
          continue;
        }
        if (codes == nullptr) {
          kept[id] = 0;
          s.taken.push_back(Taken{kInf, id});
          continue;
        }
        if (!whole && r.bucket_bounds[i] < ask_against()) {
          kept[id] = bucket_kept(r.bucket_bounds[i]);
          continue;
        }
        const int64_t product = products[i];
        kept[id] = product;
        const annforge::Int8Codes::Factors& f = factors[id];
        float lo = -kInf, hi = kInf;
        if (f.kind == Kind::kBounded) {
          const Single one = single_interval(product, f, scale, residual, plus);
          hi = one.estimate + one.width;
          if (hi < threshold) continue;
          lo = one.estimate - one.width;
        } else if (f.kind == Kind::kZero) {
          lo = hi = 0.0f;
        }
        if (hi >= threshold) s.taken.push_back(Taken{hi, id});
        if (lo > threshold) {
          // Kept as the `rank` best once twice as many have gathered.
          s.lows.push_back(lo);
          if (s.lows.size() == 2 * rank) {
            threshold = best_lows(s.lows, rank);
            if (asking && raised_rank < rank) {
              best.assign(s.lows.begin(), s.lows.end());
              raised = std::max(raised, best_lows(best, raised_rank));
            }
          }
        }
      }
    };
    // Each run is asked a run ahead of its weighing, with the threshold of
    // that time (never above the threshold it is weighed with).
    std::array<Run, 2> runs;
    if (from < to) ask(from, runs[0]);
    for (size_t at = from, slot = 0; at < to; at += kRun, slot ^= 1) {
      if (at + kRun < to) ask(at + kRun, runs[slot ^ 1]);
      weigh(runs[slot]);
    }
    if (raise) s.floor = ask_against();
  };
  // Buckets pay where they spare reading codes; threads would cost more
  // than they save.
  const size_t threads = ask_buckets ? 1 : scan_threads(entries_.size());
  // Share t is nodes [t·chunk, (t+1)·chunk), a whole number of runs.
  const size_t chunk = ((nodes + threads - 1) / std::max<size_t>(threads, 1) + kRun - 1) / kRun * kRun;
  std::vector<Share> shares(threads);
  common::in_shares(threads, [&](size_t t) {
    const size_t from = std::min(t * chunk, nodes);
    pass(from, std::min(from + chunk, nodes), shares[t]);
  });
  entries_lock.unlock();
  tomb_lock.unlock();
  // The rank-th best lower bound of all, and the nodes whose upper bound
  // reaches it.
  std::vector<float> lows;
  uint64_t bytes = 0;
  for (const Share& s : shares) {
    lows.insert(lows.end(), s.lows.begin(), s.lows.end());
    bytes += s.bytes;
  }
  parts.threshold = seed;
  if (lows.size() >= rank) parts.threshold = std::max(seed, best_lows(lows, rank));
  for (const Share& s : shares) parts.threshold = std::max(parts.threshold, s.floor);
  for (const Share& s : shares) {
    for (const Taken& t : s.taken) {
      if (t.bound >= parts.threshold) parts.taken.push_back(t.node);
    }
  }
  code_bytes_->fetch_add(bytes, std::memory_order_relaxed);
  if (codes != nullptr) parts.codes = codes_;
  parts.koids = node_koids_;
  parts.graph_mu = graph_mu_holder_;
  parts.graph = graph_;
  parts.code_bytes = code_bytes_;
  auto out = std::make_unique<HnswScan>(std::move(parts), query);
  // The first hits are measured while the graph's lock is still held.
  out->settle_locked();
  out->count_bytes();
  return out;
}

}  // namespace zelkor::index
