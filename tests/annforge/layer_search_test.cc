// The layer search against a plain reading of it over the same graph:
// ordered sets for the candidates and results, the distance measured by the
// library's own measure, the lists read through the graph's accessors. The
// outputs must agree pair for pair, distances to the bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "annforge/hnsw.h"
#include "annforge/simd.h"
#include "test_util.h"

namespace zelkor::annforge {
namespace {

std::vector<DistId> plain_search_layer(const Hnsw& g, const Query& q, std::span<const DistId> entries, size_t ef,
                                       size_t layer) {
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
    if (g.level(c.id) < layer) continue;
    for (uint32_t nb : g.neighbour_ids(c.id, layer)) {
      if (!seen.insert(nb).second) continue;
      const float d = g.distance_to(q, nb);
      if (results.size() < ef || d < std::prev(results.end())->distance) {
        const bool tie = std::bit_cast<uint32_t>(d) == std::bit_cast<uint32_t>(c.distance);
        const auto at_d = std::count_if(results.begin(), results.end(), [&](const DistId& r) {
          return std::bit_cast<uint32_t>(r.distance) == std::bit_cast<uint32_t>(d);
        });
        if (tie && static_cast<size_t>(at_d) >= tie_limit(ef)) continue;
        push({nb, d});
      }
    }
  }
  return {results.begin(), results.end()};
}

void expect_same(std::span<const DistId> fast, const std::vector<DistId>& plain, const std::string& where) {
  ASSERT_EQ(fast.size(), plain.size()) << where;
  for (size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(fast[i].id, plain[i].id) << where << " place " << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(fast[i].distance), std::bit_cast<uint32_t>(plain[i].distance))
        << where << " place " << i;
  }
}

struct GraphCase {
  size_t dim;
  bool integers;  // small integer components: many equal distances
};

// Clustered vectors, a fifth of them exact copies of earlier ones.
std::vector<std::vector<float>> make_data(const GraphCase& gc, size_t n, std::mt19937_64& rng) {
  std::normal_distribution<float> g;
  std::uniform_int_distribution<int> digit(-3, 3);
  std::vector<std::vector<float>> centres(10, std::vector<float>(gc.dim));
  for (auto& c : centres)
    for (auto& x : c) x = gc.integers ? float(digit(rng)) : g(rng);
  std::vector<std::vector<float>> data;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && rng() % 5 == 0) {
      data.push_back(data[rng() % data.size()]);
      continue;
    }
    std::vector<float> v = centres[rng() % centres.size()];
    for (auto& x : v) x += gc.integers ? float(digit(rng) / 2) : 0.3f * g(rng);
    data.push_back(v);
  }
  return data;
}

void compare_on_random_searches(bool generic) {
  simd::force_generic(generic);
#if defined(__SANITIZE_ADDRESS__)
  const size_t n = 600, queries = 40;
#else
  const size_t n = 3000, queries = 150;
#endif
  std::mt19937_64 rng(generic ? 31 : 29);
  for (const GraphCase& gc : {GraphCase{1, false}, GraphCase{3, true}, GraphCase{8, false}, GraphCase{37, false},
                              GraphCase{37, true}, GraphCase{128, false}}) {
    const auto data = make_data(gc, n, rng);
    HnswParams p;
    p.capacity = n;
    p.keep_pruned = false;
    p.ef_construction = 100;
    Hnsw g(p);
    for (const auto& v : data) ASSERT_TRUE(g.insert(v));
    SearchContext ctx(g.size(), 16);
    VisitedTracker visited(4);  // grows on demand
    Scratch scratch;
    std::normal_distribution<float> normal;
    for (size_t i = 0; i < queries; ++i) {
      // Stored vectors (copies at distance 0), fresh ones, a zero vector,
      // and queries shorter or longer than the graph's vectors.
      std::vector<float> qv;
      switch (i % 5) {
        case 0: qv = data[rng() % n]; break;
        case 1: qv.assign(gc.dim, 0.0f); break;
        case 2: qv.resize(gc.dim + 1 + rng() % 3); break;
        case 3: qv.resize(1 + rng() % gc.dim); break;
        default: qv.resize(gc.dim); break;
      }
      if (i % 5 >= 2)
        for (auto& x : qv) x = gc.integers ? float(static_cast<int>(rng() % 7) - 3) : normal(rng);
      const Query q = Query::of(qv);
      const std::string where = "dim " + std::to_string(gc.dim) + " query " + std::to_string(i);

      const size_t ef = std::vector<size_t>{0, 1, 2, 10, 50, 200}[rng() % 6];
      std::vector<DistId> entries{{static_cast<uint32_t>(*g.entry_point()), g.distance_to(q, *g.entry_point())}};
      for (size_t layer = g.top_level(); layer >= 1; --layer) entries = plain_search_layer(g, q, entries, 1, layer);
      expect_same(g.search(q, ef, ctx), plain_search_layer(g, q, entries, ef, 0), where + " whole search");

      // Entries chosen at random on any layer, repeated ones among them,
      // more of them than ef, distances as given (not always the true ones).
      entries.clear();
      const size_t count = 1 + rng() % 12;
      for (size_t e = 0; e < count; ++e) {
        const uint32_t id = static_cast<uint32_t>(rng() % n);
        const float d = rng() % 4 == 0 ? float(rng() % 3) * 0.5f : g.distance_to(q, id);
        entries.push_back({id, d});
        if (rng() % 6 == 0) entries.push_back(entries.back());
      }
      const size_t layer = rng() % 3 == 0 ? rng() % (g.top_level() + 1) : 0;
      g.do_search_layer(q, entries, ef, layer, visited, scratch);
      expect_same(scratch.output(), plain_search_layer(g, q, entries, ef, layer),
                  where + " layer " + std::to_string(layer) + " ef " + std::to_string(ef));
    }
  }
  simd::force_generic(false);
}

TEST(LayerSearch, AnswersAsThePlainReading) { compare_on_random_searches(false); }
TEST(LayerSearch, PortableKernelsAnswerAsThePlainReading) { compare_on_random_searches(true); }

}  // namespace
}  // namespace zelkor::annforge
