// The operators that read nothing from the kernel: the value order, the
// Filter's predicate table, Limit, Project's trimming, Sort, Aggregate and
// the matching half of Join.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "query/interpreter.h"
#include "query/operators.h"
#include "query/value_order.h"

namespace zelkor::query {
namespace {

using model::KnowledgeObject;
using model::Value;

// NaN compares unequal to itself under ==, so a test whose result may hold it compares debug texts
// or ids instead of the values.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The id goes into the last byte of the koid, so a test can name an object by one small number. It
// is a uint8_t, so random inputs must stay below 256 objects for ids to remain distinct; the
// largest here has 59. Version and type name are fixed, which leaves id and properties as what
// tells two objects apart.
KnowledgeObject obj(std::uint8_t id, model::PropertyMap props) {
  KnowledgeObject ko;
  ko.koid.bytes[15] = id;
  ko.version = 1;
  ko.metadata.type_name = "t";
  ko.properties = std::move(props);
  return ko;
}

// Reads back the ids that obj() stored, in row order, so one comparison checks both which objects
// came out and their order. std::get throws if the rows are of another kind than Objects, so the
// kind is checked as well.
std::vector<std::uint8_t> ids(const RowSet& rows) {
  std::vector<std::uint8_t> out;
  for (const auto& ko : std::get<Objects>(rows)) out.push_back(ko.koid.bytes[15]);
  return out;
}

// ---- Filter ----

TEST(PredicateTest, TableOverComparisonsKindsAndAbsence) {
  using enum ir::PredOp;
  // i2 and f2 are the same number in two kinds, so a row that pairs them shows whether kinds are
  // kept apart.
  const Value i2 = Value::integer(2), f2 = Value::floating(2.0), t = Value::text("b"), n = Value::null();
  struct Case {
    ir::PredOp op;
    Value literal;
    std::optional<Value> held;  // none: the property is absent
    bool holds;
  };
  // The held value is the left operand and the literal the right one: {Gt, i2, 3, true} reads as 3
  // > 2, and {Lt, "ab", "a", true} as "a" < "ab". Swapping the two columns would turn the ordering
  // rows around.
  const Case cases[] = {
      // absent: only Neq holds
      {Eq, i2, std::nullopt, false}, {Neq, i2, std::nullopt, true}, {Gt, i2, std::nullopt, false},
      {Lt, i2, std::nullopt, false}, {Gte, i2, std::nullopt, false}, {Lte, i2, std::nullopt, false},
      // equality is Value equality: kinds never mix
      {Eq, i2, i2, true}, {Eq, i2, f2, false}, {Neq, i2, f2, true}, {Eq, f2, Value::floating(-0.0 + 2.0), true},
      {Eq, Value::floating(0.0), Value::floating(-0.0), true},
      {Eq, Value::floating(kNaN), Value::floating(kNaN), false}, {Neq, Value::floating(kNaN), Value::floating(kNaN), true},
      {Eq, n, n, true}, {Eq, n, i2, false}, {Neq, n, n, false}, {Neq, n, i2, true},
      // orderings: same kind among Bool, Int, Float, Text
      {Gt, i2, Value::integer(3), true}, {Gt, i2, i2, false}, {Gte, i2, i2, true}, {Lt, i2, Value::integer(-5), true},
      {Lte, i2, Value::integer(3), false}, {Gt, i2, Value::floating(3.0), false}, {Lt, f2, Value::integer(1), false},
      {Gt, f2, Value::floating(2.5), true}, {Gt, f2, Value::floating(kNaN), false}, {Lte, f2, Value::floating(kNaN), false},
      {Gt, Value::floating(kNaN), f2, false},
      {Gt, t, Value::text("c"), true}, {Lt, t, Value::text("ab"), true}, {Lt, Value::text("ab"), Value::text("a"), true},
      {Gt, t, Value::text("\xc3\xa9"), true},  // bytewise: a byte above 0x7f after ASCII
      {Gt, Value::boolean(false), Value::boolean(true), true}, {Lt, Value::boolean(false), Value::boolean(true), false},
      {Gte, n, n, false}, {Gt, Value::text("a"), Value::bytes("b"), false},
      {Gte, i2, Value::list({i2}), false},
  };
  for (const Case& c : cases) {
    const ir::Predicate p{"x", c.op, c.literal};
    // An absent property is passed as a null pointer, which is distinct from a pointer to a held
    // Null. The table relies on this: Eq with a Null literal holds on a held Null, while an absent
    // property fails Eq.
    EXPECT_EQ(predicate_holds(p, c.held ? &*c.held : nullptr), c.holds)
        << ir::debug(p) << " on " << (c.held ? c.held->debug() : "absent");
  }
}

// ---- Value order ----

TEST(ValueOrderTest, KindsRankThenValues) {
  // Ascending, one value per equivalence class.
  const std::vector<Value> ladder = {
      Value::null(),          Value::boolean(false),      Value::boolean(true),  Value::integer(-3),
      Value::integer(2),      Value::floating(-INFINITY), Value::floating(1.5),  Value::floating(INFINITY),
      Value::floating(kNaN),  Value::text(""),            Value::text("a"),      Value::text("ab"),
      Value::text("\xc3\xa9"), Value::bytes(""),          Value::bytes("\x01"), Value::bytes("\xff"),
      Value::list({Value::integer(9)}), Value::map({{"k", Value::null()}}),
  };
  // Runs over the full square, so each pair is compared in both directions and each value with
  // itself. The expected result is the comparison of the two positions: Int 2 at 4 is less than
  // Float -infinity at 5, and NaN at 8 must be equivalent to itself. A new value must therefore be
  // inserted at its exact rank.
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    for (std::size_t j = 0; j < ladder.size(); ++j) {
      EXPECT_EQ(compare_values(ladder[i], ladder[j]), i <=> j) << ladder[i].debug() << " vs " << ladder[j].debug();
    }
  }
  // Equivalent values cannot both stand in the ladder, where different positions mean a strict
  // order, so they are checked apart.
  EXPECT_EQ(compare_values(Value::floating(0.0), Value::floating(-0.0)), std::weak_ordering::equivalent);
  EXPECT_EQ(compare_values(Value::floating(kNaN), Value::floating(-kNaN)), std::weak_ordering::equivalent);
  // Two lists are equivalent whatever they hold, so a sort leaves them in input order. This is
  // also why the ladder has a single list.
  EXPECT_EQ(compare_values(Value::list({}), Value::list({Value::integer(1)})), std::weak_ordering::equivalent);
  const Value null = Value::null();
  // Absence ranks below even Null, the lowest value, and two absent values tie.
  EXPECT_EQ(compare_present(nullptr, &null), std::weak_ordering::less);
  EXPECT_EQ(compare_present(nullptr, nullptr), std::weak_ordering::equivalent);
}

// ---- Limit ----

TEST(LimitTest, WindowsEveryKind) {
  Objects five;
  for (std::uint8_t i = 1; i <= 5; ++i) five.push_back(obj(i, {}));
  // The first number is how many rows to keep and the second how many to skip: {3, 2} over 1..5
  // drops 1 and 2 and keeps 3, 4, 5.
  EXPECT_EQ(ids(limit_rows({3, 2}, five)), (std::vector<std::uint8_t>{3, 4, 5}));
  EXPECT_EQ(ids(limit_rows({10, 1}, five)), (std::vector<std::uint8_t>{2, 3, 4, 5}));
  EXPECT_EQ(ids(limit_rows({0, 0}, five)), (std::vector<std::uint8_t>{}));
  // The offset equals the size, the first offset at which nothing is left.
  EXPECT_EQ(ids(limit_rows({3, 5}, five)), (std::vector<std::uint8_t>{}));
  // Offset plus count would wrap here: 3 + (2^64 - 1) is 2 in 64 bits. The window has to be
  // clamped to the rows that remain instead of being computed as a plain sum.
  EXPECT_EQ(ids(limit_rows({3, std::numeric_limits<std::uint64_t>::max()}, five)), (std::vector<std::uint8_t>{}));
  // The same hazard from the count's side: (2^64 - 1) + 4 wraps to 3, which lies before the
  // offset, yet the fifth row must still come out.
  EXPECT_EQ(ids(limit_rows({std::numeric_limits<std::uint64_t>::max(), 4}, five)), (std::vector<std::uint8_t>{5}));
  EXPECT_EQ(ids(limit_rows({3, 2}, Objects{obj(1, {}), obj(2, {})})), (std::vector<std::uint8_t>{}));

  // The other row kinds follow, each with rows that differ from one another, so that a window
  // shifted by one would be noticed.
  const std::vector<ScoredRow> scored = {{{}, 1.0f, "a", 1}, {{}, 0.5f, "b", 2}, {{}, 0.2f, "c", 3}};
  auto s = limit_rows({1, 1}, scored);
  EXPECT_EQ(std::get<std::vector<ScoredRow>>(s), (std::vector<ScoredRow>{scored[1]}));
  const std::vector<TraversalHit> hits = {{{}, "r", 1}, {{}, "r", 2}};
  EXPECT_EQ(std::get<std::vector<TraversalHit>>(limit_rows({5, 1}, hits)), (std::vector<TraversalHit>{hits[1]}));
  std::vector<JoinedPair> pairs;
  // One pair has no right side and the other has one, so reading the id of the right object below
  // also shows that the optional part came through with its pair.
  pairs.push_back({obj(1, {}), std::nullopt});
  pairs.push_back({obj(2, {}), obj(3, {})});
  auto j = limit_rows({1, 1}, std::move(pairs));
  // The size must be asserted before the element is read, since a failed ASSERT leaves the test
  // and keeps [0] from reading an empty vector.
  ASSERT_EQ(std::get<std::vector<JoinedPair>>(j).size(), 1u);
  EXPECT_EQ(std::get<std::vector<JoinedPair>>(j)[0].right->koid.bytes[15], 3);
}

// ---- Project ----

TEST(ProjectTest, TrimsObjectsRowsAndJoinedPairs) {
  auto ko = obj(1, {{"name", Value::text("n")}, {"age", Value::integer(3)}, {"x", Value::null()}});
  // Version and owner are set to values that obj() does not give, so that losing them while
  // properties are trimmed would show.
  ko.version = 7;
  ko.security.owner = "alice";
  const std::vector<std::string> name_only = {"name", "missing", "name"};  // a repeat keeps the value
  // A name the object lacks is skipped without an error. The ko is copied into the call and stays
  // whole for the checks further down.
  auto trimmed = trim_fields(name_only, Objects{ko}).value();
  auto& out = std::get<Objects>(trimmed)[0];
  EXPECT_EQ(out.properties, (model::PropertyMap{{"name", Value::text("n")}}));
  EXPECT_EQ(out.version, 7u);
  EXPECT_EQ(out.security.owner, "alice");

  // When no listed name matches, the object itself remains, with an empty property map.
  const std::vector<std::string> nothing = {"nope"};
  EXPECT_TRUE(std::get<Objects>(trim_fields(nothing, Objects{ko}).value())[0].properties.empty());
  // A star keeps everything wherever it stands in the list, even beside plain names.
  const std::vector<std::string> star = {"name", "*"};
  EXPECT_EQ(std::get<Objects>(trim_fields(star, Objects{ko}).value())[0].properties, ko.properties);

  // Rows take the listed order; a listed column a row lacks is not added.
  Row row{{{"city", Value::text("c")}, {"count", Value::integer(2)}, {"sum(age)", Value::integer(9)}}};
  // Unlike a property map, a row is an ordered list of columns, so the result must follow the
  // request: sum(age) moves ahead of city, zzz is skipped, the second sum(age) adds no second
  // column, and count is dropped because it is not listed.
  const std::vector<std::string> reorder = {"sum(age)", "zzz", "city", "sum(age)"};
  auto rows = trim_fields(reorder, std::vector<Row>{row}).value();
  EXPECT_EQ(std::get<std::vector<Row>>(rows)[0],
            (Row{{{"sum(age)", Value::integer(9)}, {"city", Value::text("c")}}}));
  EXPECT_EQ(std::get<std::vector<Row>>(trim_fields(star, std::vector<Row>{row}).value())[0], row);

  std::vector<JoinedPair> pairs;
  // Both sides are trimmed by the same names: the left loses age and x, the right loses pop. The
  // pair without a right side must stay without one instead of gaining an empty object.
  pairs.push_back({ko, obj(2, {{"name", Value::text("r")}, {"pop", Value::integer(1)}})});
  pairs.push_back({ko, std::nullopt});
  auto joined = std::get<std::vector<JoinedPair>>(trim_fields(name_only, std::move(pairs)).value());
  EXPECT_EQ(joined[0].left.properties.size(), 1u);
  EXPECT_EQ(joined[0].right->properties, (model::PropertyMap{{"name", Value::text("r")}}));
  EXPECT_FALSE(joined[1].right.has_value());

  // The refusal depends on the kind of rows and not on their content: there are no rows at all,
  // and the star would have left nothing to trim.
  auto refused = trim_fields(star, std::vector<ScoredRow>{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "INVALID_QUERY: Project requires Object input");
}

// Trimming in place keeps exactly what picking each listed name once from
// the object would, over random properties and lists with repeats.
TEST(ProjectTest, TrimmingInPlaceKeepsWhatPickingTheListedNamesKeeps) {
  std::mt19937_64 rng(909);
  // No object is given a property "d", so it plays the part of a missing name, and "*" stands last
  // so that a smaller modulus leaves it out.
  const char* const names[] = {"a", "b", "c", "d", "*"};
  for (int round = 0; round < 300; ++round) {
    model::PropertyMap props;
    for (const char* name : {"a", "b", "c"}) {
      // Each property is present about two times in three, so objects range from empty to full.
      if (rng() % 3 != 0) props[name] = Value::integer(static_cast<std::int64_t>(rng() % 5));
    }
    std::vector<std::string> fields;
    // Draws up to four names, repeats allowed. The star can come up only in the one draw in eight
    // that uses modulus 5, roughly one name in 40; otherwise most of the longer lists would hold
    // it and test little trimming.
    for (std::size_t n = rng() % 5; n > 0; --n) fields.push_back(names[rng() % (rng() % 8 == 0 ? 5 : 4)]);
    model::PropertyMap want;
    const bool all = std::ranges::find(fields, "*") != fields.end();
    for (const std::string& name : fields) {
      // The contains test makes a repeated name count once, with the value it had the first time.
      if (auto it = props.find(name); it != props.end() && !want.contains(name)) want.emplace(name, it->second);
    }
    auto out = std::get<Objects>(trim_fields(fields, Objects{obj(1, props)}).value());
    // An empty field list leaves want empty, so such a round expects an object stripped of its
    // properties, not an untouched one.
    ASSERT_EQ(out[0].properties, all ? props : want) << "round " << round;
  }
}

// ---- Sort ----

TEST(SortTest, AbsentFirstAscendingLastDescendingStable) {
  Objects in = {obj(1, {{"a", Value::integer(2)}}), obj(2, {}), obj(3, {{"a", Value::integer(1)}}), obj(4, {}),
                obj(5, {{"a", Value::null()}})};
  // Objects 2 and 4 lack the key and come first in input order, then 5 with its Null, then the
  // Ints 1 and 2 held by 3 and 1.
  EXPECT_EQ(ids(sort_rows({{{"a", false}}}, in).value()), (std::vector<std::uint8_t>{2, 4, 5, 3, 1}));
  // Descending reverses the comparison and not the output. Turning the ascending result around
  // would give 1, 3, 5, 4, 2, but the tied objects 2 and 4 must keep their input order.
  EXPECT_EQ(ids(sort_rows({{{"a", true}}}, in).value()), (std::vector<std::uint8_t>{1, 3, 5, 2, 4}));
  // Int 2 sorts before Float 1.5: kinds rank before values.
  Objects mixed = {obj(1, {{"a", Value::floating(1.5)}, {"b", Value::integer(0)}}),
                   obj(2, {{"a", Value::integer(2)}, {"b", Value::integer(1)}})};
  EXPECT_EQ(ids(sort_rows({{{"a", false}, {"b", true}}}, mixed).value()), (std::vector<std::uint8_t>{2, 1}));
  // The second key decides a tie on the first.
  Objects tied = {obj(1, {{"a", Value::text("x")}, {"b", Value::integer(1)}}),
                  obj(2, {{"a", Value::text("x")}, {"b", Value::integer(2)}})};
  // Both objects hold "x" under a, so b decides, and its descending flag puts the 2 before the 1.
  // Each key carries its own direction.
  EXPECT_EQ(ids(sort_rows({{{"a", false}, {"b", true}}}, tied).value()), (std::vector<std::uint8_t>{2, 1}));

  // The last row has no column k, so it checks that a missing column sorts like an absent
  // property.
  std::vector<Row> rows = {Row{{{"k", Value::integer(3)}}}, Row{{{"k", Value::integer(1)}}}, Row{}};
  auto sorted = std::get<std::vector<Row>>(sort_rows({{{"k", false}}}, rows).value());
  EXPECT_EQ(sorted, (std::vector<Row>{rows[2], rows[1], rows[0]}));

  // Traversal hits have no named properties or columns to sort by here, and the kind is refused
  // even with no rows in it.
  auto refused = sort_rows({{{"k", false}}}, std::vector<TraversalHit>{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "INVALID_QUERY: Sort requires Object or Grouped input");
}

// Random objects over mixed kinds, NaN, Null and absent keys: the output is
// ordered by the keys and, among equivalent elements, in input order.
TEST(SortTest, RandomizedOrderedAndStable) {
  std::mt19937_64 rng(21);
  // Small on purpose, with both zeros in it as equivalent but distinguishable values, so that ties
  // are frequent and stability is really put to the test.
  const std::vector<Value> pool = {
      Value::null(),         Value::boolean(true),    Value::boolean(false), Value::integer(-1), Value::integer(2),
      Value::floating(1.5),  Value::floating(kNaN),   Value::floating(-0.0), Value::floating(0.0),
      Value::text("a"),      Value::text("b"),        Value::bytes("z"),     Value::list({}),    Value::map({})};
  for (int round = 0; round < 200; ++round) {
    Objects in;
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      model::PropertyMap props;
      for (const char* key : {"a", "b"}) {
        // The range is one larger than the pool, and the extra number leaves the key absent.
        const std::size_t pick = rng() % (pool.size() + 1);
        if (pick < pool.size()) props[key] = pool[pick];
      }
      in.push_back(obj(static_cast<std::uint8_t>(i), std::move(props)));
    }
    const ir::Sort op{{{"a", rng() % 2 == 0}, {"b", rng() % 2 == 0}}};
    auto out = std::get<Objects>(sort_rows(op, in).value());
    ASSERT_EQ(out.size(), in.size());
    // The expected order, built from compare_present alone: the first key that differs decides,
    // and 0 <=> c turns less into greater for a descending key. When no key differs the objects
    // are equivalent, which is where stability matters.
    auto key_cmp = [&](const KnowledgeObject& x, const KnowledgeObject& y) {
      for (const auto& key : op.keys) {
        auto fx = x.properties.find(key.field), fy = y.properties.find(key.field);
        auto c = compare_present(fx == x.properties.end() ? nullptr : &fx->second,
                                 fy == y.properties.end() ? nullptr : &fy->second);
        if (c != 0) return key.desc ? 0 <=> c : c;
      }
      return std::weak_ordering::equivalent;
    };
    // Checking neighbours is enough because the order is transitive. Ids were given out by input
    // position, so within a tie they must rise.
    for (std::size_t i = 1; i < out.size(); ++i) {
      auto c = key_cmp(out[i - 1], out[i]);
      ASSERT_TRUE(c <= 0) << "round " << round << " at " << i;
      if (c == 0) {
        ASSERT_LT(out[i - 1].koid.bytes[15], out[i].koid.bytes[15]) << "unstable, round " << round;
      }
    }
    // Exactly the literal stable sort of the objects, each whole (by debug
    // texts, which NaN does not upset).
    Objects want = in;
    std::ranges::stable_sort(want, [&](const KnowledgeObject& x, const KnowledgeObject& y) { return key_cmp(x, y) < 0; });
    // Id and property texts together show an object whose properties were lost or swapped with
    // another's during the sort, which comparing ids would miss.
    auto describe = [](const Objects& objects) {
      std::vector<std::string> out;
      for (const auto& ko : objects) {
        std::string text = std::to_string(ko.koid.bytes[15]);
        for (const auto& [name, value] : ko.properties) text += " " + name + "=" + value.debug();
        out.push_back(std::move(text));
      }
      return out;
    };
    ASSERT_EQ(describe(out), describe(want)) << "round " << round;
  }
}

// Sort with a Limit after it selects its first elements without sorting
// the rest: the same elements in the same order as the head of the whole
// stable sort, over Objects and Rows, mixed kinds, NaN and many ties.
TEST(SortTest, KeepingTheFirstIsTheHeadOfTheStableSort) {
  std::mt19937_64 rng(77);
  const std::vector<Value> pool = {Value::null(),        Value::boolean(true), Value::integer(-1), Value::integer(2),
                                   Value::floating(kNaN), Value::floating(-0.0), Value::floating(0.0),
                                   Value::text("a"),      Value::bytes("z"),     Value::list({})};
  for (int round = 0; round < 300; ++round) {
    Objects in;
    std::vector<Row> rows;
    const std::size_t n = rng() % 60;
    for (std::size_t i = 0; i < n; ++i) {
      model::PropertyMap props;
      Row row;
      for (const char* key : {"a", "b"}) {
        // Two numbers beyond the pool mean absent, which makes missing keys, and so ties, more
        // common than in the test above.
        const std::size_t pick = rng() % (pool.size() + 2);
        if (pick < pool.size()) {
          props[key] = pool[pick];
          row.set(key, pool[pick]);
        }
      }
      // Records the input position in the row itself, since a row has no koid. It is not among the
      // sort keys, so it cannot influence the order.
      row.set("id", Value::integer(static_cast<std::int64_t>(i)));
      in.push_back(obj(static_cast<std::uint8_t>(i), std::move(props)));
      rows.push_back(std::move(row));
    }
    const ir::Sort op{{{"a", rng() % 2 == 0}, {"b", rng() % 2 == 0}}};
    // Ranges from 0 to n + 2, so it covers keeping nothing, keeping exactly all rows and asking
    // for more than there are.
    const std::uint64_t keep = rng() % (n + 3);
    auto all = std::get<Objects>(sort_rows(op, in).value());
    auto head = std::get<Objects>(sort_rows(op, in, keep).value());
    // The min matters when keep exceeds the number of objects: a bare resize would then grow the
    // reference with default objects.
    all.resize(std::min<std::size_t>(all.size(), keep));
    ASSERT_EQ(ids(head), ids(all)) << "round " << round << " keep " << keep;
    auto all_rows = std::get<std::vector<Row>>(sort_rows(op, rows).value());
    auto head_rows = std::get<std::vector<Row>>(sort_rows(op, rows, keep).value());
    all_rows.resize(std::min<std::size_t>(all_rows.size(), keep));
    // By their ids: a NaN makes a row unequal to itself.
    auto row_ids = [](const std::vector<Row>& r) {
      std::vector<std::int64_t> out;
      for (const Row& row : r) out.push_back(row.find("id")->as_int());
      return out;
    };
    ASSERT_EQ(row_ids(head_rows), row_ids(all_rows)) << "round " << round << " keep " << keep;
  }
}

// ---- Aggregate ----

std::vector<Row> aggregate(const ir::Aggregate& op, Objects in) {
  // The error text is streamed only if the expectation fails, so error() is not read on success.
  // After a failure the caller gets no rows, and should check the size before it indexes.
  auto out = aggregate_rows(op, std::move(in));
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return out ? std::get<std::vector<Row>>(*out) : std::vector<Row>{};
}

// Returns "ok" on success, so a call that should have failed shows up as a plain text mismatch.
std::string aggregate_error(const ir::Aggregate& op, Objects in) {
  auto out = aggregate_rows(op, std::move(in));
  return out ? "ok" : out.error().to_string();
}

// Most tests aggregate property x, the one xs() fills. Passing nullopt asks for a Count of
// objects, whose column is "count", whereas a Count of x yields "count(x)" and leaves out Nulls.
ir::AggCall call(ir::AggFunc f, std::optional<std::string> field = "x") { return {f, std::move(field)}; }

// One object per value, in the given order and with ids from 1. The order matters to the callers:
// it settles ties in Min and Max and the order of the kinds in an error text.
Objects xs(std::vector<Value> values) {
  Objects out;
  std::uint8_t id = 0;
  for (auto& v : values) out.push_back(obj(++id, {{"x", std::move(v)}}));
  return out;
}

// Without keys there is one group even over no objects, so one row comes out, with counts of 0 and
// Null for the aggregates that have no value to work on.
TEST(AggregateTest, EmptySingleGroupAndNoGroupsWithKeys) {
  using enum ir::AggFunc;
  const ir::Aggregate all{{}, {call(Count, std::nullopt), call(Count), call(Sum), call(Avg), call(Min), call(Max)}};
  EXPECT_EQ(aggregate(all, {}), (std::vector<Row>{Row{{{"count", Value::integer(0)},
                                                       {"count(x)", Value::integer(0)},
                                                       {"sum(x)", Value::null()},
                                                       {"avg(x)", Value::null()},
                                                       {"min(x)", Value::null()},
                                                       {"max(x)", Value::null()}}}}));
  // With keys, a group exists only once an object falls into it, so no input gives no rows.
  EXPECT_EQ(aggregate({{"k"}, {call(Count, std::nullopt)}}, {}), std::vector<Row>{});
}

// Grouping is finer than the sort order in one respect: 0.0 and -0.0 form two groups although they
// sort as equivalent. NaNs of either sign share a group, an absent key joins the Null group, and
// Int 1 stays apart from Float 1.0. So 1 and 9, 3 and 8, and 4 and 5 pair up, giving six rows.
TEST(AggregateTest, GroupsByKindAndValueInFirstMemberOrder) {
  const Objects in = {
      obj(1, {{"k", Value::integer(1)}}),      obj(2, {{"k", Value::floating(1.0)}}), obj(3, {}),
      obj(4, {{"k", Value::floating(kNaN)}}),  obj(5, {{"k", Value::floating(-kNaN)}}),
      obj(6, {{"k", Value::floating(0.0)}}),   obj(7, {{"k", Value::floating(-0.0)}}), obj(8, {{"k", Value::null()}}),
      obj(9, {{"k", Value::integer(1)}}),
  };
  auto rows = aggregate({{"k"}, {call(ir::AggFunc::Count, std::nullopt)}}, in);
  std::vector<std::string> got;
  for (const Row& r : rows) got.push_back(r.find("k")->debug() + "=" + r.find("count")->debug());
  EXPECT_EQ(got, (std::vector<std::string>{"Int(1)=Int(2)", "Float(1.0)=Int(1)", "Null=Int(2)", "Float(NaN)=Int(2)",
                                           "Float(0.0)=Int(1)", "Float(-0.0)=Int(1)"}));
}

// Grouping by value against the literal rule, grouping by the debug texts
// of the key values, over random keys of every kind (NaNs of both signs,
// both zeros, Int beside Float, nested lists and maps, absent keys): the
// same groups, in the same order, with the same members.
TEST(AggregateTest, GroupsAsTheDebugTextsOfTheKeys) {
  std::mt19937_64 rng(4711);
  // Holds values that look alike across kinds, such as Int 1, Float 1.0, Text 1 and Bytes 1, and
  // containers that differ only in a nested zero or number kind. Grouping that ignored the kind or
  // did not look inside containers would merge some of them.
  const std::vector<Value> pool = {
      Value::null(), Value::integer(0), Value::integer(1), Value::floating(0.0), Value::floating(-0.0),
      Value::floating(1.0), Value::floating(kNaN), Value::floating(-kNaN), Value::text("1"), Value::text("a\nb"),
      Value::bytes("1"), Value::boolean(true), Value::boolean(false), Value::list({Value::floating(-0.0)}),
      Value::list({Value::floating(0.0)}), Value::list({Value::floating(kNaN)}), Value::list({}),
      Value::map({{"a", Value::integer(1)}}), Value::map({{"a", Value::floating(1.0)}}), Value::map({})};
  for (int round = 0; round < 200; ++round) {
    const std::vector<std::string> keys = rng() % 2 == 0 ? std::vector<std::string>{"k"}
                                                         : std::vector<std::string>{"k", "j"};
    Objects in;
    for (std::size_t i = 0, n = rng() % 40; i < n; ++i) {
      model::PropertyMap props;
      for (const std::string& key : keys) {
        const std::size_t pick = rng() % (pool.size() + 1);
        if (pick < pool.size()) props[key] = pool[pick];
      }
      in.push_back(obj(static_cast<std::uint8_t>(i), std::move(props)));
    }
    // The reference: groups keyed by the key values' debug texts, in order
    // of first member, each listing its members' ids.
    std::vector<std::pair<std::string, std::vector<int>>> expected;
    for (const auto& ko : in) {
      std::string text;
      for (const std::string& key : keys) {
        auto it = ko.properties.find(key);
        // An absent key is written as Null, which puts both in the same reference group, as the
        // operator must.
        text += (it == ko.properties.end() ? Value::null() : it->second).debug() + "\n";
      }
      auto g = std::ranges::find(expected, text, &std::pair<std::string, std::vector<int>>::first);
      // New groups are appended and found by linear search, so the reference keeps the order of
      // first members that the rows are compared against.
      if (g == expected.end()) g = expected.insert(expected.end(), {text, {}});
      g->second.push_back(ko.koid.bytes[15]);
    }
    // The operator's groups, each member found by a MIN over its id.
    for (auto& ko : in) ko.properties["id"] = Value::integer(ko.koid.bytes[15]);
    const auto rows = aggregate({keys, {call(ir::AggFunc::Count, std::nullopt), call(ir::AggFunc::Min, "id")}}, in);
    ASSERT_EQ(rows.size(), expected.size()) << "round " << round;
    for (std::size_t g = 0; g < rows.size(); ++g) {
      std::string text;
      for (const std::string& key : keys) text += rows[g].find(key)->debug() + "\n";
      EXPECT_EQ(text, expected[g].first) << "round " << round;
      EXPECT_EQ(*rows[g].find("count"), Value::integer(static_cast<std::int64_t>(expected[g].second.size())));
      // Ids rise with input position, so the smallest id of a group is its first member. Together
      // with the count, this ties a row to its reference group.
      EXPECT_EQ(*rows[g].find("min(id)"), Value::integer(expected[g].second.front()));
    }
  }
}

TEST(AggregateTest, ColumnsInOrderWithLaterDuplicatesReplacingInPlace) {
  using enum ir::AggFunc;
  const Objects in = {obj(1, {{"k", Value::text("a")}, {"x", Value::integer(2)}})};
  // The grouping key "count" takes the second column, holding Null since the object has no such
  // property. The first Count then overwrites it where it stands, and the second Count does so
  // again, so the columns stay k, count, sum(x), max(x) and count ends as 1.
  auto rows = aggregate({{"k", "count"}, {call(Sum), call(Count, std::nullopt), call(Max), call(Count, std::nullopt)}}, in);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, v] : rows[0].columns) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"k", "count", "sum(x)", "max(x)"}));
  EXPECT_EQ(*rows[0].find("count"), Value::integer(1));
}

