// Similarity search: both halves from the stored objects, from a scripted
// maintainer's indexes, the four fusions, the order of equal and NaN scores,
// validity, and the search stamp.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "index_api/index.h"
#include "kernel/kernel_fixture.h"
#include "kernel/similarity_doubles.h"
#include "kernel/similarity_fast.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::KError;
using model::KOID;
using model::Value;

KOID koid_of(uint8_t first, uint8_t second = 0) {
  KOID k;
  k.bytes[0] = first;
  k.bytes[1] = second;
  return k;
}

// The indexes answer from their whole lists, as an index without scans.
std::shared_ptr<HitMaintainer> scripted_maintainer() {
  auto m = std::make_shared<HitMaintainer>();
  m->vec->scans = false;
  m->txt->scans = false;
  return m;
}

class SimilarityTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> mem_ = std::make_shared<MemoryStore>();
  std::shared_ptr<FaultyStore> store_ = std::make_shared<FaultyStore>(mem_);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Kernel k_ = open_kernel(store_, clock_);
  const Subject alice_ = Subject::create("alice");

  // Creates an object under `koid` with the text `body` and, when given, an
  // embedding; `extensions` may carry validity bounds.
  void put(const KOID& koid, std::string body, std::optional<std::vector<float>> embedding,
           std::string type = "note", model::PropertyMap extensions = {}) {
    RememberRequest req;
    req.context = KnowledgeContext::from(alice_);
    req.koid = koid;
    req.expected_version = 0;
    req.metadata.type_name = std::move(type);
    req.properties["body"] = Value::text(std::move(body));
    if (embedding) req.semantic.emplace().embedding = std::move(embedding);
    req.extensions = std::move(extensions);
    auto r = k_.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  // The worked fixture: query text "red apple", query vector (1, 0, 0).
  //   KOID  text               embedding   Jaccard  cosine
  //   A 01  "red apple"        (1,0,0)     1        1
  //   B 02  "red car"          (0,1,0)     1/3      0
  //   C 03  "green apple pie"  (1,1,0)     1/4      1/√2
  //   D 04  "blue sky"         none        0        0
  //   E 05  "apple"            (-1,0,0)    1/2      -1
  //   F 06  "nothing here"     (0,0,1)     0        0
  void put_six() {
    put(koid_of(1), "red apple", std::vector<float>{1, 0, 0});
    put(koid_of(2), "red car", std::vector<float>{0, 1, 0});
    put(koid_of(3), "green apple pie", std::vector<float>{1, 1, 0});
    put(koid_of(4), "blue sky", std::nullopt);
    put(koid_of(5), "apple", std::vector<float>{-1, 0, 0});
    put(koid_of(6), "nothing here", std::vector<float>{0, 0, 1});
  }

  SimilarityQuery query(std::optional<std::string> text, std::optional<std::vector<float>> vector,
                        SimilarityFusion fusion, uint64_t k = 6) {
    SimilarityQuery q;
    q.context = KnowledgeContext::from(alice_);
    q.text = std::move(text);
    q.vector = std::move(vector);
    q.fusion = fusion;
    q.k = k;
    return q;
  }

  std::vector<ScoredKO> search(SimilarityQuery q) {
    auto r = k_.find_similar(std::move(q));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(std::vector<ScoredKO>{});
  }
};

struct Expected {
  uint8_t koid;
  float score;
};

void expect_results(const std::vector<ScoredKO>& got, const std::vector<Expected>& want, uint64_t lag = 0) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].ko.koid, koid_of(want[i].koid));
    EXPECT_FLOAT_EQ(got[i].score, want[i].score);
    EXPECT_EQ(got[i].index_lag, lag);
  }
}

const std::vector<float> kX = {1, 0, 0};
const float kHalfRoot2 = 0.70710677f;

