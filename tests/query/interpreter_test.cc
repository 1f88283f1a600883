// The operator loop against a kernel: Scan with its validity and rights,
// Filter, the index probe, Project of traversal hits, Join's right side,
// the refusals, and compiled statements end to end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include "kernel/kernel_fixture.h"
#include "query/compiler.h"
#include "query/interpreter.h"
#include "query/planner.h"

namespace zelkor::query {
namespace {

using kernel::KnowledgeContext;
using kernel::RememberRequest;
using kernel::Subject;
using kernel::testing::ManualClock;
using kernel::testing::MemoryStore;
using model::KOID;
using model::Value;

// An equality index that answers a fixed list and counts its probes.
class IndexDouble final : public index::Index {
 public:
  // The defaults make an index a probe may use. A test passes another state or a looser
  // consistency to see it passed over.
  IndexDouble(std::string type, std::string property, std::vector<KOID> answer,
              index::IndexState state = index::IndexState::Ready, index::IndexConsistency consistency = 1)
      : type_(std::move(type)), property_(std::move(property)), answer_(std::move(answer)), state_(state),
        consistency_(consistency) {}

  std::atomic<int> probes{0};
  // The key of the latest probe only. Unlike the counter it is not atomic, so read it once the
  // statement has finished.
  std::vector<Value> last_key;

  std::string_view name() const override { return "double"; }
  index::IndexState state() const override { return state_; }
  void set_state(index::IndexState s) override { state_ = s; }
  model::Result<void> upsert(const KOID&, const model::KnowledgeObject&) override { return {}; }
  model::Result<void> remove(const KOID&) override { return {}; }
  model::Result<void> commit_batch() override { return {}; }
  model::Result<std::vector<KOID>> scan_eq(std::span<const Value> key) const override {
    // `scan_eq` is const in the interface, so the bookkeeping casts that away; this is allowed
    // because the doubles are created as non-const objects.
    ++const_cast<IndexDouble*>(this)->probes;
    const_cast<IndexDouble*>(this)->last_key.assign(key.begin(), key.end());
    // The answer ignores the key. Tests use this to hand over candidates that are wrong or
    // incomplete, and tell by the result whether the index was asked.
    return answer_;
  }
  bool covers(std::string_view type, std::string_view property) const override {
    return type == type_ && property == property_;
  }
  index::IndexConsistency consistency() const override { return consistency_; }
  std::uint64_t len() const override { return answer_.size(); }
  void set_applied_seq(std::uint64_t) override {}
  std::uint64_t applied_seq() const override { return 0; }
  // An empty report, whatever the store holds. The probe tests build their plans by hand and run
  // them directly, so no optimizer judges this index.
  model::Result<index::VerifyReport> verify(const kernel::Kernel&) const override { return index::VerifyReport{}; }
  model::Result<void> rebuild(const kernel::Kernel&) override { return {}; }
  model::Result<void> checkpoint(const std::filesystem::path&) override { return {}; }
  model::Result<bool> restore(const std::filesystem::path&, std::uint64_t) override { return false; }

 private:
  std::string type_, property_;
  std::vector<KOID> answer_;
  index::IndexState state_;
  index::IndexConsistency consistency_;
};

// The tuning the fixture's kernels share, which RunBegun sets.
const std::shared_ptr<index::SearchTuning>& shared_tuning() {
  // Created once, on first use, and kept for the whole process. Whatever a test sets in it stays
  // set for later tests too, which is why RunBegun clears its hook.
  static const auto tuning = std::make_shared<index::SearchTuning>();
  return tuning;
}

class InterpreterTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Members are initialized in the order they are declared, so the store and the clock must stay
  // above the kernel that is opened with them.
  kernel::Kernel k_ = kernel::testing::open_kernel(store_, clock_, 0x5A17, shared_tuning());

  // An object of `type` owned by alice; `extensions` may carry validity.
  KOID put(std::string type, model::PropertyMap props, model::PropertyMap extensions = {}) {
    RememberRequest req;
    req.context = KnowledgeContext::from(Subject::create("alice"));
    req.metadata.type_name = std::move(type);
    req.properties = std::move(props);
    req.extensions = std::move(extensions);
    req.security = model::SecurityDescriptor{"alice", {}, {}};
    // The security descriptor is taken from the request, so the object is owned by alice and no
    // one else is granted anything.
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    // Moves the clock on after each write, so that objects put one after another do not share a
    // time.
    clock_->advance(1);
    // After a failed write the test goes on with a zero KOID; the failure itself has already been
    // reported above.
    return r ? r->koid : KOID{};
  }

