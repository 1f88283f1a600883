/*
 * Packs term infos into blocks and reads single ones back by ordinal. The writer gathers infos in
 * pending_ and turns each full block into a fixed-size header plus bit-packed differences from the
 * block's first term, held in memory until serialize writes counts, headers and data in that
 * order. On the read side, open checks the area sizes against the bytes present, and get finds the
 * header by arithmetic and decodes one term without unpacking its neighbours.
 */
#include "quarlen/termdict/term_info_store.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "quarlen/bitpacker/bit_pack_writer.h"

namespace zelkor::quarlen::termdict {
namespace {

// A width of a value; the reader supports any width at any bit only up to
// 56, so above that the field takes a whole 64 bits.
uint8_t width_of(uint64_t v) {
  // Zero has width 0 and so takes no bits in the data area; 255 gives 8, and 2^56 gives 57, which
  // is raised to 64.
  const int w = 64 - std::countl_zero(v);
  return static_cast<uint8_t>(w > 56 ? 64 : w);
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// Only the first term of a block stores a length, in a u32 header field, so a longer range would
// lose its high bits there.
uint32_t checked_len(const TermInfo::Range& r) {
  if (r.len() > UINT32_MAX) {
    std::fputs("a term's postings or positions must stay below 4 GiB\n", stderr);
    std::abort();
  }
  return static_cast<uint32_t>(r.len());
}

std::unexpected<QuarlenError> corrupt(std::string what) {
  return std::unexpected(QuarlenError::data_corruption(std::move(what)));
}

}  // namespace

void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  pending_.push_back(info);
  ++num_terms_;
  if (pending_.size() == kBlockLen) flush_block();
}

void TermInfoStoreWriter::flush_block() {
  if (pending_.empty()) return;
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  // With ranges in ascending order, the last end is at least as large as any start in the block,
  // so its width fits every difference. For starts 100, 130, 170 and a last end of 200, the
  // differences are 30 and 70 and the end is 100, so 7 bits serve all three.
  const uint64_t postings_end = last.postings_range.end - ref.postings_range.start;
  const uint64_t positions_end = last.positions_range.end - ref.positions_range.start;
  uint32_t max_doc_freq = 0;
  // Starts at 1 because the first term's doc_freq goes into the header in full and needs no packed
  // width.
  for (size_t i = 1; i < pending_.size(); ++i) max_doc_freq = std::max(max_doc_freq, pending_[i].doc_freq);
  const uint8_t d = width_of(max_doc_freq);
  const uint8_t p = width_of(postings_end);
  const uint8_t q = width_of(positions_end);

  // Must be taken before this block's bits are appended: the current size of data_ is where they
  // will begin.
  put_u64(headers_, data_.size());
  put_u32(headers_, ref.doc_freq);
  put_u64(headers_, ref.postings_range.start);
  put_u32(headers_, checked_len(ref.postings_range));
  put_u64(headers_, ref.positions_range.start);
  put_u32(headers_, checked_len(ref.positions_range));
  headers_.push_back(d);
  headers_.push_back(p);
  headers_.push_back(q);

  // Writing to a vector cannot fail.
  bitpacker::VectorSink sink{data_};
  // A fresh bit writer per block, closed at its end, makes each block begin on a whole byte, which
  // the byte offset in the header relies on.
  bitpacker::BitPackWriter bits;
  for (size_t i = 1; i < pending_.size(); ++i) {
    (void)bits.write(pending_[i].postings_range.start - ref.postings_range.start, p, sink);
    (void)bits.write(pending_[i].positions_range.start - ref.positions_range.start, q, sink);
    (void)bits.write(pending_[i].doc_freq, d, sink);
  }
  (void)bits.write(postings_end, p, sink);
  (void)bits.write(positions_end, q, sink);
  (void)bits.close(sink);
  pending_.clear();
}

IoResult<uint64_t> TermInfoStoreWriter::serialize(Write& out) {
  // The last block is usually partial and still sits in pending_; without this its terms would be
  // counted but have neither header nor data.
  flush_block();
  std::vector<uint8_t> counts;
  put_u64(counts, headers_.size());
  put_u64(counts, num_terms_);
  ZK_CHECK(out.write_all(counts));
  ZK_CHECK(out.write_all(headers_));
  ZK_CHECK(out.write_all(data_));
  return counts.size() + headers_.size() + data_.size();
}

Result<TermInfoStore> TermInfoStore::open(SharedBytes bytes) {
  if (bytes.len() < 16) {
    return corrupt(fmt::format("term info store of {} bytes, below its 16-byte header", bytes.len()));
  }
  const uint64_t headers_len = get_le(bytes.data(), 8);
  const uint64_t num_terms = get_le(bytes.data() + 8, 8);
  // Rounds up without adding to num_terms, which could wrap for a damaged count: 300 terms give 1
  // full block plus 1 for the remainder.
  const uint64_t num_blocks = num_terms / kBlockLen + (num_terms % kBlockLen != 0 ? 1 : 0);
  const uint64_t room = bytes.len() - 16;
  // The division bounds num_blocks first, so the product in the last comparison cannot overflow.
  if (headers_len > room || num_blocks > room / kBlockHeaderLen || headers_len != num_blocks * kBlockHeaderLen) {
    return corrupt(fmt::format("term info store: {} terms need {} header bytes, found {} in {} bytes", num_terms,
                               num_blocks * kBlockHeaderLen, headers_len, bytes.len()));
  }
  auto headers = bytes.slice({16, 16 + headers_len});
  auto data = bytes.slice({16 + headers_len, bytes.len()});
  if (!headers || !data) return std::unexpected(QuarlenError(headers ? data.error() : headers.error()));
  return TermInfoStore(std::move(*headers), std::move(*data), num_terms);
}

Result<TermInfo> TermInfoStore::get(uint64_t ord) const {
  if (ord >= num_terms_) {
    return std::unexpected(QuarlenError::invalid_argument(
        fmt::format("term ordinal {} is out of range: the store holds {} terms", ord, num_terms_)));
  }
  // Ordinal 300 is entry 44 of block 1, whose header starts 39 bytes into the headers area.
  const uint64_t block = ord / kBlockLen;
  const size_t inner = ord % kBlockLen;
  const uint8_t* h = headers_.data() + block * kBlockHeaderLen;
  const uint64_t offset = get_le(h, 8);
  TermInfo first;
  first.doc_freq = static_cast<uint32_t>(get_le(h + 8, 4));
  first.postings_range.start = get_le(h + 12, 8);
  const uint64_t postings_len = get_le(h + 20, 4);
  first.positions_range.start = get_le(h + 24, 8);
  const uint64_t positions_len = get_le(h + 32, 4);
  const uint8_t d = h[36], p = h[37], q = h[38];
  // An unsigned sum that wrapped is smaller than its start, which is how damaged values passing
  // 2^64 are noticed.
  auto ranged = [](uint64_t start, uint64_t delta, uint64_t& out) {
    out = start + delta;
    return out >= start;
  };
  if (!ranged(first.postings_range.start, postings_len, first.postings_range.end) ||
      !ranged(first.positions_range.start, positions_len, first.positions_range.end)) {
    return corrupt(fmt::format("term info block {}: ranges pass 2^64", block));
  }
  // The first term is complete in the header, so ordinals such as 0 and 256 never touch the data
  // area or the widths.
  if (inner == 0) return first;
  // doc_freq is a u32, hence the limit of 32 for d; the limit of 64 on the others keeps the masks
  // and shifts in field within range.
  if (d > 32 || p > 64 || q > 64 || offset > data_.len()) {
    return corrupt(fmt::format("term info block {}: widths {}, {}, {} or offset {} out of bounds ({} data bytes)",
                                 block, d, p, q, offset, data_.len()));
  }
  const uint8_t* data = data_.data() + offset;
  const uint64_t avail = data_.len() - offset;
  // Any width up to 64 at any bit: up to 9 bytes, missing ones read as 0.
  auto field = [&](uint64_t bit, uint8_t width) -> uint64_t {
    if (width == 0) return 0;
    const uint64_t byte = bit / 8;
    unsigned __int128 acc = 0;
    // A 64-bit value starting at bit 7 of a byte spans 71 bits, so 9 bytes are needed and a 64-bit
    // accumulator would not hold them.
    for (uint64_t i = 0; i < 9 && byte + i < avail; ++i) acc |= static_cast<unsigned __int128>(data[byte + i]) << (8 * i);
    const uint64_t v = static_cast<uint64_t>(acc >> (bit % 8));
    return width == 64 ? v : v & ((uint64_t{1} << width) - 1);
  };
  // Each packed record is w bits long, and the first one belongs to entry 1. With p = 7, q = 0 and
  // d = 3, entry 2 begins at bit 10: its postings start fills bits 10 to 16 and its doc_freq bits
  // 17 to 19.
  const uint64_t w = uint64_t{p} + q + d;
  const uint64_t at = (inner - 1) * w;
  TermInfo info;
  info.doc_freq = static_cast<uint32_t>(field(at + p + q, d));
  // The ends are read one record further on, at at + w, where the next term's starts lie. For the
  // block's last term the writer put the two closing ends there in the same P, Q order, so no
  // special case is needed.
  const bool ok = ranged(first.postings_range.start, field(at, p), info.postings_range.start) &&
                  ranged(first.positions_range.start, field(at + p, q), info.positions_range.start) &&
                  ranged(first.postings_range.start, field(at + w, p), info.postings_range.end) &&
                  ranged(first.positions_range.start, field(at + w + p, q), info.positions_range.end);
  // Start and end are decoded independently, so damaged bits can put an end below its start, and
  // len() would then wrap to a huge value.
  if (!ok || info.postings_range.end < info.postings_range.start ||
      info.positions_range.end < info.positions_range.start) {
    return corrupt(fmt::format("term info of ordinal {}: damaged ranges", ord));
  }
  return info;
}

}  // namespace zelkor::quarlen::termdict
