#pragma once
// A hierarchical navigable small-world graph over single-precision vectors
// compared by cosine distance.
//
// Nodes are numbered from 0 in insertion order. Each node has a vector, a
// level drawn at random and one neighbour list per layer 0..level; a list
// holds (neighbour id, distance) pairs in the order the links were made until
// a pruning reorders it. Layer 0 holds every node; one entry point on the top
// layer starts every search. The graph only grows.
//
// Not thread-safe: insert uses the graph's own working memory and needs
// exclusive access. do_search_layer and search take the caller's marks and
// heaps and only read the graph, so several may run together while nothing
// inserts; so does prepare_batch, which searches on worker threads of its
// own.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "annforge/dist_id.h"
#include "annforge/distance.h"
#include "annforge/error.h"
#include "annforge/growable_block.h"
#include "annforge/scratch.h"
#include "annforge/visited_tracker.h"
#include "annforge/xoshiro.h"

namespace zelkor::common {
class WorkerPool;
}

namespace zelkor::annforge {

class LabeledIndex;

// Two vectors whose cosine distance is at most this are copies of one
// another for the graph (exact copies measure 0 or a few units in the last
// place of 1).
inline constexpr float kTwinDistance = 1e-6f;
inline bool is_twin(float distance) { return distance <= kTwinDistance; }
// How many links to copies of its own vector one neighbour list of limit
// `mmax` keeps while links elsewhere are there to fill it.
inline size_t twin_limit(size_t mmax) { return mmax / 4 > 0 ? mmax / 4 : 1; }
// How many results of a layer search of result size `ef` one distance may
// fill when reached from a node at that same distance (copies reached
// through one another): half, so that the rest of the search goes on.
inline size_t tie_limit(size_t ef) { return ef / 2 > 0 ? ef / 2 : 1; }
// The order in which node `origin` prefers its copies: a hash of both ids,
// so that the copies of one vector link to one another like a random graph
// (short paths, no hub) and the same inserts give the same graph.
uint64_t twin_rank(uint64_t origin, uint64_t id);

struct HnswParams {
  uint64_t m = 16;                // list limit above layer 0; base of the level draw
  std::optional<uint64_t> m0;     // list limit on layer 0; 2·m when absent
  uint64_t ef_construction = 200;
  uint64_t capacity = 0;          // nodes to reserve storage for; not a limit
  bool heuristic = true;          // choose neighbours by the diversity heuristic
  bool extend_candidates = false; // the heuristic also weighs the candidates' neighbours
  bool keep_pruned = true;        // the heuristic tops up with rejected candidates
  uint8_t prune_strategy = 0;     // 0: sort and truncate; 1: re-select with the heuristic
};

// A query vector prepared once per search.
struct Query {
  const float* data = nullptr;
  size_t len = 0;
  float norm = 0.0f;  // Euclidean norm of the whole query

  static Query of(std::span<const float> q);
};

// The marks and heaps of one searcher.
struct SearchContext {
  VisitedTracker visited;
  Scratch scratch;
  std::vector<DistId> entries;

  SearchContext(uint64_t nodes, uint64_t ef) : visited(nodes), scratch(ef) {}
};

// A batch of inserts whose searches have run (Hnsw::prepare_batch) and
// whose nodes are not linked yet (Hnsw::commit_batch).
struct HnswBatch {
  uint64_t base = 0;  // the graph's size when the batch was prepared
  uint64_t dim = 0;   // the dimension of every vector of the batch
  std::optional<Xoshiro256pp> rng;  // the level generator after the batch's draws
  std::vector<const float*> vectors;  // the caller's; they must outlive the commit
  std::vector<uint32_t> levels;
  std::vector<float> norms;
  // Per vector, per layer 0..its level: the nodes to choose its neighbours
  // from, ascending by distance, then id.
  std::vector<std::vector<std::vector<DistId>>> candidates;
  // Link the nodes one after the other, as insert does, instead of list by
  // list. Both give the same graph; tests compare them.
  bool in_order = false;

