#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "index/hnsw_vector_index.h"
#include "support/koid.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

using zelkor::testing::TempDir;
namespace fs = std::filesystem;

model::KOID vector_koid(uint8_t n) { return zelkor::testing::numbered_koid(0xab, n); }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

// `graph` (an index.hnsw) with its four build flag bytes replaced.
std::string with_flags(std::string graph, char heuristic, char extend, char keep, char prune) {
  graph[68] = heuristic;
  graph[69] = extend;
  graph[70] = keep;
  graph[71] = prune;
  return graph;
}

std::string load_error(const fs::path& dir) {
  auto r = HnswVectorIndex::load(dir);
  return r ? std::string("loaded") : r.error().to_string();
}

// Four objects, one of them moved from one model to another, one removed.
std::shared_ptr<HnswVectorIndex> sample() {
  auto index = std::make_shared<HnswVectorIndex>();
  index->upsert(vector_koid(2), "text-b", std::vector<float>{1, 0, 0});
  index->upsert(vector_koid(2), "text-a", std::vector<float>{0.9f, 0.1f, 0});
  index->upsert(vector_koid(1), "text-a", std::vector<float>{0, 1, 0});
  index->upsert(vector_koid(3), "", std::vector<float>{0, 0, 1});
  index->upsert(vector_koid(4), "text-a", std::vector<float>{1, 1, 1});
  index->remove(vector_koid(4));
  return index;
}

// An index that never took a vector checkpoints a graph without nodes. It
// loads (a store without embeddings restarts from its checkpoint), and the
// first vector after the load fixes the dimension; a meta that lists
// entries over such a graph is refused.
TEST(VectorIndexCheckpoint, NewIndexWritesGenerationOneAndLoadsEmpty) {
  TempDir dir;
  HnswVectorIndex index;
  index.remove(vector_koid(7));  // a removal without an entry leaves a tombstone
  ASSERT_TRUE(index.checkpoint(dir / "vectors"));
  EXPECT_EQ(read(dir / "vectors" / "meta.json"),
            R"({"capacity":10000,"dim":0,"generation":1,"models":{},"pending":false,"physical":0,"tombstones":[")" +
                vector_koid(7).to_hex() + R"("]})");
  EXPECT_EQ(read(dir / "vectors" / "manifest.json"), R"({"generation":1})");
  EXPECT_EQ(fs::file_size(dir / "vectors" / "index.hnsw"), 272u);

  auto loaded = HnswVectorIndex::load(dir / "vectors");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto& l = **loaded;
  EXPECT_EQ(l.health(), index.health());
  EXPECT_EQ(l.generation(), 1u);
  EXPECT_TRUE(l.search(std::vector<float>{1, 0}, 5, std::nullopt).empty());
  l.upsert(vector_koid(1), "m", std::vector<float>{1, 0});
  l.upsert(vector_koid(2), "m", std::vector<float>{0, 1});
  EXPECT_EQ(l.health()->dim, 2u);
  const auto hits = l.search(std::vector<float>{1, 0.1f}, 5, std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].koid, vector_koid(1));
  ASSERT_TRUE(l.checkpoint(dir / "again"));
  auto again = HnswVectorIndex::load(dir / "again");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)->search(std::vector<float>{1, 0.1f}, 5, std::nullopt), hits);

  const std::string meta = read(dir / "vectors" / "meta.json");
  std::string with_entry = meta;
  with_entry.replace(with_entry.find(R"("models":{})"), 11,
                     R"("models":{")" + vector_koid(1).to_hex() + R"(":["m"]})");
  write(dir / "vectors" / "meta.json", with_entry);
  EXPECT_EQ(load_error(dir / "vectors"), "STORE: hnsw load: file contains no payload section");
}

