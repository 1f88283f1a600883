#include "model/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/ontology.h"

namespace zelkor::model {
namespace {

Value I(int64_t v) { return Value::integer(v); }
Value T(std::string v) { return Value::text(std::move(v)); }

KOID koid(uint8_t n) {
  KOID k{};
  k.bytes[15] = n;
  return k;
}

KnowledgeObject object(uint8_t id, std::string type, PropertyMap props,
                       std::optional<std::string> tenant = std::nullopt) {
  KnowledgeObject ko;
  ko.koid = koid(id);
  ko.metadata.type_name = std::move(type);
  ko.metadata.tenant = std::move(tenant);
  ko.security.owner = "alice";
  ko.properties = std::move(props);
  return ko;
}

// The stored objects, as the kernel's repository would list and read them,
// with switches to make each kind of read fail.
class MemoryStore : public StoredObjectReader {
 public:
  void put(KnowledgeObject ko, LifecycleState state = LifecycleState::Active) {
    ko.commit_ts = ++clock_;
    ko.lifecycle = state;
    heads_[ko.koid] = StoredHead{ko.version, ko.commit_ts, state};
    versions_[{ko.koid, ko.commit_ts}] = std::move(ko);
  }
  // Leaves the head listed but its version row absent.
  void drop_version(const KOID& k) { versions_.erase({k, heads_.at(k).commit_ts}); }

  Result<std::vector<ListedHead>> scan_heads() override {
    ++scans;
    if (fail_scan) return std::unexpected(KError::store("zelkor-v2: io: scan failed"));
    std::vector<ListedHead> out;
    for (const auto& [k, h] : heads_) out.push_back({k, h});
    return out;
  }
  Result<std::optional<StoredHead>> get_head(const KOID& k) override {
    if (fail_head) return std::unexpected(KError::codec("truncated u64"));
    auto it = heads_.find(k);
    if (it == heads_.end()) return std::optional<StoredHead>();
    return std::optional<StoredHead>(it->second);
  }
  Result<std::optional<KnowledgeObject>> get_object_version(const KOID& k, uint64_t ts) override {
    if (fail_version) return std::unexpected(KError::codec("unknown wire format version 9"));
    auto it = versions_.find({k, ts});
    if (it == versions_.end()) return std::optional<KnowledgeObject>();
    return std::optional<KnowledgeObject>(it->second);
  }

  bool fail_scan = false;
  bool fail_head = false;
  bool fail_version = false;
  int scans = 0;

 private:
  uint64_t clock_ = 0;
  std::map<KOID, StoredHead> heads_;
  std::map<std::pair<KOID, uint64_t>, KnowledgeObject> versions_;
};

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

TEST(SchemaValidateTest, Cases) {
  SchemaRegistry reg;
  reg.register_schema(person_schema());
  Schema strict = person_schema();
  strict.type_name = "strict";
  strict.allowed_properties = std::set<std::string>{"email", "nick"};
  reg.register_schema(strict);
  Schema broken = person_schema();
  broken.type_name = "broken";
  broken.allowed_properties = std::set<std::string>{"nick"};
  reg.register_schema(broken);

  KnowledgeObject ok = object(1, "person", {{"email", T("a@b.c")}, {"age", I(3)}, {"nick", Value()}});
  struct Case {
    const char* label;
    KnowledgeObject ko;
    bool skip_required;
    const char* want;  // display text, nullptr for success
  };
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
      {"type mismatch", with([](auto& k) { k.properties["age"] = T("3"); }), false,
       "INVALID_SCHEMA: property 'age' type mismatch: expected Float, got Text"},
      {"null not nullable", with([](auto& k) { k.properties["email"] = Value(); }), false,
       "INVALID_SCHEMA: property 'email' is not nullable but got Null"},
      {"undeclared names are free without an allowed set", with([](auto& k) { k.properties["x"] = I(1); }),
       false, nullptr},
      {"allowed set", with([](auto& k) { k.metadata.type_name = "strict"; }), false,
       "INVALID_SCHEMA: unknown core field: 'age'"},
      {"allowed set must hold the required names", with([](auto& k) { k.metadata.type_name = "broken"; }),
       false, "INVALID_SCHEMA: required property 'email' must also be allowed"},
  };
  for (const auto& c : cases) {
    auto r = reg.validate(c.ko, c.skip_required);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().to_string(), c.want) << c.label;
    }
  }
  // validate_against on its own checks the type name.
  auto r = validate_against(ok, strict, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "type_name mismatch: expected 'strict', got 'person'");
}