  void add_index(std::shared_ptr<index::Index> idx) {
    std::unique_lock lock(k_.index_registry().mu);
    // Appended at the end, so the order of the calls is the order of registration, which some
    // probe tests depend on.
    k_.index_registry().list.push_back(std::move(idx));
  }

  std::uint64_t head() { return k_.repository().current_seq().value(); }

  static ir::Scan scan_of(std::string type, std::string principal = "alice") {
    return ir::Scan{std::move(type), std::move(principal), {}, std::nullopt};
  }

  // Runs the operators as they stand, without planner or optimizer. A plan made this way scans,
  // unless the test marks the probe itself.
  model::Result<RowSet> run(std::vector<ir::IrOp> ops) {
    return Interpreter::execute_physical(k_, ir::PhysicalPlan::from_ops(std::move(ops)));
  }

  std::vector<KOID> koids(const model::Result<RowSet>& rows) {
    EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
    std::vector<KOID> out;
    if (rows) {
      for (const auto& ko : std::get<Objects>(*rows)) out.push_back(ko.koid);
    }
    return out;
  }

  // A success is turned into text as well, "ok: " and the kind of rows, so one string comparison
  // covers refusals and successes alike.
  std::string error_of(const model::Result<RowSet>& rows) {
    return rows ? std::string("ok: ") + std::string(row_set_kind(*rows)) : rows.error().to_string();
  }

  // The full path of a statement: compile for the principal, optimize, execute. A compile error is
  // wrapped as an invalid query, so callers handle one error type.
  model::Result<RowSet> query(std::string_view text, std::string_view principal = "alice") {
    auto plan = compile_with_subject(text, principal);
    if (!plan) return std::unexpected(model::KError::invalid_query(plan.error()));
    return Interpreter::execute(k_, Planner::optimize(*plan));
  }
};

// Runs `f` at the start of every run of a reading statement of the
// fixture's kernel while in scope.
class RunBegun {
 public:
  // There is one hook for the whole process, so only one RunBegun may be in scope at a time: a
  // second would replace the first one's function.
  explicit RunBegun(std::function<void()> f) { shared_tuning()->run_begun = std::move(f); }
  // The hook usually refers to locals of the test. Clearing it here, rather than putting an
  // earlier one back, keeps it from being called after they are gone.
  ~RunBegun() { shared_tuning()->run_begun = nullptr; }
};

// Writes while a statement runs, between the head it notes and its reads:
// an object forgotten, one created, the policy that let the subject read
// another owner's objects revoked. The statement answers as the store stood
// at one moment, never with some of the writes and not others: here, once
// all of them were made, by the run that saw no write. A statement that
// keeps meeting writes runs at last holding the commit pipeline, so that no
// writer can keep it from answering.
TEST_F(InterpreterTest, AStatementAnswersAsTheStoreStoodAtOneMoment) {
  const Subject root = Subject::with_roles("root", {"admin"});
  // Like `put`, but acting as root and for any owner, which the policy and the foreign object
  // need.
  auto write = [&](std::string type, model::PropertyMap props, std::string owner) {
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    req.metadata.type_name = std::move(type);
    req.properties = std::move(props);
    req.security = model::SecurityDescriptor{std::move(owner), {}, {}};
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    clock_->advance(1);
    return r ? r->koid : KOID{};
  };
  const KOID policy =
      write("zelkor:policy",
            {{"target_type", Value::text("P")},
             {"rules", Value::list(Value::List{Value::map({{"principal", Value::text("alice")},
                                                          {"action", Value::text("read")},
                                                          {"effect", Value::text("allow")}})})}},
            "root");
  const KOID forgotten = put("P", {{"n", Value::integer(1)}});
  const KOID kept = put("P", {{"n", Value::integer(2)}});
  const KOID others = write("P", {{"n", Value::integer(3)}}, "o");  // read through the policy
  auto sorted = [](std::vector<KOID> v) {
    std::ranges::sort(v);
    return v;
  };
  // The starting point: alice sees her own two objects and, through the policy, the one owned by
  // "o".
  EXPECT_EQ(sorted(koids(run({scan_of("P")}))), sorted({forgotten, kept, others}));

  struct Case {
    int runs_writing;  // the first runs during which writes land
    int runs;          // the runs the statement takes
  };
  std::vector<KOID> created;
  bool revoked = false;
  // No write lets the first run stand; one disturbed run costs a second. When each of the
  // kStampTries ordinary runs is disturbed, one more follows, holding the pipeline. That case must
  // come last, because its late object is not added to `created` and a following case would not
  // expect it.
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{Interpreter::kStampTries, Interpreter::kStampTries + 1}}) {
    SCOPED_TRACE(c.runs_writing);
    int runs = 0;
    // A writer that tries during the run holding the pipeline: it cannot
    // finish before the statement does.
    std::future<KOID> late;
    // Declared after `runs` and `late`, so it is destroyed before them and the hook never outlives
    // what it refers to.
    RunBegun during([&] {
      // At this point `runs` is the number of runs begun before this one, so the condition holds
      // at the start of run kStampTries + 1.
      if (runs == Interpreter::kStampTries) {
        // The write needs a thread of its own: made here, it would wait for a pipeline that is
        // only released after this hook returns.
        late = std::async(std::launch::async, [&] { return put("P", {{"n", Value::integer(5)}}); });
        // A timeout is the wanted outcome: after 100 ms the writer is still waiting, so the
        // statement does hold other commits back.
        EXPECT_EQ(late.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      }
      // The old value is compared and the counter then raised. With `runs_writing` 1, the first
      // run sees 0 and writes; the second sees 1 and returns.
      if (runs++ >= c.runs_writing) return;
      // An object can be forgotten only once, while the hook runs many times over the cases. The
      // flag therefore lives outside the loop, as does the list of created objects.
      if (!revoked) {
        revoked = true;
        EXPECT_TRUE(k_.forget(Subject::create("alice"), forgotten).has_value());
        EXPECT_TRUE(k_.forget(root, policy).has_value());
      }
      created.push_back(put("P", {{"n", Value::integer(4)}}));
    });
    const auto got = koids(run({scan_of("P")}));
    EXPECT_EQ(runs, c.runs);
    // Nothing has been written yet in the first case, so the expectation below, which assumes the
    // forgets were made, does not apply to it.
    if (c.runs_writing == 0) continue;
    // The forgotten object is gone and the one owned by "o" can no longer be read, so what remains
    // is `kept` and everything created so far.
    std::vector<KOID> want = created;
    want.push_back(kept);
    EXPECT_EQ(sorted(got), sorted(want));
    // `get` waits until the delayed write is done, so the read that follows must see its object.
    if (late.valid()) want.push_back(late.get());
    // The store now: the same, and the writer's object after it.
    shared_tuning()->run_begun = nullptr;
    // Read without the hook, so that checking the store does not write to it again.
    EXPECT_EQ(sorted(koids(run({scan_of("P")}))), sorted(want));
  }
}

