#pragma once
// Who acts, and what they may do: subjects and request contexts, the
// authorization manager that decides every access, and the tenant manager's
// creation quota.
//
// Roles and access policies are ordinary objects of the types "zelkor:role"
// and "zelkor:policy"; the manager is a cache of them, rebuilt whole from the
// store by `load`. The kernel keeps it behind a read-write lock (kernel.h):
// decisions run under the read side, a reload replaces it under the write
// side, so a decision sees either the old maps or the new ones.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/repository.h"
#include "model/enums.h"
#include "model/error.h"
#include "model/object.h"

namespace zelkor::kernel {

inline constexpr std::string_view kRoleType = "zelkor:role";
inline constexpr std::string_view kPolicyType = "zelkor:policy";
inline constexpr std::string_view kAdminRole = "admin";

// The types whose objects are the roles and policies themselves.
inline bool is_access_rule_type(std::string_view type_name) {
  return type_name == kRoleType || type_name == kPolicyType;
}

struct Subject {
  std::string principal;
  std::vector<std::string> roles;  // held directly, in the caller's order
  std::optional<std::string> tenant;  // none: no tenant restriction

  // No roles, no tenant. (`new` in the system's own naming.)
  static Subject create(std::string principal) { return Subject{std::move(principal), {}, std::nullopt}; }
  static Subject with_roles(std::string principal, std::vector<std::string> roles) {
    return Subject{std::move(principal), std::move(roles), std::nullopt};
  }
  // True when one of the roles held directly is exactly "admin".
  bool is_admin() const;

  friend bool operator==(const Subject&, const Subject&) = default;
};

struct KnowledgeContext {
  std::optional<uint64_t> as_of;  // hybrid-clock stamp; none = current state
  Subject subject;
  std::optional<std::string> key_tenant;  // none = the tenant "default"

  static KnowledgeContext from(Subject subject) { return KnowledgeContext{std::nullopt, std::move(subject), std::nullopt}; }
};

// What an access list says about one request.
enum class AclDecision : uint8_t { Allow, Deny, NoDecision };

// The principal and every role it holds, directly or through parents.
using NameSet = std::set<std::string, std::less<>>;

// What the rules let one subject read, as far as they decide it:
// authorize_parts with the action read depends on the rules only through
// the subject's effective names, whether "admin" is among them, and which
// types' policies allow the names to read; the rest is the object's own
// fields. So two sets of rules that give a subject equal views decide
// every read of it alike, whatever else differs between them.
struct ReadView {
  bool admin = false;              // a direct "admin" role, or "admin" among the names
  NameSet names;                   // the effective names; empty when admin
  std::vector<std::string> types;  // ascending: those whose policy allows reading; empty when admin
  friend bool operator==(const ReadView&, const ReadView&) = default;
};

class AuthManager {
 public:
  using RoleMap = std::unordered_map<std::string, std::vector<std::string>>;
  using PolicyMap = std::unordered_map<std::string, std::vector<model::AclEntry>>;

  AuthManager() = default;
  AuthManager(RoleMap roles, PolicyMap policies) : roles_(std::move(roles)), policies_(std::move(policies)) {}

  // Reads every live head's current version, in KOID order, and keeps the
  // role and policy objects among them; a later KOID replaces an earlier
  // one of the same role name or target type. Forgotten objects are out of
  // force and skipped. Malformed roles, policies and rules are skipped;
  // store and codec errors, and STORE "head points at missing version",
  // end the load.
  static Result<AuthManager> load(KnowledgeRepository& repo);
  // The same over heads already read (KnowledgeRepository::live_head_types).
  static Result<AuthManager> load(KnowledgeRepository& repo,
                                  std::span<const KnowledgeRepository::LiveHeadType> heads);
  // The rules as they stood at `stamp`: as load, over the versions as of
  // the stamp of `koids` (ascending; every object that was ever a role or
  // policy among them). An object without a version then, or deleted then,
  // is out of force.
  static Result<AuthManager> load_at(KnowledgeRepository& repo, std::span<const KOID> koids, uint64_t stamp);

