/*
 * Exercises the vector and text index adapters by queueing changes, committing them in batches,
 * and checking both what the index underneath was sent and what it then answers. Changes wait in
 * an adapter until commit_batch, which sends the upserts before the removals and forgets a queue
 * once the index has accepted it. A recording text index keeps a copy of each batch and can refuse
 * some, so resent, merged and dropped queues can be told apart. A randomized test checks that a
 * joined commit and two separate calls end in the same index.
 */
#include "index/index_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "index/hnsw_vector_index.h"
#include "index/quarlen_text_index.h"
#include "kernel/kernel_fixture.h"
#include "support/koid.h"

namespace zelkor::index {
namespace {

// Tests build the same KOID again to state what they expect, so equal n must give equal KOIDs and
// different n different ones.
model::KOID object_koid(uint8_t n) { return zelkor::testing::numbered_koid(0x00, n); }

// The words of the text reach the text index lowercased as tokens: "Second" is sent as {"second"}.
// No semantic part is set, so to the vector adapter such an object has no embedding.
model::KnowledgeObject object_with(uint8_t n, std::string text) {
  model::KnowledgeObject ko;
  ko.koid = object_koid(n);
  ko.properties["name"] = model::Value::text(std::move(text));
  return ko;
}

// A text index that records what it is sent and fails the next
// `fail_upserts` / `fail_removals` calls of each kind.
class RefusingTextIndex final : public TextIndex {
 public:
  // Single-document calls pass straight through: they are neither recorded nor refused, since the
  // counters act on the two batch calls alone.
  model::Result<void> upsert(const model::KOID& k, const model::TokenSet& t) override { return inner->upsert(k, t); }
  model::Result<void> remove(const model::KOID& k) override { return inner->remove(k); }
  model::Result<std::vector<TextHit>> search(const model::TokenSet& t, size_t k) const override {
    return inner->search(t, k);
  }
  uint64_t len() const override { return inner->len(); }
  model::Result<void> checkpoint(const std::filesystem::path& dir) override { return inner->checkpoint(dir); }
  model::Result<void> upsert_many(std::span<const std::pair<model::KOID, model::TokenSet>> docs) override {
    // Recorded before the refusal is decided, so a refused batch leaves an entry too. The elements
    // are copied because a span does not own what it points at, and the caller may change its
    // queue afterwards.
    upserts_sent.emplace_back(docs.begin(), docs.end());
    if (fail_upserts > 0) {
      // A refused batch does not reach the inner index, so whatever is found there later came from
      // a retry.
      --fail_upserts;
      return common::fail(model::KError::store("upsert refused"));
    }
    return inner->upsert_many(docs);
  }
  model::Result<void> remove_many(std::span<const model::KOID> koids) override {
    removals_sent.emplace_back(koids.begin(), koids.end());
    if (fail_removals > 0) {
      --fail_removals;
      return common::fail(model::KError::store("remove refused"));
    }
    return inner->remove_many(koids);
  }

