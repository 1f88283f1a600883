/*
 * Converts doc store blocks between their plain and stored forms and finds single records in a
 * plain one. compress_block and decompress_block are inverses for the same Compressor, which the
 * stored bytes do not name, so the caller has to supply the right one. block_read_index works on
 * the plain form only, reading from the end: the count first, then the offset table in front of
 * it. Lengths and offsets read from the data are checked before they size a buffer or leave as a
 * range.
 */
#include "quarlen/store/block.h"

#include <lz4.h>

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace zelkor::quarlen::store {
namespace {

// The caller must have checked that 4 bytes exist at `at`. memcpy is used because offsets in a
// block need not be aligned.
uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);  // little-endian host
  return v;
}

std::unexpected<QuarlenError> corrupt_block(std::string text) {
  return std::unexpected(QuarlenError(IoError(IoErrorKind::InvalidData, std::move(text))));
}

}  // namespace

IoResult<void> compress_block(Compressor compressor, std::span<const uint8_t> block, std::vector<uint8_t>& out) {
  out.clear();
  if (block.size() > std::numeric_limits<uint32_t>::max()) {
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("doc store block of {} bytes does not fit its 32-bit length", block.size()));
  }
  if (compressor == Compressor::None) {
    out.assign(block.begin(), block.end());
    return {};
  }
  // Checked before the cast: LZ4 takes lengths as int, and its limit lies below the largest int.
  if (block.size() > LZ4_MAX_INPUT_SIZE) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("LZ4 cannot compress a block of {} bytes", block.size()));
  }
  const int src_len = static_cast<int>(block.size());
  // Sized for LZ4's worst case plus the 4-byte length, so incompressible input still fits; the
  // resize after compression cuts the unused rest.
  out.resize(4 + static_cast<size_t>(LZ4_compressBound(src_len)));
  const auto len = static_cast<uint32_t>(block.size());
  std::memcpy(out.data(), &len, 4);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data() + 4),
                                     src_len, static_cast<int>(out.size() - 4));
  if (n <= 0) return io_fail(IoErrorKind::InvalidData, "LZ4 compression failed");
  out.resize(4 + static_cast<size_t>(n));
  return {};
}

IoResult<SharedBytes> decompress_block(Compressor compressor, const SharedBytes& stored) {
  if (compressor == Compressor::None) {
    // A fresh copy, so the result does not share the storage of `stored`.
    return SharedBytes(std::vector<uint8_t>(stored.as_span().begin(), stored.as_span().end()));
  }
  if (stored.len() < 4) return io_fail(IoErrorKind::InvalidData, "");
  const uint32_t want = u32_at(stored.as_span(), 0);
  const uint64_t compressed = stored.len() - 4;
  // LZ4 expands at most about 255-fold: anything above is a lying length.
  if (want > 255 * compressed + 24 || compressed > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      want > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
    // For example, 10 compressed bytes may state at most 255 * 10 + 24 = 2574. The int limits keep
    // the casts in the LZ4 call below from changing a value.
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("doc store block states {} bytes for {} compressed bytes", want, compressed));
  }
  std::vector<uint8_t> out(want);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4),
                                    reinterpret_cast<char*>(out.data()), static_cast<int>(compressed),
                                    static_cast<int>(want));
  if (n < 0) return io_fail(IoErrorKind::InvalidData, "LZ4 block is malformed");
  // A well-formed LZ4 block may still yield fewer bytes than stated; without this check the
  // zero-filled rest of `out` would pass as data.
  if (static_cast<uint32_t>(n) < want) return io_fail(IoErrorKind::InvalidData, std::string(kNotCompletelyDecompressed));
  return SharedBytes(std::move(out));
}

Result<ByteRange> block_read_index(std::span<const uint8_t> block, uint32_t pos) {
  if (block.size() < 4) return corrupt_block(fmt::format("doc store block of {} bytes has no count", block.size()));
  const uint32_t n = u32_at(block, block.size() - 4);
  // Also refuses a count of 0, so from here n >= 1 and pos + 1 cannot wrap.
  if (pos >= n) return std::unexpected(QuarlenError::internal_error(std::string(kWrongBlock)));
  // Widened to 64 bits: with n = 2^30 a 32-bit product would wrap to 0 and pass the size check.
  const uint64_t table_len = 4 * uint64_t{n} + 4;
  if (table_len > block.size()) {
    return corrupt_block(
        fmt::format("doc store block of {} bytes cannot hold the offsets of {} documents", block.size(), n));
  }
  // Two records of 3 and 5 bytes make a 20-byte block: table_len is 12 and the table starts at 8.
  // Record 1 then runs from its offset 3 to the table, giving 3..8.
  const size_t table = block.size() - table_len;
  const size_t start = u32_at(block, table + 4 * size_t{pos});
  const size_t end = pos + 1 == n ? table : u32_at(block, table + 4 * (size_t{pos} + 1));
  if (start > end || end > table) {
    return corrupt_block(fmt::format("doc store block offsets {}..{} of document {} leave its records (0..{})", start,
                                     end, pos, table));
  }
  return ByteRange{start, end};
}

}  // namespace zelkor::quarlen::store
