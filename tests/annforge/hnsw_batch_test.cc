// The batch insert against the one-at-a-time insert it stands in for:
// the same graph whatever the number of workers, the same graph as insert
// for a batch of one, the graph's invariants after batches of every size,
// and the recall of a graph built in batches beside one built one by one.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "annforge/distance.h"
#include "annforge/hnsw.h"
#include "annforge/labeled_index.h"
#include "common/worker_pool.h"
#include "test_util.h"

namespace zelkor::annforge {
namespace {

struct Flags {
  bool extend, keep;
  uint8_t prune;
};

// The graph's default flags, the vector index's (no top-up), and the
// extended candidates, which read neighbour lists while linking.
const Flags kFlags[] = {{false, true, 0}, {false, false, 0}, {true, true, 1}};

HnswParams params_of(const Flags& f, uint64_t capacity, uint64_t ef = 64) {
  HnswParams p;
  p.capacity = capacity;
  p.extend_candidates = f.extend;
  p.keep_pruned = f.keep;
  p.prune_strategy = f.prune;
  p.ef_construction = ef;
  return p;
}

// Tight clusters, and every fourth vector a copy of an earlier one: lists
// overflow, candidates are dominated and distances tie.
std::vector<std::vector<float>> clustered(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(10, std::vector<float>(dim));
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
  return data;
}

// Batch sizes drawn from `sizes` until `n` vectors are covered.
std::vector<size_t> batch_sizes(size_t n, std::vector<size_t> sizes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<size_t> out;
  for (size_t at = 0; at < n;) {
    const size_t s = std::min(n - at, sizes[rng() % sizes.size()]);
    out.push_back(s);
    at += s;
  }
  return out;
}

// Inserts data[from, from + Σ sizes) batch by batch; `in_order` links
// each batch node after node, as insert does.
void insert_in_batches(Hnsw& g, const std::vector<std::vector<float>>& data, size_t from,
                       const std::vector<size_t>& sizes, common::WorkerPool* pool, bool in_order = false) {
  size_t at = from;
  for (size_t s : sizes) {
    std::vector<std::span<const float>> xs;
    for (size_t i = at; i < at + s; ++i) xs.emplace_back(data[i]);
    auto batch = g.prepare_batch(xs, pool);
    ASSERT_TRUE(batch) << batch.error().message;
    batch->in_order = in_order;
    ASSERT_EQ(g.commit_batch(*batch, pool), at);
    at += s;
  }
}

void expect_same_graph(const Hnsw& a, const Hnsw& b) {
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.entry_point(), b.entry_point());
  ASSERT_EQ(a.top_level(), b.top_level());
  for (uint64_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a.level(i), b.level(i)) << "node " << i;
    ASSERT_EQ(std::memcmp(a.vector(i).data(), b.vector(i).data(), a.vector(i).size_bytes()), 0) << "node " << i;
    for (size_t l = 0; l <= a.level(i); ++l) {
      auto x = a.neighbour_ids(i, l);
      auto y = b.neighbour_ids(i, l);
      ASSERT_EQ(std::vector<uint32_t>(x.begin(), x.end()), std::vector<uint32_t>(y.begin(), y.end()))
          << "node " << i << " layer " << l;
    }
  }
}

// List limits per layer, links to existing nodes of that layer and not to
// the node itself, each at most once, every node linked on layer 0, and
// the entry point the first node of the top level.
void expect_invariants(const Hnsw& g) {
  uint64_t top = 0, first_at_top = 0;
  for (uint64_t i = 0; i < g.size(); ++i) {
    if (g.level(i) > top || i == 0) {
      top = g.level(i);
      first_at_top = i;
    }
    for (size_t l = 0; l <= g.level(i); ++l) {
      auto ids = g.neighbour_ids(i, l);
      ASSERT_LE(ids.size(), l == 0 ? g.m0() : g.m()) << "node " << i << " layer " << l;
      std::set<uint32_t> seen;
      for (uint32_t id : ids) {
        ASSERT_LT(id, g.size()) << "node " << i << " layer " << l;
        ASSERT_NE(id, i) << "layer " << l;
        ASSERT_GE(g.level(id), l) << "node " << i << " links " << id << " on layer " << l;
        ASSERT_TRUE(seen.insert(id).second) << "node " << i << " links " << id << " twice on layer " << l;
      }
    }
    if (g.size() > 1) {
      ASSERT_FALSE(g.neighbour_ids(i, 0).empty()) << "node " << i;
    }
  }
  if (g.size() == 0) return;
  EXPECT_EQ(g.entry_point(), first_at_top);
  EXPECT_EQ(g.top_level(), top);
}