  std::shared_ptr<QuarlenTextIndex> inner = *QuarlenTextIndex::make();
  // A value of 1 refuses the next batch and falls to 0, so the commit after it goes through.
  int fail_upserts = 0;
  int fail_removals = 0;
  // One entry for each upsert_many call, in call order: the outer size tells how often the index
  // was called, the inner vectors what was in each batch and in which order.
  std::vector<std::vector<std::pair<model::KOID, model::TokenSet>>> upserts_sent;
  std::vector<std::vector<model::KOID>> removals_sent;
};

using Sent = std::vector<std::pair<model::KOID, model::TokenSet>>;

// Gives the hits in the order the search returned them. A failed search marks the test as failed
// and yields an empty list, so a caller that expects no hits cannot pass by mistake.
std::vector<model::KOID> found_koids(const TextIndex& text, const model::TokenSet& tokens) {
  std::vector<model::KOID> out;
  auto hits = text.search(tokens, 100);
  // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  EXPECT_TRUE(hits.has_value());
  if (hits) {
    for (const auto& h : *hits) out.push_back(h.koid);
  }
  return out;
}

// Covers the part of Index that both adapters answer in one fixed way, whatever they are told. One
// loop runs the same checks on each, so a change to one adapter alone shows up under its name in
// the trace.
TEST(IndexAdapters, FixedAnswers) {
  const kernel::Kernel kernel = kernel::testing::open_kernel(std::make_shared<kernel::testing::MemoryStore>(),
                                                             std::make_shared<kernel::testing::ManualClock>());
  auto text = std::make_shared<RefusingTextIndex>();
  auto vectors = std::make_shared<HnswVectorIndex>();
  VectorIndexAdapter va(vectors);
  TextIndexAdapter ta(text);
  struct Case {
    Index* index;
    std::string name;
  };
  for (auto [index, name] : {Case{&va, "vectors"}, Case{&ta, "text"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(index->name(), name);
    // The setter is accepted but has no effect: the state stays Ready, just as applied_seq stays 0
    // after being set to 9 below.
    index->set_state(IndexState::Building);
    EXPECT_EQ(index->state(), IndexState::Ready);
    EXPECT_EQ(index->consistency(), 2);
    EXPECT_FALSE(index->covers("Person", "name"));
    index->set_applied_seq(9);
    EXPECT_EQ(index->applied_seq(), 0u);
    EXPECT_TRUE(index->checkpoint("/nonexistent/never/written").has_value());
    // A directory that does not exist is answered with a plain false, not with an error.
    EXPECT_EQ(index->restore("/nonexistent", 5), model::Result<bool>(false));
    auto scan = index->scan_eq({});
    // Must stop here if there is a value, since error() may be read only on a failed result.
    ASSERT_FALSE(scan.has_value());
    EXPECT_EQ(scan.error(), model::KError::unsupported_operation("this index does not answer equality scans"));
    auto report = index->verify(kernel);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, (VerifyReport{name, {}, {}, 0, false}));
    auto rebuilt = index->rebuild(kernel);
    ASSERT_FALSE(rebuilt.has_value());
    EXPECT_EQ(rebuilt.error(), model::KError::unsupported_operation("this index does not support rebuild"));
  }
}

// A removal wins over an upsert of the same KOID in the same batch. KOID 1 is removed and then
// upserted, KOID 2 the other way round; both upserts are sent first and both removals after them,
// so the index ends with 0 documents.
TEST(TextIndexAdapter, RemoveAndUpsertOfOneKoidInOneBatchLeaveItAbsentInEitherOrder) {
  auto text = std::make_shared<RefusingTextIndex>();
  TextIndexAdapter adapter(text);
  ASSERT_TRUE(adapter.remove(object_koid(1)).has_value());
  ASSERT_TRUE(adapter.upsert(object_koid(1), object_with(1, "alpha")).has_value());
  ASSERT_TRUE(adapter.upsert(object_koid(2), object_with(2, "alpha")).has_value());
  ASSERT_TRUE(adapter.remove(object_koid(2)).has_value());
  ASSERT_TRUE(adapter.commit_batch().has_value());
  EXPECT_EQ(text->len(), 0u);
  EXPECT_TRUE(found_koids(*text, {"alpha"}).empty());
}

// A second upsert of a KOID replaces the queued one and also moves it to the end of the queue. An
// empty queue makes no call at all, not a call with an empty batch.
TEST(TextIndexAdapter, LaterUpsertWinsAndEmptyQueuesCallNothing) {
  auto text = std::make_shared<RefusingTextIndex>();
  TextIndexAdapter adapter(text);
  ASSERT_TRUE(adapter.commit_batch().has_value());
  EXPECT_TRUE(text->upserts_sent.empty());
  EXPECT_TRUE(text->removals_sent.empty());

  ASSERT_TRUE(adapter.upsert(object_koid(1), object_with(1, "first")).has_value());
  ASSERT_TRUE(adapter.upsert(object_koid(2), object_with(2, "other")).has_value());
  ASSERT_TRUE(adapter.upsert(object_koid(1), object_with(1, "Second")).has_value());
  ASSERT_TRUE(adapter.commit_batch().has_value());
  ASSERT_EQ(text->upserts_sent.size(), 1u);
  // Queued as 1, 2, 1 and sent as 2, 1: the first version of KOID 1 is gone and its later one
  // stands in the place of the later call.
  EXPECT_EQ(text->upserts_sent[0], (Sent{{object_koid(2), {"other"}}, {object_koid(1), {"second"}}}));
  EXPECT_TRUE(text->removals_sent.empty());

  // The successful commit emptied the queue, so committing again adds no second entry.
  ASSERT_TRUE(adapter.commit_batch().has_value());
  EXPECT_EQ(text->upserts_sent.size(), 1u);
}

// A refused upsert batch stays queued. The first commit sends [1] and fails; after KOID 2 is
// queued, the next sends [1, 2] in one call, followed by the removal of KOID 3 that had been held
// back.
TEST(TextIndexAdapter, FailedUpsertsAreResentWithWhatCameSince) {
  auto text = std::make_shared<RefusingTextIndex>();
  TextIndexAdapter adapter(text);
  text->fail_upserts = 1;
  ASSERT_TRUE(adapter.upsert(object_koid(1), object_with(1, "one")).has_value());
  ASSERT_TRUE(adapter.remove(object_koid(3)).has_value());
  auto failed = adapter.commit_batch();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), model::KError::store("upsert refused"));
  EXPECT_TRUE(text->removals_sent.empty());  // upserts go first; nothing after a failure

