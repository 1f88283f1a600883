/*
 * Pins the plan representation to fixed results: where operators sit in the IrOp variant, which
 * numbers the enumerations have, the text debug() prints, which operator lists validate_ops()
 * accepts, and how PhysicalPlan::from_ops() wraps them. The numbering of the variant is settled by
 * static_assert and stops the build; the rest is checked when the tests run. The tests share no
 * state and need no order. The expected validation errors embed debug() text for several
 * operators, so a change to the printed form has to be carried into that table as well.
 */
#include "query/plan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zelkor::query::ir {
namespace {

using model::Value;

// The numbering of the operators and of the fusion tags is part of the plan's
// contract with its readers. Checked on the variant's type list, so no
// operator (and none of its strings) is built in a constant expression.
template <std::size_t I, class Op>
constexpr bool numbered = std::is_same_v<std::variant_alternative_t<I, IrOp>, Op>;
// The position checks below look only at the indexes they list. An operator appended at index 15
// would pass them, and this count is what catches it.
static_assert(std::variant_size_v<IrOp> == 15);
// Inserting an operator in the middle shifts the index of those behind it. A new one therefore
// goes at the end, together with a higher count above and its own entry here.
static_assert(numbered<0, Scan> && numbered<1, Filter> && numbered<2, Traverse> &&
              numbered<3, AnnSearch> && numbered<4, TextSearch> && numbered<5, Fuse> &&
              numbered<6, Temporal> && numbered<7, EpistemicFilter> &&
              numbered<8, ProvenanceFilter> && numbered<9, Limit> && numbered<10, Project> &&
              numbered<11, Sort> && numbered<12, Aggregate> && numbered<13, Join> &&
              numbered<14, Ingest>);

TEST(Plan, EnumerationsKeepTheirNumbers) {
  // The tag follows the kind of fusion mode, not its contents: Rrf holding 60 still gives 0.
  EXPECT_EQ(fuse_tag(Rrf{60}), 0u);
  EXPECT_EQ(fuse_tag(Weighted{0.5f, 0.5f}), 1u);
  EXPECT_EQ(fuse_tag(VectorOnly{}), 2u);
  EXPECT_EQ(fuse_tag(TextOnly{}), 3u);
  // Each number here depends on the enumerators declared before it, unless they have explicit
  // values. An insertion in front of a sampled one is noticed; an addition behind it is not.
  EXPECT_EQ(static_cast<int>(PredOp::Lte), 5);
  EXPECT_EQ(static_cast<int>(AggFunc::Max), 4);
  EXPECT_EQ(static_cast<int>(JoinKind::Left), 1);
  EXPECT_EQ(static_cast<int>(AccessMethod::IndexProbe), 1);
  EXPECT_EQ(static_cast<int>(AccessMethod::Join), 5);
  // This form is the upper-case keyword. The debug text of a plan prints the same enumeration in
  // mixed case, as in "kind: Delete".
  EXPECT_EQ(statement_kind_name(StatementKind::Create), "CREATE");
  EXPECT_EQ(statement_kind_name(StatementKind::Ingest), "INGEST");
}

TEST(Plan, DebugFormOfEveryOperator) {
  // Pairs operators with their exact debug text. Optionals print as Some(...) or None, while an
  // empty start_koid stays "" because it is a plain string. Floats keep a decimal point and short
  // digits: 1.0f gives 1.0 and 0.1f gives 0.1. The largest 64-bit depth must print unsigned, as
  // 18446744073709551615. Inside a raw literal the backslash is a real character, so the value a"b
  // is expected with its quote escaped.
  const std::vector<std::pair<IrOp, std::string>> cases = {
      {Scan{"Person", "query-user", {}, std::nullopt},
       R"(Scan { type_name: "Person", subject: "query-user", roles: [], tenant: None })"},
      {Scan{"T", "u", {"admin", "r2"}, "acme"},
       R"(Scan { type_name: "T", subject: "u", roles: ["admin", "r2"], tenant: Some("acme") })"},
      {Filter{{{"age", PredOp::Gt, Value::integer(30)},
               {"w", PredOp::Lte, Value::floating(30.5)},
               {"n", PredOp::Neq, Value::text("a\"b")},
               {"f", PredOp::Eq, Value::boolean(true)},
               {"z", PredOp::Gte, Value::null()}}},
       R"(Filter { predicates: [Predicate { property: "age", op: Gt, value: Int(30) }, )"
       R"(Predicate { property: "w", op: Lte, value: Float(30.5) }, )"
       R"(Predicate { property: "n", op: Neq, value: Text("a\"b") }, )"
       R"(Predicate { property: "f", op: Eq, value: Bool(true) }, )"
       R"(Predicate { property: "z", op: Gte, value: Null }] })"},
      {Traverse{"", "knows", 1},
       R"(Traverse { start_koid: "", rel_type: Some("knows"), depth: 1 })"},
      {Traverse{"00ff", std::nullopt, std::numeric_limits<std::uint64_t>::max()},
       R"(Traverse { start_koid: "00ff", rel_type: None, depth: 18446744073709551615 })"},
      {AnnSearch{{}, "q", std::nullopt, 10},
       R"(AnnSearch { vector: [], query_text: Some("q"), embedding_model: None, k: 10 })"},
      {AnnSearch{{1.0f, 0.1f, -2.5f}, std::nullopt, "m", 3},
       R"(AnnSearch { vector: [1.0, 0.1, -2.5], query_text: None, embedding_model: Some("m"), k: 3 })"},
      {TextSearch{"a b", "bm25", 10}, R"(TextSearch { query: "a b", scoring: Some("bm25"), k: 10 })"},
      {Fuse{Rrf{60}}, "Fuse { mode: Rrf { k0: 60 } }"},
      {Fuse{Weighted{0.25f, 0.75f}}, "Fuse { mode: Weighted { wv: 0.25, wt: 0.75 } }"},
      {Fuse{VectorOnly{}}, "Fuse { mode: VectorOnly }"},
      {Fuse{TextOnly{}}, "Fuse { mode: TextOnly }"},
      {Temporal{AsOf{86400000}}, "Temporal { op: AsOf(86400000) }"},
      {Temporal{Between{5, 6}}, "Temporal { op: Between { from: 5, to: 6 } }"},
      {Temporal{Historical{}}, "Temporal { op: Historical }"},
      {EpistemicFilter{{"verified", "inferred"}},
       R"(EpistemicFilter { allowed: ["verified", "inferred"] })"},
      {ProvenanceFilter{"crm"}, R"(ProvenanceFilter { source: "crm" })"},
      {Limit{5, 0}, "Limit { limit: 5, offset: 0 }"},
      {Project{{"name", "age"}}, R"(Project { fields: ["name", "age"] })"},
      {Sort{{{"age", true}, {"name", false}}},
       R"(Sort { keys: [SortKey { field: "age", desc: true }, SortKey { field: "name", desc: false }] })"},
      {Aggregate{{"region"}, {{AggFunc::Count, std::nullopt}, {AggFunc::Sum, "amount"}}},
       R"(Aggregate { keys: ["region"], aggs: [AggCall { func: Count, field: None }, )"
       R"(AggCall { func: Sum, field: Some("amount") }] })"},
      {Join{"Customer", "customer_id", "id", JoinKind::Left},
       R"(Join { right_type: "Customer", on_left: "customer_id", on_right: "id", kind: Left })"},
      {Ingest{"/tmp/a.pdf"}, R"(Ingest { artifact_ref: "/tmp/a.pdf" })"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the operators whose text
  // differs.
  for (const auto& [op, want] : cases) EXPECT_EQ(debug(op), want);
}

