/*
 * Collects column values in memory and writes them out as one columnar file. Each record call
 * finds or creates the column's record in its category's map, appends operations to the shared
 * values arena and stores the changed record back. Str and Bytes values first pass through the
 * column's own dictionary, so their streams hold term ids. serialize then lists the columns of all
 * maps, sorts them, checks their rows and replays each stream into the file.
 */
#include "quarlen/columnar/columnar_writer.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarlen/columnar/columnar_serializer.h"
#include "quarlen/common/debug_text.h"

namespace zelkor::quarlen::columnar {
namespace {

std::span<const uint8_t> name_bytes(std::string_view name) { return arena::key_bytes(name); }

}  // namespace

// The candidate id is the term count before the insert, and it is used only if the term has none
// yet. Interning "x", "y", "x" in an empty dictionary gives 0, 1, 0.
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
        // The record is a copy: changes reach the map only through the returned value. The
        // stream's bytes go to the values arena, not to the map's own arena.
        NumericalColumnWriter c = w.value_or(NumericalColumnWriter{});
        c.record_numerical_value(row, value, values_arena_);
        return c;
      });
}

// V fixes how the operations are encoded, so serialize has to decode the column with the same V:
// NumericalValue for datetimes, bool for bools, Ipv6Addr for addresses.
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
  // Wrapping the timestamp as a NumericalValue lets serialize send datetimes through the numeric
  // column path as I64.
  record_plain(datetime_columns_, row, column_name, NumericalValue(value.into_timestamp_nanos()));
}

void ColumnarWriter::record_bool(uint32_t row, std::string_view column_name, bool value) {
  record_plain(bool_columns_, row, column_name, value);
}

void ColumnarWriter::record_ip_addr(uint32_t row, std::string_view column_name, const Ipv6Addr& value) {
  record_plain(ip_addr_columns_, row, column_name, value);
}

// The index is taken before the list grows, so the first column gets 0. The record keeps an index
// and not a pointer because growing the vector can move the dictionaries.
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
        // Without a given flag the stored one stays, so nullopt never resets an earlier
        // declaration.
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
        // A dictionary is made only when the column is new. Str and Bytes columns of the same name
        // sit in different maps and so have separate dictionaries.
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
  // Returns the existing record unchanged, or a default one if there is none, so declaring a
  // column again keeps its values. A declared column without values is still listed by serialize;
  // its expected row is 0, which makes it Optional in any segment with documents.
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
            // The cast relies on the I64, U64 and F64 column codes being equal to the
            // NumericalType values; serialize relies on the same in both directions. Forcing is
            // fatal if recorded values already rule the type out, for example U64 after -1.
            c.compatible_numerical_types.force(static_cast<NumericalType>(to_code(type)));
            return c;
          });
      return;
  }
}

size_t ColumnarWriter::mem_usage() const {
  // Operation streams and dictionary entries are counted once, here; the dictionaries below add
  // only their table slots.
  size_t total = values_arena_.mem_usage();
  for (const arena::ArenaHashMap* m : {&numerical_columns_, &datetime_columns_, &bool_columns_, &ip_addr_columns_,
                                       &bytes_columns_, &str_columns_}) {
    total += m->mem_usage();
  }
  for (const auto& d : dictionaries_) total += d.mem_usage();
  return total;
}

