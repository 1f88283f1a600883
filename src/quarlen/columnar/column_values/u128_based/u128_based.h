#pragma once
// The u128 values block (IP-address columns): every value as its compact
// code (compact_space.h), bit-packed at the width of the largest code.
//
//   VInt N | u8 codec code, always 1 | ceil(N * w / 8) bytes of codes, row order |
//   footer: u64 LE flags (0) | VIntU128 min | VIntU128 max | VIntU128 N | u8 w |
//           compact space |
//   u32 LE footer length
//
// w is the bit length of the largest code, 1 to 32. A block without values
// has minimum and maximum 0 and is 21 bytes long.
//
// The readers never decode a value to scan a value range: the range becomes
// a range of codes (two binary searches over the covered ranges), and the
// packed codes are filtered in bulk.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "quarlen/bitpacker/bit_unpacker.h"
#include "quarlen/columnar/column_values/column_values.h"
#include "quarlen/columnar/column_values/monotonic_mapping.h"
#include "quarlen/columnar/column_values/u128_based/compact_space.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/writer.h"
#include "quarlen/document/value.h"

namespace zelkor::quarlen::columnar {

inline constexpr uint8_t kCompactSpaceCodecCode = 1;
inline constexpr std::string_view kCouldNotConvertMaxValue = "could not convert max value to compact space";
inline constexpr std::string_view kCouldNotConvertValue = "Could not convert value to compact_space. This is a bug.";

// Writes the block for `values` (row order, the same on every pass), which
// yield `num_vals` values. Errors of `out` come back unchanged. Values that
// need more than 2^32 - 1 codes, or a count that differs from `num_vals`,
// are refused with InvalidData and nothing is written.
[[nodiscard]] IoResult<void> write_compact_space_block(const Iterable<uint128_t>& values, uint32_t num_vals,
                                                       Write& out);

// The reader of a block: a column of u128 values.
class CompactSpaceDecompressor final : public ProvidedColumnValues<uint128_t, CompactSpaceDecompressor> {
 public:
  // `bytes` starts at the first code byte (the header read past). A footer
  // under 8 bytes is UnexpectedEof; a footer longer than the bytes before
  // it, a width of 0 or above 32, too many announced ranges and codes shorter
  // than the values need are InvalidData.
  static IoResult<CompactSpaceDecompressor> open(SharedBytes bytes);

  // A row at or above num_vals reads code 0 (nothing outside the bytes).
  uint32_t get_code(uint32_t row) const { return static_cast<uint32_t>(unpacker_.get(row, codes())); }
  uint128_t get_val(uint32_t row) const override { return space_.from_compact_code(get_code(row)); }
  uint128_t min_value() const override { return min_value_; }
  uint128_t max_value() const override { return max_value_; }
  uint32_t num_vals() const override { return num_vals_; }
  // The codes of rows 0 .. num_vals-1; borrows the reader.
  BoxedIter<uint32_t> iter_compact() const;
  // Replaces `hits` with the rows of `rows` (clipped to num_vals) whose value
  // lies in the range; end < start, or both bounds in one gap, give none.
  void get_row_ids_for_value_range(const ValueRange<uint128_t>& range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override;

  // The same scan over codes; bounds outside 1 .. the largest code are
  // clamped to the codes that exist.
  void get_row_ids_for_code_range(uint64_t start_code, uint64_t end_code, RowRange rows,
                                  std::vector<uint32_t>& hits) const;

  const CompactSpace& compact_space() const { return space_; }
  uint8_t num_bits() const { return unpacker_.num_bits(); }

 private:
  CompactSpaceDecompressor(SharedBytes data, size_t codes_len, bitpacker::BitUnpacker unpacker, uint128_t min_value,
                           uint128_t max_value, CompactSpace space, uint32_t num_vals)
      : data_(std::move(data)), codes_len_(codes_len), unpacker_(unpacker), min_value_(min_value),
        max_value_(max_value), space_(std::move(space)), num_vals_(num_vals) {}
  std::span<const uint8_t> codes() const { return data_.as_span().first(codes_len_); }
  void filter_codes(uint32_t low, uint32_t high, RowRange rows, std::vector<uint32_t>& hits) const;

  SharedBytes data_;
  size_t codes_len_;
  bitpacker::BitUnpacker unpacker_;
  uint128_t min_value_;
  uint128_t max_value_;
  CompactSpace space_;
  uint32_t num_vals_;
};

// The codes of a block as a column of u64: minimum 1, maximum the largest
// code, get_val the code of a row.
class CompactSpaceU64Accessor final : public ProvidedColumnValues<uint64_t, CompactSpaceU64Accessor> {
 public:
  explicit CompactSpaceU64Accessor(CompactSpaceDecompressor inner) : inner_(std::move(inner)) {}

  uint64_t get_val(uint32_t row) const override { return inner_.get_code(row); }
  uint64_t min_value() const override;
  uint64_t max_value() const override;
  uint32_t num_vals() const override { return inner_.num_vals(); }
  BoxedIter<uint64_t> iter() const override;
  void get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    inner_.get_row_ids_for_code_range(range.start, range.end, rows, hits);
  }

 private:
  CompactSpaceDecompressor inner_;
};

// Reads the header (VInt count, read past; the codec byte) and opens the
// rest. A code byte other than 1 is InvalidData "Unknown code `{code}.`".
IoResult<CompactSpaceDecompressor> open_compact_space_block(SharedBytes bytes);
// `bytes` starts at the header.
IoResult<SharedColumnValues<uint64_t>> open_u128_as_compact_u64(SharedBytes bytes);
// The block's values seen as IPv6 addresses; `bytes` starts at the header.
IoResult<SharedColumnValues<Ipv6Addr>> open_u128_as_ipv6(SharedBytes bytes);

}  // namespace zelkor::quarlen::columnar
