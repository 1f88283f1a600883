// The ranking operators against a kernel: token overlap, BM25 narrowed to
// the operator's objects (and what it reads to narrow them), the vector
// search's local ranking, and the fusion arithmetic.

#include <random>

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
  const KOID plain = put("Doc", {{"t", Value::text("solar")}});  // ranked by text alone
  // A temporal clause keeps the kernel's vector search out, not the fusion;
  // with SCORE BM25 the text ranking is then token overlap too.
  const std::string clauses[] = {"", " AS_OF " + std::to_string(clock_->millis()), " HISTORICAL",
                                 " BETWEEN \"2000-01-01\" AND \"2100-01-01\"", " SCORE BM25 HISTORICAL"};
  for (const std::string& clause : clauses) {
    SCOPED_TRACE(clause);
    auto rows = query("MATCH Doc SIMILAR TO \"solar wind\" USING EMBEDDING" + clause + " RETURN *");
    ASSERT_TRUE(rows) << rows.error().to_string();
    const auto& r = std::get<std::vector<ScoredRow>>(*rows);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].koid, best);
    EXPECT_FLOAT_EQ(r[0].score, 1.0f / 62.0f);
    EXPECT_EQ(r[1].koid, plain);
    EXPECT_FLOAT_EQ(r[1].score, 1.0f / 63.0f);
    EXPECT_EQ(r[2].koid, second);
    EXPECT_FLOAT_EQ(r[2].score, 1.0f / 64.0f);
  }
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

