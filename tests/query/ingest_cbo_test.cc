// INGEST: file reading, document names, idempotency and who owns the
// document; the cost-based optimizer's estimates and its probe choice.

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <random>

#include "query/cbo.h"
#include "query/ingest.h"
#include "query/query_fixture.h"
#include "support/temp_dir.h"

namespace zelkor::query::testing {
namespace {

// Each test gets a directory of its own beside the fixture's kernel, so the names passed to `file`
// cannot clash between tests.
class IngestOp : public QueryFixture {
 protected:
  zelkor::testing::TempDir dir_;

  // The stream is a temporary, closed at the end of its statement, so the whole content is on disk
  // before the path is returned. Binary mode keeps the bytes as given, which the digests and sizes
  // below rely on. A second call with the same name replaces the content.
  std::string file(const std::string& name, const std::string& content) {
    const auto path = (dir_.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

// A trailing slash or "." is passed over, so "a/./b/." gives "b". A trailing ".." is not resolved
// to a parent: the whole reference comes back. So it does for "/", which has no component, and for
// a last component that is not valid UTF-8, since the byte 0xff never occurs in UTF-8.
TEST(DocumentName, LastPlainComponentElseTheWholeReference) {
  struct Case {
    std::string ref, want;
  };
  for (const Case& c : {Case{"/data/reports/q1.pdf", "q1.pdf"}, Case{"q1.pdf", "q1.pdf"},
                        Case{"/data/reports/..", "/data/reports/.."}, Case{"/", "/"}, Case{"dir/", "dir"},
                        Case{"a/./b/.", "b"}, Case{"a/\xff", "a/\xff"}}) {
    EXPECT_EQ(document_name(c.ref), c.want) << c.ref;
  }
}

// The empty file covers a read that ends before any byte arrives: it still yields a digest and
// size 0, not an error. "abc" then covers a file with content, with its three bytes counted.
TEST_F(IngestOp, EmptyFileHashesToTheDigestOfEmptyInput) {
  auto d = digest_file(file("empty", ""));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(d->size, 0u);
  d = digest_file(file("abc", "abc"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d->size, 3u);
}

// The refusal must come before any blocking read. Opening a FIFO to read waits for a writer, and
// none exists here; /dev/zero never reaches an end. Code that read first would hang this test
// instead of failing it.
TEST_F(IngestOp, MissingFilesFifosAndDevicesFailAtOnce) {
  const auto missing = (dir_.path() / "missing").string();
  // Only the prefix is compared, because the reason after the path is not pinned by this test.
  EXPECT_TRUE(error_of(run({ir::Ingest{missing}})).starts_with("STORE: INGEST read " + missing + ": "));
  const auto fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(run({ir::Ingest{fifo}})), "STORE: INGEST read " + fifo + ": not a regular file");
  EXPECT_EQ(error_of(run({ir::Ingest{"/dev/zero"}})), "STORE: INGEST read /dev/zero: not a regular file");
  // A directory is refused with the same words as the FIFO and the device: anything that exists
  // but is not a regular file gets this one message.
  EXPECT_EQ(error_of(run({ir::Ingest{dir_.path().string()}})),
            "STORE: INGEST read " + dir_.path().string() + ": not a regular file");
}

// The explicit length 5 keeps the NUL at the head of the literal. Built from the pointer alone,
// that string would be empty, and the statement would simply ingest the existing file.
TEST_F(IngestOp, APathWithANulIsRefusedUnread) {
  // Cut at the NUL, the path would name this existing file.
  const std::string whole = file("cut", "x") + std::string("\0rest", 5);
  // The message carries the path whole, NUL and "rest" included; std::string compares by length,
  // so a message cut at the NUL would not match.
  EXPECT_EQ(error_of(run({ir::Ingest{whole}})), "STORE: INGEST read " + whole + ": embedded null character");
}

TEST_F(IngestOp, SameContentTwiceIsOneDocumentOwnedByTheCaller) {
  const auto first = file("q1.pdf", "quarterly");
  auto rows = query(fmt::format("INGEST \"{}\"", first), "carol");
  ASSERT_TRUE(rows) << rows.error().to_string();
  // `doc` refers into `rows`, so `rows` has to stay alive and unchanged to the end of the test;
  // later results go into variables of their own.
  const auto& doc = std::get<Objects>(*rows).at(0);
  EXPECT_EQ(doc.metadata.type_name, "zelkor:document");
  EXPECT_EQ(doc.security.owner, "carol");
  EXPECT_EQ(doc.properties.at("filename"), Value::text("q1.pdf"));
  // "quarterly" is nine bytes long.
  EXPECT_EQ(doc.properties.at("size_bytes"), Value::integer(9));
  EXPECT_EQ(doc.properties.at("status"), Value::text("ingested"));
  EXPECT_EQ(doc.provenance.at("content_trust"), Value::text("untrusted"));
  // The owner can read the document back through an ordinary checked read, not only through the
  // result of the statement.
  EXPECT_TRUE(k_.get(KnowledgeContext::from(Subject::create("carol")), doc.koid));

  // Taken after the first ingest, so that the checks below can count the commits each later
  // statement makes.
  const std::uint64_t head = k_.repository().current_seq().value();
  // The second file has another name but the same bytes. It gives back the first document and
  // commits nothing, so the file name plays no part in recognising a repeat.
  auto again = query(fmt::format("INGEST \"{}\"", file("copy.pdf", "quarterly")), "carol");
  EXPECT_EQ(koids(again), std::vector<KOID>{doc.koid});
  EXPECT_EQ(k_.repository().current_seq().value(), head);
  // Another subject gets a document of its own, once, and learns nothing
  // of carol's.
  auto other = query(fmt::format("INGEST \"{}\"", first), "dave");
  ASSERT_TRUE(other) << other.error().to_string();
  const auto& dave_doc = std::get<Objects>(*other).at(0);
  EXPECT_NE(dave_doc.koid, doc.koid);
  EXPECT_EQ(dave_doc.security.owner, "dave");
  // The document for dave costs exactly one commit; the repeat on the next line then returns that
  // same document.
  EXPECT_EQ(k_.repository().current_seq().value(), head + 1);
  EXPECT_EQ(koids(query(fmt::format("INGEST \"{}\"", first), "dave")), std::vector<KOID>{dave_doc.koid});
  // Other content is a new document.
  EXPECT_NE(koids(query(fmt::format("INGEST \"{}\"", file("q2.pdf", "other")), "carol")),
            std::vector<KOID>{doc.koid});
}

// The repeat key holds the principal and the tenant, so no two subjects
// share a document, however their names are split.
TEST_F(IngestOp, EachPrincipalAndTenantHasItsOwnDocument) {
  // One record serves every subject, so only the principal and the tenant can make the documents
  // differ. No file is read: `deploy_document` takes the digest as given, here 64 characters, the
  // length of a SHA-256 in hex.
  const DocumentRecord doc{.filename = "f", .mime_type = "application/octet-stream", .sha256 = std::string(64, 'a'),
                           .size_bytes = 1, .page_count = 0, .char_count = 0, .status = "ingested"};
  auto subject = [](std::string principal, std::optional<std::string> tenant) {
    Subject s = Subject::create(std::move(principal));
    s.tenant = std::move(tenant);
    return s;
  };
  // The pairs are picked to collide under a careless key. Joined with "-", principal "a" with
  // tenant "t" equals principal "a-t" without one, and "a-b" with "c" equals "a" with "b-c". An
  // absent tenant and an empty one must differ as well.
  const Subject subjects[] = {subject("a", std::nullopt), subject("a", ""),      subject("a", "t"),
                              subject("a-t", std::nullopt), subject("a-b", "c"), subject("a", "b-c")};
  std::set<KOID> seen;
  for (const Subject& s : subjects) {
    auto first = deploy_document(k_, doc, s);
    ASSERT_TRUE(first) << first.error().to_string();
    // `insert` reports false for a KOID already in the set, so this fails as soon as two subjects
    // share a document.
    EXPECT_TRUE(seen.insert(first->koid).second) << s.principal;
    auto again = deploy_document(k_, doc, s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->koid, first->koid) << s.principal;
  }
}

// ---- The optimizer ----

kernel::Statistics stats_of(std::uint64_t rows, std::map<std::string, std::uint64_t> distinct = {}) {
  // The densities and the fanout keep their defaults; a test that needs one sets it on the
  // returned value.
  kernel::Statistics s;
  s.type_name = "T";
  s.row_count = rows;
  s.distinct = std::move(distinct);
  return s;
}

// Marks the first operator as a probe by hand, so that costs can be checked without a kernel or an
// index. With `probe` set, `ops` must not be empty.
std::vector<ir::PhysicalOp> physical(std::vector<ir::IrOp> ops, bool probe = false) {
  auto plan = ir::PhysicalPlan::from_ops(std::move(ops));
  if (probe) plan.ops[0].access = ir::AccessMethod::IndexProbe;
  return plan.ops;
}

const ir::Scan kScanT{"T", "alice", {}, std::nullopt};
// The estimates from statistics alone do not depend on the value 1, but the tests that run against
// stored objects do: there it decides which rows match.
ir::Filter eq_on(std::string property) { return ir::Filter{{{std::move(property), ir::PredOp::Eq, Value::integer(1)}}}; }

TEST(CostPlan, WorkedExamples) {
  const auto stats = stats_of(100, {{"p", 4}});
  // A Cost is rows, then cost. With 100 rows and 4 distinct values an equality keeps a quarter, so
  // the probe lists 25 rows at cost 25. The Filter is still charged for its 25 input rows and
  // applies the quarter once more: 6.25, rounded up to 7.
  EXPECT_EQ(cost_plan(physical({kScanT, eq_on("p")}, true), stats, std::nullopt),
            (std::vector<Cost>{{25, 25}, {7, 25}}));
  // Without the probe the Scan reads all 100 rows, and the Filter brings them down to 25 at the
  // cost of looking at 100.
  EXPECT_EQ(cost_plan(physical({kScanT, eq_on("p")}), stats, std::nullopt),
            (std::vector<Cost>{{100, 100}, {25, 100}}));
  // Gt then Eq: the Eq decides; all non-equality: selectivity 1.
  ir::Filter gt_eq{{{"q", ir::PredOp::Gt, Value::integer(1)}, {"p", ir::PredOp::Eq, Value::integer(1)}}};
  EXPECT_EQ(cost_plan(physical({kScanT, gt_eq}), stats, std::nullopt)[1], (Cost{25, 100}));
  ir::Filter gt{{{"p", ir::PredOp::Gt, Value::integer(1)}}};
  // A Scan marked as a probe but followed by no equality has no key to look up, and is estimated
  // at 0 rows and 0 cost.
  EXPECT_EQ(cost_plan(physical({kScanT, gt}, true), stats, std::nullopt)[0], (Cost{0, 0}));
  // AnnSearch: rows x D, D 768 without a dimension, 0 at dimension 0.
  auto vec = stats_of(10);
  vec.vector_density = 0.5;
  const auto ann = physical({kScanT, ir::AnnSearch{}});
  // Half of the 10 rows carry a vector, so 5 are compared, at 5 x 768 = 3840.
  EXPECT_EQ(cost_plan(ann, vec, std::nullopt)[1], (Cost{5, 5 * 768}));
  EXPECT_EQ(cost_plan(ann, vec, 0)[1], (Cost{5, 0}));
  EXPECT_EQ(cost_plan(ann, std::nullopt, std::nullopt)[1], (Cost{0, 0}));
  // Fanout below 1 is raised to 1.
  auto fan = stats_of(10);
  fan.fanout = 0.5;
  // Ten rows over three hops at fanout 1 stay ten: 10 x 1^3. At fanout 2 below, they become 10 x
  // 2^3 = 80.
  EXPECT_EQ(cost_plan(physical({kScanT, ir::Traverse{"", std::nullopt, 3}}), fan, std::nullopt)[1], (Cost{10, 10}));
  fan.fanout = 2.0;
  EXPECT_EQ(cost_plan(physical({kScanT, ir::Traverse{"", std::nullopt, 3}}), fan, std::nullopt)[1], (Cost{80, 80}));
  // Temporal costs its density on top.
  auto temporal = stats_of(10);
  temporal.temporal_density = 0.25;
  // The extra share is 10 x 0.25 = 2.5, so the cost is 12.5, rounded up to 13, while the row
  // estimate stays at 10.
  EXPECT_EQ(cost_plan(physical({kScanT, ir::Temporal{ir::Historical{}}}), temporal, std::nullopt)[1],
            (Cost{10, 13}));
  // A plan starting with Ingest starts from 0 rows.
  EXPECT_EQ(cost_plan(physical({ir::Ingest{"f"}}), std::nullopt, std::nullopt), (std::vector<Cost>{{0, 0}}));
}

// A ready index on "T"."p" whose verify report is chosen by the test.
class ScriptedIndex final : public index::Index {
 public:
  // Several of these may wrap one real index, differing in name and verdict while sharing its
  // entries. `count_eq` is not forwarded, so Index's own version answers it rather than the real
  // index's.
  ScriptedIndex(std::string name, bool clean, std::shared_ptr<index::Index> real)
      : name_(std::move(name)), clean_(clean), real_(std::move(real)) {}
  std::string_view name() const override { return name_; }
  index::IndexState state() const override { return real_->state(); }
  void set_state(index::IndexState s) override { real_->set_state(s); }
  model::Result<void> upsert(const KOID& k, const model::KnowledgeObject& o) override { return real_->upsert(k, o); }
  model::Result<void> remove(const KOID& k) override { return real_->remove(k); }
  model::Result<void> commit_batch() override { return real_->commit_batch(); }
  model::Result<std::vector<KOID>> scan_eq(std::span<const Value> key) const override {
    // Counted before the real index is asked, so a lookup that fails counts too.
    ++probes;
    return real_->scan_eq(key);
  }
  bool covers(std::string_view t, std::string_view p) const override { return real_->covers(t, p); }
  index::IndexConsistency consistency() const override { return real_->consistency(); }
  std::uint64_t len() const override { return real_->len(); }
  void set_applied_seq(std::uint64_t s) override { real_->set_applied_seq(s); }
  std::uint64_t applied_seq() const override { return real_->applied_seq(); }
  model::Result<index::VerifyReport> verify(const kernel::Kernel& k) const override {
    auto r = ZK_TRY(real_->verify(k));
    // One surplus entry in the report is enough to make it unclean. The real index is untouched
    // and would still answer correctly, so a test sees the effect of the verdict alone.
    if (!clean_) r.extra.push_back(KOID{});
    return r;
  }
  model::Result<void> rebuild(const kernel::Kernel& k) override { return real_->rebuild(k); }
  model::Result<void> checkpoint(const std::filesystem::path& p) override { return real_->checkpoint(p); }
  model::Result<bool> restore(const std::filesystem::path& p, std::uint64_t s) override { return real_->restore(p, s); }
  // Mutable because `scan_eq` is const. It is a plain int, so the probes must come from one
  // thread.
  mutable int probes = 0;

 private:
  std::string name_;
  bool clean_;
  std::shared_ptr<index::Index> real_;
};

class Optimizer : public QueryFixture {
 protected:
  // `n` objects of "T" with p = i % distinct, an index "by_p" declared and
  // built through the catalog, then analyzed.
  void fill(int n, int distinct) {
    for (int i = 0; i < n; ++i) put("T", {{"p", Value::integer(i % distinct)}, {"i", Value::integer(i)}});
    std::vector<std::string> props{"p"};
    auto made = k_.catalog_create_index("by_p", "T", props);
    ASSERT_TRUE(made) << made.error().to_string();
    // Analysis comes last, since a commit made after it leaves the statistics stale and rules the
    // probe out.
    auto analyzed = k_.analyze("T");
    ASSERT_TRUE(analyzed) << analyzed.error().to_string();
  }
  // Call this before `replace_indexes`; afterwards the first entry is whatever the test put there.
  std::shared_ptr<index::Index> real_index() { return k_.property_indexes().at(0); }
  // Swaps the whole list under the registry's exclusive lock, so a reader of the registry never
  // sees it half replaced.
  void replace_indexes(std::vector<std::shared_ptr<index::Index>> list) {
    std::unique_lock lock(k_.index_registry().mu);
    k_.index_registry().list = std::move(list);
  }
  ir::LogicalPlan plan(std::vector<ir::IrOp> ops) { return ir::LogicalPlan{std::move(ops), std::nullopt, 1}; }
};

TEST_F(Optimizer, ChoosesTheProbeOnlyWhenFreshAndStrictlyCheaper) {
  fill(8, 4);
  auto report = cost_optimize(k_, plan({kScanT, eq_on("p")}));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->stats_fresh);
  EXPECT_EQ(report->index, "by_p");
  EXPECT_EQ(report->plan.ops[0].access, ir::AccessMethod::IndexProbe);
  // The plan records the journal head it was made at, which lets execution notice later that the
  // store has moved on.
  EXPECT_EQ(report->plan.journal_seq, k_.repository().current_seq().value());
  // Of 8 rows with 4 distinct values the probe lists 2; the Filter's estimate is 2 / 4 = 0.5,
  // rounded up to 1.
  EXPECT_EQ(report->costs, (std::vector<Cost>{{2, 2}, {1, 2}}));

  // One more commit: stale, no probe, the stale numbers still used.
  put("T", {{"p", Value::integer(0)}});
  report = cost_optimize(k_, plan({kScanT, eq_on("p")}));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->stats_stale);
  EXPECT_FALSE(report->stats_fresh);
  EXPECT_FALSE(report->index);
  EXPECT_EQ(report->plan.journal_seq, 0u);
  // The statistics still say 8 rows although there are now 9, and the cost is that of a full scan.
  EXPECT_EQ(report->costs[0], (Cost{8, 8}));
}

TEST_F(Optimizer, DistinctOneKeepsTheScanAndNeverAnalyzedHasNoRows) {
  fill(6, 1);
  // With a single distinct value the equality keeps all 6 rows, so a probe would cost as much as
  // the scan. A tie goes to the scan.
  auto report = cost_optimize(k_, plan({kScanT, eq_on("p")}));
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->index);
  EXPECT_EQ(report->plan.ops[0].access, ir::AccessMethod::Scan);