TEST_F(SimilarityTest, StoredObjectsGiveTheWorkedOrdersAndScores) {
  put_six();
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::vector<float>> vector;
    SimilarityFusion fusion;
    uint64_t k;
    std::vector<Expected> want;
  };
  const std::vector<Case> cases = {
      {"jaccard", "red apple", std::nullopt, SimilarityFusion::text_only(), 6,
       {{1, 1.0f}, {5, 0.5f}, {2, 1.0f / 3}, {3, 0.25f}, {4, 0}, {6, 0}}},
      {"cosine", std::nullopt, kX, SimilarityFusion::vector_only(), 6,
       {{1, 1.0f}, {3, kHalfRoot2}, {2, 0}, {4, 0}, {6, 0}, {5, -1.0f}}},
      {"rrf both halves", "red apple", kX, SimilarityFusion::rrf(60), 6,
       {{1, 2.0f / 61}, {3, 1.0f / 62 + 1.0f / 64}, {5, 1.0f / 62}, {2, 1.0f / 63}, {4, 0}, {6, 0}}},
      // No vector: every vector half is 0, so the text's first scores 1/61
      // and the zeros are still listed.
      {"rrf text half only", "red apple", std::nullopt, SimilarityFusion::rrf(60), 6,
       {{1, 1.0f / 61}, {5, 1.0f / 62}, {2, 1.0f / 63}, {3, 1.0f / 64}, {4, 0}, {6, 0}}},
      {"weighted", "red apple", kX, SimilarityFusion::weighted(0.5f, 2.0f), 6,
       {{1, 2.5f}, {3, 0.5f * kHalfRoot2 + 0.5f}, {2, 2.0f / 3}, {5, 0.5f}, {4, 0}, {6, 0}}},
      {"cut to k", "red apple", std::nullopt, SimilarityFusion::text_only(), 2, {{1, 1.0f}, {5, 0.5f}}},
      {"nothing to score", std::nullopt, std::nullopt, SimilarityFusion::vector_only(), 3, {{1, 0}, {2, 0}, {3, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_results(search(query(c.text, c.vector, c.fusion, c.k)), c.want);
  }
}

TEST_F(SimilarityTest, ZeroKFailsBeforeAnyRead) {
  put_six();
  store_->fail_reads = true;
  auto r = k_.find_similar(query("red", kX, SimilarityFusion::rrf(60), 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), KError::invalid_query("k must be >= 1"));
  auto t = k_.type_scoped_text_search(alice_, "red", 0);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), KError::invalid_query("k must be >= 1"));
}

TEST_F(SimilarityTest, StoreErrorsEndTheSearchOnBothPaths) {
  put_six();
  store_->fail_reads = true;
  for (auto q : {query(std::nullopt, kX, SimilarityFusion::vector_only()),
                 query("red", kX, SimilarityFusion::rrf(60))}) {
    auto r = k_.find_similar(std::move(q));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), store_->error);
  }
}

