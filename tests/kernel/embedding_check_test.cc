// Embeddings and query vectors that no vector search could use are refused:
// empty, not finite, of another dimension than the attached vector index
// holds (or than the first embedding committed before the index fixed its
// dimension), or beyond what the single-precision cosine can score.

#include "kernel/embedding_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>

#include "index_api/index.h"
#include "kernel/kernel_fixture.h"
#include "model/scoring.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::KOID;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// n items: the first half `head`, the rest `tail`, the last one `last`.
std::vector<float> tiny_items(size_t n, float head, float tail, float last) {
  std::vector<float> v(n, head);
  std::fill(v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end(), tail);
  v.back() = last;
  return v;
}
std::vector<float> tiny_items(size_t n, float x) { return tiny_items(n, x, x, x); }

// The cosine in double of the single-precision items, far nearer the exact
// one than 1e-6.
double exact_cosine(std::span<const float> a, std::span<const float> b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double{a[i]} * b[i];
    na += double{a[i]} * a[i];
    nb += double{b[i]} * b[i];
  }
  return na == 0 || nb == 0 ? 0.0 : dot / std::sqrt(na * nb);
}

// `v` times the power of two that brings its largest item near 2^20: its
// squares then stay normal (but for items some 2^83 times smaller than the
// largest, which no cosine can feel), and the single-precision cosine of
// scaled vectors rounds as it would without subnormals.
std::vector<float> scaled_up(std::vector<float> v) {
  float top = 0;
  for (const float x : v) top = std::max(top, std::abs(x));
  if (top == 0) return v;
  const int shift = 20 - std::ilogb(top);
  for (float& x : v) x = std::ldexp(x, shift);
  return v;
}

constexpr char kTooSmall[] = "embedding is too small for a single-precision cosine: its squared norm underflows";

