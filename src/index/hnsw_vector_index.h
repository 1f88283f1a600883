#pragma once
// The vector index: one cosine HNSW graph of the objects' embeddings, one
// node per distinct vector upserted, each labelled "{model}:{koid hex}".
//
// Beside the graph it keeps the live (KOID, model) entries with their
// vectors and current node (an upsert under another model replaces the
// object's entry: an object has one embedding), and the set of removed
// KOIDs (tombstones).
// Removing never touches the graph: searches skip every node that is not
// the current node of a live entry, and the graph is rebuilt from the live
// entries once the dead share of it passes kRebuildRatio.
//
// Threads: upsert, remove and maybe_rebuild run on the maintainer thread,
// one at a time; search, len and health on any thread; checkpoint on the
// thread that releases the database. Lock order: graph_mu_, then tomb_mu_,
// then entries_mu_, then pool_mu_. graph_mu_ guards the graph and what is
// kept per node or per model name beside it: searches and checkpoints read
// under it shared, so any number of searches run at once; upsert and
// maybe_rebuild change it exclusively. A search or a scan holds graph_mu_,
// tomb_mu_ and entries_mu_ (all shared) until it has its scores; upsert and
// remove change tomb_mu_ and entries_mu_ together, so that no reader sees a
// KOID both tombstoned and live; every other operation holds one at a time
// (maybe_rebuild: graph_mu_ then entries_mu_).

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "annforge/int8_codes.h"
#include "annforge/labeled_index.h"
#include "common/worker_pool.h"
#include "index/vector_buckets.h"
#include "index_api/index.h"
#include "index_api/search_tuning.h"

namespace zelkor::index {

namespace scanning {
class FirstPass;
}

// An empty labelled graph with the system's parameters: M 16, M0 32,
// ef_construction 200, heuristic neighbour selection without top-up from
// rejected candidates, sort-and-truncate pruning, storage reserved for
// `capacity` nodes.
annforge::LabeledIndex build_index(uint64_t capacity);
// The parameters of that graph.
annforge::HnswParams build_params(uint64_t capacity);

// A reader-writer lock that lets a waiting writer in before later readers.
// std::shared_mutex (glibc's default) prefers readers: searches that follow
// one another closely on a few threads would keep the maintainer's upserts
// out for as long as they go on.
class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

class HnswVectorIndex final : public VectorIndex {
 public:
  static constexpr uint64_t kDefaultCapacity = 10000;
  static constexpr double kRebuildRatio = 0.3;
  // apply inserts the new nodes of a run of changes together from this
  // many on (fewer go one by one, as upsert inserts, so a lightly loaded
  // store builds the graph upsert builds), at most kBatchChunk at a time,
  // so that searches wait for the graph at most one chunk's linking.
  static constexpr size_t kBatchFrom = 16;
  static constexpr size_t kBatchChunk = 256;

  // A new, empty index whose scans and training of buckets read `tuning`
  // (its scan block), which must outlive the index; nullptr: the defaults.
  // Tests hand their own to lower the thresholds.
  explicit HnswVectorIndex(const SearchTuning* tuning = nullptr);
  // Waits for a training of buckets that is running.
  ~HnswVectorIndex() override;

  // Reads the files that checkpoint wrote into `dir`. Errors are STORE
  // errors; nothing read stays in use after one.
  static model::Result<std::shared_ptr<HnswVectorIndex>> load(const std::filesystem::path& dir);

  // Reads `tuning` from here on, keeping it alive: the store's indexes
  // read the tuning of the kernel they serve, whether made new or loaded.
  // REQUIRES: the index is not yet shared (no scan, insert or training
  // runs).
  void use_tuning(std::shared_ptr<const SearchTuning> tuning);
  const SearchTuning& tuning() const { return *tuning_; }