TEST_F(InterpreterTest, AnEmptyPlanGivesNoObjects) {
  // With no operator to produce rows, the result is still a set of objects, just an empty one, and
  // not an error.
  auto rows = run({});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(std::get<Objects>(*rows).empty());
}

TEST_F(InterpreterTest, ScanKeepsReadableObjectsValidNow) {
  const KOID a = put("P", {{"n", Value::integer(1)}});
  // The past end is 10 ms before this moment and the future start 1,000,000 ms after it. Each put
  // moves the clock by only 1 ms, so neither object changes sides during the test.
  const std::uint64_t now = clock_->millis();
  put("P", {{"n", Value::integer(2)}}, {{"valid_to", Value::integer(static_cast<std::int64_t>(now - 10))}});
  const KOID future = put("P", {{"n", Value::integer(3)}},
                          {{"valid_from", Value::integer(static_cast<std::int64_t>(now + 1'000'000))}});
  const KOID other = put("Q", {});
  EXPECT_EQ(koids(run({scan_of("P")})), std::vector<KOID>{a});
  EXPECT_TRUE(koids(run({scan_of("P", "mallory")})).empty());  // reads nothing it may not
  EXPECT_EQ(koids(run({scan_of("Q")})), std::vector<KOID>{other});

  // With a Temporal operator in the plan, Scan keeps every version it reads.
  Interpreter state;
  // Set by hand because the operator runs alone here, without the plan that would contain the
  // Temporal operator.
  state.has_temporal = true;
  auto all = state.exec_op(k_, {scan_of("P"), ir::AccessMethod::Scan}, Objects{});
  // The count is three because the expired and the not yet valid object are now kept beside the
  // current one.
  EXPECT_EQ(koids(all).size(), 3u);
  EXPECT_EQ(state.scan_count, 3u);
  EXPECT_EQ(state.scan_type, "P");
  // Scan leaves the subject it read as in the state; Project and Join take their own reads'
  // subject from there.
  EXPECT_EQ(state.scan_subject, Subject::create("alice"));
  (void)future;
}

