/*
 * Turns sorted keys into blocks, an index and a footer. Both insert overloads meet in insert_with,
 * which appends the prefix-coded key to keys_ and the range bounds to boundaries_. Once keys_
 * passes the size limit, close_block has flush_block write the block, records its address and last
 * key in metas_ and resets the per-block state. finish closes the last partial block the same way,
 * then builds the index from metas_. Offsets come from output_'s byte count, so all bytes must
 * pass through it.
 */
#include "quarlen/sstable/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "quarlen/common/debug_text.h"
#include "quarlen/sstable/key_text.h"
#include "quarlen/sstable/leb128.h"
#include "quarlen/sstable/sstable_index.h"

namespace zelkor::quarlen::sstable {
namespace {

template <class T>
std::span<const uint8_t> le_bytes(const T& v, uint8_t (&buf)[sizeof(T)]) {
  // Copied in host order, so the little-endian format needs a little-endian host.
  std::memcpy(buf, &v, sizeof(T));
  return buf;
}

template <class T>
IoResult<void> write_le(Write& out, T v) {
  uint8_t buf[sizeof(T)];
  return out.write_all(le_bytes(v, buf));
}

// A key as the refusal texts show it: decoded leniently, then quoted.
std::string lenient_debug(std::string_view key) { return debug_quoted(lossy_utf8(key)); }

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

IoResult<void> Writer::Output::write_all(std::span<const uint8_t> b) {
  // Input that does not fit drains the buffer first, which keeps the bytes in order: with 8000
  // bytes buffered, 300 more empty it and are then buffered alone. written_ also counts bytes
  // still buffered, so offsets are right without a flush.
  if (buf_.size() + b.size() > kCapacity) {
    if (!buf_.empty()) {
      ZK_CHECK(sink_->write_all(buf_));
      buf_.clear();
    }
    if (b.size() >= kCapacity) {
      ZK_CHECK(sink_->write_all(b));
      written_ += b.size();
      return {};
    }
  }
  buf_.insert(buf_.end(), b.begin(), b.end());
  written_ += b.size();
  return {};
}

IoResult<void> Writer::Output::flush() {
  if (!buf_.empty()) {
    ZK_CHECK(sink_->write_all(buf_));
    buf_.clear();
  }
  return sink_->flush();
}

IoResult<void> Writer::insert(std::string_view key) {
  if (kind_ != ValueKind::Void) return io_fail(IoErrorKind::InvalidInput, "this table's keys need a byte range");
  return insert_with(key, std::nullopt);
}

IoResult<void> Writer::insert(std::string_view key, ByteRange range) {
  if (kind_ != ValueKind::Range) return io_fail(IoErrorKind::InvalidInput, "this table's keys carry no value");
  return insert_with(key, range);
}

IoResult<void> Writer::insert_with(std::string_view key, std::optional<ByteRange> range) {
  const bool first_of_block = num_terms_ == block_first_ordinal_;
  // Checked before anything changes, so that a refused key leaves no trace.
  // The order is checked against the previous key whenever the block holds
  // one, the empty key included.
  if (first_of_block) {
    if (!metas_.empty() && !(std::string_view(metas_.back().last_key) < key)) {
      return io_fail(IoErrorKind::InvalidInput, "assertion failed: &left[..] < right");
    }
  } else if (!(std::string_view(prev_key_) < key)) {
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("Keys should be increasing. ({} > {})", lenient_debug(prev_key_), lenient_debug(key)));
  }
  if (range) {
    if (range->end < range->start) {
      return io_fail(IoErrorKind::InvalidInput, fmt::format("range {}..{} ends before it starts", range->start, range->end));
    }
    if (!boundaries_.empty() && range->start != boundaries_.back()) {
      return io_fail(IoErrorKind::InvalidInput,
                     fmt::format("ranges must be contiguous: {} follows {}", range->start, boundaries_.back()));
    }
  }

