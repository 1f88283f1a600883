// Vector scans: the HNSW index's scan against a literal model of its live
// entries and against its own search for every hit, the order of handing
// out, the similarity it hands out (model::cosine, within its bound of the
// exact cosine), and the cases where it declines.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include "annforge/distance.h"
#include "annforge/simd.h"
#include "index/hnsw_vector_index.h"
#include "index/vector_buckets.h"
#include "index/vector_scan.h"
#include "model/scoring.h"
#include "support/exact_cosine.h"
#include "support/koid.h"
#include "support/temp_dir.h"

namespace zelkor::index {

void PrintTo(const VectorHit& h, std::ostream* os);

namespace {

using model::KOID;
using Model = std::optional<std::string_view>;
using zelkor::testing::exact_cosine;

// Numbered, with the middle bytes varying as minted KOIDs' do (placing
// looks targets up by them).
KOID koid(uint32_t n) {
  KOID k = zelkor::testing::numbered_koid(0x5c, n);
  const uint64_t middle = (uint64_t{n} + 1) * 0x9e3779b97f4a7c15ULL;
  std::memcpy(k.bytes.data() + 4, &middle, sizeof middle);
  return k;
}

std::vector<VectorHit> drain(VectorScan& scan) {
  std::vector<VectorHit> out;
  while (auto h = scan.next()) out.push_back(*h);
  return out;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal KOIDs and similarities equal to the bit.
void expect_same_hits(const std::vector<VectorHit>& got, const std::vector<VectorHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].koid, want[i].koid) << "at " << i;
    EXPECT_TRUE(same_bits(got[i].similarity, want[i].similarity))
        << "at " << i << ": " << got[i].similarity << " vs " << want[i].similarity;
  }
}

// What the indexes of these tests read; the tests lower its thresholds.
SearchTuning tuning;

// Scans read on in batches after `after` hits while one of these lives,
// batches of a few nodes, so that a small index takes several; their first
// pass keeps the lower bound of rank `rank` as its threshold.
struct BatchesAfter {
  explicit BatchesAfter(size_t after, size_t rank = 128)
      : was(std::exchange(tuning.scan_batches_after, after)),
        nodes_was(std::exchange(tuning.scan_batch_nodes, 3)),
        rank_was(std::exchange(tuning.scan_first_rank, rank)) {}
  ~BatchesAfter() {
    tuning.scan_batches_after = was;
    tuning.scan_batch_nodes = nodes_was;
    tuning.scan_first_rank = rank_was;
  }
  size_t was;
  size_t nodes_was;
  size_t rank_was;
};
// Hit by hit throughout (with the threshold of the first pass at the
// 128th and at the 2nd best lower bound, so that most nodes of a small
// index are left below it), in batches from the first hit, and from the
// sixth (what was queued and measured then joins the first batch).
struct Reading {
  size_t after;
  size_t rank;
};
constexpr std::array<Reading, 4> kReadings = {{{SIZE_MAX, 128}, {SIZE_MAX, 2}, {0, 1}, {5, 4}}};

// What the index should hold: per KOID its model and its last vector.
struct Live {
  std::string model;
  std::vector<float> vector;
};

// The literal answer: every live entry of `model` scored by model::cosine,
// in search order.
std::vector<VectorHit> literal(const std::map<KOID, Live>& live, std::span<const float> q, Model model) {
  std::vector<VectorHit> out;
  for (const auto& [k, e] : live) {
    if (model && e.model != *model) continue;
    out.push_back(VectorHit{k, model::cosine(q, e.vector)});
  }
  std::sort(out.begin(), out.end(), vector_hit_before);
  return out;
}

// Random indexes built by upserts (new objects, new vectors, repeats of an
// object's vector, other models, vectors shared by several objects),
// removes and rebuilds; each queried with and without model filters. The
// scan hands out the literal answer, and every hit of search with the
// largest count is a hit of the scan, bit for bit. (Search may miss nodes
// its walk does not reach; the scan finds them.)
TEST(VectorScan, EqualsTheLiteralAnswerAndEverySearchHit) {
  for (bool generic : {false, true}) {
    annforge::simd::force_generic(generic);
    for (uint32_t seed = 1; seed <= 24; ++seed) {
      std::mt19937 rng(seed);
      const size_t dim = std::array<size_t, 6>{3, 7, 16, 37, 64, 100}[seed % 6];
      std::normal_distribution<float> normal;
      auto random_vector = [&] {
        std::vector<float> v(dim);
        for (float& x : v) x = normal(rng);
        // Some on a coarse grid, so that similarities tie.
        if (rng() % 3 == 0)
          for (float& x : v) x = std::round(x);
        // Some of a norm no code bounds, huge or tiny: measured exactly.
        if (rng() % 10 == 0) {
          const float factor = std::array<float, 4>{1e16f, 1e18f, 1e-16f, 1e-18f}[rng() % 4];
          for (float& x : v) x *= factor;
        }
        return v;
      };
      HnswVectorIndex index(&tuning);
      std::map<KOID, Live> live;
      std::vector<std::vector<float>> shared;  // vectors several objects get
      const std::string models[] = {"m1", "m2", ""};
      const uint32_t objects = 20 + seed * 5;
      for (int op = 0; op < 400; ++op) {
        const KOID k = koid(rng() % objects);
        const uint32_t what = rng() % 10;
        if (what < 6) {
          std::vector<float> v;
          if (!shared.empty() && rng() % 4 == 0) v = shared[rng() % shared.size()];
          else if (live.contains(k) && rng() % 4 == 0) v = live[k].vector;
          else v = random_vector();
          if (rng() % 8 == 0) shared.push_back(v);
          const std::string& m = live.contains(k) && rng() % 5 ? live[k].model : models[rng() % 3];
          index.upsert(k, m, v);
          live[k] = Live{m, v};
        } else if (what < 9) {
          index.remove(k);
          live.erase(k);
        } else {
          (void)index.maybe_rebuild();
        }
      }
      for (int qn = 0; qn < 4; ++qn) {
        std::vector<float> q = qn == 0 && !live.empty() ? live.begin()->second.vector : random_vector();
        // A query too large for the codes to bound anything: every node is
        // measured exactly.
        if (qn == 3)
          for (float& x : q) x *= 1e16f;
        for (Model model : {Model(), Model("m1"), Model(""), Model("none")}) {
          SCOPED_TRACE(::testing::Message() << "generic " << generic << " seed " << seed << " query " << qn
                                          << " model " << (model ? std::string(*model) : "(any)"));
          std::vector<VectorHit> scanned;
          for (const Reading& r : kReadings) {
            BatchesAfter batches(r.after, r.rank);
            auto scan = index.scan(q, model);
            ASSERT_NE(scan, nullptr);
            if (&r == kReadings.data()) {
              scanned = drain(*scan);
            } else {
              SCOPED_TRACE(::testing::Message() << "after " << r.after << " rank " << r.rank);
              expect_same_hits(drain(*scan), scanned);
            }
          }
          expect_same_hits(scanned, literal(live, q, model));
          std::map<KOID, float> by_koid;
          for (const auto& h : scanned) by_koid[h.koid] = h.similarity;
          for (const auto& h : index.search(q, std::numeric_limits<size_t>::max(), model)) {
            ASSERT_TRUE(by_koid.contains(h.koid));
            EXPECT_TRUE(same_bits(by_koid[h.koid], h.similarity));
          }
          // Asked for given objects (live, removed, never indexed), the
          // index gives each the similarity the scan hands out, or none.
          std::vector<KOID> asked;
          for (auto n = static_cast<uint32_t>(qn); n < objects + 3; n += 1 + n % 3) asked.push_back(koid(n));
          const auto sims = index.similarities(q, asked, model);
          ASSERT_TRUE(sims.has_value());
          ASSERT_EQ(sims->size(), asked.size());
          for (size_t i = 0; i < asked.size(); ++i) {
            auto it = by_koid.find(asked[i]);
            ASSERT_EQ((*sims)[i].has_value(), it != by_koid.end()) << asked[i].to_hex();
            if ((*sims)[i]) {
              EXPECT_TRUE(same_bits(*(*sims)[i], it->second));
            }
          }
        }
      }
    }
  }
  annforge::simd::force_generic(false);
}

