#include "annforge/hnsw.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <random>
#include <set>

#include "annforge/distance.h"
#include "annforge/simd.h"
#include "test_util.h"

namespace zelkor::annforge {

// The list primitives, reached by tests only.
struct HnswTestAccess {
  static bool append(Hnsw& g, uint64_t id, size_t layer, uint32_t to) { return g.append_link(id, layer, to); }
  static uint32_t count(const Hnsw& g, uint64_t id, size_t layer) { return g.link_block(id, layer)[0]; }
};

namespace {

std::vector<uint32_t> ids_of(const Hnsw& g, uint64_t node, size_t layer) {
  auto s = g.neighbour_ids(node, layer);
  return {s.begin(), s.end()};
}

TEST(Hnsw, FirstNodeIsTheEntryPointAndTheSecondLinksBothWays) {
  Hnsw g(test::system_params());
  ASSERT_EQ(g.insert(std::vector<float>{1, 0, 0}).value(), 0u);
  EXPECT_EQ(g.entry_point(), 0u);
  EXPECT_EQ(g.top_level(), g.level(0));
  EXPECT_EQ(g.dim(), 3u);
  for (size_t l = 0; l <= g.level(0); ++l) EXPECT_TRUE(g.neighbour_ids(0, l).empty());

  ASSERT_EQ(g.insert(std::vector<float>{0, 1, 0}).value(), 1u);
  const size_t shared = std::min(g.level(0), g.level(1));
  for (size_t l = 0; l <= shared; ++l) {
    EXPECT_EQ(ids_of(g, 0, l), std::vector<uint32_t>{1}) << l;
    EXPECT_EQ(ids_of(g, 1, l), std::vector<uint32_t>{0}) << l;
    EXPECT_EQ(g.neighbour_distances(0, l)[0], g.neighbour_distances(1, l)[0]);
    EXPECT_NEAR(g.neighbour_distances(0, l)[0], 1.0f, 1e-6);
  }
  for (size_t l = shared + 1; l <= g.level(0); ++l) EXPECT_TRUE(g.neighbour_ids(0, l).empty());
  for (size_t l = shared + 1; l <= g.level(1); ++l) EXPECT_TRUE(g.neighbour_ids(1, l).empty());
}

TEST(Hnsw, RefusesAVectorOfAnotherLengthWithoutChangingAnything) {
  Hnsw g(test::system_params());
  ASSERT_TRUE(g.insert(std::vector<float>{1, 2}));
  auto r = g.insert(std::vector<float>{1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "all vectors must have the same dimension (expected 2, got 3)");
  EXPECT_EQ(g.size(), 1u);
  EXPECT_EQ(g.dim(), 2u);
  // An empty first vector would fix the dimension at 0.
  Hnsw empty(test::system_params());
  EXPECT_FALSE(empty.insert(std::vector<float>{}));
  EXPECT_EQ(empty.dim(), std::nullopt);
}

// Degree caps, link validity and the entry-point rule, checked after every
// insert of a random stream.
TEST(Hnsw, RandomInsertsKeepDegreeCapsAndEntryPointRules) {
  const size_t n = 1500;
  auto data = test::random_vectors(n, 8, 7);
  Hnsw g(test::system_params(n));
  uint64_t max_level = 0;
  uint64_t first_at_max = 0;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(g.insert(data[i]).value(), i);
    const uint64_t top_before = i == 0 ? 0 : max_level;
    if (i == 0 || g.level(i) > top_before) {
      max_level = g.level(i);
      first_at_max = i;
    }
    // Only a strictly higher level takes over the entry point.
    ASSERT_EQ(g.entry_point(), first_at_max) << i;
    ASSERT_EQ(g.top_level(), max_level) << i;
  }
  size_t linked = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (size_t l = 0; l <= g.level(i); ++l) {
      auto ids = g.neighbour_ids(i, l);
      ASSERT_LE(ids.size(), l == 0 ? 32u : 16u) << i << " layer " << l;
      for (uint32_t id : ids) {
        ASSERT_LT(id, n);
        ASSERT_NE(id, i);
        ASSERT_GE(g.level(id), l);
      }
      linked += ids.size();
    }
    ASSERT_FALSE(g.neighbour_ids(i, 0).empty()) << i;
  }
  EXPECT_GT(linked, n * 8);
}

TEST(Hnsw, LevelsFollowTheGeometricDraw) {
  // The draw does not depend on the links; a small ef keeps the inserts cheap.
  HnswParams p = test::system_params(4000);
  p.ef_construction = 8;
  Hnsw g(p);
  auto data = test::random_vectors(4000, 2, 3);
  for (auto& v : data) ASSERT_TRUE(g.insert(v));
  size_t above0 = 0, above1 = 0;
  for (uint64_t i = 0; i < g.size(); ++i) {
    above0 += g.level(i) >= 1;
    above1 += g.level(i) >= 2;
  }
  // P(level >= 1) = 1/16 (250 expected), P(level >= 2) = 1/256 (15.6).
  EXPECT_GT(above0, 180u);
  EXPECT_LT(above0, 330u);
  EXPECT_LT(above1, 40u);
}

// All at distance 0 from the new node: the heuristic takes the nearest, finds
// every other dominated, and tops up with them in the order found, which
// is ascending id.
TEST(Hnsw, EqualDistancesAreTakenInAscendingIdOrder) {
  Hnsw g(test::system_params());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(g.insert(std::vector<float>{1, 1, 1}));
  EXPECT_EQ(ids_of(g, 9, 0), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Hnsw, LayerSearchEdgeCases) {
  Hnsw g(test::system_params());
  for (auto& v : test::random_vectors(30, 4, 11)) ASSERT_TRUE(g.insert(v));
  VisitedTracker visited(g.size());
  Scratch scratch(10);
  auto q = Query::of(g.vector(5));
  g.do_search_layer(q, {}, 10, 0, visited, scratch);
  EXPECT_TRUE(scratch.output().empty());

  // With ef above the node count the search reaches every node of layer 0,
  // ascending by distance then id.
  std::vector<DistId> entry{{0, g.distance_to(q, 0)}};
  g.do_search_layer(q, entry, 100, 0, visited, scratch);
  auto out = scratch.output();
  ASSERT_EQ(out.size(), 30u);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(out[0].id, 5u);
  EXPECT_EQ(out[0].distance, 0.0f);
}

TEST(Hnsw, ZeroVectorIsAtDistanceOneFromEverything) {
  Hnsw g(test::system_params());
  ASSERT_TRUE(g.insert(std::vector<float>{0, 0}));
  ASSERT_TRUE(g.insert(std::vector<float>{1, 2}));
  auto q = Query::of(g.vector(0));
  EXPECT_EQ(g.distance_to(q, 0), 1.0f);
  EXPECT_EQ(g.distance_to(q, 1), 1.0f);
  EXPECT_EQ(g.distance_between(1, 0), 1.0f);
}

// A plain, slow reading of the insert algorithm, given the levels the graph
// drew. The graph must come out the same link for link, distances to the
// bit, whatever the selection and pruning flags: the fast layer search,
// heaps and list storage may not change which links are made or kept.
class ReferenceGraph {
 public:
  ReferenceGraph(const HnswParams& p) : p_(p) {}

  void insert(const std::vector<float>& x, uint32_t level) {
    const uint32_t id = static_cast<uint32_t>(vectors_.size());
    vectors_.push_back(x);
    norms_.push_back(std::sqrt(distance::sum_squares(x.data(), x.size())));
    levels_.push_back(level);
    links_.emplace_back(level + 1);
    if (!entry_) {
      entry_ = id;
      top_ = level;
      return;
    }
    std::vector<DistId> entries{{*entry_, dist(id, *entry_)}};
    for (uint32_t l = top_; l > level; --l) entries = search(id, entries, 1, l);
    for (int64_t l = std::min(level, top_); l >= 0; --l) {
      const size_t mmax = l == 0 ? 2 * p_.m : p_.m;
      const std::vector<DistId> w = search(id, entries, p_.ef_construction, l);
      for (const DistId& s : select(id, w, mmax, l)) {
        links_[id][l].push_back(s);
        links_[s.id][l].push_back({id, s.distance});
        chosen_.push_back(s.id);
      }
      for (uint32_t s : chosen_) {
        auto& list = links_[s][l];
        if (list.size() <= mmax) continue;
        std::vector<DistId> sorted = list;
        std::stable_sort(sorted.begin(), sorted.end(), [](const DistId& a, const DistId& b) {
          return total_order_key(a.distance) < total_order_key(b.distance);
        });
        if (p_.prune_strategy == 0) {
          // Copies of s's vector: twin_limit of them by rank first; then
          // the other links, each but the first copy of one vector moved
          // behind them; then the rest of s's copies.
          std::vector<DistId> twins, others, order, repeated;
          for (const DistId& d : sorted) (is_twin(d.distance) ? twins : others).push_back(d);
          const size_t own = std::min(twin_limit(mmax), twins.size());
          if (own < twins.size()) twins = by_rank(twins, s);
          order.assign(twins.begin(), twins.begin() + static_cast<ptrdiff_t>(own));
          for (size_t i = 0; i < others.size(); ++i) {
            bool copy = false;
            for (size_t j = 0; j < i; ++j) {
              const bool was_repeated = std::any_of(repeated.begin(), repeated.end(),
                                                    [&](const DistId& r) { return r.id == others[j].id; });
              if (std::bit_cast<uint32_t>(others[j].distance) == std::bit_cast<uint32_t>(others[i].distance) &&
                  !was_repeated && is_twin(dist(others[i].id, others[j].id)))
                copy = true;
            }
            (copy ? repeated : order).push_back(others[i]);
          }
          order.insert(order.end(), repeated.begin(), repeated.end());
          order.insert(order.end(), twins.begin() + static_cast<ptrdiff_t>(own), twins.end());
          order.resize(mmax);
          list = order;
        } else {
          std::stable_sort(sorted.begin(), sorted.end());
          list = heuristic(sorted, mmax, s);
        }
      }
      chosen_.clear();
      entries = w;
    }
    if (level > top_) {
      entry_ = id;
      top_ = level;
    }
  }

  const std::vector<DistId>& list(uint32_t id, size_t layer) const { return links_[id][layer]; }

 private:
  float dist(uint32_t a, uint32_t b) const {
    return distance::from_dot(distance::dot(vectors_[a].data(), vectors_[b].data(), vectors_[a].size()), norms_[a],
                              norms_[b]);
  }

  std::vector<DistId> search(uint32_t q, const std::vector<DistId>& entries, size_t ef, size_t l) const {
    std::set<uint32_t> seen;
    std::set<DistId> candidates, results;
    auto push = [&](DistId d) {
      candidates.insert(d);
      results.insert(d);
      if (results.size() > ef) results.erase(std::prev(results.end()));
    };
    for (const DistId& e : entries)
      if (seen.insert(e.id).second) push(e);
    while (!candidates.empty()) {
      const DistId c = *candidates.begin();
      candidates.erase(candidates.begin());
      if (results.empty() || c.distance > std::prev(results.end())->distance) break;
      if (levels_[c.id] < l) continue;
      for (const DistId& nb : links_[c.id][l]) {
        if (!seen.insert(nb.id).second) continue;
        const float d = dist(q, nb.id);
        if (results.size() < ef || d < std::prev(results.end())->distance) {
          const bool tie = std::bit_cast<uint32_t>(d) == std::bit_cast<uint32_t>(c.distance);
          const auto at_d = std::count_if(results.begin(), results.end(), [&](const DistId& r) {
            return std::bit_cast<uint32_t>(r.distance) == std::bit_cast<uint32_t>(d);
          });
          if (tie && static_cast<size_t>(at_d) >= tie_limit(ef)) continue;
          push({nb.id, d});
        }
      }
    }
    return {results.begin(), results.end()};
  }

  std::vector<DistId> select(uint32_t x, const std::vector<DistId>& w, size_t mmax, size_t l) const {
    if (!p_.heuristic) return {w.begin(), w.begin() + std::min(mmax, w.size())};
    if (w.size() <= mmax && !p_.extend_candidates) return w;
    std::vector<DistId> candidates = w;
    if (p_.extend_candidates) {
      for (const DistId& member : w)
        for (const DistId& nb : links_[member.id][l])
          if (std::none_of(candidates.begin(), candidates.end(), [&](const DistId& d) { return d.id == nb.id; }))
            candidates.push_back({nb.id, dist(x, nb.id)});
      std::stable_sort(candidates.begin(), candidates.end());
    }
    return heuristic(candidates, mmax, x);
  }

  static std::vector<DistId> by_rank(std::vector<DistId> twins, uint32_t origin) {
    std::sort(twins.begin(), twins.end(), [&](const DistId& a, const DistId& b) {
      return std::pair(twin_rank(origin, a.id), a.id) < std::pair(twin_rank(origin, b.id), b.id);
    });
    return twins;
  }

  // Copies of the origin's vector (a prefix of the candidates): at most
  // twin_limit of them by rank, and they dominate nothing; the others are
  // selected by the diversity rule; the top-up takes the rejected, then
  // the copies passed over.
  std::vector<DistId> heuristic(const std::vector<DistId>& candidates, size_t mmax, uint32_t origin) const {
    std::vector<DistId> twins, selected, discarded;
    for (const DistId& c : candidates)
      if (is_twin(c.distance)) twins.push_back(c);
    if (twins.size() > twin_limit(mmax)) twins = by_rank(twins, origin);
    const size_t take = std::min({twin_limit(mmax), mmax, twins.size()});
    selected.assign(twins.begin(), twins.begin() + static_cast<ptrdiff_t>(take));
    for (const DistId& c : candidates) {
      if (is_twin(c.distance)) continue;
      if (selected.size() >= mmax) break;
      const bool dominated = std::any_of(selected.begin(), selected.end(), [&](const DistId& s) {
        return !is_twin(s.distance) && s.distance <= 2 * c.distance && dist(c.id, s.id) <= c.distance;
      });
      if (!dominated) selected.push_back(c);
      else if (p_.keep_pruned) discarded.push_back(c);
    }
    if (p_.keep_pruned) {
      for (size_t i = 0; i < discarded.size() && selected.size() < mmax; ++i) selected.push_back(discarded[i]);
      for (size_t i = take; i < twins.size() && selected.size() < mmax; ++i) selected.push_back(twins[i]);
    }
    return selected;
  }

  HnswParams p_;
  std::vector<std::vector<float>> vectors_;
  std::vector<float> norms_;
  std::vector<uint32_t> levels_;
  std::vector<std::vector<std::vector<DistId>>> links_;
  std::vector<uint32_t> chosen_;
  std::optional<uint32_t> entry_;
  uint32_t top_ = 0;
};

void expect_same_graph_as_the_plain_reading(size_t n) {
  // Tight clusters with repeated vectors: lists overflow, candidates are
  // dominated and distances tie.
  std::mt19937_64 rng(17);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(12, std::vector<float>(8));
  for (auto& c : centres)
    for (auto& x : c) x = g(rng);
  std::vector<std::vector<float>> data;
  for (size_t i = 0; i < n; ++i) {
    if (i % 4 == 3) {
      data.push_back(data[i / 2]);
      continue;
    }
    std::vector<float> v = centres[i % centres.size()];
    for (auto& x : v) x += 0.1f * g(rng);
    data.push_back(v);
  }
  struct Flags {
    bool heuristic, extend, keep;
    uint8_t prune;
  };
  for (const Flags& f : {Flags{true, false, true, 0}, Flags{true, false, false, 0}, Flags{true, false, true, 1},
                         Flags{true, true, false, 0}, Flags{true, true, true, 0}, Flags{true, true, true, 1},
                         Flags{false, false, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << "heuristic " << f.heuristic << " extend " << f.extend << " keep " << f.keep
                                      << " prune " << int(f.prune));
    HnswParams p = test::system_params(data.size());
    p.heuristic = f.heuristic;
    p.extend_candidates = f.extend;
    p.keep_pruned = f.keep;
    p.prune_strategy = f.prune;
    p.ef_construction = 64;
    Hnsw graph(p);
    ReferenceGraph ref(p);
    for (size_t i = 0; i < data.size(); ++i) {
      ASSERT_TRUE(graph.insert(data[i]));
      ref.insert(data[i], graph.level(i));
    }
    for (uint32_t i = 0; i < data.size(); ++i) {
      for (size_t l = 0; l <= graph.level(i); ++l) {
        auto ids = graph.neighbour_ids(i, l);
        auto dists = graph.neighbour_distances(i, l);
        const auto& want = ref.list(i, l);
        ASSERT_EQ(ids.size(), want.size()) << "node " << i << " layer " << l;
        for (size_t j = 0; j < ids.size(); ++j) {
          ASSERT_EQ(ids[j], want[j].id) << "node " << i << " layer " << l << " link " << j;
          ASSERT_EQ(std::memcmp(&dists[j], &want[j].distance, sizeof(float)), 0) << "node " << i << " layer " << l;
        }
      }
    }
  }
}

TEST(Hnsw, BuildsTheSameGraphAsAPlainReadingOfInsert) {
#if defined(__SANITIZE_ADDRESS__)
  expect_same_graph_as_the_plain_reading(250);
#else
  expect_same_graph_as_the_plain_reading(700);
#endif
}

// Forces the portable kernels for the life of one test.
struct GenericKernels {
  GenericKernels() { simd::force_generic(true); }
  ~GenericKernels() { simd::force_generic(false); }
};

TEST(Hnsw, PortableKernelsBuildTheSameGraphAsAPlainReadingOfInsert) {
  GenericKernels generic;
#if defined(__SANITIZE_ADDRESS__)
  expect_same_graph_as_the_plain_reading(100);
#else
  expect_same_graph_as_the_plain_reading(250);
#endif
}

// Small integer components make every dot product and norm exact whatever
// the order of the sums, so the AVX2 and the portable layer search must
// agree to the bit, on every layer and at every ef.
TEST(Hnsw, PortableAndAvx2SearchesAgree) {
  std::mt19937_64 rng(23);
  std::uniform_int_distribution<int> digit(-8, 8);
  auto vec = [&] {
    std::vector<float> v(37);  // not a multiple of any lane count
    for (float& x : v) x = float(digit(rng));
    return v;
  };
#if defined(__SANITIZE_ADDRESS__)
  const int n = 500;
#else
  const int n = 1200;
#endif
  Hnsw g(test::system_params(n));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(g.insert(vec()));
  SearchContext avx(g.size(), 64), portable(g.size(), 64);
  for (int i = 0; i < 200; ++i) {
    const std::vector<float> qv = vec();
    const Query q = Query::of(qv);
    for (size_t ef : {1, 10, 64}) {
      simd::force_generic(false);
      auto a = g.search(q, ef, avx);
      const std::vector<DistId> fast(a.begin(), a.end());
      simd::force_generic(true);
      auto b = g.search(q, ef, portable);
      const std::vector<DistId> slow(b.begin(), b.end());
      simd::force_generic(false);
      ASSERT_EQ(fast, slow) << "query " << i << " ef " << ef;
    }
  }
}

// A selection that names one node twice, or a list already at its bound,
// must not write past the list into the next record.
TEST(Hnsw, AppendLinkStopsAtTheListBound) {
  Hnsw g(test::system_params());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.insert(std::vector<float>{float(i), 1}));
  const size_t bound = g.m0() + 1;
  uint32_t before = HnswTestAccess::count(g, 0, 0);
  for (size_t i = before; i < bound; ++i) ASSERT_TRUE(HnswTestAccess::append(g, 0, 0, 1)) << i;
  const std::vector<uint32_t> next = ids_of(g, 1, 0);
  EXPECT_FALSE(HnswTestAccess::append(g, 0, 0, 2));
  EXPECT_EQ(HnswTestAccess::count(g, 0, 0), bound);
  EXPECT_EQ(ids_of(g, 1, 0), next);
  EXPECT_EQ(g.neighbour_ids(0, 0).back(), 1u);
}

// Extended candidates overlap (two members share neighbours) and the top-up
// from rejected candidates takes them: each node must still be linked once,
// and no list may pass its limit.
TEST(Hnsw, ExtendedCandidatesWithTopUpLinkEachNodeOnce) {
  std::mt19937_64 rng(5);
  std::normal_distribution<float> g01;
  std::vector<std::vector<float>> centres(4, std::vector<float>(6));
  for (auto& c : centres)
    for (auto& x : c) x = g01(rng);
  HnswParams p = test::system_params(600);
  p.m = 4;
  p.extend_candidates = true;
  p.keep_pruned = true;
  p.ef_construction = 16;
  for (uint8_t prune : {0, 1}) {
    p.prune_strategy = prune;
    Hnsw g(p);
    for (int i = 0; i < 600; ++i) {
      std::vector<float> v = centres[i % 4];
      for (auto& x : v) x += 0.05f * g01(rng);
      ASSERT_TRUE(g.insert(v));
    }
    for (uint64_t i = 0; i < g.size(); ++i) {
      for (size_t l = 0; l <= g.level(i); ++l) {
        std::vector<uint32_t> ids = ids_of(g, i, l);
        ASSERT_LE(ids.size(), l == 0 ? g.m0() : g.m()) << i << " layer " << l;
        std::sort(ids.begin(), ids.end());
        ASSERT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "node " << i << " layer " << l;
      }
    }
  }
}

// Recall@10 of a whole search against exact neighbours. Measured at ef 200:
// 0.95 on 10,000 × 128 normal vectors (release; the hardest common case,
// with no cluster structure to exploit) and 1.00 on 3,000 × 64 (sanitizer
// builds). The 0.92 threshold leaves room for the random level draws.
TEST(Hnsw, RecallAtTenAgainstBruteForce) {
#if defined(__SANITIZE_ADDRESS__)
  const size_t n = 3000, dim = 64, nq = 50;
#else
  const size_t n = 10000, dim = 128, nq = 200;
#endif
  const size_t k = 10, ef = 200;
  auto data = test::random_vectors(n, dim, 42);
  auto queries = test::random_vectors(nq, dim, 43);
  Hnsw g(test::system_params(n));
  for (auto& v : data) ASSERT_TRUE(g.insert(v));
  SearchContext ctx(n, ef);
  size_t found = 0;
  for (auto& qv : queries) {
    auto q = Query::of(qv);
    std::vector<DistId> exact;
    for (uint64_t i = 0; i < n; ++i) exact.push_back({static_cast<uint32_t>(i), distance::Cosine::distance(qv, data[i])});
    std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
    std::set<uint64_t> truth;
    for (size_t i = 0; i < k; ++i) truth.insert(exact[i].id);
    auto got = g.search(q, ef, ctx);
    for (size_t i = 0; i < std::min(k, got.size()); ++i) found += truth.count(got[i].id);
  }
  const double recall = double(found) / double(nq * k);
  RecordProperty("recall_at_10", std::to_string(recall));
  EXPECT_GE(recall, 0.92);
}

// Data where a share of the vectors are exact copies of a few of the
// others, inserted among the rest or after them (as when many objects are
// updated to one shared embedding), with queries at random and near the
// copied vectors.
struct CopiesCase {
  double share;
  bool copies_last;
};

struct CopiesData {
  std::vector<std::vector<float>> data, queries;
};

CopiesData data_with_copies(size_t n, size_t dim, const CopiesCase& c, uint64_t seed) {
  CopiesData out;
  std::vector<std::vector<float>> base = test::random_vectors(n, dim, seed);
  std::mt19937_64 rng(seed + 1);
  const size_t originals = 4;
  const size_t copies = std::min(static_cast<size_t>(c.share * double(n)), n - originals);
  // The first `originals` shuffled positions are copied into the next
  // `copies` positions.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<bool> is_copy(n, false);
  for (size_t i = 0; i < copies; ++i) {
    base[order[originals + i]] = base[order[i % originals]];
    is_copy[order[originals + i]] = true;
  }
  for (size_t i = 0; i < n; ++i)
    if (!c.copies_last || !is_copy[i]) out.data.push_back(base[i]);
  for (size_t i = 0; i < n && c.copies_last; ++i)
    if (is_copy[i]) out.data.push_back(base[i]);
  out.queries = test::random_vectors(60, dim, seed + 2);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t q = 0; q < 20 && copies > 0; ++q) {
    std::vector<float> v = base[order[q % originals]];
    if (q % 2)
      for (auto& x : v) x += noise(rng);
    out.queries.push_back(v);
  }
  return out;
}

TEST(Hnsw, RecallWithManyExactCopies) {
  const size_t n = 3000, dim = 16, k = 10, ef = 40;
  const CopiesCase cases[] = {{0.0, false}, {0.3, false}, {0.9, false}, {0.3, true}, {0.9, true}};
  for (bool keep_pruned : {false, true}) {
    for (const CopiesCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << "copies " << c.share << (c.copies_last ? " last" : " mixed")
                                        << " keep_pruned " << keep_pruned);
      const CopiesData d = data_with_copies(n, dim, c, 7);
      HnswParams p = test::system_params(n);
      p.keep_pruned = keep_pruned;
      Hnsw g(p);
      for (const auto& v : d.data) ASSERT_TRUE(g.insert(v));
      const double recall = test::tied_recall(g, d.queries, k, ef);
      RecordProperty(fmt::format("recall_{}_{}_{}", c.share, c.copies_last ? "last" : "mixed", keep_pruned),
                     std::to_string(recall));
      EXPECT_GE(recall, 0.99);
    }
  }
}

}  // namespace
}  // namespace zelkor::annforge