TEST(AggregateTest, SumsAveragesAndCounts) {
  using enum ir::AggFunc;
  // With no keys and one call there is a single row with a single column, which is the result. If
  // the aggregation fails it returns a Text that none of the expectations below asks for.
  auto one = [](ir::AggFunc f, std::vector<Value> values) {
    auto rows = aggregate({{}, {call(f)}}, xs(std::move(values)));
    return rows.empty() ? Value::text("error") : rows[0].columns[0].second;
  };
  // One Float among the values makes the whole sum a Float, while Ints alone stay an Int. Avg is a
  // Float in either case.
  EXPECT_EQ(one(Sum, {Value::integer(2), Value::floating(0.5)}), Value::floating(2.5));
  EXPECT_EQ(one(Sum, {Value::integer(2), Value::integer(3)}), Value::integer(5));
  EXPECT_EQ(one(Avg, {Value::integer(1), Value::integer(2)}), Value::floating(1.5));
  // Nulls are skipped and not treated as zero or as an error; a Sum that meets nothing else stays
  // Null.
  EXPECT_EQ(one(Sum, {Value::null(), Value::integer(4)}), Value::integer(4));
  EXPECT_EQ(one(Count, {Value::null(), Value::integer(4), Value::text("t")}), Value::integer(2));
  EXPECT_EQ(one(Sum, {Value::null()}), Value::null());
  // Within range at the end though not on the way.
  EXPECT_EQ(one(Sum, {Value::integer(kMax), Value::integer(1), Value::integer(-2)}), Value::integer(kMax - 1));
  // AVG never overflows: the Ints are summed in 128 bits.
  EXPECT_EQ(one(Avg, {Value::integer(kMax), Value::integer(kMax)}), Value::floating(static_cast<double>(kMax)));
  // The two Ints alone would be refused as too large for 64 bits. The Float 0.0 turns the result
  // into a Float, so the range check must wait until the kind of the result is known.
  EXPECT_EQ(one(Sum, {Value::integer(kMax), Value::integer(kMax), Value::floating(0.0)}),
            Value::floating(2.0 * static_cast<double>(kMax)));
  // NaN ranks above the other floats, so Max returns it and Min passes over it wherever it stands
  // in the input. The Max result is compared as text because NaN is unequal to itself.
  EXPECT_EQ(one(Max, {Value::floating(1.0), Value::floating(kNaN)}).debug(), "Float(NaN)");
  EXPECT_EQ(one(Min, {Value::floating(1.0), Value::floating(kNaN)}), Value::floating(1.0));
  EXPECT_EQ(one(Min, {Value::floating(kNaN), Value::floating(1.0)}), Value::floating(1.0));
  EXPECT_EQ(one(Max, {Value::text("b"), Value::text("ab"), Value::text("b")}), Value::text("b"));
  EXPECT_EQ(one(Min, {Value::boolean(true), Value::boolean(false)}), Value::boolean(false));
  EXPECT_EQ(one(Max, {Value::bytes("x")}), Value::bytes("x"));
  // Ties keep the earlier value: 0.0 and -0.0 are equivalent.
  EXPECT_EQ(one(Min, {Value::floating(0.0), Value::floating(-0.0)}).debug(), "Float(0.0)");
}

