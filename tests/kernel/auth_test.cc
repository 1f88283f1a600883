// Access decisions, the loading of roles and policies from the store, and
// what happens when a reload fails after a role or policy commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "kernel/auth.h"
#include "kernel/kernel_fixture.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::AclEntry;
using model::Action;
using model::Effect;
using model::KnowledgeObject;
using model::KOID;
using model::Value;

// One id serves both the table tests, where no object is stored, and the kernel tests, where it
// names the object whose access is asked about. Those tests open their own stores, so the reuse
// does not clash.
const KOID kObj{{0x42}};

AclEntry allow(std::string p, Action a) { return {std::move(p), a, Effect::Allow}; }
AclEntry deny(std::string p, Action a) { return {std::move(p), a, Effect::Deny}; }

// The object's owner is no field: the loop passes "alice" for each row, so a row tests ownership
// by making alice its subject. The rows are filled by position and `allowed` comes last, so they
// spell out type and action despite the defaults.
struct DecisionCase {
  const char* name;
  Subject subject;
  std::optional<std::string> tenant;  // the object's
  std::vector<AclEntry> acl;
  std::string type = "note";
  Action action = Action::Read;
  bool allowed;
};

TEST(AuthorizePartsTest, DecisionTable) {
  AuthManager::RoleMap roles = {
      {"ops", {"admin"}},       // inherited admin
      {"a", {"b"}},             // a -> b -> a: a cycle
      {"b", {"a", "reader"}},   // ... that still reaches "reader"
      {"reader", {}},
  };
  // "zelkor:policy" grants reader the very write that a row below expects to be refused, so that
  // refusal cannot come from a missing grant. "empty" has an entry without rules, while "note" has
  // no entry; both must end in a denial.
  AuthManager::PolicyMap policies = {
      {"doc", {allow("reader", Action::Read)}},
      {"zelkor:policy", {allow("reader", Action::Write)}},
      {"empty", {}},
      {"denying", {deny("reader", Action::Read), allow("reader", Action::Read)}},
  };
  const AuthManager auth(std::move(roles), std::move(policies));
  auto with_tenant = [](Subject s, std::string t) {
    s.tenant = std::move(t);
    return s;
  };
  // The cycle row, traced: role a adds b, b adds a (already known) and reader, and the "doc"
  // policy lets reader read, so bob is allowed. Rows that expect a denial despite an owner, an
  // admin or a grant pin the order in which the checks run.
  const std::vector<DecisionCase> cases = {
      {"owner", Subject::create("alice"), {}, {}, "note", Action::Delete, true},
      {"stranger, no acl, no policy", Subject::create("bob"), {}, {}, "note", Action::Read, false},
      {"tenant mismatch denies the owner", with_tenant(Subject::create("alice"), "a"), "b", {}, "note", Action::Read,
       false},
      {"tenant mismatch denies an admin", with_tenant(Subject::with_roles("bob", {"admin"}), "a"), "b", {}, "note",
       Action::Read, false},
      {"same tenant, owner", with_tenant(Subject::create("alice"), "a"), "a", {}, "note", Action::Read, true},
      {"subject without tenant", Subject::create("alice"), "b", {}, "note", Action::Read, true},
      {"object without tenant", with_tenant(Subject::create("alice"), "a"), {}, {}, "note", Action::Read, true},
      {"direct admin", Subject::with_roles("bob", {"admin"}), {}, {}, "note", Action::Admin, true},
      {"principal named admin", Subject::create("admin"), {}, {}, "note", Action::Delete, true},
      {"principal named admin, other tenant", with_tenant(Subject::create("admin"), "a"), "b", {}, "note",
       Action::Read, false},
      {"inherited admin", Subject::with_roles("bob", {"ops"}), {}, {}, "note", Action::Write, true},
      {"role cycle ends and reaches reader", Subject::with_roles("bob", {"a"}), {}, {}, "doc", Action::Read, true},
      {"unknown role", Subject::with_roles("bob", {"ghost"}), {}, {}, "doc", Action::Read, false},
      {"allow then deny", Subject::create("bob"), {}, {allow("bob", Action::Read), deny("bob", Action::Read)},
       "note", Action::Read, false},
      {"deny then allow", Subject::create("bob"), {}, {deny("bob", Action::Read), allow("bob", Action::Read)},
       "note", Action::Read, false},
      {"acl allow", Subject::create("bob"), {}, {allow("bob", Action::Read)}, "note", Action::Read, true},
      {"acl for another action", Subject::create("bob"), {}, {allow("bob", Action::Read)}, "note", Action::Write,
       false},
      {"acl admin action grants every action", Subject::with_roles("bob", {"r"}), {}, {allow("r", Action::Admin)},
       "note", Action::Delete, true},
      {"acl admin deny denies every action", Subject::create("bob"), {}, {deny("bob", Action::Admin)}, "doc",
       Action::Read, false},
      {"acl deny beats policy allow", Subject::with_roles("bob", {"reader"}), {}, {deny("reader", Action::Read)},
       "doc", Action::Read, false},
      {"policy allows the role", Subject::with_roles("bob", {"reader"}), {}, {}, "doc", Action::Read, true},
      {"policy does not allow writes", Subject::with_roles("bob", {"reader"}), {}, {}, "doc", Action::Write, false},
      {"policy without rules", Subject::with_roles("bob", {"reader"}), {}, {}, "empty", Action::Read, false},
      {"policy deny anywhere", Subject::with_roles("bob", {"reader"}), {}, {}, "denying", Action::Read, false},
      // Roles and policies decide every other decision: changing them takes
      // an admin, whatever the object's owner, access list or policies say.
      {"role write by its owner", Subject::create("alice"), {}, {}, "zelkor:role", Action::Write, false},
      {"policy delete by its owner", Subject::create("alice"), {}, {}, "zelkor:policy", Action::Delete, false},
      {"role write granted by the acl", Subject::create("bob"), {}, {allow("bob", Action::Admin)}, "zelkor:role",
       Action::Write, false},
      {"policy write granted by a policy", Subject::with_roles("bob", {"reader"}), {}, {}, "zelkor:policy",
       Action::Write, false},
      {"policy write by a direct admin", Subject::with_roles("bob", {"admin"}), {}, {}, "zelkor:policy",
       Action::Write, true},
      {"role delete by an inherited admin", Subject::with_roles("bob", {"ops"}), {}, {}, "zelkor:role",
       Action::Delete, true},
      {"policy write by an admin of another tenant", with_tenant(Subject::with_roles("bob", {"admin"}), "a"), "b", {},
       "zelkor:policy", Action::Write, false},
      {"role read by its owner", Subject::create("alice"), {}, {}, "zelkor:role", Action::Read, true},
  };
  for (const auto& c : cases) {
    auto r = auth.authorize_parts(c.subject, c.tenant, kObj, "alice", c.acl, c.type, c.action);
    EXPECT_EQ(r.has_value(), c.allowed) << c.name;
    // The message gives principal, action and object id but not which check refused, so a tenant
    // mismatch and an acl deny must read alike.
    if (!r) {
      EXPECT_EQ(r.error().to_string(),
                fmt::format("ACCESS_DENIED: {} cannot {} {}", c.subject.principal, model::name(c.action),
                            kObj.to_hex()))
          << c.name;
    }
  }
}

