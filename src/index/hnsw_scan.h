#pragma once
// The vector scan of HnswVectorIndex: every live entry's node scored
// exactly as search scores it (model::cosine), handed out best first
// (similarity descending, NaN lowest, KOID ascending), without the walk
// along the graph's links.
//
// One pass over the nodes' one-byte codes, in node order, takes each
// node's product with the query coded wide and so bounds its similarity
// from both sides (scan_first_pass.h). It keeps the best lower bound of
// rank SearchTuning::scan_first_rank seen so far as a threshold: a node
// whose upper bound stays below it can come before none of the first hits
// of that rank, and costs nothing more. A node whose code bounds nothing
// (a norm outside the range the codes cover: huge or tiny) reaches every
// threshold, as every node does for a query no code bounds: taken and
// measured, never the reason to give up.
//
// HnswScan takes what the pass left. The nodes that reached the threshold
// are queued by upper bound; the queue's best is bounded again from its
// fine code, and measured only if it still leads. A hit goes out once no
// node unmeasured could come before it. Read past those, the scan takes the
// next best nodes by the bounds the pass left (each node's record is kept),
// a growing share at a time, sorting only what it takes (hnsw_scan.cc).
// Placing (place, place_all, place_listed) counts the entries before given
// targets from the same records (scan_placing.cc).

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "annforge/int8_codes.h"
#include "annforge/labeled_index.h"
#include "index/hnsw_vector_index.h"
#include "index/scan_bounds.h"
#include "index_api/index.h"
#include "model/scoring.h"

namespace zelkor::index::scanning {

// The KOID a node's label names; the scan only takes nodes whose label
// parsed when the node was made.
inline model::KOID label_koid(std::string_view label) {
  auto koid = model::KOID::from_hex(label.substr(label.rfind(':') + 1));
  return koid ? *koid : model::KOID{};
}

// Threads that measure `count` nodes together: one below `parallel_from`
// nodes (SearchTuning::scan_parallel_from), where starting threads costs
// more than it saves; then one per half of that, at most four, and no more
// than the processors this process may run on (its affinity, as the insert
// workers count them).
size_t scan_threads(size_t count, size_t parallel_from);

// Hands out the hits of one scan best first, from what the first pass left:
// per node its record, the threshold and the nodes that reached it (see
// the head of this file). A measured hit goes out once no node unmeasured
// could come before it: its similarity is a number, above every queued
// bound (an equal bound might hide an equal similarity with a lower KOID)
// and at least the threshold, which every node not taken lies below.
class HnswScan final : public VectorScan {
 public:
  // What the first pass hands over.
  struct Parts {
    std::shared_ptr<WriterFirstMutex> graph_mu;
    std::shared_ptr<const annforge::LabeledIndex> graph;
    std::shared_ptr<const annforge::Int8Codes> codes;       // none: no node is bounded by its code
    std::shared_ptr<const std::vector<model::KOID>> koids;  // per node, when the index parsed its label
    std::shared_ptr<std::atomic<uint64_t>> code_bytes;      // the index's count of code bytes read
    annforge::Int8Codes::WideQuery wide_query;
    double slack = 0;
    // Per node; written whole by the pass, so never filled before.
    std::unique_ptr<PassRecord[]> records;
    size_t nodes = 0;
    float threshold = -kInf;      // every node whose upper bound lies below it is not taken
    std::vector<uint32_t> taken;  // the others, in node order
    // The index's tunings as the scan began (SearchTuning's scan block),
    // kept: the scan may outlive the index.
    size_t parallel_from = 0;
    size_t batches_after = 0;
    size_t batch_nodes = 0;
  };

  HnswScan(Parts parts, std::span<const float> query);

  // Measures until the best hit can go out or every node is measured.
  // REQUIRES: graph_mu held (shared) when graph is the index's current
  // graph.
  void settle_locked();
  // Adds the code bytes read since the last call to the index's count.
  void count_bytes() {
    if (bytes_ == 0) return;
    if (parts_.code_bytes) parts_.code_bytes->fetch_add(bytes_, std::memory_order_relaxed);
    bytes_ = 0;
  }

