/*
 * Compresses and decompresses block payloads and walks the keys and values of a sorted table.
 * DeltaReader drives the walk: it asks BlockReader for the next block, lets ValueReader decode the
 * values at the front of the buffer, then steps through the key headers that follow. Only the
 * length of the previous key is kept, so the caller rebuilds a full key from keep() and suffix().
 * Failures travel up as IoResult errors.
 */
#include "quarlen/sstable/block.h"

#include <zstd.h>

#include <cstring>
#include <memory>

#include "quarlen/sstable/leb128.h"

namespace zelkor::quarlen::sstable {
namespace {

std::unexpected<IoError> corrupt_block(std::string message) {
  return io_fail(IoErrorKind::InvalidData, std::move(message));
}

std::unexpected<IoError> zstd_error(size_t code) {
  return io_fail(IoErrorKind::Other, ZSTD_getErrorName(code));
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// One context per thread, reset before each use: a table writes and reads
// many blocks, and a context per block costs an allocation of ~1 MiB each.
IoResult<ZSTD_CCtx*> thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx;
  // A failed allocation leaves ctx null, so the next call on this thread tries again. The returned
  // pointer stays owned by the thread and must not be freed by the caller.
  if (!ctx) ctx.reset(ZSTD_createCCtx());
  if (!ctx) return io_fail(IoErrorKind::OutOfMemory, "could not allocate a zstd compression context");
  return ctx.get();
}

IoResult<ZSTD_DCtx*> thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx;
  if (!ctx) ctx.reset(ZSTD_createDCtx());
  if (!ctx) return io_fail(IoErrorKind::OutOfMemory, "could not allocate a zstd decompression context");
  return ctx.get();
}

}  // namespace

IoResult<void> zstd_compress(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  ZSTD_CCtx* ctx = ZK_TRY(thread_cctx());
  // The context is shared by all calls on this thread, so an earlier call that failed midway could
  // otherwise leave its state behind.
  size_t r = ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(r)) return zstd_error(r);
  r = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, kZstdLevel);
  if (ZSTD_isError(r)) return zstd_error(r);
  // The bound is the worst case for this input size, so the output cannot run out of room; the
  // vector is cut to the real size afterwards.
  out.resize(ZSTD_compressBound(in.size()));
  r = ZSTD_compress2(ctx, out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(r)) return zstd_error(r);
  out.resize(r);
  return {};
}

IoResult<void> zstd_decompress(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  ZSTD_DCtx* ctx = ZK_TRY(thread_dctx());
  const size_t r = ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(r)) return zstd_error(r);
  // Start near a typical block and grow with what the frame really yields:
  // the size the frame claims is not trusted.
  out.resize(std::min(kMaxBlockContent, std::max<size_t>(16384, in.size() * 4)));
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  for (;;) {
    const size_t left = ZSTD_decompressStream(ctx, &dst, &src);
    if (ZSTD_isError(left)) return zstd_error(left);
    // Zero means the frame is fully decoded and flushed. This is tested before the output space,
    // so a result that exactly fills the buffer does not make it grow.
    if (left == 0) {
      if (src.pos != src.size) return corrupt_block("bytes after the zstd frame of a block");
      out.resize(dst.pos);
      return {};
    }
    // A full output is handled before used-up input, because the decoder may still hold bytes to
    // flush after reading everything. Growth doubles, so 16384 bytes reach the 64 MiB limit in
    // twelve steps.
    if (dst.pos == dst.size) {
      if (out.size() == kMaxBlockContent) return corrupt_block("zstd block content larger than 64 MiB");
      out.resize(std::min(kMaxBlockContent, out.size() * 2));
      // The resize may have moved the storage. dst.pos is kept, so decoding goes on behind the
      // bytes already written.
      dst.dst = out.data();
      dst.size = out.size();
    } else if (src.pos == src.size) {
      return corrupt_block("zstd frame of a block ends early");
    }
  }
}