TEST(AuthorizePartsTest, EvalAclOutcomes) {
  // Matching goes by a set of names, so a principal and its roles count the same here.
  const NameSet names = {"p", "r"};
  EXPECT_EQ(AuthManager::eval_acl({}, names, Action::Read), AclDecision::NoDecision);
  const std::vector<AclEntry> other = {allow("q", Action::Read)};
  EXPECT_EQ(AuthManager::eval_acl(other, names, Action::Read), AclDecision::NoDecision);
  // For Read, r's Admin entry matches and p's deny does not, as it is for Write: Allow. For Write
  // both match, and the deny wins although it comes second.
  const std::vector<AclEntry> mixed = {allow("r", Action::Admin), deny("p", Action::Write)};
  EXPECT_EQ(AuthManager::eval_acl(mixed, names, Action::Read), AclDecision::Allow);
  EXPECT_EQ(AuthManager::eval_acl(mixed, names, Action::Write), AclDecision::Deny);
}

// The decision's steps as written, the effective names built as a set for
// every call: the reference that authorize_parts' shortcuts (no set for a
// subject without roles) and the scans' decider answer as.
bool literal_allows(const AuthManager& auth, const Subject& s, const std::optional<std::string>& tenant,
                    const std::string& owner, const std::vector<AclEntry>& acl, const std::string& type,
                    Action action) {
  // This must come first: the owner and admin answers below would otherwise reach across tenants.
  // A mismatch needs both sides set, so a subject or an object without a tenant passes.
  if (s.tenant && tenant && *s.tenant != *tenant) return false;
  // Roles and policies are changed by admins alone.
  const bool access_rule = (type == kRoleType || type == kPolicyType) && action != Action::Read;
  // Ownership settles the matter except for changes to roles and policies. Reading one's own role
  // or policy still passes here.
  if (!access_rule && s.principal == owner) return true;
  if (std::ranges::find(s.roles, "admin") != s.roles.end()) return true;
  std::set<std::string> names;
  std::vector<std::string> stack;
  for (const auto& r : s.roles) {
    // A role is stacked only the first time its name is seen. That ends the walk on cycles and on
    // roles listed twice.
    if (names.insert(r).second) stack.push_back(r);
  }
  while (!stack.empty()) {
    const std::string role = stack.back();
    stack.pop_back();
    auto it = auth.roles().find(role);
    // An unknown role adds no parents, but its own name stays in the set, so an acl entry that
    // names it still matches.
    if (it == auth.roles().end()) continue;
    for (const auto& p : it->second) {
      if (names.insert(p).second) stack.push_back(p);
    }
  }
  // The principal joins after the walk, so its name is not expanded as a role: a principal named
  // "r1" without roles does not gain the parents of role r1. One named "admin" still passes the
  // next check.
  names.insert(s.principal);
  if (names.contains("admin")) return true;
  // Placed after the admin check and before the acl and the policy, so neither of those can grant
  // a change to the rules.
  if (access_rule) return false;
  // A matching deny returns at once, while an allow is only noted until the list ends, so the
  // order of entries does not matter. An entry for Admin matches whichever action is asked for.
  auto eval = [&](const std::vector<AclEntry>& entries) {
    bool allowed = false;
    for (const auto& e : entries) {
      if (!names.contains(e.principal) || (e.action != action && e.action != Action::Admin)) continue;
      if (e.effect == Effect::Deny) return AclDecision::Deny;
      allowed = true;
    }
    return allowed ? AclDecision::Allow : AclDecision::NoDecision;
  };
  const AclDecision by_acl = eval(acl);
  // A decision by the acl is final in both directions. The policy is asked only if no acl entry
  // matched.
  if (by_acl != AclDecision::NoDecision) return by_acl == AclDecision::Allow;
  auto policy = auth.policies().find(type);
  // Without a policy for the type, or with one in which nothing matches, the answer is no.
  return policy != auth.policies().end() && eval(policy->second) == AclDecision::Allow;
}

// Random role graphs (cycles, unknown roles, "admin" parents), policies,
// subjects (with and without roles) and access lists over a few names and
// types.
struct RandomRules {
  // The draws all come from this one generator, so a seed fixes the whole run, and adding or
  // moving a draw changes what follows it.
  std::mt19937 rng;
  // Principals, owners, roles and acl entries are drawn from the same names, so a principal may
  // share its name with a role or be called "admin". As roles, "p" and "q" are unknown, since
  // roles() defines only r1 to r4.
  const std::vector<std::string> names = {"p", "q", "admin", "r1", "r2", "r3", "r4"};
  const std::vector<std::string> types = {"doc", "note", std::string(kRoleType), std::string(kPolicyType)};
  const std::vector<std::optional<std::string>> tenants = {std::nullopt, "t1", "t2"};