  void upsert(const model::KOID& koid, std::string_view model, std::span<const float> vector) override;
  void remove(const model::KOID& koid) override;
  // The changes in runs of distinct objects (a second change of an object
  // starts a new run). In each run every upsert is first weighed as upsert
  // weighs it (the dimension rules, an unchanged vector, a node to revive);
  // the vectors that need new nodes go into the graph together
  // (annforge::Hnsw::insert_batch, its searches beside callers' searches,
  // its linking under the graph's lock), and then the entries, tombstones
  // and counters change change by change, in order, as upsert and remove
  // change them. Maintainer thread only.
  void apply(std::span<const VectorChange> changes) override;
  std::vector<VectorHit> search(std::span<const float> query, size_t k,
                                std::optional<std::string_view> model) const override;
  // Scores the current node of every live entry (of `model`, when given)
  // exactly as `search` does, without the walk along the graph's links, so
  // it also finds nodes that no walk from the entry point reaches
  // (scan_first_pass.h, hnsw_scan.h). One pass over the nodes' codes
  // (split across threads when there are many, the threshold set by the
  // index's SearchTuning) bounds every score from both sides; the scan then
  // measures exactly only the nodes whose bounds might put them before the
  // next hit it hands out. The pass and the first hits run under the locks
  // a search takes; later reads take the graph's lock for reading and read
  // only the vectors and codes of the graph the scan began on, which never
  // change. nullptr when search would find nothing (no dimension, a query
  // of another length), and when some object has no single current vector
  // here: a load gave it entries under several models, or its last upsert
  // carried a vector of another length and left the earlier one in place.
  std::unique_ptr<VectorScan> scan(std::span<const float> query,
                                   std::optional<std::string_view> model) const override;
  // Fitted to `reads`: where centroid buckets leave many nodes to read, the
  // first pass reads only those that may come before about the first
  // `reads` hits, and lists the rest once a reader reads past them.
  std::unique_ptr<VectorScan> scan_reading(std::span<const float> query, std::optional<std::string_view> model,
                                           size_t reads) const override;
  // Measured as scan measures, one node per KOID found through the entries
  // (hnsw_vector_similarities.cc).
  std::optional<std::vector<std::optional<float>>> similarities(
      std::span<const float> query, std::span<const model::KOID> koids,
      std::optional<std::string_view> model) const override;
  uint64_t len() const override;
  // Writes "index.hnsw", "meta.json" and, last, "manifest.json" into `dir`
  // (created with its parents). Each checkpoint takes the next generation.
  model::Result<void> checkpoint(const std::filesystem::path& dir) override;
  // Only for an index loaded from `dir` and not changed since: its
  // manifest and meta as checkpoint would write them now (with the loaded
  // generation) must be the bytes `dir` holds, so that a meta in another
  // form than this build writes answers false.
  bool holds_checkpoint(const std::filesystem::path& dir) const override;
  std::optional<VectorHealth> health() const override;
  bool maybe_rebuild() override;
  // The KOIDs that have entries, ascending, each once.
  std::vector<model::KOID> entry_koids() const;

  // (tombstoned KOIDs + superseded nodes) / physical; 0 when physical is 0.
  double dead_ratio() const;
  uint64_t dim() const { return dim_.load(); }
  uint64_t physical() const { return physical_.load(); }
  uint64_t generation() const { return generation_.load(); }
  bool pending() const { return pending_.load(); }
  uint64_t capacity() const { return capacity_; }
  // Nodes in the graph, live or not.
  uint64_t graph_size() const;
  // Whether scans bound nodes by centroid buckets (every node assigned).
  bool has_buckets() const;
  // The bytes of node codes that this index's scans have read so far, for
  // benchmarks: one pass over every node's code is graph_size() times the
  // dimension rounded up to 32.
  uint64_t code_bytes_read() const { return code_bytes_->load(std::memory_order_relaxed); }
  // The text of meta.json and of manifest.json at `generation`; the first
  // fails with the JSON library's text for a model name that is not UTF-8.
  common::Result<std::string, std::string> meta_json(uint64_t generation) const;
  static std::string manifest_json(uint64_t generation);
  // meta_json's text built without a JSON tree, for indexes whose model
  // names are all printable ASCII without '"' or '\\' (nullopt otherwise):
  // a release compares it with the file, and the tree of every entry would
  // cost more than all the rest of it.
  std::optional<std::string> plain_meta_json(uint64_t generation) const;

  // Waits until no training of buckets runs. Tests call it to see the
  // buckets that maybe_rebuild or load started training.
  void settle_buckets();

 private:
  // A scan's first pass reads the graph, codes, buckets, entries and
  // tombstones under the locks scan_reading holds.
  friend class scanning::FirstPass;

  static constexpr uint32_t kNoNode = UINT32_MAX;

  struct Entry {
    // The node that holds the current vector (the graph keeps the only
    // copy); kNoNode only for a loaded entry that no node of the graph holds.
    uint32_t node = kNoNode;
  };
  // Ordered by KOID bytes, then model bytes; looked up without copying the
  // model text.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  using Key = std::pair<model::KOID, std::string>;
  using Entries = std::map<Key, Entry, KeyLess>;

  // What a node's label names, parsed once when the node is made or loaded
  // so that searches read no label text.
  struct NodeLabel {
    model::KOID koid;
    uint32_t model = 0;  // index into model_names_
    bool valid = false;  // the label parsed and its KOID is not all zeros
  };

