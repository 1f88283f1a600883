/*
 * Collects named fields into a list and a name index, freezes both into a shared schema, and
 * converts that schema to and from JSON. SchemaBuilder grows the list and the index together, and
 * build() hands them to an Inner that lookups then only read. Reading JSON goes through the same
 * builder, so a repeated field name is refused there too.
 */
#include "quarlen/schema/schema.h"

#include <fmt/format.h>

namespace zelkor::quarlen {

namespace {

// The name with its escapes removed: a backslash is dropped and the
// character after it kept; a backslash at the very end is dropped.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (++i == s.size()) break;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

Result<Field> SchemaBuilder::add_field(FieldEntry entry) {
  Field f(static_cast<uint32_t>(entries_.size()));
  if (by_name_.contains(entry.name)) {
    return std::unexpected(QuarlenError::SchemaError{fmt::format("Field already exists in schema {}", entry.name)});
  }
  // Must come before the move below, which may leave entry.name without its text.
  by_name_.emplace(entry.name, f);
  entries_.push_back(std::move(entry));
  return f;
}

Schema SchemaBuilder::build() {
  auto inner = std::make_shared<Schema::Inner>();
  inner->entries = std::move(entries_);
  inner->by_name = std::move(by_name_);
  // A moved-from container has no promised content; clearing both makes the next field added get
  // id 0 again.
  entries_.clear();
  by_name_.clear();
  return Schema(std::move(inner));
}

Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

std::optional<Field> Schema::get_field(std::string_view name) const {
  auto it = inner_->by_name.find(std::string(name));
  if (it == inner_->by_name.end()) return std::nullopt;
  return it->second;
}

// Tries the whole path as a name, then each cut from the right, so the longest prefix is met
// first. For `a.b\.c.d` the cuts are 1 and 6: first `a.b\.c`, then its unescaped form `a.b.c`,
// both with rest `d`, and last `a` with rest `b\.c.d`.
std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view full_path) const {
  if (auto f = get_field(full_path)) return std::pair{*f, std::string_view{}};
  // Cut points: dots not made ordinary by a backslash. Both are ASCII, so a
  // byte scan never stops inside a multi-byte character.
  std::vector<size_t> cuts;
  for (size_t i = 0; i < full_path.size(); ++i) {
    if (full_path[i] == '\\') {
      ++i;  // the next character is ordinary; at the very end the scan stops
    } else if (full_path[i] == '.') {
      cuts.push_back(i);
    }
  }
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    std::string_view prefix = full_path.substr(0, *it);
    std::string_view rest = full_path.substr(*it + 1);
    if (auto f = get_field(prefix)) return std::pair{*f, rest};
    if (auto f = get_field(unescape(prefix))) return std::pair{*f, rest};
  }
  return std::nullopt;
}

nlohmann::ordered_json Schema::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const FieldEntry& e : inner_->entries) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = e.name;
    o["type"] = e.field_type.tag();
    o["options"] = e.field_type.options_json();
    out.push_back(std::move(o));
  }
  return out;
}

JsonResult<Schema> Schema::from_json(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Array) return std::unexpected(invalid_type(v, "struct Schema"));
  SchemaBuilder builder;
  for (const JsonValue& item : v.items) {
    auto m = ZK_TRY(struct_members(item, "struct FieldEntry", {"name", "type", "options"}));
    std::string name = ZK_TRY(read_string(m[0], "name"));
    if (m[1] == nullptr) return std::unexpected(missing_field("type"));
    if (m[2] == nullptr) return std::unexpected(missing_field("options"));
    FieldType type = ZK_TRY(FieldType::from_json(*m[1], *m[2]));
    auto added = builder.add_field(FieldEntry{std::move(name), std::move(type)});
    // add_field refuses only with a SchemaError, so get_if is non-null here; a second kind of
    // refusal would need its own branch.
    if (!added) return std::unexpected(JsonError{added.error().get_if<QuarlenError::SchemaError>()->text});
  }
  return builder.build();
}

// The name index follows from the entries, so it needs no comparison.
bool operator==(const Schema& a, const Schema& b) { return a.inner_->entries == b.inner_->entries; }

}  // namespace zelkor::quarlen
