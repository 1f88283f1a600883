#pragma once
// A scan's first pass over the nodes' one-byte codes, in node order: each
// node's product with the query coded wide bounds its similarity from both
// sides (HnswScan then takes what it leaves: hnsw_scan.h). It keeps the
// best lower bound of the first rank (SearchTuning::scan_first_rank) seen
// so far as a threshold: a node whose upper bound stays below it can come
// before none of the first hits of that rank, and costs nothing more (most
// are told so eight at a time in single precision). Where buckets may
// spare reading, the threshold starts from the entries of the buckets
// nearest the query (or those the graph's approximate search finds), so
// that it stands high from the first run.
//
// Where the index has centroid buckets, a node whose bucket already bounds
// it below the threshold is not read at all; a run of nodes of which most
// would be read anyway is read whole, in order. The buckets of a run are
// asked a run ahead of its reading, so that the scattered codes it reads
// are fetched meanwhile. Where they leave many nodes to read, they are
// asked against a raised threshold (the best lower bound of a rank a little
// past the depth the reader said it would read, or of 16 where it said
// nothing): the nodes between the two are then listed only if a reader
// reads past the raised one's hits. Where a sample of the nodes shows that
// even the raised threshold would leave most runs to read (vectors spread
// wide of their centroids), the buckets are not asked at all.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/hnsw_scan.h"
#include "index/hnsw_vector_index.h"
#include "index/scan_bounds.h"
#include "index/vector_buckets.h"

namespace zelkor::index::scanning {

// Where buckets leave many nodes to read against the threshold, the first
// pass asks them against the best lower bound of a rank fitted to its
// reader instead, before it gives them up: at least this one, enough for a
// reader of the best ten (what a scan told nothing of its reader assumes).
inline constexpr size_t kRaisedRank = 16;
// That rank for a reader expected to read `reads` hits: a quarter more, so
// that a reader reading a little further than it said still finds every
// node it needs taken. A reader past the raised threshold's hits pays for
// listing every node between the two (HnswScan::take_more), which costs
// more than the reading the raise spared; a rank at or past the
// threshold's own means no raise.
inline size_t raised_rank_for(size_t reads) {
  return reads >= SIZE_MAX / 2 ? SIZE_MAX : std::max(kRaisedRank, reads + reads / 4);
}

// One scan's first pass. REQUIRES: the index's graph_mu_, tomb_mu_ and
// entries_mu_ held (shared) from construction until read_shares returns,
// and graph_mu_ until hand_over returns.
class FirstPass {
 public:
  // What one share of the nodes (one thread's) found.
  struct ShareFindings {
    // A node whose upper bound reached the threshold of its time.
    struct Taken {
      float bound;
      uint32_t node;
    };
    std::vector<float> lows;  // lower bounds above the threshold of their time
    std::vector<Taken> taken;
    uint64_t code_bytes = 0;
    float floor = -kInf;  // where the threshold was raised: every node not read lies below it
  };

  // Sets `parts` up for the pass: the wide query, the slack, a record per
  // node (not yet written). `reads`: how many hits the reader expects to
  // read (0: not said).
  FirstPass(const HnswVectorIndex& index, std::span<const float> query, std::optional<uint32_t> wanted_model,
            size_t reads, HnswScan::Parts& parts);

  // The threshold's seed, where buckets may spare runs, and whether the
  // buckets are asked at all.
  void seed_threshold();
  // Every node's record written, in shares on threads where there are many
  // and no buckets are asked.
  std::vector<ShareFindings> read_shares();
  // The threshold of all shares and the nodes that reach it into the parts,
  // with what the scan reads later.
  void hand_over(std::span<const ShareFindings> shares);

 private:
  class ShareReader;

  // Whether node `id` is one a search would count if it reached it: the
  // current node of a live entry, of the wanted model, not tombstoned.
  bool is_entry(uint32_t id) const;
  // The rank-th best lower bound of `found` (distinct entries, ascending),
  // bounded from their codes as the pass bounds them, into seed_, and the
  // raised_rank-th into seed_raised_; left at -inf where fewer than rank
  // are bounded.
  void seed_from(std::span<const uint32_t> found);
  // Whether a sample of the entries shows that the buckets would spare runs
  // against the raised seed.
  bool buckets_spare_runs() const;

  const HnswVectorIndex& index_;
  std::span<const float> query_;
  HnswScan::Parts& parts_;
  size_t nodes_;
  std::optional<uint32_t> wanted_model_;
  bool test_tombstones_;
  const annforge::Int8Codes* codes_;  // none: no node is bounded by its code
  // The query against every bucket's centroid, in double and in float.
  VectorBuckets::Query bucket_measure_;
  VectorBuckets::FloatQuery bucket_query_;
  size_t rank_;         // the threshold's rank
  size_t raised_rank_;  // the raised threshold's (see raised_rank_for)
  // The bounds of a bounded node in single precision (Int8Codes::estimate
  // and interval) lie within `margin_` plus 2^-18 of the estimate of those
  // in double, from the roundings of the products and sums (a few units of
  // 2^-24 of terms below 2 in magnitude) and what interval and estimate add
  // (2^-22 of the code factor, the slack, 2^-22 of the bound): the pass
  // widens them by that much.
  float query_scale_, query_residual_, margin_;
  float seed_ = -kInf, seed_raised_ = -kInf;
  bool ask_buckets_;
};

}  // namespace zelkor::index::scanning