  explicit RandomRules(uint32_t seed) : rng(seed) {}
  template <class V>
  auto pick(const V& from) {
    // The list must not be empty, as the remainder by zero is undefined.
    return from[rng() % from.size()];
  }
  std::vector<AclEntry> entries(size_t max) {
    // The length runs from 0 to max inclusive, so empty lists occur too.
    std::vector<AclEntry> out(rng() % (max + 1));
    for (auto& e : out) {
      // Values in a braced list are evaluated left to right, which keeps the order of these draws
      // fixed. About one entry in three denies.
      e = {pick(names), static_cast<Action>(rng() % model::kActionCount),
           rng() % 3 == 0 ? Effect::Deny : Effect::Allow};
    }
    return out;
  }
  std::vector<std::string> parents() {
    std::vector<std::string> out;
    // Draws 0 to 2 parents, where duplicates and the role itself may turn up. "admin" comes from
    // its own 1 in 8 draw or from the names: 1/8 + 7/8 * 1/7 = 1/4 for a parent.
    for (size_t i = rng() % 3; i > 0; --i) out.push_back(rng() % 8 == 0 ? "admin" : pick(names));
    return out;
  }
  AuthManager::RoleMap roles() {
    AuthManager::RoleMap out;
    for (const char* role : {"r1", "r2", "r3", "r4"}) {
      if (rng() % 4 == 0) continue;  // an unknown role
      out[role] = parents();
    }
    return out;
  }
  AuthManager::PolicyMap policies() {
    AuthManager::PolicyMap out;
    for (const auto& type : types) {
      // A type left out has no policy, while entries(3) may also give a policy without rules, so
      // both ways of having no grant occur.
      if (rng() % 3 != 0) out[type] = entries(3);
    }
    return out;
  }
  Subject subject() {
    Subject out = Subject::create(pick(names));
    // Subjects without roles come up about one time in three, which exercises the path that builds
    // no set of names.
    for (size_t i = rng() % 3; i > 0; --i) out.roles.push_back(rng() % 10 == 0 ? "admin" : pick(names));
    out.tenant = pick(tenants);
    return out;
  }
};

// authorize_parts for every action, and the type scans' decider (drawn once
// per subject and type) for reads, answer as the literal steps.
TEST(AuthorizePartsTest, ShortcutsAndTheScanDeciderAnswerAsTheLiteralSteps) {
  RandomRules r(47);
  size_t allowed = 0;
  size_t decided = 0;
  for (int round = 0; round < 300; ++round) {
    // The roles are drawn in a statement of their own: as two arguments of one call, roles and
    // policies could be drawn in either order.
    AuthManager::RoleMap roles = r.roles();
    const AuthManager auth(std::move(roles), r.policies());
    for (int s = 0; s < 6; ++s) {
      const Subject subject = r.subject();
      for (const auto& type : r.types) {
        // One decider answers for eight random objects below, so whatever it works out when built
        // may depend on subject and type only, not on tenant, owner or acl.
        const TypeReadDecider decider(auth, subject, type);
        for (int o = 0; o < 8; ++o) {
          const auto tenant = r.pick(r.tenants);
          const std::string owner = r.pick(r.names);
          const auto acl = r.entries(3);
          // Walks the actions by number, which relies on their values running from 0 to
          // kActionCount - 1.
          for (uint8_t a = 0; a < model::kActionCount; ++a) {
            const auto action = static_cast<Action>(a);
            const bool want = literal_allows(auth, subject, tenant, owner, acl, type, action);
            ASSERT_EQ(auth.authorize_parts(subject, tenant, kObj, owner, acl, type, action).has_value(), want)
                << "round " << round << " " << subject.principal << " " << type << " owner " << owner << " "
                << model::name(action);
            allowed += want ? 1 : 0;
            ++decided;
          }
          // The decider takes no action and stands for reads alone, hence the comparison with a
          // literal Read.
          ASSERT_EQ(decider.allows(tenant, owner, acl), literal_allows(auth, subject, tenant, owner, acl, type,
                                                                       Action::Read))
              << "round " << round << " " << subject.principal << " " << type << " owner " << owner;
        }
      }
    }
  }
  // Both answers are common, so neither is given by default.
  EXPECT_GT(allowed, decided / 5);
  // The rounds make 300 * 6 * 4 * 8 = 57600 objects, each decided for every action. With these
  // bounds, code that gives one fixed answer could not agree with a reference that does the same
  // unnoticed.
  EXPECT_LT(allowed, decided * 4 / 5);
}

