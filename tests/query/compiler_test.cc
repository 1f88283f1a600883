/*
 * Compiles query statements and compares the resulting logical plans, operator by operator,
 * through their debug strings, along with each plan's display text, kind and version. The table
 * tests go through compile_with_subject, so one call covers parsing, the security type check and
 * the lowering to operators. Later tests give hand-built input straight to validate_plan, scan_op
 * and flatten_predicates. Refusals are compared as whole rendered messages, which makes code,
 * wording and position part of the contract. No plan is executed here.
 */
#include "query/compiler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zelkor::query {
namespace {

using ir::StatementKind;

// Expected debug form of the Scan that opens the plans in the tables, except those of INGEST. The
// subject is fixed to query-user and must stay equal to the principal that expect_compiles passes
// in, or every row that starts with a Scan fails.
std::string scan(std::string_view type) {
  return "Scan { type_name: \"" + std::string(type) +
         "\", subject: \"query-user\", roles: [], tenant: None }";
}

// Keeps plan order, so comparing the vectors checks the order and number of operators as well as
// their contents, and a mismatch prints readable text.
std::vector<std::string> debug_ops(const ir::LogicalPlan& plan) {
  std::vector<std::string> out;
  for (const ir::IrOp& op : plan.ops) out.push_back(ir::debug(op));
  return out;
}

// One statement that must compile, with what its plan must hold. The kind comes last and has a
// default, so MATCH rows can leave it out while INGEST, CREATE, UPDATE and DELETE rows must name
// theirs.
struct Case {
  std::string statement;
  std::vector<std::string> ops;  // debug forms
  std::string text;
  StatementKind kind = StatementKind::Match;
};

void expect_compiles(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto plan = compile_with_subject(c.statement, "query-user");
    // Ends the table at the first refused statement, because the lines below dereference the plan.
    // The EXPECT checks let the loop go on, so one run can report several mismatching rows. The
    // error is read only when the assertion fails, which is when there is one.
    ASSERT_TRUE(plan.has_value()) << c.statement << "\n  -> " << plan.error();
    EXPECT_EQ(debug_ops(*plan), c.ops) << c.statement;
    EXPECT_EQ(plan->text, c.text) << c.statement;
    EXPECT_EQ(plan->kind, c.kind) << c.statement;
    // The version does not depend on the statement, so it is checked here and is not a column of
    // the table.
    EXPECT_EQ(plan->version, 1u);
  }
}

// The k of 10 does not come from the statement, and LIMIT does not change it: the row with LIMIT 3
// still expects k: 10 here and a separate Limit operator.
const std::string kSearch = R"(TextSearch { query: "q", scoring: None, k: 10 })";
// The keyword BM25 reaches the plan in lower case.
const std::string kBm25Search = R"(TextSearch { query: "q", scoring: Some("bm25"), k: 10 })";
// The vector is empty because the plan carries the text to embed, not an embedding. No statement
// in the tables names a model, hence None.
const std::string kAnn =
    R"(AnnSearch { vector: [], query_text: Some("q"), embedding_model: None, k: 10 })";
// Expected only where both an AnnSearch and a TextSearch precede it. When EPISTEMIC drops the
// AnnSearch, the Fuse goes with it and the TextSearch stays alone.
const std::string kRrf = "Fuse { mode: Rrf { k0: 60 } }";
// Added to the text by a temporal or EPISTEMIC clause, with or without SIMILAR TO; SOURCE, JOIN or
// WHERE alone do not add it. The text is no proof of what the plan holds: with AS_OF 5 the suffix
// appears although AnnSearch and Fuse are still among the operators.
const std::string kRelational = " — strategy: relational (vector search skipped)";

