#include "index/hnsw_vector_index.h"
#include "support/koid.h"
#include "vector_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <random>
#include <thread>

namespace zelkor::index {
namespace {

using zelkor::testing::numbered_koid;

model::KOID node_koid(uint8_t n) { return numbered_koid(0x01, n); }

// Unit vector along axis `i` of a 4-dimensional space.
std::vector<float> axis(size_t i, float scale = 1.0f) {
  std::vector<float> v(4, 0.0f);
  v[i] = scale;
  return v;
}

std::vector<model::KOID> koids_of(const std::vector<VectorHit>& hits) {
  std::vector<model::KOID> out;
  for (auto& h : hits) out.push_back(h.koid);
  return out;
}

TEST(HnswVectorIndex, FindsUpsertedVectorsBestFirst) {
  HnswVectorIndex index;
  index.upsert(node_koid(1), "m", axis(0));
  index.upsert(node_koid(2), "m", std::vector<float>{1, 1, 0, 0});
  index.upsert(node_koid(3), "m", axis(2));
  EXPECT_EQ(index.dim(), 4u);
  EXPECT_EQ(index.len(), 3u);
  auto hits = index.search(axis(0), 10, std::nullopt);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(koids_of(hits), (std::vector<model::KOID>{node_koid(1), node_koid(2), node_koid(3)}));
  EXPECT_NEAR(hits[0].similarity, 1.0f, 1e-6);
  EXPECT_NEAR(hits[1].similarity, std::sqrt(0.5f), 1e-6);
  EXPECT_NEAR(hits[2].similarity, 0.0f, 1e-6);
  EXPECT_EQ(index.search(axis(0), 1, std::nullopt).size(), 1u);
}

TEST(HnswVectorIndex, WrongLengthsAndEmptyQueries) {
  HnswVectorIndex index;
  EXPECT_TRUE(index.search(axis(0), 5, std::nullopt).empty());  // no dimension yet
  index.upsert(node_koid(1), "m", std::vector<float>{});             // never reaches the graph
  EXPECT_EQ(index.dim(), 0u);
  index.upsert(node_koid(1), "m", axis(0));
  index.upsert(node_koid(2), "m", std::vector<float>{1, 2, 3});
  auto h = index.health().value();
  EXPECT_EQ(h.wrong_dimension, 1u);
  EXPECT_EQ(h.live_entries, 1u);
  EXPECT_EQ(h.physical, 1u);
  EXPECT_EQ(h.dim, 4u);
  EXPECT_EQ(h.capacity, 10000u);
  EXPECT_EQ(index.graph_size(), 1u);
  EXPECT_TRUE(index.search(std::vector<float>{1, 0, 0}, 5, std::nullopt).empty());
  EXPECT_TRUE(index.search(axis(0), 0, std::nullopt).empty());
}

// Replaying the same upsert (a restart replays the journal after its
// checkpoint) must not grow the graph.
TEST(HnswVectorIndex, ReapplyingAnUnchangedUpsertAddsNoNode) {
  HnswVectorIndex index;
  for (int i = 0; i < 5; ++i) index.upsert(node_koid(1), "m", axis(1));
  EXPECT_EQ(index.graph_size(), 1u);
  EXPECT_EQ(index.physical(), 1u);
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(index.dead_ratio(), 0.0);
  // The same vector under another model needs a node of that model, and
  // replaces the entry of the old one.
  index.upsert(node_koid(1), "other", axis(1));
  EXPECT_EQ(index.graph_size(), 2u);
  EXPECT_EQ(index.len(), 1u);
}

// The maintainer retries a failed batch as a whole, and a restart replays
// the journal after its checkpoint: a run of upserts and removals applied
// again, however often, adds no node after its first pass, keeps the dead
// share where the first pass left it, and leaves each object ranked by its
// last vector.
TEST(HnswVectorIndex, ReplayedRunsOfChangesAddNoNodes) {
  struct Op {
    enum { kUpsert, kRemove } kind;
    uint8_t koid;
    const char* model;
    size_t axis;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    size_t nodes;  // after the first pass
  };
  const std::vector<Case> cases = {
      {"changed back and forth", {{Op::kUpsert, 1, "m", 0}, {Op::kUpsert, 1, "m", 1}}, 3},
      {"removed, then upserted", {{Op::kRemove, 1, "", 0}, {Op::kUpsert, 1, "m", 2}}, 3},
      {"moved to another model and back",
       {{Op::kUpsert, 1, "a", 0}, {Op::kUpsert, 1, "b", 0}, {Op::kUpsert, 1, "a", 3}},
       5},
      {"removed between two vectors",
       {{Op::kUpsert, 1, "m", 1}, {Op::kRemove, 1, "", 0}, {Op::kUpsert, 1, "m", 3}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswVectorIndex index;
    index.upsert(node_koid(1), "m", axis(0));
    index.upsert(node_koid(2), "m", std::vector<float>{1, 1, 1, 1});
    std::optional<double> ratio;
    for (int pass = 0; pass < 4; ++pass) {
      for (const Op& op : c.ops) {
        if (op.kind == Op::kRemove) index.remove(node_koid(op.koid));
        else index.upsert(node_koid(op.koid), op.model, axis(op.axis));
      }
      ASSERT_EQ(index.graph_size(), c.nodes) << "pass " << pass;
      ASSERT_EQ(index.physical(), c.nodes) << "pass " << pass;
      if (!ratio) ratio = index.dead_ratio();
      ASSERT_EQ(index.dead_ratio(), *ratio) << "pass " << pass;
      ASSERT_EQ(index.len(), 2u);
      ASSERT_EQ(index.health()->tombstones, 0u);
      // Only the last vector ranks the object.
      const Op& last = c.ops.back();
      auto hits = index.search(axis(last.axis), 10, std::nullopt);
      ASSERT_EQ(hits.size(), 2u);
      EXPECT_EQ(hits[0].koid, node_koid(1));
      EXPECT_NEAR(hits[0].similarity, 1.0f, 1e-6);
      EXPECT_EQ(index.search(axis(last.axis), 10, last.model).size(), 1u + (std::string_view(last.model) == "m"));
    }
    // A rebuild keeps one node per live entry and forgets the others; runs
    // replayed after it stop growing after their first pass again.
    ASSERT_TRUE(index.pending());
    ASSERT_TRUE(index.maybe_rebuild());
    EXPECT_EQ(index.graph_size(), 2u);
    uint64_t after_first = 0;
    for (int pass = 0; pass < 3; ++pass) {
      for (const Op& op : c.ops) {
        if (op.kind == Op::kRemove) index.remove(node_koid(op.koid));
        else index.upsert(node_koid(op.koid), op.model, axis(op.axis));
      }
      if (pass == 0) after_first = index.graph_size();
      EXPECT_EQ(index.graph_size(), after_first) << "pass " << pass;
    }
  }
}

// After an object's embedding changes, only its current vector ranks it,
// whether the new embedding keeps the model or comes under another one.
TEST(HnswVectorIndex, AChangedVectorReplacesTheOldOneInSearches) {
  for (std::string_view second : {"m", "n"}) {
    SCOPED_TRACE(second);
    HnswVectorIndex index;
    index.upsert(node_koid(1), "m", axis(0));
    index.upsert(node_koid(2), "m", std::vector<float>{1, 1, 0, 0});
    index.upsert(node_koid(1), second, axis(3));  // koid 1 moves away from axis 0
    EXPECT_EQ(index.len(), 2u);
    auto hits = index.search(axis(0), 10, std::nullopt);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].koid, node_koid(2));
    EXPECT_EQ(hits[1].koid, node_koid(1));
    EXPECT_NEAR(hits[1].similarity, 0.0f, 1e-6);
    // The old model no longer finds the object; the current one does.
    EXPECT_EQ(koids_of(index.search(axis(0), 10, "m")), second == "m"
                                                             ? (std::vector<model::KOID>{node_koid(2), node_koid(1)})
                                                             : std::vector<model::KOID>{node_koid(2)});
    EXPECT_EQ(koids_of(index.search(axis(3), 10, second))[0], node_koid(1));
    // The superseded node counts as dead: 1 of 3 nodes.
    EXPECT_EQ(index.graph_size(), 3u);
    EXPECT_NEAR(index.dead_ratio(), 1.0 / 3.0, 1e-12);
    EXPECT_TRUE(index.pending());
    EXPECT_TRUE(index.maybe_rebuild());
    EXPECT_EQ(index.graph_size(), 2u);
    EXPECT_EQ(index.physical(), 2u);
    EXPECT_EQ(index.dead_ratio(), 0.0);
    hits = index.search(axis(3), 10, std::nullopt);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].koid, node_koid(1));
    EXPECT_NEAR(hits[0].similarity, 1.0f, 1e-6);
  }
}

