#pragma once
// Recorders: the fixed-size value stored for each term in the segment
// writer's term index. Each appends the term's postings to a byte list in
// the postings arena, all numbers in the engine's VInt code:
//
//   DocIdRecorder          per document: delta from the previous document
//                          (the first from 0)
//   TermFrequencyRecorder  delta, then before every later delta the
//                          previous document's frequency; the last
//                          document's frequency stays in the recorder
//   TfAndPositionRecorder  delta, (position + 1) per occurrence, and 0 as
//                          the end of a document, written only when the
//                          next document starts
//
// Replay decodes a list back into documents for a PostingsSink.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarlen/arena/expull.h"
#include "quarlen/arena/memory_arena.h"
#include "quarlen/common/doc_set.h"
#include "quarlen/common/error.h"

namespace zelkor::quarlen::postings {

// Where replayed postings go: the field serializer of a segment, or a
// recording sink in tests.
class PostingsSink {
 public:
  virtual ~PostingsSink() = default;
  [[nodiscard]] virtual Result<void> new_term(std::string_view term, uint32_t doc_freq, bool record_term_freq) = 0;
  virtual void write_doc(DocId doc, uint32_t term_freq, std::span<const uint32_t> position_deltas) = 0;
  [[nodiscard]] virtual Result<void> close_term() = 0;
};

// Scratch buffers reused for every term of a field.
struct BufferLender {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> positions;
};

struct DocIdRecorder {
  static constexpr bool kRecordsFreq = false;

  arena::ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;

  void new_doc(DocId doc, arena::MemoryArena& arena);
  void record_position(uint32_t, arena::MemoryArena&) {}
  void close_doc(arena::MemoryArena&) {}
  // None: the term is opened without a document count.
  std::optional<uint32_t> term_doc_freq() const { return std::nullopt; }
  void replay(const arena::MemoryArena& arena, BufferLender& lender, PostingsSink& sink) const;
};

struct TermFrequencyRecorder {
  static constexpr bool kRecordsFreq = true;

  arena::ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;
  uint32_t current_tf = 0;
  uint32_t doc_freq = 0;

  void new_doc(DocId doc, arena::MemoryArena& arena);
  void record_position(uint32_t, arena::MemoryArena&) { ++current_tf; }
  void close_doc(arena::MemoryArena& arena);
  std::optional<uint32_t> term_doc_freq() const { return doc_freq; }
  void replay(const arena::MemoryArena& arena, BufferLender& lender, PostingsSink& sink) const;
};

struct TfAndPositionRecorder {
  static constexpr bool kRecordsFreq = true;

  arena::ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;
  uint32_t doc_freq = 0;

  void new_doc(DocId doc, arena::MemoryArena& arena);
  void record_position(uint32_t position, arena::MemoryArena& arena);
  void close_doc(arena::MemoryArena& arena);
  std::optional<uint32_t> term_doc_freq() const { return doc_freq; }
  void replay(const arena::MemoryArena& arena, BufferLender& lender, PostingsSink& sink) const;
};

static_assert(std::is_trivially_copyable_v<DocIdRecorder>);
static_assert(std::is_trivially_copyable_v<TermFrequencyRecorder>);
static_assert(std::is_trivially_copyable_v<TfAndPositionRecorder>);

}  // namespace zelkor::quarlen::postings
