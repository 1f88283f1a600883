#pragma once
// The Bitpacked codec: every value's distance from the minimum divided by
// the gcd, bit-packed at the width of the amplitude.
//
//   ColumnStats | (v - min) / gcd for every row, packed, num_bits_for(amplitude)
//   bits each: exactly ceil(rows * width / 8) bytes, nothing after

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quarlen/bitpacker/bit_unpacker.h"
#include "quarlen/columnar/column_values/codec.h"
#include "quarlen/columnar/column_values/packed_scan.h"
#include "quarlen/columnar/column_values/value_sketch.h"
#include "quarlen/common/shared_bytes.h"

namespace zelkor::quarlen::columnar {

class BitpackedCodecEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t) override {}
  void finalize() override {}
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values, Write& out) const override;
};

class BitpackedReader final : public ProvidedColumnValues<uint64_t, BitpackedReader> {
 public:
  // A row at or past num_vals reads what the bit unpacker gives past the
  // data (zeros): never outside the bytes.
  uint64_t get_val(uint32_t row) const override {
    return stats_.min_value + stats_.gcd * unpacker_.get(row, data_.as_span());
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }
  // Turns the value range into a range of packed codes and scans the codes
  // (or the values, where a code could wrap past 2^64), or scans the
  // column's sketch where it has one; the row range is clipped to num_vals.
  // Replaces the hits.
  void get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override;
  uint32_t count_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows) const override;

  const ColumnStats& stats() const { return stats_; }

 private:
  friend struct BitpackedCodec;
  BitpackedReader(SharedBytes data, ColumnStats stats, bitpacker::BitUnpacker unpacker)
      : data_(std::move(data)), stats_(stats), unpacker_(unpacker) {}
  // The packed values and the range to compare them with: the codes and
  // the range of codes, or the values themselves where a code could wrap;
  // none when nothing can match.
  std::optional<std::pair<PackedLine, ValueRange<uint64_t>>> compared(const ValueRange<uint64_t>& range) const;
  // The values as get_val reads them.
  PackedLine values() const { return PackedLine{data_.as_span(), unpacker_, {}, stats_.gcd, stats_.min_value}; }

  SharedBytes data_;
  ColumnStats stats_;
  bitpacker::BitUnpacker unpacker_;
  LazySketch sketch_;
};

struct BitpackedCodec {
  // `bytes` starts at the payload. Data shorter than the rows need is
  // InvalidData.
  static IoResult<BitpackedReader> load(SharedBytes bytes);
};

}  // namespace zelkor::quarlen::columnar
