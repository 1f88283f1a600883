/*
 * Keeps index declarations and the catalog's version number as objects in the store, and brings
 * the live property indexes into line with them. Rows are found by scanning the catalog objects
 * and comparing their "kind" and "name" properties, and they are written through the kernel's
 * pipeline under a system identity. Creating an index writes a declared row, publishes a live
 * index as building, fills it and then marks the row ready. Because the row is marked last,
 * load_property_indexes can tell from the rows which builds were not finished and do them again.
 * The registry of live indexes has its own lock, which is not held during a rebuild.
 */
#include "kernel/catalog.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/result.h"
#include "kernel/kernel.h"

namespace zelkor::kernel {

using index::IndexState;
using model::KError;
using model::KnowledgeObject;
using model::PropertyMap;
using model::Value;

namespace {

// A missing key or a value that is not text counts as unequal, not as an error, so a row without a
// usable "kind" is passed over by the filters below.
bool text_equals(const PropertyMap& props, std::string_view key, std::string_view text) {
  auto it = props.find(std::string(key));
  return it != props.end() && it->second.if_text() != nullptr && *it->second.if_text() == text;
}

// The first of `rows` whose kind and name are these texts.
const KnowledgeObject* find_entry(const std::vector<KnowledgeObject>& rows, std::string_view kind,
                                  std::string_view name) {
  // The result points into `rows` and is valid only as long as that vector is;
  // catalog_entry_object copies the object out for this reason.
  for (const auto& ko : rows) {
    if (text_equals(ko.properties, "kind", kind) && text_equals(ko.properties, "name", name)) return &ko;
  }
  return nullptr;
}

// Builds the part common to creating and updating a row. The tenant is the one system_ctx gives
// its subject, so the two do not differ in a tenant check. Callers add expected_version, and for
// an update also the koid.
RememberRequest catalog_request(PropertyMap properties) {
  RememberRequest req;
  req.context = catalog::system_ctx();
  req.metadata.type_name = std::string(catalog::kCatalogType);
  req.metadata.tenant = std::string(catalog::kCatalogType);
  req.metadata.schema_version = 1;
  req.properties = std::move(properties);
  req.origin = model::Origin::human();
  return req;
}

KError already_exists(std::string_view kind, std::string_view name) {
  return KError::invalid_object(fmt::format("catalog entry '{}' '{}' already exists", kind, name));
}

Result<IndexState> parse_state(const std::string& name, const PropertyMap& props) {
  auto it = props.find("state");
  // A row without a state reads as declared, so load_property_indexes will build it; a state that
  // is present but unreadable is an error.
  if (it == props.end()) return IndexState::Declared;
  const std::string* text = it->second.if_text();
  if (text == nullptr) {
    return std::unexpected(
        KError::store(fmt::format("catalog index '{}' corrupt: state {}", name, it->second.debug())));
  }
  // Searches the words of state_text for the stored one. The bound relies on Dropping being the
  // last state: one added after it would be reported as unknown until the bound moves.
  for (uint8_t code = 0; code <= static_cast<uint8_t>(IndexState::Dropping); ++code) {
    if (*text == catalog::state_text(static_cast<IndexState>(code))) return static_cast<IndexState>(code);
  }
  return std::unexpected(
      KError::store(fmt::format("catalog index '{}' corrupt: unknown state '{}'", name, *text)));
}

// The declaration held by an entry of kind "index".
Result<catalog::IndexDecl> parse_decl(const PropertyMap& props) {
  auto name = props.find("name");
  if (name == props.end() || name->second.if_text() == nullptr) {
    return std::unexpected(KError::store("catalog index row corrupt: missing name"));
  }
  // The name is read before the other fields because their error messages quote it.
  catalog::IndexDecl decl;
  decl.name = name->second.as_text();
  auto type = props.find("type_name");
  if (type == props.end() || type->second.if_text() == nullptr) {
    return std::unexpected(
        KError::store(fmt::format("catalog index '{}' corrupt: missing type_name", decl.name)));
  }
  decl.type_name = type->second.as_text();
  auto list = props.find("properties");
  if (list == props.end() || list->second.if_list() == nullptr) {
    return std::unexpected(
        KError::store(fmt::format("catalog index '{}' corrupt: properties must be a list", decl.name)));
  }
  for (const Value& v : list->second.as_list()) {
    // One bad element fails the whole declaration; skipping it would yield an index over fewer
    // properties than were declared.
    if (v.if_text() == nullptr) {
      return std::unexpected(
          KError::store(fmt::format("catalog index '{}' corrupt: property {}", decl.name, v.debug())));
    }
    decl.properties.push_back(v.as_text());
  }
  decl.state = ZK_TRY(parse_state(decl.name, props));
  return decl;
}

}  // namespace

// ---- Module functions ---------------------------------------------------------

namespace catalog {

KnowledgeContext system_ctx() {
  Subject subject = Subject::create(std::string(kSystemPrincipal));
  subject.tenant = std::string(kCatalogType);
  return KnowledgeContext::from(std::move(subject));
}

// The kind and name must stay the pair that ensure looks up when it updates an older version row.
PropertyMap version_props() {
  return PropertyMap{{"kind", Value::text("version")},
                     {"name", Value::text("catalog")},
                     {"version", Value::integer(kSupportedVersion)}};
}

// These words are stored in the rows and matched again by parse_state, so changing one makes
// existing rows fail as corrupt.
std::string_view state_text(IndexState state) {
  switch (state) {
    case IndexState::Declared: return "declared";
    case IndexState::Building: return "building";
    case IndexState::Ready: return "ready";
    case IndexState::Failed: return "failed";
    case IndexState::Dropping: return "dropping";
  }
  return "declared";
}

// Rows of other kinds are skipped, but one corrupt index row fails the whole call.
// load_property_indexes therefore stops before it has dropped or built anything.
Result<std::vector<IndexDecl>> index_decls(std::span<const KnowledgeObject> rows) {
  std::vector<IndexDecl> out;
  for (const auto& ko : rows) {
    if (!text_equals(ko.properties, "kind", "index")) continue;
    out.push_back(ZK_TRY(parse_decl(ko.properties)));
  }
  return out;
}

Result<void> ensure(const Kernel& kernel) { return ensure(kernel, ZK_TRY(kernel.scan_catalog_rows())); }

Result<void> ensure(const Kernel& kernel, std::span<const KnowledgeObject> rows) {
  std::optional<int64_t> largest;
  for (const auto& ko : rows) {
    if (!text_equals(ko.properties, "kind", "version")) continue;
    auto it = ko.properties.find("version");
    const Value* v = it == ko.properties.end() ? nullptr : &it->second;
    if (v == nullptr || v->kind() != model::ValueKind::Int) {
      return std::unexpected(KError::store(fmt::format(
          "catalog version row corrupt: version must be an Int, got {}", model::debug_optional(v))));
    }
    // With several version rows the highest counts: 1 and 2 give 2. The first row found seeds the
    // maximum through value_or.
    largest = std::max(largest.value_or(v->as_int()), v->as_int());
  }
  if (!largest) return kernel.write_catalog_row(version_props());
  if (*largest == kSupportedVersion) return {};
  // Tested before any write, so a catalog with a newer version is left untouched.
  if (*largest > kSupportedVersion) {
    return std::unexpected(KError::store(fmt::format("catalog version {} unsupported: this build supports up to {}",
                                                     *largest, kSupportedVersion)));
  }
  // Read again because the update needs the row's koid and current version, while the loop above
  // kept only the number.
  auto row = ZK_TRY(kernel.catalog_entry_object("version", "catalog"));
  if (!row) return std::unexpected(KError::store("catalog: version row vanished during migration"));
  return kernel.update_catalog_row(*row, version_props());
}

Result<void> load_property_indexes(const Kernel& kernel) {
  return load_property_indexes(kernel, ZK_TRY(kernel.scan_catalog_rows()));
}

Result<void> load_property_indexes(const Kernel& kernel, std::span<const KnowledgeObject> rows) {
  const auto decls = ZK_TRY(index_decls(rows));
  std::vector<std::shared_ptr<index::Index>> list;
  for (const auto& d : decls) {
    if (d.state == IndexState::Dropping) {
      // Finishes a removal that the row records as begun. No live index is made for it, and a
      // failure here ends the load.
      ZK_CHECK(kernel.catalog_drop_entry("index", d.name));
      continue;
    }
    auto live = kernel.index_layer().property_index(d.name, d.type_name, d.properties);
    if (d.state == IndexState::Ready) {
      // Its contents come from the maintainer's checkpoint or its rebuild.
      live->set_state(IndexState::Ready);
    } else {
      // Declared, building and failed rows all come here and are rebuilt from the store. The row
      // is marked ready only after the rebuild succeeds, so an interrupted one is repeated at the
      // next load.
      live->set_state(IndexState::Building);
      ZK_CHECK(live->rebuild(kernel));
      live->set_state(IndexState::Ready);
      ZK_CHECK(kernel.set_index_state(d.name));
    }
    list.push_back(std::move(live));
  }
  IndexRegistry& registry = kernel.index_registry();
  // The new list is assembled aside and put in place in one step under the lock. An error earlier
  // in the function returns before this and leaves the registry's list unassigned.
  std::unique_lock lock(registry.mu);
  registry.list = std::move(list);
  return {};
}

}  // namespace catalog

// ---- Kernel operations --------------------------------------------------------

Result<std::vector<KnowledgeObject>> Kernel::scan_catalog_rows() const {
  std::vector<KOID> koids;
  {
    // The ids are copied under the lock and the store is read after it is released, so slow reads
    // do not block those who need the set.
    std::lock_guard lock(c_->catalog_objects->mu);
    koids.assign(c_->catalog_objects->koids.begin(), c_->catalog_objects->koids.end());
  }
  return scan_catalog_rows(ZK_TRY(c_->repo->live_head_types(koids)));
}

Result<std::vector<KnowledgeObject>> Kernel::scan_catalog_rows(
    std::span<const KnowledgeRepository::LiveHeadType> heads) const {
  KnowledgeRepository& repo = *c_->repo;
  std::vector<KnowledgeObject> out;
  for (const auto& h : heads) {
    // Catalog rows are few among the objects: only they are decoded whole.
    if (!h.type || !h.type->starts_with(kCatalogTypePrefix)) continue;
    auto ko = ZK_TRY(repo.get_object_version(h.koid, h.head.commit_ts));
    // A version that is not found is passed over without an error, and the type is tested once
    // more on the decoded object.
    if (ko && ko->metadata.type_name.starts_with(kCatalogTypePrefix)) out.push_back(std::move(*ko));
  }
  return out;
}

// Each lookup scans and decodes the catalog rows anew, so its cost grows with their number. If
// several rows match, the first in scan order is returned.
Result<std::optional<KnowledgeObject>> Kernel::catalog_entry_object(std::string_view kind,
                                                                    std::string_view name) const {
  const auto rows = ZK_TRY(scan_catalog_rows());
  const KnowledgeObject* found = find_entry(rows, kind, name);
  if (found == nullptr) return std::nullopt;
  return *found;
}

Result<std::optional<PropertyMap>> Kernel::catalog_entry(std::string_view kind, std::string_view name) const {
  auto ko = ZK_TRY(catalog_entry_object(kind, name));
  if (!ko) return std::nullopt;
  // The two lookup keys are taken out, which leaves the caller with the entry's own properties.
  ko->properties.erase("kind");
  ko->properties.erase("name");
  return std::move(ko->properties);
}

Result<void> Kernel::catalog_create_entry(std::string_view kind, std::string_view name,
                                          PropertyMap properties) const {
  PropertyMap entry{{"kind", Value::text(std::string(kind))}, {"name", Value::text(std::string(name))}};
  for (auto& [key, value] : properties) entry.insert_or_assign(key, std::move(value));
  // Taken before the lookup and held through the write, so that two creators of the same entry
  // cannot both find it absent.
  auto pipeline = lock_pipeline();
  if (ZK_TRY(catalog_entry_object(kind, name))) return std::unexpected(already_exists(kind, name));
  RememberRequest req = catalog_request(std::move(entry));
  req.expected_version = 0;
  ZK_CHECK(remember_locked(pipeline, std::move(req), WritePath::Catalog));
  return {};
}

Result<void> Kernel::catalog_drop_entry(std::string_view kind, std::string_view name) const {
  auto entry = ZK_TRY(catalog_entry_object(kind, name));
  if (!entry) {
    return std::unexpected(KError::invalid_object(fmt::format("catalog entry '{}' '{}' not found", kind, name)));
  }
  auto pipeline = lock_pipeline();
  // The lookup above ran without the pipeline lock, so the object may have changed since. The head
  // is read again under the lock, and the deletion builds on that one.
  auto head = ZK_TRY(head_object(entry->koid));
  if (!head) return std::unexpected(KError::not_found(entry->koid));
  // This subject carries no tenant, unlike the one from system_ctx.
  ZK_CHECK(authorize(Subject::create(std::string(catalog::kSystemPrincipal)), head->metadata.tenant, head->koid,
                     head->security.owner, head->security.acl, head->metadata.type_name, model::Action::Delete));
  VersionCommit commit;
  // Must come before the next statement, which moves the head away.
  commit.previous_relationships = head->relationships;
  commit.object = std::move(*head);
  // Dropping adds a version instead of erasing: an entry at version 3 gets a version 4 with the
  // lifecycle Deleted.
  commit.object.version += 1;
  commit.object.lifecycle = model::LifecycleState::Deleted;
  commit.object.origin = model::Origin::system();
  commit.kind = model::EventKind::Forgotten;
  commit.origin = model::Origin::system();
  commit.principal = std::string(catalog::kSystemPrincipal);
  ZK_CHECK(commit_version(pipeline, std::move(commit)));
  return {};
}

// Does not look for an existing row as catalog_create_entry does; ensure calls it only after
// finding no version row.
Result<void> Kernel::write_catalog_row(PropertyMap properties) const {
  RememberRequest req = catalog_request(std::move(properties));
  req.expected_version = 0;
  auto pipeline = lock_pipeline();
  ZK_CHECK(remember_locked(pipeline, std::move(req), WritePath::Catalog));
  return {};
}

Result<void> Kernel::update_catalog_row(const KnowledgeObject& object, PropertyMap properties) const {
  RememberRequest req = catalog_request(std::move(properties));
  req.koid = object.koid;
  // Ties the write to the version the caller read, so that a change made in between can be
  // noticed.
  req.expected_version = object.version;
  auto pipeline = lock_pipeline();
  ZK_CHECK(remember_locked(pipeline, std::move(req), WritePath::Catalog));
  return {};
}

Result<void> Kernel::catalog_create_index(std::string_view name, std::string_view type_name,
                                          std::span<const std::string> properties) const {
  // Refused before anything is written: an index that cannot be saved would
  // fail every checkpoint, and every open would index the store again.
  if (name.size() > catalog::kMaxIndexNameBytes) {
    return std::unexpected(KError::invalid_object(fmt::format(
        "index name too long: {} bytes of UTF-8, at most {} (the index is saved in a file named by its name in hex)",
        name.size(), catalog::kMaxIndexNameBytes)));
  }
  Value::List names;
  for (const auto& p : properties) names.push_back(Value::text(p));
  PropertyMap decl{{"type_name", Value::text(std::string(type_name))},
                   {"properties", Value::list(std::move(names))},
                   {"state", Value::text(std::string(catalog::state_text(IndexState::Declared)))}};
  // Comes first, so a duplicate name ends the call before a live index exists.
  ZK_CHECK(catalog_create_entry("index", name, std::move(decl)));

  auto live = index_layer().property_index(std::string(name), std::string(type_name),
                                           std::vector<std::string>(properties.begin(), properties.end()));
  live->set_state(IndexState::Building);
  {
    std::unique_lock lock(c_->indexes->mu);
    // Must precede rebuild_live, which finds the index by name in this list. If the rebuild fails,
    // the index stays listed as building and its row stays declared; rebuild_index or the next
    // load can finish it.
    c_->indexes->list.push_back(live);
  }
  ZK_CHECK(rebuild_live(name));
  ZK_CHECK(set_index_state(name));
  // Set after the row is saved: if saving fails, the live index still says building, in agreement
  // with an unfinished row.
  live->set_state(IndexState::Ready);
  return {};
}

Result<std::vector<catalog::IndexDecl>> Kernel::catalog_list_indexes() const {
  return catalog::index_decls(ZK_TRY(scan_catalog_rows()));
}

// Goes through a copy of the list, so the registry lock is free during the rebuild and the shared
// pointer keeps the index alive. The state is left to the callers.
Result<std::shared_ptr<index::Index>> Kernel::rebuild_live(std::string_view name) const {
  for (auto& idx : property_indexes()) {
    if (idx->name() != name) continue;
    ZK_CHECK(idx->rebuild(*this));
    return idx;
  }
  return std::unexpected(KError::invalid_object(fmt::format("index '{}' not found", name)));
}

Result<void> Kernel::rebuild_index(std::string_view name) const {
  auto idx = ZK_TRY(rebuild_live(name));
  // A declaration whose first build failed stays building until someone
  // rebuilds it; a successful rebuild finishes what the declaration began.
  if (idx->state() != IndexState::Ready) {
    ZK_CHECK(set_index_state(name));
    idx->set_state(IndexState::Ready);
  }
  return {};
}

// Writes the ready state and no other, and only to the stored row; callers set the live index's
// state themselves.
Result<void> Kernel::set_index_state(std::string_view name) const {
  auto entry = ZK_TRY(catalog_entry_object("index", name));
  if (!entry) return std::unexpected(KError::invalid_object(fmt::format("catalog index '{}' not found", name)));
  // Starts from all the properties of the row, so the name, type and property list are written
  // back along with the new state.
  PropertyMap props = entry->properties;
  props.insert_or_assign("state", Value::text(std::string(catalog::state_text(IndexState::Ready))));
  return update_catalog_row(*entry, std::move(props));
}

// Returns a copy, so callers can iterate without the lock; an index added afterwards is not in it.
std::vector<std::shared_ptr<index::Index>> Kernel::property_indexes() const {
  std::shared_lock lock(c_->indexes->mu);
  return c_->indexes->list;
}

}  // namespace zelkor::kernel