// Above the threshold the nodes are measured by several threads; the answer
// is the same.
TEST(VectorScan, ThreadedMeasuringAnswersTheSame) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  HnswVectorIndex index(&tuning);
  std::map<KOID, Live> live;
  for (uint32_t n = 0; n < 300; ++n) {
    std::vector<float> v(24);
    for (float& x : v) x = normal(rng);
    index.upsert(koid(n), "m", v);
    live[koid(n)] = Live{"m", v};
  }
  std::vector<float> q(24);
  for (float& x : q) x = normal(rng);
  const auto single = drain(*index.scan(q, std::nullopt));
  tuning.scan_parallel_from = 16;
  const auto threaded = drain(*index.scan(q, std::nullopt));
  tuning.scan_parallel_from = 32768;
  expect_same_hits(threaded, single);
  expect_same_hits(single, literal(live, q, std::nullopt));
}

// The scan hands out what the index held when it was made, whatever the
// index does afterwards: it measures later batches on the graph it began
// on, even once a rebuild has replaced it.
TEST(VectorScan, AnswersForTheIndexAsItWasWhileTheIndexChanges) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  auto index = std::make_unique<HnswVectorIndex>(&tuning);
  for (uint32_t n = 0; n < 400; ++n) {
    std::vector<float> v(8);
    for (float& x : v) x = std::round(normal(rng) * 2.0f);  // ties
    index->upsert(koid(n), "m", v);
  }
  const std::vector<float> q{1, 0, 0, 1, 0, 0, 1, 0};
  const auto before = drain(*index->scan(q, std::nullopt));
  ASSERT_EQ(before.size(), 400u);
  // The second scan reads on in batches after its first hit.
  auto scan = index->scan(q, std::nullopt);
  ASSERT_NE(scan, nullptr);
  auto batched = index->scan(q, std::nullopt);
  ASSERT_NE(batched, nullptr);
  std::vector<VectorHit> got{*scan->next()};
  std::vector<VectorHit> got_batched{*batched->next()};
  for (uint32_t n = 0; n < 300; ++n) index->remove(koid(n));
  ASSERT_TRUE(index->maybe_rebuild());
  index->upsert(koid(999), "m", q);
  got.push_back(*scan->next());
  BatchesAfter batches(1);
  got_batched.push_back(*batched->next());
  index.reset();
  for (auto& h : drain(*scan)) got.push_back(h);
  for (auto& h : drain(*batched)) got_batched.push_back(h);
  expect_same_hits(got, before);
  expect_same_hits(got_batched, before);
}

TEST(VectorScan, SearchOrderPutsNaNLastAndTiesByKoid) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<VectorHit> ordered{{koid(3), 1.0f}, {koid(1), 0.5f}, {koid(2), 0.5f}, {koid(1), 0.0f},
                                       {koid(2), -0.0f}, {koid(0), -1.0f}, {koid(1), nan}, {koid(2), nan}};
  for (size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_FALSE(vector_hit_before(ordered[i], ordered[i])) << i;
    for (size_t j = i + 1; j < ordered.size(); ++j) {
      EXPECT_TRUE(vector_hit_before(ordered[i], ordered[j])) << i << " " << j;
      EXPECT_FALSE(vector_hit_before(ordered[j], ordered[i])) << i << " " << j;
    }
  }
}

