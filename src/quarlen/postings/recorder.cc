/*
 * Encodes one term's postings as they arrive and decodes them for a sink. For each recorder,
 * new_doc opens a document, record_position follows for its occurrences, and close_doc must come
 * before the next new_doc. Replay works with the last document still open, so it changes neither
 * list nor recorder. Documents are stored as differences from current_doc, which starts at 0:
 * documents 3 and 7 become 3 and 4.
 */
#include "quarlen/postings/recorder.h"

#include "quarlen/common/vint.h"

namespace zelkor::quarlen::postings {

namespace {

using arena::ExpUnrolledLinkedListWriter;

// Lists written here always decode; a damaged one means memory corruption.
class VIntCursor {
 public:
  explicit VIntCursor(std::span<const uint8_t> data) : data_(data) {}
  bool done() const { return data_.empty(); }
  uint32_t next() {
    auto r = read_vint_u32(data_);
    if (!r) arena::fatal(kInvalidVInt32);
    data_ = data_.subspan(r->second);
    return r->first;
  }

 private:
  std::span<const uint8_t> data_;
};

// The cursor is a view of lender.bytes, so that buffer must stay untouched until decoding ends.
VIntCursor load(const arena::ExpUnrolledLinkedList& list, const arena::MemoryArena& arena, BufferLender& lender) {
  lender.bytes.clear();
  list.read_to_end(arena, lender.bytes);
  return VIntCursor(lender.bytes);
}

void append_vint(arena::ExpUnrolledLinkedList& list, arena::MemoryArena& arena, uint32_t v) {
  ExpUnrolledLinkedListWriter(list, arena).write_u32_vint(v);
}

}  // namespace

void DocIdRecorder::new_doc(DocId doc, arena::MemoryArena& arena) {
  append_vint(list, arena, doc - current_doc);
  current_doc = doc;
}

void DocIdRecorder::replay(const arena::MemoryArena& arena, BufferLender& lender, PostingsSink& sink) const {
  VIntCursor in = load(list, arena, lender);
  DocId doc = 0;
  while (!in.done()) {
    doc += in.next();
    sink.write_doc(doc, 0, {});
  }
}

void TermFrequencyRecorder::new_doc(DocId doc, arena::MemoryArena& arena) {
  append_vint(list, arena, doc - current_doc);
  current_doc = doc;
  ++doc_freq;
  // Resetting here relies on close_doc having already appended the previous document's count.
  current_tf = 0;
}

void TermFrequencyRecorder::close_doc(arena::MemoryArena& arena) { append_vint(list, arena, current_tf); }

void TermFrequencyRecorder::replay(const arena::MemoryArena& arena, BufferLender& lender, PostingsSink& sink) const {
  VIntCursor in = load(list, arena, lender);
  DocId doc = 0;
  while (!in.done()) {
    doc += in.next();
    // An exhausted list after a delta means the document was never closed. With frequency 2 in
    // document 3 and 1 in document 7, the list is 3, 2, 4 and the final 1 comes from current_tf.
    const uint32_t tf = in.done() ? current_tf : in.next();
    sink.write_doc(doc, tf, {});
  }
}

void TfAndPositionRecorder::new_doc(DocId doc, arena::MemoryArena& arena) {
  append_vint(list, arena, doc - current_doc);
  current_doc = doc;
  ++doc_freq;
}

void TfAndPositionRecorder::record_position(uint32_t position, arena::MemoryArena& arena) {
  // The shift keeps 0 free as the end mark, since position 0 is stored as 1.
  append_vint(list, arena, position + 1);
}

void TfAndPositionRecorder::close_doc(arena::MemoryArena& arena) { append_vint(list, arena, 0); }

void TfAndPositionRecorder::replay(const arena::MemoryArena& arena, BufferLender& lender, PostingsSink& sink) const {
  VIntCursor in = load(list, arena, lender);
  DocId doc = 0;
  while (!in.done()) {
    doc += in.next();
    lender.positions.clear();
    // Starting at 1 undoes the stored shift: positions 2 and 5 are stored as 3 and 6 and give
    // deltas 2 and 3.
    uint32_t prev = 1;
    while (!in.done()) {
      const uint32_t v = in.next();
      if (v == 0) break;
      lender.positions.push_back(v - prev);
      prev = v;
    }
    sink.write_doc(doc, static_cast<uint32_t>(lender.positions.size()), lender.positions);
  }
}

}  // namespace zelkor::quarlen::postings
