// Remembering: identity, versions and idempotency, the provenance kept or
// defaulted, the checks of an update, rights, validation, reserved types,
// relationships and nesting.

#include <gtest/gtest.h>

#include "kernel/kernel_fixture.h"
#include "model/codec.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::Action;
using model::Direction;
using model::EventKind;
using model::KnowledgeObject;
using model::KOID;
using model::Origin;
using model::PropertyMap;
using model::RelationshipRef;
using model::Value;

// The smallest request the tests start from: a "note" with one text property. Origin, koid,
// security, relationships, expected version and idempotency key stay unset, so a test that sets
// none of them exercises the kernel's defaults.
RememberRequest note(std::string principal = "alice", PropertyMap props = {{"title", Value::text("t")}}) {
  RememberRequest req;
  req.context = KnowledgeContext::from(Subject::create(std::move(principal)));
  req.metadata.type_name = "note";
  req.metadata.schema_version = 1;
  req.properties = std::move(props);
  return req;
}

// An update that still carries the type and the title of note(). Security and relationships are
// absent, which means "keep what is stored", not "clear it".
RememberRequest update_of(const KOID& koid, std::string principal = "alice") {
  RememberRequest req = note(std::move(principal));
  req.koid = koid;
  return req;
}

// Gives each test a fresh store, clock and kernel. The kernel is built from the other two, so it
// has to be declared after them. The helpers ok() and fails() go through remember_trusted(), which
// accepts kernel-managed extension keys; tests of the public refusal call remember() directly.
class RememberTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Kernel k_ = open_kernel(store_, clock_);

  // EXPECT does not end the test, so a refused request yields an empty receipt and the caller
  // carries on with that.
  Receipt ok(RememberRequest req) {
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(Receipt{});
  }
  // Compares the whole store before and after, so a refusal that left even one row behind is
  // caught. An unexpected success returns "", which also fails the caller's comparison of the
  // text.
  std::string fails(RememberRequest req) {
    const auto before = store_->rows();
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(store_->rows(), before) << "a refused remember wrote rows";
    return r ? "" : r.error().to_string();
  }
  KnowledgeObject head(const KOID& koid) { return k_.head_object(koid).value().value(); }
};

TEST_F(RememberTest, KernelManagedKeysAreRefusedNamingTheFirstInTableOrder) {
  for (size_t i = 0; i < kKernelManagedKeys.size(); ++i) {
    RememberRequest req = note();
    // The last key of the table too, inserted first: the table's order decides.
    req.extensions["scope"] = Value::text("user");
    // Adds the key under test beside "scope". The message must name this key, not "scope", except
    // in the round where they are the same.
    req.extensions[std::string(kKernelManagedKeys[i])] = Value::text("x");
    req.extensions["valid_from"] = Value::integer(1);  // not kernel-managed
    // Passes a copy, because the same request is sent again below through the trusted path, where
    // it must succeed.
    auto r = k_.remember(req);
    ASSERT_FALSE(r.has_value()) << kKernelManagedKeys[i];
    EXPECT_EQ(r.error().to_string(),
              fmt::format("INVALID_OBJECT: extension '{}' is kernel-managed — set it via the semantic operations "
                          "(assert/verify/contradict/supersede/merge/invalidate/derive), not remember()",
                          kKernelManagedKeys[i]));
    EXPECT_TRUE(k_.remember_trusted(std::move(req)).has_value());
  }
  // Sends "valid_from" alone, which shows that it played no part in the refusals above.
  RememberRequest plain = note();
  plain.extensions["valid_from"] = Value::integer(1);
  EXPECT_TRUE(k_.remember(std::move(plain)).has_value());
}

TEST_F(RememberTest, AnIdempotentRepeatReturnsTheFirstReceiptAndWritesNothing) {
  RememberRequest first = note();
  first.idempotency_key = "req-7";
  const Receipt r1 = ok(std::move(first));
  const auto rows = store_->rows();
  // Differs from the first request in principal, properties and koid, and shares the idempotency
  // key. Getting the first receipt back shows that the key is answered before the koid is looked
  // up.
  RememberRequest again = note("mallory", {{"title", Value::text("other")}});
  again.idempotency_key = "req-7";
  again.koid = KOID{{1}};  // names a missing object: would be NOT_FOUND
  const auto r2 = k_.remember(std::move(again));
  ASSERT_TRUE(r2.has_value()) << r2.error().to_string();
  EXPECT_EQ(*r2, r1);
  EXPECT_EQ(store_->rows(), rows);
}