TEST(SchemaRegistryTest, RegisterReplacesByTypeName) {
  SchemaRegistry reg;
  reg.register_schema(person_schema());
  Schema v2 = person_schema();
  v2.schema_version = 2;
  reg.register_schema(v2);
  EXPECT_EQ(reg.size(), 1u);
  ASSERT_NE(reg.get("person"), nullptr);
  EXPECT_EQ(reg.get("person")->schema_version, 2u);
  EXPECT_EQ(reg.get("nobody"), nullptr);
}

TEST(SchemaTest, EnabledConstraints) {
  Schema s = person_schema();
  s.properties[0].required = true;
  s.properties[0].nullable = true;
  s.unique_constraints = {{{"email"}, 0, 0, 0, kModeOff}};
  s.check_constraints = {{"c", CheckExpression::lit(I(1)), 0, 0, kModeOff}};
  s.cardinality_constraints = {{"r", "x", 1, std::nullopt, 0, kModeOff}};
  s.temporal_constraints = {{"t", "a", "b", 0, kModeOff}};
  EXPECT_FALSE(s.has_enabled_constraints());

  auto on = [&s](auto&& change) {
    Schema t = s;
    change(t);
    return t.has_enabled_constraints();
  };
  EXPECT_TRUE(on([](Schema& t) { t.properties[1].domain = {{DomainConstraint::Format{"url"}}}; }));
  EXPECT_TRUE(on([](Schema& t) { t.properties[2].requires_provenance = true; }));
  EXPECT_TRUE(on([](Schema& t) { t.unique_constraints[0].mode = kModeWarn; }));
  EXPECT_TRUE(on([](Schema& t) { t.check_constraints[0].mode = 1; }));
  EXPECT_TRUE(on([](Schema& t) { t.cardinality_constraints[0].mode = 0; }));
  EXPECT_TRUE(on([](Schema& t) { t.temporal_constraints[0].mode = 0; }));
}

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

class UniquenessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Schema s;
    s.type_name = "user";
    s.unique_constraints = {{{"email", "team"}, 0, UniqueConstraint::kSameType, 0, 0}};
    reg_.register_schema(s);
  }
  Result<std::vector<ConstraintViolation>> check(const KnowledgeObject& ko, const WriteSet* ws = nullptr) {
    return reg_.check_uniqueness(ko, store_, ws);
  }
  void set_constraint(UniqueConstraint c) {
    Schema s = *reg_.get("user");
    s.unique_constraints = {std::move(c)};
    reg_.register_schema(s);
  }

  SchemaRegistry reg_;
  MemoryStore store_;
  PropertyMap dup_ = {{"email", T("a@x.org")}, {"team", I(1)}, {"other", I(9)}};
};

TEST_F(UniquenessTest, ErrorModeCollisionFailsWithTheNames) {
  store_.put(object(1, "user", {{"email", T("a@x.org")}, {"team", I(1)}}));
  auto r = check(object(2, "user", dup_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "INVALID_SCHEMA: uniqueness constraint violated: (email, team) already exists");
}

TEST_F(UniquenessTest, NoCollision) {
  store_.put(object(1, "user", {{"email", T("a@x.org")}, {"team", I(2)}}));           // differs in one
  store_.put(object(3, "user", {{"email", T("a@x.org")}, {"team", Value::floating(1.0)}}));  // other kind
  store_.put(object(4, "user", {{"email", T("a@x.org")}}));                            // lacks one
  store_.put(object(5, "user", dup_), LifecycleState::Deleted);                        // deleted
  store_.put(object(6, "group", dup_));                                                // other type
  store_.put(object(2, "user", dup_));                                                 // itself
  auto r = check(object(2, "user", dup_));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  // A type without a schema is never checked.
  EXPECT_TRUE(check(object(7, "group", dup_))->empty());
}

TEST_F(UniquenessTest, Scopes) {
  store_.put(object(1, "group", dup_, "acme"));
  store_.put(object(3, "user", {{"email", T("a@x.org")}, {"team", I(1)}}, "globex"));

  set_constraint({{"email", "team"}, 0, UniqueConstraint::kAll, 0, 0});
  EXPECT_FALSE(check(object(2, "user", dup_)).has_value()) << "any type collides under scope 2";

  set_constraint({{"email", "team"}, 0, UniqueConstraint::kSameTenant, 0, 0});
  EXPECT_TRUE(check(object(2, "user", dup_)).has_value()) << "no tenant never collides";
  EXPECT_TRUE(check(object(2, "user", dup_, "initech")).has_value());
  auto same_tenant = check(object(2, "user", dup_, "acme"));
  EXPECT_FALSE(same_tenant.has_value()) << "same tenant, other type collides";
}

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
  EXPECT_EQ(w.name, "user.unique(email,team)");
  EXPECT_EQ(w.message, "uniqueness constraint violated: (email, team) already exists");
  EXPECT_EQ(w.koid, ko.koid);
  EXPECT_EQ(w.severity, 2);
  EXPECT_EQ(w.mode, kModeWarn);
  EXPECT_EQ((*r)[1].name, "user.unique(other)");
  EXPECT_EQ((*r)[1].severity, 1);
}