// Every entry removed, the rebuild leaves a graph without nodes but keeps
// the dimension. Such an index checkpoints and loads like any other: the
// loaded one holds the same dimension, drops vectors of another length,
// finds new ones of its own length and holds the checkpoint it came from.
TEST(VectorIndexCheckpoint, AnIndexEmptiedByRemovalsLoadsWithItsDimension) {
  for (uint8_t count : {1, 2, 100}) {
    SCOPED_TRACE(count);
    TempDir dir;
    HnswVectorIndex index;
    for (uint8_t n = 0; n < count; ++n) index.upsert(vector_koid(n), "m", std::vector<float>{1, float(n)});
    for (uint8_t n = 0; n < count; ++n) index.remove(vector_koid(n));
    ASSERT_TRUE(index.maybe_rebuild());
    ASSERT_EQ(index.graph_size(), 0u);
    ASSERT_TRUE(index.checkpoint(dir / "vectors"));
    EXPECT_EQ(read(dir / "vectors" / "meta.json"),
              R"({"capacity":10000,"dim":2,"generation":1,"models":{},"pending":false,"physical":0,"tombstones":[]})");

    auto loaded = HnswVectorIndex::load(dir / "vectors");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    auto& l = **loaded;
    EXPECT_EQ(l.health(), index.health());
    EXPECT_TRUE(l.holds_checkpoint(dir / "vectors"));
    l.upsert(vector_koid(200), "m", std::vector<float>{1, 0, 0});
    EXPECT_EQ(l.health()->wrong_dimension, 1u);
    EXPECT_EQ(l.len(), 0u);
    l.upsert(vector_koid(201), "m", std::vector<float>{0, 1});
    const auto hits = l.search(std::vector<float>{0, 1}, 5, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].koid, vector_koid(201));
  }
}

TEST(VectorIndexCheckpoint, MetaListsModelsAndTombstonesInOrder) {
  TempDir dir;
  auto index = sample();
  ASSERT_TRUE(index->checkpoint(dir.path()));
  const std::string k1 = vector_koid(1).to_hex(), k2 = vector_koid(2).to_hex(), k3 = vector_koid(3).to_hex(),
                    k4 = vector_koid(4).to_hex();
  // The superseded node and the removed one make 2 dead of 5.
  const std::string meta = read(dir / "meta.json");
  EXPECT_EQ(meta, R"({"capacity":10000,"dim":3,"generation":1,"models":{")" + k1 + R"(":["text-a"],")" + k2 +
                      R"(":["text-a"],")" + k3 + R"(":[""]},"pending":true,"physical":5,"tombstones":[")" + k4 +
                      R"("]})");
  // Models listed out of order load as one entry each and are written
  // back in ascending byte order.
  std::string two = meta;
  two.replace(two.find(k2) + k2.size(), 12, R"(":["text-b","text-a"])");
  write(dir / "meta.json", two);
  auto loaded = HnswVectorIndex::load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ((*loaded)->len(), 4u);
  ASSERT_TRUE((*loaded)->checkpoint(dir / "again"));
  EXPECT_NE(read(dir / "again" / "meta.json").find(k2 + R"(":["text-a","text-b"])"), std::string::npos);
}

TEST(VectorIndexCheckpoint, LoadRestoresTheIndexAndSavesTheSameGraph) {
  TempDir dir;
  auto index = sample();
  ASSERT_TRUE(index->checkpoint(dir / "a"));
  auto loaded = HnswVectorIndex::load(dir / "a");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto& l = **loaded;
  EXPECT_EQ(l.len(), 3u);
  EXPECT_EQ(l.health(), index->health());
  EXPECT_EQ(l.generation(), 1u);
  for (auto q : {std::vector<float>{1, 0, 0}, std::vector<float>{0, 1, 1}}) {
    EXPECT_EQ(l.search(q, 10, std::nullopt), index->search(q, 10, std::nullopt));
    EXPECT_EQ(l.search(q, 10, "text-a"), index->search(q, 10, "text-a"));
  }
  ASSERT_TRUE(l.checkpoint(dir / "b"));
  EXPECT_EQ(read(dir / "b" / "index.hnsw"), read(dir / "a" / "index.hnsw"));
  EXPECT_EQ(read(dir / "b" / "manifest.json"), R"({"generation":2})");
}