  // Appends what the next node's label names; graph_mu_ held exclusively.
  void add_node_label(const NodeLabel& label);
  // What node `node`'s label names, from node_koids_ and node_models_
  // (which keep it per node, for scans); graph_mu_ held.
  NodeLabel node_label(size_t node) const {
    const uint32_t m = node_models_[node];
    return m == kNoModel ? NodeLabel{} : NodeLabel{(*node_koids_)[node], m, true};
  }
  // Every node's label, as match_labels reads them.
  struct NodeLabels {
    const HnswVectorIndex& index;
    size_t size() const { return index.node_models_.size(); }
    NodeLabel operator[](size_t node) const { return index.node_label(node); }
  };
  // Marks `node` live or dead; entries_mu_ held for writing.
  void set_live(uint32_t node, bool live);
  // The id of a model name, added when new; graph_mu_ held.
  uint32_t model_id(std::string_view model);
  // The id a model filter names: none without a filter, UINT32_MAX for a
  // model no node carries. REQUIRES: graph_mu_ held.
  std::optional<uint32_t> wanted_model_id(std::optional<std::string_view> model) const;
  // Starts training buckets on a thread of their own when the graph is big
  // enough and has no buckets, or has doubled since they were trained, and
  // no training runs. Maintainer thread (or load) only.
  void maybe_train_buckets();
  // The training thread's body: centroids from a sample of `graph`'s
  // vectors, then every node assigned, a share at a time under graph_mu_
  // (shared) so upserts and searches go on; installed under graph_mu_
  // exclusively unless a rebuild replaced `graph` meanwhile.
  void train_buckets(std::shared_ptr<const annforge::LabeledIndex> graph, size_t dim);
  // Parses "{model}:{koid hex}"; graph_mu_ held exclusively.
  NodeLabel parse_label(std::string_view label);
  void note_dead_ratio();
  // Notes that `koid`'s entry, if it has one, no longer holds the object's
  // vector: an upsert of another length left it in place.
  void mark_stale(const model::KOID& koid);

  // What an upsert does to the graph, weighed before the graph changes.
  struct UpsertPlan {
    enum class Kind {
      kDropped,    // nothing: a vector of the wrong length, or none
      kUnchanged,  // the entry's current node holds the vector already
      kRevive,     // `node`, an earlier node of the entry, holds it
      kInsert,     // a new node; `node` once inserted
    };
    Kind kind = Kind::kDropped;
    uint32_t node = kNoNode;
  };
  // The steps of upsert. plan_upsert applies the dimension rules (the
  // first vector fixes the dimension; one of another length is counted and
  // dropped) and weighs the vector against the entry's nodes.
  UpsertPlan plan_upsert(const model::KOID& koid, std::string_view model, std::span<const float> vector);
  // Carries out a plan to revive or insert under graph_mu_ (exclusively);
  // false, the upsert counted as one of a wrong length and the plan
  // dropped, when the graph refuses the vector.
  bool insert_node(const model::KOID& koid, std::string_view model, std::span<const float> vector, UpsertPlan& plan);
  // What the index keeps per node beside the graph, for the newest node.
  // REQUIRES: graph_mu_ held exclusively.
  void note_new_node(const model::KOID& koid, std::string_view model, std::span<const float> vector);
  // Changes the entries, tombstones and counters for an upsert whose plan
  // is carried out.
  void record_upsert(const model::KOID& koid, std::string_view model, const UpsertPlan& plan);
  // Carries out the plans of a run of `changes` (see apply).
  void insert_planned(std::span<const VectorChange> changes, std::span<UpsertPlan> plans);
  // The workers of batch inserts, started at the first (maintainer thread).
  common::WorkerPool* workers();

  // A search context of the pool, or a new one when every pooled context
  // is in use; handed back by its destructor.
  class PooledContext;
  std::unique_ptr<annforge::SearchContext> take_context() const;
  void give_back(std::unique_ptr<annforge::SearchContext> ctx) const;

  const SearchTuning* tuning_;  // never null
  std::shared_ptr<const SearchTuning> tuning_owner_;  // what use_tuning handed, kept alive
  std::atomic<uint64_t> dim_{0};
  uint64_t capacity_ = kDefaultCapacity;
  std::atomic<uint64_t> physical_{0};
  std::atomic<uint64_t> wrong_dimension_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> pending_{false};
  // Where load read the index from (set before the index is shared), and
  // whether it still holds what it read: cleared by every upsert, removal,
  // batch and rebuild.
  std::filesystem::path loaded_from_;
  std::atomic<bool> as_loaded_{false};
  // Nodes that stopped being current while their KOID stayed live.
  std::atomic<uint64_t> superseded_{0};

