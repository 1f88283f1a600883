#pragma once
// The in-memory builder of a segment's columnar file. It holds one column
// map per category, each with an arena of its own, a seventh arena for the
// columns' operation streams and dictionary entries, and the dictionaries.
// Arenas take their pages only when a byte is first stored, so an empty
// writer costs only its six 4-slot tables.
//
// A column is one (name, category) pair: a name given numbers and texts has
// a numeric column and a Str column. Names longer than 65,535 bytes are cut
// to their first 65,535 bytes, so two names that agree there are one
// column.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarlen/arena/arena_hashmap.h"
#include "quarlen/arena/memory_arena.h"
#include "quarlen/columnar/column_serializers.h"
#include "quarlen/columnar/column_type.h"
#include "quarlen/columnar/column_writer.h"
#include "quarlen/schema/date_time.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

// The terms of one Str or Bytes column, numbered in first-seen order. Its
// entries (term bytes, u32 id) lie in the writer's values arena.
class DictionaryBuilder {
 public:
  // The term's id: the one it got when first seen, else the number of terms
  // before it. Terms are cut to 65,535 bytes; the empty term is a term.
  UnorderedId intern(std::span<const uint8_t> bytes, arena::MemoryArena& values_arena);
  size_t len() const { return map_.len(); }
  // 8 bytes per table slot; the entries lie in the values arena.
  size_t mem_usage() const { return map_.mem_usage(); }
  // (term, address of its id) in table order.
  arena::SharedArenaHashMap::Iter iter(const arena::MemoryArena& values_arena) const {
    return map_.iter(values_arena);
  }

 private:
  arena::SharedArenaHashMap map_;
};

// The record of a Str or Bytes column.
struct StrOrBytesColumnWriter {
  uint32_t dictionary_index = 0;  // its dictionary in the writer's list
  ColumnWriter column;
  bool sort_values_within_row = false;

  // Interns `bytes` in the column's dictionary and records the term's id.
  void record_bytes(uint32_t row, std::span<const uint8_t> bytes, std::vector<DictionaryBuilder>& dictionaries,
                    arena::MemoryArena& values_arena);
};

static_assert(std::is_trivially_copyable_v<StrOrBytesColumnWriter>);

class ColumnarWriter {
 public:
  // Records a value of document `row` in the named column of its category,
  // creating the column on first use. Rows of one column come in
  // non-decreasing order; a row below the last one counts as another value
  // of the last one. None of these fails; a broken precondition stops the
  // process.
  // REQUIRES: a column forced to a numeric type gets only values of it.
  void record_numerical(uint32_t row, std::string_view column_name, const NumericalValue& value);
  // The I64 nanosecond timestamp, as given (callers cut it to the field's
  // precision).
  void record_datetime(uint32_t row, std::string_view column_name, DateTime value);
  void record_bool(uint32_t row, std::string_view column_name, bool value);
  void record_ip_addr(uint32_t row, std::string_view column_name, const Ipv6Addr& value);
  void record_str(uint32_t row, std::string_view column_name, std::string_view value);
  void record_bytes(uint32_t row, std::string_view column_name, std::span<const uint8_t> value);

  // Declares a column. Str and Bytes take the last declaration's sort flag;
  // a numeric column is forced to `type`.
  // REQUIRES: sort only for Bytes and Str; a numeric type the column still
  // accepts.
  void record_column_type(std::string_view column_name, ColumnType type, bool sort_values_within_row);

  // Bytes held, for the segment writer's memory budget: the pages of all
  // seven arenas and 8 bytes per slot of the six maps and the dictionaries.
  size_t mem_usage() const;

  // Writes the file for `num_docs` rows to `output` and flushes it: the
  // columns sorted by name bytes, then type code (names holding a 0x00 byte
  // are left out), the directory and the footer. A value recorded in a row
  // at or above `num_docs` is InvalidInput, refused before any byte is
  // written. An error of `output` ends the call at once; nothing is written
  // after it.
  [[nodiscard]] IoResult<void> serialize(uint32_t num_docs, Write& output);

  // The recorded state, for serialization and tests. Entries of the numeric
  // map hold a NumericalColumnWriter, of the datetime, bool and ip_addr maps
  // a ColumnWriter, of the bytes and str maps a StrOrBytesColumnWriter.
  const arena::ArenaHashMap& numerical_columns() const { return numerical_columns_; }
  const arena::ArenaHashMap& datetime_columns() const { return datetime_columns_; }
  const arena::ArenaHashMap& bool_columns() const { return bool_columns_; }
  const arena::ArenaHashMap& ip_addr_columns() const { return ip_addr_columns_; }
  const arena::ArenaHashMap& bytes_columns() const { return bytes_columns_; }
  const arena::ArenaHashMap& str_columns() const { return str_columns_; }
  const arena::MemoryArena& values_arena() const { return values_arena_; }
  const std::vector<DictionaryBuilder>& dictionaries() const { return dictionaries_; }

 private:
  template <class V>
  void record_plain(arena::ArenaHashMap& columns, uint32_t row, std::string_view column_name, const V& value);
  void record_str_or_bytes(arena::ArenaHashMap& columns, uint32_t row, std::string_view column_name,
                           std::span<const uint8_t> value);
  // A fresh record with a new empty dictionary of its own.
  StrOrBytesColumnWriter new_str_or_bytes_column();
  // Finds or creates the column; a given sort flag replaces the stored one.
  StrOrBytesColumnWriter str_or_bytes_column(arena::ArenaHashMap& columns, std::string_view column_name,
                                             std::optional<bool> sort_values_within_row);

  arena::ArenaHashMap numerical_columns_;
  arena::ArenaHashMap datetime_columns_;
  arena::ArenaHashMap bool_columns_;
  arena::ArenaHashMap ip_addr_columns_;
  arena::ArenaHashMap bytes_columns_;
  arena::ArenaHashMap str_columns_;
  arena::MemoryArena values_arena_;
  std::vector<DictionaryBuilder> dictionaries_;
  // Reused from column to column by serialize; not counted by mem_usage.
  ScratchBuffers scratch_;
  std::vector<uint8_t> ops_buffer_;
};

}  // namespace zelkor::quarlen::columnar