// Rules and the same rules after one change (a role's parents, a role
// added or dropped, a type's policy written or dropped): where they give a
// subject equal read views, they decide each of its reads alike, of any
// object. Searches keep what they showed a subject while its view stays,
// so the view must hold all that the rules decide a read by.
TEST(AuthorizePartsTest, RulesGivingASubjectEqualReadViewsDecideItsReadsAlike) {
  RandomRules r(53);
  size_t equal = 0;      // subjects whose view the change left
  size_t changed = 0;    // ... where it moved what some principal alone may read
  size_t differing = 0;  // subjects whose view the change moved
  for (int round = 0; round < 400; ++round) {
    AuthManager::RoleMap roles = r.roles();
    AuthManager::PolicyMap policies = r.policies();
    // Copies the maps, since the switch below changes them for `after`.
    const AuthManager before(roles, policies);
    // Drawn in each round, also when the change turns out to be to a policy, so both kinds of
    // round use the generator alike up to the switch.
    const std::string role = r.pick(std::vector<std::string>{"r1", "r2", "r3", "r4"});
    switch (r.rng() % 4) {
      case 0: roles[role] = r.parents(); break;
      // Erasing a role that was not drawn changes nothing, as does erasing a missing policy below.
      // Such rounds count as equal views but cannot raise `changed`.
      case 1: roles.erase(role); break;
      case 2: policies[r.pick(r.types)] = r.entries(3); break;
      default: policies.erase(r.pick(r.types)); break;
    }
    const AuthManager after(std::move(roles), std::move(policies));
    for (int s = 0; s < 6; ++s) {
      const Subject subject = r.subject();
      // Only one direction is claimed: equal views mean equal reads. Views that differ may still
      // decide alike, so these subjects are counted and skipped.
      if (!(before.read_view(subject) == after.read_view(subject))) {
        ++differing;
        continue;
      }
      ++equal;
      bool apart = false;  // whether a principal alone would tell the two rules apart
      for (const auto& type : r.types) {
        for (int o = 0; o < 8; ++o) {
          const auto tenant = r.pick(r.tenants);
          const std::string owner = r.pick(r.names);
          const auto acl = r.entries(2);
          // Both sides get the same drawn object, so a difference can only come from the rules. It
          // would mean that the view leaves out something a read depends on.
          ASSERT_EQ(before.authorize_parts(subject, tenant, kObj, owner, acl, type, Action::Read).has_value(),
                    after.authorize_parts(subject, tenant, kObj, owner, acl, type, Action::Read).has_value())
              << "round " << round << " " << subject.principal << " " << type << " owner " << owner;
          // Asks for the same object as a principal without roles, once per name. If one of them
          // gets two answers, the rules really changed, and the subject's equal view is more than
          // the result of an empty change.
          for (const auto& name : r.names) {
            const Subject other = Subject::create(name);
            apart = apart || before.authorize_parts(other, tenant, kObj, owner, acl, type, Action::Read).has_value() !=
                                 after.authorize_parts(other, tenant, kObj, owner, acl, type, Action::Read).has_value();
          }
        }
      }
      changed += apart ? 1 : 0;
    }
  }
  // Many changes leave a subject's view though they change the rules (and
  // what others may read); many move it.
  EXPECT_GT(changed, equal / 10) << changed << " of " << equal;
  // There are 400 * 6 = 2400 subjects, so more than 60 of them must have a view that moved. A view
  // that compares equal whatever the rules would fail here.
  EXPECT_GT(differing, (equal + differing) / 40) << differing << " of " << equal + differing;
}

TEST(TenantManagerTest, QuotaCheck) {
  TenantManager t;
  EXPECT_TRUE(t.check_create(std::nullopt));
  EXPECT_TRUE(t.check_create("acme"));
  // A create without a tenant counts against "default", as the refusal below shows. With a maximum
  // of 0 the very first object is too many, since a count of 0 already reaches it.
  t.set_quota("default", 0);
  auto r = t.check_create(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "INVALID_OBJECT: tenant 'default' quota exceeded: 0 objects (max 0)");
  // The quota holds for the named tenant alone; "acme" has none set and stays open.
  EXPECT_TRUE(t.check_create("acme"));
}

// ---- Loading from the store --------------------------------------------------

// Who writes roles and policies unless a test says otherwise.
const Subject kRoot = Subject::with_roles("root", {"admin"});

// Leaves koid unset, so remembering the request creates a new object even if a role of that name
// exists. A test that means to update, or to send a malformed role, changes the request before
// sending it.
RememberRequest role_request(std::string name, std::vector<std::string> parents, Subject by = kRoot) {
  RememberRequest req;
  req.context = KnowledgeContext::from(std::move(by));
  req.metadata.type_name = std::string(kRoleType);
  req.properties["name"] = Value::text(std::move(name));
  Value::List ps;
  for (auto& p : parents) ps.push_back(Value::text(std::move(p)));
  req.properties["parents"] = Value::list(std::move(ps));
  return req;
}

// Action and effect are plain strings and not enums, so that tests can store spellings the loader
// has to reject.
Value rule(std::string principal, std::string action, std::string effect) {
  return Value::map({{"principal", Value::text(std::move(principal))},
                     {"action", Value::text(std::move(action))},
                     {"effect", Value::text(std::move(effect))}});
}

RememberRequest policy_request(std::string target, std::optional<Value::List> rules, Subject by = kRoot) {
  RememberRequest req;
  req.context = KnowledgeContext::from(std::move(by));
  req.metadata.type_name = std::string(kPolicyType);
  req.properties["target_type"] = Value::text(std::move(target));
  // Without `rules` the property is left out altogether, which is a different stored shape from an
  // empty list.
  if (rules) req.properties["rules"] = Value::list(std::move(*rules));
  return req;
}

Receipt must(const Result<Receipt>& r) {
  // The message is evaluated only on failure, so error() is not called on a result that holds a
  // value.
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  // The check above does not stop the test, so a failure goes on with a default Receipt. Later
  // failures in the same test may only follow from that.
  return r.value_or(Receipt{});
}

class AuthLoadTest : public ::testing::Test {
 protected:
  // The order of the members matters: they are initialized as declared, and k_ is opened on the
  // store and clock above it. Tests also open a second kernel on store_ to see what a fresh load
  // gives.
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Kernel k_ = open_kernel(store_, clock_);

  // The lambda returns the map by value, so a test compares a copy and not a reference held beyond
  // the call.
  AuthManager::RoleMap roles() const { return k_.with_auth([](const AuthManager& a) { return a.roles(); }); }
  AuthManager::PolicyMap policies() const {
    return k_.with_auth([](const AuthManager& a) { return a.policies(); });
  }
};

TEST_F(AuthLoadTest, RememberingARoleReloadsBeforeReturning) {
  must(k_.remember(role_request("ops", {"admin"})));
  EXPECT_EQ(roles(), (AuthManager::RoleMap{{"ops", {"admin"}}}));
}