// The scan hands out model::cosine(q, v) to the bit (its error bound is 0),
// and that lies within similarity_error_bound of the exact cosine, for
// vectors of many shapes: ordinary, nearly parallel, nearly opposite,
// components of very different sizes (up to the ends of the bounded range),
// sums that cancel, zero vectors.
TEST(VectorScan, HandsOutModelCosineWithinItsBoundOfTheExactCosine) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> exponent(-18.0f, 18.0f);
  for (size_t dim : {1, 2, 5, 33, 128, 384}) {
    for (int shape = 0; shape < 6; ++shape) {
      auto make = [&](const std::vector<float>* near) {
        std::vector<float> v(dim);
        for (size_t i = 0; i < dim; ++i) {
          switch (shape) {
            case 0: v[i] = normal(rng); break;
            case 1: v[i] = near ? (*near)[i] * (1.0f + 1e-6f * normal(rng)) : normal(rng); break;
            case 2: v[i] = near ? -(*near)[i] + 1e-7f * normal(rng) : normal(rng); break;
            case 3: v[i] = normal(rng) * std::pow(2.0f, exponent(rng)); break;
            case 4: v[i] = (i % 2 ? 1e6f : -1e6f) + normal(rng); break;  // large terms that cancel
            default: v[i] = rng() % 4 == 0 ? 0.0f : normal(rng) * 1e-12f; break;
          }
        }
        return v;
      };
      HnswVectorIndex index(&tuning);
      const std::vector<float> q = make(nullptr);
      std::map<KOID, std::vector<float>> stored;
      for (uint32_t n = 0; n < 60; ++n) {
        auto v = n == 0 ? std::vector<float>(dim, 0.0f) : make(&q);
        index.upsert(koid(n), "m", v);
        stored[koid(n)] = v;
      }
      auto scan = index.scan(q, std::nullopt);
      ASSERT_NE(scan, nullptr);
      EXPECT_EQ(scan->error_bound(), 0.0f) << dim << " " << shape;
      const double bound = similarity_error_bound(dim);
      EXPECT_LT(bound, 1e-4);
      for (const auto& h : drain(*scan)) {
        const float c = model::cosine(q, stored[h.koid]);
        EXPECT_TRUE(same_bits(h.similarity, c)) << "dim " << dim << " shape " << shape << " " << h.similarity
                                                << " vs " << c;
        // A zero vector (0/0 exactly) scores 0.
        const long double exact = c == 0.0f && std::isnan(exact_cosine(q, stored[h.koid]))
                                      ? 0.0L
                                      : exact_cosine(q, stored[h.koid]);
        EXPECT_LE(std::fabs(static_cast<long double>(c) - exact), bound) << "dim " << dim << " shape " << shape;
        EXPECT_LE(c, 1.0f);
        if (h.koid == koid(0)) {
          EXPECT_EQ(h.similarity, 0.0f);
          EXPECT_EQ(c, 0.0f);
        }
      }
    }
  }
}

