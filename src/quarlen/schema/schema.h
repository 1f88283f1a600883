#pragma once
// The text schema: the fixed list of fields of one full-text index, built
// once with a SchemaBuilder and never changed. A Field is the entry's
// position in the list. Distinct from the kernel's schemas of object types.

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarlen/common/error.h"
#include "quarlen/schema/field_type.h"
#include "quarlen/schema/json_read.h"

namespace zelkor::quarlen {

// The n-th entry added to a schema, counting from 0, is Field n.
struct Field {
  uint32_t id = 0;
  constexpr Field() = default;
  constexpr explicit Field(uint32_t field_id) : id(field_id) {}
  constexpr uint32_t field_id() const { return id; }
  friend constexpr auto operator<=>(Field, Field) = default;
};

struct FieldEntry {
  std::string name;  // UTF-8; dots and backslashes allowed
  FieldType field_type;

  bool has_fieldnorms() const { return field_type.has_fieldnorms(); }
  bool is_indexed() const { return field_type.is_indexed(); }
  bool is_fast() const { return field_type.is_fast(); }
  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

class Schema;

class SchemaBuilder {
 public:
  // Appends the entry and returns its Field. A name already held is refused
  // with "Field already exists in schema {name}" and the builder is left
  // unchanged. The refusal is a SchemaError whose text is exactly that.
  Result<Field> add_field(FieldEntry entry);
  // Moves the entries into a new schema; the builder is left empty.
  Schema build();

 private:
  std::vector<FieldEntry> entries_;
  std::unordered_map<std::string, Field> by_name_;
};

// A shared, immutable handle: copies share one schema.
class Schema {
 public:
  // A schema without fields.
  Schema();

  std::span<const FieldEntry> fields() const { return inner_->entries; }
  size_t num_fields() const { return inner_->entries.size(); }
  // The caller passes a Field of this schema.
  const FieldEntry& get_field_entry(Field f) const { return inner_->entries.at(f.id); }
  const std::string& get_field_name(Field f) const { return get_field_entry(f).name; }
  std::optional<Field> get_field(std::string_view name) const;

  // A field name optionally followed by "." and a path inside a JSON field;
  // a backslash makes the next character ordinary. The longest prefix that
  // names a field (taken as written or with its escapes removed) wins; the
  // returned path is the raw rest of the argument, a view into it.
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view full_path) const;


  // One object per entry, in Field order, with "name", "type", "options".
  nlohmann::ordered_json to_json() const;
  // Reads the array form in any member order; unknown keys are ignored.
  static JsonResult<Schema> from_json(const JsonValue& v);

  // Same entries in the same order.
  friend bool operator==(const Schema& a, const Schema& b);

 private:
  friend class SchemaBuilder;
  struct Inner {
    std::vector<FieldEntry> entries;
    std::unordered_map<std::string, Field> by_name;
  };
  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

}  // namespace zelkor::quarlen