namespace {

// One column of the writer's maps, as serialize lists them.
struct ListedColumn {
  // The name is a view of the key held by the map, and the record address means something only in
  // that same map, since each map has its own arena. Both need the map to stay unchanged while the
  // list is in use.
  std::string_view name;
  ColumnType type;
  const arena::ArenaHashMap* map;
  arena::Addr record;
};

std::string_view as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

IoResult<void> ColumnarWriter::serialize(uint32_t num_docs, Write& output) {
  std::vector<ListedColumn> columns;
  auto list = [&](const arena::ArenaHashMap& map, auto type_of) {
    auto it = map.iter();
    while (auto entry = it.next()) columns.push_back({as_text(entry->first), type_of(entry->second), &map, entry->second});
  };
  // The numeric type is resolved only now, as any later value could still have narrowed it. It
  // must be known before sorting because the type code is part of the sort key.
  list(numerical_columns_, [&](arena::Addr a) {
    const NumericalType t = numerical_columns_.read<NumericalColumnWriter>(a).compatible_numerical_types.resolved_type();
    return static_cast<ColumnType>(static_cast<uint8_t>(t));
  });
  list(datetime_columns_, [](arena::Addr) { return ColumnType::DateTime; });
  list(bool_columns_, [](arena::Addr) { return ColumnType::Bool; });
  list(ip_addr_columns_, [](arena::Addr) { return ColumnType::IpAddr; });
  list(bytes_columns_, [](arena::Addr) { return ColumnType::Bytes; });
  list(str_columns_, [](arena::Addr) { return ColumnType::Str; });
  // This is also the order of the directory keys: in names without 0x00 the separator sorts below
  // every name byte, so "a" comes before "ab" either way. No two entries are equal, because a name
  // occurs once per map and the maps yield different types.
  std::sort(columns.begin(), columns.end(), [](const ListedColumn& a, const ListedColumn& b) {
    return std::pair(a.name, to_code(a.type)) < std::pair(b.name, to_code(b.type));
  });

  // The entry must be read as the record type its map stores. Numeric and text records wrap the
  // ColumnWriter, while the remaining types store it directly.
  auto column_writer = [](const ListedColumn& c) {
    switch (c.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64:
        return c.map->read<NumericalColumnWriter>(c.record).column;
      case ColumnType::Str:
      case ColumnType::Bytes:
        return c.map->read<StrOrBytesColumnWriter>(c.record).column;
      default:
        return c.map->read<ColumnWriter>(c.record);
    }
  };
  // A row past the segment would make an index that points outside it.
  for (const ListedColumn& c : columns) {
    const ColumnWriter w = column_writer(c);
    // With 3 documents row 2 passes and row 3 is refused. A column without values has no last row
    // and passes. Columns skipped below for their name are checked here too.
    if (w.last_row && *w.last_row >= num_docs) {
      return io_fail(IoErrorKind::InvalidInput,
                     fmt::format("column {} of type {} has a value in row {} of a segment of {} rows", debug_quoted(c.name),
                                 column_type_name(c.type), *w.last_row, num_docs));
    }
  }

  ColumnarSerializer serializer(output);
  for (const ListedColumn& c : columns) {
    // The key of a name such as "a", 00, "b" would fall inside the range read_columns scans for
    // "a", and would be returned as a column of that name.
    if (c.name.find('\0') != std::string_view::npos) continue;
    const ColumnWriter w = column_writer(c);
    // Trailing documents without a value count only here, where the row total is known: values in
    // rows 0 and 1 of 3 documents turn a Full column into an Optional one.
    const Cardinality cardinality = w.cardinality_for(num_docs);
    ColumnSerializer sink = serializer.start_column(c.name, c.type);
    switch (c.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64:
        // The iterator reads from ops_buffer_, which the next operation_iterator call clears, so
        // each column has to be fully written before the next one is decoded.
        ZK_CHECK(serialize_numerical_column(cardinality, num_docs, static_cast<NumericalType>(to_code(c.type)),
                                            w.operation_iterator<NumericalValue>(values_arena_, ops_buffer_),
                                            scratch_, sink));
        break;
      case ColumnType::DateTime:
        ZK_CHECK(serialize_numerical_column(cardinality, num_docs, NumericalType::I64,
                                            w.operation_iterator<NumericalValue>(values_arena_, ops_buffer_),
                                            scratch_, sink));
        break;
      case ColumnType::Bool:
        ZK_CHECK(serialize_bool_column(cardinality, num_docs, w.operation_iterator<bool>(values_arena_, ops_buffer_),
                                       scratch_, sink));
        break;
      case ColumnType::IpAddr:
        ZK_CHECK(serialize_ip_addr_column(cardinality, num_docs,
                                          w.operation_iterator<Ipv6Addr>(values_arena_, ops_buffer_), scratch_, sink));
        break;
      case ColumnType::Str:
      case ColumnType::Bytes: {
        // column_writer returned only the inner ColumnWriter, so the whole record is read again
        // for its sort flag and dictionary index.
        const auto record = c.map->read<StrOrBytesColumnWriter>(c.record);
        ZK_CHECK(serialize_bytes_or_str_column(cardinality, num_docs, record.sort_values_within_row,
                                               dictionaries_[record.dictionary_index], values_arena_,
                                               w.operation_iterator<UnorderedId>(values_arena_, ops_buffer_), scratch_,
                                               sink));
        break;
      }
    }
    // Has to follow the column's last byte, since the current output offset becomes the end of its
    // range.
    ZK_CHECK(std::move(sink).finalize());
  }
  return std::move(serializer).finalize(num_docs);
}

}  // namespace zelkor::quarlen::columnar