TEST_F(RememberTest, ExpectedVersions) {
  const Receipt made = ok(note());
  EXPECT_EQ(made.version, 1u);
  // Absent never conflicts.
  EXPECT_EQ(ok(update_of(made.koid)).version, 2u);
  // An expected version of 0 means "must not exist yet", so it conflicts with an object that is at
  // version 2.
  RememberRequest zero = update_of(made.koid);
  zero.expected_version = 0;
  EXPECT_EQ(fails(std::move(zero)), fmt::format("VERSION_CONFLICT: {} expected version 0 found 2", made.koid.to_hex()));
  RememberRequest stale = update_of(made.koid);
  stale.expected_version = 1;
  EXPECT_EQ(fails(std::move(stale)), fmt::format("VERSION_CONFLICT: {} expected version 1 found 2", made.koid.to_hex()));
  RememberRequest current = update_of(made.koid);
  current.expected_version = 2;
  EXPECT_EQ(ok(std::move(current)).version, 3u);

  // For a koid that was never written, the expected version picks the outcome: absent gives
  // NOT_FOUND, 4 conflicts with a found version of 0, and 0 creates the object under the koid
  // given.
  const KOID missing{{0xAB}};
  EXPECT_EQ(fails(update_of(missing)), fmt::format("NOT_FOUND: {}", missing.to_hex()));
  RememberRequest wrong = update_of(missing);
  wrong.expected_version = 4;
  EXPECT_EQ(fails(std::move(wrong)), fmt::format("VERSION_CONFLICT: {} expected version 4 found 0", missing.to_hex()));
  RememberRequest create_under = update_of(missing);
  create_under.expected_version = 0;
  const Receipt created = ok(std::move(create_under));
  EXPECT_EQ(created.koid, missing);
  EXPECT_EQ(created.version, 1u);
}

TEST_F(RememberTest, DefaultsPerOriginAndEventKinds) {
  struct Case {
    Origin origin;
    const char* status;
    const char* authority;
    const char* scope;
    EventKind kind;
  };
  // One row per origin, with the three provenance defaults and the kind of the first history
  // event. Semantic enrichment and reason record Enriched even for a create; the others record
  // Created.
  const std::vector<Case> cases = {
      {Origin::human(), "asserted", "human_approved", "user", EventKind::Created},
      {Origin::agent("bot"), "asserted", "agent_derived", "session", EventKind::Created},
      {Origin::semantic_enrichment(), "observed", "agent_derived", "global", EventKind::Enriched},
      {Origin::reason(), "inferred", "agent_derived", "global", EventKind::Enriched},
      {Origin::system(), "observed", "organization_policy", "global", EventKind::Created},
  };
  for (const auto& c : cases) {
    RememberRequest req = note();
    req.origin = c.origin;
    const Receipt r = ok(std::move(req));
    const KnowledgeObject ko = head(r.koid);
    // Compares the whole map, so an extra default key would fail the test as well as a wrong
    // value.
    EXPECT_EQ(ko.provenance, (PropertyMap{{"authority", Value::text(c.authority)},
                                          {"epistemic_status", Value::text(c.status)},
                                          {"scope", Value::text(c.scope)}}))
        << c.origin;
    EXPECT_EQ(ko.history.back().kind, c.kind) << c.origin;
    EXPECT_EQ(ko.origin, c.origin);
  }
  // A request's own value wins over the default.
  RememberRequest own = note();
  own.extensions["scope"] = Value::text("task");
  EXPECT_EQ(head(ok(std::move(own)).koid).provenance.at("scope"), Value::text("task"));
}

