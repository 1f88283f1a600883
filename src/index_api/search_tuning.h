#pragma once
// What tests may turn in a search and in the indexes it reads: thresholds
// that decide between paths, and hooks that run at fixed points so that a
// test can commit in between. One instance is owned by whoever opens the
// store and handed to the kernel, the query runner and the indexes; the
// defaults are what production runs.
//
// The kernel owns one (Kernel::tuning) and everything that reaches the
// store through a kernel handle reads it there: the similarity search, the
// query runner and the index maintainer. Thresholds are atomics, since a
// test may set one while a maintainer thread runs; a hook is set before the
// searches it watches begin and cleared after they end.
//
// With it, SearchCounts: what the searches report of the paths they took,
// which tests and benchmarks only read. They travel in the same instance,
// so that a test that shares one tuning among several kernels reads what
// came of it in one place; they are a struct of their own, so that what a
// test sets and what the search writes stay apart.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zelkor::index {

// How a search with the indexes chooses between walking the hits and
// scoring only what its subject may read: by the estimate, or (tests) one
// way wherever it can answer.
enum class SearchWay : uint8_t { Estimate, Walk, Reach };

// Counts of the paths searches took; only read outside the search.
struct SearchCounts {
  // Searches with the indexes that the literal algorithm answered.
  std::atomic<uint64_t> literal{0};
  // Fused searches whose waiting objects the vector scan placed.
  std::atomic<uint64_t> placed_searches{0};
  // Fused searches that placed counting every entry of the vector half, and
  // how many of their targets were dropped on a count below the exact one.
  std::atomic<uint64_t> placed_counting_all{0};
  std::atomic<uint64_t> placed_at_least{0};
  // Passes over the vector half's entries proving that every one is listed
  // (or showing which are), and placings that counted from what such a pass
  // showed.
  std::atomic<uint64_t> listed_proofs{0};
  std::atomic<uint64_t> placed_from_listing{0};
  // Listings carried past the commits since they were shown.
  std::atomic<uint64_t> listing_carried{0};
  // Searches that found an entry of their subject and rules in the memo of
  // what the vector index lists, and in the memo of the objects not listed.
  std::atomic<uint64_t> listed_memo_hits{0};
  std::atomic<uint64_t> unlisted_memo_hits{0};
  // RRF searches that closed by their bounds before either half ended, and
  // the positions they had read in the vector [0] and the text [1] half by
  // then.
  std::atomic<uint64_t> threshold_closes{0};
  std::atomic<uint64_t> threshold_read[2]{};
  // Of those, the searches whose text scan placed the text half of the
  // objects that could still enter, and those whose vector scan placed the
  // vector half.
  std::atomic<uint64_t> threshold_text_placed{0};
  std::atomic<uint64_t> threshold_vector_placed{0};
  // Objects found out by the text scan's placing on a count below the
  // exact one.
  std::atomic<uint64_t> threshold_text_at_least{0};
  // Threshold searches that found the objects their subject may not read
  // from the last search's list and the commits since.
  std::atomic<uint64_t> unlisted_carried{0};
  // Passes over every head that found the objects of a sequence's state,
  // and the times they were carried to another sequence instead.
  std::atomic<uint64_t> moment_objects_passes{0};
  std::atomic<uint64_t> moment_objects_carried{0};
  // Groups of those objects whose change since their base was folded into
  // a new base as they were carried.
  std::atomic<uint64_t> moment_groups_folded{0};
  // Listings of which entries a subject lists made from the objects, not
  // carried with them.
  std::atomic<uint64_t> moment_listings_made{0};
  // Searches that scored only the objects their subject may read.
  std::atomic<uint64_t> reach_searches{0};
};

struct SearchTuning {
  // An idle index maintainer wakes this often; a batch waits at most this
  // long for more events before it is applied.
  std::atomic<uint64_t> maintainer_idle_wait_ms{25};
  // How long a batch's first event waits for more before the batch is
  // applied (at most the idle wait; a caller waiting for the indexes, or 64
  // events, have it applied at once). 0: the indexes take writes as they
  // come. Tests lengthen both to keep the indexes trailing until they wait.
  std::atomic<uint64_t> maintainer_gather_ms{0};

  // Run by each similarity search with its stamp once it has taken it,
  // before it reads anything as of it (the rules of access included), and
  // by each BM25 statement's hold on the text index with the stamp of the
  // journal head it read, before it reads the index.
  std::function<void(uint64_t)> after_stamp;
  // Run at the start of each run of a statement that only reads, once it
  // has noted the journal head it begins at.
  std::function<void()> run_begun;
  // Run by the index maintainer's thread when a piece it has ready finds
  // searches reading the indexes, before it queues for them.
  std::function<void()> piece_waits;

  std::atomic<SearchWay> way{SearchWay::Estimate};
  // The most heads the score-0 fill reads at a time, in KOID order.
  std::atomic<size_t> fill_chunk_most{8192};
  // A search that misses the head cache this often fills it in one ordered
  // pass; each thread of that pass takes this many heads at a time.
  std::atomic<size_t> head_fill_after_misses{1024};
  std::atomic<size_t> head_fill_share{16384};

  // What came of it: the paths the searches took.
  SearchCounts counts;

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
