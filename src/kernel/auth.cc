/*
 * Turns role and policy objects read from the store into two lookup maps, and answers from them
 * whether a subject may act on an object. Loading passes decoded objects through one filter, which
 * fills the maps that an AuthManager is then built from. A decision widens the subject to a set of
 * names by walking role parents, then matches those names against the object's own entries and
 * after that the type's policy. Single decisions, read views and the per-type read decider share
 * the same entry matching, so they have to keep the same order of steps. The tenant quota check at
 * the end is separate and has its own locks.
 */
#include "kernel/auth.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace zelkor::kernel {

using model::AclEntry;
using model::Action;
using model::KError;
using model::Value;

// Looks at directly held roles and does no walk, so an "admin" inherited through a parent is
// missed here; callers that care test the effective names afterwards.
bool Subject::is_admin() const {
  return std::ranges::any_of(roles, [](const std::string& r) { return r == kAdminRole; });
}

std::optional<std::string> text_prop(const model::PropertyMap& props, std::string_view key) {
  auto it = props.find(std::string(key));
  // An absent key and a value of another kind give the same empty result, so callers cannot tell
  // them apart.
  if (it == props.end() || it->second.if_text() == nullptr) return std::nullopt;
  return it->second.as_text();
}

namespace {

// Inverts model::name by trying the codes from 0 up to kActionCount - 1. This relies on the
// actions being numbered without gaps from 0; an action outside that range would not be found, and
// policy_rule would drop rules naming it.
std::optional<Action> action_named(std::string_view s) {
  for (uint8_t t = 0; t < model::kActionCount; ++t) {
    const auto a = static_cast<Action>(t);
    if (model::name(a) == s) return a;
  }
  return std::nullopt;
}

std::optional<model::Effect> effect_named(std::string_view s) {
  if (s == "allow") return model::Effect::Allow;
  if (s == "deny") return model::Effect::Deny;
  return std::nullopt;
}

// A missing or non-list "parents" leaves the role in force with no parents, and an element that is
// not text is skipped by itself. Duplicates are kept, since effective_names ignores names it has
// already seen.
std::vector<std::string> role_parents(const model::PropertyMap& props) {
  std::vector<std::string> parents;
  auto it = props.find("parents");
  if (it == props.end() || it->second.if_list() == nullptr) return parents;
  for (const Value& v : it->second.as_list()) {
    if (const auto* t = v.if_text()) parents.push_back(*t);
  }
  return parents;
}

// A rule needs all three keys as exact lower-case texts; anything else
// drops it.
std::optional<AclEntry> policy_rule(const Value& item) {
  const auto* m = item.if_map();
  if (m == nullptr) return std::nullopt;
  auto principal = text_prop(*m, "principal");
  auto action = text_prop(*m, "action");
  auto effect = text_prop(*m, "effect");
  if (!principal || !action || !effect) return std::nullopt;
  auto a = action_named(*action);
  auto e = effect_named(*effect);
  if (!a || !e) return std::nullopt;
  return AclEntry{std::move(*principal), *a, *e};
}

// One malformed rule does not cost the others. Without a usable "rules" list the result is empty,
// and the policy is still entered in the map: it then allows nothing, the same answer
// authorize_parts gives for a type with no policy.
std::vector<AclEntry> policy_rules(const model::PropertyMap& props) {
  std::vector<AclEntry> rules;
  auto it = props.find("rules");
  if (it == props.end() || it->second.if_list() == nullptr) return rules;
  for (const Value& item : it->second.as_list()) {
    if (auto r = policy_rule(item)) rules.push_back(std::move(*r));
  }
  return rules;
}

// Keeps a live role or policy version; any other is passed over. A later
// KOID replaces an earlier one of the same role name or target type.
void keep_rule(const model::KnowledgeObject& ko, AuthManager::RoleMap& roles, AuthManager::PolicyMap& policies) {
  const std::string& type = ko.metadata.type_name;
  if (type == kRoleType) {
    auto name = text_prop(ko.properties, "name");
    if (!name) return;
    roles.insert_or_assign(std::move(*name), role_parents(ko.properties));
  } else if (type == kPolicyType) {
    auto target = text_prop(ko.properties, "target_type");
    if (!target) return;
    policies.insert_or_assign(std::move(*target), policy_rules(ko.properties));
  }
}

}  // namespace

