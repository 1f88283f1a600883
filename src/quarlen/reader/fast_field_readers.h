#pragma once
// The fast fields of a segment: its `.fast` columnar file read through the
// schema. A fast field's column is named by the field; a column inside a
// JSON field by the field name and the path's segments joined by 0x01.
// Immutable; copies share the columnar reader and the schema.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/common/error.h"
#include "quarlen/common/file_slice.h"
#include "quarlen/schema/schema.h"

namespace zelkor::quarlen::reader {

class FastFieldReaders {
 public:
  // Opens the columnar file; its failure is an I/O error.
  static IoResult<FastFieldReaders> open(const FileSlice& fast_file, Schema schema);

  // The column name of a field name optionally followed by a JSON path:
  // none when no field is a prefix of it or a path follows a non-JSON field;
  // InvalidArgument "Field {:?} is not configured as fast field" (the name as
  // given) when the field is not fast.
  Result<std::optional<std::string>> resolve_field(std::string_view name) const;
  // The first column of the resolved name with that type, or none.
  Result<std::optional<columnar::DynamicColumnHandle>> dynamic_column_handle(std::string_view name,
                                                                             columnar::ColumnType type) const;

  const columnar::ColumnarReader& columnar() const { return *columnar_; }

 private:
  FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> columnar, Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  std::shared_ptr<const columnar::ColumnarReader> columnar_;
  Schema schema_;
};

// The path's segments, split at dots not escaped by a backslash; a backslash
// makes the next character ordinary and is dropped.
std::vector<std::string> split_json_path(std::string_view path);

}  // namespace zelkor::quarlen::reader