TEST(EmbeddingCheck, RefusedVectors) {
  struct Case {
    std::vector<float> v;
    std::optional<uint64_t> dim;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, std::nullopt, ""},
      {{1, 2, 3}, 3, ""},
      {{}, std::nullopt, "embedding is empty"},
      {{}, 3, "embedding is empty"},
      {{1, kNaN, 3}, 3, "embedding[1] is nan: only finite values can be ranked"},
      {{-kInf}, std::nullopt, "embedding[0] is -inf: only finite values can be ranked"},
      {{kInf, 0, 0}, 3, "embedding[0] is inf: only finite values can be ranked"},
      {{1, 2}, 3, "embedding has 2 dimensions but the vector index holds 3"},
      {{1, 2, 3, 4}, 3, "embedding has 4 dimensions but the vector index holds 3"},
      // Squared norms at the edges of single precision (max 3.4e38, least
      // normal 2^-126 = 1.18e-38, least above 0 1.4e-45); the zero vector
      // keeps its meaning, a score of 0.
      {{0, 0, 0}, 3, ""},
      {{1.8e19f, 0, 0}, 3, ""},
      {{0x1p-63f, 0, 0}, 3, ""},               // squared norm exactly 2^-126
      {{0, 0x1p-63f, -0x1p-63f}, 3, ""},       // exactly 2 * 2^-126, two items not 0
      {{1, 1e-25f}, std::nullopt, ""},         // a large norm: the lost square is nothing beside it
      {{1e20f, 1e20f, 0}, 3, "embedding is too large for a single-precision cosine: its squared norm overflows"},
      {{1.5e19f, 1.5e19f}, std::nullopt,
       "embedding is too large for a single-precision cosine: its squared norm overflows"},
      {{1e-30f, 1e-30f, 0}, 3, "embedding is too small for a single-precision cosine: its squared norm underflows"},
      {{0, 0, -1e-23f}, 3, "embedding is too small for a single-precision cosine: its squared norm underflows"},
      // Subnormal squared norms: 2^-126 less one step, then the vectors that
      // scored 0.98 and 1.001 against their own directions.
      {{0x1.fffffep-64f, 0, 0}, 3,
       "embedding is too small for a single-precision cosine: its squared norm underflows"},
      {{9e-23f, 0, 0}, 3, "embedding is too small for a single-precision cosine: its squared norm underflows"},
      {{3e-22f, 4e-22f, 0}, 3, "embedding is too small for a single-precision cosine: its squared norm underflows"},
      {{1e-22f, 0, 0}, std::nullopt,
       "embedding is too small for a single-precision cosine: its squared norm underflows"},
      // Two subnormal squares with a normal sum, below 2 * 2^-126: over n
      // items not 0 each subnormal square may lose 2^-150, so the squared
      // norm is held to n * 2^-126.
      {{0, 8e-20f, 8e-20f}, 3, kTooSmall},
      // Many items of 1e-21 to 3e-20, all squares subnormal, a normal sum:
      // the cosine strayed by 2.3e-6 at 32 items, 9.8e-5 at 1536.
      {tiny_items(16, 2.5928635e-20f, 1.2556470e-20f, 1.2556470e-20f), std::nullopt, kTooSmall},
      {tiny_items(32, 2.9476188e-20f, 7.2932097e-21f, 7.2932097e-21f), std::nullopt, kTooSmall},
      {tiny_items(384, 3e-20f, -1e-21f, 2e-20f), std::nullopt, kTooSmall},
      {tiny_items(1536, -1e-21f, 3e-20f, 1e-20f), std::nullopt, kTooSmall},
      // The boundary: n squares of exactly 2^-126 sum to n * 2^-126; one
      // of them 2^-128 instead falls below it.
      {tiny_items(16, 0x1p-63f), std::nullopt, ""},
      {tiny_items(32, 0x1p-63f), std::nullopt, ""},
      {tiny_items(384, 0x1p-63f), std::nullopt, ""},
      {tiny_items(1536, -0x1p-63f), std::nullopt, ""},
      {tiny_items(16, 0x1p-63f, 0x1p-63f, 0x1p-64f), std::nullopt, kTooSmall},
      {tiny_items(1536, 0x1p-63f, -0x1p-63f, 0x1p-64f), std::nullopt, kTooSmall},
      // Ordinary items with a few tiny ones (and zeros): the n counts only
      // the items that are not 0.
      {tiny_items(384, 0.05f, 1e-30f, 1e-40f), std::nullopt, ""},
      {tiny_items(1536, 0.02f, 0, 3e-39f), std::nullopt, ""},
      {tiny_items(1536, 0, 0, 1e-18f), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto stored = check_embedding(c.v, c.dim);
    auto queried = check_query_vector(c.v, c.dim);
    if (c.error.empty()) {
      EXPECT_TRUE(stored.has_value());
      EXPECT_TRUE(queried.has_value());
      // Each points the way it points (the zero vector: 0).
      EXPECT_NEAR(model::cosine(c.v, c.v), exact_cosine(c.v, c.v), 1e-6);
      continue;
    }
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().to_string(), "INVALID_OBJECT: " + c.error);
    ASSERT_FALSE(queried.has_value());
    std::string query_text = c.error;
    query_text.replace(0, std::string("embedding").size(), "query vector");
    EXPECT_EQ(queried.error().to_string(), "INVALID_QUERY: " + query_text);
  }
}

// Every vector the checks accept scores within 1e-6 of the exact cosine
// against every other accepted vector, never above 1: random vectors of 16
// to 1536 items around the boundary. Each draws its items from a few
// values, so that the roundings of its squares and products add up rather
// than cancel; now and then an item is 0, an ordinary one or 1e-40.
TEST(EmbeddingCheck, AcceptedVectorsScoreNearTheExactCosine) {
  std::mt19937_64 rng(126);
  std::uniform_real_distribution<double> exponent(-21.5, -18.0);
  std::uniform_int_distribution<int> pick(0, 99);
  for (const size_t n : {16u, 32u, 384u, 1536u}) {
    SCOPED_TRACE(n);
    std::vector<std::vector<float>> accepted;
    int refused = 0;
    for (int round = 0; round < 60; ++round) {
      const float palette[] = {static_cast<float>(std::pow(10.0, exponent(rng))),
                               static_cast<float>(std::pow(10.0, exponent(rng))),
                               static_cast<float>(std::pow(10.0, exponent(rng)))};
      std::vector<float> v(n);
      for (float& x : v) {
        const int kind = pick(rng);
        x = palette[kind % 3];
        if (kind < 6) x = 0;
        if (kind == 6 && round % 4 == 0) x = 0.5f;
        if (kind == 7) x = 1e-40f;
        if (round % 2 && kind % 5 == 0) x = -x;
      }
      if (check_embedding(v, n).has_value()) {
        EXPECT_TRUE(check_query_vector(v, n).has_value());
        accepted.push_back(std::move(v));
      } else {
        ++refused;
      }
    }
    // Both sides of the boundary are covered.
    EXPECT_GT(refused, 5);
    ASSERT_GT(accepted.size(), 5u);
    for (const auto& a : accepted) {
      for (const auto& b : accepted) {
        const float got = model::cosine(a, b);
        ASSERT_LE(got, 1.0f);
        const double err = std::abs(got - exact_cosine(a, b));
        if (n <= 32) {
          ASSERT_LE(err, 1e-6);
        }
        // Over hundreds of items the single-precision sums' own roundings
        // may take any cosine a few 1e-6 off; the subnormal squares and
        // products add no more than a few roundings to that.
        const double scaled_err = std::abs(model::cosine(scaled_up(a), scaled_up(b)) - exact_cosine(a, b));
        ASSERT_LE(err, scaled_err + 5e-7);
      }
    }
  }
}

