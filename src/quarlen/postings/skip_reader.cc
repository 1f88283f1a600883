/*
 * Steps through a term's skip entries, checking each one as it is read. Opening and advancing both
 * choose by the documents remaining: 128 or more means another packed block with an entry to
 * parse, fewer means the tail, which has no entry. Byte and position offsets are summed from the
 * entries passed, so a block can be located without decoding those before it.
 */
#include "quarlen/postings/skip_reader.h"

#include <fmt/format.h>

#include "quarlen/postings/block_codec.h"
#include "quarlen/postings/skip.h"

namespace zelkor::quarlen::postings {
namespace {

uint32_t u32_at(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Must match what write_skip_entry appends for the same option; a wrong length would shift the
// entries that follow.
size_t entry_len(IndexRecordOption o) {
  switch (o) {
    case IndexRecordOption::Basic: return 5;
    case IndexRecordOption::WithFreqs: return 8;
    case IndexRecordOption::WithFreqsAndPositions: return 12;
  }
  return 12;
}

}  // namespace

IoResult<SkipReader> SkipReader::open(SharedBytes skip_data, uint32_t doc_freq, IndexRecordOption option) {
  SkipReader r(std::move(skip_data), doc_freq, option);
  if (doc_freq < kBlockLen) {
    r.enter_tail();
  } else {
    ZK_TRY(r.read_block_info());
  }
  return r;
}

// TERMINATED as the last document makes a seek over the entries stop here. A term of 256 documents
// reaches this with a tail of length 0.
void SkipReader::enter_tail() {
  info_ = BlockInfo{};
  info_.tail_len = remaining_docs_;
  last_doc_in_block_ = TERMINATED;
}

IoResult<void> SkipReader::read_block_info() {
  const size_t n = entry_len(option_);
  if (data_.len() - at_ < n) {
    return io_fail(IoErrorKind::InvalidData, "skip entries end before the term's full blocks");
  }
  const uint8_t* e = data_.data() + at_;
  at_ += n;
  info_ = BlockInfo{};
  info_.packed = true;
  last_doc_in_block_ = u32_at(e);
  // Blocks end on increasing documents below TERMINATED: a seek over the
  // entries then always ends, at the latest on the tail.
  if (last_doc_in_block_ >= TERMINATED || last_doc_in_block_ <= last_doc_in_previous_block_) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("skip entry ends at document {} after document {}",
                                                         last_doc_in_block_, last_doc_in_previous_block_));
  }
  info_.doc_num_bits = e[4] & 0x1f;
  info_.strict_delta = (e[4] & kStrictDeltaFlag) != 0;
  if (option_ != IndexRecordOption::Basic) {
    info_.tf_num_bits = e[5];
    if (info_.tf_num_bits > kMaxWidth) {
      return io_fail(IoErrorKind::InvalidData, fmt::format("frequency bit width {} above 32", info_.tf_num_bits));
    }
    size_t at = 6;
    if (option_ == IndexRecordOption::WithFreqsAndPositions) {
      info_.tf_sum = u32_at(e + 6);
      at = 10;
    }
    info_.block_max_fieldnorm_id = e[at];
    info_.block_max_tf = e[at + 1] == 255 ? UINT32_MAX : e[at + 1];
  }
  return {};
}

IoResult<void> SkipReader::advance() {
  if (!info_.packed) {
    remaining_docs_ = 0;
    byte_offset_ = UINT64_MAX;
    last_doc_in_previous_block_ = TERMINATED;
    enter_tail();
    return {};
  }
  remaining_docs_ -= kBlockLen;
  // Uses the widths of the block being left, so it must run before read_block_info replaces info_.
  // Widths 5 and 2 move the offset by 80 + 32 = 112 bytes.
  byte_offset_ += packed_len(info_.doc_num_bits) + packed_len(info_.tf_num_bits);
  position_offset_ += info_.tf_sum;
  last_doc_in_previous_block_ = last_doc_in_block_;
  if (remaining_docs_ >= kBlockLen) return read_block_info();
  enter_tail();
  return {};
}

}  // namespace zelkor::quarlen::postings