TEST_F(SimilarityTest, AttachedIndexesAnswerTheHalves) {
  put_six();
  auto m = scripted_maintainer();
  m->lag_result = 7;
  // C twice: the later hit replaces the earlier.
  m->vec->hits = {{koid_of(1), 0.9f}, {koid_of(3), 0.1f}, {koid_of(3), 0.3f}};
  m->txt->hits = {{koid_of(2), 5.0f}, {koid_of(1), 1.0f}};
  EXPECT_EQ(k_.index_maintainer(), nullptr);
  k_.attach_indexes(m);
  EXPECT_EQ(k_.index_maintainer(), m);
  EXPECT_EQ(m.use_count(), 1) << "the kernel keeps only a weak handle";

  // Missing KOIDs score 0 in their half.
  expect_results(search(query("anything", kX, SimilarityFusion::weighted(1, 1))),
                 {{2, 5.0f}, {1, 1.9f}, {3, 0.3f}, {4, 0}, {5, 0}, {6, 0}}, 7);
  // The vector path takes only the index's KOIDs and scores each by the
  // stored embedding, not by the index's similarity.
  m->vec->hits = {{koid_of(5), 0.99f}, {koid_of(3), 0.5f}};
  expect_results(search(query(std::nullopt, kX, SimilarityFusion::vector_only())), {{3, kHalfRoot2}, {5, -1.0f}}, 7);

  m->lag_result = std::unexpected(KError::store("journal head unreadable"));
  auto lag_failed = k_.find_similar(query(std::nullopt, kX, SimilarityFusion::vector_only()));
  ASSERT_FALSE(lag_failed.has_value());
  EXPECT_EQ(lag_failed.error(), KError::store("journal head unreadable"));

  m->lag_result = 0;
  m->txt->error = KError::codec("bad postings");
  auto text_failed = k_.find_similar(query("red", std::nullopt, SimilarityFusion::text_only()));
  ASSERT_FALSE(text_failed.has_value());
  EXPECT_EQ(text_failed.error(), KError::codec("bad postings"));

  // Once the maintainer is gone the stored objects answer again.
  m.reset();
  EXPECT_EQ(k_.index_maintainer(), nullptr);
  expect_results(search(query("red apple", std::nullopt, SimilarityFusion::text_only(), 2)), {{1, 1.0f}, {5, 0.5f}});
}

TEST_F(SimilarityTest, NanAndEqualScoresComeInTheReferenceOrder) {
  // Four kinds of embedding against (1, 0, 0), interleaved over 48 KOIDs:
  // cosine 1, 1/√2, 0 and NaN.
  const std::vector<std::vector<float>> kinds = {{0, 1, 0}, {kNaN, 0, 0}, {1, 0, 0}, {1, 1, 0}};
  const std::vector<int> rank_of_kind = {2, 3, 0, 1};
  std::vector<std::vector<uint8_t>> by_rank(4);
  for (uint8_t i = 0; i < 48; ++i) {
    put(koid_of(1, i), "x", kinds[i % 4]);
    by_rank[rank_of_kind[i % 4]].push_back(i);
  }
  std::vector<KOID> want;
  for (const auto& group : by_rank) {
    for (uint8_t i : group) want.push_back(koid_of(1, i));
  }
  for (auto fusion : {SimilarityFusion::vector_only(), SimilarityFusion::weighted(1, 0)}) {
    // The full path for Weighted, through a text that every object matches.
    std::optional<std::string> text;
    if (fusion.mode == SimilarityFusion::Mode::Weighted) text = "x";
    const auto got = search(query(text, kX, fusion, 48));
    std::vector<KOID> order;
    for (const auto& r : got) order.push_back(r.ko.koid);
    EXPECT_EQ(order, want);
    EXPECT_TRUE(std::isnan(got.back().score));
  }
  // RRF ranks a half with NaNs without failing; NaN never counts as a
  // positive score. Every text half is 1, so the text rank is KOID order;
  // the objects of cosine 0 and NaN score their text term only.
  const auto rrf = search(query("x", kX, SimilarityFusion::rrf(60), 48));
  ASSERT_EQ(rrf.size(), 48u);
  for (const auto& r : rrf) {
    const uint8_t i = r.ko.koid.bytes[1];
    if (i % 4 < 2) {
      EXPECT_FLOAT_EQ(r.score, 1.0f / (static_cast<float>(i) + 61)) << int(i);
    }
  }
  // A NaN query vector: every score NaN, so KOID order.
  const auto all_nan = search(query(std::nullopt, std::vector<float>{kNaN, 0, 0}, SimilarityFusion::vector_only(), 5));
  ASSERT_EQ(all_nan.size(), 5u);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(all_nan[i].ko.koid, koid_of(1, i));
}