TEST(VectorScan, TheBoundGrowsWithTheDimensionAndEndsOutsideItsRange) {
  EXPECT_LT(similarity_error_bound(4), similarity_error_bound(384));
  EXPECT_LT(similarity_error_bound(384), 1e-4);
  EXPECT_GT(similarity_error_bound(384), 384 * 0x1p-24);
  EXPECT_TRUE(annforge::distance::norm_in_bound_range(0.0f));
  EXPECT_TRUE(annforge::distance::norm_in_bound_range(1.0f));
  EXPECT_FALSE(annforge::distance::norm_in_bound_range(0x1p-60f));
  EXPECT_FALSE(annforge::distance::norm_in_bound_range(0x1p60f));
  EXPECT_FALSE(annforge::distance::norm_in_bound_range(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(annforge::distance::norm_in_bound_range(std::numeric_limits<float>::quiet_NaN()));

  // Stored vectors out of range, or a query out of range: the codes bound
  // nothing there, yet the scan measures those nodes and stays exact.
  HnswVectorIndex index(&tuning);
  std::map<KOID, Live> live;
  const std::vector<std::vector<float>> stored = {
      {1, 2, 3}, {1e20f, 0, 0}, {-1e-20f, 3e-20f, 0}, {0, 0, 0}, {2, -1, 1}, {-3, 1, 0}};
  for (uint32_t n = 0; n < stored.size(); ++n) {
    index.upsert(koid(n), "m", stored[n]);
    live[koid(n)] = Live{"m", stored[n]};
  }
  for (const std::vector<float>& q : std::vector<std::vector<float>>{{1, 0, 0}, {1e-20f, 0, 1e-20f}, {1e20f, 1, 0}}) {
    for (Model model : {Model(), Model("none")}) {
      auto scan = index.scan(q, model);
      ASSERT_NE(scan, nullptr);
      EXPECT_EQ(scan->error_bound(), 0.0f) << q[0];
      expect_same_hits(drain(*scan), literal(live, q, model));
    }
  }
}

// The scan declines where search would find nothing, and where an object
// has no single current vector in the index.
// Asked for the similarities of given objects the index declines where its
// scans do; where search finds nothing (no dimension, a query of another
// length) none of them has one.
TEST(VectorScan, DeclinesWhereAnObjectHasNoSingleCurrentVector) {
  HnswVectorIndex index(&tuning);
  const std::vector<KOID> asked = {koid(1), koid(2)};
  auto declines = [&](const HnswVectorIndex& i) { return !i.similarities(std::vector<float>{1, 0}, asked, std::nullopt); };
  using Sims = std::vector<std::optional<float>>;
  EXPECT_EQ(index.scan(std::vector<float>{1, 0}, std::nullopt), nullptr);  // no dimension yet
  EXPECT_EQ(index.similarities(std::vector<float>{1, 0}, asked, std::nullopt), Sims(2));
  index.upsert(koid(1), "m", std::vector<float>{1, 0});
  index.upsert(koid(2), "m", std::vector<float>{0, 1});
  EXPECT_EQ(index.scan(std::vector<float>{1, 0, 0}, std::nullopt), nullptr);  // another length
  EXPECT_EQ(index.similarities(std::vector<float>{1, 0, 0}, asked, std::nullopt), Sims(2));
  ASSERT_NE(index.scan(std::vector<float>{1, 0}, std::nullopt), nullptr);
  EXPECT_FALSE(declines(index));

  // A vector of another length for a new object changes nothing here.
  index.upsert(koid(3), "m", std::vector<float>{1, 0, 0});
  ASSERT_NE(index.scan(std::vector<float>{1, 0}, std::nullopt), nullptr);
  // For an indexed object it leaves the earlier vector in place: stale,
  // also after a checkpoint and its load, until the object is upserted
  // again or removed.
  index.upsert(koid(2), "m", std::vector<float>{0, 1, 0});
  EXPECT_EQ(index.scan(std::vector<float>{1, 0}, std::nullopt), nullptr);
  EXPECT_TRUE(declines(index));
  EXPECT_EQ(index.search(std::vector<float>{1, 0}, 10, std::nullopt).size(), 2u);
  zelkor::testing::TempDir dir;
  ASSERT_TRUE(index.checkpoint(dir.path()));
  auto loaded = HnswVectorIndex::load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ((*loaded)->scan(std::vector<float>{1, 0}, std::nullopt), nullptr);
  (*loaded)->upsert(koid(2), "m", std::vector<float>{0, 2});
  ASSERT_NE((*loaded)->scan(std::vector<float>{1, 0}, std::nullopt), nullptr);
  index.remove(koid(2));
  ASSERT_NE(index.scan(std::vector<float>{1, 0}, std::nullopt), nullptr);

  // A checkpoint that lists an object under two models loads both entries;
  // the object's next upsert leaves one. (The graph holds a node of each:
  // a load refuses an entry that no node holds.)
  index.upsert(koid(1), "n", std::vector<float>{1, 1});
  index.upsert(koid(1), "m", std::vector<float>{1, 0});
  zelkor::testing::TempDir two;
  ASSERT_TRUE(index.checkpoint(two.path()));
  std::string meta;
  {
    std::ifstream in(two.path() / "meta.json");
    meta.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string one = "\"" + koid(1).to_hex() + "\":[\"m\"]";
  ASSERT_NE(meta.find(one), std::string::npos) << meta;
  meta.replace(meta.find(one), one.size(), "\"" + koid(1).to_hex() + "\":[\"m\",\"n\"]");
  std::ofstream(two.path() / "meta.json", std::ios::trunc) << meta;
  auto several = HnswVectorIndex::load(two.path());
  ASSERT_TRUE(several) << several.error().to_string();
  EXPECT_EQ((*several)->len(), 2u);
  EXPECT_EQ((*several)->scan(std::vector<float>{1, 0}, std::nullopt), nullptr);
  EXPECT_TRUE(declines(**several));
  (*several)->upsert(koid(1), "n", std::vector<float>{1, 1});
  ASSERT_NE((*several)->scan(std::vector<float>{1, 0}, std::nullopt), nullptr);
  EXPECT_FALSE(declines(**several));
}


// along·x + across·y + slack never falls below the exact cosine, nor does
// the same in single precision (VectorBuckets::single), also where
// the bound is tight: the query equal to the node, or in the plane of the
// node and its centroid (where Cauchy-Schwarz is an equality), the node or
// the query on the centroid or opposite it, components of very different
// sizes, large terms that cancel.
TEST(VectorBuckets, BoundHoldsOnAdversarialVectors) {
  std::mt19937 rng(17);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> exponent(-18.0f, 18.0f);
  for (size_t dim : {1, 2, 3, 5, 33, 384}) {
    std::vector<float> sample;
    for (int r = 0; r < 64; ++r)
      for (size_t i = 0; i < dim; ++i) sample.push_back(normal(rng) + (r % 4 == 0 ? 3.0f : 0.0f));
    VectorBuckets b = VectorBuckets::train(dim, sample, 8);
    ASSERT_FALSE(b.empty());
    EXPECT_LT(b.slack(), dim == 384 ? 2e-6 : 1e-6) << dim;
    // The vectors: random shapes, each centroid, its opposite, and for
    // pairs, the query in the plane of the node and its centroid.
    std::vector<std::vector<float>> vs;
    for (int n = 0; n < 80; ++n) {
      std::vector<float> v(dim);
      for (size_t i = 0; i < dim; ++i) {
        switch (n % 4) {
          case 0: v[i] = normal(rng); break;
          case 1: v[i] = normal(rng) * std::pow(2.0f, exponent(rng)); break;
          case 2: v[i] = (i % 2 ? 1e6f : -1e6f) + normal(rng); break;
          default: v[i] = b.centroid(0)[i] + 1e-4f * normal(rng); break;
        }
      }
      vs.push_back(v);
    }
    for (size_t c = 0; c < b.buckets(); ++c) {
      const auto u = b.centroid(c);
      vs.emplace_back(u.begin(), u.end());
      std::vector<float> minus(u.begin(), u.end());
      for (float& x : minus) x = -x;
      vs.push_back(minus);
    }
    for (const auto& v : vs) b.append(v);
    std::vector<std::vector<float>> qs = vs;
    for (size_t n = 0; n < 40; ++n) {
      // q = α·w + β·v', v' the part of v across its centroid w: the bound's
      // equality case.
      const auto& v = vs[n];
      const VectorBuckets::Node& node = b.node(n);
      if (node.bucket == VectorBuckets::kNone) continue;
      const auto w = b.centroid(node.bucket);
      std::vector<float> q(dim);
      const float alpha = normal(rng);
      const float beta = std::fabs(normal(rng));
      const double a = exact_cosine(v, w) * std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
      for (size_t i = 0; i < dim; ++i) q[i] = alpha * w[i] + beta * static_cast<float>(v[i] - a * w[i]);
      qs.push_back(q);
    }
    int checked = 0;
    for (const auto& q : qs) {
      const VectorBuckets::Query bq = b.measure(q);
      if (!bq.usable) continue;
      const VectorBuckets::FloatQuery single = b.in_float(bq, 0.0);
      for (size_t n = 0; n < vs.size(); ++n) {
        const VectorBuckets::Node& node = b.node(n);
        if (node.bucket == VectorBuckets::kNone) {
          EXPECT_TRUE(std::isinf(single.bound(node)));
          continue;
        }
        const long double bound = static_cast<long double>(node.along) * bq.x[node.bucket] +
                                  static_cast<long double>(node.across) * bq.y[node.bucket] + b.slack();
        const long double c = exact_cosine(q, vs[n]);
        ASSERT_GE(bound, c) << "dim " << dim << " node " << n;
        ASSERT_GE(static_cast<long double>(single.bound(node)), c) << "dim " << dim << " node " << n;
        // No looser than the double bound by more than its margin.
        EXPECT_LE(static_cast<long double>(single.bound(node)), bound + 0x1p-19) << "dim " << dim << " node " << n;
        ++checked;
      }
    }
    EXPECT_GT(checked, 1000) << dim;
  }
}

// A zero, non-finite or out-of-range vector gets no bucket; a query like
// that is not measured; a sample of such vectors trains no buckets.
TEST(VectorBuckets, LeavesOutWhatItCannotBound) {
  const float inf = std::numeric_limits<float>::infinity();
  VectorBuckets b = VectorBuckets::train(2, std::vector<float>{1, 0, 0, 1, 0, 0, inf, 1}, 4);
  ASSERT_EQ(b.buckets(), 2u);
  for (const auto& v : std::vector<std::vector<float>>{{0, 0}, {inf, 0}, {1e30f, 0}, {1e-30f, 0}, {1, 1}})
    b.append(v);
  for (size_t n = 0; n < 4; ++n) EXPECT_EQ(b.node(n).bucket, VectorBuckets::kNone) << n;
  EXPECT_NE(b.node(4).bucket, VectorBuckets::kNone);
  EXPECT_FALSE(b.measure(std::vector<float>{0, 0}).usable);
  EXPECT_FALSE(b.measure(std::vector<float>{inf, 1}).usable);
  EXPECT_TRUE(b.measure(std::vector<float>{0, 2}).usable);
  EXPECT_TRUE(VectorBuckets::train(2, std::vector<float>{0, 0, inf, 0}, 4).empty());
}

// Scans over indexes with centroid buckets hand out the literal answer:
// clustered vectors with buckets trained on them, then upserts after the
// training (new objects, changed vectors, vectors far from every centroid,
// so some buckets stay empty and some nodes sit far from theirs), zero,
// tiny, huge and equal vectors, removes, and rebuilds that number the nodes
// anew and train again.
TEST(VectorScan, BucketedScansEqualTheLiteralAnswer) {
  struct Lowered {
    size_t was = std::exchange(tuning.buckets_from, 48);
    ~Lowered() { tuning.buckets_from = was; }
  } lowered;
  int bucketed = 0;
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    std::mt19937 rng(seed);
    const size_t dim = std::array<size_t, 4>{2, 8, 24, 64}[seed % 4];
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> centres(1 + seed % 6, std::vector<float>(dim));
    for (auto& c : centres)
      for (float& x : c) x = normal(rng);
    auto clustered = [&](size_t c, float noise) {
      std::vector<float> v = centres[c % centres.size()];
      for (float& x : v) x += noise * normal(rng);
      return v;
    };
    auto odd = [&]() -> std::vector<float> {
      switch (rng() % 5) {
        case 0: return std::vector<float>(dim, 0.0f);
        case 1: return std::vector<float>(dim, 1.0f);
        case 2: return clustered(rng(), 1e-20f);  // a centre itself
        case 3: {
          auto v = clustered(rng(), 0.3f);
          for (float& x : v) x *= 1e-30f;  // below the bounded range
          return v;
        }
        default: {
          std::vector<float> v(dim);
          for (float& x : v) x = normal(rng) * 100.0f;  // far from every centre
          return v;
        }
      }
    };
    HnswVectorIndex index(&tuning);
    std::map<KOID, Live> live;
    const uint32_t objects = 120;
    auto upsert = [&](uint32_t n, std::vector<float> v) {
      index.upsert(koid(n), "m", v);
      live[koid(n)] = Live{"m", std::move(v)};
    };
    for (uint32_t n = 0; n < 80; ++n) upsert(n, clustered(n, 0.2f));
    auto check = [&](const char* when) {
      for (int qn = 0; qn < 6; ++qn) {
        std::vector<float> q = qn < 3 ? clustered(rng(), 0.2f) : qn == 3 ? std::vector<float>(dim, 0.0f) : odd();
        for (const Reading& r : kReadings) {
          SCOPED_TRACE(::testing::Message() << "seed " << seed << " " << when << " query " << qn << " batches after "
                                          << r.after << " rank " << r.rank);
          BatchesAfter batches(r.after, r.rank);
          auto scan = index.scan(q, std::nullopt);
          ASSERT_NE(scan, nullptr);
          expect_same_hits(drain(*scan), literal(live, q, std::nullopt));
        }
      }
      bucketed += index.has_buckets() ? 1 : 0;
    };
    (void)index.maybe_rebuild();  // trains
    index.settle_buckets();
    ASSERT_TRUE(index.has_buckets()) << seed;
    check("trained");
    for (int op = 0; op < 200; ++op) {
      const uint32_t n = rng() % objects;
      const uint32_t what = rng() % 10;
      if (what < 5) upsert(n, clustered(rng(), 0.2f));
      else if (what < 7) upsert(n, odd());
      else if (what < 9) {
        index.remove(koid(n));
        live.erase(koid(n));
      } else {
        (void)index.maybe_rebuild();
        index.settle_buckets();
      }
      if (op % 50 == 49) check("changed");
    }
  }
  EXPECT_GT(bucketed, 40);
}

// Where buckets may spare runs, the first pass starts its threshold from the
// graph's approximate search, which walks every node of the graph: nodes
// of removed objects, replaced vectors and another model crowd the query
// here, more of them than any rank asked, with the entries farther out and
// the walk's results cut short (a rank of 1 or 2 finds few of its true
// neighbours). A threshold counting those nodes would lie above every
// entry, and leave out every one of them but for the rest the scan lists
// once no node taken can go out: the scan hands out the literal answer,
// hit by hit and in batches, whatever its first threshold.
TEST(VectorScan, SeedsItsThresholdOnlyFromItsOwnEntries) {
  struct Lowered {
    size_t was = std::exchange(tuning.buckets_from, 48);
    ~Lowered() { tuning.buckets_from = was; }
  } lowered;
  constexpr size_t dim = 16;
  for (uint32_t crowd = 0; crowd < 3; ++crowd) {  // removed, replaced, of another model
    SCOPED_TRACE(::testing::Message() << "crowd " << crowd);
    std::mt19937 rng(40 + crowd);
    std::normal_distribution<float> normal;
    std::vector<float> near(dim), far(dim);
    for (size_t i = 0; i < dim; ++i) {
      near[i] = normal(rng);
      far[i] = near[i] + 0.8f * normal(rng);
    }
    auto around = [&](const std::vector<float>& c, float noise) {
      std::vector<float> v = c;
      for (float& x : v) x += noise * normal(rng);
      return v;
    };
    HnswVectorIndex index(&tuning);
    std::map<KOID, Live> live;
    auto upsert = [&](uint32_t n, const std::string& m, std::vector<float> v) {
      index.upsert(koid(n), m, v);
      live[koid(n)] = Live{m, std::move(v)};
    };
    for (uint32_t n = 0; n < 120; ++n) upsert(n, "m", around(far, 0.6f));
    for (uint32_t n = 200; n < 360; ++n) upsert(n, crowd == 2 ? "other" : "m", around(near, 0.02f));
    (void)index.maybe_rebuild();  // trains
    index.settle_buckets();
    ASSERT_TRUE(index.has_buckets());
    for (uint32_t n = 200; n < 360 && crowd < 2; ++n) {
      if (crowd == 0) {
        index.remove(koid(n));
        live.erase(koid(n));
      } else {
        upsert(n, "m", around(far, 0.6f));
      }
    }
    for (int qn = 0; qn < 4; ++qn) {
      const std::vector<float> q = around(near, 0.02f);
      for (const Reading& r : kReadings) {
        SCOPED_TRACE(::testing::Message() << "query " << qn << " batches after " << r.after << " rank " << r.rank);
        BatchesAfter batches(r.after, r.rank);
        auto scan = index.scan(q, Model("m"));
        ASSERT_NE(scan, nullptr);
        expect_same_hits(drain(*scan), literal(live, q, Model("m")));
      }
    }
  }
}

// Placing targets in the rest of a scan against the literal count: random
// indexes (clustered, some on a coarse grid and some sharing vectors, so
// that similarities tie and nearly tie; with and without centroid buckets),
// scans that handed out some hits first, and targets at random depths, some
// handed out, removed or never indexed, with some queries asking for a run
// of a hundred neighbours at once (targets sharing every node's bounds).
// place_all gives each target the similarity
// the scan would hand out and, for a positive one, the entries of the rest
// before it: exactly, or where `enough` allows, a count between `enough`
// and the exact one; place counts only the entries `counted` passes, and
// place_listed those `listed` names, as place_all with `enough` does.
TEST(VectorScan, PlacesTargetsAsTheRestOfTheScanRanksThem) {
  struct Lowered {
    size_t was = std::exchange(tuning.buckets_from, 48);
    size_t parallel_was = tuning.scan_parallel_from;
    ~Lowered() {
      tuning.buckets_from = was;
      tuning.scan_parallel_from = parallel_was;
      annforge::simd::force_generic(false);
    }
  } lowered;
  size_t listed_cut = 0;  // targets place_listed left at a count past `enough`
  // Eight nodes at a time where the processor can, and one by one.
  for (uint32_t seed = 1; seed <= 32; ++seed) {
    annforge::simd::force_generic(seed > 16);
    std::mt19937 rng(seed);
    const size_t dim = std::array<size_t, 4>{4, 12, 32, 48}[seed % 4];
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> centres(1 + seed % 4, std::vector<float>(dim));
    for (auto& c : centres)
      for (float& x : c) x = normal(rng);
    HnswVectorIndex index(&tuning);
    std::map<KOID, Live> live;
    std::vector<std::vector<float>> made;
    const uint32_t objects = 200 + 40 * (seed % 5);
    for (uint32_t n = 0; n < objects; ++n) {
      std::vector<float> v = centres[rng() % centres.size()];
      for (float& x : v) x += 0.4f * normal(rng);
      if (rng() % 4 == 0)
        for (float& x : v) x = std::round(x * 2.0f);
      if (!made.empty() && rng() % 6 == 0) v = made[rng() % made.size()];
      // Zero vectors, and norms no code bounds (huge or tiny): placed
      // exactly all the same.
      if (rng() % 12 == 0) {
        const float factor = std::array<float, 5>{0.0f, 1e16f, 1e18f, 1e-16f, 1e-18f}[rng() % 5];
        for (float& x : v) x *= factor;
      }
      made.push_back(v);
      index.upsert(koid(n), "m", v);
      live[koid(n)] = Live{"m", v};
    }
    if (seed % 3 == 1) {
      for (uint32_t n = 0; n < objects; n += 7) {
        index.remove(koid(n));
        live.erase(koid(n));
      }
    }
    if (seed % 2 == 0) {
      (void)index.maybe_rebuild();
      index.settle_buckets();
    }
    tuning.scan_parallel_from = seed % 3 == 0 ? 16 : 32768;
    for (int qn = 0; qn < 6; ++qn) {
      std::vector<float> q = qn == 0 ? made[rng() % made.size()] : centres[rng() % centres.size()];
      for (float& x : q) x += 0.3f * normal(rng);
      const std::vector<VectorHit> all = literal(live, q, std::nullopt);
      const size_t handed = std::array<size_t, 4>{0, 3, 40, all.size() / 2}[qn % 4];
      const std::vector<VectorHit> rest(all.begin() + static_cast<std::ptrdiff_t>(handed), all.end());
      std::map<KOID, size_t> depth;
      for (size_t i = 0; i < rest.size(); ++i) depth[rest[i].koid] = i;
      std::vector<KOID> targets;
      for (int t = 0; t < 24; ++t) targets.push_back(koid(rng() % (objects + 10)));
      // Entries tying with or next to others at the depths asked.
      for (int t = 0; t < 6 && rest.size() > 2; ++t) {
        const size_t at = rng() % (rest.size() - 1);
        targets.push_back(rest[at].koid);
        targets.push_back(rest[at + 1].koid);
      }
      if (qn % 3 == 2) {
        const size_t from = rest.size() / 3;
        for (size_t at = from; at < std::min(rest.size(), from + 100); ++at) targets.push_back(rest[at].koid);
      }
      std::ranges::sort(targets);
      targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      std::shuffle(targets.begin(), targets.end(), rng);
      auto counted = [](const KOID& k) -> model::Result<bool> { return k.bytes[15] % 3 != 0; };
      // A third of the entries named, as a reader of one type of three.
      auto listed = [](const KOID& k) { return k.bytes[15] % 3 == 1; };
      // Per target, the entries of the rest before it that `listed` names.
      std::map<KOID, uint64_t> listed_depth;
      for (size_t i = 0, n = 0; i < rest.size(); ++i) {
        listed_depth[rest[i].koid] = n;
        n += listed(rest[i].koid) ? 1 : 0;
      }
      std::vector<uint64_t> enough, listed_enough;
      // The listed counts' own draws, so that the others' stay as they were.
      std::mt19937 listed_rng(seed * 8 + static_cast<uint32_t>(qn));
      auto some_enough = [](std::mt19937& r, uint64_t d) {
        const uint64_t choices[] = {0, 1, d, d + 1, d > 0 ? d - 1 : 0, UINT64_MAX, r() % 64};
        return choices[r() % 7];
      };
      for (const KOID& t : targets) {
        enough.push_back(some_enough(rng, depth.contains(t) ? depth[t] : 0));
        listed_enough.push_back(some_enough(listed_rng, listed_depth.contains(t) ? listed_depth[t] : 0));
      }
      for (int how = 0; how < 4; ++how) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " query " << qn << " how " << how);
        // The first pass's threshold high and low; the hits handed out
        // before placing read hit by hit or in batches.
        BatchesAfter batches(qn % 2 == 0 ? SIZE_MAX : 2, std::array<size_t, 3>{128, 1, 7}[(how + qn) % 3]);
        auto scan = index.scan(q, std::nullopt);
        ASSERT_NE(scan, nullptr);
        for (size_t i = 0; i < handed; ++i) ASSERT_TRUE(scan->next().has_value());
        auto placed = how == 0   ? scan->place_all(targets, enough)
                      : how == 1 ? scan->place_all(targets, {})
                      : how == 2 ? scan->place(targets, counted)
                                 : scan->place_listed(targets, listed, listed_enough);
        ASSERT_TRUE(placed.has_value());
        ASSERT_TRUE(placed->has_value());
        ASSERT_EQ((*placed)->size(), targets.size());
        for (size_t i = 0; i < targets.size(); ++i) {
          const auto& p = (**placed)[i];
          const auto it = depth.find(targets[i]);
          ASSERT_EQ(p.similarity.has_value(), it != depth.end()) << i;
          if (!p.similarity) continue;
          const VectorHit& hit = rest[it->second];
          EXPECT_TRUE(same_bits(*p.similarity, hit.similarity)) << i;
          if (!(hit.similarity > 0.0f)) continue;
          uint64_t want = it->second;
          if (how == 2) {
            want = 0;
            for (size_t j = 0; j < it->second; ++j) want += *counted(rest[j].koid) ? 1 : 0;
          }
          if (how == 3) want = listed_depth[targets[i]];
          if ((how == 0 || how == 3) && p.at_least) {
            listed_cut += how == 3 ? 1 : 0;
            EXPECT_GE(p.before, (how == 0 ? enough : listed_enough)[i]) << i;
            EXPECT_LE(p.before, want) << i;
          } else {
            EXPECT_FALSE(p.at_least) << i;
            EXPECT_EQ(p.before, want) << i << " at depth " << it->second;
          }
        }
        // Placing hands nothing out: the scan goes on with the rest.
        expect_same_hits(drain(*scan), rest);
      }
    }
  }
  EXPECT_GT(listed_cut, 100u);
}

