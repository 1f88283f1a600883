#include "annforge/hnsw.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

#include "annforge/simd.h"
#include "common/worker_pool.h"

namespace zelkor::annforge {

// What a layer search reads of the graph, as plain pointers.
struct Hnsw::LayerView {
  static constexpr size_t kMaxList = kMaxDegree + 1;
  const std::byte* records;
  size_t record_stride;
  size_t vector_offset;
  size_t dim;
  const uint32_t* upper;
  size_t strideu;

  const std::byte* record(uint64_t id) const { return records + id * record_stride; }
  const float* vector(uint64_t id) const { return reinterpret_cast<const float*>(record(id) + vector_offset); }
  float norm(uint64_t id) const { return *reinterpret_cast<const float*>(record(id) + kNormOffset); }
  uint32_t level(uint64_t id) const { return *reinterpret_cast<const uint32_t*>(record(id) + kLevelOffset); }
  const uint32_t* links(uint64_t id, size_t layer) const {
    if (layer == 0) return reinterpret_cast<const uint32_t*>(record(id) + kLinksOffset);
    return upper + *reinterpret_cast<const uint64_t*>(record(id) + kUpperOffset) + (layer - 1) * strideu;
  }
};

namespace {
using LayerView = Hnsw::LayerView;

namespace generic {
#define ZK_ANN_KERNEL simd::Generic
#include "annforge/layer_search_body.inc"
#undef ZK_ANN_KERNEL
}  // namespace generic

#if ZK_ANN_X86
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2 {
#define ZK_ANN_KERNEL simd::Avx2
#include "annforge/layer_search_body.inc"
#undef ZK_ANN_KERNEL
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// Sorts ascending by distance (total order), equal distances by id; stable
// so that the order among equals is reproducible.
void sort_by_distance(std::vector<DistId>& v) { std::stable_sort(v.begin(), v.end()); }

// Orders `twins`, copies of node `origin`'s vector, by twin_rank.
void order_twins(std::span<DistId> twins, uint64_t origin) {
  std::sort(twins.begin(), twins.end(), [origin](const DistId& a, const DistId& b) {
    const uint64_t ra = twin_rank(origin, a.id), rb = twin_rank(origin, b.id);
    return ra < rb || (ra == rb && a.id < b.id);
  });
}

bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

bool is_repeat(std::span<const DistId> repeated, uint32_t id) {
  return std::any_of(repeated.begin(), repeated.end(), [id](const DistId& d) { return d.id == id; });
}

// The length of the prefix of `sorted` (ascending by distance) that is
// twins.
size_t twin_prefix(std::span<const DistId> sorted) {
  size_t n = 0;
  while (n < sorted.size() && is_twin(sorted[n].distance)) ++n;
  return n;
}

}  // namespace

uint64_t twin_rank(uint64_t origin, uint64_t id) {
  // splitmix64's finaliser over both ids.
  uint64_t z = (origin << 32 | (origin >> 32)) ^ id;
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Query Query::of(std::span<const float> q) {
  return {q.data(), q.size(), std::sqrt(distance::sum_squares(q.data(), q.size()))};
}

std::optional<std::string> Hnsw::validate_params(const HnswParams& p) {
  if (p.m < 2 || p.m > kMaxDegree) return fmt::format("M must lie in [2, {}], got {}", kMaxDegree, p.m);
  uint64_t m0 = p.m0 ? *p.m0 : 2 * p.m;
  if (m0 < 1 || m0 > kMaxDegree) return fmt::format("M0 must lie in [1, {}], got {}", kMaxDegree, m0);
  if (p.prune_strategy > 1) return fmt::format("unknown prune_strategy byte {}", p.prune_strategy);
  return std::nullopt;
}

namespace {
size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }
}  // namespace

void Hnsw::set_dim(uint64_t dim) {
  dim_ = dim;
  vector_offset_ = round_up(kLinksOffset + 4 * stride0_, kAlign);
  record_stride_ = round_up(vector_offset_ + 4 * static_cast<size_t>(dim), kAlign);
}

void Hnsw::reserve_records(uint64_t count) {
  if (count <= records_capacity_) return;
  if (count > SIZE_MAX / record_stride_) throw std::bad_alloc();
  // Grown in place or remapped, never copied: the records of a large graph
  // are most of its memory, and a copy would hold them twice for a moment.
  records_.reserve(static_cast<size_t>(count) * record_stride_);
  records_capacity_ = count;
}

void Hnsw::add_node(const float* vector, uint32_t level) {
  add_node(vector, level, std::sqrt(distance::sum_squares(vector, static_cast<size_t>(*dim_))));
}

void Hnsw::add_node(const float* vector, uint32_t level, float norm) {
  if (size_ == records_capacity_) reserve_records(std::max<uint64_t>(16, 2 * records_capacity_));
  std::byte* rec = record(size_);
  std::memset(rec, 0, vector_offset_);
  const size_t dim = static_cast<size_t>(*dim_);
  // A load reads the vector into its record before the node is added.
  if (vector != vec_ptr(size_)) std::memcpy(rec + vector_offset_, vector, dim * sizeof(float));
  std::memcpy(rec + kNormOffset, &norm, sizeof norm);
  std::memcpy(rec + kLevelOffset, &level, sizeof level);
  if (level > 0) {
    const uint64_t at = upper_.size();
    upper_.resize(upper_.size() + static_cast<size_t>(level) * strideu_, 0);
    std::memcpy(rec + kUpperOffset, &at, sizeof at);
  }
  ++size_;
}

Hnsw::Hnsw(const HnswParams& p)
    : m_(p.m),
      m0_(p.m0),
      ef_construction_(p.ef_construction),
      capacity_(p.capacity),
      heuristic_(p.heuristic),
      extend_candidates_(p.extend_candidates),
      keep_pruned_(p.keep_pruned),
      prune_strategy_(p.prune_strategy),
      stride0_(static_cast<size_t>(m0()) + 2),
      strideu_(static_cast<size_t>(m_) + 2),
      work_(std::min(p.capacity, kReserveLimit), p.ef_construction, p.m),
      rng_(Xoshiro256pp::seeded(kLevelSeed)) {}

// The heaps grow on demand; a hostile ef_construction must not make the
// reservation itself fail.
Hnsw::InsertScratch::InsertScratch(uint64_t nodes, uint64_t ef, uint64_t m)
    : visited(std::max<uint64_t>(64, nodes)), scratch(static_cast<size_t>(std::min<uint64_t>(ef, 1 << 16))) {
  entry_list.reserve(std::min<uint64_t>(ef, 1 << 16));
  w.reserve(std::min<uint64_t>(ef, 1 << 16));
  selected.reserve(2 * m + 2);
  discarded.reserve(2 * m + 2);
  twins.reserve(2 * m + 2);
  shrink.reserve(2 * m + 2);
  chosen.reserve(2 * m + 2);
}

void Hnsw::restart_level_draws(uint64_t nodes) {
  rng_ = Xoshiro256pp::seeded(kLevelSeed);
  for (uint64_t i = 0; i < nodes; ++i) (void)rng_.next();
}

namespace {
uint32_t level_from(Xoshiro256pp& rng, uint64_t m) {
  const uint64_t r = rng.next();
  double u = static_cast<double>(r >> 11) * 0x1.0p-53;
  if (u < DBL_MIN) u = DBL_MIN;
  const double level = std::floor((-1.0 / std::log(static_cast<double>(m))) * std::log(u));
  const uint64_t drawn = level < 0.0 ? 0 : static_cast<uint64_t>(level);
  return static_cast<uint32_t>(std::min<uint64_t>(drawn, std::numeric_limits<uint32_t>::max()));
}
}  // namespace

uint32_t Hnsw::draw_level() { return level_from(rng_, m_); }

float Hnsw::distance_to(const Query& q, uint64_t id) const {
  const size_t dim = static_cast<size_t>(dim_.value_or(0));
  const size_t n = std::min(q.len, dim);
  return distance::from_dot(distance::dot(q.data, vec_ptr(id), n), q.norm, norm(id));
}

float Hnsw::distance_between(uint64_t a, uint64_t b) const {
  const size_t dim = static_cast<size_t>(dim_.value_or(0));
  return distance::from_dot(distance::dot(vec_ptr(a), vec_ptr(b), dim), norm(a), norm(b));
}

void Hnsw::do_search_layer(const Query& q, std::span<const DistId> entries, size_t ef, size_t layer,
                           VisitedTracker& visited, Scratch& scratch) const {
  const LayerView view{records_.data(), record_stride_, vector_offset_, static_cast<size_t>(dim_.value_or(0)),
                       upper_.data(),  strideu_};
#if ZK_ANN_X86
  if (simd::use_avx2()) return avx2::search_layer(view, q, entries, ef, layer, visited, scratch);
#endif
  generic::search_layer(view, q, entries, ef, layer, visited, scratch);
}

std::span<const DistId> Hnsw::search_layer_node(uint64_t node, size_t ef, size_t layer) {
  const Query q{vec_ptr(node), static_cast<size_t>(*dim_), norm(node)};
  do_search_layer(q, work_.entry_list, ef, layer, work_.visited, work_.scratch);
  return work_.scratch.output();
}

std::span<const DistId> Hnsw::search(const Query& q, size_t ef, SearchContext& ctx) const {
  if (!entry_point_) return {};
  const uint64_t ep = *entry_point_;
  ctx.entries.assign(1, DistId{static_cast<uint32_t>(ep), distance_to(q, ep)});
  for (uint64_t layer = top_level_; layer >= 1; --layer) {
    do_search_layer(q, ctx.entries, 1, layer, ctx.visited, ctx.scratch);
    auto out = ctx.scratch.output();
    ctx.entries.assign(out.begin(), out.end());
  }
  do_search_layer(q, ctx.entries, ef, 0, ctx.visited, ctx.scratch);
  return ctx.scratch.output();
}

std::vector<float> Hnsw::neighbour_distances(uint64_t id, size_t layer) const {
  std::vector<float> out;
  for (uint32_t nb : neighbour_ids(id, layer)) out.push_back(distance_between(id, nb));
  return out;
}

bool Hnsw::append_link(uint64_t id, size_t layer, uint32_t to) {
  uint32_t* block = link_block(id, layer);
  const uint32_t count = block[0];
  // Room for the limit plus one; a selection that repeated a node must not
  // write past the list into the next node's record.
  if (count >= (layer == 0 ? stride0_ : strideu_) - 1) return false;
  block[1 + count] = to;
  block[0] = count + 1;
  return true;
}

void Hnsw::select_heuristic(std::span<const DistId> candidates, size_t mmax, uint64_t origin,
                            InsertScratch& work) const {
  auto& selected = work.selected;
  auto& discarded = work.discarded;
  auto& twins = work.twins;
  selected.clear();
  discarded.clear();
  auto taken = [&](uint32_t id) {
    return std::any_of(selected.begin(), selected.end(), [&](const DistId& s) { return s.id == id; });
  };
  // Copies of the origin's vector come first. Each would dominate every
  // other candidate (it stands where the origin stands), so that a node
  // among many copies would link to copies only and a search that enters
  // them could never leave. They take at most twin_limit places, chosen by
  // twin_rank; the copies they pass over are left to the top-up, last.
  const size_t twin_end = twin_prefix(candidates);
  twins.assign(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(twin_end));
  if (twins.size() > twin_limit(mmax)) order_twins(twins, origin);
  size_t twins_taken = 0;
  for (const DistId& t : twins) {
    if (twins_taken >= std::min(twin_limit(mmax), mmax)) break;
    if (taken(t.id)) continue;
    selected.push_back(t);
    ++twins_taken;
  }
  for (const DistId& c : candidates.subspan(twin_end)) {
    if (selected.size() >= mmax) break;
    if (taken(c.id)) continue;
    bool dominated = false;
    for (const DistId& s : selected) {
      // A copy of the origin says nothing about the way to c.
      if (is_twin(s.distance)) continue;
      if (!(s.distance <= 2.0f * c.distance)) continue;
      if (distance_between(c.id, s.id) <= c.distance) {
        dominated = true;
        break;
      }
    }
    if (!dominated) selected.push_back(c);
    else if (keep_pruned_) discarded.push_back(c);
  }
  if (keep_pruned_) {
    for (const DistId& d : discarded) {
      if (selected.size() >= mmax) break;
      if (!taken(d.id)) selected.push_back(d);
    }
    for (const DistId& t : twins) {
      if (selected.size() >= mmax) break;
      if (!taken(t.id)) selected.push_back(t);
    }
  }
}

void Hnsw::select_neighbours(uint64_t x, std::span<const DistId> w, size_t mmax, size_t layer,
                             InsertScratch& work) const {
  auto& selected = work.selected;
  if (!heuristic_) {
    selected.assign(w.begin(), w.begin() + std::min(mmax, w.size()));
    return;
  }
  if (w.size() <= mmax && !extend_candidates_) {
    selected.assign(w.begin(), w.end());
    return;
  }
  if (!extend_candidates_) return select_heuristic(w, mmax, x, work);

  // The candidates' own neighbours join them once each, measured from the
  // new node: a neighbour shared by two members is one candidate, so that
  // the top-up from rejected candidates cannot link it twice.
  auto& extended = work.shrink;
  extended.assign(w.begin(), w.end());
  const Query qx{vec_ptr(x), static_cast<size_t>(*dim_), norm(x)};
  auto present = [&](uint32_t id) {
    return std::any_of(extended.begin(), extended.end(), [&](const DistId& d) { return d.id == id; });
  };
  for (const DistId& member : w) {
    if (level(member.id) < layer) continue;
    for (uint32_t nb : neighbour_ids(member.id, layer)) {
      if (nb != x && !present(nb)) extended.push_back(DistId{nb, distance_to(qx, nb)});
    }
  }
  sort_by_distance(extended);
  work.candidates.swap(extended);
  select_heuristic(work.candidates, mmax, x, work);
}

void Hnsw::prune(uint64_t id, size_t layer, size_t mmax, InsertScratch& work) {
  uint32_t* block = link_block(id, layer);
  const uint32_t count = block[0];
  auto& kept = work.shrink;
  kept.clear();
  // The distances are measured again: the same dot product and norms as
  // when each link was made, so the same bits.
  for (uint32_t i = 0; i < count; ++i) kept.push_back(DistId{block[1 + i], distance_between(id, block[1 + i])});
  if (prune_strategy_ == 0) {
    // By stored distance only: ties keep their list order.
    std::stable_sort(kept.begin(), kept.end(), [](const DistId& a, const DistId& b) {
      return total_order_key(a.distance) < total_order_key(b.distance);
    });
    // Copies crowd a list out: its nearest links would all lead to copies
    // of the node's own vector (a node among many copies could then never
    // be left), or to copies of one vector nearby, each of which leads
    // where one of them does. Links to the node's own copies keep
    // twin_limit places and each vector elsewhere one place, while other
    // links are there to fill the list; the copies passed over come last.
    const size_t twin_end = twin_prefix(kept);
    const size_t own = std::min(twin_limit(mmax), twin_end);
    if (twin_end > own) order_twins(std::span(kept).first(twin_end), id);
    auto& order = work.candidates;
    auto& repeated = work.twins;
    order.assign(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(own));
    repeated.clear();
    for (size_t i = twin_end; i < kept.size(); ++i) {
      // Copies of one vector lie at one distance: only links of equal
      // distance are compared.
      size_t run = i;
      while (run > twin_end && same_bits(kept[run - 1].distance, kept[i].distance)) --run;
      bool copy = false;
      for (size_t j = run; j < i && !copy; ++j) {
        copy = !is_repeat(repeated, kept[j].id) && is_twin(distance_between(kept[i].id, kept[j].id));
      }
      (copy ? repeated : order).push_back(kept[i]);
    }
    order.insert(order.end(), repeated.begin(), repeated.end());
    order.insert(order.end(), kept.begin() + static_cast<ptrdiff_t>(own), kept.begin() + static_cast<ptrdiff_t>(twin_end));
    kept.assign(order.begin(), order.begin() + static_cast<ptrdiff_t>(std::min<size_t>(mmax, order.size())));
  } else {
    sort_by_distance(kept);
    work.candidates.swap(kept);
    select_heuristic(work.candidates, mmax, id, work);
    kept.assign(work.selected.begin(), work.selected.end());
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    block[1 + i] = static_cast<uint32_t>(kept[i].id);
  }
  block[0] = static_cast<uint32_t>(kept.size());
}

std::optional<Error> Hnsw::refusal(size_t len, std::optional<uint64_t> dim, uint64_t more) const {
  if (dim) {
    if (len != *dim)
      return Error::invalid_input(
          fmt::format("all vectors must have the same dimension (expected {}, got {})", *dim, len));
  } else if (len == 0) {
    return Error::invalid_input("an empty vector cannot be inserted");
  }
  if (size() + more > std::numeric_limits<uint32_t>::max())
    return Error::invalid_input("the graph holds at most 2^32 nodes");
  return std::nullopt;
}

uint64_t Hnsw::start_node(const float* x, uint32_t level, float norm) {
  const uint64_t id = size();
  add_node(x, level, norm);
  work_.visited.ensure(id);
  if (!entry_point_) {
    entry_point_ = id;
    top_level_ = level;
  }
  return id;
}

void Hnsw::raise_entry_point(uint64_t id, uint32_t level) {
  if (level > top_level_) {
    entry_point_ = id;
    top_level_ = level;
  }
}

void Hnsw::connect(uint64_t id, size_t layer, std::span<const DistId> w) {
  const size_t mmax = static_cast<size_t>(layer == 0 ? m0() : m_);
  auto& chosen = work_.chosen;
  select_neighbours(id, w, mmax, layer, work_);
  // Pruning reuses the selection lists, so the links are kept apart.
  chosen.assign(work_.selected.begin(), work_.selected.end());
  for (const DistId& s : chosen) {
    // Selection takes each node once, so a full list is not expected
    // here; should one be met, the link is left out both ways.
    if (!append_link(s.id, layer, static_cast<uint32_t>(id))) continue;
    append_link(id, layer, static_cast<uint32_t>(s.id));
  }
  for (const DistId& s : chosen) {
    if (link_block(s.id, layer)[0] > mmax) prune(s.id, layer, mmax, work_);
  }
}

Result<uint64_t> Hnsw::insert(std::span<const float> x) {
  if (auto refused = refusal(x.size(), dim_, 0)) return common::fail(std::move(*refused));
  if (!dim_) {
    set_dim(x.size());
    reserve_records(std::clamp<uint64_t>(capacity_, 1, kReserveLimit));
  }
  const uint32_t level = draw_level();
  const bool first = !entry_point_;
  const uint64_t id = start_node(x.data(), level, std::sqrt(distance::sum_squares(x.data(), x.size())));
  if (first) return id;

  const uint64_t ep = *entry_point_;
  const uint64_t top = top_level_;
  auto& w = work_.w;
  work_.entry_list.assign(1, DistId{static_cast<uint32_t>(ep), distance_between(id, ep)});
  for (uint64_t layer = top; layer > level; --layer) {
    auto out = search_layer_node(id, 1, layer);
    work_.entry_list.assign(out.begin(), out.end());
  }
  for (uint64_t l = std::min<uint64_t>(level, top) + 1; l-- > 0;) {
    const size_t layer = static_cast<size_t>(l);
    auto out = search_layer_node(id, static_cast<size_t>(ef_construction_), layer);
    w.assign(out.begin(), out.end());
    connect(id, layer, w);
    work_.entry_list.swap(w);
  }
  raise_entry_point(id, level);
  return id;
}

Result<HnswBatch> Hnsw::prepare_batch(std::span<const std::span<const float>> xs, common::WorkerPool* workers) const {
  HnswBatch batch;
  batch.base = size();
  std::optional<uint64_t> dim = dim_;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (auto refused = refusal(xs[i].size(), dim, i)) return common::fail(std::move(*refused));
    if (!dim) dim = xs[i].size();
  }
  batch.dim = dim.value_or(0);
  // The levels are drawn in order here, so they do not depend on the
  // workers; the graph's generator moves on at the commit.
  Xoshiro256pp rng = rng_;
  const size_t n = xs.size();
  const size_t d = static_cast<size_t>(batch.dim);
  batch.vectors.reserve(n);
  batch.levels.reserve(n);
  batch.norms.reserve(n);
  for (const auto& x : xs) {
    batch.vectors.push_back(x.data());
    batch.levels.push_back(level_from(rng, m_));
    batch.norms.push_back(std::sqrt(distance::sum_squares(x.data(), d)));
  }
  batch.rng = rng;
  batch.candidates.resize(n);