  size_t size() const { return vectors.size(); }
};

class Hnsw {
 public:
  Hnsw(Hnsw&&) noexcept = default;
  Hnsw& operator=(Hnsw&&) noexcept = default;
  Hnsw(const Hnsw&) = delete;
  Hnsw& operator=(const Hnsw&) = delete;

  // Degree limits beyond this are refused: neighbour selection keeps at
  // most this many pairs.
  static constexpr uint64_t kMaxDegree = 64;
  // Storage reserved up front covers at most this many nodes, whatever the
  // capacity asked for; beyond it the graph grows on demand.
  static constexpr uint64_t kReserveLimit = uint64_t{1} << 17;

  // An empty graph. Node i's level is the i-th draw of a generator with a
  // fixed seed, so that the same inserts in the same order build the same
  // graph (a rebuild answers as the index it replaces). m must lie in [2, 64] and the layer-0 limit in [1, 64]; the
  // caller checks (validate_params).
  explicit Hnsw(const HnswParams& params);

  // Why `params` cannot make a graph, or nullopt when they can.
  static std::optional<std::string> validate_params(const HnswParams& params);

  // Adds a node for `x` and returns its id. The first insert fixes the
  // dimension; a vector of another length is refused before anything
  // changes, and so is an empty one.
  Result<uint64_t> insert(std::span<const float> x);

  // Adds a node for each of `xs`, in order, and returns the first one's id
  // (the graph's size before). Each vector draws its level in order, as
  // insert does, and runs its whole search against the graph as it stood
  // before the batch: on `workers` (the calling thread alone when null), in
  // parallel. Then, in order on the calling thread, vector i chooses its
  // neighbours on each layer from the ef_construction nearest of its search
  // results and of the batch's earlier vectors that reach that layer
  // (measured exactly), and is linked, its neighbours pruned and the entry
  // point updated as insert does. The graph depends on the graph before,
  // the vectors and the level generator alone, not on the number of workers
  // or their timing; a batch of one vector builds what insert builds, a
  // larger one a graph of the same kind but not link for link the one that
  // inserts one by one build. A batch with a vector insert would refuse is
  // refused whole, before anything changes.
  Result<uint64_t> insert_batch(std::span<const std::span<const float>> xs, common::WorkerPool* workers);
  // The two halves of insert_batch. prepare_batch reads the graph only, so
  // it may run while searches do; commit_batch changes it, and needs the
  // graph as prepare_batch saw it (nothing inserted between) and the
  // vectors still in place. commit_batch too shares its work among
  // `workers`: without extended candidates a node's choice of neighbours
  // reads no list, so all choose at once, and then each list takes its
  // links and prunings in the batch's order, lists side by side.
  Result<HnswBatch> prepare_batch(std::span<const std::span<const float>> xs, common::WorkerPool* workers) const;
  uint64_t commit_batch(const HnswBatch& batch, common::WorkerPool* workers);

  // One search of `layer` for the query, starting from `entries` (their
  // distances are taken as given). The result, at most ef pairs ascending by
  // distance then id, is scratch.output().
  void do_search_layer(const Query& q, std::span<const DistId> entries, size_t ef, size_t layer,
                       VisitedTracker& visited, Scratch& scratch) const;

  // A whole search: from the entry point down every upper layer with ef 1,
  // then layer 0 with ef. Empty when the graph is.
  std::span<const DistId> search(const Query& q, size_t ef, SearchContext& ctx) const;

  // Distance between the query and node `id`'s vector.
  float distance_to(const Query& q, uint64_t id) const;
  // Distance between the stored vectors of two nodes.
  float distance_between(uint64_t a, uint64_t b) const;

  uint64_t m() const { return m_; }
  std::optional<uint64_t> m0_param() const { return m0_; }
  uint64_t m0() const { return m0_ ? *m0_ : 2 * m_; }
  uint64_t ef_construction() const { return ef_construction_; }
  uint64_t capacity() const { return capacity_; }
  bool heuristic() const { return heuristic_; }
  bool extend_candidates() const { return extend_candidates_; }
  bool keep_pruned() const { return keep_pruned_; }
  uint8_t prune_strategy() const { return prune_strategy_; }
  std::optional<uint64_t> entry_point() const { return entry_point_; }
  uint64_t top_level() const { return top_level_; }
  std::optional<uint64_t> dim() const { return dim_; }
  uint64_t size() const { return size_; }

