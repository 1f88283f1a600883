// Embeddings and query vectors that no vector search could use are refused:
// empty, not finite, of another dimension than the attached vector index
// holds (or than the first embedding committed before the index fixed its
// dimension), or beyond what the single-precision cosine can score.

#include "kernel/embedding_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "index_api/index.h"
#include "kernel/kernel_fixture.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::KOID;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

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
      {{0, 8e-20f, 8e-20f}, 3, ""},            // two subnormal squares, a normal sum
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto stored = check_embedding(c.v, c.dim);
    auto queried = check_query_vector(c.v, c.dim);
    if (c.error.empty()) {
      EXPECT_TRUE(stored.has_value());
      EXPECT_TRUE(queried.has_value());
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
