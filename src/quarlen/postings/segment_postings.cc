#include "quarlen/postings/segment_postings.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quarlen/common/vint.h"
#include "quarlen/fieldnorm/fieldnorm.h"

namespace zelkor::quarlen::postings {
namespace {

constexpr DocId kMaxStrictPrev = DocId{1} << 31;

std::unexpected<IoError> invalid(std::string text) { return io_fail(IoErrorKind::InvalidData, std::move(text)); }

IoResult<uint32_t> vint_u32(std::span<const uint8_t>& in) {
  const VInt v = ZK_TRY(VInt::deserialize(in));
  if (v.val > UINT32_MAX) return invalid(std::string(kInvalidVInt32));
  return static_cast<uint32_t>(v.val);
}

// A VInt of at most five bytes and 32 bits at p[*at..end), the common case
// of a tail, without the general decoder; moves *at past it. False (and
// *at unmoved) for anything else, which the general decoder then reads or
// refuses.
inline bool short_vint_u32(const uint8_t* p, size_t end, size_t* at, uint32_t* out) {
  uint32_t v = 0;
  size_t i = *at;
  for (unsigned shift = 0; shift < 35; shift += 7) {
    if (i == end) return false;
    const uint32_t b = p[i++];
    if (shift == 28 && (b & 0x7F) > 0x0F) return false;
    v |= (b & 0x7F) << shift;
    if (b & 0x80) {
      *at = i;
      *out = v;
      return true;
    }
  }
  return false;
}

// Whether d[0..n) increase strictly, without a branch per value.
bool increasing(const uint32_t* d, size_t n) {
#if defined(__SSE2__)
  if (n == kBlockLen) {
    // Pairs (i, i+1) four at a time; the last load overlaps the one before
    // so as not to read past the block. Unsigned order via the sign flip.
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    __m128i up = _mm_set1_epi32(-1);
    auto pairs = [&](size_t i) {
      const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)), flip);
      const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1)), flip);
      up = _mm_and_si128(up, _mm_cmpgt_epi32(b, a));
    };
    for (size_t i = 0; i + 4 < kBlockLen; i += 4) pairs(i);
    pairs(kBlockLen - 5);
    return _mm_movemask_epi8(up) == 0xffff;
  }
#endif
  uint32_t faults = 0;
  for (size_t i = 1; i < n; ++i) faults |= d[i] <= d[i - 1] ? 1u : 0u;
  return faults == 0;
}

}  // namespace

IoResult<BlockSegmentPostings> BlockSegmentPostings::open(uint32_t doc_freq, SharedBytes data,
                                                          IndexRecordOption field_option,
                                                          IndexRecordOption requested, DocId max_doc) {
  IndexRecordOption skip_option = field_option;
  SharedBytes skip_data;
  if (doc_freq >= kBlockLen) {
    std::span<const uint8_t> in = data.as_span();
    const uint64_t skip_len = ZK_TRY(VInt::deserialize(in)).val;
    const size_t header = data.len() - in.size();
    if (skip_len > in.size()) return invalid(fmt::format("skip length {} past the term's {} bytes", skip_len, in.size()));
    skip_data = ZK_TRY(data.slice({header, header + static_cast<size_t>(skip_len)}));
    data = ZK_TRY(data.slice({header + static_cast<size_t>(skip_len), data.len()}));
    // Entries of a term written without frequencies are 5 bytes.
    if (skip_len < 8 * uint64_t{doc_freq / kBlockLen}) skip_option = IndexRecordOption::Basic;
  }
  SkipReader skip = ZK_TRY(SkipReader::open(std::move(skip_data), doc_freq, skip_option));
  FreqMode mode = FreqMode::Skip;
  if (skip_option == IndexRecordOption::Basic) {
    mode = FreqMode::Absent;
  } else if (requested != IndexRecordOption::Basic) {
    mode = FreqMode::Decode;
  }
  BlockSegmentPostings b(doc_freq, std::move(data), std::move(skip), mode, max_doc);
  b.docs_.fill(TERMINATED);
  b.freqs_.fill(1);
  ZK_TRY(b.load_block());
  return b;
}