  // A finished block's last key can be cut only now, when the key it must stay below is known. The
  // final block's key stays whole.
  if (first_of_block && !metas_.empty()) shorten_last_key(metas_.back().last_key, key);
  const size_t keep =
      std::mismatch(prev_key_.begin(), prev_key_.end(), key.begin(), key.end()).first - prev_key_.begin();
  const size_t add = key.size() - keep;
  prev_key_.assign(key);
  if (keep < 16 && add < 16) {
    // "abde" after "abc" keeps 2 and adds 2: the byte is 2 + 16 * 2 = 34, then "de" follows.
    keys_.push_back(static_cast<uint8_t>(keep + 16 * add));
  } else {
    // As a short form 0x01 would mean keep 1, add 0: a prefix of the previous key, which the order
    // check refuses. So it is free to mark the long form.
    keys_.push_back(0x01);
    vint::serialize_into_vec(keep, keys_);
    vint::serialize_into_vec(add, keys_);
  }
  const auto suffix = bytes_of(key.substr(keep));
  keys_.insert(keys_.end(), suffix.begin(), suffix.end());
  if (range) {
    // n ranges need n + 1 bounds: 0..5 and 5..9 become 0, 5, 9, written as count 3, then 0, 5, 4.
    if (boundaries_.empty()) boundaries_.push_back(range->start);
    boundaries_.push_back(range->end);
  }
  ++num_terms_;
  if (keys_.size() > kBlockSizeLimit) return close_block();
  return {};
}

IoResult<void> Writer::close_block() {
  const auto written = ZK_TRY(flush_block());
  if (written) {
    metas_.push_back({prev_key_, {*written, block_first_ordinal_}});
    block_first_ordinal_ = num_terms_;
    // With no previous key, the next block's first key shares nothing and is stored whole, so each
    // block decodes alone.
    prev_key_.clear();
  }
  return {};
}

IoResult<std::optional<ByteRange>> Writer::flush_block() {
  // Even an empty key adds a length byte, so keys_ is empty only if no key came since the last
  // block.
  if (keys_.empty()) return std::nullopt;
  const uint64_t start = output_.written();
  scratch_.clear();
  if (kind_ == ValueKind::Range) {
    vint::serialize_into_vec(boundaries_.size(), scratch_);
    if (!boundaries_.empty()) {
      vint::serialize_into_vec(boundaries_[0], scratch_);
      for (size_t i = 1; i < boundaries_.size(); ++i) vint::serialize_into_vec(boundaries_[i] - boundaries_[i - 1], scratch_);
    }
    boundaries_.clear();
  }
  const size_t total = scratch_.size() + keys_.size();
  // The length field holds total + 1, counting the flag byte, and must fit a u32.
  if (total >= UINT32_MAX) return io_fail(IoErrorKind::InvalidInput, "a block of 4 GiB or more cannot be written");
  bool compressed = false;
  if (total > kCompressThreshold) {
    scratch_.insert(scratch_.end(), keys_.begin(), keys_.end());
    ZK_CHECK(zstd_compress(scratch_, compressed_));
    compressed = compressed_.size() < total;
  }
  if (compressed) {
    ZK_CHECK(write_le(output_, static_cast<uint32_t>(compressed_.size() + 1)));
    ZK_CHECK(write_le(output_, uint8_t{1}));
    ZK_CHECK(output_.write_all(compressed_));
  } else {
    ZK_CHECK(write_le(output_, static_cast<uint32_t>(total + 1)));
    ZK_CHECK(write_le(output_, uint8_t{0}));
    ZK_CHECK(output_.write_all(scratch_));
    // If compression was tried but did not pay, scratch_ already ends with the keys; only
    // otherwise is it shorter than total.
    if (scratch_.size() < total) ZK_CHECK(output_.write_all(keys_));
  }
  keys_.clear();
  scratch_.clear();
  return ByteRange{start, output_.written()};
}

IoResult<void> Writer::finish() && {
  ZK_CHECK(close_block());
  // A block's length is at least 2 (flag and one key byte), so zero cannot be mistaken for a
  // block.
  ZK_CHECK(write_le(output_, uint32_t{0}));
  const uint64_t index_offset = output_.written();
  uint64_t fst_len = 0;
  if (metas_.size() >= 2) fst_len = ZK_TRY(serialize_index(metas_, output_));
  ZK_CHECK(write_le(output_, fst_len));
  ZK_CHECK(write_le(output_, index_offset));
  ZK_CHECK(write_le(output_, num_terms_));
  ZK_CHECK(write_le(output_, kSSTableVersion));
  return output_.flush();
}

IoResult<std::vector<uint8_t>> build_void_table(const std::vector<std::string>& keys) {
  BytesWriter out;
  Writer w = Writer::void_table(out);
  for (const auto& k : keys) ZK_CHECK(w.insert(k));
  ZK_CHECK(std::move(w).finish());
  return std::move(out).take();
}

}  // namespace zelkor::quarlen::sstable