TEST(HnswVectorIndex, TombstonesPassTheRatioAndARebuildDropsThem) {
  HnswVectorIndex index;
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  for (uint8_t i = 0; i < 10; ++i) index.upsert(node_koid(i), "m", std::vector<float>{g(rng), g(rng), g(rng), g(rng)});
  EXPECT_EQ(index.physical(), 10u);
  for (uint8_t i = 0; i < 3; ++i) index.remove(node_koid(i));
  EXPECT_NEAR(index.dead_ratio(), 0.3, 1e-12);
  EXPECT_FALSE(index.pending());
  EXPECT_FALSE(index.maybe_rebuild());
  index.remove(node_koid(3));
  EXPECT_TRUE(index.pending());
  auto h = index.health().value();
  EXPECT_EQ(h.tombstones, 4u);
  EXPECT_EQ(h.live_entries, 6u);
  EXPECT_NEAR(h.dead_ratio, 0.4, 1e-12);

  auto before = index.search(axis(0), 100, std::nullopt);
  EXPECT_EQ(before.size(), 6u);
  EXPECT_TRUE(index.maybe_rebuild());
  EXPECT_FALSE(index.pending());
  EXPECT_EQ(index.physical(), 6u);
  EXPECT_EQ(index.graph_size(), 6u);
  EXPECT_EQ(index.health()->tombstones, 0u);
  EXPECT_EQ(index.search(axis(0), 100, std::nullopt), before);
  EXPECT_FALSE(index.maybe_rebuild());
}