TEST_F(RememberTest, AnUpdateCarriesElevenKeysAndDropsTwo) {
  RememberRequest first = note();
  PropertyMap all;
  // Gives every kernel-managed key a text of its own, so that a value carried over can be traced
  // to its key. The lines below then replace some of them and add keys of their own.
  for (auto key : kKernelManagedKeys) all[std::string(key)] = Value::text(fmt::format("v-{}", key));
  all["evidence"] = Value::list({Value::text("e1")});
  all["valid_from"] = Value::integer(1);
  all["valid_to"] = Value::integer(5);
  all["authority"] = Value::text("agent_derived");
  all["other"] = Value::integer(9);
  first.extensions = all;
  const Receipt r = ok(std::move(first));

  RememberRequest upd = update_of(r.koid);
  upd.extensions["confidence"] = Value::floating(0.5);  // the request's own value wins
  upd.origin = Origin::reason();
  ok(std::move(upd));
  const KnowledgeObject ko = head(r.koid);
  // Derives the expected result from what was stored: two managed keys are dropped, "other" goes,
  // and the rest stays. The interval 1 to 5 survives too, although "valid_from" is not in the
  // kernel-managed table.
  PropertyMap want = all;
  want.erase("invalidation");
  want.erase("verified_event");
  want.erase("other");  // not kernel-kept: the request's extensions replace it
  want["confidence"] = Value::floating(0.5);
  EXPECT_EQ(ko.provenance, want);
  // The event kind follows the origin of the update, here reason, while the object's origin stays
  // that of the create. The create set none, so it is the default, human.
  EXPECT_EQ(ko.history.back().kind, EventKind::Enriched);
  EXPECT_EQ(ko.origin, Origin::human());  // the first version's
}

TEST_F(RememberTest, AnUpdateKeepsLifecycleAndOrigin) {
  RememberRequest first = note();
  first.origin = Origin::agent("bot");
  const Receipt r = ok(std::move(first));
  RememberRequest again = update_of(r.koid);
  // An update by a human over an agent's object: the event is Updated, where a create by a human
  // would record Created.
  again.origin = Origin::human();
  const Receipt r2 = ok(std::move(again));
  const KnowledgeObject ko = head(r.koid);
  EXPECT_EQ(r2.version, 2u);
  EXPECT_EQ(ko.lifecycle, model::LifecycleState::Draft);
  EXPECT_EQ(ko.origin, Origin::agent("bot"));  // the first version's
  // One event for the create and one for the update.
  EXPECT_EQ(ko.history.size(), 2u);
  EXPECT_EQ(ko.history.back().kind, EventKind::Updated);
}

// A forgotten object is gone for every caller: an update would commit a
// version that no scan, query or search ever shows.
TEST_F(RememberTest, AForgottenObjectIsNotFoundAndNothingIsWritten) {
  const Receipt r = ok(note());
  ASSERT_TRUE(k_.forget(Subject::create("alice"), r.koid));
  // Read after the forget, which commits a version of its own. An unchanged number at the end
  // shows that neither refused update committed anything.
  const uint64_t seq = k_.repository().current_seq().value();
  RememberRequest again = update_of(r.koid);
  EXPECT_EQ(fails(std::move(again)), "NOT_FOUND: " + r.koid.to_hex());
  RememberRequest expecting = update_of(r.koid);
  // 2 is the true current version: the create made 1 and the forget made 2. The answer is still
  // NOT_FOUND, so a matching version does not bring a forgotten object back.
  expecting.expected_version = 2;
  EXPECT_EQ(fails(std::move(expecting)), "NOT_FOUND: " + r.koid.to_hex());
  EXPECT_EQ(k_.repository().current_seq().value(), seq);
  // head_object() still returns the forgotten object, marked Deleted; it is remember() that treats
  // it as gone.
  const KnowledgeObject ko = head(r.koid);
  EXPECT_EQ(ko.version, 2u);
  EXPECT_EQ(ko.lifecycle, model::LifecycleState::Deleted);
}