// The row with the most clauses shows the fixed order: Scan, Temporal, EpistemicFilter,
// ProvenanceFilter, Filter, Join, Aggregate, Traverse, Sort, Limit. Searches come after Filter and
// before Traverse, and Project comes after Traverse. Several WHERE clauses merge into a single
// Filter with the predicates in statement order. RETURN * and RETURN EXPLAIN add no Project.
TEST(Compiler, StatementsToOperators) {
  // Defaults show up as plain values: no OFFSET gives 0, no DEPTH gives 1, no sort direction gives
  // desc: false. INGEST keeps only its path, and its EXTRACT, BUILD and COMMIT clauses leave no
  // operator. CREATE, UPDATE and DELETE lower to a lone Scan; their assignments appear in neither
  // the operators nor the text, and the koid of UPDATE and DELETE appears only in the text. Its
  // form is not checked at this stage, so "not a koid" compiles.
  expect_compiles({
      {"MATCH Person RETURN *", {scan("Person")}, "MATCH Person"},
      {"MATCH Person RETURN EXPLAIN", {scan("Person")}, "MATCH Person"},
      {"MATCH Person WHERE age > 30 AND name == \"Ann\" WHERE w <= 30.5 RETURN *",
       {scan("Person"),
        R"(Filter { predicates: [Predicate { property: "age", op: Gt, value: Int(30) }, )"
        R"(Predicate { property: "name", op: Eq, value: Text("Ann") }, )"
        R"(Predicate { property: "w", op: Lte, value: Float(30.5) }] })"},
       "MATCH Person"},
      // The operators follow a fixed order, whatever the order of the clauses.
      {"MATCH Doc TRAVERSE cites SIMILAR TO \"q\" WHERE a == 1 RETURN x",
       {scan("Doc"),
        R"(Filter { predicates: [Predicate { property: "a", op: Eq, value: Int(1) }] })", kSearch,
        R"(Traverse { start_koid: "", rel_type: Some("cites"), depth: 1 })",
        R"(Project { fields: ["x"] })"},
       "MATCH Doc"},
      {"MATCH T LIMIT 5 OFFSET 2 ORDER BY a DESC GROUP BY a, COUNT(*) LEFT JOIN U ON x == y "
       "SOURCE \"crm\" TRAVERSE r DEPTH 3 EPISTEMIC verified, inferred WHERE b != null "
       "AS_OF 1000 RETURN *",
       {scan("T"), "Temporal { op: AsOf(1000) }",
        R"(EpistemicFilter { allowed: ["verified", "inferred"] })",
        R"(ProvenanceFilter { source: "crm" })",
        R"(Filter { predicates: [Predicate { property: "b", op: Neq, value: Null }] })",
        R"(Join { right_type: "U", on_left: "x", on_right: "y", kind: Left })",
        R"(Aggregate { keys: ["a"], aggs: [AggCall { func: Count, field: None }] })",
        R"(Traverse { start_koid: "", rel_type: Some("r"), depth: 3 })",
        R"(Sort { keys: [SortKey { field: "a", desc: true }] })", "Limit { limit: 5, offset: 2 }"},
       "MATCH T" + kRelational},
      {"MATCH S JOIN C ON a == b GROUP BY SUM(v), MAX(w) RETURN *",
       {scan("S"), R"(Join { right_type: "C", on_left: "a", on_right: "b", kind: Inner })",
        R"(Aggregate { keys: [], aggs: [AggCall { func: Sum, field: Some("v") }, )"
        R"(AggCall { func: Max, field: Some("w") }] })"},
       "MATCH S"},
      {"MATCH T SOURCE \"x\" WHERE f == false RETURN *",
       {scan("T"), R"(ProvenanceFilter { source: "x" })",
        R"(Filter { predicates: [Predicate { property: "f", op: Eq, value: Bool(false) }] })"},
       "MATCH T"},
      // SIMILAR TO and its options.
      {"MATCH Doc SIMILAR TO \"q\" RETURN *", {scan("Doc"), kSearch}, "MATCH Doc"},
      {"MATCH Doc SIMILAR TO \"q\" SCORE BM25 RETURN *", {scan("Doc"), kBm25Search}, "MATCH Doc"},
      {"MATCH Doc SIMILAR TO \"q\" USING EMBEDDING RETURN *",
       {scan("Doc"), kAnn, kSearch, kRrf},
       "MATCH Doc"},
      {"MATCH Doc SIMILAR TO \"q\" USING EMBEDDING SCORE BM25 LIMIT 3 RETURN *",
       {scan("Doc"), kAnn, kBm25Search, kRrf, "Limit { limit: 3, offset: 0 }"},
       "MATCH Doc"},
      // A temporal clause keeps the vector search and its fusion (which
      // rank without the kernel); EPISTEMIC drops them.
      {"MATCH Doc SIMILAR TO \"q\" USING EMBEDDING AS_OF 5 RETURN *",
       {scan("Doc"), "Temporal { op: AsOf(5) }", kAnn, kSearch, kRrf},
       "MATCH Doc" + kRelational},
      {"MATCH Doc EPISTEMIC verified SIMILAR TO \"q\" USING EMBEDDING SCORE BM25 RETURN *",
       {scan("Doc"), R"(EpistemicFilter { allowed: ["verified"] })", kBm25Search},
       "MATCH Doc" + kRelational},
      // The later SIMILAR clause replaces the earlier one, flags included.
      {"MATCH Doc SIMILAR TO \"a\" USING EMBEDDING SIMILAR TO \"q\" RETURN *",
       {scan("Doc"), kSearch},
       "MATCH Doc"},
      // Temporal clauses switch the text even without SIMILAR TO.
      {"MATCH T HISTORICAL RETURN *", {scan("T"), "Temporal { op: Historical }"},
       "MATCH T" + kRelational},
      {"MATCH T BETWEEN 5 AND 6 RETURN *", {scan("T"), "Temporal { op: Between { from: 5, to: 6 } }"},
       "MATCH T" + kRelational},
      // SIMILAR TO with a RETURN list compiles; running it fails, reported.
      {"MATCH Doc SIMILAR TO \"q\" RETURN a",
       {scan("Doc"), kSearch, R"(Project { fields: ["a"] })"},
       "MATCH Doc"},
      // A field named twice is projected once.
      {"MATCH Doc RETURN a, b, a", {scan("Doc"), R"(Project { fields: ["a", "b"] })"}, "MATCH Doc"},
      {"MATCH Doc ORDER BY c RETURN a, a",
       {scan("Doc"), R"(Project { fields: ["a", "c"] })", R"(Sort { keys: [SortKey { field: "c", desc: false }] })",
        R"(Project { fields: ["a"] })"},
       "MATCH Doc"},
      // TRAVERSE without DEPTH and with DEPTH 1 are the same operator.
      {"MATCH P TRAVERSE knows RETURN *",
       {scan("P"), R"(Traverse { start_koid: "", rel_type: Some("knows"), depth: 1 })"},
       "MATCH P"},
      {"MATCH P TRAVERSE knows DEPTH 1 RETURN *",
       {scan("P"), R"(Traverse { start_koid: "", rel_type: Some("knows"), depth: 1 })"},
       "MATCH P"},
      {"MATCH P LIMIT 5 RETURN *", {scan("P"), "Limit { limit: 5, offset: 0 }"}, "MATCH P"},
      // Security types are refused only by MATCH and JOIN, byte-exact.
      {"MATCH Zelkor:Role RETURN *", {scan("Zelkor:Role")}, "MATCH Zelkor:Role"},
      // The other statements.
      {"INGEST \"/tmp/a.pdf\" EXTRACT TABLES EXTRACT ENTITIES BUILD RELATIONSHIPS COMMIT",
       {R"(Ingest { artifact_ref: "/tmp/a.pdf" })"},
       "INGEST /tmp/a.pdf",
       StatementKind::Ingest},
      {"INGEST \"x y\"", {R"(Ingest { artifact_ref: "x y" })"}, "INGEST x y", StatementKind::Ingest},
      {"CREATE zelkor:role", {scan("zelkor:role")}, "CREATE zelkor:role", StatementKind::Create},
      {"CREATE Person age == 41, nickname == null", {scan("Person")}, "CREATE Person",
       StatementKind::Create},
      {"UPDATE Person \"00112233445566778899aabbccddeeff\" name == \"Ann\"",
       {scan("Person")},
       "UPDATE Person 00112233445566778899aabbccddeeff",
       StatementKind::Update},
      {"DELETE zelkor:policy \"not a koid\"", {scan("zelkor:policy")},
       "DELETE zelkor:policy not a koid", StatementKind::Delete},
  });
}

