// Placing: how many of a scan's entries not handed out come before given
// targets (place, place_all, place_listed), counted from the records the
// first pass left, reading a fine code only where a target lies within a
// node's bounds and measuring only where it still does. place_all counts
// in two steps: first what the bounds alone show before each target (eight
// nodes at a time, each added to the cell of its lower bound), then exactly
// the targets still short of their number (`enough`; without one, every
// target): most of a fusion's targets need no more. That second count
// reads the bounds the first kept, eight nodes at a time, and tells a node
// whose bounds hold a target by its fine bounds in single precision before
// double.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/shares.h"
#include "index/hnsw_scan.h"
#include "index/scan_kernels.h"

namespace zelkor::index::scanning {

// For one placing among the entries `listed` names: passed_bits_ marks
// the nodes taken or not named while it lasts. REQUIRES: graph_mu held
// (shared) for its life.
class HnswScan::Passing {
 public:
  Passing(HnswScan& scan, const Listed* listed) : scan_(scan) {
    if (listed == nullptr) return;
    scan.passed_bits_ = scan.taken_bits_;
    for (size_t id = 0; id < scan.parts_.nodes; ++id) {
      const auto node = static_cast<uint32_t>(id);
      if (scan.parts_.records[id].is_entry() && !scan.taken(node) && !(*listed)(scan.koid(node))) {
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

// The positive targets of one count laid out for the nodes' searches among
// them, made once per count and shared by its counters: their similarities
// and the cells of equal width over [-kCellRange, kCellRange) they fall in.
// The cell of a value is monotone in the value (each float operation of
// cell_of is), so a target in a higher cell lies above every value of a
// lower one: a bound in a cell that holds no target is placed among the
// targets by one lookup.
class HnswScan::TargetCells {
 public:
  static constexpr float kCellRange = 1.25f;
  static constexpr size_t kCells = 4096;
  static constexpr float kPerCell = static_cast<float>(kCells) / (2.0f * kCellRange);
  static std::optional<size_t> cell_of(float x) {
    if (!(x >= -kCellRange && x < kCellRange)) return std::nullopt;
    const auto c = static_cast<size_t>((x + kCellRange) * kPerCell);
    return std::min(c, kCells - 1);
  }

  // Their similarities, descending.
  std::vector<float> similarities;
  // Per target, its cell; kCells for one above every cell.
  std::vector<size_t> cells;
  // Per cell: the targets in cells above it times two, plus one where
  // a target lies in it.
  std::vector<uint32_t> packed;

  explicit TargetCells(std::span<const Ranked> positive) : packed(kCells) {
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

// Counts, for placing, the entries before each of the positive targets
// (`positive`, in the order of next()): per target the entries that come
// first before it, or with `all` unset, those entries' starts and KOIDs
// for the caller's `counted`. REQUIRES: graph_mu held (shared).
struct HnswScan::Counter {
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

  const TargetCells& targets;

  Counter(const HnswScan& s, std::span<const Ranked> p, const TargetCells& t, bool a, bool l)
      : scan(s), positive(p), all(a), lower(l), starts(p.size() + 1, 0), targets(t) {}

  // How many targets of [from, to) lie strictly above x (`strictly`) or
  // at or above it, counted from `from`.
  size_t targets_above(float x, bool strictly, size_t from, size_t to) const {
    if (auto c = TargetCells::cell_of(x); c && (targets.packed[*c] & 1) == 0) {
      return std::clamp<size_t>(targets.packed[*c] >> 1, from, to);
    }
    return searched_above(x, strictly, from, to);
  }
  // The same by a binary search whose steps are selects, not branches (a
  // node's bounds fall anywhere among the targets).
  size_t searched_above(float x, bool strictly, size_t from, size_t to) const {
    const float* base = targets.similarities.data() + from;
    size_t n = to - from;
    if (n == 0) return from;
    while (n > 1) {
      const size_t half = n / 2;
      const float t = base[half];
      base = (strictly ? t > x : !(t < x)) ? base + half : base;
      n -= half;
    }
    const float t = *base;
    return static_cast<size_t>(base - targets.similarities.data()) + ((strictly ? t > x : !(t < x)) ? 1 : 0);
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
    const Parts& p = scan.parts_;
    if (p.codes && node < p.codes->size()) {
      const CodeKind kind = p.codes->factors(node).kind;
      if (kind == CodeKind::kZero) return;  // measured as exactly 0
      if (kind == CodeKind::kBounded) {
        bytes += p.codes->stride();
        tally_coded(node, p.codes->dot(p.wide_query, node));
        return;
      }
    }
    unmeasured.push_back(node);
    if (unmeasured.size() >= kMeasuredTogether) flush();
  }
  // A node not measured, from what the first pass recorded of it.
  void tally_recorded(uint32_t node, PassRecord record) {
    if (record.from_bucket()) {
      tally_node(node, record.bucket_bound());
      return;
    }
    const annforge::Int8Codes* codes = scan.parts_.codes.get();
    if (codes == nullptr) {
      tally_node(node, kInf);
      return;
    }
    const CodeKind kind = codes->factors(node).kind;
    if (kind == CodeKind::kZero) return;  // measured as exactly 0
    if (kind == CodeKind::kBounded) {
      tally_coded(node, record.product());
      return;
    }
    unmeasured.push_back(node);
    if (unmeasured.size() >= kMeasuredTogether) flush();
  }
  // Whether tally_node would bound the node from its code.
  bool coded(uint32_t node, float bound) const {
    const Parts& p = scan.parts_;
    return bound >= positive.back().similarity && p.codes && node < p.codes->size() &&
           p.codes->factors(node).kind == CodeKind::kBounded;
  }
  // tally_node for nodes that it bounds from their codes, in node order:
  // their products with the wide query taken together (Int8Codes::dots).
  void tally_coded(std::span<const uint32_t> nodes) {
    std::array<int64_t, kMeasuredTogether> wide;
    for (size_t at = 0; at < nodes.size(); at += kMeasuredTogether) {
      const auto some = nodes.subspan(at, std::min(kMeasuredTogether, nodes.size() - at));
      scan.parts_.codes->dots(scan.parts_.wide_query, some, wide.data());
      bytes += some.size() * scan.parts_.codes->stride();
      for (size_t i = 0; i < some.size(); ++i) tally_coded(some[i], wide[i]);
    }
  }
  // A node bounded from its code, whose product with the wide query is
  // `wide`.
  void tally_coded(uint32_t node, int64_t wide) {
    const Parts& p = scan.parts_;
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
    const annforge::Int8Codes& codes = *scan.parts_.codes;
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
    const Parts& p = scan.parts_;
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
    const Parts& p = scan.parts_;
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
    return beside_placed_avx2(lo.data(), hi.data(), some.size(), targets.similarities.data(), positive.size(),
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

model::Result<std::optional<std::vector<HnswScan::Placed>>> HnswScan::place(std::span<const model::KOID> targets,
                                                                            const Counted& counted) {
  return place_counting(targets, counted ? &counted : nullptr, nullptr, false, {});
}
model::Result<std::optional<std::vector<HnswScan::Placed>>> HnswScan::place_all(std::span<const model::KOID> targets,
                                                                                std::span<const uint64_t> enough) {
  return place_counting(targets, nullptr, nullptr, true, enough);
}
model::Result<std::optional<std::vector<HnswScan::Placed>>> HnswScan::place_listed(std::span<const model::KOID> targets,
                                                                                   const Listed& listed,
                                                                                   std::span<const uint64_t> enough) {
  return place_counting(targets, nullptr, &listed, true, enough);
}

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
model::Result<std::optional<std::vector<HnswScan::Placed>>> HnswScan::place_counting(
    std::span<const model::KOID> targets, const Counted* counted, const Listed* listed, bool all,
    std::span<const uint64_t> enough) {
  using Out = std::optional<std::vector<Placed>>;
  std::vector<Placed> out(targets.size());
  std::vector<Ranked> positive;  // the targets of positive similarity, in the order of next()
  std::vector<uint64_t> starts;  // per positive target, the entries counted that come first before it
  std::vector<uint64_t> counts;  // per positive target, the entries counted before it
  std::vector<uint8_t> exact;    // with `enough`: per positive target, whether its count is exact
  std::vector<std::pair<size_t, model::KOID>> ahead;  // for `counted`: where each entry starts, its KOID
  {
    std::shared_lock lock(*parts_.graph_mu);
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
    const size_t nodes = parts_.nodes;
    const size_t labelled = parts_.koids ? std::min(parts_.koids->size(), nodes) : 0;
    // The KOIDs first, in order, a run at a time: most nodes are
    // passed over by their mark alone.
    for (size_t at = 0; at < nodes; at += kRun) {
      const size_t n = std::min(kRun, nodes - at);
      uint64_t some = 0;
#if ZK_ANN_X86
      if (at + n <= labelled && annforge::simd::use_avx2()) {
        some = marked_avx2(parts_.koids->data() + at, n, marks.data());
      } else
#endif
      {
        for (size_t i = 0; i < n; ++i) {
          const size_t id = at + i;
          some |= uint64_t{marked(id < labelled ? (*parts_.koids)[id] : koid(static_cast<uint32_t>(id)))} << i;
        }
      }
      for (; some != 0; some &= some - 1) {
        const size_t id = at + static_cast<size_t>(std::countr_zero(some));
        const auto node = static_cast<uint32_t>(id);
        if (!parts_.records[id].is_entry() || taken(node)) continue;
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
HnswScan::Tally HnswScan::count_rest(std::span<const Ranked> positive, bool all, bool lower) {
  const size_t nodes = parts_.nodes;
  const TargetCells targets(positive);
  // With `lower`, eight nodes at a time where the processor can; their
  // bounds are then kept for count_beside.
  bounds_kept_ = lower && all && keeps_bounds();
  if (bounds_kept_ && !lows_) {
    lows_ = std::make_unique_for_overwrite<float[]>(nodes);
    highs_ = std::make_unique_for_overwrite<float[]>(nodes);
  }
  Counter whole(*this, positive, targets, all, lower);
  for (const Measured& m : hits_) {
    if (!unlisted(m.node)) whole.tally(m.similarity, [&] { return koid(m.node); });
  }
  for (const Queued& q : queue_) {
    if (!unlisted(q.node)) whole.tally_recorded(q.node, parts_.records[q.node]);
  }
  whole.flush();
  // The nodes not taken, most of them when few hits were handed out:
  // in shares, on threads where there are many.
  const size_t threads = scan_threads(nodes, parts_.parallel_from);
  const size_t chunk = (nodes + threads - 1) / std::max<size_t>(threads, 1);
  // Each thread counts into a counter of its own making, so that no
  // two threads write to one cache line (counts, list ends).
  std::vector<std::optional<Counter>> shares(threads);
  common::in_shares(threads, [&](size_t t) {
    Counter share(*this, positive, targets, all, lower);
    const size_t to = std::min(nodes, (t + 1) * chunk);
    std::vector<uint32_t> coded;  // nodes left to their buckets whose codes are read now
    coded.reserve(kMeasuredTogether);
    // A node counted one by one.
    auto one = [&](size_t id) {
      const PassRecord record = parts_.records[id];
      const auto node = static_cast<uint32_t>(id);
      if (!record.is_entry() || passed(node)) return;
      if (!record.from_bucket() || !share.coded(node, record.bucket_bound())) {
        share.tally_recorded(node, record);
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
      const annforge::Int8Codes& codes = *parts_.codes;
      const auto scale = static_cast<float>(parts_.wide_query.scale);
      const auto residual = static_cast<float>(parts_.wide_query.residual);
      const auto plus = static_cast<float>(parts_.slack + 0x1p-16);
      // The nodes counted eight at a time, per cell of their lower
      // bounds, and a spare cell.
      std::vector<uint32_t> by_cell(TargetCells::kCells + 1, 0);
      std::array<uint32_t, kRun> some;
      std::array<int64_t, kRun> wide;
      for (; id < to && id % 8 != 0; ++id) {
        lows_[id] = std::numeric_limits<float>::quiet_NaN();
        one(id);
      }
      while (id + 8 <= to) {
        // A run at a time. The codes the first pass left to their
        // buckets, where a target may lie below a bucket's bound, are
        // read first and their products recorded as the pass records them:
        // the run then places them eight at a time, and count_beside
        // reads them no more.
        const size_t n = std::min(kRun, (to - id) / 8 * 8);
        size_t unread = 0;
        for (uint64_t left = unread_avx2(&parts_.records[id], n); left != 0; left &= left - 1) {
          const size_t i = id + static_cast<size_t>(std::countr_zero(left));
          const PassRecord record = parts_.records[i];
          if (record.from_bucket() && !passed(static_cast<uint32_t>(i)) &&
              share.coded(static_cast<uint32_t>(i), record.bucket_bound())) {
            some[unread++] = static_cast<uint32_t>(i);
          }
        }
        if (unread != 0) {
          codes.dots(parts_.wide_query, std::span<const uint32_t>(some.data(), unread), wide.data());
          share.bytes += unread * codes.stride();
          for (size_t i = 0; i < unread; ++i) parts_.records[some[i]] = PassRecord::product(wide[i]);
        }
        // Their bounds kept for count_beside, NaN where counted one by
        // one.
        const uint64_t run = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        const uint64_t done =
            lower_placed_avx2(&parts_.records[id], &codes.factors(id), n, ~passed_run(id, n) & run, scale, residual,
                              plus, TargetCells::kCellRange, TargetCells::kPerCell,
                              static_cast<int>(TargetCells::kCells - 1), by_cell.data(), &lows_[id], &highs_[id]);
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
      targets.add_cells(by_cell, share.starts);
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
bool HnswScan::keeps_bounds() const {
#if ZK_ANN_X86
  return parts_.codes != nullptr && annforge::simd::use_avx2() && parts_.codes->stride() <= 512 &&
         parts_.codes->size() >= parts_.nodes;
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
HnswScan::Tally HnswScan::count_beside(std::span<const Ranked> positive) {
  const size_t nodes = parts_.nodes;
  const TargetCells targets(positive);
  auto counter = [&] {
    Counter c(*this, positive, targets, true, false);
    c.beside = true;
    c.per_lane.assign(8 * positive.size(), 0);
    return c;
  };
  Counter whole = counter();
  for (const Measured& m : hits_) {
    if (!unlisted(m.node)) whole.tally(m.similarity, [&] { return koid(m.node); });
  }
  for (const Queued& q : queue_) {
    if (!unlisted(q.node)) whole.tally_recorded(q.node, parts_.records[q.node]);
  }
  whole.flush();
  whole.add_before();
  const size_t threads = scan_threads(nodes, parts_.parallel_from);
  const size_t chunk = (nodes + threads - 1) / std::max<size_t>(threads, 1);
  std::vector<std::optional<Counter>> shares(threads);
  common::in_shares(threads, [&](size_t t) {
    Counter share = counter();
    const size_t to = std::min(nodes, (t + 1) * chunk);
    auto one = [&](size_t id) {
      const PassRecord record = parts_.records[id];
      const auto node = static_cast<uint32_t>(id);
      if (!record.is_entry() || passed(node)) return;
      if (std::isnan(lows_[id])) {
        share.tally_recorded(node, record);
      } else {
        share.wait_near(node, 0, static_cast<uint32_t>(positive.size()), record.product());
      }
    };
    for (size_t at = t * chunk; at < to; at += kRun) {
      const size_t n = std::min(kRun, to - at);
#if ZK_ANN_X86
      for (uint64_t open = beside_placed_avx2(&lows_[at], &highs_[at], n, targets.similarities.data(), positive.size(),
                                              share.per_lane.data());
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

}  // namespace zelkor::index::scanning
