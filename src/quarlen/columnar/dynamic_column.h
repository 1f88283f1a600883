#pragma once
// A column of any type, opened from its handle, and the conversions of
// numeric columns to another numeric type.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

#include "quarlen/columnar/column.h"
#include "quarlen/columnar/column_operation.h"
#include "quarlen/columnar/column_type.h"
#include "quarlen/common/file_slice.h"
#include "quarlen/common/io_error.h"

namespace zelkor::quarlen::columnar {

// The alternatives in this order: Bool, I64, U64, F64, IpAddr, DateTime,
// Bytes, Str.
using DynamicColumn = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>, Column<Ipv6Addr>,
                                   Column<DateTime>, BytesColumn, StrColumn>;

ColumnType column_type_of(const DynamicColumn& column);

// The type of the columns whose values are T.
template <class T>
constexpr ColumnType column_type_of_values() {
  if constexpr (std::is_same_v<T, bool>) return ColumnType::Bool;
  else if constexpr (std::is_same_v<T, int64_t>) return ColumnType::I64;
  else if constexpr (std::is_same_v<T, uint64_t>) return ColumnType::U64;
  else if constexpr (std::is_same_v<T, double>) return ColumnType::F64;
  else if constexpr (std::is_same_v<T, Ipv6Addr>) return ColumnType::IpAddr;
  else {
    static_assert(std::is_same_v<T, DateTime>);
    return ColumnType::DateTime;
  }
}

// The numeric type of I64, U64 and F64. Any other type is a broken
// invariant ("internal error: couldn't cast to numerical_type: {}").
NumericalType numerical_type_of(ColumnType type);

// The same index with the values seen as `target`: I64 to U64 when its
// smallest value is at least 0, U64 to I64 when its largest is at most
// 2^63 - 1 (the same 64 bits either way), I64 and U64 to F64 (the nearest
// double), each type to itself. None for every other pair.
std::optional<DynamicColumn> coerce_numerical(DynamicColumn column, NumericalType target);

// One column of a file, not yet opened: its bytes, its type and the file's
// format version. Copies share the file.
struct DynamicColumnHandle {
  FileSlice bytes;
  ColumnType column_type;
  uint32_t format_version;

  // The column as its own type. Reading the bytes and opening the column
  // fail with their errors (column.h).
  IoResult<DynamicColumn> open() const;
  // The column as u64 values whatever its type: the stored order-preserving
  // form of numbers, dates and booleans, the term ordinals of Str and Bytes
  // (whose dictionary is opened, then let go), the compact codes of IP
  // addresses.
  IoResult<Column<uint64_t>> open_u64_lenient() const;
};

}  // namespace zelkor::quarlen::columnar