TEST_F(InterpreterTest, FilterKeepsOrderAndRefreshesTheObjectCache) {
  std::vector<KOID> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(put("P", {{"n", Value::integer(i)}}));
  put("P", {});  // lacks n: kept by Neq only
  Interpreter state;
  // Running Scan first fills `scan_objects`, the cache that the Filter has to bring up to date.
  ASSERT_TRUE(state.exec_op(k_, {scan_of("P"), ir::AccessMethod::Scan}, Objects{}));
  // All predicates must hold. Of 0 to 5, Gte 2 leaves 2, 3, 4 and 5, and Neq 4 removes the 4. The
  // object without "n" passes Neq but fails Gte, so it is dropped as well.
  auto kept = state.exec_op(k_, {ir::Filter{{{"n", ir::PredOp::Gte, Value::integer(2)},
                                             {"n", ir::PredOp::Neq, Value::integer(4)}}},
                                 ir::AccessMethod::Other},
                            std::move(*state.scan_objects));
  const std::vector<KOID> expected = {ids[2], ids[3], ids[5]};
  EXPECT_EQ(koids(kept), expected);
  // The cached objects were moved into the Filter's input above, so a cache that holds the three
  // kept ones, in order, must have been written by the Filter itself.
  ASSERT_TRUE(state.scan_objects);
  EXPECT_EQ(state.scan_objects->size(), 3u);
  EXPECT_EQ(state.scan_objects->at(0).koid, ids[2]);
}

TEST_F(InterpreterTest, RefusalTexts) {
  put("P", {{"n", Value::integer(1)}});
  // No grouping keys and a single count: the cheapest way to get rows that are no longer objects,
  // which most cases here use as the wrong input.
  const ir::Aggregate group{{}, {{ir::AggFunc::Count, std::nullopt}}};
  const ir::Join join{"P", "n", "n", ir::JoinKind::Inner};
  struct Case {
    std::vector<ir::IrOp> ops;
    std::string error;
  };
  const std::string invalid = "INVALID_QUERY: ";
  // The first five cases put an operator after input it cannot take, or a Join with no Scan before
  // it to supply the subject. The last two show what is accepted: grouped rows pass through Limit,
  // Project and Sort, and joined pairs through Project and Limit.
  const Case cases[] = {
      {{scan_of("P"), group, ir::Filter{}}, invalid + "Filter requires Object input"},
      {{scan_of("P"), group, group}, invalid + "Aggregate requires Object input"},
      {{scan_of("P"), group, join}, invalid + "Join requires Object input"},
      {{scan_of("P"), join, ir::Sort{{{"n", false}}}}, invalid + "Sort requires Object or Grouped input"},
      {{join}, invalid + "Join requires a Scan subject"},
      {{scan_of("P"), group, ir::Limit{1, 0}, ir::Project{{"count"}}, ir::Sort{{{"count", true}}}}, "ok: Rows"},
      {{scan_of("P"), join, ir::Project{{"n"}}, ir::Limit{1, 0}}, "ok: Joined"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(run(c.ops)), c.error) << ir::debug(ir::PhysicalPlan::from_ops(c.ops));
  }
  Interpreter state;
  // Scored rows come from search operators. Handing them to `exec_op` directly tests the refusal
  // without running a search.
  EXPECT_EQ(error_of(state.exec_op(k_, {ir::Project{{"*"}}}, std::vector<ScoredRow>{})),
            invalid + "Project requires Object input");
  EXPECT_EQ(error_of(state.exec_op(k_, {ir::Filter{}}, std::vector<ScoredRow>{})),
            invalid + "Filter requires Object input");
  auto resolve = [&](RowSet input) { return state.resolve_objects(k_, input); };
  EXPECT_EQ(resolve(std::vector<ScoredRow>{}).error().to_string(), invalid + "no cached objects for search op");
  EXPECT_EQ(resolve(std::vector<Row>{}).error().to_string(),
            invalid + "search op requires Objects or Scored input");
  state.scan_objects = Objects(2);
  // With scored input the objects come from the cache, so two are returned although the input is
  // empty.
  EXPECT_EQ(resolve(std::vector<ScoredRow>{}).value().size(), 2u);
  // Objects given as input are used as they are: one comes back, not the two in the cache.
  EXPECT_EQ(resolve(Objects(1)).value().size(), 1u);
}