TEST(AggregateTest, ErrorTexts) {
  using enum ir::AggFunc;
  const std::string mixed = "INVALID_QUERY: aggregate over mixed types: ";
  // One past the largest Int. The limit applies to the final total, as a sum that only exceeds it
  // on the way is accepted above.
  EXPECT_EQ(aggregate_error({{}, {call(Sum)}}, xs({Value::integer(kMax), Value::integer(1)})),
            "INVALID_QUERY: aggregate overflow: sum(x) exceeds the 64-bit integer range");
  // The smallest Int is -kMax - 1, so -kMax - 2 is the first total below the range.
  EXPECT_EQ(aggregate_error({{}, {call(Sum)}}, xs({Value::integer(-kMax), Value::integer(-2)})),
            "INVALID_QUERY: aggregate overflow: sum(x) exceeds the 64-bit integer range");
  EXPECT_EQ(aggregate_error({{}, {call(Sum)}}, xs({Value::integer(1), Value::text("t")})), mixed + "Text is not numeric");
  EXPECT_EQ(aggregate_error({{}, {call(Avg)}}, xs({Value::boolean(true)})), mixed + "Bool is not numeric");
  // The kind met first is named first, so the text depends on input order; the List and Int case
  // below shows the same.
  EXPECT_EQ(aggregate_error({{}, {call(Max)}}, xs({Value::integer(1), Value::text("t")})), mixed + "Int vs Text");
  EXPECT_EQ(aggregate_error({{}, {call(Min)}}, xs({Value::integer(1), Value::floating(1.0)})), mixed + "Int vs Float");
  // Bytes cannot be compared with each other here, though the kinds match. A single Bytes value
  // passes through Max in the test above, so the refusal comes with the second value.
  EXPECT_EQ(aggregate_error({{}, {call(Min)}}, xs({Value::bytes("a"), Value::bytes("b")})), mixed + "Bytes vs Bytes");
  EXPECT_EQ(aggregate_error({{}, {call(Max)}}, xs({Value::list({}), Value::integer(1)})), mixed + "List vs Int");
  auto refused = aggregate_rows({{}, {}}, std::vector<Row>{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "INVALID_QUERY: Aggregate requires Object input");
}

// Folding each object's values as they are read answers exactly as
// aggregate_rows over the objects: the same rows (compared by debug text,
// so NaN keys and sums compare) or the same first error, over random
// objects whose values are of one numeric kind, of texts, or of every kind.
TEST(AggregateTest, FoldingValuesAnswersAsAggregateRows) {
  std::mt19937_64 rng(4711);
  // The two values at the top of the Int range make Sum overflow in some rounds, and two of 1e308
  // exceed the largest double and give infinity. Both paths must then agree on the failure or on
  // the result.
  const std::vector<Value> numbers = {Value::integer(0), Value::integer(-3), Value::integer(7), Value::integer(kMax),
                                      Value::integer(kMax - 1), Value::floating(0.5), Value::floating(-0.0),
                                      Value::floating(kNaN), Value::floating(1e308), Value::null()};
  const std::vector<Value> texts = {Value::text("a"), Value::text("b"), Value::text(""), Value::text("ab"),
                                    Value::null()};
  const std::vector<Value> every = {
      Value::null(), Value::integer(1), Value::floating(1.0), Value::floating(0.0), Value::floating(-0.0),
      Value::floating(kNaN), Value::text("1"), Value::bytes("1"), Value::boolean(true), Value::boolean(false),
      Value::list({Value::floating(-0.0)}), Value::list({Value::floating(0.0)}), Value::map({{"a", Value::integer(1)}})};
  const std::vector<const std::vector<Value>*> pools = {&numbers, &texts, &every};
  const char* const names[] = {"k", "j", "a", "b"};
  auto debug_rows = [](const std::vector<Row>& rows) {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const Row& row : rows) {
      auto& columns = out.emplace_back();
      for (const auto& [name, value] : row.columns) columns.emplace_back(name, value.debug());
    }
    return out;
  };
  // Counted so that the end of the test can prove that both outcomes occurred often enough;
  // without that, a change to the pools could leave one of them untested unnoticed.
  std::size_t answered = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    // Keys from a small pool so that groups gather; aggregated values from
    // one pool per round.
    const std::vector<Value>& keys_pool = *pools[rng() % 3];
    const std::vector<Value>& values_pool = *pools[rng() % 3];
    ir::Aggregate op;
    // Up to two keys, possibly the same one twice. Because "a" can be drawn as a key and also as
    // an aggregated field, a property may serve both purposes in one round.
    for (std::size_t n = rng() % 3; n > 0; --n) op.keys.push_back(names[rng() % 3]);
    for (std::size_t n = 1 + rng() % 4; n > 0; --n) {
      // Draws the functions numbered 0 to 4. A function with a higher number would not be covered
      // until the modulus is raised.
      const auto func = static_cast<ir::AggFunc>(rng() % 5);
      std::optional<std::string> field = names[rng() % 4];
      // Only Count may go without a field, so the other functions keep theirs.
      if (func == ir::AggFunc::Count && rng() % 3 == 0) field.reset();
      op.aggs.push_back({func, field});
    }
    Objects objects;
    for (std::size_t i = rng() % 40; i > 0; --i) {
      model::PropertyMap props;
      for (const char* name : names) {
        const auto& pool = name[0] == 'a' || name[0] == 'b' ? values_pool : keys_pool;
        const std::size_t pick = rng() % (pool.size() + 1);
        // Three draws in four are folded onto the first three pool entries, so that groups gather
        // several members and values repeat. A pick equal to the pool size leaves the property
        // absent.
        if (pick < pool.size()) props[name] = pool[rng() % 4 == 0 ? pick : pick % 3];
      }
      objects.push_back(obj(static_cast<std::uint8_t>(i), std::move(props)));
    }
    GroupFold fold(op);
    std::vector<const Value*> values;
    for (const KnowledgeObject& ko : objects) {
      values.clear();
      // The fold states which properties it needs, and the values must be handed over in that same
      // order, one per name, with a null pointer for an absent one.
      for (const std::string& name : fold.reads()) {
        auto it = ko.properties.find(name);
        values.push_back(it == ko.properties.end() ? nullptr : &it->second);
      }
      fold.add(values);
    }
    // Called on an rvalue, so the fold is used up and must not be touched again. An error met
    // while adding values surfaces here. The pointers passed to add refer into objects, so the
    // fold is finished before objects is moved into the reference call.
    auto folded = std::move(fold).rows();
    auto reference = aggregate_rows(op, std::move(objects));
    if (!reference) {
      ++refused;
      ASSERT_FALSE(folded) << "round " << round;
      // Both sides must report the same first error, which holds only if the fold meets the
      // problems in the same order as aggregate_rows does.
      ASSERT_EQ(folded.error().to_string(), reference.error().to_string()) << "round " << round;
      continue;
    }
    ++answered;
    ASSERT_TRUE(folded) << "round " << round << ": " << folded.error().to_string();
    ASSERT_EQ(debug_rows(*folded), debug_rows(std::get<std::vector<Row>>(*reference))) << "round " << round;
  }
  // The bounds sit well below the 3000 rounds and only guard against a generator that yields
  // almost nothing but one outcome.
  EXPECT_GT(answered, 1000u);
  EXPECT_GT(refused, 300u);
}

