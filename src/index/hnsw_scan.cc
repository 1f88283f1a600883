// The scan of the vector index: every live entry's node scored exactly as
// search scores it, handed out best first (similarity descending, NaN
// lowest, KOID ascending), without the walk along the graph's links. A first
// pass bounds every node's similarity from above, from its bucket or its
// one-byte code; nodes are then measured exactly only while their bound
// could still put them before the next hit handed out. Placing (place,
// place_all) counts the entries not handed out before given targets from
// the same bounds, measuring only the nodes whose bounds a target's
// similarity lies within.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/shares.h"
#include "index/hnsw_vector_index.h"
#include "index/vector_scan.h"
#include "model/scoring.h"

namespace zelkor::index {

namespace {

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

// A scan measures whole bins of bounds at a time, highest first: kBins - 2
// of equal width over [-kBinRange, kBinRange), one below them and one at or
// above (infinite bounds too). Each bin keeps its greatest bound, so the
// bound above every node not yet measured is exact, whatever bin a rounding
// puts a bound in.
constexpr size_t kBins = 1024;
constexpr float kBinRange = 1.25f;

size_t bin_of(float bound) {
  if (!(bound >= -kBinRange)) return 0;
  if (bound >= kBinRange) return kBins - 1;
  const auto b = static_cast<size_t>((bound + kBinRange) * (static_cast<float>(kBins - 2) / (2.0f * kBinRange)));
  return std::min(b + 1, kBins - 2);
}

// Nodes a scan measures together (model::cosines) where it measures many.
constexpr size_t kMeasuredTogether = 64;

// The bin of a node the scan leaves out.
constexpr uint16_t kLeftOut = 0xffff;

struct Bins {
  std::array<uint32_t, kBins> count{};
  std::array<float, kBins> top;
  Bins() { top.fill(-std::numeric_limits<float>::infinity()); }
  uint16_t add(float bound) {
    const size_t b = bin_of(bound);
    ++count[b];
    top[b] = std::max(top[b], bound);
    return static_cast<uint16_t>(b);
  }
  void merge(const Bins& o) {
    for (size_t b = 0; b < kBins; ++b) {
      count[b] += o.count[b];
      top[b] = std::max(top[b], o.top[b]);
    }
  }
};

// A float at or above x, without a branch: x moved away from zero by 2^-22
// of itself (more than the 2^-24 that rounding to nearest may take back) and
// by 2^-120 (more than any rounding of a tiny value).
float float_above(double x) { return static_cast<float>(x + std::fabs(x) * 0x1p-22 + 0x1p-120); }

// A bound above the similarity of node `id` from its code (`slack` covering
// the distance between the exact cosine and the similarity), 0 for a zero
// vector (measured as exactly 0), +inf where the code bounds nothing.
float code_bound(const annforge::Int8Codes& codes, const annforge::Int8Codes::Query& cq, size_t id, double slack) {
  const annforge::Int8Codes::Factors& f = codes.factors(id);
  if (f.kind == annforge::Int8Codes::Kind::kZero) return 0.0f;
  if (f.kind != annforge::Int8Codes::Kind::kBounded || !cq.bounded) return std::numeric_limits<float>::infinity();
  const double estimate = cq.scale * static_cast<double>(f.scale) * codes.dot(cq, id);
  return float_above(estimate + cq.residual * f.code + f.residual + slack);
}

// A float at or below x: float_above's mirror.
float float_below(double x) { return static_cast<float>(x - std::fabs(x) * 0x1p-22 - 0x1p-120); }

// Bounds below and above the similarity of node `id`, whose code bounds it
// (Kind::kBounded), from an estimate of its exact cosine (Int8Codes), with
// `slack` covering the distance between the exact cosine and the
// similarity.
std::pair<float, float> interval(annforge::Int8Codes::Estimate e, double slack) {
  return {float_below(e.value - e.width - slack), float_above(e.value + e.width + slack)};
}

// The first 8 bytes of a KOID as one number.
uint64_t koid_prefix(const model::KOID& koid) {
  uint64_t p = 0;
  std::memcpy(&p, koid.bytes.data(), sizeof p);
  return p;
}

// Hands out the hits of one scan best first. The first pass's bounds sort
// the nodes into bins; whole bins are taken, highest first, and each node
// taken is either measured exactly or, when the first pass bounded it from
// its bucket, bounded again from its code (tighter, and four times cheaper
// than measuring) and queued by that bound; the queue's best is measured
// once no bin left holds a higher bound. A measured hit goes out once no
// node still unmeasured could come before it: its similarity is a number
// and above the greatest bound left, in the bins and in the queue (an equal
// bound might hide an equal similarity with a lower KOID, so that node is
// measured first). Nodes are sorted into bin order lazily, the top bins
// first: most are never taken.
class HnswScan final : public VectorScan {
 public:
  // The scan reads the graph's vectors and labels and, to bound again, the
  // codes; `bins` per node, 0xffff for a node the scan leaves out;
  // `counts` and `tops` per bin its nodes and their greatest bound.
  struct Parts {
    std::shared_ptr<WriterFirstMutex> graph_mu;
    std::shared_ptr<const annforge::LabeledIndex> graph;
    std::shared_ptr<const annforge::Int8Codes> codes;  // none: no node is bounded from its code
    bool rebound = false;  // nodes bounded from their buckets are bounded again from their codes
    std::shared_ptr<const std::vector<model::KOID>> koids;  // per node, when the index parsed its label
    annforge::Int8Codes::Query code_query;
    annforge::Int8Codes::WideQuery wide_query;  // the same query coded wide, for placing
    double slack = 0;  // for code_bound
    std::vector<uint16_t> bins;
    std::array<uint32_t, kBins> counts{};
    std::array<float, kBins> tops{};
    float error_bound = 0;
  };