TEST(HnswBatch, TheGraphDoesNotDependOnTheWorkers) {
#if defined(__SANITIZE_ADDRESS__)
  const size_t n = 500;
#else
  const size_t n = 1500;
#endif
  const auto data = clustered(n, 12, 3);
  // The first 100 one by one, then batches small and large.
  const auto sizes = batch_sizes(n - 100, {1, 3, 17, 64, 150, 256}, 9);
  common::WorkerPool one(1), two(2), eight(8);
  for (const Flags& f : kFlags) {
    SCOPED_TRACE(::testing::Message() << "extend " << f.extend << " keep " << f.keep << " prune " << int(f.prune));
    auto build = [&](common::WorkerPool* pool, bool in_order) {
      Hnsw g(params_of(f, n));
      for (size_t i = 0; i < 100; ++i) EXPECT_TRUE(g.insert(data[i]));
      insert_in_batches(g, data, 100, sizes, pool, in_order);
      return g;
    };
    // Linked node after node on the calling thread: the reference.
    const Hnsw alone = build(nullptr, true);
    for (common::WorkerPool* pool : {&one, &two, &eight}) {
      SCOPED_TRACE(::testing::Message() << pool->workers() << " workers");
      expect_same_graph(alone, build(pool, false));
    }
    expect_same_graph(alone, build(nullptr, false));
    // From an empty graph the first batch finds its neighbours among
    // itself alone.
    Hnsw empty_start(params_of(f, n)), empty_start_eight(params_of(f, n));
    insert_in_batches(empty_start, data, 0, {200, 300}, nullptr);
    insert_in_batches(empty_start_eight, data, 0, {200, 300}, &eight);
    expect_same_graph(empty_start, empty_start_eight);
  }
}

TEST(HnswBatch, ABatchOfOneIsTheInsert) {
  const auto data = clustered(600, 8, 5);
  common::WorkerPool pool(4);
  for (const Flags& f : kFlags) {
    SCOPED_TRACE(::testing::Message() << "extend " << f.extend << " keep " << f.keep << " prune " << int(f.prune));
    Hnsw literal(params_of(f, data.size())), batched(params_of(f, data.size()));
    for (const auto& x : data) ASSERT_TRUE(literal.insert(x));
    insert_in_batches(batched, data, 0, std::vector<size_t>(data.size(), 1), &pool);
    expect_same_graph(literal, batched);
    // And the level draws go on from the same place.
    const std::vector<float> next(8, 0.5f);
    ASSERT_TRUE(literal.insert(next));
    ASSERT_TRUE(batched.insert(next));
    expect_same_graph(literal, batched);
  }
}

TEST(HnswBatch, RefusesABatchWithAVectorInsertWouldRefuse) {
  Hnsw g(params_of(kFlags[0], 16));
  ASSERT_TRUE(g.insert(std::vector<float>{1, 2}));
  const std::vector<float> good{3, 4}, bad{1, 2, 3};
  std::vector<std::span<const float>> xs{good, bad};
  auto r = g.insert_batch(xs, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "all vectors must have the same dimension (expected 2, got 3)");
  EXPECT_EQ(g.size(), 1u);
  // Without a dimension the batch's first vector fixes it.
  Hnsw fresh(params_of(kFlags[0], 16));
  const std::vector<float> empty;
  std::vector<std::span<const float>> first_empty{empty};
  EXPECT_FALSE(fresh.insert_batch(first_empty, nullptr));
  std::vector<std::span<const float>> mixed{bad, good};
  EXPECT_FALSE(fresh.insert_batch(mixed, nullptr));
  EXPECT_EQ(fresh.dim(), std::nullopt);
  EXPECT_EQ(fresh.size(), 0u);
}

TEST(HnswBatch, BatchesOfEverySizeKeepTheInvariants) {
  const size_t n = 1200;
  for (uint64_t seed : {1, 2}) {
    const auto data = seed == 1 ? clustered(n, 10, 11) : test::random_vectors(n, 24, 12);
    for (const Flags& f : kFlags) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " extend " << f.extend << " keep " << f.keep
                                        << " prune " << int(f.prune));
      Hnsw g(params_of(f, n));
      common::WorkerPool pool(3);
      size_t at = 0;
      for (size_t s : batch_sizes(n, {1, 2, 5, 40, 100, 256, 300}, seed)) {
        insert_in_batches(g, data, at, {s}, &pool);
        at += s;
        expect_invariants(g);
      }
    }
  }
}