TEST(HnswVectorIndex, RemovingAnUnknownKoidStillCounts) {
  HnswVectorIndex index;
  index.upsert(node_koid(1), "m", axis(0));
  index.upsert(node_koid(2), "m", axis(1));
  index.remove(node_koid(9));
  EXPECT_EQ(index.health()->tombstones, 1u);
  EXPECT_NEAR(index.dead_ratio(), 0.5, 1e-12);
  EXPECT_TRUE(index.pending());
}

TEST(HnswVectorIndex, UpsertAfterRemoveRevivesOnlyTheNewVector) {
  HnswVectorIndex index;
  index.upsert(node_koid(1), "m", axis(0));
  index.upsert(node_koid(2), "m", axis(1));
  index.remove(node_koid(1));
  EXPECT_EQ(koids_of(index.search(axis(0), 10, std::nullopt)), std::vector<model::KOID>{node_koid(2)});
  index.upsert(node_koid(1), "m", axis(2));
  EXPECT_EQ(index.health()->tombstones, 0u);
  auto hits = index.search(axis(0), 10, std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  for (auto& h : hits) EXPECT_NEAR(h.similarity, 0.0f, 1e-6);  // the old axis-0 node stays dead
  // The node left behind by the removal is still dead weight.
  EXPECT_NEAR(index.dead_ratio(), 1.0 / 3.0, 1e-12);
}

TEST(HnswVectorIndex, ModelFilterMatchesWholeModelNamesWithColons) {
  HnswVectorIndex index;
  index.upsert(node_koid(1), "org:model-a", axis(0));
  index.upsert(node_koid(4), "", std::vector<float>{1, 0.5f, 0, 0});
  index.upsert(node_koid(2), "org:model-b", axis(0));
  index.upsert(node_koid(3), "org:model-a", axis(1));
  struct Case {
    std::optional<std::string_view> model;
    std::vector<model::KOID> want;
  };
  std::vector<Case> cases = {
      {std::nullopt, {node_koid(1), node_koid(2), node_koid(4), node_koid(3)}},
      {"org:model-a", {node_koid(1), node_koid(3)}},
      {"org:model-b", {node_koid(2)}},
      {"", {node_koid(4)}},
      {"model-a", {}},
      {"org", {}},
  };
  for (auto& c : cases)
    EXPECT_EQ(koids_of(index.search(axis(0), 10, c.model)), c.want) << (c.model ? *c.model : "none");
  EXPECT_LT(index.search(axis(0), 10, std::string_view(""))[0].similarity, 0.9f);
}

TEST(HnswVectorIndex, EqualScoresComeInKoidOrderAndKIsALimit) {
  HnswVectorIndex index;
  index.upsert(node_koid(7), "m", axis(0));
  index.upsert(node_koid(3), "m", axis(0, 2.0f));
  auto hits = index.search(axis(0), 3, std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(koids_of(hits), (std::vector<model::KOID>{node_koid(3), node_koid(7)}));
  EXPECT_EQ(hits[0].similarity, hits[1].similarity);
  EXPECT_EQ(index.search(axis(0), SIZE_MAX, std::nullopt).size(), 2u);
}

// Tight clusters of vectors must not cut the graph into islands: a search
// that asks for every hit (as the kernel's similarity search does) finds
// every live object, whichever cluster it lands in.
TEST(HnswVectorIndex, ClusteredVectorsStayReachable) {
  HnswVectorIndex index;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const size_t clusters = 20, dim = 8, n = 2000;
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = centre(rng);
  auto id = [](size_t i) { return numbered_koid(0x01, static_cast<uint32_t>(i)); };
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v = centres[i % clusters];
    for (auto& x : v) x += noise(rng);
    index.upsert(id(i), "m", v);
  }
  for (size_t c : {0, 7, 19}) EXPECT_EQ(index.search(centres[c], SIZE_MAX, std::nullopt).size(), n) << c;
}

// Random upserts, removals and rebuilds against a plain model of the live
// entries: a search for every hit returns exactly the live KOIDs, each
// scored by its current vector (an upsert under another model replaces it).
TEST(HnswVectorIndex, MatchesAModelOfLiveEntries) {
  HnswVectorIndex index;
  std::mt19937 rng(2024);
  std::normal_distribution<float> g;
  const char* models[] = {"a", "b:c"};
  std::map<std::pair<model::KOID, std::string>, std::vector<float>> live;
  std::set<model::KOID> tombstones;
  auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) d += a[i] * b[i], na += a[i] * a[i], nb += b[i] * b[i];
    return float(d / std::sqrt(na * nb));
  };
  for (int op = 0; op < 400; ++op) {
    const model::KOID k = node_koid(uint8_t(rng() % 40));
    if (rng() % 5 == 0) {
      index.remove(k);
      std::erase_if(live, [&](auto& e) { return e.first.first == k; });
      tombstones.insert(k);
    } else {
      const std::string m = models[rng() % 2];
      auto it = live.find({k, m});
      // Now and then the same vector again.
      std::vector<float> v = it != live.end() && rng() % 3 == 0 ? it->second
                                                                : std::vector<float>{g(rng), g(rng), g(rng), g(rng)};
      index.upsert(k, m, v);
      std::erase_if(live, [&](auto& e) { return e.first.first == k && e.first.second != m; });
      live[{k, m}] = v;
      tombstones.erase(k);
    }
    // A rebuild forgets the tombstones with the nodes they hid.
    if (op % 50 == 49 && index.maybe_rebuild()) tombstones.clear();
    if (op % 10 != 9) continue;
    ASSERT_EQ(index.len(), live.size());
    ASSERT_EQ(index.health()->tombstones, tombstones.size());
    const std::vector<float> q{g(rng), g(rng), g(rng), g(rng)};
    for (std::optional<std::string_view> filter : {std::optional<std::string_view>{}, std::optional<std::string_view>{"b:c"}}) {
      std::map<model::KOID, float> want;
      for (auto& [key, v] : live) {
        if (filter && key.second != *filter) continue;
        float s = cosine(q, v);
        auto [w, fresh] = want.emplace(key.first, s);
        if (!fresh) w->second = std::max(w->second, s);
      }
      auto hits = index.search(q, SIZE_MAX, filter);
      ASSERT_EQ(hits.size(), want.size()) << "op " << op;
      for (size_t i = 0; i < hits.size(); ++i) {
        ASSERT_TRUE(want.contains(hits[i].koid));
        EXPECT_NEAR(hits[i].similarity, want[hits[i].koid], 1e-5) << "op " << op;
        if (i > 0) {
          ASSERT_GE(hits[i - 1].similarity, hits[i].similarity);
        }
      }
    }
  }
}