  HnswScan(Parts parts, std::span<const float> query)
      : p_(std::move(parts)), query_(query.begin(), query.end()) {
    for (uint32_t c : p_.counts) total_ += c;
    bins_top_ = top_below(kBins);
  }

  // Measures until the best hit can go out or every node is measured.
  // REQUIRES: graph_mu held (shared) when graph is the index's current
  // graph.
  void settle_locked() {
    while (!ready()) {
      if (batches_ || handed_ >= scan_batches_after.load(std::memory_order_relaxed)) {
        if (!take_batch()) break;
      } else if (!queue_.empty() && !(queue_.front().bound < bins_top_)) {
        std::pop_heap(queue_.begin(), queue_.end(), lower_bound_first);
        measure(queue_.back().node);
        queue_.pop_back();
      } else if (taken_ < total_) {
        take_bins();
      } else {
        break;
      }
    }
  }

  std::optional<VectorHit> next() override {
    // Labels and codes are read under the lock too: inserts may move them.
    std::shared_lock lock(*p_.graph_mu);
    settle_locked();
    if (batches_) {
      if (run_at_ == run_.size()) return std::nullopt;
      ++handed_;
      const Ranked& r = run_[run_at_++];
      return VectorHit{r.koid, r.similarity};
    }
    if (hits_.empty()) return std::nullopt;
    ++handed_;
    std::pop_heap(hits_.begin(), hits_.end(), [this](const Measured& a, const Measured& b) { return before(b, a); });
    const Measured m = hits_.back();
    hits_.pop_back();
    return VectorHit{koid(m.node), m.similarity};
  }

  float error_bound() const override { return p_.error_bound; }

  model::Result<std::optional<std::vector<Placed>>> place(std::span<const model::KOID> targets,
                                                          const Counted& counted) override {
    return place_counting(targets, counted ? &counted : nullptr, false, {});
  }
  model::Result<std::optional<std::vector<Placed>>> place_all(std::span<const model::KOID> targets,
                                                              std::span<const uint64_t> enough) override {
    return place_counting(targets, nullptr, true, enough);
  }

  std::optional<std::vector<model::KOID>> entries() const override {
    std::shared_lock lock(*p_.graph_mu);
    std::vector<model::KOID> out;
    out.reserve(total_);
    for (size_t id = 0; id < p_.bins.size(); ++id) {
      if (p_.bins[id] != kLeftOut) out.push_back(koid(static_cast<uint32_t>(id)));
    }
    return out;
  }

