// Remembering: turning a request into the next version of an object, and
// the kernel's forget.

#include "kernel/remember.h"

#include <algorithm>

#include <fmt/format.h>

#include "kernel/embedding_check.h"
#include "kernel/kernel.h"
#include "model/codec.h"
#include "model/ontology.h"

namespace zelkor::kernel {

using model::KError;
using model::KnowledgeObject;
using model::Origin;
using model::PropertyMap;
using model::Value;

KError reserved_type_error(std::string_view type_name) {
  return KError::invalid_object(fmt::format("type '{}' is reserved for the kernel's catalog", type_name));
}

// Walks the table rather than the request's map, so with several managed keys present the one
// reported depends on the table's order alone. The returned view points into the constant table
// and stays valid after the request is gone.
std::optional<std::string_view> first_kernel_managed_key(const PropertyMap& extensions) {
  for (std::string_view key : kKernelManagedKeys) {
    if (extensions.contains(std::string(key))) return key;
  }
  return std::nullopt;
}

namespace {

struct OriginDefaults {
  std::string_view epistemic_status;
  std::string_view authority;
  std::string_view scope;
};

// The switch has no default label, so a compiler can warn when a new origin kind is left out.
// System breaks out to the final return, which also covers a value outside the enumerators.
OriginDefaults defaults_of(const Origin& origin) {
  switch (origin.kind) {
    case Origin::Kind::Human:
      return {"asserted", "human_approved", "user"};
    case Origin::Kind::Agent:
      return {"asserted", "agent_derived", "session"};
    case Origin::Kind::SemanticEnrichment:
      return {"observed", "agent_derived", "global"};
    case Origin::Kind::Reason:
      return {"inferred", "agent_derived", "global"};
    case Origin::Kind::System:
      break;
  }
  return {"observed", "organization_policy", "global"};
}

// Returns a pointer into the map, or null when the key is absent. It must not be used after the
// map is destroyed or the entry is removed.
const Value* find(const PropertyMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

// "human_approved" ranks 10 down to "untrusted_external" 0.
std::optional<int> authority_rank(const PropertyMap& m) {
  const Value* v = find(m, "authority");
  // A missing value, one that is not text and a name the model does not know all yield no rank,
  // which is different from rank 0.
  if (v == nullptr || v->if_text() == nullptr) return std::nullopt;
  auto a = model::authority_from_str(v->as_text());
  if (!a) return std::nullopt;
  // Turns the enum order round so that a larger number means more authority: with 11 authorities,
  // enumerator 0 ranks 11 - 1 - 0 = 10 and enumerator 10 ranks 0.
  return static_cast<int>(model::kAuthorityCount) - 1 - static_cast<int>(*a);
}

// Zero counts as a value. An absent, non-integer or negative entry gives nullopt, and the interval
// check then has no bound to compare on that side.
std::optional<int64_t> non_negative_int(const PropertyMap& m, std::string_view key) {
  const Value* v = find(m, key);
  if (v == nullptr || v->if_int() == nullptr || v->as_int() < 0) return std::nullopt;
  return v->as_int();
}

bool same_entry(const Value* a, const Value* b) {
  // Two absent entries are equal, and an entry present on one side only is a difference. The
  // return also keeps the dereference below from meeting a null.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

KError immutable(std::string_view key) {
  return KError::invalid_object(
      fmt::format("provenance field '{}' is immutable — cannot be changed after creation", key));
}

Result<void> check_evidence(const PropertyMap& previous, const PropertyMap& next) {
  const Value* before = find(previous, "evidence");
  // An object without evidence may gain it in any form; the rules below bind only once a version
  // has some.
  if (before == nullptr) return {};
  const Value* after = find(next, "evidence");
  if (const auto* old_list = before->if_list()) {
    const auto* new_list = after == nullptr ? nullptr : after->if_list();
    bool ok = new_list != nullptr && new_list->size() >= old_list->size();
    // The old list must be a prefix of the new one. From [a, b] to [a, b, c] passes, while [b, a,
    // c] fails at index 0 and [a] fails on its size. The size test has to come first, since the
    // loop indexes the new list by the old one's length.
    for (size_t i = 0; ok && i < old_list->size(); ++i) ok = (*new_list)[i] == (*old_list)[i];
    if (!ok) {
      return std::unexpected(KError::invalid_object(
          "provenance field 'evidence' is append-only — existing entries cannot be changed or removed"));
    }
    return {};
  }
  // Evidence that is not a list has nothing to append to, so it has to come back equal.
  if (after == nullptr || !(*after == *before)) return std::unexpected(immutable("evidence"));
  return {};
}

}  // namespace

// Request values win in both branches, because try_emplace leaves an existing key alone. A null
// previous means a create, which gets the origin's defaults; an update gets no defaults, only what
// the current version holds. The result is what check_update_provenance must be given, not the
// bare request.
PropertyMap merge_provenance(PropertyMap extensions, const KnowledgeObject* previous, const Origin& origin) {
  if (previous != nullptr) {
    for (std::string_view key : kKeptProvenanceKeys) {
      const Value* v = find(previous->provenance, key);
      if (v != nullptr) extensions.try_emplace(std::string(key), *v);
    }
    return extensions;
  }
  const OriginDefaults d = defaults_of(origin);
  extensions.try_emplace("epistemic_status", Value::text(std::string(d.epistemic_status)));
  extensions.try_emplace("authority", Value::text(std::string(d.authority)));
  extensions.try_emplace("scope", Value::text(std::string(d.scope)));
  return extensions;
}

Result<void> check_update_provenance(const PropertyMap& previous, const PropertyMap& next, bool subject_is_admin) {
  const auto old_rank = authority_rank(previous);
  const auto new_rank = authority_rank(next);
  // Only a drop in rank is held back: 10 to 8 needs an admin, while an equal or higher rank passes
  // here for everyone.
  if (old_rank && new_rank && *new_rank < *old_rank && !subject_is_admin) {
    return std::unexpected(KError::invalid_object(
        fmt::format("authority downgrade ({} -> {}) requires admin", *old_rank, *new_rank)));
  }
  const auto from = non_negative_int(next, "valid_from");
  const auto to = non_negative_int(next, "valid_to");
  // Both bounds come from the merged map, so a new valid_from is also measured against a valid_to
  // carried over from the current version: 60 against a kept 50 is refused. Equal bounds pass.
  if (from && to && *from > *to) {
    return std::unexpected(KError::invalid_object(
        fmt::format("valid interval must satisfy valid_from <= valid_to (got {} > {})", *from, *to)));
  }
  // Neither key is among the kept ones, so merging does not fill them in. An update has to send
  // them again unchanged; leaving one out, or adding one the object lacked, counts as a change.
  for (std::string_view key : {std::string_view("source_artifact"), std::string_view("revision")}) {
    if (!same_entry(find(previous, key), find(next, key))) return std::unexpected(immutable(key));
  }
  return check_evidence(previous, next);
}

// Two passes are needed because the first sees only names that are in next. From {a: 1, b: 2} to
// {a: 1, c: 3} the first pass gives c and the second gives the dropped b.
model::WriteSet write_set_of(const PropertyMap& previous, const PropertyMap& next) {
  model::WriteSet out;
  for (const auto& [name, value] : next) {
    const Value* old = find(previous, name);
    if (old == nullptr || !(*old == value)) out.insert(name);
  }
  for (const auto& [name, value] : previous) {
    if (!next.contains(name)) out.insert(name);
  }
  return out;
}

std::vector<model::RelationshipRef> relationships_of(std::optional<std::vector<model::RelationshipRef>> requested,
                                                     const KnowledgeObject* previous) {
  if (previous == nullptr) return std::move(requested).value_or(std::vector<model::RelationshipRef>{});
  if (!requested) return previous->relationships;
  std::vector<model::RelationshipRef> out = std::move(*requested);
  // The length is fixed before anything is appended, and the search bounds are computed afresh
  // from begin() on each turn because push_back may move the elements. If the current version
  // holds the same kept relationship twice and the request lacks it, both copies are carried over.
  const auto given = static_cast<ptrdiff_t>(out.size());
  for (const auto& r : previous->relationships) {
    const bool kept_type = std::ranges::find(kKeptRelationshipTypes, r.rel_type) != kKeptRelationshipTypes.end();
    // Only the request's own list decides what is already held.
    if (kept_type && std::find(out.begin(), out.begin() + given, r) == out.begin() + given) out.push_back(r);
  }
  return out;
}

// ---- Kernel entry points ----------------------------------------------------

Result<Receipt> Kernel::remember(RememberRequest req) const {
  // This check guards the public entry only. Kernel operations that set such keys go through
  // remember_trusted or remember_locked, which do not repeat it.
  if (auto key = first_kernel_managed_key(req.extensions)) {
    return std::unexpected(KError::invalid_object(fmt::format(
        "extension '{}' is kernel-managed — set it via the semantic operations "
        "(assert/verify/contradict/supersede/merge/invalidate/derive), not remember()",
        *key)));
  }
  return remember_trusted(std::move(req));
}

Result<Receipt> Kernel::remember_trusted(RememberRequest req) const {
  // The lock is held until the function returns, so the version that is read, checked and replaced
  // cannot change in between through another holder of the pipeline.
  auto pipeline = lock_pipeline();
  return remember_locked(pipeline, std::move(req));
}

// Runs every check before the commit and returns at the first failure, so nothing of the new
// version is written unless all of them pass. The caller must already hold the pipeline lock and
// passes it in. Parts of req are moved out step by step, which is why the checks that read them
// stand before the new object is filled.
Result<Receipt> Kernel::remember_locked(PipelineLock& pipeline, RememberRequest req, WritePath path) const {
  check_own(pipeline);
  KnowledgeRepository& repo = *c_->repo;
  const Subject& subject = req.context.subject;

  // 1. A repeated idempotency key returns the first receipt, whatever the
  // rest of the request says.
  if (req.idempotency_key) {
    // The lookup happens under the same lock as the commit that stores the key, so of two calls
    // with one key the second finds the first one's record.
    auto idem = ZK_TRY(repo.get_idem(*req.idempotency_key));
    if (idem) return Receipt{idem->koid, idem->version, idem->commit_ts};
  }
  // Encoding never fails but decoding stops at the nesting limit: such a
  // value would be stored unreadable.
  if (!model::within_nesting_limit(req.properties) || !model::within_nesting_limit(req.extensions)) {
    return std::unexpected(KError::invalid_object("value nesting deeper than 128"));
  }

  // 2-3. Identity and current version.
  const bool named = req.koid.has_value();
  const KOID koid = named ? *req.koid : new_koid();
  const auto current = ZK_TRY(head_object(koid));
  // Points into current, which therefore must stay alive and unmoved while previous is in use.
  // Null means a create from here on.
  const KnowledgeObject* previous = current ? &*current : nullptr;

  // Both the requested and the current type are tested, so a public call can neither turn an
  // ordinary object into a catalog one nor the reverse.
  if (path == WritePath::Public) {
    if (is_reserved_type(req.metadata.type_name)) return std::unexpected(reserved_type_error(req.metadata.type_name));
    if (previous && is_reserved_type(previous->metadata.type_name)) {
      return std::unexpected(reserved_type_error(previous->metadata.type_name));
    }
  }

  // 4-5. Version checks.
  const uint64_t found = previous ? previous->version : 0;
  // An identity that is not stored yet is accepted only with an expected version. Zero then means
  // create: found is 0, the comparison below passes and the object starts at version 1.
  if (named && !previous && !req.expected_version) return std::unexpected(KError::not_found(koid));
  // A forgotten object is gone for every caller: a version written into it
  // would stay deleted, and no scan, query or search would ever show it.
  if (previous && previous->lifecycle == model::LifecycleState::Deleted) {
    return std::unexpected(KError::not_found(koid));
  }
  if (req.expected_version && *req.expected_version != found) {
    return std::unexpected(KError::version_conflict(koid, *req.expected_version, found));
  }

  // The claimed dimension is only held here. It reaches the pipeline state after the commit has
  // succeeded, so a refused write leaves that state as it was.
  const auto claimed_dim = ZK_TRY(check_remembered_embedding(*this, pipeline.state(), req.semantic, previous));

  // 6-7. Provenance.
  PropertyMap provenance = merge_provenance(std::move(req.extensions), previous, req.origin);
  if (previous) ZK_CHECK(check_update_provenance(previous->provenance, provenance, subject.is_admin()));

  // 8. Rights and security.
  model::WriteSet write_set;
  model::SecurityDescriptor security;
  if (previous) {
    write_set = write_set_of(previous->properties, req.properties);
    // The right to write is judged on the current version, before the requested security replaces
    // it; a request cannot grant itself access through its own access list.
    ZK_CHECK(authorize(subject, *previous, model::Action::Write));
    security = req.security ? std::move(*req.security) : previous->security;
  } else {
    for (const auto& [name, value] : req.properties) write_set.insert(name);
    security = req.security ? std::move(*req.security) : model::SecurityDescriptor{subject.principal, {}, {}};
    // A creator may hand the object to another owner only as an admin. Without a requested
    // descriptor the subject becomes the owner and this test passes.
    if (security.owner != subject.principal && !subject.is_admin()) {
      return std::unexpected(KError::access_denied(subject.principal, koid, model::Action::Write));
    }
  }
  // Whoever creates a role or policy, or turns an object into one, must be
  // allowed to write it as it will stand: only an admin is.
  if (is_access_rule_type(req.metadata.type_name)) {
    ZK_CHECK(authorize(subject, req.metadata.tenant, koid, security.owner, security.acl, req.metadata.type_name,
                       model::Action::Write));
  }

  // 9. The new version.
  KnowledgeObject ko;
  ko.koid = koid;
  ko.version = found + 1;
  ko.metadata = std::move(req.metadata);
  ko.properties = std::move(req.properties);
  ko.semantic = std::move(req.semantic);
  ko.relationships = relationships_of(std::move(req.relationships), previous);
  if (previous) ko.history = previous->history;
  ko.security = std::move(security);
  ko.lifecycle = previous ? previous->lifecycle : model::LifecycleState::Draft;
  ko.origin = previous ? previous->origin : req.origin;
  ko.provenance = std::move(provenance);

  // 10. Validation.
  const auto caps = c_->capabilities;
  {
    // The block ends the shared lock before the next step takes one on the same mutex, as a thread
    // must not lock a standard shared mutex it already holds.
    std::shared_lock lock(c_->schemas->mu);
    ZK_CHECK(c_->schemas->registry.validate(ko, caps.required_properties));
  }
  if (!caps.schema_constraints) {
    std::shared_lock lock(c_->schemas->mu);
    const model::Schema* schema = c_->schemas->registry.get(ko.metadata.type_name);
    if (schema != nullptr && schema->has_enabled_constraints()) {
      // The view points into ko.semantic, so ko must not be changed until the evaluation below is
      // done.
      std::optional<std::string_view> source;
      if (ko.semantic && ko.semantic->source) source = *ko.semantic->source;
      auto result = c_->constraints->evaluate_full(*schema, ko.properties, &write_set, ko.koid, source);
      result.merge(c_->constraints->evaluate_cardinality(*schema, ko.relationships, ko.koid));
      ZK_CHECK(std::move(result).into_kresult());
    }
  }
  if (!caps.uniqueness) {
    std::shared_lock lock(c_->schemas->mu);
    ZK_CHECK(c_->schemas->registry.check_uniqueness(ko, repo, &write_set));
  }
  if (!previous) ZK_CHECK(c_->tenants->check_create(req.context.key_tenant));
  // Comes after validation, constraints and uniqueness, which thus judge the object before this
  // step has worked on it.
  ZK_CHECK(encrypt_for_commit(req.context.key_tenant, ko));

  // 11-12. Commit.
  const bool enriched = req.origin.kind == Origin::Kind::SemanticEnrichment || req.origin.kind == Origin::Kind::Reason;
  VersionCommit commit;
  commit.kind = enriched ? model::EventKind::Enriched
                         : (previous ? model::EventKind::Updated : model::EventKind::Created);
  commit.origin = std::move(req.origin);
  commit.principal = subject.principal;
  commit.note = std::move(req.event_note);
  commit.idempotency_key = std::move(req.idempotency_key);
  if (previous) commit.previous_relationships = previous->relationships;
  const std::string type_name = ko.metadata.type_name;
  // The type names and the version are copied out because the object moves into the commit, and
  // the reload and the receipt need them afterwards.
  const std::string previous_type = previous ? previous->metadata.type_name : std::string();
  commit.replaces_rule = is_access_rule_type(previous_type);
  const uint64_t version = ko.version;
  commit.object = std::move(ko);
  const Committed done = ZK_TRY(commit_version(pipeline, std::move(commit)));
  if (claimed_dim) pipeline.state().embedding_dim = *claimed_dim;

  // 13. The version is committed: a failed reload must not report the call
  // as failed (a retry would write a duplicate), so it is only recorded.
  reload_after_commit(type_name, previous_type);
  return Receipt{koid, version, done.commit_ts};
}

// Deletes by committing one more version whose lifecycle is Deleted; the earlier versions are left
// in place. The head is read under the pipeline lock, so the version number it increments is still
// the current one when the commit runs.
Result<Receipt> Kernel::forget(const Subject& subject, const KOID& koid) const {
  auto pipeline = lock_pipeline();
  auto head = ZK_TRY(head_object(koid));
  if (!head) return std::unexpected(KError::not_found(koid));
  if (is_reserved_type(head->metadata.type_name)) return std::unexpected(reserved_type_error(head->metadata.type_name));
  ZK_CHECK(authorize(subject, *head, model::Action::Delete));

  VersionCommit commit;
  // Copied before the head is moved into the commit on the next line.
  commit.previous_relationships = head->relationships;
  commit.object = std::move(*head);
  KnowledgeObject& ko = commit.object;
  ko.version += 1;
  ko.lifecycle = model::LifecycleState::Deleted;
  ko.origin = Origin::system();
  commit.kind = model::EventKind::Forgotten;
  commit.origin = Origin::system();
  commit.principal = subject.principal;
  const std::string type_name = ko.metadata.type_name;
  const uint64_t version = ko.version;
  const Committed done = ZK_TRY(commit_version(pipeline, std::move(commit)));
  reload_after_commit(type_name, type_name);
  return Receipt{koid, version, done.commit_ts};
}

}  // namespace zelkor::kernel