  std::span<const float> vector(uint64_t id) const { return {vec_ptr(id), static_cast<size_t>(dim_.value_or(0))}; }
  // Euclidean norm of node id's vector.
  float norm(uint64_t id) const { return *reinterpret_cast<const float*>(record(id) + kNormOffset); }
  uint32_t level(uint64_t id) const { return *reinterpret_cast<const uint32_t*>(record(id) + kLevelOffset); }
  // Node id's list on `layer` (at most its level).
  std::span<const uint32_t> neighbour_ids(uint64_t id, size_t layer) const {
    const uint32_t* b = link_block(id, layer);
    return {b + 1, b[0]};
  }
  // The distances of that list, in its order. They are measured again from
  // the two nodes' vectors (the measure is symmetric to the bit), not kept.
  std::vector<float> neighbour_distances(uint64_t id, size_t layer) const;
  // What a layer search reads of the graph (internal).
  struct LayerView;

 private:
  friend class LabeledIndex;
  friend struct HnswTestAccess;

  // The working memory of insert, reused from one insert to the next.
  struct InsertScratch {
    VisitedTracker visited;
    Scratch scratch;
    std::vector<DistId> entry_list;
    std::vector<DistId> w;
    std::vector<DistId> selected;
    std::vector<DistId> discarded;
    std::vector<DistId> twins;       // the candidates that copy the selection's origin
    std::vector<DistId> shrink;
    std::vector<DistId> candidates;  // extended candidates and heuristic pruning input
    std::vector<DistId> chosen;      // the links of the layer being inserted

    InsertScratch(uint64_t nodes, uint64_t ef, uint64_t m);
  };

  // do_search_layer for the stored vector of `node`, from the insert's
  // entry list, with the insert's own marks and heaps.
  std::span<const DistId> search_layer_node(uint64_t node, size_t ef, size_t layer);

  uint32_t draw_level();
  // Why a vector of length `len` cannot be inserted after `more` others,
  // or nullopt when it can, given the dimension `dim` in force.
  std::optional<Error> refusal(size_t len, std::optional<uint64_t> dim, uint64_t more) const;
  // Adds node size() for `x` with `level` and `norm` (its vector's norm);
  // in an empty graph it becomes the entry point. Returns its id.
  uint64_t start_node(const float* x, uint32_t level, float norm);
  // Makes node `id` the entry point when its level is above the top level.
  void raise_entry_point(uint64_t id, uint32_t level);
  // Links node `id`, the newest, on `layer`: chooses its neighbours from
  // `w` (ascending), links both ways and prunes the neighbours' lists.
  void connect(uint64_t id, size_t layer, std::span<const DistId> w);
  // Sets the level generator to where it stands after `nodes` draws, as
  // in a graph that inserted them (a load continues its file's sequence).
  void restart_level_draws(uint64_t nodes);
  static constexpr uint64_t kLevelSeed = 0x5eed'1e7e'15a7'0001ULL;
  // Fixes the dimension and with it the layout of the node records.
  void set_dim(uint64_t dim);
  // Appends node size() with `vector` (which may already sit in the node's
  // record when room for it was reserved), `level` and empty lists.
  void add_node(const float* vector, uint32_t level);
  // The same with the vector's norm already measured.
  void add_node(const float* vector, uint32_t level, float norm);
  void reserve_records(uint64_t count);

