/*
 * Finds the columns behind fast-field names and opens them. Lookups by field name first turn it
 * into a stored column name through the schema, then read that column's handles and choose one by
 * type. u64_column_named takes the stored name as given and keeps its answers in opened_, which
 * copies of the readers share under a mutex. A missing name or type gives none, while a field that
 * is not fast or a failed read gives an error.
 */
#include "quarlen/reader/fast_field_readers.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarlen/common/debug_text.h"
#include "quarlen/common/json_path.h"

namespace zelkor::quarlen::reader {

IoResult<FastFieldReaders> FastFieldReaders::open(const FileSlice& fast_file, Schema schema) {
  return FastFieldReaders(ZK_TRY(columnar::ColumnarReader::open(fast_file)), std::move(schema));
}

Result<std::optional<std::string>> FastFieldReaders::resolve_field(std::string_view name) const {
  auto found = schema_.find_field(name);
  if (!found) return std::nullopt;
  const auto [field, path] = *found;
  const FieldEntry& entry = schema_.get_field_entry(field);
  const auto* json = std::get_if<JsonObjectOptions>(&entry.field_type.options());
  // Tested before the fast check, so a path behind a non-JSON field gives none even when that
  // field is not fast.
  if (!path.empty() && !json) return std::nullopt;
  if (!entry.is_fast()) {
    return std::unexpected(
        QuarlenError::invalid_argument(fmt::format("Field {} is not configured as fast field", debug_quoted(name))));
  }
  if (path.empty()) return entry.name;
  // The field's own name is never split: only the path is, as the writer
  // splits the keys of a JSON value.
  JsonPathWriter column;
  column.push(entry.name);
  // Switched on only after the field name is pushed. For a field named a.b, a path segment c.d
  // becomes two segments with expansion and stays one without, while a.b stays whole either way.
  column.set_expand_dots(json->expand_dots_enabled);
  for (const std::string& segment : split_json_path(path)) column.push(segment);
  return column.as_str();
}

Result<std::optional<columnar::DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    std::string_view name, columnar::ColumnType type) const {
  auto column = ZK_TRY(resolve_field(name));
  if (!column) return std::nullopt;
  for (auto& handle : ZK_TRY(columnar_->read_columns(*column))) {
    if (handle.column_type == type) return handle;
  }
  return std::nullopt;
}

Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>>
FastFieldReaders::u64_lenient_for_type(std::optional<std::span<const columnar::ColumnType>> accepted,
                                       std::string_view name) const {
  auto column = ZK_TRY(resolve_field(name));
  if (!column) return std::nullopt;
  for (const auto& handle : ZK_TRY(columnar_->read_columns(*column))) {
    // Without a list the first handle is taken whatever its type; an empty list matches nothing.
    if (accepted && std::ranges::find(*accepted, handle.column_type) == accepted->end()) continue;
    return std::pair(ZK_TRY(handle.open_u64_lenient()), handle.column_type);
  }
  return std::nullopt;
}

Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>> FastFieldReaders::u64_column_named(
    std::string_view column, std::span<const columnar::ColumnType> accepted) const {
  std::pair<std::string, std::string> key{std::string(column), {}};
  // The key keeps the caller's order of types, so the same types in another order get their own
  // entry, though the column chosen is the same.
  for (columnar::ColumnType t : accepted) key.second.push_back(static_cast<char>(t));
  {
    std::lock_guard lock(opened_->mu);
    if (auto it = opened_->answers.find(key); it != opened_->answers.end()) return it->second;
  }
  // Opened outside the lock: two threads may both open it, and the first
  // answer kept is the one every later call gets.
  OpenedU64 answer;
  for (const auto& handle : ZK_TRY(columnar_->read_columns(column))) {
    if (std::ranges::find(accepted, handle.column_type) == accepted.end()) continue;
    answer = std::pair(ZK_TRY(handle.open_u64_lenient()), handle.column_type);
    break;
  }
  std::lock_guard lock(opened_->mu);
  // An answer of none is stored as well, so an absent column is not looked for again.
  return opened_->answers.try_emplace(std::move(key), std::move(answer)).first->second;
}

Result<std::optional<columnar::StrColumn>> FastFieldReaders::str(std::string_view name) const {
  return opened_column<columnar::StrColumn>(name, columnar::ColumnType::Str);
}

Result<std::optional<columnar::BytesColumn>> FastFieldReaders::bytes(std::string_view name) const {
  return opened_column<columnar::BytesColumn>(name, columnar::ColumnType::Bytes);
}

}  // namespace zelkor::quarlen::reader