// Searches run on callers' threads while the maintainer thread writes.
TEST(HnswVectorIndex, SearchesRunAlongsideWrites) {
  HnswVectorIndex index;
  std::mt19937 rng(9);
  std::normal_distribution<float> g;
  auto vec = [&] { return std::vector<float>{g(rng), g(rng), g(rng), g(rng), g(rng), g(rng), g(rng), g(rng)}; };
  index.upsert(node_koid(0), "m", vec());
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&, t] {
      std::vector<float> q(8, 0.5f);
      q[t] = -1;
      while (!done.load()) {
        auto hits = index.search(q, 5, std::nullopt);
        ASSERT_LE(hits.size(), 5u);
        (void)index.health();
      }
    });
  std::map<uint8_t, std::vector<float>> live;  // every object the loop leaves, with its vector
  for (int i = 0; i < 400; ++i) {
    uint8_t k = static_cast<uint8_t>(i % 60);
    if (i % 7 == 3) {
      index.remove(node_koid(k));
      live.erase(k);
    } else {
      live[k] = vec();
      index.upsert(node_koid(k), i % 2 ? "a" : "b", live[k]);
    }
    if (i % 50 == 0) index.maybe_rebuild();
  }
  done.store(true);
  readers.clear();
  EXPECT_GT(index.len(), 0u);
  // The rebuilds, which read the vectors of the graph they replaced while
  // searches went on, kept each object's current vector: its own vector
  // ranks it first, as exactly as the graph measures.
  for (const auto& [k, v] : live) {
    auto scan = index.scan(v, std::nullopt);
    ASSERT_NE(scan, nullptr);
    auto first = scan->next();
    ASSERT_TRUE(first.has_value()) << int(k);
    EXPECT_EQ(first->koid, node_koid(k));
    EXPECT_NEAR(first->similarity, 1.0f, 1e-5f);
  }
}

}  // namespace
}  // namespace zelkor::index

