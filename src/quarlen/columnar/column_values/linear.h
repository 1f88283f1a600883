#pragma once
// The Linear codec: one line fitted to the first 512 values, every value
// stored as its offset above the line.
//
//   ColumnStats | VInt slope | VInt intercept | u8 num_bits |
//   v - line(x) for every row x, packed at num_bits: ceil(rows * num_bits / 8)
//   bytes

#include <cstdint>
#include <optional>
#include <vector>

#include "quarlen/bitpacker/bit_unpacker.h"
#include "quarlen/columnar/column_values/codec.h"
#include "quarlen/columnar/column_values/line.h"
#include "quarlen/columnar/column_values/value_sketch.h"
#include "quarlen/common/shared_bytes.h"

namespace zelkor::quarlen::columnar {

// Buffers the first 512 values, fits the line to them, then only widens the
// range of deviations (v + 2^63 - 1 - line(x)) as values arrive. Gives no
// estimate below 512 values.
class LinearCodecEstimator final : public ColumnCodecEstimator {
 public:
  static constexpr size_t kFitValues = 512;

  void collect(uint64_t value) override;
  // Moves the intercept to the lowest deviation, so that every offset above
  // the line lies in [0, max_deviation - min_deviation].
  void finalize() override;
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values, Write& out) const override;

 private:
  void fold(uint64_t value, uint32_t x);

  std::optional<FittedLine> line_;
  std::vector<uint64_t> first_values_;
  uint64_t min_deviation_ = UINT64_MAX;
  uint64_t max_deviation_ = 0;
  uint32_t num_rows_ = 0;
};

class LinearReader final : public ProvidedColumnValues<uint64_t, LinearReader> {
 public:
  uint64_t get_val(uint32_t row) const override { return line_.eval(row) + unpacker_.get(row, data_.as_span()); }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }
  // The scan of get_val over the rows below num_vals, unpacking in bulk or
  // through the column's sketch where it has one.
  void get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override;
  uint32_t count_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows) const override;

  const FittedLine& line() const { return line_; }
  uint8_t num_bits() const { return unpacker_.num_bits(); }

 private:
  friend struct LinearCodec;
  LinearReader(SharedBytes data, ColumnStats stats, FittedLine line, bitpacker::BitUnpacker unpacker)
      : data_(std::move(data)), stats_(stats), line_(line), unpacker_(unpacker) {}

  SharedBytes data_;
  ColumnStats stats_;
  FittedLine line_;
  bitpacker::BitUnpacker unpacker_;
  LazySketch sketch_;
};

struct LinearCodec {
  // `bytes` starts at the payload. A missing width byte is UnexpectedEof;
  // data shorter than the rows need is InvalidData.
  static IoResult<LinearReader> load(SharedBytes bytes);
};

}  // namespace zelkor::quarlen::columnar
