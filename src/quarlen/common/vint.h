#pragma once
// VInt: the engine's variable-length unsigned integer. 7-bit groups, least
// significant first, one per byte in bits 0..6; bit 7 is set on the LAST
// byte only (0 is 80, 128 is 00 81) -- the opposite of the LEB128 code of the
// sorted-string tables, which must not be mixed with it.
//
//   u32: 1 to 5 bytes    u64: 1 to 10 bytes    u128: 1 to 19 bytes
//
// Readers never shift past the width: a code longer than the width allows,
// or whose last group carries bits beyond it, is refused as invalid data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen {

inline constexpr std::string_view kVIntEndOfBuffer = "Reach end of buffer while reading VInt";
inline constexpr std::string_view kVIntOverflow = "VInt does not fit in 64 bits";
inline constexpr std::string_view kInvalidVInt32 = "Corrupted data. Invalid VInt 32";

using uint128_t = unsigned __int128;

struct VInt {
  uint64_t val = 0;

  static constexpr size_t kMaxBytes = 10;

  // Encodes into the start of `buf`; returns the number of bytes used.
  size_t serialize_into(std::array<uint8_t, kMaxBytes>& buf) const;
  void serialize_into_vec(std::vector<uint8_t>& out) const;
  [[nodiscard]] IoResult<void> serialize(Write& out) const;
  // Decodes one number and advances past it; on failure nothing advances.
  static IoResult<VInt> deserialize(common::ByteReader& in);
  static IoResult<VInt> deserialize(SharedBytes& in);
  static IoResult<VInt> deserialize(std::span<const uint8_t>& in);
  // The encoded length, without encoding.
  size_t num_bytes() const { return num_bytes_of(val); }
  static size_t num_bytes_of(uint64_t v);

  bool operator==(const VInt&) const = default;
};

// The 32-bit form: 1 to 5 bytes.
size_t serialize_vint_u32(uint32_t v, std::array<uint8_t, 5>& buf);
// One number from the start of `data` and the count of bytes it used. The
// stop byte must lie among the first 5 bytes and the value within 32 bits;
// otherwise InvalidData "Corrupted data. Invalid VInt 32".
IoResult<std::pair<uint32_t, size_t>> read_vint_u32(std::span<const uint8_t> data);

struct VIntU128 {
  uint128_t val = 0;

  static constexpr size_t kMaxBytes = 19;

  // One write_all of the whole code, so a CountingWriter counts its length.
  [[nodiscard]] IoResult<void> serialize(Write& out) const;
  static IoResult<VIntU128> deserialize(common::ByteReader& in);
  static IoResult<VIntU128> deserialize(SharedBytes& in);
  size_t num_bytes() const;

  bool operator==(const VIntU128&) const = default;
};

}  // namespace zelkor::quarlen
