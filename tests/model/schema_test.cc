/*
 * Pins the observable behaviour of schema validation, uniqueness checks, constraint evaluation,
 * the enum name tables and the subclass walk, mostly by comparing whole error texts, so rewording
 * a message means changing it here too. Stored objects come from an in-memory reader that tests
 * fill with put() and can make fail through flags; of the checks here, only the uniqueness check
 * reads it. The uniqueness tests share a registry and a store through a fixture and swap the
 * constraint on the registered "user" schema. The last large table sends each row through a whole
 * write: validation, then the evaluator, then uniqueness, stopping at the first failure.
 */
#include "model/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/constraint.h"
#include "model/evidence.h"
#include "model/ontology.h"

namespace zelkor::model {
namespace {

Value Int(int64_t v) { return Value::integer(v); }
Value Text(std::string v) { return Value::text(std::move(v)); }

// The same n gives an equal key each time, which is how a test can write an object that is already
// in the store or point a relationship at a chosen target.
KOID koid(uint8_t n) {
  KOID k{};
  k.bytes[15] = n;
  return k;
}

// Builds an object that passes the structural check, so a test only has to spoil what it is about.
// commit_ts and lifecycle are left for MemoryStore::put to fill in.
KnowledgeObject object(uint8_t id, std::string type, PropertyMap props,
                       std::optional<std::string> tenant = std::nullopt) {
  KnowledgeObject ko;
  ko.koid = koid(id);
  ko.metadata.type_name = std::move(type);
  ko.metadata.tenant = std::move(tenant);
  // validate rejects a blank owner before it looks at the schema, so every object needs a real
  // one.
  ko.security.owner = "alice";
  ko.properties = std::move(props);
  return ko;
}

// The stored objects, as the kernel's repository would list and read them,
// with switches to make each kind of read fail.
class MemoryStore : public StoredObjectReader {
 public:
  // Takes the object by value, so the stamping below does not touch the caller's copy. A second
  // put of the same koid replaces the head but leaves the older version row in place, as the two
  // rows differ in commit_ts.
  void put(KnowledgeObject ko, LifecycleState state = LifecycleState::Active) {
    ko.commit_ts = ++clock_;
    ko.lifecycle = state;
    // Must come before the move below, since it still reads fields of ko.
    heads_[ko.koid] = StoredHead{ko.version, ko.commit_ts, state};
    // The key can still read ko here: std::move is only a cast, and the contents leave ko when the
    // assignment runs, after the key has been built.
    versions_[{ko.koid, ko.commit_ts}] = std::move(ko);
  }
  // Leaves the head listed but its version row absent.
  void drop_version(const KOID& k) { versions_.erase({k, heads_.at(k).commit_ts}); }

  // Lists every head in koid order, deleted ones included, so leaving those out is up to the
  // caller.
  Result<std::vector<ListedHead>> scan_heads() override {
    // Counted before the failure switch, so a failed scan counts as well.
    ++scans;
    if (fail_scan) return std::unexpected(KError::store("zelkor-v2: io: scan failed"));
    std::vector<ListedHead> out;
    for (const auto& [k, h] : heads_) out.push_back({k, h});
    return out;
  }
  // Has three outcomes: a read error, a success holding an empty optional for an unknown koid, and
  // a success holding the head. The uniqueness check treats an absent row and a failed read
  // differently, so the two must not be merged.
  Result<std::optional<StoredHead>> get_head(const KOID& k) override {
    if (fail_head) return std::unexpected(KError::codec("truncated u64"));
    auto it = heads_.find(k);
    if (it == heads_.end()) return std::optional<StoredHead>();
    return std::optional<StoredHead>(it->second);
  }
  // Finds the row with exactly this timestamp; it does not fall back to an older version.
  Result<std::optional<KnowledgeObject>> get_object_version(const KOID& k, uint64_t ts) override {
    if (fail_version) return std::unexpected(KError::codec("unknown wire format version 9"));
    auto it = versions_.find({k, ts});
    if (it == versions_.end()) return std::optional<KnowledgeObject>();
    return std::optional<KnowledgeObject>(it->second);
  }

  // Each switch acts on one kind of read alone and stays on until the test clears it.
  bool fail_scan = false;
  bool fail_head = false;
  bool fail_version = false;
  // Lets a test prove that a check was settled without reading the store at all.
  int scans = 0;

