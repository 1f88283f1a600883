#pragma once
// The one-byte column type code of the columnar file's directory keys, and
// the categories by which the merge groups columns.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelkor::quarlen::columnar {

enum class ColumnType : uint8_t { I64 = 0, U64 = 1, F64 = 2, Bytes = 3, Str = 4, Bool = 5, IpAddr = 6, DateTime = 7 };

inline uint8_t to_code(ColumnType t) { return static_cast<uint8_t>(t); }
// The type of a code; none for 8 and above.
std::optional<ColumnType> column_type_from_code(uint8_t code);
// "I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime".
std::string_view column_type_name(ColumnType t);

// The merge's grouping key: the three numeric types share one category.
enum class ColumnTypeCategory : uint8_t { Numerical = 0, Bytes = 1, Str = 2, Bool = 3, IpAddr = 4, DateTime = 5 };
ColumnTypeCategory category_of(ColumnType t);

}  // namespace zelkor::quarlen::columnar