 private:
  // The entries not handed out are the run's rest, the measured heap's, the
  // queue's and the nodes of the bins not taken. Targets are found by their
  // KOIDs. For counting, an entry whose bound (its bin's, its queued bound)
  // lies below the lowest positive target comes before none; any other is
  // bounded from both sides by its code against the query coded wide, and
  // measured only when a target's similarity lies within those bounds and
  // still within the bounds from both its codes (about a hundredth as
  // wide): only entries right beside a target cost a measure, one pass over
  // the codes every other. With `all`, every entry counts; else
  // `counted` decides for the entries that come before some target, after
  // the lock is released (it may read the store). With `all` and `enough`,
  // the targets that a few of the highest nodes show enough entries before
  // are answered first (show_enough), and the pass over every node counts
  // only for the rest: the nodes near a target are set aside at first, and
  // measured only for the targets whose count so far (every entry shown
  // before them) stays below their `enough`.
  model::Result<std::optional<std::vector<Placed>>> place_counting(std::span<const model::KOID> targets,
                                                                   const Counted* counted, bool all,
                                                                   std::span<const uint64_t> enough) {
    using Out = std::optional<std::vector<Placed>>;
    std::vector<Placed> out(targets.size());
    std::vector<Ranked> positive;  // the targets of positive similarity, in the order of next()
    std::vector<uint64_t> starts;  // per positive target, the entries counted that come first before it
    std::vector<uint8_t> exact;    // with `enough`: per positive target, whether its count is exact
    std::vector<std::pair<size_t, model::KOID>> ahead;  // for `counted`: where each entry starts, its KOID
    std::vector<std::pair<model::KOID, std::pair<uint64_t, bool>>> shown;  // targets answered by show_enough
    {
      std::shared_lock lock(*p_.graph_mu);
      std::vector<std::pair<model::KOID, size_t>> wanted;
      for (size_t i = 0; i < targets.size(); ++i) wanted.emplace_back(targets[i], i);
      std::ranges::sort(wanted);
      // A bit per hash of the targets' KOIDs' first 8 bytes, to pass over
      // most nodes with one load.
      constexpr size_t kMarkBits = 16;
      auto mark_of = [](const model::KOID& koid) {
        return static_cast<size_t>((koid_prefix(koid) * 0x9e3779b97f4a7c15ULL) >> (64 - kMarkBits));
      };
      std::vector<uint64_t> marks((size_t{1} << kMarkBits) / 64, 0);
      for (const model::KOID& t : targets) marks[mark_of(t) / 64] |= uint64_t{1} << (mark_of(t) % 64);
      auto find = [&](const model::KOID& koid) -> std::optional<size_t> {
        const size_t mark = mark_of(koid);
        if ((marks[mark / 64] >> (mark % 64) & 1) == 0) return std::nullopt;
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
      for (size_t at = run_at_; at < run_.size(); ++at) {
        if (auto i = find(run_[at].koid); i && !found(*i, run_[at].similarity)) return Out();
      }
      for (const Measured& m : hits_) {
        if (auto i = find(koid(m.node)); i && !found(*i, m.similarity)) return Out();
      }
      for (const Queued& q : queue_) {
        if (auto i = find(koid(q.node)); i && !found(*i, similarity(q.node))) return Out();
      }
      const size_t labelled = p_.koids ? std::min(p_.koids->size(), p_.bins.size()) : 0;
      for (size_t id = 0; id < p_.bins.size(); ++id) {
        if (p_.bins[id] >= next_bin_) continue;  // taken, or left out
        const auto node = static_cast<uint32_t>(id);
        if (auto i = find(id < labelled ? (*p_.koids)[id] : koid(node)); i && !found(*i, similarity(node))) {
          return Out();
        }
      }
      const bool defer = all && !enough.empty();
      auto enough_of = [&](const model::KOID& koid) {
        if (enough.size() != targets.size()) return UINT64_MAX;
        return enough[std::ranges::lower_bound(wanted, std::pair<model::KOID, size_t>{koid, 0})->second];
      };
      std::ranges::sort(positive, ranked_before);
      if (defer) shown = show_enough(positive, enough_of);
      if ((all || counted != nullptr) && !positive.empty()) {
        Counter whole(*this, positive, all, defer);
        const float lowest = positive.back().similarity;
        for (size_t at = run_at_; at < run_.size(); ++at) {
          const Ranked& r = run_[at];
          if (!(r.similarity >= lowest)) break;  // the run is in order
          whole.tally(r.similarity, [&] { return r.koid; });
        }
        for (const Measured& m : hits_) whole.tally(m.similarity, [&] { return koid(m.node); });
        for (const Queued& q : queue_) whole.tally_node(q.node, q.bound);
        whole.flush();
        // The bins not taken, most of the nodes when few hits were handed
        // out: in shares, on threads where there are many.
        const size_t nodes = p_.bins.size();
        const size_t threads = scan_threads(nodes);
        const size_t chunk = (nodes + threads - 1) / std::max<size_t>(threads, 1);
        // Each thread counts into a counter of its own making, so that no
        // two threads write to one cache line (counts, list ends).
        std::vector<std::optional<Counter>> shares(threads);
        common::in_shares(threads, [&](size_t t) {
          Counter share(*this, positive, all, defer);
          const size_t to = std::min(nodes, (t + 1) * chunk);
          std::vector<uint32_t> coded;
          coded.reserve(kMeasuredTogether);
          for (size_t id = t * chunk; id < to; ++id) {
            const uint16_t b = p_.bins[id];
            if (b >= next_bin_) continue;
            const auto node = static_cast<uint32_t>(id);
            if (!share.coded(node, p_.tops[b])) {
              share.tally_node(node, p_.tops[b]);
              continue;
            }
            coded.push_back(node);
            if (coded.size() == kMeasuredTogether) {
              share.tally_coded(coded);
              coded.clear();
            }
          }
          share.tally_coded(coded);
          share.flush();
          shares[t].emplace(std::move(share));
        });
        for (const std::optional<Counter>& c : shares) whole.merge(*c);
        if (defer) {
          // Which targets still need their exact count: those whose count
          // so far stays below their `enough`.
          std::vector<uint64_t> wanted_enough(positive.size());
          for (size_t j = 0; j < positive.size(); ++j) wanted_enough[j] = enough_of(positive[j].koid);
          uint64_t sum = 0;
          exact.assign(positive.size(), 0);
          std::vector<uint32_t> needed(positive.size() + 1, 0);  // prefix counts of targets needing it
          for (size_t j = 0; j < positive.size(); ++j) {
            sum += whole.starts[j];
            exact[j] = sum < wanted_enough[j] ? 1 : 0;
            needed[j + 1] = needed[j] + exact[j];
          }
          // The nodes set aside whose range holds such a target are
          // measured: each then comes first before the target it
          // precedes first, instead of the first of those below it.
          const size_t pending = whole.pending.size();
          const size_t per = (pending + threads - 1) / std::max<size_t>(threads, 1);
          std::vector<std::optional<Counter>> moved(threads);
          common::in_shares(threads, [&](size_t t) {
            Counter share(*this, positive, all, false);
            const size_t to = std::min(pending, (t + 1) * per);
            for (size_t i = t * per; i < to; ++i) {
              const Counter::Pending& p = whole.pending[i];
              if (needed[p.under] == needed[p.over]) continue;
              // Bounded again, tighter: measured only when such a target
              // still lies within.
              const auto [over, under] = share.narrowed(p.node, p.over, p.under, p.wide);
              --share.starts[p.under];
              if (needed[under] == needed[over]) {
                ++share.starts[under];
              } else {
                share.unmeasured.push_back(p.node);
              }
            }
            share.flush();
            moved[t].emplace(std::move(share));
          });
          for (const std::optional<Counter>& c : moved) {
            for (size_t j = 0; j < whole.starts.size(); ++j) whole.starts[j] += c->starts[j];
          }
        }
        starts = std::move(whole.starts);
        ahead = std::move(whole.ahead);
      }
    }
    if (starts.empty() && shown.empty()) return Out(std::move(out));
    for (const auto& [start, koid] : ahead) {
      if (ZK_TRY((*counted)(koid))) ++starts[start];
    }
    uint64_t sum = 0;
    std::vector<std::pair<model::KOID, std::pair<uint64_t, bool>>> before = std::move(shown);
    for (size_t j = 0; j < positive.size() && !starts.empty(); ++j) {
      sum += starts[j];
      before.emplace_back(positive[j].koid, std::pair{sum, !exact.empty() && exact[j] == 0});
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
  struct Queued {
    float bound;
    uint32_t node;
  };
  static bool lower_bound_first(const Queued& a, const Queued& b) { return a.bound < b.bound; }
  // A hit of the run, with its KOID read when it was measured (in node
  // order, where labels lie close together).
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

  // The targets (`positive`, in the order of next()) for which the caller
  // needs only `enough_of` entries shown before them, shown cheaply where
  // that can be: the nodes of the highest bins not taken, a few times as
  // many as the largest such `enough`, are bounded from their codes, and
  // each one whose lower bound lies above a target's similarity comes
  // before that target. The targets with enough such nodes are answered
  // with that count (at least) and taken out of `positive`, so that the
  // pass over every node counts only for the rest. REQUIRES: graph_mu held
  // (shared).
  template <class EnoughOf>
  std::vector<std::pair<model::KOID, std::pair<uint64_t, bool>>> show_enough(std::vector<Ranked>& positive,
                                                                             EnoughOf enough_of) {
    std::vector<std::pair<model::KOID, std::pair<uint64_t, bool>>> shown;
    if (!p_.codes || positive.empty()) return shown;
    std::vector<uint64_t> wanted(positive.size());
    uint64_t most = 0;
    for (size_t j = 0; j < positive.size(); ++j) {
      wanted[j] = enough_of(positive[j].koid);
      if (wanted[j] != UINT64_MAX) most = std::max(most, wanted[j]);
    }
    const size_t left = total_ - taken_;
    const size_t nodes = static_cast<size_t>(std::min<uint64_t>(left / 4, 4 * std::min<uint64_t>(most, left) + 256));
    if (order_.size() < taken_ + nodes) sort_more(taken_ + nodes);
    std::vector<uint64_t> starts(positive.size() + 1, 0);
    const size_t end = std::min(order_.size(), taken_ + nodes);
    for (size_t i = taken_; i < end; ++i) {
      const uint32_t node = order_[i];
      if (node >= p_.codes->size() || p_.codes->factors(node).kind != annforge::Int8Codes::Kind::kBounded) continue;
      const int64_t wide = p_.codes->dot(p_.wide_query, node);
      const float lo = interval(p_.codes->estimate(p_.wide_query, node, wide), p_.slack).first;
      ++starts[static_cast<size_t>(
          std::ranges::partition_point(positive, [&](const Ranked& t) { return !(t.similarity < lo); }) -
          positive.begin())];
    }
    uint64_t sum = 0;
    std::vector<Ranked> rest;
    for (size_t j = 0; j < positive.size(); ++j) {
      sum += starts[j];
      if (sum >= wanted[j]) {
        shown.emplace_back(positive[j].koid, std::pair{sum, true});
      } else {
        rest.push_back(positive[j]);
      }
    }
    positive = std::move(rest);
    return shown;
  }

  // Counts, for placing, the entries before each of the positive targets
  // (`positive`, in the order of next()): per target the entries that come
  // first before it, or with `all` unset, those entries' starts and KOIDs
  // for the caller's `counted`. REQUIRES: graph_mu held (shared).
  struct Counter {
    const HnswScan& scan;
    std::span<const Ranked> positive;
    bool all;
    bool defer;  // nodes near a target are set aside, not measured
    std::vector<uint64_t> starts;
    std::vector<std::pair<size_t, model::KOID>> ahead;
    // A node set aside: it precedes no target before `over`, every target
    // from `under` on (where it is counted meanwhile); `wide` is its code's
    // product with the wide query.
    struct Pending {
      uint32_t node;
      uint32_t over;
      uint32_t under;
      int64_t wide;
    };
    std::vector<Pending> pending;

    // Nodes to measure, measured together once enough wait (see
    // model::cosines); flush() before the counts are read.
    std::vector<uint32_t> unmeasured;

    // The targets' similarities, descending, for the nodes' searches.
    std::vector<float> similarities;
    // Cells of equal width over [-kBinRange, kBinRange): per cell the
    // targets in cells above it, and whether a target lies in it. The cell
    // of a value is monotone in the value (each float operation of
    // cell_of is), so a target in a higher cell lies above every value of
    // a lower one: a bound in a cell that holds no target is placed among
    // the targets by one lookup.
    static constexpr size_t kCells = 4096;
    struct Cell {
      uint32_t above = 0;
      bool holds = false;
    };
    std::vector<Cell> cells;

    static std::optional<size_t> cell_of(float x) {
      if (!(x >= -kBinRange && x < kBinRange)) return std::nullopt;
      const auto c = static_cast<size_t>((x + kBinRange) * (static_cast<float>(kCells) / (2.0f * kBinRange)));
      return std::min(c, kCells - 1);
    }

    Counter(const HnswScan& s, std::span<const Ranked> p, bool a, bool d)
        : scan(s), positive(p), all(a), defer(d), starts(p.size() + 1, 0), cells(kCells) {
      std::vector<uint32_t> in(kCells + 1, 0);
      size_t outside = 0;  // targets at or above kBinRange: above every cell
      for (const Ranked& t : positive) {
        similarities.push_back(t.similarity);
        if (auto c = cell_of(t.similarity)) {
          ++in[*c];
          cells[*c].holds = true;
        } else if (t.similarity >= kBinRange) {
          ++outside;
        }
      }
      // Targets are positive: none lies below every cell.
      uint64_t above = outside;
      for (size_t c = kCells; c-- > 0;) {
        cells[c].above = static_cast<uint32_t>(above);
        above += in[c];
      }
    }

    // How many targets of [from, to) lie strictly above x (`strictly`) or
    // at or above it, counted from `from`.
    size_t targets_above(float x, bool strictly, size_t from, size_t to) const {
      if (auto c = cell_of(x); c && !cells[*c].holds) return std::clamp<size_t>(cells[*c].above, from, to);
      return searched_above(x, strictly, from, to);
    }
    // The same by a binary search whose steps are selects, not branches (a
    // node's bounds fall anywhere among the targets).
    size_t searched_above(float x, bool strictly, size_t from, size_t to) const {
      const float* base = similarities.data() + from;
      size_t n = to - from;
      if (n == 0) return from;
      while (n > 1) {
        const size_t half = n / 2;
        const float t = base[half];
        base = (strictly ? t > x : !(t < x)) ? base + half : base;
        n -= half;
      }
      const float t = *base;
      return static_cast<size_t>(base - similarities.data()) + ((strictly ? t > x : !(t < x)) ? 1 : 0);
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
          tally_coded(node, p.codes->dot(p.wide_query, node));
          return;
        }
      }
      unmeasured.push_back(node);
      if (unmeasured.size() == kMeasuredTogether) flush();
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
      if (over != under && !defer) std::tie(over, under) = narrowed(node, over, under, wide);
      if (over == under || defer) {
        if (over != under) {
          pending.push_back(Pending{node, static_cast<uint32_t>(over), static_cast<uint32_t>(under), wide});
        }
        if (under != positive.size()) add(under, all ? model::KOID{} : scan.koid(node));
        return;
      }
      unmeasured.push_back(node);
      if (unmeasured.size() == kMeasuredTogether) flush();
    }
    // [over, under) narrowed by the node's tighter bounds from both its
    // codes (Int8Codes::fine_estimate; `wide` is its code's product with the
    // wide query): the targets still within them.
    std::pair<size_t, size_t> narrowed(uint32_t node, size_t over, size_t under, int64_t wide) const {
      const HnswScan::Parts& p = scan.p_;
      const auto [lo, hi] = interval(p.codes->fine_estimate(p.wide_query, node, wide), p.slack);
      const size_t o = targets_above(hi, true, over, under);
      return {o, targets_above(lo, false, o, under)};
    }
    void flush() {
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
      pending.insert(pending.end(), o.pending.begin(), o.pending.end());
    }
  };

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
      model::cosines(query_, std::span<const float* const>(vectors.data(), n), std::span<float>(out + at, n));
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

  // The greatest bound in the bins below `bin`; -inf when they are empty.
  float top_below(size_t bin) const {
    for (size_t b = bin; b-- > 0;) {
      if (p_.counts[b] > 0) return p_.tops[b];
    }
    return -std::numeric_limits<float>::infinity();
  }

  bool ready() const {
    if (batches_) {
      if (run_at_ == run_.size()) return false;
      if (taken_ == total_) return true;
      const float best = run_[run_at_].similarity;
      return !std::isnan(best) && best > bins_top_;
    }
    if (hits_.empty()) return false;
    if (taken_ == total_ && queue_.empty()) return true;
    const float best = hits_.front().similarity;
    const float rest = queue_.empty() ? bins_top_ : std::max(bins_top_, queue_.front().bound);
    return !std::isnan(best) && best > rest;
  }

  void measure(uint32_t node) {
    hits_.push_back(Measured{similarity(node), node});
    std::push_heap(hits_.begin(), hits_.end(), [this](const Measured& a, const Measured& b) { return before(b, a); });
  }
  void measure(std::span<const uint32_t> nodes) {
    std::vector<float> s(nodes.size());
    similarities(nodes, s.data());
    for (size_t i = 0; i < nodes.size(); ++i) {
      hits_.push_back(Measured{s[i], nodes[i]});
      std::push_heap(hits_.begin(), hits_.end(), [this](const Measured& a, const Measured& b) { return before(b, a); });
    }
  }

  // Sorts into order_ the nodes of the bins below those sorted so far, down
  // to where order_ reaches `need` nodes and at least four times its size.
  void sort_more(size_t need) {
    size_t lo = sorted_from_;
    size_t size = order_.size();
    const size_t target = std::max({need, 4 * size, size_t{4096}});
    while (lo > 0 && size < target) size += p_.counts[--lo];
    std::array<size_t, kBins> at{};
    size_t pos = order_.size();
    for (size_t b = sorted_from_; b-- > lo;) {
      at[b] = pos;
      pos += p_.counts[b];
    }
    order_.resize(pos);
    for (size_t id = 0; id < p_.bins.size(); ++id) {
      const uint16_t b = p_.bins[id];
      if (b >= lo && b < sorted_from_) order_[at[b]++] = static_cast<uint32_t>(id);
    }
    sorted_from_ = lo;
  }

  // Takes whole bins, highest first, at least one that holds a node; the
  // batches grow with what was taken, so that the last overshoots little.
  void take_bins() {
    const size_t want = std::max<size_t>(64, taken_ / 2);
    size_t end = taken_;
    while (next_bin_ > 0 && (end == taken_ || end - taken_ < want)) end += p_.counts[--next_bin_];
    if (order_.size() < end) sort_more(end);
    bins_top_ = top_below(next_bin_);
    const bool again = p_.rebound && p_.codes != nullptr;
    // Codes are read a few nodes ahead: their addresses are random.
    constexpr size_t kAhead = 8;
    const size_t code_bytes = again ? p_.codes->dim() : 0;
    if (!again) {
      measure(std::span<const uint32_t>(order_).subspan(taken_, end - taken_));
      taken_ = end;
      return;
    }
    for (size_t i = taken_; i < end; ++i) {
      const uint32_t node = order_[i];
      if (i + kAhead < end) {
        const int8_t* ahead = p_.codes->code_of(order_[i + kAhead]);
        for (size_t at = 0; at < code_bytes; at += 64) __builtin_prefetch(ahead + at);
      }
      queue_.push_back(Queued{code_bound(*p_.codes, p_.code_query, node, p_.slack), node});
      std::push_heap(queue_.begin(), queue_.end(), lower_bound_first);
    }
    taken_ = end;
  }

  // Reading in batches: the first call also measures what is queued and
  // moves what was measured into the run. Takes whole bins, at least as
  // many nodes as were taken before, measures them in node order (their
  // vectors lie in that order) and merges them into the run. False when
  // every node was taken already.
  bool take_batch() {
    std::vector<uint32_t> batch;
    if (!batches_) {
      batches_ = true;
      for (const Measured& m : hits_) run_.push_back(Ranked{m.similarity, koid(m.node)});
      hits_.clear();
      std::ranges::sort(run_, ranked_before);
      for (const Queued& q : queue_) batch.push_back(q.node);
      queue_.clear();
    } else if (taken_ == total_) {
      return false;
    }
    const size_t want = std::max<size_t>(scan_batch_nodes.load(std::memory_order_relaxed), taken_);
    size_t end = taken_;
    while (next_bin_ > 0 && (end == taken_ || end - taken_ < want)) end += p_.counts[--next_bin_];
    if (order_.size() < end) sort_more(end);
    bins_top_ = top_below(next_bin_);
    batch.insert(batch.end(), order_.begin() + static_cast<std::ptrdiff_t>(taken_),
                 order_.begin() + static_cast<std::ptrdiff_t>(end));
    taken_ = end;
    std::ranges::sort(batch);
    run_.erase(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(run_at_));
    run_at_ = 0;
    const size_t from = run_.size();
    run_.reserve(from + batch.size());
    std::vector<float> s(batch.size());
    similarities(batch, s.data());
    for (size_t i = 0; i < batch.size(); ++i) run_.push_back(Ranked{s[i], koid(batch[i])});
    std::sort(run_.begin() + static_cast<std::ptrdiff_t>(from), run_.end(), ranked_before);
    std::inplace_merge(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(from), run_.end(), ranked_before);
    return true;
  }

  Parts p_;
  std::vector<float> query_;
  size_t total_ = 0;
  std::vector<uint32_t> order_;  // the nodes of bins from sorted_from_ up, highest bin first
  size_t sorted_from_ = kBins;
  size_t taken_ = 0;             // order_[0, taken_) taken
  size_t next_bin_ = kBins;      // bins from here up are taken
  float bins_top_;               // the greatest bound in the bins not taken
  std::vector<Queued> queue_;    // bounded again, not measured; a heap, greatest bound at the front
  std::vector<Measured> hits_;   // measured, not handed out; a heap, best at the front
  size_t handed_ = 0;
  bool batches_ = false;          // reading in batches: queue_ and hits_ stay empty
  std::vector<Ranked> run_;       // measured, best first; run_[run_at_, end) not handed out
  size_t run_at_ = 0;
};

}  // namespace

std::unique_ptr<VectorScan> HnswVectorIndex::scan(std::span<const float> query,
                                                  std::optional<std::string_view> model) const {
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
  // First pass, over the nodes a search would count if it reached them (the
  // current node of a live entry, of the wanted model): a bound above each
  // one's similarity, from its bucket when the buckets cover it, else from
  // its code, or +inf where neither bounds anything (such nodes are
  // measured first). Both bound the exact cosine; the similarity a search
  // reports (model::cosine) lies within similarity_error_bound of it.
  HnswScan::Parts parts;
  const bool coded = codes_->size() == graph.size() && codes_->dim() == dim;
  if (coded) parts.code_query = codes_->code_query(query);
  const annforge::Int8Codes::Query& cq = parts.code_query;
  const bool bucketed = !buckets_.empty() && buckets_.size() == graph.size() && buckets_.dim() == dim;
  const VectorBuckets::Query bq = bucketed ? buckets_.measure(query) : VectorBuckets::Query{};
  parts.slack = similarity_error_bound(static_cast<size_t>(dim)) + 1e-6;
  const double bucket_slack = parts.slack + buckets_.slack();
  parts.bins.assign(nodes, kLeftOut);
  auto first_pass = [&](size_t from, size_t to, Bins& bins) {
    bool in_range = true;
    for (size_t id = from; id < to; ++id) {
      if (!live_[id]) continue;
      const uint32_t node_model = node_models_[id];
      if (node_model == kNoModel) continue;
      if (wanted_model && node_model != *wanted_model) continue;
      if (test_tombstones && tombstones_.contains((*node_koids_)[id])) continue;
      float bound = std::numeric_limits<float>::infinity();
      const VectorBuckets::Node* in_bucket = bq.usable ? &buckets_.node(id) : nullptr;
      if (in_bucket && in_bucket->bucket != VectorBuckets::kNone) {
        bound = float_above(in_bucket->along * bq.x[in_bucket->bucket] + in_bucket->across * bq.y[in_bucket->bucket] +
                            bucket_slack);
      } else if (coded) {
        bound = code_bound(*codes_, cq, id, parts.slack);
        if (codes_->factors(id).kind == annforge::Int8Codes::Kind::kUnbounded)
          in_range &= annforge::distance::norm_in_bound_range(graph.norm(id));
      } else {
        in_range &= annforge::distance::norm_in_bound_range(graph.norm(id));
      }
      parts.bins[id] = bins.add(bound);
    }
    return in_range;
  };
  bool in_range = annforge::distance::norm_in_bound_range(annforge::Query::of(query).norm);
  // A bucket bound costs a multiply-add per node: threads would cost more
  // than they save.
  const size_t threads = bq.usable ? 1 : scan_threads(entries_.size());
  const size_t chunk = (nodes + threads - 1) / std::max<size_t>(threads, 1);
  std::vector<Bins> share_bins(threads);
  std::vector<char> share_in_range(threads, 1);
  // Share t is nodes [t·chunk, (t+1)·chunk).
  common::in_shares(threads, [&](size_t t) {
    const size_t from = std::min(t * chunk, nodes);
    share_in_range[t] = first_pass(from, std::min(from + chunk, nodes), share_bins[t]);
  });
  entries_lock.unlock();
  tomb_lock.unlock();
  for (char ok : share_in_range) in_range &= ok != 0;
  for (size_t i = 1; i < threads; ++i) share_bins[0].merge(share_bins[i]);
  parts.counts = share_bins[0].count;
  parts.tops = share_bins[0].top;
  // Nodes bounded from their buckets are bounded again from their codes.
  if (coded && cq.bounded) {
    parts.wide_query = codes_->code_wide_query(query);
    if (parts.wide_query.bounded) parts.codes = codes_;
  }
  parts.rebound = bq.usable;
  parts.koids = node_koids_;
  parts.graph_mu = graph_mu_holder_;
  parts.graph = graph_;
  // The scan hands out model::cosine itself; only its order needs norms
  // the bounds hold for.
  parts.error_bound = in_range ? 0.0f : std::numeric_limits<float>::infinity();
  auto out = std::make_unique<HnswScan>(std::move(parts), query);
  // The first hits are measured while the graph's lock is still held.
  out->settle_locked();
  return out;
}

}  // namespace zelkor::index
