#include "annforge/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "annforge/distance.h"
#include "test_util.h"

namespace zelkor::annforge {
namespace {

HnswParams system_params(uint64_t capacity = 16) {
  HnswParams p;
  p.capacity = capacity;
  return p;
}

std::vector<uint32_t> ids_of(const Hnsw& g, uint64_t node, size_t layer) {
  auto s = g.neighbour_ids(node, layer);
  return {s.begin(), s.end()};
}

TEST(Hnsw, FirstNodeIsTheEntryPointAndTheSecondLinksBothWays) {
  Hnsw g(system_params());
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
  Hnsw g(system_params());
  ASSERT_TRUE(g.insert(std::vector<float>{1, 2}));
  auto r = g.insert(std::vector<float>{1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "all vectors must have the same dimension (expected 2, got 3)");
  EXPECT_EQ(g.size(), 1u);
  EXPECT_EQ(g.dim(), 2u);
  // An empty first vector would fix the dimension at 0.
  Hnsw empty(system_params());
  EXPECT_FALSE(empty.insert(std::vector<float>{}));
  EXPECT_EQ(empty.dim(), std::nullopt);
}

// Degree caps, link validity and the entry-point rule, checked after every
// insert of a random stream.
TEST(Hnsw, RandomInsertsKeepDegreeCapsAndEntryPointRules) {
  const size_t n = 1500;
  auto data = test::random_vectors(n, 8, 7);
  Hnsw g(system_params(n));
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
  Hnsw g(system_params(4000));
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
  Hnsw g(system_params());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(g.insert(std::vector<float>{1, 1, 1}));
  EXPECT_EQ(ids_of(g, 9, 0), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Hnsw, LayerSearchEdgeCases) {
  Hnsw g(system_params());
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
  Hnsw g(system_params());
  ASSERT_TRUE(g.insert(std::vector<float>{0, 0}));
  ASSERT_TRUE(g.insert(std::vector<float>{1, 2}));
  auto q = Query::of(g.vector(0));
  EXPECT_EQ(g.distance_to(q, 0), 1.0f);
  EXPECT_EQ(g.distance_to(q, 1), 1.0f);
  EXPECT_EQ(g.distance_between(1, 0), 1.0f);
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
  Hnsw g(system_params(n));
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

}  // namespace
}  // namespace zelkor::annforge