namespace zelkor::index {
namespace {

// Many searches at once, while the maintainer thread adds nodes of another
// model, give exactly what one search at a time gives on the same graph: k
// is large enough that every reachable node is ranked, so the other model's
// nodes change no result after the filter.
TEST(HnswVectorIndex, ConcurrentSearchesMatchASerialRun) {
  std::mt19937 rng(77);
  std::normal_distribution<float> g;
  auto vec = [&] {
    std::vector<float> v(12);
    for (float& x : v) x = g(rng);
    return v;
  };
  HnswVectorIndex index;
  for (size_t i = 0; i < 300; ++i) index.upsert(numbered_koid(0x0a, static_cast<uint32_t>(i)), "a", vec());
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 12; ++i) queries.push_back(vec());
  std::vector<std::vector<VectorHit>> serial;
  for (const auto& q : queries) serial.push_back(index.search(q, 1000, "a"));
  ASSERT_EQ(serial[0].size(), 300u);

  std::vector<std::vector<float>> added;
  for (size_t i = 0; i < 300; ++i) added.push_back(vec());
  std::atomic<bool> writing{true};
  std::atomic<size_t> mismatches{0}, rounds{0};
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t)
      readers.emplace_back([&, t] {
        // At least two rounds each, whenever the writer finishes.
        for (int round = 0; writing.load() || round < 2; ++round) {
          for (size_t i = 0; i < queries.size(); ++i) {
            const size_t qi = (i + t) % queries.size();
            if (index.search(queries[qi], 1000, "a") != serial[qi]) mismatches.fetch_add(1);
          }
          rounds.fetch_add(1);
        }
      });
    for (size_t i = 0; i < added.size(); ++i) {
      index.upsert(numbered_koid(0x0b, static_cast<uint32_t>(i)), "b", added[i]);
    }
    writing.store(false);
  }
  EXPECT_EQ(mismatches.load(), 0u) << "over " << rounds.load() << " rounds";
  EXPECT_EQ(index.graph_size(), 600u);
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(index.search(queries[i], 1000, "a"), serial[i]);
}

}  // namespace
}  // namespace zelkor::index

