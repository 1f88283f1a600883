#pragma once
// The column index of a merged column, derived from the inputs' column
// indexes and the merge order. Its row lists and start offsets are sources
// that walk the inputs again on every pass; nothing is held in memory.
//
//   merged kind   Stack: the greatest input kind (Full without inputs).
//                 Shuffled: per input with an alive set, the greatest number
//                 of values an alive row has (0 Optional, 1 Full, more
//                 Multivalued), capped by the input's kind; an input without
//                 an alive set counts with its kind; stops at Multivalued.
//   Optional      the merged rows with a value
//   Multivalued   the merged rows with values, and 0 then the running total
//                 of values after each of them
//
// An input without the column is an Empty index over its rows.

#include <vector>

#include "quarlen/columnar/column_index/column_index.h"
#include "quarlen/columnar/merge_row_order.h"

namespace zelkor::quarlen::columnar {

inline constexpr std::string_view kMultivaluedWhenStacking = "No multivalued index is allowed when stacking column index";

IndexKind merged_index_kind(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order);

// The result borrows `indexes` and `order`. The inputs must have been
// checked against the order (merge.h): every row the order names exists in
// its input, and start offsets never decrease.
SerializableColumnIndex merge_column_index(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order);

// The number of values of `row` in `index`: 0 or 1 for Empty, Full and
// Optional; the length of its value-row range for Multivalued.
uint32_t num_values_of_row(const ColumnIndex& index, uint32_t row);

}  // namespace zelkor::quarlen::columnar