// The meta built without a JSON tree is the JSON library's, byte for byte,
// over random entries, models, tombstones, stale entries and counters; a
// model name it would have to escape, or that is not ASCII, leaves it to the
// library.
TEST(VectorIndexCheckpoint, PlainMetaIsTheJsonMetaByteForByte) {
  std::mt19937 rng(77);
  const std::vector<std::string> models = {"", "m", "text-a", "x y", "a:b", "~{}[],"};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    HnswVectorIndex index;
    const int ops = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int op = 0; op < ops; ++op) {
      const model::KOID koid = vector_koid(static_cast<uint8_t>(rng() % 20));
      if (rng() % 5 == 0) {
        index.remove(koid);
        continue;
      }
      // Now and then a vector of another length, which leaves a stale entry.
      std::vector<float> v(rng() % 9 == 0 ? 2 : 3);
      for (float& x : v) x = std::uniform_real_distribution<float>(-1, 1)(rng);
      index.upsert(koid, models[rng() % models.size()], v);
    }
    const uint64_t generation = rng() % 3 == 0 ? 0 : rng();
    const auto plain = index.plain_meta_json(generation);
    const auto json = index.meta_json(generation);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(json);
    EXPECT_EQ(*plain, *json);
  }
  for (const std::string name : {"say \"hi\"", "back\\slash", "line\nend", "tab\t", "caf\xc3\xa9", "del\x7f"}) {
    SCOPED_TRACE(name);
    HnswVectorIndex index;
    index.upsert(vector_koid(1), "plain", std::vector<float>{1, 0});
    index.upsert(vector_koid(2), name, std::vector<float>{0, 1});
    EXPECT_EQ(index.plain_meta_json(1), std::nullopt);
  }
}

