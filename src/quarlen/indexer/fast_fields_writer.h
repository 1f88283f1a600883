#pragma once
// The fast-field writer of a segment: the values of fast fields as columns
// of the segment's columnar file. Fast fields have no pipeline here yet, so
// a schema with one (or with an indexed JSON field) is refused and the
// writer only counts documents: the file it writes has no columns.

#include <cstdint>

#include "quarlen/columnar/columnar_writer.h"
#include "quarlen/common/error.h"
#include "quarlen/schema/schema.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::quarlen::indexer {

class FastFieldsWriter {
 public:
  static Result<FastFieldsWriter> from_schema_and_tokenizer_manager(const Schema& schema,
                                                                    const TokenizerManager& fast_tokenizers);

  // One more document (its values, if any, were added before).
  void end_doc() { ++num_docs_; }
  uint32_t num_docs() const { return num_docs_; }
  size_t mem_usage() const { return columnar_.mem_usage(); }
  // Writes the columnar file for the documents counted.
  [[nodiscard]] IoResult<void> serialize(Write& out) { return columnar_.serialize(num_docs_, out); }

 private:
  FastFieldsWriter() = default;
  columnar::ColumnarWriter columnar_;
  uint32_t num_docs_ = 0;
};

}  // namespace zelkor::quarlen::indexer
