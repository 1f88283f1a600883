// The ranking operators against a kernel: token overlap, BM25 narrowed to
// the operator's objects (and what it reads to narrow them), the vector
// search's local ranking, and the fusion arithmetic.

#include "index/hnsw_vector_index.h"
#include "index/index_maintainer.h"
#include "index/quarlen_text_index.h"
#include "kernel/similarity_doubles.h"
#include "kernel/store_doubles.h"
#include "query/cbo.h"
#include "query/query_fixture.h"

namespace zelkor::query::testing {
namespace {

using SearchOps = QueryFixture;

ScoredRow scored(const KOID& k, float s) { return ScoredRow{k, s, "T", 1}; }

KOID koid_n(char n) {
  std::string raw(16, '\0');
  raw[15] = n;
  return *KOID::from_raw(raw);
}

TEST_F(SearchOps, TokenOverlapRanksEveryObjectZeroScoresLastByKoidAtMostK) {
  const KOID both = put("Doc", {{"t", Value::text("red fox")}});
  const KOID one = put("Doc", {{"t", Value::text("red hen jumps")}});
  std::vector<KOID> none;
  for (int i = 0; i < 12; ++i) none.push_back(put("Doc", {{"t", Value::text("blue")}}));
  std::ranges::sort(none);
  auto rows = run({scan_of("Doc"), ir::TextSearch{"Red fox", std::nullopt, 10}});
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto& r = std::get<std::vector<ScoredRow>>(*rows);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0].koid, both);
  EXPECT_FLOAT_EQ(r[0].score, 1.0f);
  EXPECT_EQ(r[1].koid, one);
  EXPECT_FLOAT_EQ(r[1].score, 0.25f);  // {red} of {red, fox, hen, jumps}
  for (std::size_t i = 2; i < r.size(); ++i) {
    EXPECT_EQ(r[i].koid, none[i - 2]);
    EXPECT_EQ(r[i].score, 0.0f);
  }
}

TEST_F(SearchOps, Bm25KeepsOnlyTheObjectsThatPassedTheWhere) {
  const KOID kept = put("Doc", {{"t", Value::text("quantum ledger")}, {"team", Value::text("a")}});
  put("Doc", {{"t", Value::text("quantum ledger ledger")}, {"team", Value::text("b")}});
  put("Note", {{"t", Value::text("quantum ledger")}, {"team", Value::text("a")}});
  auto rows = query("MATCH Doc SIMILAR TO \"quantum ledger\" SCORE BM25 WHERE team == \"a\" RETURN *");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(koids(rows), std::vector<KOID>{kept});
  // The row carries the kernel's own score for the object.
  auto bm25 = k_.type_scoped_text_search(Subject::create("alice"), "quantum ledger", 10, "Doc");
  ASSERT_TRUE(bm25);
  auto it = std::ranges::find(*bm25, kept, &kernel::TextSearchHit::koid);
  ASSERT_NE(it, bm25->end());
  EXPECT_EQ(std::get<std::vector<ScoredRow>>(*rows)[0].score, it->score);
}

// The kernel is asked for the best 10 first and for more while fewer than
// 10 of them passed the WHERE: here the best of all fails it.
TEST_F(SearchOps, Bm25ReadsOnPastObjectsTheWhereDropped) {
  put("Doc", {{"t", Value::text("quantum ledger")}, {"team", Value::text("b")}});
  std::vector<KOID> a;
  for (int i = 0; i < 11; ++i) {
    a.push_back(put("Doc", {{"t", Value::text("quantum ledger audit")}, {"team", Value::text("a")}}));
  }
  for (int i = 0; i < 6; ++i) put("Doc", {{"t", Value::text("quantum")}, {"team", Value::text("b")}});
  auto rows = query("MATCH Doc SIMILAR TO \"quantum ledger\" SCORE BM25 WHERE team == \"a\" RETURN *");
  ASSERT_TRUE(rows) << rows.error().to_string();
  a.pop_back();
  EXPECT_EQ(koids(rows), a);
}

TEST_F(SearchOps, Bm25OnAnEmptyTypeFallsBackToTokenOverlap) {
  auto rows = run({scan_of("Empty"), ir::TextSearch{"x", "bm25", 10}});
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_TRUE(std::get<std::vector<ScoredRow>>(*rows).empty());
  // And with objects the kernel cannot rank (no shared term), overlap answers.
  const KOID a = put("Doc", {{"t", Value::text("alpha")}});
  rows = run({scan_of("Doc"), ir::TextSearch{"zzz", "bm25", 10}});
  EXPECT_EQ(koids(rows), std::vector<KOID>{a});
}