// Only an index loaded from a directory, and changed by nothing since, holds
// that directory's checkpoint; a meta in another form than the checkpoint
// writes loads, but is not held.
TEST(VectorIndexCheckpoint, HoldsTheCheckpointItWasLoadedFromUntilItChanges) {
  TempDir dir;
  auto index = sample();
  ASSERT_TRUE(index->checkpoint(dir / "a"));
  EXPECT_FALSE(index->holds_checkpoint(dir / "a"));
  fs::copy(dir / "a", dir / "copy");

  const std::vector<float> v{0, 1, 1};
  struct Case {
    const char* name;
    std::function<void(HnswVectorIndex&)> change;
    bool held;
  };
  const Case cases[] = {
      {"unchanged", [](HnswVectorIndex&) {}, true},
      {"searched", [&](HnswVectorIndex& l) { (void)l.search(v, 3, std::nullopt); }, true},
      {"an upsert", [&](HnswVectorIndex& l) { l.upsert(vector_koid(9), "text-a", v); }, false},
      {"the same vector again", [](HnswVectorIndex& l) { l.upsert(vector_koid(1), "text-a", std::vector<float>{0, 1, 0}); },
       false},
      {"a removal", [](HnswVectorIndex& l) { l.remove(vector_koid(1)); }, false},
      {"a batch", [&](HnswVectorIndex& l) { l.apply(std::vector<VectorChange>{{vector_koid(7), false, "m", v}}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = HnswVectorIndex::load(dir / "a");
    ASSERT_TRUE(loaded);
    c.change(**loaded);
    EXPECT_EQ((*loaded)->holds_checkpoint(dir / "a"), c.held);
    EXPECT_FALSE((*loaded)->holds_checkpoint(dir / "copy"));
  }

  write(dir / "a" / "meta.json", read(dir / "a" / "meta.json") + "\n");
  auto loaded = HnswVectorIndex::load(dir / "a");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE((*loaded)->holds_checkpoint(dir / "a"));
}

TEST(VectorIndexCheckpoint, GenerationsCountOnAcrossCheckpointsAndLoads) {
  TempDir dir;
  auto index = sample();
  ASSERT_TRUE(index->checkpoint(dir.path()));
  ASSERT_TRUE(index->checkpoint(dir.path()));
  EXPECT_EQ(read(dir / "manifest.json"), R"({"generation":2})");
  auto loaded = HnswVectorIndex::load(dir.path());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE((*loaded)->checkpoint(dir.path()));
  EXPECT_EQ(read(dir / "manifest.json"), R"({"generation":3})");
}

// A restart replays the journal after the checkpoint: re-applied upserts
// must not grow the graph, changed ones must replace the loaded vector.
TEST(VectorIndexCheckpoint, ReplayAfterLoadKeepsOneCurrentNodePerEntry) {
  TempDir dir;
  auto index = sample();
  ASSERT_TRUE(index->checkpoint(dir.path()));
  auto loaded = HnswVectorIndex::load(dir.path());
  ASSERT_TRUE(loaded);
  auto& l = **loaded;
  const uint64_t nodes = l.graph_size();
  l.upsert(vector_koid(1), "text-a", std::vector<float>{0, 1, 0});
  EXPECT_EQ(l.graph_size(), nodes);
  l.upsert(vector_koid(3), "", std::vector<float>{-1, 0, 0});
  EXPECT_EQ(l.graph_size(), nodes + 1);
  auto hits = l.search(std::vector<float>{0, 0, 1}, 10, std::nullopt);
  bool seen = false;
  for (auto& h : hits) {
    if (h.koid != vector_koid(3)) continue;
    seen = true;
    EXPECT_NEAR(h.similarity, 0.0f, 1e-6);
  }
  EXPECT_TRUE(seen);
}

// The saved graph may already hold changes past the water mark, which the
// restart replays: an object's earlier vectors, found in the loaded graph,
// are taken up again instead of added anew.
TEST(VectorIndexCheckpoint, ReplayOfChangesTheGraphAlreadyHoldsAddsNoNodes) {
  TempDir dir;
  HnswVectorIndex index;
  const std::vector<float> a{1, 0, 0}, b{0, 1, 0}, c{0, 0, 1};
  index.upsert(vector_koid(1), "m", a);
  index.upsert(vector_koid(1), "m", b);
  index.upsert(vector_koid(2), "m", c);
  index.upsert(vector_koid(3), "m", a);
  index.remove(vector_koid(3));
  ASSERT_TRUE(index.checkpoint(dir.path()));
  auto loaded = HnswVectorIndex::load(dir.path());
  ASSERT_TRUE(loaded);
  auto& l = **loaded;
  const double ratio = l.dead_ratio();
  for (int pass = 0; pass < 3; ++pass) {
    l.upsert(vector_koid(1), "m", a);
    l.upsert(vector_koid(1), "m", b);
    l.upsert(vector_koid(3), "m", a);
    l.remove(vector_koid(3));
  }
  EXPECT_EQ(l.graph_size(), 4u);
  EXPECT_EQ(l.physical(), 4u);
  EXPECT_EQ(l.dead_ratio(), ratio);
  auto hits = l.search(b, 10, std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].koid, vector_koid(1));
  EXPECT_NEAR(hits[0].similarity, 1.0f, 1e-6);
}

// A load takes the last node with an entry's label as its current one. An
// object changed back to an earlier vector (whose node is made current
// again) must still be ranked by that vector after a load, not by the
// later node.
TEST(VectorIndexCheckpoint, AnObjectChangedBackIsRankedByItsCurrentVectorAfterALoad) {
  TempDir dir;
  HnswVectorIndex index;
  const std::vector<float> a{1, 0, 0}, b{0, 1, 0};
  index.upsert(vector_koid(1), "m", a);
  index.upsert(vector_koid(1), "m", b);
  index.upsert(vector_koid(1), "m", a);
  index.upsert(vector_koid(2), "m", std::vector<float>{1, 1, 1});
  ASSERT_EQ(index.graph_size(), 3u);
  ASSERT_TRUE(index.checkpoint(dir / "a"));
  auto loaded = HnswVectorIndex::load(dir / "a");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto& l = **loaded;
  EXPECT_EQ(l.health(), index.health());
  for (const auto& q : {a, b}) EXPECT_EQ(l.search(q, 10, std::nullopt), index.search(q, 10, std::nullopt));
  EXPECT_NEAR(l.search(a, 10, std::nullopt)[0].similarity, 1.0f, 1e-6);
  // The loaded index writes the same graph file again.
  ASSERT_TRUE(l.checkpoint(dir / "b"));
  EXPECT_EQ(read(dir / "b" / "index.hnsw"), read(dir / "a" / "index.hnsw"));
  // Replays of the change after the load stop growing after one pass.
  for (int pass = 0; pass < 3; ++pass) {
    l.upsert(vector_koid(1), "m", b);
    l.upsert(vector_koid(1), "m", a);
  }
  EXPECT_EQ(l.graph_size(), 4u);
  EXPECT_EQ(l.search(a, 1, std::nullopt)[0].koid, vector_koid(1));
}

// Random upserts drawn from a few vectors per object (so that objects often
// change back), removals, rebuilds and checkpoint-load cycles, against a
// plain model of the current vectors: a search for every hit scores each
// live object by its current vector alone, and a load reads the same health
// (dead share included) as the index that was checkpointed.
TEST(VectorIndexCheckpoint, LoadsKeepEveryObjectRankedByItsCurrentVector) {
  TempDir dir;
  std::mt19937 rng(31);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> pool(12);
  for (auto& v : pool) v = {g(rng), g(rng), g(rng), g(rng)};
  auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) d += a[i] * b[i], na += a[i] * a[i], nb += b[i] * b[i];
    return float(d / std::sqrt(na * nb));
  };
  auto index = std::make_shared<HnswVectorIndex>();
  std::map<model::KOID, std::pair<std::string, size_t>> live;  // current model and pool vector
  for (int op = 0; op < 600; ++op) {
    const uint8_t k = uint8_t(rng() % 15);
    if (rng() % 6 == 0) {
      index->remove(vector_koid(k));
      live.erase(vector_koid(k));
    } else {
      const std::string m = rng() % 4 == 0 ? "n" : "m";
      const size_t v = (k + rng() % 3) % pool.size();
      index->upsert(vector_koid(k), m, pool[v]);
      live[vector_koid(k)] = {m, v};
    }
    if (op % 40 == 39) (void)index->maybe_rebuild();
    if (op % 25 == 24) {
      const fs::path d = dir / std::to_string(op);
      ASSERT_TRUE(index->checkpoint(d));
      auto loaded = HnswVectorIndex::load(d);
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      ASSERT_EQ((*loaded)->health(), index->health()) << "op " << op;
      index = *loaded;
    }
    if (op % 5 != 4) continue;
    const std::vector<float> q{g(rng), g(rng), g(rng), g(rng)};
    auto hits = index->search(q, SIZE_MAX, std::nullopt);
    ASSERT_EQ(hits.size(), live.size()) << "op " << op;
    for (const VectorHit& h : hits) {
      ASSERT_TRUE(live.contains(h.koid)) << "op " << op;
      EXPECT_NEAR(h.similarity, cosine(q, pool[live[h.koid].second]), 1e-5) << "op " << op;
    }
    EXPECT_EQ(index->search(q, SIZE_MAX, "n").size(),
              size_t(std::count_if(live.begin(), live.end(), [](auto& e) { return e.second.first == "n"; })));
  }
}