// Operators whose run-time half is not built fail, naming themselves, and
// never hand their input on.
TEST_F(InterpreterTest, WritingStatementsAreRefusedBeforeAnyOperator) {
  for (auto kind : {ir::StatementKind::Create, ir::StatementKind::Update, ir::StatementKind::Delete}) {
    ir::LogicalPlan plan;
    // Run, these operators would fail with a refusal of their own.
    plan.ops = {ir::Aggregate{}, ir::Aggregate{}};
    plan.kind = kind;
    // Two Aggregates in a row would fail with "Aggregate requires Object input" if they ran.
    // Getting this text instead shows that the kind is checked first.
    EXPECT_EQ(error_of(Interpreter::execute(k_, plan)),
              fmt::format("UNSUPPORTED_OPERATION: {} statements are not executed: use remember() to create or "
                          "update objects and forget() to delete them",
                          ir::statement_kind_name(kind)));
  }
  const std::uint64_t before = head();
  // The 29 characters compared are exactly the error code and the statement's kind. The unchanged
  // head afterwards shows that nothing was committed.
  EXPECT_EQ(error_of(query("DELETE P \"00000000000000000000000000000001\"")).substr(0, 29), "UNSUPPORTED_OPERATION: DELETE");
  EXPECT_EQ(head(), before);
}

// ---- The index probe ----

class ProbeTest : public InterpreterTest {
 protected:
  // A plan probing `idx` (registered as well), or the first registered
  // index when none is given.
  ir::PhysicalPlan probed(ir::Filter filter, std::shared_ptr<const index::Index> idx = nullptr) {
    // The Filter directly follows the Scan, and the probe takes its key from that Filter's
    // equality.
    ir::PhysicalPlan plan = ir::PhysicalPlan::from_ops({scan_of("P"), std::move(filter)});
    plan.ops[0].access = ir::AccessMethod::IndexProbe;
    // The head at the time of the call. A test that writes after building its plan therefore holds
    // one that no longer matches the store.
    plan.journal_seq = head();
    // With no index given, one must have been registered before the call, as `at` throws on an
    // empty list.
    plan.probe_index = idx ? std::move(idx) : k_.property_indexes().at(0);
    return plan;
  }
  void SetUp() override {
    a_ = put("P", {{"c", Value::text("x")}, {"n", Value::integer(1)}});
    b_ = put("P", {{"c", Value::text("y")}, {"n", Value::integer(2)}});
    c_ = put("P", {{"c", Value::text("x")}, {"n", Value::integer(3)}});
  }
  KOID a_, b_, c_;
  // The equality stands second on purpose: the probe has to look past the first predicate to find
  // its key. The objects a and c satisfy both predicates, b only the first.
  const ir::Filter by_c_{{{"n", ir::PredOp::Gt, Value::integer(0)}, {"c", ir::PredOp::Eq, Value::text("x")}}};
};

TEST_F(ProbeTest, ReadsOnlyTheCandidatesAndStillFilters) {
  // The index answers b as well (it might lag): the Filter drops it.
  auto idx = std::make_shared<IndexDouble>("P", "c", std::vector<KOID>{c_, b_});
  add_index(idx);
  // Object a matches too but is missing from the index's answer, so its absence here shows that
  // the type was not scanned.
  EXPECT_EQ(koids(Interpreter::execute_physical(k_, probed(by_c_))), (std::vector<KOID>{c_}));
  EXPECT_EQ(idx->probes, 1);
  // The key holds the equality's value alone, not the bound on "n".
  EXPECT_EQ(idx->last_key, std::vector<Value>{Value::text("x")});
}

TEST_F(ProbeTest, AnEmptyAnswerReadsNothing) {
  add_index(std::make_shared<IndexDouble>("P", "c", std::vector<KOID>{}));
  // Two stored objects match the Filter, so an empty result proves that an empty answer is taken
  // as final and not as a reason to scan.
  EXPECT_TRUE(koids(Interpreter::execute_physical(k_, probed(by_c_))).empty());
}