// Indexes attached but not yet caught up (here: never started) rank every
// object 0; such an answer found nothing, and token overlap ranks instead.
TEST_F(SearchOps, Bm25WithoutAPositiveScoreFallsBackToTokenOverlap) {
  const KOID red = put("Doc", {{"t", Value::text("red fox")}});
  const KOID blue = put("Doc", {{"t", Value::text("blue hen")}});
  auto text = index::QuarlenTextIndex::make();
  ASSERT_TRUE(text) << text.error().to_string();
  // The kernel holds the maintainer weakly.
  auto maintainer = std::make_shared<index::IndexMaintainer>(std::make_shared<index::HnswVectorIndex>(), *text);
  k_.attach_indexes(maintainer);
  auto answer = k_.type_scoped_text_search(Subject::create("alice"), "red fox", 10, "Doc");
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->empty());
  for (const auto& hit : *answer) EXPECT_EQ(hit.score, 0.0f) << hit.koid.to_hex();

  auto rows = run({scan_of("Doc"), ir::TextSearch{"red fox", "bm25", 10}});
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto& r = std::get<std::vector<ScoredRow>>(*rows);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].koid, red);
  EXPECT_FLOAT_EQ(r[0].score, 1.0f);
  EXPECT_EQ(r[1].koid, blue);
  EXPECT_EQ(r[1].score, 0.0f);
}

TEST_F(SearchOps, EmbeddingOptionFusesOnlyPositiveTextRows) {
  auto with_embedding = [&](std::string text) {
    auto req = request("Doc", {{"t", Value::text(std::move(text))}});
    req.semantic = model::SemanticBlock{};
    req.semantic->embedding = std::vector<float>{1.0f, 0.0f};
    return commit(std::move(req));
  };
  const KOID best = with_embedding("solar wind");
  const KOID second = with_embedding("solar panel array");
  with_embedding("tidal");
  auto rows = query("MATCH Doc SIMILAR TO \"solar wind\" USING EMBEDDING RETURN *");
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto& r = std::get<std::vector<ScoredRow>>(*rows);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].koid, best);
  EXPECT_FLOAT_EQ(r[0].score, 1.0f / 62.0f);
  EXPECT_EQ(r[1].koid, second);
  EXPECT_FLOAT_EQ(r[1].score, 1.0f / 63.0f);
}

TEST_F(SearchOps, AnnSearchRanksLocallyAfterAFilterOrWithATemporalOperator) {
  auto put_vec = [&](std::string team, std::vector<float> v) {
    auto req = request("Doc", {{"team", Value::text(std::move(team))}});
    req.semantic = model::SemanticBlock{};
    req.semantic->embedding = std::move(v);
    return commit(std::move(req));
  };
  const KOID a = put_vec("a", {1.0f, 0.0f});
  put_vec("b", {1.0f, 0.0f});
  const KOID c = put_vec("a", {0.0f, 1.0f});
  // The kernel would rank both "a" and "b"; the filtered input holds only "a".
  ir::Filter team_a{{{"team", ir::PredOp::Eq, Value::text("a")}}};
  auto rows = run({scan_of("Doc"), team_a, ir::AnnSearch{{1.0f, 0.0f}, std::nullopt, std::nullopt, 10}});
  EXPECT_EQ(koids(rows), (std::vector<KOID>{a, c}));
  ASSERT_TRUE(rows);
  EXPECT_FLOAT_EQ(std::get<std::vector<ScoredRow>>(*rows)[0].score, 1.0f);
  // With a Temporal operator in the plan the kernel is not asked either: it
  // would drop an object whose validity has ended, the local ranking keeps
  // what the Temporal operator kept.
  auto req = request("Old", {});
  req.extensions = {{"valid_to", Value::integer(1000)}};
  req.semantic = model::SemanticBlock{};
  req.semantic->embedding = std::vector<float>{1.0f, 0.0f};
  const KOID old = commit(std::move(req));
  rows = run({scan_of("Old"), ir::Temporal{ir::Between{0, ~0ull}},
              ir::AnnSearch{{1.0f, 0.0f}, std::nullopt, std::nullopt, 10}});
  EXPECT_EQ(koids(rows), std::vector<KOID>{old});
}

TEST_F(SearchOps, FuseModes) {
  const KOID k1 = koid_n(1), k2 = koid_n(2), k3 = koid_n(3);
  struct Case {
    const char* name;
    ir::FuseMode mode;
    std::vector<ScoredRow> a, b, want;
  };
  const float r62 = 1.0f / 62.0f, r63 = 1.0f / 63.0f;
  const std::vector<Case> cases = {
      {"rrf same first", ir::Rrf{60}, {scored(k1, 0.9f)}, {scored(k1, 0.5f)}, {scored(k1, r62 + r62)}},
      {"rrf duplicate keeps first rank",
       ir::Rrf{60},
       {scored(k2, 0.9f), scored(k2, 0.8f), scored(k1, 0.7f)},
       {},
       {scored(k2, r62), scored(k1, 1.0f / 64.0f)}},
      {"rrf counts unranked positions", ir::Rrf{60}, {scored(k3, 0.0f), scored(k1, 0.4f)}, {}, {scored(k1, r63)}},
      {"weighted 1/0",
       ir::Weighted{1.0f, 0.0f},
       {scored(k2, 0.5f), scored(k1, 0.25f)},
       {scored(k3, 0.9f), scored(k1, 0.8f)},
       {scored(k2, 0.5f), scored(k1, 0.25f), scored(k3, 0.0f)}},
      {"vector only", ir::VectorOnly{}, {scored(k1, 0.1f)}, {scored(k2, 0.9f)}, {scored(k1, 0.1f)}},
      {"text only", ir::TextOnly{}, {scored(k1, 0.1f)}, {scored(k2, 0.9f)}, {scored(k2, 0.9f)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fuse_scored(c.mode, c.a, c.b), c.want) << c.name;
  }
}

TEST_F(SearchOps, FuseOnObjectsAndASecondFusePassInputThrough) {
  const KOID a = put("Doc", {{"t", Value::text("x y")}});
  const KOID b = put("Doc", {{"t", Value::text("x")}});
  auto rows = run({scan_of("Doc"), ir::Fuse{ir::Rrf{60}}});
  EXPECT_EQ(koids(rows), (std::vector<KOID>{a, b}));
  // The first Fuse takes the kept list; the second gets none and returns
  // its input in the order received.
  rows = run({scan_of("Doc"), ir::TextSearch{"x y", std::nullopt, 10}, ir::Fuse{ir::Weighted{0.0f, 0.0f}},
              ir::Fuse{ir::Rrf{60}}});
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto& r = std::get<std::vector<ScoredRow>>(*rows);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].score, 0.0f);
  EXPECT_EQ(r[1].score, 0.0f);
}