TEST_F(SimilarityTest, ExpiredObjectsDoNotTakePlacesAmongTheBestK) {
  const auto now = static_cast<int64_t>(clock_->millis());
  for (uint8_t i = 0; i < 10; ++i) {
    model::PropertyMap ext;
    // The three best (most like (1,0,0) and the text) have expired.
    if (i < 3) ext["valid_to"] = Value::integer(now - 1);
    const float x = 1.0f - static_cast<float>(i) / 20;
    put(koid_of(1, i), i < 3 ? "apple pie" : "apple", std::vector<float>{x, 1 - x, 0}, "note", std::move(ext));
  }
  for (auto q : {query(std::nullopt, kX, SimilarityFusion::vector_only(), 5),
                 query("apple pie", kX, SimilarityFusion::weighted(1, 1), 5)}) {
    const auto got = search(std::move(q));
    ASSERT_EQ(got.size(), 5u);
    for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].ko.koid, koid_of(1, i + 3));
  }
}

TEST_F(SimilarityTest, ObjectsForgottenAfterTheStampArePresentAndThoseCreatedAfterItAbsent) {
  put_six();
  const uint64_t stamp = k_.snapshot();
  clock_->advance(5);
  ASSERT_TRUE(k_.forget(alice_, koid_of(1)).has_value());
  put(koid_of(7), "red apple", std::vector<float>{1, 0, 0});
  clock_->advance(5);
  ASSERT_TRUE(k_.forget(alice_, koid_of(2)).has_value());
  for (auto q : {query(std::nullopt, kX, SimilarityFusion::vector_only(), 10),
                 query("red apple", kX, SimilarityFusion::rrf(60), 10)}) {
    q.context.as_of = stamp;
    const auto got = search(std::move(q));
    std::set<KOID> koids;
    for (const auto& r : got) koids.insert(r.ko.koid);
    EXPECT_TRUE(koids.contains(koid_of(1)));
    EXPECT_TRUE(koids.contains(koid_of(2)));
    EXPECT_FALSE(koids.contains(koid_of(7)));
  }
  // As of now, both forgotten objects are out.
  for (auto q : {query(std::nullopt, kX, SimilarityFusion::vector_only(), 10),
                 query("red apple", kX, SimilarityFusion::rrf(60), 10)}) {
    for (const auto& r : search(std::move(q))) {
      EXPECT_NE(r.ko.koid, koid_of(1));
      EXPECT_NE(r.ko.koid, koid_of(2));
    }
  }
}

std::string stamped_answer(const Result<std::vector<ScoredKO>>& r) {
  if (!r) return "error " + r.error().to_string();
  std::string out;
  for (const auto& s : *r) {
    out += fmt::format("{} v{} {:a} lag {}\n", s.ko.koid.to_hex(), s.ko.version, s.score, s.index_lag);
  }
  return out;
}

// Runs `f` in every search of `k` between taking its stamp and reading as
// of it, while in scope.
class AfterStamp {
 public:
  AfterStamp(const Kernel& k, std::function<void(uint64_t)> f) : k_(k) { k_.tuning().after_stamp = std::move(f); }
  ~AfterStamp() { k_.tuning().after_stamp = nullptr; }

 private:
  const Kernel& k_;
};