TEST_F(AuthLoadTest, RoleAndPolicyShapes) {
  auto odd = role_request("mixed", {"a"});
  // A list element that is not text is skipped without losing the role: 3 drops out and a and b
  // remain.
  odd.properties["parents"] = Value::list({Value::text("a"), Value::integer(3), Value::text("b")});
  must(k_.remember(std::move(odd)));
  auto no_list = role_request("flat", {});
  // Parents that are no list count as none, so "flat" is still a role and does not get "a" as a
  // parent.
  no_list.properties["parents"] = Value::text("a");
  must(k_.remember(std::move(no_list)));
  auto nameless = role_request("x", {});
  // Without a name there is nothing to file the role under, so it is left out of the map although
  // its commit succeeds.
  nameless.properties.erase("name");
  must(k_.remember(std::move(nameless)));

  // Of six rules two survive. Action and effect are matched with their case, so "Read" and "Allow"
  // drop out, as do the text value and the map without an effect. One bad rule does not cost the
  // policy its good ones.
  must(k_.remember(policy_request(
      "doc", Value::List{rule("r", "read", "allow"), rule("r", "Read", "allow"), rule("r", "read", "Allow"),
                         rule("s", "admin", "deny"), Value::text("not a map"),
                         Value::map({{"principal", Value::text("t")}, {"action", Value::text("read")}})})));
  // A policy without rules still gets an entry, with an empty list.
  must(k_.remember(policy_request("bare", std::nullopt)));

  EXPECT_EQ(roles(), (AuthManager::RoleMap{{"mixed", {"a", "b"}}, {"flat", {}}}));
  EXPECT_EQ(policies(), (AuthManager::PolicyMap{
                            {"doc", {allow("r", Action::Read), deny("s", Action::Admin)}},
                            {"bare", {}},
                        }));
}

TEST_F(AuthLoadTest, TheRoleCreatedLastWins) {
  must(k_.remember(role_request("ops", {"first"})));
  // Puts the two roles at different times, so which one was created last is plain. The result also
  // shows that equal names replace each other and do not merge their parents.
  clock_->advance(5);
  must(k_.remember(role_request("ops", {"second"})));
  EXPECT_EQ(roles(), (AuthManager::RoleMap{{"ops", {"second"}}}));
}

TEST_F(AuthLoadTest, AForgottenRoleIsOutOfForceAlsoAfterReopen) {
  const Subject alice = Subject::with_roles("alice", {"admin"});
  const auto rec = must(k_.remember(role_request("ops", {"admin"}, alice)));
  must(k_.remember(role_request("keep", {})));
  KnowledgeObject target = make_object(kObj);
  // With carol as owner, bob's access can come only from his role.
  target.security.owner = "carol";
  commit(k_, target);
  const Subject bob = Subject::with_roles("bob", {"ops"});
  // Shows that the role is in force first; without this the denial after the forget would prove
  // nothing.
  EXPECT_TRUE(k_.verify(KnowledgeContext::from(bob), kObj, Action::Write));

  must(k_.forget(alice, rec.koid));
  EXPECT_EQ(roles(), (AuthManager::RoleMap{{"keep", {}}}));
  EXPECT_FALSE(k_.verify(KnowledgeContext::from(bob), kObj, Action::Write));

  // The reopened kernel has only the store to go by, so a forgotten role that was merely dropped
  // from memory would come back here.
  const Kernel reopened = open_kernel(store_, clock_);
  EXPECT_EQ(reopened.with_auth([](const AuthManager& a) { return a.roles(); }), (AuthManager::RoleMap{{"keep", {}}}));
  EXPECT_FALSE(reopened.verify(KnowledgeContext::from(bob), kObj, Action::Write));
}

// What each path decides for `s` over `doc`, in the order scan, similarity
// search, get, write. `live` writes through remember; otherwise the write
// right is only asked for, so a second kernel on the store writes nothing.
std::array<bool, 4> path_decisions(const Kernel& k, const Subject& s, const KOID& doc, bool live) {
  const auto ctx = KnowledgeContext::from(s);
  const auto listed = k.scan_by_type_filtered(s, "doc", std::nullopt);
  // This check does not stop the test, so the return below tests `listed` and `hits` again before
  // reading them.
  EXPECT_TRUE(listed.has_value());
  SimilarityQuery q;
  q.context = ctx;
  // The same text as the document's body, and with text-only fusion the match rests on the text
  // alone. A missing hit then means that the decision kept it out.
  q.text = "quarterly report";
  q.k = 10;
  q.fusion = SimilarityFusion::text_only();
  const auto hits = k.find_similar(q);
  EXPECT_TRUE(hits.has_value());
  bool write = false;
  if (live) {
    RememberRequest req;
    req.context = ctx;
    req.koid = doc;
    req.metadata.type_name = "doc";
    // Rewrites the same body, so a permitted write does not spoil the search in later steps.
    // Ownership has to stay with alice as well: bob writes the document and is yet expected to
    // lose access once his role is gone.
    req.properties["body"] = Value::text("quarterly report");
    write = k.remember(std::move(req)).has_value();
  } else {
    write = k.verify(ctx, doc, Action::Write).has_value();
  }
  // The scan and the search leave out a document the subject may not read, and still succeed; get
  // fails instead. All of them come down to one flag here.
  return {listed && std::ranges::any_of(*listed, [&](const KnowledgeObject& o) { return o.koid == doc; }),
          hits && std::ranges::any_of(*hits, [&](const ScoredKO& h) { return h.ko.koid == doc; }),
          k.get(ctx, doc).has_value(), write};
}