// A Sort key that RETURN does not list is carried past the first Project
// and dropped after the Sort; otherwise the Project would remove it and tie
// every row.
TEST(Compiler, OrderByKeysMissingFromReturnAreCarriedThroughTheSort) {
  // The first Project holds the RETURN fields followed by the missing keys, and the second
  // restores the RETURN list. With ORDER BY b, name, a DESC, b DESC and RETURN name, the first is
  // name, b, a: name is listed already and the second b is a repeat, yet the Sort keeps all four
  // keys. Limit comes after the Sort, so it cuts rows that are already ordered. An aggregate can
  // be a sort key too, with COUNT(*) going by the field name count.
  expect_compiles({
      {"MATCH T ORDER BY age RETURN name",
       {scan("T"), R"(Project { fields: ["name", "age"] })",
        R"(Sort { keys: [SortKey { field: "age", desc: false }] })",
        R"(Project { fields: ["name"] })"},
       "MATCH T"},
      {"MATCH T GROUP BY city, COUNT(*) ORDER BY count RETURN city",
       {scan("T"), R"(Aggregate { keys: ["city"], aggs: [AggCall { func: Count, field: None }] })",
        R"(Project { fields: ["city", "count"] })",
        R"(Sort { keys: [SortKey { field: "count", desc: false }] })",
        R"(Project { fields: ["city"] })"},
       "MATCH T"},
      {"MATCH T TRAVERSE knows LIMIT 3 ORDER BY age DESC RETURN name",
       {scan("T"), R"(Traverse { start_koid: "", rel_type: Some("knows"), depth: 1 })",
        R"(Project { fields: ["name", "age"] })",
        R"(Sort { keys: [SortKey { field: "age", desc: true }] })",
        R"(Project { fields: ["name"] })", "Limit { limit: 3, offset: 0 }"},
       "MATCH T"},
      // Each missing key once, in ORDER BY order; listed keys are not repeated.
      {"MATCH T ORDER BY b, name, a DESC, b DESC RETURN name",
       {scan("T"), R"(Project { fields: ["name", "b", "a"] })",
        R"(Sort { keys: [SortKey { field: "b", desc: false }, SortKey { field: "name", desc: false }, )"
        R"(SortKey { field: "a", desc: true }, SortKey { field: "b", desc: true }] })",
        R"(Project { fields: ["name"] })"},
       "MATCH T"},
      // Every key listed: Project, Sort, Limit as before.
      {"MATCH T ORDER BY name RETURN name, age",
       {scan("T"), R"(Project { fields: ["name", "age"] })",
        R"(Sort { keys: [SortKey { field: "name", desc: false }] })"},
       "MATCH T"},
      {"MATCH T ORDER BY age LIMIT 2 RETURN name, age",
       {scan("T"), R"(Project { fields: ["name", "age"] })",
        R"(Sort { keys: [SortKey { field: "age", desc: false }] })",
        "Limit { limit: 2, offset: 0 }"},
       "MATCH T"},
      // Without a field list nothing is projected away.
      {"MATCH T ORDER BY age RETURN *",
       {scan("T"), R"(Sort { keys: [SortKey { field: "age", desc: false }] })"},
       "MATCH T"},
  });
}