  ASSERT_TRUE(adapter.upsert(object_koid(2), object_with(2, "two")).has_value());
  ASSERT_TRUE(adapter.commit_batch().has_value());
  ASSERT_EQ(text->upserts_sent.size(), 2u);
  EXPECT_EQ(text->upserts_sent[1], (Sent{{object_koid(1), {"one"}}, {object_koid(2), {"two"}}}));
  EXPECT_EQ(text->removals_sent, (std::vector<std::vector<model::KOID>>{{object_koid(3)}}));
  EXPECT_EQ(found_koids(*text, {"one", "two"}), (std::vector{object_koid(1), object_koid(2)}));
}

// The two queues are cleared separately. The upsert of KOID 1 was accepted before the removals
// failed, so it is not sent again, while the removals go out first as [2] and then as [2, 4].
TEST(TextIndexAdapter, FailedRemovalsAreResentButSentUpsertsAreNot) {
  auto text = std::make_shared<RefusingTextIndex>();
  TextIndexAdapter adapter(text);
  text->fail_removals = 1;
  ASSERT_TRUE(adapter.upsert(object_koid(1), object_with(1, "one")).has_value());
  ASSERT_TRUE(adapter.remove(object_koid(2)).has_value());
  auto failed = adapter.commit_batch();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), model::KError::store("remove refused"));

  ASSERT_TRUE(adapter.remove(object_koid(4)).has_value());
  ASSERT_TRUE(adapter.commit_batch().has_value());
  EXPECT_EQ(text->upserts_sent.size(), 1u);
  EXPECT_EQ(text->removals_sent,
            (std::vector<std::vector<model::KOID>>{{object_koid(2)}, {object_koid(2), object_koid(4)}}));
  EXPECT_EQ(found_koids(*text, {"one"}), (std::vector{object_koid(1)}));
}

// The engine's text index takes a batch's upserts and removals in one
// commit; the index it ends with is the one the two calls leave.
TEST(TextIndexAdapter, OneCommitForUpsertsAndRemovalsLeavesWhatTheTwoCallsLeave) {
  // Handed to its adapter directly, whereas the index below sits behind the recording wrapper,
  // which makes its adapter take the route with two calls.
  auto one = *QuarlenTextIndex::make();
  auto two = std::make_shared<RefusingTextIndex>();  // not the engine's own: the two calls
  TextIndexAdapter joined(one);
  TextIndexAdapter apart(two);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta"};
  // A fixed seed makes each run draw the same operations, so a failure comes back at the batch
  // number shown in the trace.
  std::mt19937 rng(11);
  for (int batch = 0; batch < 150; ++batch) {
    SCOPED_TRACE(batch);
    const int ops = 1 + static_cast<int>(rng() % 8);
    for (int op = 0; op < ops; ++op) {
      // Only twelve KOIDs for up to eight operations a batch, so that one batch often touches a
      // KOID more than once, which is where the order of upserts and removals matters.
      const auto n = static_cast<uint8_t>(rng() % 12);
      // About one operation in three is a removal, and it may name a KOID that is not in the
      // index.
      if (rng() % 3 == 0) {
        ASSERT_TRUE(joined.remove(object_koid(n)).has_value());
        ASSERT_TRUE(apart.remove(object_koid(n)).has_value());
        continue;
      }
      std::string text;
      // The count is drawn once, in the loop's initializer, and lies between 1 and 3. Words may
      // repeat, as in "beta beta ", so term counts above one occur as well.
      for (size_t w = 0, count = 1 + rng() % 3; w < count; ++w) text += words[rng() % words.size()] + " ";
      ASSERT_TRUE(joined.upsert(object_koid(n), object_with(n, text)).has_value());
      ASSERT_TRUE(apart.upsert(object_koid(n), object_with(n, text)).has_value());
    }
    ASSERT_TRUE(joined.commit_batch().has_value());
    ASSERT_TRUE(apart.commit_batch().has_value());
    ASSERT_EQ(one->len(), two->len());
    for (const model::TokenSet& query : {model::TokenSet{"alpha"}, model::TokenSet{"beta", "delta"},
                                         model::TokenSet{"alpha", "beta", "gamma", "delta"}}) {
      // At most 12 documents exist, so a limit of 100 cuts nothing off. With a smaller limit the
      // two indexes could keep different documents out of a group with equal scores.
      auto a = one->search(query, 100);
      auto b = two->search(query, 100);
      ASSERT_TRUE(a.has_value() && b.has_value());
      // Equal scores come in the order of the documents in the index,
      // which the commits lay out apart; searches rank them by KOID.
      for (auto* hits : {&*a, &*b}) {
        std::ranges::sort(*hits, [](const TextHit& x, const TextHit& y) {
          // Highest score first, then the smaller KOID, which gives both lists one order. Scores
          // are compared exactly, without a tolerance.
          return x.score != y.score ? x.score > y.score : x.koid < y.koid;
        });
      }
      EXPECT_EQ(*a, *b);
    }
  }
}

