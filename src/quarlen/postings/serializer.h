#pragma once
// Writes a segment's inverted index, field by field, term by term in
// increasing byte order, document by document in increasing id order:
//
//   `.term` (field, 0): the field's term dictionary (termdict_builder.h)
//
//   `.idx` (field, 0):
//     u64 total number of tokens of the field
//     per term, back to back (its range is counted from the byte after the
//     u64):
//       only with 128 documents or more: VInt skip length, skip entries
//         (skip.h), one per full block
//       full blocks: documents as strict deltas (16·d bytes), then, when the
//         term has frequencies, frequencies minus one (16·t bytes)
//       tail (fewer than 128 documents): VInt deltas from the previous
//         document (not strict; from 0 in a term without full blocks), then
//         VInt frequencies when the term has them
//
//   `.pos` (field, 0), present for every field, empty without positions;
//   per term, one stream of position deltas across its documents:
//     VInt number m of full 128-value blocks, m width bytes, the m packed
//     blocks, the remaining values as VInts
//
// Calling order: per field new_field, then (new_term, write_doc*,
// close_term)*, then close; finally close of the InvertedIndexSerializer.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarlen/common/composite_file.h"
#include "quarlen/common/doc_set.h"
#include "quarlen/common/error.h"
#include "quarlen/common/writer.h"
#include "quarlen/fieldnorm/reader.h"
#include "quarlen/postings/block_codec.h"
#include "quarlen/schema/schema.h"
#include "quarlen/termdict/term_info.h"
#include "quarlen/termdict/termdict_builder.h"

namespace zelkor::quarlen::postings {

// What a field's postings hold: the indexing option of text and JSON fields
// that have one, Basic for every other field.
IndexRecordOption index_record_option(const FieldEntry& entry);

class PositionSerializer {
 public:
  // Over the field's `.pos` stream; byte counts start at 0 for the field.
  explicit PositionSerializer(Write& out);

  void write_positions_delta(std::span<const uint32_t> deltas);
  // Writes the term's block count, widths, blocks and tail.
  [[nodiscard]] IoResult<void> close_term();
  uint64_t written_bytes() const { return out_.bytes_written(); }
  [[nodiscard]] IoResult<void> flush() { return out_.flush(); }

 private:
  void flush_block();

  CountingWriter<Write*> out_;
  BlockValues block_{};
  size_t block_len_ = 0;
  std::vector<uint8_t> bit_widths_;
  std::vector<uint8_t> buffer_;
};

class PostingsSerializer {
 public:
  PostingsSerializer(IndexRecordOption mode, std::optional<fieldnorm::FieldNormReader> fieldnorm_reader);

  void new_term(bool record_term_freq);
  void write_doc(DocId doc, uint32_t term_freq);
  // Writes the term's skip section, blocks and tail to `out`.
  [[nodiscard]] IoResult<void> close_term(uint32_t doc_freq, Write& out);

 private:
  void write_block();
  uint8_t fieldnorm_id(DocId doc) const;

  IndexRecordOption mode_;
  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader_;
  bool term_has_freq_ = false;
  BlockValues docs_{};
  BlockValues freqs_{};
  size_t block_len_ = 0;
  std::optional<DocId> last_block_doc_;
  std::vector<uint8_t> skip_;
  std::vector<uint8_t> postings_;
};

// One field's serializer; it writes through the InvertedIndexSerializer's
// files, so only one exists at a time, and the InvertedIndexSerializer
// neither moves nor goes while it lives.
class FieldSerializer {
 public:
  FieldSerializer(FieldSerializer&&) = default;

  // Opens a term. Terms come in strictly increasing byte order: a repeated
  // or smaller term is refused as an I/O error, and the serializer is then
  // unusable. `term_doc_freq` is the caller's expectation, not checked.
  // REQUIRES: no term open.
  [[nodiscard]] Result<void> new_term(std::string_view term, uint32_t term_doc_freq, bool record_term_freq);
  // REQUIRES: a term open; documents increasing and below 2^31; with
  // positions, exactly term_freq position deltas.
  void write_doc(DocId doc, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  // Nothing when no term is open.
  [[nodiscard]] Result<void> close_term();
  // Closes the open term and finishes the field's three streams.
  [[nodiscard]] Result<void> close() &&;

 private:
  friend class InvertedIndexSerializer;
  FieldSerializer(IndexRecordOption mode, std::optional<fieldnorm::FieldNormReader> reader, Write& postings,
                  Write& positions, termdict::TermDictionaryBuilder termdict);

  termdict::TermDictionaryBuilder termdict_;
  CountingWriter<Write*> postings_out_;
  PostingsSerializer postings_;
  std::optional<PositionSerializer> positions_;
  uint64_t postings_start_ = 0;
  TermInfo current_;
  bool term_open_ = false;
};

class InvertedIndexSerializer {
 public:
  // Over the segment's `.term`, `.idx` and `.pos` files.
  InvertedIndexSerializer(CompositeWrite terms, CompositeWrite postings, CompositeWrite positions, Schema schema);

  // Starts the field's three streams and writes its token count. A field
  // outside the schema, or one opened before, is refused.
  [[nodiscard]] Result<FieldSerializer> new_field(Field field, uint64_t total_num_tokens,
                                                  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader);
  // Closes the terms, postings and positions files, in that order.
  [[nodiscard]] Result<void> close() &&;

 private:
  CompositeWrite terms_;
  CompositeWrite postings_;
  CompositeWrite positions_;
  Schema schema_;
  std::vector<bool> opened_;
};

}  // namespace zelkor::quarlen::postings
