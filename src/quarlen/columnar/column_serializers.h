#pragma once
// Writes one recorded column into its ColumnSerializer:
//
//   numeric, DateTime, Bool   column index | u64 values block | u32 LE index length
//   IpAddr                    column index | u128 values block | u32 LE index length
//   Str, Bytes                dictionary (a void table of the sorted terms) |
//                             column index | u64 block of the term ordinals |
//                             u32 LE index length | u32 LE dictionary length
//
// Rows and values are read from the column's operation stream in one pass
// and collected by the column's cardinality: a Full column keeps only its
// values, an Optional one the rows that have one, a Multivalued one the
// rows with values and where each row's values start. The lists live in
// ScratchBuffers that the writer lends to every column in turn, so their
// allocations grow to the largest column and are reused.

#include <cstdint>
#include <vector>

#include "quarlen/arena/memory_arena.h"
#include "quarlen/columnar/column_index/column_index.h"
#include "quarlen/columnar/column_operation.h"
#include "quarlen/columnar/column_writer.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/vint.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

class DictionaryBuilder;

// The index of a Multivalued column, built while its operations are read.
class MultivaluedIndexBuilder {
 public:
  void reset();
  void record_row(uint32_t row);
  void record_value();
  // Closes the start offsets with the number of values; the result borrows
  // the builder's lists.
  SerializableMultivalueIndex finish(uint32_t num_rows);

  const std::vector<uint32_t>& value_starts() const { return value_starts_; }

 private:
  std::vector<uint32_t> rows_with_values_;
  std::vector<uint32_t> value_starts_;
  uint32_t values_seen_ = 0;
  uint32_t current_row_ = 0;
  bool current_row_has_value_ = false;
};

struct ScratchBuffers {
  std::vector<uint32_t> optional_rows;
  MultivaluedIndexBuilder multivalued;
  std::vector<uint64_t> u64_values;
  std::vector<uint128_t> ip_values;
};

// A numeric column written as `type`: each value converted to that type (the
// same 64 bits for I64 and U64, the nearest double for F64), then to its
// order-preserving u64 form. An f64 value in an integer column cannot come
// from the writer and stops the process.
[[nodiscard]] IoResult<void> serialize_numerical_column(Cardinality cardinality, uint32_t num_docs,
                                                        NumericalType type,
                                                        ColumnOperationIterator<NumericalValue> ops,
                                                        ScratchBuffers& scratch, Write& sink);
[[nodiscard]] IoResult<void> serialize_bool_column(Cardinality cardinality, uint32_t num_docs,
                                                   ColumnOperationIterator<bool> ops, ScratchBuffers& scratch,
                                                   Write& sink);
[[nodiscard]] IoResult<void> serialize_ip_addr_column(Cardinality cardinality, uint32_t num_docs,
                                                      ColumnOperationIterator<Ipv6Addr> ops, ScratchBuffers& scratch,
                                                      Write& sink);
// Terms are numbered by their byte order; with `sort_values_within_row` a
// Multivalued column's ordinals are sorted within each row.
[[nodiscard]] IoResult<void> serialize_bytes_or_str_column(Cardinality cardinality, uint32_t num_docs,
                                                           bool sort_values_within_row,
                                                           const DictionaryBuilder& dictionary,
                                                           const arena::MemoryArena& values_arena,
                                                           ColumnOperationIterator<UnorderedId> ops,
                                                           ScratchBuffers& scratch, Write& sink);

}  // namespace zelkor::quarlen::columnar