// Passing no model keeps the embedding but leaves its model name unset, which is a different case
// from an object without any embedding.
model::KnowledgeObject embedded(uint8_t n, std::optional<std::string> model, std::vector<float> v) {
  model::KnowledgeObject ko = object_with(n, "x");
  // The semantic part must exist before its fields can be set through the arrow.
  ko.semantic.emplace();
  ko.semantic->embedding_model = std::move(model);
  ko.semantic->embedding = std::move(v);
  return ko;
}

// The model narrows the search: nullopt looks across all models, while "" finds the entries stored
// without a model name.
std::vector<model::KOID> nearest(const VectorIndex& vectors, std::vector<float> q,
                                 std::optional<std::string_view> model) {
  std::vector<model::KOID> out;
  for (const auto& h : vectors.search(q, 10, model)) out.push_back(h.koid);
  return out;
}

// An upsert whose object has no embedding acts as a removal for the vector index, so a vector from
// an earlier version cannot go on being found.
TEST(VectorIndexAdapter, AVersionWithoutEmbeddingLeavesTheIndex) {
  auto vectors = std::make_shared<HnswVectorIndex>();
  VectorIndexAdapter adapter(vectors);
  ASSERT_TRUE(adapter.upsert(object_koid(1), embedded(1, "m", {1, 0})).has_value());
  ASSERT_TRUE(adapter.upsert(object_koid(2), embedded(2, std::nullopt, {0, 1})).has_value());
  ASSERT_TRUE(adapter.commit_batch().has_value());
  EXPECT_EQ(nearest(*vectors, {1, 0}, "m"), (std::vector{object_koid(1)}));
  EXPECT_EQ(nearest(*vectors, {0, 1}, ""), (std::vector{object_koid(2)}));  // no model name: the empty one

  ASSERT_TRUE(adapter.upsert(object_koid(1), object_with(1, "no embedding now")).has_value());
  ASSERT_TRUE(adapter.commit_batch().has_value());
  EXPECT_TRUE(nearest(*vectors, {1, 0}, "m").empty());
  // KOID 2 holds {0, 1}, at a right angle to the query, and is still returned: the search ranks by
  // nearness and does not drop distant entries here.
  EXPECT_EQ(nearest(*vectors, {1, 0}, std::nullopt), (std::vector{object_koid(2)}));
  EXPECT_EQ(adapter.len(), 1u);
}

// A KOID has one entry across all models. Both versions are queued in one batch, and afterwards
// "old" finds nothing, "new" finds the object and the length is 1, not 2.
TEST(VectorIndexAdapter, AModelChangeDropsTheOtherModelsEntry) {
  auto vectors = std::make_shared<HnswVectorIndex>();
  VectorIndexAdapter adapter(vectors);
  ASSERT_TRUE(adapter.upsert(object_koid(1), embedded(1, "old", {1, 0})).has_value());
  ASSERT_TRUE(adapter.upsert(object_koid(1), embedded(1, "new", {0, 1})).has_value());
  ASSERT_TRUE(adapter.commit_batch().has_value());
  EXPECT_TRUE(nearest(*vectors, {1, 0}, "old").empty());
  EXPECT_EQ(nearest(*vectors, {0, 1}, "new"), (std::vector{object_koid(1)}));
  EXPECT_EQ(adapter.len(), 1u);
}

}  // namespace
}  // namespace zelkor::index
