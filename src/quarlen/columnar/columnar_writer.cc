#include "quarlen/columnar/columnar_writer.h"

#include "quarlen/columnar/columnar_serializer.h"

namespace zelkor::quarlen::columnar {
namespace {

std::span<const uint8_t> name_bytes(std::string_view name) { return arena::key_bytes(name); }

}  // namespace

UnorderedId DictionaryBuilder::intern(std::span<const uint8_t> bytes, arena::MemoryArena& values_arena) {
  const auto next = static_cast<UnorderedId>(map_.len());
  return map_.mutate_or_create<UnorderedId>(bytes, values_arena,
                                            [&](std::optional<UnorderedId> id) { return id.value_or(next); });
}

void StrOrBytesColumnWriter::record_bytes(uint32_t row, std::span<const uint8_t> bytes,
                                          std::vector<DictionaryBuilder>& dictionaries,
                                          arena::MemoryArena& values_arena) {
  const UnorderedId id = dictionaries[dictionary_index].intern(bytes, values_arena);
  column.record(row, id, values_arena);
}

void ColumnarWriter::record_numerical(uint32_t row, std::string_view column_name, const NumericalValue& value) {
  numerical_columns_.mutate_or_create<NumericalColumnWriter>(
      name_bytes(column_name), [&](std::optional<NumericalColumnWriter> w) {
        NumericalColumnWriter c = w.value_or(NumericalColumnWriter{});
        c.record_numerical_value(row, value, values_arena_);
        return c;
      });
}

template <class V>
void ColumnarWriter::record_plain(arena::ArenaHashMap& columns, uint32_t row, std::string_view column_name,
                                  const V& value) {
  columns.mutate_or_create<ColumnWriter>(name_bytes(column_name), [&](std::optional<ColumnWriter> w) {
    ColumnWriter c = w.value_or(ColumnWriter{});
    c.record(row, value, values_arena_);
    return c;
  });
}

void ColumnarWriter::record_datetime(uint32_t row, std::string_view column_name, DateTime value) {
  record_plain(datetime_columns_, row, column_name, NumericalValue(value.into_timestamp_nanos()));
}

void ColumnarWriter::record_bool(uint32_t row, std::string_view column_name, bool value) {
  record_plain(bool_columns_, row, column_name, value);
}

void ColumnarWriter::record_ip_addr(uint32_t row, std::string_view column_name, const Ipv6Addr& value) {
  record_plain(ip_addr_columns_, row, column_name, value);
}

StrOrBytesColumnWriter ColumnarWriter::new_str_or_bytes_column() {
  StrOrBytesColumnWriter w;
  w.dictionary_index = static_cast<uint32_t>(dictionaries_.size());
  dictionaries_.emplace_back();
  return w;
}

StrOrBytesColumnWriter ColumnarWriter::str_or_bytes_column(arena::ArenaHashMap& columns, std::string_view column_name,
                                                           std::optional<bool> sort_values_within_row) {
  return columns.mutate_or_create<StrOrBytesColumnWriter>(
      name_bytes(column_name), [&](std::optional<StrOrBytesColumnWriter> w) {
        if (!w) w = new_str_or_bytes_column();
        if (sort_values_within_row) w->sort_values_within_row = *sort_values_within_row;
        return *w;
      });
}

void ColumnarWriter::record_str_or_bytes(arena::ArenaHashMap& columns, uint32_t row, std::string_view column_name,
                                         std::span<const uint8_t> value) {
  // Interning inside the map's update is safe: it touches the values arena
  // and the dictionaries, never the column map or its arena.
  columns.mutate_or_create<StrOrBytesColumnWriter>(
      name_bytes(column_name), [&](std::optional<StrOrBytesColumnWriter> w) {
        if (!w) w = new_str_or_bytes_column();
        w->record_bytes(row, value, dictionaries_, values_arena_);
        return *w;
      });
}

void ColumnarWriter::record_str(uint32_t row, std::string_view column_name, std::string_view value) {
  record_str_or_bytes(str_columns_, row, column_name, arena::key_bytes(value));
}

void ColumnarWriter::record_bytes(uint32_t row, std::string_view column_name, std::span<const uint8_t> value) {
  record_str_or_bytes(bytes_columns_, row, column_name, value);
}

void ColumnarWriter::record_column_type(std::string_view column_name, ColumnType type, bool sort_values_within_row) {
  if (sort_values_within_row && type != ColumnType::Bytes && type != ColumnType::Str) {
    arena::fatal("sort_values_within_row is only allowed for Bytes and Str columns");
  }
  const auto keep = [](auto w) { return w.value_or(typename decltype(w)::value_type{}); };
  switch (type) {
    case ColumnType::Str:
      (void)str_or_bytes_column(str_columns_, column_name, sort_values_within_row);
      return;
    case ColumnType::Bytes:
      (void)str_or_bytes_column(bytes_columns_, column_name, sort_values_within_row);
      return;
    case ColumnType::Bool:
      (void)bool_columns_.mutate_or_create<ColumnWriter>(name_bytes(column_name), keep);
      return;
    case ColumnType::IpAddr:
      (void)ip_addr_columns_.mutate_or_create<ColumnWriter>(name_bytes(column_name), keep);
      return;
    case ColumnType::DateTime:
      (void)datetime_columns_.mutate_or_create<ColumnWriter>(name_bytes(column_name), keep);
      return;
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      (void)numerical_columns_.mutate_or_create<NumericalColumnWriter>(
          name_bytes(column_name), [&](std::optional<NumericalColumnWriter> w) {
            NumericalColumnWriter c = w.value_or(NumericalColumnWriter{});
            c.compatible_numerical_types.force(static_cast<NumericalType>(to_code(type)));
            return c;
          });
      return;
  }
}

size_t ColumnarWriter::mem_usage() const {
  size_t total = values_arena_.mem_usage();
  for (const arena::ArenaHashMap* m : {&numerical_columns_, &datetime_columns_, &bool_columns_, &ip_addr_columns_,
                                       &bytes_columns_, &str_columns_}) {
    total += m->mem_usage();
  }
  for (const auto& d : dictionaries_) total += d.mem_usage();
  return total;
}

IoResult<void> ColumnarWriter::serialize(uint32_t num_docs, Write& output) {
  for (const arena::ArenaHashMap* m : {&numerical_columns_, &datetime_columns_, &bool_columns_, &ip_addr_columns_,
                                       &bytes_columns_, &str_columns_}) {
    // Columns are not written yet; leaving one out would lose its values.
    if (!m->is_empty()) return io_fail(IoErrorKind::Unsupported, "writing columns is not supported yet");
  }
  return ColumnarSerializer(output).finalize(num_docs);
}

}  // namespace zelkor::quarlen::columnar