// ---- Join ----

std::vector<std::pair<int, int>> pairs_of(const std::vector<JoinedPair>& pairs) {
  std::vector<std::pair<int, int>> out;
  // A pair without a right object is shown as -1, which no id can equal because ids are unsigned
  // bytes.
  for (const auto& p : pairs) out.emplace_back(p.left.koid.bytes[15], p.right ? p.right->koid.bytes[15] : -1);
  return out;
}

// Int 1 on the left matches 14 but not the Float 1.0 of 11, NaN matches nothing, not even the NaN
// of 12, and -0.0 matches both zeros, 13 and 15. Pairs follow the left order and, within one left
// object, the right order.
TEST(JoinTest, MatchesByValueEquality) {
  const Objects left = {obj(1, {{"c", Value::integer(1)}}), obj(2, {{"c", Value::floating(kNaN)}}),
                        obj(3, {{"c", Value::floating(-0.0)}}), obj(4, {})};
  const Objects right = {obj(11, {{"id", Value::floating(1.0)}}), obj(12, {{"id", Value::floating(kNaN)}}),
                         obj(13, {{"id", Value::floating(0.0)}}), obj(14, {{"id", Value::integer(1)}}),
                         obj(15, {{"id", Value::floating(0.0)}})};
  const ir::Join inner{"r", "c", "id", ir::JoinKind::Inner};
  EXPECT_EQ(pairs_of(join_objects(left, right, inner)),
            (std::vector<std::pair<int, int>>{{1, 14}, {3, 13}, {3, 15}}));
  const ir::Join left_join{"r", "c", "id", ir::JoinKind::Left};
  // A left join puts an unmatched object in its own place among the matches, not at the end.
  // Object 2 with its NaN and object 4 without the key are treated alike.
  EXPECT_EQ(pairs_of(join_objects(left, right, left_join)),
            (std::vector<std::pair<int, int>>{{1, 14}, {2, -1}, {3, 13}, {3, 15}, {4, -1}}));
  // With an empty right side a left join still yields each left object once, while the inner join
  // yields nothing.
  EXPECT_EQ(pairs_of(join_objects(left, {}, left_join)),
            (std::vector<std::pair<int, int>>{{1, -1}, {2, -1}, {3, -1}, {4, -1}}));
  EXPECT_TRUE(join_objects(left, {}, inner).empty());
}