TEST_F(UniquenessTest, MissingPropertyFailsWhateverTheMode) {
  set_constraint({{"email", "team"}, 0, UniqueConstraint::kSameType, 0, kModeWarn});
  auto r = check(object(2, "user", {{"email", T("a@x.org")}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "INVALID_SCHEMA: unique constraint requires property 'team' but it is missing");
  EXPECT_EQ(store_.scans, 0);
}

TEST_F(UniquenessTest, OffAndUntouchedConstraintsAreNotChecked) {
  store_.put(object(1, "user", dup_));
  WriteSet other{"other"};
  EXPECT_TRUE(check(object(2, "user", dup_), &other).has_value());
  WriteSet team{"team"};
  EXPECT_FALSE(check(object(2, "user", dup_), &team).has_value());
  set_constraint({{"email", "team"}, 0, UniqueConstraint::kSameType, 0, kModeOff});
  EXPECT_TRUE(check(object(2, "user", {})).has_value()) << "an off constraint needs no property";
  EXPECT_EQ(store_.scans, 1);
}

TEST_F(UniquenessTest, ConstraintWithoutPropertiesCollidesWithAnyCandidate) {
  set_constraint({{}, 0, UniqueConstraint::kSameType, 0, 0});
  EXPECT_TRUE(check(object(2, "user", dup_)).has_value());
  store_.put(object(1, "user", {}));
  auto r = check(object(2, "user", dup_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "uniqueness constraint violated: () already exists");
}

TEST_F(UniquenessTest, ErrorModeFailsClosedOnReadFailures) {
  store_.put(object(1, "user", dup_));
  struct Case {
    bool MemoryStore::*flag;
    const char* want;
  };
  for (const Case& c : {Case{&MemoryStore::fail_scan, "STORE: zelkor-v2: io: scan failed"},
                        Case{&MemoryStore::fail_head, "CODEC: truncated u64"},
                        Case{&MemoryStore::fail_version, "CODEC: unknown wire format version 9"}}) {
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
    set_constraint({{"email", "team"}, 0, UniqueConstraint::kSameType, 0, 0});
    store_.*c.flag = false;
  }
}

TEST_F(UniquenessTest, AbsentRowsAreSkipped) {
  store_.put(object(1, "user", dup_));
  store_.drop_version(koid(1));
  auto r = check(object(2, "user", dup_));
  EXPECT_TRUE(r.has_value());
}

TEST(NameTablesTest, ExactNames) {
  EXPECT_EQ(as_str(Scope::Global), "global");
  EXPECT_EQ(as_str(Scope::Directory), "directory");
  EXPECT_EQ(as_str(Scope::User), "user");
  EXPECT_EQ(authority_from_str("human_approved"), Authority::HumanApproved);
  EXPECT_EQ(authority_from_str("ci_verified"), Authority::CiVerified);
  EXPECT_EQ(authority_from_str("untrusted_external"), Authority::UntrustedExternal);
  EXPECT_EQ(authority_from_str("Human_Approved"), std::nullopt);
  EXPECT_EQ(authority_from_str("source_code "), std::nullopt);
  for (uint8_t i = 0; i < kAuthorityCount; ++i) {
    auto a = static_cast<Authority>(i);
    EXPECT_EQ(authority_from_str(as_str(a)), a);
  }
}

TEST(OntologyTest, SubclassWalk) {
  OntologyRegistry empty = OntologyRegistry::empty();
  EXPECT_EQ(empty.definition().name, "empty");
  EXPECT_EQ(empty.definition().version, "0");
  EXPECT_TRUE(empty.is_subclass_of("task", "task"));
  EXPECT_FALSE(empty.is_subclass_of("task", "thing"));

  OntologyDef def;
  def.classes["bug"].parent = "task";
  def.classes["task"].parent = "thing";
  def.classes["a"].parent = "b";
  def.classes["b"].parent = "a";
  OntologyRegistry reg(def);
  EXPECT_TRUE(reg.is_subclass_of("bug", "thing"));
  EXPECT_FALSE(reg.is_subclass_of("thing", "bug"));
  EXPECT_FALSE(reg.is_subclass_of("a", "c"));  // cycle ends the walk
  EXPECT_TRUE(reg.is_subclass_of("a", "b"));
}

}  // namespace
}  // namespace zelkor::model