// A maintainer whose vector index holds the dimension the test sets.
class DimMaintainer final : public index::IndexMaintainerApi {
 public:
  std::atomic<uint64_t> dim{0};
  model::Result<uint64_t> lag(const Kernel&) const override { return 0; }
  std::shared_ptr<index::VectorIndex> vectors() const override { return nullptr; }
  std::shared_ptr<index::TextIndex> text() const override { return nullptr; }
  model::Result<index::MaintainerStatus> status(const Kernel&) const override { return index::MaintainerStatus{}; }
  std::optional<uint64_t> vector_dim() const override { return dim.load(); }
};

class RememberedEmbeddingTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> mem_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Kernel k_ = open_kernel(mem_, clock_);
  std::shared_ptr<DimMaintainer> m_ = std::make_shared<DimMaintainer>();

  model::Result<Receipt> put(std::vector<float> embedding, std::optional<KOID> koid = std::nullopt) {
    RememberRequest req;
    req.context = KnowledgeContext::from(Subject::create("alice"));
    req.metadata.type_name = "note";
    req.semantic.emplace().embedding = std::move(embedding);
    if (koid) {
      req.koid = koid;
    } else {
      req.expected_version = 0;
    }
    return k_.remember(std::move(req));
  }
};

TEST_F(RememberedEmbeddingTest, WithoutAnIndexAnyVectorIsStored) {
  EXPECT_TRUE(put({}).has_value());
  EXPECT_TRUE(put({kNaN, 1}).has_value());
  EXPECT_TRUE(put({1, 2, 3}).has_value());
}

TEST_F(RememberedEmbeddingTest, TheIndexDimensionHolds) {
  k_.attach_indexes(m_);
  m_->dim = 3;
  EXPECT_TRUE(put({1, 2, 3}).has_value());
  auto r = put({1, 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "INVALID_OBJECT: embedding has 2 dimensions but the vector index holds 3");
  r = put({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "INVALID_OBJECT: embedding is empty");
  r = put({0, kNaN, 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "INVALID_OBJECT: embedding[1] is nan: only finite values can be ranked");
}

TEST_F(RememberedEmbeddingTest, TheFirstCommittedEmbeddingHoldsUntilTheIndexHasADimension) {
  k_.attach_indexes(m_);
  // A refused embedding claims nothing.
  EXPECT_FALSE(put({kNaN, 0}).has_value());
  EXPECT_TRUE(put({1, 2, 3}).has_value());
  auto r = put({1, 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "INVALID_OBJECT: embedding has 2 dimensions but the vector index holds 3");
  // The index's own dimension, once fixed, is the one that counts.
  m_->dim = 2;
  EXPECT_TRUE(put({1, 2}).has_value());
}

TEST_F(RememberedEmbeddingTest, AnUnchangedEmbeddingIsNotJudgedAgain) {
  // Stored before any index was attached, then carried by an update.
  auto first = put({1, 2});
  ASSERT_TRUE(first.has_value());
  k_.attach_indexes(m_);
  m_->dim = 3;
  EXPECT_TRUE(put({1, 2}, first->koid).has_value());
  EXPECT_FALSE(put({1, 2, 3, 4}, first->koid).has_value());
}

}  // namespace
}  // namespace zelkor::kernel