TEST_F(AuthLoadTest, RolesAndPoliciesRetypedOutAndBackDecideAsAReopenedStore) {
  RememberRequest doc;
  doc.context = KnowledgeContext::from(Subject::create("alice"));
  doc.metadata.type_name = "doc";
  doc.properties["body"] = Value::text("quarterly report");
  // Alice owns the document, so carol depends on the policy and bob on the role, and each of the
  // two rules can be seen to work by itself.
  const KOID d = must(k_.remember(std::move(doc))).koid;
  const KOID policy = must(k_.remember(policy_request("doc", Value::List{rule("carol", "read", "allow")}))).koid;
  const KOID role = must(k_.remember(role_request("ops", {"admin"}))).koid;

  const Subject carol = Subject::create("carol");
  const Subject bob = Subject::with_roles("bob", {"ops"});
  constexpr std::array<bool, 4> kAll = {true, true, true, true};
  constexpr std::array<bool, 4> kReads = {true, true, true, false};
  constexpr std::array<bool, 4> kNone = {false, false, false, false};
  struct Step {
    const char* what;
    std::optional<KOID> retyped;  // none: the rules as created
    std::string_view type;
    std::array<bool, 4> carol;
    std::array<bool, 4> bob;
  };
  // The steps build on each other. After the third both rules are notes, so neither subject has
  // access; the fourth brings back carol's reads while bob still has nothing.
  const std::vector<Step> steps = {
      {"as created", std::nullopt, "", kReads, kAll},
      {"policy retyped to note", policy, "note", kNone, kAll},
      {"role retyped to note", role, "note", kNone, kNone},
      {"policy retyped back", policy, kPolicyType, kReads, kNone},
      {"role retyped back", role, kRoleType, kReads, kAll},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.retyped) {
      auto head = k_.head_object(*step.retyped).value();
      ASSERT_TRUE(head.has_value());
      RememberRequest req;
      req.context = KnowledgeContext::from(kRoot);
      req.koid = step.retyped;
      req.metadata.type_name = std::string(step.type);
      // Keeps the properties through the change of type. Retyping back can then restore the same
      // rule from them.
      req.properties = head->properties;
      must(k_.remember(std::move(req)));
    }
    // Opened anew in each step, after the retype, so it loads the rules as they now stand, while
    // k_ had to follow the changes as they were committed.
    const Kernel reopened = open_kernel(store_, clock_);
    for (const auto& [who, want] : {std::pair{carol, step.carol}, std::pair{bob, step.bob}}) {
      SCOPED_TRACE(who.principal);
      // The reopened kernel is asked before k_, whose permitted write commits a new version of the
      // document.
      EXPECT_EQ(path_decisions(reopened, who, d, false), want);
      EXPECT_EQ(path_decisions(k_, who, d, true), want);
    }
    clock_->advance(1);
  }
}

TEST_F(AuthLoadTest, OnlyAnAdminWritesOrForgetsRolesAndPolicies) {
  KnowledgeObject target = make_object(kObj);
  target.security.owner = "carol";
  commit(k_, target);
  const Subject bob = Subject::create("bob");
  // The ASSERT leaves only this lambda, so the test goes on after it. Only the start of the
  // message is compared, as the id that follows is not known for an object that was not created.
  auto denied = [&](const Result<Receipt>& r, std::string_view action) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with(fmt::format("ACCESS_DENIED: bob cannot {} ", action)))
        << r.error().to_string();
  };
  const auto journal = [&] { return k_.repository().current_seq().value(); };
  const uint64_t before = journal();

  // A policy that would let bob delete carol's object, a role that would
  // make him an admin, and his own note turned into a policy.
  denied(k_.remember(policy_request("note", Value::List{rule("bob", "admin", "allow")}, bob)), "write");
  denied(k_.remember(role_request("ops", {"admin"}, bob)), "write");
  RememberRequest note;
  note.context = KnowledgeContext::from(bob);
  note.metadata.type_name = "note";
  const auto own = must(k_.remember(std::move(note)));
  auto turned = policy_request("note", Value::List{rule("bob", "admin", "allow")}, bob);
  // Bob owns this note, and still may not turn it into a policy: the type asked for counts, not
  // just the one the object has.
  turned.koid = own.koid;
  denied(k_.remember(std::move(turned)), "write");
  // The commit number rises by one for the note, so the three refused requests wrote nothing at
  // all.
  EXPECT_EQ(journal(), before + 1);  // only bob's own note
  EXPECT_TRUE(policies().empty());
  EXPECT_TRUE(roles().empty());
  EXPECT_FALSE(k_.verify(KnowledgeContext::from(bob), kObj, Action::Delete));

  // An admin's policy and role still work; bob can neither update nor
  // forget them, and an inherited admin can.
  const auto policy = must(k_.remember(policy_request("note", Value::List{rule("bob", "read", "allow")})));
  const auto role = must(k_.remember(role_request("ops", {"admin"})));
  // The policy is in force and gives bob the read, and only that; the delete is checked again
  // after his attempt to widen it.
  EXPECT_TRUE(k_.verify(KnowledgeContext::from(bob), kObj, Action::Read));
  auto widen = policy_request("note", Value::List{rule("bob", "admin", "allow")}, bob);
  widen.koid = policy.koid;
  denied(k_.remember(std::move(widen)), "write");
  denied(k_.forget(bob, role.koid), "delete");
  EXPECT_FALSE(k_.verify(KnowledgeContext::from(bob), kObj, Action::Delete));
  // Dave holds only "ops", so his right to forget the policy comes through the role that root has
  // just made.
  must(k_.forget(Subject::with_roles("dave", {"ops"}), policy.koid));
  EXPECT_TRUE(policies().empty());
}

