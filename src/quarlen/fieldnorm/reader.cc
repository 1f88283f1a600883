/*
 * Opens the composite file of fieldnorms and hands out one reader per field, whose section is read
 * only when that field is asked for. Lower-level I/O errors are rewrapped as QuarlenError.
 */
#include "quarlen/fieldnorm/reader.h"

namespace zelkor::quarlen::fieldnorm {

Result<FieldNormReader> FieldNormReader::open(const FileSlice& section) {
  auto bytes = section.read_all_bytes();
  if (!bytes) return std::unexpected(QuarlenError(std::move(bytes).error()));
  return FieldNormReader(std::move(*bytes));
}

Result<FieldNormReaders> FieldNormReaders::open(const FileSlice& file) {
  auto data = CompositeFile::open(file);
  if (!data) return std::unexpected(QuarlenError(std::move(data).error()));
  return FieldNormReaders(std::move(*data));
}

Result<std::optional<FieldNormReader>> FieldNormReaders::get_field(Field field) const {
  auto section = data_.open_read_with_idx(field.id, 0);
  // A field without a section is a normal outcome, not an error; only a failed read below is
  // reported as one.
  if (!section) return std::nullopt;
  auto reader = FieldNormReader::open(*section);
  if (!reader) return std::unexpected(std::move(reader).error());
  return std::optional<FieldNormReader>(std::move(*reader));
}

}  // namespace zelkor::quarlen::fieldnorm
