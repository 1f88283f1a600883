/*
 * Checks the planner's rewrites by comparing whole operator lists by value: neighbouring Filters
 * merge, and a Scan equal to the one directly before it is dropped. Hand-built plans go through
 * Planner::optimize() first, then compiled statements, which must come back unchanged. The last
 * test calls the Scan step alone on a bare list.
 */
#include "query/planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/compiler.h"

namespace zelkor::query {
namespace {

using namespace ir;

// Builds a Filter with the single predicate property == 1. Only the name varies, which makes the
// predicate order visible after a merge.
Filter filter(std::string property) {
  return Filter{{{std::move(property), PredOp::Eq, model::Value::integer(1)}}};
}

// The subject is always "u", so a case that needs another subject spells out its Scan by hand.
Scan scan_node(std::string type, std::vector<std::string> roles = {},
          std::optional<std::string> tenant = std::nullopt) {
  return Scan{std::move(type), "u", std::move(roles), std::move(tenant)};
}

TEST(Planner, Rules) {
  const TextSearch search{"q", std::nullopt, 10};
  struct Case {
    std::vector<IrOp> in;
    std::vector<IrOp> out;
  };
  // Unchanged rows mark the limits of the rules: Scans whose roles differ only in order count as
  // different, and so do those with different tenants. An empty Filter adds no predicates when
  // merged, so Filter{} followed by a leaves just a.
  const std::vector<Case> cases = {
      {{}, {}},
      // Runs of adjacent Filters collapse into one, predicates in order.
      {{filter("a"), filter("b"), filter("c")},
       {Filter{{filter("a").predicates[0], filter("b").predicates[0], filter("c").predicates[0]}}}},
      {{scan_node("T"), filter("a"), Limit{1, 0}, filter("b"), filter("c")},
       {scan_node("T"), filter("a"), Limit{1, 0}, Filter{{filter("b").predicates[0], filter("c").predicates[0]}}}},
      {{filter("a"), Limit{1, 0}, filter("b")}, {filter("a"), Limit{1, 0}, filter("b")}},
      {{Filter{}, filter("a")}, {filter("a")}},
      // A Scan that directly repeats the one before it goes.
      {{scan_node("T"), scan_node("T")}, {scan_node("T")}},
      {{scan_node("T"), scan_node("T"), scan_node("T")}, {scan_node("T")}},
      {{scan_node("T"), scan_node("U")}, {scan_node("T"), scan_node("U")}},
      {{scan_node("T"), filter("a"), scan_node("T")}, {scan_node("T"), filter("a"), scan_node("T")}},
      {{scan_node("T", {"a", "b"}), scan_node("T", {"b", "a"})},
       {scan_node("T", {"a", "b"}), scan_node("T", {"b", "a"})}},
      {{scan_node("T", {"a"}, "x"), scan_node("T", {"a"}, "x")}, {scan_node("T", {"a"}, "x")}},
      {{scan_node("T"), scan_node("T", {}, "x")}, {scan_node("T"), scan_node("T", {}, "x")}},
      {{scan_node("T"), Scan{"T", "v", {}, std::nullopt}}, {scan_node("T"), Scan{"T", "v", {}, std::nullopt}}},
      // Merging runs before the Scan rule: the Filters between stay one.
      {{scan_node("T"), filter("a"), filter("b"), scan_node("T")},
       {scan_node("T"), Filter{{filter("a").predicates[0], filter("b").predicates[0]}}, scan_node("T")}},
      // A Filter in front of a search stays in front of it.
      {{scan_node("T"), filter("a"), search}, {scan_node("T"), filter("a"), search}},
  };
  for (const Case& c : cases) {
    LogicalPlan plan{c.in, "MATCH T", 1, StatementKind::Match};
    // Copied before the call, as there would be nothing to compare the input with afterwards.
    const LogicalPlan before = plan;
    const LogicalPlan got = Planner::optimize(plan);
    EXPECT_EQ(got.ops, c.out) << debug(plan);
    EXPECT_EQ(plan, before) << "the input plan is left as it was";
  }
}

TEST(Planner, CopiesTextAndKindWithVersionOne) {
  // Version 7 goes in so that copying it would show: the result must say 1.
  const LogicalPlan none{{}, std::nullopt, 7, StatementKind::Match};
  const LogicalPlan got = Planner::optimize(none);
  EXPECT_TRUE(got.ops.empty());
  EXPECT_EQ(got.text, std::nullopt);
  EXPECT_EQ(got.version, 1u);

  for (const char* statement :
       {"CREATE zelkor:role", "UPDATE P \"k\" a == 1", "DELETE P \"k\"", "INGEST \"f\"",
        "MATCH T WHERE a == 1 SIMILAR TO \"q\" USING EMBEDDING RETURN *"}) {
    const auto plan = compile_with_subject(statement, "query-user");
    // The next check dereferences plan, so a statement that fails to compile has to end the test
    // here.
    ASSERT_TRUE(plan.has_value()) << statement;
    // Compiled plans hold no adjacent Filters and one Scan: nothing changes.
    EXPECT_EQ(Planner::optimize(*plan), *plan) << statement;
  }
}

TEST(Planner, DedupScansWorksInPlace) {
  // The Scans at indexes 1 and 4 go. The one at index 3 equals the first but stays, because the
  // Limit stands between them.
  std::vector<IrOp> ops = {scan_node("T"), scan_node("T"), Limit{1, 0}, scan_node("T"), scan_node("T")};
  Planner::dedup_scans(ops);
  EXPECT_EQ(ops, (std::vector<IrOp>{scan_node("T"), Limit{1, 0}, scan_node("T")}));
}

}  // namespace
}  // namespace zelkor::query