Result<AuthManager> AuthManager::load(KnowledgeRepository& repo) { return load(repo, ZK_TRY(repo.live_head_types())); }

Result<AuthManager> AuthManager::load(KnowledgeRepository& repo,
                                      std::span<const KnowledgeRepository::LiveHeadType> heads) {
  RoleMap roles;
  PolicyMap policies;
  // A forgotten role or policy is revoked: the heads are the live ones.
  for (const auto& h : heads) {
    // Only roles and policies are decoded whole.
    if (!h.type) return std::unexpected(KError::store("head points at missing version"));
    if (*h.type != kRoleType && *h.type != kPolicyType) continue;
    auto ko = ZK_TRY(repo.get_object_version(h.koid, h.head.commit_ts));
    // Ends the load instead of skipping the object, because a role or policy left out silently
    // would change later decisions.
    if (!ko) return std::unexpected(KError::store("head points at missing version"));
    keep_rule(*ko, roles, policies);
  }
  return AuthManager(std::move(roles), std::move(policies));
}

Result<AuthManager> AuthManager::load_at(KnowledgeRepository& repo, std::span<const KOID> koids, uint64_t stamp) {
  RoleMap roles;
  PolicyMap policies;
  for (const KOID& koid : koids) {
    auto at = ZK_TRY(repo.get_version_at(koid, stamp));
    // Having no version at the stamp is normal here, as the object may not have existed yet, so it
    // is skipped without an error. The type is tested later by keep_rule, on the version of that
    // time.
    if (!at || at->object.lifecycle == model::LifecycleState::Deleted) continue;
    keep_rule(at->object, roles, policies);
  }
  return AuthManager(std::move(roles), std::move(policies));
}

// Walks the parent lists with an explicit stack. A name is pushed only when its insertion into
// `visited` is new, which also ends cycles: with a held, a's parent b and b's parent a, the walk
// pushes a, then b, finds a already present and stops.
NameSet AuthManager::effective_names(const Subject& subject) const {
  NameSet visited;
  // The views point into subject.roles and roles_, neither of which changes during the walk.
  std::vector<std::string_view> stack;
  for (const auto& r : subject.roles) {
    if (visited.insert(r).second) stack.push_back(r);
  }
  while (!stack.empty()) {
    const std::string_view role = stack.back();
    stack.pop_back();
    auto it = roles_.find(std::string(role));
    if (it == roles_.end()) continue;
    for (const auto& parent : it->second) {
      if (visited.insert(parent).second) stack.push_back(parent);
    }
  }
  // Added after the walk, so the principal's name is matched as a name but not expanded as a role:
  // a principal "ops" does not gain the parents of a role "ops" it does not hold.
  visited.insert(subject.principal);
  return visited;
}

ReadView AuthManager::read_names(const Subject& subject) const {
  ReadView view;
  view.admin = subject.is_admin();
  if (view.admin) return view;
  view.names = effective_names(subject);
  view.admin = view.names.contains(kAdminRole);
  // Cleared so that views of admins compare equal however they came by the role.
  if (view.admin) view.names.clear();
  return view;
}

ReadView AuthManager::read_view(const Subject& subject) const {
  ReadView view = read_names(subject);
  if (view.admin) return view;
  for (const auto& [type, policy] : policies_) {
    if (eval_acl(policy, view.names, Action::Read) == AclDecision::Allow) view.types.push_back(type);
  }
  // The policy map has no fixed iteration order; without sorting, two equal sets of types could
  // compare as different views.
  std::ranges::sort(view.types);
  return view;
}

namespace {

// eval_acl with the effective names given as a membership test.
template <class InNames>
AclDecision eval_entries(std::span<const AclEntry> entries, const InNames& in_names, Action action) {
  bool allowed = false;
  for (const auto& e : entries) {
    if (e.action != action && e.action != Action::Admin) continue;
    if (!in_names(e.principal)) continue;
    // A deny returns at once while an allow is only remembered, so order does not matter: for
    // names {alice, staff}, an allow for alice followed by a deny for staff gives Deny.
    if (e.effect == model::Effect::Deny) return AclDecision::Deny;
    allowed = true;
  }
  return allowed ? AclDecision::Allow : AclDecision::NoDecision;
}

}  // namespace