// Each statement is paired with its exact error, or with a marker if it must compile. DEPTH 0
// passes when another TRAVERSE follows, so the depth check cannot be made clause by clause during
// parsing: it has to look at what is left after the whole statement is read.
TEST(Compiler, Refusals) {
  // Columns count from 1. For the lone MATCH, five characters long, the end of input is column 6;
  // in the OR statement 21 characters come before OR, which puts it at column 22.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MATCH T TRAVERSE r DEPTH 0 RETURN *", "ZELKOR1034: TRAVERSE DEPTH must be >= 1"},
      {"MATCH T TRAVERSE r DEPTH 0 TRAVERSE r RETURN *", "<compiles>"},
      {"MATCH zelkor:role RETURN *",
       "ZELKOR1035: security type 'zelkor:role' cannot be queried via MATCH"},
      {"MATCH zelkor:policy WHERE a == 1 RETURN *",
       "ZELKOR1035: security type 'zelkor:policy' cannot be queried via MATCH"},
      {"MATCH Person JOIN zelkor:policy ON a == b RETURN *",
       "ZELKOR1035: security type 'zelkor:policy' cannot be queried via JOIN"},
      {"MATCH Person LEFT JOIN zelkor:role ON a == b RETURN *",
       "ZELKOR1035: security type 'zelkor:role' cannot be queried via JOIN"},
      // The MATCH type is checked first, and both before the lowering.
      {"MATCH zelkor:policy JOIN zelkor:role ON a == b RETURN *",
       "ZELKOR1035: security type 'zelkor:policy' cannot be queried via MATCH"},
      {"MATCH zelkor:role TRAVERSE r DEPTH 0 RETURN *",
       "ZELKOR1035: security type 'zelkor:role' cannot be queried via MATCH"},
      // Syntax errors come back rendered, unchanged.
      {"MATCH", "ZELKOR1011: expected entity name, got end of input at line 1, column 6."},
      {"MATCH T WHERE a == 1 OR b == 2 RETURN *",
       "ZELKOR1016: OR is not supported at line 1, column 22. Hint: write each alternative as a "
       "separate statement"},
  };
  for (const auto& [statement, want] : cases) {
    const auto plan = compile_with_subject(statement, "query-user");
    // Success becomes the marker text, so a statement that compiles unexpectedly shows up as a
    // plain mismatch and no error is read from a plan that has none.
    EXPECT_EQ(plan ? std::string("<compiles>") : plan.error(), want) << statement;
  }
}