TEST_F(RememberTest, OwnersAndRights) {
  RememberRequest foreign = note("bob");
  // Names carol as the owner of an object that bob creates. Without the admin role bob may not
  // write it.
  foreign.security = model::SecurityDescriptor{"carol", {}, {}};
  // Sends a copy, so the same request can go again with the admin role. Only the first 31
  // characters are compared, up to the word "write".
  EXPECT_EQ(fails(foreign).substr(0, 31), "ACCESS_DENIED: bob cannot write");
  foreign.context.subject.roles = {"admin"};
  const Receipt r = ok(std::move(foreign));
  EXPECT_EQ(head(r.koid).security.owner, "carol");

  // With no security in the request, the subject who creates the object becomes its owner.
  const Receipt mine = ok(note("alice"));
  EXPECT_EQ(head(mine.koid).security.owner, "alice");
  EXPECT_EQ(fails(update_of(mine.koid, "bob")), fmt::format("ACCESS_DENIED: bob cannot write {}", mine.koid.to_hex()));
  // The update keeps the security when the request gives none.
  RememberRequest shared = update_of(mine.koid);
  // Alice stays the owner and grants bob write access. His next update passes only through this
  // entry, and since it gives no security itself, the entry must still be there afterwards.
  shared.security = model::SecurityDescriptor{"alice", {{"bob", Action::Write, model::Effect::Allow}}, {}};
  ok(std::move(shared));
  ok(update_of(mine.koid, "bob"));
  EXPECT_EQ(head(mine.koid).security.acl.size(), 1u);
}

TEST_F(RememberTest, UpdateChecksWithTheirTexts) {
  // Creates an object with the given extensions and returns its koid.
  auto made = [&](PropertyMap ext) {
    RememberRequest req = note();
    req.extensions = std::move(ext);
    return ok(std::move(req)).koid;
  };
  // Only builds the update; ok() or fails() sends it, so the same helper serves both outcomes.
  auto update = [&](const KOID& koid, PropertyMap ext, bool admin = false) {
    RememberRequest req = update_of(koid);
    req.extensions = std::move(ext);
    if (admin) req.context.subject.roles = {"admin"};
    return req;
  };
  const KOID human = made({});  // authority "human_approved"
  // Authorities are compared by rank: human_approved is 10, organization_policy 9 and
  // agent_derived 2. Going from 10 to 2 needs an admin; going from 2 up to 9 does not. The order
  // of these calls matters, since each accepted one sets the authority the next is measured
  // against.
  EXPECT_EQ(fails(update(human, {{"authority", Value::text("agent_derived")}})),
            "INVALID_OBJECT: authority downgrade (10 -> 2) requires admin");
  ok(update(human, {{"authority", Value::text("agent_derived")}}, true));
  ok(update(human, {{"authority", Value::text("organization_policy")}}));  // raise 2 -> 9
  ok(update(human, {{"authority", Value::text("Nonsense")}}));             // unparseable: skipped

  const KOID plain = made({});
  // The interval is checked on an update, where 10 > 5 is refused. The same pair passes on a
  // create, as shown below.
  EXPECT_EQ(fails(update(plain, {{"valid_from", Value::integer(10)}, {"valid_to", Value::integer(5)}})),
            "INVALID_OBJECT: valid interval must satisfy valid_from <= valid_to (got 10 > 5)");
  ok(update(plain, {{"valid_from", Value::integer(-10)}, {"valid_to", Value::integer(5)}}));
  made({{"valid_from", Value::integer(10)}, {"valid_to", Value::integer(5)}});  // a create skips it

  const std::string revision = "INVALID_OBJECT: provenance field 'revision' is immutable — cannot be changed after creation";
  // The object has no revision yet, and giving it one later is refused as well: absent counts as a
  // value that cannot change.
  EXPECT_EQ(fails(update(plain, {{"revision", Value::text("r2")}})), revision);
  const KOID sourced = made({{"source_artifact", Value::text("a.py")}, {"revision", Value::text("r1")}});
  // The revision is unchanged, but the source artifact is left out beside it, and that counts as a
  // change. The update that names both with their old values passes.
  EXPECT_EQ(fails(update(sourced, {{"revision", Value::text("r1")}})),
            "INVALID_OBJECT: provenance field 'source_artifact' is immutable — cannot be changed after creation");
  EXPECT_EQ(fails(update(sourced, {{"source_artifact", Value::text("a.py")}, {"revision", Value::text("r2")}})),
            revision);
  ok(update(sourced, {{"source_artifact", Value::text("a.py")}, {"revision", Value::text("r1")}}));

  const std::string append_only =
      "INVALID_OBJECT: provenance field 'evidence' is append-only — existing entries cannot be changed or removed";
  // A new evidence list must begin with the stored one. For [e1, e2], dropping e2, replacing it
  // with X or sending a plain text is refused; [e1, e2, e3] passes, and leaving evidence out keeps
  // the list.
  const KOID ev = made({{"evidence", Value::list({Value::text("e1"), Value::text("e2")})}});
  EXPECT_EQ(fails(update(ev, {{"evidence", Value::list({Value::text("e1")})}})), append_only);
  EXPECT_EQ(fails(update(ev, {{"evidence", Value::list({Value::text("e1"), Value::text("X")})}})), append_only);
  EXPECT_EQ(fails(update(ev, {{"evidence", Value::text("e1")}})), append_only);
  ok(update(ev, {}));  // kept
  ok(update(ev, {{"evidence", Value::list({Value::text("e1"), Value::text("e2"), Value::text("e3")})}}));
  // Evidence that is not a list has nothing to append to, so it falls under the immutable rule,
  // with that rule's message.
  const KOID scalar = made({{"evidence", Value::text("e")}});
  EXPECT_EQ(fails(update(scalar, {{"evidence", Value::text("f")}})),
            "INVALID_OBJECT: provenance field 'evidence' is immutable — cannot be changed after creation");
  ok(update(scalar, {}));
}