// A BM25 search after a Filter reads the versions of the hits it walks,
// best first, until ten pass (in batches that double from ten, so at most
// the first 2n + 10 hits when the tenth to pass is the n-th), and nothing
// else of the type; where the optimizer gives the Scan an equality's index
// probe (a property of many values, not one of two), only the hits among
// those the index names are read.
TEST(Bm25AfterAFilter, ReadsOnlyTheHitsItWalks) {
  auto mem = std::make_shared<MemoryStore>();
  auto store = std::make_shared<kernel::testing::CountingStore>(mem);
  auto clock = std::make_shared<ManualClock>();
  kernel::Kernel k = kernel::testing::open_kernel(store, clock);
  auto m = std::make_shared<kernel::testing::HitMaintainer>();
  constexpr int kObjects = 2000;
  std::vector<KOID> made;
  for (int i = 0; i < kObjects; ++i) {
    RememberRequest req;
    req.context = KnowledgeContext::from(Subject::create("alice"));
    req.metadata.type_name = "Doc";
    req.properties = {{"year", Value::integer(2000 + i % 20)},
                      {"team", Value::text("t" + std::to_string(i % 50))},
                      {"flag", Value::boolean(i % 2 == 0)}};
    req.security = model::SecurityDescriptor{"alice", {}, {}};
    auto r = k.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    made.push_back(r->koid);
    // Every object a hit, scores falling with i.
    m->txt->hits.push_back({r->koid, static_cast<float>(kObjects - i)});
  }
  k.attach_indexes(m);
  ASSERT_TRUE(k.catalog_create_index("doc_team", "Doc", std::vector<std::string>{"team"}));
  ASSERT_TRUE(k.catalog_create_index("doc_flag", "Doc", std::vector<std::string>{"flag"}));
  ASSERT_TRUE(k.analyze("Doc"));

  struct Case {
    const char* statement;
    bool probed;
    uint64_t most_reads;          // version rows the execution may read
    std::vector<int> expected;    // the objects returned, by number
  };
  auto numbers = [](int from, int step) {
    std::vector<int> out;
    for (int i = from; out.size() < 10; i += step) out.push_back(i);
    return out;
  };
  const Case cases[] = {
      // Years 2011 to 2019 pass: objects 11 to 19, then 31; 32 hits walked.
      {"MATCH Doc WHERE year > 2010 SIMILAR TO \"x\" SCORE BM25 RETURN *", false, 2 * 32 + 10,
       {11, 12, 13, 14, 15, 16, 17, 18, 19, 31}},
      // Fifty teams: the probe names 40 objects, the tenth of them is hit
      // 454; 19 of them lie among the first 918 hits.
      {"MATCH Doc WHERE team == \"t3\" SIMILAR TO \"x\" SCORE BM25 RETURN *", true, 19, numbers(3, 50)},
      // Two values: walking 19 hits costs less than listing 1,000.
      {"MATCH Doc WHERE flag == true SIMILAR TO \"x\" SCORE BM25 RETURN *", false, 2 * 19 + 10, numbers(0, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto plan = compile_with_subject(c.statement, "alice");
    ASSERT_TRUE(plan) << plan.error();
    auto report = cost_optimize(k, Planner::optimize(*plan));
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->index.has_value(), c.probed);
    const uint64_t before = store->version_reads.load();
    auto rows = Interpreter::execute_physical(k, report->plan, Subject::create("alice"));
    EXPECT_LE(store->version_reads.load() - before, c.most_reads);
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::vector<KOID> expected, got;
    for (int i : c.expected) expected.push_back(made[static_cast<size_t>(i)]);
    for (const ScoredRow& row : std::get<std::vector<ScoredRow>>(*rows)) got.push_back(row.koid);
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace zelkor::query::testing

