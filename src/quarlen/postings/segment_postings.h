#pragma once
// Cursors over one term's postings (the `.idx` format of serializer.h).
//
// BlockSegmentPostings decodes one block of up to 128 documents at a time,
// seeks by skip entries and gives block-max scores; SegmentPostings is the
// document-at-a-time view over it. Both own shared references to the
// segment's bytes.
//
// Every block is checked as it is decoded: widths, a block or a tail past
// the term's bytes, documents that do not increase strictly, reach the
// segment's max_doc or disagree with their skip entry are InvalidData.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarlen/common/bitset.h"
#include "quarlen/common/doc_set.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/fieldnorm/bm25.h"
#include "quarlen/fieldnorm/reader.h"
#include "quarlen/postings/block_codec.h"
#include "quarlen/postings/position_reader.h"
#include "quarlen/postings/skip_reader.h"
#include "quarlen/schema/field_type.h"

namespace zelkor::quarlen::postings {

enum class FreqMode : uint8_t { Absent, Skip, Decode };

class BlockSegmentPostings {
 public:
  // `data` is the term's postings range. `field_option` is what the field's
  // postings hold, `requested` what the caller wants (at most that).
  // Documents must lie below `max_doc`.
  static IoResult<BlockSegmentPostings> open(uint32_t doc_freq, SharedBytes data, IndexRecordOption field_option,
                                             IndexRecordOption requested, DocId max_doc);

  uint32_t doc_freq() const { return doc_freq_; }
  FreqMode freq_mode() const { return freq_mode_; }
  // The current block; slots past its length hold TERMINATED.
  const uint32_t* docs() const { return docs_.data(); }
  const uint32_t* freqs() const { return freqs_.data(); }
  size_t block_len() const { return doc_len_; }
  // Whether frequencies were read for the current block, rather than taken
  // as 1: a short term written without frequencies (a JSON number in a
  // field with frequencies, say) has none, whatever the field records.
  bool block_has_freqs() const { return freq_len_ > 0; }
  DocId last_doc_in_block() const { return skip_.last_doc_in_block(); }
  uint32_t block_tf_sum() const { return skip_.block_info().tf_sum; }
  uint64_t position_offset() const { return skip_.position_offset(); }

  [[nodiscard]] IoResult<void> load_block();
  // To the next block, decoded.
  [[nodiscard]] IoResult<void> advance();
  // Moves to the block holding the first document >= target and returns its
  // index there (the number of the block's documents below the target).
  [[nodiscard]] IoResult<size_t> seek(DocId target);
  // As seek, for a caller standing at index `from` of the decoded block:
  // when the block does not change and its document there is below the
  // target, the search moves forward from `from` (a short linear step,
  // then galloping) instead of searching the whole block.
  [[nodiscard]] IoResult<size_t> seek_from(DocId target, size_t from);
  // Whether the decoded block holds the first document >= target, so that
  // a seek there needs neither a skip entry nor a decoding.
  bool holds(DocId target) const { return loaded_ && target <= skip_.last_doc_in_block(); }
  // The slot of the first document >= target, searched forward from slot
  // `from`. REQUIRES: holds(target) and docs()[from] < target.
  size_t search_forward(DocId target, size_t from) const;
  // Moves the skip reader to the block that would hold target without
  // decoding it; the next seek or load_block decodes it.
  [[nodiscard]] IoResult<void> shallow_seek(DocId target);
  // A bound on the scores of the current block's documents; cached per
  // block, except for a tail not decoded yet, bounded by the weight.
  Score block_max_score(const fieldnorm::FieldNormReader& fieldnorms, const fieldnorm::Bm25Weight& weight);

 private:
  BlockSegmentPostings(uint32_t doc_freq, SharedBytes data, SkipReader skip, FreqMode mode, DocId max_doc)
      : doc_freq_(doc_freq), data_(std::move(data)), skip_(std::move(skip)), freq_mode_(mode), max_doc_(max_doc) {}
  IoResult<void> load_packed();
  IoResult<void> load_tail();
  IoResult<void> check_docs(size_t n) const;
  size_t search_block(DocId target) const;

  std::optional<Score> block_max_score_;
  alignas(16) BlockValues docs_;
  alignas(16) BlockValues freqs_;
  size_t doc_len_ = 0;
  size_t freq_len_ = 0;
  uint32_t doc_freq_ = 0;
  SharedBytes data_;
  SkipReader skip_;
  FreqMode freq_mode_;
  DocId max_doc_;
  bool loaded_ = false;
};

class SegmentPostings {
 public:
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions)
      : block_(std::move(block)), positions_(std::move(positions)) {}

  DocId doc() const { return block_.docs()[cur_]; }
  uint32_t term_freq() const { return block_.freqs()[cur_]; }
  uint32_t doc_freq() const { return block_.doc_freq(); }
  // The next document, TERMINATED past the last.
  [[nodiscard]] IoResult<DocId> advance();
  // The first document >= target (TERMINATED when none).
  [[nodiscard]] IoResult<DocId> seek(DocId target);
  // The steps that stay in the decoded block, which cannot fail: false
  // when the step must leave it (then advance or seek).
  bool advance_in_block() {
    if (cur_ == kBlockLen - 1) return false;
    ++cur_;
    return true;
  }
  bool seek_in_block(DocId target) {
    if (!block_.holds(target) || doc() >= target) return false;
    cur_ = block_.search_forward(target, cur_);
    return true;
  }
  // The current document's positions, offset + deltas added up; nothing
  // without positions.
  [[nodiscard]] IoResult<void> append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out);
  // Documents from the current one to the end that `alive` holds.
  [[nodiscard]] IoResult<uint32_t> doc_freq_given_deletes(const ReadOnlyBitSet& alive) const;

  BlockSegmentPostings& block_postings() { return block_; }
  // The current document's slot in the decoded block.
  size_t cursor() const { return cur_; }

 private:
  BlockSegmentPostings block_;
  size_t cur_ = 0;
  std::optional<PositionReader> positions_;
};

// Near targets (the common step of an intersection or of WAND) are found in
// a few compares; far ones by doubling steps, then a binary search of the
// last step.
inline size_t BlockSegmentPostings::search_forward(DocId target, size_t from) const {
  const uint32_t* d = docs_.data();
  constexpr size_t kLast = kBlockLen - 1;
  constexpr size_t kLinear = 4;
  size_t lo = from;  // d[lo] < target
  for (size_t k = 0; k < kLinear && lo < kLast; ++k) {
    if (d[lo + 1] >= target) return lo + 1;
    ++lo;
  }
  size_t step = kLinear;
  size_t hi = std::min(lo + step, kLast);
  while (d[hi] < target && hi < kLast) {
    lo = hi;
    step *= 2;
    hi = std::min(lo + step, kLast);
  }
  // d[lo] < target <= d[hi]: the first slot >= target lies in (lo, hi].
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (d[mid] < target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

}  // namespace zelkor::quarlen::postings