// The plans are built by hand and passed to validate_plan directly. The inner INVALID_QUERY
// message is kept whole behind the ZELKOR1014 prefix. One plan object serves all the checks, so
// operators and kind carry over from one to the next unless they are set again.
TEST(Compiler, ValidationFailureIsAConflictingClausesRefusal) {
  ir::LogicalPlan plan;
  // A Scan does not count as a search, so the Fuse has nothing to combine.
  plan.ops = {ir::Scan{"T", "u", {}, std::nullopt}, ir::Fuse{ir::Rrf{60}}};
  EXPECT_EQ(validate_plan(plan).error(),
            "ZELKOR1014: conflicting clauses — INVALID_QUERY: Fuse requires at least one search "
            "operator");
  // Positions count from 0, so the Limit after the Ingest is at position 1. An Ingest does not
  // stand in for the Scan that Limit needs.
  plan.ops = {ir::Ingest{"/p"}, ir::Limit{5, 0}};
  plan.kind = StatementKind::Ingest;
  EXPECT_EQ(validate_plan(plan).error(),
            "ZELKOR1014: conflicting clauses — INVALID_QUERY: Limit { limit: 5, offset: 0 } at "
            "position 1: requires Scan");
  // The operator list stays empty to the end of the test. The last two checks therefore differ
  // only in kind: an empty plan is refused for Match and accepted for Delete.
  plan.ops.clear();
  plan.kind = StatementKind::Match;
  EXPECT_EQ(validate_plan(plan).error(),
            "ZELKOR1014: conflicting clauses — INVALID_QUERY: IR plan has no operators");
  // CREATE, UPDATE and DELETE plans are not validated.
  plan.kind = StatementKind::Delete;
  EXPECT_TRUE(validate_plan(plan).has_value());
}

TEST(Compiler, ScanCarriesThePrincipalWithoutRolesOrTenant) {
  const auto plan = compile_with_subject("MATCH T RETURN *", "alice");
  ASSERT_TRUE(plan.has_value());
  // Only the name is given to compile_with_subject, so the roles are empty and the tenant is
  // absent.
  EXPECT_EQ(plan->ops, (std::vector<ir::IrOp>{ir::Scan{"T", "alice", {}, std::nullopt}}));

  // A full ScanSubject goes through scan_op instead, which must carry name, roles and tenant into
  // the Scan unchanged.
  const ir::ScanSubject subject{"bob", {"admin", "ops"}, "acme"};
  EXPECT_EQ(scan_op("U", subject), ir::IrOp(ir::Scan{"U", "bob", {"admin", "ops"}, "acme"}));
}

