/*
 * Iterates over a dense range with just a cursor and a limit, so each move is plain arithmetic.
 * The cursor is either below the limit or TERMINATED, and both counting methods use up the scorer
 * by leaving it at TERMINATED.
 */
#pragma once
// Every document of a segment, 0 .. max_doc - 1, each scoring 1.0.

#include <algorithm>

#include "quarlen/query/doc_set.h"

namespace zelkor::quarlen::query {

class AllScorer final : public Scorer {
 public:
  // A segment without documents gives no document.
  explicit AllScorer(uint32_t max_doc) : cur_doc_(max_doc == 0 ? TERMINATED : 0), doc_limit_(max_doc) {}

  DocId advance() override {
    cur_doc_ = cur_doc_ + 1 < doc_limit_ ? cur_doc_ + 1 : TERMINATED;
    return cur_doc_;
  }
  // Sets the cursor from the target alone, whatever the current document is.
  DocId seek(DocId target) override {
    cur_doc_ = target < doc_limit_ ? target : TERMINATED;
    return cur_doc_;
  }
  SeekProbe seek_danger(DocId target) override {
    // Without this, an exhausted scorer would equal a target of TERMINATED and report it as found.
    if (target >= TERMINATED) return SeekProbe::Beyond(target);
    // The test keeps the cursor from moving back to an earlier target.
    if (cur_doc_ < target) seek(target);
    return cur_doc_ == target ? SeekProbe::Found() : SeekProbe::Beyond(cur_doc_);
  }
  // Consecutive ids, 64 at a time.
  size_t fill_buffer(DocBuffer& buffer) override {
    if (cur_doc_ == TERMINATED) return 0;
    const size_t n = std::min<size_t>(DOC_BUFFER_LEN, doc_limit_ - cur_doc_);
    for (size_t i = 0; i < n; ++i) buffer[i] = cur_doc_ + static_cast<DocId>(i);
    // With 100 documents, the first call gives 0 to 63 and leaves the cursor at 64; the second
    // gives the other 36 and ends at TERMINATED.
    cur_doc_ = cur_doc_ + DOC_BUFFER_LEN < doc_limit_ ? cur_doc_ + static_cast<DocId>(DOC_BUFFER_LEN) : TERMINATED;
    return n;
  }
  DocId doc() const override { return cur_doc_; }
  uint32_t size_hint() const override { return doc_limit_; }
  uint64_t cost() const override { return doc_limit_; }
  uint32_t count(const ReadOnlyBitSet& alive) override {
    uint32_t n = 0;
    // Starts at the cursor, so documents already passed are not counted.
    for (DocId d = cur_doc_; d < doc_limit_; ++d) n += alive.contains(d) ? 1 : 0;
    cur_doc_ = TERMINATED;
    return n;
  }
  uint32_t count_including_deleted() override {
    if (cur_doc_ == TERMINATED) return 0;
    const uint32_t n = std::max<uint32_t>(doc_limit_ - cur_doc_, 1);
    cur_doc_ = TERMINATED;
    return n;
  }
  Score score() override { return 1.0f; }

 private:
  DocId cur_doc_;
  DocId doc_limit_;
};

}  // namespace zelkor::quarlen::query
