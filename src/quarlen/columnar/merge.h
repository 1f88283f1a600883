#pragma once
// Merges the columnar files of several segments into the file of the merged
// segment. Columns are grouped by (name, type category); the rows of the new
// file are those of the merge order.
//
// Only files without columns can be merged so far: a group (an input that
// lists a column, or a required column) fails the merge with an error that
// says so, before anything is written, so that no column is ever dropped
// silently.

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

struct GroupedColumnsHandle {
  // One slot per input, in segment order.
  std::vector<std::optional<DynamicColumnHandle>> segment_columns;
  std::optional<ColumnType> required_type;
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

// Writes the merged file to `output` and flushes it (the caller terminates
// it). Returns the first error met.
IoResult<void> merge_columnar_files(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                                    const std::vector<std::pair<std::string, ColumnType>>& required_columns,
                                    MergeRowOrder merge_order, Write& output);

}  // namespace zelkor::quarlen::columnar