// Writes that land between a search's stamp and its reads: an object of
// the subject's forgotten, one created, a policy that lets it read a type
// forgotten (revoked) and one that lets it read another type written
// (granted). The search answers as the store stood at its stamp: exactly
// as the same search answers before those writes, with the forgotten
// object and the type no longer granted in, the new object and the newly
// granted type out; so does the literal algorithm.
TEST(SimilarityStampTest, WritesAfterTheStampDoNotChangeTheAnswer) {
  const Subject root = Subject::with_roles("root", {"admin"});
  const Subject alice = Subject::create("alice");
  auto write = [&](const Kernel& k, const KOID& koid, std::string type, std::string owner, std::vector<float> v) {
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    req.koid = koid;
    req.expected_version = 0;
    req.metadata.type_name = std::move(type);
    req.properties["body"] = Value::text("red apple");
    req.semantic.emplace().embedding = std::move(v);
    model::SecurityDescriptor sec;
    sec.owner = std::move(owner);
    req.security = std::move(sec);
    auto r = k.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  };
  auto policy = [&](const Kernel& k, std::string target) {
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    req.metadata.type_name = std::string(kPolicyType);
    req.properties["target_type"] = Value::text(std::move(target));
    req.properties["rules"] = Value::list(Value::List{Value::map({{"principal", Value::text("alice")},
                                                                  {"action", Value::text("read")},
                                                                  {"effect", Value::text("allow")}})});
    auto r = k.remember(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(Receipt{}).koid;
  };
  // Index hits: every object the test writes, the one created late too, as
  // an index that applied the writes already would hold them.
  auto hits = [] {
    auto m = std::make_shared<HitMaintainer>();
    for (uint8_t i = 1; i <= 5; ++i) {
      m->vec->hits.push_back({koid_of(i), 1.0f - 0.1f * i});
      m->txt->hits.push_back({koid_of(i), 2.0f - 0.1f * i});
    }
    return m;
  };
  // Walking the hits (the vector half from a scan proven to hold the
  // embeddings as of the stamp, or not), scoring only what the subject may
  // read, and the literal algorithm.
  enum class Way { Walk, ProvenScan, Reach, Literal };
  struct Case {
    const char* name;
    SimilarityFusion fusion;
    bool text;
  };
  const Case cases[] = {
      {"vector_only", SimilarityFusion::vector_only(), false},
      {"text_only", SimilarityFusion::text_only(), true},
      {"rrf", SimilarityFusion::rrf(60), true},
      {"weighted", SimilarityFusion::weighted(0.5f, 0.5f), true},
  };
  for (const Case& c : cases) {
    for (Way way : {Way::Walk, Way::ProvenScan, Way::Reach, Way::Literal}) {
      SCOPED_TRACE(fmt::format("{} way {}", c.name, static_cast<int>(way)));
      auto clock = std::make_shared<ManualClock>();
      const Kernel k = open_kernel(std::make_shared<MemoryStore>(), clock);
      k.tuning().way = way == Way::Reach ? index::SearchWay::Reach : index::SearchWay::Walk;
      const KOID doc_policy = policy(k, "doc");
      write(k, koid_of(1), "note", "alice", {1, 0, 0});      // forgotten after the stamp
      write(k, koid_of(2), "note", "alice", {0.9f, 0.1f, 0});
      write(k, koid_of(3), "doc", "o", {1, 0.2f, 0});        // readable through the policy revoked after it
      write(k, koid_of(4), "memo", "o", {1, 0.1f, 0});       // readable through the policy granted after it
      clock->advance(5);
      auto m = hits();
      k.attach_indexes(m);
      SimilarityQuery q;
      q.context = KnowledgeContext::from(alice);
      if (c.text) q.text = "red apple";
      q.vector = std::vector<float>{1, 0, 0};
      q.k = 10;
      q.fusion = c.fusion;
      auto answer = [&] {
        return way == Way::Literal ? similarity::find_similar_reference(k, q) : k.find_similar(q);
      };
      if (way == Way::ProvenScan) {
        // The vector index as of the stamp: without the object created after it.
        m->at_stamp = k.snapshot();
        m->at_entries = std::vector<index::VectorHit>(m->vec->hits.begin(), m->vec->hits.begin() + 4);
      }
      const auto before = answer();
      ASSERT_TRUE(before.has_value()) << before.error().to_string();
      std::set<KOID> in;
      for (const auto& r : *before) in.insert(r.ko.koid);
      EXPECT_EQ(in, (std::set<KOID>{koid_of(1), koid_of(2), koid_of(3)}));

      bool ran = false;
      AfterStamp during(k, [&](uint64_t stamp) {
        if (ran) return;
        ran = true;
        EXPECT_EQ(stamp, k.snapshot());
        write_from_another_thread([&] {
          clock->advance(1);
          EXPECT_TRUE(k.forget(alice, koid_of(1)).has_value());
          write(k, koid_of(5), "note", "alice", {1, 0, 0});
          EXPECT_TRUE(k.forget(root, doc_policy).has_value());
          policy(k, "memo");
        });
      });
      const auto after = answer();
      EXPECT_TRUE(ran);
      EXPECT_EQ(stamped_answer(after), stamped_answer(before));
      EXPECT_EQ(k.search_counts().reach_searches.load() > 0, way == Way::Reach);
    }
  }
}

// A maintainer caught up with the journal head it reads in `lag`, whose
// indexes hold nothing; after reading the head it runs `after_head`.
class HeadReadingMaintainer final : public index::IndexMaintainerApi {
 public:
  std::function<void()> after_head;
  uint64_t applied = 0;
  std::shared_ptr<HitMaintainer> lists = std::make_shared<HitMaintainer>();

  model::Result<uint64_t> lag(const Kernel& k) const override {
    const uint64_t head = ZK_TRY(k.repository().current_seq());
    if (after_head) after_head();
    return head > applied ? head - applied : 0;
  }
  std::shared_ptr<index::VectorIndex> vectors() const override { return lists->vectors(); }
  std::shared_ptr<index::TextIndex> text() const override { return lists->text(); }
  model::Result<index::MaintainerStatus> status(const Kernel&) const override { return index::MaintainerStatus{}; }
  std::optional<uint64_t> vector_dim() const override { return 3; }
};

TEST(SearchStampTest, ACommitStillBeingWrittenIsNeitherReadNorCountedAsLag) {
  auto mem = std::make_shared<MemoryStore>();
  auto store = std::make_shared<HeldWriteStore>(mem);
  auto clock = std::make_shared<ManualClock>();
  const Kernel k = open_kernel(store, clock);
  const Subject alice = Subject::create("alice");
  auto put = [&](const KOID& koid) {
    RememberRequest req;
    req.context = KnowledgeContext::from(alice);
    req.koid = koid;
    req.expected_version = 0;
    req.metadata.type_name = "note";
    req.semantic.emplace().embedding = std::vector<float>{1, 0, 0};
    return k.remember(std::move(req));
  };
  const auto before = put(koid_of(1));
  ASSERT_TRUE(before.has_value());
  auto m = std::make_shared<HeadReadingMaintainer>();
  m->applied = k.repository().current_seq().value();  // the index holds nothing of what follows
  k.attach_indexes(m);

  // The second commit takes its stamp and stops before writing.
  clock->advance(5);
  store->arm();
  std::optional<Result<Receipt>> held;
  std::thread writer([&] { held = put(koid_of(2)); });
  store->wait_held();
  EXPECT_EQ(k.snapshot(), before->commit_ts);

  // The search reads the journal head while the commit is held, then lets
  // the commit finish before it reads any object: at lag 0 it must not
  // show what its indexes were never given.
  m->after_head = [&] {
    store->release();
    writer.join();
  };
  SimilarityQuery q;
  q.context = KnowledgeContext::from(alice);
  q.vector = kX;
  q.k = 10;
  q.fusion = SimilarityFusion::rrf(60);
  auto got = k.find_similar(q);
  if (writer.joinable()) {  // the search never read the head
    ADD_FAILURE() << "the search did not ask for the lag";
    store->release();
    writer.join();
  }
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ko.koid, koid_of(1));
  EXPECT_EQ((*got)[0].index_lag, 0u);
  ASSERT_TRUE(held && held->has_value());
  EXPECT_EQ(k.snapshot(), (*held)->commit_ts);
}

