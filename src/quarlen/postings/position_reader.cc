/*
 * Decodes a position list laid out as a VInt block count, one width byte per block, the packed
 * blocks and a tail of VInts. open checks the header and works out where each block starts; read
 * then splits a range at block borders and has load decode one block at a time. The decoded block
 * is kept for the next read, so reading changes the object and threads cannot share one without
 * locking.
 */
#include "quarlen/postings/position_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarlen/common/vint.h"

namespace zelkor::quarlen::postings {

IoResult<PositionReader> PositionReader::open(SharedBytes bytes) {
  PositionReader r(std::move(bytes));
  std::span<const uint8_t> in = r.bytes_.as_span();
  const uint64_t m = ZK_TRY(VInt::deserialize(in)).val;
  // Each block needs a width byte, so a larger count is refused before it sizes a vector.
  if (m > in.size()) return io_fail(IoErrorKind::InvalidData, fmt::format("{} position blocks in {} bytes", m, in.size()));
  r.widths_.assign(in.begin(), in.begin() + static_cast<ptrdiff_t>(m));
  // `in` has moved past the count, so this is the count's length plus the m width bytes. With a
  // 1-byte count and widths 4 and 0, the blocks start at 3 and 67, and the tail at 67.
  uint64_t at = r.bytes_.len() - in.size() + m;
  r.block_starts_.reserve(m + 1);
  for (uint8_t w : r.widths_) {
    if (w > kMaxWidth) return io_fail(IoErrorKind::InvalidData, fmt::format("position bit width {} above 32", w));
    r.block_starts_.push_back(at);
    at += packed_len(w);
  }
  if (at > r.bytes_.len()) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("position blocks end at {}, past {} bytes", at, r.bytes_.len()));
  }
  // Added even when there are no blocks, so back() is always the start of the tail.
  r.block_starts_.push_back(at);
  return r;
}

bool PositionReader::can_hold(uint64_t index, uint64_t k) const {
  // Each tail value takes at least one byte; the tail holds at most one block.
  const uint64_t tail_bytes = bytes_.len() - block_starts_.back();
  const uint64_t total = kBlockLen * widths_.size() + std::min<uint64_t>(tail_bytes, kBlockLen);
  // Comparing k with the remainder avoids index + k, which could overflow.
  return index <= total && k <= total - index;
}

IoResult<void> PositionReader::load(uint64_t block) {
  if (loaded_ == block) return {};
  // Cleared before decoding, so a failure halfway does not leave a half-filled buffer marked as
  // loaded.
  loaded_.reset();
  if (block < widths_.size()) {
    block_codec().unpack(bytes_.data() + block_starts_[block], widths_[block], values_.data());
    values_len_ = kBlockLen;
  } else if (block == widths_.size()) {
    std::span<const uint8_t> in = bytes_.as_span().subspan(block_starts_.back());
    values_len_ = 0;
    while (!in.empty() && values_len_ < kBlockLen) {
      const uint64_t v = ZK_TRY(VInt::deserialize(in)).val;
      if (v > UINT32_MAX) return io_fail(IoErrorKind::InvalidData, std::string(kInvalidVInt32));
      values_[values_len_++] = static_cast<uint32_t>(v);
    }
  } else {
    // Past the tail there are no values, and read turns that into its error.
    values_len_ = 0;
  }
  loaded_ = block;
  return {};
}

IoResult<void> PositionReader::read(uint64_t index, std::span<uint32_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = index + done;
    ZK_TRY(load(at / kBlockLen));
    const size_t from = at % kBlockLen;
    if (from >= values_len_) {
      return io_fail(IoErrorKind::InvalidData, fmt::format("position {} past the term's positions", at));
    }
    // Takes what this block can still give. 20 values from index 120 come as 8 from block 0 and 12
    // from block 1.
    const size_t n = std::min(out.size() - done, values_len_ - from);
    std::copy_n(values_.begin() + from, n, out.begin() + done);
    done += n;
  }
  return {};
}

}  // namespace zelkor::quarlen::postings