// A graph built in batches finds about what one built one by one finds,
// on data without structure, on clusters full of copies (where the rule
// that keeps copies from filling the lists matters) and from an empty
// graph (a rebuild).
TEST(HnswBatch, RecallMatchesTheOneByOneGraph) {
#if defined(__SANITIZE_ADDRESS__)
  const size_t n = 1500, dim = 32, nq = 40;
#else
  const size_t n = 4000, dim = 64, nq = 100;
#endif
  const size_t k = 10, ef = 40;
  common::WorkerPool pool(4);
  struct Case {
    const char* name;
    std::vector<std::vector<float>> data;
    size_t one_by_one;  // inserted one by one before the batches
  };
  const Case cases[] = {{"normal", test::random_vectors(n, dim, 21), n / 4},
                        {"clustered with copies", clustered(n, dim, 22), n / 4},
                        {"from empty", test::random_vectors(n, dim, 23), 0}};
  const auto queries = test::random_vectors(nq, dim, 24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswParams p = params_of(kFlags[1], n, 200);
    Hnsw literal(p), batched(p);
    for (const auto& x : c.data) ASSERT_TRUE(literal.insert(x));
    for (size_t i = 0; i < c.one_by_one; ++i) ASSERT_TRUE(batched.insert(c.data[i]));
    std::vector<size_t> sizes(((n - c.one_by_one) + 255) / 256, 256);
    sizes.back() = (n - c.one_by_one) - 256 * (sizes.size() - 1);
    insert_in_batches(batched, c.data, c.one_by_one, sizes, &pool);
    auto near_data = queries;
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::mt19937_64 rng(25);
    for (size_t i = 0; i < nq / 4; ++i) {
      std::vector<float> v = c.data[(i * 97) % n];
      for (auto& x : v) x += noise(rng);
      near_data.push_back(v);
    }
    const double want = test::tied_recall(literal, near_data, k, ef);
    const double got = test::tied_recall(batched, near_data, k, ef);
    RecordProperty(fmt::format("recall_{}", c.name), fmt::format("{} one by one {}", got, want));
    EXPECT_GE(got, want - 0.02) << "batched " << got << ", one by one " << want;
  }
}

// On a store no larger than the search's result size the search sees every
// node it can reach; both graphs must answer the exact best k.
TEST(HnswBatch, SmallGraphsAnswerTheExactBestK) {
  const size_t k = 10, ef = 200;
  common::WorkerPool pool(4);
  for (size_t n : {30, 150, 200}) {
    const auto data = test::random_vectors(n, 32, 30 + n);
    const auto queries = test::random_vectors(20, 32, 31 + n);
    Hnsw literal(params_of(kFlags[1], n, 200)), batched(params_of(kFlags[1], n, 200));
    for (const auto& x : data) ASSERT_TRUE(literal.insert(x));
    insert_in_batches(batched, data, 0, batch_sizes(n, {16, 64, 200}, n), &pool);
    for (const Hnsw* g : {&literal, &batched}) {
      SearchContext ctx(n, ef);
      for (const auto& qv : queries) {
        const Query q = Query::of(qv);
        std::vector<DistId> exact;
        for (uint64_t i = 0; i < n; ++i) exact.push_back({static_cast<uint32_t>(i), g->distance_to(q, i)});
        std::sort(exact.begin(), exact.end());
        auto got = g->search(q, ef, ctx);
        ASSERT_GE(got.size(), k);
        for (size_t i = 0; i < k; ++i)
          ASSERT_EQ(got[i], exact[i]) << (g == &literal ? "one by one" : "batched") << ", n " << n << ", hit " << i;
      }
    }
  }
}

TEST(HnswBatch, LabelsFollowTheirVectors) {
  LabeledIndex index(params_of(kFlags[0], 16));
  const auto data = test::random_vectors(5, 4, 40);
  std::vector<std::span<const float>> xs(data.begin(), data.end());
  ASSERT_EQ(index.insert_batch(xs, {"a", "b", "c", "d", "e"}, nullptr).value(), 0u);
  EXPECT_EQ(index.labels(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  auto r = index.insert_batch(xs, {"f"}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(index.size(), 5u);
}

}  // namespace
}  // namespace zelkor::annforge
