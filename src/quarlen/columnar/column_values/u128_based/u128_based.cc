/*
 * Writes a u128 column as bit-packed compact codes and answers lookups and range queries on the
 * packed form. The writer passes over the values twice, first to build the compact space, then to
 * encode; the code width and the space go into a footer after the codes, with the footer's length
 * last. Opening therefore works from the end of the block backwards. Value ranges are translated
 * into code ranges and compared as codes, which works because codes keep the order of values. The
 * u64 accessor exposes the codes themselves, while the IPv6 opener maps decoded values.
 */
#include "quarlen/columnar/column_values/u128_based/u128_based.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarlen/bitpacker/bit_pack_writer.h"
#include "quarlen/columnar/column_values/codec.h"
#include "quarlen/columnar/column_values/monotonic_mapping_column.h"

namespace zelkor::quarlen::columnar {

namespace {

// Bytes for the packed codes, rounded up: 5 codes of 3 bits are 15 bits, so 2 bytes. The product
// is taken in 64 bits because it can exceed 32.
uint64_t codes_len(uint32_t num_vals, uint8_t w) { return (uint64_t{num_vals} * w + 7) / 8; }

}  // namespace

IoResult<void> write_compact_space_block(const Iterable<uint128_t>& values, uint32_t num_vals, Write& out) {
  std::vector<uint128_t> distinct;
  uint64_t count = 0;
  {
    // First of two passes: `values` must yield the same sequence again below, or the encoding pass
    // may meet a value the space does not cover.
    BoxedIter<uint128_t> it = values.boxed_iter();
    while (auto v = it->next()) {
      distinct.push_back(*v);
      ++count;
    }
  }
  if (count != num_vals)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("The u128 column announces {} values and yields {}", num_vals, count));
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // An empty column gets bounds 0 and 0. Its space is the single range [0, 0] with code 1, so the
  // checks below hold and the width is 1.
  const uint128_t min = distinct.empty() ? 0 : distinct.front();
  const uint128_t max = distinct.empty() ? 0 : distinct.back();

  const CompactSpace space = get_compact_space(distinct, num_vals, kCostPerBlankInBits);
  distinct = {};
  // Only a column of more than about 1.4 billion distinct values spans this
  // many codes; its codes would not fit the 32 bits a block allows.
  if (space.code_count() > UINT32_MAX)
    return io_fail(IoErrorKind::InvalidData,
                   "The column's values need more than 2^32 - 1 compact codes; a u128 block holds 32-bit codes");
  const uint32_t largest = space.largest_code();
  // Everything above max is blank, so max must carry the last code. The width is computed from
  // that code and would be wrong for any larger one.
  const auto max_code = space.to_compact_code(max);
  if (!max_code || *max_code != largest) return io_fail(IoErrorKind::InvalidData, std::string(kCouldNotConvertMaxValue));
  // The bit length of the largest code: 5 needs 3 bits. `largest` is at least 1 here, as
  // __builtin_clz requires, because max was found in a range and codes start at 1.
  const auto w = static_cast<uint8_t>(32 - __builtin_clz(largest));

  std::vector<uint8_t> header;
  VInt{num_vals}.serialize_into_vec(header);
  header.push_back(kCompactSpaceCodecCode);
  ZK_CHECK(out.write_all(header));
  {
    ChunkedSink sink(out);
    bitpacker::BitPackWriter writer;
    BoxedIter<uint128_t> it = values.boxed_iter();
    while (auto v = it->next()) {
      const auto code = space.to_compact_code(*v);
      if (!code) return io_fail(IoErrorKind::InvalidData, std::string(kCouldNotConvertValue));
      ZK_CHECK(writer.write(*code, w, sink));
    }
    // The bit writer's last partial word has to reach the sink before the sink is drained to
    // `out`.
    ZK_CHECK(writer.flush(sink));
    ZK_CHECK(sink.drain());
  }

