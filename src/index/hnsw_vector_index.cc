#include "index/hnsw_vector_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "common/worker_pool.h"
#include "index/vector_scan.h"
#include "model/scoring.h"

namespace zelkor::index {

namespace {

// Higher first; NaN below every number so that the order stays total.
bool better(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
WriterFirstMutex::~WriterFirstMutex() { pthread_rwlock_destroy(&rw_); }
void WriterFirstMutex::lock() { pthread_rwlock_wrlock(&rw_); }
void WriterFirstMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void WriterFirstMutex::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void WriterFirstMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

annforge::HnswParams build_params(uint64_t capacity) {
  annforge::HnswParams p;
  p.m = 16;
  p.m0 = std::nullopt;
  p.ef_construction = 200;
  p.capacity = capacity;
  p.heuristic = true;
  p.extend_candidates = false;
  // Topping every new node's list up with the candidates the heuristic
  // rejected, while overfull lists are cut back to their nearest links,
  // lets each cluster of similar vectors crowd out every link leaving it:
  // on clustered data layer 0 falls apart into islands and a search for
  // every hit finds only the island it lands in (1,000 of 100,000 nodes).
  p.keep_pruned = false;
  p.prune_strategy = 0;
  return p;
}

annforge::LabeledIndex build_index(uint64_t capacity) { return annforge::LabeledIndex(build_params(capacity)); }

class HnswVectorIndex::PooledContext {
 public:
  explicit PooledContext(const HnswVectorIndex& owner) : owner_(owner), ctx_(owner.take_context()) {}
  ~PooledContext() { owner_.give_back(std::move(ctx_)); }
  PooledContext(const PooledContext&) = delete;
  PooledContext& operator=(const PooledContext&) = delete;
  annforge::SearchContext& operator*() const { return *ctx_; }

 private:
  const HnswVectorIndex& owner_;
  std::unique_ptr<annforge::SearchContext> ctx_;
};

std::unique_ptr<annforge::SearchContext> HnswVectorIndex::take_context() const {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      auto ctx = std::move(pool_.back());
      pool_.pop_back();
      return ctx;
    }
  }
  // The marks grow to the graph's size on first use.
  return std::make_unique<annforge::SearchContext>(0, 0);
}

void HnswVectorIndex::give_back(std::unique_ptr<annforge::SearchContext> ctx) const {
  std::lock_guard lock(pool_mu_);
  pool_.push_back(std::move(ctx));
}

namespace {
// What an index handed no tuning reads: what production runs.
const SearchTuning kDefaultTuning{};
}  // namespace

HnswVectorIndex::HnswVectorIndex(const SearchTuning* tuning)
    : tuning_(tuning != nullptr ? tuning : &kDefaultTuning),
      graph_(std::make_shared<annforge::LabeledIndex>(build_index(kDefaultCapacity))) {}

void HnswVectorIndex::use_tuning(std::shared_ptr<const SearchTuning> tuning) {
  if (!tuning) return;
  tuning_ = tuning.get();
  tuning_owner_ = std::move(tuning);
}

HnswVectorIndex::~HnswVectorIndex() {
  stop_training_.store(true);
  if (trainer_.joinable()) trainer_.join();
}

bool HnswVectorIndex::has_buckets() const {
  std::shared_lock lock(graph_mu_);
  return !buckets_.empty() && buckets_.size() == graph_->size();
}

void HnswVectorIndex::settle_buckets() {
  if (trainer_.joinable()) trainer_.join();
}

void HnswVectorIndex::maybe_train_buckets() {
  if (training_.load()) return;
  if (trainer_.joinable()) trainer_.join();
  std::shared_ptr<const annforge::LabeledIndex> graph;
  {
    std::shared_lock lock(graph_mu_);
    const size_t size = graph_->size();
    if (size < std::max<size_t>(1, tuning_->buckets_from)) return;
    if (!buckets_.empty() && size < 2 * buckets_trained_at_) return;
    graph = graph_;
  }
  const size_t dim = static_cast<size_t>(dim_.load());
  if (dim == 0) return;
  training_.store(true);
  try {
    trainer_ = std::thread([this, graph = std::move(graph), dim]() mutable {
      train_buckets(std::move(graph), dim);
      training_.store(false);
    });
  } catch (const std::system_error&) {
    training_.store(false);  // scans go on with the codes alone
  }
}

void HnswVectorIndex::train_buckets(std::shared_ptr<const annforge::LabeledIndex> graph, size_t dim) {
  // About √n centroids, each trained on some 32 sample vectors: enough to
  // follow clusters, cheap to measure a query against.
  constexpr size_t kSamplePerBucket = 32;
  constexpr size_t kShare = 1024;  // nodes assigned per hold of the lock
  std::vector<float> sample;
  size_t count = 0;
  {
    std::shared_lock lock(graph_mu_);
    if (graph_ != graph) return;
    const size_t n = graph->size();
    count = std::clamp<size_t>(static_cast<size_t>(std::sqrt(static_cast<double>(n))), 8, 1024);
    const size_t rows = std::min(n, count * kSamplePerBucket);
    sample.reserve(rows * dim);
    for (size_t r = 0; r < rows; ++r) {
      const auto v = graph->graph().vector(r * n / rows);
      if (v.size() == dim) sample.insert(sample.end(), v.begin(), v.end());
    }
  }
  VectorBuckets next = VectorBuckets::train(dim, sample, count);
  if (next.empty()) return;
  for (;;) {
    std::shared_lock lock(graph_mu_);
    if (graph_ != graph || stop_training_.load()) return;
    const size_t size = graph->size();
    if (next.size() + kShare >= size) break;
    for (size_t end = next.size() + kShare; next.size() < end;) next.append(graph->graph().vector(next.size()));
  }
  std::lock_guard lock(graph_mu_);
  if (graph_ != graph) return;
  while (next.size() < graph->size()) next.append(graph->graph().vector(next.size()));
  buckets_ = std::move(next);
  buckets_trained_at_ = graph->size();
}

uint64_t HnswVectorIndex::graph_size() const {
  std::shared_lock lock(graph_mu_);
  return graph_->size();
}

uint32_t HnswVectorIndex::model_id(std::string_view model) {
  auto it = model_ids_.find(model);
  if (it != model_ids_.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(model_names_.size());
  model_names_.emplace_back(model);
  model_ids_.emplace(std::string(model), id);
  return id;
}

HnswVectorIndex::NodeLabel HnswVectorIndex::parse_label(std::string_view label) {
  NodeLabel out;
  const size_t colon = label.rfind(':');
  if (colon == std::string_view::npos) return out;
  auto koid = model::KOID::from_hex(label.substr(colon + 1));
  if (!koid || *koid == model::KOID{}) return out;
  out.koid = *koid;
  out.model = model_id(label.substr(0, colon));
  out.valid = true;
  return out;
}

void HnswVectorIndex::add_node_label(const NodeLabel& label) {
  node_models_.push_back(label.valid ? label.model : kNoModel);
  node_koids_->push_back(label.valid ? label.koid : model::KOID{});
}

void HnswVectorIndex::set_live(uint32_t node, bool live) {
  if (node >= live_.size()) live_.resize(static_cast<size_t>(node) + 1, 0);
  live_[node] = live ? 1 : 0;
}

double HnswVectorIndex::dead_ratio() const {
  const uint64_t physical = physical_.load();
  if (physical == 0) return 0.0;
  uint64_t tombstones;
  {
    std::shared_lock lock(tomb_mu_);
    tombstones = tombstones_.size();
  }
  return static_cast<double>(tombstones + superseded_.load()) / static_cast<double>(physical);
}

void HnswVectorIndex::mark_stale(const model::KOID& koid) {
  std::unique_lock lock(entries_mu_);
  auto it = entries_.lower_bound(std::pair<model::KOID, std::string_view>{koid, std::string_view()});
  if (it != entries_.end() && it->first.first == koid) stale_.insert(koid);
}

void HnswVectorIndex::note_dead_ratio() {
  if (dead_ratio() > kRebuildRatio) pending_.store(true);
}

HnswVectorIndex::UpsertPlan HnswVectorIndex::plan_upsert(const model::KOID& koid, std::string_view model,
                                                         std::span<const float> vector) {
  uint64_t dim = dim_.load();
  if (dim == 0) {
    // An empty vector has no place in the graph and fixes nothing.
    if (vector.empty()) return {};
    dim_.store(vector.size());
  } else if (vector.size() != dim) {
    wrong_dimension_.fetch_add(1);
    mark_stale(koid);
    return {};
  }
  const std::pair<model::KOID, std::string_view> key{koid, model};

  uint32_t current = kNoNode;
  std::vector<uint32_t> retired;
  {
    std::shared_lock lock(entries_mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) current = it->second.node;
    auto r = retired_.find(koid);
    if (r != retired_.end()) retired = r->second;
  }

  // Re-applying the vector an entry already has adds nothing to the graph,
  // and a vector that an earlier node of the entry holds revives that node.
  std::shared_lock lock(graph_mu_);
  if (current != kNoNode && current < graph_->size() && same_bits(graph_->graph().vector(current), vector))
    return {UpsertPlan::Kind::kUnchanged, current};
  for (uint32_t old : retired) {
    if (old >= graph_->size() || old >= node_models_.size()) continue;
    const NodeLabel label = node_label(old);
    if (!label.valid || label.koid != koid || model_names_[label.model] != model) continue;
    if (!same_bits(graph_->graph().vector(old), vector)) continue;
    return {UpsertPlan::Kind::kRevive, old};
  }
  return {UpsertPlan::Kind::kInsert, kNoNode};
}

void HnswVectorIndex::note_new_node(const model::KOID& koid, std::string_view model, std::span<const float> vector) {
  add_node_label(NodeLabel{koid, model_id(model), koid != model::KOID{}});
  if (codes_->size() == 0 && codes_->dim() != vector.size())
    codes_ = std::make_shared<annforge::Int8Codes>(vector.size());
  codes_->append(vector);
  if (!buckets_.empty()) buckets_.append(vector);
}

bool HnswVectorIndex::insert_node(const model::KOID& koid, std::string_view model, std::span<const float> vector,
                                  UpsertPlan& plan) {
  std::lock_guard lock(graph_mu_);
  if (plan.kind == UpsertPlan::Kind::kRevive) {
    revived_ = true;
    return true;
  }
  auto inserted = graph_->insert(vector, fmt::format("{}:{}", model, koid.to_hex()));
  if (!inserted) {
    // Only a graph of another dimension refuses; treat it as the upsert
    // of a wrong length.
    wrong_dimension_.fetch_add(1);
    mark_stale(koid);  // graph_mu_ before entries_mu_, as everywhere
    plan.kind = UpsertPlan::Kind::kDropped;
    return false;
  }
  plan.node = static_cast<uint32_t>(*inserted);
  note_new_node(koid, model, vector);
  return true;
}

void HnswVectorIndex::upsert(const model::KOID& koid, std::string_view model, std::span<const float> vector) {
  as_loaded_.store(false);
  UpsertPlan plan = plan_upsert(koid, model, vector);
  if (plan.kind == UpsertPlan::Kind::kDropped) return;
  if (plan.kind != UpsertPlan::Kind::kUnchanged && !insert_node(koid, model, vector, plan)) return;
  record_upsert(koid, model, plan);
}

void HnswVectorIndex::record_upsert(const model::KOID& koid, std::string_view model, const UpsertPlan& plan) {
  const std::pair<model::KOID, std::string_view> key{koid, model};
  const bool unchanged = plan.kind == UpsertPlan::Kind::kUnchanged;
  const bool revived = plan.kind == UpsertPlan::Kind::kRevive;
  const uint32_t node = plan.node;
  {
    // The entry and the tombstone change together, so that a reader holding
    // both locks never sees a tombstoned KOID with a live entry.
    std::unique_lock tomb_lock(tomb_mu_);
    std::unique_lock lock(entries_mu_);
    tombstones_.erase(koid);
    auto retire = [&](uint32_t old) {
      set_live(old, false);
      superseded_.fetch_add(1);
      retired_[koid].push_back(old);
    };
    // The nodes that a removal of this KOID left behind are no longer
    // covered by its tombstone.
    auto removed = removed_nodes_.find(koid);
    if (removed != removed_nodes_.end()) {
      superseded_.fetch_add(removed->second);
      removed_nodes_.erase(removed);
    }
    auto it = entries_.find(key);
    const bool existed = it != entries_.end();
    if (!existed) it = entries_.emplace(Key{koid, std::string(model)}, Entry{}).first;
    stale_.erase(koid);
    if (!unchanged) {
      // The entry's earlier vector stops counting in searches.
      if (it->second.node != kNoNode) retire(it->second.node);
      it->second.node = node;
      set_live(node, true);
      if (revived) {
        auto r = retired_.find(koid);
        std::erase(r->second, node);
        if (r->second.empty()) retired_.erase(r);
        superseded_.fetch_sub(1);
      } else {
        physical_.fetch_add(1);
      }
    }
    // An object has one embedding: its vectors under other models are
    // superseded as well.
    auto other = entries_.lower_bound(std::pair<model::KOID, std::string_view>{koid, std::string_view()});
    uint64_t others = 0;
    while (other != entries_.end() && other->first.first == koid) {
      if (other == it) {
        ++other;
        continue;
      }
      if (other->second.node != kNoNode) retire(other->second.node);
      other = entries_.erase(other);
      ++others;
    }
    if (others + (existed ? 1 : 0) > 1) --several_models_;
  }

  note_dead_ratio();
}

common::WorkerPool* HnswVectorIndex::workers() {
  if (!workers_) workers_ = std::make_unique<common::WorkerPool>(common::affinity_cpus());
  return workers_.get();
}

void HnswVectorIndex::insert_planned(std::span<const VectorChange> changes, std::span<UpsertPlan> plans) {
  std::vector<size_t> fresh;  // the changes that need a new node, in order
  for (size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].kind == UpsertPlan::Kind::kInsert) fresh.push_back(i);
  }
  if (fresh.size() < kBatchFrom) {
    // A light load builds the graph one insert after the other, as a
    // single upsert does.
    for (size_t i = 0; i < plans.size(); ++i) {
      const bool to_graph = plans[i].kind == UpsertPlan::Kind::kInsert || plans[i].kind == UpsertPlan::Kind::kRevive;
      if (to_graph) insert_node(changes[i].koid, changes[i].model, changes[i].vector, plans[i]);
    }
    return;
  }
  std::vector<std::span<const float>> vectors;
  std::vector<std::string> labels;
  for (size_t i : fresh) {
    vectors.emplace_back(changes[i].vector);
    labels.push_back(fmt::format("{}:{}", changes[i].model, changes[i].koid.to_hex()));
  }
  common::WorkerPool* pool = workers();
  // The searches only read the graph, so searches of callers go on beside
  // them; only this thread changes the graph, so it is still as they saw
  // it when it is locked to link the new nodes.
  annforge::Result<annforge::HnswBatch> batch = [&] {
    std::shared_lock lock(graph_mu_);
    return graph_->graph().prepare_batch(vectors, pool);
  }();
  if (!batch) {
    // Only a graph of another dimension refuses; each vector then meets
    // its refusal alone.
    for (size_t i = 0; i < plans.size(); ++i) {
      const bool to_graph = plans[i].kind == UpsertPlan::Kind::kInsert || plans[i].kind == UpsertPlan::Kind::kRevive;
      if (to_graph) insert_node(changes[i].koid, changes[i].model, changes[i].vector, plans[i]);
    }
    return;
  }
  std::lock_guard lock(graph_mu_);
  for (const UpsertPlan& plan : plans) {
    if (plan.kind == UpsertPlan::Kind::kRevive) revived_ = true;
  }
  const uint64_t first = graph_->commit_batch(*batch, std::move(labels), pool);
  for (size_t k = 0; k < fresh.size(); ++k) {
    const size_t i = fresh[k];
    plans[i].node = static_cast<uint32_t>(first + k);
    note_new_node(changes[i].koid, changes[i].model, changes[i].vector);
  }
}

