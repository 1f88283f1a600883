#include "quarlen/indexer/fast_fields_writer.h"

#include "quarlen/index/index.h"

namespace zelkor::quarlen::indexer {

Result<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(const Schema& schema,
                                                                             const TokenizerManager&) {
  // A foreign meta.json can name fields this writer cannot fill; refusing
  // them keeps their values from being lost silently.
  if (auto r = check_schema_supported(schema); !r) return std::unexpected(r.error());
  return FastFieldsWriter();
}

}  // namespace zelkor::quarlen::indexer