  const size_t ef = static_cast<size_t>(ef_construction_);
  const size_t contexts = workers ? workers->workers() : 1;
  std::vector<std::optional<SearchContext>> ctx(contexts);
  auto prepare = [&](size_t worker, size_t i) {
    if (!ctx[worker]) ctx[worker].emplace(size(), ef);
    SearchContext& c = *ctx[worker];
    const uint32_t level = batch.levels[i];
    auto& per_layer = batch.candidates[i];
    per_layer.resize(static_cast<size_t>(level) + 1);
    const Query q{batch.vectors[i], d, batch.norms[i]};
    // The search insert makes, on the graph as it was before the batch.
    if (entry_point_) {
      const uint64_t ep = *entry_point_;
      c.entries.assign(1, DistId{static_cast<uint32_t>(ep), distance_to(q, ep)});
      for (uint64_t layer = top_level_; layer > level; --layer) {
        do_search_layer(q, c.entries, 1, static_cast<size_t>(layer), c.visited, c.scratch);
        auto out = c.scratch.output();
        c.entries.assign(out.begin(), out.end());
      }
      for (uint64_t l = std::min<uint64_t>(level, top_level_) + 1; l-- > 0;) {
        do_search_layer(q, c.entries, ef, static_cast<size_t>(l), c.visited, c.scratch);
        auto out = c.scratch.output();
        per_layer[static_cast<size_t>(l)].assign(out.begin(), out.end());
        c.entries.assign(out.begin(), out.end());
      }
    }
    // The batch's earlier vectors, which no search could reach: measured
    // from this one as the graph measures two nodes.
    if (i == 0) return;
    std::vector<float> near(i);
    for (size_t j = 0; j < i; ++j) {
      near[j] = distance::from_dot(distance::dot(batch.vectors[i], batch.vectors[j], d), batch.norms[i],
                                   batch.norms[j]);
    }
    for (size_t l = 0; l <= level; ++l) {
      auto& w = per_layer[l];
      const size_t found = w.size();
      for (size_t j = 0; j < i; ++j) {
        if (batch.levels[j] >= l) w.push_back(DistId{static_cast<uint32_t>(batch.base + j), near[j]});
      }
      if (w.size() == found) continue;
      const size_t keep = std::min(w.size(), ef);
      std::partial_sort(w.begin(), w.begin() + static_cast<ptrdiff_t>(keep), w.end());
      w.resize(keep);
    }
  };
  if (workers) {
    workers->run(n, prepare);
  } else {
    for (size_t i = 0; i < n; ++i) prepare(0, i);
  }
  return batch;
}

uint64_t Hnsw::commit_batch(const HnswBatch& batch, common::WorkerPool* workers) {
  const uint64_t first = size();
  if (batch.size() == 0) return first;
  if (!dim_) {
    set_dim(batch.dim);
    reserve_records(std::clamp<uint64_t>(capacity_, 1, kReserveLimit));
  }
  const bool by_lists = !extend_candidates_ && !batch.in_order;
  // The layers each node links on: up to the top level before its turn.
  std::vector<uint32_t> layers(batch.size(), 0);
  for (size_t i = 0; i < batch.size(); ++i) {
    const uint32_t level = batch.levels[i];
    const bool first_node = !entry_point_;
    const uint64_t id = start_node(batch.vectors[i], level, batch.norms[i]);
    if (first_node) continue;
    layers[i] = static_cast<uint32_t>(std::min<uint64_t>(level, top_level_) + 1);
    if (!by_lists) {
      for (size_t l = layers[i]; l-- > 0;) connect(id, l, batch.candidates[i][l]);
    }
    raise_entry_point(id, level);
  }
  if (by_lists) link_by_lists(batch, layers, workers);
  rng_ = *batch.rng;
  return first;
}

void Hnsw::link_by_lists(const HnswBatch& batch, std::span<const uint32_t> layers, common::WorkerPool* workers) {
  const size_t n = batch.size();
  const size_t shares = workers ? workers->workers() : 1;
  std::vector<std::unique_ptr<InsertScratch>> scratch(shares);
  auto work_of = [&](size_t worker) -> InsertScratch& {
    if (!scratch[worker]) scratch[worker] = std::make_unique<InsertScratch>(0, 0, m_);
    return *scratch[worker];
  };
  auto in_parallel = [&](size_t count, const std::function<void(size_t, size_t)>& task) {
    if (workers) {
      workers->run(count, task);
    } else {
      for (size_t i = 0; i < count; ++i) task(0, i);
    }
  };

  // Selection reads the vectors alone: every node chooses at once.
  std::vector<std::vector<std::vector<DistId>>> chosen(n);
  in_parallel(n, [&](size_t worker, size_t i) {
    InsertScratch& work = work_of(worker);
    chosen[i].resize(layers[i]);
    for (size_t l = 0; l < layers[i]; ++l) {
      const size_t mmax = static_cast<size_t>(l == 0 ? m0() : m_);
      select_neighbours(batch.base + i, batch.candidates[i][l], mmax, l, work);
      chosen[i][l].assign(work.selected.begin(), work.selected.end());
    }
  });

  // The links each list takes, in the order the inserts would make them.
  // After each one a list over its limit is pruned, as insert prunes each
  // neighbour once after linking it (a new node's list first takes its own
  // selection, which stays within the limit, and insert prunes it only
  // when later nodes link to it).
  struct Link {
    uint32_t node;
    uint32_t layer;
    uint32_t order;
    uint32_t to;
    bool operator<(const Link& o) const {
      return node != o.node ? node < o.node : layer != o.layer ? layer < o.layer : order < o.order;
    }
  };
  std::vector<Link> links;
  uint32_t order = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto id = static_cast<uint32_t>(batch.base + i);
    for (size_t l = layers[i]; l-- > 0;) {
      for (const DistId& s : chosen[i][l]) {
        links.push_back(Link{s.id, static_cast<uint32_t>(l), order++, id});
        links.push_back(Link{id, static_cast<uint32_t>(l), order++, s.id});
      }
    }
  }
  std::sort(links.begin(), links.end());
  std::vector<size_t> starts;  // where each list's links begin
  for (size_t k = 0; k < links.size(); ++k) {
    if (k == 0 || links[k].node != links[k - 1].node || links[k].layer != links[k - 1].layer) starts.push_back(k);
  }
  starts.push_back(links.size());
  const size_t lists = starts.size() - 1;
  // A few shares per worker, so that a slow one holds up little.
  const size_t tasks = std::min(lists, 8 * shares);
  in_parallel(tasks, [&](size_t worker, size_t t) {
    InsertScratch& work = work_of(worker);
    for (size_t list = t * lists / tasks; list < (t + 1) * lists / tasks; ++list) {
      const Link& head = links[starts[list]];
      const size_t mmax = static_cast<size_t>(head.layer == 0 ? m0() : m_);
      for (size_t k = starts[list]; k < starts[list + 1]; ++k) {
        // Every list is within its limit before a link (pruned after the
        // one before; a loaded list is checked against it), so the link
        // fits.
        append_link(head.node, head.layer, links[k].to);
        if (link_block(head.node, head.layer)[0] > mmax) prune(head.node, head.layer, mmax, work);
      }
    }
  });
}

Result<uint64_t> Hnsw::insert_batch(std::span<const std::span<const float>> xs, common::WorkerPool* workers) {
  auto batch = prepare_batch(xs, workers);
  if (!batch) return common::fail(std::move(batch.error()));
  return commit_batch(*batch, workers);
}

}  // namespace zelkor::annforge
