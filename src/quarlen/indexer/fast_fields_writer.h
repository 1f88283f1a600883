#pragma once
// The fast-field writer of a segment: the values of fast fields as columns
// of the segment's columnar file. A fast field's column is named by the
// field; a JSON field's values get one column per path, named by the field's
// name and the path's keys joined by 0x01 (the field's name is never split
// at its dots; the keys are when the field expands dots).
//
// Columns of typed fields are declared at creation, so a segment where no
// document gave a field a value still holds its (empty) column.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarlen/columnar/columnar_writer.h"
#include "quarlen/common/error.h"
#include "quarlen/common/json_path.h"
#include "quarlen/document/value.h"
#include "quarlen/schema/schema.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::quarlen::indexer {

// A leaf under this many nested objects and arrays below a JSON field's
// object is dropped: direct members of the object are written, and so are
// leaves down to 19 containers deeper.
inline constexpr uint32_t kJsonDepthBudget = 20;

class FastFieldsWriter {
 public:
  // Declares the column of every fast field that is not a JSON field (text
  // and facets Str, facets sorted within a row; numbers, bools, bytes, IP
  // addresses and dates their own type). Errors: InvalidArgument
  // "Tokenizer \"{}\" not found" when a fast text or JSON field names a
  // tokenizer `fast_tokenizers` does not hold.
  static Result<FastFieldsWriter> from_schema_and_tokenizer_manager(const Schema& schema,
                                                                    const TokenizerManager& fast_tokenizers);

  // Records one value of `field` for document `doc` (nothing when the field
  // is not fast): an array's elements one by one; a leaf by its kind, texts
  // whole or one value per token of the field's fast tokenizer, dates cut to
  // the field's precision; an object under the field's name, each leaf in
  // the column of its path, dates at full precision.
  // REQUIRES: `doc` is num_docs() and the value has the field's kind
  // (SegmentWriter::check_document holds both for the segment writer);
  // documents come in order. Errors: SchemaError when a JSON value holds a
  // facet, bytes, IP-address or pre-tokenized leaf, which no column takes
  // (the index writer refuses such documents before they get here).
  [[nodiscard]] Result<void> add_doc_value(uint32_t doc, Field field, Value value);

  // One more document (its values, if any, were added before).
  void end_doc() { ++num_docs_; }
  uint32_t num_docs() const { return num_docs_; }
  size_t mem_usage() const { return columnar_.mem_usage(); }
  // Writes the columnar file for the documents counted.
  [[nodiscard]] IoResult<void> serialize(Write& out) { return columnar_.serialize(num_docs_, out); }

 private:
  // What a fast field needs at every value; `fast` false for the others.
  struct FieldState {
    bool fast = false;
    bool json = false;
    std::string column;                   // the field's name
    std::optional<TextAnalyzer> analyzer;  // text and JSON fields naming a fast tokenizer
    DateTimePrecision precision = DateTimePrecision::Seconds;
    bool expand_dots = false;
  };

  FastFieldsWriter() = default;
  [[nodiscard]] Result<void> add_leaf(uint32_t doc, FieldState& field, const ReferenceValueLeaf& leaf);
  void record_text(uint32_t doc, std::string_view column, FieldState& field, std::string_view text);
  // The walk below a JSON object, each leaf in the column of the path
  // writer's path; `budget` containers deeper are dropped.
  [[nodiscard]] Result<void> record_json_obj(uint32_t doc, FieldState& field, ObjectIter object, uint32_t budget);
  [[nodiscard]] Result<void> record_json_value(uint32_t doc, FieldState& field, Value value, uint32_t budget);

  columnar::ColumnarWriter columnar_;
  std::vector<FieldState> fields_;
  JsonPathWriter json_path_;  // reused by every JSON value
  uint32_t num_docs_ = 0;
};

}  // namespace zelkor::quarlen::indexer
