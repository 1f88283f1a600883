#pragma once
// The records the columnar writer keeps per column inside its column maps:
// the column's operation stream (column_operation.h) with its cardinality,
// and for numeric columns the numeric types that can still hold every value
// recorded. They are plain values, copied in and out of arena entries byte
// for byte, and change only by the calls below.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "quarlen/arena/expull.h"
#include "quarlen/arena/memory_arena.h"
#include "quarlen/columnar/column_index/column_index.h"
#include "quarlen/columnar/column_operation.h"

namespace zelkor::quarlen::columnar {

// The least general column index kind that fits the rows recorded so far.
using Cardinality = IndexKind;

struct ColumnWriter {
  Cardinality cardinality = Cardinality::Full;
  std::optional<uint32_t> last_row;
  arena::ExpUnrolledLinkedList ops;

  // Appends `value` for document `row`. A row after the next one makes the
  // column Optional; a row not above the last one makes it Multivalued and
  // the value joins the last document's values (callers record rows in
  // non-decreasing order, which is not checked). No heap allocation.
  template <class V>
  void record(uint32_t row, const V& value, arena::MemoryArena& values_arena) {
    if (row >= expected_row()) {
      if (row > expected_row()) cardinality = std::max(cardinality, Cardinality::Optional);
      last_row = row;
      append(ColumnOp<V>(NewRow{row}), values_arena);
    } else {
      cardinality = Cardinality::Multivalued;
    }
    append(ColumnOp<V>(std::in_place_index<1>, value), values_arena);
  }

  // The cardinality in a segment of `num_rows` documents: the last documents
  // without a value make the column at least Optional.
  Cardinality cardinality_for(uint32_t num_rows) const {
    return expected_row() < num_rows ? std::max(cardinality, Cardinality::Optional) : cardinality;
  }

  // The recorded operations, decoded from a copy of the stream in `buffer`
  // (cleared first; the caller reuses it from column to column and keeps it
  // alive while iterating).
  template <class V>
  ColumnOperationIterator<V> operation_iterator(const arena::MemoryArena& values_arena,
                                                std::vector<uint8_t>& buffer) const {
    buffer.clear();
    ops.read_to_end(values_arena, buffer);
    return ColumnOperationIterator<V>(buffer);
  }

 private:
  // The row after the last one, in 32 bits; 0 before any value.
  uint32_t expected_row() const { return last_row ? *last_row + 1 : 0; }

  template <class V>
  void append(const ColumnOp<V>& op, arena::MemoryArena& values_arena) {
    OpBuffer buf;
    const size_t n = encode_op(op, buf);
    arena::ExpUnrolledLinkedListWriter(ops, values_arena).extend_from_slice(std::span(buf).first(n));
  }
};

static_assert(std::is_trivially_copyable_v<ColumnWriter>);

// The numeric types a numeric column can still take: Open with two flags
// that only go from true to false as values arrive, or Forced to one type
// by a declaration.
class NumericalCompatibility {
 public:
  // Open, both flags true.
  NumericalCompatibility() = default;

  // An Open column forgets the types the value rules out: I64 below 0 rules
  // out U64, U64 at 2^63 - 1 or above rules out I64 (2^63 - 1 too, which the
  // merge's type choice repeats), F64 rules out both. A Forced column is
  // left as it is.
  void note_value(const NumericalValue& v);
  bool is_type_accepted(NumericalType t) const;
  // The type the column is written with: the forced one, else I64, U64,
  // F64, the first that fits.
  NumericalType resolved_type() const;

  bool is_forced() const { return forced_.has_value(); }
  std::optional<NumericalType> forced_type() const { return forced_; }
  // REQUIRES: is_type_accepted(t) ("assertion failed:
  // self.compatible_numerical_types.is_type_accepted(numerical_type)").
  void force(NumericalType t);

 private:
  std::optional<NumericalType> forced_;
  bool fits_i64_ = true;
  bool fits_u64_ = true;
};

static_assert(std::is_trivially_copyable_v<NumericalCompatibility>);

struct NumericalColumnWriter {
  NumericalCompatibility compatible_numerical_types;
  ColumnWriter column;

  // REQUIRES: a Forced column only receives values of its type ("Input type
  // forbidden. This column has been forced to type {}, received {}").
  void record_numerical_value(uint32_t row, const NumericalValue& value, arena::MemoryArena& values_arena);
};

static_assert(std::is_trivially_copyable_v<NumericalColumnWriter>);

}  // namespace zelkor::quarlen::columnar