// Spread clusters as embeddings fall: 100 unit centres, each vector one of
// them plus N(0, 0.08) per component, normalized; 128 and 384 dimensions;
// with duplicate and zero vectors, near-ties at the places asked (copies of
// the hits there scaled by two, which tie exactly, and copies one unit in
// the last place off in one component), removed entries, and with and
// without buckets. Read k hits for k from 1 to 100, the scan hands out the
// literal first k; targets placed then get their literal counts in the
// rest; read on, it hands out the literal rest. A scan read k deep reads
// each node's code about once. Placing with `enough` gives every target
// short of it its literal count.
TEST(VectorScan, SpreadClustersEqualTheLiteralAnswerAtEveryDepth) {
  struct Lowered {
    size_t was = std::exchange(tuning.buckets_from, 1024);
    size_t parallel_was = tuning.scan_parallel_from;
    ~Lowered() {
      tuning.buckets_from = was;
      tuning.scan_parallel_from = parallel_was;
    }
  } lowered;
  for (size_t dim : {128, 384}) {
    std::mt19937 rng(static_cast<uint32_t>(dim));
    std::normal_distribution<float> normal;
    auto normalized = [](std::vector<float> v) {
      double sum = 0;
      for (float x : v) sum += double{x} * x;
      for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
      return v;
    };
    std::vector<std::vector<float>> centres(100, std::vector<float>(dim));
    for (auto& c : centres) {
      for (float& x : c) x = normal(rng);
      c = normalized(c);
    }
    auto spread = [&] {
      std::vector<float> v = centres[rng() % centres.size()];
      for (float& x : v) x += 0.08f * normal(rng);
      return normalized(v);
    };
    HnswVectorIndex index(&tuning);
    std::map<KOID, Live> live;
    uint32_t made = 0;
    auto upsert = [&](std::vector<float> v) {
      index.upsert(koid(made), "m", v);
      live[koid(made++)] = Live{"m", std::move(v)};
    };
    while (made < 2500) upsert(spread());
    for (int i = 0; i < 20; ++i) upsert(live[koid(static_cast<uint32_t>(rng() % made))].vector);
    for (int i = 0; i < 5; ++i) upsert(std::vector<float>(dim, 0.0f));
    std::vector<std::vector<float>> queries(5);
    for (auto& q : queries) q = spread();
    queries.push_back(live[koid(7)].vector);  // a query that is an entry's vector
    constexpr std::array<size_t, 7> kDepths = {1, 2, 10, 11, 37, 99, 100};
    for (const auto& q : queries) {
      const auto all = literal(live, q, std::nullopt);
      for (size_t k : {size_t{1}, size_t{10}, size_t{100}}) {
        std::vector<float> v = live[all[k - 1].koid].vector;
        std::vector<float> twice = v;
        for (float& x : twice) x *= 2.0f;
        upsert(twice);
        float& x = v[rng() % dim];
        x = std::nextafter(x, rng() % 2 ? 1.0f : -1.0f);
        upsert(v);
      }
    }
    for (uint32_t n = 3; n < made; n += 9) {
      index.remove(koid(n));
      live.erase(koid(n));
    }
    const size_t one_pass = index.graph_size() * ((dim + 31) / 32 * 32);
    for (int phase = 0; phase < 2; ++phase) {
      if (phase == 1) {
        (void)index.maybe_rebuild();  // trains
        index.settle_buckets();
        ASSERT_TRUE(index.has_buckets());
      }
      for (size_t qn = 0; qn < queries.size(); ++qn) {
        const auto& q = queries[qn];
        const auto all = literal(live, q, std::nullopt);
        for (size_t variant = 0; variant < 4; ++variant) {
          // The threshold at the 128th and the 10th best lower bound, hit
          // by hit or in batches past the 20th hit, the first pass on one
          // thread or several.
          BatchesAfter batches(variant == 2 ? 20 : SIZE_MAX, variant == 1 ? 10 : 128);
          tuning.scan_parallel_from = variant == 3 ? 512 : 32768;
          for (size_t k : kDepths) {
            SCOPED_TRACE(::testing::Message() << "dim " << dim << " phase " << phase << " query " << qn << " variant "
                                            << variant << " k " << k);
            const uint64_t bytes_before = index.code_bytes_read();
            auto scan = index.scan(q, std::nullopt);
            ASSERT_NE(scan, nullptr);
            std::vector<VectorHit> first;
            for (size_t i = 0; i < k; ++i) first.push_back(*scan->next());
            expect_same_hits(first, std::vector<VectorHit>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k)));
            if (phase == 0 && variant != 1) {
              EXPECT_GE(index.code_bytes_read() - bytes_before, one_pass);
              EXPECT_LE(index.code_bytes_read() - bytes_before, one_pass + one_pass / 10);
            }
            // Targets in the rest: next to the place read, deeper, tying,
            // one handed out, one removed.
            const std::vector<VectorHit> rest(all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
            std::vector<KOID> targets = {all[k - 1].koid, koid(3)};
            for (size_t d : {size_t{0}, size_t{1}, size_t{2}, k, 3 * k, rest.size() / 2, rest.size() - 1}) {
              targets.push_back(rest[d].koid);
            }
            for (int t = 0; t < 4; ++t) targets.push_back(rest[rng() % rest.size()].koid);
            std::ranges::sort(targets);
            targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
            std::map<KOID, size_t> depth;
            for (size_t i = 0; i < rest.size(); ++i) depth[rest[i].koid] = i;
            auto counted = [](const KOID& c) -> model::Result<bool> { return c.bytes[15] % 2 == 0; };
            // Each target's `enough` below, at, just past or far past its
            // depth, or none.
            std::vector<uint64_t> enough;
            for (size_t i = 0; i < targets.size(); ++i) {
              const uint64_t d = depth.contains(targets[i]) ? depth[targets[i]] : 0;
              enough.push_back(std::array<uint64_t, 5>{d / 2, d, d + 1, 2 * d + 5, UINT64_MAX}[i % 5]);
            }
            const bool bounded = k == 10 || k == 100;
            auto placed = k % 2 == 0 ? scan->place_all(targets, bounded ? std::span<const uint64_t>(enough)
                                                                        : std::span<const uint64_t>())
                                     : scan->place(targets, counted);
            ASSERT_TRUE(placed.has_value());
            ASSERT_TRUE(placed->has_value());
            for (size_t i = 0; i < targets.size(); ++i) {
              const auto& p = (**placed)[i];
              const auto it = depth.find(targets[i]);
              ASSERT_EQ(p.similarity.has_value(), it != depth.end()) << i;
              if (!p.similarity) continue;
              EXPECT_TRUE(same_bits(*p.similarity, rest[it->second].similarity)) << i;
              if (!(*p.similarity > 0.0f)) continue;
              uint64_t want = it->second;
              if (k % 2 != 0) {
                want = 0;
                for (size_t j = 0; j < it->second; ++j) want += *counted(rest[j].koid) ? 1 : 0;
              }
              if (bounded && p.at_least) {
                EXPECT_GE(p.before, enough[i]) << i;
                EXPECT_LE(p.before, want) << i;
              } else {
                EXPECT_EQ(p.before, want) << i;
                EXPECT_FALSE(p.at_least) << i;
              }
            }
            expect_same_hits(drain(*scan), rest);
          }
        }
      }
    }
  }
}