IoResult<void> BlockSegmentPostings::check_docs(size_t n) const {
  // Blocks of width 0 take no bytes, so the offset cannot tell the first block.
  const bool first_block = skip_.remaining_docs() == doc_freq_;
  if (n == 0) return {};
  // A sound block passes without a branch per document: once the documents
  // increase strictly, the last one bounds them all by max_doc. Only a
  // damaged block takes the walk below, which names its first fault.
  const uint32_t* d = docs_.data();
  if (increasing(d, n) && (first_block || d[0] > skip_.last_doc_in_previous_block()) && d[n - 1] < max_doc_) return {};
  DocId prev = skip_.last_doc_in_previous_block();
  for (size_t i = 0; i < n; ++i) {
    if ((i > 0 || !first_block) && docs_[i] <= prev) {
      return invalid(fmt::format("document {} does not follow {}", docs_[i], prev));
    }
    if (docs_[i] >= max_doc_) return invalid(fmt::format("document {} at or past max_doc {}", docs_[i], max_doc_));
    prev = docs_[i];
  }
  return {};
}

IoResult<void> BlockSegmentPostings::load_packed() {
  const BlockInfo& info = skip_.block_info();
  const uint64_t at = skip_.byte_offset();
  const uint64_t doc_bytes = packed_len(info.doc_num_bits);
  const uint64_t tf_bytes = freq_mode_ == FreqMode::Absent ? 0 : packed_len(info.tf_num_bits);
  if (at > data_.len() || doc_bytes + tf_bytes > data_.len() - at) {
    return invalid(fmt::format("block at {} past the term's {} bytes", at, data_.len()));
  }
  const uint8_t* p = data_.data() + at;
  const BlockCodec& codec = block_codec();
  const DocId prev = skip_.last_doc_in_previous_block();
  if (info.strict_delta) {
    codec.unpack_strict(p, info.doc_num_bits, prev == 0 ? UINT32_MAX : prev, docs_.data());
  } else {
    codec.unpack(p, info.doc_num_bits, docs_.data());
    DocId acc = prev;
    for (auto& d : docs_) d = acc += d;
  }
  doc_len_ = kBlockLen;
  // Strict deltas of at most 24 bits after a predecessor of at most 2^31
  // cannot pass 2^32 in 128 steps, so they increase and follow it by
  // construction (a block after the first follows a predecessor above 0, as
  // unpack_strict reads 0 as none): the last document alone bounds them all
  // by max_doc.
  const bool first_block = skip_.remaining_docs() == doc_freq_;
  const bool increase_by_construction =
      info.strict_delta && info.doc_num_bits <= 24 && prev <= kMaxStrictPrev && (first_block || prev > 0);
  if (!increase_by_construction || docs_[kBlockLen - 1] >= max_doc_) ZK_TRY(check_docs(kBlockLen));
  if (docs_[kBlockLen - 1] != skip_.last_doc_in_block()) {
    return invalid(fmt::format("block ends at {}, its skip entry at {}", docs_[kBlockLen - 1], skip_.last_doc_in_block()));
  }
  if (freq_mode_ == FreqMode::Decode) {
    codec.unpack(p + doc_bytes, info.tf_num_bits, freqs_.data());
    if (info.strict_delta) {
      for (auto& f : freqs_) f += 1;
    }
    freq_len_ = kBlockLen;
  }
  return {};
}

IoResult<void> BlockSegmentPostings::load_tail() {
  const uint32_t n = skip_.block_info().tail_len;
  docs_.fill(TERMINATED);
  doc_len_ = 0;
  if (n == 0) return {};
  const uint64_t at = skip_.byte_offset();
  if (at > data_.len()) return invalid(fmt::format("tail at {} past the term's {} bytes", at, data_.len()));
  const uint8_t* p = data_.data();
  const size_t end = data_.len();
  size_t pos = static_cast<size_t>(at);
  auto next = [&]() -> IoResult<uint32_t> {
    uint32_t v;
    if (short_vint_u32(p, end, &pos, &v)) return v;
    std::span<const uint8_t> in = data_.as_span().subspan(pos);
    v = ZK_TRY(vint_u32(in));
    pos = end - in.size();
    return v;
  };
  DocId doc = skip_.last_doc_in_previous_block();
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t delta = ZK_TRY(next());
    if (delta > TERMINATED) return invalid(fmt::format("document delta {} too large", delta));
    docs_[i] = doc += delta;
  }
  doc_len_ = n;
  ZK_TRY(check_docs(n));
  if (freq_mode_ == FreqMode::Decode && pos != end) {
    for (uint32_t i = 0; i < n; ++i) freqs_[i] = ZK_TRY(next());
    std::fill(freqs_.begin() + n, freqs_.end(), TERMINATED);
    freq_len_ = n;
  }
  return {};
}