TEST_F(ProbeTest, AMovedHeadScansTheWholeType) {
  auto idx = std::make_shared<IndexDouble>("P", "c", std::vector<KOID>{});
  add_index(idx);
  // Built before the next write, so the head it records is already passed when it runs. The double
  // would answer nothing, which makes the three objects found proof of a scan.
  auto plan = probed(by_c_);
  const KOID d = put("P", {{"c", Value::text("x")}, {"n", Value::integer(4)}});
  EXPECT_EQ(koids(Interpreter::execute_physical(k_, plan)), (std::vector<KOID>{a_, c_, d}));
  EXPECT_EQ(idx->probes, 0);
}

// The probe asks the plan's index and no other: one that is loose, not
// ready or covers another pair is not asked, and the Scan reads the whole
// type; another covering index registered before it is never asked.
TEST_F(ProbeTest, OnlyThePlansIndexIsAskedAndOnlyWhenItApplies) {
  // It answers nothing, so a probe that went to it by mistake would show up as an empty result.
  auto earlier = std::make_shared<IndexDouble>("P", "c", std::vector<KOID>{});
  add_index(earlier);
  struct Case {
    const char* what;
    std::shared_ptr<IndexDouble> idx;
    std::vector<KOID> want;
  };
  // In the first four cases the index would answer nothing, so finding a and c means a scan. In
  // the last it answers a alone, so c missing from the result means that it was asked.
  const std::vector<Case> cases = {
      {"loose", std::make_shared<IndexDouble>("P", "c", std::vector<KOID>{}, index::IndexState::Ready, 3), {a_, c_}},
      {"building", std::make_shared<IndexDouble>("P", "c", std::vector<KOID>{}, index::IndexState::Building), {a_, c_}},
      {"other type", std::make_shared<IndexDouble>("Q", "c", std::vector<KOID>{}), {a_, c_}},
      {"other field", std::make_shared<IndexDouble>("P", "n", std::vector<KOID>{}), {a_, c_}},
      {"applies", std::make_shared<IndexDouble>("P", "c", std::vector<KOID>{a_}), {a_}},
  };
  for (const Case& c : cases) {
    add_index(c.idx);
    EXPECT_EQ(koids(Interpreter::execute_physical(k_, probed(by_c_, c.idx))), c.want) << c.what;
    // The only case that wants a single object is the one that probes, so the size of `want` also
    // tells how many probes to expect.
    EXPECT_EQ(c.idx->probes, c.want.size() == 1 ? 1 : 0) << c.what;
  }
  EXPECT_EQ(earlier->probes, 0);
  // A plan that names no index scans.
  auto unnamed = probed(by_c_);
  unnamed.probe_index = nullptr;
  EXPECT_EQ(koids(Interpreter::execute_physical(k_, unnamed)), (std::vector<KOID>{a_, c_}));
  EXPECT_EQ(earlier->probes, 0);
}

TEST_F(ProbeTest, NoEqualityOrNoFilterMeansAFullScan) {
  auto idx = std::make_shared<IndexDouble>("P", "c", std::vector<KOID>{});
  add_index(idx);
  EXPECT_EQ(koids(Interpreter::execute_physical(
                k_, probed(ir::Filter{{{"c", ir::PredOp::Neq, Value::text("y")}}}))),
            (std::vector<KOID>{a_, c_}));
  // Put together here because `probed` always adds a Filter. The limit of 9 is above the three
  // objects and cuts nothing.
  ir::PhysicalPlan bare = ir::PhysicalPlan::from_ops({scan_of("P"), ir::Limit{9, 0}});
  bare.ops[0].access = ir::AccessMethod::IndexProbe;
  bare.journal_seq = head();
  bare.probe_index = idx;
  EXPECT_EQ(koids(Interpreter::execute_physical(k_, bare)).size(), 3u);
  EXPECT_EQ(idx->probes, 0);
}

// ---- Project of traversal hits, Join's right side ----

