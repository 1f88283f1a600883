#include "quarlen/columnar/merge.h"

#include <fmt/format.h>

#include "quarlen/columnar/columnar_serializer.h"

namespace zelkor::quarlen::columnar {

IoResult<ColumnGroups> group_columns_for_merge(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                                               const std::vector<std::pair<std::string, ColumnType>>& required_columns) {
  ColumnGroups groups;
  auto group_of = [&](const std::string& name, ColumnType type) -> GroupedColumnsHandle& {
    GroupedColumnsHandle& g = groups[{name, category_of(type)}];
    if (g.segment_columns.empty()) g.segment_columns.resize(readers.size());
    return g;
  };
  for (const auto& [name, type] : required_columns) {
    GroupedColumnsHandle& g = group_of(name, type);
    if (g.required_type && *g.required_type != type) {
      return io_fail(IoErrorKind::InvalidInput,
                     "Required column conflicts with another required column of the same type category.");
    }
    g.required_type = type;
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    for (auto& [name, handle] : ZK_TRY(readers[i]->all_columns())) {
      const ColumnType type = handle.column_type;
      group_of(name, type).segment_columns[i] = std::move(handle);
    }
  }
  return groups;
}

IoResult<void> merge_columnar_files(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                                    const std::vector<std::pair<std::string, ColumnType>>& required_columns,
                                    MergeRowOrder merge_order, Write& output) {
  const ColumnGroups groups = ZK_TRY(group_columns_for_merge(readers, required_columns));
  for (const auto& [key, group] : groups) {
    // Typed columns cannot be opened or merged yet; writing the file
    // without them would lose their values.
    for (const auto& slot : group.segment_columns) {
      if (slot) {
        return io_fail(IoErrorKind::InvalidData,
                       fmt::format("cannot merge column \"{}\" of type {}: merging columns is not supported yet",
                                   key.first, column_type_name(slot->column_type)));
      }
    }
    if (group.required_type) {
      return io_fail(IoErrorKind::InvalidData,
                     fmt::format("cannot write required column \"{}\" of type {}: merging columns is not supported yet",
                                 key.first, column_type_name(*group.required_type)));
    }
  }
  return ColumnarSerializer(output).finalize(merge_order.num_rows());
}

}  // namespace zelkor::quarlen::columnar