struct VersionRow {
  KOID koid;
  std::uint64_t version;
  float score;
  bool operator==(const VersionRow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const VersionRow& r) {
  return os << r.koid.to_hex() << " v" << r.version << " " << r.score;
}

std::vector<VersionRow> version_rows(const model::Result<RowSet>& rows) {
  EXPECT_TRUE(rows) << rows.error().to_string();
  std::vector<VersionRow> out;
  if (!rows) return out;
  for (const ScoredRow& r : std::get<std::vector<ScoredRow>>(*rows)) out.push_back({r.koid, r.version, r.score});
  return out;
}

// A time-travel statement's versions are not the ones the text index
// holds, so SCORE BM25 ranks the versions the statement read by token
// overlap: x changed its n after t, y and v their text, w was forgotten,
// and u's validity has ended (the kernel ranks only what is valid now).
TEST_F(SearchOps, Bm25UnderATemporalClauseRanksTheVersionsTheStatementRead) {
  const KOID x = put("Doc", {{"t", Value::text("sorrel")}, {"n", Value::integer(9)}});
  const KOID y = put("Doc", {{"t", Value::text("inlet")}, {"n", Value::integer(12)}});
  const KOID z = put("Doc", {{"t", Value::text("sorrel reef")}, {"n", Value::integer(9)}});
  const KOID w = put("Doc", {{"t", Value::text("sorrel bank reef")}, {"n", Value::integer(9)}});
  const KOID v = put("Doc", {{"t", Value::text("sorrel gate")}, {"n", Value::integer(12)}});
  const KOID u = put("Doc", {{"t", Value::text("sorrel dune")}, {"n", Value::integer(7)}},
                     {{"valid_to", Value::integer(1000)}});
  const std::uint64_t t = clock_->millis();
  clock_->advance(10);
  change(x, "Doc", {{"t", Value::text("sorrel")}, {"n", Value::integer(12)}});
  change(y, "Doc", {{"t", Value::text("sorrel")}, {"n", Value::integer(9)}});
  change(v, "Doc", {{"t", Value::text("harbour gate")}, {"n", Value::integer(12)}});
  forget(w);
  auto maintainer = indexed_now(k_);
  ASSERT_NE(maintainer, nullptr);

  struct Case {
    std::string clauses;
    std::vector<VersionRow> want;
  };
  const std::vector<Case> cases = {
      {fmt::format("AS_OF {} WHERE n == 9", t), {{x, 1, 1.0f}, {z, 1, 0.5f}, {w, 1, 1.0f / 3.0f}}},
      {fmt::format("AS_OF {} WHERE n == 12", t), {{v, 1, 0.5f}, {y, 1, 0.0f}}},
      {"HISTORICAL WHERE n == 9", {{x, 1, 1.0f}, {y, 2, 1.0f}, {z, 1, 0.5f}, {w, 1, 1.0f / 3.0f}}},
      {"HISTORICAL WHERE n == 12", {{x, 2, 1.0f}, {v, 1, 0.5f}, {y, 1, 0.0f}, {v, 2, 0.0f}}},
      {"BETWEEN 0 AND 2000", {{x, 2, 1.0f}, {y, 2, 1.0f}, {z, 1, 0.5f}, {u, 1, 0.5f}, {v, 2, 0.0f}}},
      {"BETWEEN 0 AND 2000 WHERE n == 7", {{u, 1, 0.5f}}},
  };
  // Equal scores order by KOID.
  for (Case c : cases) {
    std::ranges::stable_sort(c.want, [](const VersionRow& a, const VersionRow& b) {
      return a.score != b.score ? a.score > b.score : a.koid < b.koid;
    });
    const auto rows = query(fmt::format("MATCH Doc {} SIMILAR TO \"sorrel\" SCORE BM25 RETURN *", c.clauses));
    EXPECT_EQ(version_rows(rows), c.want) << c.clauses;
  }
}

// A time-travel statement with SCORE BM25 returns what the same statement
// without SIMILAR TO returns, ranked by token overlap and cut to 10, over
// random histories of creates, updates and forgets (some objects with
// validity bounds) and random times, texts and WHEREs.
TEST_F(SearchOps, Bm25UnderATemporalClauseAgreesWithThePlainStatement) {
  const std::vector<std::string> vocabulary = {"sorrel", "reef", "inlet", "gate", "dune", "bank"};
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto words = [&](std::size_t most) {
      std::string out;
      for (std::size_t i = 0, n = 1 + below(most); i < n; ++i) out += (i ? " " : "") + vocabulary[below(6)];
      return out;
    };
    auto props = [&] {
      return model::PropertyMap{{"t", Value::text(words(3))}, {"n", Value::integer(1 + static_cast<int>(below(3)))}};
    };
    // Each seed writes types of its own; another type shares the words.
    const std::string type = fmt::format("Doc{}", seed);
    const std::string other = fmt::format("Note{}", seed);
    const std::uint64_t start = clock_->millis();
    std::vector<KOID> live;
    for (int step = 0; step < 60; ++step) {
      const std::size_t r = below(10);
      if (live.empty() || r < 4) {
        model::PropertyMap bounds;
        const auto from = static_cast<std::int64_t>(start + below(120));
        if (below(4) == 0) bounds["valid_from"] = Value::integer(from);
        if (below(4) == 0) bounds["valid_to"] = Value::integer(from + static_cast<std::int64_t>(below(60)));
        const bool of_other = below(6) == 0;
        const KOID koid = put(of_other ? other : type, props(), std::move(bounds));
        if (!of_other) live.push_back(koid);
      } else if (r < 8) {
        change(live[below(live.size())], type, props());
      } else {
        const std::size_t at = below(live.size());
        forget(live[at]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      }
      clock_->advance(below(3));
    }
    const std::uint64_t end = clock_->millis();
    auto maintainer = indexed_now(k_);
    ASSERT_NE(maintainer, nullptr);

    for (int round = 0; round < 24; ++round) {
      const std::uint64_t t = start - 1 + below(end - start + 2);
      std::string clauses;
      switch (below(3)) {
        case 0: clauses = fmt::format("AS_OF {}", t); break;
        case 1: clauses = "HISTORICAL"; break;
        default: clauses = fmt::format("BETWEEN {} AND {}", t, t + 1 + below(40)); break;
      }
      switch (below(3)) {
        case 0: break;
        case 1: clauses += fmt::format(" WHERE n == {}", 1 + below(3)); break;
        default: clauses += " WHERE n > 1"; break;
      }
      const std::string text = words(2);
      SCOPED_TRACE(clauses + " / " + text);
      const auto plain = query(fmt::format("MATCH {} {} RETURN *", type, clauses));
      ASSERT_TRUE(plain) << plain.error().to_string();
      const model::TokenSet tokens = model::tokenize(text);
      std::vector<VersionRow> want;
      for (const auto& ko : std::get<Objects>(*plain)) {
        want.push_back({ko.koid, ko.version, model::jaccard(tokens, model::tokenize(model::ko_text(ko)))});
      }
      std::ranges::stable_sort(want, [](const VersionRow& a, const VersionRow& b) {
        return a.score != b.score ? a.score > b.score : a.koid < b.koid;
      });
      if (want.size() > 10) want.resize(10);
      EXPECT_EQ(version_rows(query(fmt::format("MATCH {} {} SIMILAR TO \"{}\" SCORE BM25 RETURN *", type, clauses,
                                               text))),
                want);
    }
  }
}

// Only a statement whose BM25 step asks the text index waits for it.
TEST(ReadsTextIndex, OnlyBm25WithoutATemporalClause) {
  const std::pair<const char*, bool> cases[] = {
      {"MATCH Doc SIMILAR TO \"x\" SCORE BM25 RETURN *", true},
      {"MATCH Doc EPISTEMIC verified WHERE n == 1 SIMILAR TO \"x\" SCORE BM25 RETURN *", true},
      {"MATCH Doc SIMILAR TO \"x\" RETURN *", false},
      {"MATCH Doc AS_OF 5 SIMILAR TO \"x\" SCORE BM25 RETURN *", false},
      {"MATCH Doc HISTORICAL SIMILAR TO \"x\" SCORE BM25 RETURN *", false},
      {"MATCH Doc BETWEEN 1 AND 2 SIMILAR TO \"x\" SCORE BM25 RETURN *", false},
  };
  for (const auto& [statement, reads] : cases) {
    auto plan = compile_with_subject(statement, "alice");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(Interpreter::reads_text_index(Planner::optimize(*plan)), reads) << statement;
  }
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

// A BM25 search after a Filter reads the versions of the hits the
// kernel's search walks, best first, until ten pass (asking for ten, then
// four times as many, so at most about 4n/3 + 10 hits when the tenth to
// pass is the n-th), and nothing else of the type; an equality is the
// search's own filter, so its hits are walked once, whether or not the
// optimizer gives the Scan an index probe for it.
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
  // The hits are every object's, as of the journal head.
  auto head = k.repository().current_seq();
  ASSERT_TRUE(head) << head.error().to_string();
  m->whole = *head;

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
      {"MATCH Doc WHERE year > 2010 SIMILAR TO \"x\" SCORE BM25 RETURN *", false, 4 * 32 / 3 + 10,
       {11, 12, 13, 14, 15, 16, 17, 18, 19, 31}},
      // Fifty teams: the probe names 40 objects, the tenth of them is hit
      // 454.
      {"MATCH Doc WHERE team == \"t3\" SIMILAR TO \"x\" SCORE BM25 RETURN *", true, 454 + 10, numbers(3, 50)},
      // Two values: walking 19 hits costs less than listing 1,000.
      {"MATCH Doc WHERE flag == true SIMILAR TO \"x\" SCORE BM25 RETURN *", false, 4 * 19 / 3 + 10, numbers(0, 2)},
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

// A BM25 statement whose words no object it keeps holds reads no object's
// text: its rows are the first objects in KOID order, each scoring 0, read
// a batch at a time (with a WHERE that drops every object holding the
// word, the word's hits are read too). Where the text index cannot show
// that no object holds the words (a word of 40 bytes, which it does not
// keep), token overlap reads every object. A commit the index has not
// applied yet is not part of the state the statement answers for.
TEST(Bm25WithNoSharedWord, ReadsNoObjectsText) {
  auto store = std::make_shared<kernel::testing::CountingStore>(std::make_shared<MemoryStore>());
  kernel::Kernel k = kernel::testing::open_kernel(store, std::make_shared<ManualClock>());
  const std::string long_word(40, 'q');
  constexpr int kObjects = 1000;
  std::vector<KOID> made;
  for (int i = 0; i < kObjects; ++i) {
    RememberRequest req;
    req.context = KnowledgeContext::from(Subject::create("alice"));
    req.metadata.type_name = "Doc";
    std::string text = i % 100 == 0 ? "common rare" : "common";
    if (i == 500) text += " " + long_word;
    req.properties = {{"t", Value::text(text)}, {"f", Value::integer(i % 10)}};
    req.security = model::SecurityDescriptor{"alice", {}, {}};
    auto r = k.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    made.push_back(r->koid);
  }
  auto m = indexed_now(k);
  ASSERT_NE(m, nullptr);
  auto run_statement = [&k](const std::string& statement) -> model::Result<RowSet> {
    auto plan = compile_with_subject(statement, "alice");
    if (!plan) return std::unexpected(model::KError::invalid_query(plan.error()));
    return ZK_TRY(Interpreter::execute_with_report(k, Planner::optimize(*plan), Subject::create("alice"))).first;
  };
  // The first ten objects in KOID order, of all or of those with f == 1.
  auto first_ten = [&](bool f1) {
    std::vector<KOID> out;
    for (int i = 0; i < kObjects; ++i) {
      if (!f1 || i % 10 == 1) out.push_back(made[static_cast<std::size_t>(i)]);
    }
    std::ranges::sort(out);
    out.resize(10);
    return out;
  };
  struct Case {
    std::string statement;
    bool reads_all;               // token overlap reads every object
    std::vector<KOID> expected;   // the rows, in order
    float first_score;
  };
  std::vector<Case> cases = {
      {"MATCH Doc SIMILAR TO \"nosuchword\" SCORE BM25 LIMIT 10 RETURN *", false, first_ten(false), 0.0f},
      {"MATCH Doc WHERE f == 1 SIMILAR TO \"rare\" SCORE BM25 LIMIT 10 RETURN *", false, first_ten(true), 0.0f},
      {"MATCH Doc WHERE f == 1 SIMILAR TO \"nosuchword rare\" SCORE BM25 RETURN *", false, first_ten(true), 0.0f},
  };
  {
    // {q...q} of {common, rare, q...q} shares one of three.
    std::vector<KOID> rest = first_ten(false);
    std::erase(rest, made[500]);
    rest.insert(rest.begin(), made[500]);
    rest.resize(10);
    cases.push_back({"MATCH Doc SIMILAR TO \"" + long_word + "\" SCORE BM25 RETURN *", true, rest, 1.0f / 3.0f});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const uint64_t before = store->version_reads.load();
    auto rows = run_statement(c.statement);
    ASSERT_TRUE(rows) << rows.error().to_string();
    const uint64_t reads = store->version_reads.load() - before;
    const auto& scored = std::get<std::vector<ScoredRow>>(*rows);
    std::vector<KOID> got;
    for (const ScoredRow& row : scored) got.push_back(row.koid);
    EXPECT_EQ(got, c.expected);
    ASSERT_FALSE(scored.empty());
    EXPECT_EQ(scored[0].score, c.first_score);
    if (c.reads_all) {
      EXPECT_GE(reads, static_cast<uint64_t>(kObjects));
    } else {
      EXPECT_LE(reads, 250u);
    }
  }
  // A commit the text index has not applied: the statement answers for the
  // state the index holds, where no object holds the word, read as before;
  // the object is not scored apart from its index by token overlap.
  ASSERT_TRUE(m->stop());
  RememberRequest req;
  req.context = KnowledgeContext::from(Subject::create("alice"));
  req.metadata.type_name = "Doc";
  req.properties = {{"t", Value::text("fresh")}};
  req.security = model::SecurityDescriptor{"alice", {}, {}};
  auto fresh = k.remember_trusted(std::move(req));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  const uint64_t before = store->version_reads.load();
  auto rows = run_statement("MATCH Doc SIMILAR TO \"fresh\" SCORE BM25 RETURN *");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_LE(store->version_reads.load() - before, 250u);
  std::vector<KOID> got;
  for (const ScoredRow& row : std::get<std::vector<ScoredRow>>(*rows)) {
    got.push_back(row.koid);
    EXPECT_EQ(row.score, 0.0f);
  }
  EXPECT_EQ(got, first_ten(false));
}

}  // namespace
}  // namespace zelkor::query::testing

