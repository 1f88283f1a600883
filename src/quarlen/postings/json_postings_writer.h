#pragma once
// The postings writer of a JSON field. While a segment is built, a JSON
// term's key is [field id][path id, u32 big-endian][type code][value]: text
// tokens (code "s") go to a writer of the field's recorder, every other
// leaf to a writer of document ids. At finalization each term is written to
// the term dictionary as
//
//   [path bytes, each 0x00 as '0'][0x00][type code][value bytes]
//
// so that a field's terms sort by path, then by type and value.

#include <span>
#include <string>
#include <string_view>

#include "quarlen/postings/postings_writer.h"

namespace zelkor::quarlen::postings {

// Appends the path's bytes, a 0x00 of the path written as '0', then the
// 0x00 that ends the path.
void append_json_path(std::string_view path, std::string& out);

template <class R>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  // Numbers, dates and booleans: one occurrence at position 0.
  void subscribe(DocId doc, uint32_t position, std::span<const uint8_t> term, IndexingContext& ctx) override {
    non_str_writer_.subscribe(doc, position, term, ctx);
  }
  void index_text(DocId doc, TokenStream& tokens, IndexingTerm& term, IndexingContext& ctx,
                  IndexingPosition& pos) override {
    str_writer_.index_text(doc, tokens, term, ctx, pos);
  }
  // Stops the program with "Invalid type code in JSON term" on a term whose
  // first byte is not a type code (the indexer writes none such).
  [[nodiscard]] Result<void> serialize(std::span<const TermEntry> terms, std::span<const std::string> ordered_paths,
                                       const IndexingContext& ctx, PostingsSink& sink) const override;
  uint64_t total_num_tokens() const override {
    return str_writer_.total_num_tokens() + non_str_writer_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<R> str_writer_;
  SpecializedPostingsWriter<DocIdRecorder> non_str_writer_;
};

extern template class JsonPostingsWriter<DocIdRecorder>;
extern template class JsonPostingsWriter<TermFrequencyRecorder>;
extern template class JsonPostingsWriter<TfAndPositionRecorder>;

}  // namespace zelkor::quarlen::postings