void HnswVectorIndex::apply(std::span<const VectorChange> changes) {
  as_loaded_.store(false);
  for (size_t at = 0; at < changes.size();) {
    // A run of changes of distinct objects: none depends on another, so
    // the graph takes the run's new nodes together, and then the entries
    // change one change after the other, in order. A second change of an
    // object starts the next run, so that it sees the first.
    std::set<model::KOID> koids;
    std::vector<UpsertPlan> plans;
    size_t end = at;
    size_t fresh = 0;
    for (; end < changes.size() && fresh < kBatchChunk; ++end) {
      const VectorChange& c = changes[end];
      if (!koids.insert(c.koid).second) break;
      plans.push_back(c.remove ? UpsertPlan{} : plan_upsert(c.koid, c.model, c.vector));
      if (plans.back().kind == UpsertPlan::Kind::kInsert) ++fresh;
    }
    const auto run = changes.subspan(at, end - at);
    insert_planned(run, plans);
    for (size_t i = 0; i < run.size(); ++i) {
      if (run[i].remove) {
        remove(run[i].koid);
      } else if (plans[i].kind != UpsertPlan::Kind::kDropped) {
        record_upsert(run[i].koid, run[i].model, plans[i]);
      }
    }
    at = end;
  }
}

void HnswVectorIndex::remove(const model::KOID& koid) {
  as_loaded_.store(false);
  {
    // Tombstone and entries change together (see upsert).
    std::unique_lock tomb_lock(tomb_mu_);
    std::unique_lock lock(entries_mu_);
    const bool fresh = tombstones_.insert(koid).second;
    uint64_t dropped = 0;
    // The tombstone now covers the object's earlier nodes as well, as it
    // does for the nodes of a loaded graph, so that the dead share reads the
    // same before a checkpoint and after its load.
    if (auto r = retired_.find(koid); fresh && r != retired_.end()) {
      superseded_.fetch_sub(r->second.size());
      dropped += r->second.size();
    }
    auto it = entries_.lower_bound(std::pair<model::KOID, std::string_view>{koid, std::string_view()});
    uint64_t erased = 0;
    while (it != entries_.end() && it->first.first == koid) {
      if (it->second.node != kNoNode) {
        set_live(it->second.node, false);
        retired_[koid].push_back(it->second.node);
        ++dropped;
      }
      it = entries_.erase(it);
      ++erased;
    }
    if (erased > 1) --several_models_;
    stale_.erase(koid);
    if (dropped) removed_nodes_[koid] += dropped;
  }
  note_dead_ratio();
}