TEST_F(RememberTest, WriteSetsCompareByValue) {
  // A key is in the write set when its value differs or only one side has it. "a" counts because
  // integer 1 and floating 1.0 are different values, and "gone" and "new" count because a null
  // entry is not the same as no entry. Only "b" is left out.
  const PropertyMap before = {{"a", Value::integer(1)}, {"b", Value::text("x")}, {"gone", Value::null()}};
  const PropertyMap after = {{"a", Value::floating(1.0)}, {"b", Value::text("x")}, {"new", Value::null()}};
  EXPECT_EQ(write_set_of(before, after), (model::WriteSet{"a", "gone", "new"}));
}

TEST_F(RememberTest, SchemaConstraintsAndUniqueness) {
  {
    // The registry is changed under its own mutex, and the block ends so that the lock is released
    // before the first write below.
    std::unique_lock lock(k_.schemas().mu);
    model::Schema s;
    s.type_name = "note";
    s.schema_version = 1;
    s.properties = {{.name = "title", .declared_type = "Text", .required = true, .domain = {}},
                    {.name = "email", .declared_type = "Text", .domain = {}}};
    s.unique_constraints = {{.properties = {"email"}}};
    // Both rules have a maximum of 0, so a single relationship breaks them. "few" only warns by
    // its mode; "none" leaves the mode at its default, which refuses the write.
    s.cardinality_constraints = {{.name = "few", .rel_type = "cites", .min = {}, .max = 0, .mode = model::kModeWarn},
                                 {.name = "none", .rel_type = "bans", .min = {}, .max = 0}};
    k_.schemas().registry.register_schema(s);
  }
  EXPECT_EQ(fails(note("alice", {{"email", Value::text("a@x")}})),
            "INVALID_SCHEMA: missing required property: 'title'");
  const Receipt first = ok(note("alice", {{"title", Value::text("t")}, {"email", Value::text("a@x")}}));
  // The title differs but the email repeats, so the refusal can only come from the unique
  // constraint.
  EXPECT_NE(fails(note("alice", {{"title", Value::text("u")}, {"email", Value::text("a@x")}}))
                .find("uniqueness constraint violated"),
            std::string::npos);
  // An update that leaves the unique property as it was is not checked
  // against its own earlier version.
  RememberRequest same = update_of(first.koid);
  same.properties = {{"title", Value::text("t2")}, {"email", Value::text("a@x")}};
  ok(std::move(same));
  // A fresh email keeps the unique constraint out of the way, leaving the cardinality rule as the
  // one under test. The same goes for the "bans" request below.
  RememberRequest cites = note("alice", {{"title", Value::text("t")}, {"email", Value::text("b@x")}});
  cites.relationships = {{"cites", first.koid, Direction::Outbound}};
  ok(std::move(cites));  // only a warning
  RememberRequest bans = note("alice", {{"title", Value::text("t")}, {"email", Value::text("c@x")}});
  bans.relationships = {{"bans", first.koid, Direction::Outbound}};
  EXPECT_EQ(fails(std::move(bans)).substr(0, 22), "INVALID_SCHEMA: [none]");
}