namespace zelkor::index {
namespace {

// Runs of changes handed over together (apply) against the same changes
// one by one (upsert, remove): new objects, changed and repeated vectors,
// a vector an object had before, model changes, removals (also right after
// an upsert of the same object, in the same batch), vectors of the wrong
// length and empty ones, in batches small and large, with rebuilds between
// batches. Only the graph's links may differ.
TEST(HnswVectorIndex, ApplyingBatchesEndsLikeOneChangeAtATime) {
  constexpr size_t kDim = 12;
  std::mt19937 rng(68);
  std::normal_distribution<float> g;
  auto random_vector = [&](size_t dim) {
    std::vector<float> v(dim);
    for (float& x : v) x = g(rng);
    return v;
  };
  const char* models[] = {"a", "b:c"};
  std::vector<model::KOID> koids;
  for (uint32_t n = 0; n < 1500; ++n) koids.push_back(numbered_koid(0x68, n));
  std::map<model::KOID, std::vector<std::vector<float>>> history;  // the vectors each object had
  std::vector<VectorChange> changes;
  for (size_t op = 0; op < 4500; ++op) {
    // Every object is created first, then changes meet them at random.
    const model::KOID k = koids[op < koids.size() ? op : size_t(rng() % koids.size())];
    const uint32_t roll = rng() % 20;
    VectorChange c{k, false, models[rng() % 4 == 0 ? 1 : 0], {}};
    auto& had = history[k];
    if (roll == 0) {
      c.remove = true;
    } else if (roll == 1) {
      c.vector = random_vector(kDim - 1);  // the wrong length
    } else if (roll == 2) {
      c.vector = {};  // nothing to index
    } else if (roll <= 4 && !had.empty()) {
      c.vector = had[rng() % had.size()];  // a vector it had, perhaps its current one
    } else {
      c.vector = random_vector(kDim);
      had.push_back(c.vector);
    }
    changes.push_back(std::move(c));
    // Now and then the object is removed right after, in the same batch.
    if (roll == 5) changes.push_back(VectorChange{k, true, {}, {}});
  }
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 3; ++i) queries.push_back(random_vector(kDim));

  HnswVectorIndex batched, single;
  const size_t sizes[] = {1, 3, 15, 16, 17, 64, 300, 900};
  size_t batches = 0;
  for (size_t at = 0; at < changes.size(); ++batches) {
    const size_t size = std::min(changes.size() - at, sizes[rng() % std::size(sizes)]);
    const std::span<const VectorChange> batch(changes.data() + at, size);
    batched.apply(batch);
    for (const VectorChange& c : batch) {
      if (c.remove) {
        single.remove(c.koid);
      } else {
        single.upsert(c.koid, c.model, c.vector);
      }
    }
    at += size;
    SCOPED_TRACE(::testing::Message() << "after batch " << batches << " (" << size << " changes, " << at << " in all)");
    expect_same_state(batched, single, koids, queries);
    ASSERT_EQ(batched.maybe_rebuild(), single.maybe_rebuild());
    expect_same_state(batched, single, koids, queries);
  }
}

}  // namespace
}  // namespace zelkor::index