TEST(Compiler, FlattenPredicatesTurnsIntegralNumbersInRangeIntoInt) {
  // Exactly 2^63, one more than INT64_MAX. INT64_MAX itself has no double form and rounds up to
  // this value, so an upper bound has to be tested as strictly below 2^63.
  const double kTwoPow63 = std::ldexp(1.0, 63);
  // Integral doubles from -2^63 up to, but not including, 2^63 become Int. Just below 2^63 doubles
  // are 1024 apart, so the largest that fits is 9223372036854775808 - 1024 = 9223372036854774784.
  // The next double below -2^63 is out of range and stays a Float, as do fractions and infinity.
  // Negative zero becomes a plain 0 and loses its sign.
  const std::vector<std::pair<double, model::Value>> numbers = {
      {30, model::Value::integer(30)},
      {0, model::Value::integer(0)},
      {-0.0, model::Value::integer(0)},
      {-kTwoPow63, model::Value::integer(INT64_MIN)},
      {std::nextafter(kTwoPow63, 0.0), model::Value::integer(9223372036854774784)},
      {30.5, model::Value::floating(30.5)},
      {kTwoPow63, model::Value::floating(kTwoPow63)},
      {std::nextafter(-kTwoPow63, -1e300), model::Value::floating(std::nextafter(-kTwoPow63, -1e300))},
      {1e300, model::Value::floating(1e300)},
      {INFINITY, model::Value::floating(INFINITY)},
  };
  for (const auto& [number, want] : numbers) {
    const auto got = flatten_predicates({{ast::PredOp::Gt, "n", number}});
    ASSERT_EQ(got.size(), 1u);
    // The debug form names the kind, as in Int(30) and Float(30.5), so this checks the kind as
    // well as the number.
    EXPECT_EQ(got[0].value.debug(), want.debug()) << number;
    EXPECT_EQ(got[0].property, "n");
    EXPECT_EQ(got[0].op, ir::PredOp::Gt);
  }
  // NaN is not equal even to itself, so only the kind can be checked. It must not reach a
  // conversion to an integer, which is undefined for NaN in C++.
  const auto nan = flatten_predicates({{ast::PredOp::Eq, "n", NAN}});
  EXPECT_EQ(nan[0].value.kind(), model::ValueKind::Float);

  // Values that are not numbers keep their kind, and the predicates keep their order. Ordering
  // operators on a boolean or a null are passed on, not refused.
  const auto others = flatten_predicates({{ast::PredOp::Neq, "s", std::string("x")},
                                          {ast::PredOp::Lt, "b", true},
                                          {ast::PredOp::Lte, "z", ast::Null{}}});
  EXPECT_EQ(others, (std::vector<ir::Predicate>{{"s", ir::PredOp::Neq, model::Value::text("x")},
                                                {"b", ir::PredOp::Lt, model::Value::boolean(true)},
                                                {"z", ir::PredOp::Lte, model::Value::null()}}));
}

// Compiled statements carry a digits-only literal's exact value into the
// Filter; one beyond int64 is a Float.
TEST(Compiler, DigitsOnlyLiteralsBecomeExactInts) {
  // The first literal is 2^53 + 1, the smallest positive integer a double cannot hold; by way of a
  // double it would come back as 9007199254740992. INT64_MAX is the last value that stays an Int,
  // and one more gives the Float 2^63. Twenty nines round to 1e20.
  const std::vector<std::pair<std::string, model::Value>> literals = {
      {"9007199254740993", model::Value::integer(9007199254740993)},
      {"1234567890123456789", model::Value::integer(1234567890123456789)},
      {"9223372036854775807", model::Value::integer(INT64_MAX)},
      {"9223372036854775808", model::Value::floating(9223372036854775808.0)},
      {"99999999999999999999", model::Value::floating(1e20)},
  };
  for (const auto& [literal, want] : literals) {
    const auto plan = compile_with_subject("MATCH T WHERE id >= " + literal + " RETURN *", "u");
    ASSERT_TRUE(plan.has_value()) << literal;
    // Expects exactly Scan and Filter, since RETURN * adds nothing, and guards the index 1 used
    // below.
    ASSERT_EQ(plan->ops.size(), 2u) << literal;
    const auto& filter = std::get<ir::Filter>(plan->ops[1]);
    ASSERT_EQ(filter.predicates.size(), 1u);
    EXPECT_EQ(filter.predicates[0].value.debug(), want.debug()) << literal;
  }
  // A digits-only literal has no minus sign, so the lower end of the range is built as an
  // ast::Number directly.
  const auto exact = flatten_predicates({{ast::PredOp::Eq, "id", ast::Number::integer(INT64_MIN)}});
  EXPECT_EQ(exact[0].value, model::Value::integer(INT64_MIN));
}

}  // namespace
}  // namespace zelkor::query
