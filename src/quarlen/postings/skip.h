#pragma once
// Skip entries: one per full 128-document block of a term, all integers
// little-endian.
//
//   0..4  u32 last document of the block                         always
//   4     doc bit width in bits 0..4; bit 6 set: strict deltas   always
//         (and frequencies stored minus one)
//   5     frequency bit width                            term has frequencies
//   6..10 u32 sum of the block's frequencies             ... and positions
//   next  u8 block-max fieldnorm id                      term has frequencies
//   next  u8 block-max frequency, 255 for 255 or more    term has frequencies
//
// So 5, 8 or 12 bytes. The block-max pair dominates every document of the
// block: the smallest fieldnorm id and the largest frequency, so its score
// bounds theirs under any average length and idf.

#include <cstdint>
#include <vector>

#include "quarlen/common/doc_set.h"

namespace zelkor::quarlen::postings {

inline constexpr uint8_t kStrictDeltaFlag = 0x40;

struct SkipEntry {
  DocId last_doc = 0;
  uint8_t doc_num_bits = 0;
  uint8_t tf_num_bits = 0;
  uint32_t tf_sum = 0;
  uint8_t block_max_fieldnorm_id = 0;
  uint8_t block_max_tf = 0;
};

// Appends the entry's bytes: frequency fields when `has_freqs`, the sum
// only when `has_positions` too.
void write_skip_entry(const SkipEntry& e, bool has_freqs, bool has_positions, std::vector<uint8_t>& out);

}  // namespace zelkor::quarlen::postings