  BytesWriter footer;
  const uint8_t flags[8] = {};
  ZK_CHECK(footer.write_all(flags));
  ZK_CHECK(VIntU128{min}.serialize(footer));
  ZK_CHECK(VIntU128{max}.serialize(footer));
  ZK_CHECK(VIntU128{num_vals}.serialize(footer));
  ZK_CHECK(footer.write_all(std::span<const uint8_t>(&w, 1)));
  ZK_CHECK(space.serialize(footer));
  std::vector<uint8_t> tail = std::move(footer).take();
  // Taken before the loop appends to `tail`, so the stored length excludes its own four bytes.
  // They go out low byte first: 300 becomes 44, 1, 0, 0.
  const auto len = static_cast<uint32_t>(tail.size());
  for (int i = 0; i < 4; ++i) tail.push_back(static_cast<uint8_t>(len >> (8 * i)));
  return out.write_all(tail);
}

IoResult<CompactSpaceDecompressor> CompactSpaceDecompressor::open(SharedBytes bytes) {
  const std::span<const uint8_t> all = bytes.as_span();
  if (all.size() < 4) return unexpected_eof();
  common::ByteReader len_reader(all.last(4));
  const uint32_t footer_len = *len_reader.u32_le();
  // Checked before the subtraction that gives footer_start, which would otherwise wrap below zero.
  if (footer_len > all.size() - 4)
    return io_fail(IoErrorKind::InvalidData, fmt::format("The u128 block's footer claims {} bytes, {} lie before it",
                                                         footer_len, all.size() - 4));
  if (footer_len < 8) return unexpected_eof();
  const size_t footer_start = all.size() - 4 - footer_len;
  common::ByteReader in(all.subspan(footer_start, footer_len));
  if (!in.bytes(8)) return unexpected_eof();  // flags, always 0
  const uint128_t min_value = ZK_TRY(VIntU128::deserialize(in)).val;
  const uint128_t max_value = ZK_TRY(VIntU128::deserialize(in)).val;
  const auto num_vals = static_cast<uint32_t>(ZK_TRY(VIntU128::deserialize(in)).val);
  const std::optional<uint8_t> w = in.u8();
  if (!w) return unexpected_eof();
  if (*w == 0 || *w > 32)
    return io_fail(IoErrorKind::InvalidData, fmt::format("The u128 block's code width is {}, not 1 to 32", *w));
  CompactSpace space = ZK_TRY(CompactSpace::deserialize(in));
  const auto unpacker = ZK_TRY(bitpacker::BitUnpacker::create(*w));
  // Whatever precedes the footer is code data. It may be longer than needed but not shorter, so
  // that rows below num_vals can be read from it.
  const uint64_t need = codes_len(num_vals, *w);
  if (need > footer_start)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("The u128 block holds {} code bytes, its {} values of {} bits need {}", footer_start,
                               num_vals, *w, need));
  return CompactSpaceDecompressor(std::move(bytes), footer_start, unpacker, min_value, max_value, std::move(space),
                                  num_vals);
}

BoxedIter<uint32_t> CompactSpaceDecompressor::iter_compact() const {
  // The iterator calls back through `this`, so the decompressor must outlive it.
  return provided::iter<uint32_t>([this](uint32_t r) { return get_code(r); }, num_vals_);
}

void CompactSpaceDecompressor::filter_codes(uint32_t low, uint32_t high, RowRange rows,
                                            std::vector<uint32_t>& hits) const {
  // Rows past the column's end are cut off rather than refused.
  const uint32_t end = std::min(rows.end, num_vals_);
  if (low > high || rows.start >= end) {
    hits.clear();
    return;
  }
  // open checked that the codes hold every row below num_vals.
  if (!unpacker_.get_ids_for_value_range(low, high, rows.start, end, codes(), hits)) hits.clear();
}

