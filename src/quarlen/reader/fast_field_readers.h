#pragma once
// The fast fields of a segment: its `.fast` columnar file read through the
// schema. A fast field's column is named by the field; a column inside a
// JSON field by the field name and the path's segments joined by 0x01, as
// the fast-field writer names them: the field's name as it is, the path's
// segments split at their dots too when the field expands dots.
// Immutable; copies share the columnar reader and the schema.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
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
  // The first column of the name, in type-code order, among `accepted`
  // types when given, opened as u64 values (the stored forms, term
  // ordinals, compact codes), with its type; none when no column qualifies.
  // Every column opens so; failing to read or open one is an IoError.
  Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>> u64_lenient_for_type(
      std::optional<std::span<const columnar::ColumnType>> accepted, std::string_view name) const;
  // The first column stored under `column` (a column name, not resolved
  // through the schema) whose type is among `accepted`, opened as u64
  // values, with its type; none when none qualifies. A segment's columns
  // never change, so each answer is found and opened once and then shared
  // by every copy of these readers: a range query asks for its column on
  // every search. Errors are not kept.
  Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>> u64_column_named(
      std::string_view column, std::span<const columnar::ColumnType> accepted) const;
  // The Str or Bytes column of the name, or the column of T's type (IpAddr
  // for Ipv6Addr), opened; none when there is none. Failing to read or open
  // it is an IoError.
  Result<std::optional<columnar::StrColumn>> str(std::string_view name) const;
  Result<std::optional<columnar::BytesColumn>> bytes(std::string_view name) const;
  template <class T>
  Result<std::optional<columnar::Column<T>>> column_opt(std::string_view name) const {
    return opened_column<columnar::Column<T>>(name, columnar::column_type_of_values<T>());
  }

  const columnar::ColumnarReader& columnar() const { return *columnar_; }

 private:
  FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> columnar, Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}
  // The column of the name and type opened, when it is a C.
  template <class C>
  Result<std::optional<C>> opened_column(std::string_view name, columnar::ColumnType type) const {
    auto handle = ZK_TRY(dynamic_column_handle(name, type));
    if (!handle) return std::nullopt;
    columnar::DynamicColumn column = ZK_TRY(handle->open());
    if (auto* c = std::get_if<C>(&column)) return std::move(*c);
    return std::nullopt;
  }

  using OpenedU64 = std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>;
  struct OpenedColumns {
    std::mutex mu;
    // (column name, accepted type codes) -> the answer.
    std::map<std::pair<std::string, std::string>, OpenedU64> answers;  // guarded by mu
  };

  std::shared_ptr<const columnar::ColumnarReader> columnar_;
  Schema schema_;
  std::shared_ptr<OpenedColumns> opened_ = std::make_shared<OpenedColumns>();
};

}  // namespace zelkor::quarlen::reader