 private:
  // Incremented before use, so the first object gets commit_ts 1 and no two puts share a
  // timestamp.
  uint64_t clock_ = 0;
  // The newest head of each koid; its commit_ts is the second half of the key into versions_.
  std::map<KOID, StoredHead> heads_;
  std::map<std::pair<KOID, uint64_t>, KnowledgeObject> versions_;
};

// The required names are spread on purpose: "email" is in the required list and also flagged,
// while "nick" is required by its flag alone and is nullable, so a Null satisfies it.
// EnabledConstraints addresses the properties by position (0 email, 1 age, 2 nick), so keep this
// order.
Schema person_schema() {
  Schema s;
  s.type_name = "person";
  s.schema_version = 0;
  s.required = {"email"};
  s.properties = {
      {"email", "Text", true, false, false, {}},
      {"age", "Float", false, false, false, {}},
      {"nick", "Text", true, true, false, {}},
  };
  return s;
}

// Runs one valid object and single changes of it against three schemas that differ only in type
// name and allowed set. A row reaches another schema by changing the object's type name.
TEST(SchemaValidateTest, Cases) {
  SchemaRegistry reg;
  reg.register_schema(person_schema());
  Schema strict = person_schema();
  strict.type_name = "strict";
  // Leaves out "age", which the sample object carries, so the object fails here on that name
  // alone.
  strict.allowed_properties = std::set<std::string>{"email", "nick"};
  reg.register_schema(strict);
  Schema broken = person_schema();
  broken.type_name = "broken";
  // Leaves out "email", which the schema itself requires. The sample object also carries names
  // outside this set, so the expected text shows that the conflict within the schema is reported
  // ahead of the object's unknown fields.
  broken.allowed_properties = std::set<std::string>{"nick"};
  reg.register_schema(broken);

  // Holds an Int where Float is declared and a Null where that is allowed, so the first row covers
  // both allowances.
  KnowledgeObject ok = object(1, "person", {{"email", Text("a@b.c")}, {"age", Int(3)}, {"nick", Value()}});
  struct Case {
    const char* label;
    KnowledgeObject ko;
    // Turns off both sources of required names: the row that uses it erases "email" (list and
    // flag) and "nick" (flag only) and still passes.
    bool skip_required;
    const char* want;  // display text, nullptr for success
  };
  // Changes a copy, so no row sees another row's change.
  auto with = [&ok](auto&& change) {
    KnowledgeObject k = ok;
    change(k);
    return k;
  };
  const std::vector<Case> cases = {
      {"valid; Int accepted for Float; Null for nullable", ok, false, nullptr},
      {"no schema for the type", with([](auto& k) { k.metadata.type_name = "other"; }), false, nullptr},
      {"structural check first", with([](auto& k) { k.security.owner = " "; }), false,
       "INVALID_OBJECT: security.owner must be non-empty"},
      {"schema version", with([](auto& k) { k.metadata.schema_version = 2; }), false,
       "INVALID_SCHEMA: schema_version mismatch: expected 0, got 2"},
      {"required list", with([](auto& k) { k.properties.erase("email"); }), false,
       "INVALID_SCHEMA: missing required property: 'email'"},
      {"required list skipped", with([](auto& k) { k.properties.erase("email"); k.properties.erase("nick"); }),
       true, nullptr},
      {"required flag of a declaration", with([](auto& k) { k.properties.erase("nick"); }), false,
       "INVALID_SCHEMA: missing required property: 'nick'"},
      {"type mismatch", with([](auto& k) { k.properties["age"] = Text("3"); }), false,
       "INVALID_SCHEMA: property 'age' type mismatch: expected Float, got Text"},
      {"null not nullable", with([](auto& k) { k.properties["email"] = Value(); }), false,
       "INVALID_SCHEMA: property 'email' is not nullable but got Null"},
      {"undeclared names are free without an allowed set", with([](auto& k) { k.properties["x"] = Int(1); }),
       false, nullptr},
      {"allowed set", with([](auto& k) { k.metadata.type_name = "strict"; }), false,
       "INVALID_SCHEMA: unknown core field: 'age'"},
      {"allowed set must hold the required names", with([](auto& k) { k.metadata.type_name = "broken"; }),
       false, "INVALID_SCHEMA: required property 'email' must also be allowed"},
  };
  for (const auto& c : cases) {
    auto r = reg.validate(c.ko, c.skip_required);
    if (!c.want) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error().to_string();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which is not allowed on a
      // result that holds a value. It ends the whole test, so later rows do not run after such a
      // failure.
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().to_string(), c.want) << c.label;
    }
  }
  // validate_against on its own checks the type name.
  auto r = validate_against(ok, strict, false);
  // The schema is passed in directly here, so it can belong to another type than the object.
  // message() is the bare text, whereas to_string() puts the error code in front.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "type_name mismatch: expected 'strict', got 'person'");
}

// The type name alone is the key: registering version 2 of "person" drops version 0 instead of
// keeping both, so the size stays 1.
TEST(SchemaRegistryTest, RegisterReplacesByTypeName) {
  SchemaRegistry reg;
  reg.register_schema(person_schema());
  Schema v2 = person_schema();
  v2.schema_version = 2;
  reg.register_schema(v2);
  EXPECT_EQ(reg.size(), 1u);
  // Ends the test on null, since the next line dereferences the pointer.
  ASSERT_NE(reg.get("person"), nullptr);
  EXPECT_EQ(reg.get("person")->schema_version, 2u);
  EXPECT_EQ(reg.get("nobody"), nullptr);
}

// Starts from a schema that has one constraint of each listed kind, all switched off, and then
// turns on one thing at a time in a copy. A single true is therefore due to that one change.
TEST(SchemaTest, EnabledConstraints) {
  Schema s = person_schema();
  // Being required or nullable does not count as an enabled constraint; validate deals with both
  // without the evaluator.
  s.properties[0].required = true;
  s.properties[0].nullable = true;
  s.unique_constraints = {{{"email"}, 0, 0, 0, kModeOff}};
  s.check_constraints = {{"c", CheckExpression::lit(Int(1)), 0, 0, kModeOff}};
  s.cardinality_constraints = {{"r", "x", 1, std::nullopt, 0, kModeOff}};
  s.temporal_constraints = {{"t", "a", "b", 0, kModeOff}};
  EXPECT_FALSE(s.has_enabled_constraints());

  // Works on a copy of s, so the changes do not add up from one line to the next.
  auto on = [&s](auto&& change) {
    Schema t = s;
    change(t);
    return t.has_enabled_constraints();
  };
  // Domain rules and required provenance carry no mode, so their mere presence counts.
  EXPECT_TRUE(on([](Schema& t) { t.properties[1].domain = {{DomainConstraint::Format{"url"}}}; }));
  EXPECT_TRUE(on([](Schema& t) { t.properties[2].requires_provenance = true; }));
  // Warn mode counts as enabled, since its findings still have to be reported. Modes 0 and 1 below
  // count as well.
  EXPECT_TRUE(on([](Schema& t) { t.unique_constraints[0].mode = kModeWarn; }));
  EXPECT_TRUE(on([](Schema& t) { t.check_constraints[0].mode = 1; }));
  EXPECT_TRUE(on([](Schema& t) { t.cardinality_constraints[0].mode = 0; }));
  EXPECT_TRUE(on([](Schema& t) { t.temporal_constraints[0].mode = 0; }));
}