// A reload after a commit reads only the objects the type index lists as
// roles or policies: over random commits of roles, policies and other
// objects (created, rewritten, retyped either way, forgotten), the rules
// in force after each are those of a load over every head of the store.
TEST_F(AuthLoadTest, ARuleReloadReadingTheListedRulesEqualsALoadOfEveryHead) {
  std::mt19937 rng(11);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // With so few names, several live roles often share one, so the reload also has to pick the same
  // winner as the full load.
  const std::array<std::string, 4> names = {"ops", "a", "b", "reader"};
  const std::array<std::string, 3> types = {std::string(kRoleType), std::string(kPolicyType), "doc"};
  auto properties_of = [&](const std::string& type) {
    model::PropertyMap props;
    if (type == kRoleType) {
      props["name"] = Value::text(names[pick(names.size())]);
      Value::List parents;
      for (size_t i = pick(3); i > 0; --i) parents.push_back(Value::text(names[pick(names.size())]));
      props["parents"] = Value::list(std::move(parents));
    } else if (type == kPolicyType) {
      props["target_type"] = Value::text(pick(2) ? "doc" : "note");
      Value::List rules;
      for (size_t i = pick(3); i > 0; --i) {
        rules.push_back(rule(names[pick(names.size())], pick(2) ? "read" : "write", pick(2) ? "allow" : "deny"));
      }
      props["rules"] = Value::list(std::move(rules));
    } else {
      props["body"] = Value::text("text");
    }
    return props;
  };
  // Ids of the objects not yet forgotten, each listed once, so that a rewrite or a forget hits an
  // existing object.
  std::vector<KOID> live;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    // 0 forgets, 1 rewrites, 2 and 3 create. While nothing is live, 0 and 1 create as well.
    const size_t op = pick(4);
    if (op == 0 && !live.empty()) {
      const size_t at = pick(live.size());
      must(k_.forget(kRoot, live[at]));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      RememberRequest req;
      req.context = KnowledgeContext::from(kRoot);
      req.metadata.type_name = types[pick(types.size())];
      req.properties = properties_of(req.metadata.type_name);
      if (op == 1 && !live.empty()) req.koid = live[pick(live.size())];  // rewritten, perhaps retyped
      // Read before the request is moved away. A rewrite returns an id already in `live`; adding
      // it again would leave a stale entry behind once the object is forgotten.
      const bool created = !req.koid;
      const KOID koid = must(k_.remember(std::move(req))).koid;
      if (created) live.push_back(koid);
    }
    // Gives the commits different times, so which role or policy was created last does not hang on
    // a tie.
    clock_->advance(1);
    // The reference: a load straight from the repository, independent of the rules the kernel has
    // in force.
    const auto every_head = AuthManager::load(k_.repository());
    ASSERT_TRUE(every_head) << every_head.error().to_string();
    ASSERT_EQ(roles(), every_head->roles());
    ASSERT_EQ(policies(), every_head->policies());
  }
  // The run must not end on empty maps, which would agree however the reload worked.
  EXPECT_FALSE(roles().empty());
  EXPECT_FALSE(policies().empty());
}

TEST_F(AuthLoadTest, AHeadWithoutItsVersionFailsTheLoad) {
  storage::WriteBatch b;
  // Writes a head alone, with no version record to go with it, past the kernel and straight into
  // the store.
  KnowledgeRepository::put_head(b, KOID{{7}}, 1, 99, model::LifecycleState::Draft);
  ASSERT_TRUE(store_->write_batch(b));
  // Loads directly, as k_ was opened before the broken head existed. The load has to fail as a
  // whole and not skip the head, since a rule lost that way could be a deny.
  auto loaded = AuthManager::load(k_.repository());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "STORE: head points at missing version");
}

// ---- A reload that fails after the commit ------------------------------------

class AuthReloadFailureTest : public ::testing::Test {
 protected:
  // The wrapper passes work on to inner_ and can be told to fail, so a test can switch faults on
  // and off over the same data. As above, the kernel comes last because it is built from the other
  // members.
  std::shared_ptr<MemoryStore> inner_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ScanFailingStore> store_ = std::make_shared<ScanFailingStore>(inner_);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Kernel k_ = open_kernel(store_, clock_);
};

TEST_F(AuthReloadFailureTest, TheCommitSucceedsTheOldMapsStayAndALaterDecisionReloads) {
  KnowledgeObject target = make_object(kObj);
  target.security.owner = "carol";
  commit(k_, target);
  const auto bob = KnowledgeContext::from(Subject::with_roles("bob", {"ops"}));
  const KOID first = must(k_.remember(role_request("ops", {}))).koid;
  EXPECT_FALSE(k_.verify(bob, kObj, Action::Read));

  store_->fail_reads_of = first;  // a reload reads every role
  // The role is already stored when the reload fails, so remember reports success. An error here
  // would invite the caller to commit the role a second time.
  const auto rec = k_.remember(role_request("ops", {"admin"}));
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  EXPECT_EQ(k_.head_object(rec->koid).value()->version, 1u);  // committed once
  const AuthStatus failed = k_.auth_status();
  EXPECT_TRUE(failed.reload_failed);
  EXPECT_EQ(failed.error, "STORE: zelkor-v2: io: injected read failure");
  EXPECT_FALSE(k_.verify(bob, kObj, Action::Read));  // old maps: ops has no parent

  store_->fail_reads_of.reset();
  // The wait is 1000 on this clock, counted from the failed reload: at 999 the old rules still
  // decide, and one more makes the retry due.
  clock_->advance(999);  // within the throttle: no retry yet
  EXPECT_FALSE(k_.verify(bob, kObj, Action::Read));
  EXPECT_TRUE(k_.auth_status().reload_failed);
  clock_->advance(1);
  // No call asks for a reload by name; the decision itself notices that the retry is due and is
  // then made by the new rules.
  EXPECT_TRUE(k_.verify(bob, kObj, Action::Read));  // reloaded, ops -> admin
  // Success clears the flag and the error text together.
  EXPECT_EQ(k_.auth_status(), (AuthStatus{false, ""}));
}

