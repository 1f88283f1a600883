#pragma once
// What tests may turn in a search and in the indexes it reads: thresholds
// that decide between paths, and hooks that run at fixed points so that a
// test can commit in between. One instance is owned by whoever opens the
// store and handed to the kernel, the query runner and the indexes; the
// defaults are what production runs.

#include <cstddef>

namespace zelkor::index {

struct SearchTuning {
  // ---- The vector scan (HnswVectorIndex::scan and its placing) ----
  // A scan's first pass reads its codes with several threads from this many
  // nodes on, and placing counts so. Tests lower it to run the threaded
  // path on small indexes.
  size_t scan_parallel_from = 32768;
  // A scan's first pass keeps as its threshold the lower bound of this
  // rank: the nodes whose upper bound lies below it cost no more than their
  // code until a reader reads that deep.
  size_t scan_first_rank = 128;
  // Once a scan has handed out this many hits, the nodes it takes next are
  // measured together in node order and sorted, instead of each bounded
  // again, queued and measured one at a time (a reader this deep, such as a
  // fused search counting positions, takes most of what it measures).
  size_t scan_batches_after = 1024;
  // The fewest nodes a scan takes at once past its first pass (more once
  // more were taken before).
  size_t scan_batch_nodes = 4096;
  // Centroid buckets are trained for scans once the graph holds this many
  // nodes, and trained again each time it has doubled since. Below it a
  // pass over every node's code costs less than a pass over buckets that
  // few centroids make loose.
  size_t buckets_from = 32768;
  // ---- end of the vector scan ----
};

}  // namespace zelkor::index