  // The decision, first deciding step wins: differing tenants deny (even
  // the owner and an admin); the owner is allowed; a direct "admin" role is
  // allowed; an "admin" among the effective names (the principal included)
  // is allowed; the object's access list decides if it matches; otherwise
  // the type's policy must allow. Any action but read on a role or policy
  // object is allowed only by the two admin steps. A denial is
  // ACCESS_DENIED (principal, action, KOID).
  Result<void> authorize_parts(const Subject& subject, const std::optional<std::string>& tenant,
                               const KOID& koid, std::string_view owner, std::span<const model::AclEntry> acl,
                               std::string_view type_name, model::Action action) const;
  Result<void> authorize_parts(const Subject& subject, const std::optional<std::string>& tenant,
                               const KOID& koid, const model::SecurityDescriptor& security,
                               std::string_view type_name, model::Action action) const {
    return authorize_parts(subject, tenant, koid, security.owner, security.acl, type_name, action);
  }

  // A matching deny wins wherever it stands; an entry for the admin action
  // matches every action.
  static AclDecision eval_acl(std::span<const model::AclEntry> entries, const NameSet& names,
                              model::Action action);

  // The principal, the roles held and every role reachable through the
  // parent lists; cycles and unknown roles end the walk.
  NameSet effective_names(const Subject& subject) const;
  // What these rules let `subject` read.
  ReadView read_view(const Subject& subject) const;
  // The same without its types: whether `subject` is admin, else its
  // effective names, where every read decision starts.
  ReadView read_names(const Subject& subject) const;

  const RoleMap& roles() const { return roles_; }
  const PolicyMap& policies() const { return policies_; }

 private:
  RoleMap roles_;
  PolicyMap policies_;
};

// authorize_parts with the action read, for one subject over objects of one
// type, drawn from one manager's rules once instead of per object: the
// effective names, the admin steps and the type policy's answer do not
// depend on the object. Holds copies only, so it stays usable (answering
// by the rules it was drawn from) after the manager is replaced.
class TypeReadDecider {
 public:
  // `subject` must outlive the decider.
  TypeReadDecider(const AuthManager& rules, const Subject& subject, std::string_view type_name);

  // Whether `subject` may read an object of the decider's type with this
  // tenant, owner and access list.
  bool allows(const std::optional<std::string>& tenant, std::string_view owner,
              std::span<const model::AclEntry> acl) const {
    // authorize_parts' first steps, inline for the usual owner or admin; a
    // read is never one of the access-rule actions only admins may take.
    if (subject_->tenant && tenant && *subject_->tenant != *tenant) return false;
    return subject_->principal == owner || admin_ || by_lists(acl);
  }

 private:
  // The object's access list, else the type policy.
  bool by_lists(std::span<const model::AclEntry> acl) const;

  const Subject* subject_;
  bool admin_;          // a direct "admin" role, or "admin" among the names
  NameSet names_;       // empty when admin_
  bool policy_allows_;  // the type policy's answer, when the object's own list has none
};

// The property as text when it is present and a Text.
std::optional<std::string> text_prop(const model::PropertyMap& props, std::string_view key);

// Per-tenant object quotas. Nothing in the system changes the maps, so every
// tenant counts 0 against 10000; the check is still made on every create.
class TenantManager {
 public:
  static constexpr uint64_t kDefaultQuota = 10000;

  // Succeeds while the tenant's count ("default" for none) is below its
  // quota; else INVALID_OBJECT "tenant '{}' quota exceeded: {} objects (max {})".
  // Takes the quota lock, then the count lock, never both at once.
  Result<void> check_create(const std::optional<std::string>& tenant) const;

  // Only tests set a quota: nothing in the system changes the maps.
  void set_quota(const std::string& tenant, uint64_t quota);

 private:
  mutable std::shared_mutex quotas_mu_;
  std::unordered_map<std::string, uint64_t> quotas_;  // GUARDED_BY(quotas_mu_)
  mutable std::shared_mutex counts_mu_;
  std::unordered_map<std::string, uint64_t> counts_;  // GUARDED_BY(counts_mu_)
};

}  // namespace zelkor::kernel