// The hash join against nested loops over random values of every kind,
// lists and maps holding floats included: the same pairs in the same order.
TEST(JoinTest, AgreesWithNestedLoops) {
  std::mt19937_64 rng(2112);
  // The lists holding 0.0 and -0.0 are the hard case for a hash join: values that are equal must
  // also hash alike, and a hash over the raw bits of a nested float would separate them and lose
  // the pair.
  const std::vector<Value> pool = {
      Value::null(), Value::integer(0), Value::integer(1), Value::floating(0.0), Value::floating(-0.0),
      Value::floating(1.0), Value::floating(kNaN), Value::text("1"), Value::bytes("1"), Value::boolean(true),
      Value::list({Value::floating(-0.0)}), Value::list({Value::floating(0.0)}), Value::list({Value::floating(kNaN)}),
      Value::map({{"a", Value::integer(1)}}), Value::map({{"a", Value::floating(1.0)}})};
  auto random_side = [&](std::size_t n, const char* key) {
    Objects out;
    for (std::size_t i = 0; i < n; ++i) {
      model::PropertyMap props;
      const std::size_t pick = rng() % (pool.size() + 1);
      if (pick < pool.size()) props[key] = pool[pick];
      out.push_back(obj(static_cast<std::uint8_t>(i), std::move(props)));
    }
    return out;
  };
  for (int round = 0; round < 100; ++round) {
    const Objects left = random_side(rng() % 30, "l");
    const Objects right = random_side(rng() % 30, "r");
    const ir::Join op{"t", "l", "r", rng() % 2 == 0 ? ir::JoinKind::Inner : ir::JoinKind::Left};
    std::vector<std::pair<int, int>> expected;
    // The outer loop over left and the inner loop over right define the order of the pairs that
    // the hash join has to reproduce.
    for (const auto& a : left) {
      bool matched = false;
      for (const auto& b : right) {
        auto x = a.properties.find("l");
        auto y = b.properties.find("r");
        // Both keys must be present before the values are compared, so two objects that both lack
        // the key do not match each other.
        if (x != a.properties.end() && y != b.properties.end() && x->second == y->second) {
          expected.emplace_back(a.koid.bytes[15], b.koid.bytes[15]);
          matched = true;
        }
      }
      // Decided after the whole right side has been tried, so the -1 entry appears once per
      // unmatched left object, and only for a left join.
      if (!matched && op.kind == ir::JoinKind::Left) expected.emplace_back(a.koid.bytes[15], -1);
    }
    ASSERT_EQ(pairs_of(join_objects(left, right, op)), expected) << "round " << round;
  }
}

}  // namespace
}  // namespace zelkor::query
