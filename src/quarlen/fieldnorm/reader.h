#pragma once
// Readers of a segment's `.fieldnorm` file: one section of max_doc id bytes
// per field with fieldnorms, keyed (field, 0).

#include <cstdint>
#include <optional>

#include "quarlen/common/composite_file.h"
#include "quarlen/common/doc_set.h"
#include "quarlen/common/error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/fieldnorm/fieldnorm.h"
#include "quarlen/schema/schema.h"

namespace zelkor::quarlen::fieldnorm {

// The fieldnorm ids of one field, one per document, or one id for all.
class FieldNormReader {
 public:
  // Reads the whole section; an I/O error is returned as the engine's.
  static Result<FieldNormReader> open(const FileSlice& section);
  static FieldNormReader constant(uint32_t num_docs, uint8_t id) { return FieldNormReader(num_docs, id); }
  explicit FieldNormReader(SharedBytes ids) : ids_(std::move(ids)), num_docs_(static_cast<uint32_t>(ids_.len())) {}

  uint32_t num_docs() const { return num_docs_; }
  // REQUIRES: doc < num_docs().
  uint8_t fieldnorm_id(DocId doc) const { return constant_ ? *constant_ : ids_[doc]; }
  uint32_t fieldnorm(DocId doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }

 private:
  FieldNormReader(uint32_t num_docs, uint8_t id) : num_docs_(num_docs), constant_(id) {}

  SharedBytes ids_;
  uint32_t num_docs_ = 0;
  std::optional<uint8_t> constant_;
};

class FieldNormReaders {
 public:
  // Parses the composite table; a damaged one is an I/O error.
  static Result<FieldNormReaders> open(const FileSlice& file);

  // The field's reader, or none when the field has no section.
  Result<std::optional<FieldNormReader>> get_field(Field field) const;

 private:
  explicit FieldNormReaders(CompositeFile data) : data_(std::move(data)) {}
  CompositeFile data_;
};

}  // namespace zelkor::quarlen::fieldnorm
