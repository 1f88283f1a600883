#pragma once
// What a caller asks `Kernel::remember` to write, what it gets back, and the
// provenance rules that remembering applies (kernel-managed keys, defaults
// per origin, the checks that run on an update).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/auth.h"
#include "model/object.h"
#include "model/origin.h"
#include "model/schema.h"

namespace zelkor::kernel {

struct RememberRequest {
  KnowledgeContext context;
  model::Metadata metadata;
  model::PropertyMap properties;  // replace the previous properties whole
  std::optional<model::SemanticBlock> semantic;  // replaces the previous block, absent or not
  // Absent: an update keeps the current version's list (a new object has
  // none). Present: exactly these, plus the kept relationship types of the
  // current version. The choice is made under the pipeline lock, so a
  // concurrent relate is never undone by a caller resending an old list.
  std::optional<std::vector<model::RelationshipRef>> relationships;
  model::PropertyMap extensions;  // the provenance map before the merge
  std::optional<uint64_t> expected_version;
  std::optional<std::string> idempotency_key;
  std::optional<model::SecurityDescriptor> security;
  std::optional<std::string> event_note;
  model::Origin origin;
  std::optional<KOID> koid;  // the object to update, or the identity to create under
};

struct Receipt {
  KOID koid;
  uint64_t version = 0;
  uint64_t commit_ts = 0;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The provenance keys only the kernel's own operations may set, in the
// order `remember` looks them up.
inline constexpr std::array<std::string_view, 12> kKernelManagedKeys = {
    "epistemic_status", "epistemic_history", "lifecycle_history", "invalidation",
    "evidence",         "derivation",        "confidence",        "verified_event",
    "valid_to",         "content_trust",     "authority",         "scope",
};

// The keys an update carries over from the current version when the
// request lacks them.
inline constexpr std::array<std::string_view, 11> kKeptProvenanceKeys = {
    "epistemic_status", "epistemic_history", "evidence",   "lifecycle_history", "content_trust", "valid_from",
    "valid_to",         "derivation",        "confidence", "authority",         "scope",
};

// Relationship types an update keeps from the current version.
inline constexpr std::array<std::string_view, 3> kKeptRelationshipTypes = {"supersedes", "contradicts",
                                                                         "derived_from"};

// Whether a type belongs to the kernel's catalog (only the kernel's own
// path writes such objects).
inline bool is_reserved_type(std::string_view type_name) { return type_name.starts_with(kCatalogTypePrefix); }

// INVALID_OBJECT "type '{}' is reserved for the kernel's catalog".
model::KError reserved_type_error(std::string_view type_name);

// The first kernel-managed key among `extensions`, in the table's order.
std::optional<std::string_view> first_kernel_managed_key(const model::PropertyMap& extensions);

// The request's extensions merged with what the kernel keeps or defaults:
// on an update the kept keys of `previous`, on a create the origin's
// "epistemic_status", "authority" and "scope" when absent.
model::PropertyMap merge_provenance(model::PropertyMap extensions, const model::KnowledgeObject* previous,
                                    const model::Origin& origin);

// The checks of an update, in order: authority downgrade (unless admin),
// validity interval, immutable "source_artifact" and "revision",
// append-only "evidence". INVALID_OBJECT with the first failure.
Result<void> check_update_provenance(const model::PropertyMap& previous, const model::PropertyMap& next,
                                     bool subject_is_admin);

// The property names a write adds, changes (by Value equality) or drops.
model::WriteSet write_set_of(const model::PropertyMap& previous, const model::PropertyMap& next);

// The request's relationships (or, when absent, the current ones), with the
// kept types of the current version appended where the list lacks them.
std::vector<model::RelationshipRef> relationships_of(
    std::optional<std::vector<model::RelationshipRef>> requested, const model::KnowledgeObject* previous);

}  // namespace zelkor::kernel
