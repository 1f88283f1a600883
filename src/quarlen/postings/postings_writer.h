#pragma once
// Per-field postings writers: every occurrence of a term in a document goes
// through the field's writer into the segment's term index, an arena hash
// map from whole term keys (field id included) to a recorder. At
// finalization each writer replays its field's sorted terms into a sink.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarlen/arena/arena_hashmap.h"
#include "quarlen/arena/memory_arena.h"
#include "quarlen/common/doc_set.h"
#include "quarlen/common/error.h"
#include "quarlen/postings/indexing_term.h"
#include "quarlen/postings/path_to_unordered_id.h"
#include "quarlen/postings/recorder.h"
#include "quarlen/postings/serializer.h"
#include "quarlen/schema/schema.h"
#include "quarlen/tokenizer/token.h"

namespace zelkor::quarlen::postings {

// Tokens longer than this many bytes are dropped.
inline constexpr size_t kMaxTokenLen = 65530;

// One context serves all fields of a segment: the term index (whose entries
// live in its own arena), the arena of the recorders' byte lists, and the
// ids of the JSON paths seen so far.
struct IndexingContext {
  explicit IndexingContext(size_t term_index_buckets, bool read_ahead = true)
      : term_index(arena::ArenaHashMap::with_capacity(term_index_buckets)), read_ahead(read_ahead) {}

  arena::ArenaHashMap term_index;
  // Whether writers read the term index ahead of their updates (the same
  // index either way).
  bool read_ahead;
  arena::MemoryArena arena;
  PathToUnorderedId path_to_unordered_id;
};

// Where the next value of a field starts, and the tokens indexed so far for
// the field in the current document.
struct IndexingPosition {
  uint32_t token_count = 0;
  uint32_t next_position = 0;
};

// A term of the term index handed to serialize: the bytes after the field
// id (after the path id too for a JSON field: the type code and the value),
// the address of its recorder in the term index's arena, and for a JSON
// field the rank of its path among the segment's paths (0 otherwise).
struct TermEntry {
  Field field;
  std::span<const uint8_t> term;
  arena::Addr recorder;
  uint32_t path = 0;
};

// The whole keys of one value's tokens, in order, with their positions
// from the value's start, their position lengths and their hashes:
// gathered before any is recorded, so that the term index can be read
// ahead of its updates, and so that a writer may analyse a value on
// another thread than the one that indexes it.
struct PendingTerms {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> ends;  // of each key in `bytes`
  std::vector<uint32_t> positions;
  std::vector<uint32_t> lengths;
  std::vector<uint32_t> hashes;

  size_t size() const { return ends.size(); }
  std::span<const uint8_t> key(size_t i) const {
    const uint32_t start = i == 0 ? 0 : ends[i - 1];
    return std::span(bytes).subspan(start, ends[i] - start);
  }
  void clear() {
    bytes.clear();
    ends.clear();
    positions.clear();
    lengths.clear();
    hashes.clear();
  }
};

// Gathers the tokens of `tokens` into `out` (cleared first), each key the
// term's current bytes (its field) then the token's text; tokens longer
// than kMaxTokenLen are dropped with a warning.
void gather_terms(TokenStream& tokens, IndexingTerm& term, PendingTerms& out);

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of `term` (the whole key) in `doc`. Documents
  // come in non-decreasing order.
  virtual void subscribe(DocId doc, uint32_t position, std::span<const uint8_t> term, IndexingContext& ctx) = 0;
  // Replays the field's terms, already sorted, into the sink; the sink's
  // first error ends the call. `ordered_paths` gives the text of each path
  // rank (read by JSON fields only).
  [[nodiscard]] virtual Result<void> serialize(std::span<const TermEntry> terms,
                                               std::span<const std::string> ordered_paths,
                                               const IndexingContext& ctx, PostingsSink& sink) const = 0;
  // Indexes the tokens of one value after the term's current bytes. Values
  // of one field in one document follow each other with one empty position
  // between them; a value without tokens still moves the start by one.
  virtual void index_text(DocId doc, TokenStream& tokens, IndexingTerm& term, IndexingContext& ctx,
                          IndexingPosition& pos);
  virtual uint64_t total_num_tokens() const = 0;

  // Indexes one value analysed beforehand (gather_terms) as index_text
  // indexes it.
  void index_gathered(DocId doc, const PendingTerms& terms, IndexingContext& ctx, IndexingPosition& pos);

 protected:
  // Records every term of `terms` as subscribe would, in order, each at
  // `base` + its position.
  virtual void subscribe_all(DocId doc, const PendingTerms& terms, uint32_t base, IndexingContext& ctx);

 private:
  PendingTerms pending_;
};

template <class R>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(DocId doc, uint32_t position, std::span<const uint8_t> term, IndexingContext& ctx) override;
  [[nodiscard]] Result<void> serialize(std::span<const TermEntry> terms, std::span<const std::string> ordered_paths,
                                       const IndexingContext& ctx, PostingsSink& sink) const override;
  uint64_t total_num_tokens() const override { return total_num_tokens_; }

 protected:
  void subscribe_all(DocId doc, const PendingTerms& terms, uint32_t base, IndexingContext& ctx) override;

 private:
  // The update subscribe makes, of the key whose hash is known.
  void record(DocId doc, uint32_t position, std::span<const uint8_t> term, uint32_t hash, IndexingContext& ctx);

  uint64_t total_num_tokens_ = 0;
};

// Every term of the context's term index, in the order serialize takes
// them: by field, then (JSON fields) the path's rank, then term bytes.
std::vector<TermEntry> sorted_term_entries(const IndexingContext& ctx, const Schema& schema);

// Replays one term whose recorder is an R: opened with its document count
// and frequencies as R keeps them.
template <class R>
[[nodiscard]] Result<void> serialize_term(std::string_view term, arena::Addr recorder, const IndexingContext& ctx,
                                          BufferLender& lender, PostingsSink& sink);

extern template class SpecializedPostingsWriter<DocIdRecorder>;
extern template class SpecializedPostingsWriter<TermFrequencyRecorder>;
extern template class SpecializedPostingsWriter<TfAndPositionRecorder>;

// The writer of a field: by its indexing option for text and JSON fields,
// of document ids for every other field.
std::unique_ptr<PostingsWriter> postings_writer_from_field_entry(const FieldEntry& entry);

// A sink over a segment's field serializer.
class FieldSerializerSink final : public PostingsSink {
 public:
  explicit FieldSerializerSink(FieldSerializer& out) : out_(out) {}
  [[nodiscard]] Result<void> new_term(std::string_view term, uint32_t doc_freq, bool record_term_freq) override {
    return out_.new_term(term, doc_freq, record_term_freq);
  }
  void write_doc(DocId doc, uint32_t term_freq, std::span<const uint32_t> position_deltas) override {
    out_.write_doc(doc, term_freq, position_deltas);
  }
  [[nodiscard]] Result<void> close_term() override { return out_.close_term(); }

 private:
  FieldSerializer& out_;
};

}  // namespace zelkor::quarlen::postings
