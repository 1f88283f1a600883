/*
 * Checks an object against the schema registered for its type name, and searches the store for
 * other objects holding the same unique values. SchemaRegistry::validate goes from the object's
 * own checks to validate_against and then to the property definitions, stopping at the first
 * failure. check_uniqueness is a separate call that validate does not make; each constraint's mode
 * decides whether a collision becomes an error or a collected warning.
 */
#include "model/schema.h"

#include <utility>

#include <fmt/format.h>

namespace zelkor::model {

namespace {

std::unexpected<KError> schema_error(std::string message) {
  return std::unexpected(KError::invalid_schema(std::move(message)));
}

bool in_scope(uint8_t scope, const KnowledgeObject& ko, const KnowledgeObject& candidate) {
  switch (scope) {
    case UniqueConstraint::kSameType:
      return candidate.metadata.type_name == ko.metadata.type_name;
    case UniqueConstraint::kSameTenant:
      // Two objects that both lack a tenant do not count as sharing one.
      return ko.metadata.tenant && candidate.metadata.tenant &&
             *ko.metadata.tenant == *candidate.metadata.tenant;
    default:
      return true;
  }
}

bool collides(const std::vector<std::pair<const std::string*, const Value*>>& pairs,
              const KnowledgeObject& candidate) {
  for (const auto& [name, value] : pairs) {
    auto it = candidate.properties.find(*name);
    // One absent or different value is enough to clear the candidate: (a=1, b=2) does not collide
    // with an object holding only a=1.
    if (it == candidate.properties.end() || !(it->second == *value)) return false;
  }
  return true;
}

}  // namespace

ConstraintViolation ConstraintViolation::error(std::string name, std::string message) {
  ConstraintViolation v;
  v.name = std::move(name);
  v.message = std::move(message);
  return v;
}

// Property definitions have no mode here: a domain or a provenance requirement counts as enabled,
// while a merely required property does not.
bool Schema::has_enabled_constraints() const {
  for (const auto& p : properties) {
    if (!p.domain.empty() || p.requires_provenance) return true;
  }
  for (const auto& c : unique_constraints) {
    if (c.mode != kModeOff) return true;
  }
  for (const auto& c : check_constraints) {
    if (c.mode != kModeOff) return true;
  }
  for (const auto& c : cardinality_constraints) {
    if (c.mode != kModeOff) return true;
  }
  for (const auto& c : temporal_constraints) {
    if (c.mode != kModeOff) return true;
  }
  return false;
}

// The schema is tested against itself first, so one that requires a name it does not allow refuses
// every object, even with `skip_required`. That flag lifts only the test for absent properties;
// type name, version and unknown names are still checked.
Result<void> validate_against(const KnowledgeObject& ko, const Schema& schema, bool skip_required) {
  if (schema.allowed_properties) {
    for (const auto& name : schema.required) {
      if (!schema.allowed_properties->contains(name)) {
        return schema_error(fmt::format("required property '{}' must also be allowed", name));
      }
    }
  }
  if (ko.metadata.type_name != schema.type_name) {
    return schema_error(fmt::format("type_name mismatch: expected '{}', got '{}'", schema.type_name,
                                    ko.metadata.type_name));
  }
  if (ko.metadata.schema_version != schema.schema_version) {
    return schema_error(fmt::format("schema_version mismatch: expected {}, got {}",
                                    schema.schema_version, ko.metadata.schema_version));
  }
  if (!skip_required) {
    for (const auto& name : schema.required) {
      if (!ko.properties.contains(name)) {
        return schema_error(fmt::format("missing required property: '{}'", name));
      }
    }
  }
  if (schema.allowed_properties) {
    for (const auto& [name, value] : ko.properties) {
      if (!schema.allowed_properties->contains(name)) {
        return schema_error(fmt::format("unknown core field: '{}'", name));
      }
    }
  }
  return {};
}

// A null write set means the changed names are not known, so the constraint is checked; an empty
// one means nothing changed. For a constraint on (a, b), the set {b} triggers the check and {c}
// does not.
bool unique_affected_by_write_set(const UniqueConstraint& c, const WriteSet* write_set) {
  if (!write_set) return true;
  if (c.properties.empty() || write_set->empty()) return false;
  for (const auto& name : c.properties) {
    if (write_set->contains(name)) return true;
  }
  return false;
}

void SchemaRegistry::register_schema(Schema schema) {
  // The key is copied out first because the schema itself is moved into the map. Registering a
  // type name again replaces its earlier schema.
  std::string key = schema.type_name;
  schemas_.insert_or_assign(std::move(key), std::move(schema));
}

const Schema* SchemaRegistry::get(std::string_view type_name) const {
  auto it = schemas_.find(type_name);
  return it == schemas_.end() ? nullptr : &it->second;
}

Result<void> SchemaRegistry::validate(const KnowledgeObject& ko, bool skip_required) const {
  // Runs before the lookup, so objects of a type without a schema still get their own checks.
  ZK_CHECK(ko.validate());
  const Schema* schema = get(ko.metadata.type_name);
  if (!schema) return {};
  ZK_CHECK(validate_against(ko, *schema, skip_required));
  for (const auto& p : schema->properties) {
    auto it = ko.properties.find(p.name);
    if (it != ko.properties.end()) {
      // A value that is present is type-checked even with `skip_required`.
      auto checked = it->second.type_check(p);
      if (!checked) return schema_error(std::move(checked).error());
    } else if (!skip_required && p.required) {
      return schema_error(fmt::format("missing required property: '{}'", p.name));
    }
  }
  return {};
}

Result<std::vector<ConstraintViolation>> SchemaRegistry::check_uniqueness(
    const KnowledgeObject& ko, StoredObjectReader& store, const WriteSet* write_set) const {
  std::vector<ConstraintViolation> warnings;
  const Schema* schema = get(ko.metadata.type_name);
  if (!schema) return warnings;

  for (const auto& c : schema->unique_constraints) {
    if (c.mode == kModeOff || !unique_affected_by_write_set(c, write_set)) continue;
    // Any mode other than off and warn fails closed, returning store errors to the caller. In warn
    // mode a failed read skips that constraint or candidate, so an empty result does not prove the
    // values unique.
    const bool fail_closed = c.mode != kModeWarn;

    // Borrowed pointers into the schema and `ko`, both of which outlive the scan.
    std::vector<std::pair<const std::string*, const Value*>> pairs;
    pairs.reserve(c.properties.size());
    for (const auto& name : c.properties) {
      auto it = ko.properties.find(name);
      // An error in warn mode too, as there is no complete set of values to compare.
      if (it == ko.properties.end()) {
        return schema_error(
            fmt::format("unique constraint requires property '{}' but it is missing", name));
      }
      pairs.emplace_back(&name, &it->second);
    }

    auto heads = store.scan_heads();
    if (!heads) {
      if (fail_closed) return std::unexpected(std::move(heads).error());
      continue;
    }

    bool collision = false;
    for (const auto& listed : *heads) {
      // Without the KOID test, an update would collide with the object's own stored version.
      // Deleted objects give their values up for reuse.
      if (listed.koid == ko.koid || listed.head.lifecycle == LifecycleState::Deleted) continue;
      auto head = store.get_head(listed.koid);
      if (!head) {
        if (fail_closed) return std::unexpected(std::move(head).error());
        continue;
      }
      if (!*head) continue;
      // The listing supplies only candidates; the commit stamp of the head just read selects the
      // version whose properties are compared.
      auto candidate = store.get_object_version(listed.koid, (*head)->commit_ts);
      if (!candidate) {
        if (fail_closed) return std::unexpected(std::move(candidate).error());
        continue;
      }
      if (!*candidate) continue;
      if (!in_scope(c.scope, ko, **candidate)) continue;
      if (collides(pairs, **candidate)) {
        collision = true;
        break;
      }
    }
    if (!collision) continue;

    std::string message = fmt::format("uniqueness constraint violated: ({}) already exists",
                                      fmt::join(c.properties, ", "));
    // Ends the whole check, dropping warnings gathered from earlier constraints.
    if (fail_closed) return schema_error(std::move(message));
    ConstraintViolation w;
    w.name = fmt::format("{}.unique({})", ko.metadata.type_name, fmt::join(c.properties, ","));
    w.message = std::move(message);
    // Names the object being checked, not the stored one it collided with.
    w.koid = ko.koid;
    w.severity = c.severity;
    w.mode = kModeWarn;
    warnings.push_back(std::move(w));
  }
  return warnings;
}

}  // namespace zelkor::model
