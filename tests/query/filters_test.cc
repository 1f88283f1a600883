// Temporal, EpistemicFilter and ProvenanceFilter against a kernel, and
// Traverse over relationship rows.

#include "query/query_fixture.h"

namespace zelkor::query::testing {
namespace {

using TemporalOps = QueryFixture;

// Three objects exist at t1, and by t2 one is updated, one forgotten and one given another type.
// The clock steps keep the three moments apart. At t2 only the updated object is still a live Doc,
// yet AsOf t1 must bring back all three, so the type and the deletion are judged at the asked time
// and not by the current state.
TEST_F(TemporalOps, AsOfSeesObjectsAsTheyStoodForgottenAndRetypedIncluded) {
  const std::uint64_t t0 = clock_->millis();
  clock_->advance(5);
  const KOID kept = put("Doc", {{"v", Value::integer(1)}});
  const KOID forgotten = put("Doc", {{"v", Value::integer(2)}});
  const KOID retyped = put("Doc", {{"v", Value::integer(3)}});
  const std::uint64_t t1 = clock_->millis();
  clock_->advance(5);
  change(kept, "Doc", {{"v", Value::integer(10)}});
  forget(forgotten);
  change(retyped, "Other", {{"v", Value::integer(30)}});
  const std::uint64_t t2 = clock_->millis();

  struct Case {
    const char* name;
    std::uint64_t at;
    std::vector<KOID> want;
  };
  for (const Case& c : {Case{"before the first version", t0, {}},
                        Case{"as they stood", t1, {kept, forgotten, retyped}},
                        Case{"after the forget and the retype", t2, {kept}}}) {
    auto rows = run({scan_of("Doc"), ir::Temporal{ir::AsOf{c.at}}});
    auto got = koids(rows);
    // Both sides are sorted because this case is about which objects are listed, not about their
    // order.
    std::ranges::sort(got);
    auto want = c.want;
    std::ranges::sort(want);
    EXPECT_EQ(got, want) << c.name;
  }
  // The version at t1 is the old one.
  auto rows = run({scan_of("Doc"), ir::Temporal{ir::AsOf{t1}}, ir::Filter{{{"v", ir::PredOp::Eq, Value::integer(1)}}}});
  // Filter runs on the version that Temporal produced, where v is 1, and not on the current one,
  // where v is 10.
  EXPECT_EQ(koids(rows), std::vector<KOID>{kept});
}

// Historical gives one row per version, not per object. The object written twice and then
// forgotten yields two rows, the older first, and the forgetting adds no row of its own.
TEST_F(TemporalOps, HistoricalListsForgottenObjectsAndLeavesRefusedVersionsOut) {
  const KOID a = put("Doc", {{"v", Value::integer(1)}});
  change(a, "Doc", {{"v", Value::integer(2)}});
  forget(a);
  // bob's object: alice may not read it, which neither fails the query
  // nor shows its versions.
  auto req = request("Doc", {{"v", Value::integer(9)}}, "bob");
  commit(std::move(req));
  auto rows = run({scan_of("Doc"), ir::Temporal{ir::Historical{}}});
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto& objects = std::get<Objects>(*rows);
  // A visible version of bob's object would make this three. The assertion also guards the two
  // indexed reads below.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].properties.at("v"), Value::integer(1));
  EXPECT_EQ(objects[1].properties.at("v"), Value::integer(2));
  // AsOf over the same type is not failed by bob's object either.
  rows = run({scan_of("Doc"), ir::Temporal{ir::AsOf{clock_->millis()}}});
  // The first object is forgotten by now and bob's is unreadable, so nothing is left.
  EXPECT_EQ(koids(rows), std::vector<KOID>{});
}

TEST_F(TemporalOps, AsOfInBothStatementForms) {
  // The object lives from 00:00:00 to 00:00:10 on this day. The string for 00:00:05 names no zone
  // and falls into that window only when read as UTC; the bare date of the day before lies ahead
  // of the first version.
  clock_->set(1'700'006'400'000);  // 2023-11-15T00:00:00Z
  const KOID a = put("Doc", {{"v", Value::integer(1)}});
  const std::uint64_t t = clock_->millis();
  clock_->advance(10'000);
  forget(a);
  EXPECT_EQ(koids(query(fmt::format("MATCH Doc AS_OF {} RETURN *", t))), std::vector<KOID>{a});
  EXPECT_EQ(koids(query("MATCH Doc AS_OF \"2023-11-15T00:00:05\" RETURN *")), std::vector<KOID>{a});
  EXPECT_EQ(koids(query("MATCH Doc AS_OF \"2023-11-14\" RETURN *")), std::vector<KOID>{});
  // Without a temporal clause the current state counts, and there the object is forgotten.
  EXPECT_EQ(koids(query("MATCH Doc RETURN *")), std::vector<KOID>{});
}

TEST_F(TemporalOps, BetweenAtItsBoundaries) {
  // Stores the validity bounds as extension properties. A bound that is not given is left out
  // altogether, so that side has no limit.
  auto bounded = [&](std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
    model::PropertyMap ext;
    if (from) ext["valid_from"] = Value::integer(*from);
    if (to) ext["valid_to"] = Value::integer(*to);
    return put("Doc", {}, std::move(ext));
  };
  const KOID starts_at_to = bounded(200, std::nullopt);
  const KOID ends_at_from = bounded(std::nullopt, 100);
  const KOID inside = bounded(150, 160);
  const KOID open = bounded(std::nullopt, std::nullopt);
  const KOID negative = bounded(-5, -1);
  (void)starts_at_to;
  (void)ends_at_from;
  // Touching the window is not enough: valid_from 200 is not before the end, and valid_to 100 is
  // not after the start, so both objects drop out. The object with -5 and -1 is listed, so a
  // negative valid_to does not count as an end before 100. The result is not sorted, so creation
  // order is checked too.
  auto rows = run({scan_of("Doc"), ir::Temporal{ir::Between{100, 200}}});
  EXPECT_EQ(koids(rows), (std::vector<KOID>{inside, open, negative}));
}

// Status names are compared with case, and an empty list allows nothing, not everything. No object
// here is given any evidence, so ProvenanceFilter finds nothing although both are Docs.
TEST_F(TemporalOps, EpistemicNamesAreExactAndProvenanceNeedsEvidence) {
  const KOID verified = put("Doc", {}, {{"epistemic_status", Value::text("verified")}});
  put("Doc", {});  // observed
  auto run_allowed = [&](std::vector<std::string> allowed) {
    return koids(run({scan_of("Doc"), ir::EpistemicFilter{std::move(allowed)}}));
  };
  EXPECT_EQ(run_allowed({"verified"}), std::vector<KOID>{verified});
  EXPECT_EQ(run_allowed({"Verified"}), std::vector<KOID>{});
  EXPECT_EQ(run_allowed({}), std::vector<KOID>{});
  EXPECT_EQ(koids(run({scan_of("Doc"), ir::ProvenanceFilter{"report.pdf"}})), std::vector<KOID>{});
}

// Temporal needs what an earlier Scan leaves behind, so it fails as the first operator. After a
// TextSearch the rows are no longer plain Objects, and all three filters refuse them with an error
// instead of passing them on or returning nothing.
TEST_F(TemporalOps, InputKindsAndTheMissingScan) {
  EXPECT_EQ(error_of(run({ir::Temporal{ir::Historical{}}})),
            "INVALID_QUERY: Temporal requires a Scan subject");
  put("Doc", {{"t", Value::text("x")}});
  EXPECT_EQ(error_of(run({scan_of("Doc"), ir::TextSearch{"x", std::nullopt, 10}, ir::Temporal{ir::Historical{}}})),
            "INVALID_QUERY: Temporal requires Object input");
  EXPECT_EQ(error_of(run({scan_of("Doc"), ir::TextSearch{"x", std::nullopt, 10}, ir::EpistemicFilter{{}}})),
            "INVALID_QUERY: EpistemicFilter requires Object input");
  EXPECT_EQ(error_of(run({scan_of("Doc"), ir::TextSearch{"x", std::nullopt, 10}, ir::ProvenanceFilter{""}})),
            "INVALID_QUERY: ProvenanceFilter requires Object input");
}

// ---- Traverse ----

class TraverseFixture : public QueryFixture {
 protected:
  // A node of type "N" owned by alice (or `owner`) with outbound edges.
  KOID node(std::vector<std::pair<std::string, KOID>> edges = {}, std::string owner = "alice") {
    // Edges are given at creation and need the koid of their target, so the tests build each graph
    // from its far end backwards.
    auto req = request("N", {}, std::move(owner));
    std::vector<model::RelationshipRef> rels;
    for (auto& [type, target] : edges) rels.push_back({type, target, model::Direction::Outbound});
    req.relationships = std::move(rels);
    return commit(std::move(req));
  }
  // Commits to an existing koid, which lets a node point to one created after it. A cycle cannot
  // be built with node alone.
  void link(const KOID& from, std::vector<std::pair<std::string, KOID>> edges) {
    auto req = request("N", {});
    req.koid = from;
    std::vector<model::RelationshipRef> rels;
    for (auto& [type, target] : edges) rels.push_back({type, target, model::Direction::Outbound});
    req.relationships = std::move(rels);
    commit(std::move(req));
  }
  // The koid is wrapped in spaces, so each traversal started this way also checks that blanks
  // around start_koid are accepted. Without rel, edges of every type are followed.
  static ir::Traverse from(const KOID& k, std::uint64_t depth, std::optional<std::string> rel = {}) {
    return ir::Traverse{fmt::format(" {} ", k.to_hex()), std::move(rel), depth};
  }
  std::vector<TraversalHit> hits(const model::Result<RowSet>& rows) {
    // EXPECT_TRUE does not return, so a failed run is reported here and then treated as an empty
    // list; the result is not dereferenced.
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? std::get<std::vector<TraversalHit>>(*rows) : std::vector<TraversalHit>{};
  }
};

TEST_F(TraverseFixture, BreadthFirstFromAKoid) {
  const KOID c = node();
  const KOID b = node({{"r", c}});
  const KOID a = node({{"r", b}, {"s", c}});
  // The start comes from the koid and not from the scanned rows, so the scanned type does not have
  // to be N. The Scan is there for its subject, alice.
  EXPECT_EQ(hits(run({scan_of("None"), from(a, 1)})), (std::vector<TraversalHit>{{b, "r", 1}, {c, "s", 1}}));
  // At depth 2, c is reached again through b, but it was already listed at depth 1 and is not
  // repeated.
  EXPECT_EQ(hits(run({scan_of("None"), from(a, 2)})), (std::vector<TraversalHit>{{b, "r", 1}, {c, "s", 1}}));
  // With only r followed, the direct s edge to c is skipped, so c now appears at depth 2 by way of
  // b.
  EXPECT_EQ(hits(run({scan_of("None"), from(a, 2, "r")})), (std::vector<TraversalHit>{{b, "r", 1}, {c, "r", 2}}));
  EXPECT_EQ(hits(run({scan_of("None"), from(a, 2, "nothing")})), std::vector<TraversalHit>{});
}

// The start counts as visited, so the edge from b back to a adds no row, and the walk ends long
// before depth 5.
TEST_F(TraverseFixture, ACycleReportsEachObjectOnce) {
  const KOID a = node();
  const KOID b = node({{"r", a}});
  link(a, {{"r", b}});
  EXPECT_EQ(hits(run({scan_of("None"), from(a, 5)})), (std::vector<TraversalHit>{{b, "r", 1}}));
}

TEST_F(TraverseFixture, SetBasedStartsInInputOrder) {
  const KOID c = node();
  const KOID b = node({{"r", c}});
  const KOID a = node({{"r", b}});
  // A's edge reaches B before B's own turn, so C is never listed.
  Interpreter in;
  // No Scan runs here, so its subject is set by hand. Without it the walk would use the principal
  // system, which cannot read alice's nodes.
  in.scan_subject = Subject::create("alice");
  // The explicit list puts a before b although a was created last; the result depends on that
  // order.
  auto objects = k_.scan_by_type_range(Subject::create("alice"), "N", std::vector<KOID>{a, b});
  ASSERT_TRUE(objects);
  auto out = in.exec_op(k_, ir::PhysicalOp{ir::Traverse{"", std::nullopt, 1}}, RowSet(std::move(*objects)));
  EXPECT_EQ(hits(out), (std::vector<TraversalHit>{{b, "r", 1}}));
}

// The node far can be reached only through the deleted node or bob's, so its absence shows that
// the walk does not pass through them, even though alice owns it. The hit on mine shows that
// hidden neighbours do not stop the walk.
TEST_F(TraverseFixture, UnreadableAndDeletedNeighboursHideWhatLiesBehindThem) {
  const KOID far = node();
  const KOID deleted = node({{"r", far}});
  const KOID bobs = node({{"r", far}}, "bob");
  const KOID mine = node();
  const KOID a = node({{"r", deleted}, {"r", bobs}, {"r", mine}});
  forget(deleted);
  EXPECT_EQ(hits(run({scan_of("Nothing"), from(a, 3)})), (std::vector<TraversalHit>{{mine, "r", 1}}));
}

// The principal system gets no wider view: it sees the node it owns but not alice's. Adding a Scan
// as alice turns the result round.
TEST_F(TraverseFixture, WithoutAScanVisibilityIsThePrincipalSystems) {
  const KOID system_owned = node({}, "system");
  const KOID alices = node();
  const KOID a = node({{"r", system_owned}, {"r", alices}});
  EXPECT_EQ(hits(run({from(a, 1)})), (std::vector<TraversalHit>{{system_owned, "r", 1}}));
  EXPECT_EQ(hits(run({scan_of("Nothing"), from(a, 1)})), (std::vector<TraversalHit>{{alices, "r", 1}}));
}

// The type a is also a prefix of a/b, so a prefix match would wrongly list c as well.
TEST_F(TraverseFixture, TypeIsMatchedExactly) {
  const KOID b = node();
  const KOID c = node();
  const KOID a = node({{"a", b}, {"a/b", c}});
  EXPECT_EQ(hits(run({scan_of("None"), from(a, 1, "a")})), (std::vector<TraversalHit>{{b, "a", 1}}));
}

TEST_F(TraverseFixture, Refusals) {
  // An odd number of hex digits cannot form whole bytes, so the koid is refused even though each
  // character is valid.
  EXPECT_TRUE(error_of(run({ir::Traverse{std::string(31, 'a'), std::nullopt, 1}}))
                  .starts_with("INVALID_OBJECT: invalid koid: INVALID_OBJECT"))
      << error_of(run({ir::Traverse{std::string(31, 'a'), std::nullopt, 1}}));
  put("N", {});
  // With an empty start_koid the incoming rows are the starting points. Aggregate rows are groups
  // and not objects, so there is nothing to start from.
  EXPECT_EQ(error_of(run({scan_of("N"), ir::Aggregate{{}, {{ir::AggFunc::Count, std::nullopt}}},
                          ir::Traverse{"", std::nullopt, 1}})),
            "INVALID_QUERY: set-based Traverse requires Object or Scored input");
}

}  // namespace
}  // namespace zelkor::query::testing