// A null write set means the changed names are not known, so every constraint counts as affected,
// even one without properties. A given set must share a name with the constraint: {a, b} meets {b}
// but not {c}. An empty set therefore affects nothing, and a constraint without names is affected
// by no given set.
TEST(SchemaTest, UniqueAffectedByWriteSet) {
  UniqueConstraint on_ab{{"a", "b"}, 0, 0, 0, 0};
  UniqueConstraint on_none{{}, 0, 0, 0, 0};
  WriteSet empty, only_b{"b"}, only_c{"c"};
  EXPECT_TRUE(unique_affected_by_write_set(on_ab, nullptr));
  EXPECT_TRUE(unique_affected_by_write_set(on_none, nullptr));
  EXPECT_TRUE(unique_affected_by_write_set(on_ab, &only_b));
  EXPECT_FALSE(unique_affected_by_write_set(on_ab, &only_c));
  EXPECT_FALSE(unique_affected_by_write_set(on_ab, &empty));
  EXPECT_FALSE(unique_affected_by_write_set(on_none, &only_b));
}

// googletest builds a new fixture object for each test, so objects, switches, scan counts and
// swapped constraints do not carry over.
class UniquenessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Schema s;
    s.type_name = "user";
    // Mode 0 makes a collision an error; candidates are limited to objects of the same type.
    s.unique_constraints = {{{"email", "team"}, 0, UniqueConstraint::kSameType, 0, 0}};
    reg_.register_schema(s);
  }
  // Without a write set the constraint counts as touched, as for a new object.
  Result<std::vector<ConstraintViolation>> check(const KnowledgeObject& ko, const WriteSet* ws = nullptr) {
    return reg_.check_uniqueness(ko, store_, ws);
  }
  // Puts c in place of all unique constraints of "user". It edits a copy and registers that again,
  // which replaces the old schema because the type name is the same. It relies on SetUp having
  // registered "user".
  void set_constraint(UniqueConstraint c) {
    Schema s = *reg_.get("user");
    s.unique_constraints = {std::move(c)};
    reg_.register_schema(s);
  }

  SchemaRegistry reg_;
  MemoryStore store_;
  // "other" lies outside the default constraint, so it can differ or be absent without preventing
  // a collision. Some tests use it for a second constraint or as an unrelated write.
  PropertyMap dup_ = {{"email", Text("a@x.org")}, {"team", Int(1)}, {"other", Int(9)}};
};