TEST_F(InterpreterTest, ProjectReadsTraversalHitsAsTheScanSubject) {
  const KOID a = put("P", {{"n", Value::integer(1)}, {"m", Value::integer(2)}});
  const KOID b = put("P", {{"n", Value::integer(3)}});
  // Listed against the order of creation, so the check below shows that Project follows the order
  // of the hits.
  const std::vector<TraversalHit> hits = {{b, "knows", 1}, {a, "knows", 2}};
  Interpreter state;
  // Set by hand in place of a Scan; the objects belong to alice, and Project reads them as this
  // subject.
  state.scan_subject = Subject::create("alice");
  auto objects = state.exec_op(k_, {ir::Project{{"n"}}}, hits);
  EXPECT_EQ(koids(objects), (std::vector<KOID>{b, a}));
  // Only "n" was asked for, so "m" is gone from the object read for the second hit.
  EXPECT_EQ(std::get<Objects>(*objects)[1].properties, (model::PropertyMap{{"n", Value::integer(1)}}));

  // Without a Scan the reads run as "system", which may not read alice's
  // objects: the first failed read ends the operator.
  Interpreter bare;
  auto denied = bare.exec_op(k_, {ir::Project{{"*"}}}, hits);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), model::ErrorCode::AccessDenied);
  EXPECT_NE(denied.error().to_string().find("system"), std::string::npos);

  // No object has this KOID. A hit that leads nowhere ends the operator with an error and is not
  // skipped.
  auto missing = state.exec_op(k_, {ir::Project{{"*"}}}, std::vector<TraversalHit>{{KOID{{0x77}}, "r", 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), model::ErrorCode::NotFound);
}

TEST_F(InterpreterTest, JoinReadsTheRightSideAsTheScanSubjectValidNow) {
  const KOID p1 = put("Person", {{"city", Value::text("a")}});
  const KOID p2 = put("Person", {{"city", Value::text("b")}});
  const KOID ca = put("City", {{"id", Value::text("a")}});
  put("City", {{"id", Value::text("b")}},
      {{"valid_to", Value::integer(static_cast<std::int64_t>(clock_->millis() - 1))}});
  // Person p2 does have a City with the id "b", but its validity ended 1 ms ago, so it does not
  // count as a match. The Left join keeps p2 all the same, with an empty right side.
  auto rows = run({scan_of("Person"), ir::Join{"City", "city", "id", ir::JoinKind::Left}});
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto& pairs = std::get<std::vector<JoinedPair>>(*rows);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].left.koid, p1);
  EXPECT_EQ(pairs[0].right->koid, ca);
  EXPECT_EQ(pairs[1].left.koid, p2);
  EXPECT_FALSE(pairs[1].right);
}

// ---- Compiled statements ----

TEST_F(InterpreterTest, CompiledStatementsEndToEnd) {
  const char* names[] = {"ann", "bob", "cy", "dee", "eve"};
  const std::int64_t ages[] = {30, 12, 45, 30, 19};
  std::vector<KOID> ids;
  // Even positions get city "y" (ann, cy, eve) and odd ones "x" (bob, dee). The ages of ann and
  // dee are equal, which tests ties.
  for (int i = 0; i < 5; ++i) {
    ids.push_back(put("Person", {{"name", Value::text(names[i])}, {"age", Value::integer(ages[i])},
                                 {"city", Value::text(i % 2 ? "x" : "y")}}));
  }
  // Gives each row as its name, with ":" and the age when that property is present, so a dropped
  // column can be seen in the text. A row without a name shows as "-".
  auto names_of = [](const model::Result<RowSet>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (!rows) return out;
    for (const auto& ko : std::get<Objects>(*rows)) {
      auto it = ko.properties.find("name");
      out.push_back(it == ko.properties.end() ? "-" : it->second.as_text());
      if (ko.properties.count("age")) out.back() += ":" + std::to_string(ko.properties.at("age").as_int());
    }
    return out;
  };
  // At 12, bob falls below the bound. With equal ages ann stays before dee even in descending
  // order, the order in which they were created.
  EXPECT_EQ(names_of(query("MATCH Person WHERE age >= 18 ORDER BY age DESC LIMIT 10 RETURN name, age")),
            (std::vector<std::string>{"cy:45", "ann:30", "dee:30", "eve:19"}));
  // The ORDER BY key that RETURN omits still orders, then is dropped.
  EXPECT_EQ(names_of(query("MATCH Person ORDER BY age RETURN name")),
            (std::vector<std::string>{"bob", "eve", "ann", "dee", "cy"}));
  // By age the order is bob 12, eve 19, ann 30; the offset skips bob and the limit takes the next
  // two.
  EXPECT_EQ(names_of(query("MATCH Person ORDER BY age LIMIT 2 OFFSET 1 RETURN name")),
            (std::vector<std::string>{"eve", "ann"}));

  // The sums are 30 + 45 + 19 = 94 for "y" and 12 + 30 = 42 for "x"; descending order puts "y"
  // first.
  auto grouped = query("MATCH Person GROUP BY city, COUNT(*), SUM(age) ORDER BY city DESC RETURN *");
  ASSERT_TRUE(grouped) << grouped.error().to_string();
  EXPECT_EQ(std::get<std::vector<Row>>(*grouped),
            (std::vector<Row>{
                Row{{{"city", Value::text("y")}, {"count", Value::integer(3)}, {"sum(age)", Value::integer(94)}}},
                Row{{{"city", Value::text("x")}, {"count", Value::integer(2)}, {"sum(age)", Value::integer(42)}}}}));
}

