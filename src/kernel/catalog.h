#pragma once
// The catalog: the kernel's own facts (index declarations, the catalog
// version row, planner statistics) kept as "zelkor:catalog" objects, written
// as the system principal through the catalog's write path, and the
// registry of live property indexes built from the declarations.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index_api/index.h"
#include "kernel/auth.h"
#include "model/object.h"

namespace zelkor::kernel {

class Kernel;

namespace catalog {

inline constexpr std::string_view kSystemPrincipal = "zelkor:system";
inline constexpr std::string_view kCatalogType = "zelkor:catalog";
inline constexpr int64_t kSupportedVersion = 1;
// The longest index name declared, in bytes of UTF-8: a property index is
// saved in a file named by its name in hex, two characters a byte, and a
// file name holds at most 255.
inline constexpr size_t kMaxIndexNameBytes = 127;

// One index declaration as listed.
struct IndexDecl {
  std::string name;
  std::string type_name;
  std::vector<std::string> properties;  // declaration order
  index::IndexState state = index::IndexState::Declared;
  friend bool operator==(const IndexDecl&, const IndexDecl&) = default;
};

// Principal "zelkor:system", no roles, tenant "zelkor:catalog".
KnowledgeContext system_ctx();
// kind "version", name "catalog", version Int 1.
model::PropertyMap version_props();
// The stored text of a state ("declared", ..., "dropping").
std::string_view state_text(index::IndexState state);

// Creates the version row on a fresh store, migrates one below 1, refuses
// one above 1.
Result<void> ensure(const Kernel& kernel);
// The same over `rows`, the catalog rows as read before it.
Result<void> ensure(const Kernel& kernel, std::span<const model::KnowledgeObject> rows);
// The index declarations among catalog `rows`, in their order.
Result<std::vector<IndexDecl>> index_decls(std::span<const model::KnowledgeObject> rows);
// Replaces the registry with one live index per declaration: "dropping"
// entries are removed, "ready" ones registered unbuilt, the others built and
// recorded ready. On failure the registry is left as it was.
Result<void> load_property_indexes(const Kernel& kernel);
// The same from the index declarations among `rows`.
Result<void> load_property_indexes(const Kernel& kernel, std::span<const model::KnowledgeObject> rows);

}  // namespace catalog

// The live property indexes, in registration order. The lock is held only
// to copy, append or replace the list.
struct IndexRegistry {
  mutable std::shared_mutex mu;
  std::vector<std::shared_ptr<index::Index>> list;  // GUARDED_BY(mu)
};

}  // namespace zelkor::kernel