// A scan told how deep its reader reads may raise its first threshold to
// about that depth where buckets leave most nodes to read: clusters within
// clusters, one bucket per few dozen nodes, on one thread. Whether the reader stops
// short of what it said, at it, or reads past it (so that the scan lists
// the nodes between the two thresholds), it gets the literal first hits;
// targets placed then get their literal counts in the rest, and the rest
// follows in the literal order.
TEST(VectorScan, HandsOutTheLiteralOrderHoweverDeepItWasToldItIsRead) {
  struct Lowered {
    size_t was = std::exchange(tuning.buckets_from, 256);
    size_t parallel_was = std::exchange(tuning.scan_parallel_from, SIZE_MAX);
    ~Lowered() {
      tuning.buckets_from = was;
      tuning.scan_parallel_from = parallel_was;
    }
  } lowered;
  constexpr size_t kDim = 48;
  std::mt19937 rng(86);
  std::normal_distribution<float> normal;
  // Three far centres, sixteen nearer ones about each, nodes about those:
  // the threshold of the 128th lower bound keeps a query's whole centre in
  // reach, that of the 16th or 87th only a part.
  std::vector<std::vector<float>> centres(3, std::vector<float>(kDim));
  for (auto& c : centres)
    for (float& x : c) x = normal(rng);
  std::vector<std::vector<float>> near(centres.size() * 16);
  for (size_t i = 0; i < near.size(); ++i) {
    near[i] = centres[i % centres.size()];
    for (float& x : near[i]) x += 0.3f * normal(rng);
  }
  auto clustered = [&] {
    std::vector<float> v = near[rng() % near.size()];
    for (float& x : v) x += 0.15f * normal(rng);
    return v;
  };
  HnswVectorIndex index(&tuning);
  std::map<KOID, Live> live;
  for (uint32_t n = 0; n < 3000; ++n) {
    std::vector<float> v = clustered();
    index.upsert(koid(n), "m", v);
    live[koid(n)] = Live{"m", std::move(v)};
  }
  for (uint32_t n = 0; n < 3000; n += 7) {
    index.remove(koid(n));
    live.erase(koid(n));
  }
  (void)index.maybe_rebuild();  // trains
  index.settle_buckets();
  ASSERT_TRUE(index.has_buckets());
  // Reads told: none, fewer than the first hits, about the depth read, far
  // more, all.
  constexpr std::array<size_t, 8> kTold = {0, 1, 5, 16, 40, 70, 1000, SIZE_MAX};
  constexpr std::array<size_t, 6> kDepths = {1, 10, 17, 41, 90, 300};
  for (int qn = 0; qn < 4; ++qn) {
    const std::vector<float> q = clustered();
    const auto all = literal(live, q, std::nullopt);
    for (size_t told : kTold) {
      for (size_t k : kDepths) {
        SCOPED_TRACE(::testing::Message() << "query " << qn << " told " << told << " read " << k);
        auto scan = index.scan_reading(q, std::nullopt, told);
        ASSERT_NE(scan, nullptr);
        std::vector<VectorHit> first;
        for (size_t i = 0; i < k; ++i) first.push_back(*scan->next());
        expect_same_hits(first, std::vector<VectorHit>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k)));
        const std::vector<VectorHit> rest(all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
        std::vector<KOID> targets;
        for (size_t d : {size_t{0}, k, 4 * k, rest.size() - 1}) {
          targets.push_back(rest[std::min(d, rest.size() - 1)].koid);
        }
        std::ranges::sort(targets);
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        std::map<KOID, size_t> depth;
        for (size_t i = 0; i < rest.size(); ++i) depth[rest[i].koid] = i;
        auto placed = scan->place_all(targets, {});
        ASSERT_TRUE(placed.has_value());
        ASSERT_TRUE(placed->has_value());
        for (size_t i = 0; i < targets.size(); ++i) {
          const auto& p = (**placed)[i];
          ASSERT_TRUE(p.similarity.has_value()) << i;
          EXPECT_TRUE(same_bits(*p.similarity, rest[depth[targets[i]]].similarity)) << i;
          if (*p.similarity > 0.0f) {
            EXPECT_EQ(p.before, depth[targets[i]]) << i;
          }
        }
        expect_same_hits(drain(*scan), rest);
      }
    }
  }
}

}  // namespace
}  // namespace zelkor::index