std::vector<VectorHit> HnswVectorIndex::search(std::span<const float> query, size_t k,
                                               std::optional<std::string_view> model) const {
  const uint64_t dim = dim_.load();
  if (k == 0 || dim == 0 || query.size() != dim) return {};

  std::shared_lock graph_lock(graph_mu_);
  const uint64_t k4 = k > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max() : 4 * k;
  const uint64_t fetch = std::min(std::max(physical_.load(), capacity_), k4);
  const size_t ef = static_cast<size_t>(std::max<uint64_t>(fetch, 20));
  const uint64_t wanted = std::max<uint64_t>(fetch, 1);

  const annforge::Hnsw& graph = graph_->graph();
  PooledContext ctx(*this);
  auto hits = graph.search(annforge::Query::of(query), ef, *ctx);
  hits = hits.first(static_cast<size_t>(std::min<uint64_t>(wanted, hits.size())));

  const std::optional<uint32_t> wanted_model = wanted_model_id(model);
  std::shared_lock tomb_lock(tomb_mu_);
  std::shared_lock entries_lock(entries_mu_);
  std::vector<VectorHit> scored;
  std::vector<const float*> vectors;
  scored.reserve(hits.size());
  vectors.reserve(hits.size());
  for (const annforge::DistId& hit : hits) {
    // Only the current node of a live entry counts.
    if (hit.id >= live_.size() || !live_[hit.id] || hit.id >= node_models_.size()) continue;
    const NodeLabel label = node_label(hit.id);
    if (!label.valid) continue;
    if (!tombstones_.empty() && tombstones_.contains(label.koid)) continue;
    if (wanted_model && label.model != *wanted_model) continue;
    scored.push_back(VectorHit{label.koid, 0.0f});
    vectors.push_back(graph.vector(hit.id).data());
  }
  // The walk steers by its own distance; the score is the one cosine every
  // search reports, so that modes and paths agree to the bit.
  std::vector<float> similarity(scored.size());
  model::cosines(query, vectors, similarity);
  for (size_t i = 0; i < scored.size(); ++i) scored[i].similarity = similarity[i];

  // One score per KOID, the best of its hits.
  std::sort(scored.begin(), scored.end(), [](const VectorHit& a, const VectorHit& b) {
    if (a.koid != b.koid) return a.koid < b.koid;
    return better(a.similarity, b.similarity);
  });
  scored.erase(std::unique(scored.begin(), scored.end(),
                           [](const VectorHit& a, const VectorHit& b) { return a.koid == b.koid; }),
               scored.end());
  std::sort(scored.begin(), scored.end(), [](const VectorHit& a, const VectorHit& b) {
    if (better(a.similarity, b.similarity)) return true;
    if (better(b.similarity, a.similarity)) return false;
    return a.koid < b.koid;
  });
  if (scored.size() > k) scored.resize(k);
  return scored;
}

