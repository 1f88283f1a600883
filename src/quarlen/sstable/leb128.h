#pragma once
// The sorted-string table's own variable-length number: 7-bit groups, least
// significant first, the high bit set on every byte but the LAST (0 is 00,
// 128 is 80 01). The engine's VInt marks the last byte instead; the two must
// not be mixed.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarlen/common/io_error.h"

namespace zelkor::quarlen::sstable::vint {

inline constexpr size_t kMaxBytes = 10;

void serialize_into_vec(uint64_t value, std::vector<uint8_t>& out);

// (value, bytes consumed) from the front of `in`. Reads at most 10 bytes:
// input that ends before the last byte is UnexpectedEof; an 11th byte, or a
// 10th byte carrying bits above 64, is InvalidData.
IoResult<std::pair<uint64_t, size_t>> deserialize(std::span<const uint8_t> in);

}  // namespace zelkor::quarlen::sstable::vint