TEST_F(SimilarityTest, TypeScopedTextSearchFillsWithZerosInKoidOrder) {
  put(koid_of(1), "plain", std::nullopt, "memo");
  put(koid_of(2), "apple", std::nullopt, "note");
  put(koid_of(3), "apple tart", std::nullopt, "memo");
  put(koid_of(4), "other", std::nullopt, "note");
  put(koid_of(5), "none", std::nullopt, "memo");
  auto every = k_.type_scoped_text_search(alice_, "apple", 4);
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(*every, (std::vector<TextSearchHit>{{koid_of(2), 1.0f, "note", 1},
                                                {koid_of(3), 0.5f, "memo", 1},
                                                {koid_of(1), 0.0f, "memo", 1},
                                                {koid_of(4), 0.0f, "note", 1}}));
  auto memos = k_.type_scoped_text_search(alice_, "apple", 10, "memo");
  ASSERT_TRUE(memos.has_value());
  EXPECT_EQ(*memos, (std::vector<TextSearchHit>{{koid_of(3), 0.5f, "memo", 1},
                                                {koid_of(1), 0.0f, "memo", 1},
                                                {koid_of(5), 0.0f, "memo", 1}}));
}

TEST_F(SimilarityTest, EmbedTextHasNoProvider) {
  auto r = k_.embed_text("hello", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), KError::unsupported_operation(
                           "no embedding provider configured — run `zelkor model install` for offline embeddings "
                           "or set --embedding-provider openai"));
}

