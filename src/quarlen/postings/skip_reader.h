#pragma once
// Walks a term's skip entries (skip.h) block by block, keeping where each
// block starts in the term's postings data, without decoding any block.

#include <cstdint>

#include "quarlen/common/doc_set.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/schema/field_type.h"

namespace zelkor::quarlen::postings {

struct BlockInfo {
  bool packed = false;
  // Packed blocks.
  uint8_t doc_num_bits = 0;
  bool strict_delta = false;
  uint8_t tf_num_bits = 0;
  uint32_t tf_sum = 0;
  uint8_t block_max_fieldnorm_id = 0;
  uint32_t block_max_tf = 0;  // a stored 255 ("255 or more") reads as UINT32_MAX
  // The tail.
  uint32_t tail_len = 0;
};

class SkipReader {
 public:
  // Over the skip section of a term of `doc_freq` documents (empty below 128
  // documents), with entries as written for `option`. Reads the first entry.
  static IoResult<SkipReader> open(SharedBytes skip_data, uint32_t doc_freq, IndexRecordOption option);

  // To the next block; the tail becomes an empty tail, which stays.
  [[nodiscard]] IoResult<void> advance();

  const BlockInfo& block_info() const { return info_; }
  // TERMINATED once the current block is the tail.
  DocId last_doc_in_block() const { return last_doc_in_block_; }
  DocId last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  // In the postings data; UINT64_MAX once past the tail.
  uint64_t byte_offset() const { return byte_offset_; }
  // Positions of the term before the current block.
  uint64_t position_offset() const { return position_offset_; }
  uint32_t remaining_docs() const { return remaining_docs_; }

 private:
  SkipReader(SharedBytes data, uint32_t doc_freq, IndexRecordOption option)
      : data_(std::move(data)), option_(option), remaining_docs_(doc_freq) {}
  IoResult<void> read_block_info();
  void enter_tail();

  SharedBytes data_;
  size_t at_ = 0;
  IndexRecordOption option_;
  DocId last_doc_in_block_ = 0;
  DocId last_doc_in_previous_block_ = 0;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  uint32_t remaining_docs_ = 0;
  BlockInfo info_;
};

}  // namespace zelkor::quarlen::postings