IoResult<size_t> ValueReader::load(std::span<const uint8_t> in) {
  size_t pos = 0;
  auto next = [&]() -> IoResult<uint64_t> {
    auto [v, n] = ZK_TRY(vint::deserialize(in.subspan(pos)));
    pos += n;
    return v;
  };
  switch (kind_) {
    case ValueKind::Void:
      return 0;
    case ValueKind::Range: {
      ranges_.clear();
      const uint64_t m = ZK_TRY(next());
      if (m == 0) return pos;
      // Every boundary takes at least one byte.
      if (m > in.size() - pos) return corrupt_block("range count beyond the values section");
      uint64_t boundary = ZK_TRY(next());
      // m boundaries make m - 1 ranges, and the check above bounds this reserve by the input size.
      // For m = 3 and the numbers 10, 5, 7 the ranges are 10..15 and 15..22.
      ranges_.reserve(m - 1);
      for (uint64_t i = 1; i < m; ++i) {
        const uint64_t delta = ZK_TRY(next());
        ranges_.push_back({boundary, boundary + delta});
        boundary += delta;
      }
      return pos;
    }
    case ValueKind::BlockAddr: {
      addrs_.clear();
      const uint64_t n = ZK_TRY(next());
      uint64_t start = ZK_TRY(next());
      // Every pair takes at least two bytes.
      if (n > (in.size() - pos) / 2) return corrupt_block("block address count beyond the values section");
      addrs_.reserve(n);
      // Blocks lie back to back and ordinals add up. With start 100 and pairs (50, 0), (30, 8),
      // the blocks are 100..150 from ordinal 0 and 150..180 from ordinal 8.
      uint64_t ordinal = 0;
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t len = ZK_TRY(next());
        ordinal += ZK_TRY(next());
        addrs_.push_back({{start, start + len}, ordinal});
        start += len;
      }
      return pos;
    }
  }
  return 0;
}

size_t ValueReader::num_values() const {
  switch (kind_) {
    // Lets the index check in DeltaReader::advance() pass for keys that carry no values.
    case ValueKind::Void: return SIZE_MAX;
    case ValueKind::Range: return ranges_.size();
    case ValueKind::BlockAddr: return addrs_.size();
  }
  return 0;
}

IoResult<bool> BlockReader::read_block() {
  buffer_.clear();
  pos_ = 0;
  if (data_.len() == 0) return false;
  if (data_.len() < 4) {
    // Dropping the data here and at the other early ends makes later calls return false instead of
    // reading again from a broken position.
    data_ = SharedBytes();
    return io_fail(IoErrorKind::UnexpectedEof, "failed to read block_len");
  }
  uint32_t len;
  // The length field may sit at any address, so it is copied out rather than read through a cast
  // pointer.
  std::memcpy(&len, data_.data(), 4);
  if (len < 2) {
    data_ = SharedBytes();
    return false;
  }
  // The flag byte and the payload: L bytes after the length field.
  if (data_.len() - 4 < len) {
    data_ = SharedBytes();
    return io_fail(IoErrorKind::UnexpectedEof, "failed to read block content");
  }
  const uint8_t flag = data_[4];
  // len counts the flag byte too and is at least 2 here, so the payload has at least one byte. A
  // len of 101 means 100 payload bytes and a step of 105 to the next block.
  const std::span<const uint8_t> payload(data_.data() + 5, len - 1);
  if (flag == 1) {
    if (auto r = zstd_decompress(payload, buffer_); !r) {
      buffer_.clear();
      data_ = SharedBytes();
      return std::unexpected(std::move(r).error());
    }
  } else {
    buffer_.assign(payload.begin(), payload.end());
  }
  (void)data_.advance(size_t{4} + len);
  return true;
}

IoResult<bool> DeltaReader::advance() {
  if (!in_block_ || block_.pos() == block_.buffer().size()) {
    // Cleared first, so that after an error or the end of the data the next call asks for a new
    // block instead of parsing a half-loaded one.
    in_block_ = false;
    if (!ZK_TRY(block_.read_block())) return false;
    const size_t n = ZK_TRY(values_.load(block_.rest()));
    block_.advance(n);
    idx_ = 0;
    // With no previous key, the keep check below forces the first key of a block to be stored
    // whole.
    prev_len_ = 0;
    in_block_ = true;
  } else {
    ++idx_;
  }
  std::span<const uint8_t> rest = block_.rest();
  if (rest.empty()) return false;
  size_t header_len = 1;
  uint64_t keep, add;
  if (rest[0] == 0x01) {
    auto [k, n1] = ZK_TRY(vint::deserialize(rest.subspan(1)));
    auto [a, n2] = ZK_TRY(vint::deserialize(rest.subspan(1 + n1)));
    keep = k;
    add = a;
    header_len += n1 + n2;
  } else {
    // Header 0x35 keeps 5 bytes and adds 3: after the key apple, the suffix pie gives applepie.
    keep = rest[0] & 0x0F;
    add = rest[0] >> 4;
  }
  if (keep > prev_len_) return corrupt_block("key header keeps more than the previous key of its block");
  // The header was read from rest, so the subtraction cannot wrap. Comparing this way also avoids
  // a sum that a huge add could overflow.
  if (add > rest.size() - header_len) return corrupt_block("key suffix runs past its block");
  if (idx_ >= values_.num_values()) return corrupt_block("key without a value in its block");
  keep_ = keep;
  // Kept as an offset into the block buffer; a view from suffix() is good only until advance()
  // loads another block.
  suffix_start_ = block_.pos() + header_len;
  suffix_len_ = add;
  block_.advance(header_len + add);
  prev_len_ = keep + add;
  return true;
}

}  // namespace zelkor::quarlen::sstable