// The search from a guess answers as the search over every count, for
// predicates that start to hold anywhere (or never) and guesses near the
// answer, far from it, at either end and past the last count; among them
// RRF's own: a vector term added to a text term, against a k-th score.
TEST(FirstOutNear, AnswersAsTheSearchOverEveryCount) {
  using similarity::first_out;
  using similarity::first_out_near;
  using similarity::rrf_base;
  using similarity::rrf_score;
  constexpr uint64_t kFar = uint64_t{1} << 48;
  std::mt19937_64 rng(7);
  const auto pick = [&](uint64_t around) -> uint64_t {
    switch (rng() % 6) {
      case 0: return 0;
      case 1: return kFar;
      case 2: return kFar + rng() % 1000;
      case 3: return rng() % (kFar + 1);
      default: {
        const uint64_t off = rng() % 70;
        return rng() % 2 ? around + off : (around > off ? around - off : 0);
      }
    }
  };
  for (int round = 0; round < 20000; ++round) {
    uint64_t from;  // where the predicate starts to hold; kFar + 1 for never
    switch (rng() % 5) {
      case 0: from = rng() % 4; break;
      case 1: from = kFar - rng() % 4; break;
      case 2: from = kFar + 1; break;
      default: from = rng() % (uint64_t{1} << (rng() % 49)); break;
    }
    const auto out_at = [&](uint64_t n) { return n >= from; };
    const uint64_t guess = pick(std::min(from, kFar));
    ASSERT_EQ(first_out_near(out_at, guess), first_out(out_at)) << from << " from " << guess;
  }
  for (int round = 0; round < 20000; ++round) {
    const float base = rrf_base(static_cast<uint32_t>(rng() % 100));
    const uint64_t read = rng() % 5000;
    const std::optional<uint64_t> text =
        rng() % 4 == 0 ? std::nullopt : std::optional<uint64_t>(rng() % (rng() % 2 ? 100 : 100000));
    const float worst = rrf_score(read + rng() % 200000, rng() % 3 ? std::optional<uint64_t>(rng() % 300) : std::nullopt,
                                  base);
    const bool after_ties = rng() % 2;
    const auto out_at = [&](uint64_t before) {
      const float s = rrf_score(read + before, text, base);
      return s < worst || (s == worst && after_ties);
    };
    const uint64_t want = first_out(out_at);
    ASSERT_EQ(first_out_near(out_at, pick(want == UINT64_MAX ? kFar : want)), want);
  }
}

}  // namespace
}  // namespace zelkor::kernel