TEST_F(AuthReloadFailureTest, AFailedRetryWaitsAnotherSecond) {
  // The right side runs first, so this role is committed and loaded before reads of it begin to
  // fail.
  store_->fail_reads_of = must(k_.remember(role_request("ops", {}))).koid;
  must(k_.remember(role_request("ops", {"admin"})));
  // Makes the first retry due, while the fault is still in place.
  clock_->advance(1000);
  const auto bob = KnowledgeContext::from(Subject::with_roles("bob", {"ops"}));
  KnowledgeObject target = make_object(kObj);
  target.security.owner = "carol";
  commit(k_, target);
  EXPECT_FALSE(k_.verify(bob, kObj, Action::Read));  // retried and failed again
  store_->fail_reads_of.reset();
  // The time is now 1500 and the last try was at 1000, so although the store works again, the old
  // rules stay until 2000.
  clock_->advance(500);
  EXPECT_FALSE(k_.verify(bob, kObj, Action::Read));
  clock_->advance(500);
  EXPECT_TRUE(k_.verify(bob, kObj, Action::Read));
}

// Once a failed reload has been retried, or a role commit's write has
// failed, the installed rules are again those of every later stamp: a
// search takes them (their generation) instead of reading the rules from
// the store, until the next role or policy commit.
TEST_F(AuthReloadFailureTest, SearchesTakeTheInstalledRulesAgainAfterARetryOrAFailedRoleWrite) {
  // A generation is set when the rules come from those installed in the kernel, and is absent when
  // they were read from the store for the snapshot. A failed call counts as not installed.
  auto installed = [&] {
    auto rules = k_.rules_at(k_.snapshot());
    EXPECT_TRUE(rules.has_value()) << rules.error().to_string();
    return rules && rules->generation.has_value();
  };
  EXPECT_TRUE(installed());
  store_->fail_reads_of = must(k_.remember(role_request("keep", {}))).koid;
  must(k_.remember(role_request("ops", {"admin"})));
  EXPECT_TRUE(k_.auth_status().reload_failed);
  store_->fail_reads_of.reset();
  clock_->advance(1000);
  EXPECT_TRUE(installed());  // retried here
  EXPECT_FALSE(k_.auth_status().reload_failed);
  // Asked again to show that the state lasts and was not just the outcome of the call that
  // retried.
  EXPECT_TRUE(installed());

  store_->fail_writes = true;
  // The write itself fails here, so unlike a failed reload this is reported to the caller and
  // there is no new rule to load.
  EXPECT_FALSE(k_.remember(role_request("ops", {})).has_value());
  store_->fail_writes = false;
  // An ordinary commit moves the store to a later stamp, for which the installed rules have to
  // hold too.
  commit(k_, make_object(kObj));
  EXPECT_TRUE(installed());
  // Bob still passes through ops -> admin, so the failed write, which would have left ops without
  // parents, changed nothing.
  EXPECT_TRUE(k_.verify(KnowledgeContext::from(Subject::with_roles("bob", {"ops"})), kObj, Action::Read));
}

TEST(AuthConcurrencyTest, DecisionsWhileRolesCommitDoNotDeadlock) {
  auto store = std::make_shared<MemoryStore>();
  auto clock = std::make_shared<ManualClock>();
  const Kernel k = open_kernel(store, clock);
  KnowledgeObject target = make_object(kObj);
  target.security.owner = "carol";
  commit(k, target);
  // Atomic, since the readers poll it while the main thread sets it.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The threads hold the kernel and the flag by reference, so they have to be joined before
    // those go out of scope. Their answers are dropped: they vary with the commits, and only the
    // end state is checked.
    readers.emplace_back([&] {
      const auto bob = KnowledgeContext::from(Subject::with_roles("bob", {"ops"}));
      while (!stop) (void)k.verify(bob, kObj, Action::Read);
    });
  }
  for (int i = 0; i < 40; ++i) {
    // Creates a new "ops" object each time, with admin as parent for even i. The last i is 39,
    // which gives "none".
    auto r = k.remember(role_request("ops", {i % 2 == 0 ? "admin" : "none"}));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Makes each role later than the one before it, so the last one created wins.
    clock->advance(1);
  }
  stop = true;
  for (auto& t : readers) t.join();
  // The last commit named "none": the role is no admin any more.
  EXPECT_FALSE(k.verify(KnowledgeContext::from(Subject::with_roles("bob", {"ops"})), kObj, Action::Read));
}

TEST(AuthConcurrencyTest, TheScoringReadDecisionIsTheKernelsDecision) {
  auto store = std::make_shared<MemoryStore>();
  const Kernel k = open_kernel(store, std::make_shared<ManualClock>());
  ASSERT_TRUE(k.remember(policy_request("doc", Value::List{rule("reader", "read", "allow")})));
  // The record is built by hand and not stored, so the decision can rest only on its fields and
  // the rules.
  index::ScoringRecord rec{.type_name = "doc", .tenant = "t1", .properties = {}, .embedding = {}, .owner = "carol", .acl = {deny("bob", Action::Read)}};
  const auto reader = k.read_decision(Subject::with_roles("eve", {"reader"}));
  // Eve is allowed by the policy: the acl names only bob, and without a tenant of her own the
  // record's "t1" does not bar her.
  EXPECT_TRUE(reader(kObj, rec));
  EXPECT_FALSE(k.read_decision(Subject::with_roles("bob", {"reader"}))(kObj, rec));  // the acl's deny
  Subject other_tenant = Subject::with_roles("eve", {"reader"});
  other_tenant.tenant = "t2";
  // The policy would allow this reader too; t2 against t1 refuses her first.
  EXPECT_FALSE(k.read_decision(other_tenant)(kObj, rec));
  rec.type_name = "note";
  // The same decision object now refuses, as "note" has no policy. It goes by the type of the
  // record it is given, so one object can serve a search over mixed types.
  EXPECT_FALSE(reader(kObj, rec));
  // Carol has neither a role nor a policy for "note", so ownership alone lets her read.
  EXPECT_TRUE(k.read_decision(Subject::create("carol"))(kObj, rec));
}

}  // namespace
}  // namespace zelkor::kernel