IoResult<void> BlockSegmentPostings::load_block() {
  if (loaded_) return {};
  if (skip_.block_info().packed) {
    ZK_TRY(load_packed());
  } else {
    ZK_TRY(load_tail());
  }
  loaded_ = true;
  return {};
}

IoResult<void> BlockSegmentPostings::advance() {
  ZK_TRY(skip_.advance());
  loaded_ = false;
  block_max_score_.reset();
  return load_block();
}

IoResult<void> BlockSegmentPostings::shallow_seek(DocId target) {
  bool moved = false;
  while (skip_.last_doc_in_block() < target) {
    ZK_TRY(skip_.advance());
    moved = true;
  }
  if (moved) {
    loaded_ = false;
    block_max_score_.reset();
  }
  return {};
}

// Slots past a tail hold TERMINATED and a packed block ends on its skip
// entry's document, so once the skip reader stands on the block that may
// hold target, some slot of the 128 is >= target.
size_t BlockSegmentPostings::search_block(DocId target) const {
  const uint32_t* d = docs_.data();
  size_t i = d[63] < target ? 64 : 0;
  for (size_t step : {32, 16, 8, 4, 2}) i += d[i + step - 1] < target ? step : 0;
  i += d[i] < target ? 1 : 0;
  return i;
}

IoResult<size_t> BlockSegmentPostings::seek(DocId target) {
  ZK_TRY(shallow_seek(target));
  ZK_TRY(load_block());
  return search_block(target);
}

IoResult<size_t> BlockSegmentPostings::seek_from(DocId target, size_t from) {
  ZK_TRY(shallow_seek(target));
  // A block decoded by this call holds nothing of `from`.
  const bool same_block = loaded_;
  ZK_TRY(load_block());
  if (same_block && from < kBlockLen && docs_[from] < target) return search_forward(target, from);
  return search_block(target);
}

Score BlockSegmentPostings::block_max_score(const fieldnorm::FieldNormReader& fieldnorms,
                                            const fieldnorm::Bm25Weight& weight) {
  if (block_max_score_) return *block_max_score_;
  const BlockInfo& info = skip_.block_info();
  if (info.packed && freq_mode_ == FreqMode::Absent) {
    // Entries without frequencies carry no block maximum either; every
    // document counts once, and id 0 is the shortest length.
    block_max_score_ = weight.score(0, 1);
    return *block_max_score_;
  }
  if (info.packed) {
    block_max_score_ = weight.score(info.block_max_fieldnorm_id, info.block_max_tf);
    return *block_max_score_;
  }
  // A tail not decoded yet: nothing is known but the weight's own bound.
  if (!loaded_) return weight.max_score();
  Score best = 0;
  const size_t n = std::min(doc_len_, freq_mode_ == FreqMode::Decode ? freq_len_ : doc_len_);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t id = docs_[i] < fieldnorms.num_docs() ? fieldnorms.fieldnorm_id(docs_[i]) : 0;
    const Score s = weight.score(id, freqs_[i]);
    if (s > best) best = s;
  }
  block_max_score_ = best;
  return best;
}

IoResult<DocId> SegmentPostings::advance() {
  if (cur_ == kBlockLen - 1) {
    cur_ = 0;
    ZK_TRY(block_.advance());
  } else {
    ++cur_;
  }
  return doc();
}

IoResult<DocId> SegmentPostings::seek(DocId target) {
  cur_ = ZK_TRY(block_.seek_from(target, cur_));
  return doc();
}

IoResult<void> SegmentPostings::append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) {
  if (!positions_) return {};
  uint64_t index = block_.position_offset();
  for (size_t i = 0; i < cur_; ++i) index += block_.freqs()[i];
  const uint32_t tf = term_freq();
  // A damaged frequency must not size the read: refuse what the bytes cannot hold.
  if (!positions_->can_hold(index, tf)) {
    return invalid(fmt::format("{} positions at {} past the term's positions", tf, index));
  }
  const size_t from = out.size();
  out.resize(from + tf);
  ZK_TRY(positions_->read(index, std::span<uint32_t>(out.data() + from, tf)));
  uint32_t pos = offset;
  for (size_t i = from; i < out.size(); ++i) out[i] = pos += out[i];
  return {};
}

IoResult<uint32_t> SegmentPostings::doc_freq_given_deletes(const ReadOnlyBitSet& alive) const {
  SegmentPostings copy = *this;
  uint32_t n = 0;
  for (DocId d = copy.doc(); d != TERMINATED; d = ZK_TRY(copy.advance())) n += alive.contains(d) ? 1 : 0;
  return n;
}

}  // namespace zelkor::quarlen::postings
