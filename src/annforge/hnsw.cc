#include "annforge/hnsw.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "annforge/simd.h"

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

uint64_t Hnsw::draw_level() {
  const uint64_t r = rng_.next();
  double u = static_cast<double>(r >> 11) * 0x1.0p-53;
  if (u < DBL_MIN) u = DBL_MIN;
  const double level = std::floor((-1.0 / std::log(static_cast<double>(m_))) * std::log(u));
  return level < 0.0 ? 0 : static_cast<uint64_t>(level);
}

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

void Hnsw::select_heuristic(std::span<const DistId> candidates, size_t mmax, uint64_t origin) {
  auto& selected = work_.selected;
  auto& discarded = work_.discarded;
  auto& twins = work_.twins;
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

void Hnsw::select_neighbours(std::span<const DistId> w, size_t mmax, size_t layer) {
  auto& selected = work_.selected;
  if (!heuristic_) {
    selected.assign(w.begin(), w.begin() + std::min(mmax, w.size()));
    return;
  }
  if (w.size() <= mmax && !extend_candidates_) {
    selected.assign(w.begin(), w.end());
    return;
  }
  const uint64_t x = size() - 1;
  if (!extend_candidates_) return select_heuristic(w, mmax, x);

  // The candidates' own neighbours join them once each, measured from the
  // new node: a neighbour shared by two members is one candidate, so that
  // the top-up from rejected candidates cannot link it twice.
  auto& extended = work_.shrink;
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
  work_.candidates.swap(extended);
  select_heuristic(work_.candidates, mmax, x);
}

void Hnsw::prune(uint64_t id, size_t layer, size_t mmax) {
  uint32_t* block = link_block(id, layer);
  const uint32_t count = block[0];
  auto& kept = work_.shrink;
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
    auto& order = work_.candidates;
    auto& repeated = work_.twins;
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
    work_.candidates.swap(kept);
    select_heuristic(work_.candidates, mmax, id);
    kept.assign(work_.selected.begin(), work_.selected.end());
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    block[1 + i] = static_cast<uint32_t>(kept[i].id);
  }
  block[0] = static_cast<uint32_t>(kept.size());
}

Result<uint64_t> Hnsw::insert(std::span<const float> x) {
  if (dim_) {
    if (x.size() != *dim_)
      return common::fail(Error::invalid_input(
          fmt::format("all vectors must have the same dimension (expected {}, got {})", *dim_, x.size())));
  } else if (x.empty()) {
    return common::fail(Error::invalid_input("an empty vector cannot be inserted"));
  }
  const uint64_t id = size();
  if (id > std::numeric_limits<uint32_t>::max())
    return common::fail(Error::invalid_input("the graph holds at most 2^32 nodes"));
  if (!dim_) {
    set_dim(x.size());
    reserve_records(std::clamp<uint64_t>(capacity_, 1, kReserveLimit));
  }
  const uint64_t drawn = draw_level();
  const uint32_t level = static_cast<uint32_t>(std::min<uint64_t>(drawn, std::numeric_limits<uint32_t>::max()));

  add_node(x.data(), level);
  work_.visited.ensure(id);

  if (!entry_point_) {
    entry_point_ = id;
    top_level_ = level;
    return id;
  }
  const uint64_t ep = *entry_point_;
  const uint64_t top = top_level_;
  auto& w = work_.w;
  auto& chosen = work_.chosen;
  work_.entry_list.assign(1, DistId{static_cast<uint32_t>(ep), distance_between(id, ep)});
  for (uint64_t layer = top; layer > level; --layer) {
    auto out = search_layer_node(id, 1, layer);
    work_.entry_list.assign(out.begin(), out.end());
  }
  for (uint64_t l = std::min<uint64_t>(level, top) + 1; l-- > 0;) {
    const size_t layer = static_cast<size_t>(l);
    const size_t mmax = static_cast<size_t>(layer == 0 ? m0() : m_);
    auto out = search_layer_node(id, static_cast<size_t>(ef_construction_), layer);
    w.assign(out.begin(), out.end());
    select_neighbours(w, mmax, layer);
    // Pruning reuses the selection lists, so the links are kept apart.
    chosen.assign(work_.selected.begin(), work_.selected.end());
    for (const DistId& s : chosen) {
      // Selection takes each node once, so a full list is not expected
      // here; should one be met, the link is left out both ways.
      if (!append_link(s.id, layer, static_cast<uint32_t>(id))) continue;
      append_link(id, layer, static_cast<uint32_t>(s.id));
    }
    for (const DistId& s : chosen) {
      if (link_block(s.id, layer)[0] > mmax) prune(s.id, layer, mmax);
    }
    work_.entry_list.swap(w);
  }
  if (level > top) {
    entry_point_ = id;
    top_level_ = level;
  }
  return id;
}

}  // namespace zelkor::annforge
