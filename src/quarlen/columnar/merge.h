#pragma once
// Merges the columnar files of several segments into the file of the merged
// segment. Columns are grouped by (name, type category); the rows of the new
// file are those of the merge order. Per group: every input column is opened
// and checked against its segment (its index covers the segment's rows and
// agrees with itself, its term ordinals lie in its dictionary); a column no
// surviving row keeps a value of is left out; the group gets one type (the
// required one, the one present, or the numeric type every column's minimum
// and maximum fit) and its columns are converted to it; the merged column is
// written as the writer writes one of its type. A group without a column and
// without a required type is not written.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarlen/columnar/column_type.h"
#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/columnar/merge_row_order.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

struct GroupedColumns {
  // One slot per input, in segment order: the opened column, or none.
  std::vector<std::optional<DynamicColumn>> segment_columns;
  std::optional<ColumnType> required_type;

  // The required type, else the one type present, else the numeric type
  // (I64, U64, F64, the first) that every column's minimum and maximum fit.
  ColumnType column_type_after_merge() const;
};

struct GroupedColumnsHandle {
  // One slot per input, in segment order.
  std::vector<std::optional<DynamicColumnHandle>> segment_columns;
  std::optional<ColumnType> required_type;

  // Opens every column and checks it against its segment's rows (InvalidData
  // naming the input); a column none of whose values survives the order
  // becomes an empty slot.
  IoResult<GroupedColumns> open(const MergeRowOrder& order, const std::vector<uint32_t>& rows_per_segment) const;
};

// Keys order by the name's bytes (a prefix first), then by category.
using ColumnGroups = std::map<std::pair<std::string, ColumnTypeCategory>, GroupedColumnsHandle>;

// Two required columns of one name and category with different types are
// InvalidInput "Required column conflicts with another required column of
// the same type category."; listing an input's columns may fail with the
// reader's errors. When one file lists two numeric columns of one name, the
// later (higher type code) is kept.
IoResult<ColumnGroups> group_columns_for_merge(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                                               const std::vector<std::pair<std::string, ColumnType>>& required_columns);

// Converts every column to `type`: numeric columns by coerce_numerical (one
// that does not convert is InvalidInput with an empty message), others must
// be of `type` ("Cannot coerce column of type `{}` to `{}`").
IoResult<void> coerce_columns(ColumnType type, std::vector<std::optional<DynamicColumn>>& columns);

// Writes the merged column of `type` (its columns converted to it) to `sink`.
IoResult<void> merge_column(ColumnType type, const std::vector<uint32_t>& rows_per_segment,
                            std::vector<std::optional<DynamicColumn>> columns, const MergeRowOrder& order,
                            Write& sink);

// Writes the merged file to `output` and flushes it (the caller terminates
// it). The order must cover the inputs (a stacked order their row counts; a
// shuffled one an alive set per input, each covering its rows, and only rows
// they have), else InvalidData before anything is written. Returns the first
// error met; the partial output must not be used then.
IoResult<void> merge_columnar_files(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                                    const std::vector<std::pair<std::string, ColumnType>>& required_columns,
                                    MergeRowOrder merge_order, Write& output);

}  // namespace zelkor::quarlen::columnar