  std::optional<VectorHit> next() override;
  // Every hit is model::cosine itself, whatever the norms: a node whose
  // code bounds nothing (or every node, for a query no code bounds) is
  // taken above every threshold and measured.
  float error_bound() const override { return 0.0f; }

  model::Result<std::optional<std::vector<Placed>>> place(std::span<const model::KOID> targets,
                                                          const Counted& counted) override;
  model::Result<std::optional<std::vector<Placed>>> place_all(std::span<const model::KOID> targets,
                                                              std::span<const uint64_t> enough) override;
  model::Result<std::optional<std::vector<Placed>>> place_listed(std::span<const model::KOID> targets,
                                                                 const Listed& listed,
                                                                 std::span<const uint64_t> enough) override;

  std::optional<std::vector<model::KOID>> entries() const override;

 private:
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
  // A node not taken, with the upper bound its record gives.
  struct UntakenNode {
    float bound;
    uint32_t node;
  };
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
  // What a count found: per target the entries that come first before
  // it, or with `all` unset, those entries' starts and KOIDs; the code
  // bytes it read.
  struct Tally {
    std::vector<uint64_t> starts;
    std::vector<std::pair<size_t, model::KOID>> ahead;
    uint64_t bytes = 0;
  };
  // The pieces of placing (scan_placing.cc).
  class TargetCells;
  struct Counter;
  class Passing;

  // Taking and handing out (hnsw_scan.cc).
  // Takes `nodes` (in node order): measured together when `measure` is
  // set, else queued by their upper bounds.
  void take(std::span<const uint32_t> nodes, bool measure);
  // Bounds the queue's best again, tighter, or measures it once its bound
  // is the tightest there is.
  void step();
  // Takes the best nodes not taken by their upper bounds (see the
  // definition).
  void take_more();

  // Placing (scan_placing.cc); see the definitions.
  model::Result<std::optional<std::vector<Placed>>> place_counting(std::span<const model::KOID> targets,
                                                                   const Counted* counted, const Listed* listed,
                                                                   bool all, std::span<const uint64_t> enough);
  Tally count_rest(std::span<const Ranked> positive, bool all, bool lower);
  Tally count_beside(std::span<const Ranked> positive);
  bool keeps_bounds() const;

  // What search reports for the node: model::cosine of the query and its
  // vector.
  float similarity(uint32_t node) const { return model::cosine(query_, parts_.graph->graph().vector(node)); }
  // The same for each of `nodes`, into out[0, nodes.size()).
  void similarities(std::span<const uint32_t> nodes, float* out) const {
    const annforge::Hnsw& graph = parts_.graph->graph();
    std::array<const float*, kMeasuredTogether> vectors;
    for (size_t at = 0; at < nodes.size(); at += kMeasuredTogether) {
      const size_t n = std::min(kMeasuredTogether, nodes.size() - at);
      for (size_t i = 0; i < n; ++i) vectors[i] = graph.vector(nodes[at + i]).data();
      model::cosines(query_, query_norm_, std::span<const float* const>(vectors.data(), n),
                     std::span<float>(out + at, n));
    }
  }

  model::KOID koid(uint32_t node) const {
    if (parts_.koids && node < parts_.koids->size()) return (*parts_.koids)[node];
    return label_koid(parts_.graph->label(node));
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

  Parts parts_;
  std::vector<float> query_;
  float query_norm_;  // model::squared_norm(query_), for model::cosines
  NodeBounds bounds_;
  std::vector<uint64_t> taken_bits_;  // per node, whether it was taken (queued or measured)
  size_t taken_count_ = 0;
  float floor_;  // every node not taken lies below it; -inf once none is left
  bool untaken_listed_ = false;
  std::vector<UntakenNode> untaken_;  // once listed, the nodes not taken
  std::vector<Queued> queue_;         // taken, not measured; a heap, greatest bound at the front
  std::vector<Measured> hits_;        // measured, not handed out; a heap, best at the front
  size_t handed_ = 0;
  uint64_t bytes_ = 0;  // code bytes read, not yet counted by the index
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

}  // namespace zelkor::index::scanning
