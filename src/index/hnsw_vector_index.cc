#include "index/hnsw_vector_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "index/vector_scan.h"

namespace zelkor::index {

namespace {

// Higher first; NaN below every number so that the order stays total.
bool better(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// Threads that measure `count` nodes together: one below
// scan_parallel_from nodes, where starting threads costs more than it saves;
// then one per half of that, at most kMaxScanThreads, and no more than the
// machine has.
size_t scan_threads(size_t count) {
  constexpr size_t kMaxScanThreads = 4;
  const size_t from = std::max<size_t>(2, scan_parallel_from.load(std::memory_order_relaxed));
  if (count < from) return 1;
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::min({count / (from / 2), kMaxScanThreads, cores});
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

HnswVectorIndex::HnswVectorIndex()
    : graph_(std::make_shared<annforge::LabeledIndex>(build_index(kDefaultCapacity))) {}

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

void HnswVectorIndex::upsert(const model::KOID& koid, std::string_view model, std::span<const float> vector) {
  uint64_t dim = dim_.load();
  if (dim == 0) {
    // An empty vector has no place in the graph and fixes nothing.
    if (vector.empty()) return;
    dim_.store(vector.size());
  } else if (vector.size() != dim) {
    wrong_dimension_.fetch_add(1);
    mark_stale(koid);
    return;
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
  bool unchanged = false;
  uint32_t node = kNoNode;
  bool revived = false;
  {
    std::lock_guard lock(graph_mu_);
    if (current != kNoNode && current < graph_->size())
      unchanged = same_bits(graph_->graph().vector(current), vector);
    if (!unchanged) {
      for (uint32_t old : retired) {
        if (old >= graph_->size() || old >= node_labels_.size()) continue;
        const NodeLabel& label = node_labels_[old];
        if (!label.valid || label.koid != koid || model_names_[label.model] != model) continue;
        if (!same_bits(graph_->graph().vector(old), vector)) continue;
        node = old;
        revived = true;
        revived_ = true;
        break;
      }
    }
    if (!unchanged && !revived) {
      auto inserted = graph_->insert(vector, fmt::format("{}:{}", model, koid.to_hex()));
      if (!inserted) {
        // Only a graph of another dimension refuses; treat it as the upsert
        // of a wrong length.
        wrong_dimension_.fetch_add(1);
        mark_stale(koid);  // graph_mu_ before entries_mu_, as everywhere
        return;
      }
      node = static_cast<uint32_t>(*inserted);
      node_labels_.push_back(NodeLabel{koid, model_id(model), koid != model::KOID{}});
      if (codes_.size() == 0 && codes_.dim() != vector.size()) codes_ = annforge::Int8Codes(vector.size());
      codes_.append(vector);
    }
  }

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

void HnswVectorIndex::remove(const model::KOID& koid) {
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

  // A model filter names a model id; one that no node carries matches none.
  std::optional<uint32_t> wanted_model;
  if (model) {
    auto it = model_ids_.find(*model);
    wanted_model = it == model_ids_.end() ? UINT32_MAX : it->second;
  }

  std::shared_lock tomb_lock(tomb_mu_);
  std::shared_lock entries_lock(entries_mu_);
  std::vector<VectorHit> scored;
  scored.reserve(hits.size());
  for (const annforge::DistId& hit : hits) {
    // Only the current node of a live entry counts.
    if (hit.id >= live_.size() || !live_[hit.id] || hit.id >= node_labels_.size()) continue;
    const NodeLabel& label = node_labels_[hit.id];
    if (!label.valid) continue;
    if (!tombstones_.empty() && tombstones_.contains(label.koid)) continue;
    if (wanted_model && label.model != *wanted_model) continue;
    scored.push_back(VectorHit{label.koid, 1.0f - hit.distance});
  }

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

namespace {

// A node whose exact similarity is not known yet, and a bound above it.
struct Pending {
  float bound;
  uint32_t node;
};

// The KOID a node's label names; the scan only takes nodes whose label
// parsed when the node was made.
model::KOID label_koid(std::string_view label) {
  auto koid = model::KOID::from_hex(label.substr(label.rfind(':') + 1));
  return koid ? *koid : model::KOID{};
}

// Hands out the hits of one scan best first. Hits are measured exactly in
// batches, best bound first; a measured hit goes out once no node still
// unmeasured could come before it: its similarity is a number and above the
// greatest bound left (an equal bound might hide an equal similarity with a
// lower KOID, so that node is measured first).
class HnswScan final : public VectorScan {
 public:
  HnswScan(std::shared_ptr<WriterFirstMutex> graph_mu, std::shared_ptr<const annforge::LabeledIndex> graph,
           std::span<const float> query, std::vector<Pending> pending, float error_bound)
      : graph_mu_(std::move(graph_mu)),
        graph_(std::move(graph)),
        query_(query.begin(), query.end()),
        q_(annforge::Query::of(query_)),
        pending_(std::move(pending)),
        error_bound_(error_bound) {}

  // Measures batches until the best hit can go out or every node is
  // measured. REQUIRES: graph_mu_ held (shared) when graph_ is the index's
  // current graph.
  void settle_locked() {
    while (!ready() && done_ < pending_.size()) measure_batch();
  }

  std::optional<VectorHit> next() override {
    if (!ready() && done_ < pending_.size()) {
      std::shared_lock lock(*graph_mu_);
      settle_locked();
    }
    if (hits_.empty()) return std::nullopt;
    std::pop_heap(hits_.begin(), hits_.end(), worse);
    const VectorHit hit = hits_.back();
    hits_.pop_back();
    return hit;
  }

  float error_bound() const override { return error_bound_; }

 private:
  static bool worse(const VectorHit& a, const VectorHit& b) { return vector_hit_before(b, a); }

  bool ready() const {
    if (hits_.empty()) return false;
    if (done_ == pending_.size()) return true;
    const float best = hits_.front().similarity;
    return !std::isnan(best) && best > rest_bound_;
  }

  void measure_batch() {
    const size_t left = pending_.size() - done_;
    const size_t take = std::min(batch_, left);
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(done_);
    const auto last = first + static_cast<std::ptrdiff_t>(take);
    auto higher = [](const Pending& a, const Pending& b) { return a.bound > b.bound; };
    if (take < left) {
      // Puts the greatest bound of the rest at `last`, every other one after it.
      std::nth_element(first, last, pending_.end(), higher);
      rest_bound_ = last->bound;
    } else {
      rest_bound_ = -std::numeric_limits<float>::infinity();
    }
    const annforge::Hnsw& graph = graph_->graph();
    for (auto it = first; it != last; ++it) {
      hits_.push_back(VectorHit{label_koid(graph_->label(it->node)), 1.0f - graph.distance_to(q_, it->node)});
      std::push_heap(hits_.begin(), hits_.end(), worse);
    }
    done_ += take;
    batch_ = std::min<size_t>(batch_ * 2, size_t{1} << 20);
  }

  std::shared_ptr<WriterFirstMutex> graph_mu_;
  std::shared_ptr<const annforge::LabeledIndex> graph_;
  std::vector<float> query_;
  annforge::Query q_;            // points into query_
  std::vector<Pending> pending_;  // [0, done_) measured
  size_t done_ = 0;
  float rest_bound_ = std::numeric_limits<float>::infinity();  // the greatest bound in [done_, end)
  size_t batch_ = 32;
  std::vector<VectorHit> hits_;  // measured, not handed out; a heap, best at the front
  float error_bound_;
};

// A float at or above x, without a branch: x moved away from zero by 2^-22
// of itself (more than the 2^-24 that rounding to nearest may take back) and
// by 2^-120 (more than any rounding of a tiny value).
float float_above(double x) { return static_cast<float>(x + std::fabs(x) * 0x1p-22 + 0x1p-120); }

}  // namespace

std::unique_ptr<VectorScan> HnswVectorIndex::scan(std::span<const float> query,
                                                  std::optional<std::string_view> model) const {
  const uint64_t dim = dim_.load();
  if (dim == 0 || query.size() != dim) return nullptr;

  std::shared_lock graph_lock(graph_mu_);
  std::optional<uint32_t> wanted_model;
  if (model) {
    auto it = model_ids_.find(*model);
    wanted_model = it == model_ids_.end() ? UINT32_MAX : it->second;
  }
  std::shared_lock tomb_lock(tomb_mu_);
  std::shared_lock entries_lock(entries_mu_);
  if (several_models_ > 0 || !stale_.empty()) return nullptr;

  const annforge::Hnsw& graph = graph_->graph();
  const size_t nodes = std::min({static_cast<size_t>(graph.size()), live_.size(), node_labels_.size()});
  const bool test_tombstones = tombstoned_live_ && !tombstones_.empty();
  // First pass, over the nodes a search would count if it reached them (the
  // current node of a live entry, of the wanted model): a bound above each
  // one's similarity from its code, or +inf where the code bounds nothing
  // (such nodes are measured first). The code bounds the exact cosine; the
  // similarity a search computes lies within similarity_error_bound of it.
  const bool coded = codes_.size() == graph.size() && codes_.dim() == dim;
  const annforge::Int8Codes::Query cq = coded ? codes_.code_query(query) : annforge::Int8Codes::Query{};
  const double slack = similarity_error_bound(static_cast<size_t>(dim)) + 1e-6;
  auto first_pass = [&](size_t from, size_t to, std::vector<Pending>& out) {
    bool in_range = true;
    for (size_t id = from; id < to; ++id) {
      if (!live_[id]) continue;
      const NodeLabel& label = node_labels_[id];
      if (!label.valid) continue;
      if (wanted_model && label.model != *wanted_model) continue;
      if (test_tombstones && tombstones_.contains(label.koid)) continue;
      float bound = std::numeric_limits<float>::infinity();
      const auto kind = coded ? codes_.factors(id).kind : annforge::Int8Codes::Kind::kUnbounded;
      if (kind == annforge::Int8Codes::Kind::kBounded) {
        if (cq.bounded) {
          const annforge::Int8Codes::Factors& f = codes_.factors(id);
          const double estimate = cq.scale * static_cast<double>(f.scale) * codes_.dot(cq, id);
          bound = float_above(estimate + cq.residual * f.code + f.residual + slack);
        }
      } else if (kind == annforge::Int8Codes::Kind::kZero) {
        bound = 0.0f;  // measured as exactly 0
      } else {
        in_range &= annforge::distance::norm_in_bound_range(graph.norm(id));
      }
      out.push_back(Pending{bound, static_cast<uint32_t>(id)});
    }
    return in_range;
  };
  bool in_range = annforge::distance::norm_in_bound_range(annforge::Query::of(query).norm);
  const size_t threads = scan_threads(entries_.size());
  const size_t chunk = (nodes + threads - 1) / std::max<size_t>(threads, 1);
  std::vector<std::vector<Pending>> shares(threads);
  std::vector<char> share_in_range(threads, 1);
  for (auto& share : shares) share.reserve(std::min(chunk, entries_.size()));
  std::vector<std::thread> helpers;
  // Share t is nodes [t·chunk, (t+1)·chunk); this thread takes share 0 and
  // every share whose helper could not be started.
  size_t t = 1;
  for (; t < threads; ++t) {
    const size_t from = std::min(t * chunk, nodes), to = std::min(from + chunk, nodes);
    try {
      helpers.emplace_back([&, t, from, to] { share_in_range[t] = first_pass(from, to, shares[t]); });
    } catch (const std::system_error&) {
      break;
    }
  }
  share_in_range[0] = first_pass(0, std::min(chunk, nodes), shares[0]);
  for (size_t rest = t; rest < threads; ++rest) {
    const size_t from = std::min(rest * chunk, nodes);
    share_in_range[rest] = first_pass(from, std::min(from + chunk, nodes), shares[rest]);
  }
  for (auto& h : helpers) h.join();
  for (char ok : share_in_range) in_range &= ok != 0;
  std::vector<Pending> pending = std::move(shares[0]);
  for (size_t i = 1; i < threads; ++i) pending.insert(pending.end(), shares[i].begin(), shares[i].end());
  entries_lock.unlock();
  tomb_lock.unlock();

  const float bound = in_range ? cosine_error_bound(static_cast<size_t>(dim)) : std::numeric_limits<float>::infinity();
  auto out = std::make_unique<HnswScan>(graph_mu_holder_, graph_, query, std::move(pending), bound);
  // The first hits are measured while the graph's lock is still held.
  out->settle_locked();
  return out;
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
  if (!pending_.exchange(false)) return false;
  if (dead_ratio() <= kRebuildRatio) return false;

  std::vector<std::pair<std::string, std::vector<float>>> items;
  {
    std::shared_lock graph_lock(graph_mu_);
    std::shared_lock lock(entries_mu_);
    items.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) {
      // A loaded entry that no node held has no vector until it is
      // upserted again.
      if (entry.node == kNoNode || entry.node >= graph_->size()) {
        pending_.store(true);
        return false;
      }
      const auto vector = graph_->graph().vector(entry.node);
      items.emplace_back(fmt::format("{}:{}", key.second, key.first.to_hex()),
                         std::vector<float>(vector.begin(), vector.end()));
    }
  }

  auto fresh = std::make_shared<annforge::LabeledIndex>(build_index(capacity_));
  annforge::Int8Codes fresh_codes(dim_.load());
  for (auto& [label, vector] : items) {
    // Every entry's vector has the index's dimension.
    (void)fresh->insert(vector, std::move(label));
    fresh_codes.append(vector);
  }

  {
    std::lock_guard graph_lock(graph_mu_);
    graph_.swap(fresh);
    codes_ = std::move(fresh_codes);
    revived_ = false;
    node_labels_.clear();
    for (const std::string& label : graph_->labels()) node_labels_.push_back(parse_label(label));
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
  return true;
}

}  // namespace zelkor::index