std::optional<uint32_t> HnswVectorIndex::wanted_model_id(std::optional<std::string_view> model) const {
  if (!model) return std::nullopt;
  auto it = model_ids_.find(*model);
  return it == model_ids_.end() ? UINT32_MAX : it->second;
}

uint64_t HnswVectorIndex::len() const {
  std::shared_lock lock(entries_mu_);
  return entries_.size();
}

std::optional<VectorHealth> HnswVectorIndex::health() const {
  VectorHealth h;
  {
    std::shared_lock lock(entries_mu_);
    h.live_entries = entries_.size();
  }
  {
    std::shared_lock lock(tomb_mu_);
    h.tombstones = tombstones_.size();
  }
  h.physical = physical_.load();
  h.dead_ratio = h.physical == 0 ? 0.0
                                 : static_cast<double>(h.tombstones + superseded_.load()) /
                                       static_cast<double>(h.physical);
  h.dim = dim_.load();
  h.capacity = capacity_;
  h.wrong_dimension = wrong_dimension_.load();
  return h;
}

bool HnswVectorIndex::maybe_rebuild() {
  maybe_train_buckets();
  if (!pending_.exchange(false)) return false;
  as_loaded_.store(false);
  if (dead_ratio() <= kRebuildRatio) return false;

  // Each live entry's label and current node. The new graph reads the
  // vectors from the old one rather than from copies, which would hold
  // every live vector a third time (old graph, copies, new graph) while it
  // is built: only this thread changes the graph, so the old one stays as
  // it is until it is replaced below.
  std::vector<std::pair<std::string, uint32_t>> items;
  std::shared_ptr<const annforge::LabeledIndex> old;
  {
    std::shared_lock graph_lock(graph_mu_);
    std::shared_lock lock(entries_mu_);
    old = graph_;
    items.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) {
      // A loaded entry that no node held has no vector until it is
      // upserted again.
      if (entry.node == kNoNode || entry.node >= graph_->size()) {
        pending_.store(true);
        return false;
      }
      items.emplace_back(fmt::format("{}:{}", key.second, key.first.to_hex()), entry.node);
    }
  }

  auto fresh = std::make_shared<annforge::LabeledIndex>(build_index(capacity_));
  auto fresh_codes = std::make_shared<annforge::Int8Codes>(dim_.load());
  // Every entry's vector has the index's dimension: no insert is refused.
  if (items.size() < kBatchFrom) {
    for (auto& [label, node] : items) (void)fresh->insert(old->graph().vector(node), std::move(label));
  } else {
    common::WorkerPool* pool = workers();
    for (size_t at = 0; at < items.size(); at += kBatchChunk) {
      std::vector<std::span<const float>> vectors;
      std::vector<std::string> labels;
      for (size_t i = at; i < std::min(items.size(), at + kBatchChunk); ++i) {
        vectors.push_back(old->graph().vector(items[i].second));
        labels.push_back(std::move(items[i].first));
      }
      (void)fresh->insert_batch(vectors, std::move(labels), pool);
    }
  }
  for (const auto& item : items) fresh_codes->append(old->graph().vector(item.second));
  old.reset();

  {
    std::lock_guard graph_lock(graph_mu_);
    graph_.swap(fresh);
    codes_ = std::move(fresh_codes);
    buckets_ = VectorBuckets();  // the nodes are numbered anew
    buckets_trained_at_ = 0;
    revived_ = false;
    node_models_.clear();
    node_koids_ = std::make_shared<std::vector<model::KOID>>();
    for (const std::string& label : graph_->labels()) add_node_label(parse_label(label));
    std::unique_lock entries_lock(entries_mu_);
    // Nodes were made in map order, one per entry.
    live_.assign(items.size(), 1);
    uint32_t node = 0;
    for (auto& [key, entry] : entries_) entry.node = node < items.size() ? node++ : kNoNode;
    removed_nodes_.clear();
    retired_.clear();
  }
  physical_.store(items.size());
  superseded_.store(0);
  {
    std::unique_lock lock(tomb_mu_);
    tombstones_.clear();
    tombstoned_live_ = false;
  }
  maybe_train_buckets();
  return true;
}

}  // namespace zelkor::index