// Turns value bounds into code bounds, moving a bound that falls in a gap inward to the nearest
// covered code. With [5, 7] as codes 1 to 3 and [100, 101] as codes 4 and 5, the query [6, 50]
// becomes codes 2 to 3, [50, 100] becomes 4 to 4, and [10, 90] matches nothing.
void CompactSpaceDecompressor::get_row_ids_for_value_range(const ValueRange<uint128_t>& range, RowRange rows,
                                                           std::vector<uint32_t>& hits) const {
  hits.clear();
  if (range.end < range.start) return;
  const auto ranges = space_.ranges();
  const auto start = space_.to_compact_code(range.start);
  const auto end = space_.to_compact_code(range.end);
  // Both bounds in the same gap: no value lies between them.
  if (!start && !end && start.error() == end.error()) return;
  uint32_t low, high;
  if (start) {
    low = *start;
  } else {
    // The lower bound lies above the last range, so there is no next range to index.
    if (start.error() >= ranges.size()) return;
    low = ranges[start.error()].first_code;
  }
  if (end) {
    high = *end;
  } else {
    // The upper bound lies below the first range, so there is no previous range to index.
    if (end.error() == 0) return;
    high = ranges[end.error() - 1].last_code();
  }
  filter_codes(low, high, rows, hits);
}

void CompactSpaceDecompressor::get_row_ids_for_code_range(uint64_t start_code, uint64_t end_code, RowRange rows,
                                                          std::vector<uint32_t>& hits) const {
  hits.clear();
  const uint32_t largest = space_.largest_code();
  // Code 0 is never assigned, so the lower bound starts at 1. Clamping happens in 64 bits, before
  // the casts, so an end code of 2^32 or more means "up to the largest" instead of being
  // truncated.
  const uint64_t low = std::max<uint64_t>(start_code, 1);
  const uint64_t high = std::min<uint64_t>(end_code, largest);
  if (low > high) return;
  filter_codes(static_cast<uint32_t>(low), static_cast<uint32_t>(high), rows, hits);
}

uint64_t CompactSpaceU64Accessor::min_value() const {
  // If the footer's minimum falls outside the covered ranges, the lowest assigned code stands in
  // for it; max_value likewise falls back to the largest code.
  return inner_.compact_space().to_compact_code(inner_.min_value()).value_or(1);
}

uint64_t CompactSpaceU64Accessor::max_value() const {
  const CompactSpace& space = inner_.compact_space();
  return space.to_compact_code(inner_.max_value()).value_or(space.largest_code());
}

BoxedIter<uint64_t> CompactSpaceU64Accessor::iter() const {
  return provided::iter<uint64_t>([this](uint32_t r) { return uint64_t{inner_.get_code(r)}; }, num_vals());
}

IoResult<CompactSpaceDecompressor> open_compact_space_block(SharedBytes bytes) {
  ZK_CHECK(VInt::deserialize(bytes));  // the count: the footer's is used
  if (bytes.len() == 0) return unexpected_eof();
  const uint8_t code = bytes[0];
  if (code != kCompactSpaceCodecCode)
    return io_fail(IoErrorKind::InvalidData, fmt::format("Unknown code `{}.`", code));
  // Steps over the codec byte, so that open sees the packed codes at offset 0.
  ZK_CHECK(bytes.advance(1));
  return CompactSpaceDecompressor::open(std::move(bytes));
}

IoResult<SharedColumnValues<uint64_t>> open_u128_as_compact_u64(SharedBytes bytes) {
  CompactSpaceDecompressor reader = ZK_TRY(open_compact_space_block(std::move(bytes)));
  // No decoding takes place here: callers see compact codes as u64 values, and need the compact
  // space to get back to u128.
  return std::make_shared<const CompactSpaceU64Accessor>(std::move(reader));
}

IoResult<SharedColumnValues<Ipv6Addr>> open_u128_as_ipv6(SharedBytes bytes) {
  CompactSpaceDecompressor reader = ZK_TRY(open_compact_space_block(std::move(bytes)));
  return make_mapping_column<FromInternal<Ipv6Addr>>(std::move(reader));
}

}  // namespace zelkor::quarlen::columnar