TEST_F(UniquenessTest, ErrorModeCollisionFailsWithTheNames) {
  // Has no "other", yet still collides: only the properties the constraint names are compared.
  store_.put(object(1, "user", {{"email", Text("a@x.org")}, {"team", Int(1)}}));
  auto r = check(object(2, "user", dup_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "INVALID_SCHEMA: uniqueness constraint violated: (email, team) already exists");
}

// Each stored object misses a collision for one reason of its own, so a check that lost any one of
// these conditions would fail here.
TEST_F(UniquenessTest, NoCollision) {
  store_.put(object(1, "user", {{"email", Text("a@x.org")}, {"team", Int(2)}}));           // differs in one
  // Int 1 and Float 1.0 are different values for uniqueness, although validate accepts an Int
  // where Float is declared.
  store_.put(object(3, "user", {{"email", Text("a@x.org")}, {"team", Value::floating(1.0)}}));  // other kind
  store_.put(object(4, "user", {{"email", Text("a@x.org")}}));                            // lacks one
  store_.put(object(5, "user", dup_), LifecycleState::Deleted);                        // deleted
  store_.put(object(6, "group", dup_));                                                // other type
  // Has the koid of the object being checked, so rewriting an object with unchanged values does
  // not collide with its own stored version.
  store_.put(object(2, "user", dup_));                                                 // itself
  auto r = check(object(2, "user", dup_));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  // A type without a schema is never checked.
  EXPECT_TRUE(check(object(7, "group", dup_))->empty());
}

// Both stored objects hold the colliding values, but one is of another type in tenant acme and the
// other is a "user" in tenant globex. Which of them count as candidates depends on the scope
// alone.
TEST_F(UniquenessTest, Scopes) {
  store_.put(object(1, "group", dup_, "acme"));
  store_.put(object(3, "user", {{"email", Text("a@x.org")}, {"team", Int(1)}}, "globex"));

  set_constraint({{"email", "team"}, 0, UniqueConstraint::kAll, 0, 0});
  EXPECT_FALSE(check(object(2, "user", dup_)).has_value()) << "any type collides under scope 2";

  // Under tenant scope, an object without a tenant passes, and so does one whose tenant matches no
  // stored object.
  set_constraint({{"email", "team"}, 0, UniqueConstraint::kSameTenant, 0, 0});
  EXPECT_TRUE(check(object(2, "user", dup_)).has_value()) << "no tenant never collides";
  EXPECT_TRUE(check(object(2, "user", dup_, "initech")).has_value());
  // The acme object is a "group", so this collision shows that tenant scope disregards the type.
  auto same_tenant = check(object(2, "user", dup_, "acme"));
  EXPECT_FALSE(same_tenant.has_value()) << "same tenant, other type collides";
}

// Both constraints collide with the one stored object. In warn mode the first collision does not
// end the check, and the warnings come back in the order in which the constraints are listed.
TEST_F(UniquenessTest, WarnModeReturnsWarningsAndGoesOn) {
  store_.put(object(1, "user", dup_));
  set_constraint({{"email", "team"}, 0, UniqueConstraint::kSameType, 2, kModeWarn});
  Schema s = *reg_.get("user");
  s.unique_constraints.push_back({{"other"}, 1, UniqueConstraint::kSameType, 1, kModeWarn});
  reg_.register_schema(s);

  KnowledgeObject ko = object(2, "user", dup_);
  auto r = check(ko);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  const ConstraintViolation& w = (*r)[0];
  // The name joins the properties with a bare comma, the message with a comma and a space.
  EXPECT_EQ(w.name, "user.unique(email,team)");
  EXPECT_EQ(w.message, "uniqueness constraint violated: (email, team) already exists");
  // The violation carries the koid of the object being written, not that of the stored object it
  // collides with.
  EXPECT_EQ(w.koid, ko.koid);
  EXPECT_EQ(w.severity, 2);
  EXPECT_EQ(w.mode, kModeWarn);
  EXPECT_EQ((*r)[1].name, "user.unique(other)");
  EXPECT_EQ((*r)[1].severity, 1);
}

// A missing property is an error of the write itself, so even a warn-mode constraint blocks. The
// scan count of 0 shows that this is decided before the store is read.
TEST_F(UniquenessTest, MissingPropertyFailsWhateverTheMode) {
  set_constraint({{"email", "team"}, 0, UniqueConstraint::kSameType, 0, kModeWarn});
  auto r = check(object(2, "user", {{"email", Text("a@x.org")}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "INVALID_SCHEMA: unique constraint requires property 'team' but it is missing");
  EXPECT_EQ(store_.scans, 0);
}

// Uses the same colliding object for the two write sets, so only the set makes the difference:
// {other} shares no name with the constraint, {team} shares one.
TEST_F(UniquenessTest, OffAndUntouchedConstraintsAreNotChecked) {
  store_.put(object(1, "user", dup_));
  WriteSet other{"other"};
  EXPECT_TRUE(check(object(2, "user", dup_), &other).has_value());
  WriteSet team{"team"};
  EXPECT_FALSE(check(object(2, "user", dup_), &team).has_value());
  set_constraint({{"email", "team"}, 0, UniqueConstraint::kSameType, 0, kModeOff});
  EXPECT_TRUE(check(object(2, "user", {})).has_value()) << "an off constraint needs no property";
  // Only the {team} call scanned. The first call was ruled out by its write set and the last by
  // the mode.
  EXPECT_EQ(store_.scans, 1);
}

// With no properties to compare, every candidate matches, so the constraint allows only one object
// in its scope. The first check passes because the store is still empty; the stored object then
// collides although it has no properties. The check passes no write set, as any given set would
// leave this constraint untouched.
TEST_F(UniquenessTest, ConstraintWithoutPropertiesCollidesWithAnyCandidate) {
  set_constraint({{}, 0, UniqueConstraint::kSameType, 0, 0});
  EXPECT_TRUE(check(object(2, "user", dup_)).has_value());
  store_.put(object(1, "user", {}));
  auto r = check(object(2, "user", dup_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "uniqueness constraint violated: () already exists");
}

TEST_F(UniquenessTest, ErrorModeFailsClosedOnReadFailures) {
  // Gives the check a listed candidate, so that it gets past the scan and on to the head and
  // version reads.
  store_.put(object(1, "user", dup_));
  struct Case {
    // A pointer to member, so that one loop can set and clear a different switch in each round.
    bool MemoryStore::*flag;
    const char* want;
  };
  for (const Case& c : {Case{&MemoryStore::fail_scan, "STORE: zelkor-v2: io: scan failed"},
                        Case{&MemoryStore::fail_head, "CODEC: truncated u64"},
                        Case{&MemoryStore::fail_version, "CODEC: unknown wire format version 9"}}) {
    // One read fails per round, and its error must come back with code and text unchanged.
    store_.*c.flag = true;
    auto r = check(object(2, "user", dup_));
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().to_string(), c.want);

    // A warn-mode constraint cannot block the write: it skips what it could
    // not read.
    set_constraint({{"email", "team"}, 0, UniqueConstraint::kSameType, 0, kModeWarn});
    auto w = check(object(2, "user", dup_));
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    EXPECT_TRUE(w->empty());
    // Back to error mode and a working read, or the next round would test the wrong combination.
    set_constraint({{"email", "team"}, 0, UniqueConstraint::kSameType, 0, 0});
    store_.*c.flag = false;
  }
}

// The candidate would collide if its row could be read. An absent row is a successful read that
// found nothing, so even an error-mode constraint skips it, unlike a failed read.
TEST_F(UniquenessTest, AbsentRowsAreSkipped) {
  store_.put(object(1, "user", dup_));
  store_.drop_version(koid(1));
  auto r = check(object(2, "user", dup_));
  EXPECT_TRUE(r.has_value());
}

// The checks of one write in the kernel's calling order: validate; the
// evaluator when the type's schema has enabled constraints (evaluate_full,
// then evaluate_cardinality merged into it, then into_kresult); then the
// uniqueness check. Gives the display text of the first failure, or "" and
// the warnings as "name: message".
struct WriteOutcome {
  // Empty means that the write passes.
  std::string error;
  // Filled only when the write passes; each failure path returns an empty list.
  std::vector<std::string> warnings;
};

WriteOutcome check_write(const SchemaRegistry& reg, StoredObjectReader& store, const KnowledgeObject& ko) {
  WriteOutcome out;
  // Gives the evaluator's warnings and the uniqueness warnings the same form.
  auto note = [&out](const std::vector<ConstraintViolation>& found) {
    for (const auto& w : found) out.warnings.push_back(w.name + ": " + w.message);
  };
  if (auto r = reg.validate(ko, false); !r) return {r.error().to_string(), {}};
  // Null for a type without a schema. The evaluator is then skipped, while the uniqueness check
  // still runs and finds nothing to do.
  const Schema* schema = reg.get(ko.metadata.type_name);
  if (schema && schema->has_enabled_constraints()) {
    ConstraintEvaluator ev;
    std::optional<std::string_view> source;
    // A view into the string held by ko, so it must not be used after ko is gone.
    if (ko.semantic && ko.semantic->source) source = *ko.semantic->source;
    ConstraintResult r = ev.evaluate_full(*schema, ko.properties, nullptr, ko.koid, source);
    r.merge(ev.evaluate_cardinality(*schema, ko.relationships, ko.koid));
    // Must come before into_kresult, which consumes r.
    note(r.warnings);
    // On failure the evaluator's warnings are returned inside the joined error text, marked WARN,
    // not in the list.
    if (auto k = std::move(r).into_kresult(); !k) return {k.error().to_string(), {}};
  }
  auto unique = reg.check_uniqueness(ko, store, nullptr);
  // Returns a new outcome, so warnings noted from the evaluator are not reported along with a
  // uniqueness failure.
  if (!unique) return {unique.error().to_string(), {}};
  note(*unique);
  return out;
}

// One row per message of validation, constraint evaluation and the
// uniqueness check, each reached through the whole write path, so the
// violation names, the routing by mode and the joined text are checked
// with the texts.
TEST(WriteChecksTest, EveryMessage) {
  using E = CheckExpression;
  using Cmp = E::CompareOp;
  using Ar = E::ArithOp;
  using D = DomainConstraint;
  // Gives a schema change that declares one property "p" with a single domain constraint. The
  // captures are copies, because the change is stored in the table and runs later.
  auto on_p = [](std::string type, D d) {
    return [type, d](Schema& s) { s.properties.push_back({"p", type, false, false, false, {d}}); };
  };
  // Gives a schema change that adds a check constraint "c", in error mode unless a mode is passed.
  auto check = [](E expr, uint8_t mode = 0) {
    return [expr, mode](Schema& s) { s.check_constraints.push_back({"c", expr, 0, 0, mode}); };
  };
  auto value_check = [&check](E value) {  // a value expression compared with 1, so it is evaluated
    return check(E::compare(Cmp::Eq, std::move(value), E::lit(Int(1))));
  };
  auto L = [](Value v) { return E::lit(std::move(v)); };
  auto P = [](std::string name) { return E::prop(std::move(name)); };
  // Wraps a literal in kMaxExprDepth negations, one level more than allowed: with the bound of 128
  // named in the expected text, 128 negations around one literal make 129 levels.
  E too_deep = L(Value::boolean(true));
  for (size_t i = 1; i <= kMaxExprDepth; ++i) too_deep = E::not_(std::move(too_deep));
  // The target of relationships. No object with this koid is put in the store, as cardinality only
  // counts the references on the object being written.
  const KOID other = koid(9);

  struct Case {
    const char* label;
    // Changes a fresh "doc" schema of version 1 before it is registered.
    std::function<void(Schema&)> schema;
    PropertyMap props;
    const char* want;  // display text of the failure; nullptr: the write passes
    std::vector<std::string> warnings = {};
    std::vector<RelationshipRef> rels = {};
    // Recorded by default, so that rows about other rules do not depend on provenance.
    std::optional<std::string> source = "import";
  };
  // Some rows combine two faults to fix which is reported first: Text divided by 0 gives "division
  // by zero", not "cannot divide". Enum values compare by kind as well, so Float 1.0 is not in
  // {Int 1}, whereas a range compares Int 1 with 1.5 as numbers. The smallest int divided by -1
  // would be 2^63, one more than int64_t can hold. Text window bounds compare as text, so
  // "2024-10" lies after "2024-02".
  const std::vector<Case> cases = {
      // Validation.
      {"schema version", [](Schema& s) { s.schema_version = 2; }, {},
       "INVALID_SCHEMA: schema_version mismatch: expected 2, got 1"},
      {"required list", [](Schema& s) { s.required = {"q"}; }, {{"p", Int(1)}},
       "INVALID_SCHEMA: missing required property: 'q'"},
      {"required declaration", [](Schema& s) { s.properties.push_back({"q", "Int", true, false, false, {}}); },
       {}, "INVALID_SCHEMA: missing required property: 'q'"},
      {"allowed set", [](Schema& s) { s.allowed_properties = std::set<std::string>{"x"}; }, {{"p", Int(1)}},
       "INVALID_SCHEMA: unknown core field: 'p'"},
      {"required outside the allowed set",
       [](Schema& s) {
         // "q" is both required and outside the allowed set, and the object has it. The conflict
         // in the schema is reported, not "q" as an unknown field.
         s.required = {"q"};
         s.allowed_properties = std::set<std::string>{"p"};
       },
       {{"q", Int(1)}}, "INVALID_SCHEMA: required property 'q' must also be allowed"},
      {"declared type", on_p("Int", D{D::Enum{}}), {{"p", Text("x")}},
       "INVALID_SCHEMA: property 'p' type mismatch: expected Int, got Text"},
      {"not nullable", on_p("Int", D{D::Enum{}}), {{"p", Value()}},
       "INVALID_SCHEMA: property 'p' is not nullable but got Null"},
      // Domain constraints: always errors, named after the property.
      {"range minimum", on_p("Float", D{D::Range{1.5, std::nullopt}}), {{"p", Int(1)}},
       "INVALID_SCHEMA: [domain.p] value 1 is below minimum 1.5"},
      {"range maximum", on_p("Float", D{D::Range{std::nullopt, 5.0}}), {{"p", Value::floating(5.25)}},
       "INVALID_SCHEMA: [domain.p] value 5.25 exceeds maximum 5"},
      {"range of text", on_p("Text", D{D::Range{0.0, 1.0}}), {{"p", Text("x")}},
       "INVALID_SCHEMA: [domain.p] Range constraint requires numeric value, got Text"},
      {"pattern", on_p("Text", D{D::Pattern{"^z"}}), {{"p", Text("abc")}},
       "INVALID_SCHEMA: [domain.p] value 'abc' does not match pattern '^z'"},
      {"pattern of int", on_p("Int", D{D::Pattern{"x"}}), {{"p", Int(3)}},
       "INVALID_SCHEMA: [domain.p] Pattern constraint requires Text value, got Int"},
      {"pattern that does not compile", on_p("Text", D{D::Pattern{"(ab"}}), {{"p", Text("ab")}},
       "INVALID_SCHEMA: [domain.p] invalid regex pattern '(ab': missing ): (ab"},
      {"length minimum", on_p("Text", D{D::Length{3, std::nullopt}}), {{"p", Text("ab")}},
       "INVALID_SCHEMA: [domain.p] length 2 is below minimum 3"},
      {"length maximum", on_p("Bytes", D{D::Length{std::nullopt, 2}}), {{"p", Value::bytes("abc")}},
       "INVALID_SCHEMA: [domain.p] length 3 exceeds maximum 2"},
      {"length of a list", on_p("List", D{D::Length{0, 1}}), {{"p", Value::list({})}},
       "INVALID_SCHEMA: [domain.p] Length constraint requires Text or Bytes, got List"},
      {"enum", on_p("Float", D{D::Enum{{Int(1)}}}), {{"p", Value::floating(1.0)}},
       "INVALID_SCHEMA: [domain.p] value is not one of the allowed enum values"},
      {"format of a bool", on_p("Bool", D{D::Format{"url"}}), {{"p", Value::boolean(true)}},
       "INVALID_SCHEMA: [domain.p] Format constraint requires Text, got Bool"},
      {"url", on_p("Text", D{D::Format{"url"}}), {{"p", Text("ftp://x")}},
       "INVALID_SCHEMA: [domain.p] 'ftp://x' is not a valid URL"},
      {"email", on_p("Text", D{D::Format{"email"}}), {{"p", Text("a@b")}},
       "INVALID_SCHEMA: [domain.p] 'a@b' is not a valid email"},
      {"date", on_p("Text", D{D::Format{"date"}}), {{"p", Text("2024-13-01")}},
       "INVALID_SCHEMA: [domain.p] '2024-13-01' is not a valid date (YYYY-MM-DD)"},
      {"uuid", on_p("Text", D{D::Format{"uuid"}}), {{"p", Text("123e4567")}},
       "INVALID_SCHEMA: [domain.p] '123e4567' is not a valid UUID"},
      {"datetime", on_p("Text", D{D::Format{"datetime"}}), {{"p", Text("2024-05-06")}},
       "INVALID_SCHEMA: [domain.p] '2024-05-06' is not a valid datetime (ISO 8601)"},
      {"unknown format", on_p("Text", D{D::Format{"ipv4"}}), {{"p", Text("1.2.3.4")}},
       "INVALID_SCHEMA: [domain.p] unknown format: 'ipv4'"},
      // Provenance.
      {"provenance",
       [](Schema& s) { s.properties.push_back({"q", "Int", false, false, true, {}}); }, {},
       "INVALID_SCHEMA: [provenance.q] property requires provenance but no source recorded", {}, {}, ""},
      // Check constraints, named after the constraint.
      {"check false", check(E::compare(Cmp::Ge, P("p"), L(Int(18)))), {{"p", Int(3)}},
       "INVALID_SCHEMA: [c] check constraint failed"},
      {"check of an absent property", check(P("x")), {},
       "INVALID_SCHEMA: [c] check constraint error: property 'x' not found"},
      {"logic where a value is needed", value_check(E::arith(Ar::Add, E::not_(L(Int(0))), L(Int(1)))), {},
       "INVALID_SCHEMA: [c] check constraint error: expected value expression, got logical or comparison"},
      {"division by zero", value_check(E::arith(Ar::Div, L(Text("x")), L(Int(0)))), {},
       "INVALID_SCHEMA: [c] check constraint error: division by zero"},
      {"smallest int by -1",
       value_check(E::arith(Ar::Div, L(Int(std::numeric_limits<int64_t>::min())), L(Int(-1)))), {},
       "INVALID_SCHEMA: [c] check constraint error: attempt to divide with overflow"},
      {"cannot add", value_check(E::arith(Ar::Add, L(Text("x")), L(Int(1)))), {},
       "INVALID_SCHEMA: [c] check constraint error: cannot add \"Text\" and \"Int\""},
      {"cannot subtract", value_check(E::arith(Ar::Sub, L(Text("x")), L(Text("y")))), {},
       "INVALID_SCHEMA: [c] check constraint error: cannot subtract \"Text\" and \"Text\""},
      {"cannot multiply", value_check(E::arith(Ar::Mul, L(Value()), L(Int(1)))), {},
       "INVALID_SCHEMA: [c] check constraint error: cannot multiply \"Null\" and \"Int\""},
      {"cannot divide", value_check(E::arith(Ar::Div, L(Value::boolean(true)), L(Int(1)))), {},
       "INVALID_SCHEMA: [c] check constraint error: cannot divide \"Bool\" and \"Int\""},
      {"cannot compare", check(E::compare(Cmp::Lt, P("p"), L(Text("7")))), {{"p", Int(7)}},
       "INVALID_SCHEMA: [c] check constraint error: cannot compare Int with Text"},
      {"nesting bound", check(too_deep), {},
       "INVALID_SCHEMA: [c] check constraint error: expression nesting deeper than 128"},
      {"warn-mode check passes with a warning", check(P("x"), kModeWarn), {}, nullptr,
       {"c: check constraint error: property 'x' not found"}},
      {"mode 1 is an error", check(L(Int(0)), 1), {}, "INVALID_SCHEMA: [c] check constraint failed"},
      {"off check", check(L(Int(0)), kModeOff), {}, nullptr},
      // Temporal constraints.
      {"window reversed", [](Schema& s) { s.temporal_constraints.push_back({"w", "a", "b", 0, 0}); },
       {{"a", Text("2024-10")}, {"b", Text("2024-02")}},
       "INVALID_SCHEMA: [w] temporal 'w': a > b (window reversed)"},
      {"window bounds", [](Schema& s) { s.temporal_constraints.push_back({"w", "a", "b", 0, 0}); },
       {{"a", Int(1)}, {"b", Value::floating(2.0)}},
       "INVALID_SCHEMA: [w] temporal 'w': window bounds must both be Int or both be Text, got Int and Float"},
      // Cardinality constraints count outbound relationships only.
      {"cardinality minimum",
       [](Schema& s) { s.cardinality_constraints.push_back({"owners", "owned_by", 1, std::nullopt, 0, 0}); },
       {}, "INVALID_SCHEMA: [owners] cardinality 'owners': 0 outbound 'owned_by' relationships, minimum 1",
       {}, {{"owned_by", other, Direction::Inbound}}},
      {"cardinality maximum",
       [](Schema& s) { s.cardinality_constraints.push_back({"tags", "tagged", std::nullopt, 1, 0, 0}); },
       {}, "INVALID_SCHEMA: [tags] cardinality 'tags': 2 outbound 'tagged' relationships, maximum 1", {},
       {{"tagged", other, Direction::Outbound}, {"tagged", koid(1), Direction::Outbound}}},
      // Several findings: the errors of the full evaluation, then those of
      // the cardinality check, then every warning in the same order.
      {"joined",
       [](Schema& s) {
         // Five constraints, five findings: p = 0 is below 1, both checks are the literal 0 and so
         // false, "owners" has no outbound relationship and "tags" has one too many. c2 is
         // evaluated before "owners" but printed after it, because all errors come before the
         // first warning.
         s.properties.push_back({"p", "Int", false, false, false, {{D::Range{1.0, std::nullopt}}}});
         s.check_constraints.push_back({"c1", E::lit(Int(0)), 0, 0, 1});
         s.check_constraints.push_back({"c2", E::lit(Int(0)), 0, 0, kModeWarn});
         s.cardinality_constraints.push_back({"owners", "owned_by", 1, std::nullopt, 0, 0});
         // A maximum of 0 is a real bound, unlike nullopt, so the single outbound "tagged"
         // relationship already exceeds it.
         s.cardinality_constraints.push_back({"tags", "tagged", std::nullopt, 0, 0, kModeWarn});
       },
       {{"p", Int(0)}},
       "INVALID_SCHEMA: [domain.p] value 0 is below minimum 1; [c1] check constraint failed; "
       "[owners] cardinality 'owners': 0 outbound 'owned_by' relationships, minimum 1; "
       "[WARN:c2] check constraint failed; "
       "[WARN:tags] cardinality 'tags': 1 outbound 'tagged' relationships, maximum 0",
       {}, {{"tagged", other, Direction::Outbound}}},
      // Uniqueness against the stored object {p: 7, r: "x"}.
      {"unique property missing",
       [](Schema& s) { s.unique_constraints.push_back({{"p", "q"}, 0, UniqueConstraint::kSameType, 0, kModeWarn}); },
       {{"p", Int(7)}}, "INVALID_SCHEMA: unique constraint requires property 'q' but it is missing"},
      {"unique collision",
       [](Schema& s) { s.unique_constraints.push_back({{"p", "r"}, 0, UniqueConstraint::kSameType, 0, 0}); },
       {{"p", Int(7)}, {"r", Text("x")}}, "INVALID_SCHEMA: uniqueness constraint violated: (p, r) already exists"},
      {"warn-mode collision",
       [](Schema& s) {
         // Added before the check constraint, yet its warning comes second: the order follows the
         // steps of check_write, not the order in which the schema was filled.
         s.unique_constraints.push_back({{"p", "r"}, 0, UniqueConstraint::kSameType, 0, kModeWarn});
         s.check_constraints.push_back({"c", E::lit(Int(0)), 0, 0, kModeWarn});
       },
       {{"p", Int(7)}, {"r", Text("x")}}, nullptr,
       {"c: check constraint failed", "doc.unique(p,r): uniqueness constraint violated: (p, r) already exists"}},
      {"evaluation fails before uniqueness",
       [](Schema& s) {
         // p = 7 also collides with the stored object, so this row fails either way; the expected
         // text shows that the evaluator's error ends the write first.
         s.unique_constraints.push_back({{"p"}, 0, UniqueConstraint::kSameType, 0, 0});
         s.check_constraints.push_back({"c", E::lit(Int(0)), 0, 0, 0});
       },
       {{"p", Int(7)}}, "INVALID_SCHEMA: [c] check constraint failed"},
  };

  // Shared by all rows, which is sound because a checked write only reads the store.
  MemoryStore store;
  // Has the same type as the written objects but another koid, so it counts as a candidate and not
  // as the object itself.
  store.put(object(1, "doc", {{"p", Int(7)}, {"r", Text("x")}}));
  for (const auto& c : cases) {
    Schema s;
    s.type_name = "doc";
    // Set before the row's change runs, so that the schema version row can override it with 2.
    s.schema_version = 1;
    c.schema(s);
    SchemaRegistry reg;
    reg.register_schema(std::move(s));
    KnowledgeObject ko = object(2, "doc", c.props);
    // Matches the schema's version, or every row would stop at the version mismatch.
    ko.metadata.schema_version = 1;
    ko.relationships = c.rels;
    // emplace creates the semantic part and returns a reference to it; without it there would be
    // no place to record a source.
    ko.semantic.emplace().source = c.source;
    WriteOutcome got = check_write(reg, store, ko);
    // A null want stands for a passing write and is turned into an empty string, since a
    // std::string must not be compared with a null pointer.
    EXPECT_EQ(got.error, c.want ? c.want : "") << c.label;
    // Compared for failing rows too, so their list must be empty.
    EXPECT_EQ(got.warnings, c.warnings) << c.label;
  }
}

// Position in each list is the numeric value of the enumerator, so inserting or reordering an
// enumerator shows up here as well as a changed name.
TEST(NameTablesTest, ExactNames) {
  // Every entry, in byte order: a misspelt or shifted name in one table
  // would otherwise go unseen by a round trip through that same table.
  const std::vector<std::string_view> scopes = {
      "global", "organization", "project", "repository", "branch", "directory",
      "component", "task", "session", "agent", "user"};
  // Checked first because the loop indexes the list up to the count; a shorter list would be read
  // past its end.
  ASSERT_EQ(scopes.size(), kScopeCount);
  for (uint8_t i = 0; i < kScopeCount; ++i) EXPECT_EQ(as_str(static_cast<Scope>(i)), scopes[i]);
  const std::vector<std::string_view> authorities = {
      "human_approved", "organization_policy", "architecture_decision", "source_code",
      "test_verified",  "ci_verified",         "deployment_observed",   "documentation",
      "agent_derived",  "llm_inferred",        "untrusted_external"};
  ASSERT_EQ(authorities.size(), kAuthorityCount);
  for (uint8_t i = 0; i < kAuthorityCount; ++i) {
    // The lookup gives an empty optional for an unknown name, which equals no enumerator, so a
    // misspelt entry fails here.
    EXPECT_EQ(authority_from_str(authorities[i]), static_cast<Authority>(i)) << authorities[i];
  }
  const std::vector<std::string_view> methods = {
      "ast_extraction",      "doc_extraction", "test_observation", "ci_observation",
      "runtime_observation", "agent_analysis", "llm_inference",    "human_provided",
      "derivation"};
  ASSERT_EQ(methods.size(), kEvidenceMethodCount);
  for (uint8_t i = 0; i < kEvidenceMethodCount; ++i) {
    EXPECT_EQ(evidence_method_from_str(methods[i]), static_cast<EvidenceMethod>(i)) << methods[i];
  }
  EXPECT_EQ(evidence_method_from_str("Derivation"), std::nullopt);
  EXPECT_EQ(evidence_method_from_str(""), std::nullopt);

  // The loop ties names to numbers only. These three tie the first, middle and last entries (0, 5
  // and 10) to enumerators by name.
  EXPECT_EQ(authority_from_str("human_approved"), Authority::HumanApproved);
  EXPECT_EQ(authority_from_str("ci_verified"), Authority::CiVerified);
  EXPECT_EQ(authority_from_str("untrusted_external"), Authority::UntrustedExternal);
  // Matching is exact: neither a change of case nor a trailing space is forgiven.
  EXPECT_EQ(authority_from_str("Human_Approved"), std::nullopt);
  EXPECT_EQ(authority_from_str("source_code "), std::nullopt);
  // The list above checked names to values; going through as_str checks the other direction.
  for (uint8_t i = 0; i < kAuthorityCount; ++i) {
    auto a = static_cast<Authority>(i);
    EXPECT_EQ(authority_from_str(as_str(a)), a);
  }
}

// The walk goes from the first class up through its parents until it meets the second.
TEST(OntologyTest, SubclassWalk) {
  OntologyRegistry empty = OntologyRegistry::empty();
  EXPECT_EQ(empty.definition().name, "empty");
  EXPECT_EQ(empty.definition().version, "0");
  // A class counts as a subclass of itself, even in a registry that defines no classes.
  EXPECT_TRUE(empty.is_subclass_of("task", "task"));
  EXPECT_FALSE(empty.is_subclass_of("task", "thing"));

  OntologyDef def;
  // Builds the chain bug, task, thing and, apart from it, a loop in which a and b are each other's
  // parent. "thing" is only named as a parent and has no entry, so the walk has to cope with a
  // class it cannot look up.
  def.classes["bug"].parent = "task";
  def.classes["task"].parent = "thing";
  def.classes["a"].parent = "b";
  def.classes["b"].parent = "a";
  OntologyRegistry reg(def);
  // Takes two steps, through "task", so looking at the direct parent alone would not be enough.
  EXPECT_TRUE(reg.is_subclass_of("bug", "thing"));
  EXPECT_FALSE(reg.is_subclass_of("thing", "bug"));
  EXPECT_FALSE(reg.is_subclass_of("a", "c"));  // cycle ends the walk
  // "b" is met on the first step, so the cycle does not hide a true answer.
  EXPECT_TRUE(reg.is_subclass_of("a", "b"));
}

}  // namespace
}  // namespace zelkor::model