  report = cost_optimize(k_, plan({ir::Scan{"Never", "alice", {}, std::nullopt}, eq_on("p")}));
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->stats_fresh || report->stats_stale || report->index);
  EXPECT_EQ(report->costs, (std::vector<Cost>{{0, 0}, {0, 0}}));
}

TEST_F(Optimizer, AnUncleanFirstIndexHandsOverToTheSecond) {
  fill(8, 4);
  auto real = real_index();
  auto dirty = std::make_shared<ScriptedIndex>("dirty", false, real);
  auto clean = std::make_shared<ScriptedIndex>("clean", true, real);
  replace_indexes({dirty, clean});
  auto report = cost_optimize(k_, plan({kScanT, eq_on("p")}));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->index, "clean");
  // The probe asks the index chosen, not the first one covering the pair.
  EXPECT_EQ(report->plan.probe_index, clean);
  // Of the values 0 to 7 taken modulo 4, the objects 1 and 5 have p equal to 1.
  EXPECT_EQ(koids(Interpreter::execute_physical(k_, report->plan)).size(), 2u);
  EXPECT_EQ(dirty->probes, 0);
  EXPECT_EQ(clean->probes, 1);
}

TEST_F(Optimizer, ProbeAndScanGiveIdenticalRowsAndAMovedJournalFallsBackToTheScan) {
  // A fixed seed gives the same objects on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 60; ++i) {
    put("T", {{"p", Value::integer(static_cast<std::int64_t>(rng() % 5))}, {"i", Value::integer(i)}});
  }
  std::vector<std::string> props{"p"};
  ASSERT_TRUE(k_.catalog_create_index("by_p", "T", props));
  ASSERT_TRUE(k_.analyze("T"));
  auto counted = std::make_shared<ScriptedIndex>("by_p", true, real_index());
  replace_indexes({counted});
  // The stored values run from 0 to 4, so the round with 5 checks that a probe finding nothing
  // agrees with the scan as well.
  for (std::int64_t v = 0; v < 6; ++v) {
    ir::Filter f{{{"p", ir::PredOp::Eq, Value::integer(v)}}};
    auto report = cost_optimize(k_, plan({kScanT, f}));
    ASSERT_TRUE(report);
    ASSERT_EQ(report->index, "by_p");
    const int before = counted->probes;
    auto probed = Interpreter::execute_physical(k_, report->plan);
    EXPECT_EQ(counted->probes, before + 1);
    auto scanned = Interpreter::execute_physical(k_, ir::PhysicalPlan::from_ops({kScanT, f}));
    EXPECT_EQ(koids(probed), koids(scanned)) << v;
  }
  auto report = cost_optimize(k_, plan({kScanT, eq_on("p")}));
  ASSERT_TRUE(report);
  // The new object is of another type and cannot change the answer, yet it moves the journal head
  // past the one the plan recorded. That alone makes execution leave the index unasked and read
  // the type.
  put("U", {});
  const int before = counted->probes;
  auto rows = Interpreter::execute_physical(k_, report->plan);
  EXPECT_EQ(counted->probes, before);
  EXPECT_EQ(koids(rows), koids(Interpreter::execute_physical(k_, ir::PhysicalPlan::from_ops({kScanT, eq_on("p")}))));
}