// A loaded entry takes its vector from its current node, so a rebuild that
// was pending at the checkpoint runs at once after the load.
TEST(VectorIndexCheckpoint, PendingRebuildRunsRightAfterALoad) {
  TempDir dir;
  HnswVectorIndex index;
  for (uint8_t i = 0; i < 6; ++i) index.upsert(vector_koid(i), "m", std::vector<float>{float(i), 1, 0});
  // Object 5 changes back and forth: its current node is not its last one.
  index.upsert(vector_koid(5), "m", std::vector<float>{-5, 1, 0});
  index.upsert(vector_koid(5), "m", std::vector<float>{5, 1, 0});
  for (uint8_t i = 0; i < 3; ++i) index.remove(vector_koid(i));
  ASSERT_TRUE(index.pending());
  ASSERT_TRUE(index.checkpoint(dir.path()));
  auto loaded = HnswVectorIndex::load(dir.path());
  ASSERT_TRUE(loaded);
  auto& l = **loaded;
  EXPECT_TRUE(l.pending());
  EXPECT_TRUE(l.maybe_rebuild());
  EXPECT_FALSE(l.pending());
  EXPECT_EQ(l.graph_size(), 3u);
  EXPECT_EQ(l.len(), 3u);
  for (uint8_t i = 3; i < 6; ++i) {
    auto hits = l.search(std::vector<float>{float(i), 1, 0}, 1, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].koid, vector_koid(i));
    EXPECT_FLOAT_EQ(hits[0].similarity, 1.0f);
  }
}

// Recall@10 against exact neighbours of the live objects.
double recall_at_10(const HnswVectorIndex& index, const std::map<model::KOID, std::vector<float>>& live,
                    const std::vector<std::vector<float>>& queries) {
  size_t found = 0, wanted = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<float, model::KOID>> exact;
    for (const auto& [k, v] : live) {
      float dot = 0, nq = 0, nv = 0;
      for (size_t d = 0; d < q.size(); ++d) {
        dot += q[d] * v[d];
        nq += q[d] * q[d];
        nv += v[d] * v[d];
      }
      exact.emplace_back(-dot / std::sqrt(nq * nv), k);
    }
    std::sort(exact.begin(), exact.end());
    std::set<model::KOID> truth;
    for (size_t i = 0; i < 10; ++i) truth.insert(exact[i].second);
    for (const VectorHit& hit : index.search(q, 10, std::nullopt)) found += truth.count(hit.koid);
    wanted += 10;
  }
  return double(found) / double(wanted);
}

