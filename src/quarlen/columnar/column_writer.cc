/*
 * Tracks which numeric types a column can still take and appends its values to the column's
 * operation stream. A forced type is checked first and a mismatch stops the process; an open
 * column instead drops the types each value rules out. Values go into the stream as given, so the
 * column's single type is settled only when resolved_type is asked.
 */
#include "quarlen/columnar/column_writer.h"

#include <fmt/format.h>

namespace zelkor::quarlen::columnar {

void NumericalCompatibility::note_value(const NumericalValue& v) {
  if (forced_) return;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    // A negative value removes U64 for good. If 2^63 and -1 both arrive, in either order, both
    // flags end false and the column resolves to F64.
    fits_u64_ = fits_u64_ && *i >= 0;
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    // Strictly below 2^63 - 1: the merge chooses its type by the same bound,
    // so both must keep it.
    fits_i64_ = fits_i64_ && *u < (uint64_t{1} << 63) - 1;
  } else {
    fits_i64_ = false;
    fits_u64_ = false;
  }
}

bool NumericalCompatibility::is_type_accepted(NumericalType t) const {
  if (forced_) return *forced_ == t;
  switch (t) {
    case NumericalType::I64:
      return fits_i64_;
    case NumericalType::U64:
      return fits_u64_;
    case NumericalType::F64:
      return true;
  }
  return false;
}

NumericalType NumericalCompatibility::resolved_type() const {
  if (forced_) return *forced_;
  if (fits_i64_) return NumericalType::I64;
  if (fits_u64_) return NumericalType::U64;
  return NumericalType::F64;
}

void NumericalCompatibility::force(NumericalType t) {
  if (!is_type_accepted(t)) {
    arena::fatal("assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
  }
  // From here the flags no longer matter. Forcing the same type again passes the check above,
  // while another type is fatal.
  forced_ = t;
}

void NumericalColumnWriter::record_numerical_value(uint32_t row, const NumericalValue& value,
                                                   arena::MemoryArena& values_arena) {
  if (const auto forced = compatible_numerical_types.forced_type()) {
    if (*forced != numerical_type_of(value)) {
      arena::fatal(fmt::format("Input type forbidden. This column has been forced to type {}, received {}",
                               numerical_type_name(*forced), numerical_value_debug(value)));
    }
  } else {
    compatible_numerical_types.note_value(value);
  }
  column.record(row, value, values_arena);
}

}  // namespace zelkor::quarlen::columnar