TEST(Plan, DebugFormOfPlans) {
  LogicalPlan logical{{Limit{1, 2}}, std::nullopt, 1, StatementKind::Delete};
  EXPECT_EQ(debug(logical),
            "LogicalPlan { ops: [Limit { limit: 1, offset: 2 }], text: None, version: 1, kind: Delete }");
  // Only the text field changes between the two checks, so None must become a quoted Some(...)
  // while the rest of the line stays the same.
  logical.text = "MATCH T";
  EXPECT_EQ(debug(logical), "LogicalPlan { ops: [Limit { limit: 1, offset: 2 }], "
                            "text: Some(\"MATCH T\"), version: 1, kind: Delete }");
  // The physical form nests the operator's own debug text and adds its access method. The
  // journal_seq and version shown are the ones from_ops() fills in, as the caller passes operators
  // only.
  EXPECT_EQ(debug(PhysicalPlan::from_ops({Ingest{"p"}})),
            R"(PhysicalPlan { ops: [PhysicalOp { op: Ingest { artifact_ref: "p" }, access: Other }], )"
            "journal_seq: 0, version: 1 }");
  // The user is printed as principal here, whereas the Scan operator prints it as subject.
  EXPECT_EQ(debug(ScanSubject{"u", {}, std::nullopt}),
            R"(ScanSubject { principal: "u", roles: [], tenant: None })");
}