TEST(VectorIndexCheckpoint, ALoadedIndexRebuildsAsWellAsAFreshOne) {
  TempDir dir;
  std::mt19937 rng(41);
  std::normal_distribution<float> g;
  auto vec = [&] {
    std::vector<float> v(16);
    for (float& x : v) x = g(rng);
    return v;
  };
  auto id = [](size_t n) { return zelkor::testing::numbered_koid(0x5a, static_cast<uint32_t>(n)); };
  HnswVectorIndex index;
  std::map<model::KOID, std::vector<float>> live;
  const size_t n = 1500;
  for (size_t i = 0; i < n; ++i) {
    auto v = vec();
    index.upsert(id(i), "m", v);
    live[id(i)] = v;
  }
  for (size_t i = 0; i < n; i += 2) {
    index.remove(id(i));
    live.erase(id(i));
  }
  ASSERT_TRUE(index.checkpoint(dir.path()));
  auto loaded = HnswVectorIndex::load(dir.path());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE((*loaded)->maybe_rebuild());
  EXPECT_EQ((*loaded)->graph_size(), live.size());
  EXPECT_EQ((*loaded)->health()->dead_ratio, 0.0);

  HnswVectorIndex fresh;
  for (const auto& [k, v] : live) fresh.upsert(k, "m", v);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 100; ++i) queries.push_back(vec());
  const double rebuilt = recall_at_10(**loaded, live, queries);
  const double built = recall_at_10(fresh, live, queries);
  EXPECT_GE(rebuilt, 0.95);
  EXPECT_GE(rebuilt, built - 0.02) << "fresh build: " << built;
}

TEST(VectorIndexCheckpoint, MetaMembersAreReadLeniently) {
  TempDir dir;
  auto index = sample();
  ASSERT_TRUE(index->checkpoint(dir.path()));
  const std::string k2 = vector_koid(2).to_hex();
  // No models, physical or pending.
  write(dir / "meta.json", R"({"capacity":10000,"dim":3,"generation":1,"tombstones":["nothex", 7]})");
  auto loaded = HnswVectorIndex::load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ((*loaded)->len(), 0u);
  EXPECT_EQ((*loaded)->physical(), 0u);
  EXPECT_FALSE((*loaded)->pending());
  EXPECT_EQ((*loaded)->health()->tombstones, 0u);
  EXPECT_TRUE((*loaded)->search(std::vector<float>{1, 0, 0}, 5, std::nullopt).empty());
  // A model given as a plain string, upper-case hex.
  std::string upper = k2;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  write(dir / "meta.json", R"({"capacity":10000,"dim":3,"generation":1,"models":{")" + upper +
                               R"(":"text-b"},"tombstones":[]})");
  loaded = HnswVectorIndex::load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->len(), 1u);
  EXPECT_EQ((*loaded)->physical(), 1u);
  EXPECT_EQ((*loaded)->search(std::vector<float>{1, 0, 0}, 5, std::nullopt),
            (std::vector<VectorHit>{{vector_koid(2), 1.0f}}));
}

