#include "quarlen/columnar/columnar_writer.h"

#include "quarlen/columnar/columnar_serializer.h"

namespace zelkor::quarlen::columnar {

size_t ColumnarWriter::mem_usage() const {
  size_t total = values_arena_.mem_usage();
  for (const arena::ArenaHashMap* m : {&numerical_columns_, &datetime_columns_, &bool_columns_, &ip_addr_columns_,
                                       &bytes_columns_, &str_columns_}) {
    total += m->mem_usage();
  }
  for (const auto& d : dictionaries_) total += d.mem_usage();
  return total;
}

IoResult<void> ColumnarWriter::serialize(uint32_t num_docs, Write& output) {
  for (const arena::ArenaHashMap* m : {&numerical_columns_, &datetime_columns_, &bool_columns_, &ip_addr_columns_,
                                       &bytes_columns_, &str_columns_}) {
    // Nothing records into the maps yet; should a column ever be there,
    // leaving it out would lose its values.
    if (!m->is_empty()) return io_fail(IoErrorKind::Unsupported, "writing columns is not supported yet");
  }
  return ColumnarSerializer(output).finalize(num_docs);
}

}  // namespace zelkor::quarlen::columnar
