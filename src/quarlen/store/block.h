#pragma once
// A doc store block. Uncompressed:
//
//   records        the documents' records back to back
//   offset table   u32 LE per document: where its record starts (first 0)
//   count          u32 LE: number of documents (>= 1)
//
// A record ends where the next starts; the last ends at the offset table.
// Stored with LZ4: u32 LE uncompressed length, then the raw LZ4 block (no
// frame, no checksum). Stored without compression: the block unchanged.

#include <cstdint>
#include <span>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/store/compressor.h"

namespace zelkor::quarlen::store {

inline constexpr std::string_view kNotCompletelyDecompressed =
    "doc store block not completely decompressed, data corruption";
inline constexpr std::string_view kWrongBlock = "Attempted to read doc from wrong block";

// Replaces `out` with the stored form of `block`. A block whose length does
// not fit the u32 length field, or that LZ4 refuses, is an I/O error.
[[nodiscard]] IoResult<void> compress_block(Compressor compressor, std::span<const uint8_t> block,
                                            std::vector<uint8_t>& out);

// The uncompressed block of a stored one. With LZ4 the stated length is
// bounded by what the compressed bytes can expand to (255 x + 24) before a
// buffer is sized; every refusal is InvalidData.
[[nodiscard]] IoResult<SharedBytes> decompress_block(Compressor compressor, const SharedBytes& stored);

// The byte range of record `pos` in an uncompressed block. A position at or
// past the block's count is InternalError "Attempted to read doc from wrong
// block"; a block under 4 bytes, an offset table that does not fit, or
// offsets that decrease or pass the table are IoError(InvalidData).
[[nodiscard]] Result<ByteRange> block_read_index(std::span<const uint8_t> block, uint32_t pos);

}  // namespace zelkor::quarlen::store
