#pragma once
// The term infos of one field, by term ordinal, in blocks of 256.
//
//   u64  length of the headers area (39 per block)
//   u64  number of terms
//   headers, one per block of 256 ordinals, 39 bytes:
//     u64 offset of the block's bits in the data area
//     the block's first TermInfo: u32 doc_freq, u64 postings start,
//       u32 postings length, u64 positions start, u32 positions length
//     u8 D (doc_freq width), u8 P (postings width), u8 Q (positions width)
//   data area: per block, bit-packed LSB first, for terms i = 1..n-1:
//     postings start - first postings start (P bits),
//     positions start - first positions start (Q bits), doc_freq (D bits);
//   then the last term's postings end and positions end, relative to the
//   first's starts (P, Q bits); whole little-endian u64 words, the last k
//   bits as ceil(k/8) bytes. A width is the value's bit length, or 64 when
//   that is above 56.
//
// A term's ends are the next term's starts, so the ranges of a block's terms
// lie back to back.

#include <cstdint>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/writer.h"
#include "quarlen/termdict/term_info.h"

namespace zelkor::quarlen::termdict {

inline constexpr size_t kBlockLen = 256;
inline constexpr size_t kBlockHeaderLen = 39;

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter() { pending_.reserve(kBlockLen); }

  // Takes the next ordinal's term info; every 256 make a block.
  // REQUIRES: ranges follow one another; lengths below 2^32.
  void write_term_info(const TermInfo& info);
  // Writes the pending block, the two counts, the headers and the data;
  // returns the number of bytes written.
  [[nodiscard]] IoResult<uint64_t> serialize(Write& out);

  uint64_t num_terms() const { return num_terms_; }

 private:
  void flush_block();

  std::vector<TermInfo> pending_;
  std::vector<uint8_t> headers_;
  std::vector<uint8_t> data_;
  uint64_t num_terms_ = 0;
};

// Reads the store written above. Every check runs against the bytes
// present: a damaged store is refused with DataCorruption, never read
// outside its bytes.
class TermInfoStore {
 public:
  static Result<TermInfoStore> open(SharedBytes bytes);

  uint64_t num_terms() const { return num_terms_; }
  // The TermInfo of ordinal `ord`; ord >= num_terms() is refused.
  Result<TermInfo> get(uint64_t ord) const;

 private:
  TermInfoStore(SharedBytes headers, SharedBytes data, uint64_t num_terms)
      : headers_(std::move(headers)), data_(std::move(data)), num_terms_(num_terms) {}

  SharedBytes headers_;
  SharedBytes data_;
  uint64_t num_terms_ = 0;
};

}  // namespace zelkor::quarlen::termdict