  // The graph and its lock are held in shared handles so that a scan can go
  // on reading the vectors of the graph it scanned after it returned: under
  // the lock while that graph is current (inserts only append, but may move
  // the storage), freely once a rebuild has replaced it (then nothing
  // changes it), whether or not the index still exists.
  std::shared_ptr<WriterFirstMutex> graph_mu_holder_ = std::make_shared<WriterFirstMutex>();
  WriterFirstMutex& graph_mu_ = *graph_mu_holder_;
  std::shared_ptr<annforge::LabeledIndex> graph_;
  // One code per graph node, for the passes of a scan (under graph_mu_).
  // Held like the graph: a scan bounds nodes from the codes of the graph it
  // began on, which a rebuild replaces together with the graph.
  std::shared_ptr<annforge::Int8Codes> codes_ = std::make_shared<annforge::Int8Codes>();
  // Code bytes read by scans, shared with them: a scan may outlive the index.
  std::shared_ptr<std::atomic<uint64_t>> code_bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
  // Centroid buckets of every graph node, or empty (under graph_mu_). When
  // not empty they hold as many nodes as the graph: upsert appends to both.
  VectorBuckets buckets_;
  // Graph size when buckets_ were trained (under graph_mu_).
  size_t buckets_trained_at_ = 0;
  // The thread training buckets; started and joined by the maintainer
  // thread (maybe_train_buckets), joined by the destructor. training_ is
  // true while it runs; stop_training_ asks it to give up.
  std::thread trainer_;
  // The threads of batch inserts and rebuilds, one per processor this
  // process may run on; owned by the index and joined when it goes (used
  // by the maintainer thread only).
  std::unique_ptr<common::WorkerPool> workers_;
  std::atomic<bool> training_{false};
  std::atomic<bool> stop_training_{false};
  // Per graph node, the KOID its label names (all zeros where it did not
  // parse), held like the codes: a scan reads the KOIDs of the graph it
  // began on without parsing labels; a rebuild replaces them.
  std::shared_ptr<std::vector<model::KOID>> node_koids_ = std::make_shared<std::vector<model::KOID>>();
  // Per graph node, its label's model id, or kNoModel when the label did
  // not parse: what a scan's first pass reads of a label (under graph_mu_).
  static constexpr uint32_t kNoModel = UINT32_MAX;
  std::vector<uint32_t> node_models_;
  // The model names that labels carry, by id (under graph_mu_).
  std::vector<std::string> model_names_;
  std::map<std::string, uint32_t, std::less<>> model_ids_;

  // The marks and heaps of searches that are not running, reused so that a
  // search allocates nothing once they have grown (under pool_mu_; a
  // context taken from the pool belongs to its search alone).
  mutable std::mutex pool_mu_;
  mutable std::vector<std::unique_ptr<annforge::SearchContext>> pool_;

  mutable WriterFirstMutex entries_mu_;
  Entries entries_;
  // Per graph node: 1 when it is the current node of an entry.
  std::vector<uint8_t> live_;

  mutable WriterFirstMutex tomb_mu_;
  std::set<model::KOID> tombstones_;
  // Per tombstoned KOID, the current nodes its removal left behind: they
  // become superseded nodes when the KOID is upserted again.
  std::map<model::KOID, uint64_t> removed_nodes_;
  // Per KOID, its nodes that stopped being current since the last rebuild
  // (under entries_mu_). An upsert whose vector one of them already holds
  // under the same model makes it current again instead of adding a node,
  // so a replayed or retried run of upserts that changes an object back and
  // forth (x then y, or remove then x) does not grow the graph.
  std::map<model::KOID, std::vector<uint32_t>> retired_;
  // KOIDs whose entry holds a vector that a later upsert of another length
  // could not replace (under entries_mu_); kept across checkpoints.
  std::set<model::KOID> stale_;
  // How many KOIDs have entries under more than one model, which only a
  // load can give (under entries_mu_).
  uint64_t several_models_ = 0;
  // A load found KOIDs both tombstoned and live, which upsert and remove
  // never leave: scans then test each node's KOID against the tombstones,
  // as searches always do (under tomb_mu_; cleared by a rebuild).
  bool tombstoned_live_ = false;
  // A node was made current again since the graph was built or loaded, so
  // an entry's current node may no longer be the last node with its label,
  // which is how a load finds it (under graph_mu_).
  bool revived_ = false;
};

}  // namespace zelkor::index