AclDecision AuthManager::eval_acl(std::span<const AclEntry> entries, const NameSet& names, Action action) {
  return eval_entries(entries, [&](std::string_view name) { return names.contains(name); }, action);
}

Result<void> AuthManager::authorize_parts(const Subject& subject, const std::optional<std::string>& tenant,
                                          const KOID& koid, std::string_view owner,
                                          std::span<const AclEntry> acl, std::string_view type_name,
                                          Action action) const {
  auto deny = [&] { return std::unexpected(KError::access_denied(subject.principal, koid, action)); };
  // Compares only when both sides name a tenant; if either has none, the later steps decide.
  if (subject.tenant && tenant && *subject.tenant != *tenant) return deny();
  // Roles and policies decide every other decision: changing them is for
  // admins alone, or anyone could grant themselves anything.
  const bool access_rule = is_access_rule_type(type_name) && action != Action::Read;
  if (!access_rule && subject.principal == owner) return {};
  if (subject.is_admin()) return {};
  // The remaining steps over the effective names, given as a membership test.
  auto decide = [&](const auto& in_names) -> Result<void> {
    if (in_names(kAdminRole)) return {};
    if (access_rule) return deny();
    switch (eval_entries(acl, in_names, action)) {
      case AclDecision::Deny:
        return deny();
      case AclDecision::Allow:
        return {};
      case AclDecision::NoDecision:
        break;
    }
    auto policy = policies_.find(std::string(type_name));
    if (policy == policies_.end()) return deny();
    // From a type policy only Allow counts; Deny and NoDecision both end in denial.
    if (eval_entries(policy->second, in_names, action) == AclDecision::Allow) return {};
    return deny();
  };
  // Without roles the names are the principal alone: no set to build.
  if (subject.roles.empty()) return decide([&](std::string_view name) { return name == subject.principal; });
  const NameSet names = effective_names(subject);
  return decide([&](std::string_view name) { return names.contains(name); });
}

TypeReadDecider::TypeReadDecider(const AuthManager& rules, const Subject& subject, std::string_view type_name)
    : subject_(&subject), policy_allows_(false) {
  ReadView view = rules.read_names(subject);
  admin_ = view.admin;
  // names_ stays empty and policy_allows_ false for an admin, which is harmless because allows()
  // tests admin_ before it reaches by_lists.
  if (admin_) return;
  names_ = std::move(view.names);
  auto policy = rules.policies().find(std::string(type_name));
  policy_allows_ = policy != rules.policies().end() &&
                   AuthManager::eval_acl(policy->second, names_, Action::Read) == AclDecision::Allow;
}

// Has to agree with the entry-list and policy steps of authorize_parts: a deny in the object's
// list beats a policy that allows, and the policy is heard only when no entry matches.
bool TypeReadDecider::by_lists(std::span<const AclEntry> acl) const {
  switch (AuthManager::eval_acl(acl, names_, Action::Read)) {
    case AclDecision::Deny:
      return false;
    case AclDecision::Allow:
      return true;
    case AclDecision::NoDecision:
      break;
  }
  return policy_allows_;
}

Result<void> TenantManager::check_create(const std::optional<std::string>& tenant) const {
  const std::string name = tenant.value_or("default");
  uint64_t quota = kDefaultQuota;
  {
    std::shared_lock lock(quotas_mu_);
    if (auto it = quotas_.find(name); it != quotas_.end()) quota = it->second;
  }
  uint64_t count = 0;
  {
    std::shared_lock lock(counts_mu_);
    if (auto it = counts_.find(name); it != counts_.end()) count = it->second;
  }
  // The comparison is strict: with a quota of 10000, a count of 9999 passes and 10000 is refused,
  // and a quota of 0 refuses every create.
  if (count < quota) return {};
  return std::unexpected(
      KError::invalid_object(fmt::format("tenant '{}' quota exceeded: {} objects (max {})", name, count, quota)));
}

void TenantManager::set_quota(const std::string& tenant, uint64_t quota) {
  std::unique_lock lock(quotas_mu_);
  quotas_[tenant] = quota;
}

}  // namespace zelkor::kernel