TEST(VectorIndexCheckpoint, LoadErrors) {
  TempDir dir;
  auto index = sample();
  ASSERT_TRUE(index->checkpoint(dir.path()));
  const std::string meta = read(dir / "meta.json");
  const std::string manifest = read(dir / "manifest.json");
  const std::string graph = read(dir / "index.hnsw");
  struct Case {
    const char* name;
    std::string file, content;
    std::string error;  // exact, or a prefix ending in "..."
  };
  std::vector<Case> cases = {
      {"manifest missing", "manifest.json", "", "STORE: read hnsw manifest: No such file or directory (os error 2)"},
      {"manifest not json", "manifest.json", "{gen", "STORE: parse hnsw manifest: ..."},
      {"manifest negative", "manifest.json", R"({"generation":-1})", "STORE: hnsw manifest generation"},
      {"manifest fraction", "manifest.json", R"({"generation":1.5})", "STORE: hnsw manifest generation"},
      {"manifest array", "manifest.json", "[1]", "STORE: hnsw manifest generation"},
      {"meta missing", "meta.json", "", "STORE: read hnsw meta: No such file or directory (os error 2)"},
      {"meta not json", "meta.json", "nope", "STORE: parse hnsw meta: ..."},
      {"meta generation", "meta.json", R"({"generation":"1"})", "STORE: hnsw meta generation"},
      {"torn", "meta.json", R"({"generation":2,"dim":"junk"})",
       "STORE: hnsw checkpoint torn: meta generation 2 != manifest 1"},
      {"dim", "meta.json", R"({"generation":1,"dim":"3","capacity":1})", "STORE: hnsw meta dim"},
      {"capacity", "meta.json", R"({"generation":1,"dim":3})", "STORE: hnsw meta capacity"},
      {"dim differs from the graph", "meta.json", R"({"generation":1,"dim":4,"capacity":1,"tombstones":[]})",
       "STORE: hnsw load: dimension 3 of index.hnsw differs from meta dim 4"},
      {"tombstones", "meta.json", R"({"generation":1,"dim":3,"capacity":1,"tombstones":{}})",
       "STORE: hnsw meta tombstones"},
      {"models key", "meta.json", R"({"generation":1,"dim":3,"capacity":1,"tombstones":[],"models":{"abc":[]}})",
       "STORE: hnsw meta koid: INVALID_OBJECT: koid hex must be 32 chars, got 3 (value: 'abc')"},
      {"graph missing", "index.hnsw", "", "STORE: hnsw load: No such file or directory (os error 2)"},
      {"graph damaged", "index.hnsw", "HNSWNDY" + std::string(300, '\0'),
       "STORE: hnsw load: invalid magic bytes — expected [72, 78, 83, 87, 78, 68, 88, 0]"},
      {"graph cut", "index.hnsw", graph.substr(0, graph.size() / 2), "STORE: hnsw load: failed to fill whole buffer"},
      // The header's flag bytes (heuristic, extend candidates, keep pruned,
      // prune strategy at 68..71) have no checksum: a graph built otherwise
      // than this index builds is refused, not followed by later upserts.
      {"graph extends and keeps pruned", "index.hnsw", with_flags(graph, 1, 1, 1, 0),
       "STORE: hnsw load: index.hnsw build flags (heuristic 1, extend_candidates 1, keep_pruned 1, prune_strategy 0) "
       "differ from the index's (1, 0, 0, 0)"},
      {"graph without heuristic", "index.hnsw", with_flags(graph, 0, 0, 0, 0),
       "STORE: hnsw load: index.hnsw build flags (heuristic 0, extend_candidates 0, keep_pruned 0, prune_strategy 0) "
       "differ from the index's (1, 0, 0, 0)"},
      {"graph re-selects when pruning", "index.hnsw", with_flags(graph, 1, 0, 0, 1),
       "STORE: hnsw load: index.hnsw build flags (heuristic 1, extend_candidates 0, keep_pruned 0, prune_strategy 1) "
       "differ from the index's (1, 0, 0, 0)"},
  };
  // Two counts of the same nodes: the graph's, and meta.json's "physical",
  // which may not exceed it; and each entry of meta.json with the node that
  // holds its vector.
  const auto replaced = [&meta](std::string_view from, std::string_view to) {
    std::string out = meta;
    const size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  const std::string k9 = vector_koid(9).to_hex();
  cases.push_back({"physical beyond the graph's nodes", "meta.json", replaced(R"("physical":5)", R"("physical":6)"),
                   "STORE: hnsw load: meta physical counts 6 nodes where index.hnsw holds 5"});
  cases.push_back({"physical below the graph's nodes", "meta.json", replaced(R"("physical":5)", R"("physical":4)"),
                   "loaded"});
  cases.push_back({"an entry no node holds", "meta.json",
                   replaced(R"("models":{)", R"("models":{")" + k9 + R"(":["text-a"],)"),
                   "STORE: hnsw load: no node of index.hnsw holds the entry text-a:" + k9});
  std::string nan_graph = graph;
  const char quiet_nan[] = {0x00, 0x00, static_cast<char>(0xc0), 0x7f};
  nan_graph.replace(256, 4, quiet_nan, 4);  // the first node's first value
  cases.push_back({"a vector that is not finite", "index.hnsw", nan_graph,
                   "STORE: hnsw load: the vector of node 0 of index.hnsw is not finite"});
  for (const Case& c : cases) {
    if (c.content.empty()) fs::remove(dir / c.file);
    else write(dir / c.file, c.content);
    const std::string got = load_error(dir.path());
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
    write(dir / "meta.json", meta);
    write(dir / "manifest.json", manifest);
    write(dir / "index.hnsw", graph);
  }
  EXPECT_EQ(load_error(dir.path()), "loaded");
}

TEST(VectorIndexCheckpoint, CheckpointErrors) {
  TempDir dir;
  HnswVectorIndex index;
  write(dir / "file", "x");
  auto r = index.checkpoint(dir / "file" / "vectors");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "STORE: create hnsw checkpoint dir: Not a directory (os error 20)");
  fs::create_directories(dir / "d" / "index.hnsw");  // a directory where the file goes
  r = index.checkpoint(dir / "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "STORE: hnsw save: Is a directory (os error 21)");
  // A checkpoint that got past creating its directory keeps its generation
  // even when it fails.
  EXPECT_EQ(index.generation(), 1u);
}

// Damaged meta.json and manifest.json load or fail cleanly, and whatever
// loads stays usable (run under the sanitizers).
TEST(VectorIndexCheckpoint, FuzzedMetaLoadsOrFailsCleanly) {
  TempDir dir;
  auto index = sample();
  ASSERT_TRUE(index->checkpoint(dir.path()));
  const std::string meta = read(dir / "meta.json");
  const std::string manifest = read(dir / "manifest.json");
  const char* env = std::getenv("ZELKOR_FUZZ_ITERS");
  const size_t iters = env && *env ? std::strtoull(env, nullptr, 10) : 300;
  std::mt19937_64 rng(77);
  const std::string alphabet = "{}[]\":,0123456789-.eE aftrnul";
  size_t loaded = 0;
  for (size_t it = 0; it < iters; ++it) {
    std::string m = meta;
    for (int k = 0, edits = 1 + int(rng() % 3); k < edits; ++k) {
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: m.erase(at, 1 + rng() % 8); break;
        default: m.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    write(dir / "meta.json", m);
    auto r = HnswVectorIndex::load(dir.path());
    if (!r) continue;
    ++loaded;
    auto& l = **r;
    (void)l.search(std::vector<float>{1, 0, 0}, 10, std::nullopt);
    l.upsert(vector_koid(9), "x", std::vector<float>{0, 1, 1});
    l.remove(vector_koid(2));
    (void)l.maybe_rebuild();
    (void)l.health();
    ASSERT_TRUE(l.checkpoint(dir / "again"));
  }
  write(dir / "meta.json", meta);
  write(dir / "manifest.json", manifest);
  RecordProperty("inputs", std::to_string(iters));
  RecordProperty("loaded", std::to_string(loaded));
}

// The crash-test park point before manifest.json: a checkpoint stopped
// there leaves a torn directory that does not load.
TEST(VectorIndexCheckpoint, ParkPointBeforeTheManifest) {
  TempDir dir;
  auto index = sample();
  ASSERT_TRUE(index->checkpoint(dir / "v"));
  const fs::path ack = dir / "ack", release = dir / "release";
  ::setenv("CHECKPOINT_PARK_AT", "hnsw-manifest", 1);
  ::setenv("CHECKPOINT_PARK_ACK", ack.c_str(), 1);
  ::setenv("CHECKPOINT_PARK_RELEASE", release.c_str(), 1);
  std::jthread writer([&] { EXPECT_TRUE(index->checkpoint(dir / "v")); });
  for (int i = 0; i < 6000 && read(ack).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read(ack), "parked hnsw-manifest\n");
  EXPECT_EQ(load_error(dir / "v"), "STORE: hnsw checkpoint torn: meta generation 2 != manifest 1");
  write(release, "");
  writer.join();
  ::unsetenv("CHECKPOINT_PARK_AT");
  ::unsetenv("CHECKPOINT_PARK_ACK");
  ::unsetenv("CHECKPOINT_PARK_RELEASE");
  EXPECT_EQ(load_error(dir / "v"), "loaded");
}

}  // namespace
}  // namespace zelkor::index