// Integer literals a double cannot hold compare exactly with Int
// properties, through a type scan and through a property-index probe alike;
// Int and Float stay different kinds.
TEST_F(InterpreterTest, IntegerLiteralsBeyondADoubleCompareExactly) {
  // 9007199254740992 is 2^53. The next integer has no double of its own and would round back to
  // it, so comparing as doubles would confuse a and b. In the same way INT64_MAX would round up to
  // 2^63, the value stored as d's "f".
  const struct {
    const char* name;
    std::int64_t id;
    std::optional<double> f;
  } objects[] = {
      {"a", 9007199254740992, 9007199254740992.0}, {"b", 9007199254740993, 1.5},
      {"c", 9007199254740994, std::nullopt},       {"d", 1234567890123456789, 9223372036854775808.0},
      {"e", INT64_MAX - 1, std::nullopt},          {"g", INT64_MAX, std::nullopt},
      {"h", 7, 7.0},
  };
  for (const auto& o : objects) {
    model::PropertyMap props{{"name", Value::text(o.name)}, {"id", Value::integer(o.id)}};
    // The objects c, e and g have no "f" at all, so no condition on "f" in the cases below finds
    // them.
    if (o.f) props.emplace("f", Value::floating(*o.f));
    put("N", std::move(props));
  }
  // Kinds decide before values do: the Int literal 9007199254740992 does not match a's Float of
  // the same size, and "f > 1" finds nothing, while "f >= 1.5" finds four. Only != accepts a value
  // of another kind, so a literal beyond int64 differs from every "id".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id == 9007199254740993", "b"},
      {"id == 9007199254740992", "a"},
      {"id == 1234567890123456789", "d"},
      {"id == 1234567890123456788", ""},
      {"id == 9223372036854775807", "g"},
      {"id > 9007199254740993", "cdeg"},
      {"id <= 9007199254740993", "abh"},
      {"id >= 9223372036854775806", "eg"},
      {"id != 9007199254740993", "acdegh"},
      {"id == 7", "h"},
      // Beyond int64 the literal is a Float, which an Int never matches.
      {"id == 9223372036854775808", ""},
      {"id < 99999999999999999999", ""},
      {"id != 99999999999999999999", "abcdegh"},
      {"f == 9223372036854775808", "d"},
      {"f == 9007199254740992", ""},
      {"f == 7.0", ""},
      {"f > 1", ""},
      {"f == 1.5", "b"},
      {"f >= 1.5", "abdh"},
  };
  // Names are single letters, so sorting the characters makes the result independent of the order
  // in which the rows came.
  auto names = [](const RowSet& rows) {
    std::string out;
    for (const auto& ko : std::get<Objects>(rows)) out += ko.properties.at("name").as_text();
    std::ranges::sort(out);
    return out;
  };
  auto run_all = [&](bool indexed) {
    for (const auto& [where, want] : cases) {
      const std::string text = "MATCH N WHERE " + where + " RETURN *";
      auto plan = compile_with_subject(text, "alice");
      ASSERT_TRUE(plan.has_value()) << plan.error();
      auto out = Interpreter::execute_with_report(k_, Planner::optimize(*plan));
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(names(out->first), want) << text << (indexed ? " (indexed)" : "");
      // Only an equality can use the index; "!=", ">=" and "<=" do not contain "==". A literal of
      // the wrong kind still probes and simply finds nothing.
      const bool probes = indexed && where.find("==") != std::string::npos;
      EXPECT_EQ(out->second.index.has_value(), probes) << text;
    }
  };
  // This round has to come before the indexes exist, so that the same expectations are met first
  // by scans and then by probes.
  run_all(false);
  for (const char* property : {"id", "f"}) {
    std::vector<std::string> props{property};
    ASSERT_TRUE(k_.catalog_create_index(std::string("by_") + property, "N", props));
  }
  // Without fresh statistics the optimizer would keep the scan and the second round would test
  // nothing new.
  ASSERT_TRUE(k_.analyze("N"));
  run_all(true);
}

}  // namespace
}  // namespace zelkor::query