TEST(RememberUniquenessTest, AListingThatFailsFailsTheWrite) {
  // Wraps a memory store so that its scans can be made to fail on demand. The flag is raised only
  // after the kernel is open and the schema registered, so the failure hits the write alone.
  auto store = std::make_shared<ScanFailingStore>(std::make_shared<MemoryStore>());
  const Kernel k = open_kernel(store, std::make_shared<ManualClock>());
  {
    std::unique_lock lock(k.schemas().mu);
    model::Schema s;
    s.type_name = "note";
    s.schema_version = 1;
    // The unique title is what makes remember() list the existing notes. Without a constraint the
    // write might never reach the failing scan.
    s.unique_constraints = {{.properties = {"title"}}};
    k.schemas().registry.register_schema(s);
  }
  store->fail_scans = true;
  // The scan error must come through as the result. Taking a failed listing for an empty one would
  // let a duplicate in.
  auto r = k.remember(note());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "STORE: zelkor-v2: io: injected scan failure");
  store->fail_scans = false;
  // The same note is accepted once scans work. This also shows that the failed attempt stored
  // nothing, as its title would otherwise clash here.
  EXPECT_TRUE(k.remember(note()).has_value());
}

TEST_F(RememberTest, TenantQuotaOnCreateOnly) {
  const Receipt r = ok(note());
  // The limit is set to 0 after one object exists. Another create is then over the limit, while an
  // update adds no object and passes.
  k_.tenants().set_quota("default", 0);
  EXPECT_EQ(fails(note()), "INVALID_OBJECT: tenant 'default' quota exceeded: 0 objects (max 0)");
  ok(update_of(r.koid));
  RememberRequest other = note();
  // Quotas are held per tenant: this create is counted under another tenant, which has no limit of
  // 0.
  other.context.key_tenant = "acme";
  ok(std::move(other));
}

TEST_F(RememberTest, ReservedTypesOnlyThroughTheCatalogPath) {
  // The reserved names are matched by the prefix "zelkor:catalog", so longer names count too. The
  // last case of this test is one letter short of the prefix and is accepted.
  for (const char* type : {"zelkor:catalog", "zelkor:catalogue", "zelkor:catalog/index"}) {
    const std::string text = fmt::format("INVALID_OBJECT: type '{}' is reserved for the kernel's catalog", type);
    RememberRequest req = note("zelkor:system");
    // Holds the admin role, so the refusal below is about the type and not about rights.
    req.context.subject.roles = {"admin"};
    req.metadata.type_name = type;
    EXPECT_EQ(fails(req), text);
    EXPECT_FALSE(k_.remember(req).has_value());

    // The internal path writes it.
    Receipt cat;
    {
      // remember_locked() needs the pipeline lock from its caller. The block ends before the next
      // calls, so they do not run while this scope still holds it.
      auto lock = k_.lock_pipeline();
      auto r = k_.remember_locked(lock, req, WritePath::Catalog);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      cat = *r;
    }
    // update_of() sets the type "note", so this tries to turn a catalog object into an ordinary
    // one. The stored type is checked as well as the requested one.
    RememberRequest upd = update_of(cat.koid, "zelkor:system");
    upd.context.subject.roles = {"admin"};
    EXPECT_EQ(fails(upd), text);  // update of a catalog object, into another type
    upd.metadata.type_name = type;
    EXPECT_EQ(fails(upd), text);
    const auto before = store_->rows();
    // Forgetting a catalog object is refused with the same text, and the store must stay as it
    // was.
    auto forgot = k_.forget(Subject::with_roles("zelkor:system", {"admin"}), cat.koid);
    ASSERT_FALSE(forgot.has_value());
    EXPECT_EQ(forgot.error().to_string(), text);
    EXPECT_EQ(store_->rows(), before);

    const Receipt plain = ok(note("zelkor:system"));
    // The opposite direction: an ordinary note may not be turned into a reserved type either.
    RememberRequest into = update_of(plain.koid, "zelkor:system");
    into.context.subject.roles = {"admin"};
    into.metadata.type_name = type;
    EXPECT_EQ(fails(std::move(into)), text);
  }
  // Names that only look alike are ordinary.
  RememberRequest near = note();
  near.metadata.type_name = "zelkor:catalo";
  ok(std::move(near));
}

