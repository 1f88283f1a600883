/*
 * Encodes a skip entry onto the end of the caller's buffer, its length set by the two flags.
 */
#include "quarlen/postings/skip.h"

namespace zelkor::quarlen::postings {
namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void write_skip_entry(const SkipEntry& e, bool has_freqs, bool has_positions, std::vector<uint8_t>& out) {
  put_u32(out, e.last_doc);
  // Width 7 gives 0x47; the reader takes the low five bits back as the width.
  out.push_back(static_cast<uint8_t>(e.doc_num_bits | kStrictDeltaFlag));
  if (!has_freqs) return;
  out.push_back(e.tf_num_bits);
  if (has_positions) put_u32(out, e.tf_sum);
  out.push_back(e.block_max_fieldnorm_id);
  out.push_back(e.block_max_tf);
}

}  // namespace zelkor::quarlen::postings
