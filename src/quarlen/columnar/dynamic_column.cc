/*
 * Turns the stored bytes of one column into a typed variant, and re-reads numeric columns as
 * another numeric type. A handle reads its bytes first and then picks the opener by the column
 * type. A conversion keeps the row index and wraps only the values, after the column's minimum or
 * maximum has shown that the target type can hold them.
 */
#include "quarlen/columnar/dynamic_column.h"

#include <fmt/format.h>

#include "quarlen/columnar/column_values/monotonic_mapping.h"
#include "quarlen/columnar/column_values/monotonic_mapping_column.h"

namespace zelkor::quarlen::columnar {
namespace {

// Row positions do not change under a value mapping, so the index is moved over as it is and only
// the values get the wrapper.
template <class M, class From>
Column<typename M::To> mapped(Column<From> column) {
  return Column<typename M::To>{std::move(column.index), make_mapping_column<M>(std::move(column.values))};
}

}  // namespace

ColumnType column_type_of(const DynamicColumn& column) {
  // Indexed by the variant's alternative number, so the entries must stay in the order of the
  // alternatives of DynamicColumn. Column<double>, for example, is alternative 3 and yields F64.
  static constexpr ColumnType kTypes[] = {ColumnType::Bool,   ColumnType::I64,      ColumnType::U64,
                                          ColumnType::F64,    ColumnType::IpAddr,   ColumnType::DateTime,
                                          ColumnType::Bytes,  ColumnType::Str};
  return kTypes[column.index()];
}

NumericalType numerical_type_of(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
      return NumericalType::I64;
    case ColumnType::U64:
      return NumericalType::U64;
    case ColumnType::F64:
      return NumericalType::F64;
    default:
      contract_breach(fmt::format("internal error: couldn't cast to numerical_type: {}", column_type_name(type)));
  }
}

std::optional<DynamicColumn> coerce_numerical(DynamicColumn column, NumericalType target) {
  if (auto* i = std::get_if<Column<int64_t>>(&column)) {
    switch (target) {
      case NumericalType::I64:
        return column;
      case NumericalType::U64:
        // The minimum decides for the whole column: a single -1 refuses the conversion, while a
        // minimum of 0 lets it through.
        if (i->values->min_value() < 0) return std::nullopt;
        return mapped<MapI64ToU64>(std::move(*i));
      case NumericalType::F64:
        return mapped<MapI64ToF64>(std::move(*i));
    }
  }
  if (auto* u = std::get_if<Column<uint64_t>>(&column)) {
    switch (target) {
      case NumericalType::I64:
        // 2^63 - 1 still converts, 2^63 does not, since it would come out negative as an int64_t.
        if (u->values->max_value() > uint64_t{INT64_MAX}) return std::nullopt;
        return mapped<MapU64ToI64>(std::move(*u));
      case NumericalType::U64:
        return column;
      case NumericalType::F64:
        return mapped<MapU64ToF64>(std::move(*u));
    }
  }
  // Doubles are never turned into integers here.
  if (std::holds_alternative<Column<double>>(column) && target == NumericalType::F64) return column;
  return std::nullopt;
}

IoResult<DynamicColumn> DynamicColumnHandle::open() const {
  SharedBytes b = ZK_TRY(bytes.read_all_bytes());
  switch (column_type) {
    case ColumnType::I64:
      return ZK_TRY(open_column_u64<int64_t>(std::move(b), format_version));
    case ColumnType::U64:
      return ZK_TRY(open_column_u64<uint64_t>(std::move(b), format_version));
    case ColumnType::F64:
      return ZK_TRY(open_column_u64<double>(std::move(b), format_version));
    case ColumnType::Bool:
      return ZK_TRY(open_column_u64<bool>(std::move(b), format_version));
    case ColumnType::DateTime:
      return ZK_TRY(open_column_u64<DateTime>(std::move(b), format_version));
    case ColumnType::IpAddr:
      return ZK_TRY(open_column_ip_addr(std::move(b), format_version));
    case ColumnType::Bytes:
      return ZK_TRY(open_column_bytes(std::move(b), format_version));
    case ColumnType::Str:
      break;
  }
  // A string column is stored like a bytes column; only the wrapper type tells them apart
  // afterwards.
  return StrColumn{ZK_TRY(open_column_bytes(std::move(b), format_version))};
}

IoResult<Column<uint64_t>> DynamicColumnHandle::open_u64_lenient() const {
  SharedBytes b = ZK_TRY(bytes.read_all_bytes());
  switch (column_type) {
    case ColumnType::Str:
    case ColumnType::Bytes:
      return ZK_TRY(open_column_bytes(std::move(b), format_version)).ordinals;
    case ColumnType::IpAddr:
      return open_column_ip_addr_as_compact_u64(std::move(b), format_version);
    default:
      return open_column_u64<uint64_t>(std::move(b), format_version);
  }
}

}  // namespace zelkor::quarlen::columnar