TEST(Plan, ValidateOps) {
  const Scan scan{"T", "u", {}, std::nullopt};
  const Traverse traverse{"", "r", 1};
  const Ingest ingest{"/p"};
  const TextSearch text{"q", std::nullopt, 10};
  const AnnSearch ann{{}, "q", std::nullopt, 10};
  const Fuse fuse{Rrf{60}};
  struct Case {
    std::vector<IrOp> ops;
    std::string error;  // empty: passes
  };
  // Rules shown by the table: the list is not empty, it opens with Scan, Traverse or Ingest, it
  // holds one Scan at most, and a Fuse has a search somewhere before it, so {scan, fuse, text}
  // fails. Filter, Limit, Sort and others need an earlier Scan; Project, Traverse and Ingest pass
  // without one. Positions count from zero: the second Scan of {scan, Filter, Project, scan} is at
  // 3. Filter and Scan errors give the bare name, the other position errors the full debug text.
  const std::vector<Case> cases = {
      {{}, "INVALID_QUERY: IR plan has no operators"},
      {{scan}, ""},
      {{traverse}, ""},
      {{ingest}, ""},
      {{Filter{}}, "INVALID_QUERY: first IR operator must be Scan, Traverse or Ingest"},
      {{Limit{1, 0}, scan}, "INVALID_QUERY: first IR operator must be Scan, Traverse or Ingest"},
      {{scan, fuse}, "INVALID_QUERY: Fuse requires at least one search operator"},
      {{scan, text, fuse}, ""},
      {{scan, ann, text, fuse, Filter{}, Limit{1, 0}}, ""},
      {{scan, fuse, text}, "INVALID_QUERY: Fuse requires at least one search operator"},
      {{scan, scan}, "INVALID_QUERY: Scan at position 1: only one Scan allowed"},
      {{scan, Filter{}, Project{}, scan}, "INVALID_QUERY: Scan at position 3: only one Scan allowed"},
      {{traverse, Filter{}}, "INVALID_QUERY: Filter at position 1: requires Scan"},
      {{traverse, Project{{"a"}}, traverse}, ""},
      {{ingest, traverse, Project{}, ingest}, ""},
      {{ingest, Limit{5, 0}},
       "INVALID_QUERY: Limit { limit: 5, offset: 0 } at position 1: requires Scan"},
      {{traverse, Project{}, Sort{{{"a", true}}}},
       R"(INVALID_QUERY: Sort { keys: [SortKey { field: "a", desc: true }] } at position 2: requires Scan)"},
      {{traverse, text},
       R"(INVALID_QUERY: TextSearch { query: "q", scoring: None, k: 10 } at position 1: requires Scan)"},
      {{ingest, Temporal{AsOf{3}}}, "INVALID_QUERY: Temporal { op: AsOf(3) } at position 1: requires Scan"},
      {{traverse, Join{"U", "a", "b", JoinKind::Inner}},
       R"(INVALID_QUERY: Join { right_type: "U", on_left: "a", on_right: "b", kind: Inner } at position 1: requires Scan)"},
      // Without a Scan no search can pass, so a Fuse fails on its own text.
      {{traverse, fuse}, "INVALID_QUERY: Fuse requires at least one search operator"},
      // The first failure wins.
      {{traverse, Filter{}, scan}, "INVALID_QUERY: Filter at position 1: requires Scan"},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the printed operators identify the failing one in the message.
    std::string ops;
    for (const IrOp& op : c.ops) ops += debug(op) + "; ";
    const auto r = validate_ops(c.ops);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is exactly when r
      // holds an error to read.
      EXPECT_TRUE(r.has_value()) << ops << "\n  -> " << r.error().to_string();
    } else {
      // ASSERT leaves the test here, because the lines below read r.error(), which exists only if
      // validation failed.
      ASSERT_FALSE(r.has_value()) << ops;
      EXPECT_EQ(r.error().code(), model::ErrorCode::InvalidQuery);
      EXPECT_EQ(r.error().to_string(), c.error) << ops;
    }
  }
}

TEST(Plan, FromOpsGivesEachOperatorItsAccessMethod) {
  // from_ops() does not reject an empty list as validate_ops() does; it returns a plan with no
  // operators and the default counters.
  const PhysicalPlan empty = PhysicalPlan::from_ops({});
  EXPECT_TRUE(empty.ops.empty());
  EXPECT_EQ(empty.journal_seq, 0u);
  EXPECT_EQ(empty.version, 1u);

  // One of each operator, in variant order, so index i is also the operator's number in IrOp.
  const std::vector<IrOp> ops = {
      Scan{"T", "u", {}, std::nullopt}, Filter{}, Traverse{}, AnnSearch{}, TextSearch{},
      Fuse{}, Temporal{}, EpistemicFilter{}, ProvenanceFilter{}, Limit{}, Project{}, Sort{},
      Aggregate{}, Join{}, Ingest{}};
  using A = AccessMethod;
  // Runs parallel to ops: indexes 0, 3, 4 and 13 have a method of their own and the others get
  // Other. IndexProbe is expected for none of them.
  const std::vector<A> want = {A::Scan,  A::Other, A::Other, A::Ann,   A::Text,
                               A::Other, A::Other, A::Other, A::Other, A::Other,
                               A::Other, A::Other, A::Other, A::Join,  A::Other};
  const PhysicalPlan plan = PhysicalPlan::from_ops(ops);
  // The sizes must agree before the loop indexes both lists, hence ASSERT.
  ASSERT_EQ(plan.ops.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Operators are carried over unchanged and in order. Since ops is const, it is still intact
    // for this comparison after the call.
    EXPECT_EQ(plan.ops[i].op, ops[i]) << i;
    EXPECT_EQ(plan.ops[i].access, want[i]) << debug(ops[i]);
  }
  EXPECT_EQ(plan.journal_seq, 0u);
  EXPECT_EQ(plan.version, 1u);
}

}  // namespace
}  // namespace zelkor::query::ir
