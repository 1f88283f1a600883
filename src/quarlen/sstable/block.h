#pragma once
// Blocks of a sorted-string table and their decoding.
//
// Block:  u32 L (payload length + 1) | u8 flag (1: one zstd frame) | payload
// Payload (after decompression): the values section, then the keys section.
// A length of 0 or 1 where a block should start ends the block sequence.
//
// Keys section, one entry per key: a header, then the key's last `add` bytes;
// `keep` bytes are shared with the previous key of the same block (0 for the
// first key of a block, which is stored whole).
//   short header: one byte keep + 16 * add     (keep < 16 and add < 16)
//   long header:  01, keep as LEB128, add as LEB128
// 01 itself is never a short header: it would add nothing to the key.
//
// Values section by flavour:
//   void:        nothing
//   byte ranges: LEB128 m, then (m > 0) the first boundary and m - 1
//                differences; key i has the range boundary i .. i + 1
//   block addrs: LEB128 n, LEB128 start, n pairs (length, ordinal delta)
//                (read only: the index of version-2 tables)

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"

namespace zelkor::quarlen::sstable {

// The byte range of one whole block (length field to payload end) and the
// ordinal of its first key.
struct BlockAddr {
  ByteRange byte_range;
  uint64_t first_ordinal = 0;
  bool operator==(const BlockAddr&) const = default;
};

struct BlockMeta {
  std::string last_key;
  BlockAddr block_addr;
};

enum class ValueKind : uint8_t { Void, Range, BlockAddr };

inline constexpr size_t kBlockSizeLimit = 4000;      // keys-section bytes that close a block
inline constexpr size_t kCompressThreshold = 2048;   // payloads above it are tried with zstd
inline constexpr int kZstdLevel = 3;
// Decompressed payloads beyond this are damage: the writer cuts blocks after
// 4000 bytes of keys, so only a single key of tens of MiB could come near.
inline constexpr size_t kMaxBlockContent = size_t{64} << 20;

// Compresses `in` into `out` (replaced) with zstd level 3; a context per
// thread. A zstd failure is an I/O error of kind Other with zstd's name.
IoResult<void> zstd_compress(std::span<const uint8_t> in, std::vector<uint8_t>& out);
// Decompresses one whole zstd frame into `out` (replaced), growing it with
// the bytes produced up to kMaxBlockContent (beyond: InvalidData). A frame
// that ends early or is followed by other bytes is InvalidData; zstd's own
// errors are kind Other with zstd's name.
IoResult<void> zstd_decompress(std::span<const uint8_t> in, std::vector<uint8_t>& out);

// The decoded values of the current block.
class ValueReader {
 public:
  explicit ValueReader(ValueKind kind) : kind_(kind) {}
  // Decodes a values section from the front of `in`; returns its length.
  // Counts that the remaining bytes cannot hold are InvalidData.
  IoResult<size_t> load(std::span<const uint8_t> in);
  // Values held for the block (no limit for the void flavour).
  size_t num_values() const;
  bool has_values() const { return kind_ != ValueKind::Void; }
  const ByteRange& range(size_t i) const { return ranges_[i]; }
  const BlockAddr& block_addr(size_t i) const { return addrs_[i]; }

 private:
  ValueKind kind_;
  std::vector<ByteRange> ranges_;
  std::vector<BlockAddr> addrs_;
};

// Loads blocks one after another from one byte buffer.
class BlockReader {
 public:
  explicit BlockReader(SharedBytes data) : data_(std::move(data)) {}
  // true: a block is in `buffer()`; false: no more blocks. A length field cut
  // short is UnexpectedEof "failed to read block_len", a payload (or flag
  // byte) cut short "failed to read block content". Nothing of a block is
  // kept after an error.
  IoResult<bool> read_block();
  const std::vector<uint8_t>& buffer() const { return buffer_; }
  size_t pos() const { return pos_; }
  void advance(size_t n) { pos_ += n; }
  std::span<const uint8_t> rest() const { return std::span<const uint8_t>(buffer_).subspan(pos_); }

 private:
  SharedBytes data_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
};

// Walks the keys of the blocks of a BlockReader.
class DeltaReader {
 public:
  DeltaReader(SharedBytes data, ValueKind kind) : block_(std::move(data)), values_(kind) {}
  // true: a key is current. A header whose keep exceeds the previous key of
  // the block, or whose suffix runs past the block, is InvalidData, and so
  // is a key without a value in a flavour that has values.
  IoResult<bool> advance();
  uint64_t keep() const { return keep_; }
  std::span<const uint8_t> suffix() const {
    return std::span<const uint8_t>(block_.buffer()).subspan(suffix_start_, suffix_len_);
  }
  std::string_view suffix_view() const {
    return {reinterpret_cast<const char*>(block_.buffer().data()) + suffix_start_, suffix_len_};
  }
  size_t key_index() const { return idx_; }
  const ValueReader& values() const { return values_; }
  const ByteRange& range_value() const { return values_.range(idx_); }
  const BlockAddr& block_addr_value() const { return values_.block_addr(idx_); }

 private:
  BlockReader block_;
  ValueReader values_;
  size_t keep_ = 0;
  size_t suffix_start_ = 0;
  size_t suffix_len_ = 0;
  size_t idx_ = 0;
  size_t prev_len_ = 0;  // length of the previous key of this block
  bool in_block_ = false;
};

}  // namespace zelkor::quarlen::sstable
