/*
 * Stores a column as one straight line plus fixed-width offsets above it. Values pass through the
 * estimator twice: the first pass fits the line and tracks the lowest and highest deviation,
 * `finalize` turns the lowest into the final intercept, and the second pass packs each value minus
 * the line. The loader parses the header in the order `serialize` wrote it and cuts it off, so
 * range queries run directly on the packed bytes.
 */
#include "quarlen/columnar/column_values/linear.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarlen/bitpacker/bit_pack_writer.h"
#include "quarlen/columnar/column_values/packed_scan.h"

namespace zelkor::quarlen::columnar {

using bitpacker::num_bits_for;

namespace {
// Bias that keeps wrapped differences in order: a value 5 below the line becomes 2^63 - 6 and one
// 3 above becomes 2^63 + 2, so unsigned min and max rank them correctly.
constexpr uint64_t kMidpoint = (uint64_t{1} << 63) - 1;
}

void LinearCodecEstimator::fold(uint64_t value, uint32_t x) {
  const uint64_t deviation = value + kMidpoint - line_->eval(x);
  min_deviation_ = std::min(min_deviation_, deviation);
  max_deviation_ = std::max(max_deviation_, deviation);
}

void LinearCodecEstimator::collect(uint64_t value) {
  if (line_) {
    fold(value, num_rows_);
    ++num_rows_;
    return;
  }
  first_values_.push_back(value);
  if (first_values_.size() < kFitValues) return;
  line_ = fit_line(first_values_);
  const std::vector<uint64_t> buffered = std::move(first_values_);
  first_values_ = {};
  for (uint32_t x = 0; x < buffered.size(); ++x) fold(buffered[x], x);
  // The next value is row 512, so its x continues from the buffered rows.
  num_rows_ = static_cast<uint32_t>(kFitValues);
}

void LinearCodecEstimator::finalize() {
  // Takes the bias out again: a lowest deviation of 2^63 - 6 lowers the intercept by 5. A second
  // call would shift it again.
  if (line_) line_->intercept = line_->intercept + min_deviation_ - kMidpoint;
}

std::optional<uint64_t> LinearCodecEstimator::estimate(const ColumnStats& stats) const {
  if (!line_) return std::nullopt;
  // The deviations were measured before the intercept moved, but a constant shift leaves their
  // spread unchanged.
  const uint8_t w = num_bits_for(max_deviation_ - min_deviation_);
  return BinarySerializable<ColumnStats>::num_bytes(stats) + VInt::num_bytes_of(line_->slope) +
         VInt::num_bytes_of(line_->intercept) + 1 + packed_len(stats.num_rows, w);
}

IoResult<void> LinearCodecEstimator::serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                                               Write& out) const {
  // Only a chosen estimator serializes, and only one with a line answers.
  const FittedLine line = line_.value_or(FittedLine{});
  const uint8_t w = line_ ? num_bits_for(max_deviation_ - min_deviation_) : 0;
  ZK_CHECK(BinarySerializable<ColumnStats>::serialize(stats, out));
  std::vector<uint8_t> header;
  append_line_record(line, w, header);
  ZK_CHECK(out.write_all(header));
  ChunkedSink sink(out);
  bitpacker::BitPackWriter writer;
  uint32_t x = 0;
  while (auto v = values.next()) ZK_CHECK(writer.write(*v - line.eval(x++), w, sink));
  // The flush can still write to the sink, so the drain has to come last.
  ZK_CHECK(writer.flush(sink));
  return sink.drain();
}

void LinearReader::get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                               std::vector<uint32_t>& hits) const {
  const PackedLine values{data_.as_span(), unpacker_, line_};
  const uint32_t last = std::min(rows.end, stats_.num_rows);
  if (const ValueSketch* sketch = sketch_.for_scan(values, unpacker_.num_bits(), stats_, rows.start, last)) {
    sketch->scan(values, rows.start, last, range.start, range.end, 0, hits);
    return;
  }
  scan_packed_line(values, rows.start, last, range.start, range.end, 0, hits);
}

uint32_t LinearReader::count_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows) const {
  const PackedLine values{data_.as_span(), unpacker_, line_};
  const uint32_t last = std::min(rows.end, stats_.num_rows);
  if (const ValueSketch* sketch = sketch_.for_scan(values, unpacker_.num_bits(), stats_, rows.start, last)) {
    return static_cast<uint32_t>(sketch->count(values, rows.start, last, range.start, range.end));
  }
  return static_cast<uint32_t>(count_packed_line(values, rows.start, last, range.start, range.end));
}

IoResult<LinearReader> LinearCodec::load(SharedBytes bytes) {
  common::ByteReader in(bytes.as_span());
  const ColumnStats stats = ZK_TRY(BinarySerializable<ColumnStats>::deserialize(in));
  const LineRecord record = ZK_TRY(read_line_record(in));
  // Drops the header, because the reader looks up row 0 at the very start of its data.
  ZK_CHECK(bytes.advance(in.position()));
  const uint8_t w = record.unpacker.num_bits();
  // For example, 100 rows of 5 bits need (500 + 7) / 8 = 63 bytes; surplus bytes are accepted.
  const uint64_t need = packed_len(stats.num_rows, w);
  if (bytes.len() < need)
    return io_fail(IoErrorKind::InvalidData, fmt::format("Linear column data holds {} bytes, its {} rows of {} bits need {}",
                                                         bytes.len(), stats.num_rows, w, need));
  return LinearReader(std::move(bytes), stats, record.line, record.unpacker);
}

}  // namespace zelkor::quarlen::columnar
