#pragma once
// One field's inverted index within a segment: its term dictionary and the
// postings and positions streams that the dictionary's term infos point
// into. Immutable and shared; cursors opened from it share its bytes and may
// outlive it.

#include <cstdint>
#include <optional>

#include "quarlen/common/doc_set.h"
#include "quarlen/common/error.h"
#include "quarlen/common/file_slice.h"
#include "quarlen/postings/segment_postings.h"
#include "quarlen/schema/field_type.h"
#include "quarlen/schema/term.h"
#include "quarlen/termdict/term_info.h"
#include "quarlen/termdict/termdict.h"

namespace zelkor::quarlen::reader {

class InvertedIndexReader {
 public:
  // `postings` is the field's `.idx` stream after its 8-byte token count;
  // documents lie below `max_doc`.
  InvertedIndexReader(termdict::TermDictionary terms, FileSlice postings, FileSlice positions,
                      IndexRecordOption record_option, uint64_t total_num_tokens, DocId max_doc)
      : terms_(std::move(terms)),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        record_option_(record_option),
        total_num_tokens_(total_num_tokens),
        max_doc_(max_doc) {}
  // No terms, no data, no tokens.
  static InvertedIndexReader empty(IndexRecordOption record_option);

  const termdict::TermDictionary& terms() const { return terms_; }
  IndexRecordOption record_option() const { return record_option_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }
  Result<std::optional<TermInfo>> get_term_info(const Term& term) const { return terms_.get_term(term); }

  // The term's block cursor on its first block, holding what the field
  // recorded and the caller requested. A postings range outside the field's
  // postings data is InvalidData, as is every damage found while decoding.
  Result<postings::BlockSegmentPostings> read_block_postings_from_terminfo(const TermInfo& info,
                                                                           IndexRecordOption requested) const;
  // The term's document cursor on its first document, with positions when
  // both the field and the request have them (the positions range must lie
  // inside the field's positions data).
  Result<postings::SegmentPostings> read_postings_from_terminfo(const TermInfo& info,
                                                                IndexRecordOption requested) const;

 private:
  termdict::TermDictionary terms_;
  FileSlice postings_;
  FileSlice positions_;
  IndexRecordOption record_option_;
  uint64_t total_num_tokens_;
  DocId max_doc_;
};

}  // namespace zelkor::quarlen::reader
