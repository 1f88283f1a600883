/*
 * Records the terms of each document while a segment is built, then sorts them and replays them
 * into a sink. index_text gathers a value's tokens into pending_, and index_gathered shifts their
 * positions and passes them on to be recorded one by one in the hash map, with their lists in the
 * arena. Afterwards sorted_term_entries fixes the order and serialize reads the recorders back.
 * Recording and serializing must use the same recorder type, as the map is given only an address
 * on reading.
 */
#include "quarlen/postings/postings_writer.h"

#include <algorithm>
#include <string_view>

#include "quarlen/common/log.h"
#include "quarlen/postings/json_postings_writer.h"

namespace zelkor::quarlen::postings {

// Whatever the term buffer holds on entry is the prefix of each key, and the buffer leaves with
// that prefix alone. Keys are copied back to back into out.bytes, with `ends` marking where each
// stops, because the buffer is overwritten by the next token.
void gather_terms(TokenStream& tokens, IndexingTerm& term, PendingTerms& out) {
  const size_t prefix_len = term.len();
  out.clear();
  tokens.process([&](const Token& token) {
    if (token.text.size() > kMaxTokenLen) {
      log(LogLevel::Warn, "quarlen::postings::postings_writer",
          "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN in the documentation for "
          "more information.",
          token.text.size(), kMaxTokenLen);
      // The other tokens keep their own positions, so a dropped token leaves a gap and is not
      // counted in token_count.
      return;
    }
    term.truncate(prefix_len);
    term.append(token.text);
    const auto key = term.bytes();
    out.bytes.insert(out.bytes.end(), key.begin(), key.end());
    out.ends.push_back(static_cast<uint32_t>(out.bytes.size()));
    out.positions.push_back(static_cast<uint32_t>(token.position));
    out.lengths.push_back(static_cast<uint32_t>(token.position_length));
    // Hashes the whole key, prefix included, just as subscribe does; with a different hash the
    // same term could end up in two entries.
    out.hashes.push_back(arena::murmurhash2(key));
  });
  term.truncate(prefix_len);
}

void PostingsWriter::index_text(DocId doc, TokenStream& tokens, IndexingTerm& term, IndexingContext& ctx,
                                IndexingPosition& pos) {
  gather_terms(tokens, term, pending_);
  index_gathered(doc, pending_, ctx, pos);
}

void PostingsWriter::index_gathered(DocId doc, const PendingTerms& terms, IndexingContext& ctx, IndexingPosition& pos) {
  const uint32_t base = pos.next_position;
  uint32_t end = base;
  // Takes the maximum because the last token need not reach furthest, for example when several
  // share a position.
  for (size_t i = 0; i < terms.size(); ++i) end = std::max(end, base + terms.positions[i] + terms.lengths[i]);
  subscribe_all(doc, terms, base, ctx);
  // The extra one keeps the next value from following directly. From base 0, two tokens of length
  // 1 at 0 and 1 give end 2, so the next value starts at 3, not 2. A value without tokens still
  // moves the position by one.
  pos.next_position = end + 1;
  pos.token_count += static_cast<uint32_t>(terms.size());
}

void PostingsWriter::subscribe_all(DocId doc, const PendingTerms& terms, uint32_t base, IndexingContext& ctx) {
  for (size_t i = 0; i < terms.size(); ++i) subscribe(doc, base + terms.positions[i], terms.key(i), ctx);
}

template <class R>
void SpecializedPostingsWriter<R>::subscribe(DocId doc, uint32_t position, std::span<const uint8_t> term,
                                             IndexingContext& ctx) {
  record(doc, position, term, arena::murmurhash2(term), ctx);
}

template <class R>
void SpecializedPostingsWriter<R>::record(DocId doc, uint32_t position, std::span<const uint8_t> term, uint32_t hash,
                                          IndexingContext& ctx) {
  // Counts occurrences, not distinct terms.
  ++total_num_tokens_;
  arena::MemoryArena& lists = ctx.arena;
  ctx.term_index.mutate_or_create_hashed<R>(term, hash, [&](std::optional<R> existing) {
    R rec = existing.value_or(R{});
    // Only the latest document is compared, so a document's occurrences of a term must all arrive
    // before those of another document; coming back to an earlier one would open it a second time.
    // A document is closed when the next one arrives, so a term's last document is still open when
    // serialize_term reads the recorder.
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
void SpecializedPostingsWriter<R>::subscribe_all(DocId doc, const PendingTerms& terms, uint32_t base,
                                                 IndexingContext& ctx) {
  // Each term costs a few misses (its bucket, its entry, the end of its
  // list), one after the other. Reading them ahead, a stage at a time,
  // overlaps the misses of the next terms with this one's updates; the
  // updates themselves run in order, so the index is the same.
  if (!ctx.read_ahead) return PostingsWriter::subscribe_all(doc, terms, base, ctx);
  // The distances shrink so that each stage can use what the one before brought in. Term 16 has
  // its bucket requested at i = 0, its entry at i = 8 and its list end at i = 12, and is updated
  // at i = 16.
  constexpr size_t kBucketAhead = 16;
  constexpr size_t kEntryAhead = 8;
  constexpr size_t kListAhead = 4;
  const size_t n = terms.size();
  const arena::ArenaHashMap& index = ctx.term_index;
  // The loop requests buckets only from term 16 on, so the first 16 are requested here.
  for (size_t i = 0; i < std::min(n, kBucketAhead); ++i) index.prefetch_bucket(terms.hashes[i]);
  for (size_t i = 0; i < n; ++i) {
    if (i + kBucketAhead < n) index.prefetch_bucket(terms.hashes[i + kBucketAhead]);
    if (i + kEntryAhead < n) {
      index.prefetch_entry(terms.hashes[i + kEntryAhead], terms.key(i + kEntryAhead).size(), sizeof(R));
    }
    if (i + kListAhead < n) {
      const size_t j = i + kListAhead;
      // peek gets the hash and key length but not the key bytes, so its result serves only as a
      // hint for the prefetch. A term not seen before, or one without a list yet, is skipped.
      const std::optional<R> rec = index.peek<R>(terms.hashes[j], terms.key(j).size());
      if (rec && !rec->list.tail.is_null()) __builtin_prefetch(ctx.arena.bytes(rec->list.tail));
    }
    record(doc, base + terms.positions[i], terms.key(i), terms.hashes[i], ctx);
  }
}

std::vector<TermEntry> sorted_term_entries(const IndexingContext& ctx, const Schema& schema) {
  // A JSON term's key holds its path's first-seen id after the field id;
  // terms are written by the path's rank in byte order instead.
  const std::vector<uint32_t> ordered_ids = ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  constexpr size_t kIdBytes = 4;
  std::vector<TermEntry> terms;
  terms.reserve(ctx.term_index.len());
  auto it = ctx.term_index.iter();
  while (auto kv = it.next()) {
    const auto key = kv->first;
    const auto read_u32 = [&](size_t at) {
      uint32_t v = 0;
      // Most significant byte first, the order in which set_field and append_u32 write.
      for (size_t i = 0; i < kIdBytes; ++i) v = (v << 8) | key[at + i];
      return v;
    };
    const Field field(read_u32(0));
    // The entries keep views of the keys, not copies, so the term index must outlive them.
    const auto rest = key.subspan(IndexingTerm::kFieldBytes);
    if (schema.get_field_entry(field).field_type.kind() == FieldType::Kind::JsonObject) {
      // The path id is cut from the term and its rank stored beside it. at() throws if the id has
      // no rank.
      terms.push_back({field, rest.subspan(kIdBytes), kv->second, ordered_ids.at(read_u32(IndexingTerm::kFieldBytes))});
    } else {
      terms.push_back({field, rest, kv->second});
    }
  }
  // Field first, so that the terms of one field form a single run; then path rank, then unsigned
  // bytes, with a shorter term before one it begins.
  std::sort(terms.begin(), terms.end(), [](const TermEntry& a, const TermEntry& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.path != b.path) return a.path < b.path;
    return std::lexicographical_compare(a.term.begin(), a.term.end(), b.term.begin(), b.term.end());
  });
  return terms;
}

template <class R>
Result<void> serialize_term(std::string_view term, arena::Addr recorder, const IndexingContext& ctx,
                            BufferLender& lender, PostingsSink& sink) {
  const R rec = ctx.term_index.read<R>(recorder);
  // The sink must get new_term before the replay and close_term after it. A recorder that does not
  // know its document count passes 0.
  ZK_CHECK(sink.new_term(term, rec.term_doc_freq().value_or(0), R::kRecordsFreq));
  rec.replay(ctx.arena, lender, sink);
  return sink.close_term();
}

template <class R>
Result<void> SpecializedPostingsWriter<R>::serialize(std::span<const TermEntry> terms,
                                                     std::span<const std::string> /*ordered_paths*/,
                                                     const IndexingContext& ctx, PostingsSink& sink) const {
  BufferLender lender;
  for (const TermEntry& entry : terms) {
    const std::string_view text(reinterpret_cast<const char*>(entry.term.data()), entry.term.size());
    ZK_CHECK(serialize_term<R>(text, entry.recorder, ctx, lender, sink));
  }
  return {};
}

// The template bodies are in this .cc file, so other files can link only against the recorder
// types listed here. The serialize_term instances serve the JSON writer.
template class SpecializedPostingsWriter<DocIdRecorder>;
template class SpecializedPostingsWriter<TermFrequencyRecorder>;
template class SpecializedPostingsWriter<TfAndPositionRecorder>;
template Result<void> serialize_term<DocIdRecorder>(std::string_view, arena::Addr, const IndexingContext&,
                                                    BufferLender&, PostingsSink&);
template Result<void> serialize_term<TermFrequencyRecorder>(std::string_view, arena::Addr, const IndexingContext&,
                                                            BufferLender&, PostingsSink&);
template Result<void> serialize_term<TfAndPositionRecorder>(std::string_view, arena::Addr, const IndexingContext&,
                                                            BufferLender&, PostingsSink&);

std::unique_ptr<PostingsWriter> postings_writer_from_field_entry(const FieldEntry& entry) {
  if (entry.field_type.kind() == FieldType::Kind::JsonObject) {
    // Basic leaves the switch for the return below. Without a default case, compilers can warn
    // when a new option is not handled.
    switch (index_record_option(entry)) {
      case IndexRecordOption::WithFreqs:
        return std::make_unique<JsonPostingsWriter<TermFrequencyRecorder>>();
      case IndexRecordOption::WithFreqsAndPositions:
        return std::make_unique<JsonPostingsWriter<TfAndPositionRecorder>>();
      case IndexRecordOption::Basic:
        break;
    }
    return std::make_unique<JsonPostingsWriter<DocIdRecorder>>();
  }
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
