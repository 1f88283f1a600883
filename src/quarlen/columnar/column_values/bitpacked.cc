/*
 * Writes and reads a column as its statistics followed by fixed-width codes. The width is not
 * stored: writer and loader both derive it from the statistics, so the two derivations must stay
 * identical. On reading, a value range is turned into a range of codes where that is sound, which
 * lets a scan compare packed codes without rebuilding values. Listing and counting share that
 * translation and the same choice of sketch or direct scan, so a change to one belongs in the
 * other.
 */
#include "quarlen/columnar/column_values/bitpacked.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarlen/bitpacker/bit_pack_writer.h"
#include "quarlen/columnar/column_values/packed_scan.h"

namespace zelkor::quarlen::columnar {

using bitpacker::num_bits_for;

// This is the exact size serialize produces, and it needs nothing from collect.
std::optional<uint64_t> BitpackedCodecEstimator::estimate(const ColumnStats& stats) const {
  return BinarySerializable<ColumnStats>::num_bytes(stats) + packed_len(stats.num_rows, num_bits_for(stats.amplitude()));
}

IoResult<void> BitpackedCodecEstimator::serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                                                  Write& out) const {
  ZK_CHECK(BinarySerializable<ColumnStats>::serialize(stats, out));
  const uint8_t w = num_bits_for(stats.amplitude());
  const ExactDivider gcd(stats.gcd);
  ChunkedSink sink(out);
  bitpacker::BitPackWriter writer;
  while (auto v = values.next()) ZK_CHECK(writer.write(gcd.divide_exact(*v - stats.min_value), w, sink));
  // The writer's last bits must reach the sink before the sink is drained into out, or the tail of
  // the column would be missing.
  ZK_CHECK(writer.flush(sink));
  return sink.drain();
}

std::optional<std::pair<PackedLine, ValueRange<uint64_t>>> BitpackedReader::compared(
    const ValueRange<uint64_t>& range) const {
  // A code the width can hold may pass 2^64 once multiplied and added
  // (damaged statistics, or a damaged code above the amplitude): get_val
  // wraps it, so codes no longer follow values and the values themselves
  // are compared.
  const uint32_t w = unpacker_.num_bits();
  const uint64_t max_code = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
  // The largest code is tested by division because multiplying it by the gcd could itself
  // overflow.
  if ((~uint64_t{0} - stats_.min_value) / stats_.gcd < max_code) {
    return std::pair(PackedLine{data_.as_span(), unpacker_, {}, stats_.gcd, stats_.min_value}, range);
  }
  if (range.start > range.end || range.end < stats_.min_value) return std::nullopt;
  const uint64_t low = range.start < stats_.min_value ? 0 : range.start - stats_.min_value;
  const uint64_t high = range.end - stats_.min_value;
  // ceil(low / gcd) without the overflow of low + gcd - 1.
  const uint64_t low_code = low / stats_.gcd + (low % stats_.gcd != 0 ? 1 : 0);
  // Rounding the start up and the end down keeps only codes whose values lie in range. With min 10
  // and gcd 5, the range 12 to 30 gives low 2 and high 20, so codes 1 to 4, the values 15 to 30.
  const uint64_t high_code = high / stats_.gcd;
  return std::pair(PackedLine{data_.as_span(), unpacker_}, ValueRange<uint64_t>{low_code, high_code});
}

void BitpackedReader::get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                                  std::vector<uint32_t>& hits) const {
  // Cleared before the early returns, so a range without matches leaves no rows from an earlier
  // call.
  hits.clear();
  const uint32_t last = std::min(rows.end, stats_.num_rows);
  // The sketch is given values rather than codes, so it takes the caller's range untranslated.
  if (const ValueSketch* sketch = sketch_.for_scan(values(), unpacker_.num_bits(), stats_, rows.start, last)) {
    sketch->scan(values(), rows.start, last, range.start, range.end, 0, hits);
    return;
  }
  const auto c = compared(range);
  if (!c) return;
  scan_packed_line(c->first, rows.start, last, c->second.start, c->second.end, 0, hits);
}

uint32_t BitpackedReader::count_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows) const {
  const uint32_t last = std::min(rows.end, stats_.num_rows);
  if (const ValueSketch* sketch = sketch_.for_scan(values(), unpacker_.num_bits(), stats_, rows.start, last)) {
    return static_cast<uint32_t>(sketch->count(values(), rows.start, last, range.start, range.end));
  }
  const auto c = compared(range);
  if (!c) return 0;
  return static_cast<uint32_t>(count_packed_line(c->first, rows.start, last, c->second.start, c->second.end));
}

IoResult<BitpackedReader> BitpackedCodec::load(SharedBytes bytes) {
  common::ByteReader in(bytes.as_span());
  const ColumnStats stats = ZK_TRY(BinarySerializable<ColumnStats>::deserialize(in));
  const uint8_t w = num_bits_for(stats.amplitude());
  const auto unpacker = ZK_TRY(bitpacker::BitUnpacker::create(w));
  // Row 0 must start at the first byte of the data the reader keeps.
  ZK_CHECK(bytes.advance(in.position()));
  // Short data has to be refused here, since reads past the end give zeros instead of an error.
  // Three rows of 5 bits need 2 bytes; longer data is accepted.
  const uint64_t need = packed_len(stats.num_rows, w);
  if (bytes.len() < need)
    return io_fail(IoErrorKind::InvalidData, fmt::format("Bitpacked column data holds {} bytes, its {} rows of {} bits need {}",
                                                         bytes.len(), stats.num_rows, w, need));
  return BitpackedReader(std::move(bytes), stats, unpacker);
}

}  // namespace zelkor::quarlen::columnar