TEST_F(RememberTest, RelationshipListsAbsentEmptyAndFull) {
  // No objects exist under these three koids; a relationship is accepted without its target being
  // stored.
  const KOID t1{{1}}, t2{{2}}, t3{{3}};
  RememberRequest first = note();
  first.relationships = {{"cites", t1, Direction::Outbound}, {"contradicts", t2, Direction::Outbound}};
  const Receipt r = ok(std::move(first));

  ok(update_of(r.koid));  // absent: kept whole
  EXPECT_EQ(head(r.koid).relationships, (std::vector<RelationshipRef>{{"cites", t1, Direction::Outbound},
                                                                       {"contradicts", t2, Direction::Outbound}}));
  RememberRequest empty = update_of(r.koid);
  // An empty list is a value, unlike an absent one, and replaces the stored list. "cites" goes,
  // but "contradicts" is a type that an update cannot remove this way.
  empty.relationships = std::vector<RelationshipRef>{};
  ok(std::move(empty));  // none, but the kept type stays
  EXPECT_EQ(head(r.koid).relationships, (std::vector<RelationshipRef>{{"contradicts", t2, Direction::Outbound}}));
  // The outgoing row must go together with the entry in the object, or a lookup by key would still
  // find the old relationship.
  EXPECT_TRUE(rows_under(*store_, rel_out_key(r.koid, "cites", t1)).empty());

  RememberRequest full = update_of(r.koid);
  full.relationships = {{"contradicts", t2, Direction::Outbound}, {"cites", t3, Direction::Inbound}};
  ok(std::move(full));  // replaced; the kept one already in the list is not doubled
  EXPECT_EQ(head(r.koid).relationships, (std::vector<RelationshipRef>{{"contradicts", t2, Direction::Outbound},
                                                                       {"cites", t3, Direction::Inbound}}));
  // An inbound reference is stored under the other end: the row runs from t3 to this object, as if
  // t3 had cited it.
  EXPECT_FALSE(rows_under(*store_, rel_out_key(t3, "cites", r.koid)).empty());
}

// The depth counts the integer itself, so the loop wraps it depth - 1 times: nested(1) is 1 and
// nested(3) is [[1]].
Value nested(size_t depth) {
  Value v = Value::integer(1);
  for (size_t i = 1; i < depth; ++i) v = Value::list({std::move(v)});
  return v;
}

TEST_F(RememberTest, NestingDepth) {
  // The limit itself is allowed and must read back unchanged; one level more is refused. By the
  // message the limit is 128, that is, 127 lists around the integer.
  const Receipt r = ok(note("alice", {{"deep", nested(model::kMaxValueDepth)}}));
  EXPECT_EQ(head(r.koid).properties.at("deep"), nested(model::kMaxValueDepth));
  EXPECT_EQ(fails(note("alice", {{"deep", nested(model::kMaxValueDepth + 1)}})),
            "INVALID_OBJECT: value nesting deeper than 128");
  // Extensions are held to the same depth as properties, with the same message.
  RememberRequest ext = note();
  ext.extensions["deep"] = nested(model::kMaxValueDepth + 1);
  EXPECT_EQ(fails(std::move(ext)), "INVALID_OBJECT: value nesting deeper than 128");
}

}  // namespace
}  // namespace zelkor::kernel
