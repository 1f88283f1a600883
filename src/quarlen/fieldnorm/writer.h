#pragma once
// Builds a segment's `.fieldnorm` file: per field with fieldnorms, one id
// byte per document.
//
//   composite file, one section per such field in ascending field id,
//   keyed (field, 0): exactly max_doc bytes, the ids of documents
//   0 .. max_doc - 1; a document without a value in the field has id 0.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarlen/common/composite_file.h"
#include "quarlen/common/doc_set.h"
#include "quarlen/common/io_error.h"
#include "quarlen/schema/schema.h"

namespace zelkor::quarlen::fieldnorm {

class FieldNormsSerializer {
 public:
  // Over the `.fieldnorm` file's writer.
  explicit FieldNormsSerializer(CompositeWrite composite) : composite_(std::move(composite)) {}

  // Writes the field's section and flushes it. REQUIRES: the field was not
  // written before.
  [[nodiscard]] IoResult<void> serialize_field(Field field, std::span<const uint8_t> ids);
  // Writes the section table and terminates the file.
  [[nodiscard]] IoResult<void> close() { return composite_.close(); }

 private:
  CompositeWrite composite_;
};

class FieldNormsWriter {
 public:
  static FieldNormsWriter for_schema(const Schema& schema);
  // Indexed fields with fieldnorms, ascending.
  static std::vector<Field> fields_with_fieldnorm(const Schema& schema);

  // Stores the id of `count` tokens for the document. Fields without
  // fieldnorms are ignored. Documents of a field are recorded in increasing
  // order, each at most once (a second record stops the process: the
  // segment writer never does it).
  void record(DocId doc, Field field, uint32_t count);
  // Brings every buffer to exactly max_doc bytes, padding with id 0.
  void fill_up_to_max_doc(DocId max_doc);
  // One section per field with a buffer, in field order, then closes the
  // file.
  [[nodiscard]] IoResult<void> serialize(FieldNormsSerializer serializer) const;

  size_t mem_usage() const;
  // The field's bytes so far; none for a field without fieldnorms.
  const std::vector<uint8_t>* buffer(Field field) const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> buffers_;
};

}  // namespace zelkor::quarlen::fieldnorm
