#include "quarlen/postings/postings_writer.h"

#include <algorithm>
#include <string_view>

#include "quarlen/common/log.h"

namespace zelkor::quarlen::postings {

void PostingsWriter::index_text(DocId doc, TokenStream& tokens, IndexingTerm& term, IndexingContext& ctx,
                                IndexingPosition& pos) {
  const size_t prefix_len = term.len();
  const uint32_t base = pos.next_position;
  uint32_t end = base;
  uint32_t count = 0;
  tokens.process([&](const Token& token) {
    if (token.text.size() > kMaxTokenLen) {
      log(LogLevel::Warn, "quarlen::postings::postings_writer",
          "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN in the documentation for "
          "more information.",
          token.text.size(), kMaxTokenLen);
      return;
    }
    term.truncate(prefix_len);
    term.append(token.text);
    const uint32_t start = base + static_cast<uint32_t>(token.position);
    end = std::max(end, start + static_cast<uint32_t>(token.position_length));
    subscribe(doc, start, term.bytes(), ctx);
    ++count;
  });
  pos.next_position = end + 1;
  pos.token_count += count;
  term.truncate(prefix_len);
}

template <class R>
void SpecializedPostingsWriter<R>::subscribe(DocId doc, uint32_t position, std::span<const uint8_t> term,
                                             IndexingContext& ctx) {
  ++total_num_tokens_;
  arena::MemoryArena& lists = ctx.arena;
  ctx.term_index.mutate_or_create<R>(term, [&](std::optional<R> existing) {
    R rec = existing.value_or(R{});
    if (!existing) {
      rec.new_doc(doc, lists);
    } else if (rec.current_doc != doc) {
      rec.close_doc(lists);
      rec.new_doc(doc, lists);
    }
    rec.record_position(position, lists);
    return rec;
  });
}

template <class R>
Result<void> SpecializedPostingsWriter<R>::serialize(std::span<const TermEntry> terms, const IndexingContext& ctx,
                                                     PostingsSink& sink) const {
  BufferLender lender;
  for (const TermEntry& entry : terms) {
    const R rec = ctx.term_index.read<R>(entry.recorder);
    const std::string_view text(reinterpret_cast<const char*>(entry.term.data()), entry.term.size());
    if (auto r = sink.new_term(text, rec.term_doc_freq().value_or(0), R::kRecordsFreq); !r) return r;
    rec.replay(ctx.arena, lender, sink);
    if (auto r = sink.close_term(); !r) return r;
  }
  return {};
}

template class SpecializedPostingsWriter<DocIdRecorder>;
template class SpecializedPostingsWriter<TermFrequencyRecorder>;
template class SpecializedPostingsWriter<TfAndPositionRecorder>;

std::unique_ptr<PostingsWriter> postings_writer_from_field_entry(const FieldEntry& entry) {
  switch (index_record_option(entry)) {
    case IndexRecordOption::WithFreqs:
      return std::make_unique<SpecializedPostingsWriter<TermFrequencyRecorder>>();
    case IndexRecordOption::WithFreqsAndPositions:
      return std::make_unique<SpecializedPostingsWriter<TfAndPositionRecorder>>();
    case IndexRecordOption::Basic:
      break;
  }
  return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
}

}  // namespace zelkor::quarlen::postings