  std::byte* record(uint64_t id) { return records_.data() + id * record_stride_; }
  const std::byte* record(uint64_t id) const { return records_.data() + id * record_stride_; }
  float* vec_ptr(uint64_t id) { return reinterpret_cast<float*>(record(id) + vector_offset_); }
  const float* vec_ptr(uint64_t id) const { return reinterpret_cast<const float*>(record(id) + vector_offset_); }
  // Where node id's layer-1 list starts in upper_ (a node with upper layers).
  uint64_t upper_at(uint64_t id) const { return *reinterpret_cast<const uint64_t*>(record(id) + kUpperOffset); }
  uint32_t* link_block(uint64_t id, size_t layer) {
    return layer == 0 ? reinterpret_cast<uint32_t*>(record(id) + kLinksOffset)
                      : upper_.data() + upper_at(id) + (layer - 1) * strideu_;
  }
  const uint32_t* link_block(uint64_t id, size_t layer) const {
    return layer == 0 ? reinterpret_cast<const uint32_t*>(record(id) + kLinksOffset)
                      : upper_.data() + upper_at(id) + (layer - 1) * strideu_;
  }
  // Appends a link to node id's list on `layer`; false, and nothing
  // written, when the list is already at its storage bound (its limit plus
  // the one link a pruning removes).
  bool append_link(uint64_t id, size_t layer, uint32_t to);
  // Neighbour selection for node `x` from `w` (ascending) into
  // work.selected. No node is selected twice. Reads the neighbour lists only
  // with extended candidates.
  void select_neighbours(uint64_t x, std::span<const DistId> w, size_t mmax, size_t layer, InsertScratch& work) const;
  // Steps shared by selection and heuristic pruning, measured from node
  // `origin`: take at most twin_limit copies of its vector, walk the other
  // `candidates` (ascending) and keep the undominated ones, then top up
  // with the rejected ones and last the copies passed over; a repeated id
  // is taken once.
  void select_heuristic(std::span<const DistId> candidates, size_t mmax, uint64_t origin, InsertScratch& work) const;
  // Cuts node id's list on `layer` back to `mmax` links. Reads the vectors
  // and writes that list alone, so prunings of different lists may run
  // together.
  void prune(uint64_t id, size_t layer, size_t mmax, InsertScratch& work);
  // The linking of commit_batch for a graph whose selection reads no
  // neighbour list (no extended candidates): every node's neighbours are
  // chosen at once, and then every list takes, in the batch's order, the
  // links made to it and the prunings after them, each list on its own.
  void link_by_lists(const HnswBatch& batch, std::span<const uint32_t> layers, common::WorkerPool* workers);

  uint64_t m_;
  std::optional<uint64_t> m0_;
  uint64_t ef_construction_;
  uint64_t capacity_;
  bool heuristic_;
  bool extend_candidates_;
  bool keep_pruned_;
  uint8_t prune_strategy_;
  std::optional<uint64_t> entry_point_;
  uint64_t top_level_ = 0;
  std::optional<uint64_t> dim_;
  uint64_t size_ = 0;

  // One record per node, so that everything a search reads of a node sits
  // in adjacent cache lines, and nothing per node lives elsewhere:
  //   0   f32 norm of the vector
  //   4   u32 level
  //   8   u64 where its layer-1 list starts in upper_ (level > 0 only)
  //   16  u32 layer-0 link count, then stride0_ - 1 neighbour ids
  //   vector_offset_ (a multiple of kAlign)  dim f32
  // A list may exceed its limit by one link between a link and its
  // pruning, hence the +1 in the strides; with M0 32 the header, spare
  // link included, ends at byte 152, inside the alignment of the vector
  // after it. Distances are not kept: a pruning measures its list again,
  // which costs less than the memory they took. Records and vectors are
  // aligned only as far as one SIMD load reads (32 bytes), not to whole
  // cache lines: the padding cost more memory than the lines it saved.
  static constexpr size_t kNormOffset = 0;
  static constexpr size_t kLevelOffset = 4;
  static constexpr size_t kUpperOffset = 8;
  static constexpr size_t kLinksOffset = 16;
  static constexpr size_t kAlign = 32;
  size_t stride0_;
  size_t vector_offset_ = 0;
  size_t record_stride_ = 0;
  GrowableBlock records_;  // records_capacity_ records, zeroed past size_
  uint64_t records_capacity_ = 0;
  // The upper layers' lists of every node with level > 0, one after the
  // other: per node one block of strideu_ u32 per layer 1..level.
  size_t strideu_;
  std::vector<uint32_t> upper_;

  InsertScratch work_;
  Xoshiro256pp rng_;
};

}  // namespace zelkor::annforge
