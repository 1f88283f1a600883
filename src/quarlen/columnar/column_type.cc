/*
 * Converts column type codes to types, names and merge categories by indexing and arithmetic on
 * the code, so it relies on the header's enumerator order.
 */
#include "quarlen/columnar/column_type.h"

namespace zelkor::quarlen::columnar {

std::optional<ColumnType> column_type_from_code(uint8_t code) {
  if (code > 7) return std::nullopt;
  return static_cast<ColumnType>(code);
}

std::string_view column_type_name(ColumnType t) {
  static constexpr std::string_view kNames[] = {"I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime"};
  return kNames[to_code(t)];
}

ColumnTypeCategory category_of(ColumnType t) {
  const uint8_t code = to_code(t);
  // Numeric codes collapse to category 0 and later ones shift down by two: Bool, code 5, gives 3.
  return code <= 2 ? ColumnTypeCategory::Numerical : static_cast<ColumnTypeCategory>(code - 2);
}

}  // namespace zelkor::quarlen::columnar
