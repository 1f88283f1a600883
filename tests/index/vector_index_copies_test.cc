// The vector index when many objects share one embedding: a share of the
// objects carry one of a few shared embeddings, some of them from an update
// after every object was written. The index built live, the same index
// after a checkpoint and load, and two indexes rebuilt from the same history
// must each find the best ten objects (recall at least 0.99 against brute
// force, ties among copies counted as found) and give the very same answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "index/hnsw_vector_index.h"
#include "support/koid.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

using zelkor::testing::numbered_koid;

struct Upsert {
  model::KOID koid;
  std::vector<float> vector;
};

struct History {
  std::vector<Upsert> upserts;
  std::map<model::KOID, std::vector<float>> current;
  std::vector<std::vector<float>> queries;
};

std::vector<float> random_vector(std::mt19937_64& rng, size_t dim) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (auto& x : v) x = g(rng);
  return v;
}

// `share` of the objects carry one of three shared embeddings: most of
// them from their first version on, a tenth of all objects (when the share
// allows) by an update after every object was written.
History history_with_shared(double share, uint64_t seed) {
  const size_t n = 1500, dim = 16, shared = 3;
  std::mt19937_64 rng(seed);
  History h;
  std::vector<std::vector<float>> common;
  for (size_t s = 0; s < shared; ++s) common.push_back(random_vector(rng, dim));
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  const size_t copies = static_cast<size_t>(share * double(n));
  const size_t updated = std::min(copies, n / 10);
  std::vector<int> copy_of(n, -1);
  for (size_t i = 0; i < copies; ++i) copy_of[order[i]] = static_cast<int>(i % shared);
  for (uint32_t i = 0; i < n; ++i) {
    const bool at_first = copy_of[i] >= 0 && std::find(order.begin(), order.begin() + updated, i) == order.begin() + updated;
    h.upserts.push_back({numbered_koid(0x07, i), at_first ? common[copy_of[i]] : random_vector(rng, dim)});
  }
  for (size_t i = 0; i < updated; ++i) h.upserts.push_back({numbered_koid(0x07, order[i]), common[i % shared]});
  for (const Upsert& u : h.upserts) h.current[u.koid] = u.vector;
  for (size_t q = 0; q < 60; ++q) h.queries.push_back(random_vector(rng, dim));
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t q = 0; q < 15 && share > 0; ++q) {
    std::vector<float> v = common[q % shared];
    if (q % 2)
      for (auto& x : v) x += noise(rng);
    h.queries.push_back(v);
  }
  return h;
}

std::shared_ptr<HnswVectorIndex> replay(const History& h) {
  auto index = std::make_shared<HnswVectorIndex>();
  for (const Upsert& u : h.upserts) index->upsert(u.koid, "m", u.vector);
  return index;
}

float cosine(std::span<const float> a, std::span<const float> b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return float(dot / std::sqrt(na * nb));
}

// recall@10 of `index` against brute force over the current vectors; a hit
// counts when its object's true similarity reaches the tenth best.
double tie_aware_recall_at_10(const HnswVectorIndex& index, const History& h) {
  size_t found = 0;
  for (const auto& q : h.queries) {
    std::vector<float> exact;
    for (const auto& [koid, v] : h.current) exact.push_back(cosine(q, v));
    std::nth_element(exact.begin(), exact.begin() + 9, exact.end(), std::greater<float>());
    const float tenth = exact[9];
    for (const VectorHit& hit : index.search(q, 10, std::nullopt)) {
      found += cosine(q, h.current.at(hit.koid)) >= tenth - 1e-5f ? 1 : 0;
    }
  }
  return double(found) / double(10 * h.queries.size());
}

std::vector<std::vector<VectorHit>> answers(const HnswVectorIndex& index, const History& h) {
  std::vector<std::vector<VectorHit>> out;
  for (const auto& q : h.queries) out.push_back(index.search(q, 10, std::nullopt));
  return out;
}

bool same_answers(const std::vector<std::vector<VectorHit>>& a, const std::vector<std::vector<VectorHit>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j)
      if (a[i][j].koid != b[i][j].koid || a[i][j].similarity != b[i][j].similarity) return false;
  }
  return true;
}

TEST(VectorIndexCopies, LiveCheckpointedAndRebuiltIndexesFindTheBestAlike) {
  zelkor::testing::TempDir dir;
  for (double share : {0.0, 0.3, 0.9}) {
    SCOPED_TRACE(::testing::Message() << "shared by " << share);
    const History h = history_with_shared(share, 11);
    auto live = replay(h);
    const auto want = answers(*live, h);
    const double recall = tie_aware_recall_at_10(*live, h);
    RecordProperty("recall_" + std::to_string(share), std::to_string(recall));
    EXPECT_GE(recall, 0.99);

    const auto ckpt = dir / ("vectors-" + std::to_string(share));
    ASSERT_TRUE(live->checkpoint(ckpt));
    auto loaded = HnswVectorIndex::load(ckpt);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(same_answers(answers(**loaded, h), want));

    for (int rebuild = 0; rebuild < 2; ++rebuild) {
      SCOPED_TRACE(::testing::Message() << "rebuild " << rebuild);
      auto rebuilt = replay(h);
      EXPECT_TRUE(same_answers(answers(*rebuilt, h), want));
    }
  }
}

}  // namespace
}  // namespace zelkor::index
