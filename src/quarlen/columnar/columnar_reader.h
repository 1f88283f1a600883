#pragma once
// Reads a columnar file: checks its footer, opens its column directory, and
// finds columns by name or lists them all. Nothing but the footer and the
// directory is read until a column is opened. Immutable; shared by any
// number of threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlen/columnar/column_type.h"
#include "quarlen/columnar/dynamic_column.h"
#include "quarlen/common/file_slice.h"
#include "quarlen/common/io_error.h"
#include "quarlen/sstable/dictionary.h"

namespace zelkor::quarlen::columnar {

class ColumnarReader {
 public:
  // Wrong magic bytes or a format version other than 1 and 2 are
  // InvalidData "Invalid data"; a file shorter than its footer, or whose
  // directory length exceeds it, is InvalidData too; the directory's own
  // errors are the sorted-string table's.
  static IoResult<std::shared_ptr<const ColumnarReader>> open(FileSlice file);

  uint32_t num_rows() const { return num_rows_; }
  uint32_t format_version() const { return version_; }

  // The columns called `name`, one per type present, in type-code order.
  IoResult<std::vector<DynamicColumnHandle>> read_columns(std::string_view name) const;
  // Every column in directory order, with its name (decoded leniently from
  // UTF-8).
  IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> all_columns() const;

 private:
  ColumnarReader(std::shared_ptr<const sstable::Dictionary> directory, FileSlice data, uint32_t num_rows,
                 uint32_t version)
      : directory_(std::move(directory)), data_(std::move(data)), num_rows_(num_rows), version_(version) {}

  IoResult<DynamicColumnHandle> handle_of(std::string_view key, const ByteRange& range) const;

  std::shared_ptr<const sstable::Dictionary> directory_;
  FileSlice data_;
  uint32_t num_rows_;
  uint32_t version_;
};

}  // namespace zelkor::quarlen::columnar