// A plan that keeps only the first objects passing the equality (a Limit
// after Projects alone) reads the type until it has them: the probe is
// chosen only when listing the equality's share costs less than reading
// about limit / share objects. The share is the one the index counts for
// the key: "flag" has two values, one held by 1% of the objects, one by
// 99%. Other plans keep the total cost's choice.
TEST_F(Optimizer, ALimitKeepsTheScanWhenTheShareIsLarge) {
  // Of 400 objects, each value of "half" is held by 200 and each value of "rare" by 4; "flag" is 1
  // on 4 objects and 0 on 396.
  for (int i = 0; i < 400; ++i) {
    put("T", {{"half", Value::integer(i % 2)},
              {"rare", Value::integer(i % 100)},
              {"flag", Value::integer(i % 100 == 0 ? 1 : 0)},
              {"w", Value::integer(i)}});
  }
  for (const char* property : {"half", "rare", "flag"}) {
    ASSERT_TRUE(k_.catalog_create_index(std::string("by_") + property, "T", std::vector<std::string>{property}));
  }
  ASSERT_TRUE(k_.analyze("T"));
  const ir::Project all{{"*"}};
  // A Sort needs all matching rows before the Limit can cut them, so stopping early saves nothing
  // and the total cost decides.
  const ir::Sort by_w{{{"w", false}}};
  struct Case {
    std::vector<ir::IrOp> ops;
    std::optional<std::string> index;
  };
  // For half == 1 with Limit 5, about 5 / 0.5 = 10 objects are read against 200 listed: scan. An
  // offset counts too, so 3 after 2 also needs 5. For rare == 1, 4 are listed against about 500
  // read: probe. For flag == 0, 396 are listed against about 5: scan. The value 7 is held by no
  // object, so there is nothing to list and the probe wins.
  const std::vector<Case> cases = {
      {{kScanT, eq_on("half"), ir::Limit{5, 0}}, std::nullopt},
      {{kScanT, eq_on("half"), all, ir::Limit{3, 2}}, std::nullopt},
      {{kScanT, eq_on("half")}, "by_half"},
      {{kScanT, eq_on("half"), all}, "by_half"},
      {{kScanT, eq_on("half"), by_w, ir::Limit{5, 0}}, "by_half"},
      {{kScanT, eq_on("rare"), ir::Limit{5, 0}}, "by_rare"},
      {{kScanT, eq_on("rare"), all, ir::Limit{1000, 0}}, "by_rare"},
      {{kScanT, eq_on("flag"), all, ir::Limit{5, 0}}, "by_flag"},
      {{kScanT, ir::Filter{{{"flag", ir::PredOp::Eq, Value::integer(0)}}}, all, ir::Limit{5, 0}}, std::nullopt},
      {{kScanT, ir::Filter{{{"flag", ir::PredOp::Eq, Value::integer(7)}}}, ir::Limit{5, 0}}, "by_flag"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto report = cost_optimize(k_, plan(cases[i].ops));
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->index, cases[i].index) << "case " << i;
    EXPECT_EQ(report->plan.ops[0].access,
              cases[i].index ? ir::AccessMethod::IndexProbe : ir::AccessMethod::Scan) << "case " << i;
  }
}

TEST_F(Optimizer, ExecuteWithReportRunsTheChosenPlan) {
  fill(8, 4);
  auto out = Interpreter::execute_with_report(k_, plan({kScanT, eq_on("p")}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->second.index, "by_p");
  EXPECT_EQ(std::get<Objects>(out->first).size(), 2u);
  // What execute refuses, execute_with_report refuses too.
  auto update = plan({kScanT});
  // The operators stay those of a plain read, so the refusal can only come from the statement's
  // kind.
  update.kind = ir::StatementKind::Update;
  EXPECT_FALSE(Interpreter::execute_with_report(k_, update));
}

}  // namespace
}  // namespace zelkor::query::testing
